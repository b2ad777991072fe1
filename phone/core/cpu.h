// The ARM926 CPU behind one narrow interface: run guest code until it
// returns, registers, the memory map, supervisor calls trapped into the
// host, module instructions counted exactly, and guest faults turned into
// reports instead of crashes. Two engines sit behind it: a recompiler
// (Dynarmic, the default) and an emulator (Unicorn) that cross-checks it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "memory.h"

namespace phone {

enum class CpuEngine { kDynarmic, kUnicorn };

// "dynarmic" or "unicorn"; nullopt for any other name.
std::optional<CpuEngine> ParseCpuEngine(std::string_view name);
const char *CpuEngineName(CpuEngine engine);

// What went wrong in guest code, before it is attributed to a module.
struct CpuFault {
    std::string kind;      // "bad read", "undefined instruction", "runaway", ...
    uint32_t pc = 0;
    std::string detail;    // the faulting address or what the service said
};

// The kind of the stop a debugger's kill makes: the run ends there, and it
// is no fault of the module's.
inline constexpr const char *kDebuggerKill = "killed by the debugger";

class CpuFaultError : public std::runtime_error {
 public:
    explicit CpuFaultError(CpuFault fault)
        : std::runtime_error(fault.kind + ": " + fault.detail), fault(std::move(fault)) {}
    CpuFault fault;
};

// Thrown by a service to stop the run with a fault of the calling module
// (a bad pointer, an unknown service, a release of a block it does not own).
class ServiceFault : public std::runtime_error {
 public:
    ServiceFault(std::string kind, std::string detail)
        : std::runtime_error(detail), kind(std::move(kind)) {}
    std::string kind;
};

// Watches module code one instruction at a time: the debugger, coverage
// and profiles. Only the Unicorn engine shows single instructions; a run
// that adds no observer pays nothing for them.
class CodeObserver {
 public:
    virtual ~CodeObserver() = default;
    // Before the module instruction at pc runs; size is its length in bytes.
    virtual void instruction(uint32_t pc, uint32_t size) = 0;
    // Guest code faulted: the registers are as the fault left them, with pc
    // at the faulting instruction. The run stops once observers return.
    virtual void fault(const CpuFault &fault) { (void)fault; }
};

// The guest address of the return trap that ends a host-to-guest call.
inline constexpr uint32_t kReturnTrap = layout::kFirmwareCodeBase;

class Cpu {
 public:
    // Called for every supervisor call with its number and the address of
    // the svc instruction; sets the result registers itself. May throw.
    using SvcHandler = std::function<void(uint32_t number, uint32_t pc)>;
    // Called when guest code goes on in another module's code than the one
    // it ran in (a call through a pointer, or the return from it), with
    // the address it goes on at; the instructions before it are counted.
    using ModuleEntryHandler = std::function<void(uint32_t pc)>;

    // How deep guest calls made from inside services (a close handler run
    // by close-and-unload, which may run another) may nest. Past it the
    // call is the calling module's fault, long before the host's own stack
    // is at risk.
    static constexpr int kMaxDepth = 16;

    static std::unique_ptr<Cpu> Create(CpuEngine engine);
    virtual ~Cpu();
    Cpu(const Cpu &) = delete;
    Cpu &operator=(const Cpu &) = delete;

    CpuEngine engine() const { return engine_; }
    GuestMemory &memory() { return memory_; }

    // r0 to r15 of the innermost call that is running.
    virtual uint32_t reg(unsigned index) const = 0;
    virtual void set_reg(unsigned index, uint32_t value) = 0;
    uint32_t arg(unsigned index);  // argument index of the current supervisor call
    void set_result(uint64_t value);

    // The program status register: flags, mode and the Thumb bit.
    virtual uint32_t cpsr() const = 0;
    virtual void set_cpsr(uint32_t value) = 0;

    void set_svc_handler(SvcHandler handler) { svc_handler_ = std::move(handler); }
    // What a supervisor call takes from the budget before it runs, by its
    // number; 1 for every call when none is set.
    using SvcCost = uint32_t (*)(uint32_t number);
    void set_svc_cost(SvcCost cost) { svc_cost_ = cost; }
    // Host work of the running service that grew with what it was asked,
    // taken from the budget: the next service call or block past it stops
    // the call as a runaway.
    void charge(uint64_t units) { used_ += units; }
    void set_module_entry_handler(ModuleEntryHandler handler) { module_entry_handler_ = std::move(handler); }

    // Shows every module instruction to observer from now on. Throws
    // std::logic_error on an engine that cannot (the recompiler).
    void observe(CodeObserver &observer);
    // Stops the running guest code with a fault, as a service would: how an
    // observer (the debugger's kill) ends a run.
    void stop_with(CpuFault fault) { fail(std::move(fault)); }

    // Runs guest code from entry (bit 0 set: Thumb) with up to four
    // arguments until it returns through the return trap. Callable from
    // inside a supervisor call, up to kMaxDepth deep. The budget bounds the
    // instructions and the service calls' costs of one outermost call,
    // nested ones included. Returns
    // r0 | r1 << 32; throws CpuFaultError when guest code faults.
    uint64_t call(uint32_t entry, std::initializer_list<uint32_t> args, uint64_t budget);

    int depth() const { return depth_; }

    // Module instructions executed so far, in all and per module slot. The
    // firmware's own routines are not module instructions.
    uint64_t executed() const { return executed_; }
    uint64_t executed_in_slot(unsigned slot) const { return slot_counts_[slot]; }

    // Places a firmware routine in guest memory: a stub whose supervisor call
    // (number) lands in the host, which then returns to the caller's lr.
    // Returns the routine's guest address.
    uint32_t add_routine_stub(uint32_t number);

    // Drops translated code of a range, e.g. after a module image was
    // unmapped or a firmware routine written.
    virtual void forget_code(uint32_t address, uint32_t size) = 0;

    // Makes ready, ahead of time and where it can in parallel, what running
    // that many modules will take. Nothing a run observes changes with it.
    virtual void prepare(unsigned modules) { (void)modules; }

 protected:
    explicit Cpu(CpuEngine engine);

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
    // For the engine with observers: each module instruction before it runs,
    // and the fault that stopped guest code, once, with the registers as
    // the fault left them.
    void instruction(uint32_t pc, uint32_t size) {
        for (CodeObserver *observer : observers_) observer->instruction(pc, size);
    }
    void report_fault();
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
    // What is left of the outermost call's budget for instructions and services.
    uint64_t budget_left() const { return used_ < budget_end_ ? budget_end_ - used_ : 0; }
    void runaway(uint32_t pc) { fail({"runaway", pc, "callback ran past its instruction budget"}); }

    uint8_t *firmware_code() { return firmware_code_; }

 private:
    CpuEngine engine_;
    GuestMemory memory_;
    SvcHandler svc_handler_;
    SvcCost svc_cost_ = nullptr;
    ModuleEntryHandler module_entry_handler_;
    unsigned module_slot_ = layout::kModuleSlots;  // whose code the innermost call runs
    std::optional<CpuFault> pending_;
    bool fault_reported_ = false;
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

// The supervisor call the firmware places at the return trap. An engine
// that cannot stop at an address (a recompiler) stops when it runs it.
inline constexpr uint32_t kReturnTrapService = 0xFFFFFF;

// The firmware's code is supervisor calls and nothing else: the return trap
// and one per routine, each returning to lr from the host. No loop can then
// run there without making service calls, which count toward the budget.
inline bool IsFirmwareCode(uint32_t address) {
    return address - layout::kFirmwareCodeBase < layout::kFirmwareCodeSize;
}

}  // namespace phone
