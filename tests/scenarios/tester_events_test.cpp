// What a scenario can do to reach a module's less trodden paths: files on a
// drive changed mid-run, several allocation sizes failing at once, a clock
// the phone does not run at, and what the timeline puts on a drive at 0.
// The Prober test module reports what it sees as vibration powers.
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "modules/prober_cases.h"
#include "run/run.h"
#include "scenario/scenario.h"
#include "support/refused_scenario.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t kFree = 8 * 1024 * 1024;  // a drive's free space unless said

class TesterEvents : public PhoneTest {
 protected:
    // Runs the scenario: Prober with its case set at 0, then the body.
    void run(unsigned prober_case, const std::string &body, const std::string &head = "") {
        const fs::path file = root / "scenario" / "s.toml";
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "start = 2026-12-12T08:00:00\nduration = \"5s\"\nmodules = [\"Prober\"]\n" << head
                            << "[[timeline]]\nat = \"0s\"\nevent = \"settings\"\nmodule = \"Prober\"\n"
                            << "values = { case = " << prober_case << " }\n"
                            << body;
        ASSERT_NO_FATAL_FAILURE(RunScenarioFile(file, root / "out"));
        std::ifstream trace(root / "out" / "trace.jsonl");
        for (std::string line; std::getline(trace, line);) {
            const json event = json::parse(line);
            if (event["kind"] == "vibration") marks.push_back(event["power"].get<int64_t>());
            if (event["kind"] == "file" && event["module"] == "phone") files.push_back(event["text"].get<std::string>());
        }
    }
    void host_file(const std::string &name, const std::string &bytes) {
        fs::create_directories(root / "scenario");
        std::ofstream(root / "scenario" / name, std::ios::binary) << bytes;
    }

    std::vector<int64_t> marks;      // Prober's
    std::vector<std::string> files;  // the timeline's lines of the scenario's file events
};

// Each second Prober reads 4:\watched.txt and drive 4's free space; the
// scenario writes it, rewrites it, removes it, and removes it again.
TEST_F(TesterEvents, FileEventsChangeWhatAModuleReadsAndTheDrivesFreeSpace) {
    host_file("hello.txt", "hello");
    host_file("longer.txt", "twelve bytes");
    const char *event = "[[timeline]]\nat = \"{}\"\nevent = \"file\"\npath = '4:\\watched.txt'\n";
    std::string body;
    for (const auto &[at, rest] : std::vector<std::pair<std::string, std::string>>{
             {"1500ms", "action = \"write\"\nfrom = \"hello.txt\"\n"},
             {"2500ms", "action = \"write\"\nfrom = \"longer.txt\"\n"},
             {"3500ms", "action = \"remove\"\n"},
             {"4500ms", "action = \"remove\"\n"}}) {
        body += fmt::format(fmt::runtime(event), at) + rest;
    }
    run(prober::kWatchFileEverySecond, body);
    ASSERT_GE(marks.size(), 10u);
    // The settings file the event at 0 wrote to drive 4 is on it before the
    // module starts: the free space the scenario names is what is left.
    const std::vector<int64_t> seen(marks.begin(), marks.begin() + 10);
    EXPECT_EQ(seen, (std::vector<int64_t>{0, kFree, 0, kFree, 6, kFree - 5, 13, kFree - 12, 0, kFree}));
    EXPECT_EQ(files, (std::vector<std::string>{
                         "file 4:\\watched.txt created by the scenario, 5 bytes",
                         "file 4:\\watched.txt rewritten by the scenario, 12 bytes",
                         "file 4:\\watched.txt removed by the scenario, 12 bytes",
                         "file 4:\\watched.txt not removed: there is no such file",
                     }));
}

