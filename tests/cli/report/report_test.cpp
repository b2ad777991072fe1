// What a run's report shows: report.html's data holds every event of the
// trace in its lane, and day.png draws each lane's events at their columns.
#include <png.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include <fmt/format.h>

#include "report/day_chart.h"
#include "modules/prober_cases.h"
#include "run/run.h"
#include "scenario/scenario.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The data the page's script reads, from the page as written.
json PageData(const fs::path &page) {
    const std::string html = Contents(page);
    const std::string open = R"(<script type="application/json" id="report-data">)";
    const size_t from = html.find(open);
    const size_t to = html.find("</script>", from);
    if (from == std::string::npos || to == std::string::npos) return {};
    return json::parse(html.substr(from + open.size(), to - from - open.size()));
}

std::vector<json> Trace(const fs::path &jsonl) {
    std::vector<json> events;
    std::ifstream in(jsonl);
    for (std::string line; std::getline(in, line);) events.push_back(json::parse(line));
    return events;
}

// Which series of the page an event of the trace belongs in, "" for none:
// a light's by its unit, the others' by their kind.
std::string LaneOf(const json &event) {
    static const std::map<std::string, std::string> kSeries = {
        {"battery", "battery"},  {"charger", "charger"},   {"temperature", "temperature"},
        {"cpu", "cpu"},          {"music", "music"},       {"keypad", "keypad"},
        {"call", "call"},        {"window", "window"},     {"light display", "display-light"},
        {"light keypad", "keypad-light"}, {"vibration", "vibration"}, {"sound", "prompt"},
        {"notice", "notice"},    {"message", "message"},   {"fault", "fault"},
        {"expect", "expect"},    {"screenshot", "screenshot"},
    };
    const std::string kind = event["kind"];
    const auto it = kSeries.find(kind == "light" ? "light " + event.value("unit", std::string()) : kind);
    return it == kSeries.end() ? "" : it->second;
}

class Report : public PhoneTest {};

TEST_F(Report, PageDataHoldsEveryEventOfTheBuiltInDayInItsLane) {
    ASSERT_EQ(RunQuietly(ScenariosFolder() / "day.toml", root / "day"), kExitOk);
    const json data = PageData(root / "day" / "report.html");
    ASSERT_TRUE(data.is_object());
    const uint64_t bucket = data["bucket"];
    ASSERT_GE(bucket, 1u);

    // The trace, merged as the page merges it: per lane and bucket, the
    // first event's tick, the count, and the value the lane shows.
    struct Expected {
        uint64_t tick;
        int count;
        json first, last;
    };
    std::map<std::string, std::map<uint64_t, Expected>> expected;
    for (const json &event : Trace(root / "day" / "trace.jsonl")) {
        const std::string lane = LaneOf(event);
        if (lane.empty()) continue;
        const uint64_t tick = event["tick"];
        auto [it, added] = expected[lane].try_emplace(tick / bucket, Expected{tick, 0, event, event});
        ++it->second.count;
        it->second.last = event;
    }
    // Every kind the day has is there to compare.
    for (const char *lane : {"battery", "charger", "temperature", "cpu", "music", "keypad", "call", "window",
                             "display-light", "keypad-light", "vibration", "prompt", "notice", "message", "screenshot"}) {
        EXPECT_FALSE(expected[lane].empty()) << lane;
    }

    for (const auto &[lane, buckets] : expected) {
        SCOPED_TRACE(lane);
        ASSERT_TRUE(data["series"].contains(lane));
        std::map<uint64_t, json> marks;  // by bucket, the starting states left out
        for (const json &mark : data["series"][lane]["marks"]) {
            if (mark[1] != 0) marks[mark[0].get<uint64_t>() / bucket] = mark;
        }
        ASSERT_EQ(marks.size(), buckets.size());
        for (const auto &[index, want] : buckets) {
            ASSERT_TRUE(marks.count(index)) << "tick " << want.tick;
            const json &mark = marks[index];
            EXPECT_EQ(mark[0], want.tick);
            EXPECT_EQ(mark[1], want.count) << "tick " << want.tick;
            // The value the lane shows: a level as last set, a prompt's place
            // in the track, a screenshot's file.
            if (lane == "battery" || lane == "display-light" || lane == "keypad-light") EXPECT_EQ(mark[2], want.last["level"]);
            if (lane == "music") EXPECT_EQ(mark[2], want.last["playing"].get<bool>() ? 1 : 0);
            if (lane == "keypad") EXPECT_EQ(mark[2], want.last["locked"].get<bool>() ? 1 : 0);
            if (lane == "temperature") EXPECT_EQ(mark[2], want.last["tenths"]);
            if (lane == "charger") EXPECT_EQ(mark[2], want.last["state"]);
            if (lane == "prompt") {
                const std::string path = want.first["path"];
                EXPECT_EQ(mark[2], want.first["track_ms"]);
                EXPECT_EQ(mark[5], path.substr(path.rfind('\\') + 1));
            }
            if (lane == "notice") EXPECT_EQ(mark[5], want.first["notice"]);
            if (lane == "screenshot") EXPECT_EQ(mark[5], want.first["file"]);
        }
    }

    // The modules' hours add up to the summary's totals.
    const std::string timeline = Contents(root / "day" / "timeline.txt");
    ASSERT_EQ(data["modules"].size(), 4u);
    for (const json &module : data["modules"]) {
        uint64_t instructions = 0, callbacks = 0;
        for (uint64_t n : module["instructions"]) instructions += n;
        for (uint64_t n : module["callbacks"]) callbacks += n;
        EXPECT_EQ(module["instructions"].size(), 17u);  // 16 h 30 min
        const std::string row = fmt::format("{:<10} {:>14} {:>10}\n", module["name"].get<std::string>(), instructions, callbacks);
        EXPECT_NE(timeline.find(row), std::string::npos) << row;
        EXPECT_FALSE(module["settings"].empty());
    }
    // Sornevak's cold warning as loaded, and the scenario as written.
    EXPECT_EQ(data["coldThreshold"], 5);
    EXPECT_EQ(data["scenario"], Contents(ScenariosFolder() / "day.toml"));
}

