// The screen: what the drawing services put where, clipped to the box and
// the screen whatever the coordinates; pictures by number, by file and as
// picture objects; notices; screenshots.
#include <png.h>

#include <array>
#include <climits>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "firmware/display.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// RGB565 colours: five bits of red at the top, six of green, five of blue; white sets all sixteen
// bits.
constexpr uint16_t kWhite = 0xFFFF, kBlack = 0x0000, kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F;

// An inclusive box of the screen, or none.
struct Area {
    // The bounds start inverted, so empty() holds until the first add, which sets all four bounds
    // to that one point.
    int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
    bool empty() const { return right < left; }
    void add(int x, int y) {
        left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
    }
    // An empty area counts as inside any box, so "nothing drawn outside" also passes when nothing
    // is drawn at all.
    bool inside(int l, int t, int r, int b) const { return empty() || (left >= l && top >= t && right <= r && bottom <= b); }
};

// Used in the failure messages that follow the EXPECTs.
std::ostream &operator<<(std::ostream &out, const Area &a) {
    if (a.empty()) return out << "(nothing)";
    return out << "(" << a.left << ", " << a.top << ")-(" << a.right << ", " << a.bottom << ")";
}

// Reads a PNG file as 8-bit RGB; empty when it is not one.
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
// Uses libpng's simplified API. When the header can't be read the result has width 0; when
// decoding fails, the partly filled buffer is dropped and a default Image is returned. Width and
// height are set only after both steps succeed.
Image ReadPngFile(const fs::path &file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Image out;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return out;
    image.format = PNG_FORMAT_RGB;
    // With PNG_FORMAT_RGB the buffer holds three bytes per pixel: width × height × 3.
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 tells libpng that the rows are packed with no gaps.
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return {};
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

// Reads the whole file as bytes, for byte-for-byte comparison of screenshots.
std::string Bytes(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class DisplayTest : public PhoneTest {
 protected:
    // The log is kept for every DisplayTest, so tests can read back which service drew and with
    // what arguments.
    DisplayTest() { keep_draw_log = true; }
    Display &display() { return phone().display(); }

    // Runs Painter's main with a case and a box.
    void paint(uint32_t test_case, int x1 = 0, int y1 = 0, int x2 = 0, int y2 = 0) {
        // The settings are written before load because load runs main, which reads them. A
        // negative coordinate goes in as its two's-complement bits: -3 becomes 0xFFFFFFFD.
        write_settings(4, "Painter",
                       {{"case", test_case},
                        {"x1", static_cast<uint32_t>(x1)},
                        {"y1", static_cast<uint32_t>(y1)},
                        {"x2", static_cast<uint32_t>(x2)},
                        {"y2", static_cast<uint32_t>(y2)}});
        load("Painter");
    }

    // The values Painter reported, in order.
    std::vector<int64_t> marks() const {
        std::vector<int64_t> out;
        // Painter reports each value as the power of one vibration event.
        for (const Event &e : events("vibration")) out.push_back(e.number("power"));
        return out;
    }

    // Where the screen now differs from before.
    Area changed(const std::vector<uint16_t> &before) {
        // Compares the screen with a snapshot of the same display, pixel by pixel; the snapshot
        // must be the same width × height, indexed y × width + x.
        Area area;
        const auto &now = display().pixels();
        for (int y = 0; y < display().height(); ++y) {
            for (int x = 0; x < display().width(); ++x) {
                if (now[y * display().width() + x] != before[y * display().width() + x]) area.add(x, y);
            }
        }
        return area;
    }

    // The colours of the pixels that changed.
    std::set<uint16_t> new_colours(const std::vector<uint16_t> &before) {
        std::set<uint16_t> colours;
        const auto &now = display().pixels();
        // The same comparison as changed(), by flat index, collecting only the new colours.
        for (size_t k = 0; k < now.size(); ++k) {
            if (now[k] != before[k]) colours.insert(now[k]);
        }
        return colours;
    }

    // A byte-string path in firmware memory, as a module would pass it.
    uint32_t guest_path(const std::string &path) {
        // Allocates one byte more than the path for its terminating NUL, then copies the path with
        // that NUL into guest memory, where find_picture can read it by address.
        const uint32_t address = phone().firmware_data(static_cast<uint32_t>(path.size() + 1));
        phone().memory().write(address, path.c_str(), static_cast<uint32_t>(path.size() + 1));
        return address;
    }
};

// ---- text -----------------------------------------------------------------

struct TextBox {
    const char *name;
    int x1, y1, x2, y2;
    bool draws;
    // Where the changes must lie: the box cut to the 132 x 176 screen.
    int left, top, right, bottom;
};
void PrintTo(const TextBox &c, std::ostream *out) { *out << c.name; }

class TextClipping : public DisplayTest, public ::testing::WithParamInterface<TextBox> {};

// Painter's case 1 draws text in the given box. The framebuffer size must not change, and any new
// pixel must be the white pen or the black brush.
TEST_P(TextClipping, DrawsOnlyInsideTheBoxAndTheScreen) {
    const TextBox &c = GetParam();
    const std::vector<uint16_t> before = phone().display().pixels();
    paint(1, c.x1, c.y1, c.x2, c.y2);
    const Area area = changed(before);
    EXPECT_EQ(display().pixels().size(), 132u * 176u);
    // Whether anything changed must match the case's draws flag.
    EXPECT_EQ(!area.empty(), c.draws) << area;
    EXPECT_TRUE(area.inside(c.left, c.top, c.right, c.bottom)) << area;
    for (uint16_t colour : new_colours(before)) {
        EXPECT_TRUE(colour == kWhite || colour == kBlack) << std::hex << colour;
    }
}

// Coordinates and expected bounds for each case. When draws is false the expected bounds are never
// checked, since an empty area is inside any box. NegativeCorner shows the clip: (-3, -5) is cut
// to (0, 0).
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

// Sorts each changed pixel into white ink or black outline, for the box (20, 30)-(120, 100).
TEST_F(DisplayTest, TextStartsAtTheBoxCornerInPenRingedByTheBrush) {
    const std::vector<uint16_t> before = display().pixels();
    paint(1, 20, 30, 120, 100);
    Area white, black;
    for (int y = 0; y < 176; ++y) {
        for (int x = 0; x < 132; ++x) {
            if (display().pixel(x, y) == before[y * 132 + x]) continue;
            (display().pixel(x, y) == kWhite ? white : black).add(x, y);
        }
    }
    // "HW" is two 6 x 13 cells from (20, 30).
    EXPECT_TRUE(white.inside(20, 30, 31, 42)) << white;
    // The ink spans at least nine columns, more than one 6-pixel cell, so both letters were drawn.
    EXPECT_GE(white.right - white.left, 8) << white;
    // Every neighbour of the ink, in the box, is ink or outline.
    for (int y = white.top; y <= white.bottom; ++y) {
        for (int x = white.left; x <= white.right; ++x) {
            // Only pixels that turned white are checked; a pixel that was already white may belong
            // to the background.
            if (display().pixel(x, y) != kWhite || before[y * 132 + x] == kWhite) continue;
            for (int ny = y - 1; ny <= y + 1; ++ny) {
                // nx starts no further left than 20, the box's left edge, because the outline is
                // cut there.
                for (int nx = std::max(20, x - 1); nx <= x + 1; ++nx) {
                    const uint16_t p = display().pixel(nx, ny);
                    EXPECT_TRUE(p == kWhite || p == kBlack) << nx << ", " << ny;
                }
            }
        }
    }
    // The outline reaches one column past the rightmost ink and one row above the topmost ink.
    EXPECT_EQ(black.right, white.right + 1) << black;
    EXPECT_EQ(black.top, white.top - 1) << black;
}

TEST_F(DisplayTest, TransparentBrushLeavesNoOutline) {
    const std::vector<uint16_t> before = display().pixels();
    // Case 12 draws with a transparent brush, so the only new colour is the green pen: no outline
    // at all.
    paint(12, 20, 30, 120, 100);
    EXPECT_EQ(new_colours(before), std::set<uint16_t>{kGreen});
}

TEST_F(DisplayTest, CyrillicTextIsDrawnWithItsOwnGlyphsAndLoggedAsUtf8) {
    const std::vector<uint16_t> before = display().pixels();
    paint(2, 20, 30, 120, 100);
    const auto cyrillic = display().pixels();
    ASSERT_FALSE(changed(before).empty());

    // The same place with the replacement glyph a missing character gets.
    display().paint_idle_background(0, 0, 131, 175);
    display().draw_text(u"\uFFFD\uFFFD", 20, 30, 120, 100, {255, 255, 255, 255}, {0, 0, 0, 255}, true);
    EXPECT_NE(display().pixels(), cyrillic);

    // The direct display calls above add no entries, so the one entry left is Painter's call.
    ASSERT_EQ(display().log().size(), 1u);
    const DrawCall &call = display().log()[0];
    EXPECT_EQ(call.service, "DrawText");
    EXPECT_EQ(call.module, "Painter");
    // The logged text is UTF-8, whatever encoding the module passed.
    EXPECT_EQ(call.text, "Жж");
    // The box as Painter gave it, followed by the two further values it passed.
    EXPECT_EQ(call.args, (std::vector<int64_t>{20, 30, 120, 100, 11, 0x20}));
}

// ---- sizes ------------------------------------------------------------------

struct ScreenSize {
    int width, height;
};
void PrintTo(const ScreenSize &c, std::ostream *out) { *out << c.width << 'x' << c.height; }

class ScreenSizes : public DisplayTest, public ::testing::WithParamInterface<ScreenSize> {};

TEST_P(ScreenSizes, ServicesFramebufferAndScreenshotAgreeOnTheSize) {
    // The screen size is set before paint loads Painter, so every part of the phone works with
    // that size.
    config.screen_width = GetParam().width;
    config.screen_height = GetParam().height;
    paint(8);
    // Painter's case 8 reports the width and the height, then 13: the text cell height noted for
    // "HW".
    EXPECT_EQ(marks(), (std::vector<int64_t>{GetParam().width, GetParam().height, 13}));
    EXPECT_EQ(display().pixels().size(), static_cast<size_t>(GetParam().width * GetParam().height));
    display().screenshot(root / "shot.png");
    const Image image = ReadPngFile(root / "shot.png");
    EXPECT_EQ(image.width, GetParam().width);
    EXPECT_EQ(image.height, GetParam().height);
}

TEST_P(ScreenSizes, ScreenshotIsTheFramebufferAndTheSameBytesEveryTime) {
    config.screen_width = GetParam().width;
    config.screen_height = GetParam().height;
    paint(1, 5, 50, 200, 200);
    display().screenshot(root / "first.png");
    const std::vector<uint16_t> pixels = display().pixels();

    const Image image = ReadPngFile(root / "first.png");
    ASSERT_EQ(image.rgb.size(), pixels.size() * 3);
    for (size_t k = 0; k < pixels.size(); ++k) {
        // Packs each RGB triple back to RGB565 by keeping the top bits of each channel. White
        // (255, 255, 255) becomes 31<<11 | 63<<5 | 31 = 0xFFFF. The screenshot therefore has to
        // spread each channel without changing those top bits.
        const uint16_t packed = static_cast<uint16_t>((image.rgb[3 * k] >> 3) << 11 | (image.rgb[3 * k + 1] >> 2) << 5 |
                                                      image.rgb[3 * k + 2] >> 3);
        ASSERT_EQ(packed, pixels[k]) << "pixel " << k;
    }

    // Another phone drawing the same: the same file, byte for byte.
    Phone other(config);
    other.display().draw_text(u"HW", 5, 50, 200, 200, {255, 255, 255, 255}, {0, 0, 0, 255}, true);
    other.display().screenshot(root / "second.png");
    EXPECT_EQ(Bytes(root / "first.png"), Bytes(root / "second.png"));
}

// The small screen and a larger one, named like "132x176".
INSTANTIATE_TEST_SUITE_P(Phones, ScreenSizes, ::testing::Values(ScreenSize{132, 176}, ScreenSize{240, 320}),
                         [](const auto &info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST_F(DisplayTest, ScreenshotIntoAMissingFolderIsOneClearError) {
    try {
        // The error must name the file it could not write.
        display().screenshot(root / "no" / "such" / "folder" / "shot.png");
        FAIL() << "written";
    } catch (const std::runtime_error &error) {
        EXPECT_NE(std::string(error.what()).find("shot.png"), std::string::npos) << error.what();
    }
}

// ---- the idle screen's own content -----------------------------------------

struct BackgroundBox {
    const char *name;
    int x1, y1, x2, y2;
    int left, top, right, bottom;  // what is repainted; right < left for nothing
};
void PrintTo(const BackgroundBox &c, std::ostream *out) { *out << c.name; }

class BackgroundRepaint : public DisplayTest, public ::testing::WithParamInterface<BackgroundBox> {};

TEST_P(BackgroundRepaint, RepaintsTheWallpaperInTheBoxOnly) {
    const BackgroundBox &c = GetParam();
    // Captures the full-screen wallpaper, then covers it with a window. Case 3 must bring back the
    // wallpaper exactly in the clipped box and leave the window everywhere else.
    display().paint_idle_background(0, 0, INT_MAX, INT_MAX);
    const std::vector<uint16_t> wallpaper = display().pixels();
    display().paint_window("Menu");
    const std::vector<uint16_t> window = display().pixels();

    paint(3, c.x1, c.y1, c.x2, c.y2);
    for (int y = 0; y < 176; ++y) {
        for (int x = 0; x < 132; ++x) {
            const bool in = x >= c.left && x <= c.right && y >= c.top && y <= c.bottom;
            ASSERT_EQ(display().pixel(x, y), (in ? wallpaper : window)[y * 132 + x]) << x << ", " << y;
        }
    }
    ASSERT_EQ(display().log().size(), 1u);
    // The log keeps the box as the module passed it, unclipped, plus the one further value.
    EXPECT_EQ(display().log()[0].args, (std::vector<int64_t>{c.x1, c.y1, c.x2, c.y2, 1}));
}

// Expected bounds of 0, 0, -1, -1 make `in` false everywhere, so the whole screen must still show
// the window. Inverted has its right edge left of its left edge; OffScreen starts at x = 132, one
// past the last column.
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
    // The clock lies within the top 31 rows.
    EXPECT_TRUE(clock.inside(0, 0, 131, 30)) << clock;

    // A minute later only the clock's last digit changes.
    phone().run_for(60 * kTicksPerSecond);
    display().paint_idle_screen();
    const Area minute = changed(at_eight);
    EXPECT_FALSE(minute.empty());
    EXPECT_TRUE(minute.inside(clock.left, clock.top, clock.right, clock.bottom)) << minute;
    EXPECT_GT(minute.left, (clock.left + clock.right) / 2) << minute;
}

TEST_F(DisplayTest, AWindowIsATitleBarWithItsTitleOverAPlainBody) {
    display().paint_window("Menu");
    // The bar is the font height plus four rows. The row y == bar is checked by neither loop.
    const int bar = display().font_height() + 4;
    const uint16_t bar_colour = display().pixel(0, 0), body = display().pixel(0, bar + 1);
    EXPECT_NE(bar_colour, body);
    std::set<uint16_t> in_bar;
    for (int y = 0; y < 176; ++y) {
        for (int x = 0; x < 132; ++x) {
            if (y > bar) {
                ASSERT_EQ(display().pixel(x, y), body) << x << ", " << y;
            } else if (y < bar) {
                in_bar.insert(display().pixel(x, y));
            }
        }
    }
    // The bar holds only its own colour and the white of the title.
    EXPECT_EQ(in_bar, (std::set<uint16_t>{bar_colour, kWhite}));
}

// ---- firmware pictures --------------------------------------------------------

struct NumberedPicture {
    const char *name;
    uint32_t number;
    int size;  // 0: the firmware has no such picture
};
void PrintTo(const NumberedPicture &c, std::ostream *out) { *out << c.name; }

class FirmwarePictures : public DisplayTest, public ::testing::WithParamInterface<NumberedPicture> {};

TEST_P(FirmwarePictures, HaveTheirSizeAndAreDrawnWithTheTopLeftAtXY) {
    const NumberedPicture &c = GetParam();
    const std::vector<uint16_t> before = display().pixels();
    // Case 4 draws the firmware picture at (40, 60); the picture number travels in the x2 setting.
    paint(4, 40, 60, static_cast<int>(c.number));
    // Painter reports the width and then the height; both are 0 for a number the firmware has no
    // picture for.
    EXPECT_EQ(marks(), (std::vector<int64_t>{c.size, c.size}));
    const Area area = changed(before);
    if (c.size == 0) {
        EXPECT_TRUE(area.empty()) << area;
    } else {
        EXPECT_FALSE(area.empty());
        EXPECT_TRUE(area.inside(40, 60, 40 + c.size - 1, 60 + c.size - 1)) << area;
    }
    ASSERT_EQ(display().log().size(), 1u);
    EXPECT_EQ(display().log()[0].args, (std::vector<int64_t>{40, 60, c.number}));
}

// 1051 lies between the two drive icons and has no picture; 0 has none either.
INSTANTIATE_TEST_SUITE_P(Numbers, FirmwarePictures,
                         ::testing::Values(NumberedPicture{"PhoneMemory", 1050, 16},
                                           NumberedPicture{"MemoryCard", 1052, 16},
                                           NumberedPicture{"NoSuchPicture", 1051, 0},
                                           NumberedPicture{"Zero", 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DisplayTest, TheTwoDriveIconsDiffer) {
    const Picture *memory = display().find_picture(kPicturePhoneMemory);
    const Picture *card = display().find_picture(kPictureMemoryCard);
    ASSERT_TRUE(memory && card);
    EXPECT_NE(memory->pixels, card->pixels);
}

TEST_F(DisplayTest, PictureHalfOffTheScreenDrawsItsVisiblePart) {
    const Picture &icon = *display().find_picture(kPicturePhoneMemory);
    // Places the 16 × 16 icon over each edge, and at INT_MIN and INT_MAX, where int64 arithmetic
    // keeps y + 15 from overflowing. At INT_MIN, right comes out negative, so no pixel is checked
    // and the area must be empty.
    for (const auto &[x, y] : {std::pair{-8, -8}, std::pair{124, 168}, std::pair{INT_MIN, 0}, std::pair{0, INT_MAX}}) {
        display().paint_idle_background(0, 0, 131, 175);
        const std::vector<uint16_t> before = display().pixels();
        display().draw_picture(x, y, icon);
        const int64_t left = std::max<int64_t>(0, x), top = std::max<int64_t>(0, y);
        const int64_t right = std::min<int64_t>(131, int64_t{x} + 15), bottom = std::min<int64_t>(175, int64_t{y} + 15);
        for (int64_t py = top; py <= bottom; ++py) {
            for (int64_t px = left; px <= right; ++px) {
                // Index into the icon: at (-8, -8), screen pixel (0, 0) is icon pixel (8, 8), k =
                // 8 × 16 + 8 = 136.
                const size_t k = static_cast<size_t>((py - y) * 16 + (px - x));
                // A pixel with any alpha is expected to show the icon's colour; a pixel with none,
                // what was there.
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

// Writes a PNG in one of the forms phones meet: RGBA, palette, grey.
void WritePng(const fs::path &file, int width, int height, const std::vector<uint8_t> &rgba, png_uint_32 format) {
    fs::create_directories(file.parent_path());
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> colour_map;
    std::vector<uint8_t> data = rgba;
    if (format == PNG_FORMAT_GRAY) {
        image.format = PNG_FORMAT_GRAY;
        data.clear();
        for (size_t k = 0; k < rgba.size(); k += 4) data.push_back(rgba[k]);
    } else if (format & PNG_FORMAT_FLAG_COLORMAP) {
        // Index by first appearance.
        image.format = PNG_FORMAT_RGBA_COLORMAP;
        data.clear();
        for (size_t k = 0; k < rgba.size(); k += 4) {
            size_t index = 0;
            while (index * 4 < colour_map.size() && !std::equal(&rgba[k], &rgba[k] + 4, &colour_map[index * 4])) ++index;
            if (index * 4 == colour_map.size()) colour_map.insert(colour_map.end(), &rgba[k], &rgba[k] + 4);
            data.push_back(static_cast<uint8_t>(index));
        }
        image.colormap_entries = static_cast<png_uint_32>(colour_map.size() / 4);
    }
    ASSERT_TRUE(png_image_write_to_file(&image, file.c_str(), 0, data.data(), 0,
                                        colour_map.empty() ? nullptr : colour_map.data()))
        << image.message;
}

// 3 x 2: white, red, clear / green, blue, grey; the clear one has alpha 0.
const std::vector<uint8_t> kSmallPicture = {255, 255, 255, 255, 255, 0, 0, 255, 9, 9, 9, 0,
                                            0, 255, 0, 255, 0, 0, 255, 255, 128, 128, 128, 255};

struct PictureFile {
    const char *name;
    std::function<void(const fs::path &)> make;  // nothing: no file
    int width, height;
    std::vector<std::tuple<int, int, uint16_t>> pixels;  // x, y, colour; drawn at (50, 70)
    std::vector<std::pair<int, int>> untouched;
};
void PrintTo(const PictureFile &c, std::ostream *out) { *out << c.name; }

class PictureFiles : public DisplayTest, public ::testing::WithParamInterface<PictureFile> {};

// Case 5 measures and draws 0:\pictures\pic.png at (50, 70). A file that is missing or unreadable
// must report 0 × 0 and draw nothing, yet is still logged under its path.
TEST_P(PictureFiles, AreMeasuredAndDrawnAtXYOrNotAtAll) {
    const PictureFile &c = GetParam();
    if (c.make) c.make(drive(0, "pictures/pic.png"));
    const std::vector<uint16_t> before = display().pixels();
    paint(5, 50, 70);
    EXPECT_EQ(marks(), (std::vector<int64_t>{c.width, c.height}));
    for (const auto &[x, y, colour] : c.pixels) {
        EXPECT_EQ(display().pixel(50 + x, 70 + y), colour) << x << ", " << y;
    }
    for (const auto &[x, y] : c.untouched) {
        EXPECT_EQ(display().pixel(50 + x, 70 + y), before[(70 + y) * 132 + 50 + x]) << x << ", " << y;
    }
    const Area area = changed(before);
    // With width 0 this box is (50, 70)-(49, 69), which only an empty area satisfies; the check
    // that follows states that outright.
    EXPECT_TRUE(area.inside(50, 70, 50 + c.width - 1, 70 + c.height - 1)) << area;
    if (c.width == 0) {
        EXPECT_TRUE(area.empty()) << area;
    }
    ASSERT_EQ(display().log().size(), 1u);
    EXPECT_EQ(display().log()[0].text, "0:\\pictures\\pic.png");
}

// 128 in every channel: 16<<11 | 32<<5 | 16 = 0x8410.
const uint16_t kGrey = static_cast<uint16_t>((128 >> 3) << 11 | (128 >> 2) << 5 | 128 >> 3);

// Grey keeps only red, so red (255) shows white and green and blue (0) show black. Grey also has
// no alpha, so no pixel stays untouched. TruncatedPng loses its last 20 bytes and must fail as a
// whole.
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
                        fs::create_directories(f.parent_path());
                        std::ofstream(f) << "GIF89a, or anything else";
                    },
                    0, 0, {}, {{0, 0}}},
        PictureFile{"TruncatedPng",
                    [](const fs::path &f) {
                        WritePng(f, 3, 2, kSmallPicture, PNG_FORMAT_RGBA);
                        fs::resize_file(f, fs::file_size(f) - 20);
                    },
                    0, 0, {}, {{0, 0}}},
        PictureFile{"AFolder", [](const fs::path &f) { fs::create_directories(f); }, 0, 0, {}, {{0, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DisplayTest, APictureFileIsReadAgainWhenItChanges) {
    const uint32_t path = guest_path("0:\\pic.png");
    WritePng(drive(0, "pic.png"), 3, 2, kSmallPicture, PNG_FORMAT_RGBA);
    // Looked up by guest path: once found, the picture is read again after the file is rewritten
    // as a single blue pixel, and is gone once the file is removed.
    ASSERT_NE(display().find_picture(path), nullptr);
    EXPECT_EQ(display().find_picture(path)->width, 3);

    WritePng(drive(0, "pic.png"), 1, 1, {0, 0, 255, 255}, PNG_FORMAT_RGBA);
    ASSERT_NE(display().find_picture(path), nullptr);
    EXPECT_EQ(display().find_picture(path)->width, 1);
    EXPECT_EQ(display().find_picture(path)->pixels, std::vector<uint16_t>{kBlue});

    fs::remove(drive(0, "pic.png"));
    EXPECT_EQ(display().find_picture(path), nullptr);
}

TEST_F(DisplayTest, PicturePathsFollowTheDrives) {
    config.drives[4].mode = DriveConfig::Mode::kAbsent;
    WritePng(drive(0, "pic.png"), 3, 2, kSmallPicture, PNG_FORMAT_RGBA);
    EXPECT_NE(display().find_picture(guest_path("0:\\pic.png")), nullptr);
    EXPECT_EQ(display().find_picture(guest_path("4:\\pic.png")), nullptr);
    // A path that climbs out of drive 0 and back into it is refused, even though it names the same
    // file.
    EXPECT_EQ(display().find_picture(guest_path("0:\\..\\0\\pic.png")), nullptr);
}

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
    // Case 6 draws a 4 × 3 picture object at (x, y).
    paint(6, c.x, c.y);
    Area expected;
    for (const auto &[px, py, colour] : c.visible) {
        EXPECT_EQ(display().pixel(c.x + px, c.y + py), colour) << px << ", " << py;
        expected.add(c.x + px, c.y + py);
    }
    // Everything else is as it was: the transparent pixels included.
    std::vector<uint16_t> rest = display().pixels();
    // Puts back the expected visible pixels from before; the result must equal before, so nothing
    // else moved, the transparent pixels included. Every visible entry is on the screen, so the
    // index is in range.
    for (const auto &[px, py, colour] : c.visible) rest[(c.y + py) * 132 + c.x + px] = before[(c.y + py) * 132 + c.x + px];
    EXPECT_EQ(rest, before);

    const std::vector<DrawCall> &log = display().log();
    // Four calls: SetRectangle first and DrawObject last. DrawObject's box is the object's 4 × 3
    // from (x, y), followed by its size and one further value.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].service, "SetRectangle");
    EXPECT_EQ(log[3].service, "DrawObject");
    EXPECT_EQ(log[3].args, (std::vector<int64_t>{c.x, c.y, c.x + 3, c.y + 2, 4, 3, 8}));
}

// At (-1, -1) only picture pixels with x ≥ 1 and y ≥ 1 can show; at (130, 175) only the top row's
// first two.
INSTANTIATE_TEST_SUITE_P(
    Places, PictureObjects,
    ::testing::Values(
        ObjectPlace{"OnScreen", 20, 30, {{0, 0, kRed}, {1, 0, kRed}, {1, 1, kGreen}, {2, 1, kGreen}, {0, 2, kBlue}, {3, 2, kBlue}}},
        ObjectPlace{"OverTheTopLeft", -1, -1, {{1, 1, kGreen}, {2, 1, kGreen}, {3, 2, kBlue}}},
        ObjectPlace{"OverTheBottomRight", 130, 175, {{0, 0, kRed}, {1, 0, kRed}}},
        ObjectPlace{"OffTheRight", 132, 10, {}},
        ObjectPlace{"FarOff", -30000, 30000, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- rows drawn at once -----------------------------------------------------

// The drawing services draw a row at a time, several pixels at once. These
// check them against the rule pixel by pixel, at places that clip at every
// edge, in widths on both sides of a whole number of the pixels done at
// once, over a screen whose every pixel differs.

// Pixels from a fixed pseudo-random sequence; about one in three is
// `often`, in runs as long as a graph's gaps.
std::vector<uint16_t> Scatter(size_t count, uint32_t seed, uint16_t often) {
    // Deterministic for each seed. Whenever the top byte of the state is a multiple of 5 the run
    // flips; during a run each pixel is `often`, otherwise it takes 16 bits from the middle of the
    // state.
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
    // Little-endian, low byte first, as draw_rgb565 reads the buffer.
    auto bytes_of = [](const std::vector<uint16_t> &values) {
        std::vector<uint8_t> bytes;
        for (uint16_t v : values) {
            bytes.push_back(uint8_t(v & 0xFF));
            bytes.push_back(uint8_t(v >> 8));
        }
        return bytes;
    };
    const std::vector<uint8_t> noise = bytes_of(Scatter(size_t(screen_width) * screen_height, 99, 1));
    // Fills the screen with noise first, so any pixel written wrongly shows.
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
                    // The rule: a pixel is drawn only when it is on the screen, within x2 and y2,
                    // and not kTransparentPixel.
                    if (sx < 0 || sy < 0 || sx >= screen_width || sy >= screen_height || sx > x2 || sy > y2) continue;
                    const uint16_t v = values[size_t(row) * p.width + col];
                    if (v != kTransparentPixel) expected[size_t(sy) * screen_width + sx] = v;
                }
            }
            // Each draw starts from the previous result, so the expectation is built from the
            // current pixels every time.
            display().draw_rgb565(p.x, p.y, x2, y2, p.width, p.height, bytes.data());
            ASSERT_EQ(display().pixels(), expected) << p.x << ", " << p.y << ", " << p.width << " x " << p.height
                                                    << " cut to " << x2 << ", " << y2;
        }
    }
}

TEST_F(DisplayTest, PictureRowsMatchThePixelRule) {
    // 5 and 6 bits back to 8, mixed per channel with rounding, packed again.
    auto blend = [](uint16_t under, uint16_t over, int alpha) -> uint16_t {
        if (alpha == 0) return under;
        if (alpha == 255) return over;
        auto spread = [](uint16_t p) {
            const int r = p >> 11, g = (p >> 5) & 0x3F, b = p & 0x1F;
            return std::array<int, 3>{(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)};
        };
        const auto a = spread(under), b = spread(over);
        int c[3];
        for (int k = 0; k < 3; ++k) c[k] = (a[k] * (255 - alpha) + b[k] * alpha + 127) / 255;
        return uint16_t(((c[0] >> 3) << 11) | ((c[1] >> 2) << 5) | (c[2] >> 3));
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
            // A zero from the scatter means clear, in runs. Otherwise one kind in eight takes 254,
            // one takes 1, one takes the value's high byte and the other five are opaque, so there
            // are values near each end and some anywhere between.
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
                // Pictures are clipped only to the screen; there is no box to cut to.
                if (sx < 0 || sy < 0 || sx >= screen_width || sy >= screen_height) continue;
                const size_t k = size_t(row) * p.width + col;
                uint16_t &at = expected[size_t(sy) * screen_width + sx];
                at = blend(at, picture.pixels[k], picture.alpha[k]);
            }
        }
        display().draw_picture(p.x, p.y, picture);
        ASSERT_EQ(display().pixels(), expected) << p.x << ", " << p.y << ", " << p.width << " x " << p.height;
    }
}

struct ServiceFaultCase {
    const char *name;
    uint32_t test_case;
    const char *kind;
    const char *detail;
};
void PrintTo(const ServiceFaultCase &c, std::ostream *out) { *out << c.name; }

class DrawingFaults : public DisplayTest, public ::testing::WithParamInterface<ServiceFaultCase> {};

TEST_P(DrawingFaults, StopTheModuleNotThePhone) {
    // Tells the fixture that this run's fault is expected.
    expect_fault = true;
    const ServiceFaultCase &c = GetParam();
    const std::vector<uint16_t> before = display().pixels();
    // The fault ends Painter with ModuleFaultError, and the phone goes on: exactly one fault
    // event, from Painter, and nothing drawn.
    EXPECT_THROW(paint(c.test_case, 20, 30, 120, 100), ModuleFaultError);
    ASSERT_EQ(events("fault").size(), 1u);
    EXPECT_EQ(events("fault")[0].module, "Painter");
    EXPECT_EQ(events("fault")[0].string("fault"), c.kind);
    EXPECT_NE(events("fault")[0].text.find(c.detail), std::string::npos) << events("fault")[0].text;
    EXPECT_TRUE(changed(before).empty());
}

// A pixel buffer outside guest memory, an object never made, and a pen outside guest memory.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrawingFaults,
    ::testing::Values(ServiceFaultCase{"PixelsOutsideGuestMemory", 7, "bad pointer", "outside guest memory"},
                      ServiceFaultCase{"ObjectNeverMade", 10, "bad drawing object", "MakePictureObject"},
                      ServiceFaultCase{"PenOutsideGuestMemory", 11, "bad pointer", "outside guest memory"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- notices ---------------------------------------------------------------------

// The members of a flat JSON object (strings, numbers, true, false), in
// order, with the strings unescaped; nullopt when the line is no such object.
std::optional<std::vector<std::pair<std::string, std::string>>> FlatJsonObject(std::string_view line) {
    // Only spaces count as whitespace. A bare value runs up to the next ',' or '}', and any spaces
    // before that character are kept in it. The closing '}' must be the last character of the
    // line, so nested objects and trailing text fail. {"a": 1,"b":"x"} gives ("a", "1") and ("b",
    // "x").
    size_t at = 0;
    auto skip = [&] {
        while (at < line.size() && line[at] == ' ') ++at;
    };
    auto string = [&]() -> std::optional<std::string> {
        if (at >= line.size() || line[at] != '"') return std::nullopt;
        std::string out;
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            // A raw control character inside a string makes the line invalid.
            if (static_cast<unsigned char>(line[at]) < 0x20) return std::nullopt;
            if (line[at] != '\\') {
                out += line[at];
                continue;
            }
            if (++at >= line.size()) return std::nullopt;
            switch (line[at]) {
                case '"': case '\\': case '/': out += line[at]; break;
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'u':
                    // Needs four hex digits plus at least one character after them.
                    if (at + 4 >= line.size()) return std::nullopt;
                    // Appends a single char made from the four hex digits' value.
                    out += static_cast<char>(std::stoi(std::string(line.substr(at + 1, 4)), nullptr, 16));
                    at += 4;
                    break;
                // Any other escape, such as \r, fails the parse.
                default: return std::nullopt;
            }
        }
        if (at >= line.size()) return std::nullopt;
        ++at;
        return out;
    };
    std::vector<std::pair<std::string, std::string>> members;
    skip();
    if (at >= line.size() || line[at++] != '{') return std::nullopt;
    for (;;) {
        skip();
        const auto key = string();
        if (!key) return std::nullopt;
        skip();
        if (at >= line.size() || line[at++] != ':') return std::nullopt;
        skip();
        std::optional<std::string> value;
        if (at < line.size() && line[at] == '"') {
            value = string();
        } else {
            const size_t end = line.find_first_of(",}", at);
            // An empty bare value, or one with no ',' or '}' after it, fails the parse.
            if (end == std::string_view::npos || end == at) return std::nullopt;
            value = std::string(line.substr(at, end - at));
            at = end;
        }
        if (!value) return std::nullopt;
        members.emplace_back(*key, *value);
        skip();
        if (at < line.size() && line[at] == ',') {
            ++at;
            continue;
        }
        if (at < line.size() && line[at] == '}' && at + 1 == line.size()) return members;
        return std::nullopt;
    }
}

// A JSON reader keeps one value per key: the notice's own text and the
// timeline's wording each have a key of their own.
TEST_F(DisplayTest, ANoticesTraceLineHasEachKeyOnce) {
    // Case 9 shows the notice "Config updated!". Its JSON line must parse, and no key may appear
    // twice.
    paint(9);
    ASSERT_EQ(events("notice").size(), 1u);
    const std::string line = JsonLine(events("notice")[0], phone().clock());
    const auto members = FlatJsonObject(line);
    ASSERT_TRUE(members.has_value()) << line;
    std::map<std::string, std::string> values;
    for (const auto &[key, value] : *members) EXPECT_TRUE(values.emplace(key, value).second) << key << " twice in " << line;
    EXPECT_EQ(values["kind"], "notice");
    EXPECT_EQ(values["notice"], "Config updated!");
    EXPECT_EQ(values["text"], "notice \"Config updated!\"");
}

TEST_F(DisplayTest, ANoticeShowsOverTheScreenForAWhileAndIsTraced) {
    // The middle of the 132 × 176 screen, where the notice shows.
    const uint16_t middle_before = display().pixel(66, 88);
    paint(9);
    ASSERT_EQ(events("notice").size(), 1u);
    EXPECT_EQ(events("notice")[0].module, "Painter");
    EXPECT_EQ(events("notice")[0].text, "notice \"Config updated!\"");
    EXPECT_EQ(events("notice")[0].string("notice"), "Config updated!");
    EXPECT_TRUE(display().notice_showing());
    EXPECT_NE(display().pixel(66, 88), middle_before);

    // Drawing goes on beneath it; the notice stays on top.
    display().paint_window("Menu");
    const uint16_t window_middle = display().pixel(66, 150);
    EXPECT_NE(display().pixel(66, 88), window_middle);

    // The notice shows for kNoticeTicks ticks; on the last tick it goes, and the window drawn
    // beneath it shows through.
    phone().run_for(kNoticeTicks - 1);
    EXPECT_TRUE(display().notice_showing());
    phone().run_for(1);
    EXPECT_FALSE(display().notice_showing());
    EXPECT_EQ(display().pixel(66, 88), window_middle);
}

TEST_F(DisplayTest, ALongNoticeStaysOnTheScreen) {
    const std::vector<uint16_t> before = display().pixels();
    display().show_notice(u"A notice far too long for one line of a small screen, and then some more words");
    const Area area = changed(before);
    EXPECT_FALSE(area.empty());
    // More than two lines tall, so the long text was wrapped rather than cut.
    EXPECT_GT(area.bottom - area.top, 2 * display().font_height()) << area;
}

// ---- the log ---------------------------------------------------------------------

// A normal run keeps no log, and keeping one changes nothing drawn.
TEST_F(PhoneTest, OnlyAPhoneAskedToKeepsTheDrawingLogAndBothDrawAlike) {
    write_settings(4, "Painter", {{"case", 1}, {"x1", 20}, {"y1", 30}, {"x2", 120}, {"y2", 100}});
    const std::vector<uint16_t> before = phone().display().pixels();
    load("Painter");
    EXPECT_NE(phone().display().pixels(), before) << "Painter drew nothing";
    // A plain PhoneTest keeps no log, and log_call adds nothing while it is off.
    EXPECT_TRUE(phone().display().log().empty());
    phone().display().log_call({"DrawText", "Painter", {1}, ""});
    EXPECT_TRUE(phone().display().log().empty());

    Phone logging(config);
    // Logging is turned on before load so Painter's one call is kept; the pixels must match those
    // of the phone without a log.
    logging.display().keep_log(true);
    logging.load(BuiltModuleFile("Painter"));
    ASSERT_EQ(logging.display().log().size(), 1u);
    EXPECT_EQ(logging.display().log()[0].service, "DrawText");
    EXPECT_EQ(logging.display().log()[0].text, "HW");
    EXPECT_EQ(logging.display().pixels(), phone().display().pixels());

    // Turning logging off also empties the log.
    logging.display().keep_log(false);
    EXPECT_TRUE(logging.display().log().empty());
}

TEST_F(DisplayTest, TheLogKeepsTheLatestCallsAndStaysBounded) {
    for (int k = 0; k < 50'000; ++k) display().log_call({"DrawText", "Painter", {k}, ""});
    ASSERT_GE(display().log().size(), 10'000u);
    EXPECT_LE(display().log().size(), 20'000u);
    EXPECT_EQ(display().log().back().args, std::vector<int64_t>{49'999});
    // The kept entries are the latest and run on without gaps: with 15,000 kept, the first is
    // 35,000.
    EXPECT_EQ(display().log().front().args[0] + static_cast<int64_t>(display().log().size()), 50'000);
}

}  // namespace
}  // namespace phone::testing
