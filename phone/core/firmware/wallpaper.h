// The idle screen's wallpaper, drawn for any screen size.
#pragma once

#include <cstdint>
#include <vector>

namespace phone::drawing {

// A dusk landscape: a sky from night blue to a warm horizon with a few
// stars, a low sun, and two ranges of hills. All in integer arithmetic, in
// thousandths of the screen, so it is the same on every host and fits any
// screen size. 5-6-5 pixels would band the sky's gradient, so the colours
// are dithered with a fixed 4 x 4 ordered pattern before they are packed.
std::vector<uint16_t> MakeWallpaper(int width, int height);

}  // namespace phone::drawing
