/*
 * Reads a module's ELF file into an ElfImage and later places that image in guest memory. ReadElf
 * reads the host file with a size bound and hands the bytes to ParseElf, which checks the header,
 * reads the program headers, lays out the segments, checks the entry point and reads the
 * relocations. Only when section headers exist does it also look for the settings block and the
 * function names. LaySegments must run before the later steps, because they subtract
 * image.link_base and check against image.size and image.segments. Each refusal throws ElfError
 * naming the file. PlaceElf then relocates the image for a chosen base and maps its pages, and
 * symbolize looks names up in the sorted function list.
 */
#include "loader.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "data_folder.h"
#include "host_file.h"
#include "memory.h"
#include "text.h"

namespace phone {

namespace {

// A module image must fit the slot the phone gives each module.
constexpr uint32_t kMaxImageSize = layout::kModuleSlot;
// The largest ELF file read at all: sixteen times the slot, room for any
// symbols and debug sections a module carries, while a huge file named by
// mistake is refused before it is read.
constexpr uint64_t kMaxElfFileSize = 16 * 1024 * 1024;

// Copies through memcpy, so any byte offset works. It does no bounds check of its own: each caller
// has first proved the read lies inside bytes.
template <typename T>
T ReadAt(const std::vector<uint8_t> &bytes, uint64_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Written as size <= total - offset, after offset <= total, so that offset + size can never
// overflow. For example, offset 10, size 5 and total 12 give 5 <= 2, which is false.
bool Inside(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

// Only reached for a type other than ET_DYN, which is why ET_DYN has no case here.
const char *TypeName(uint16_t type) {
    switch (type) {
        case ET_REL: return "a relocatable object";
        case ET_EXEC: return "an executable fixed at its link address";
        case ET_CORE: return "a core dump";
        default: return "of an unknown type";
    }
}

// "(anonymous namespace)::Check(Timer*)" reads better as "Check".
std::string ShortName(const std::string &mangled) {
    // __cxa_demangle returns a malloc'd buffer, which std::free releases. A nonzero status, as for
    // a plain C name, keeps the symbol as it is.
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                      std::free);
    if (status != 0 || !demangled) return mangled;
    std::string name = demangled.get();
    constexpr std::string_view kAnonymous = "(anonymous namespace)::";
    // Erases every occurrence, then cuts at the first '('. "(anonymous namespace)::Check(Timer*)"
    // becomes "Check(Timer*)" and then "Check".
    for (size_t at; (at = name.find(kAnonymous)) != std::string::npos;) name.erase(at, kAnonymous.size());
    if (const size_t paren = name.find('('); paren != std::string::npos) name.resize(paren);
    return name;
}

// The file header of a position-independent ARM executable, with its
// program headers inside the file.
Elf32_Ehdr CheckHeader(const ElfImage &image) {
    const auto &bytes = image.bytes;
    // The magic and the class byte lie within EI_NIDENT, so a short non-ELF file is reported as
    // bad magic rather than as a truncated header.
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        throw ElfError(image.path, "not an ELF file (bad magic)");
    }
    if (bytes[EI_CLASS] != ELFCLASS32) throw ElfError(image.path, "not a 32-bit ELF file");
    if (bytes[EI_DATA] != ELFDATA2LSB) throw ElfError(image.path, "not little-endian");
    if (bytes.size() < sizeof(Elf32_Ehdr)) throw ElfError(image.path, "truncated ELF header");
    const auto header = ReadAt<Elf32_Ehdr>(bytes, 0);
    if (header.e_machine != EM_ARM) {
        throw ElfError(image.path, fmt::format("not an ARM executable (machine {})", header.e_machine));
    }
    if (header.e_type != ET_DYN) {
        throw ElfError(image.path, fmt::format("cannot be loaded: it is {}, not a position-independent executable",
                                               TypeName(header.e_type)));
    }
    // ReadProgramHeaders strides by sizeof(Elf32_Phdr), so any other entry size is refused.
    // e_phnum is widened to 64 bits so that the product cannot overflow.
    if (header.e_phentsize != sizeof(Elf32_Phdr) ||
        !Inside(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Elf32_Phdr), bytes.size())) {
        throw ElfError(image.path, "program headers lie outside the file");
    }
    return header;
}

struct ProgramHeaders {
    std::vector<Elf32_Phdr> loads;
    std::optional<Elf32_Phdr> dynamic;
};

// The loadable segments and the dynamic segment, each inside the file.
ProgramHeaders ReadProgramHeaders(const ElfImage &image, const Elf32_Ehdr &header) {
    const auto &bytes = image.bytes;
    ProgramHeaders programs;
    // Entries of other types are ignored. If more than one PT_DYNAMIC is present, the last one
    // stands.
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        const auto ph = ReadAt<Elf32_Phdr>(bytes, header.e_phoff + uint64_t{i} * sizeof(Elf32_Phdr));
        if (ph.p_type == PT_LOAD) {
            if (!Inside(ph.p_offset, ph.p_filesz, bytes.size())) {
                throw ElfError(image.path, fmt::format("segment {} lies outside the file", i));
            }
            // PlaceElf copies file_size bytes into room sized by memory_size, so a segment larger
            // in the file would write past it.
            if (ph.p_filesz > ph.p_memsz) {
                throw ElfError(image.path, fmt::format("segment {} is larger in the file than in memory", i));
            }
            programs.loads.push_back(ph);
        } else if (ph.p_type == PT_DYNAMIC) {
            if (!Inside(ph.p_offset, ph.p_filesz, bytes.size())) {
                throw ElfError(image.path, "dynamic segment lies outside the file");
            }
            programs.dynamic = ph;
        }
    }
    if (programs.loads.empty()) throw ElfError(image.path, "no loadable segment");
    return programs;
}

