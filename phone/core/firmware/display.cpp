#include "display.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "../phone.h"
#include "../services.h"
#include "../text.h"
#include "file_cache.h"
#include "files.h"
#include "strings.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// Keeps the log of drawing calls bounded on a long run; the tests look at
// the calls of one step at a time, never at thousands.
constexpr size_t kLogKept = 10000;
// Decoded picture files kept; a module draws the same one or two files on
// every message, so a small cache serves all of them.
constexpr size_t kCachedFiles = 32;
// A picture larger than any phone screen is refused as unreadable rather
// than decoded: it could only cost memory and time.
constexpr uint32_t kLargestPicture = 2048;

// ---- colours -----------------------------------------------------------

struct Rgb {
    int r, g, b;
};

constexpr uint16_t Pack(int r, int g, int b) {
    return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}
constexpr uint16_t Pack(Rgb c) { return Pack(c.r, c.g, c.b); }
constexpr uint16_t Pack(Rgba c) { return Pack(c.r, c.g, c.b); }

// 5 and 6 bits back to 8 by repeating the top bits, so white stays 255.
constexpr Rgb Unpack(uint16_t pixel) {
    const int r = pixel >> 11, g = (pixel >> 5) & 0x3F, b = pixel & 0x1F;
    return {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)};
}

