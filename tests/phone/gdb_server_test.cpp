// gdb-multiarch against a phone run with --gdb, in batch mode: the symbols
// of every module at its load address, breakpoints by function and line,
// step and finish, registers and memory, and a faulting module stopped with
// the signal of its fault at the faulting instruction.
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

struct Session {
    std::string gdb;    // what gdb printed
    std::string phone;  // what the phone printed on stdout, then stderr
    int phone_status = -1;
};

// Runs `phone run scenario --gdb 0`, then gdb-multiarch with the commands
// once the phone says where it listens. Both are bounded by timeout(1).
Session Debug(const fs::path &root, const fs::path &scenario, const std::string &commands) {
    Session session;
    int err_pipe[2];
    if (pipe(err_pipe) != 0) return session;
    const fs::path out_file = root / "phone.out";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err_pipe[1], STDERR_FILENO);
        close(err_pipe[0]);
        close(err_pipe[1]);
        FILE *out = std::fopen(out_file.c_str(), "w");
        if (out) dup2(fileno(out), STDOUT_FILENO);
        execlp("timeout", "timeout", "120", PHONE_BINARY, "run", scenario.c_str(), "--out", (root / "out").c_str(),
               "--quiet", "--gdb", "0", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(err_pipe[1]);
    FILE *err = fdopen(err_pipe[0], "r");
    std::string printed;
    char buffer[4096];
    const std::regex listening("127\\.0\\.0\\.1:([0-9]+)");
    std::smatch port;
    while (std::fgets(buffer, sizeof buffer, err)) {
        printed += buffer;
        if (std::regex_search(printed, port, listening)) break;
    }
    if (!port.empty()) {
        const fs::path script = root / "session.gdb";
        std::ofstream(script) << "set pagination off\nset confirm off\ntarget remote :" << port[1] << "\n" << commands;
        FILE *gdb = popen(fmt::format("timeout 120 gdb-multiarch -batch -nx -x '{}' 2>&1", script.string()).c_str(), "r");
        while (gdb && std::fgets(buffer, sizeof buffer, gdb)) session.gdb += buffer;
        if (gdb) pclose(gdb);
    }
    while (std::fgets(buffer, sizeof buffer, err)) printed += buffer;
    std::fclose(err);
    int status = 0;
    waitpid(pid, &status, 0);
    session.phone_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    session.phone = Contents(out_file) + printed;
    return session;
}

// The line of a module source that holds text.
int LineOf(const fs::path &source, const std::string &text) {
    std::ifstream in(source);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.find(text) != std::string::npos) return number;
    }
    ADD_FAILURE() << source << " has no line with " << text;
    return 0;
}

// The value gdb printed for "print" number n: "$n = value".
std::string Printed(const std::string &gdb, int n) {
    std::smatch value;
    const std::regex pattern(fmt::format("\\${} = ([^\\n]*)", n));
    return std::regex_search(gdb, value, pattern) ? value[1].str() : "(not printed)";
}

