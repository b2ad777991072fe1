// A module that misbehaves stops the run with a report naming the module,
// the address and the kind of fault; the phone itself never crashes.
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

struct FaultCase {
    const char *name;
    uint32_t test_case;
    uint64_t run_ticks;  // 0: the fault comes in main
    const char *kind;
    const char *detail;  // a piece of the report
};

class FaultTest : public PhoneTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, StopsTheRunNamingModuleAddressAndKind) {
    expect_fault = true;
    const FaultCase &c = GetParam();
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
    const Module &prober = *phone().module_named("Prober");
    EXPECT_TRUE(prober.contains(static_cast<uint32_t>(fault.number("pc")))) << fault.text;
    EXPECT_EQ(fault.tick, c.run_ticks ? 10u : 0u);
    // A stopped phone stays stopped.
    EXPECT_THROW(phone().run_for(10), ModuleFaultError);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultTest,
    ::testing::Values(FaultCase{"UnknownService", 1, 0, "unknown service", "service 0x7777"},
                      FaultCase{"NullRead", 2, 0, "bad read", "0x00000010"},
                      FaultCase{"RunawayMain", 3, 0, "runaway", "instruction budget"},
                      FaultCase{"UndefinedInstruction", 4, 0, "undefined instruction", "no such ARM instruction"},
                      FaultCase{"LockHeldOnReturn", 5, 0, "scheduler lock held", "taken 1 time"},
                      FaultCase{"DoubleRelease", 6, 0, "bad release", "not a live block"},
                      FaultCase{"WriteToCode", 9, 0, "write to protected memory", "bytes at"},
                      FaultCase{"FormatThroughBadPointer", 10, 0, "bad pointer", "outside guest memory"},
                      FaultCase{"RunawayCallback", 13, 10, "runaway", "instruction budget"},
                      FaultCase{"UnlockWithoutLock", 14, 0, "scheduler unlock", "more often"},
                      FaultCase{"TimeDoesNotAdvance", 17, 10, "time does not advance", "without time passing"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PhoneTest, FormatReadingPastItsArgumentsDoesNotCrash) {
    write_settings(4, "Prober", {{"case", 11}});
    load("Prober");
    ASSERT_EQ(events("vibration").size(), 1u);
    EXPECT_EQ(events("vibration")[0].number("power"), 7);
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
    write_settings(4, "Prober", {{"case", 17}});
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

}  // namespace
}  // namespace phone::testing
