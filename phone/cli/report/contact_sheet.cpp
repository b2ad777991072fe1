/*
 * Builds PNG pictures from others: ScalePng enlarges a file in place by repeating each pixel, and
 * WriteContactSheet places the readable pictures in a grid of up to four columns with a caption
 * under each. Files that cannot be read are skipped, not reported.
 */
#include "report/contact_sheet.h"

#include <algorithm>

#include "report/rgb_image.h"

namespace phone {

namespace {

constexpr int kColumns = 4;
constexpr int kGap = 8;
constexpr int kCaption = 16;
constexpr Rgb kPaper{0x30, 0x30, 0x38};
constexpr Rgb kInk{0xE8, 0xE8, 0xE8};

}  // namespace

void ScalePng(const std::filesystem::path &png, int factor) {
    RgbImage small;
    // A factor of 1 or less, or an unreadable file, leaves the file as it is.
    if (factor <= 1 || !ReadPng(png, small)) return;
    RgbImage large(small.width * factor, small.height * factor, Rgb{});
    for (int y = 0; y < large.height; ++y) {
        for (int x = 0; x < large.width; ++x) {
            // Each target pixel copies the three bytes of source pixel (x / factor, y / factor):
            // with factor 3, target columns 0 to 2 all take source column 0.
            std::copy_n(small.rgb.begin() + (static_cast<size_t>(y / factor) * small.width + x / factor) * 3, 3,
                        large.rgb.begin() + (static_cast<size_t>(y) * large.width + x) * 3);
        }
    }
    WritePng(large, png);
}

size_t WriteContactSheet(const std::vector<SheetEntry> &entries, const std::filesystem::path &out) {
    std::vector<std::pair<RgbImage, std::string>> pictures;
    for (const auto &entry : entries) {
        RgbImage picture;
        if (ReadPng(entry.png, picture)) pictures.emplace_back(std::move(picture), entry.caption);
    }
    if (pictures.empty()) return 0;

    int cell_width = 0, cell_height = 0;
    for (const auto &[picture, caption] : pictures) {
        cell_width = std::max(cell_width, picture.width);
        cell_height = std::max(cell_height, picture.height);
    }
    // Every cell is as large as the largest picture. Six pictures give 4 columns and 2 rows, and
    // each cell has a kCaption-row strip below it for its caption.
    const int columns = std::min<int>(kColumns, static_cast<int>(pictures.size()));
    const int rows = (static_cast<int>(pictures.size()) + columns - 1) / columns;
    RgbImage sheet(kGap + columns * (cell_width + kGap), kGap + rows * (cell_height + kCaption + kGap), kPaper);

    for (size_t k = 0; k < pictures.size(); ++k) {
        const auto &[picture, caption] = pictures[k];
        const int x = kGap + static_cast<int>(k % columns) * (cell_width + kGap);
        const int y = kGap + static_cast<int>(k / columns) * (cell_height + kCaption + kGap);
        sheet.paste(picture, x, y);
        DrawText(sheet, x, y + cell_height + 2, caption, kInk);
    }
    WritePng(sheet, out);
    return pictures.size();
}

}  // namespace phone
