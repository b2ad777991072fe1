// A scenario's [[expect]] tables, checked as a user meets them: `phone run`
// with Lumbrado, its summary's failure lines read word for word, the golden
// screens it compares and writes, and the scenarios it refuses.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "command_line.h"
#include "modules/painter_cases.h"
#include "modules/prober_cases.h"
#include "report/rgb_image.h"
#include "run/run.h"
#include "support/refused_scenario.h"
#include "commands/test_command.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// Lumbrado polls at main and every 10 000 ticks; while music plays each
// poll flashes the keypad and display lights for 10 ticks, and the next
// poll is 10 000 ticks after the lights go off. Music from 08:02 to 08:04
// gives flashes at ticks 30 000, 40 010 and 50 020.
constexpr const char *kHead = R"(start = 2026-12-12T08:00:00
duration = "10m"
modules = ["Lumbrado"]
)";

constexpr const char *kKnownDay = R"(
[[timeline]]
at = 08:02:00
event = "music"
playing = true

[[timeline]]
at = 08:04:00
event = "music"
playing = false
)";

// The music later and longer (flashes at 70 000 to 110 000), and
// Lumbrado's settings file removed at the end.
constexpr const char *kChangedDay = R"(
[[timeline]]
at = 08:05:00
event = "music"
playing = true

[[timeline]]
at = 08:09:00
event = "music"
playing = false

[[timeline]]
at = 08:09:30
event = "file"
path = '4:\DAze\etc\Lumbrado.bcfg'
action = "remove"
)";

struct Form {
    const char *name;
    const char *expect;   // the [[expect]] table
    const char *failure;  // the changed day's failure line, after "s.toml:LINE: expected "
};

// The line of the [[expect]] table after the head's three lines, a day
// and a blank line.
int ExpectLine(std::string_view day) { return static_cast<int>(std::count(day.begin(), day.end(), '\n')) + 5; }

const Form kForms[] = {
    {"EventAtATick", "kind = \"light\"\nunit = \"keypad\"\nlevel = 100\nat = 30000\n",
     "at least 1 \"light\" with level = 100, unit = \"keypad\" at 08:02:18.888; saw 0; nearest: 08:05:24.074 "
     "Lumbrado light level=100 unit=\"keypad\", 08:05:24.074 Lumbrado light level=100 unit=\"display\""},
    {"ExactCountWithin", "kind = \"light\"\nmodule = \"lumbrado\"\nunit = \"keypad\"\nlevel = 100\n"
                         "within = [08:02:00, 08:04:00]\ncount = 3\n",
     "exactly 3 \"light\" from Lumbrado with level = 100, unit = \"keypad\" within 08:02:00.000..08:04:00.000; saw 0; "
     "nearest: 08:05:24.074 Lumbrado light level=100 unit=\"keypad\", 08:05:24.074 Lumbrado light level=100 "
     "unit=\"display\""},
    {"CountRange", "kind = \"light\"\nlevel = { min = 1 }\ncount = { min = 5, max = 7 }\n",
     "5 to 7 \"light\" with level >= 1 in the run; saw 10: 08:05:24.074 Lumbrado light level=100, 08:05:24.074 "
     "Lumbrado light level=100, 08:06:10.416 Lumbrado light level=100"},
    {"Never", "kind = \"light\"\nwithin = [08:04:01, 08:10:00]\nnever = true\n",
     "no \"light\" within 08:04:01.000..08:10:00.000; saw 20: 08:05:24.074 Lumbrado light \"keypad light 100\", "
     "08:05:24.074 Lumbrado light \"display light 100\", 08:05:24.120 Lumbrado light \"keypad light 0\""},
    {"WordingPattern", "kind = \"music\"\ntext = \"music play*\"\nat = 08:02:00\n",
     "at least 1 \"music\" with text like \"music play*\" at 08:02:00.000; saw 0; nearest: 08:05:00.000 phone music "
     "\"music playing\""},
    {"Flag", "kind = \"music\"\nplaying = false\nat = 08:04:00\n",
     "at least 1 \"music\" with playing = false at 08:04:00.000; saw 0; nearest: 08:05:00.000 phone music "
     "playing=true"},
    {"EventTable", "event = { kind = \"light\", unit = \"display\" }\nwithin = [08:02:00, 08:04:00]\ncount = { min = 3 }\n",
     "at least 3 \"light\" with unit = \"display\" within 08:02:00.000..08:04:00.000; saw 0; nearest: 08:05:24.074 "
     "Lumbrado light unit=\"keypad\", 08:05:24.074 Lumbrado light unit=\"display\""},
    // The window's edges belong to it: the first and the last of the
    // three flashes lie on them.
    {"WindowEdges", "kind = \"light\"\nunit = \"keypad\"\nlevel = 100\nwithin = [30000, 50020]\ncount = 3\n",
     "exactly 3 \"light\" with level = 100, unit = \"keypad\" within 08:02:18.888..08:03:51.574; saw 0; nearest: "
     "08:05:24.074 Lumbrado light level=100 unit=\"keypad\", 08:05:24.074 Lumbrado light level=100 unit=\"display\""},
    {"Budget", "budget = { module = \"Lumbrado\", entry = \"Check\", per_call_max = 36 }\n",
     "Lumbrado Check at most 36 instructions per call; 12 calls, 37.0 instructions per call"},
    {"FileSize", "file = { path = '4:\\DAze\\etc\\Lumbrado.bcfg', size = 672 }\n",
     "file 4:\\DAze\\etc\\Lumbrado.bcfg of 672 bytes at the end; no such file"},
};

