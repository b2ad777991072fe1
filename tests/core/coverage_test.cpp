// Line coverage of a module as the run drives it: Brancher's branches are
// taken as often as its "turns" setting says, and its lcov tracefile says
// so line by line; Debian's genhtml renders the file.
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "run/run.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// LineHits compares this path with each SF: record using path equality, which is lexical. The
// tracefile must therefore spell the source exactly this way.
const fs::path kBrancherSource = fs::path(PHONE_TESTS_DIR) / "modules" / "brancher.cpp";

// The line of Brancher's source that carries "// line: name".
int BrancherLine(const std::string &name) {
    // Lines are numbered from 1, as lcov's DA records are. The marker has to end its line.
    std::ifstream source(kBrancherSource);
    std::string text;
    for (int number = 1; std::getline(source, text); ++number) {
        if (text.ends_with("// line: " + name)) return number;
    }
    ADD_FAILURE() << "no line named " << name;
    return 0;
}

// DA records of one source file in a tracefile: line -> hits.
std::map<int, uint64_t> LineHits(const fs::path &tracefile, const fs::path &source) {
    std::ifstream in(tracefile);
    std::map<int, uint64_t> hits;
    bool in_source = false;
    for (std::string line; std::getline(in, line);) {
        // An SF: record switches on or off which DA lines are collected; every DA line up to the
        // next SF: belongs to that source.
        if (line.starts_with("SF:")) in_source = fs::path(line.substr(3)) == source;
        if (in_source && line.starts_with("DA:")) {
            const size_t comma = line.find(',');
            // A DA record is "line,hits" and may carry a trailing checksum; stoull stops at the
            // next comma, so the checksum is ignored. If a line repeats, its last record wins.
            hits[std::stoi(line.substr(3, comma - 3))] = std::stoull(line.substr(comma + 1));
        }
    }
    return hits;
}

struct Turns {
    unsigned turns;
    std::map<std::string, uint64_t> hits;  // by line name
};

class BrancherCoverage : public PhoneTest, public ::testing::WithParamInterface<Turns> {};

TEST_P(BrancherCoverage, LinesHitAsTheScenarioDrivesThem) {
    const Turns &c = GetParam();
    const fs::path scenario = root / "brancher.toml";
    // Doubled braces are fmt's escape for literal braces, giving "values = { turns = 5 }" for five
    // turns.
    std::ofstream(scenario) << fmt::format(
        "start = 2026-12-12T08:00:00\nduration = \"1m\"\nmodules = [\"Brancher\"]\n"
        "[[timeline]]\nat = 0\nevent = \"settings\"\nmodule = \"Brancher\"\nvalues = {{ turns = {} }}\n",
        c.turns);
    std::ostringstream printed, err;
    ASSERT_EQ(RunCommand({scenario.string(), "--out", (root / "out").string(), "--quiet", "--coverage",
                          (root / "coverage").string()},
                         printed, err),
              kExitOk)
        << err.str();

    // The tracefile is named after the module and placed in the --coverage folder.
    const fs::path tracefile = root / "coverage" / "Brancher.info";
    const std::map<int, uint64_t> hits = LineHits(tracefile, kBrancherSource);
    for (const auto &[name, expected] : c.hits) {
        const auto it = hits.find(BrancherLine(name));
        ASSERT_NE(it, hits.end()) << "line " << name << " has no DA record";
        EXPECT_EQ(it->second, expected) << "line " << name;
    }
    // Even with --quiet, the printed output names the covered module.
    EXPECT_NE(printed.str().find("Brancher"), std::string::npos) << printed.str();

    // Debian's renderer takes the file as it is.
    const fs::path html = root / "html";
    // genhtml must be on the PATH. Any non-zero exit status from std::system fails the test, and
    // its output is merged into one stream.
    const std::string command = fmt::format("genhtml --quiet --output-directory '{}' '{}' 2>&1", html.string(), tracefile.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_TRUE(fs::exists(html / "index.html"));
}

// With turns = 5, the turns run 1 to 5, so "odd" is hit three times (1, 3, 5), "even" twice (2,
// 4), and "again" five times. With zero turns, only "none" runs.
INSTANTIATE_TEST_SUITE_P(
    Coverage, BrancherCoverage,
    ::testing::Values(Turns{0, {{"none", 1}, {"start", 0}, {"odd", 0}, {"even", 0}, {"again", 0}}},
                      Turns{1, {{"none", 0}, {"start", 1}, {"odd", 1}, {"even", 0}, {"again", 1}}},
                      Turns{5, {{"none", 0}, {"start", 1}, {"odd", 3}, {"even", 2}, {"again", 5}}}),
    [](const auto &info) { return fmt::format("Turns{}", info.param.turns); });

TEST_F(PhoneTest, CoverageIntoAFileIsRefusedBeforeTheRun) {
    std::ofstream(root / "taken") << "x";
    const fs::path scenario = root / "s.toml";
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"1m\"\nmodules = [\"Brancher\"]\n";
    std::ostringstream printed, err;
    EXPECT_EQ(RunCommand({scenario.string(), "--out", (root / "out").string(), "--coverage", (root / "taken").string()},
                         printed, err),
              kExitBadInput);
    // The run is refused before anything is written, which the unchanged "x" in the file confirms.
    EXPECT_EQ(err.str(), fmt::format("--coverage {}: is a file, not a folder\n", (root / "taken").string()));
    EXPECT_EQ(Contents(root / "taken"), "x");
}

}  // namespace
}  // namespace phone::testing