RgbImage ReadChart(const fs::path &file) {
    RgbImage image;
    EXPECT_TRUE(ReadPng(file, image)) << file;
    return image;
}

// Whether anything is drawn in a lane at a column (its middle rows).
bool Drawn(const RgbImage &chart, const DayChartLayout::Lane &lane, int column) {
    for (int y = lane.top + lane.height / 2 - 1; y <= lane.top + lane.height / 2 + 1; ++y) {
        const Rgb pixel = chart.at(column, y);
        if (!(pixel == DayChartLayout::kLane) && !(pixel == DayChartLayout::kGrid)) return true;
    }
    return false;
}

// No text of the run can change the page's structure: a scenario named
// after the template's placeholder, and a comment that would end the data's
// script element or turn what follows into an HTML comment.
TEST_F(Report, TextOfTheRunStaysDataOnThePage) {
    fs::copy_file(BuiltModuleFile("Lumbrado"), root / "Lumbrado.elf");
    const fs::path scenario = root / "a@DATA@b.toml";
    const std::string text = "start = 2026-12-12T08:00:00\nduration = \"10s\"\nmodules = [\"Lumbrado.elf\"]\n"
                             "# <!-- <script> </script> ]]> & \xE2\x80\xA8 \xE2\x80\xA9 @TITLE@\n";
    std::ofstream(scenario) << text;
    ASSERT_EQ(RunQuietly(scenario, root / "out"), kExitOk);

    const std::string html = Contents(root / "out" / "report.html");
    EXPECT_NE(html.find("<title>a@DATA@b</title>"), std::string::npos);
    const std::string open = R"(<script type="application/json" id="report-data">)";
    const size_t from = html.find(open);
    ASSERT_NE(from, std::string::npos);
    EXPECT_EQ(html.find(open, from + 1), std::string::npos) << "the data is on the page once";
    const size_t to = html.find("</script>", from);
    const std::string element = html.substr(from + open.size(), to - from - open.size());
    for (const char *unsafe : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        EXPECT_EQ(element.find(unsafe), std::string::npos) << "raw " << unsafe << " in the page's data";
    }
    const json data = PageData(root / "out" / "report.html");
    EXPECT_EQ(data["scenario"], text);
    EXPECT_EQ(data["title"], "a@DATA@b");
}

