// RGB images the command draws for people (the contact sheet, the day
// chart): read and written as PNG, with text in the phone's own font.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace phone {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb &) const = default;
};

struct RgbImage {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel

    RgbImage() = default;
    RgbImage(int width, int height, Rgb paper);

    Rgb at(int x, int y) const;
    void set(int x, int y, Rgb colour);  // ignored outside the picture
    // The rectangle [x, x + w) x [y, y + h), clipped to the picture.
    void fill(int x, int y, int w, int h, Rgb colour);
    // Pastes another picture with its top left corner at (x, y).
    void paste(const RgbImage &picture, int x, int y);
};

// False when the file is not a PNG that can be read or is larger than
// largest_width x largest_height (by default the largest screenshot: a
// screen of 1024 pixels a side at 8 times its size).
bool ReadPng(const std::filesystem::path &file, RgbImage &picture, int largest_width = 8192, int largest_height = 8192);
// Throws std::runtime_error naming the file when it cannot be written.
void WritePng(const RgbImage &picture, const std::filesystem::path &file);

// Text in the phone's own 6x13 text font, each byte one character, drawn
// with its top left corner at (x, y); returns the width drawn.
int DrawText(RgbImage &picture, int x, int y, std::string_view text, Rgb ink);
int TextWidth(std::string_view text);
inline constexpr int kTextHeight = 13;

}  // namespace phone
