// A profiled run: the instructions in its folded call paths add up to each
// module's count in the run summary, and observing the run changes none of
// those counts.
#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>

#include "run/run.h"
#include "run/run_tools.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// The module rows of a run summary: name -> instructions.
std::map<std::string, uint64_t> SummaryCounts(const std::string &printed) {
    std::map<std::string, uint64_t> counts;
    std::istringstream in(printed.substr(printed.find("\nmodule ")));
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty()) {
        if (line.starts_with(" ")) continue;  // an entry point of the module above
        std::istringstream row(line);
        std::string name;
        uint64_t instructions;
        row >> name >> instructions;
        counts[name] = instructions;
    }
    return counts;
}

class ProfiledRun : public PhoneTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(ProfiledRun, FoldedStacksAddUpToTheEngineCounts) {
    const fs::path scenario = ScenariosFolder() / GetParam();
    std::ostringstream plain, profiled, err;
    ASSERT_EQ(RunCommand({scenario.string(), "--out", (root / "plain").string(), "--quiet"}, plain, err), kExitOk) << err.str();
    ASSERT_EQ(RunCommand({scenario.string(), "--out", (root / "profiled").string(), "--quiet", "--profile"}, profiled, err),
              kExitOk)
        << err.str();

    // The recompiler's counts, unobserved, are the profiled run's counts.
    const std::map<std::string, uint64_t> counts = SummaryCounts(profiled.str());
    EXPECT_EQ(counts, SummaryCounts(plain.str()));
    ASSERT_FALSE(counts.empty());

    // Each path's last frame is where its instructions ran: "Module`function".
    std::map<std::string, uint64_t> folded;
    std::ifstream in(root / "profiled" / kFoldedStacksName);
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.rfind(' ');
        const std::string path = line.substr(0, space);
        const std::string leaf = path.substr(path.rfind(';') == std::string::npos ? 0 : path.rfind(';') + 1);
        ASSERT_NE(leaf.find('`'), std::string::npos) << line;
        const uint64_t count = std::stoull(line.substr(space + 1));
        EXPECT_GT(count, 0u) << line;
        folded[leaf.substr(0, leaf.find('`'))] += count;
    }
    for (const auto &[module, instructions] : counts) {
        EXPECT_EQ(folded[module], instructions) << module;
        EXPECT_NE(profiled.str().find(fmt::format("Profile of {}: {} instructions", module, instructions)), std::string::npos)
            << profiled.str();
    }
}

INSTANTIATE_TEST_SUITE_P(Profile, ProfiledRun, ::testing::Values("tessaly-day.toml", "lumbrado-hour.toml"),
                         [](const auto &info) {
                             std::string name = info.param;
                             name = name.substr(0, name.find('.'));
                             std::erase(name, '-');
                             return name;
                         });

// Brancher's timer callback, called from the firmware, is where its paths
// start; its two arms are calls of their own, two instructions of a service
// stub each (svc, return), taken twice each in four turns.
TEST_F(PhoneTest, ProfileNamesCallPathsAndFunctions) {
    const fs::path scenario = root / "brancher.toml";
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"1m\"\nmodules = [\"Brancher\"]\n"
                               "[[timeline]]\nat = 0\nevent = \"settings\"\nmodule = \"Brancher\"\nvalues = { turns = 4 }\n";
    std::ostringstream printed, err;
    ASSERT_EQ(RunCommand({scenario.string(), "--out", (root / "out").string(), "--quiet", "--profile"}, printed, err), kExitOk)
        << err.str();
    const std::string folded = Contents(root / "out" / kFoldedStacksName);
    for (const char *path : {"\nBrancher`main;Brancher`StartTimer 2\n", "\nBrancher`Turn;Brancher`Odd 4\n",
                             "\nBrancher`Turn;Brancher`Even 4\n"}) {
        EXPECT_NE(folded.find(path), std::string::npos) << path << " in\n" << folded;
    }
    EXPECT_NE(printed.str().find("  Turn "), std::string::npos) << printed.str();
}

}  // namespace
}  // namespace phone::testing
