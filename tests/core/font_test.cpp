// Text on the screen: drawn in the module's pen, outlined in its brush,
// clipped to the box and the screen whatever the coordinates, in any script
// the font has.
#include "core/display_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

struct TextBox {
    const char *name;
    int x1, y1, x2, y2;
    bool draws;
    // Where the changes must lie: the box cut to the 132 x 176 screen.
    int left, top, right, bottom;
};
void PrintTo(const TextBox &c, std::ostream *out) { *out << c.name; }

class TextClipping : public DisplayTest, public ::testing::WithParamInterface<TextBox> {};

TEST_P(TextClipping, DrawsOnlyInsideTheBoxAndTheScreen) {
    const TextBox &c = GetParam();
    const std::vector<uint16_t> before = phone().display().pixels();
    paint(painter::kText, c.x1, c.y1, c.x2, c.y2);
    const Area area = changed(before);
    EXPECT_EQ(display().pixels().size(), 132u * 176u);
    EXPECT_EQ(!area.empty(), c.draws) << area;
    EXPECT_TRUE(area.inside(c.left, c.top, c.right, c.bottom)) << area;
    for (uint16_t colour : new_colours(before)) {
        EXPECT_TRUE(colour == kWhite || colour == kBlack) << std::hex << colour;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, TextClipping,
    ::testing::Values(TextBox{"RoomyBox", 10, 10, 100, 40, true, 10, 10, 100, 40},
                      TextBox{"BoxCutsTheGlyphs", 10, 10, 13, 15, true, 10, 10, 13, 15},
                      TextBox{"NegativeCorner", -3, -5, 20, 20, true, 0, 0, 20, 20},
                      TextBox{"PastBottomRight", 128, 170, 1000, 1000, true, 128, 170, 131, 175},
                      TextBox{"LastPixelOnly", 131, 175, 131, 175, false, 131, 175, 131, 175},
                      TextBox{"WholeSpaceFromOrigin", 0, 0, INT_MAX, INT_MAX, true, 0, 0, 131, 175},
                      TextBox{"OffTheLeft", -100, 10, -1, 100, false, 0, 0, -1, -1},
                      TextBox{"BelowTheScreen", 0, 176, 131, 400, false, 0, 0, -1, -1},
                      TextBox{"RightBeforeLeft", 50, 10, 40, 40, false, 0, 0, -1, -1},
                      TextBox{"BottomAboveTop", 10, 50, 100, 40, false, 0, 0, -1, -1},
                      TextBox{"ExtremeCorners", INT_MIN, INT_MIN, INT_MAX, INT_MAX, false, 0, 0, -1, -1},
                      TextBox{"TextFarAboveBox", 0, INT_MIN, 131, 175, false, 0, 0, -1, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DisplayTest, TextStartsAtTheBoxCornerInPenRingedByTheBrush) {
    const std::vector<uint16_t> before = display().pixels();
    paint(painter::kText, 20, 30, 120, 100);
    Area white, black;
    for (int y = 0; y < 176; ++y) {
        for (int x = 0; x < 132; ++x) {
            if (display().pixel(x, y) == before[y * 132 + x]) continue;
            (display().pixel(x, y) == kWhite ? white : black).add(x, y);
        }
    }
    // "HW" is two 6 x 13 cells from (20, 30).
    EXPECT_TRUE(white.inside(20, 30, 31, 42)) << white;
    EXPECT_GE(white.right - white.left, 8) << white;
    // Every neighbour of the ink, in the box, is ink or outline.
    for (int y = white.top; y <= white.bottom; ++y) {
        for (int x = white.left; x <= white.right; ++x) {
            if (display().pixel(x, y) != kWhite || before[y * 132 + x] == kWhite) continue;
            for (int ny = y - 1; ny <= y + 1; ++ny) {
                for (int nx = std::max(20, x - 1); nx <= x + 1; ++nx) {
                    const uint16_t p = display().pixel(nx, ny);
                    EXPECT_TRUE(p == kWhite || p == kBlack) << nx << ", " << ny;
                }
            }
        }
    }
    EXPECT_EQ(black.right, white.right + 1) << black;
    EXPECT_EQ(black.top, white.top - 1) << black;
}

TEST_F(DisplayTest, TransparentBrushLeavesNoOutline) {
    const std::vector<uint16_t> before = display().pixels();
    paint(painter::kTextGreenOnClear, 20, 30, 120, 100);
    EXPECT_EQ(new_colours(before), std::set<uint16_t>{kGreen});
}

// The module's own red pen and blue brush, whose red and blue differ: the
// text is where the palette's white pen draws it, in red, and its outline
// where the black brush draws one, in blue.
TEST_F(DisplayTest, TextIsInThePensColourAndItsOutlineInTheBrushs) {
    const std::vector<uint16_t> before = display().pixels();
    paint(painter::kTextRedOutlinedInBlue, 20, 30, 120, 100);
    write_settings(4, "Painter", {{"case", painter::kText}, {"x1", 20}, {"y1", 30}, {"x2", 120}, {"y2", 100}});
    Phone white_on_black(config);
    white_on_black.load(TestModuleFile("Painter"));
    const std::vector<uint16_t> &reference = white_on_black.display().pixels();
    ASSERT_EQ(reference.size(), before.size());

    size_t pen = 0, brush = 0;
    for (size_t k = 0; k < before.size(); ++k) {
        const uint16_t expected = reference[k] == before[k] ? before[k]
                                  : reference[k] == kWhite  ? kRed
                                  : reference[k] == kBlack  ? kBlue
                                                            : reference[k];
        ASSERT_EQ(display().pixels()[k], expected) << "pixel " << k % 132 << ", " << k / 132;
        pen += expected == kRed && before[k] != kRed;
        brush += expected == kBlue && before[k] != kBlue;
    }
    EXPECT_GT(pen, 20u);
    EXPECT_GT(brush, pen);
}

TEST_F(DisplayTest, CyrillicTextIsDrawnWithItsOwnGlyphsAndLoggedAsUtf8) {
    const std::vector<uint16_t> before = display().pixels();
    paint(painter::kCyrillicText, 20, 30, 120, 100);
    const auto cyrillic = display().pixels();
    ASSERT_FALSE(changed(before).empty());

    // The same place with the replacement glyph a missing character gets.
    display().paint_idle_background(0, 0, 131, 175);
    display().draw_text(u"\uFFFD\uFFFD", 20, 30, 120, 100, {255, 255, 255, 255}, {0, 0, 0, 255}, true);
    EXPECT_NE(display().pixels(), cyrillic);

    ASSERT_EQ(display().log().size(), 1u);
    const DrawCall &call = display().log()[0];
    EXPECT_EQ(call.service, "DrawText");
    EXPECT_EQ(call.module, "Painter");
    EXPECT_EQ(call.text, "Жж");
    EXPECT_EQ(call.args, (std::vector<int64_t>{20, 30, 120, 100, 11, 0x20}));
}

}  // namespace
}  // namespace phone::testing