TEST_F(PhoneTest, GdbBreaksStepsAndReadsModules) {
    const fs::path scenario = root / "debug.toml";
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"10m\"\nmodules = [\"Sornevak\", \"Tessaly\"]\n"
                               "[[timeline]]\nat = 0\nevent = \"settings\"\nmodule = \"Sornevak\"\n"
                               "values = { \"Громкость\" = 4 }\n"
                               "[[timeline]]\nat = 0\nevent = \"cpu\"\nload = 40\nclock = 52\n";
    const fs::path tessaly = fs::path(PHONE_SOURCE_DIR) / "tessaly" / "tessaly.cpp";
    const int list_sample = LineOf(tessaly, "    List(hhh);");
    // In List, the line after the one that calls ListOf.
    const int after_list_of = LineOf(tessaly, "void List(uint32_t slot) {") + 2;
    const Session session = Debug(root, scenario, fmt::format(R"(info sharedlibrary
break sornevak.cpp:Check
continue
print settings.volume
set var flag1 = 7
print flag1
next
info registers cpsr
delete
break tessaly.cpp:{}
continue
print hhh
print loads[hhh]
print clocks[hhh]
step
step
bt
finish
print/x $pc
kill
)", list_sample));
    const std::string &gdb = session.gdb;
    // Stopped before the first module's main, with its symbols there.
    EXPECT_NE(gdb.find("main () at " PHONE_SOURCE_DIR "/sornevak/sornevak.cpp"), std::string::npos) << gdb;
    EXPECT_NE(gdb.find("Breakpoint 1, (anonymous namespace)::Check ()"), std::string::npos) << gdb;
    EXPECT_EQ(Printed(gdb, 1), "4");  // the volume the scenario set
    EXPECT_EQ(Printed(gdb, 2), "7");  // memory written and read back
    EXPECT_TRUE(std::regex_search(gdb, std::regex("cpsr +0x[0-9a-f]*d3 ")));  // supervisor mode, ARM state
    // Tessaly, loaded after the stop, came with the library list. Its ring
    // slot holds the sample just stored: 45 pixels high at 40 %, 52 MHz.
    EXPECT_NE(gdb.find("Breakpoint 2, (anonymous namespace)::StoreSample"), std::string::npos) << gdb;
    EXPECT_EQ(Printed(gdb, 3), "0 '\\000'");
    EXPECT_EQ(Printed(gdb, 4), "18 '\\022'");
    EXPECT_EQ(Printed(gdb, 5), "52 '4'");
    // Stepped into List, which the compiler placed inside StoreSample, and
    // on into ListOf, a call of its own; then back out of it.
    EXPECT_TRUE(std::regex_search(gdb, std::regex("\\(anonymous namespace\\)::List \\(slot=0\\) at .*tessaly.cpp")));
    EXPECT_TRUE(std::regex_search(gdb, std::regex("\\(anonymous namespace\\)::ListOf \\(.*\\) at .*tessaly.cpp")));
    std::smatch caller;
    ASSERT_TRUE(std::regex_search(gdb, caller, std::regex("#1 +(0x[0-9a-f]+) in .*List \\(slot=0\\)"))) << gdb;
    EXPECT_TRUE(std::regex_search(gdb, std::regex("#2 +.*StoreSample .*tessaly.cpp"))) << gdb;
    EXPECT_TRUE(std::regex_search(gdb, std::regex("#3 +MyIDLECSM_onMessage .*tessaly.cpp"))) << gdb;
    // finish returns to the caller, at the line after the call, with the
    // list the sample's bar goes in: its height.
    EXPECT_NE(gdb.find(fmt::format("List (slot=0) at {}/tessaly/tessaly.cpp:{}", PHONE_SOURCE_DIR, after_list_of)),
              std::string::npos)
        << gdb;
    EXPECT_EQ(Printed(gdb, 6), "18");
    EXPECT_EQ(Printed(gdb, 7), fmt::format("0x{:x}", std::stoul(caller[1].str(), nullptr, 16)));
    EXPECT_NE(gdb.find("[Inferior 1 (Remote target) killed]"), std::string::npos) << gdb;

    // The kill ended the run, its outputs written up to there.
    EXPECT_EQ(session.phone_status, 0) << session.phone;
    EXPECT_NE(session.phone.find("Scenario stopped early: killed by the debugger"), std::string::npos) << session.phone;
    EXPECT_NE(Contents(root / "out" / "timeline.txt").find("stop: killed by the debugger"), std::string::npos);
    EXPECT_TRUE(fs::exists(root / "out" / "contact-sheet.png"));
}

TEST_F(PhoneTest, GdbStopsAFaultingModuleWithItsSignal) {
    struct Case {
        unsigned prober_case;
        const char *signal;
        const char *fault;
    };
    for (const Case c : {Case{20, "SIGSEGV", "bad write"}, Case{4, "SIGILL", "undefined instruction"}}) {
        SCOPED_TRACE(c.signal);
        fs::remove_all(root / "out");
        const fs::path scenario = root / "fault.toml";
        std::ofstream(scenario) << fmt::format(
            "start = 2026-12-12T08:00:00\nduration = \"1m\"\nmodules = [\"Prober\"]\n"
            "[[timeline]]\nat = 0\nevent = \"settings\"\nmodule = \"Prober\"\nvalues = {{ case = {} }}\n",
            c.prober_case);
        const Session session = Debug(root, scenario, "continue\nprint/x $pc\ncontinue\n");
        const std::string &gdb = session.gdb;
        EXPECT_NE(gdb.find(fmt::format("Program received signal {}", c.signal)), std::string::npos) << gdb;
        EXPECT_NE(gdb.find(fmt::format("Program terminated with signal {}", c.signal)), std::string::npos) << gdb;

        // Where the phone says the module faulted.
        std::smatch pc;
        const std::string timeline = Contents(root / "out" / "timeline.txt");
        ASSERT_TRUE(std::regex_search(timeline, pc, std::regex(std::string("fault: ") + c.fault + " at pc (0x[0-9a-f]+)")))
            << timeline;
        EXPECT_EQ(Printed(gdb, 1), fmt::format("0x{:x}", std::stoul(pc[1].str(), nullptr, 16)));
        EXPECT_EQ(session.phone_status, 3) << session.phone;
    }
}

}  // namespace
}  // namespace phone::testing
