// No output of any command takes the place of an input: every file the
// phone writes (a run's outputs, its trace, summary, snapshots, coverage and
// golden pictures, phone test's folders and JUnit file, phone report's page,
// phone deploy's layout) is refused with one line before anything runs when
// it would replace a file the command reads or land in a folder it reads,
// however the path reaches it (a link, a hard link, ".."). phone test runs
// each scenario once, in a folder of its own.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "command_line.h"
#include "loader.h"
#include "run/run.h"
#include "support/phone_fixture.h"
#include "commands/test_command.h"
#include "report/trace_file.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// "@" in a text stands for the test's folder.
std::string At(std::string text, const fs::path &root) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root.string());
    return text;
}

// What a path holds: a file's bytes, a folder's files and folders by their
// place in it, or nothing.
std::map<std::string, std::string> State(const fs::path &path) {
    std::map<std::string, std::string> state;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) state["."] = Contents(path);
    if (!fs::is_directory(path, ec)) return state;
    for (const auto &entry : fs::recursive_directory_iterator(path)) {
        state[entry.path().lexically_relative(path).string()] = entry.is_directory() ? "(folder)" : Contents(entry.path());
    }
    state["."] = "(folder)";
    return state;
}

CommandOutcome Phone(const std::vector<std::string> &args) {
    std::ostringstream out, err;
    const int status = PhoneMain(args, out, err);
    return {status, out.str(), err.str()};
}

// A scenario that reads every kind of input a run has: a module by path, a
// drive folder, an installed folder, a file its timeline writes onto a
// drive, a file an expectation compares with, and a golden picture.
class InputsKept : public PhoneTest {
 protected:
    void SetUp() override {
        PhoneTest::SetUp();
        fs::copy_file(BuiltModuleFile("Lumbrado"), root / "Lumbrado.elf");
        fs::create_hard_link(root / "Lumbrado.elf", root / "hard.elf");
        for (const char *folder : {"d0", "pack", "kept", "keep", "mine/Sornevak"}) fs::create_directories(root / folder);
        std::ofstream(root / "d0" / "keep.txt") << "a file on the drive";
        std::ofstream(root / "pack" / "p.txt") << "installed";
        std::ofstream(root / "note.txt") << "written at one minute";
        std::ofstream(root / "want.txt") << "written at one minute";
        std::ofstream(root / "s.toml") << "start = 2026-12-12T08:00:00\nduration = \"2m\"\nmodules = [\"Lumbrado.elf\"]\n"
                                          "[drives]\n\"0\" = \"d0\"\n"
                                          "[[install]]\nfrom = \"pack\"\nto = '0:\\DAze\\pack\\'\n"
                                          "[[timeline]]\nat = \"1m\"\nevent = \"file\"\npath = '0:\\DAze\\note.txt'\n"
                                          "action = \"write\"\nfrom = \"note.txt\"\n"
                                          "[[expect]]\nfile = { path = '0:\\DAze\\note.txt', contents = \"want.txt\" }\n"
                                          "[[expect]]\nscreen = \"golden/g.png\"\nat = \"90s\"\n";
        fs::create_symlink("s.toml", root / "link.jsonl");
        // A scenario whose golden picture is the scenario file itself.
        std::ofstream(root / "gs.toml") << "start = 2026-12-12T08:00:00\nduration = \"1m\"\nmodules = []\n"
                                           "[[expect]]\nscreen = \"gs.toml\"\nat = \"30s\"\n";
        // Sornevak under another name, with the pack folder its settings name.
        fs::copy_file(BuiltModuleFile("Sornevak"), root / "mine" / "Chimer.elf");
        std::ofstream(root / "mine" / "Sornevak" / "chime.wav") << "RIFF";

        // A run that makes the golden picture and leaves a snapshot in its
        // own output folder; its trace kept by itself as kept/report.html.
        const CommandOutcome made = Phone({"run", At("@/s.toml", root), "--out", At("@/keep", root), "--quiet",
                                           "--update-golden", "--snapshot-at", "30s", At("@/keep/base.snap", root)});
        ASSERT_EQ(made.status, kExitOk) << made.err;
        fs::copy_file(root / "keep" / "trace.jsonl", root / "kept" / "report.html");
        fs::create_symlink("report.html", root / "kept" / "link.jsonl");
    }
};

struct Refusal {
    const char *name;
    std::vector<std::string> args;  // "@": the test's folder
    std::string input;              // what must stay as it was
    std::string named;              // the line names it
};

void PrintTo(const Refusal &c, std::ostream *out) { *out << c.name; }

