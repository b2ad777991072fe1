// A module's source lines by code offset, from the DWARF line table of its
// ELF file (the modules are built with -g).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Elf;
struct Dwarf;

namespace phone {

struct ElfImage;

// An image's DWARF data as libdw reads it, in place in the image's bytes
// (which must outlive it); dwarf is null when the file has none.
struct DwarfFile {
    std::unique_ptr<Elf, int (*)(Elf *)> elf;
    std::unique_ptr<Dwarf, int (*)(Dwarf *)> dwarf;
};
DwarfFile OpenDwarf(const ElfImage &image);

class LineTable {
 public:
    // The line table of image; empty when the file has no debug information.
    explicit LineTable(const ElfImage &image);
    LineTable(const ElfImage &image, Dwarf *dwarf);

    struct Row {
        uint32_t offset;  // from the image start; the row holds up to the next row
        uint32_t file;    // index into files()
        int line;         // 0: no source line (the gap after a sequence)
    };
    // The row whose code holds offset, or null.
    const Row *at(uint32_t offset) const;
    const std::vector<Row> &rows() const { return rows_; }
    const std::vector<std::string> &files() const { return files_; }
    // "file.cpp:57" for the row holding offset (the file without its
    // folder), or "" when no source line holds it.
    std::string source(uint32_t offset) const;
    bool empty() const { return rows_.empty(); }

 private:
    std::vector<std::string> files_;
    std::vector<Row> rows_;
};

}  // namespace phone
