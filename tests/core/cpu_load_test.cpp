// A processor load that walks by itself: what a module reads from the load
// and clock services, once a second, while a cpu event's pattern is in force.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "modules/prober_cases.h"
#include "run/run.h"
#include "scenario/scenario.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

using nlohmann::json;

// What Prober sampling the processor reads each second, as it marks it: load x 1000 +
// clock.
struct Reading {
    uint64_t tick;
    int load;
    int clock;
    bool operator==(const Reading &) const = default;
};

std::vector<Reading> Readings(const std::vector<Event> &marks) {
    std::vector<Reading> readings;
    for (const Event &mark : marks) {
        const auto power = mark.number("power");
        readings.push_back({mark.tick, static_cast<int>(power / 1000), static_cast<int>(power % 1000)});
    }
    return readings;
}

class CpuLoadScenario : public PhoneTest {
 protected:
    // Runs ten minutes of Prober sampling the processor with these timeline
    // entries; returns what it read and the trace's lines.
    std::vector<Reading> run(const std::string &name, const std::string &timeline) {
        const auto file = root / (name + ".toml");
        std::ofstream(file) << "start = 2026-12-12T08:00:00\nduration = \"10m\"\nmodules = [\"Prober\"]\n"
                               "[[timeline]]\nat = \"0s\"\nevent = \"settings\"\nmodule = \"Prober\"\n"
                            << "values = { case = " << prober::kSampleCpuEverySecond << " }\n"
                            << timeline;
        RunOptions options;
        options.out = root / name;
        options.print_timeline = false;
        std::ostringstream printed;
        EXPECT_EQ(RunScenario(ReadScenario(file), options, printed), kExitOk) << printed.str();
        std::ifstream jsonl(options.out / "trace.jsonl");
        trace.clear();
        std::vector<Reading> readings;
        for (std::string line; std::getline(jsonl, line);) {
            trace.push_back(line);
            if (line.find(R"("module":"Prober","kind":"vibration")") == std::string::npos) continue;
            const size_t power = line.find(R"("power":)") + 8;
            const auto value = std::stol(line.substr(power));
            readings.push_back({std::stoull(line.substr(8)), static_cast<int>(value / 1000), static_cast<int>(value % 1000)});
        }
        return readings;
    }
    std::vector<std::string> trace;
};

std::string Walk(const std::string &at, int seed) {
    return "[[timeline]]\nat = \"" + at + "\"\nevent = \"cpu\"\npattern = \"walk\"\nseed = " + std::to_string(seed) +
           "\nmean = 30\n";
}

TEST_F(CpuLoadScenario, WalkIsTheSameOnEveryRunAndDiffersWithTheSeed) {
    const auto first = run("first", Walk("0s", 7));
    ASSERT_EQ(first.size(), 601u);
    EXPECT_EQ(run("again", Walk("0s", 7)), first);
    const auto other = run("other", Walk("0s", 8));
    ASSERT_EQ(other.size(), first.size());
    EXPECT_NE(other, first);

    // It moves: the module sees many loads over the ten minutes, not one.
    std::set<int> loads;
    for (const Reading &r : first) loads.insert(r.load);
    EXPECT_GT(loads.size(), 20u);

    // The event is one line of the trace, with the pattern's fields and the
    // load and clock the module read at that tick.
    const auto cpu = std::count_if(trace.begin(), trace.end(),
                                   [](const std::string &line) { return line.find(R"("kind":"cpu")") != std::string::npos; });
    EXPECT_EQ(cpu, 1);
    const auto line = std::find_if(trace.begin(), trace.end(),
                                   [](const std::string &l) { return l.find(R"("kind":"cpu")") != std::string::npos; });
    ASSERT_NE(line, trace.end());
    const Reading &start = other.front();
    EXPECT_NE(line->find(fmt::format(R"("load":{},"clock":{},"pattern":"walk","seed":8,"mean":30)", start.load,
                                     start.clock)),
              std::string::npos)
        << *line;
}

TEST_F(CpuLoadScenario, PlainCpuEventEndsTheWalkAndALaterWalkStartsAgain) {
    const auto readings = run("ended", Walk("0s", 7) +
                                          "[[timeline]]\nat = \"4m\"\nevent = \"cpu\"\nload = 40\nclock = 104\n" +
                                          Walk("8m", 7));
    const auto walked = run("walked", Walk("0s", 7));
    ASSERT_EQ(readings.size(), walked.size());
    std::set<int> after_walk_again;
    for (size_t i = 0; i < readings.size(); ++i) {
        const uint64_t tick = readings[i].tick;
        if (tick < 4 * 60 * 216) {
            EXPECT_EQ(readings[i], walked[i]) << tick;
        } else if (tick < 8 * 60 * 216) {
            EXPECT_EQ(readings[i], (Reading{tick, 40, 104})) << tick;
        } else {
            after_walk_again.insert(readings[i].load);
        }
    }
    EXPECT_GT(after_walk_again.size(), 5u);
}

