// Line coverage of module code: how often each module instruction ran, and
// an lcov tracefile per module from those counts and the module's DWARF
// line table.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "cpu.h"

namespace phone {

struct Module;

// Runs of module instructions, by address.
class InstructionCounts {
 public:
    void add(uint32_t pc) {
        const uint32_t offset = pc - layout::kModuleBase;
        std::vector<uint64_t> &slot = slots_[offset / layout::kModuleSlot];
        if (slot.empty()) slot.resize(layout::kModuleSlot / 2);
        ++slot[offset % layout::kModuleSlot / 2];
    }
    // How often the instruction at address ran.
    uint64_t at(uint32_t address) const {
        const uint32_t offset = address - layout::kModuleBase;
        if (offset >= layout::kModuleEnd - layout::kModuleBase) return 0;
        const std::vector<uint64_t> &slot = slots_[offset / layout::kModuleSlot];
        return slot.empty() ? 0 : slot[offset % layout::kModuleSlot / 2];
    }

 private:
    std::array<std::vector<uint64_t>, layout::kModuleSlots> slots_;
};

// Counts the module instructions that did something: an ARM instruction
// whose condition fails is passed over, as the source line it stands for
// (the short arm of an if, compiled without a branch) did not run.
class CoverageCounter : public CodeObserver {
 public:
    explicit CoverageCounter(Cpu &cpu) : cpu_(cpu) {}
    void instruction(uint32_t pc, uint32_t size) override;
    const InstructionCounts &counts() const { return counts_; }

 private:
    Cpu &cpu_;
    InstructionCounts counts_;
};

struct LineCoverage {
    unsigned lines = 0;  // source lines with code
    unsigned hit = 0;    // of them, lines whose code ran
};

// Writes the module's lcov tracefile (SF, FN, FNDA, DA, LF, LH per source
// file): a line's hit count is the most any of its instructions ran.
// Returns the totals; throws std::runtime_error when file cannot be written.
LineCoverage WriteLcov(const Module &module, const InstructionCounts &counts, const std::filesystem::path &file);

}  // namespace phone
