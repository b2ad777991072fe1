// The screen's fonts: Debian's misc bitmap fonts read with FreeType.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>


struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace phone::drawing {

struct Glyph {
    int left = 0;     // from the pen position to the bitmap's left edge
    int top = 0;      // from the baseline up to the bitmap's top row
    int width = 0;
    int rows = 0;
    int advance = 0;
    std::vector<uint8_t> ink;      // width x rows, 1 where the glyph is
    std::vector<uint8_t> outline;  // (width + 2) x (rows + 2), 1 next to ink but not on it
};

// A bitmap font read with FreeType. Glyphs are rendered once and kept: a
// phone draws the same few characters over and over.
class Font {
 public:
    // Throws std::runtime_error naming the file when it cannot be read.
    explicit Font(const std::filesystem::path &file);
    ~Font();
    Font(const Font &) = delete;
    Font &operator=(const Font &) = delete;

    int ascent() const { return ascent_; }
    int height() const { return height_; }
    const Glyph &glyph(char32_t c);
    int64_t width(std::u32string_view text);

 private:
    Glyph render(char32_t c);

    FT_LibraryRec_ *library_ = nullptr;
    FT_FaceRec_ *face_ = nullptr;
    int ascent_ = 0;
    int height_ = 0;
    std::mutex mutex_;
    std::unordered_map<char32_t, Glyph> glyphs_;
};

// The firmware's text font: 6 x 13 pixels, ISO 10646, so Latin and Cyrillic
// both show. Fonts are shared by every phone in the process: they never
// change, and reading one costs more than a phone's whole start.
Font &TextFont();
// The idle screen's clock, larger, as phones show it.
Font &ClockFont();

// UTF-16 to code points; a lone surrogate is the replacement character.
std::u32string CodePoints(std::u16string_view text);

}  // namespace phone::drawing
