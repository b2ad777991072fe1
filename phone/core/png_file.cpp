/*
 * Reads a host PNG file into pixels of a libpng simplified-API format, but only after checking the
 * file itself. The checks are that its chunks lie within it, that its size is within the caller's
 * largest width and height, and that its compressed pixel data unpacks to no more than its
 * header's size needs. SplitChunks and UnpackedSize take the header apart, UnpacksWithin inflates
 * with zlib up to that bound, and only then does libpng read the file. PngSize reads just the
 * first 24 bytes for width and height.
 */
#include "png_file.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string_view>

#include "host_file.h"

namespace phone {

namespace {

// The IHDR fields used here: depth, colour type and interlace come from body bytes 8, 9 and 12.
struct Header {
    uint32_t width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
};

// A big-endian word at offset at; callers keep at + 4 within bytes.
uint32_t Word(std::string_view bytes, size_t at) {
    const auto b = [&](size_t k) { return uint32_t{static_cast<unsigned char>(bytes[at + k])}; };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The header and the pixel data (the IDAT chunks' bytes in order) of a
// PNG file; false when its chunks do not lie within it.
bool SplitChunks(std::string_view file, Header &header, std::vector<std::string_view> &data) {
    constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    if (!file.starts_with(kSignature)) return false;
    // A chunk is a 4-byte length, a 4-byte type, the body and a 4-byte CRC, so 12 bytes beyond the
    // body; the CRC is not checked here.
    for (size_t at = kSignature.size(); at + 12 <= file.size();) {
        const uint32_t length = Word(file, at);
        // Subtracting keeps at + length from overflowing, since at + 12 <= size already holds.
        if (length > file.size() - at - 12) return false;
        const std::string_view type = file.substr(at + 4, 4), body = file.substr(at + 8, length);
        // Only the first chunk may set the header, and it must be IHDR with a 13-byte body.
        if (at == kSignature.size()) {
            if (type != "IHDR" || length != 13) return false;
            header = {Word(body, 0), Word(body, 4), static_cast<unsigned char>(body[8]),
                      static_cast<unsigned char>(body[9]), static_cast<unsigned char>(body[12])};
        }
        if (type == "IDAT") data.push_back(body);
        if (type == "IEND") return true;
        at += 12 + size_t{length};
    }
    // Chunks that run out before IEND make the file fail.
    return false;
}

// The bytes the pixel data unpacks to for the header's size: a filter
// byte and the packed pixels of each row, of each of the seven passes
// when the picture is interlaced. 0 for a header no PNG has.
uint64_t UnpackedSize(const Header &h) {
    // Colour types 1 and 5 are no PNG type, hence 0 channels and a refusal.
    constexpr std::array<int, 7> kChannels = {1, 0, 3, 1, 2, 0, 4};  // by colour type
    if (h.colour < 0 || h.colour >= static_cast<int>(kChannels.size()) || kChannels[h.colour] == 0 ||
        (h.depth != 1 && h.depth != 2 && h.depth != 4 && h.depth != 8 && h.depth != 16)) {
        return 0;
    }
    const uint64_t bits = uint64_t(kChannels[h.colour]) * h.depth;
    const auto rows = [&](uint64_t width, uint64_t height) {
        // For example, 132 pixels of 24-bit RGB give 1 + (3168 + 7) / 8 = 397 bytes a row, and 176
        // rows make 69,872.
        return width == 0 || height == 0 ? 0 : height * (1 + (width * bits + 7) / 8);
    };
    if (h.interlace == 0) return rows(h.width, h.height);
    // Each pass: its first column and row, and its steps.
    constexpr int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    uint64_t total = 0;
    for (const auto &p : kPasses) {
        // Each count is a ceiling. A width of 5 in the pass starting at column 4 with step 8 gives
        // (5 + 8 - 1 - 4) / 8 = 1 column, and a width of 3 gives 0, so that pass adds no filter
        // bytes.
        total += rows((uint64_t{h.width} + p[2] - 1 - p[0]) / p[2], (uint64_t{h.height} + p[3] - 1 - p[1]) / p[3]);
    }
    return total;
}

// Whether the pixel data unpacks to at most size bytes, unpacking no more
// than that to find out.
bool UnpacksWithin(const std::vector<std::string_view> &data, uint64_t size) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    std::array<Bytef, 64 * 1024> scratch;
    uint64_t unpacked = 0;
    int status = Z_OK;
    for (size_t k = 0; k < data.size() && status == Z_OK && unpacked <= size; ++k) {
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data[k].data()));
        stream.avail_in = static_cast<uInt>(data[k].size());
        while (stream.avail_in > 0 && status == Z_OK && unpacked <= size) {
            stream.next_out = scratch.data();
            // Room for at most one byte past size: finding that byte shows the data unpacks to
            // more, and nothing beyond it is inflated.
            stream.avail_out = static_cast<uInt>(std::min<uint64_t>(scratch.size(), size + 1 - unpacked));
            status = inflate(&stream, Z_NO_FLUSH);
            unpacked += stream.next_out - scratch.data();
        }
    }
    inflateEnd(&stream);
    return unpacked <= size && (status == Z_OK || status == Z_STREAM_END);
}

}  // namespace

std::optional<PngPixels> ReadPngPixels(const std::filesystem::path &file, uint32_t format, uint32_t largest_width,
                                       uint32_t largest_height) {
    std::vector<uint8_t> raw;
    try {
        raw = ReadHostFile(file, kLargestPngFile);
    } catch (const HostFileError &) {
        return std::nullopt;
    }
    const std::string_view bytes(reinterpret_cast<const char *>(raw.data()), raw.size());
    Header header;
    std::vector<std::string_view> data;
    // A width or height of 0 is refused here, before UnpackedSize.
    if (!SplitChunks(bytes, header, data) || header.width == 0 || header.height == 0 ||
        header.width > largest_width || header.height > largest_height) {
        return std::nullopt;
    }
    const uint64_t size = UnpackedSize(header);
    // This runs before libpng, so the data libpng inflates is known to fit the header's size.
    if (size == 0 || !UnpacksWithin(data, size)) return std::nullopt;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, raw.data(), raw.size())) return std::nullopt;
    // The header libpng parsed must be the one checked above.
    if (image.width != header.width || image.height != header.height) {
        png_image_free(&image);
        return std::nullopt;
    }
    // The format is set after begin_read, and PNG_IMAGE_SIZE sizes the buffer for it; the row
    // stride of 0 means packed rows.
    image.format = format;
    PngPixels pixels{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, pixels.bytes.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return pixels;
}

std::optional<std::pair<uint32_t, uint32_t>> PngSize(const std::filesystem::path &file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    unsigned char head[24] = {};
    if (!in.read(reinterpret_cast<char *>(head), sizeof head)) return std::nullopt;
    // The signature, then IHDR's length of 13 and its type; width and height are the words at 16
    // and 20.
    constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (!std::equal(std::begin(kSignature), std::end(kSignature), head)) return std::nullopt;
    auto word = [&](int at) {
        return uint32_t{head[at]} << 24 | uint32_t{head[at + 1]} << 16 | uint32_t{head[at + 2]} << 8 | head[at + 3];
    };
    return std::pair{word(16), word(20)};
}

}  // namespace phone