uint16_t Blend(uint16_t under, uint16_t over, int alpha) {
    if (alpha >= 255) return over;
    const Rgb a = Unpack(under), b = Unpack(over);
    auto mix = [alpha](int from, int to) { return (from * (255 - alpha) + to * alpha + 127) / 255; };
    return Pack(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
}

// ---- boxes -------------------------------------------------------------

// An inclusive box in 64-bit coordinates: the services pass any 32-bit
// values, and x + width must not overflow on the way to being clipped.
struct Box {
    int64_t left, top, right, bottom;
    bool empty() const { return right < left || bottom < top; }
};

Box Intersect(const Box &a, const Box &b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

// A surface to draw on: the screen, or a notice before it is shown.
struct Canvas {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> pixels;

    Canvas() = default;
    Canvas(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h) {}
    Box bounds() const { return {0, 0, width - 1, height - 1}; }
    uint16_t &at(int64_t x, int64_t y) { return pixels[static_cast<size_t>(y * width + x)]; }
};

void Fill(Canvas &canvas, const Box &box, uint16_t colour) {
    const Box area = Intersect(box, canvas.bounds());
    for (int64_t y = area.top; y <= area.bottom; ++y) {
        std::fill_n(&canvas.at(area.left, y), area.right - area.left + 1, colour);
    }
}

// ---- rows ----------------------------------------------------------------

// The row loops below work on kLanes pixels at a time with a select in
// place of a branch per pixel, which the compiler turns into vector compares
// and blends; the pixels are exactly those of a plain loop.
constexpr size_t kLanes = 8;

// A little-endian RGB 5-6-5 pixel from guest bytes, which need not be
// aligned.
uint16_t LoadPixel(const uint8_t *bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        uint16_t value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    } else {
        return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    }
}

// Copies count pixels from little-endian bytes, leaving those equal to
// skip as they were.
void CopyRowExcept(uint16_t *to, const uint8_t *from, size_t count, uint16_t skip) {
    size_t k = 0;
    for (; k + kLanes <= count; k += kLanes) {
        uint16_t values[kLanes];
        for (size_t j = 0; j < kLanes; ++j) values[j] = LoadPixel(from + 2 * (k + j));
        for (size_t j = 0; j < kLanes; ++j) to[k + j] = values[j] == skip ? to[k + j] : values[j];
    }
    for (; k < count; ++k) {
        const uint16_t value = LoadPixel(from + 2 * k);
        if (value != skip) to[k] = value;
    }
}

// Sets colour where mask is non-zero, over count pixels.
void FillRowMasked(uint16_t *to, const uint8_t *mask, size_t count, uint16_t colour) {
    size_t k = 0;
    for (; k + kLanes <= count; k += kLanes) {
        for (size_t j = 0; j < kLanes; ++j) to[k + j] = mask[k + j] ? colour : to[k + j];
    }
    for (; k < count; ++k) {
        if (mask[k]) to[k] = colour;
    }
}

// Pictures are mostly opaque or clear: a run of lanes all opaque is copied
// and one all clear skipped, and only the rest is blended pixel by pixel.
void DrawPictureRow(uint16_t *to, const uint16_t *pixels, const uint8_t *alpha, size_t count) {
    size_t k = 0;
    for (; k + kLanes <= count; k += kLanes) {
        bool opaque = true, clear = true;
        for (size_t j = 0; j < kLanes; ++j) {
            opaque &= alpha[k + j] == 255;
            clear &= alpha[k + j] == 0;
        }
        if (opaque) {
            std::memcpy(to + k, pixels + k, kLanes * sizeof *to);
        } else if (!clear) {
            for (size_t j = k; j < k + kLanes; ++j) {
                if (alpha[j]) to[j] = Blend(to[j], pixels[j], alpha[j]);
            }
        }
    }
    for (; k < count; ++k) {
        if (alpha[k]) to[k] = Blend(to[k], pixels[k], alpha[k]);
    }
}

void DrawPictureOn(Canvas &canvas, int64_t x, int64_t y, const Picture &picture) {
    const Box area = Intersect({x, y, x + picture.width - 1, y + picture.height - 1}, canvas.bounds());
    if (area.empty()) return;
    const auto count = static_cast<size_t>(area.right - area.left + 1);
    for (int64_t row = area.top; row <= area.bottom; ++row) {
        const size_t from = static_cast<size_t>((row - y) * picture.width + (area.left - x));
        DrawPictureRow(&canvas.at(area.left, row), &picture.pixels[from], &picture.alpha[from], count);
    }
}

// ---- fonts -------------------------------------------------------------

struct Glyph {
    int left = 0;     // from the pen position to the bitmap's left edge
    int top = 0;      // from the baseline up to the bitmap's top row
    int width = 0;
    int rows = 0;
    int advance = 0;
    std::vector<uint8_t> ink;      // width x rows, 1 where the glyph is
    std::vector<uint8_t> outline;  // (width + 2) x (rows + 2), 1 next to ink but not on it
};

// A bitmap font read with FreeType. Glyphs are rendered once and kept: a
// phone draws the same few characters over and over.
class Font {
 public:
    explicit Font(const fs::path &file) {
        if (FT_Init_FreeType(&library_)) throw std::runtime_error("cannot start FreeType");
        if (FT_New_Face(library_, file.c_str(), 0, &face_)) {
            FT_Done_FreeType(library_);
            throw std::runtime_error(
                fmt::format("cannot read the font {}: is Debian's xfonts-base installed?", file.string()));
        }
        if (face_->num_fixed_sizes < 1 || FT_Select_Size(face_, 0) || FT_Select_Charmap(face_, FT_ENCODING_UNICODE)) {
            FT_Done_Face(face_);
            FT_Done_FreeType(library_);
            throw std::runtime_error(fmt::format("the font {} is not a Unicode bitmap font", file.string()));
        }
        ascent_ = static_cast<int>(face_->size->metrics.ascender >> 6);
        height_ = static_cast<int>((face_->size->metrics.ascender - face_->size->metrics.descender) >> 6);
    }
    ~Font() {
        FT_Done_Face(face_);
        FT_Done_FreeType(library_);
    }
    Font(const Font &) = delete;
    Font &operator=(const Font &) = delete;

    int ascent() const { return ascent_; }
    int height() const { return height_; }

    const Glyph &glyph(char32_t c) {
        std::lock_guard lock(mutex_);
        auto it = glyphs_.find(c);
        if (it == glyphs_.end()) it = glyphs_.emplace(c, render(c)).first;
        return it->second;
    }

    int64_t width(std::u32string_view text) {
        int64_t total = 0;
        for (char32_t c : text) total += glyph(c).advance;
        return total;
    }

 private:
    Glyph render(char32_t c) {
        // A character the font lacks shows as the replacement character,
        // the way a phone shows a box, rather than vanishing.
        FT_UInt index = FT_Get_Char_Index(face_, c);
        if (!index) index = FT_Get_Char_Index(face_, 0xFFFD);
        if (!index) index = FT_Get_Char_Index(face_, '?');
        Glyph glyph;
        if (FT_Load_Glyph(face_, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO)) return glyph;
        const FT_GlyphSlot slot = face_->glyph;
        const FT_Bitmap &bitmap = slot->bitmap;
        glyph.left = slot->bitmap_left;
        glyph.top = slot->bitmap_top;
        glyph.advance = static_cast<int>(slot->advance.x >> 6);
        if (bitmap.pixel_mode != FT_PIXEL_MODE_MONO) return glyph;
        glyph.width = static_cast<int>(bitmap.width);
        glyph.rows = static_cast<int>(bitmap.rows);
        glyph.ink.assign(static_cast<size_t>(glyph.width) * glyph.rows, 0);
        const int pitch = std::abs(bitmap.pitch);
        for (int y = 0; y < glyph.rows; ++y) {
            // A negative pitch stores the rows bottom up.
            const uint8_t *row = bitmap.buffer + static_cast<ptrdiff_t>(bitmap.pitch >= 0 ? y : glyph.rows - 1 - y) * pitch;
            for (int x = 0; x < glyph.width; ++x) glyph.ink[y * glyph.width + x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
        }
        const int ow = glyph.width + 2, oh = glyph.rows + 2;
        glyph.outline.assign(static_cast<size_t>(ow) * oh, 0);
        auto inked = [&](int x, int y) {
            return x >= 0 && y >= 0 && x < glyph.width && y < glyph.rows && glyph.ink[y * glyph.width + x];
        };
        for (int y = 0; y < oh; ++y) {
            for (int x = 0; x < ow; ++x) {
                if (inked(x - 1, y - 1)) continue;
                bool near = false;
                for (int dy = -1; dy <= 1 && !near; ++dy) {
                    for (int dx = -1; dx <= 1 && !near; ++dx) near = inked(x - 1 + dx, y - 1 + dy);
                }
                glyph.outline[y * ow + x] = near;
            }
        }
        return glyph;
    }

    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
    int ascent_ = 0;
    int height_ = 0;
    std::mutex mutex_;
    std::unordered_map<char32_t, Glyph> glyphs_;
};

// The firmware's text font: 6 x 13 pixels, ISO 10646, so Latin and Cyrillic
// both show. Fonts are shared by every phone in the process: they never
// change, and reading one costs more than a phone's whole start.
Font &TextFont() {
    static Font font(fs::path(PHONE_FONT_DIR) / "6x13.pcf.gz");
    return font;
}
// The idle screen's clock, larger, as phones show it.
Font &ClockFont() {
    static Font font(fs::path(PHONE_FONT_DIR) / "10x20.pcf.gz");
    return font;
}

std::u32string CodePoints(std::u16string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            out += static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            out += U'\uFFFD';
        } else {
            out += unit;
        }
    }
    return out;
}