// The image's extent, which must fit a module slot, and its segments from
// the image start.
void LaySegments(ElfImage &image, const std::vector<Elf32_Phdr> &loads) {
    // Works in 64 bits so that p_vaddr + p_memsz cannot wrap. Segments at 0 with memsz 0x1800 and
    // at 0x2000 with memsz 0x400 give low 0, high 0x2400 and a size of 0x2400. Only the lowest
    // address must be page-aligned.
    uint64_t low = UINT64_MAX, high = 0;
    for (const auto &ph : loads) {
        low = std::min<uint64_t>(low, ph.p_vaddr);
        high = std::max<uint64_t>(high, uint64_t{ph.p_vaddr} + ph.p_memsz);
    }
    if (low % layout::kPage != 0) throw ElfError(image.path, "first segment is not page-aligned");
    if (high - low > kMaxImageSize) {
        throw ElfError(image.path, fmt::format("image of {} bytes exceeds the {} bytes a module may take", high - low,
                                               kMaxImageSize));
    }
    image.link_base = static_cast<uint32_t>(low);
    image.size = static_cast<uint32_t>(high - low);
    for (const auto &ph : loads) {
        image.segments.push_back({ph.p_vaddr - image.link_base, ph.p_filesz, ph.p_memsz, ph.p_offset,
                                  (ph.p_flags & PF_R ? kRead : 0u) | (ph.p_flags & PF_W ? kWrite : 0u) |
                                      (ph.p_flags & PF_X ? kExec : 0u)});
    }
}

void CheckEntry(ElfImage &image, const Elf32_Ehdr &header) {
    auto executable_at = [&](uint32_t offset, uint32_t size) {
        return std::any_of(image.segments.begin(), image.segments.end(), [&](const auto &s) {
            return (s.access & kExec) && offset >= s.offset && Inside(offset - s.offset, size, s.memory_size);
        });
    };
    // The subtraction may wrap when e_entry lies below link_base, but the comparison that follows
    // rejects that case before executable_at sees the offset.
    image.entry = header.e_entry - image.link_base;
    if (header.e_entry < image.link_base || !executable_at(image.entry, 4)) {
        throw ElfError(image.path, fmt::format("entry point 0x{:x} is not in code", header.e_entry));
    }
}

// What the dynamic table says about relocations; a module that needs
// anything from outside itself is refused.
struct DynamicTable {
    // relent keeps the standard entry size when DT_RELENT is absent.
    uint32_t rel = 0, relsz = 0, relent = sizeof(Elf32_Rel), symtab = 0;
    bool has_rel = false;
};

