// gdb-multiarch against a phone run with --gdb, in batch mode: the symbols
// of every module at its load address, breakpoints by function and line,
// step and finish, registers and memory, ^C, detach, and a faulting module
// stopped with the signal of its fault at the faulting instruction. A raw
// client, as any local program may be, sends what gdb never would: damaged
// and oversized packets, and holds the target while the phone is told to
// end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "memory.h"
#include "scenario/scenario.h"
#include "modules/prober_cases.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// `phone run SCENARIO --gdb 0 --quiet` as a user starts it, its standard
// output and error in files, and the port it names on standard error. A
// run that outlives the test's patience (two minutes) is killed, and the
// test fails.
class DebuggedRun {
 public:
    DebuggedRun(const fs::path &root, const fs::path &scenario, std::vector<std::string> more = {}) : root_(root) {
        // Made before the fork: the child may only call what is safe there.
        const std::string out_file = root / "phone.out", err_file = root / "phone.err", out = root / "out";
        std::vector<std::string> args = {PHONE_BINARY, "run", scenario, "--out", out, "--quiet", "--gdb", "0"};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // What an earlier run printed is not this one's.
        fs::remove(out_file);
        fs::remove(err_file);
        pid_ = fork();
        if (pid_ == 0) {
            const int out_fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out_fd < 0 || err_fd < 0) _exit(127);
            dup2(out_fd, STDOUT_FILENO);
            dup2(err_fd, STDERR_FILENO);
            execv(PHONE_BINARY, argv.data());
            _exit(127);
        }
        const std::regex listening("127\\.0\\.0\\.1:([0-9]+)");
        for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline && port_ == 0;) {
            std::smatch port;
            const std::string err = Contents(root / "phone.err");
            if (std::regex_search(err, port, listening)) port_ = std::stoi(port[1].str());
            else if (waitpid(pid_, &status_, WNOHANG) == pid_) break;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~DebuggedRun() {
        if (status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
    }
    DebuggedRun(const DebuggedRun &) = delete;
    DebuggedRun &operator=(const DebuggedRun &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Whether the run printed text on standard error (waited for).
    bool says(std::string_view text) {
        for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
            if (Contents(root_ / "phone.err").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The run's wait status once it ended.
    int wait() {
        for (const auto deadline = Clock::now() + kPatience; status_ < 0;) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) break;
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "the run did not end";
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    int exit_code() {
        const int status = wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // What it printed on standard output, then on standard error.
    std::string printed() const { return Contents(root_ / "phone.out") + Contents(root_ / "phone.err"); }

 private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPatience{120};
    fs::path root_;
    pid_t pid_ = -1;
    int status_ = -1;
    int port_ = 0;
};

struct Session {
    std::string gdb;    // what gdb printed
    std::string phone;  // what the phone printed on stdout, then stderr
    int phone_status = -1;
};

// gdb-multiarch in batch mode on a running phone: connected, then the
// commands, which may use what the phone printed by then.
std::string RunGdb(const fs::path &root, int port, const std::string &commands) {
    const fs::path script = root / "session.gdb";
    // gdb's own defaults otherwise: the server answers at once, --from or not.
    std::ofstream(script) << "set pagination off\nset confirm off\ntarget remote :" << port << "\n" << commands;
    std::string printed;
    FILE *gdb = popen(fmt::format("timeout 600 gdb-multiarch -batch -nx -x '{}' 2>&1", script.string()).c_str(), "r");
    char buffer[4096];
    while (gdb && std::fgets(buffer, sizeof buffer, gdb)) printed += buffer;
    if (gdb) pclose(gdb);
    return printed;
}

// Runs `phone run scenario --gdb 0`, then gdb-multiarch with the commands
// once the phone says where it listens.
Session Debug(const fs::path &root, const fs::path &scenario, const std::string &commands,
              std::vector<std::string> more = {}) {
    Session session;
    DebuggedRun run(root, scenario, std::move(more));
    if (run.port()) session.gdb = RunGdb(root, run.port(), commands);
    session.phone_status = run.exit_code();
    session.phone = run.printed();
    return session;
}

// A client of the remote protocol on a plain socket, as any local program
// may be: it sends what it likes and reads what the server answers.
class RawClient {
 public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) ADD_FAILURE() << "no connection";
    }
    ~RawClient() { close(fd_); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    void send_bytes(std::string_view bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }
    void send_packet(std::string_view payload, bool good_checksum = true) {
        unsigned sum = 0;
        for (unsigned char c : payload) sum += c;
        send_bytes(fmt::format("${}#{:02x}", payload, good_checksum ? sum & 0xFF : (sum + 1) & 0xFF));
    }
    // What the server sends next: "+" or "-", a packet as "$payload", or ""
    // once the connection is closed (or after a minute of silence).
    std::string next() {
        char c;
        if (!read(c)) return "";
        if (c != '$') return std::string(1, c);
        std::string packet = "$";
        while (read(c) && c != '#') packet += c;
        char checksum[2];
        if (!read(checksum[0]) || !read(checksum[1])) return "";
        return packet;
    }
    // A packet sent, then its acknowledgement and the reply read.
    std::string ask(std::string_view payload) {
        send_packet(payload);
        if (!acknowledged) return next();
        const std::string ack = next();
        return ack == "+" ? next() : "(acknowledged with '" + ack + "')";
    }

    bool acknowledged = true;  // until the client asks for no acknowledgements

 private:
    bool read(char &c) {
        pollfd waiting{fd_, POLLIN, 0};
        return poll(&waiting, 1, 60'000) > 0 && recv(fd_, &c, 1, 0) == 1;
    }
    int fd_ = -1;
};

// A register's value as the server sends it: little-endian hex.
std::string Hex32(uint32_t value) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", value & 0xFF, value >> 8 & 0xFF, value >> 16 & 0xFF, value >> 24);
}

// A scenario of one module for a while, in root.
fs::path OneModule(const fs::path &root, const std::string &module, const std::string &duration) {
    const fs::path scenario = root / "debug.toml";
    std::ofstream(scenario) << fmt::format("start = 2026-12-12T08:00:00\nduration = \"{}\"\nmodules = [\"{}\"]\n",
                                           duration, module);
    return scenario;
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

// Every callback returns to the firmware's return trap, which gdb knows as
// the outermost frame: a backtrace ends there without a complaint, and
// finish out of the callback stops as it comes back, before the next one.
TEST_F(PhoneTest, GdbBacktraceEndsAtTheFirmwareAndFinishStopsOnTheReturn) {
    const Session session =
        Debug(root, OneModule(root, "Sornevak", "1m"), "break sornevak.cpp:Check\ncontinue\nbt\nfinish\nprint/x $pc\nbt\nkill\n");
    const std::string &gdb = session.gdb;
    const std::string trap = fmt::format("0x{:x}", kReturnTrap);
    EXPECT_TRUE(std::regex_search(gdb, std::regex("#0 +\\(anonymous namespace\\)::Check \\(\\) at .*sornevak.cpp")))
        << gdb;
    EXPECT_TRUE(std::regex_search(gdb, std::regex("#1 +" + trap + " in firmware \\(\\) from "))) << gdb;
    EXPECT_EQ(gdb.find("#2 "), std::string::npos) << gdb;
    EXPECT_EQ(gdb.find("Backtrace stopped"), std::string::npos) << gdb;
    // finish stopped at the return, not at the next Check.
    EXPECT_EQ(gdb.find("Breakpoint 1, ", gdb.find("Breakpoint 1, ") + 1), std::string::npos) << gdb;
    EXPECT_EQ(Printed(gdb, 1), trap);
    EXPECT_TRUE(std::regex_search(gdb, std::regex("#0 +" + trap + " in firmware \\(\\) from "))) << gdb;
    EXPECT_EQ(session.phone_status, 0) << session.phone;
}

// A watchpoint on a module's variable: the target stops as the module
// writes it, and gdb shows the value before and after. A read watchpoint
// on it stops where Sornevak next reads it.
TEST_F(PhoneTest, GdbWatchpointsStopOnTheModulesAccess) {
    const fs::path scenario = root / "cold.toml";
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"1m\"\nmodules = [\"Sornevak\"]\n"
                               "[[timeline]]\nat = \"10s\"\nevent = \"temperature\"\ncelsius = -10\n";
    const Session session = Debug(root, scenario, "watch flag\ncontinue\nprint flag\ndelete\n"
                                                  "rwatch flag\ncontinue\nkill\n");
    const std::string &gdb = session.gdb;
    EXPECT_NE(gdb.find("Hardware watchpoint 1: flag"), std::string::npos) << gdb;
    EXPECT_NE(gdb.find("Old value = 0\nNew value = 1"), std::string::npos) << gdb;
    EXPECT_EQ(Printed(gdb, 1), "1");
    EXPECT_NE(gdb.find("Hardware read watchpoint 2: flag\n\nValue = 1"), std::string::npos) << gdb;
    EXPECT_EQ(session.phone_status, 0) << session.phone;
}

// --from: the day runs unwatched to 23:00 on the recompiler, and gdb takes
// the phone from there.
TEST_F(PhoneTest, GdbFromReachesALateBreakpoint) {
    const Session session = Debug(root, ScenariosFolder() / "day.toml", "break sornevak.cpp:Check\ncontinue\nkill\n",
                                  {"--from", "@23:00"});
    EXPECT_NE(session.gdb.find("Breakpoint 1, "), std::string::npos) << session.gdb;
    EXPECT_NE(session.phone.find("from 23:00:00.000 on, the phone runs on the unicorn engine, watched"), std::string::npos)
        << session.phone;
    // The run got there: it stopped late in the evening, killed at the break.
    const std::string timeline = Contents(root / "out" / "timeline.txt");
    EXPECT_TRUE(std::regex_search(timeline, std::regex(" 23:[0-5][0-9]:[0-9.]+ +Sornevak +stop: killed by the debugger")))
        << timeline.substr(timeline.size() > 2000 ? timeline.size() - 2000 : 0);
    EXPECT_EQ(session.phone_status, 0) << session.phone;
}

// With --from, the server answers at once: the phone stands stopped where
// the run starts, at the firmware's return trap, before the recompiler
// runs it to the moment. ^C on the way hands the run over where it stands
// and stops it there, long before the moment.
TEST_F(PhoneTest, GdbInterruptBeforeTheMomentHandsTheRunOverThere) {
    DebuggedRun run(root, OneModule(root, "Tessaly", "30d"), {"--from", "29d"});
    ASSERT_NE(run.port(), 0) << run.printed();
    RawClient client(run.port());
    EXPECT_EQ(client.ask("?"), "$T05");
    EXPECT_EQ(client.ask("pf"), fmt::format("${}", Hex32(kReturnTrap)));
    client.send_packet("c");
    EXPECT_EQ(client.next(), "+");
    client.send_bytes("\x03");
    EXPECT_EQ(client.next(), "$T02");
    EXPECT_EQ(client.ask("pf"), fmt::format("${}", Hex32(kReturnTrap)));
    EXPECT_TRUE(run.says("gdb: interrupted before the moment asked for")) << run.printed();
    client.send_packet("k");
    EXPECT_EQ(run.exit_code(), 0) << run.printed();
    // Handed over and killed in the first days, not on the 29th.
    std::smatch day;
    const std::string printed = run.printed();
    ASSERT_TRUE(std::regex_search(printed, day, std::regex("killed by the debugger at tick ([0-9]+)"))) << printed;
    EXPECT_LT(std::stoull(day[1].str()), 29ull * 24 * 3600 * kTicksPerSecond) << printed;
}

// What gdb printed after "echo ==name==".
std::string Section(const std::string &gdb, const std::string &name) {
    const size_t start = gdb.find("==" + name + "==");
    if (start == std::string::npos) return "(no " + name + ")";
    const size_t from = gdb.find('\n', start) + 1;
    return gdb.substr(from, gdb.find("==", from) - from);
}

// gdb's own record of what it saw, as Python in gdb: every state stepped
// through going forward is kept (r0-r15 and cpsr) and compared with the
// state each step back stands at; breakpoint hits and watched stores met
// going forward are where reverse-continue must stop, latest first. Each
// check prints "CHECK name: ok" or what differed.
constexpr const char *kRecorder = R"(
import gdb
def state():
    names = ['r%d' % i for i in range(13)] + ['sp', 'lr', 'pc', 'cpsr']
    return tuple(int(gdb.parse_and_eval('$' + n)) & 0xffffffff for n in names)
def where():
    return gdb.execute('info symbol $pc', to_string=True).strip()
def report(name, wrong):
    print('CHECK %s: %s' % (name, wrong if wrong else 'ok'))
def walk(k):
    seen = [state()]
    for i in range(k):
        gdb.execute('stepi', to_string=True)
        seen.append(state())
    wrong = ''
    for i in range(k - 1, -1, -1):
        gdb.execute('reverse-stepi', to_string=True)
        if state() != seen[i] and not wrong:
            wrong = 'step %d of %d back: pc 0x%x (%s), not 0x%x' % (k - i, k, state()[15], where(), seen[i][15])
    report('walk %d' % k, wrong)
def start():
    at = state()
    said = gdb.execute('reverse-stepi', to_string=True)
    report('history begins here', '' if 'No more reverse-execution history' in said and state() == at else said)
def hits(n):
    seen = [state()]
    for i in range(n - 1):
        gdb.execute('continue', to_string=True)
        seen.append(state())
    gdb.execute('stepi 5', to_string=True)
    wrong = ''
    for i in range(n - 1, -1, -1):
        gdb.execute('reverse-continue', to_string=True)
        if state() != seen[i] and not wrong:
            wrong = 'hit %d of %d: pc 0x%x (%s), not 0x%x' % (i + 1, n, state()[15], where(), seen[i][15])
    report('reverse-continue over %d hits' % n, wrong)
def stores(variable, n):
    gdb.execute('delete')
    gdb.execute('watch ' + variable)
    values = [int(gdb.parse_and_eval(variable))]
    for i in range(n):
        gdb.execute('continue', to_string=True)
        values.append(int(gdb.parse_and_eval(variable)))
    wrong = ''
    for i in range(n - 1, -1, -1):
        gdb.execute('reverse-continue', to_string=True)
        if int(gdb.parse_and_eval(variable)) != values[i] and not wrong:
            wrong = 'back over store %d of %d: %s = %d, not %d' % (i + 1, n, variable, int(gdb.parse_and_eval(variable)), values[i])
    report('reverse-continue over %d stores' % n, wrong)
def line():
    frame = gdb.selected_frame()
    return (frame.name(), frame.find_sal().line)
def twins(call):
    gdb.execute('delete')
    at = line()
    for forward, back in (('next', 'reverse-next'), ('step', 'reverse-step')):
        gdb.execute(forward, to_string=True)
        after = state()
        gdb.execute(back, to_string=True)
        wrong = '' if line() == at else '%s, not %s' % (line(), at)
        gdb.execute(forward, to_string=True)
        if state() != after and not wrong:
            wrong = '%s again: pc 0x%x, not 0x%x' % (forward, state()[15], after[15])
        report(forward + ', ' + back, wrong)
        gdb.execute(back, to_string=True)
    gdb.execute('reverse-finish', to_string=True)
    report('reverse-finish', '' if state()[15] == call else 'pc 0x%x, not the call at 0x%x' % (state()[15], call))
)";

// The checks a session printed, by name: "ok" or what differed.
std::map<std::string, std::string> Checks(const std::string &gdb) {
    std::map<std::string, std::string> checks;
    const std::regex line("CHECK ([^:\n]+): ([^\n]*)");
    for (std::sregex_iterator it(gdb.begin(), gdb.end(), line), end; it != end; ++it) checks[(*it)[1]] = (*it)[2];
    return checks;
}

// A module from `phone new`, built as its README says, in root.
fs::path NewModule(const fs::path &root) {
    const fs::path project = root / "gadget";
    const fs::path kit = fs::path(PHONE_BINARY).parent_path().parent_path() / "PhoneModules";
    const std::string commands =
        fmt::format("'{}' new Gadget '{}' > '{}/new.log' 2>&1 && cmake -S '{}' -B '{}/build' -DPhoneModules_DIR='{}' "
                    ">> '{}/new.log' 2>&1 && cmake --build '{}/build' >> '{}/new.log' 2>&1",
                    PHONE_BINARY, project.string(), root.string(), project.string(), project.string(), kit.string(),
                    root.string(), project.string(), root.string());
    EXPECT_EQ(std::system(commands.c_str()), 0) << Contents(root / "new.log");
    return project / "build" / "Gadget.elf";
}

// Going backwards in a phone of the four modules and a fifth from `phone
// new`, where the debugger starts watching: at the first callback, at a
// later module's breakpoint, after --from (run on the recompiler until
// then), and in a run resumed from a snapshot the recompiler took. Each
// step back stands where the step forward began, in whatever module it
// was, across service calls and callbacks; reverse-continue stops at the
// latest breakpoint hit and the latest store to a watched variable; the
// reverse twins of next and step go back to the line they left, from
// where the forward one again reaches the same state, and reverse-finish
// stops at the call the function's return address follows; history begins where
// the debugger began to watch. Let go, the run ends as one never debugged.
TEST_F(PhoneTest, GdbGoesBackToEveryStateItSteppedThrough) {
    const fs::path gadget = NewModule(root);
    ASSERT_TRUE(fs::exists(gadget));
    const fs::path scenario = root / "five.toml";
    std::ofstream(scenario) << fmt::format(
        "start = 2026-12-12T08:00:00\nduration = \"2h\"\nmodules = [\"Sornevak\", \"Quillet\", \"Tessaly\", "
        "\"Lumbrado\", \"{}\"]\n[[timeline]]\nat = \"20m\"\nevent = \"temperature\"\ncelsius = -10\n",
        gadget.string());
    const fs::path snapshot = root / "at-50m.snap";
    ASSERT_EQ(std::system(fmt::format("'{}' run '{}' --out '{}' --quiet --snapshot-at 50m '{}' > /dev/null 2>&1",
                                      PHONE_BINARY, scenario.string(), (root / "plain").string(), snapshot.string())
                              .c_str()),
              0);
    // At 20 minutes the cold makes Check call SayTemp: the call is the
    // instruction before the return address SayTemp starts with.
    const std::string twins = "delete\nset breakpoint pending on\nbreak SayTemp\ncontinue\n"
                              "python twins(int(gdb.parse_and_eval('$lr')) - 4)\n";
    struct Case {
        const char *name;
        fs::path run;
        std::vector<std::string> options;
        std::string commands;
        std::vector<std::string> checks;
    };
    const std::vector<Case> cases = {
        {"at the first callback", scenario, {}, "python start()\npython walk(400)\n",
         {"history begins here", "walk 400"}},
        {"a later module", scenario, {},
         "set breakpoint pending on\nbreak Tick\ncontinue\npython walk(300)\npython hits(3)\n"
         "python stores(\"'gadget.cpp'::ticks\", 3)\n" + twins,
         {"walk 300", "reverse-continue over 3 hits", "reverse-continue over 3 stores", "next, reverse-next",
          "step, reverse-step", "reverse-finish"}},
        {"after --from", scenario, {"--from", "40m"},
         "python start()\nbreak DrawBothDrives\ncontinue\npython walk(600)\npython hits(2)\n"
         "python stores(\"'gadget.cpp'::ticks\", 2)\n",
         {"history begins here", "walk 600", "reverse-continue over 2 hits", "reverse-continue over 2 stores"}},
        {"after resuming a snapshot", snapshot, {},
         "python start()\nbreak Tick\ncontinue\npython walk(300)\npython hits(2)\n"
         "python stores(\"'gadget.cpp'::ticks\", 2)\n",
         {"history begins here", "walk 300", "reverse-continue over 2 hits", "reverse-continue over 2 stores"}},
    };
    std::ofstream(root / "recorder.py") << kRecorder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "out");
        const Session session = Debug(root, c.run, "source " + (root / "recorder.py").string() + "\n" + c.commands +
                                                       "delete\ncontinue\n", c.options);
        const std::map<std::string, std::string> checks = Checks(session.gdb);
        for (const std::string &check : c.checks) {
            EXPECT_EQ(checks.count(check) ? checks.at(check) : "(not made)", "ok") << check << "\n" << session.gdb;
        }
        EXPECT_EQ(session.phone_status, 0) << session.phone;
        EXPECT_NE(session.gdb.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << session.gdb;
        const fs::path whole = c.run == snapshot ? root / "resumed" : root / "plain";
        if (c.run == snapshot && !fs::exists(whole)) {
            ASSERT_EQ(std::system(fmt::format("'{}' run '{}' --out '{}' --quiet > /dev/null 2>&1", PHONE_BINARY,
                                              snapshot.string(), whole.string())
                                      .c_str()),
                      0);
        }
        for (const char *file : {"trace.jsonl", "audio.wav"}) {
            EXPECT_EQ(Contents(root / "out" / file), Contents(whole / file)) << file;
        }
    }
}

// From random moments of the built-in day (reached with --from, the first
// module instruction after it), k instructions forward, k random up to
// 10 000, then k back: every state on the way back is the one the way
// forward went through. The seed is printed to run a failure again.
// Under the sanitizers each step costs several times as much, and what is
// sought there is a memory fault, not a state: the walks are shorter.
constexpr unsigned kLongestWalk = PHONE_SANITIZED ? 1'000 : 10'000;

TEST_F(PhoneTest, GdbStepsBackOverRandomStretchesOfADay) {
    const unsigned seed = std::random_device()();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    std::ofstream(root / "recorder.py") << kRecorder;
    for (int trial = 0; trial < 2; ++trial) {
        const unsigned minute = std::uniform_int_distribution<unsigned>(1, 16 * 60)(random);
        const unsigned k = std::uniform_int_distribution<unsigned>(1, kLongestWalk)(random);
        SCOPED_TRACE(fmt::format("--from {}m, {} instructions", minute, k));
        fs::remove_all(root / "out");
        const Session session = Debug(root, ScenariosFolder() / "day.toml",
                                      fmt::format("source {}\nstepi\npython walk({})\nkill\n",
                                                  (root / "recorder.py").string(), k),
                                      {"--from", fmt::format("{}m", minute)});
        EXPECT_EQ(Checks(session.gdb)[fmt::format("walk {}", k)], "ok") << session.gdb.substr(0, 4000);
        EXPECT_EQ(session.phone_status, 0) << session.phone;
    }
}

// A module faults on a pointer a stray store overwrote a second earlier:
// from the fault, a watchpoint on the pointer and reverse-continue find the
// store.
TEST_F(PhoneTest, GdbReverseContinueFindsTheStoreThatCorruptedAPointer) {
    const fs::path scenario = root / "corrupt.toml";
    std::ofstream(scenario) << ProberScenario(static_cast<unsigned>(prober::kCorruptThenFault), "10m");
    const Session session = Debug(root, scenario,
                                  "continue\nwatch corruptible.pointer\nreverse-continue\nprint corruptible.count\n"
                                  "print/x $pc\nkill\n");
    const std::string &gdb = session.gdb;
    EXPECT_NE(gdb.find("Program received signal SIGSEGV"), std::string::npos) << gdb;
    EXPECT_NE(gdb.find("Old value = (uint32_t *) 0x10\nNew value = (uint32_t *) 0x"), std::string::npos) << gdb;
    const int store = LineOf(fs::path(PHONE_SOURCE_DIR) / "tests/modules/prober.cpp", "// the stray store");
    EXPECT_TRUE(std::regex_search(gdb, std::regex(fmt::format("prober\\.cpp:{}\n{}\t", store, store)))) << gdb;
    EXPECT_EQ(Printed(gdb, 1), "5");
}

TEST_F(PhoneTest, GdbStopsAFaultingModuleWithItsSignal) {
    struct Case {
        unsigned prober_case;
        const char *signal;
        const char *fault;
    };
    for (const Case c : {Case{20, "SIGSEGV", "bad write"}, Case{4, "SIGILL", "undefined instruction"},
                         Case{1, "SIGABRT", "unknown service"}}) {
        SCOPED_TRACE(c.signal);
        fs::remove_all(root / "out");
        const fs::path scenario = root / "fault.toml";
        std::ofstream(scenario) << ProberScenario(c.prober_case, "1m");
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

// A word at the stack's far end, which the modules here never reach.
const std::string kStackWord = fmt::format("{:x},4", layout::kStackBase);

TEST_F(PhoneTest, GdbServerActsOnNoDamagedPacket) {
    for (const bool acknowledged : {true, false}) {
        SCOPED_TRACE(acknowledged ? "with acknowledgements" : "without them");
        fs::remove_all(root / "out");
        DebuggedRun run(root, OneModule(root, "Sornevak", "1m"));
        ASSERT_NE(run.port(), 0) << run.printed();
        RawClient client(run.port());
        EXPECT_EQ(client.ask("?"), "$T05");
        if (!acknowledged) {
            EXPECT_EQ(client.ask("QStartNoAckMode"), "$OK");
            client.acknowledged = false;
        }
        const std::string before = client.ask("m" + kStackWord);
        ASSERT_EQ(before.size(), 9u) << before;
        ASSERT_NE(before, "$deadbeef");

        // Damaged on the way: asked for again, or without acknowledgements
        // dropped, and never written. The next thing the server sends is the
        // reply to the read after it.
        client.send_packet("M" + kStackWord + ":deadbeef", false);
        if (acknowledged) EXPECT_EQ(client.next(), "-");
        EXPECT_EQ(client.ask("m" + kStackWord), before);
        // Sent again whole, it is.
        EXPECT_EQ(client.ask("M" + kStackWord + ":deadbeef"), "$OK");
        EXPECT_EQ(client.ask("m" + kStackWord), "$deadbeef");

        client.send_packet("k");
        EXPECT_EQ(run.exit_code(), 0) << run.printed();
    }
}

TEST_F(PhoneTest, GdbServerTakesPacketsUpToTheSizeItAdvertises) {
    DebuggedRun run(root, OneModule(root, "Sornevak", "1m"));
    ASSERT_NE(run.port(), 0) << run.printed();
    RawClient client(run.port());
    EXPECT_NE(client.ask("qSupported:multiprocess+").find("PacketSize=4000;"), std::string::npos);
    constexpr size_t kPacketSize = 0x4000;
    // A write of 8184 bytes: with the length written as 01ff8 the packet
    // is exactly the size, with 001ff8 a byte longer.
    auto write = [](std::string_view length, char digit) {
        return fmt::format("M{:x},{}:{}", layout::kStackBase, length, std::string(2 * 0x1ff8, digit));
    };
    ASSERT_EQ(write("01ff8", 'a').size(), kPacketSize);
    EXPECT_EQ(client.ask(write("01ff8", 'a')), "$OK");
    EXPECT_EQ(client.ask("m" + kStackWord), "$aaaaaaaa");
    EXPECT_EQ(client.ask(write("001ff8", 'b')), "$E01");
    EXPECT_EQ(client.ask("m" + kStackWord), "$aaaaaaaa");
    // A packet of 22 MB is read through and refused the same way, and the
    // server still answers after it.
    EXPECT_EQ(client.ask(write("01ff8", 'c') + std::string(22 << 20, 'c')), "$E01");
    EXPECT_EQ(client.ask("m" + kStackWord), "$aaaaaaaa");
    EXPECT_EQ(client.ask("?"), "$T05");
    client.send_packet("k");
    EXPECT_EQ(run.exit_code(), 0) << run.printed();
}

// Whatever the debugger does, a termination signal ends the run as it does
// without one: the outputs written up to there, the folder marked stopped,
// and the phone ended by the signal. A debugger holding the target hears
// that the program ended with it.
TEST_F(PhoneTest, ATerminationSignalEndsARunUnderTheDebugger) {
    struct Case {
        int signal;
        bool held;  // a client holds the stopped target; else none came yet
    };
    for (const Case c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, true}, Case{SIGTERM, false}}) {
        SCOPED_TRACE(fmt::format("{}, {}", strsignal(c.signal), c.held ? "held" : "waiting"));
        fs::remove_all(root / "out");
        DebuggedRun run(root, OneModule(root, "Sornevak", "1d"));
        ASSERT_NE(run.port(), 0) << run.printed();
        std::optional<RawClient> client;
        if (c.held) {
            client.emplace(run.port());
            EXPECT_EQ(client->ask("?"), "$T05");
        } else {
            ASSERT_TRUE(run.says("waiting for the debugger")) << run.printed();
        }
        kill(run.pid(), c.signal);
        const int status = run.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status << "\n" << run.printed();
        if (client) {
            EXPECT_EQ(client->next(), fmt::format("$X{:02x}", c.signal));
            EXPECT_EQ(client->next(), "");  // closed
        }
        EXPECT_NE(Contents(root / "out" / ".phone-output").find("state: stopped early: interrupted"), std::string::npos);
        EXPECT_NE(Contents(root / "out" / "timeline.txt").find("Scenario stopped early: interrupted"), std::string::npos);
        EXPECT_TRUE(fs::exists(root / "out" / "contact-sheet.png"));
    }
}

TEST_F(PhoneTest, GdbInterruptStopsARunningTarget) {
    // Three days of Tessaly drawing its graph, seconds of the host's time:
    // far longer than an interrupt takes to be seen.
    DebuggedRun run(root, OneModule(root, "Tessaly", "3d"));
    ASSERT_NE(run.port(), 0) << run.printed();
    RawClient client(run.port());
    EXPECT_EQ(client.ask("?"), "$T05");
    client.send_packet("c");
    EXPECT_EQ(client.next(), "+");
    client.send_bytes("\x03");
    // Stopped with SIGINT, not run to its end ("$W00").
    ASSERT_EQ(client.next(), "$T02");
    EXPECT_EQ(client.ask("?"), "$T02");
    // In the module's code.
    const std::string pc = client.ask("pf");
    ASSERT_EQ(pc.size(), 9u) << pc;
    uint32_t address = 0;
    for (int byte = 3; byte >= 0; --byte) address = address << 8 | std::stoul(pc.substr(1 + 2 * byte, 2), nullptr, 16);
    EXPECT_TRUE(address >= layout::kModuleBase && address < layout::kModuleBase + layout::kModuleSlot)
        << fmt::format("{:#x}", address);

    client.send_packet("k");
    EXPECT_EQ(run.exit_code(), 0) << run.printed();
    const std::string timeline = Contents(root / "out" / "timeline.txt");
    EXPECT_NE(timeline.find("Scenario stopped early: killed by the debugger"), std::string::npos) << timeline;
}

TEST_F(PhoneTest, GdbDetachLetsTheRunGoOnToItsEnd) {
    const fs::path scenario = root / "detach.toml";
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"10m\"\nmodules = [\"Sornevak\", \"Tessaly\"]\n"
                               "[[timeline]]\nat = 0\nevent = \"cpu\"\nload = 40\nclock = 52\n";
    // The same scenario with no debugger, for what a whole run writes.
    ASSERT_EQ(std::system(fmt::format("'{}' run '{}' --out '{}' --quiet > /dev/null 2>&1", PHONE_BINARY,
                                      scenario.string(), (root / "plain").string())
                              .c_str()),
              0);
    const Session session = Debug(root, scenario, "break sornevak.cpp:Check\ncontinue\ncontinue\ndetach\n");
    EXPECT_NE(session.gdb.find("Breakpoint 1, (anonymous namespace)::Check ()"), std::string::npos) << session.gdb;
    EXPECT_NE(session.gdb.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << session.gdb;
    EXPECT_EQ(session.phone_status, 0) << session.phone;
    EXPECT_NE(session.phone.find("gdb: detached; the run goes on"), std::string::npos) << session.phone;
    EXPECT_EQ(Contents(root / "out" / "timeline.txt"), Contents(root / "plain" / "timeline.txt"));
    EXPECT_EQ(Contents(root / "out" / ".phone-output"), Contents(root / "plain" / ".phone-output"));
    EXPECT_NE(Contents(root / "out" / ".phone-output").find("state: ran to its end"), std::string::npos);
    for (const char *file : {"contact-sheet.png", "screenshots/end.png", "report.html", "audio.wav"}) {
        EXPECT_TRUE(fs::exists(root / "out" / file)) << file;
    }
}

// The Registers module holds r0-r12 at 0xC0DE0000 plus their number and lr
// at 0xC0DE000E where KnownRegistersHere stands, with sp 36 bytes below its
// value at the call and the caller's lr saved at the top; it shows r0's low
// byte as a vibration power.
TEST_F(PhoneTest, GdbReadsAndWritesEveryRegister) {
    const Session session = Debug(root, OneModule(root, "Registers", "1m"), R"(break *KnownRegisters
break *KnownRegistersHere
continue
print/x $sp
print/x $lr
continue
info registers
print/x *(unsigned *)($sp + 32)
print/x $sp
set var $r0 = 77
continue
)");
    const std::string &gdb = session.gdb;
    std::map<std::string, uint64_t> registers;
    const std::regex line("\n(r[0-9]+|sp|lr) +0x([0-9a-f]+)");
    for (std::sregex_iterator it(gdb.begin(), gdb.end(), line), end; it != end; ++it) {
        registers[(*it)[1]] = std::stoull((*it)[2], nullptr, 16);
    }
    for (unsigned r = 0; r <= 12; ++r) EXPECT_EQ(registers[fmt::format("r{}", r)], 0xC0DE0000u + r) << "r" << r;
    EXPECT_EQ(registers["lr"], 0xC0DE000Eu);
    const uint64_t entry_sp = std::stoull(Printed(gdb, 1), nullptr, 16);
    EXPECT_EQ(registers["sp"], entry_sp - 36) << gdb;
    EXPECT_EQ(Printed(gdb, 4), fmt::format("{:#x}", entry_sp - 36));
    // The caller's return address, saved where the module put it.
    EXPECT_EQ(Printed(gdb, 3), Printed(gdb, 2));
    EXPECT_TRUE(std::stoull(Printed(gdb, 2), nullptr, 16) - layout::kModuleBase < layout::kModuleSlot) << gdb;
    // r0 as the debugger set it came back from the call.
    EXPECT_EQ(session.phone_status, 0) << session.phone;
    EXPECT_NE(Contents(root / "out" / "timeline.txt").find("vibration 77\n"), std::string::npos);
}

// Module files in a folder whose name holds a blank, quotes, & and <: gdb
// reads them from the library list, and the add-symbol-file line the
// console prints loads them as typed.
TEST_F(PhoneTest, GdbFindsModulesWhateverTheirFolderIsCalled) {
    const fs::path folder = root / "it's a <b> & \"c\"";
    fs::create_directories(folder);
    for (const char *module : {"Sornevak", "Tessaly"}) {
        fs::copy_file(BuiltModuleFile(module), folder / (std::string(module) + ".elf"));
    }
    const fs::path scenario = root / "odd.toml";
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"10m\"\n"
                               "modules = [\"it's a <b> & \\\"c\\\"/Sornevak.elf\", \"it's a <b> & \\\"c\\\"/Tessaly.elf\"]\n"
                               "[[timeline]]\nat = 0\nevent = \"cpu\"\nload = 40\nclock = 52\n";
    DebuggedRun run(root, scenario);
    ASSERT_NE(run.port(), 0) << run.printed();
    ASSERT_TRUE(run.says("waiting for the debugger")) << run.printed();
    std::smatch printed;
    const std::string err = Contents(root / "phone.err");
    ASSERT_TRUE(std::regex_search(err, printed, std::regex("Sornevak at 0x[0-9a-f]+: (add-symbol-file [^\n]*)"))) << err;
    // The first module's symbols, dropped from what gdb read on its own, come
    // back by the printed line; Tessaly's come with the library list.
    const std::string gdb = RunGdb(root, run.port(), fmt::format(R"(symbol-file
{}
tbreak sornevak.cpp:Check
set breakpoint pending on
tbreak tessaly.cpp:{}
continue
continue
info sharedlibrary
kill
)",
                                                                printed[1].str(),
                                                                LineOf(fs::path(PHONE_SOURCE_DIR) / "tessaly" / "tessaly.cpp",
                                                                       "    List(hhh);")));
    EXPECT_NE(gdb.find("Temporary breakpoint 1, (anonymous namespace)::Check ()"), std::string::npos) << gdb;
    EXPECT_NE(gdb.find("Temporary breakpoint 2, (anonymous namespace)::StoreSample"), std::string::npos) << gdb;
    // Listed by info sharedlibrary, its symbols read.
    const size_t listed = gdb.rfind((folder / "Tessaly.elf").string());
    ASSERT_NE(listed, std::string::npos) << gdb;
    const size_t line = gdb.rfind('\n', listed) + 1;
    EXPECT_NE(gdb.substr(line, listed - line).find(" Yes "), std::string::npos) << gdb;
    EXPECT_EQ(run.exit_code(), 0) << run.printed();
}

}  // namespace
}  // namespace phone::testing