// Draws a mask (1 = draw) of w x h cells with its top left at (x, y),
// clipped to the box.
void DrawMask(Canvas &canvas, const Box &clip, int64_t x, int64_t y, int w, int h, const std::vector<uint8_t> &mask,
              uint16_t colour) {
    const Box area = Intersect({x, y, x + w - 1, y + h - 1}, clip);
    if (area.empty()) return;
    const auto count = static_cast<size_t>(area.right - area.left + 1);
    for (int64_t row = area.top; row <= area.bottom; ++row) {
        const uint8_t *cells = &mask[static_cast<size_t>((row - y) * w + (area.left - x))];
        FillRowMasked(&canvas.at(area.left, row), cells, count, colour);
    }
}

// Text from (box.left, box.top), a line per '\n', cut at the box. Outlines
// go down first, for the whole text, so one glyph's outline never covers a
// neighbour's ink.
void DrawTextOn(Canvas &canvas, Font &font, std::u32string_view text, const Box &box, Rgba pen, Rgba brush,
                bool outlined) {
    const Box clip = Intersect(box, canvas.bounds());
    if (clip.empty()) return;
    for (const bool outline_pass : {true, false}) {
        const Rgba colour = outline_pass ? brush : pen;
        if (colour.a == 0 || (outline_pass && !outlined)) continue;
        int64_t pen_x = box.left;
        int64_t baseline = box.top + font.ascent();
        for (char32_t c : text) {
            if (c == U'\n') {
                pen_x = box.left;
                baseline += font.height();
                if (baseline - font.ascent() > clip.bottom + 1) break;
                continue;
            }
            if (c == U'\r') continue;
            const Glyph &glyph = font.glyph(c);
            const int64_t x = pen_x + glyph.left, y = baseline - glyph.top;
            pen_x += glyph.advance;
            if (x - 1 > clip.right || x + glyph.width < clip.left) continue;
            if (outline_pass) {
                DrawMask(canvas, clip, x - 1, y - 1, glyph.width + 2, glyph.rows + 2, glyph.outline, Pack(colour));
            } else {
                DrawMask(canvas, clip, x, y, glyph.width, glyph.rows, glyph.ink, Pack(colour));
            }
        }
    }
}

// ---- the wallpaper -----------------------------------------------------

// A dusk landscape: a sky from night blue to a warm horizon with a few
// stars, a low sun, and two ranges of hills. All in integer arithmetic, in
// thousandths of the screen, so it is the same on every host and fits any
// screen size. 5-6-5 pixels would band the sky's gradient, so the colours
// are dithered with a fixed 4 x 4 ordered pattern before they are packed.

struct SkyStop {
    int at;  // height in 1/1024 of the screen
    Rgb colour;
};
constexpr SkyStop kSky[] = {{0, {8, 12, 44}}, {430, {60, 40, 112}}, {700, {238, 128, 92}}};

struct Hill {
    int centre, half_width, height;  // in 1/1024 of the screen
};
constexpr Hill kFarHills[] = {{100, 320, 150}, {520, 260, 105}, {920, 330, 170}};
constexpr Hill kNearHills[] = {{-40, 380, 120}, {400, 300, 80}, {780, 250, 135}, {1110, 300, 115}};
constexpr int kFarHillsBase = 690;
constexpr int kNearHillsBase = 820;

constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

int Lerp(int from, int to, int at, int span) { return from + (to - from) * at / span; }

Rgb SkyAt(int v) {
    for (size_t k = 1; k < std::size(kSky); ++k) {
        if (v <= kSky[k].at) {
            const SkyStop &a = kSky[k - 1], &b = kSky[k];
            const int at = v - a.at, span = b.at - a.at;
            return {Lerp(a.colour.r, b.colour.r, at, span), Lerp(a.colour.g, b.colour.g, at, span),
                    Lerp(a.colour.b, b.colour.b, at, span)};
        }
    }
    return kSky[std::size(kSky) - 1].colour;
}

// The ridge's top at u: the highest of its hills there, each a parabola.
template <size_t N>
int Ridge(int u, int base, const Hill (&hills)[N]) {
    int lift = 0;
    for (const Hill &hill : hills) {
        const int d = u - hill.centre;
        if (d > -hill.half_width && d < hill.half_width) {
            const int w2 = hill.half_width * hill.half_width;
            lift = std::max(lift, hill.height * (w2 - d * d) / w2);
        }
    }
    return base - lift;
}

