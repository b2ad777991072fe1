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

// Writes the sheet as a PNG; entries whose file cannot be read are skipped.
// Returns how many pictures it holds.
size_t WriteContactSheet(const std::vector<SheetEntry> &entries, const std::filesystem::path &out);

}  // namespace phone
