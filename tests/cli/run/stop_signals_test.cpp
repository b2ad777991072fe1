// A run asked to stop by a signal (Ctrl-C, a termination, the terminal it
// prints to closing) stops at its next step: its output folder holds
// everything so far, no trace line cut, and says it stopped early; then the
// program ends as the signal asks.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/phone_fixture.h"
#include "trace_kinds.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

struct Stop {
    const char *name;
    int signal;
    bool terminal;  // the run prints to a terminal that then closes; else the signal is sent
};
void PrintTo(const Stop &c, std::ostream *out) { *out << c.name; }

class SignalledPhone : public PhoneTest {
 protected:
    // A month: far longer than any test waits for it.
    std::vector<std::string> args = {"run", PHONE_SOURCE_DIR "/scenarios/month.toml", "-o", "stopped"};
    // The traces that show the runs under way.
    std::vector<fs::path> traces = {"stopped/trace.jsonl"};

    // Sends the signal once the runs are under way (each trace holds more
    // than any run writes before its first step); returns how the program
    // ended.
    int signal_to_files(int signal) {
        std::vector<char *> argv = Argv();
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(root.c_str()) != 0) _exit(126);
            dup2(open((root / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
            dup2(open((root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
            execv(PHONE_BINARY, argv.data());
            _exit(127);
        }
        int status = 0;
        std::error_code ec;
        auto under_way = [&] {
            return std::all_of(traces.begin(), traces.end(), [&](const fs::path &trace) {
                return fs::file_size(root / trace, ec) > 0 && !ec;
            });
        };
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (under_way()) {
                kill(pid, signal);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status;
    }

    // Closes the terminal once the progress bar shows the run's first step
    // done (it shows 0% from the first line printed).
    int close_the_terminal() {
        std::vector<char *> argv = Argv();
        int terminal = -1;
        const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (pid == 0) {
            if (chdir(root.c_str()) != 0) _exit(126);
            execv(PHONE_BINARY, argv.data());
            _exit(127);
        }
        std::string sent;
        char buffer[4096];
        for (ssize_t n; sent.find("  1%") == std::string::npos && (n = read(terminal, buffer, sizeof buffer)) > 0;) {
            sent.append(buffer, static_cast<size_t>(n));
        }
        close(terminal);
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

 private:
    std::vector<char *> Argv() {
        std::vector<char *> argv = {const_cast<char *>(PHONE_BINARY)};
        for (auto &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        return argv;
    }
};

class StopSignals : public SignalledPhone, public ::testing::WithParamInterface<Stop> {};

TEST_P(StopSignals, TheFolderIsWholeAndMarkedStopped) {
    const Stop &c = GetParam();
    const int status = c.terminal ? close_the_terminal() : signal_to_files(c.signal);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << ": " << Contents(root / "stderr");
    EXPECT_EQ(WTERMSIG(status), c.signal);
    if (!c.terminal) EXPECT_EQ(Contents(root / "stderr"), "");

    const fs::path out = root / "stopped";
    EXPECT_EQ(Contents(out / ".phone-output").rfind("made by phone run\nstate: stopped early: interrupted\n", 0), 0u);
    const std::string timeline = Contents(out / "timeline.txt");
    EXPECT_NE(timeline.find("\nScenario stopped early: interrupted at tick "), std::string::npos);
    EXPECT_NE(timeline.find("screenshot end.png"), std::string::npos);
    EXPECT_TRUE(fs::exists(out / "contact-sheet.png"));
    EXPECT_TRUE(fs::exists(out / "report.html"));
    // Every event of the timeline is a whole line of the trace.
    const std::string events = timeline.substr(0, timeline.find("\n\nScenario") + 1);
    std::istringstream trace(Contents(out / "trace.jsonl"));
    size_t lines = 0;
    size_t timeline_lines = 0;
    for (std::string line; std::getline(trace, line); ++lines) {
        ASSERT_TRUE(nlohmann::json::accept(line)) << "trace line " << lines + 1 << " is cut: " << line;
        const KindInfo *kind = FindKind(nlohmann::json::parse(line).at("kind").get<std::string>());
        timeline_lines += kind && kind->shown == Shown::kTimeline;
    }
    ASSERT_GT(lines, 0u);
    EXPECT_EQ(timeline_lines, static_cast<size_t>(std::count(events.begin(), events.end(), '\n')));
    EXPECT_EQ(Contents(out / "trace.jsonl").back(), '\n') << "the last trace line is cut";
}

// phone test stops the runs under way, which leave their folders whole and
// say so on their lines, starts no more, and ends as the signal asks.
TEST_F(SignalledPhone, PhoneTestStopsItsRunsAndStartsNoMore) {
    fs::create_directories(root / "months");
    const std::string month = Contents(PHONE_SOURCE_DIR "/scenarios/month.toml") + "\n[[expect]]\nkind = \"load\"\n";
    for (const char *name : {"a", "b", "c"}) std::ofstream(root / "months" / (std::string(name) + ".toml")) << month;
    args = {"test", "months", "-j", "2", "-o", "out"};
    traces = {"out/a/trace.jsonl", "out/b/trace.jsonl"};
    const int status = signal_to_files(SIGINT);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << ": " << Contents(root / "stderr");
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    for (const char *name : {"a", "b"}) {
        EXPECT_EQ(Contents(root / "out" / name / ".phone-output")
                      .rfind("made by phone run\nstate: stopped early: interrupted\n", 0),
                  0u)
            << name;
    }
    EXPECT_FALSE(fs::exists(root / "out" / "c"));
    // The stopped runs' lines, and no summary.
    EXPECT_EQ(Contents(root / "stdout"),
              "ERROR    months/a.toml: the run did not finish\n  the run was ended by signal 2\n"
              "ERROR    months/b.toml: the run did not finish\n  the run was ended by signal 2\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignals,
                         ::testing::Values(Stop{"Interrupt", SIGINT, false}, Stop{"Termination", SIGTERM, false},
                                           Stop{"HangUp", SIGHUP, false}, Stop{"TheTerminalCloses", SIGHUP, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace phone::testing
