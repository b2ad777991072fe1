// Sornevak's cold-battery warning: "temp.wav" with a burst of vibration
// pulses, repeated every warn_interr seconds while the cold lasts, once more
// after it ends, and silent (but still repeating) while the phone is busy.
#include "sornevak/sornevak_fixture.h"

namespace phone::testing {
namespace {

using Texts = std::vector<std::string>;

// Five pulses of 50 ticks at power 50, 50 ticks apart: 450 ticks.
Texts Burst(uint64_t tick, int pulses = 5, int power = 50) {
    Texts out;
    for (int k = 0; k < pulses; ++k) {
        out.push_back(fmt::format("{} {}", tick + 100 * k, power));
        out.push_back(fmt::format("{} 0", tick + 100 * k + 50));
    }
    return out;
}

Texts Concat(std::initializer_list<Texts> parts) {
    Texts out;
    for (const Texts &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

class SornevakWarning : public SornevakTest {
 protected:
    void SetUp() override {
        SornevakTest::SetUp();
        install_prompts();
    }
    // Discharging at a level with nothing to say: only the warning speaks.
    Module &start_at(int tenths_celsius) {
        phone().devices().set_charge_level(55);
        phone().devices().set_temperature_tenths(tenths_celsius);
        return start();
    }
    void temperature_at(uint64_t tick, int tenths_celsius) {
        at(tick, [this, tenths_celsius] { phone().devices().set_temperature_tenths(tenths_celsius); });
    }
};

constexpr uint64_t kInterval = 2160;  // the default 10 seconds

TEST_F(SornevakWarning, ColdBatteryWarnsWithFivePulsesEveryTenSeconds) {
    start_at(-50);
    phone().run_until(Poll(0) + 2 * kInterval + 500);
    const uint64_t t = Poll(0);
    EXPECT_EQ(sounds(), (Texts{fmt::format("{} temp.wav", t), fmt::format("{} temp.wav", t + kInterval),
                               fmt::format("{} temp.wav", t + 2 * kInterval)}));
    EXPECT_EQ(vibrations(), Concat({Burst(t), Burst(t + kInterval), Burst(t + 2 * kInterval)}));
}

// Warmth back during an interval: the warning already armed still comes at
// the end of that interval, then nothing more.
TEST_F(SornevakWarning, OneLastWarningAfterTheColdEnds) {
    start_at(-50);
    temperature_at(Poll(3) - 1, 100);
    phone().run_until(Poll(0) + 5 * kInterval);
    EXPECT_EQ(prompts(), (Texts{"temp.wav", "temp.wav"}));
    EXPECT_EQ(sounds().back(), fmt::format("{} temp.wav", Poll(0) + kInterval));
}

// Cold again before the last warning: it warns at once and the repetition
// starts anew from there.
TEST_F(SornevakWarning, ColdAgainBeforeTheLastWarningRestartsTheRepetition) {
    start_at(-50);
    temperature_at(Poll(2) - 1, 100);
    temperature_at(Poll(4) - 1, -50);
    phone().run_until(Poll(4) + kInterval + 100);
    EXPECT_EQ(sounds(), (Texts{fmt::format("{} temp.wav", Poll(0)), fmt::format("{} temp.wav", Poll(4)),
                               fmt::format("{} temp.wav", Poll(4) + kInterval)}));
}

TEST_F(SornevakWarning, BusyAtARepetitionLosesItsSoundAndVibrationNotTheNext) {
    start_at(-50);
    at(Poll(0) + kInterval - 10, [this] { phone().devices().set_call(true); });
    at(Poll(0) + kInterval + 10, [this] { phone().devices().set_call(false); });
    phone().run_until(Poll(0) + 2 * kInterval + 500);
    EXPECT_EQ(sounds(), (Texts{fmt::format("{} temp.wav", Poll(0)), fmt::format("{} temp.wav", Poll(0) + 2 * kInterval)}));
    EXPECT_EQ(vibrations(), Concat({Burst(Poll(0)), Burst(Poll(0) + 2 * kInterval)}));
}

struct BurstCase {
    const char *name;
    uint32_t count, power;
    Texts vibrations;
};
void PrintTo(const BurstCase &c, std::ostream *out) { *out << c.name; }

class SornevakBursts : public SornevakWarning, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(SornevakBursts, PulsesAsSet) {
    const BurstCase &c = GetParam();
    settings({{kVibraCount, c.count}, {kVibraPower, c.power}, {kWarnInterval, 1000}});
    start_at(-50);
    phone().run_until(Poll(0) + 10000);
    EXPECT_EQ(prompts(), (Texts{"temp.wav"}));
    EXPECT_EQ(vibrations(), c.vibrations);
}

INSTANTIATE_TEST_SUITE_P(
    Vibration, SornevakBursts,
    ::testing::Values(BurstCase{"Default", 5, 50, Burst(1080)},
                      BurstCase{"OnePulse", 1, 80, Burst(1080, 1, 80)},
                      BurstCase{"PowerZeroStillRunsThePulses", 3, 0, Burst(1080, 3, 0)},
                      BurstCase{"HundredPulses", 100, 100, Burst(1080, 100, 100)},
                      // No pulses asked for: none given, rather than a count
                      // that runs below zero.
                      BurstCase{"NoPulses", 0, 50, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// An interval shorter than the poll's second repeats once a second, as the
// poll sees the cold again: a minute of cold gives sixty warnings, not one
// per tick.
class SornevakShortInterval : public SornevakWarning, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SornevakShortInterval, RepeatsOnceASecond) {
    settings({{kWarnInterval, GetParam()}});
    start_at(-50);
    phone().run_until(Poll(0) + 60 * kPollTicks - 1);
    Texts expected;
    for (uint64_t k = 0; k < 60; ++k) expected.push_back(fmt::format("{} temp.wav", Poll(0) + k * kPollTicks));
    EXPECT_EQ(sounds(), expected);
}

INSTANTIATE_TEST_SUITE_P(Intervals, SornevakShortInterval, ::testing::Values(0u, 1u),
                         [](const auto &info) { return fmt::format("Seconds{}", info.param); });

// A new warning during a burst sets the count back and pulses at once.
// Warnings 216 ticks apart fall inside the 450 ticks of a burst; warm
// after the first, the warning comes twice more (the one armed at 1080
// finds the cold still on at 1296, the poll after it ends it).
TEST_F(SornevakWarning, WarningDuringABurstStartsAFreshBurst) {
    settings({{kWarnInterval, 1}});
    start_at(-50);
    temperature_at(Poll(0) + 20, 100);
    phone().run_until(Poll(0) + 3000);
    EXPECT_EQ(sounds(), (Texts{"1080 temp.wav", "1296 temp.wav", "1512 temp.wav"}));
    EXPECT_EQ(vibrations(), Concat({{"1080 50", "1130 0", "1180 50", "1230 0", "1280 50"},
                                    {"1296 50", "1346 0", "1396 50", "1446 0", "1496 50"},
                                    Burst(1512)}));
}

// Pulses set to none while a burst is under way: the next warning starts
// no burst and the pulse under way is the last, instead of a count that
// runs below zero and pulses on for good.
TEST_F(SornevakWarning, NoPulsesSetMidBurstEndsItAfterThePulseUnderWay) {
    settings({{kWarnInterval, 1}});
    start_at(-50);
    at(Poll(0) + 150, [this] {
        settings({{kWarnInterval, 1}, {kVibraCount, 0}});
        phone().idle().send(0xDEAF, 0);
    });
    phone().run_until(Poll(0) + 3000);
    EXPECT_EQ(vibrations(), (Texts{"1080 50", "1130 0", "1180 50", "1230 0", "1280 50", "1330 0"}));
    EXPECT_GE(prompts().size(), 10u) << "the warnings go on, silent to the touch";
}

// The reading is whole degrees truncated toward zero; a warning starts
// below the threshold and ends at or above it.
struct SensorCase {
    const char *name;
    int tenths;        // the sensor reads 2715 + tenths
    uint32_t below;    // warn_temp_value
    bool warns;
};
void PrintTo(const SensorCase &c, std::ostream *out) { *out << c.name; }

class SornevakSensor : public SornevakWarning, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(SornevakSensor, WarnsBelowTheThresholdInWholeDegrees) {
    const SensorCase &c = GetParam();
    settings({{kWarnBelow, c.below}});
    start_at(c.tenths);
    phone().run_until(Poll(1));
    EXPECT_EQ(prompts(), c.warns ? Texts{"temp.wav"} : Texts{});
}

INSTANTIATE_TEST_SUITE_P(
    Readings, SornevakSensor,
    ::testing::Values(SensorCase{"MinusFiveIsCold", -50, 5, true}, SensorCase{"FourPointNineIsFour", 49, 5, true},
                      SensorCase{"FiveIsNotBelowFive", 50, 5, false},
                      SensorCase{"MinusPointNineIsZeroNotMinusOne", -9, 0, false},
                      SensorCase{"MinusOneIsBelowZero", -10, 0, true},
                      SensorCase{"BelowZeroIsBelowEveryThreshold", -400, 50, true},
                      SensorCase{"FortyNineBelowFifty", 499, 50, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A reading 50 above 2715 ends the warning, 49 above does not: with the
// interval of 10 s the difference shows as a third warning.
struct FreshReadingCase {
    const char *name;
    int tenths;       // the sensor reads 2715 + tenths just before the second poll
    size_t warnings;  // in three intervals
};
void PrintTo(const FreshReadingCase &c, std::ostream *out) { *out << c.name; }

class SornevakFreshReading : public SornevakWarning, public ::testing::WithParamInterface<FreshReadingCase> {};

TEST_P(SornevakFreshReading, AtTheThresholdEndsTheWarningJustBelowDoesNot) {
    const FreshReadingCase &c = GetParam();
    start_at(-50);
    temperature_at(Poll(1) - 1, c.tenths);
    phone().run_until(Poll(0) + 3 * kInterval + 100);
    EXPECT_EQ(prompts().size(), c.warnings);
}

INSTANTIATE_TEST_SUITE_P(Readings, SornevakFreshReading,
                         ::testing::Values(FreshReadingCase{"AtTheThreshold", 50, 2},
                                           FreshReadingCase{"JustBelow", 49, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SornevakWarning, SwitchedOffWhileActiveRepeatsUntilTheBatteryWarms) {
    start_at(-50);
    at(Poll(1) + 10, [this] {
        settings({{kWarnTemp, 0}});
        phone().idle().send(0xDEAF, 0);
    });
    temperature_at(Poll(0) + 2 * kInterval + 100, 100);
    phone().run_until(Poll(0) + 6 * kInterval);
    // Still warning at +1 and +2 intervals; warm after +2: one last at +3.
    EXPECT_EQ(sounds(), (Texts{fmt::format("{} temp.wav", Poll(0)), fmt::format("{} temp.wav", Poll(0) + kInterval),
                               fmt::format("{} temp.wav", Poll(0) + 2 * kInterval),
                               fmt::format("{} temp.wav", Poll(0) + 3 * kInterval)}));
}

// The same cold, with the warning switched on and off: on, it warns at
// once and every interval; off, it never starts.
struct SwitchCase {
    const char *name;
    uint32_t warn;
    int warnings;  // in the three intervals watched
};
void PrintTo(const SwitchCase &c, std::ostream *out) { *out << c.name; }

class SornevakWarningSwitch : public SornevakWarning, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SornevakWarningSwitch, WarnsOnlyWhenSwitchedOn) {
    settings({{kWarnTemp, GetParam().warn}});
    start_at(-200);
    phone().run_until(Poll(0) + 2 * kInterval + 500);
    Texts warned, pulses;
    for (int k = 0; k < GetParam().warnings; ++k) {
        warned.push_back(fmt::format("{} temp.wav", Poll(0) + k * kInterval));
        pulses = Concat({pulses, Burst(Poll(0) + k * kInterval)});
    }
    EXPECT_EQ(sounds(), warned);
    EXPECT_EQ(vibrations(), pulses);
}

INSTANTIATE_TEST_SUITE_P(Setting, SornevakWarningSwitch,
                         ::testing::Values(SwitchCase{"On", 1, 3}, SwitchCase{"Off", 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The temperature is watched at any hour, and while a call keeps the
// charger steps from running.
TEST_F(SornevakWarning, WarnsOutsideTheHours) {
    config.start = std::chrono::sys_days(std::chrono::year(2026) / 12 / 12) + std::chrono::hours(2);
    start_at(-50);
    phone().run_until(Poll(1));
    EXPECT_EQ(sounds(), (Texts{"1080 temp.wav"}));
}

TEST_F(SornevakWarning, MissingPromptStillVibrates) {
    std::filesystem::remove(prompt_file("temp.wav"));
    start_at(-50);
    phone().run_until(Poll(0) + 500);
    EXPECT_EQ(sounds(), (Texts{"1080 temp.wav failed"}));
    EXPECT_EQ(vibrations(), Burst(1080));
}

}  // namespace
}  // namespace phone::testing