uint32_t Hash(uint32_t x, uint32_t y) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

std::vector<uint16_t> MakeWallpaper(int width, int height) {
    std::vector<uint16_t> pixels(static_cast<size_t>(width) * height);
    const int64_t sun_x = width * 690 / 1024, sun_y = height * 640 / 1024;
    const int64_t sun_r = std::max(3, width / 9);
    for (int y = 0; y < height; ++y) {
        const int v = y * 1024 / height;
        for (int x = 0; x < width; ++x) {
            const int u = x * 1024 / width;
            Rgb c = SkyAt(v);
            const int64_t dx = x - sun_x, dy = y - sun_y, d2 = dx * dx + dy * dy;
            if (d2 <= sun_r * sun_r) {
                c = {255, 214, 140};
            } else if (d2 <= 4 * sun_r * sun_r) {
                // The glow fades with the square of the distance.
                const int glow = static_cast<int>(96 * (4 * sun_r * sun_r - d2) / (3 * sun_r * sun_r));
                c = {std::min(255, c.r + glow), std::min(255, c.g + glow * 3 / 4), std::min(255, c.b + glow / 3)};
            } else if (v < 420 && Hash(x, y) % 151 == 0) {
                const int bright = 120 + (420 - v) * 135 / 420;
                c = {bright, bright, std::min(255, bright + 20)};
            }
            if (v >= Ridge(u, kNearHillsBase, kNearHills)) {
                const int depth = std::max(0, v - 700);
                c = {Lerp(44, 14, depth, 324), Lerp(30, 10, depth, 324), Lerp(72, 30, depth, 324)};
            } else if (v >= Ridge(u, kFarHillsBase, kFarHills)) {
                const int depth = std::max(0, v - 520);
                c = {Lerp(120, 70, depth, 504), Lerp(66, 40, depth, 504), Lerp(120, 84, depth, 504)};
            }
            const int dither = kBayer[y & 3][x & 3];
            pixels[static_cast<size_t>(y) * width + x] =
                Pack(std::min(255, c.r + dither / 2), std::min(255, c.g + dither / 4), std::min(255, c.b + dither / 2));
        }
    }
    return pixels;
}

// ---- the firmware's own pictures ---------------------------------------

struct ArtColour {
    char key;
    Rgb colour;
};
constexpr ArtColour kArtColours[] = {
    {'k', {24, 24, 28}},    {'d', {58, 62, 72}},    {'g', {112, 118, 130}}, {'w', {236, 236, 236}},
    {'s', {196, 198, 210}}, {'b', {40, 92, 204}},   {'l', {120, 170, 240}}, {'y', {232, 188, 56}},
};

using Art = std::array<std::string_view, 16>;

consteval bool IsSquare(const Art &art) {
    for (std::string_view row : art) {
        if (row.size() != art.size()) return false;
    }
    return true;
}

// A chip of phone memory: a dark package with pins above and below.
constexpr Art kPhoneMemoryArt = {
    "................",
    "...s.s.s.s.s.s..",
    "...s.s.s.s.s.s..",
    "..kkkkkkkkkkkkk.",
    "..kdddddddddddk.",
    "..kdwdddddddddk.",
    "..kdddddddddddk.",
    "..kddgggggggddk.",
    "..kddgggggggddk.",
    "..kdddddddddddk.",
    "..kdddddddddddk.",
    "..kkkkkkkkkkkkk.",
    "...s.s.s.s.s.s..",
    "...s.s.s.s.s.s..",
    "................",
    "................",
};
// A memory card: a blue card with a cut corner, gold contacts and a label.
constexpr Art kMemoryCardArt = {
    "................",
    "...kkkkkkkk.....",
    "...kbbbbbbbk....",
    "...kbybybybbk...",
    "...kbybybybbbk..",
    "...kbbbbbbbbbk..",
    "...kbbbbbbbbbk..",
    "...kbwwwwwwwbk..",
    "...kbwllllwwbk..",
    "...kbwwwwwwwbk..",
    "...kbbbbbbbbbk..",
    "...kbbbbbbbbbk..",
    "...kbbbbbbbbbk..",
    "...kkkkkkkkkkk..",
    "................",
    "................",
};
static_assert(IsSquare(kPhoneMemoryArt) && IsSquare(kMemoryCardArt));

Picture FromArt(const Art &art) {
    Picture picture;
    picture.width = picture.height = static_cast<int>(art.size());
    for (std::string_view row : art) {
        for (char key : row) {
            auto colour = std::find_if(std::begin(kArtColours), std::end(kArtColours),
                                       [key](const ArtColour &c) { return c.key == key; });
            const bool drawn = colour != std::end(kArtColours);
            picture.pixels.push_back(drawn ? Pack(colour->colour) : 0);
            picture.alpha.push_back(drawn ? 255 : 0);
        }
    }
    return picture;
}

// ---- PNG files ---------------------------------------------------------

}  // namespace

