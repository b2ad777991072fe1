// PNG pictures read from the host at a bounded cost: the file's size, the
// picture's size from its header, and what its pixel data unpacks to are
// all checked before any pixel is decoded, so a forged header or a stream
// that unpacks to gigabytes of zeros is refused at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace phone {

struct PngPixels {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bytes;  // rows top to bottom in the format asked for
};

// The largest PNG file read.
inline constexpr uint64_t kLargestPngFile = uint64_t{64} << 20;

// The picture in file in format (PNG_FORMAT_RGB, PNG_FORMAT_RGBA, ...), or
// nothing when the file is not a PNG that can be read, is wider than
// largest_width or taller than largest_height, or its pixel data unpacks
// to more bytes than its header's size holds.
std::optional<PngPixels> ReadPngPixels(const std::filesystem::path &file, uint32_t format, uint32_t largest_width,
                                       uint32_t largest_height);

// A PNG file's width and height from its header alone, so a picture of the
// wrong size is refused before any of it is decoded; nothing when the file
// is not a PNG.
std::optional<std::pair<uint32_t, uint32_t>> PngSize(const std::filesystem::path &file);

}  // namespace phone