class ExpectForms : public PhoneTest, public ::testing::WithParamInterface<Form> {
 protected:
    // Runs the day with the form's [[expect]] table; the summary's lines.
    int run(const char *day, std::string &summary) {
        const fs::path file = root / "scenario" / "s.toml";
        fs::create_directories(file.parent_path());
        std::ofstream(file) << kHead << day << "\n[[expect]]\n" << GetParam().expect;
        std::ostringstream out, err;
        const int status = PhoneMain({"run", file.string(), "--out", (root / "out").string(), "--quiet"}, out, err);
        summary = out.str() + err.str();
        return status;
    }
};

TEST_P(ExpectForms, PassesOnTheKnownDayAndFailsOnTheChangedOne) {
    std::string summary;
    ASSERT_EQ(run(kKnownDay, summary), kExitOk) << summary;
    EXPECT_NE(summary.find("Expectations: 1 passed, 0 failed\n"), std::string::npos) << summary;

    ASSERT_EQ(run(kChangedDay, summary), kExitExpectationFailed) << summary;
    // The scenario named as the user gave it.
    const std::string line = fmt::format("\n  {}:{}: expected {}\n", (root / "scenario" / "s.toml").string(),
                                         ExpectLine(kChangedDay), GetParam().failure);
    EXPECT_NE(summary.find("Expectations: 0 passed, 1 failed" + line), std::string::npos)
        << "the summary should end with" << line << "but is:\n" << summary;
}

INSTANTIATE_TEST_SUITE_P(Forms, ExpectForms, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form> &info) { return std::string(info.param.name); });

// The golden screens: Lumbrado's day leaves the wallpaper alone, so one
// pixel changed in the golden picture is the one difference.
class GoldenScreen : public PhoneTest {
 protected:
    void SetUp() override {
        PhoneTest::SetUp();
        scenario = root / "scenario" / "s.toml";
        golden = root / "scenario" / "golden" / "idle.png";
        fs::create_directories(scenario.parent_path());
        std::ofstream(scenario) << kHead << kKnownDay
                                << "\n[[expect]]\nscreen = \"golden/idle.png\"\nat = 08:05:00\nregion = [10, 20, 40, 30]\n";
    }
    int run(bool update = false) {
        std::vector<std::string> args = {"run", scenario.string(), "--out", (root / "out").string(), "--quiet"};
        if (update) args.emplace_back("--update-golden");
        std::ostringstream out, err;
        const int status = PhoneMain(args, out, err);
        summary = out.str() + err.str();
        return status;
    }
    fs::path scenario, golden;
    std::string summary;
};