std::optional<Picture> ReadPng(const fs::path &file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
    if (image.width == 0 || image.height == 0 || image.width > kLargestPicture || image.height > kLargestPicture) {
        png_image_free(&image);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    Picture picture;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    const size_t count = static_cast<size_t>(picture.width) * picture.height;
    picture.pixels.resize(count);
    picture.alpha.resize(count);
    for (size_t k = 0; k < count; ++k) {
        picture.pixels[k] = Pack(rgba[4 * k], rgba[4 * k + 1], rgba[4 * k + 2]);
        picture.alpha[k] = rgba[4 * k + 3];
    }
    return picture;
}

namespace {

// ---- the look of the firmware's own screens ----------------------------

constexpr Rgba kPen{255, 255, 255, 255};
constexpr Rgba kBrush{0, 0, 0, 255};
constexpr Rgba kTitleText{255, 255, 255, 255};
constexpr uint16_t kTitleBar = Pack(24, 56, 120);
constexpr uint16_t kTitleRule = Pack(12, 28, 64);
constexpr uint16_t kWindowBody = Pack(232, 232, 228);
constexpr uint16_t kNoticeFrame = Pack(32, 32, 32);
constexpr uint16_t kNoticeBody = Pack(255, 244, 200);
constexpr Rgba kNoticeText{0, 0, 0, 255};
constexpr int kClockTop = 3;

// Splits a notice into lines of at most limit characters, at spaces where
// it can.
std::vector<std::u32string> WrapLines(std::u32string_view text, size_t limit) {
    std::vector<std::u32string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(U'\n', start), text.size());
        std::u32string_view paragraph = text.substr(start, end - start);
        do {
            size_t cut = paragraph.size();
            if (cut > limit) {
                const size_t space = paragraph.rfind(U' ', limit);
                cut = space != std::u32string_view::npos && space > 0 ? space : limit;
            }
            lines.emplace_back(paragraph.substr(0, cut));
            paragraph.remove_prefix(cut);
            while (!paragraph.empty() && paragraph.front() == U' ') paragraph.remove_prefix(1);
        } while (!paragraph.empty());
        start = end + 1;
    }
    return lines;
}

}  // namespace

struct Display::State {
    Canvas screen;
    std::vector<uint16_t> wallpaper;
    uint32_t palette = 0;  // guest address of the pen's colour record, the brush's after it
    std::map<uint32_t, Picture> firmware_pictures;

    FileCache<Picture> files{kCachedFiles};

    struct Notice {
        int x = 0, y = 0;
        Canvas canvas;
        Scheduler::Id hide = 0;
    };
    std::optional<Notice> notice;
    mutable std::vector<uint16_t> shown;  // the screen with the notice over it

    std::vector<DrawCall> log;
};

Display::Display(Phone &phone) : phone_(phone), state_(std::make_unique<State>()) {
    const int width = phone.config().screen_width, height = phone.config().screen_height;
    if (width < 1 || height < 1 || width > 4096 || height > 4096) {
        throw std::invalid_argument(fmt::format("a screen of {} x {} pixels is not one a phone has", width, height));
    }
    // Read the fonts now, so a missing font is one clear error at the start
    // rather than a fault in the middle of a module's drawing.
    TextFont();
    ClockFont();
    state_->screen = Canvas(width, height);
    state_->wallpaper = MakeWallpaper(width, height);
    state_->firmware_pictures.emplace(kPicturePhoneMemory, FromArt(kPhoneMemoryArt));
    state_->firmware_pictures.emplace(kPictureMemoryCard, FromArt(kMemoryCardArt));

    // White text outlined in black reads on any wallpaper.
    state_->palette = phone.firmware_data(8);
    const uint8_t records[8] = {kPen.r, kPen.g, kPen.b, kPen.a, kBrush.r, kBrush.g, kBrush.b, kBrush.a};
    phone.memory().write(state_->palette, records, sizeof records);

    // The phone starts on its idle screen.
    paint_idle_screen();
}

Display::~Display() = default;

int Display::width() const { return state_->screen.width; }
int Display::height() const { return state_->screen.height; }

const std::vector<uint16_t> &Display::pixels() const {
    if (!state_->notice) return state_->screen.pixels;
    const State::Notice &notice = *state_->notice;
    state_->shown = state_->screen.pixels;
    for (int y = 0; y < notice.canvas.height; ++y) {
        std::copy_n(&notice.canvas.pixels[static_cast<size_t>(y) * notice.canvas.width], notice.canvas.width,
                    &state_->shown[static_cast<size_t>(notice.y + y) * width() + notice.x]);
    }
    return state_->shown;
}

uint16_t Display::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) {
        throw std::out_of_range(fmt::format("({}, {}) is off a {} x {} screen", x, y, width(), height()));
    }
    if (const auto &notice = state_->notice) {
        const int nx = x - notice->x, ny = y - notice->y;
        if (nx >= 0 && ny >= 0 && nx < notice->canvas.width && ny < notice->canvas.height) {
            return notice->canvas.pixels[static_cast<size_t>(ny) * notice->canvas.width + nx];
        }
    }
    return state_->screen.pixels[static_cast<size_t>(y) * width() + x];
}

