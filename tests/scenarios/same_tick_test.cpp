// What falls due on one tick, in the order docs/scenarios.md gives: the timeline's
// events are scheduled once the modules' main have run, so a timer started
// in main comes before them and one started later after them; the idle
// screen's clock turns after the tick's timeline events.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "modules/prober_cases.h"
#include "run/run.h"
#include "scenario/scenario.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SameTick : public PhoneTest {
 protected:
    // Runs the scenario; gives its trace, one object per line.
    std::vector<json> run(const std::string &toml) {
        const fs::path file = root / "same-tick.toml";
        std::ofstream(file) << toml;
        RunScenarioFile(file, root / "out");
        std::vector<json> trace;
        std::ifstream in(root / "out" / "trace.jsonl");
        for (std::string line; std::getline(in, line);) trace.push_back(json::parse(line));
        return trace;
    }
};

// Prober marks load x 1000 + clock in main and then every 216 ticks, each
// time from a timer its last mark started. The timer for tick 216 was
// started in main: it reads the processor before the timeline's event at
// 216 changes it. The timer for 432 was started at 216, after the
// timeline's events were scheduled: it reads the change made at 432.
TEST_F(SameTick, ATimerStartedInMainRunsBeforeTheTimelineAndALaterOneAfterIt) {
    const auto trace = run(
        "start = 2026-12-12T08:00:00\nduration = \"3s\"\nmodules = [\"Prober\"]\n"
        "[[timeline]]\nat = \"0s\"\nevent = \"settings\"\nmodule = \"Prober\"\n"
        "values = { case = " + std::to_string(prober::kSampleCpuEverySecond) + " }\n"
        "[[timeline]]\nat = 216\nevent = \"cpu\"\nload = 40\nclock = 104\n"
        "[[timeline]]\nat = 432\nevent = \"cpu\"\nload = 70\nclock = 26\n");
    std::vector<std::string> order;
    for (const json &event : trace) {
        const uint64_t tick = event["tick"];
        if (tick < 216 || tick > 432) continue;
        if (event["kind"] == "vibration") order.push_back(std::to_string(tick) + " read " + event["power"].dump());
        if (event["kind"] == "cpu") order.push_back(std::to_string(tick) + " set " + event["load"].dump());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"216 read 10052", "216 set 40", "432 set 70", "432 read 70026"}));
}

// The screen repaints as the clock turns to a minute, after that tick's
// timeline events: a screenshot on the minute shows the minute before, one
// a tick later the new minute.
TEST_F(SameTick, AScreenshotOnTheMinuteShowsTheMinuteBefore) {
    run("start = 2026-12-12T08:00:00\nduration = \"2m\"\nmodules = []\n"
        "[[timeline]]\nat = \"59s\"\nevent = \"screenshot\"\nname = \"before\"\n"
        "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"on\"\n"
        "[[timeline]]\nat = 12961\nevent = \"screenshot\"\nname = \"after\"\n");
    const fs::path shots = root / "out" / "screenshots";
    const std::string before = Contents(shots / "before.png");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(Contents(shots / "on.png"), before);
    EXPECT_NE(Contents(shots / "after.png"), before);
}

}  // namespace
}  // namespace phone::testing
