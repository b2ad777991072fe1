/*
 * Loads a bitmap font with FreeType, choosing its first fixed size and its Unicode character map,
 * and renders glyphs for drawing text. Each failure in the constructor releases what was already
 * made before throwing. glyph renders a character on first use and caches it under a mutex. render
 * unpacks the one-bit bitmap into ink and builds a one-pixel outline ring around it. TextFont and
 * ClockFont each load one shared font on first call. CodePoints decodes UTF-16 text for these
 * fonts.
 */
#include "font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace phone::drawing {

namespace fs = std::filesystem;

Font::Font(const fs::path &file) {
    if (FT_Init_FreeType(&library_)) throw std::runtime_error("cannot start FreeType");
    // The destructor does not run when the constructor throws, so the library is freed here.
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
    // FreeType metrics are in 26.6 fixed point; shifting by 6 gives whole pixels.
    ascent_ = static_cast<int>(face_->size->metrics.ascender >> 6);
    height_ = static_cast<int>((face_->size->metrics.ascender - face_->size->metrics.descender) >> 6);
}

Font::~Font() {
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
}

const Glyph &Font::glyph(char32_t c) {
    // The fonts are shared across phones, so the cache is locked. The returned reference stays
    // valid because unordered_map never moves its elements.
    std::lock_guard lock(mutex_);
    auto it = glyphs_.find(c);
    if (it == glyphs_.end()) it = glyphs_.emplace(c, render(c)).first;
    return it->second;
}

int64_t Font::width(std::u32string_view text) {
    int64_t total = 0;
    // The width is the sum of the glyphs' advances.
    for (char32_t c : text) total += glyph(c).advance;
    return total;
}

Glyph Font::render(char32_t c) {
    // A character the font lacks shows as the replacement character,
    // the way a phone shows a box, rather than vanishing.
    FT_UInt index = FT_Get_Char_Index(face_, c);
    // A missing character falls back to U+FFFD, then to '?'.
    if (!index) index = FT_Get_Char_Index(face_, 0xFFFD);
    if (!index) index = FT_Get_Char_Index(face_, '?');
    Glyph glyph;
    // If loading fails, an empty glyph with zero advance is cached.
    if (FT_Load_Glyph(face_, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO)) return glyph;
    const FT_GlyphSlot slot = face_->glyph;
    const FT_Bitmap &bitmap = slot->bitmap;
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    glyph.advance = static_cast<int>(slot->advance.x >> 6);
    // A bitmap that is not one bit per pixel keeps its metrics but draws no ink.
    if (bitmap.pixel_mode != FT_PIXEL_MODE_MONO) return glyph;
    glyph.width = static_cast<int>(bitmap.width);
    glyph.rows = static_cast<int>(bitmap.rows);
    glyph.ink.assign(static_cast<size_t>(glyph.width) * glyph.rows, 0);
    const int pitch = std::abs(bitmap.pitch);
    for (int y = 0; y < glyph.rows; ++y) {
        // A negative pitch stores the rows bottom up.
        const uint8_t *row = bitmap.buffer + static_cast<ptrdiff_t>(bitmap.pitch >= 0 ? y : glyph.rows - 1 - y) * pitch;
        // Mono rows pack 8 pixels per byte, with the leftmost pixel in the top bit.
        for (int x = 0; x < glyph.width; ++x) glyph.ink[y * glyph.width + x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    }
    // The outline is one pixel wider on every side, so outline (x, y) sits over ink (x - 1, y -
    // 1).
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

Font &TextFont() {
    // A function-local static is built once, thread-safely, on the first call.
    static Font font(fs::path(PHONE_FONT_DIR) / "6x13.pcf.gz");
    return font;
}

Font &ClockFont() {
    static Font font(fs::path(PHONE_FONT_DIR) / "10x20.pcf.gz");
    return font;
}

std::u32string CodePoints(std::u16string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            out += static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            // A surrogate without its partner becomes U+FFFD.
            out += U'\uFFFD';
        } else {
            out += unit;
        }
    }
    return out;
}

}  // namespace phone::drawing
