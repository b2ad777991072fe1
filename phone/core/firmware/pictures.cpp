/*
 * Builds the pictures the drawing services use: two built-in 16 by 16 pictures drawn from
 * character art, and pictures read from PNG files. FirmwarePictures maps each firmware picture
 * number to a Picture that FromArt makes by looking each character up in a small palette. ReadPng
 * asks ReadPngPixels for 8-bit RGBA and splits each four-byte pixel into a packed colour and an
 * alpha byte. Both fill pixels and alpha row by row, with one entry per pixel in each.
 */
#include "pictures.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <vector>

#include "canvas.h"
#include "png_file.h"

namespace phone::drawing {

namespace {

// The width and the height limit that ReadPng passes to ReadPngPixels.
constexpr uint32_t kLargestPicture = 2048;

struct ArtColour {
    char key;
    Rgb colour;
};
constexpr ArtColour kArtColours[] = {
    {'k', {24, 24, 28}},    {'d', {58, 62, 72}},    {'g', {112, 118, 130}}, {'w', {236, 236, 236}},
    {'s', {196, 198, 210}}, {'b', {40, 92, 204}},   {'l', {120, 170, 240}}, {'y', {232, 188, 56}},
};

using Art = std::array<std::string_view, 16>;

// Checks that each row has as many characters as the art has rows, so FromArt can use art.size()
// as both width and height; being consteval, it runs at compile time.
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

// A character missing from kArtColours, such as '.', gives pixel 0 with alpha 0. For example, the
// row "...s" yields three transparent pixels and then one opaque 's' pixel.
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

}  // namespace

std::map<uint32_t, Picture> FirmwarePictures() {
    std::map<uint32_t, Picture> pictures;
    pictures.emplace(kPicturePhoneMemory, FromArt(kPhoneMemoryArt));
    pictures.emplace(kPictureMemoryCard, FromArt(kMemoryCardArt));
    return pictures;
}

std::optional<Picture> ReadPng(const std::filesystem::path &file) {
    const std::optional<PngPixels> rgba = ReadPngPixels(file, PNG_FORMAT_RGBA, kLargestPicture, kLargestPicture);
    if (!rgba) return std::nullopt;
    Picture picture;
    picture.width = static_cast<int>(rgba->width);
    picture.height = static_cast<int>(rgba->height);
    // For example, a 3 by 2 picture has count 6; pixel k = 5 reads bytes 20 to 23, with byte 23 as
    // its alpha.
    const size_t count = static_cast<size_t>(picture.width) * picture.height;
    picture.pixels.resize(count);
    picture.alpha.resize(count);
    const std::vector<uint8_t> &bytes = rgba->bytes;
    for (size_t k = 0; k < count; ++k) {
        picture.pixels[k] = Pack(bytes[4 * k], bytes[4 * k + 1], bytes[4 * k + 2]);
        picture.alpha[k] = bytes[4 * k + 3];
    }
    return picture;
}

}  // namespace phone::drawing