TEST_F(GoldenScreen, MatchesOneMadeByUpdateGoldenAndMarksTheOnePixelThatDiffers) {
    ASSERT_EQ(run(true), kExitOk) << summary;
    RgbImage picture;
    ASSERT_TRUE(ReadPng(golden, picture));
    EXPECT_EQ(picture.width, 40);
    EXPECT_EQ(picture.height, 30);
    ASSERT_EQ(run(), kExitOk) << summary;

    const Rgb shown = picture.at(7, 5);
    picture.set(7, 5, {static_cast<uint8_t>(shown.r ^ 0xFF), shown.g, shown.b});
    WritePng(picture, golden);
    ASSERT_EQ(run(), kExitExpectationFailed) << summary;
    EXPECT_NE(summary.find("s.toml:15: expected [10, 20, 40, 30] of the screen at 08:05:00.000 as golden/idle.png; 1 "
                           "pixels differ, the first at (17, 25): "),
              std::string::npos)
        << summary;
    RgbImage actual, diff;
    ASSERT_TRUE(ReadPng(root / "out" / "screen-15-actual.png", actual));
    ASSERT_TRUE(ReadPng(root / "out" / "screen-15-diff.png", diff));
    EXPECT_EQ(actual.at(7, 5), shown);
    int marked = 0;
    for (int y = 0; y < diff.height; ++y) {
        for (int x = 0; x < diff.width; ++x) marked += diff.at(x, y) == Rgb{255, 0, 0};
    }
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(diff.at(7, 5), (Rgb{255, 0, 0}));

    // --update-golden puts the screen back into the golden picture.
    ASSERT_EQ(run(true), kExitOk) << summary;
    ASSERT_TRUE(ReadPng(golden, picture));
    EXPECT_EQ(picture.at(7, 5), shown);
}

// Golden pictures drawn here, not by a run: Painter puts a 4 x 3 picture
// object at (20, 30) whose top row starts with two red pixels (0xF800)
// and whose middle row holds two green ones (0x07E0) from its second
// column; the rest of it is transparent. Each golden names where those
// pixels must be; one placed a pixel off sees the background instead.
TEST_F(PhoneTest, GoldenPicturesMadeByHandMatchOnlyWhereThePaintingIs) {
    write_settings(4, "Painter", {{"case", painter::kPictureObject}, {"x1", 20}, {"y1", 30}});
    fs::copy(drive(4), root / "drive4", fs::copy_options::recursive);
    fs::create_directories(root / "scenario");
    WritePng(RgbImage(2, 1, {255, 0, 0}), root / "scenario" / "red.png");
    WritePng(RgbImage(2, 1, {0, 255, 0}), root / "scenario" / "green.png");
    auto run = [&](int red_x, int green_y) {
        std::ofstream(root / "scenario" / "s.toml")
            << "start = 2026-12-12T08:00:00\nduration = \"1m\"\nmodules = [\"" << TestModuleFile("Painter").string()
            << "\"]\n[drives]\n\"4\" = \"../drive4\"\n"
            << fmt::format("[[expect]]\nscreen = \"red.png\"\nat = \"30s\"\nregion = [{}, 30, 2, 1]\n\n", red_x)
            << fmt::format("[[expect]]\nscreen = \"green.png\"\nat = \"30s\"\nregion = [21, {}, 2, 1]\n", green_y);
        std::ostringstream out, err;
        const int status =
            PhoneMain({"run", (root / "scenario" / "s.toml").string(), "--out", (root / "out").string(), "--quiet"}, out, err);
        return std::pair(status, out.str() + err.str());
    };
    const auto [placed, said] = run(20, 31);
    EXPECT_EQ(placed, kExitOk) << said;
    EXPECT_NE(said.find("Expectations: 2 passed, 0 failed"), std::string::npos) << said;
    for (const auto &[red_x, green_y] : {std::pair(21, 31), std::pair(20, 30), std::pair(19, 32)}) {
        const auto [status, text] = run(red_x, green_y);
        EXPECT_EQ(status, kExitExpectationFailed) << red_x << ", " << green_y << ": " << text;
    }
}

