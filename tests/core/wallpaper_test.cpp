// The idle screen's own content: the wallpaper repainted in a box, and the
// clock over it.
#include "core/display_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// Each case pairs the box handed to the painter with the part of the 132 x 176 screen expected to
// be repainted, e.g. 120, 170 to 300, 300 is clipped to 120..131 and 170..175.
struct BackgroundBox {
    const char *name;
    int x1, y1, x2, y2;
    int left, top, right, bottom;  // what is repainted; right < left for nothing
};
// Makes gtest print a failing case by its name alone.
void PrintTo(const BackgroundBox &c, std::ostream *out) { *out << c.name; }

class BackgroundRepaint : public DisplayTest, public ::testing::WithParamInterface<BackgroundBox> {};

TEST_P(BackgroundRepaint, RepaintsTheWallpaperInTheBoxOnly) {
    const BackgroundBox &c = GetParam();
    // INT_MAX corners clip to the whole screen, so this captures the full wallpaper; the window
    // painted over it makes any repainted pixel differ.
    display().paint_idle_background(0, 0, INT_MAX, INT_MAX);
    const std::vector<uint16_t> wallpaper = display().pixels();
    display().paint_window("Menu");
    const std::vector<uint16_t> window = display().pixels();

    paint(painter::kRedrawBackground, c.x1, c.y1, c.x2, c.y2);
    for (int y = 0; y < 176; ++y) {
        for (int x = 0; x < 132; ++x) {
            // Inverted and off-screen cases have right < left, so no pixel counts as inside and
            // the window must be untouched.
            const bool in = x >= c.left && x <= c.right && y >= c.top && y <= c.bottom;
            ASSERT_EQ(display().pixel(x, y), (in ? wallpaper : window)[y * 132 + x]) << x << ", " << y;
        }
    }
    ASSERT_EQ(display().log().size(), 1u);
    // Exactly one logged call, carrying the box as passed rather than as clipped.
    EXPECT_EQ(display().log()[0].args, (std::vector<int64_t>{c.x1, c.y1, c.x2, c.y2, 1}));
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, BackgroundRepaint,
    ::testing::Values(BackgroundBox{"Inside", 19, 80, 91, 105, 19, 80, 91, 105},
                      BackgroundBox{"OnePixel", 7, 9, 7, 9, 7, 9, 7, 9},
                      BackgroundBox{"OverTheTopLeft", -5, -5, 10, 10, 0, 0, 10, 10},
                      BackgroundBox{"OverTheBottomRight", 120, 170, 300, 300, 120, 170, 131, 175},
                      BackgroundBox{"WholeWordRange", INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0, 0, 131, 175},
                      BackgroundBox{"Inverted", 50, 50, 40, 60, 0, 0, -1, -1},
                      BackgroundBox{"OffScreen", 132, 0, 200, 175, 0, 0, -1, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DisplayTest, TheClockShowsTheTimeAtTheTopOfTheWallpaper) {
    display().paint_idle_background(0, 0, 131, 175);
    const std::vector<uint16_t> wallpaper = display().pixels();
    display().paint_idle_screen();
    const std::vector<uint16_t> at_eight = display().pixels();
    const Area clock = changed(wallpaper);
    EXPECT_FALSE(clock.empty());
    // The clock's changed area must lie within the top 31 rows.
    EXPECT_TRUE(clock.inside(0, 0, 131, 30)) << clock;

    // A minute later only the clock's last digit changes.
    phone().run_for(60 * kTicksPerSecond);
    display().paint_idle_screen();
    const Area minute = changed(at_eight);
    EXPECT_FALSE(minute.empty());
    EXPECT_TRUE(minute.inside(clock.left, clock.top, clock.right, clock.bottom)) << minute;
    // The change's left edge lies right of the clock's midpoint, so the digits on the left stayed
    // the same.
    EXPECT_GT(minute.left, (clock.left + clock.right) / 2) << minute;
}

}  // namespace
}  // namespace phone::testing
