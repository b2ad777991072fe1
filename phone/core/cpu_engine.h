// What the CPU engines share behind the Cpu interface: guest calls and
// their budget, supervisor calls trapped into the host, module instructions
// counted per slot, faults held until the call ends, and the observers of
// single instructions. Only the engines (cpu.cpp, cpu_dynarmic.cpp,
// cpu_unicorn.cpp) include it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "cpu.h"

namespace phone {

// The firmware's code is supervisor calls and nothing else: the return trap
// and one per routine, each returning to lr from the host. No loop can then
// run there without making service calls, which count toward the budget.
inline bool IsFirmwareCode(uint32_t address) {
    return address - layout::kFirmwareCodeBase < layout::kFirmwareCodeSize;
}

// The engines' library's one entry point: a new CPU of the engine asked
// for, owned by the caller.
using MakeCpuFunction = Cpu *(CpuEngine engine);
inline constexpr const char *kMakeCpuSymbol = "phone_make_cpu";

class EngineCpu : public Cpu {
 public:
    uint32_t arg(unsigned index) final;
    void set_svc_handler(SvcHandler handler) final { svc_handler_ = std::move(handler); }
    void set_svc_cost(SvcCost cost) final { svc_cost_ = cost; }
    void charge(uint64_t units) final { used_ += units; }
    void set_module_entry_handler(ModuleEntryHandler handler) final { module_entry_handler_ = std::move(handler); }
    void observe(CodeObserver &observer) final;
    void stop_with(CpuFault fault) final { fail(std::move(fault)); }
    uint64_t call(uint32_t entry, std::initializer_list<uint32_t> args, uint64_t budget) final;
    int depth() const final { return depth_; }
    uint64_t executed() const final { return executed_; }
    uint64_t executed_in_slot(unsigned slot) const final { return slot_counts_[slot]; }
    uint32_t add_routine_stub(uint32_t number) final;
    void walk_state(StateStream &s) final;

 protected:
    explicit EngineCpu(CpuEngine engine);

    // The engine's part of call(): set the registers (r0-r3 from args, sp,
    // lr at the return trap, pc and state from entry) and run until the
    // return trap or a fault, which it reports through fail(). Returns
    // r0 | r1 << 32 as the call left them.
    virtual uint64_t run(uint32_t entry, std::initializer_list<uint32_t> args, uint32_t sp) = 0;
    // Stops the running guest code as soon as it can.
    virtual void halt() = 0;
    // Starts calling instruction() for every module instruction; false when
    // the engine cannot.
    virtual bool watch_instructions() { return false; }
    // Goes on at target (bit 0 set: in Thumb state), as a bx would.
    virtual void jump(uint32_t target) = 0;

    // The engine calls these from guest code.
    void supervisor_call(uint32_t number, uint32_t pc, uint32_t sp);
    // Guest code runs at pc, its instructions before it counted: a change
    // of module is reported. The firmware's own code changes nothing.
    void running_at(uint32_t pc) {
        const unsigned slot = SlotOf(pc);
        if (slot == module_slot_ || slot >= layout::kModuleSlots) return;
        module_slot_ = slot;
        if (module_entry_handler_) module_entry_handler_(pc);
    }
    void fail(CpuFault fault);
    bool failed() const { return pending_.has_value(); }
    // For the engine with observers: each module instruction before it runs.
    void instruction(uint32_t pc, uint32_t size) {
        for (CodeObserver *observer : observers_) observer->instruction(pc, size);
    }
    // Once guest code stopped on a fault, with the registers as the fault
    // left them: keeps them with the fault and shows it to the observers.
    void report_fault();
    // For the engine watching accesses: guest code reads or writes memory.
    void accessed(uint32_t address, uint32_t size, bool write) {
        for (CodeObserver *observer : observers_) observer->accessed(address, size, write);
    }
    // For the engine with observers: the call came back to the return trap.
    void returned() {
        for (CodeObserver *observer : observers_) observer->returned(kReturnTrap);
    }
    // The module slot of a code address; kModuleSlots for the firmware's.
    static unsigned SlotOf(uint32_t address) {
        const uint32_t offset = address - layout::kModuleBase;
        return offset < layout::kModuleEnd - layout::kModuleBase ? offset / layout::kModuleSlot : layout::kModuleSlots;
    }
    // Instructions run in a slot's code (kModuleSlots: the firmware's).
    void count(unsigned slot, uint64_t instructions) {
        if (slot < layout::kModuleSlots) {
            executed_ += instructions;
            slot_counts_[slot] += instructions;
        }
        used_ += instructions;
    }
    void discount(unsigned slot, uint64_t instructions) {
        if (slot < layout::kModuleSlots) {
            executed_ -= instructions;
            slot_counts_[slot] -= instructions;
        }
        used_ -= instructions;
    }
    // Instructions and service costs the outermost call may still spend.
    uint64_t budget_left() const { return used_ < budget_end_ ? budget_end_ - used_ : 0; }
    void runaway(uint32_t pc) { fail({"runaway", pc, "callback ran past its instruction budget"}); }

    uint8_t *firmware_code() { return firmware_code_; }

 private:
    SvcHandler svc_handler_;
    SvcCost svc_cost_ = nullptr;
    ModuleEntryHandler module_entry_handler_;
    unsigned module_slot_ = layout::kModuleSlots;  // whose code the innermost call runs
    std::optional<CpuFault> pending_;
    bool fault_reported_ = false;
    std::optional<FaultRegisters> fault_registers_;
    std::vector<CodeObserver *> observers_;
    int depth_ = 0;
    uint64_t executed_ = 0;
    uint64_t used_ = 0;
    uint64_t budget_end_ = 0;
    std::array<uint64_t, layout::kModuleSlots> slot_counts_{};
    uint32_t svc_sp_ = 0;
    uint8_t *firmware_code_ = nullptr;
    uint32_t next_stub_ = 0;
};

}  // namespace phone
