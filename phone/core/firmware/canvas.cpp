/*
 * Draws onto RGB 5-6-5 canvases: blends colours, fills boxes, copies guest pixels and masks row by
 * row, and places pictures, glyph masks and text. Each placing call first intersects its area with
 * the canvas bounds or a clip box. The row loops after it therefore index only pixels inside both
 * the canvas and the source. The row helpers take raw pointers and a count and do no clipping of
 * their own. Pictures reach the canvas through DrawPictureRow, and text through DrawMask and
 * FillRowMasked, both by way of Canvas::at.
 */
#include "canvas.h"

#include <bit>
#include <cstring>

namespace phone::drawing {

// Each channel is unpacked to 8 bits and mixed by weight, with +127 rounding the division by 255.
// For example, under 0 and over 255 at alpha 128 gives (0*127 + 255*128 + 127)/255 = 128. At alpha
// 0 every channel comes back as it was, and Pack of Unpack returns the original pixel.
uint16_t Blend(uint16_t under, uint16_t over, int alpha) {
    if (alpha >= 255) return over;
    const Rgb a = Unpack(under), b = Unpack(over);
    auto mix = [alpha](int from, int to) { return (from * (255 - alpha) + to * alpha + 127) / 255; };
    return Pack(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
}

// The box is clipped to the canvas first, and then each row is filled with both edges included.
void Fill(Canvas &canvas, const Box &box, uint16_t colour) {
    const Box area = Intersect(box, canvas.bounds());
    for (int64_t y = area.top; y <= area.bottom; ++y) {
        std::fill_n(&canvas.at(area.left, y), area.right - area.left + 1, colour);
    }
}

// The row loops below work on kLanes pixels at a time with a select in
// place of a branch per pixel, which the compiler turns into vector compares
// and blends; the pixels are exactly those of a plain loop.
namespace {
constexpr size_t kLanes = 8;
}  // namespace

// The guest's order is little-endian. On a little-endian host a byte copy is enough, and memcpy
// also copes with an unaligned source. Otherwise each pixel is built from its low byte and then
// its high byte.
void LoadPixels(uint16_t *to, const uint8_t *from, size_t count) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(to, from, count * sizeof *to);
    } else {
        for (size_t k = 0; k < count; ++k) to[k] = static_cast<uint16_t>(from[2 * k] | from[2 * k + 1] << 8);
    }
}

// The lane loop writes every pixel, putting back the old value where from holds skip, so it has no
// branch. The tail handles the count % kLanes pixels left over: a count of 19 takes two blocks of
// 8 and then 3 single pixels.
void CopyRowExcept(uint16_t *to, const uint16_t *from, size_t count, uint16_t skip) {
    size_t k = 0;
    for (; k + kLanes <= count; k += kLanes) {
        for (size_t j = 0; j < kLanes; ++j) to[k + j] = from[k + j] == skip ? to[k + j] : from[k + j];
    }
    for (; k < count; ++k) {
        if (from[k] != skip) to[k] = from[k];
    }
}

// This follows the same lane-then-tail split as CopyRowExcept, with the mask byte in place of the
// skip compare.
void FillRowMasked(uint16_t *to, const uint8_t *mask, size_t count, uint16_t colour) {
    size_t k = 0;
    for (; k + kLanes <= count; k += kLanes) {
        for (size_t j = 0; j < kLanes; ++j) to[k + j] = mask[k + j] ? colour : to[k + j];
    }
    for (; k < count; ++k) {
        if (mask[k]) to[k] = colour;
    }
}

namespace {

// Pictures are mostly opaque or clear: a run of lanes all opaque is copied
// and one all clear skipped, and only the rest is blended pixel by pixel.
void DrawPictureRow(uint16_t *to, const uint16_t *pixels, const uint8_t *alpha, size_t count) {
    size_t k = 0;
    // Each block of kLanes alpha bytes is tested as a whole: all 255 is copied, all 0 is left
    // alone, and a mixed block is blended pixel by pixel.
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
    // Pixels past the last whole block go through the per-pixel path.
    for (; k < count; ++k) {
        if (alpha[k]) to[k] = Blend(to[k], pixels[k], alpha[k]);
    }
}

}  // namespace

// The offset is that of the first visible picture pixel in each row. For example, a 10-wide
// picture at x = -3 gives area.left 0, so row 0 starts at picture index 3 and copies 7 pixels.
void DrawPictureOn(Canvas &canvas, int64_t x, int64_t y, const Picture &picture) {
    const Box area = Intersect({x, y, x + picture.width - 1, y + picture.height - 1}, canvas.bounds());
    if (area.empty()) return;
    const auto count = static_cast<size_t>(area.right - area.left + 1);
    for (int64_t row = area.top; row <= area.bottom; ++row) {
        const size_t from = static_cast<size_t>((row - y) * picture.width + (area.left - x));
        DrawPictureRow(&canvas.at(area.left, row), &picture.pixels[from], &picture.alpha[from], count);
    }
}

namespace {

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

}  // namespace

// Two passes run over the whole text: outlines in brush, then ink in pen. A colour with alpha 0
// skips its pass, and the other alpha values are dropped by Pack, so drawing is opaque. The
// outline mask is two cells wider and taller than the ink and starts one cell up and left.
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
                // After a new line, the pass ends once that line's top lies more than one row
                // below the clip's bottom.
                if (baseline - font.ascent() > clip.bottom + 1) break;
                continue;
            }
            if (c == U'\r') continue;
            const Glyph &glyph = font.glyph(c);
            const int64_t x = pen_x + glyph.left, y = baseline - glyph.top;
            // The pen moves before the clip test, so glyphs skipped off to the side still push
            // later ones along.
            pen_x += glyph.advance;
            // The test uses the outline's extent, x - 1 to x + width, so both passes skip the same
            // glyphs.
            if (x - 1 > clip.right || x + glyph.width < clip.left) continue;
            if (outline_pass) {
                DrawMask(canvas, clip, x - 1, y - 1, glyph.width + 2, glyph.rows + 2, glyph.outline, Pack(colour));
            } else {
                DrawMask(canvas, clip, x, y, glyph.width, glyph.rows, glyph.ink, Pack(colour));
            }
        }
    }
}

}  // namespace phone::drawing
