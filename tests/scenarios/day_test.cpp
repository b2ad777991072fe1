// The built-in day, run as a user runs it: it reaches its end without a
// fault, every module does its part, and a second run gives the same bytes.
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "run/run.h"
#include "scenario/scenario.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

class BuiltInDay : public PhoneTest {
 protected:
    int run(const std::string &name, std::string &printed) {
        RunOptions options;
        options.out = root / name;
        options.progress = false;
        std::ostringstream out;
        const int status = RunScenario(ReadScenario(ScenariosFolder() / "day.toml"), options, out);
        printed = out.str();
        return status;
    }
};

TEST_F(BuiltInDay, RunsToItsEndAndGivesTheSameOutputTwice) {
    std::string first, second;
    ASSERT_EQ(run("first", first), kExitOk) << first.substr(first.size() > 2000 ? first.size() - 2000 : 0);
    EXPECT_EQ(first.find(" fault: "), std::string::npos);

    // Every module shows in the day: prompts spoken, lights flashed, the
    // reconfigure noticed, and the two hooked modules with close handlers
    // released when the idle screen closes.
    for (const char *piece : {"Sornevak  sound 0:\\DAze\\sndElfs\\Sornevak\\down.wav",
                              "Sornevak  sound 0:\\DAze\\sndElfs\\Sornevak\\temp.wav",
                              "Sornevak  sound 0:\\DAze\\sndElfs\\Sornevak\\full.wav",
                              "Lumbrado  keypad light 100", "Tessaly   notice \"Config updated!\"",
                              "Sornevak  image released", "Tessaly   image released", "Scenario ran to its end"}) {
        EXPECT_NE(first.find(piece), std::string::npos) << piece;
    }
    for (const char *file : {"timeline.txt", "trace.jsonl", "audio.wav", "audio.txt", "contact-sheet.png",
                             "screenshots/commute.png", "screenshots/end.png"}) {
        EXPECT_TRUE(fs::exists(root / "first" / file)) << file;
    }

    ASSERT_EQ(run("second", second), kExitOk);
    EXPECT_EQ(first, second);
    for (const char *file : {"timeline.txt", "trace.jsonl", "audio.wav", "audio.txt", "contact-sheet.png",
                             "screenshots/commute.png", "screenshots/evening.png", "screenshots/end.png", "report.html",
                             "day.png"}) {
        EXPECT_EQ(Contents(root / "first" / file), Contents(root / "second" / file)) << file;
    }
}

// The fields every event of a kind carries, as the trace table of docs/trace.md
// promises them to scripts: a trace line may gain fields, never lose these.
const std::map<std::string, std::set<std::string>> kAlwaysCarried = {
    {"load", {"base", "size"}},
    {"file", {"path", "action", "bytes"}},
    {"light", {"unit", "level"}},
    {"vibration", {"power"}},
    {"sound", {"path", "volume", "duration_ms", "track_ms", "ok"}},
    {"notice", {"notice"}},
    {"music", {"playing"}},
    {"keypad", {"locked"}},
    {"call", {"busy"}},
    {"cpu", {"load", "clock"}},
    {"battery", {"level"}},
    {"charger", {"state", "name"}},
    {"temperature", {"tenths", "reading"}},
    {"window", {"open"}},
    {"message", {"code", "parameter"}},
    {"settings", {"file", "edited"}},
    {"install", {"from", "to", "files"}},
    {"screenshot", {"file"}},
    {"run", {"scenario", "duration", "source"}},
    {"cpu_load", {"from", "step", "load", "clock"}},
    {"setting", {"label", "value"}},
    {"count", {"instructions", "callbacks"}},
    {"entry", {"name", "address", "calls", "instructions"}},
    {"end", {"how"}},
};

TEST_F(BuiltInDay, EveryTraceLineCarriesItsKindsFields) {
    std::string printed;
    ASSERT_EQ(run("day", printed), kExitOk);
    std::ifstream trace(root / "day" / "trace.jsonl");
    std::set<std::string> seen;
    size_t number = 0;
    for (std::string line; std::getline(trace, line);) {
        ++number;
        const nlohmann::json event = nlohmann::json::parse(line);
        for (const char *always : {"tick", "time", "module", "kind", "text"}) {
            ASSERT_TRUE(event.contains(always)) << "line " << number << " has no " << always << ": " << line;
        }
        const auto fields = kAlwaysCarried.find(event["kind"]);
        if (fields == kAlwaysCarried.end()) continue;
        seen.insert(fields->first);
        for (const std::string &field : fields->second) {
            EXPECT_TRUE(event.contains(field)) << "line " << number << " has no " << field << ": " << line;
        }
    }
    // The day has an event of every kind above, so none is checked in vain.
    for (const auto &[kind, fields] : kAlwaysCarried) EXPECT_TRUE(seen.count(kind)) << kind;
}

}  // namespace
}  // namespace phone::testing