void Display::paint_idle_screen() {
    state_->screen.pixels = state_->wallpaper;
    const std::string time = phone_.clock().time_of_day(phone_.now()).substr(0, 5);
    const std::u32string clock(time.begin(), time.end());
    Font &font = ClockFont();
    const int64_t x = (width() - font.width(clock)) / 2;
    DrawTextOn(state_->screen, font, clock, {x, kClockTop, width() - 1, height() - 1}, kPen, kBrush, true);
}

void Display::paint_idle_background(int x1, int y1, int x2, int y2) {
    const Box area = Intersect({x1, y1, x2, y2}, state_->screen.bounds());
    for (int64_t y = area.top; y <= area.bottom; ++y) {
        const size_t from = static_cast<size_t>(y * width() + area.left);
        std::copy_n(&state_->wallpaper[from], area.right - area.left + 1, &state_->screen.pixels[from]);
    }
}

void Display::paint_window(const std::string &title) {
    Canvas &screen = state_->screen;
    Font &font = TextFont();
    const int bar = font.height() + 4;
    Fill(screen, screen.bounds(), kWindowBody);
    Fill(screen, {0, 0, width() - 1, bar - 1}, kTitleBar);
    Fill(screen, {0, bar, width() - 1, bar}, kTitleRule);
    // The firmware's own windows show what Windows-1251 can, like the rest
    // of its byte strings.
    const std::u16string text = Cp1251ToUtf16(Utf8ToCp1251(title));
    DrawTextOn(screen, font, CodePoints(text), {4, 2, width() - 5, bar - 1}, kTitleText, kBrush, false);
}

void Display::screenshot(const fs::path &png) const {
    const std::vector<uint16_t> &shown = pixels();
    std::vector<uint8_t> rgb(shown.size() * 3);
    for (size_t k = 0; k < shown.size(); ++k) {
        const Rgb c = Unpack(shown[k]);
        rgb[3 * k] = static_cast<uint8_t>(c.r);
        rgb[3 * k + 1] = static_cast<uint8_t>(c.g);
        rgb[3 * k + 2] = static_cast<uint8_t>(c.b);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width());
    image.height = static_cast<png_uint_32>(height());
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, png.c_str(), 0, rgb.data(), 0, nullptr)) {
        const std::string why = image.message;
        png_image_free(&image);
        throw std::runtime_error(fmt::format("cannot write the screenshot {}: {}", png.string(), why));
    }
}

int Display::font_height() const { return TextFont().height(); }

void Display::draw_text(std::u16string_view text, int x1, int y1, int x2, int y2, Rgba pen, Rgba brush,
                        bool outlined) {
    DrawTextOn(state_->screen, TextFont(), CodePoints(text), {x1, y1, x2, y2}, pen, brush, outlined);
}

const Picture *Display::find_picture(uint32_t path_or_number) {
    if (path_or_number < 0x10000) {
        auto it = state_->firmware_pictures.find(path_or_number);
        return it == state_->firmware_pictures.end() ? nullptr : &it->second;
    }
    const std::string path = phone_.memory().read_cstring(path_or_number);
    const FileSystem::Resolved *resolved = phone_.files().lookup(path);
    if (!resolved) return nullptr;
    return state_->files.get(resolved->host, ReadPng);
}

void Display::draw_picture(int x, int y, const Picture &picture) { DrawPictureOn(state_->screen, x, y, picture); }

void Display::draw_rgb565(int x, int y, int x2, int y2, int width, int height, const uint8_t *pixels) {
    const Box picture{x, y, int64_t{x} + width - 1, int64_t{y} + height - 1};
    const Box area = Intersect(Intersect(picture, {x, y, x2, y2}), state_->screen.bounds());
    if (area.empty()) return;
    const auto count = static_cast<size_t>(area.right - area.left + 1);
    for (int64_t row = area.top; row <= area.bottom; ++row) {
        const uint8_t *from = pixels + 2 * static_cast<size_t>((row - y) * width + (area.left - x));
        CopyRowExcept(&state_->screen.at(area.left, row), from, count, kTransparentPixel);
    }
}

uint32_t Display::palette_colour(uint32_t index) const { return index < 2 ? state_->palette + 4 * index : 0; }

void Display::show_notice(std::u16string_view text) {
    Font &font = TextFont();
    const int advance = std::max(1, font.glyph(U'M').advance);
    const int margin = 6;
    const size_t most_chars = static_cast<size_t>(std::max(1, (width() - 2 * margin - 4) / advance));
    std::vector<std::u32string> lines = WrapLines(CodePoints(text), most_chars);
    const size_t most_lines = static_cast<size_t>(std::max(1, (height() - 2 * margin) / font.height()));
    if (lines.size() > most_lines) lines.resize(most_lines);

    int64_t text_width = 0;
    for (const auto &line : lines) text_width = std::max(text_width, font.width(line));
    const int box_width = static_cast<int>(std::min<int64_t>(width(), text_width + 2 * margin));
    const int box_height = std::min(height(), static_cast<int>(lines.size()) * font.height() + 2 * margin - 2);

    State::Notice notice;
    notice.x = (width() - box_width) / 2;
    notice.y = (height() - box_height) / 2;
    notice.canvas = Canvas(box_width, box_height);
    Fill(notice.canvas, notice.canvas.bounds(), kNoticeFrame);
    Fill(notice.canvas, {1, 1, box_width - 2, box_height - 2}, kNoticeBody);
    int64_t y = margin - 1;
    for (const auto &line : lines) {
        const int64_t x = (box_width - font.width(line)) / 2;
        DrawTextOn(notice.canvas, font, line, {x, y, box_width - 2, box_height - 2}, kNoticeText, kBrush, false);
        y += font.height();
    }

    if (state_->notice) phone_.scheduler().cancel(state_->notice->hide);
    notice.hide = phone_.scheduler().schedule(phone_.now() + kNoticeTicks, [this] { state_->notice.reset(); });
    state_->notice = std::move(notice);
}

