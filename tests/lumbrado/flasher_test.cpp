// Lumbrado flashes the lights and pulses the vibrator once per poll while
// music plays, touching only the outputs its settings switch on.
#include "firmware/idle.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

using Texts = std::vector<std::string>;

// Adds helpers for Lumbrado's outputs and for changing the music state partway through a run.
class LumbradoFlasher : public PhoneTest {
 protected:
    // Lights and vibration, "tick text", from tick from on.
    Texts outputs(uint64_t from = 0) const { return texts({"light", "vibration"}, from); }

    // The change is scheduled rather than made at once, so it lands at that tick while the run is
    // under way; playing is captured by value.
    void music_at(uint64_t tick, bool playing) {
        phone().scheduler().schedule(tick, [this, playing] { phone().devices().set_music(playing); });
    }
};

// Traced: on at 0, off 10 ticks later, then the next flash 10000 ticks after the switch-off, at
// 10010, and again at 20020. Keypad is always written before display.
TEST_F(LumbradoFlasher, DefaultsFlashKeypadThenDisplayForTenTicksOncePerPoll) {
    phone().devices().set_music(true);
    load("Lumbrado");
    phone().run_until(20020);
    EXPECT_EQ(outputs(), (Texts{"0 keypad light 100", "0 display light 100", "10 keypad light 0", "10 display light 0",
                                "10010 keypad light 100", "10010 display light 100", "10020 keypad light 0",
                                "10020 display light 0", "20020 keypad light 100", "20020 display light 100"}));
}

// The poll at 0 hears no music and flashes nothing, so the next poll comes at 10000, a full period
// later with no 10-tick flash added.
TEST_F(LumbradoFlasher, MusicStartingBetweenPollsIsNoticedAtTheNextPoll) {
    load("Lumbrado");
    music_at(4000, true);
    phone().run_until(10005);
    EXPECT_EQ(outputs(), (Texts{"10000 keypad light 100", "10000 display light 100"}));
}

TEST_F(LumbradoFlasher, MusicStoppingDuringAFlashStillSwitchesTheOutputsOff) {
    write_settings(4, "Lumbrado", {{"vibra", 1}});
    phone().devices().set_music(true);
    load("Lumbrado");
    music_at(5, false);
    phone().run_until(50000);
    // Reading from tick 5 leaves out the flash at 0; the switch-offs at 10 still happen, and no
    // flash follows up to 50000.
    EXPECT_EQ(outputs(5), (Texts{"10 keypad light 0", "10 display light 0", "10 vibration 0"}));
    EXPECT_EQ(phone().devices().keypad_light(), 0u);
    EXPECT_EQ(phone().devices().display_light(), 0u);
    EXPECT_EQ(phone().devices().vibration(), 0u);
}

// Values for the three switch settings and the outputs expected by tick 100.
struct OutputCase {
    const char *name;
    uint32_t display, keyboard, vibra;
    Texts expected;
};
void PrintTo(const OutputCase &c, std::ostream *out) { *out << c.name; }

class LumbradoOutputs : public LumbradoFlasher, public ::testing::WithParamInterface<OutputCase> {};

// freq 7 sets the flash length, so everything goes off at tick 7; tick 100 comes before the next
// poll, so only one flash is seen.
TEST_P(LumbradoOutputs, OnlyTheOutputsSwitchedOnAreTouched) {
    const OutputCase &c = GetParam();
    write_settings(4, "Lumbrado", {{"display", c.display}, {"keyboard", c.keyboard}, {"vibra", c.vibra},
                                   {"light", 30}, {"Vibra power", 55}, {"freq", 7}});
    phone().devices().set_music(true);
    load("Lumbrado");
    phone().run_until(100);
    EXPECT_EQ(outputs(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, LumbradoOutputs,
    ::testing::Values(
        OutputCase{"DisplayOnly", 1, 0, 0, {"0 display light 30", "7 display light 0"}},
        OutputCase{"KeypadOnly", 0, 1, 0, {"0 keypad light 30", "7 keypad light 0"}},
        OutputCase{"VibraOnly", 0, 0, 1, {"0 vibration 55", "7 vibration 0"}},
        OutputCase{"AllThree", 1, 1, 1,
                   {"0 keypad light 30", "0 display light 30", "0 vibration 55", "7 keypad light 0",
                    "7 display light 0", "7 vibration 0"}},
        // Any index other than 0 counts as on.
        OutputCase{"ChoiceOutOfRangeCountsAsOn", 0, 7, 0, {"0 keypad light 30", "7 keypad light 0"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LumbradoFlasher, EveryOutputOffEndsTheChainForGoodAtTheFirstPollWithMusic) {
    write_settings(4, "Lumbrado", {{"display", 0}, {"keyboard", 0}, {"vibra", 0}});
    Module &module = load("Lumbrado");
    // Counts the timers whose callback lies inside Lumbrado's image.
    const auto pending = [&] { return phone().timers().pending_in(module.image.base, module.image.base + module.image.size); };
    phone().run_until(15000);
    EXPECT_EQ(pending(), 1u) << "polling goes on while no music plays";
    // Polls fall at 0, 10000 and 20000, so music from 15000 is first heard at 20000, where the
    // chain ends.
    music_at(15000, true);
    phone().run_until(20001);
    EXPECT_EQ(pending(), 0u);
    const uint64_t callbacks = module.callbacks;
    music_at(30000, false);
    music_at(40000, true);
    phone().run_until(200000);
    EXPECT_EQ(module.callbacks, callbacks) << "nothing restarts the chain";
    EXPECT_TRUE(outputs().empty());
}

TEST_F(LumbradoFlasher, LightLevelIsPassedAsItsLowSixteenBits) {
    // 70000 does not fit sixteen bits: 70000 & 0xFFFF = 70000 − 65536 = 4464.
    for (auto [light, level] : {std::pair<uint32_t, int64_t>{0, 0}, {70000, 70000 & 0xFFFF}}) {
        // Each case needs a fresh phone, so the fixture is torn down and set up again inside the
        // loop.
        PhoneTest::TearDown();
        PhoneTest::SetUp();
        write_settings(4, "Lumbrado", {{"light", light}, {"display", 0}});
        phone().devices().set_music(true);
        load("Lumbrado");
        // Only the flash at tick 0, made while loading, is checked; display is off, so the keypad
        // alone shows.
        EXPECT_EQ(outputs(), (Texts{"0 keypad light " + std::to_string(level)})) << "light " << light;
    }
}

TEST_F(LumbradoFlasher, ZeroFlashLengthSwitchesOffAtTheSameTick) {
    write_settings(4, "Lumbrado", {{"freq", 0}, {"display", 0}});
    phone().devices().set_music(true);
    load("Lumbrado");
    phone().run_until(10000);
    // Both switches fall on tick 0, and the next flash is still 10000 ticks later.
    EXPECT_EQ(outputs(), (Texts{"0 keypad light 100", "0 keypad light 0", "10000 keypad light 100", "10000 keypad light 0"}));
}

}  // namespace
}  // namespace phone::testing

namespace phone::testing {
namespace {

TEST_F(LumbradoFlasher, ReconfigureMessageChangesNothingUntilTheNextStart) {
    phone().devices().set_music(true);
    load("Lumbrado");
    write_settings(4, "Lumbrado", {{"light", 42}});
    phone().idle().send(0xDEAF, 0);
    phone().run_until(10010);
    // The second flash still uses level 100, not the 42 written after loading.
    EXPECT_EQ(outputs(10010), (Texts{"10010 keypad light 100", "10010 display light 100"}));
}

}  // namespace
}  // namespace phone::testing
