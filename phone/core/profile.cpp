#include "profile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "line_table.h"
#include "phone.h"

namespace phone {

namespace {

// A Thumb BL or BLX is a pair of halfwords, which the engine counts as one
// instruction; the first half (0xF000 to 0xF7FF) is not counted apart.
bool IsCallPrefix(uint16_t halfword) { return (halfword & 0xF800) == 0xF000; }

// Whether the instruction makes a call that returns to the one after it:
// BL and BLX in ARM state (conditional or not), the second half of a
// Thumb BL or BLX pair, and Thumb's BLX to a register.
bool IsCall(const uint8_t *code, uint32_t size) {
    if (size == 2) {
        uint16_t halfword;
        std::memcpy(&halfword, code, 2);
        return (halfword & 0xF800) == 0xF800 || (halfword & 0xF800) == 0xE800 || (halfword & 0xFF87) == 0x4780;
    }
    uint32_t word;
    std::memcpy(&word, code, 4);
    const bool unconditional_space = word >> 28 == 0xF;
    if (unconditional_space) return (word & 0xFE000000) == 0xFA000000;  // BLX to an offset
    return (word & 0x0F000000) == 0x0B000000 || (word & 0x0FFFFFF0) == 0x012FFF30;  // BL, BLX to a register
}

}  // namespace

void Profile::instruction(uint32_t pc, uint32_t size) {
    const GuestMemory::Lookup code = phone_.memory().lookup(pc, size);
    if (size == 2 && code.bytes) {
        uint16_t halfword;
        std::memcpy(&halfword, code.bytes, 2);
        if (IsCallPrefix(halfword)) return;
    }
    counts_.add(pc);
    ++total_;
    // Back at the return address of the innermost call: it returned. A call
    // that never left (a BL whose condition failed) returns at once.
    if (node_ != 0 && pc == nodes_[node_].return_address) {
        node_ = nodes_[node_].parent;
        leaf_ = nullptr;
    }
    if (!leaf_ || pc - leaf_start_ >= leaf_end_ - leaf_start_) {
        std::tie(leaf_start_, leaf_end_) = function_at(pc);
        leaf_ = &nodes_[node_].leaves[leaf_start_];
    }
    ++*leaf_;
    if (code.bytes && IsCall(code.bytes, size)) {
        auto [it, added] = nodes_[node_].children.emplace(pc, static_cast<uint32_t>(nodes_.size()));
        if (added) {
            Node child;
            child.parent = node_;
            child.call_site = pc;
            child.return_address = pc + size;
            nodes_.push_back(std::move(child));
        }
        node_ = it->second;
        leaf_ = nullptr;
    }
}

std::pair<uint32_t, uint32_t> Profile::function_at(uint32_t address) const {
    const Module *module = phone_.module_at(address);
    if (module) {
        const auto &functions = module->elf.functions;
        const uint32_t offset = address - module->image.base;
        auto it = std::upper_bound(functions.begin(), functions.end(), offset,
                                   [](uint32_t value, const ElfImage::Symbol &s) { return value < s.offset; });
        if (it != functions.begin() && offset - std::prev(it)->offset < std::prev(it)->size) {
            --it;
            return {module->image.base + it->offset, module->image.base + it->offset + it->size};
        }
    }
    return {address, address + 1};
}

std::string Profile::frame_name(uint32_t address) const {
    const Module *module = phone_.module_at(address);
    if (!module) return fmt::format("0x{:08x}", address);
    const std::string name = module->symbolize(address);
    return fmt::format("{}`{}", module->name, name.empty() ? fmt::format("0x{:x}", address - module->image.base) : name);
}

std::string Profile::report(size_t top) const {
    // Instructions per function (by start) and per source line, per module.
    std::map<uint32_t, uint64_t> by_function;
    for (const Node &node : nodes_) {
        for (const auto &[start, count] : node.leaves) by_function[start] += count;
    }
    std::string text;
    for (const auto &module : phone_.modules()) {
        const uint64_t executed = phone_.instructions(*module);
        text += fmt::format("\nProfile of {}: {} instructions\n", module->name, executed);
        if (executed == 0) continue;
        std::vector<std::pair<uint64_t, std::string>> functions;
        for (auto it = by_function.lower_bound(module->image.base);
             it != by_function.end() && module->contains(it->first); ++it) {
            functions.emplace_back(it->second, frame_name(it->first).substr(module->name.size() + 1));
        }
        const LineTable table(module->elf);
        std::map<std::pair<uint32_t, int>, uint64_t> lines;
        const auto &rows = table.rows();
        for (size_t i = 0; i + 1 < rows.size(); ++i) {
            if (rows[i].line == 0) continue;
            uint64_t &sum = lines[{rows[i].file, rows[i].line}];
            for (uint32_t offset = rows[i].offset; offset < rows[i + 1].offset; offset += 2) {
                sum += counts_.at(module->image.base + offset);
            }
        }
        std::vector<std::pair<uint64_t, std::string>> by_line;
        for (const auto &[where, count] : lines) {
            if (count) {
                by_line.emplace_back(count, fmt::format("{}:{}", std::filesystem::path(table.files()[where.first]).filename().string(),
                                                        where.second));
            }
        }
        auto print = [&](const char *title, std::vector<std::pair<uint64_t, std::string>> &rows) {
            std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
                return a.first != b.first ? a.first > b.first : a.second < b.second;
            });
            text += fmt::format("  {:<40} {:>14} {:>7}\n", title, "instructions", "share");
            for (size_t i = 0; i < std::min(top, rows.size()); ++i) {
                text += fmt::format("  {:<40} {:>14} {:>6.1f}%\n", rows[i].second, rows[i].first,
                                    100.0 * double(rows[i].first) / double(executed));
            }
        };
        print("function", functions);
        print("source line", by_line);
    }
    return text;
}

std::string Profile::folded() const {
    // Calls from two sites of one function to another are one path.
    std::map<std::string, uint64_t> paths;
    for (size_t index = 0; index < nodes_.size(); ++index) {
        std::string path;
        for (size_t at = index; at != 0; at = nodes_[at].parent) {
            path = frame_name(function_at(nodes_[at].call_site).first) + ";" + path;
        }
        for (const auto &[start, count] : nodes_[index].leaves) paths[path + frame_name(start)] += count;
    }
    std::string text;
    for (const auto &[path, count] : paths) text += fmt::format("{} {}\n", path, count);
    return text;
}

}  // namespace phone
