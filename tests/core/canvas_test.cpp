// The canvas's rows: picture objects of RGB 5-6-5 pixels with a transparent
// colour, and pictures blended by their alpha, row at a time, against the
// rule pixel by pixel.
#include <tuple>

#include "firmware/canvas.h"
#include "core/display_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// ---- picture objects -----------------------------------------------------------

struct ObjectPlace {
    const char *name;
    int x, y;
    // Pixels of the 4 x 3 picture expected on the screen, by their place in
    // the picture; the transparent ones must show what was there.
    std::vector<std::tuple<int, int, uint16_t>> visible;
};
void PrintTo(const ObjectPlace &c, std::ostream *out) { *out << c.name; }

class PictureObjects : public DisplayTest, public ::testing::WithParamInterface<ObjectPlace> {};

TEST_P(PictureObjects, DrawTheVisiblePixelsAndLeaveTransparentOnesShowingTheBackground) {
    const ObjectPlace &c = GetParam();
    const std::vector<uint16_t> before = display().pixels();
    paint(painter::kPictureObject, c.x, c.y);
    Area expected;
    for (const auto &[px, py, colour] : c.visible) {
        EXPECT_EQ(display().pixel(c.x + px, c.y + py), colour) << px << ", " << py;
        expected.add(c.x + px, c.y + py);
    }
    // Everything else is as it was: the transparent pixels included.
    std::vector<uint16_t> rest = display().pixels();
    for (const auto &[px, py, colour] : c.visible) rest[(c.y + py) * 132 + c.x + px] = before[(c.y + py) * 132 + c.x + px];
    EXPECT_EQ(rest, before);

    const std::vector<DrawCall> &log = display().log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].service, "SetRectangle");
    EXPECT_EQ(log[3].service, "DrawObject");
    EXPECT_EQ(log[3].args, (std::vector<int64_t>{c.x, c.y, c.x + 3, c.y + 2, 4, 3, 8}));
}