DynamicTable ReadDynamicTable(const ElfImage &image, const Elf32_Phdr &dynamic) {
    DynamicTable table;
    // A partial trailing entry is not read. The scan stops at DT_NULL even when more bytes follow.
    const uint32_t count = dynamic.p_filesz / sizeof(Elf32_Dyn);
    for (uint32_t i = 0; i < count; ++i) {
        const auto dyn = ReadAt<Elf32_Dyn>(image.bytes, dynamic.p_offset + uint64_t{i} * sizeof(Elf32_Dyn));
        if (dyn.d_tag == DT_NULL) break;
        switch (dyn.d_tag) {
            case DT_REL: table.rel = dyn.d_un.d_ptr; table.has_rel = true; break;
            case DT_RELSZ: table.relsz = dyn.d_un.d_val; break;
            case DT_RELENT: table.relent = dyn.d_un.d_val; break;
            case DT_SYMTAB: table.symtab = dyn.d_un.d_ptr; break;
            case DT_RELA: throw ElfError(image.path, "RELA relocations are not used on ARM");
            case DT_NEEDED: throw ElfError(image.path, "needs a shared library; modules are self-contained");
            default: break;
        }
    }
    return table;
}

// Link addresses in the dynamic section map to file offsets through the
// segment that holds them.
uint64_t FileOffsetOf(const ElfImage &image, uint32_t address, uint32_t size) {
    // Checks against file_size, not memory_size, because the table is read from file bytes. An
    // address in a segment's zero-filled tail is therefore refused.
    for (const auto &s : image.segments) {
        const uint32_t offset = address - image.link_base;
        if (address >= image.link_base && offset >= s.offset && Inside(offset - s.offset, size, s.file_size)) {
            return uint64_t{s.file_offset} + (offset - s.offset);
        }
    }
    throw ElfError(image.path, fmt::format("dynamic table at 0x{:x} lies outside the file", address));
}

void ReadRelocations(ElfImage &image, const DynamicTable &table) {
    // Without DT_REL or with a zero DT_RELSZ, the image has no relocations and PlaceElf copies its
    // words unchanged.
    if (!table.has_rel || !table.relsz) return;
    if (table.relent != sizeof(Elf32_Rel)) throw ElfError(image.path, "relocation entries of an unknown size");
    const uint64_t rel_offset = FileOffsetOf(image, table.rel, table.relsz);
    // Bytes past the last whole entry of relsz are ignored.
    for (uint32_t i = 0; i < table.relsz / sizeof(Elf32_Rel); ++i) {
        const auto r = ReadAt<Elf32_Rel>(image.bytes, rel_offset + uint64_t{i} * sizeof(Elf32_Rel));
        const uint32_t type = ELF32_R_TYPE(r.r_info);
        const uint32_t symbol = ELF32_R_SYM(r.r_info);
        if (type == R_ARM_NONE) continue;
        // PlaceElf reads and writes a whole 4-byte word at each relocation, so all four bytes must
        // lie inside the image.
        if (r.r_offset < image.link_base || !Inside(r.r_offset - image.link_base, 4, image.size)) {
            throw ElfError(image.path, fmt::format("relocation at 0x{:x} lies outside the image", r.r_offset));
        }
        ElfImage::Relocation relocation{r.r_offset - image.link_base, type, 0};
        if (type == R_ARM_ABS32 || type == R_ARM_GLOB_DAT || type == R_ARM_JUMP_SLOT) {
            const auto sym = ReadAt<Elf32_Sym>(
                image.bytes, FileOffsetOf(image, table.symtab + symbol * sizeof(Elf32_Sym), sizeof(Elf32_Sym)));
            if (sym.st_shndx == SHN_UNDEF) {
                throw ElfError(image.path, "refers to a symbol no module provides; modules reach the firmware only "
                                           "through services");
            }
            // Keeps the symbol's link address. PlaceElf adds the base delta when the image is
            // placed.
            relocation.symbol_value = sym.st_value;
        } else if (type != R_ARM_RELATIVE) {
            throw ElfError(image.path, fmt::format("relocation type {} is not supported", type));
        }
        image.relocations.push_back(relocation);
    }
}