TEST_F(GoldenScreen, MissingOrWrongSizedGoldenIsBadInputNamingTheLine) {
    ASSERT_EQ(run(), kExitBadInput);
    EXPECT_EQ(summary, scenario.string() + ":15: no golden picture " + golden.string() +
                           "; --update-golden makes it from the run\n");
    EXPECT_FALSE(fs::exists(root / "out"));

    fs::create_directories(golden.parent_path());
    WritePng(RgbImage(41, 30, {}), golden);
    ASSERT_EQ(run(), kExitBadInput);
    EXPECT_EQ(summary, scenario.string() + ":15: golden picture " + golden.string() +
                           " is 41x30; the screen region is 40x30\n");
}

// phone test runs each scenario in a phone of its own and sums them up.
TEST_F(GoldenScreen, PhoneTestSaysWhichPassedAndWhichFailed) {
    ASSERT_EQ(run(true), kExitOk) << summary;
    std::ofstream(root / "scenario" / "later.toml") << kHead << kChangedDay
                                                    << "\n[[expect]]\nkind = \"music\"\nplaying = false\nat = 08:04:00\n";
    std::ofstream(root / "scenario" / "notes.toml") << "# a TOML file with no expectations is no test\n";
    TestOptions options;
    options.paths = {root / "scenario"};
    options.out = root / "test-out";
    options.jobs = 2;
    std::ostringstream out, err;
    EXPECT_EQ(phone::Test(options, out, err), kExitBadInput);
    const std::string later = (root / "scenario" / "later.toml").string();
    EXPECT_EQ(out.str(), "FAILED   " + later + ": 1 of 1 expectations failed\n  " + later +
                             ":21: expected at least 1 \"music\" with playing = false at 08:04:00.000; saw 0; nearest: "
                             "08:05:00.000 phone music playing=true\n"
                             "passed   " + scenario.string() + ": 1 expectation\n1 passed, 1 failed\n");
    EXPECT_EQ(err.str(), "");
    // Each run's outputs in a folder of its own, named after the scenario
    // (its path from here, or its name when it lies elsewhere).
    EXPECT_TRUE(fs::exists(options.out / "later" / "trace.jsonl"));
    EXPECT_TRUE(fs::exists(options.out / "s" / "report.html"));
}

TEST_F(GoldenScreen, PhoneTestRefusesWhatItCannotRunOrWriteBeforeAnyRun) {
    TestOptions options;
    options.paths = {scenario};
    options.out = root / "test-out";
    const struct {
        fs::path junit;
        std::string err;
    } cases[] = {
        {root / "none" / "j.xml", "--junit " + (root / "none" / "j.xml").string() + ": no folder " +
                                      (root / "none").string() + " to write the JUnit XML in\n"},
        {root, "--junit " + root.string() + ": is a folder, not a file for the JUnit XML\n"},
        // The golden picture is missing: the scenario's own line.
        {root / "j.xml", scenario.string() + ":15: no golden picture " + golden.string() +
                             "; --update-golden makes it from the run\n"},
    };
    for (const auto &c : cases) {
        options.junit = c.junit;
        std::ostringstream out, err;
        EXPECT_EQ(phone::Test(options, out, err), kExitBadInput);
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(out.str(), "");
        EXPECT_FALSE(fs::exists(options.out));
    }
}

// A module that faults fails its scenario under phone test, unless the
// scenario allows it; phone run exits 3 either way.
class FaultingScenario : public PhoneTest {
 protected:
    void write(const fs::path &file, const char *expect) {
        std::ofstream(file) << "start = 2026-12-12T08:00:00\nduration = \"5m\"\nmodules = [\""
                            << TestModuleFile("Prober").string() << "\"]\n[drives]\n\"4\" = \"../drive4\"\n"
                            << expect;
    }
};