// The trace holds the load of every second as the module read it, in
// stretches of a second here: each one while the load walks, one when a
// set load starts, none while it holds.
TEST_F(CpuLoadScenario, TraceHoldsTheLoadTheModuleReadEachSecond) {
    const auto readings = run("traced", Walk("0s", 7) + "[[timeline]]\nat = \"4m\"\nevent = \"cpu\"\nload = 40\nclock = 104\n" +
                                            Walk("8m", 9));
    std::map<uint64_t, Reading> stretches;  // by second
    for (const std::string &line : trace) {
        const json event = json::parse(line);
        if (event["kind"] != "cpu_load") continue;
        ASSERT_EQ(event["step"], kTicksPerSecond);
        ASSERT_EQ(event["load"].size(), event["clock"].size());
        ASSERT_LE(event["load"].size(), 60u);
        const uint64_t from = event["from"];
        for (size_t i = 0; i < event["load"].size(); ++i) {
            const uint64_t second = from / kTicksPerSecond + i;
            // Recorded once its last second has passed.
            EXPECT_GE(event["tick"].get<uint64_t>(), (second + 1) * kTicksPerSecond);
            EXPECT_TRUE(stretches.emplace(second, Reading{second * kTicksPerSecond, event["load"][i], event["clock"][i]}).second);
        }
    }
    std::set<uint64_t> seconds;
    for (const auto &[second, stretch] : stretches) seconds.insert(second);
    std::set<uint64_t> want;
    for (uint64_t second = 0; second < 600; ++second) {
        if (second <= 240 || second >= 480) want.insert(second);
    }
    EXPECT_EQ(seconds, want);

    ASSERT_EQ(readings.size(), 601u);
    for (const Reading &reading : readings) {
        if (reading.tick >= 600 * kTicksPerSecond) continue;  // the run's end: no second after it
        const auto stretch = std::prev(stretches.upper_bound(reading.tick / kTicksPerSecond));
        EXPECT_EQ(stretch->second.load, reading.load) << reading.tick;
        EXPECT_EQ(stretch->second.clock, reading.clock) << reading.tick;
    }
}

struct WalkCase {
    const char *name;
    uint64_t seed;
    int mean;
};
void PrintTo(const WalkCase &c, std::ostream *out) { *out << c.name; }

class CpuWalkDay : public PhoneTest, public ::testing::WithParamInterface<WalkCase> {};

// A day of readings at the extremes and in between: always a load in
// 0..100 % and one of the three clocks, the clock rising with the load, and
// the load wandering about its mean with bursts above it.
TEST_P(CpuWalkDay, StaysInRangeWithClocksThatFollowTheLoad) {
    const WalkCase &c = GetParam();
    write_settings(4, "Prober", {{"case", prober::kSampleCpuEverySecond}});
    const size_t entries = phone().scheduler().size();
    phone().devices().walk_cpu(c.seed, c.mean);
    EXPECT_EQ(phone().scheduler().size(), entries);  // worked out when read, not scheduled
    load("Prober");
    phone().run_for(86400ull * kTicksPerSecond);
    const auto readings = Readings(events("vibration"));
    ASSERT_EQ(readings.size(), 86401u);

    int lowest_at_104 = 101, highest_at_26 = -1, highest = 0;
    std::vector<int> loads;
    std::set<int> clocks;
    for (const Reading &r : readings) {
        ASSERT_GE(r.load, 0) << r.tick;
        ASSERT_LE(r.load, 100) << r.tick;
        ASSERT_TRUE(r.clock == 26 || r.clock == 52 || r.clock == 104) << r.clock << " at " << r.tick;
        clocks.insert(r.clock);
        if (r.clock == 104) lowest_at_104 = std::min(lowest_at_104, r.load);
        if (r.clock == 26) highest_at_26 = std::max(highest_at_26, r.load);
        highest = std::max(highest, r.load);
        loads.push_back(r.load);
    }
    EXPECT_LT(highest_at_26, lowest_at_104);
    // Bursts lift the average, not the middle of the day's loads.
    std::nth_element(loads.begin(), loads.begin() + loads.size() / 2, loads.end());
    EXPECT_NEAR(loads[loads.size() / 2], c.mean, 8);
    if (c.mean <= 50) {
        EXPECT_GE(highest, c.mean + 30) << "no bursts";
        EXPECT_GE(clocks.size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cpu, CpuWalkDay,
                         ::testing::Values(WalkCase{"Idle", 1, 0}, WalkCase{"Light", 7, 25}, WalkCase{"Half", 12345, 50},
                                           WalkCase{"FlatOut", 0, 100},
                                           WalkCase{"LargestSeed", 9223372036854775807ull, 15}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace phone::testing