bool Display::notice_showing() const { return state_->notice.has_value(); }

void Display::keep_log(bool keep) {
    logging_ = keep;
    if (!keep) state_->log.clear();
}

void Display::log_call(DrawCall call) {
    if (!logging_) return;
    std::vector<DrawCall> &log = state_->log;
    // Dropping a whole batch at once keeps the cost per call constant.
    if (log.size() >= 2 * kLogKept) log.erase(log.begin(), log.begin() + static_cast<ptrdiff_t>(kLogKept));
    log.push_back(std::move(call));
}

const std::vector<DrawCall> &Display::log() const { return state_->log; }
void Display::clear_log() { state_->log.clear(); }

}  // namespace phone

namespace phone::services {

namespace {

// The records the modules hand the picture-object services. The rectangle is
// the module's own declaration (framework/firmware.h); the object's 36 bytes
// are the firmware's to lay out.
struct RectangleRecord {
    int16_t x, y, x2, y2;
};
static_assert(sizeof(RectangleRecord) == 8);

struct PictureRecord {
    uint8_t width;
    uint8_t height;
    uint16_t format;
    uint32_t pixels;
};
static_assert(sizeof(PictureRecord) == 8);

constexpr uint32_t kPictureObjectMark = 0x4F434950;  // "PICO"
struct PictureObject {
    uint32_t mark;
    int32_t x, y, x2, y2;
    uint32_t picture;  // guest address of the picture record, read at each draw
    Rgba pen;
    Rgba brush;
    uint32_t flag;
};
static_assert(sizeof(PictureObject) == 36);

int32_t Signed(uint32_t word) { return static_cast<int32_t>(word); }

const char *ServiceName(uint32_t number) {
    for (const ServiceInfo &info : kServices) {
        if (info.number == number) return info.name;
    }
    return "unknown";
}

// Callers ask Logging() first, so a run that keeps no log builds no entry.
bool Logging(Phone &phone) { return phone.display().logging(); }

void Log(Phone &phone, const ServiceCall &call, std::vector<int64_t> args, std::string text = {}) {
    phone.display().log_call({ServiceName(call.number()), call.module_name(), std::move(args), std::move(text)});
}

// Any readable 4 bytes are a colour; the palette's own records are just the
// ones the modules normally pass.
Rgba ReadColour(Phone &phone, uint32_t address) {
    Rgba colour;
    phone.memory().read(address, &colour, sizeof colour);
    return colour;
}

PictureObject ReadObject(Phone &phone, uint32_t address) {
    PictureObject object;
    phone.memory().read(address, &object, sizeof object);
    if (object.mark != kPictureObjectMark) {
        throw ServiceFault("bad drawing object",
                           fmt::format("0x{:08x} is not a drawing object made by MakePictureObject", address));
    }
    return object;
}

}  // namespace

uint64_t ScreenWidth(Phone &phone, ServiceCall &) { return static_cast<uint64_t>(phone.display().width()); }
uint64_t ScreenHeight(Phone &phone, ServiceCall &) { return static_cast<uint64_t>(phone.display().height()); }

uint64_t PictureHeight(Phone &phone, ServiceCall &call) {
    const Picture *picture = phone.display().find_picture(call.arg(0));
    return picture ? static_cast<uint64_t>(picture->height) : 0;
}

uint64_t PictureWidth(Phone &phone, ServiceCall &call) {
    const Picture *picture = phone.display().find_picture(call.arg(0));
    return picture ? static_cast<uint64_t>(picture->width) : 0;
}

uint64_t DrawPicture(Phone &phone, ServiceCall &call) {
    const int32_t x = Signed(call.arg(0)), y = Signed(call.arg(1));
    const uint32_t path_or_number = call.arg(2);
    const Picture *picture = phone.display().find_picture(path_or_number);
    if (path_or_number < 0x10000) {
        if (Logging(phone)) Log(phone, call, {x, y, path_or_number});
    } else {
        if (Logging(phone)) Log(phone, call, {x, y}, Cp1251ToUtf8(phone.memory().read_cstring(path_or_number)));
    }
    if (picture) phone.display().draw_picture(x, y, *picture);
    return 0;
}

// The canvas is the idle screen's, the only one the modules draw on; the
// flag does not change what is repainted.
uint64_t RedrawIdleBackground(Phone &phone, ServiceCall &call) {
    const int32_t x1 = Signed(call.arg(1)), y1 = Signed(call.arg(2)), x2 = Signed(call.arg(3)),
                  y2 = Signed(call.arg(4));
    if (Logging(phone)) Log(phone, call, {x1, y1, x2, y2, Signed(call.arg(5))});
    phone.display().paint_idle_background(x1, y1, x2, y2);
    return 0;
}

uint64_t PaletteColour(Phone &phone, ServiceCall &call) { return phone.display().palette_colour(call.arg(0)); }

// Every font number is the one font the phone has.
uint64_t FontHeight(Phone &phone, ServiceCall &) { return static_cast<uint64_t>(phone.display().font_height()); }

// Attribute 0x20 outlines the text in the brush colour, unless the brush is
// transparent (alpha 0); the other attribute bits change nothing.
uint64_t DrawText(Phone &phone, ServiceCall &call) {
    constexpr uint32_t kOutlined = 0x20;
    const std::u16string text = phone.strings().read_wide(call.arg(0));
    const int32_t x1 = Signed(call.arg(1)), y1 = Signed(call.arg(2)), x2 = Signed(call.arg(3)),
                  y2 = Signed(call.arg(4));
    const int32_t font = Signed(call.arg(5));
    const uint32_t attributes = call.arg(6);
    const Rgba pen = ReadColour(phone, call.arg(7));
    const Rgba brush = ReadColour(phone, call.arg(8));
    if (Logging(phone)) Log(phone, call, {x1, y1, x2, y2, font, attributes}, Utf16ToUtf8(text));
    phone.display().draw_text(text, x1, y1, x2, y2, pen, brush, (attributes & kOutlined) != 0);
    return 0;
}

uint64_t SetRectangle(Phone &phone, ServiceCall &call) {
    const int64_t x = Signed(call.arg(1)), y = Signed(call.arg(2)), w = Signed(call.arg(3)), h = Signed(call.arg(4));
    // The record holds 16-bit corners; larger values wrap as they would in
    // the firmware's own 16-bit arithmetic.
    const RectangleRecord record{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(x + w - 1),
                                 static_cast<int16_t>(y + h - 1)};
    if (Logging(phone)) Log(phone, call, {x, y, w, h});
    phone.memory().write(call.arg(0), &record, sizeof record);
    return 0;
}

uint64_t MakePictureObject(Phone &phone, ServiceCall &call) {
    GuestMemory &memory = phone.memory();
    RectangleRecord rectangle;
    memory.read(call.arg(1), &rectangle, sizeof rectangle);
    PictureRecord picture;
    memory.read(call.arg(3), &picture, sizeof picture);  // the record must exist; its contents are read at each draw
    const PictureObject object{kPictureObjectMark,
                               rectangle.x,
                               rectangle.y,
                               rectangle.x2,
                               rectangle.y2,
                               call.arg(3),
                               ReadColour(phone, phone.display().palette_colour(0)),
                               ReadColour(phone, phone.display().palette_colour(1)),
                               call.arg(2)};
    if (Logging(phone)) {
        Log(phone, call, {rectangle.x, rectangle.y, rectangle.x2, rectangle.y2, Signed(call.arg(2))});
    }
    memory.write(call.arg(0), &object, sizeof object);
    return 0;
}

// The colours are kept with the object; an RGB 5-6-5 picture carries its own
// colours and does not use them.
uint64_t SetObjectColours(Phone &phone, ServiceCall &call) {
    PictureObject object = ReadObject(phone, call.arg(0));
    object.pen = ReadColour(phone, call.arg(1));
    object.brush = ReadColour(phone, call.arg(2));
    if (Logging(phone)) Log(phone, call, {});
    phone.memory().write(call.arg(0), &object, sizeof object);
    return 0;
}

uint64_t DrawObject(Phone &phone, ServiceCall &call) {
    const PictureObject object = ReadObject(phone, call.arg(0));
    PictureRecord picture;
    phone.memory().read(object.picture, &picture, sizeof picture);
    if (Logging(phone)) {
        Log(phone, call, {object.x, object.y, object.x2, object.y2, picture.width, picture.height, picture.format});
    }
    // Only RGB 5-6-5 pictures are modelled; any other format draws nothing.
    if (picture.format != kPictureFormatRgb565 || picture.width == 0 || picture.height == 0) return 0;
    // The whole pixel buffer must be the module's memory, even the part that
    // falls off the screen: a bad buffer is a fault wherever it is drawn.
    const uint8_t *pixels = phone.memory().span(picture.pixels, 2u * picture.width * picture.height);
    phone.display().draw_rgb565(object.x, object.y, object.x2, object.y2, picture.width, picture.height, pixels);
    return 0;
}

uint64_t ShowNotice(Phone &phone, ServiceCall &call) {
    const std::string bytes = phone.memory().read_cstring(call.arg(1), 1024);
    const std::string text = Cp1251ToUtf8(bytes);
    if (Logging(phone)) Log(phone, call, {Signed(call.arg(0))}, text);
    phone.record(call.module_name(), "notice", fmt::format("notice \"{}\"", text), {{"notice", text}});
    phone.display().show_notice(Cp1251ToUtf16(bytes));
    return 0;
}

}  // namespace phone::services
