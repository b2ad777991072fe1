// What phone run writes besides its output folder: a trace file named on
// the command line is refused before the run when it would land on an
// input, a folder or nowhere, and any output that cannot be written is one
// error line and a failed exit, never a quiet success. A rerun into the
// same folder leaves only its own outputs there, and a rerun refused for
// any option leaves the previous run's folder as it was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "run/run.h"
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

    EXPECT_EQ(status, kExitBadInput);
    const std::string line = err.str();
    // Refused before the run, the line names the option too.
    const std::string named = c.broken_stdout ? "phone run: standard output"
                              : c.before_run  ? "--jsonl " + jsonl + ": "
                                              : jsonl + ": ";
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
                      BadOutput{"InADriveFolder", "@/drive0/trace.jsonl", "lies in drive \"0\" folder", true},
                      BadOutput{"TheRunsOwnTimeline", "@/out/timeline.txt", "the trace would replace the run's timeline.txt", true},
                      BadOutput{"StandardOutput", "", "cannot be written", false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Every file and folder under folder, by its path there, with a file's bytes.
std::map<std::string, std::string> Snapshot(const fs::path &folder) {
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        files[entry.path().lexically_relative(folder).string()] =
            entry.is_directory() ? "(folder)" : Contents(entry.path());
    }
    return files;
}

std::vector<std::string> Names(const std::map<std::string, std::string> &files) {
    std::vector<std::string> names;
    for (const auto &[name, unused] : files) names.push_back(name);
    return names;
}

