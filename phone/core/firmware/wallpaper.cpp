/*
 * Draws the idle screen's wallpaper pixel by pixel in coordinates scaled to 1024 per screen side.
 * Each pixel first gets the sky gradient, which the sun's disc, its glow or a star may replace.
 * Then the near or far hills paint over it where the pixel lies below their ridge. Finally a fixed
 * dither is added and the colour is packed.
 */
#include "wallpaper.h"

#include <algorithm>
#include <iterator>

#include "canvas.h"

namespace phone::drawing {

namespace {

struct SkyStop {
    int at;  // height in 1/1024 of the screen
    Rgb colour;
};
// Stops at heights 0, 430 and 700; below 700 the last colour holds.
constexpr SkyStop kSky[] = {{0, {8, 12, 44}}, {430, {60, 40, 112}}, {700, {238, 128, 92}}};

struct Hill {
    int centre, half_width, height;  // in 1/1024 of the screen
};
constexpr Hill kFarHills[] = {{100, 320, 150}, {520, 260, 105}, {920, 330, 170}};
constexpr Hill kNearHills[] = {{-40, 380, 120}, {400, 300, 80}, {780, 250, 135}, {1110, 300, 115}};
constexpr int kFarHillsBase = 690;
constexpr int kNearHillsBase = 820;

constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// Integer interpolation: Lerp(8, 60, 215, 430) is 8 + 52 * 215 / 430 = 34.
int Lerp(int from, int to, int at, int span) { return from + (to - from) * at / span; }

// Example: v = 215 lies between the stops at 0 and 430, so red is 34, halfway from 8 to 60.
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
    // v grows downward, so subtracting the lift raises the ridge. Hill {400, 300, 80} at u = 400
    // lifts by 80, and the near ridge is at 820 - 80 = 740.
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

// A pixel's position always maps to the same value, so the stars stay in place from one run to the
// next.
uint32_t Hash(uint32_t x, uint32_t y) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

}  // namespace

std::vector<uint16_t> MakeWallpaper(int width, int height) {
    std::vector<uint16_t> pixels(static_cast<size_t>(width) * height);
    // The sun's centre is at 690/1024 of the width and 640/1024 of the height; its radius is a
    // ninth of the width, at least 3 pixels.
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
                // Example: at the disc's edge, d2 = sun_r², glow is 96; at twice the radius it is
                // 0. Red gains the most and blue the least.
                c = {std::min(255, c.r + glow), std::min(255, c.g + glow * 3 / 4), std::min(255, c.b + glow / 3)};
            } else if (v < 420 && Hash(x, y) % 151 == 0) {
                const int bright = 120 + (420 - v) * 135 / 420;
                c = {bright, bright, std::min(255, bright + 20)};
            }
            // The near hills are tested first because they stand in front of the far ones.
            if (v >= Ridge(u, kNearHillsBase, kNearHills)) {
                const int depth = std::max(0, v - 700);
                // The near hills darken from v = 700 to the bottom, 324 units further down.
                c = {Lerp(44, 14, depth, 324), Lerp(30, 10, depth, 324), Lerp(72, 30, depth, 324)};
            } else if (v >= Ridge(u, kFarHillsBase, kFarHills)) {
                const int depth = std::max(0, v - 520);
                c = {Lerp(120, 70, depth, 504), Lerp(66, 40, depth, 504), Lerp(120, 84, depth, 504)};
            }
            // The dither value runs from 0 to 15. Red and blue get half of it and green a quarter,
            // since green keeps six bits.
            const int dither = kBayer[y & 3][x & 3];
            pixels[static_cast<size_t>(y) * width + x] =
                Pack(std::min(255, c.r + dither / 2), std::min(255, c.g + dither / 4), std::min(255, c.b + dither / 2));
        }
    }
    return pixels;
}

}  // namespace phone::drawing
