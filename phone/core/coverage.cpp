/*
 * Counts how often each module instruction really ran and turns those counts into one lcov
 * tracefile per module. The CPU shows CoverageCounter every module instruction before it runs; the
 * counter skips ARM instructions whose condition fails and adds the rest, by pc, to its
 * InstructionCounts. WriteLcov then walks the module's DWARF line table, gives each source line
 * the highest count among its addresses, adds each function's entry count, and writes records only
 * for source files that exist on this machine.
 */
#include "coverage.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "line_table.h"
#include "phone.h"

namespace phone {

namespace {

// Whether an ARM condition holds for the flags in cpsr.
bool ConditionHolds(uint32_t condition, uint32_t cpsr) {
    // N, Z, C and V are bits 31 to 28 of the status register.
    const bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
    bool holds = true;
    // The condition's upper three bits pick a test and bit 0 inverts it: 0xB (LT) gives 5, n == v,
    // inverted, so it holds when n != v.
    switch (condition >> 1) {
        case 0: holds = z; break;
        case 1: holds = c; break;
        case 2: holds = n; break;
        case 3: holds = v; break;
        case 4: holds = c && !z; break;
        case 5: holds = n == v; break;
        case 6: holds = !z && n == v; break;
        default: return true;  // always, and the unconditional instructions
    }
    return condition & 1 ? !holds : holds;
}

constexpr uint32_t kThumbBit = 1u << 5;

}  // namespace

void CoverageCounter::instruction(uint32_t pc, uint32_t size) {
    if (size == 4) {
        const GuestMemory::Lookup code = cpu_.memory().lookup(pc, 4);
        // Byte 3 of the little-endian word holds the condition field; 0xE (always) and 0xF are
        // counted without a check, as is an address with no bytes.
        if (code.bytes && code.bytes[3] >> 4 < 0xE) {
            const uint32_t cpsr = cpu_.cpsr();
            // In Thumb state a 4-byte instruction has no condition field in that position, so it
            // is always counted.
            if (!(cpsr & kThumbBit) && !ConditionHolds(code.bytes[3] >> 4, cpsr)) return;
        }
    }
    counts_.add(pc);
}

LineCoverage WriteLcov(const Module &module, const InstructionCounts &counts, const std::filesystem::path &file) {
    const LineTable table(module.elf);
    const std::vector<LineTable::Row> &rows = table.rows();
    // Per source file: line -> hits; function start line -> (name, hits).
    std::map<uint32_t, std::map<int, uint64_t>> lines;
    std::map<uint32_t, std::map<std::string, std::pair<int, uint64_t>>> functions;
    // A row's code runs up to the next row's offset, so the last row only closes the one before
    // it.
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        const LineTable::Row &row = rows[i];
        if (row.line == 0) continue;
        uint64_t &hits = lines[row.file][row.line];
        // Counts are kept per halfword, so stepping by 2 visits every instruction start in ARM or
        // Thumb code.
        for (uint32_t offset = row.offset; offset < rows[i + 1].offset; offset += 2) {
            // Taking the maximum rather than the sum means a line of five instructions that ran
            // once counts 1.
            hits = std::max(hits, counts.at(module.image.base + offset));
        }
    }
    for (const ElfImage::Symbol &function : module.elf.functions) {
        const LineTable::Row *row = table.at(function.offset);
        if (!row) continue;
        functions[row->file][function.name] = {row->line, counts.at(module.image.base + function.offset)};
    }

    std::string text = "TN:\n";
    LineCoverage total;
    for (const auto &[index, hits_by_line] : lines) {
        // The compiler's own runtime (libgcc's division and floating-point
        // routines) names sources of the toolchain's build, not on this
        // machine, which no report could show.
        std::error_code ec;
        // Skipped files add nothing to the returned totals either.
        if (!std::filesystem::is_regular_file(table.files()[index], ec)) continue;
        text += fmt::format("SF:{}\n", table.files()[index]);
        unsigned functions_hit = 0;
        for (const auto &[name, at] : functions[index]) text += fmt::format("FN:{},{}\n", at.first, name);
        for (const auto &[name, at] : functions[index]) {
            text += fmt::format("FNDA:{},{}\n", at.second, name);
            functions_hit += at.second > 0;
        }
        text += fmt::format("FNF:{}\nFNH:{}\n", functions[index].size(), functions_hit);
        unsigned hit = 0;
        for (const auto &[line, hits] : hits_by_line) {
            text += fmt::format("DA:{},{}\n", line, hits);
            hit += hits > 0;
        }
        text += fmt::format("LF:{}\nLH:{}\nend_of_record\n", hits_by_line.size(), hit);
        total.lines += static_cast<unsigned>(hits_by_line.size());
        total.hit += hit;
    }
    std::ofstream out(file);
    out << text;
    if (!out.flush()) throw std::runtime_error(fmt::format("{}: cannot be written: {}", file.string(), std::strerror(errno)));
    return total;
}

}  // namespace phone
