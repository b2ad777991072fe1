// The built-in day, run as a user runs it: it reaches its end without a
// fault, every module does its part, and a second run gives the same bytes.
#include <fstream>
#include <sstream>

#include "run.h"
#include "scenario.h"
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
    ASSERT_EQ(run("first", first), kRunOk) << first.substr(first.size() > 2000 ? first.size() - 2000 : 0);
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

    ASSERT_EQ(run("second", second), kRunOk);
    EXPECT_EQ(first, second);
    for (const char *file : {"timeline.txt", "trace.jsonl", "audio.wav", "audio.txt", "contact-sheet.png",
                             "screenshots/commute.png", "screenshots/evening.png", "screenshots/end.png", "report.html",
                             "day.png"}) {
        EXPECT_EQ(Contents(root / "first" / file), Contents(root / "second" / file)) << file;
    }
}

}  // namespace
}  // namespace phone::testing