TEST_F(Report, DayChartDrawsEachLanesEventsAtTheirColumns) {
    fs::copy_file(BuiltModuleFile("Lumbrado"), root / "Lumbrado.elf");
    const fs::path scenario = root / "known.toml";
    std::ofstream(scenario) << R"(start = 2026-12-12T08:00:00
duration = "1h"
modules = ["Lumbrado.elf"]
[[timeline]]
at = "10m"
event = "music"
playing = true
[[timeline]]
at = "20m"
event = "music"
playing = false
[[timeline]]
at = "25m"
event = "message"
code = 0xDEAF
parameter = 0
[[timeline]]
at = "30m"
event = "call"
busy = true
[[timeline]]
at = "36m"
event = "call"
busy = false
[[timeline]]
at = "50m"
event = "screenshot"
[[expect]]
kind = "music"
within = ["0m", "15m"]
count = 1
[[expect]]
kind = "music"
within = ["0m", "21m"]
count = 1
)";
    ASSERT_EQ(RunQuietly(scenario, root / "out"), kExitExpectationFailed);
    const RgbImage chart = ReadChart(root / "out" / "day.png");
    const DayChartLayout layout;
    ASSERT_EQ(chart.width, DayChartLayout::kWidth);
    ASSERT_EQ(chart.height, layout.height);

    // The time axis of docs/trace.md: tick t of a run of d ticks in column
    // 140 + floor(t x 1049 / d); a minute of this hour is a sixtieth of it.
    auto column = [](int minutes) { return 140 + minutes * 1049 / 60; };
    struct Span {
        const char *lane;
        int from, to;  // minutes: drawn from..to, nothing just outside
    };
    for (const Span &span : {Span{"music", 10, 20}, Span{"call", 30, 36}}) {
        SCOPED_TRACE(span.lane);
        const auto &lane = layout.lane(span.lane);
        EXPECT_FALSE(Drawn(chart, lane, column(span.from) - 2));
        EXPECT_TRUE(Drawn(chart, lane, column(span.from) + 1));
        EXPECT_TRUE(Drawn(chart, lane, (column(span.from) + column(span.to)) / 2));
        EXPECT_TRUE(Drawn(chart, lane, column(span.to) - 1));
        EXPECT_FALSE(Drawn(chart, lane, column(span.to) + 2));
    }
    // Lumbrado flashes the display light only while the music plays.
    const auto &light = layout.lane("display-light");
    int lit = 0;
    for (int x = column(0); x < column(60); ++x) {
        const Rgb pixel = chart.at(x, light.top + 3);
        if (pixel == DayChartLayout::kLane || pixel == DayChartLayout::kGrid) continue;
        EXPECT_GE(x, column(10)) << x;
        EXPECT_LE(x, column(20) + 1) << x;
        ++lit;
    }
    EXPECT_GT(lit, 0);
    // A mark each: the message at 25 minutes (140 + 26225 / 60 = 577), the
    // screenshots at 50 (140 + 52450 / 60 = 1014) and at the end (1189),
    // the expectations as their windows close, at 15 (140 + 15735 / 60 =
    // 402) and 21 (140 + 22029 / 60 = 507).
    const std::map<std::string, std::vector<int>> marked = {
        {"message", {577}}, {"screenshot", {1014, 1189}}, {"expect", {402, 507}}};
    for (const auto &[name, marks] : marked) {
        const auto &lane = layout.lane(name);
        std::vector<int> drawn;
        for (int x = 140; x <= 1189; ++x) {
            if (Drawn(chart, lane, x) && (drawn.empty() || drawn.back() < x - 1)) drawn.push_back(x);
        }
        EXPECT_EQ(drawn, marks) << name;
    }
    // One change of the music by 15 minutes passed, in the lane's green; by
    // 21 it had changed twice, and the second failed, in red.
    const auto &expect = layout.lane("expect");
    EXPECT_EQ(chart.at(402, expect.top + expect.height / 2), (Rgb{0x50, 0xC8, 0x78}));
    EXPECT_EQ(chart.at(507, expect.top + expect.height / 2), (Rgb{0xFF, 0x40, 0x40}));
}

// A module that posts a 1 KB notice every tick: the page keeps at most
// kLaneMarks marks a lane, each text cut at kTextBytes on a character's
// boundary, and the merged counts still add up to the trace's events.
TEST_F(Report, NoticeFloodKeepsThePageBounded) {
    const fs::path scenario = root / "flood.toml";
    std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"2m\"\nmodules = [\"Prober\"]\n"
                               "[[timeline]]\nat = \"0s\"\nevent = \"settings\"\nmodule = \"Prober\"\n"
                            << "values = { case = " << prober::kNoticeFlood << " }\n";
    ASSERT_EQ(RunQuietly(scenario, root / "out"), kExitOk);

    std::map<std::string, uint64_t> events;
    for (const json &event : Trace(root / "out" / "trace.jsonl")) {
        const std::string lane = LaneOf(event);
        if (!lane.empty()) ++events[lane];
    }
    ASSERT_GT(events["notice"], 4 * RunRecord::kLaneMarks);  // enough to fill the lane a few times over

    // The bound docs/trace.md gives one flooded lane: 4 096 marks of 200 bytes, a
    // "<" escaped to six; the rest of this page is a few kilobytes.
    EXPECT_LT(fs::file_size(root / "out" / "report.html"), 2'500'000u);
    const json data = PageData(root / "out" / "report.html");
    ASSERT_TRUE(data.is_object());
    for (const auto &[lane, count] : events) {
        SCOPED_TRACE(lane);
        const json &marks = data["series"][lane]["marks"];
        EXPECT_LE(marks.size(), RunRecord::kLaneMarks);
        uint64_t merged = 0;
        for (const json &mark : marks) merged += mark[1].get<uint64_t>();
        EXPECT_EQ(merged, count);
    }

    // 200 bytes of "<ж" would end in half a letter: the cut keeps 199.
    std::string whole;
    while (whole.size() + 3 <= RunRecord::kTextBytes) whole += "<ж";
    whole += "<";
    ASSERT_EQ(whole.size(), 199u);
    for (const json &mark : data["series"]["notice"]["marks"]) ASSERT_EQ(mark[5], whole + "…");
}

}  // namespace
}  // namespace phone::testing
