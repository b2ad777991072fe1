// Screenshots in scenario runs: taken when the timeline says and at the end,
// on the screen size the scenario asks for, the same bytes every run.
#include <png.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "core/display_fixture.h"
#include "modules/prober_cases.h"
#include "run/run.h"
#include "scenario/scenario.h"
#include "support/refused_scenario.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// Five quiet minutes from 08:00 with no modules; tests append to it, so a top-level key such as
// screen must come before the first [[timeline]] table, where TOML would otherwise place it inside
// that table.
const char kHead[] = "start = 2026-12-12T08:00:00\nduration = \"5m\"\nmodules = []\n";

// Reads only the PNG header through libpng's simplified API and gives {0, 0} when the file is
// missing or not a PNG, so an absent screenshot fails the size comparison.
std::pair<int, int> PngSize(const fs::path &file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return {0, 0};
    const std::pair<int, int> size{static_cast<int>(image.width), static_cast<int>(image.height)};
    png_image_free(&image);
    return size;
}

// The whole file as raw bytes, or an empty string when it cannot be opened.
std::string Bytes(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each run writes its scenario to NAME.toml and its outputs to out/NAME, so several runs in one
// test keep apart.
class ScreenshotRun : public PhoneTest {
 protected:
    // Runs the scenario into out/NAME; returns what it printed.
    std::string run(const std::string &toml, const std::string &name, int expected_status = kExitOk, int scale = 1) {
        const fs::path file = root / (name + ".toml");
        std::ofstream(file) << toml;
        RunOptions options;
        options.out = root / "out" / name;
        options.scale = scale;
        std::ostringstream printed;
        // EXPECT rather than ASSERT, so the printed timeline is still returned for the caller's
        // checks when the status is wrong.
        EXPECT_EQ(RunScenario(ReadScenario(file), options, printed), expected_status);
        return printed.str();
    }
    fs::path shots(const std::string &name) const { return root / "out" / name / "screenshots"; }
};

TEST_F(ScreenshotRun, TakenAtTheTimelineTimesAndAtTheEndOnTheScreenAsked) {
    const std::string printed = run(std::string(kHead) +
                                        "screen = \"240x320\"\n"
                                        "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"midway\"\n"
                                        "[[timeline]]\nat = \"2m30s\"\nevent = \"screenshot\"\n",
                                    "big");
    // A screenshot without a name is named for the clock at its moment, with dashes and
    // milliseconds: 08:00 plus 2m30s gives 2026-12-12T08-02-30-000. Sorting puts that digit-first
    // name before end and midway.
    const std::vector<std::string> expected_files = {"2026-12-12T08-02-30-000.png", "end.png", "midway.png"};
    std::vector<std::string> files;
    for (const auto &entry : fs::directory_iterator(shots("big"))) files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, expected_files);
    for (const auto &file : files) EXPECT_EQ(PngSize(shots("big") / file), std::make_pair(240, 320)) << file;
    // The contact sheet holds all three side by side, each with its caption
    // (8 px gaps, a 16 px caption line).
    EXPECT_EQ(PngSize(root / "out" / "big" / "contact-sheet.png"), std::make_pair(8 + 3 * (240 + 8), 8 + 320 + 16 + 8));

    // The first column is the tick, 216 a second here: 1m is 12960, 2m30s is 32400, and the end at
    // 5m is 64800.
    EXPECT_NE(printed.find("12960  08:01:00.000  phone     screenshot midway.png"), std::string::npos) << printed;
    EXPECT_NE(printed.find("32400  08:02:30.000  phone     screenshot 2026-12-12T08-02-30-000.png"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("64800  08:05:00.000  phone     screenshot end.png"), std::string::npos) << printed;
}

struct SheetCase {
    const char *name;
    int scale;
    // The expected sheet size: four pictures to a row, 8 px gaps and margins, and a 16 px caption
    // under each row of pictures.
    int width, height;  // the sheet's, from the rule in docs/running.md
};
void PrintTo(const SheetCase &c, std::ostream *out) { *out << c.name; }

class ContactSheet : public ScreenshotRun, public ::testing::WithParamInterface<SheetCase> {};

// Five screenshots, each a minute later and so with another clock: as the
// docs set them out, four to a row in the order taken, 8 pixels apart and
// from the edges, each captioned on the 16 pixels below it; the rest is
// the ground.
TEST_P(ContactSheet, SetsOutTheScreenshotsAsTheDocsSay) {
    const SheetCase &c = GetParam();
    std::string toml = kHead;
    // Only a to d come from the timeline, at minutes 1 to 4; end is the picture the run takes
    // itself at 5m, which makes five and so a second row.
    const std::vector<std::string> names = {"a", "b", "c", "d", "end"};
    for (int minute = 1; minute <= 4; ++minute) {
        toml += fmt::format("[[timeline]]\nat = \"{}m\"\nevent = \"screenshot\"\nname = \"{}\"\n", minute,
                            names[minute - 1]);
    }
    run(toml, "sheet", kExitOk, c.scale);
    const Image sheet = ReadPngFile(root / "out" / "sheet" / "contact-sheet.png");
    // Plain works out to 8 + 4 × 140 = 568 wide and 8 + 2 × 200 = 408 high.
    ASSERT_EQ(sheet.width, c.width);
    ASSERT_EQ(sheet.height, c.height);

    // No screen key is given, so each picture is the default 132x176, multiplied by the run's
    // scale.
    const int shot_width = 132 * c.scale, shot_height = 176 * c.scale;
    // Marks each picture and its caption strip; any pixel left unmarked must be ground.
    std::vector<bool> covered(static_cast<size_t>(sheet.width) * sheet.height, false);
    for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        // For k = 4 (end) at scale 1: left = 8 and top = 8 + 1 × (176 + 16 + 8) = 208, the first
        // cell of the second row.
        const int left = 8 + static_cast<int>(k % 4) * (shot_width + 8);
        const int top = 8 + static_cast<int>(k / 4) * (shot_height + 16 + 8);
        const Image shot = ReadPngFile(shots("sheet") / (names[k] + ".png"));
        ASSERT_EQ(shot.width, shot_width);
        for (int y = 0; y < shot_height; ++y) {
            for (int x = 0; x < shot_width; ++x) {
                // Only the first three bytes of each pixel are compared, the colour channels.
                ASSERT_TRUE(std::equal(shot.at(x, y), shot.at(x, y) + 3, sheet.at(left + x, top + y))) << x << ", " << y;
            }
        }
        for (int y = top; y < top + shot_height + 16; ++y) {
            for (int x = left; x < left + shot_width; ++x) covered[static_cast<size_t>(y) * sheet.width + x] = true;
        }
    }
    // The ground: plain, dark, and everywhere but the pictures and their
    // captions, which show on it.
    const uint8_t *ground = sheet.at(0, 0);
    // Dark ground: its three channels add up to less than 384.
    EXPECT_LT(ground[0] + ground[1] + ground[2], 3 * 0x80);
    std::vector<int> caption_ink(names.size(), 0);
    for (int y = 0; y < sheet.height; ++y) {
        for (int x = 0; x < sheet.width; ++x) {
            const bool is_ground = std::equal(ground, ground + 3, sheet.at(x, y));
            if (!covered[static_cast<size_t>(y) * sheet.width + x]) {
                ASSERT_TRUE(is_ground) << "outside every picture and caption: " << x << ", " << y;
            }
            // Maps a pixel to its cell by row and column; in_row at or past shot_height is the
            // caption strip or the gap below it. Margin and gap pixels were already required to be
            // ground, so only caption ink is counted.
            const int row = (y - 8) / (shot_height + 16 + 8), in_row = (y - 8) % (shot_height + 16 + 8);
            const size_t k = static_cast<size_t>(row * 4 + (x - 8) / (shot_width + 8));
            if (!is_ground && in_row >= shot_height && k < names.size()) ++caption_ink[k];
        }
    }
    // More than 20 non-ground pixels in a caption strip is taken as a caption drawn there.
    for (size_t k = 0; k < names.size(); ++k) EXPECT_GT(caption_ink[k], 20) << names[k] << " has no caption";
}

