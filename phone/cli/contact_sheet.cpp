/*
 * Decodes PNG screenshots into packed RGB with libpng's simplified API, tiles them into one sheet
 * with a caption under each, and encodes the sheet again; ScalePng enlarges a single PNG in place
 * by repeating pixels. Picture is the shared form, width by height pixels of 3 bytes with no row
 * padding, which every offset computed here assumes. Captions are drawn glyph by glyph with
 * FreeType from a bitmap font, and a font that fails to load only leaves the captions out.
 */
#include "contact_sheet.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace phone {

namespace {

// Sheet layout in pixels: up to kColumns cells across, kGap around and between them, kCaption rows
// under each picture for its text.
constexpr int kColumns = 4;
constexpr int kGap = 8;
constexpr int kCaption = 16;
constexpr uint8_t kPaper[3] = {0x30, 0x30, 0x38};
constexpr uint8_t kInk[3] = {0xE8, 0xE8, 0xE8};

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

bool ReadPng(const std::filesystem::path &file, Picture &picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    // Sized after the format is set to RGB, so the buffer holds width * height * 3 bytes; the 0
    // stride below asks for rows with no padding.
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    const bool ok = png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

// Captions in the phone's own bitmap font; without it the sheet goes on
// without captions.
class CaptionFont {
 public:
    // A failed init leaves face_ null as well, so draw does nothing; size 0 is selected because a
    // bitmap font offers only fixed sizes.
    CaptionFont() {
        if (FT_Init_FreeType(&library_)) return;
        if (FT_New_Face(library_, PHONE_FONT_DIR "/6x13.pcf.gz", 0, &face_)) face_ = nullptr;
        if (face_ && face_->num_fixed_sizes > 0) FT_Select_Size(face_, 0);
    }
    ~CaptionFont() {
        if (face_) FT_Done_Face(face_);
        if (library_) FT_Done_FreeType(library_);
    }

    void draw(Picture &sheet, int x, int y, const std::string &text) const {
        if (!face_) return;
        // FreeType metrics are 26.6 fixed point, so >> 6 gives pixels; adding the ascent turns the
        // caption's top y into its baseline.
        const int ascent = static_cast<int>(face_->size->metrics.ascender >> 6);
        for (unsigned char c : text) {
            if (FT_Load_Char(face_, c, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO)) continue;
            const FT_GlyphSlot g = face_->glyph;
            for (unsigned row = 0; row < g->bitmap.rows; ++row) {
                for (unsigned col = 0; col < g->bitmap.width; ++col) {
                    const uint8_t *bits = g->bitmap.buffer + row * g->bitmap.pitch;
                    // Mono bitmaps pack 8 pixels a byte, high bit first: column 10 tests byte 1
                    // with mask 0x20.
                    if (!(bits[col / 8] & (0x80 >> (col % 8)))) continue;
                    const int px = x + g->bitmap_left + static_cast<int>(col);
                    const int py = y + ascent - g->bitmap_top + static_cast<int>(row);
                    // Pixels off the sheet are dropped, cutting a long caption at the sheet's
                    // edge.
                    if (px < 0 || py < 0 || px >= sheet.width || py >= sheet.height) continue;
                    std::copy(kInk, kInk + 3, sheet.rgb.begin() + (py * sheet.width + px) * 3);
                }
            }
            x += static_cast<int>(g->advance.x >> 6);
        }
    }

 private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

void WritePng(const Picture &picture, const std::filesystem::path &out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, out.c_str(), 0, picture.rgb.data(), 0, nullptr)) {
        throw std::runtime_error(out.string() + ": cannot be written");
    }
}

}  // namespace

// Each output pixel copies source pixel (x / factor, y / factor): with factor 3, output columns 0
// to 2 all take source column 0. A factor of 1 or less, or an unreadable file, leaves the file as
// it is.
void ScalePng(const std::filesystem::path &png, int factor) {
    Picture small;
    if (factor <= 1 || !ReadPng(png, small)) return;
    Picture large;
    large.width = small.width * factor;
    large.height = small.height * factor;
    large.rgb.resize(static_cast<size_t>(large.width) * large.height * 3);
    for (int y = 0; y < large.height; ++y) {
        for (int x = 0; x < large.width; ++x) {
            std::copy_n(small.rgb.begin() + (static_cast<size_t>(y / factor) * small.width + x / factor) * 3, 3,
                        large.rgb.begin() + (static_cast<size_t>(y) * large.width + x) * 3);
        }
    }
    WritePng(large, png);
}

size_t WriteContactSheet(const std::vector<SheetEntry> &entries, const std::filesystem::path &out) {
    std::vector<std::pair<Picture, std::string>> pictures;
    for (const auto &entry : entries) {
        Picture picture;
        if (ReadPng(entry.png, picture)) pictures.emplace_back(std::move(picture), entry.caption);
    }
    // Unreadable entries are dropped before layout, so the sheet is sized by readable pictures
    // only; with none readable no file is written.
    if (pictures.empty()) return 0;

    // Cells take the widest width and the tallest height, and a smaller picture sits at its cell's
    // top left.
    int cell_width = 0, cell_height = 0;
    for (const auto &[picture, caption] : pictures) {
        cell_width = std::max(cell_width, picture.width);
        cell_height = std::max(cell_height, picture.height);
    }
    // Five pictures give 4 columns and 2 rows; two give 2 columns and 1 row.
    const int columns = std::min<int>(kColumns, static_cast<int>(pictures.size()));
    const int rows = (static_cast<int>(pictures.size()) + columns - 1) / columns;
    Picture sheet;
    sheet.width = kGap + columns * (cell_width + kGap);
    sheet.height = kGap + rows * (cell_height + kCaption + kGap);
    sheet.rgb.resize(static_cast<size_t>(sheet.width) * sheet.height * 3);
    for (size_t i = 0; i < sheet.rgb.size(); ++i) sheet.rgb[i] = kPaper[i % 3];

    const CaptionFont font;
    for (size_t k = 0; k < pictures.size(); ++k) {
        const auto &[picture, caption] = pictures[k];
        const int x = kGap + static_cast<int>(k % columns) * (cell_width + kGap);
        const int y = kGap + static_cast<int>(k / columns) * (cell_height + kCaption + kGap);
        for (int row = 0; row < picture.height; ++row) {
            std::copy_n(picture.rgb.begin() + static_cast<size_t>(row) * picture.width * 3, picture.width * 3,
                        sheet.rgb.begin() + (static_cast<size_t>(y + row) * sheet.width + x) * 3);
        }
        font.draw(sheet, x, y + cell_height + 2, caption);
    }

    WritePng(sheet, out);
    return pictures.size();
}

}  // namespace phone