INSTANTIATE_TEST_SUITE_P(
    Places, PictureObjects,
    ::testing::Values(
        ObjectPlace{"OnScreen", 20, 30, {{0, 0, kRed}, {1, 0, kRed}, {1, 1, kGreen}, {2, 1, kGreen}, {0, 2, kBlue}, {3, 2, kBlue}}},
        ObjectPlace{"OverTheTopLeft", -1, -1, {{1, 1, kGreen}, {2, 1, kGreen}, {3, 2, kBlue}}},
        ObjectPlace{"OverTheBottomRight", 130, 175, {{0, 0, kRed}, {1, 0, kRed}}},
        ObjectPlace{"OffTheRight", 132, 10, {}},
        ObjectPlace{"FarOff", -30000, 30000, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- blending ---------------------------------------------------------------

// A picture's pixel over the screen's, by its alpha a (0 to 255), worked
// out by hand from the rule for RGB 5-6-5: each channel of both widened to
// 8 bits by repeating its top bits (5 bits v: v << 3 | v >> 2; 6 bits:
// v << 2 | v >> 4), mixed as (under x (255 - a) + over x a) / 255 rounded
// to the nearest, and narrowed again by dropping the low bits.
struct BlendCase {
    const char *name;
    uint16_t under;
    uint8_t r, g, b, alpha;  // the picture file's pixel, each colour exact in 5-6-5
    uint16_t expected;
};

const BlendCase kBlends[] = {
    {"OpaqueCovers", 0x001F, 255, 0, 0, 255, 0xF800},
    // White over black at 128: 255 x 128 / 255 = 128 in each channel;
    // 128 >> 3 = 16 (red, blue), 128 >> 2 = 32 (green).
    {"HalfWhiteOverBlack", 0x0000, 255, 255, 255, 128, 0x8410},
    // Black over white at 128: 255 x 127 / 255 = 127; 15, 31, 15.
    {"HalfBlackOverWhite", 0xFFFF, 0, 0, 0, 128, 0x7BEF},
    // Red over blue at 64: red 255 x 64 / 255 = 64 -> 8; blue 255 x 191 /
    // 255 = 191 -> 23.
    {"QuarterRedOverBlue", 0x001F, 255, 0, 0, 64, 0x4017},
    // White over black at 4: 4 in each channel, below red's and blue's step
    // of 8 but a whole step of green's 4.
    {"FaintWhiteShowsInGreenFirst", 0x0000, 255, 255, 255, 4, 0x0020},
    // 255 x 254 / 255 = 254: 31, 63, 31.
    {"NearlyOpaqueWhiteIsWhite", 0x0000, 255, 255, 255, 254, 0xFFFF},
    // White widened is 255, so black at 1 leaves 254: still 31, 63, 31
    // (a white widened by a plain shift, 248, would drop to 247 -> 30).
    {"FaintBlackLeavesWhiteWhite", 0xFFFF, 0, 0, 0, 1, 0xFFFF},
    // Red 132 (16 in 5 bits, widened to 16 << 3 | 16 >> 2 = 132) at 77 over
    // black: 132 x 77 / 255 = 39.86, rounded to 40 -> 5, where cutting the
    // fraction off would give 39 -> 4.
    {"RoundsToTheNearest", 0x0000, 132, 0, 0, 77, 0x2800},
    // Blue 66 (8 in 5 bits, widened to 66) over red at 200: red 255 x 55 /
    // 255 = 55 -> 6; blue 66 x 200 / 255 = 51.76 -> 52 -> 6.
    {"BlueOverRedMixesBoth", 0xF800, 0, 0, 66, 200, 0x3006},
};

// Painter draws one picture file holding every case's pixel in a row, over a
// row of the cases' screen pixels.
TEST_F(DisplayTest, APicturesAlphaBlendsItOverTheScreenAsWorkedOut) {
    constexpr int kX = 30, kY = 80;
    std::vector<uint8_t> under, rgba;
    for (const BlendCase &c : kBlends) {
        under.push_back(static_cast<uint8_t>(c.under & 0xFF));
        under.push_back(static_cast<uint8_t>(c.under >> 8));
        rgba.insert(rgba.end(), {c.r, c.g, c.b, c.alpha});
    }
    const int count = static_cast<int>(std::size(kBlends));
    display().draw_rgb565(kX, kY, kX + count - 1, kY, count, 1, under.data());
    WritePng(drive(0, "pictures/pic.png"), count, 1, rgba, PNG_FORMAT_RGBA);
    paint(painter::kPictureFile, kX, kY);
    for (int k = 0; k < count; ++k) {
        EXPECT_EQ(display().pixel(kX + k, kY), kBlends[k].expected)
            << kBlends[k].name << ": 0x" << std::hex << display().pixel(kX + k, kY);
    }
}

// ---- rows drawn at once -----------------------------------------------------

// The drawing services draw a row at a time, several pixels at once. These
// check them against the rule pixel by pixel, at places that clip at every
// edge, in widths on both sides of a whole number of the pixels done at
// once, over a screen whose every pixel differs.

// Pixels from a fixed pseudo-random sequence; about one in three is
// `often`, in runs as long as a graph's gaps.
std::vector<uint16_t> Scatter(size_t count, uint32_t seed, uint16_t often) {
    std::vector<uint16_t> out(count);
    uint32_t state = seed * 2654435761u + 1;
    bool run = false;
    for (auto &pixel : out) {
        state = state * 1664525u + 1013904223u;
        if ((state >> 24) % 5 == 0) run = !run;
        pixel = run ? often : static_cast<uint16_t>(state >> 8);
    }
    return out;
}

struct RowPlace {
    int x, y, width, height;
};
// Lefts, tops and sizes that meet the screen's edges of 132 x 176, or miss it.
std::vector<RowPlace> RowPlaces() {
    std::vector<RowPlace> places;
    for (int x : {-40, -9, -1, 0, 3, 60, 124, 125, 131, 132}) {
        for (int width : {1, 7, 8, 9, 16, 17, 41}) {
            for (auto [y, height] : {std::pair{-2, 5}, {0, 1}, {80, 3}, {173, 6}}) places.push_back({x, y, width, height});
        }
    }
    return places;
}

TEST_F(DisplayTest, Rgb565RowsMatchThePixelRule) {
    const int screen_width = display().width(), screen_height = display().height();
    auto bytes_of = [](const std::vector<uint16_t> &values) {
        std::vector<uint8_t> bytes;
        for (uint16_t v : values) {
            bytes.push_back(uint8_t(v & 0xFF));
            bytes.push_back(uint8_t(v >> 8));
        }
        return bytes;
    };
    const std::vector<uint8_t> noise = bytes_of(Scatter(size_t(screen_width) * screen_height, 99, 1));
    display().draw_rgb565(0, 0, screen_width - 1, screen_height - 1, screen_width, screen_height, noise.data());
    uint32_t seed = 0;
    for (const RowPlace &p : RowPlaces()) {
        // The box the object is cut to: all of it, its left part, or nothing.
        for (int cut : {p.width - 1, p.width / 2, -1}) {
            const int x2 = p.x + cut, y2 = p.y + p.height - 1;
            const std::vector<uint16_t> values = Scatter(size_t(p.width) * p.height, ++seed, kTransparentPixel);
            const std::vector<uint8_t> bytes = bytes_of(values);
            std::vector<uint16_t> expected = display().pixels();
            for (int row = 0; row < p.height; ++row) {
                for (int col = 0; col < p.width; ++col) {
                    const int sx = p.x + col, sy = p.y + row;
                    if (sx < 0 || sy < 0 || sx >= screen_width || sy >= screen_height || sx > x2 || sy > y2) continue;
                    const uint16_t v = values[size_t(row) * p.width + col];
                    if (v != kTransparentPixel) expected[size_t(sy) * screen_width + sx] = v;
                }
            }
            display().draw_rgb565(p.x, p.y, x2, y2, p.width, p.height, bytes.data());
            ASSERT_EQ(display().pixels(), expected) << p.x << ", " << p.y << ", " << p.width << " x " << p.height
                                                    << " cut to " << x2 << ", " << y2;
        }
    }
}

TEST_F(DisplayTest, PictureRowsMatchThePixelRule) {
    // A pixel at a time as the blend gives it, which the worked values
    // above hold to the 5-6-5 arithmetic; a clear pixel is left alone.
    auto blend = [](uint16_t under, uint16_t over, int alpha) {
        return alpha == 0 ? under : drawing::Blend(under, over, alpha);
    };
    const int screen_width = display().width(), screen_height = display().height();
    uint32_t seed = 0;
    for (const RowPlace &p : RowPlaces()) {
        Picture picture;
        picture.width = p.width;
        picture.height = p.height;
        picture.pixels = Scatter(size_t(p.width) * p.height, ++seed, kRed);
        // Runs of clear pixels; between them mostly opaque ones, with some
        // next to opaque or clear, and some anywhere between.
        for (uint16_t v : Scatter(size_t(p.width) * p.height, ++seed, 0)) {
            const int kind = v % 8;
            picture.alpha.push_back(v == 0      ? 0
                                    : kind == 0 ? 254
                                    : kind == 1 ? 1
                                    : kind == 2 ? uint8_t(v >> 8)
                                                : 255);
        }
        std::vector<uint16_t> expected = display().pixels();
        for (int row = 0; row < p.height; ++row) {
            for (int col = 0; col < p.width; ++col) {
                const int sx = p.x + col, sy = p.y + row;
                if (sx < 0 || sy < 0 || sx >= screen_width || sy >= screen_height) continue;
                const size_t k = size_t(row) * p.width + col;
                uint16_t &at = expected[size_t(sy) * screen_width + sx];
                at = blend(at, picture.pixels[k], picture.alpha[k]);
            }
        }
        display().draw_picture(p.x, p.y, std::make_shared<const Picture>(picture));
        ASSERT_EQ(display().pixels(), expected) << p.x << ", " << p.y << ", " << p.width << " x " << p.height;
    }
}

}  // namespace
}  // namespace phone::testing
