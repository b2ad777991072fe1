// A module's source lines by code offset, from the DWARF line table of its
// ELF file (the modules are built with -g).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace phone {

struct ElfImage;

class LineTable {
 public:
    // The line table of image; empty when the file has no debug information.
    explicit LineTable(const ElfImage &image);

    struct Row {
        uint32_t offset;  // from the image start; the row holds up to the next row
        uint32_t file;    // index into files()
        int line;         // 0: no source line (the gap after a sequence)
    };
    // The row whose code holds offset, or null.
    const Row *at(uint32_t offset) const;
    const std::vector<Row> &rows() const { return rows_; }
    const std::vector<std::string> &files() const { return files_; }
    bool empty() const { return rows_.empty(); }

 private:
    std::vector<std::string> files_;
    std::vector<Row> rows_;
};

}  // namespace phone