// A file without section headers has no settings block and no names.
bool HasSectionHeaders(const ElfImage &image, const Elf32_Ehdr &header) {
    // e_shstrndx must be a valid index, because FindSettingsBlock reads that header as the string
    // table of section names.
    return header.e_shoff && header.e_shnum && header.e_shentsize == sizeof(Elf32_Shdr) &&
           Inside(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf32_Shdr), image.bytes.size()) &&
           header.e_shstrndx < header.e_shnum;
}

Elf32_Shdr SectionHeader(const ElfImage &image, const Elf32_Ehdr &header, unsigned index) {
    return ReadAt<Elf32_Shdr>(image.bytes, header.e_shoff + uint64_t{index} * sizeof(Elf32_Shdr));
}

// The settings block, found by its section name, for the tools that read a
// module's defaults.
void FindSettingsBlock(ElfImage &image, const Elf32_Ehdr &header) {
    const auto &bytes = image.bytes;
    const auto strings = SectionHeader(image, header, header.e_shstrndx);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto sh = SectionHeader(image, header, i);
        static constexpr char kName[] = "CONFIG_C";
        // sizeof kName counts the terminating NUL, so only a section named exactly "CONFIG_C"
        // matches, not one merely starting with it. If several match, the last one stands.
        if (!Inside(uint64_t{strings.sh_offset} + sh.sh_name, sizeof kName, bytes.size())) continue;
        if (std::memcmp(bytes.data() + strings.sh_offset + sh.sh_name, kName, sizeof kName) != 0) continue;
        // The block must lie inside both the loaded image and the file's bytes.
        if (sh.sh_addr < image.link_base || !Inside(sh.sh_addr - image.link_base, sh.sh_size, image.size) ||
            !Inside(sh.sh_offset, sh.sh_size, bytes.size())) {
            throw ElfError(image.path, "settings section lies outside the image");
        }
        image.config_offset = sh.sh_addr - image.link_base;
        image.config_size = sh.sh_size;
    }
}

// Function names, for reports that say where in a module something
// happened. A damaged table is skipped, not refused: names are a help.
void ReadFunctionNames(ElfImage &image, const Elf32_Ehdr &header) {
    const auto &bytes = image.bytes;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto sh = SectionHeader(image, header, i);
        // A section that is not a symbol table, has odd entries or links to a missing string table
        // is skipped, not refused.
        if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf32_Sym) || sh.sh_link >= header.e_shnum) continue;
        const auto names = SectionHeader(image, header, sh.sh_link);
        if (!Inside(sh.sh_offset, sh.sh_size, bytes.size()) || !Inside(names.sh_offset, names.sh_size, bytes.size())) continue;
        for (uint32_t k = 0; k < sh.sh_size / sizeof(Elf32_Sym); ++k) {
            const auto sym = ReadAt<Elf32_Sym>(bytes, sh.sh_offset + uint64_t{k} * sizeof(Elf32_Sym));
            // strnlen below is bounded by the bytes left in the string table, so a name without a
            // terminator cannot read past it.
            if (ELF32_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_name >= names.sh_size || sym.st_value < image.link_base) continue;
            const char *name = reinterpret_cast<const char *>(bytes.data() + names.sh_offset + sym.st_name);
            image.functions.push_back({sym.st_value - image.link_base, sym.st_size,
                                       ShortName(std::string(name, strnlen(name, names.sh_size - sym.st_name)))});
        }
    }
    // Sorted by offset, which the binary search in symbolize needs.
    std::sort(image.functions.begin(), image.functions.end(),
              [](const auto &a, const auto &b) { return a.offset < b.offset; });
}

}  // namespace

ElfError::ElfError(const std::filesystem::path &file, const std::string &fault)
    : std::runtime_error(OneLine(fmt::format("{}: {}", file.string(), fault))) {}

std::filesystem::path BuiltModuleFile(std::string_view name) {
    return DataFolder() / "modules" / (std::string(name) + ".elf");
}

