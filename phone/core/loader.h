// The ELF loader: checks a module file, places its image in a slot of its
// own, applies its relocations and provides its zero-initialised data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace phone {

class GuestMemory;

// A module file the loader refuses; what() is one line naming file and fault.
class ElfError : public std::runtime_error {
 public:
    ElfError(const std::filesystem::path &file, const std::string &fault);
};

// A checked module file, not yet placed.
struct ElfImage {
    struct Segment {
        uint32_t offset;      // from the image start
        uint32_t file_size;
        uint32_t memory_size;
        uint32_t file_offset;
        uint32_t access;      // kRead | kWrite | kExec
    };
    struct Relocation {
        uint32_t offset;      // from the image start
        uint32_t type;
        uint32_t symbol_value;  // link-time value for symbol relocations
    };

    std::filesystem::path path;
    std::vector<uint8_t> bytes;  // the whole file
    uint32_t link_base = 0;      // lowest link address
    uint32_t size = 0;           // bytes from the image start to the end of the last segment
    uint32_t entry = 0;          // from the image start
    std::vector<Segment> segments;
    std::vector<Relocation> relocations;
    struct Symbol {
        uint32_t offset;  // from the image start
        uint32_t size;
        std::string name;
    };
    std::vector<Symbol> functions;  // from the symbol table, by offset; empty if stripped

    // "Check+0x1c" for an offset inside a known function, else "".
    std::string symbolize(uint32_t offset) const;

    uint32_t config_offset = 0;  // the CONFIG_C section, from the image start; size 0 if none
    uint32_t config_size = 0;
};

// The ELF file the build made for the named module, in the data folder (no
// check it exists).
std::filesystem::path BuiltModuleFile(std::string_view name);

// Reads and checks a module file. Throws ElfError.
ElfImage ReadElf(const std::filesystem::path &path);
// The same checks on a file's bytes already read; path names it in errors.
ElfImage ParseElf(std::vector<uint8_t> bytes, const std::filesystem::path &path);

// Where a placed image lies in guest memory.
struct PlacedImage {
    uint32_t base;
    uint32_t size;
    std::vector<uint32_t> regions;  // mapped region starts, for unloading
};

// Maps the image at base, copies its segments in, zero-fills the rest and
// applies the relocations.
PlacedImage PlaceElf(const ElfImage &image, uint32_t base, GuestMemory &memory);

}  // namespace phone
