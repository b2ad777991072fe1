#include "backtrace.h"

#include <elfutils/libdw.h>
#include <dwarf.h>

#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "line_table.h"
#include "phone.h"

namespace phone {

namespace {

// ARM's DWARF register numbers are r0-r15 themselves.
constexpr int kSp = 13, kLr = 14, kPc = 15;
// More frames than any module's calls nest; past it the stack is no stack.
constexpr size_t kMaxFrames = 64;

using Registers = std::array<std::optional<uint32_t>, 16>;

// A module's line table and call-frame information, read once per backtrace.
class ModuleDebug {
 public:
    explicit ModuleDebug(const Module &module)
        : module_(module), file_(OpenDwarf(module.elf)), lines_(module.elf, file_.dwarf.get()),
          cfi_(file_.dwarf ? dwarf_getcfi(file_.dwarf.get()) : nullptr) {}

    std::string source(uint32_t address) const { return lines_.source(address - module_.image.base); }

    // The registers of the caller of the frame standing at pc (a return
    // address: the call before it is what is looked up), or nullopt when
    // the information has no rule for it.
    std::optional<Registers> caller(uint32_t pc, const Registers &registers, const GuestMemory &memory) const;

 private:
    const Module &module_;
    DwarfFile file_;
    LineTable lines_;
    Dwarf_CFI *cfi_;  // owned by the Dwarf
};

std::optional<uint32_t> ReadWord(const GuestMemory &memory, uint32_t address) {
    const GuestMemory::Lookup word = memory.lookup(address, 4);
    if (!word.bytes) return std::nullopt;
    return uint32_t{word.bytes[0]} | uint32_t{word.bytes[1]} << 8 | uint32_t{word.bytes[2]} << 16 |
           uint32_t{word.bytes[3]} << 24;
}

// Evaluates the few DWARF operations call-frame rules are made of. A rule
// names a register's value or the address holding it: a location is read
// from memory unless the expression ends in DW_OP_stack_value or names a
// register itself.
std::optional<uint32_t> Evaluate(const Dwarf_Op *ops, size_t count, uint32_t cfa, const Registers &registers,
                                 const GuestMemory &memory, bool location) {
    std::vector<uint32_t> stack;
    const auto reg = [&](uint64_t number) { return number < 16 ? registers[number] : std::nullopt; };
    for (size_t i = 0; i < count; ++i) {
        const Dwarf_Op &op = ops[i];
        const auto offset = static_cast<uint32_t>(op.number);
        if (op.atom >= DW_OP_breg0 && op.atom <= DW_OP_breg31) {
            const auto value = reg(op.atom - DW_OP_breg0);
            if (!value) return std::nullopt;
            stack.push_back(*value + offset);
        } else if (op.atom == DW_OP_bregx) {
            const auto value = reg(op.number);
            if (!value) return std::nullopt;
            stack.push_back(*value + static_cast<uint32_t>(op.number2));
        } else if (op.atom >= DW_OP_reg0 && op.atom <= DW_OP_reg31 && count == 1) {
            return reg(op.atom - DW_OP_reg0);
        } else if (op.atom == DW_OP_regx && count == 1) {
            return reg(op.number);
        } else if (op.atom == DW_OP_call_frame_cfa) {
            stack.push_back(cfa);
        } else if (op.atom == DW_OP_plus_uconst && !stack.empty()) {
            stack.back() += offset;
        } else if (op.atom >= DW_OP_lit0 && op.atom <= DW_OP_lit31) {
            stack.push_back(op.atom - DW_OP_lit0);
        } else if (op.atom == DW_OP_constu || op.atom == DW_OP_consts) {
            stack.push_back(offset);
        } else if ((op.atom == DW_OP_plus || op.atom == DW_OP_minus) && stack.size() >= 2) {
            const uint32_t right = stack.back();
            stack.pop_back();
            stack.back() = op.atom == DW_OP_plus ? stack.back() + right : stack.back() - right;
        } else if (op.atom == DW_OP_deref && !stack.empty()) {
            const auto value = ReadWord(memory, stack.back());
            if (!value) return std::nullopt;
            stack.back() = *value;
        } else if (op.atom == DW_OP_stack_value && i + 1 == count) {
            location = false;
        } else {
            return std::nullopt;  // nothing the compiler writes for ARM frames
        }
    }
    if (stack.empty()) return std::nullopt;
    return location ? ReadWord(memory, stack.back()) : stack.back();
}

std::optional<Registers> ModuleDebug::caller(uint32_t pc, const Registers &registers, const GuestMemory &memory) const {
    if (!cfi_) return std::nullopt;
    Dwarf_Frame *found = nullptr;
    const Dwarf_Addr at = pc - module_.image.base + module_.elf.link_base;
    if (dwarf_cfi_addrframe(cfi_, at, &found) != 0) return std::nullopt;
    const std::unique_ptr<Dwarf_Frame, void (*)(void *)> frame(found, std::free);

    Dwarf_Op *ops;
    size_t count;
    if (dwarf_frame_cfa(frame.get(), &ops, &count) != 0 || count == 0) return std::nullopt;
    const auto cfa = Evaluate(ops, count, 0, registers, memory, false);
    if (!cfa) return std::nullopt;

    Registers caller = registers;
    for (int r = 0; r < 16; ++r) {
        Dwarf_Op ops_mem[3];
        if (dwarf_frame_register(frame.get(), r, ops_mem, &ops, &count) != 0) return std::nullopt;
        if (count == 0) {
            if (ops == ops_mem) caller[r] = std::nullopt;  // undefined: clobbered by the call
            continue;                                        // else the same value
        }
        caller[r] = Evaluate(ops, count, *cfa, registers, memory, true);
    }
    // The caller's stack pointer is the frame's address, and it goes on at
    // the return address.
    caller[kSp] = *cfa;
    Dwarf_Addr start, end;
    bool signal;
    const int return_column = dwarf_frame_info(frame.get(), &start, &end, &signal);
    caller[kPc] = return_column >= 0 && return_column < 16 ? caller[return_column] : caller[kLr];
    return caller;
}

}  // namespace

std::string SourceLine(const Module &module, uint32_t address) {
    return LineTable(module.elf).source(address - module.image.base);
}

std::vector<ModuleFrame> Backtrace(const Phone &phone, const std::array<uint32_t, 16> &values, bool *to_firmware) {
    Registers registers;
    std::copy(values.begin(), values.end(), registers.begin());
    const GuestMemory &memory = phone.memory();
    std::map<const Module *, ModuleDebug> modules;
    const auto debug = [&](const Module &module) -> const ModuleDebug & {
        return modules.try_emplace(&module, module).first->second;
    };

    std::vector<ModuleFrame> frames;
    uint32_t pc = values[kPc];
    // The call that left for no module's code is where the backtrace starts.
    bool returned_to = phone.module_at(pc) == nullptr;
    if (returned_to) pc = values[kLr];
    while (frames.size() < kMaxFrames) {
        pc &= ~1u;  // the Thumb bit
        const Module *module = phone.module_at(pc);
        if (!module || module->released) {
            // The firmware: a callback's return trap.
            if (to_firmware) *to_firmware = !frames.empty() && pc == kReturnTrap;
            break;
        }
        // A return address follows the call: the call is the line.
        const uint32_t looked_up = returned_to ? pc - 1 : pc;
        frames.push_back({module, pc, debug(*module).source(looked_up)});
        const auto caller = debug(*module).caller(looked_up, registers, memory);
        if (!caller || !(*caller)[kPc] || !(*caller)[kSp]) break;
        // A caller's frame lies above its callee's; anything else is no stack.
        if (registers[kSp] && *(*caller)[kSp] < *registers[kSp]) break;
        if (*(*caller)[kSp] == registers[kSp] && *(*caller)[kPc] == pc) break;
        registers = *caller;
        pc = *registers[kPc];
        returned_to = true;
    }
    return frames;
}

std::string DescribeBacktrace(const std::vector<ModuleFrame> &frames) {
    std::string text;
    for (const ModuleFrame &frame : frames) {
        if (!text.empty()) text += " <- ";
        if (frame.module != frames.front().module) text += frame.module->name + "`";
        const std::string function = frame.module->symbolize(frame.pc);
        text += function.empty() ? fmt::format("0x{:08x}", frame.pc) : function;
        if (!frame.source.empty()) text += fmt::format(" ({})", frame.source);
    }
    return text;
}

}  // namespace phone
