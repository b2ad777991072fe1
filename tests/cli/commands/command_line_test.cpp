// The phone program as a user meets it: help and exit codes of every
// command, options in any order, JSON on standard output, a fault under
// --quiet, a closed pipe, and the progress bar on a terminal.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include "modules/prober_cases.h"
#include "run/run.h"
#include "support/phone_fixture.h"
#include "trace_kinds.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

using Outcome = CommandOutcome;

// Turns a waitpid status into a shell's exit code: the code itself after a normal exit, else 128
// plus the signal, so a child killed by SIGPIPE reads as 128 + SIGPIPE.
int Status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Builds the vector execv wants: the program's path, then pointers into the strings of args
// themselves, then the terminating null. The pointers are good only while args lives unchanged,
// and args is taken non-const so that data() yields char *.
std::vector<char *> Argv(std::vector<std::string> &args) {
    std::vector<char *> argv = {const_cast<char *>(PHONE_BINARY)};
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// The trace's events that are timeline lines too.
long TimelineEvents(const fs::path &jsonl) {
    // Reads the trace one JSONL line at a time and counts the lines whose kind the kind table
    // marks as shown on the timeline.
    std::ifstream in(jsonl);
    long count = 0;
    for (std::string line; std::getline(in, line);) {
        // The marker "kind":" is 8 characters long, so at is the kind's first character, and the
        // kind runs to the next quote.
        const size_t at = line.find(R"("kind":")") + 8;
        const KindInfo *kind = FindKind(line.substr(at, line.find('"', at) - at));
        // A kind the table does not know gives null and adds nothing; a known one adds its bool, 0
        // or 1.
        count += kind && kind->shown == Shown::kTimeline;
    }
    return count;
}

// Fixture with two scenarios in the test's folder: ok.toml, two minutes of Lumbrado with one
// screenshot at one minute, and fault.toml, five minutes of Prober set to fault.
class CommandLine : public PhoneTest {
 protected:
    void SetUp() override {
        PhoneTest::SetUp();
        // RunProgram writes the program's standard output and error into files under io.
        fs::create_directories(root / "io");
        std::ofstream(root / "ok.toml") << "start = 2026-12-12T08:00:00\nduration = \"2m\"\nmodules = [\"Lumbrado\"]\n"
                                           "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"one\"\n";
        // Prober faults in main on a service the firmware does not have.
        write_settings(4, "Prober", {{"case", prober::kUnknownService}});
        // The copy is taken after write_settings, so the drive that fault.toml names by the
        // relative path "drive4" carries the Prober case.
        fs::copy(drive(4), root / "drive4", fs::copy_options::recursive);
        // The module is named by the path of its file rather than by name.
        std::ofstream(root / "fault.toml") << "start = 2026-12-12T08:00:00\nduration = \"5m\"\nmodules = [\""
                                           << TestModuleFile("Prober").string()
                                           << "\"]\n[drives]\n\"4\" = \"drive4\"\n";
    }

    // Runs the program in the test's folder, standard output and error to
    // files, standard input closed.
    Outcome phone(const std::vector<std::string> &args) { return RunProgram(PHONE_BINARY, args, root, root / "io"); }
};

// One row per command line: its exit code, a piece of what it prints to
// standard output and one of what it prints to standard error ("" for
// nothing at all).
struct Call {
    // Also the test's own name suffix, through the name lambda of each suite.
    const char *name;
    std::vector<std::string> args;
    // The exit code expected: 0 done, 1 bad input, 2 bad usage, 3 a module faulted.
    int status;
    // A piece that must appear in standard output; empty means standard output must be empty.
    const char *out;
    // The same for standard error.
    const char *err;
};

// Each instance runs one Call row against a fresh fixture.
class CommandLineCalls : public CommandLine, public ::testing::WithParamInterface<Call> {};

TEST_P(CommandLineCalls, ExitCodeAndOutput) {
    const Call &c = GetParam();
    const Outcome got = phone(c.args);
    EXPECT_EQ(got.status, c.status) << got.err;
    // *c.out is nonzero exactly when the expected piece is a nonempty string.
    if (*c.out) {
        EXPECT_NE(got.out.find(c.out), std::string::npos) << got.out;
    } else {
        EXPECT_EQ(got.out, "");
    }
    if (*c.err) {
        EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
    } else {
        EXPECT_EQ(got.err, "");
    }
    // Bad input and bad usage are one line; no progress bar where stderr is
    // no terminal.
    if (c.status == kExitBadInput || (c.status == kExitBadUsage && !c.args.empty() && c.args != std::vector<std::string>{"settings"})) {
        EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    }
    // The progress bar redraws itself with carriage returns; standard error is a file here, so
    // none may appear.
    EXPECT_EQ(got.err.find('\r'), std::string::npos) << got.err;
}

// A piece of the console's closing line, which a run prints on standard error even with -q, as the
// Runs rows expect.
const char kWallTime[] = "simulated seconds in";

// Every help request exits 0 and prints nothing on standard error, even after a scenario file as
// in RunAfterAScenario.
INSTANTIATE_TEST_SUITE_P(
    Help, CommandLineCalls,
    ::testing::Values(Call{"Program", {"--help"}, 0, "Usage: phone [OPTIONS] SUBCOMMAND", ""},
                      Call{"ProgramShort", {"-h"}, 0, "Exit codes: 0 done, 1 bad input, 2 bad usage, 3 a module faulted", ""},
                      Call{"Version", {"--version"}, 0, "phone ", ""},
                      Call{"Run", {"run", "--help"}, 0, "Usage: phone run [OPTIONS] [SCENARIO]", ""},
                      Call{"RunShort", {"run", "-h"}, 0, "--summary-json FILE", ""},
                      Call{"RunAfterAScenario", {"run", "ok.toml", "--help"}, 0, "--scale N", ""},
                      Call{"Bench", {"bench", "--help"}, 0, "Usage: phone bench", ""},
                      Call{"Settings", {"settings", "--help"}, 0, "labels", ""},
                      Call{"SettingsShow", {"settings", "show", "--help"}, 0, "Usage: phone settings show [OPTIONS] FILE", ""},
                      Call{"SettingsSet", {"settings", "set", "--help"}, 0, "Usage: phone settings set", ""},
                      Call{"SettingsDefaults", {"settings", "defaults", "-h"}, 0, "Usage: phone settings defaults", ""},
                      Call{"SettingsCheck", {"settings", "check", "--help"}, 0, "Usage: phone settings check", ""},
                      Call{"SettingsLabels", {"settings", "labels", "--help"}, 0, "Usage: phone settings labels", ""},
                      Call{"Deploy", {"deploy", "--help"}, 0, "Usage: phone deploy [OPTIONS] DIR", ""},
                      Call{"RunTools", {"run", "--help"}, 0, "--gdb PORT", ""},
                      Call{"Report", {"report", "--help"}, 0, "Usage: phone report [OPTIONS] TRACE [OUT]", ""},
                      Call{"New", {"new", "--help"}, 0, "Usage: phone new [OPTIONS] NAME [DIR]", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Every usage fault exits 2 and prints nothing on standard output; misspelt commands and benches
// get a "did you mean" suggestion.
INSTANTIATE_TEST_SUITE_P(
    Usage, CommandLineCalls,
    ::testing::Values(Call{"Nothing", {}, 2, "", "Usage: phone"},
                      Call{"NoSuchCommand", {"rnu"}, 2, "", "phone: no command \"rnu\" (run, bench, settings, deploy, report, new, test); did you mean \"run\"?"},
                      Call{"UnknownOption", {"run", "--frob"}, 2, "", "phone run: "},
                      Call{"NewWithoutItsName", {"new"}, 2, "", "phone new: NAME is required"},
                      Call{"ExtraArgument", {"run", "ok.toml", "more.toml"}, 2, "", "more.toml"},
                      Call{"OptionWithoutItsValue", {"run", "ok.toml", "--out"}, 2, "", "--out"},
                      Call{"EngineThereIsNot", {"run", "--cpu", "z80"}, 2, "", "\"z80\" is none of dynarmic, unicorn"},
                      Call{"ScaleOutOfRange", {"run", "--scale", "9"}, 2, "", "--scale: Value 9 not in range 1 to 8"},
                      Call{"BenchThereIsNot", {"bench", "lumbrdo"}, 2, "", "did you mean \"lumbrado\"?"},
                      Call{"SettingsAlone", {"settings"}, 2, "", "Usage: "},
                      Call{"SettingsShowWithoutAFile", {"settings", "show"}, 2, "", "phone settings show: FILE is required"},
                      Call{"DeployWithoutAFolder", {"deploy"}, 2, "", "phone deploy: DIR is required"},
                      Call{"GdbPortPastTheLast", {"run", "--gdb", "65536"}, 2, "", "--gdb"},
                      Call{"GdbPortNotANumber", {"run", "--gdb", "http"}, 2, "", "--gdb"},
                      Call{"ReportWithoutATrace", {"report"}, 2, "", "phone report: TRACE is required"},
                      Call{"ReportOneArgumentTooMany", {"report", "trace.jsonl", "out", "more"}, 2, "", "more"}),
    [](const auto &info) { return std::string(info.param.name); });

// Options before or after the scenario, an engine name in any case, missing files (1) and a module
// fault (3).
INSTANTIATE_TEST_SUITE_P(
    Runs, CommandLineCalls,
    ::testing::Values(Call{"ScenarioFirst", {"run", "ok.toml", "-q", "-o", "o1"}, 0, "Scenario ran to its end", kWallTime},
                      Call{"OptionsFirst", {"run", "--quiet", "--out=o2", "ok.toml"}, 0, "Scenario ran to its end", kWallTime},
                      Call{"EngineInAnyCase", {"run", "ok.toml", "--cpu=UNICORN", "-q"}, 0, "Lumbrado", kWallTime},
                      Call{"NoSuchScenario", {"run", "missing.toml"}, 1, "", "missing.toml: no such scenario file\n"},
                      Call{"AModuleFaults", {"run", "fault.toml", "-q"}, 3, "Prober    fault: ", kWallTime},
                      Call{"NoSuchSettingsFile", {"settings", "show", "none.bcfg"}, 1, "", "none.bcfg: "},
                      Call{"Labels", {"settings", "labels", "lumbrado"}, 0, "\"Vibra power\"", ""},
                      Call{"DefaultsToStandardOutput", {"settings", "defaults", "Lumbrado", "-"}, 0, "Vibra power", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Both runs write the same timeline; the emptiness check keeps two empty files from passing as
// equal.
TEST_F(CommandLine, OptionsBeforeOrAfterTheScenarioRunTheSame) {
    ASSERT_EQ(phone({"run", "ok.toml", "-q", "-o", "a"}).status, 0);
    ASSERT_EQ(phone({"run", "--out=b", "--quiet", "ok.toml"}).status, 0);
    EXPECT_FALSE(Contents(root / "a" / "timeline.txt").empty());
    EXPECT_EQ(Contents(root / "a" / "timeline.txt"), Contents(root / "b" / "timeline.txt"));
}

// With "-" for both the trace and the summary, standard output holds only JSON lines: trace
// events, each starting with "tick", and the summary last.
TEST_F(CommandLine, JsonOnStandardOutputIsAllThereIs) {
    const Outcome got = phone({"run", "ok.toml", "--jsonl", "-", "--summary-json", "-"});
    ASSERT_EQ(got.status, 0) << got.err;
    std::istringstream lines(got.out);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_GE(all.size(), 3u);
    for (size_t k = 0; k + 1 < all.size(); ++k) EXPECT_EQ(all[k].rfind("{\"tick\":", 0), 0u) << all[k];
    // 25920 is the end tick of ok.toml's two minutes: 120 seconds at 216 ticks a second.
    EXPECT_EQ(all.back().rfind("{\"scenario\":\"ok.toml\",\"ended\":\"end\",\"tick\":25920,", 0), 0u) << all.back();
    // The trace on standard output is the one the run would have written.
    const size_t trace_lines = all.size() - 1;
    ASSERT_EQ(phone({"run", "ok.toml", "-q", "-o", "files"}).status, 0);
    const std::string file = Contents(root / "files" / "trace.jsonl");
    EXPECT_EQ(static_cast<size_t>(std::count(file.begin(), file.end(), '\n')), trace_lines);
    // Standard output begins with the trace file's exact bytes.
    EXPECT_EQ(got.out.substr(0, file.size()), file);
}

// Under -q the fault is still printed, as the first line of standard output, and it is the
// timeline's last event line.
TEST_F(CommandLine, QuietStillPrintsTheFaultWhichIsTheLastTimelineLine) {
    const Outcome got = phone({"run", "fault.toml", "-q", "-o", "f"});
    ASSERT_EQ(got.status, kExitModuleFault);
    const std::string first_line = got.out.substr(0, got.out.find('\n'));
    EXPECT_NE(first_line.find("Prober    fault: "), std::string::npos) << got.out;
    const std::string timeline = Contents(root / "f" / "timeline.txt");
    // The event lines are the timeline up to the blank line before the closing stop message.
    const std::string events = timeline.substr(0, timeline.find("\n\nScenario stopped on a module fault"));
    const size_t last = events.rfind('\n');
    EXPECT_EQ(events.substr(last + 1), first_line);
    // The event line before the fault names the end screenshot.
    EXPECT_NE(events.substr(events.rfind('\n', last - 1), last).find("phone     screenshot end.png"), std::string::npos)
        << events;
    EXPECT_NE(Contents(root / "f" / ".phone-output").find("state: stopped on a module fault"), std::string::npos);
}

// A module file that is not an ELF is refused as bad input, naming the file, before any output
// folder is made.
TEST_F(CommandLine, ARefusedModuleLeavesNoOutputFolder) {
    std::ofstream(root / "bad.elf") << "not an ELF file at all, just text";
    std::ofstream(root / "bad.toml") << "start = 2026-12-12T08:00:00\nduration = \"1m\"\nmodules = [\"bad.elf\"]\n";
    const Outcome got = phone({"run", "bad.toml", "-o", "bad-out"});
    EXPECT_EQ(got.status, kExitBadInput);
    EXPECT_NE(got.err.find("bad.elf: not an ELF file"), std::string::npos) << got.err;
    EXPECT_FALSE(fs::exists(root / "bad-out"));
}

// A PNG's width and height are the big-endian words at bytes 16 and 20: after the 8-byte
// signature, IHDR's 4-byte length and 4-byte type. A file too short for both, or missing, gives
// {0, 0}.
std::pair<int, int> PngSize(const fs::path &png) {
    const std::string bytes = Contents(png);
    if (bytes.size() < 24) return {0, 0};
    auto word = [&](size_t at) {
        return (uint8_t(bytes[at]) << 24) | (uint8_t(bytes[at + 1]) << 16) | (uint8_t(bytes[at + 2]) << 8) | uint8_t(bytes[at + 3]);
    };
    return {word(16), word(20)};
}

// At --scale 3 each 132 x 176 screenshot becomes 396 x 528.
TEST_F(CommandLine, ScaleEnlargesScreenshotsAndTheSheet) {
    ASSERT_EQ(phone({"run", "ok.toml", "-q", "-o", "s1"}).status, 0);
    ASSERT_EQ(phone({"run", "ok.toml", "-q", "-o", "s3", "--scale", "3"}).status, 0);
    for (const char *shot : {"one.png", "end.png"}) {
        EXPECT_EQ(PngSize(root / "s1" / "screenshots" / shot), std::make_pair(132, 176));
        EXPECT_EQ(PngSize(root / "s3" / "screenshots" / shot), std::make_pair(396, 528));
    }
    const auto [sheet_width, sheet_height] = PngSize(root / "s1" / "contact-sheet.png");
    const auto [large_width, large_height] = PngSize(root / "s3" / "contact-sheet.png");
    // Each shot grows by 264 pixels across and 352 down, so the sheet grows by two shots' width
    // and one shot's height: the two shots lie side by side in one row.
    EXPECT_EQ(large_width - sheet_width, 2 * 2 * 132);
    EXPECT_EQ(large_height - sheet_height, 2 * 176);
}

// `phone run | head`: the run stops at its next step without a word,
// leaves its output folder whole so far and says how it ended, and ends
// as a program a closed pipe ends.
TEST_F(CommandLine, AClosedPipeEndsTheRunQuietly) {
    // The child writes its standard output into this pipe; the test reads only the start of it and
    // then closes it.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // No scenario: the program runs its built-in day.
    std::vector<std::string> args = {"run", "-o", "piped"};
    std::vector<char *> argv = Argv(args);
    const fs::path err = root / "io" / "stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        // 126 for a failed chdir and 127 for a failed exec keep the two apart in the status.
        if (chdir(root.c_str()) != 0) _exit(126);
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDOUT_FILENO);
        // Standard error goes to a file so the test can check it stays empty.
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
        // As a shell starts it: a closed pipe ends a program by default.
        signal(SIGPIPE, SIG_DFL);
        execv(PHONE_BINARY, argv.data());
        _exit(127);
    }
    // With the parent's write end closed, the child holds the only one left.
    close(pipe_fds[1]);
    char first[64];
    // Once a first chunk has arrived, the read end closes, so the child's next write into the pipe
    // fails.
    ASSERT_GT(read(pipe_fds[0], first, sizeof first), 0);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The child must be ended by SIGPIPE itself, not by an exit code of its own.
    EXPECT_EQ(Status(status), 128 + SIGPIPE);
    EXPECT_EQ(Contents(err), "");
    // The output folder's record says the run stopped early because standard output closed.
    EXPECT_EQ(Contents(root / "piped" / ".phone-output").rfind("made by phone run\nstate: stopped early: standard output was closed\n", 0),
              0u);
    const std::string timeline = Contents(root / "piped" / "timeline.txt");
    EXPECT_NE(timeline.find("\nScenario stopped early: standard output was closed at tick "), std::string::npos);
    EXPECT_NE(timeline.find("screenshot end.png"), std::string::npos);
    EXPECT_TRUE(fs::exists(root / "piped" / "contact-sheet.png"));
    // Every event on the timeline is in the trace, and the trace ends with the run's "end".
    const std::string events = timeline.substr(0, timeline.find("\n\nScenario") + 1);
    // Each timeline event is in the trace: as many timeline kinds there as event lines here.
    EXPECT_EQ(TimelineEvents(root / "piped" / "trace.jsonl"), std::count(events.begin(), events.end(), '\n'));
    const std::string trace = Contents(root / "piped" / "trace.jsonl");
    EXPECT_NE(trace.find(R"("kind":"end","how":"stopped","why":"standard output was closed")"), std::string::npos);
}

// The screen a terminal shows from what it was sent: a carriage return
// goes back to the line's start, ESC [ K erases to its end.
struct Screen {
    // The lines finished by a newline, as the terminal would show them.
    std::vector<std::string> lines;
    std::vector<std::string> bars;  // each drawing of the bar, as sent
    // The line being written and the cursor's column in it.
    std::string line;
    size_t column = 0;

    // Replays the bytes one by one as a terminal would, recording each bar drawing on the side.
    void feed(const std::string &bytes) {
        for (size_t k = 0; k < bytes.size(); ++k) {
            const char c = bytes[k];
            // A carriage return starts a bar drawing when an erase follows before the next newline
            // with text between; that text is the bar as drawn.
            if (c == '\r') {
                column = 0;
                const size_t end = bytes.find("\033[K", k);
                const size_t next_line = bytes.find('\n', k);
                if (end != std::string::npos && end < next_line && end > k + 1) bars.push_back(bytes.substr(k + 1, end - k - 1));
            } else if (c == '\n') {
                lines.push_back(line);
                line.clear();
                column = 0;
            } else if (c == '\033' && bytes.compare(k, 3, "\033[K") == 0) {
                line.resize(column);
                k += 2;
            } else {
                // Past the line's end the character is appended; before it, it overwrites what was
                // there.
                if (column < line.size()) line[column] = c;
                else line.push_back(c);
                ++column;
            }
        }
    }
};

// The parameter is the terminal's width in columns.
class ProgressOnATerminal : public CommandLine, public ::testing::WithParamInterface<int> {};

TEST_P(ProgressOnATerminal, NoTimelineLineStartsInsideTheBar) {
    const int columns = GetParam();
    std::vector<std::string> args = {"run", "-o", "tty"};
    std::vector<char *> argv = Argv(args);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    int terminal = -1;
    // forkpty gives the child a pseudo-terminal of that size as its controlling terminal, so the
    // program sees a terminal and draws its bar.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(root.c_str()) != 0) _exit(126);
        execv(PHONE_BINARY, argv.data());
        _exit(127);
    }
    std::string sent;
    char buffer[4096];
    // Reads everything the child sent until read returns 0 or fails, as it does once the child's
    // side is closed.
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) sent.append(buffer, static_cast<size_t>(n));
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    // Only the first 2000 bytes of the output go into a failure message.
    ASSERT_EQ(Status(status), 0) << sent.substr(0, 2000);

    Screen screen;
    screen.feed(sent);
    // What stays on the screen is the timeline as the run wrote it, line for
    // line, then the console's line with the wall time.
    std::istringstream timeline(Contents(root / "tty" / "timeline.txt"));
    std::vector<std::string> expected;
    for (std::string line; std::getline(timeline, line);) expected.push_back(line);
    // The screen shows one line more than the timeline: the console's closing line.
    ASSERT_EQ(screen.lines.size(), expected.size() + 1);
    for (size_t k = 0; k < expected.size(); ++k) ASSERT_EQ(screen.lines[k], expected[k]) << "line " << k;
    EXPECT_NE(screen.lines.back().find(kWallTime), std::string::npos) << screen.lines.back();
    // The bar was there, up to the end of the day, and never as wide as the
    // terminal, where it would wrap onto a new line.
    ASSERT_GT(screen.bars.size(), 100u);
    EXPECT_NE(screen.bars.back().find("100%"), std::string::npos) << screen.bars.back();
    // Each drawing is narrower than the terminal, even at 12 columns, so it never wraps.
    for (const auto &bar : screen.bars) ASSERT_LT(bar.size(), static_cast<size_t>(columns)) << bar;
}

// Names the cases like "80Columns".
INSTANTIATE_TEST_SUITE_P(Widths, ProgressOnATerminal, ::testing::Values(80, 30, 12),
                         [](const auto &info) { return std::to_string(info.param) + "Columns"; });

// The summary adds up: every call into a module is an entry's, and each
// instruction counts in one entry, so the entries sum to the module's
// figures, Quillet's handler that Tessaly's calls among them.
TEST_F(CommandLine, TheDaysSummaryAddsUp) {
    // The built-in day, with the summary written to a file.
    ASSERT_EQ(phone({"run", "-q", "-o", "day", "--summary-json", "summary.json"}).status, 0);
    const std::string json = Contents(root / "summary.json");
    // Captures each module's name, instruction count, callback count and the text of its entry
    // list.
    const std::regex module_re(R"re(\{"name":"(\w+)","instructions":(\d+),"callbacks":(\d+),"entries":\[([^\]]*)\]\})re");
    // Captures each entry's name, calls and instructions; the address is skipped.
    const std::regex entry_re(R"re(\{"name":"([^"]+)","address":\d+,"calls":(\d+),"instructions":(\d+)\})re");
    std::map<std::string, std::vector<std::string>> entries;
    for (std::sregex_iterator m(json.begin(), json.end(), module_re), end; m != end; ++m) {
        uint64_t calls = 0, instructions = 0;
        const std::string list = (*m)[4];
        for (std::sregex_iterator e(list.begin(), list.end(), entry_re); e != end; ++e) {
            calls += std::stoull((*e)[2]);
            instructions += std::stoull((*e)[3]);
            entries[(*m)[1]].push_back((*e)[1]);
        }
        // Each module's entry calls sum to its callbacks, and its entry instructions to its
        // instructions.
        EXPECT_EQ(calls, std::stoull((*m)[3])) << (*m)[1];
        EXPECT_EQ(instructions, std::stoull((*m)[2])) << (*m)[1];
    }
    // The day loads four modules, each with at least one entry.
    EXPECT_EQ(entries.size(), 4u) << json;
    EXPECT_NE(std::find(entries["Quillet"].begin(), entries["Quillet"].end(), "MyIDLECSM_onMessage"), entries["Quillet"].end())
        << json;
    // The handler's name shows on the timeline, indented.
    EXPECT_NE(Contents(root / "day" / "timeline.txt").find("  MyIDLECSM_onMessage"), std::string::npos);
}

// `phone report` makes a run's report.html and day.png again from its trace
// alone, byte for byte: beside the trace, or in another folder.
struct ReportedRun {
    const char *name;
    std::vector<std::string> run;  // the run's arguments; its output folder is "r"
    int status;
};

class ReportFromTheTrace : public CommandLine, public ::testing::WithParamInterface<ReportedRun> {};

// The run gets -q and the output folder r appended, and must end with its case's exit code.
TEST_P(ReportFromTheTrace, IsTheRunsReportByteForByte) {
    const ReportedRun &c = GetParam();
    std::vector<std::string> args = c.run;
    args.insert(args.end(), {"-q", "-o", "r"});
    ASSERT_EQ(phone(args).status, c.status);
    const std::string page = Contents(root / "r" / "report.html"), chart = Contents(root / "r" / "day.png");
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(chart.empty());

    // report writes into the folder "again" and prints nothing on either stream.
    Outcome got = phone({"report", "r/trace.jsonl", "again"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out + got.err, "");
    // EXPECT_TRUE on == leaves the whole page and PNG out of a failure message, which EXPECT_EQ
    // would print.
    EXPECT_TRUE(Contents(root / "again" / "report.html") == page);
    EXPECT_TRUE(Contents(root / "again" / "day.png") == chart);

    // With only the trace kept: the scenario is gone, the page still shows it.
    fs::create_directories(root / "kept");
    fs::copy_file(root / "r" / "trace.jsonl", root / "kept" / "trace.jsonl");
    // Removing the run's folder and fault.toml leaves the trace as the only source for the report.
    fs::remove_all(root / "r");
    fs::remove(root / "fault.toml");
    // With no OUT the report is written beside the trace, in kept.
    got = phone({"report", "kept/trace.jsonl"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(Contents(root / "kept" / "report.html") == page);
    EXPECT_TRUE(Contents(root / "kept" / "day.png") == chart);
}

// A full day, a run that ends on a module fault, and a run on the other engine.
INSTANTIATE_TEST_SUITE_P(Runs, ReportFromTheTrace,
                         ::testing::Values(ReportedRun{"TheBuiltInDay", {"run"}, kExitOk},
                                           ReportedRun{"AModuleFault", {"run", "fault.toml"}, kExitModuleFault},
                                           ReportedRun{"OnUnicorn", {"run", "ok.toml", "--cpu", "unicorn"}, kExitOk}),
                         [](const auto &info) { return std::string(info.param.name); });

// A file that is not a trace phone run wrote is refused with one line
// naming it (and the line at fault), and nothing is written.
struct BadTrace {
    const char *name;
    // The file's text; "-" writes no file and "/" makes a folder of that name instead.
    std::string contents;
    // A piece of the error line; ":N:" names the line at fault.
    const char *fault;
};

// A minimal run event; its 2160-tick duration is ten seconds at 216 ticks a second, ending at
// kEndLine's tick.
const std::string kRunLine = R"({"tick":0,"time":"2026-12-12T08:00:00.000","module":"phone","kind":"run",)"
                             R"("scenario":"x.toml","duration":2160,"source":"","text":"run of x.toml"})"
                             "\n";
// The run's closing event, at the tick where the run line says it ends.
const std::string kEndLine = R"({"tick":2160,"time":"2026-12-12T08:00:10.000","module":"phone","kind":"end",)"
                             R"("how":"end","text":"Scenario ran to its end at tick 2160"})"
                             "\n";

class BadTraces : public CommandLine, public ::testing::WithParamInterface<BadTrace> {};

TEST_P(BadTraces, AreRefusedWithOneLine) {
    const BadTrace &c = GetParam();
    const std::string name = std::string(c.name) + ".jsonl";
    if (c.contents == "/") {
        fs::create_directories(root / name);
    } else if (c.contents != "-") {
        std::ofstream(root / name) << c.contents;
    }
    const Outcome got = phone({"report", name, "out"});
    EXPECT_EQ(got.status, kExitBadInput);
    EXPECT_EQ(got.out, "");
    // The single error line begins with the file's name and a colon.
    EXPECT_EQ(got.err.rfind(name + ":", 0), 0u) << got.err;
    EXPECT_NE(got.err.find(c.fault), std::string::npos) << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    // A refused trace writes no report.
    EXPECT_FALSE(fs::exists(root / "out" / "report.html"));
}

// One case per fault: a missing file, a folder, no events, bad JSON, unknown kinds and fields, a
// field of the wrong type, no tick, and a run that is missing or not closed.
INSTANTIATE_TEST_SUITE_P(
    Files, BadTraces,
    ::testing::Values(
        BadTrace{"Missing", "-", "cannot be read: No such file or directory"},
        BadTrace{"AFolder", "/", "is a folder"},
        BadTrace{"Empty", "", "holds no events"},
        BadTrace{"NotJson", kRunLine + "hello\n" + kEndLine, ":2: not a JSON object"},
        BadTrace{"CutShort", kRunLine + R"({"tick":0,"time":"2026)", ":2: not a JSON object"},
        BadTrace{"AKindTheListLacks",
                 kRunLine + R"({"tick":5,"time":"2026-12-12T08:00:00.023","module":"phone","kind":"teleport","text":""})" + "\n" + kEndLine,
                 ":2: no kind \"teleport\""},
        BadTrace{"AFieldTheKindLacks",
                 kRunLine + kRunLine.substr(0, kRunLine.find(R"("scenario")")) + R"("colour":"red","text":""})" + "\n" + kEndLine,
                 ":2: kind \"run\" has no field \"colour\""},
        BadTrace{"AFieldOfTheWrongType",
                 kRunLine + R"({"tick":5,"time":"2026-12-12T08:00:00.023","module":"phone","kind":"battery","level":"full","text":""})" + "\n",
                 ":2: field \"level\" of kind \"battery\" is a number, not text"},
        BadTrace{"NoTick", kRunLine + R"({"time":"2026-12-12T08:00:00.023","module":"phone","kind":"idle","text":""})" + "\n",
                 ":2: no \"tick\""},
        BadTrace{"NotStartedByARun", kEndLine, ":1: the trace starts with no \"run\" event"},
        BadTrace{"Unfinished",
                 kRunLine + R"({"tick":5,"time":"2026-12-12T08:00:00.023","module":"phone","kind":"idle","text":""})" + "\n",
                 ":2: the trace stops before the run's \"end\""},
        BadTrace{"PastItsEnd", kRunLine + kEndLine + kEndLine, ":3: an event after the run's \"end\""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace phone::testing