ElfImage ReadElf(const std::filesystem::path &path) {
    std::vector<uint8_t> bytes;
    try {
        bytes = ReadHostFile(path, kMaxElfFileSize);
    } catch (const HostFileError &error) {
        // Rewraps only the fault, so the message carries the path once.
        throw ElfError(path, error.fault());
    }
    return ParseElf(std::move(bytes), path);
}

ElfImage ParseElf(std::vector<uint8_t> file_bytes, const std::filesystem::path &path) {
    ElfImage image;
    image.path = path;
    image.bytes = std::move(file_bytes);
    const Elf32_Ehdr header = CheckHeader(image);
    const ProgramHeaders programs = ReadProgramHeaders(image, header);
    LaySegments(image, programs.loads);
    CheckEntry(image, header);
    if (programs.dynamic) ReadRelocations(image, ReadDynamicTable(image, *programs.dynamic));
    if (HasSectionHeaders(image, header)) {
        FindSettingsBlock(image, header);
        ReadFunctionNames(image, header);
    }
    return image;
}

std::string ElfImage::symbolize(uint32_t offset) const {
    // A Thumb function's symbol has bit 0 set: its code starts one below,
    // and an address with bit 0 set (a Thumb entry) names its start.
    auto it = std::upper_bound(functions.begin(), functions.end(), offset | 1,
                               [](uint32_t value, const Symbol &s) { return value < s.offset; });
    if (it == functions.begin()) return {};
    --it;
    const uint32_t start = it->offset & ~1u, at = offset & ~1u;
    // A symbol of size 0 is treated as size 1, so it still names its own first address.
    if (at - start >= std::max<uint32_t>(it->size, 1)) return {};
    return at == start ? it->name : fmt::format("{}+0x{:x}", it->name, at - start);
}

PlacedImage PlaceElf(const ElfImage &image, uint32_t base, GuestMemory &memory) {
    // Build the image on the host first: code pages are read-only to the
    // guest, and relocations must be applied before any of it runs.
    const uint32_t pages = (image.size + layout::kPage - 1) / layout::kPage;
    std::vector<uint8_t> bytes(size_t{pages} * layout::kPage, 0);
    std::vector<uint32_t> access(pages, 0);
    for (const auto &s : image.segments) {
        std::memcpy(bytes.data() + s.offset, image.bytes.data() + s.file_offset, s.file_size);
        // Each page gets the OR of the access of every segment touching it, so a page shared by
        // two segments takes both sets of permissions.
        for (uint32_t p = s.offset / layout::kPage; p * layout::kPage < s.offset + s.memory_size; ++p) {
            access[p] |= s.access;
        }
    }
    for (const auto &r : image.relocations) {
        uint32_t word;
        std::memcpy(&word, bytes.data() + r.offset, 4);
        // Unsigned arithmetic makes the delta right modulo 2^32 even when base is below link_base.
        // RELATIVE and ABS32 add to the addend stored in the word; GLOB_DAT and JUMP_SLOT
        // overwrite it.
        const uint32_t delta = base - image.link_base;
        switch (r.type) {
            case R_ARM_RELATIVE: word += delta; break;
            case R_ARM_ABS32: word += r.symbol_value + delta; break;
            default: word = r.symbol_value + delta; break;  // GLOB_DAT, JUMP_SLOT
        }
        std::memcpy(bytes.data() + r.offset, &word, 4);
    }

    PlacedImage placed{base, image.size, {}};
    // Maps each run of pages with equal access as one region, and leaves pages with no access
    // unmapped. regions records where each mapping starts.
    for (uint32_t p = 0; p < pages;) {
        uint32_t end = p + 1;
        while (end < pages && access[end] == access[p]) ++end;
        if (access[p]) {
            const uint32_t address = base + p * layout::kPage;
            const uint32_t size = (end - p) * layout::kPage;
            uint8_t *host = memory.map(address, size, access[p], image.path.filename().string());
            std::memcpy(host, bytes.data() + p * layout::kPage, size);
            placed.regions.push_back(address);
        }
        p = end;
    }
    return placed;
}

}  // namespace phone