// Doubled: 8 + 4 × 272 = 1096 wide and 8 + 2 × (352 + 24) = 760 high.
INSTANTIATE_TEST_SUITE_P(Scales, ContactSheet,
                         ::testing::Values(SheetCase{"Plain", 1, 8 + 4 * (132 + 8), 8 + 2 * (176 + 16 + 8)},
                                           SheetCase{"Doubled", 2, 8 + 4 * (264 + 8), 8 + 2 * (352 + 16 + 8)}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScreenshotRun, TheSameScenarioGivesTheSameScreenshots) {
    // The name a.png is kept as the file name a.png, with no second extension added.
    const std::string toml = std::string(kHead) + "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"a.png\"\n";
    run(toml, "first");
    run(toml, "second");
    EXPECT_EQ(PngSize(shots("first") / "end.png"), std::make_pair(132, 176));
    // Without this check, two missing files would read as two equal empty strings and pass.
    EXPECT_FALSE(Bytes(shots("first") / "a.png").empty());
    EXPECT_EQ(Bytes(shots("first") / "a.png"), Bytes(shots("second") / "a.png"));
    EXPECT_EQ(Bytes(shots("first") / "end.png"), Bytes(shots("second") / "end.png"));
}

TEST_F(ScreenshotRun, ARunStoppedByAFaultStillLeavesItsEndScreenshot) {
    // The Prober case set on drive 4 makes the run stop with a module fault. The copy puts those
    // settings into the folder the scenario names for drive 4.
    write_settings(4, "Prober", {{"case", prober::kUnknownService}});
    fs::create_directories(root / "drive4");
    fs::copy(drive(4), root / "drive4", fs::copy_options::recursive);
    run("start = 2026-12-12T08:00:00\nduration = \"5m\"\nmodules = [\"" + TestModuleFile("Prober").string() +
            "\"]\n[drives]\n\"4\" = \"drive4\"\n",
        "fault", kExitModuleFault);
    // Even a faulted run writes end.png, at the default screen size.
    EXPECT_EQ(PngSize(shots("fault") / "end.png"), std::make_pair(132, 176));
}

TEST_F(ScreenshotRun, ARunStartsWithoutTheScreenshotsOfTheLastOne) {
    run(std::string(kHead) + "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"old\"\n", "again");
    ASSERT_TRUE(fs::exists(shots("again") / "old.png"));
    // The same output folder again, this time with no timeline; the first run's old.png must be
    // gone while the new end.png is there.
    run(kHead, "again");
    EXPECT_FALSE(fs::exists(shots("again") / "old.png"));
    EXPECT_TRUE(fs::exists(shots("again") / "end.png"));
}

// Each case is appended to kHead. Screen sides must lie in 32..1024, timeline names must be plain
// file names, and end is refused because the run's own last picture takes that name.
INSTANTIATE_TEST_SUITE_P(
    Screens, RefusedScenarios,
    ::testing::ValuesIn(AfterHead(kHead, {
        RefusedScenario{"ScreenNotASize", "screen = \"big\"\n", 4, "not a size like"},
        RefusedScenario{"ScreenANumber", "screen = 240\n", 4, "\"screen\" must be a string"},
        RefusedScenario{"ScreenThreeSides", "screen = \"240x320x2\"\n", 4, "not a size like"},
        RefusedScenario{"ScreenNegative", "screen = \"-240x320\"\n", 4, "must lie in 32..1024"},
        RefusedScenario{"ScreenTooSmall", "screen = \"16x16\"\n", 4, "must lie in 32..1024"},
        RefusedScenario{"ScreenTooLarge", "screen = \"240x5000\"\n", 4, "must lie in 32..1024"},
        RefusedScenario{"NameInAFolder",
                        "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"../x\"\n", 7,
                        "plain file name"},
        RefusedScenario{"NameWithANul", "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"a\\u0000b\"\n", 7, "plain file name"},
        RefusedScenario{"NameWithABackslash", "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"a\\\\b\"\n", 7, "plain file name"},
        RefusedScenario{"NameWithASlash", "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"a/b\"\n", 7, "plain file name"},
        RefusedScenario{"NameWithAColon", "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"c:x\"\n", 7, "plain file name"},
        RefusedScenario{"NameWithASpace", "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"a b\"\n", 7, "plain file name"},
        RefusedScenario{"NameWithANewline", "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"a\\nb\"\n", 7, "plain file name"},
        RefusedScenario{"NameNotAscii", "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"снимок\"\n", 7, "plain file name"},
        RefusedScenario{"NameHidden", "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \".x\"\n", 7, "plain file name"},
        RefusedScenario{"NameTooLong", "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"\n", 7, "plain file name"},
        RefusedScenario{"NameOfTheEndScreenshot",
                        "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = \"end\"\n", 7,
                        "the one the run takes at its end"},
        RefusedScenario{"NameNotAString", "[[timeline]]\nat = \"1m\"\nevent = \"screenshot\"\nname = 3\n", 7,
                        "\"name\" must be a string"}})),
    RefusedScenarioName);

}  // namespace
}  // namespace phone::testing
