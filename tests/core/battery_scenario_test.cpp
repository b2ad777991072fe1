// Scenarios that drive the battery (level, ramps, charger, temperature, a
// call) and install files onto the drives, and the run's spoken track.
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "run/run.h"
#include "scenario/scenario.h"
#include "support/refused_scenario.h"

namespace phone::testing {
namespace {

using Texts = std::vector<std::string>;

// Every battery scenario starts from this head: one hour from 08:00 with no modules loaded. Tests
// append their own tables after it, and the refused cases below are built on the same head.
const char kHead[] = "start = 2026-12-12T08:00:00\nduration = \"1h\"\nmodules = []\n";

class BatteryScenario : public PhoneTest {
 protected:
    // Each call overwrites root/scenario/s.toml with the head followed by the body. Relative
    // install sources are looked for in this folder: "voice" and "one.txt" below live here, and
    // "from = \"s.toml\"" names the scenario file itself.
    std::filesystem::path scenario_file(const std::string &body, const std::string &head = kHead) {
        const auto file = root / "scenario" / "s.toml";
        // std::ofstream does not create folders, so the scenario folder must exist before the file
        // is written.
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << head << body;
        return file;
    }
    // Runs a scenario; returns its timeline lines of the phone's own events.
    Texts run(const std::string &body, const std::string &head = kHead, const std::string &out = "out") {
        RunOptions options;
        // Each run takes the output name as both its folder and its jsonl file under root. Giving
        // two runs different names lets their outputs sit side by side for comparison.
        options.out = root / out;
        options.jsonl = root / (out + ".jsonl");
        options.print_timeline = false;
        std::ostringstream printed;
        // Using EXPECT rather than ASSERT means a failed run still goes on to read the timeline.
        // That timeline may then be missing or short, so the line comparison fails as well.
        EXPECT_EQ(RunScenario(ReadScenario(scenario_file(body, head)), options, printed), kExitOk);
        std::ifstream timeline(options.out / "timeline.txt");
        Texts lines;
        for (std::string line; std::getline(timeline, line);) {
            // Only the phone's own rows are kept, identified by the "  phone  " column, and
            // screenshot rows are dropped. What remains is the events the tests list, in file
            // order.
            if (line.find("  phone  ") != std::string::npos && line.find("screenshot") == std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // The whole file is read as bytes. A file that cannot be opened reads as an empty string, so a
    // missing output shows up as a mismatch rather than a crash.
    static std::string Read(const std::filesystem::path &file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(BatteryScenario, EventsSetTheBatteryAndAreOnTheTimeline) {
    const Texts lines = run(
        "[[timeline]]\nat = \"1m\"\nevent = \"battery\"\nlevel = 20\n"
        "[[timeline]]\nat = \"2m\"\nevent = \"charger\"\nstate = \"charging\"\n"
        "[[timeline]]\nat = \"3m\"\nevent = \"charger\"\nstate = 3\n"
        "[[timeline]]\nat = \"4m\"\nevent = \"charger\"\nstate = \"none\"\n"
        "[[timeline]]\nat = \"5m\"\nevent = \"temperature\"\ncelsius = -5\n"
        "[[timeline]]\nat = \"6m\"\nevent = \"temperature\"\ncelsius = 21.44\n"
        "[[timeline]]\nat = \"7m\"\nevent = \"call\"\nbusy = true\n"
        "[[timeline]]\nat = \"8m\"\nevent = \"call\"\nbusy = false\n");
    // The first column is the tick: 60 s × 216 ticks per second gives 12960 per minute. The
    // numeric charger state 3 is printed as "full". Temperatures are printed to one decimal, so
    // 21.44 becomes 21.4.
    EXPECT_EQ(lines, (Texts{"     12960  08:01:00.000  phone     battery 20 %",
                            "     25920  08:02:00.000  phone     charger charging",
                            "     38880  08:03:00.000  phone     charger full",
                            "     51840  08:04:00.000  phone     charger none",
                            "     64800  08:05:00.000  phone     temperature -5.0 °C",
                            "     77760  08:06:00.000  phone     temperature 21.4 °C",
                            "     90720  08:07:00.000  phone     call started",
                            "    103680  08:08:00.000  phone     call ended"}));
}

// What the firmware variables hold after each event, as a module reads them.
TEST_F(PhoneTest, BatteryEventsReachTheFirmwareVariables) {
    Devices &devices = phone().devices();
    devices.set_charge_level(37);
    // The charger state is written to its firmware address as a plain 16-bit value, and reading it
    // back gives the same 2.
    devices.set_charger(2);
    // Temperature is given in tenths of a degree, so -55 is -5.5 °C. The sensor reading is 2715
    // plus the tenths: 2715 - 55 = 2660.
    devices.set_temperature_tenths(-55);
    devices.set_call(true);
    EXPECT_EQ(phone().memory().read16(devices.charge_level_address()), 37);
    EXPECT_EQ(phone().memory().read16(devices.charger_state_address()), 2);
    EXPECT_EQ(devices.sensor_reading(), 2715 - 55);
    EXPECT_TRUE(devices.busy());
}

// A ramp steps one per cent at a time, evenly, the last step at its end; a
// later level stops it.
TEST_F(BatteryScenario, RampStepsOnePerCentAndALaterLevelStopsIt) {
    // The first ramp, 20 → 17 over 30 s, takes three steps 10 s apart and ends at 08:01:30 (tick
    // 19440). The second, 50 → 60 over 10 m, steps once a minute, reaching 51 at 08:03. The level
    // 90 at 00:03:30 (the clock form of "at") stops that ramp, so 52 at 08:04 never appears.
    const Texts lines = run(
        "[[timeline]]\nat = \"1m\"\nevent = \"battery\"\nlevel = 20\nto = 17\nover = \"30s\"\n"
        "[[timeline]]\nat = \"2m\"\nevent = \"battery\"\nlevel = 50\nto = 60\nover = \"10m\"\n"
        "[[timeline]]\nat = \"00:03:30\"\nevent = \"battery\"\nlevel = 90\n");
    EXPECT_EQ(lines, (Texts{"     12960  08:01:00.000  phone     battery 20 %",
                            "     15120  08:01:10.000  phone     battery 19 %",
                            "     17280  08:01:20.000  phone     battery 18 %",
                            "     19440  08:01:30.000  phone     battery 17 %",
                            "     25920  08:02:00.000  phone     battery 50 %",
                            "     38880  08:03:00.000  phone     battery 51 %",
                            "     45360  08:03:30.000  phone     battery 90 %"}));
}

INSTANTIATE_TEST_SUITE_P(
    BatteryEvents, RefusedScenarios,
    ::testing::ValuesIn(AfterHead(kHead, {
        RefusedScenario{"LevelAboveHundred", "[[timeline]]\nat = 0\nevent = \"battery\"\nlevel = 101\n", 7, "0..100"},
        RefusedScenario{"LevelMissing", "[[timeline]]\nat = 0\nevent = \"battery\"\n", 4, "needs \"level\""},
        RefusedScenario{"RampWithoutOver", "[[timeline]]\nat = 0\nevent = \"battery\"\nlevel = 10\nto = 5\n", 8,
                        "needs both \"to\" and \"over\""},
        RefusedScenario{"RampOverNotASpan", "[[timeline]]\nat = 0\nevent = \"battery\"\nlevel = 10\nto = 5\nover = \"a while\"\n",
                        9, "\"over\" must be a time span"},
        RefusedScenario{"ChargerName", "[[timeline]]\nat = 0\nevent = \"charger\"\nstate = \"plugged\"\n", 7,
                        "none of none, charging, full"},
        RefusedScenario{"ChargerState", "[[timeline]]\nat = 0\nevent = \"charger\"\nstate = 70000\n", 7, "0..65535"},
        RefusedScenario{"TemperatureText", "[[timeline]]\nat = 0\nevent = \"temperature\"\ncelsius = \"cold\"\n", 7,
                        "must be a number"},
        RefusedScenario{"TemperatureOutOfRange", "[[timeline]]\nat = 0\nevent = \"temperature\"\ncelsius = -300.0\n", 7,
                        "-100..150"},
        RefusedScenario{"TemperatureNotANumber", "[[timeline]]\nat = 0\nevent = \"temperature\"\ncelsius = nan\n", 7,
                        "-100..150"},
        RefusedScenario{"CallNotABoolean", "[[timeline]]\nat = 0\nevent = \"call\"\nbusy = 1\n", 7, "true or false"},
        RefusedScenario{"InstallNoSource", "[[install]]\nto = '0:\\x\\'\n", 4, "either \"from\""},
        RefusedScenario{"InstallBothSources", "[[install]]\nfrom = \"s.toml\"\npack = \"Sornevak\"\nto = '0:\\x\\'\n", 4,
                        "either \"from\""},
        RefusedScenario{"InstallMissingFile", "[[install]]\nfrom = \"nowhere.wav\"\nto = '0:\\x\\'\n", 5, "no file or folder"},
        RefusedScenario{"InstallUnknownPack", "[[install]]\npack = \"Nobody\"\nto = '0:\\x\\'\n", 5, "no pack \"Nobody\""},
        RefusedScenario{"InstallPackLeavesThePacks", "[[install]]\npack = \"../modules\"\nto = '0:\\x\\'\n", 5, "no pack"},
        RefusedScenario{"InstallNoSuchDrive", "[[install]]\nfrom = \"s.toml\"\nto = '7:\\x\\'\n", 6, "drive 0 or 4"},
        RefusedScenario{"InstallAbsentDrive", "[drives]\n\"4\" = false\n[[install]]\nfrom = \"s.toml\"\nto = '4:\\x\\'\n", 8,
                        "drive 4 is absent"},
        RefusedScenario{"InstallClimbsOut", "[[install]]\nfrom = \"s.toml\"\nto = '0:\\..\\x\\'\n", 6, "inside the drive"},
        RefusedScenario{"InstallFolderOntoAFile", "[[install]]\npack = \"Sornevak\"\nto = '0:\\x'\n", 6, "end \"0:\\x\" with a backslash"},
        RefusedScenario{"InstallUnknownKey", "[[install]]\nfrom = \"s.toml\"\nto = '0:\\x\\'\nmode = 1\n", 7,
                        "unknown key \"mode\""}})),
    RefusedScenarioName);

// Installs write into the run's output drives and leave the scenario folder untouched. A "to"
// ending in a backslash is a folder that keeps each file's name; one without a backslash is the
// file's new name.
TEST_F(BatteryScenario, InstallCopiesFilesFoldersAndPacksIntoTheWorkingDrives) {
    // The voice folder holds two files, one of them in a subfolder, so a folder install must copy
    // recursively.
    std::filesystem::create_directories(root / "scenario" / "voice" / "sub");
    std::ofstream(root / "scenario" / "voice" / "a.wav") << "a";
    std::ofstream(root / "scenario" / "voice" / "sub" / "b.wav") << "b";
    std::ofstream(root / "scenario" / "one.txt") << "one";
    const Texts lines = run(
        "[[install]]\nfrom = \"voice\"\nto = '0:\\Voice\\'\n"
        "[[install]]\nfrom = \"one.txt\"\nto = '4:\\Deep\\Er\\'\n"
        "[[install]]\nfrom = \"one.txt\"\nto = '4:\\renamed.txt'\n"
        "[[install]]\npack = \"Sornevak\"\nto = '0:\\DAze\\sndElfs\\Sornevak\\'\n");
    const auto drives = root / "out" / "drives";
    EXPECT_EQ(Read(drives / "0" / "Voice" / "sub" / "b.wav"), "b");
    EXPECT_EQ(Read(drives / "4" / "Deep" / "Er" / "one.txt"), "one");
    EXPECT_EQ(Read(drives / "4" / "renamed.txt"), "one");
    EXPECT_EQ(Read(drives / "0" / "DAze" / "sndElfs" / "Sornevak" / "Sornevak.png"),
              Read(PacksFolder() / "Sornevak" / "Sornevak.png"));
    // Level prompts are spot-checked at both ends and in the middle of 0..100.
    for (int level : {0, 5, 100}) {
        EXPECT_TRUE(std::filesystem::exists(drives / "0" / "DAze" / "sndElfs" / "Sornevak" / fmt::format("{}.wav", level)));
    }
    // Every install is logged at tick 0, before the run starts. Files are counted through
    // subfolders, so voice counts as 2. The pack's 109 matches the 108 prompts checked in
    // SornevakPack plus Sornevak.png.
    EXPECT_EQ(lines, (Texts{"         0  08:00:00.000  phone     installed 2 files from voice to 0:\\Voice\\",
                            "         0  08:00:00.000  phone     installed 1 file from one.txt to 4:\\Deep\\Er\\",
                            "         0  08:00:00.000  phone     installed 1 file from one.txt to 4:\\renamed.txt",
                            "         0  08:00:00.000  phone     installed 109 files from pack Sornevak to "
                            "0:\\DAze\\sndElfs\\Sornevak\\"}));
    // Only out/drives may receive copies; the pack's folder path must not appear beside the
    // scenario.
    EXPECT_FALSE(std::filesystem::exists(root / "scenario" / "DAze")) << "the scenario's own folders stay as they were";
}

// Every prompt in the pack has a header the module can measure: the RIFF
// size at byte 4 is the file's length less 8, the "fmt " chunk follows the
// RIFF header, and the byte rate at byte 28 is the format's.
TEST(SornevakPack, EveryPromptHasAMeasurableHeader) {
    // Seven word prompts plus one prompt per level from 0 to 100 make 108 files.
    std::vector<std::string> names = {"found", "out", "full", "up", "down", "percent", "temp"};
    for (int level = 0; level <= 100; ++level) names.push_back(std::to_string(level));
    for (const std::string &name : names) {
        const auto file = PacksFolder() / "Sornevak" / (name + ".wav");
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        // 44 bytes is the smallest header holding every field read below. Using ASSERT stops the
        // case before memcpy could read past a short file.
        ASSERT_GE(bytes.size(), 44u) << file;
        uint32_t riff_size, byte_rate, sample_rate;
        uint16_t channels, bits;
        // Header fields are read at fixed offsets: RIFF size at 4, channels at 22, sample rate at
        // 24, byte rate at 28 and bits per sample at 34.
        std::memcpy(&riff_size, bytes.data() + 4, 4);
        std::memcpy(&channels, bytes.data() + 22, 2);
        std::memcpy(&sample_rate, bytes.data() + 24, 4);
        std::memcpy(&byte_rate, bytes.data() + 28, 4);
        std::memcpy(&bits, bytes.data() + 34, 2);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF") << file;
        EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ") << file;
        EXPECT_EQ(riff_size, bytes.size() - 8) << file;
        // For example, 8000 Hz mono 16-bit gives 8000 × 1 × 16 / 8 = 16000 bytes a second.
        EXPECT_EQ(byte_rate, sample_rate * channels * bits / 8) << file;
        EXPECT_GT(byte_rate, 0u) << file;
    }
}

// A Sornevak morning from a scenario: the pack installed, the battery
// running down; the run's track holds what was said, audio.txt says where,
// and the trace's sound events carry the same track positions.
TEST_F(BatteryScenario, RunWritesTheSpokenTrackAndItsIndexTheSameEveryTime) {
    const std::string head = "start = 2026-12-12T08:00:00\nduration = \"20m\"\nmodules = [\"Sornevak\"]\n";
    // 22 → 9 over 13 m is thirteen one-minute steps: 21 at 08:01, 20 at 08:02, and so on down to
    // 10 at 08:12.
    const std::string body =
        "[[install]]\npack = \"Sornevak\"\nto = '0:\\DAze\\sndElfs\\Sornevak\\'\n"
        "[[timeline]]\nat = 0\nevent = \"battery\"\nlevel = 22\nto = 9\nover = \"13m\"\n";
    // The two runs take identical input into separate output names, so byte-equal outputs show the
    // run is deterministic.
    run(body, head, "first");
    run(body, head, "second");
    for (const char *name : {"audio.wav", "audio.txt"}) {
        EXPECT_EQ(Read(root / "first" / name), Read(root / "second" / name)) << name;
    }
    // 20 % at 08:02, 10 % at 08:12: two chains of three prompts.
    std::ifstream index(root / "first" / "audio.txt");
    Texts prompts;
    for (std::string line; std::getline(index, line);) {
        // Lines starting with '#' are skipped. Each remaining line keeps only the text after its
        // last backslash: the prompt's file name, followed by its comma-separated fields.
        if (!line.starts_with("#")) prompts.push_back(line.substr(line.rfind('\\') + 1));
    }
    ASSERT_EQ(prompts.size(), 6u);
    // The level prompt is second in each chain of three, so it sits at index 1 in the first chain
    // and index 4 in the second.
    EXPECT_EQ(prompts[1].substr(0, prompts[1].find(',')), "20.wav");
    EXPECT_EQ(prompts[4].substr(0, prompts[4].find(',')), "10.wav");

    // The trace lands at root/first.jsonl because run sets options.jsonl beside the output folder.
    std::ifstream jsonl(root / "first.jsonl");
    size_t with_track = 0;
    for (std::string line; std::getline(jsonl, line);) {
        // Only sound events that carry a track position are counted, one per prompt spoken.
        if (line.find("\"kind\":\"sound\"") != std::string::npos && line.find("\"track_ms\":") != std::string::npos) {
            ++with_track;
        }
    }
    EXPECT_EQ(with_track, 6u);
    // More than a bare 44-byte header means the track holds samples.
    EXPECT_GT(std::filesystem::file_size(root / "first" / "audio.wav"), 44u);
}

}  // namespace
}  // namespace phone::testing
