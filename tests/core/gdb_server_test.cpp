// gdb-multiarch against a phone run with --gdb, in batch mode: the symbols
// of every module at its load address, breakpoints by function and line,
// step and finish, registers and memory, ^C, detach, and a faulting module
// stopped with the signal of its fault at the faulting instruction. A raw
// client, as any local program may be, sends what gdb never would: damaged
// and oversized packets, and holds the target while the phone is told to
// end.
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/gdb_session.h"
#include "memory.h"
#include "modules/prober_cases.h"

namespace phone::testing {
namespace {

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
