// Draws Sornevak's idle-screen picture: a battery, two thirds charged, with
// sound waves coming from its right end. Pixel by pixel, so every build
// writes the same bytes.
//
//   make_icon OUTPUT.png
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kWidth = 24;
constexpr int kHeight = 12;

struct Rgba {
    unsigned char r, g, b, a;
};

constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kOutline{40, 44, 52, 255};
constexpr Rgba kCharge{52, 178, 84, 255};
constexpr Rgba kWave{236, 150, 28, 255};

class Canvas {
 public:
    Canvas() : pixels_(kWidth * kHeight, kClear) {}

    void set(int x, int y, Rgba colour) {
        if (x >= 0 && y >= 0 && x < kWidth && y < kHeight) pixels_[y * kWidth + x] = colour;
    }
    void fill(int x1, int y1, int x2, int y2, Rgba colour) {
        for (int y = y1; y <= y2; ++y)
            for (int x = x1; x <= x2; ++x) set(x, y, colour);
    }
    void frame(int x1, int y1, int x2, int y2, Rgba colour) {
        fill(x1, y1, x2, y1, colour);
        fill(x1, y2, x2, y2, colour);
        fill(x1, y1, x1, y2, colour);
        fill(x2, y1, x2, y2, colour);
    }
    const unsigned char *bytes() const { return &pixels_[0].r; }

 private:
    std::vector<Rgba> pixels_;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icon OUTPUT.png\n");
        return 2;
    }
    Canvas canvas;
    // The battery: a body with a nub at its right end, and the charge inside.
    canvas.frame(0, 1, 14, 10, kOutline);
    canvas.fill(15, 4, 16, 7, kOutline);
    canvas.fill(2, 3, 9, 8, kCharge);
    // Two arcs of sound to the right of the nub, bulging away from it.
    canvas.fill(19, 4, 19, 7, kWave);
    canvas.set(18, 3, kWave);
    canvas.set(18, 8, kWave);
    canvas.fill(22, 3, 22, 8, kWave);
    canvas.set(21, 2, kWave);
    canvas.set(21, 9, kWave);
    canvas.set(20, 1, kWave);
    canvas.set(20, 10, kWave);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&image, argv[1], 0, canvas.bytes(), 0, nullptr)) {
        std::fprintf(stderr, "make_icon: cannot write %s: %s\n", argv[1], image.message);
        png_image_free(&image);
        return 1;
    }
    return 0;
}
