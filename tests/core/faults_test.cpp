// A module that misbehaves stops the run with a report naming the module,
// the address and the kind of fault; the phone itself never crashes.
#include <cstdlib>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "modules/prober_cases.h"
#include "support/phone_fixture.h"

namespace phone {
// The engine by its name in the cases' descriptions (found by lookup in the
// enum's own namespace).
static void PrintTo(CpuEngine engine, std::ostream *out) { *out << CpuEngineName(engine); }
}  // namespace phone

namespace phone::testing {
namespace {

struct FaultCase {
    const char *name;
    uint32_t test_case;
    uint64_t run_ticks;  // 0: the fault comes in main
    const char *kind;
    const char *detail;  // a piece of the report
    bool pc_in_module = true;  // false: a jump out of the module's code, to pc
};
void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

// Every fault on each engine: the recompiler the phone runs by default, and
// the emulator that cross-checks it.
class FaultTest : public PhoneTest, public ::testing::WithParamInterface<std::tuple<FaultCase, CpuEngine>> {};

TEST_P(FaultTest, StopsTheRunNamingModuleAddressAndKind) {
    expect_fault = true;
    const FaultCase &c = std::get<0>(GetParam());
    config.cpu = std::get<1>(GetParam());
    write_settings(4, "Prober", {{"case", c.test_case}});
    try {
        load("Prober");
        phone().run_for(c.run_ticks ? c.run_ticks : 1000);
        FAIL() << "no fault";
    } catch (const ModuleFaultError &error) {
        EXPECT_EQ(std::string(error.what()).rfind("Prober: fault: ", 0), 0u) << error.what();
    }
    const auto faults = events("fault");
    ASSERT_EQ(faults.size(), 1u);
    const Event &fault = faults[0];
    EXPECT_EQ(fault.module, "Prober");
    EXPECT_EQ(fault.string("fault"), c.kind);
    EXPECT_NE(fault.text.find(c.detail), std::string::npos) << fault.text;
    const Module &module = *phone().module_named("Prober");
    EXPECT_EQ(module.contains(static_cast<uint32_t>(fault.number("pc"))), c.pc_in_module) << fault.text;
    EXPECT_EQ(fault.tick, c.run_ticks ? 10u : 0u);
    // A stopped phone stays stopped.
    EXPECT_THROW(phone().run_for(10), ModuleFaultError);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultTest,
    ::testing::Combine(
        ::testing::Values(
            FaultCase{"UnknownService", prober::kUnknownService, 0, "unknown service", "service 0x7777"},
            FaultCase{"NullRead", prober::kNullRead, 0, "bad read", "4 bytes at 0x00000010"},
            FaultCase{"NullWrite", prober::kNullWrite, 0, "bad write", "4 bytes at 0x00000010"},
            FaultCase{"CallToNowhere", prober::kCallToNowhere, 0, "bad fetch", "called from main+", false},
            FaultCase{"CallIntoData", prober::kCallIntoData, 0, "execution of non-code memory", "no code at"},
            FaultCase{"RunawayMain", prober::kSpinInMain, 0, "runaway", "instruction budget"},
            FaultCase{"RunawayThumbLoopOfOneInstruction", prober::kThumbSpin, 0, "runaway", "instruction budget"},
            FaultCase{"UndefinedInstruction", prober::kUndefinedInstruction, 0, "undefined instruction",
                      "no such ARM instruction"},
            FaultCase{"LockHeldOnReturn", prober::kReturnHoldingTheLock, 0, "scheduler lock held", "taken 1 time"},
            FaultCase{"DoubleRelease", prober::kFreeTwice, 0, "bad release", "not a live block"},
            FaultCase{"WriteToCode", prober::kWriteToOwnCode, 0, "write to protected memory", "bytes at"},
            FaultCase{"FormatThroughBadPointer", prober::kFormatThroughBadPointer, 0, "bad pointer",
                      "outside guest memory"},
            FaultCase{"RunawayCallback", prober::kSpinInTimer, 10, "runaway", "instruction budget"},
            FaultCase{"UnlockWithoutLock", prober::kUnlockWithoutLock, 0, "scheduler unlock", "more often"},
            FaultCase{"CloseHandlerClosingItselfForEver", prober::kCloseHandlerClosingItself, 0,
                      "guest calls nested too deep", "nest guest calls 17 deep"},
            FaultCase{"TimeDoesNotAdvance", prober::kZeroTickTimerStorm, 10, "time does not advance",
                      "without time passing"}),
        ::testing::Values(CpuEngine::kDynarmic, CpuEngine::kUnicorn)),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "On" +
               (std::get<1>(info.param) == CpuEngine::kDynarmic ? "Dynarmic" : "Unicorn");
    });

// A fault names its source line, and the trace has the module frames that
// led to it, unwound with the ELF's call-frame information: through an ARM
// and a Thumb frame, up to the callback the firmware called. On the
// recompiler, the phone's engine: the emulator without an observer of
// single instructions places a bad access at the start of its block.
class FaultSourceTest : public PhoneTest, public ::testing::WithParamInterface<CpuEngine> {
 protected:
    Event fault_two_calls_deep(const std::filesystem::path &elf) {
        expect_fault = true;
        config.cpu = GetParam();
        write_settings(4, "Prober", {{"case", prober::kFaultTwoCallsDeep}});
        load_file(elf);
        EXPECT_THROW(phone().run_for(100), ModuleFaultError);
        const auto faults = events("fault");
        return faults.size() == 1 ? faults[0] : Event{};
    }
    static std::string line_of(const char *text) {
        return fmt::format("prober.cpp:{}", LineOf(std::filesystem::path(PHONE_TESTS_DIR) / "modules" / "prober.cpp", text));
    }
};

TEST_P(FaultSourceTest, NamesTheLineAndTheFramesThatLedThere) {
    const Event fault = fault_two_calls_deep(TestModuleFile("Prober"));
    const std::string read = line_of("sum += *Address<volatile uint32_t>(0x10)");
    EXPECT_EQ(fault.string("source"), read);
    EXPECT_TRUE(std::regex_search(fault.text, std::regex(R"(\(ReadNull\+0x[0-9a-f]+\) at )" + read + ": 4 bytes at 0x00000010$")))
        << fault.text;
    EXPECT_EQ(std::regex_replace(fault.string("backtrace"), std::regex(R"(\+0x[0-9a-f]+)"), ""),
              fmt::format("ReadNull ({}) <- ReadThroughHelper ({}) <- FaultTwoCallsDeep ({})", read,
                          line_of("Mark(ReadNull(times) + 1)"), line_of("ReadThroughHelper(2);")))
        << fault.string("backtrace");
}

// At -Os a callback's last call is a jump: the function it jumped to
// returns straight to the firmware, and the fault says the frame is gone.
TEST_P(FaultSourceTest, SaysWhereATailCallLeftNoFrame) {
    expect_fault = true;
    config.cpu = GetParam();
    write_settings(4, "Prober", {{"case", prober::kFaultAfterTailCall}});
    load_file(TestModuleFile("Prober"));
    EXPECT_THROW(phone().run_for(100), ModuleFaultError);
    const auto faults = events("fault");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(std::regex_replace(faults[0].string("backtrace"), std::regex(R"(\+0x[0-9a-f]+)"), ""),
              fmt::format("ReadNull ({}) <- ReadNullOnce ({}) <- FaultAfterTailCall (tail calls leave no frame)",
                          line_of("sum += *Address<volatile uint32_t>(0x10)"),
                          line_of("void ReadNullOnce(unsigned times) { Mark(ReadNull(times)); }")))
        << faults[0].string("backtrace");
}

TEST_P(FaultSourceTest, AModuleWithoutDebugInformationHasNoSource) {
    const std::filesystem::path stripped = drive(0) / "Prober.elf";
    ASSERT_EQ(std::system(fmt::format("arm-none-eabi-objcopy --strip-debug '{}' '{}'", TestModuleFile("Prober").string(),
                                      stripped.string()).c_str()),
              0);
    const Event fault = fault_two_calls_deep(stripped);
    EXPECT_EQ(fault.field("source"), nullptr);
    EXPECT_EQ(fault.text.find(" at prober.cpp"), std::string::npos) << fault.text;
    // The symbols are left: the faulting function is named, and no frame
    // beyond it is guessed.
    EXPECT_TRUE(std::regex_match(fault.string("backtrace"), std::regex(R"(ReadNull\+0x[0-9a-f]+)")))
        << fault.string("backtrace");
}

INSTANTIATE_TEST_SUITE_P(Engines, FaultSourceTest, ::testing::Values(CpuEngine::kDynarmic),
                         [](const auto &info) { return std::string(CpuEngineName(info.param)); });

TEST_F(PhoneTest, FormatReadingPastItsArgumentsDoesNotCrash) {
    write_settings(4, "Prober", {{"case", prober::kFormatPastItsArguments}});
    load("Prober");
    ASSERT_EQ(events("vibration").size(), 1u);
    EXPECT_EQ(events("vibration")[0].number("power"), 7);
}

// Widths and precisions from the arguments are capped like written ones at
// 4096; a negative width left-justifies its magnitude, INT_MIN included, and
// a negative precision is none. Each call marks its length and first
// character.
TEST_F(PhoneTest, FormatWidthsFromTheArgumentsAreCappedAndNegativeOnesAreAsInC) {
    write_settings(4, "Prober", {{"case", prober::kFormatWidthsFromArguments}});
    load("Prober");
    std::vector<int64_t> marks;
    for (const Event &mark : events("vibration")) marks.push_back(mark.number("power"));
    EXPECT_EQ(marks, (std::vector<int64_t>{
                         4096, ' ',  // %*d, INT_MAX: padded on the left to the cap
                         4096, '5',  // %*d, INT_MIN: left-justified to the cap
                         4, '5',     // %*d|, -3: "5  |"
                         4096, '0',  // %.*d, INT_MAX: zeros to the cap
                         1, '5',     // %.*d, INT_MIN: no precision
                         1, '5',     // %.*d, -1: no precision
                     }));
}

TEST_F(PhoneTest, ZeroTickTimerChainThatNeverLetsTimePassStopsTheModule) {
    expect_fault = true;
    write_settings(4, "Lumbrado", {{"periods", 0}});
    load("Lumbrado");
    EXPECT_THROW(phone().run_for(10), ModuleFaultError);
    ASSERT_EQ(events("fault").size(), 1u);
    EXPECT_EQ(events("fault")[0].module, "Lumbrado");
    EXPECT_EQ(events("fault")[0].string("fault"), "time does not advance");
    EXPECT_EQ(events("fault")[0].tick, 0u);
}

// The 0-tick timer that restarts itself marks each callback with its count:
// the phone lets it run a good while, but stops it within the bound.
TEST_F(PhoneTest, SelfRestartingZeroTickTimerStopsWithinTheBound) {
    expect_fault = true;
    write_settings(4, "Prober", {{"case", prober::kZeroTickTimerStorm}});
    load("Prober");
    EXPECT_THROW(phone().run_for(100), ModuleFaultError);
    const auto marks = events("vibration");
    ASSERT_FALSE(marks.empty());
    // Every callback that ran left its mark, all at the one tick.
    EXPECT_EQ(marks.back().number("power"), static_cast<int64_t>(marks.size()));
    EXPECT_EQ(marks.front().tick, 10u);
    EXPECT_EQ(marks.back().tick, 10u);
    EXPECT_GT(marks.size(), 100u);
    EXPECT_LE(marks.size(), Timers::kMostCallbacksAtOneTick);
    EXPECT_EQ(phone().now(), 10u);
    ASSERT_EQ(events("fault").size(), 1u);
    EXPECT_NE(events("fault")[0].text.find("Storm"), std::string::npos) << events("fault")[0].text;
}

// Thumb code counts its instructions, a 32-bit bl as one, the same on both
// engines. Main's switch runs the same compare and conditional add into its
// jump table for every case (the add's condition fails for case 0, which
// counts all the same), and the same way out. After that, the case that
// runs nothing takes one branch to main's end; the Thumb case takes the
// table's branch to it (1), goes into Thumb state (adr, bx: 2), runs the
// Thumb block (mov; ten times bl, bx lr, sub, bne; adr, bx: 1 + 40 + 2 =
// 43) and branches to main's end (1): 47, so 46 more. Counting each bl as
// its two halves would make it 56.
TEST_F(PhoneTest, ThumbInstructionsCountTheSameOnBothEngines) {
    std::map<CpuEngine, uint64_t> extra;
    for (const CpuEngine engine : {CpuEngine::kDynarmic, CpuEngine::kUnicorn}) {
        uint64_t counts[2];
        for (const uint32_t test_case : {prober::kNothing, prober::kThumbCalls}) {
            PhoneConfig phone_config = config;
            phone_config.cpu = engine;
            Phone phone(phone_config);
            write_settings(4, "Prober", {{"case", test_case}});
            const Module &module = phone.load(TestModuleFile("Prober"));
            counts[test_case ? 1 : 0] = phone.instructions(module);
        }
        extra[engine] = counts[1] - counts[0];
    }
    EXPECT_EQ(extra[CpuEngine::kDynarmic], 46u);
    EXPECT_EQ(extra[CpuEngine::kUnicorn], 46u);
}

}  // namespace
}  // namespace phone::testing