// Every "from" in text made "to".
std::string Replaced(std::string text, std::string_view from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// "@" in an argument stands for the test's folder.
std::vector<std::string> Arguments(std::vector<std::string> args, const fs::path &root) {
    for (std::string &arg : args) arg = Replaced(arg, "@", root.string());
    return args;
}

class OutputFolder : public PhoneTest {
 protected:
    void SetUp() override {
        PhoneTest::SetUp();
        scenario = root / "plain.toml";
        std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"1m\"\nmodules = [\"Lumbrado\"]\n";
    }
    int run(const fs::path &out, const std::vector<std::string> &options, std::string *error = nullptr) {
        std::vector<std::string> args = {scenario.string(), "--out", out.string(), "--quiet"};
        for (const std::string &arg : Arguments(options, root)) args.push_back(arg);
        std::ostringstream printed, err;
        const int status = RunCommand(args, printed, err);
        if (error) *error = err.str();
        return status;
    }
    fs::path scenario;
};

struct Rerun {
    const char *name;
    std::vector<std::string> first, then;
};
void PrintTo(const Rerun &c, std::ostream *out) { *out << c.name; }

class RerunOutputFolder : public OutputFolder, public ::testing::WithParamInterface<Rerun> {};

// The folder after a rerun holds what a fresh run with the rerun's options
// writes, file for file, and its mark lists no more than that run's does.
TEST_P(RerunOutputFolder, HoldsOnlyTheRerunsOwnOutputs) {
    const Rerun &c = GetParam();
    ASSERT_EQ(run(root / "out", c.first), kExitOk);
    ASSERT_EQ(run(root / "out", c.then), kExitOk);
    ASSERT_EQ(run(root / "fresh", c.then), kExitOk);
    EXPECT_EQ(Names(Snapshot(root / "out")), Names(Snapshot(root / "fresh")));
    EXPECT_EQ(Contents(root / "out" / ".phone-output"), Contents(root / "fresh" / ".phone-output"));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RerunOutputFolder,
    ::testing::Values(Rerun{"ProfileThenNone", {"--profile"}, {}},
                      Rerun{"TraceInsideThenElsewhere", {"--jsonl", "@/out/mine.jsonl"}, {"--jsonl", "@/elsewhere.jsonl"}},
                      Rerun{"TraceElsewhereThenInside", {"--jsonl", "@/elsewhere.jsonl"}, {}},
                      Rerun{"SummaryInsideThenNone", {"--summary-json", "@/out/summary.json"}, {}},
                      Rerun{"CoverageInsideThenNone", {"--coverage", "@/out/lines"}, {}},
                      Rerun{"CoverageIntoTheFolderItselfThenProfile", {"--coverage", "@/out"}, {"--profile"}}),
    [](const auto &info) { return std::string(info.param.name); });

// What the user put in a folder a run made is no output of a run: a rerun
// leaves it.
TEST_F(OutputFolder, ARerunKeepsWhatTheUserAddedToTheFolder) {
    ASSERT_EQ(run(root / "out", {"--profile"}), kExitOk);
    std::ofstream(root / "out" / "notes.txt") << "mine";
    fs::create_directories(root / "out" / "mine");
    std::ofstream(root / "out" / "mine" / "kept.txt") << "also mine";
    ASSERT_EQ(run(root / "out", {}), kExitOk);
    ASSERT_EQ(run(root / "fresh", {}), kExitOk);
    auto expected = Names(Snapshot(root / "fresh"));
    expected.insert(expected.end(), {"mine", "mine/kept.txt", "notes.txt"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(Snapshot(root / "out")), expected);
    EXPECT_EQ(Contents(root / "out" / "notes.txt"), "mine");
    EXPECT_EQ(Contents(root / "out" / "mine" / "kept.txt"), "also mine");
    // Nor does a third run take them for its own.
    ASSERT_EQ(run(root / "out", {}), kExitOk);
    EXPECT_EQ(Contents(root / "out" / "notes.txt"), "mine");
}

struct LateRefusal {
    const char *name;
    std::vector<std::string> options;  // "{port}": a port the test holds
    const char *error;                 // the start of the one error line
};
void PrintTo(const LateRefusal &c, std::ostream *out) { *out << c.name; }

class RefusedRerun : public OutputFolder, public ::testing::WithParamInterface<LateRefusal> {};

// A port another program listens on, held while the test lasts.
class HeldPort {
 public:
    HeldPort() : socket_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(socket_, 1) == 0 &&
            getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~HeldPort() { close(socket_); }
    uint16_t port() const { return port_; }

 private:
    int socket_;
    uint16_t port_ = 0;
};

// Every option is checked, and the debugger's port had, before the previous
// run's outputs are touched: a refused rerun leaves them byte for byte.
TEST_P(RefusedRerun, LeavesThePreviousFolderWhole) {
    const LateRefusal &c = GetParam();
    std::ofstream(root / "taken") << "a file";
    ASSERT_EQ(run(root / "out", {"--profile"}), kExitOk);
    const auto before = Snapshot(root / "out");
    const HeldPort held;
    ASSERT_NE(held.port(), 0);
    auto with_port = [&](const std::string &text) { return Replaced(text, "{port}", std::to_string(held.port())); };
    std::vector<std::string> options;
    for (const std::string &option : c.options) options.push_back(with_port(option));
    std::string error;
    EXPECT_EQ(run(root / "out", options, &error), kExitBadInput);
    const std::string expected = Arguments({with_port(c.error)}, root)[0];
    EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_EQ(Snapshot(root / "out"), before);
    EXPECT_EQ(Contents(root / "taken"), "a file");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RefusedRerun,
    ::testing::Values(
        LateRefusal{"CoverageIntoAFile", {"--coverage", "@/taken"}, "--coverage @/taken: is a file, not a folder\n"},
        LateRefusal{"CoverageUnderAFile", {"--coverage", "@/taken/lines"},
                    "--coverage @/taken/lines: cannot be made: @/taken is a file\n"},
        LateRefusal{"GdbPortHeld", {"--gdb", "{port}"}, "--gdb {port}: cannot listen on 127.0.0.1:{port}: "},
        LateRefusal{"GdbPortHeldWithCoverage", {"--coverage", "@/out/lines", "--gdb", "{port}"}, "--gdb {port}: "},
        LateRefusal{"TraceInAMissingFolder", {"--jsonl", "@/nowhere/trace.jsonl"}, "--jsonl @/nowhere/trace.jsonl: no folder"}),
    [](const auto &info) { return std::string(info.param.name); });

// A folder no run made is not a run's to empty.
TEST_F(OutputFolder, AFolderOfOtherFilesIsRefusedAndKept) {
    fs::create_directories(root / "out");
    std::ofstream(root / "out" / "profile.folded") << "the user's own";
    std::string error;
    EXPECT_EQ(run(root / "out", {}, &error), kExitBadInput);
    EXPECT_NE(error.find("holds files of something else"), std::string::npos) << error;
    EXPECT_EQ(Snapshot(root / "out"), (std::map<std::string, std::string>{{"profile.folded", "the user's own"}}));
}

}  // namespace
}  // namespace phone::testing
