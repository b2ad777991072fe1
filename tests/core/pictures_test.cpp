// Pictures on the screen: the firmware's own by number and picture files by
// path, measured and drawn with their top left at x, y, clipped to the
// screen, read again when the file changes.
#include <functional>
#include <tuple>

#include "core/display_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// ---- firmware pictures --------------------------------------------------------

struct NumberedPicture {
    const char *name;
    uint32_t number;
    // A size of 0 also means marks reports 0 by 0 and nothing is drawn.
    int size;  // 0: the firmware has no such picture
};
// Names each case by its name field alone.
void PrintTo(const NumberedPicture &c, std::ostream *out) { *out << c.name; }

class FirmwarePictures : public DisplayTest, public ::testing::WithParamInterface<NumberedPicture> {};

// Each number is drawn at (40, 60); for a size of 16 the changed area must fit inside (40, 60) to
// (55, 75).
TEST_P(FirmwarePictures, HaveTheirSizeAndAreDrawnWithTheTopLeftAtXY) {
    const NumberedPicture &c = GetParam();
    const std::vector<uint16_t> before = display().pixels();
    paint(painter::kFirmwarePicture, 40, 60, static_cast<int>(c.number));
    // Width then height, both the picture's size.
    EXPECT_EQ(marks(), (std::vector<int64_t>{c.size, c.size}));
    const Area area = changed(before);
    if (c.size == 0) {
        EXPECT_TRUE(area.empty()) << area;
    } else {
        EXPECT_FALSE(area.empty());
        EXPECT_TRUE(area.inside(40, 60, 40 + c.size - 1, 60 + c.size - 1)) << area;
    }
    // Exactly one logged draw, even for a number with no picture, carrying x, y and the number.
    ASSERT_EQ(display().log().size(), 1u);
    EXPECT_EQ(display().log()[0].args, (std::vector<int64_t>{40, 60, c.number}));
}

