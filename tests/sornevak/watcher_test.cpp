// Sornevak's battery watcher: which announcements each charger state and
// level gives, once per charging or discharging episode, only within the set
// hours and while the phone is not busy.
#include "sornevak/sornevak_fixture.h"

namespace phone::testing {
namespace {

using Texts = std::vector<std::string>;
using Settings = std::vector<std::pair<std::string, uint32_t>>;

// What the battery shows for a stretch of polls.
struct Battery {
    uint16_t charger;
    uint16_t level;
    uint64_t polls = 5;  // long enough for any chain to finish
};

struct EpisodeCase {
    const char *name;
    Settings settings;
    std::vector<Battery> battery;
    Texts prompts;  // every prompt played, in order
};
void PrintTo(const EpisodeCase &c, std::ostream *out) { *out << c.name; }

class SornevakEpisodes : public SornevakTest, public ::testing::WithParamInterface<EpisodeCase> {};

// The battery changes just before a poll and stays for its stretch; each
// stretch is long enough for the chains it starts to be heard to the end.
TEST_P(SornevakEpisodes, AnnouncesWhatTheStateTableSays) {
    const EpisodeCase &c = GetParam();
    install_prompts();
    if (!c.settings.empty()) settings(c.settings);
    uint64_t poll = 0;
    for (const Battery &b : c.battery) {
        battery_at(Poll(poll) - 1, b.charger, b.level);
        poll += b.polls;
    }
    start();
    phone().run_until(Poll(poll));
    EXPECT_EQ(prompts(), c.prompts);
}

constexpr uint16_t kNone = 0, kCharging = 2, kFull = 3;
const Texts kDown20 = {"down.wav", "20.wav", "percent.wav"};

INSTANTIATE_TEST_SUITE_P(
    StateTable, SornevakEpisodes,
    ::testing::Values(
        EpisodeCase{"FallingLevelsAtOrBelowBeginFromOnly", {},
                    {{kNone, 40}, {kNone, 30}, {kNone, 20}, {kNone, 15}, {kNone, 10}},
                    {"down.wav", "20.wav", "percent.wav", "down.wav", "10.wav", "percent.wav"}},
        EpisodeCase{"BeginFromZeroSilencesTheTensButNotFiveOrZero", {{kBeginFrom, 0}},
                    {{kNone, 20}, {kNone, 10}, {kNone, 5}, {kNone, 0}},
                    {"down.wav", "5.wav", "percent.wav", "0.wav"}},
        EpisodeCase{"BeginFromNinetyLetsNinetyThrough", {{kBeginFrom, 90}}, {{kNone, 90}, {kNone, 80}},
                    {"down.wav", "90.wav", "percent.wav", "down.wav", "80.wav", "percent.wav"}},
        EpisodeCase{"NoFallingLevelsStillSaysFiveAndZero", {{kSayDown, 0}},
                    {{kNone, 20}, {kNone, 10}, {kNone, 5}, {kNone, 0}},
                    {"down.wav", "5.wav", "percent.wav", "0.wav"}},
        EpisodeCase{"EachFallingLevelOncePerDischarge", {},
                    {{kNone, 20}, {kNone, 19}, {kNone, 20}, {kNone, 5}, {kNone, 6}, {kNone, 5}, {kNone, 0}, {kNone, 1}, {kNone, 0}},
                    {"down.wav", "20.wav", "percent.wav", "down.wav", "5.wav", "percent.wav", "0.wav"}},
        EpisodeCase{"LevelPassedBetweenPollsIsNotAnnounced", {}, {{kNone, 21}, {kNone, 19}, {kNone, 11}, {kNone, 9}}, {}},
        EpisodeCase{"ZeroIsASinglePromptNotAChain", {}, {{kNone, 0}}, {"0.wav"}},
        EpisodeCase{"HundredAndZeroAreNoMultiplesOfTen", {{kBeginFrom, 90}}, {{kCharging, 100, 10}, {kNone, 100}},
                    {"found.wav", "out.wav"}},
        EpisodeCase{"ChargerRemovedAfterAChargeOnce", {}, {{kCharging, 55}, {kNone, 55}, {kNone, 54}},
                    {"found.wav", "out.wav"}},
        EpisodeCase{"ChargeCompleteOnceThenRemoved", {}, {{kFull, 100}, {kFull, 100}, {kNone, 100}, {kNone, 99}},
                    {"full.wav", "out.wav"}},
        // "full.wav" clears found, so charging again after a full charge is
        // a new connection.
        EpisodeCase{"FullBackToChargingAnnouncesTheChargerAgain", {},
                    {{kCharging, 95}, {kFull, 100}, {kCharging, 99}}, {"found.wav", "full.wav", "found.wav"}},
        // A new connection re-arms the falling levels.
        EpisodeCase{"ReconnectionReArmsEveryLevel", {},
                    {{kNone, 20}, {kCharging, 21}, {kNone, 20}},
                    {"down.wav", "20.wav", "percent.wav", "found.wav", "out.wav", "down.wav", "20.wav", "percent.wav"}},
        // Only "full.wav" clears empty: a charger that comes and goes before
        // the charge completes does not bring "0.wav" back.
        EpisodeCase{"EmptySurvivesANewCharger", {},
                    {{kNone, 0}, {kCharging, 0}, {kNone, 0}}, {"0.wav", "found.wav", "out.wav"}},
        EpisodeCase{"EmptyIsReArmedByACompletedCharge", {},
                    {{kNone, 0}, {kFull, 100}, {kNone, 0}}, {"0.wav", "full.wav", "out.wav", "0.wav"}},
        // The level and 5 % of the same discharge are two slots, and out.wav
        // with the level of that poll are heard in one poll, out first.
        EpisodeCase{"OutThenTheLevelInTheSamePoll", {}, {{kCharging, 25, 10}, {kNone, 20}},
                    {"found.wav", "out.wav", "down.wav", "20.wav", "percent.wav"}},
        EpisodeCase{"UnknownChargerStatesChangeNothing", {}, {{1, 20}, {7, 20}, {0xFFFF, 5}}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Rising levels wait for the found-hold: the length of "found.wav" (266
// ticks here) plus 216. The poll that sees the hold over announces the level.
TEST_F(SornevakTest, RisingLevelsWaitForTheFoundHoldThenComeOnceEach) {
    install_prompts();
    battery_at(Poll(0) - 1, 2, 8);
    battery_at(Poll(2) - 1, 2, 10);
    battery_at(Poll(8) - 1, 2, 10);
    battery_at(Poll(9) - 1, 2, 20);
    start();
    phone().run_until(Poll(15));
    // Hold: 1080 + 266 + 216 = 1562; the polls at 1512 (level 10) still
    // wait, the one at 1728 speaks.
    EXPECT_EQ(sounds(), (Texts{"1080 found.wav", "1728 up.wav", "1994 10.wav", "2260 percent.wav", "3024 up.wav",
                               "3290 20.wav", "3556 percent.wav"}));
}

TEST_F(SornevakTest, FoundHoldOfAMissingPromptIsOneSecond) {
    install_prompts();
    std::filesystem::remove(prompt_file("found.wav"));
    battery_at(Poll(0) - 1, 2, 30);
    start();
    phone().run_until(Poll(4));
    // 0 ticks of prompt and 216 of hold: the next poll already speaks.
    EXPECT_EQ(sounds(), (Texts{"1080 found.wav failed", "1296 up.wav", "1562 30.wav", "1828 percent.wav"}));
}

TEST_F(SornevakTest, NoRisingLevelsWhenTheyAreSwitchedOff) {
    install_prompts();
    settings({{kSayUp, 0}});
    battery_at(Poll(0) - 1, 2, 10);
    battery_at(Poll(5) - 1, 2, 20);
    start();
    phone().run_until(Poll(10));
    EXPECT_EQ(prompts(), (Texts{"found.wav"}));
}

// Polls at 21:59:59 and at 22:00:00, first polls five seconds after start.
struct HoursCase {
    const char *name;
    uint32_t from_h, to_h;
    int hour, minute, second;  // the first poll
    bool speaks;
};
void PrintTo(const HoursCase &c, std::ostream *out) { *out << c.name; }

class SornevakHours : public SornevakTest, public ::testing::WithParamInterface<HoursCase> {};

TEST_P(SornevakHours, ChargerAndLevelStepsRunOnlyInsideTheHours) {
    const HoursCase &c = GetParam();
    config.start = std::chrono::sys_days(std::chrono::year(2026) / 12 / 12) + std::chrono::hours(c.hour) +
                   std::chrono::minutes(c.minute) + std::chrono::seconds(c.second) - std::chrono::seconds(5);
    install_prompts();
    settings({{kFromHour, c.from_h}, {kToHour, c.to_h}});
    phone().devices().set_charger(2);
    start();
    phone().run_until(Poll(0));
    EXPECT_EQ(prompts(), c.speaks ? Texts{"found.wav"} : Texts{});
}

INSTANTIATE_TEST_SUITE_P(
    Window, SornevakHours,
    ::testing::Values(HoursCase{"LastSecondInside", 8, 22, 21, 59, 59, true},
                      HoursCase{"ToHourIsOutside", 8, 22, 22, 0, 0, false},
                      HoursCase{"FromHourIsInside", 8, 22, 8, 0, 0, true},
                      HoursCase{"BeforeFromHour", 8, 22, 7, 59, 59, false},
                      HoursCase{"NoWindowAcrossMidnightLate", 22, 8, 23, 0, 0, false},
                      HoursCase{"NoWindowAcrossMidnightEarly", 22, 8, 3, 0, 0, false},
                      HoursCase{"EqualHoursNever", 10, 10, 10, 30, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A charger connected outside the hours is announced at the first poll
// inside them; a level passed meanwhile is not.
TEST_F(SornevakTest, OutsideTheHoursNothingIsCaughtUpButTheFlags) {
    config.start = std::chrono::sys_days(std::chrono::year(2026) / 12 / 12) + std::chrono::hours(7) +
                   std::chrono::minutes(59);
    install_prompts();
    phone().devices().set_charge_level(30);
    battery_at(Poll(5) - 1, 0, 20);
    battery_at(Poll(20) - 1, 0, 15);
    battery_at(Poll(30) - 1, 2, 15);
    start();
    phone().run_until(Poll(300));
    // 08:00:00 is tick 12960: the first poll at or after it.
    const uint64_t first_inside = Poll((12960 - kFirstPoll + kPollTicks - 1) / kPollTicks);
    EXPECT_EQ(sounds(), (Texts{fmt::format("{} found.wav", first_inside)}));
}

// A call makes the phone busy: the charger steps wait for its end.
TEST_F(SornevakTest, BusyPhoneAnnouncesNothingUntilTheCallEnds) {
    install_prompts();
    phone().devices().set_charge_level(50);
    at(Poll(0) - 1, [this] { phone().devices().set_call(true); });
    at(Poll(1) - 1, [this] { phone().devices().set_charger(2); });
    at(Poll(4) - 1, [this] { phone().devices().set_call(false); });
    start();
    phone().run_until(Poll(6));
    EXPECT_EQ(sounds(), (Texts{fmt::format("{} found.wav", Poll(4))}));
}

TEST_F(SornevakTest, PromptsPlayAtTheSetVolumeFromTheSetFolder) {
    install_prompts("Voice");
    SettingsBlock block = SettingsBlock::Defaults("Sornevak");
    block.set_text(block.item(kFolder), "0:\\Voice\\");
    block.set_value(block.item(kVolume), 3);
    settings_block(block);
    phone().devices().set_charger(3);
    start();
    phone().run_until(Poll(0));
    const auto played = events("sound");
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].text, "sound 0:\\Voice\\full.wav, volume 3, 1.000 s");
    EXPECT_EQ(played[0].number("volume"), 3);
    EXPECT_EQ(played[0].number("duration_ms"), 1000);
}

}  // namespace
}  // namespace phone::testing
