// The idle screen's timeline events in scenario files: windows over it,
// messages from outside, and its close; a bad one is refused before anything
// runs, and the shipped scenario with Quillet runs as its comments say.
#include <sstream>

#include <fmt/format.h>

#include "run/run.h"
#include "scenario/scenario.h"
#include "support/refused_scenario.h"

namespace phone::testing {
namespace {

// The head loads no modules and opens a single timeline entry at one minute, so each refusal
// tested comes from the keys AfterHead appends after it.
const char kHead[] = "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\n";

// Each entry's keys follow "at", the first of them on line 6.
INSTANTIATE_TEST_SUITE_P(
    IdleEvents, RefusedScenarios,
    ::testing::ValuesIn(AfterHead(kHead, {
        RefusedScenario{"WindowWithoutOpen", "event = \"window\"\ntitle = \"Menu\"\n", 4, "needs \"open\""},
        RefusedScenario{"OpenWithoutTitle", "event = \"window\"\nopen = true\n", 4, "needs \"title\""},
        RefusedScenario{"CloseWithTitle", "event = \"window\"\nopen = false\ntitle = \"Menu\"\n", 8, "takes no \"title\""},
        RefusedScenario{"TitleNotText", "event = \"window\"\nopen = true\ntitle = 3\n", 8, "\"title\" must be a string"},
        RefusedScenario{"MessageWithoutCode", "event = \"message\"\nparameter = 1\n", 4, "needs \"code\""},
        RefusedScenario{"NegativeCode", "event = \"message\"\ncode = -1\n", 7, "\"code\" must lie in 0..4294967295"},
        RefusedScenario{"CodeTooLarge", "event = \"message\"\ncode = 0x100000000\n", 7, "\"code\" must lie in"},
        RefusedScenario{"ParameterNotANumber", "event = \"message\"\ncode = 0xDEAF\nparameter = \"x\"\n", 8,
                        "\"parameter\" must be a whole number"},
        RefusedScenario{"CloseIdleWithAKey", "event = \"close_idle\"\nnow = true\n", 7, "unknown key \"now\""}})),
    RefusedScenarioName);

// Runs the shipped scenario whole and checks its printed timeline for four landmarks in order, no
// fault and no unload, and the three screenshots it takes.
TEST_F(PhoneTest, TheQuilletDayRunsAsItsCommentsSay) {
    RunOptions options;
    // Screenshots land under this folder, in its "screenshots" subfolder, which the last loop
    // checks.
    options.out = root / "out";
    std::ostringstream printed;
    // The printed timeline goes into the failure message, so a run that does not exit cleanly
    // shows what happened.
    ASSERT_EQ(RunScenario(ReadScenario(ScenariosFolder() / "quillet-day.toml"), options, printed),
              kExitOk)
        << printed.str();
    const std::string timeline = printed.str();
    // Each search starts where the previous line was found, so the four lines must appear in this
    // order; the tick column is minutes past 08:00 times 60 × 216, e.g. 5 × 60 × 216 = 64800.
    size_t at = 0;
    for (const char *line : {"64800  08:05:00.000  phone     window opened: Messages",
                             "77760  08:06:00.000  phone     message 0xDEAF (parameter 0x0) to the idle screen, result 0",
                             "103680  08:08:00.000  phone     window closed",
                             "324000  08:25:00.000  phone     idle screen closed"}) {
        const size_t found = timeline.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << timeline;
        at = found;
    }
    EXPECT_EQ(timeline.find("fault"), std::string::npos) << timeline;
    // Unloading prints "image released", so its absence shows the close at 08:25 left Quillet
    // loaded.
    EXPECT_EQ(timeline.find("image released"), std::string::npos) << "Quillet is never unloaded";
    // Only the files' existence is checked, not what they show.
    for (const char *shot : {"idle.png", "window.png", "back.png"}) {
        EXPECT_TRUE(std::filesystem::exists(options.out / "screenshots" / shot)) << shot;
    }
}

}  // namespace
}  // namespace phone::testing