const std::vector<Refusal> kRefusals = {
    // phone run: its snapshots, trace and summary over what it reads.
    {"snapshot over the scenario", {"run", "@/s.toml", "-o", "@/o", "--snapshot-at", "30s", "@/s.toml"}, "@/s.toml", "@/s.toml"},
    {"snapshot over a module", {"run", "@/s.toml", "-o", "@/o", "--snapshot-at", "30s", "@/Lumbrado.elf"},
     "@/Lumbrado.elf", "@/Lumbrado.elf"},
    {"trace over the snapshot resumed", {"run", "@/keep/base.snap", "-o", "@/o", "--jsonl", "@/keep/base.snap"},
     "@/keep/base.snap", "@/keep/base.snap"},
    {"trace through a link", {"run", "@/s.toml", "-o", "@/o", "--jsonl", "@/link.jsonl"}, "@/s.toml", "@/link.jsonl"},
    {"summary through ..", {"run", "@/s.toml", "-o", "@/o", "--summary-json", "@/d0/../s.toml"}, "@/s.toml",
     "@/d0/../s.toml"},
    {"trace over a hard link of a module", {"run", "@/s.toml", "-o", "@/o", "--jsonl", "@/hard.elf"}, "@/Lumbrado.elf",
     "@/hard.elf"},
    {"snapshot into a drive folder", {"run", "@/s.toml", "-o", "@/o", "--snapshot-at", "30s", "@/d0/a.snap"}, "@/d0",
     "@/d0/a.snap"},
    {"trace into an installed folder", {"run", "@/s.toml", "-o", "@/o", "--jsonl", "@/pack/t.jsonl"}, "@/pack",
     "@/pack/t.jsonl"},
    {"summary over a file the timeline writes", {"run", "@/s.toml", "-o", "@/o", "--summary-json", "@/note.txt"},
     "@/note.txt", "@/note.txt"},
    {"trace over an expectation's file", {"run", "@/s.toml", "-o", "@/o", "--jsonl", "@/want.txt"}, "@/want.txt",
     "@/want.txt"},
    {"trace over a golden picture", {"run", "@/s.toml", "-o", "@/o", "--jsonl", "@/golden/g.png"}, "@/golden/g.png",
     "@/golden/g.png"},
    {"trace over a golden picture being updated",
     {"run", "@/s.toml", "-o", "@/o", "--update-golden", "--jsonl", "@/golden/g.png"}, "@/golden/g.png", "@/golden/g.png"},
    {"golden picture over its scenario", {"run", "@/gs.toml", "-o", "@/o", "--update-golden"}, "@/gs.toml", "@/gs.toml"},
    {"coverage into a drive folder", {"run", "@/s.toml", "-o", "@/o", "--coverage", "@/d0"}, "@/d0", "@/d0"},
    {"output folder in a drive folder", {"run", "@/s.toml", "-o", "@/d0/o"}, "@/d0", "@/d0/o"},
    {"output folder that would remove the snapshot resumed", {"run", "@/keep/base.snap", "-o", "@/keep"},
     "@/keep/base.snap", "@/keep/base.snap"},
    // Outputs that would take each other's place.
    {"snapshot naming the output folder", {"run", "@/s.toml", "-o", "@/o", "--snapshot-at", "30s", "@/o"}, "@/o", "@/o"},
    {"one snapshot file twice",
     {"run", "@/s.toml", "-o", "@/o", "--snapshot-at", "30s", "@/a.snap", "--snapshot-at", "1m", "@/./a.snap"},
     "@/a.snap", "@/./a.snap"},
    {"snapshot before the one resumed", {"run", "@/keep/base.snap", "-o", "@/o", "--snapshot-at", "10s", "@/early.snap"},
     "@/early.snap", "--snapshot-at 10s"},
    {"hand-over before the snapshot resumed",
     {"run", "@/keep/base.snap", "-o", "@/o", "--profile", "--from", "29s"}, "@/keep/base.snap", "--from 29s"},
    // phone test.
    {"junit over the scenario", {"test", "@/s.toml", "-o", "@/o", "--junit", "@/s.toml"}, "@/s.toml", "@/s.toml"},
    {"junit over a hard link of a module", {"test", "@/s.toml", "-o", "@/o", "--junit", "@/hard.elf"},
     "@/Lumbrado.elf", "@/hard.elf"},
    {"test outputs in a drive folder", {"test", "@/s.toml", "-o", "@/d0/tests"}, "@/d0", "@/d0/tests"},
    // phone report.
    {"report over its trace", {"report", "@/kept/report.html"}, "@/kept/report.html", "@/kept/report.html"},
    {"report over its trace through a link", {"report", "@/kept/link.jsonl"}, "@/kept/report.html", "@/kept/link.jsonl"},
    {"report folder that is the trace", {"report", "@/kept/report.html", "@/kept/report.html"}, "@/kept/report.html",
     "@/kept/report.html"},
    // phone deploy.
    {"deploy into a module's pack folder", {"deploy", "@/mine/Sornevak/lay", "--module", "@/mine/Chimer.elf"},
     "@/mine/Sornevak", "@/mine/Sornevak/lay"},
};

class EveryWriter : public InputsKept, public ::testing::WithParamInterface<Refusal> {};