TEST_F(FaultingScenario, FaultsUnlessTheScenarioAllowsIt) {
    // Prober faults in main on a service the firmware does not have.
    write_settings(4, "Prober", {{"case", prober::kUnknownService}});
    fs::copy(drive(4), root / "drive4", fs::copy_options::recursive);
    fs::create_directories(root / "faults");
    write(root / "faults" / "a.toml", "[[expect]]\nkind = \"load\"\n");
    write(root / "faults" / "b.toml", "[[expect]]\nno_fault = false\n\n[[expect]]\nkind = \"fault\"\ncount = 1\n");
    TestOptions options;
    options.paths = {root / "faults"};
    options.out = root / "test-out";
    std::ostringstream out, err;
    EXPECT_EQ(phone::Test(options, out, err), kExitBadInput);
    const std::string a = (root / "faults" / "a.toml").string(), b = (root / "faults" / "b.toml").string();
    EXPECT_TRUE(out.str().starts_with("FAULTED  " + a + ": a module faulted\n  ")) << out.str();
    EXPECT_NE(out.str().find("\npassed   " + b + ": 1 expectation\n1 passed, 1 failed\n"), std::string::npos)
        << out.str();
}

// Tables refused as they are read.
INSTANTIATE_TEST_SUITE_P(
    Expectations, RefusedScenarios,
    ::testing::ValuesIn(AfterHead(
        kHead,
        {
            {"UnknownKey", "[[expect]]\nkind = \"light\"\nwihtin = [08:00:00, 08:01:00]\n", 6,
             "unknown key \"wihtin\" in an expectation; did you mean \"within\"?", true},
            {"FieldTheKindLacks", "[[expect]]\nkind = \"light\"\npower = 50\n", 6,
             "a \"light\" event has no field \"power\" (its fields: unit, level, text)", true},
            {"UnknownKind", "[[expect]]\nkind = \"lihgt\"\n", 5, "did you mean \"light\"?"},
            {"ModuleNotLoaded", "[[expect]]\nkind = \"light\"\nmodule = \"Quillet\"\n", 6,
             "the scenario loads no module \"Quillet\" (it loads Lumbrado, phone)", true},
            {"TwoThings", "[[expect]]\nkind = \"light\"\nno_fault = true\n", 4,
             "an expectation expects one thing"},
            {"NeverWithCount", "[[expect]]\nkind = \"light\"\ncount = 2\nnever = true\n", 7,
             "an expectation takes \"count\" or \"never\", not both", true},
            {"WithinBackwards", "[[expect]]\nkind = \"light\"\nwithin = [08:05:00, 08:01:00]\n", 6,
             "\"within\" must run from the earlier time to the later", true},
            {"AfterTheEnd", "[[expect]]\nkind = \"light\"\nat = 09:00:00\n", 6,
             "this time lies after the end of the scenario", true},
            {"WindowEndsAfterTheEnd", "[[expect]]\nkind = \"light\"\nwithin = [\"1m\", \"20m\"]\ncount = 0\n", 6,
             "this window ends after the end of the scenario", true},
            {"WindowStartsAfterTheEnd", "[[expect]]\nkind = \"light\"\nwithin = [\"11m\", \"20m\"]\n", 6,
             "this window starts after the end of the scenario", true},
            {"QuotedClockTime", "[[expect]]\nkind = \"light\"\nat = \"08:05:00\"\n", 6,
             "this time lies after the end of the scenario; \"08:05:00\" is read as a span of 8h05m from the start; "
             "a time of day is written without quotes: 08:05:00", true},
            {"ListField", "[[expect]]\nkind = \"cpu_load\"\nload = 5\n", 6,
             "\"load\" of a \"cpu_load\" event is a list of numbers, which an expectation cannot match", true},
            {"RegionOffScreen", "[[expect]]\nscreen = \"g.png\"\nat = \"1m\"\nregion = [0, 0, 200, 10]\n", 7,
             "a region's width must lie in 1..132, not 200", true},
            {"NothingExpected", "[[expect]]\nat = \"1m\"\n", 4, "an expectation needs one of"},
        })),
    RefusedScenarioName);

}  // namespace
}  // namespace phone::testing
