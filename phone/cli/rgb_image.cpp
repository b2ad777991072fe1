/*
 * Draws into and stores RGB pictures. RgbImage keeps three bytes per pixel, row after row, and
 * every drawing call goes through set, which drops pixels outside the picture, so fill, paste and
 * text may run past any edge. ReadPng and WritePng move pictures to and from PNG files through
 * libpng's simplified API. BitmapFont loads one font face with FreeType and stamps its glyphs in
 * with set.
 */
#include "rgb_image.h"

#include <png.h>

#include <algorithm>
#include <stdexcept>

namespace phone {

RgbImage::RgbImage(int width, int height, Rgb paper) : width(width), height(height) {
    rgb.resize(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = paper.r;
        rgb[i + 1] = paper.g;
        rgb[i + 2] = paper.b;
    }
}

// Unlike set, this does no bounds check: x and y must lie inside the picture.
Rgb RgbImage::at(int x, int y) const {
    const uint8_t *p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
}

void RgbImage::set(int x, int y, Rgb colour) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    uint8_t *p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
}

// The rectangle is clipped first, so a negative x or a w past the right edge costs no wasted
// calls.
void RgbImage::fill(int x, int y, int w, int h, Rgb colour) {
    const int x0 = std::max(x, 0), x1 = std::min(x + w, width);
    const int y0 = std::max(y, 0), y1 = std::min(y + h, height);
    for (int row = y0; row < y1; ++row) {
        for (int col = x0; col < x1; ++col) set(col, row, colour);
    }
}

void RgbImage::paste(const RgbImage &picture, int x, int y) {
    for (int row = 0; row < picture.height; ++row) {
        for (int col = 0; col < picture.width; ++col) set(x + col, y + row, picture.at(col, row));
    }
}

// Returns false when the file cannot be opened or decoded.
bool ReadPng(const std::filesystem::path &file, RgbImage &picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return false;
    // Asking for RGB makes libpng convert grey, palette or alpha images to three bytes per pixel,
    // matching RgbImage's layout.
    image.format = PNG_FORMAT_RGB;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 tells libpng the rows are packed with no padding.
    const bool ok = png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

void WritePng(const RgbImage &picture, const std::filesystem::path &file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, file.c_str(), 0, picture.rgb.data(), 0, nullptr)) {
        throw std::runtime_error(file.string() + ": cannot be written");
    }
}

// If FreeType or the font file fails, face_ stays null and draw and width both return 0.
BitmapFont::BitmapFont() {
    if (FT_Init_FreeType(&library_)) return;
    if (FT_New_Face(library_, PHONE_FONT_DIR "/6x13.pcf.gz", 0, &face_)) face_ = nullptr;
    if (face_ && face_->num_fixed_sizes > 0) FT_Select_Size(face_, 0);
}

BitmapFont::~BitmapFont() {
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
}

int BitmapFont::draw(RgbImage &picture, int x, int y, const std::string &text, Rgb ink) const {
    if (!face_) return 0;
    const int start = x;
    // FreeType metrics are 26.6 fixed point, so shifting by 6 gives whole pixels; y is the top of
    // the text line.
    const int ascent = static_cast<int>(face_->size->metrics.ascender >> 6);
    for (unsigned char c : text) {
        if (FT_Load_Char(face_, c, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO)) continue;
        const FT_GlyphSlot g = face_->glyph;
        for (unsigned row = 0; row < g->bitmap.rows; ++row) {
            const uint8_t *bits = g->bitmap.buffer + row * g->bitmap.pitch;
            for (unsigned col = 0; col < g->bitmap.width; ++col) {
                // Mono bitmaps pack eight pixels per byte, most significant bit first: column 10
                // reads byte 1 with mask 0x20.
                if (!(bits[col / 8] & (0x80 >> (col % 8)))) continue;
                picture.set(x + g->bitmap_left + static_cast<int>(col), y + ascent - g->bitmap_top + static_cast<int>(row),
                            ink);
            }
        }
        x += static_cast<int>(g->advance.x >> 6);
    }
    return x - start;
}

// Counts six pixels per byte of text, so "abc" gives 18, without loading any glyph.
int BitmapFont::width(const std::string &text) const { return face_ ? 6 * static_cast<int>(text.size()) : 0; }

}  // namespace phone
