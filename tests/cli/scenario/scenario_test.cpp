// Scenario files: a bad one is refused with one line naming the file, the
// line and the fault, before anything runs.
#include <fstream>
#include <sstream>

#include "run/run.h"
#include "scenario/scenario.h"
#include "support/refused_scenario.h"

namespace phone::testing {
namespace {

// A minimal header that reads cleanly: a start with no time zone offset (an offset or a Z is
// refused below), a one-hour duration and one module that exists. The tests below append tables to
// it, so it must stay complete on its own and end with a newline.
const char kGoodHead[] = "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = [\"Lumbrado\"]\n";

INSTANTIATE_TEST_SUITE_P(
    Scenario, RefusedScenarios,
    ::testing::Values(
        RefusedScenario{"NotToml", "start = [", 1, ""},
        RefusedScenario{"UnknownKey", "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\ncolour = 1\n", 4,
                        "unknown key \"colour\""},
        RefusedScenario{"MissingStart", "duration = \"1h\"\nmodules = []\n", 1, "needs \"start\""},
        RefusedScenario{"StartNotADate", "start = \"tomorrow\"\nduration = \"1h\"\nmodules = []\n", 1, "\"start\" must be"},
        RefusedScenario{"StartWithAnOffset", "duration = \"1h\"\nstart = 2026-12-12T08:00:00+05:00\nmodules = []\n", 2,
                        "\"start\" has a time zone offset"},
        RefusedScenario{"StartInUtc", "start = 2026-12-12T08:00:00Z\nduration = \"1h\"\nmodules = []\n", 1,
                        "\"start\" has a time zone offset"},
        RefusedScenario{"BadDuration", "start = 2026-12-12T08:00:00\nduration = \"1 hour\"\nmodules = []\n", 2,
                        "not a time span"},
        RefusedScenario{"DurationWrongType", "start = 2026-12-12T08:00:00\nduration = true\nmodules = []\n", 2,
                        "must be a time span"},
        RefusedScenario{"MissingModuleFile", "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = [\"Nobody\"]\n", 3,
                        "no module \"Nobody\" (there are "},
        RefusedScenario{"MissingDriveFolder", "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[drives]\n\"0\" = \"nowhere\"\n",
                        5, "no folder"},
        RefusedScenario{"NoSuchDrive", "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[drives]\n\"7\" = false\n", 5,
                        "not \"7\""},
        RefusedScenario{"UnknownEvent",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\nevent = \"party\"\n",
                        6, "event \"party\" is none of screenshot, music, battery"},
        RefusedScenario{"EventKeyWrongType",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\nevent = \"music\"\nplaying = \"yes\"\n",
                        7, "\"playing\" must be true or false"},
        RefusedScenario{"EventUnknownKey",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\nevent = \"music\"\nplaying = true\nvolume = 3\n",
                        8, "unknown key \"volume\""},
        RefusedScenario{"EventAfterTheEnd",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"2h\"\nevent = \"music\"\nplaying = true\n",
                        4, "after the end"},
        RefusedScenario{"EventAtAQuotedClockTime",
                        "start = 2026-12-12T08:00:00\nduration = \"5m\"\nmodules = []\n[[timeline]]\nat = \"08:30\"\nevent = \"music\"\nplaying = true\n",
                        4, "this event lies after the end of the scenario; \"08:30\" is read as a span of 8m30s "
                           "from the start; a time of day is written without quotes: 08:30:00", true},
        RefusedScenario{"CpuPatternThePhoneLacks",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\nevent = \"cpu\"\npattern = \"busy\"\n",
                        7, "cpu pattern \"busy\" is none of walk"},
        RefusedScenario{"CpuPatternSeedNotANumber",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\nevent = \"cpu\"\npattern = \"walk\"\nseed = \"seven\"\n",
                        8, "\"seed\" must be a whole number"},
        RefusedScenario{"CpuPatternNegativeSeed",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\nevent = \"cpu\"\npattern = \"walk\"\nseed = -3\n",
                        8, "\"seed\" must lie in 0.."},
        RefusedScenario{"CpuPatternMeanAboveAHundred",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\nevent = \"cpu\"\npattern = \"walk\"\nmean = 150\n",
                        8, "\"mean\" must lie in 0..100, not 150"},
        RefusedScenario{"CpuPatternWithALoad",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\nevent = \"cpu\"\npattern = \"walk\"\nload = 30\n",
                        8, "takes no \"load\""},
        RefusedScenario{"CpuSeedWithoutAPattern",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\nevent = \"cpu\"\nload = 30\nclock = 52\nseed = 4\n",
                        9, "\"seed\" belongs to a cpu \"pattern\""},
        RefusedScenario{"CpuWithNeitherLoadNorPattern",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\nevent = \"cpu\"\n",
                        4, "needs \"load\" and \"clock\", or a \"pattern\""},
        // Spans longer than 366 days, or so long they would wrap round.
        RefusedScenario{"DurationWrapsRound",
                        "start = 2026-12-12T08:00:00\nduration = \"4162339211162065d\"\nmodules = []\n", 2,
                        "of at most 366 days"},
        RefusedScenario{"DurationPastTheLongest", "start = 2026-12-12T08:00:00\nduration = \"367d\"\nmodules = []\n", 2,
                        "of at most 366 days"},
        RefusedScenario{"DurationPartsAddUpPastTheLongest",
                        "start = 2026-12-12T08:00:00\nduration = \"366d1s\"\nmodules = []\n", 2, "of at most 366 days"},
        RefusedScenario{"DurationHoursPastTheLongest",
                        "start = 2026-12-12T08:00:00\nduration = \"8785:00:00\"\nmodules = []\n", 2, "of at most 366 days"},
        RefusedScenario{"DurationTicksPastTheLongest",
                        "start = 2026-12-12T08:00:00\nduration = 9223372036854775807\nmodules = []\n", 2,
                        "must lie in 0..6830438400"},
        RefusedScenario{"TimelineAtWrapsRound",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\n"
                        "at = \"85401592933508m\"\nevent = \"music\"\nplaying = true\n",
                        5, "of at most 366 days"},
        RefusedScenario{"RampOverPastTheLongest",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\n"
                        "event = \"battery\"\nlevel = 50\nto = 0\nover = \"99999999999999999h\"\n",
                        9, "of at most 366 days"},
        // Text quoted from the file keeps the message on one line.
        RefusedScenario{"ModuleNameWithALineBreak", "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = [\"Lum\\nbra\\u0001do\"]\n",
                        3, "no module \"Lum\\nbra\\x01do\"; did you mean \"Lumbrado\"?"},
        RefusedScenario{"ParseErrorQuotingALineBreak",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\nevent = \"music\"\nplaying = tru\n",
                        7, "saw 'tru\\n'"},
        RefusedScenario{"NoSuchFile", nullptr, 0, "no such scenario file"}),
    RefusedScenarioName);

// A name typed with a slip gets the name that was probably meant; one far
// from every name lists them where they are few.
INSTANTIATE_TEST_SUITE_P(
    NearMisses, RefusedScenarios,
    ::testing::Values(
        RefusedScenario{"ScenarioKey", "start = 2026-12-12T08:00:00\nduraton = \"1h\"\nmodules = []\n", 2,
                        "unknown key \"duraton\" in the scenario; did you mean \"duration\"?"},
        RefusedScenario{"ModuleName", "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = [\"Lumbrdo\"]\n", 3,
                        "no module \"Lumbrdo\"; did you mean \"Lumbrado\"?"},
        RefusedScenario{"EventKind", "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\n"
                                     "event = \"scrennshot\"\n",
                        6, "did you mean \"screenshot\"?"},
        RefusedScenario{"EventKey", "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\n"
                                    "event = \"music\"\nplayin = true\n",
                        7, "unknown key \"playin\" for a music event; did you mean \"playing\"?"},
        RefusedScenario{"ChargerState", "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n[[timeline]]\nat = \"1m\"\n"
                                        "event = \"charger\"\nstate = \"chargng\"\n",
                        7, "charger state \"chargng\" is none of none, charging, full; did you mean \"charging\"?"},
        RefusedScenario{"SettingsLabel", "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = [\"Lumbrado\"]\n[[timeline]]\n"
                                         "at = \"1m\"\nevent = \"settings\"\nmodule = \"Lumbrado\"\nvalues = { vibr = \"on\" }\n",
                        8, "Lumbrado has no setting \"vibr\"; did you mean \"vibra\"?"},
        RefusedScenario{"SettingsChoice", "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = [\"Lumbrado\"]\n[[timeline]]\n"
                                          "at = \"1m\"\nevent = \"settings\"\nmodule = \"Lumbrado\"\nvalues = { work = \"any\" }\n",
                        8, "\"work\": \"any\" is none of its choices (0 1, 1 2, 2 all)"},
        RefusedScenario{"SettingsTextTooLong",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = [\"Sornevak\"]\n[[timeline]]\nat = \"1m\"\n"
                        "event = \"settings\"\nmodule = \"Sornevak\"\nvalues = { \"#0\" = \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                        "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\" }\n",
                        8, "\"Путь к звукам\": \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                           "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\" is 128 bytes, more than its 127"},
        RefusedScenario{"SettingsOfAModuleNotLoaded",
                        "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = [\"Lumbrado\"]\n[[timeline]]\nat = \"1m\"\n"
                        "event = \"settings\"\nmodule = \"Quillet\"\nvalues = { \"Draw Mode\" = 1 }\n",
                        7, "settings: the scenario loads no module \"Quillet\" (it loads Lumbrado)"}),
    RefusedScenarioName);

// Names are matched without regard to case: modules, event kinds, choices
// of the scenario's own keys, settings labels and their choices.
TEST_F(PhoneTest, NamesMatchInAnyCase) {
    // The scenario maps drive 4 to this folder. It must exist beforehand, because a drive mapped
    // to a missing folder is refused, as MissingDriveFolder shows.
    std::filesystem::create_directories(root / "drive4");
    // Every kind of name is written here in a case different from the module's own spelling: the
    // module, the event kinds, the drive mode, the settings labels and the choice "ON".
    const auto file = root / "cases.toml";
    std::ofstream(file) << "start = 2026-12-12T08:00:00\nduration = \"2m\"\nmodules = [\"LUMBRADO\"]\n"
                           "[drives]\n\"4\" = { folder = \"drive4\", mode = \"Writable\" }\n"
                           "[[timeline]]\nat = 0\nevent = \"Settings\"\nmodule = \"lumbrado\"\n"
                           "values = { VIBRA = \"ON\", Light = 55 }\n"
                           "[[timeline]]\nat = \"1m\"\nevent = \"CHARGER\"\nstate = \"Charging\"\n";
    // Reading resolves "LUMBRADO" to the module file with its own spelling, Lumbrado.elf, which
    // the next two lines check; a miss would throw before the run.
    const Scenario scenario = ReadScenario(file);
    ASSERT_EQ(scenario.modules.size(), 1u);
    EXPECT_EQ(scenario.modules[0].filename(), "Lumbrado.elf");
    RunOptions options;
    options.out = root / "out";
    options.progress = false;
    options.report_wall_time = false;
    std::ostringstream printed;
    // RunScenario writes its lines to printed and returns an exit code; printed is streamed on
    // failure so a refused name shows up in the test log.
    ASSERT_EQ(RunScenario(scenario, options, printed), kExitOk) << printed.str();
    // The edit lands on drive 4, mapped Writable above, under DAze\etc. The labels and the choice
    // come back in the module's own lower case ("VIBRA" = "ON" prints as vibra "on"), so matching
    // maps each name to its stored spelling rather than keeping the file's.
    EXPECT_NE(printed.str().find("settings file 4:\\DAze\\etc\\Lumbrado.bcfg edited: light 55, vibra \"on\""),
              std::string::npos) << printed.str();
    EXPECT_NE(printed.str().find("Lumbrado  loaded Lumbrado.elf"), std::string::npos) << printed.str();
    EXPECT_NE(printed.str().find("charger charging"), std::string::npos) << printed.str();
}

TEST_F(PhoneTest, AScenarioFileTooLargeIsRefused) {
    const auto file = root / "large.toml";
    std::ofstream(file) << kGoodHead << std::string(kMaxScenarioFileSize, '#') << '\n';
    EXPECT_TRUE(ScenarioRefused(file, 0, "too large"));
}

// The folder's name ends in .toml, so the refusal cannot rest on the extension; the path's kind is
// checked before any read.
TEST_F(PhoneTest, FolderGivenAsScenarioIsRefused) {
    std::filesystem::create_directories(root / "day.toml");
    EXPECT_TRUE(ScenarioRefused(root / "day.toml", 0, "is a folder, not a scenario file"));
}

// ParseSpan turns a span into ticks, 216 to a second: "90s" gives 19440 and "500ms" gives 108. A
// bare number such as "2160" is taken as ticks already, and a two-part "02:30" is minutes and
// seconds, 150 seconds. Forms it refuses give nullopt rather than 0, so an empty text is not read
// as a zero span.
TEST(ScenarioSpans, ReadsTheFormsScenariosUse) {
    // kLongestSpan is 366 days: 366 × 86400 × 216 = 6830438400 ticks, which is why "6830438401" is
    // refused. "8784:00:00" is the same 366 days written as 366 × 24 hours.
    const std::pair<const char *, std::optional<uint64_t>> cases[] = {
        {"90s", 90 * 216},  {"10m", 600 * 216}, {"1h30m", 5400 * 216}, {"01:30:00", 5400 * 216},
        {"02:30", 150 * 216}, {"500ms", 108}, {"2160", 2160},       {"", std::nullopt},
        {"1 hour", std::nullopt}, {"10x", std::nullopt}, {"01:60:00", std::nullopt}, {"5s3", std::nullopt},
        // The longest span, 366 days, and just past it; none wraps round.
        {"366d", kLongestSpan}, {"8784:00:00", kLongestSpan}, {"366d5ms", std::nullopt}, {"6830438401", std::nullopt},
        {"4162339211162065d", std::nullopt}, {"99999999999999999999:00", std::nullopt},
        {"18446744073709551615:00", std::nullopt}, {"18446744073709551615", std::nullopt},
        {"99999999999999999999s", std::nullopt}, {"31622401:00", std::nullopt},
    };
    // The span text is streamed into each failure message, since the cases share one loop and
    // would otherwise be hard to tell apart.
    for (const auto &[text, ticks] : cases) EXPECT_EQ(ParseSpan(text), ticks) << text;
}

// DAze/etc is created empty in the scenario's drive 0 folder, so the module finds no settings file
// there and writes a new one, which the checks below then look for.
TEST_F(PhoneTest, ScenarioRunsTheTimelineOnCopiesOfItsDrives) {
    std::filesystem::create_directories(root / "scenario" / "drive0" / "DAze" / "etc");
    const auto file = root / "scenario" / "music.toml";
    // "drive0" is a relative path and resolves next to the scenario file, inside root/scenario.
    // "4" = false leaves drive 4 out of the run.
    std::ofstream(file) << kGoodHead
                        << "[drives]\n\"0\" = \"drive0\"\n\"4\" = false\n"
                           "[[timeline]]\nat = \"1m\"\nevent = \"music\"\nplaying = true\n";
    const Scenario scenario = ReadScenario(file);
    RunOptions options;
    options.out = root / "out";
    // A trace path is given so the trace can be read back below; the order of its opening lines is
    // part of what is checked.
    options.jsonl = root / "out" / "trace.jsonl";
    std::ostringstream printed;
    EXPECT_EQ(RunScenario(scenario, options, printed), kExitOk);
    // Drive 4 is absent, so the settings file goes to drive 0's working copy,
    // not to the scenario's own folder.
    EXPECT_NE(printed.str().find("settings file 0:\\DAze\\etc\\Lumbrado.bcfg created, 672 bytes"), std::string::npos);
    // The scenario's own drive folder must stay as it was: all writes go to the copy under the
    // output folder, so the same scenario can run again on unchanged inputs.
    EXPECT_FALSE(std::filesystem::exists(root / "scenario" / "drive0" / "DAze" / "etc" / "Lumbrado.bcfg"));
    EXPECT_TRUE(std::filesystem::exists(root / "out" / "drives" / "0" / "DAze" / "etc" / "Lumbrado.bcfg"));
    // One minute after the 08:00 start is tick 60 × 216 = 12960, printed beside the clock time
    // 08:01:00.000 with the phone as the source.
    EXPECT_NE(printed.str().find("12960  08:01:00.000  phone     music playing"), std::string::npos) << printed.str();
    // The trace opens with the run and the devices as it starts, then the module's load.
    std::ifstream jsonl(options.jsonl);
    // The first three lines are read in order, because the check is on their sequence: run, then
    // devices, then the module's load, all at tick 0.
    std::string run, devices, first;
    std::getline(jsonl, run);
    std::getline(jsonl, devices);
    std::getline(jsonl, first);
    // rfind(prefix, 0) == 0 tests only that the line starts with these fields in this order. Later
    // fields of the run line may vary without breaking the test, but the order of keys may not.
    EXPECT_EQ(run.rfind(R"({"tick":0,"time":"2026-12-12T08:00:00.000","module":"phone","kind":"run","scenario":"music.toml")", 0), 0u)
        << run;
    EXPECT_EQ(devices.rfind(R"({"tick":0,"time":"2026-12-12T08:00:00.000","module":"phone","kind":"devices")", 0), 0u)
        << devices;
    EXPECT_EQ(first.rfind(R"({"tick":0,"time":"2026-12-12T08:00:00.000","module":"Lumbrado","kind":"load")", 0), 0u)
        << first;
}

// Each run reads the scenario afresh and writes to its own folder and trace. The run's printed
// lines, its timeline.txt and its trace are joined into one string, so a difference in any of the
// three fails the comparison.
TEST_F(PhoneTest, SameScenarioGivesByteIdenticalOutput) {
    const auto file = root / "twice.toml";
    std::ofstream(file) << kGoodHead << "[[timeline]]\nat = \"30s\"\nevent = \"music\"\nplaying = true\n";
    // The output names differ between the two runs ("first" and "second"), so equality also
    // requires that none of the three texts holds the output folder's path or the trace's path.
    auto run = [&](const std::string &name) {
        RunOptions options;
        options.out = root / name;
        options.jsonl = root / (name + ".jsonl");
        std::ostringstream printed;
        EXPECT_EQ(RunScenario(ReadScenario(file), options, printed), kExitOk);
        std::ifstream timeline(options.out / "timeline.txt"), jsonl(options.jsonl);
        std::stringstream all;
        all << printed.str() << timeline.rdbuf() << jsonl.rdbuf();
        return all.str();
    };
    const std::string first = run("first");
    // This checks that the first run produced real events, so that the equality below cannot pass
    // on two empty or failed runs.
    EXPECT_NE(first.find("keypad light 100"), std::string::npos);
    EXPECT_EQ(first, run("second"));
}

// The folder holds a file that no run made. RunScenario must throw InputError rather than clear
// the folder or write into it.
TEST_F(PhoneTest, RunRefusesAnOutputFolderThatHoldsSomethingElse) {
    const auto file = root / "plain.toml";
    std::ofstream(file) << kGoodHead;
    std::filesystem::create_directories(root / "precious");
    std::ofstream(root / "precious" / "thesis.txt") << "years of work";
    RunOptions options;
    options.out = root / "precious";
    std::ostringstream printed;
    EXPECT_THROW(RunScenario(ReadScenario(file), options, printed), InputError);
    // The file must still exist after the throw, so the refusal happens before anything in the
    // folder is removed or overwritten.
    EXPECT_TRUE(std::filesystem::exists(root / "precious" / "thesis.txt"));
}

}  // namespace
}  // namespace phone::testing
