// Timeline events for Tessaly's inputs: the processor, the keypad lock, and a
// settings file edited before a reconfigure; and the scenario that shows
// Tessaly's day.
#include <fstream>
#include <sstream>

#include "run/run.h"
#include "scenario/scenario.h"
#include "support/refused_scenario.h"
#include "tessaly/tessaly_fixture.h"

namespace phone::testing {
namespace {

using Texts = std::vector<std::string>;

const char kHead[] = "start = 2026-12-12T08:00:00\nduration = \"10m\"\nmodules = [\"Tessaly\"]\n";

// Each test runs inside root. scenario_file writes into root/scenario and run writes into
// root/out, where setting_after_run reads back the settings file.
class TessalyScenario : public PhoneTest {
 protected:
    // Each call overwrites the same s.toml, so a test holds only one scenario file at a time.
    std::filesystem::path scenario_file(const std::string &body) {
        const auto file = root / "scenario" / "s.toml";
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is returned.
        std::ofstream(file) << kHead << body;
        return file;
    }

    // Runs a scenario file; returns the lines of its timeline that hold one
    // of the words.
    Texts run(const std::filesystem::path &file, std::initializer_list<std::string_view> words) {
        RunOptions options;
        options.out = root / "out";
        // Whatever the run writes to printed is attached to the failure message if the exit code
        // is not kExitOk.
        options.print_timeline = false;
        std::ostringstream printed;
        // This is EXPECT, not ASSERT, so a failed run still goes on to read whatever timeline.txt
        // it left.
        EXPECT_EQ(RunScenario(ReadScenario(file), options, printed), kExitOk) << printed.str();
        std::ifstream timeline(options.out / "timeline.txt");
        Texts lines;
        // If timeline.txt does not exist, the stream fails at once and the result is empty.
        for (std::string line; std::getline(timeline, line);) {
            for (auto word : words) {
                if (line.find(word) != std::string::npos) {
                    lines.push_back(line);
                    // The break keeps a line that holds several of the words from being added more
                    // than once.
                    break;
                }
            }
        }
        return lines;
    }

