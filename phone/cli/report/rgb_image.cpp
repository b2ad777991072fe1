/*
 * RgbImage keeps its pixels as packed RGB bytes, row after row. Its set drops any pixel outside
 * the picture, so fill, paste and DrawText may all draw partly off the edge. ReadPng leaves
 * decoding and the size limit to ReadPngPixels, and WritePng writes through libpng's simplified
 * API. DrawText lays the text font's glyphs left to right, moving by each glyph's advance.
 * TextWidth adds up the same advances, so a caller can measure text before drawing it.
 */
#include "report/rgb_image.h"

#include <png.h>

#include <algorithm>
#include <stdexcept>

#include "font.h"
#include "png_file.h"

namespace phone {

RgbImage::RgbImage(int width, int height, Rgb paper) : width(width), height(height) {
    // The cast comes first, so the size is multiplied out in size_t and not in int.
    rgb.resize(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = paper.r;
        rgb[i + 1] = paper.g;
        rgb[i + 2] = paper.b;
    }
}

Rgb RgbImage::at(int x, int y) const {
    // Unlike set, this does no bounds check, so x and y must lie inside the picture.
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

void RgbImage::fill(int x, int y, int w, int h, Rgb colour) {
    // Clipping example: x = -3, w = 10 on a picture 5 wide gives columns 0 to 4. A rectangle that
    // lies wholly outside gives an empty loop.
    const int x0 = std::max(x, 0), x1 = std::min(x + w, width);
    const int y0 = std::max(y, 0), y1 = std::min(y + h, height);
    for (int row = y0; row < y1; ++row) {
        for (int col = x0; col < x1; ++col) set(col, row, colour);
    }
}

// Every source pixel is read inside its own bounds; set drops the ones that land beyond this
// picture.
void RgbImage::paste(const RgbImage &picture, int x, int y) {
    for (int row = 0; row < picture.height; ++row) {
        for (int col = 0; col < picture.width; ++col) set(x + col, y + row, picture.at(col, row));
    }
}

bool ReadPng(const std::filesystem::path &file, RgbImage &picture, int largest_width, int largest_height) {
    std::optional<PngPixels> rgb = ReadPngPixels(file, PNG_FORMAT_RGB, static_cast<uint32_t>(largest_width),
                                                 static_cast<uint32_t>(largest_height));
    if (!rgb) return false;
    // On failure the picture is left as it was.
    picture.width = static_cast<int>(rgb->width);
    picture.height = static_cast<int>(rgb->height);
    picture.rgb = std::move(rgb->bytes);
    return true;
}

void WritePng(const RgbImage &picture, const std::filesystem::path &file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGB;
    // Written for people to look at once: fast to compress beats small.
    image.flags = PNG_IMAGE_FLAG_FAST;
    // A row stride of 0 lets libpng work out packed rows of width * 3 bytes, which is the layout
    // rgb keeps.
    if (!png_image_write_to_file(&image, file.c_str(), 0, picture.rgb.data(), 0, nullptr)) {
        throw std::runtime_error(file.string() + ": cannot be written");
    }
}

int DrawText(RgbImage &picture, int x, int y, std::string_view text, Rgb ink) {
    drawing::Font &font = drawing::TextFont();
    const int start = x;
    for (unsigned char c : text) {
        const drawing::Glyph &glyph = font.glyph(c);
        for (int row = 0; row < glyph.rows; ++row) {
            for (int col = 0; col < glyph.width; ++col) {
                if (glyph.ink[row * glyph.width + col]) {
                    // y + ascent is the baseline. Subtracting the glyph's top gives its first
                    // inked row, and left shifts it from the pen position.
                    picture.set(x + glyph.left + col, y + font.ascent() - glyph.top + row, ink);
                }
            }
        }
        x += glyph.advance;
    }
    // The sum of the advances, the same figure TextWidth gives for the text.
    return x - start;
}

int TextWidth(std::string_view text) {
    int width = 0;
    for (unsigned char c : text) width += drawing::TextFont().glyph(c).advance;
    return width;
}

}  // namespace phone
