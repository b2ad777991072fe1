/*
 * Builds in memory a 32-bit little-endian ARM ELF executable holding one function, "firmware", at
 * kFirmwareStart, with a .debug_frame entry over it, a symbol table and the string tables these
 * need. The file is assembled front to back: space for the ELF and program headers is reserved,
 * each section is appended at a 4-byte boundary by the add lambda, which records its offset and
 * size, and the section header table goes last. The headers are written only at the end, since
 * e_shoff depends on the final size.
 */
#include <elf.h>

#include <cstring>

#include "gdb_parts.h"

namespace phone::gdb {

std::string FirmwareElf() {
    // Two words, so the second lies at kFirmwareStart + 4, which is kReturnTrap.
    constexpr uint32_t kCode[] = {0, 0xEF000000u | kReturnTrapService};
    // .debug_frame: a CIE (code alignment 2, data alignment -4, return
    // address in lr; CFA = sp, lr undefined) and one FDE over the trap.
    constexpr uint8_t kCie[] = {16, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 2, 0x7C, 14,
                                0x0C, 13, 0,  // DW_CFA_def_cfa sp, 0
                                0x07, 14,     // DW_CFA_undefined lr
                                0, 0};        // DW_CFA_nop to the word
    std::string frame(reinterpret_cast<const char *>(kCie), sizeof kCie);
    // FDE: length 12 counts the three words after it; CIE pointer 0 is the CIE's offset in
    // .debug_frame; then the start address and range of the code.
    const uint32_t fde[] = {12, 0, kFirmwareStart, sizeof kCode};
    frame.append(reinterpret_cast<const char *>(fde), sizeof fde);
    const std::string strings("\0firmware\0", 10);
    // The offsets of these names (1, 7, 20, 28, 36) are the name arguments given to add below.
    const std::string section_names("\0.text\0.debug_frame\0.symtab\0.strtab\0.shstrtab\0", 46);
    Elf32_Sym symbols[2] = {};
    // Entry 0 stays the required null symbol; st_name 1 is "firmware" in strings, and section 1 is
    // .text.
    symbols[1] = {1, kFirmwareStart, sizeof kCode, ELF32_ST_INFO(STB_GLOBAL, STT_FUNC), 0, 1};

    std::string file(sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr), '\0');
    Elf32_Shdr sections[6] = {};
    const auto add = [&](unsigned index, uint32_t name, uint32_t type, std::string_view bytes) {
        // Pads to a 4-byte boundary: .text starts at 84 (52 + 32 header bytes) and ends at 92.
        file.resize((file.size() + 3) & ~size_t{3});
        sections[index].sh_name = name;
        sections[index].sh_type = type;
        sections[index].sh_offset = static_cast<uint32_t>(file.size());
        sections[index].sh_size = static_cast<uint32_t>(bytes.size());
        sections[index].sh_addralign = 1;
        file.append(bytes);
    };
    add(1, 1, SHT_PROGBITS, std::string_view(reinterpret_cast<const char *>(kCode), sizeof kCode));
    sections[1].sh_flags = SHF_ALLOC | SHF_EXECINSTR;
    sections[1].sh_addr = kFirmwareStart;
    sections[1].sh_addralign = 4;
    add(2, 7, SHT_PROGBITS, frame);
    add(3, 20, SHT_SYMTAB, std::string_view(reinterpret_cast<const char *>(symbols), sizeof symbols));
    sections[3].sh_link = 4;
    // One past the last local symbol: only the null entry is local.
    sections[3].sh_info = 1;
    sections[3].sh_entsize = sizeof(Elf32_Sym);
    add(4, 28, SHT_STRTAB, strings);
    add(5, 36, SHT_STRTAB, section_names);
    file.resize((file.size() + 3) & ~size_t{3});

    Elf32_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_ARM;
    header.e_version = EV_CURRENT;
    header.e_entry = kFirmwareStart;
    header.e_phoff = sizeof(Elf32_Ehdr);
    header.e_shoff = static_cast<uint32_t>(file.size());
    header.e_flags = EF_ARM_EABI_VER5;
    header.e_ehsize = sizeof(Elf32_Ehdr);
    header.e_phentsize = sizeof(Elf32_Phdr);
    header.e_phnum = 1;
    header.e_shentsize = sizeof(Elf32_Shdr);
    header.e_shnum = 6;
    header.e_shstrndx = 5;
    // Maps the file offset of .text to kFirmwareStart, as the entry and symbol expect.
    Elf32_Phdr code{PT_LOAD, sections[1].sh_offset, kFirmwareStart, kFirmwareStart, sizeof kCode, sizeof kCode, PF_R | PF_X, 4};
    std::memcpy(file.data(), &header, sizeof header);
    std::memcpy(file.data() + sizeof header, &code, sizeof code);
    file.append(reinterpret_cast<const char *>(sections), sizeof sections);
    return file;
}

}  // namespace phone::gdb
