#include "line_table.h"

#include <elfutils/libdw.h>
#include <libelf.h>

#include <algorithm>
#include <map>
#include <memory>

#include "loader.h"

namespace phone {

DwarfFile OpenDwarf(const ElfImage &image) {
    elf_version(EV_CURRENT);
    // libdw reads the bytes in place and never writes them.
    DwarfFile file{{elf_memory(const_cast<char *>(reinterpret_cast<const char *>(image.bytes.data())), image.bytes.size()),
                    elf_end},
                   {nullptr, dwarf_end}};
    if (file.elf) file.dwarf.reset(dwarf_begin_elf(file.elf.get(), DWARF_C_READ, nullptr));
    return file;
}

LineTable::LineTable(const ElfImage &image) : LineTable(image, OpenDwarf(image).dwarf.get()) {}

LineTable::LineTable(const ElfImage &image, Dwarf *dwarf) {
    if (!dwarf) return;

    // Code the linker dropped (--gc-sections) keeps its line rows, moved to
    // address 0, where the image has its headers and no code: a sequence
    // that starts below the first function is one of those.
    const uint32_t first_code = image.functions.empty() ? 0 : image.functions.front().offset;
    std::map<std::string, uint32_t> file_index;
    std::vector<Row> rows;
    Dwarf_Off offset = 0, next;
    size_t header_size;
    while (dwarf_nextcu(dwarf, offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        Dwarf_Lines *lines;
        size_t count = 0;
        if (dwarf_offdie(dwarf, offset + header_size, &cu) && dwarf_getsrclines(&cu, &lines, &count) == 0) {
            bool sequence_start = true, dropped = false;
            for (size_t i = 0; i < count; ++i) {
                Dwarf_Line *line = dwarf_onesrcline(lines, i);
                Dwarf_Addr address;
                int number = 0;
                bool end = false;
                dwarf_lineaddr(line, &address);
                dwarf_lineno(line, &number);
                dwarf_lineendsequence(line, &end);
                if (sequence_start) dropped = address < image.link_base + first_code;
                sequence_start = end;
                if (dropped) continue;
                const uint32_t at = static_cast<uint32_t>(address - image.link_base);
                if (end || number <= 0) {
                    rows.push_back({at, 0, 0});
                    continue;
                }
                const char *source = dwarf_linesrc(line, nullptr, nullptr);
                const auto [it, added] = file_index.emplace(source ? source : "?", files_.size());
                if (added) files_.push_back(it->first);
                rows.push_back({at, it->second, number});
            }
        }
        offset = next;
    }
    // At one address, the last row stands: an end of sequence gives way to
    // the code that follows it, and a row to the one after it.
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.offset < b.offset; });
    for (const Row &row : rows) {
        if (!rows_.empty() && rows_.back().offset == row.offset) {
            if (row.line != 0 || rows_.back().line == 0) rows_.back() = row;
        } else {
            rows_.push_back(row);
        }
    }
}

const LineTable::Row *LineTable::at(uint32_t offset) const {
    auto it = std::upper_bound(rows_.begin(), rows_.end(), offset, [](uint32_t o, const Row &row) { return o < row.offset; });
    if (it == rows_.begin()) return nullptr;
    --it;
    return it->line ? &*it : nullptr;
}

std::string LineTable::source(uint32_t offset) const {
    const Row *row = at(offset);
    if (!row) return "";
    const std::string &file = files_[row->file];
    return file.substr(file.find_last_of('/') + 1) + ":" + std::to_string(row->line);
}

}  // namespace phone