TEST_P(EveryWriter, IsRefusedWhereItWouldReplaceAnInput) {
    const Refusal &c = GetParam();
    std::vector<std::string> args;
    for (const std::string &arg : c.args) args.push_back(At(arg, root));
    const fs::path input = At(c.input, root);
    const auto before = State(input);
    const CommandOutcome refused = Phone(args);
    EXPECT_EQ(refused.status, kExitBadInput) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_NE(refused.err.find(At(c.named, root)), std::string::npos) << refused.err;
    EXPECT_EQ(State(input), before);
    EXPECT_FALSE(fs::exists(root / "o")) << "an output folder was made";
}

INSTANTIATE_TEST_SUITE_P(Outputs, EveryWriter, ::testing::ValuesIn(kRefusals), [](const auto &info) {
    std::string name;
    for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// Two expectations that would write one golden picture are refused before
// any run, naming both, in one scenario or in two.
TEST_F(PhoneTest, TwoExpectationsWritingOneGoldenPictureAreRefused) {
    const std::string head = "start = 2026-12-12T08:00:00\nduration = \"1m\"\nmodules = []\n";
    const std::string expect = "[[expect]]\nscreen = \"shared.png\"\nat = \"{}\"\n";
    std::ofstream(root / "one.toml") << head << fmt::format(fmt::runtime(expect), "10s") << fmt::format(fmt::runtime(expect), "20s");
    std::ofstream(root / "a.toml") << head << fmt::format(fmt::runtime(expect), "10s");
    std::ofstream(root / "b.toml") << head << "# b\n" << fmt::format(fmt::runtime(expect), "20s");
    std::ofstream(root / "shared.png") << "the golden as it was";
    const struct {
        std::vector<std::string> args;
        std::string first, second;
    } cases[] = {
        {{"run", "@/one.toml", "-o", "@/o", "--update-golden"}, "@/one.toml:4", "@/one.toml:7"},
        {{"test", "@/a.toml", "@/b.toml", "-o", "@/o", "--update-golden", "-j", "2"}, "@/a.toml:4", "@/b.toml:5"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args;
        for (const std::string &arg : c.args) args.push_back(At(arg, root));
        const CommandOutcome refused = Phone(args);
        EXPECT_EQ(refused.status, kExitBadInput) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        EXPECT_EQ(refused.err.rfind(At("@/shared.png: ", root), 0), 0u) << refused.err;
        EXPECT_NE(refused.err.find(At(c.first, root)), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(At(c.second, root)), std::string::npos) << refused.err;
        EXPECT_EQ(Contents(root / "shared.png"), "the golden as it was");
        EXPECT_FALSE(fs::exists(root / "o"));
    }
}

// The run event's duration, in seconds, of a whole trace; 0 when the trace
// is not whole.
int64_t TracedSeconds(const fs::path &trace) {
    int64_t seconds = 0;
    try {
        ReadTrace(trace, [&](const Clock &, const Event &event) {
            if (event.kind == "run") seconds = event.number("duration") / kTicksPerSecond;
        });
    } catch (const TraceFileError &) {
        return 0;
    }
    return seconds;
}

// Scenarios of one name in two folders run side by side, each into its own
// folder named by its path from the folder both lie in; a scenario named
// twice, or by a link too, runs once.
TEST_F(PhoneTest, PhoneTestGivesEveryScenarioItsOwnFolderAndRunsEachOnce) {
    const std::string head = "start = 2026-12-12T08:00:00\nmodules = [\"Lumbrado\"]\n[[expect]]\nno_fault = true\n";
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    std::ofstream(root / "a" / "t.toml") << "duration = \"1m\"\n" << head;
    std::ofstream(root / "b" / "t.toml") << "duration = \"2m\"\n" << head;
    fs::create_symlink("t.toml", root / "a" / "again.toml");

    TestOptions options;
    options.out = root / "test-out";
    options.jobs = 2;
    options.paths = {root / "a" / "t.toml", root / "b" / "t.toml"};
    std::ostringstream out, err;
    EXPECT_EQ(phone::Test(options, out, err), kExitOk) << out.str() << err.str();
    EXPECT_NE(out.str().find("2 passed, 0 failed"), std::string::npos) << out.str();
    EXPECT_EQ(TracedSeconds(options.out / "a" / "t" / "trace.jsonl"), 60);
    EXPECT_EQ(TracedSeconds(options.out / "b" / "t" / "trace.jsonl"), 120);

    const fs::path once = root / "a" / "t.toml";
    options.paths = {once, once, root / "a" / "." / "t.toml", root / "a" / "again.toml"};
    std::ostringstream out_once, err_once;
    EXPECT_EQ(phone::Test(options, out_once, err_once), kExitOk) << err_once.str();
    EXPECT_EQ(out_once.str(), "passed   " + once.string() + ": 1 expectation\n1 passed, 0 failed\n");
}

}  // namespace
}  // namespace phone::testing