// A change the drive does not allow changes nothing, and says why.
TEST_F(TesterEvents, FileEventsThatCannotChangeTheDriveSayWhy) {
    host_file("a.txt", "a");
    fs::create_directories(root / "scenario" / "card" / "DAze");
    run(prober::kNothing,
        "[[timeline]]\nat = \"1s\"\nevent = \"file\"\npath = '4:\\x.txt'\naction = \"write\"\nfrom = \"a.txt\"\n"
        "[[timeline]]\nat = \"1s\"\nevent = \"file\"\npath = '0:\\DAze'\naction = \"write\"\nfrom = \"a.txt\"\n"
        "[[timeline]]\nat = \"1s\"\nevent = \"file\"\npath = '0:\\DAze\\new\\deep\\b.txt'\naction = \"write\"\nfrom = \"a.txt\"\n",
        "[drives]\n\"0\" = \"card\"\n\"4\" = { mode = \"read-only\" }\n");
    EXPECT_EQ(files, (std::vector<std::string>{
                         "file 4:\\x.txt not written: the drive cannot be written",
                         "file 0:\\DAze not written: a folder has that name",
                         "file 0:\\DAze\\new\\deep\\b.txt created by the scenario, 1 bytes",
                     }));
    EXPECT_EQ(Contents(root / "out" / "drives" / "0" / "DAze" / "new" / "deep" / "b.txt"), "a");
}

// Every size listed fails, not only the last.
TEST_F(TesterEvents, EveryFailingAllocationSizeFails) {
    ASSERT_NO_FATAL_FAILURE(run(prober::kAllocateSizes, "", "[inject]\nfailing_allocation_sizes = [200, 400]\n"));
    EXPECT_EQ(marks, (std::vector<int64_t>{1, 0, 1, 0}));
}

// A clock the phone never runs at reaches the module as it was set.
TEST_F(TesterEvents, AnyClockReachesTheModule) {
    run(prober::kSampleCpuEverySecond, "[[timeline]]\nat = \"1500ms\"\nevent = \"cpu\"\nload = 30\nclock = 60\n");
    ASSERT_GE(marks.size(), 3u);
    EXPECT_EQ(marks[1], 10'052);  // the phone's own 10 % at 52 MHz
    EXPECT_EQ(marks[2], 30'060);
}

const char kHead[] = "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\n";

INSTANTIATE_TEST_SUITE_P(
    FileEvents, RefusedScenarios,
    ::testing::ValuesIn(AfterHead(kHead, {
        RefusedScenario{"NoPath", "event = \"file\"\naction = \"remove\"\n", 4, "a file event needs \"path\"", true},
        RefusedScenario{"NoAction", "event = \"file\"\npath = '0:\\a.txt'\n", 4, "a file event needs \"action\"", true},
        RefusedScenario{"UnknownAction", "event = \"file\"\npath = '0:\\a.txt'\naction = \"delete\"\n", 8,
                        "file action \"delete\" is none of remove, write", true},
        RefusedScenario{"WriteWithoutFrom", "event = \"file\"\npath = '0:\\a.txt'\naction = \"write\"\n", 4,
                        "a file event that writes needs \"from\", a file", true},
        RefusedScenario{"RemoveWithFrom", "event = \"file\"\npath = '0:\\a.txt'\naction = \"remove\"\nfrom = \"x\"\n", 9,
                        "only a file event that writes takes \"from\"", true},
        RefusedScenario{"FromMissing", "event = \"file\"\npath = '0:\\a.txt'\naction = \"write\"\nfrom = \"nothing.txt\"\n", 9,
                        "file: no file", false},
        RefusedScenario{"OtherDrive", "event = \"file\"\npath = '2:\\a.txt'\naction = \"remove\"\n", 7,
                        "file: \"2:\\a.txt\" is not a path on drive 0 or 4 like '0:\\DAze\\'", true},
        RefusedScenario{"OutOfTheDrive", "event = \"file\"\npath = '0:\\DAze\\..\\..\\a.txt'\naction = \"remove\"\n", 7,
                        "file: \"0:\\DAze\\..\\..\\a.txt\" must name a place inside the drive", true},
        RefusedScenario{"AFolder", "event = \"file\"\npath = '4:\\DAze\\'\naction = \"remove\"\n", 7,
                        "file: \"path\" must name a file", true},
        RefusedScenario{"ClockZero", "event = \"cpu\"\nload = 5\nclock = 0\n", 8,
                        "\"clock\" in MHz must lie in 1..1000, not 0", true},
    })),
    RefusedScenarioName);

}  // namespace
}  // namespace phone::testing
