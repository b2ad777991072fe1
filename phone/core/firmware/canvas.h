// What the screen's drawing is made of: RGB 5-6-5 colours, inclusive boxes,
// canvases (the screen, or a notice before it is shown), and the row loops
// that put pictures, masks and guest pixels onto them. Shared by the
// display, its fonts and its pictures; no module reaches it but through the
// display.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "display.h"
#include "font.h"

namespace phone::drawing {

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

uint16_t Blend(uint16_t under, uint16_t over, int alpha);

// An inclusive box in 64-bit coordinates: the services pass any 32-bit
// values, and x + width must not overflow on the way to being clipped.
struct Box {
    int64_t left, top, right, bottom;
    bool empty() const { return right < left || bottom < top; }
};

inline Box Intersect(const Box &a, const Box &b) {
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

void Fill(Canvas &canvas, const Box &box, uint16_t colour);

// Reads count little-endian RGB 5-6-5 pixels from guest bytes, which need
// not be aligned.
void LoadPixels(uint16_t *to, const uint8_t *from, size_t count);
// Copies count pixels, leaving those where from holds skip as they were.
void CopyRowExcept(uint16_t *to, const uint16_t *from, size_t count, uint16_t skip);
// Sets colour where mask is non-zero, over count pixels.
void FillRowMasked(uint16_t *to, const uint8_t *mask, size_t count, uint16_t colour);
// A picture with its top left at (x, y), blended by its alpha, clipped to
// the canvas.
void DrawPictureOn(Canvas &canvas, int64_t x, int64_t y, const Picture &picture);

// Text from (box.left, box.top), a line per '\n', cut at the box. Outlines
// go down first, for the whole text, so one glyph's outline never covers a
// neighbour's ink.
void DrawTextOn(Canvas &canvas, Font &font, std::u32string_view text, const Box &box, Rgba pen, Rgba brush,
                bool outlined);

}  // namespace phone::drawing
