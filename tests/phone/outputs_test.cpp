// What phone run writes besides its output folder: a trace file named on
// the command line is refused before the run when it would land on an
// input, a folder or nowhere, and any output that cannot be written is one
// error line and a failed exit, never a quiet success.
#include <fstream>
#include <sstream>

#include "run.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

struct BadOutput {
    const char *name;
    const char *jsonl;    // "@" stands for the test's folder
    const char *fault;    // a piece of the error line, which starts with the jsonl path
    bool before_run;      // refused before the output folder is made
    bool broken_stdout = false;
};
void PrintTo(const BadOutput &c, std::ostream *out) { *out << c.name; }

class RunOutputs : public PhoneTest, public ::testing::WithParamInterface<BadOutput> {};

TEST_P(RunOutputs, OneErrorLineAndNoInputChanged) {
    const BadOutput &c = GetParam();
    fs::create_directories(root / "drive0");
    std::ofstream(root / "drive0" / "keep.txt") << "a file on the drive";
    fs::copy_file(BuiltModuleFile("Lumbrado"), root / "Lumbrado.elf");
    const fs::path scenario = root / "plain.toml";
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"1m\"\nmodules = [\"Lumbrado.elf\"]\n"
                               "[drives]\n\"0\" = \"drive0\"\n";
    fs::create_symlink(scenario, root / "link.jsonl");
    const std::string scenario_before = Contents(scenario), elf_before = Contents(root / "Lumbrado.elf");

    std::string jsonl = c.jsonl;
    if (const size_t at = jsonl.find('@'); at != std::string::npos) jsonl.replace(at, 1, root.string());
    std::ostringstream printed, err;
    if (c.broken_stdout) printed.setstate(std::ios::badbit);
    std::vector<std::string> args = {scenario.string(), "--out", (root / "out").string(), "--quiet"};
    if (!jsonl.empty()) args.insert(args.end(), {"--jsonl", jsonl});
    const int status = RunCommand(args, printed, err);

    EXPECT_EQ(status, kRunBadInput);
    const std::string line = err.str();
    const std::string named = c.broken_stdout ? "phone run: standard output" : jsonl + ": ";
    EXPECT_EQ(line.rfind(named, 0), 0u) << line;
    EXPECT_NE(line.find(c.fault), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(fs::exists(root / "out"), !c.before_run);
    EXPECT_EQ(Contents(scenario), scenario_before);
    EXPECT_EQ(Contents(root / "Lumbrado.elf"), elf_before);
    EXPECT_EQ(Contents(root / "drive0" / "keep.txt"), "a file on the drive");
    EXPECT_TRUE(fs::is_symlink(root / "link.jsonl"));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RunOutputs,
    ::testing::Values(BadOutput{"FullDevice", "/dev/full", "cannot be written: No space left on device", false},
                      BadOutput{"Folder", "@", "is a folder", true},
                      BadOutput{"MissingFolder", "@/nowhere/trace.jsonl", "no folder", true},
                      BadOutput{"TheScenarioFile", "@/plain.toml", "is the scenario file", true},
                      BadOutput{"ALinkToTheScenarioFile", "@/link.jsonl", "is the scenario file", true},
                      BadOutput{"AModuleFile", "@/Lumbrado.elf", "is a module the scenario loads", true},
                      BadOutput{"InADriveFolder", "@/drive0/trace.jsonl", "a drive folder of the scenario", true},
                      BadOutput{"TheRunsOwnTimeline", "@/out/timeline.txt", "is the run's own timeline.txt", true},
                      BadOutput{"StandardOutput", "", "cannot be written", false, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace phone::testing