    // A value of the settings file the run left on drive 4.
    uint32_t setting_after_run(const std::string &label) {
        // The file is parsed again on every call, so each lookup sees the file as the run finished
        // with it.
        const SettingsBlock block = SettingsBlock::FromFile(root / "out" / "drives" / "4" / "DAze" / "etc" / "Tessaly.bcfg");
        return block.value(block.item(label));
    }
};

TEST_F(TessalyScenario, ProcessorKeypadAndSettingsEventsAreOnTheTimeline) {
    // Each phone word carries the spaces of its column, so only lines whose source is phone match.
    // "notice" catches the module's own line.
    const Texts lines = run(scenario_file("[[timeline]]\nat = \"1m\"\nevent = \"cpu\"\nload = 40\nclock = 104\n"
                                          "[[timeline]]\nat = \"2m\"\nevent = \"keypad\"\nlocked = true\n"
                                          "[[timeline]]\nat = \"3m\"\nevent = \"keypad\"\nlocked = false\n"
                                          "[[timeline]]\nat = \"4m\"\nevent = \"settings\"\nmodule = \"Tessaly\"\n"
                                          "values = { \"Width\" = 100, \"Show In\" = 1 }\n"
                                          "[[timeline]]\nat = \"5m\"\nevent = \"message\"\ncode = 0xDEAF\n"),
                            {"  phone     processor", "  phone     keypad", "  phone     settings", "notice"});
    // The first column rises by 12960 per minute of scenario time, that is 216 per second. The
    // settings line writes "Show In" = 1 as its choice name "Unlock". The message at 5m carries
    // kReconfigure (0xDEAF), which the module answers with the notice.
    EXPECT_EQ(lines, (Texts{"     12960  08:01:00.000  phone     processor load 40 %, clock 104 MHz",
                            "     25920  08:02:00.000  phone     keypad locked",
                            "     38880  08:03:00.000  phone     keypad unlocked",
                            "     51840  08:04:00.000  phone     settings file 4:\\DAze\\etc\\Tessaly.bcfg edited: "
                            "Show In \"Unlock\", Width 100",
                            "     64800  08:05:00.000  Tessaly   notice \"Config updated!\""}));
    // The edit kept what the module had written and changed only those two.
    EXPECT_EQ(setting_after_run("Width"), 100u);
    // The value is stored as the number 1, even though the timeline shows it as "Unlock".
    EXPECT_EQ(setting_after_run("Show In"), 1u);
    // The scenario never sets Height, so 45 must be the value the module had already written to
    // the file.
    EXPECT_EQ(setting_after_run("Height"), 45u);
}

// Each error is checked whole, from its line on.
INSTANTIATE_TEST_SUITE_P(
    TessalyEvents, RefusedScenarios,
    ::testing::ValuesIn(AfterHead(kHead, {
        RefusedScenario{"ClockPastAGigahertz", "[[timeline]]\nat = 0\nevent = \"cpu\"\nload = 5\nclock = 1001\n",
                        8, "\"clock\" in MHz must lie in 1..1000, not 1001", true},
        RefusedScenario{"LoadAboveAHundred", "[[timeline]]\nat = 0\nevent = \"cpu\"\nload = 101\nclock = 52\n",
                        7, "\"load\" must lie in 0..100, not 101", true},
        RefusedScenario{"KeypadWithoutLocked", "[[timeline]]\nat = 0\nevent = \"keypad\"\n",
                        4, "a keypad event needs \"locked\"", true},
        RefusedScenario{"SettingTheModuleLacks",
                        "[[timeline]]\nat = 0\nevent = \"settings\"\nmodule = \"Tessaly\"\nvalues = { \"Depth\" = 3 }\n",
                        8, "Tessaly has no setting \"Depth\" (there are \"X Position\", \"Y Position\", \"Width\", \"Height\", "
                        "\"Show In\", \"Show copyright text at startup\", \"Update Time (1/10 sec)\", \"Red Value (104 MHz)\", "
                        "\"Green Value (104 MHz)\", \"Blue Value (104 MHz)\", \"Red Value (52 MHz)\", \"Green Value (52 MHz)\", "
                        "\"Blue Value (52 MHz)\")", true},
        RefusedScenario{"SettingNearMiss",
                        "[[timeline]]\nat = 0\nevent = \"settings\"\nmodule = \"Tessaly\"\nvalues = { \"Widht\" = 3 }\n",
                        8, "Tessaly has no setting \"Widht\"; did you mean \"Width\"?", true},
        RefusedScenario{"NoSuchModule",
                        "[[timeline]]\nat = 0\nevent = \"settings\"\nmodule = \"Tesaly\"\nvalues = { \"Width\" = 3 }\n",
                        7, "settings: no module \"Tesaly\"; did you mean \"Tessaly\"?", true},
        RefusedScenario{"AModuleTheScenarioDoesNotLoad",
                        "[[timeline]]\nat = 0\nevent = \"settings\"\nmodule = \"Quillet\"\nvalues = { \"Draw Mode\" = 1 }\n",
                        7, "settings: the scenario loads no module \"Quillet\" (it loads Tessaly)", true},
        RefusedScenario{"AChoiceThatIsNone",
                        "[[timeline]]\nat = 0\nevent = \"settings\"\nmodule = \"Tessaly\"\nvalues = { \"Show In\" = \"Always\" }\n",
                        8, "\"Show In\": \"Always\" is none of its choices (0 Lock, 1 Unlock, 2 Both)", true},
        RefusedScenario{"DriveThePhoneLacks",
                        "[[timeline]]\nat = 0\nevent = \"settings\"\nmodule = \"Tessaly\"\ndrive = 3\n"
                        "values = { \"Width\" = 3 }\n",
                        8, "\"drive\" must be 0 or 4", true}})),
    RefusedScenarioName);

// The scenario that shows Tessaly's day runs to its end with its reconfigure
// and its screenshots.
TEST_F(TessalyScenario, TessalyDayRunsWithItsReconfigure) {
    // This reads the shipped scenario, not one built by scenario_file, so the counts below depend
    // on that file's timeline.
    const Texts lines = run(ScenariosFolder() / "tessaly-day.toml",
                            {"notice", "fault", "keypad", "edited"});
    // This is ASSERT, so a wrong count stops the test before lines[2] is indexed out of range. The
    // whole list is printed to help find which line is extra or missing.
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[2].find("notice \"Config updated!\""), std::string::npos) << lines[2];
    // The day's settings edit leaves Width at 110, which shows that the reconfigure's file change
    // survived to the end of the run.
    EXPECT_EQ(setting_after_run("Width"), 110u);
    // Each named screenshot must exist in out/screenshots as a regular .png file. Its pixels are
    // not compared here.
    for (const char *shot : {"banner", "wrapped", "reconfigured", "unlocked", "locked"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(root / "out" / "screenshots" / (std::string(shot) + ".png"))) << shot;
    }
}

}  // namespace
}  // namespace phone::testing
