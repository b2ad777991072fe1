// A contact sheet: the run's screenshots side by side in one picture, each
// with its caption, so a day can be seen at a glance.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace phone {

struct SheetEntry {
    std::filesystem::path png;
    std::string caption;  // ASCII, e.g. "08:10 music"
};

// Makes a PNG factor times larger, each pixel a square of factor pixels
// (nearest neighbour, so the phone's pixels stay sharp). Nothing for 1.
void ScalePng(const std::filesystem::path &png, int factor);

// Writes the sheet as a PNG; entries whose file cannot be read are skipped.
// Returns how many pictures it holds.
size_t WriteContactSheet(const std::vector<SheetEntry> &entries, const std::filesystem::path &out);

}  // namespace phone