// 1051 lies between the two drive icons yet has no picture, and 0 has none either.
INSTANTIATE_TEST_SUITE_P(Numbers, FirmwarePictures,
                         ::testing::Values(NumberedPicture{"PhoneMemory", 1050, 16},
                                           NumberedPicture{"MemoryCard", 1052, 16},
                                           NumberedPicture{"NoSuchPicture", 1051, 0},
                                           NumberedPicture{"Zero", 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The two icons must not share identical pixels.
TEST_F(DisplayTest, TheTwoDriveIconsDiffer) {
    const auto memory = display().find_picture(kPicturePhoneMemory);
    const auto card = display().find_picture(kPictureMemoryCard);
    ASSERT_TRUE(memory && card);
    EXPECT_NE(memory->pixels, card->pixels);
}

// Each position is checked against a 16 by 16 icon on a 132 by 176 screen: (-8, -8) shows only its
// bottom-right 8 by 8 at (0..7, 0..7), (124, 168) only its top-left at (124..131, 168..175), and
// the INT_MIN and INT_MAX positions show nothing.
TEST_F(DisplayTest, PictureHalfOffTheScreenDrawsItsVisiblePart) {
    const auto picture = display().find_picture(kPicturePhoneMemory);
    const Picture &icon = *picture;
    for (const auto &[x, y] : {std::pair{-8, -8}, std::pair{124, 168}, std::pair{INT_MIN, 0}, std::pair{0, INT_MAX}}) {
        // Repainting the background each round keeps the last round's icon out of this round's
        // before.
        display().paint_idle_background(0, 0, 131, 175);
        const std::vector<uint16_t> before = display().pixels();
        display().draw_picture(x, y, picture);
        const int64_t left = std::max<int64_t>(0, x), top = std::max<int64_t>(0, y);
        // Done in 64 bits because INT_MAX + 15 would overflow an int; for INT_MIN, right becomes
        // negative, so the loop below runs no column.
        const int64_t right = std::min<int64_t>(131, int64_t{x} + 15), bottom = std::min<int64_t>(175, int64_t{y} + 15);
        for (int64_t py = top; py <= bottom; ++py) {
            for (int64_t px = left; px <= right; ++px) {
                // Index into the 16-wide icon; at (-8, -8), screen pixel (0, 0) reads k = 8 * 16 +
                // 8 = 136.
                const size_t k = static_cast<size_t>((py - y) * 16 + (px - x));
                // A pixel with alpha 0 leaves the screen as it was; any other shows the icon's
                // colour.
                const uint16_t expected = icon.alpha[k] ? icon.pixels[k] : before[py * 132 + px];
                ASSERT_EQ(display().pixel(static_cast<int>(px), static_cast<int>(py)), expected) << px << ", " << py;
            }
        }
        const Area area = changed(before);
        EXPECT_TRUE(area.inside(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right),
                                static_cast<int>(bottom)))
            << x << ", " << y << ": " << area;
    }
}

// ---- picture files -------------------------------------------------------------

// 3 x 2: white, red, clear / green, blue, grey; the clear one has alpha 0.
const std::vector<uint8_t> kSmallPicture = {255, 255, 255, 255, 255, 0, 0, 255, 9, 9, 9, 0,
                                            0, 255, 0, 255, 0, 0, 255, 255, 128, 128, 128, 255};

// A picture file case: how to make pic.png, the size marks must report, pixels to check by offset
// from (50, 70), and offsets that must keep their colour.
struct PictureFile {
    const char *name;
    std::function<void(const fs::path &)> make;  // nothing: no file
    int width, height;
    std::vector<std::tuple<int, int, uint16_t>> pixels;  // x, y, colour; drawn at (50, 70)
    // Offsets from (50, 70) whose colour must stay what it was before drawing.
    std::vector<std::pair<int, int>> untouched;
};
void PrintTo(const PictureFile &c, std::ostream *out) { *out << c.name; }

class PictureFiles : public DisplayTest, public ::testing::WithParamInterface<PictureFile> {};

// The file is at pictures/pic.png on drive 0, and the module draws it at (50, 70); a case with no
// readable picture must report 0 by 0 and change nothing.
TEST_P(PictureFiles, AreMeasuredAndDrawnAtXYOrNotAtAll) {
    const PictureFile &c = GetParam();
    // A case without make leaves no file at all.
    if (c.make) c.make(drive(0, "pictures/pic.png"));
    const std::vector<uint16_t> before = display().pixels();
    paint(painter::kPictureFile, 50, 70);
    EXPECT_EQ(marks(), (std::vector<int64_t>{c.width, c.height}));
    for (const auto &[x, y, colour] : c.pixels) {
        EXPECT_EQ(display().pixel(50 + x, 70 + y), colour) << x << ", " << y;
    }
    for (const auto &[x, y] : c.untouched) {
        // The screen is 132 pixels wide, so (x, y) sits at y * 132 + x in the saved pixels.
        EXPECT_EQ(display().pixel(50 + x, 70 + y), before[(70 + y) * 132 + 50 + x]) << x << ", " << y;
    }
    const Area area = changed(before);
    EXPECT_TRUE(area.inside(50, 70, 50 + c.width - 1, 70 + c.height - 1)) << area;
    if (c.width == 0) {
        EXPECT_TRUE(area.empty()) << area;
    }
    ASSERT_EQ(display().log().size(), 1u);
    // The log carries the guest path, with the drive number and backslashes.
    EXPECT_EQ(display().log()[0].text, "0:\\pictures\\pic.png");
}

// 8-bit grey 128 packed as RGB565: 16 in the top five bits, 32 in the middle six, 16 in the low
// five, which is 0x8410.
const uint16_t kGrey = static_cast<uint16_t>((128 >> 3) << 11 | (128 >> 2) << 5 | 128 >> 3);

INSTANTIATE_TEST_SUITE_P(
    Files, PictureFiles,
    ::testing::Values(
        PictureFile{"Rgba", [](const fs::path &f) { WritePng(f, 3, 2, kSmallPicture, PNG_FORMAT_RGBA); }, 3, 2,
                    {{0, 0, kWhite}, {1, 0, kRed}, {0, 1, kGreen}, {1, 1, kBlue}, {2, 1, kGrey}}, {{2, 0}}},
        PictureFile{"Palette",
                    [](const fs::path &f) { WritePng(f, 3, 2, kSmallPicture, PNG_FORMAT_RGBA_COLORMAP); }, 3, 2,
                    {{0, 0, kWhite}, {1, 0, kRed}, {0, 1, kGreen}, {1, 1, kBlue}, {2, 1, kGrey}}, {{2, 0}}},
        PictureFile{"Grey", [](const fs::path &f) { WritePng(f, 3, 2, kSmallPicture, PNG_FORMAT_GRAY); }, 3, 2,
                    {{0, 0, kWhite}, {1, 0, kWhite}, {0, 1, kBlack}, {1, 1, kBlack}, {2, 1, kGrey}}, {}},
        PictureFile{"Missing", nullptr, 0, 0, {}, {{0, 0}}},
        PictureFile{"NotAPng",
                    [](const fs::path &f) {
                        // A plain stream does not create folders, so pictures/ is made first.
                        fs::create_directories(f.parent_path());
                        std::ofstream(f) << "GIF89a, or anything else";
                    },
                    0, 0, {}, {{0, 0}}},
        PictureFile{"TruncatedPng",
                    [](const fs::path &f) {
                        WritePng(f, 3, 2, kSmallPicture, PNG_FORMAT_RGBA);
                        // Cutting 20 bytes off the end leaves a file that still begins as a PNG
                        // but is incomplete.
                        fs::resize_file(f, fs::file_size(f) - 20);
                    },
                    0, 0, {}, {{0, 0}}},
        PictureFile{"AFolder", [](const fs::path &f) { fs::create_directories(f); }, 0, 0, {}, {{0, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

// The same guest path gives the 3 by 2 picture, then a 1 by 1 blue one after the rewrite, then
// none once the file is gone.
TEST_F(DisplayTest, APictureFileIsReadAgainWhenItChanges) {
    const uint32_t path = guest_path("0:\\pic.png");
    WritePng(drive(0, "pic.png"), 3, 2, kSmallPicture, PNG_FORMAT_RGBA);
    ASSERT_NE(display().find_picture(path), nullptr);
    EXPECT_EQ(display().find_picture(path)->width, 3);

    WritePng(drive(0, "pic.png"), 1, 1, {0, 0, 255, 255}, PNG_FORMAT_RGBA);
    ASSERT_NE(display().find_picture(path), nullptr);
    EXPECT_EQ(display().find_picture(path)->width, 1);
    EXPECT_EQ(display().find_picture(path)->pixels, std::vector<uint16_t>{kBlue});

    fs::remove(drive(0, "pic.png"));
    EXPECT_EQ(display().find_picture(path), nullptr);
}

// The screen is made from what was drawn only when something reads it: a
// file rewritten after a module drew it, and read again, must not change
// what the screen shows of the first one.
TEST_F(DisplayTest, APictureFileRewrittenAfterItWasDrawnLeavesTheScreenAsDrawn) {
    // Six opaque red pixels, a 3 by 2 picture.
    std::vector<uint8_t> red;
    for (int k = 0; k < 3 * 2; ++k) red.insert(red.end(), {255, 0, 0, 255});
    WritePng(drive(0, "pictures/pic.png"), 3, 2, red, PNG_FORMAT_RGBA);
    paint(painter::kPictureFile, 10, 20);

    WritePng(drive(0, "pictures/pic.png"), 1, 1, {0, 0, 255, 255}, PNG_FORMAT_RGBA);
    const auto rewritten = display().find_picture(guest_path("0:\\pictures\\pic.png"));
    ASSERT_NE(rewritten, nullptr);
    ASSERT_EQ(rewritten->width, 1) << "the file cache still has the first file";

    // The 3 by 2 area drawn at (10, 20) must still be red, although the file now holds a single
    // blue pixel.
    for (int y = 20; y < 22; ++y) {
        for (int x = 10; x < 13; ++x) EXPECT_EQ(display().pixel(x, y), kRed) << x << ", " << y;
    }
}

// With drive 4 absent, its paths find no picture, and a path that climbs out with ".." finds none
// even though it names 0 again.
TEST_F(DisplayTest, PicturePathsFollowTheDrives) {
    config.drives[4].mode = DriveConfig::Mode::kAbsent;
    WritePng(drive(0, "pic.png"), 3, 2, kSmallPicture, PNG_FORMAT_RGBA);
    EXPECT_NE(display().find_picture(guest_path("0:\\pic.png")), nullptr);
    EXPECT_EQ(display().find_picture(guest_path("4:\\pic.png")), nullptr);
    EXPECT_EQ(display().find_picture(guest_path("0:\\..\\0\\pic.png")), nullptr);
}

}  // namespace
}  // namespace phone::testing
