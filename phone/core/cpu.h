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

#include "memory.h"

namespace phone {

class StateStream;

// The guest address of the return trap that ends a host-to-guest call.
inline constexpr uint32_t kReturnTrap = layout::kFirmwareCodeBase;

// The supervisor call the firmware places at the return trap. An engine
// that cannot stop at an address (a recompiler) stops when it runs it.
inline constexpr uint32_t kReturnTrapService = 0xFFFFFF;

enum class CpuEngine { kDynarmic, kUnicorn };

// "dynarmic" or "unicorn"; nullopt for any other name.
std::optional<CpuEngine> ParseCpuEngine(std::string_view name);
const char *CpuEngineName(CpuEngine engine);

// The engines are a library of their own (CpuEnginesFile()), loaded when
// the first CPU is made, so that a command that runs no module never loads
// the recompiler. Loads it now; throws std::runtime_error with one line
// naming the file and the fault when it cannot be.
void LoadCpuEngines();

// What went wrong in guest code, before it is attributed to a module.
struct CpuFault {
    std::string kind;      // "bad read", "undefined instruction", "runaway", ...
    uint32_t pc = 0;
    std::string detail;    // the faulting address or what the service said
};

// r0-r15 as a fault left guest code, pc at the faulting instruction.
using FaultRegisters = std::array<uint32_t, 16>;

// The kind of the stop a debugger's kill makes: the run ends there, and it
// is no fault of the module's.
inline constexpr const char *kDebuggerKill = "killed by the debugger";
// The kind of the stop the debugger makes to go back in time: the call ends
// at once, whatever fault it met, and the run puts an earlier state back.
inline constexpr const char *kTimeTravelStop = "going back in time";

class CpuFaultError : public std::runtime_error {
 public:
    explicit CpuFaultError(CpuFault fault, std::optional<FaultRegisters> registers = std::nullopt)
        : std::runtime_error(fault.kind + ": " + fault.detail), fault(std::move(fault)), registers(registers) {}
    CpuFault fault;
    std::optional<FaultRegisters> registers;  // none for a fault found outside guest code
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
    // Guest code came back to the return trap at trap: the call into the
    // module ends once observers return, r0 and r1 holding what it returned.
    virtual void returned(uint32_t trap) { (void)trap; }
    // Guest code is about to read or write size bytes at address; shown only
    // once the CPU was asked to watch accesses.
    virtual void accessed(uint32_t address, uint32_t size, bool write) { (void)address, (void)size, (void)write; }
};

// What the phone asks of the CPU. The engines share their plumbing in
// cpu_engine.h, which nothing outside them includes.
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
    // Argument index of the current supervisor call.
    virtual uint32_t arg(unsigned index) = 0;
    void set_result(uint64_t value);

    // The program status register: flags, mode and the Thumb bit.
    virtual uint32_t cpsr() const = 0;
    virtual void set_cpsr(uint32_t value) = 0;

    virtual void set_svc_handler(SvcHandler handler) = 0;
    // What a supervisor call takes from the budget before it runs, by its
    // number; 1 for every call when none is set.
    using SvcCost = uint32_t (*)(uint32_t number);
    virtual void set_svc_cost(SvcCost cost) = 0;
    // Host work of the running service that grew with what it was asked,
    // taken from the budget: the next service call or block past it stops
    // the call as a runaway.
    virtual void charge(uint64_t units) = 0;
    virtual void set_module_entry_handler(ModuleEntryHandler handler) = 0;

    // Shows every module instruction to observer from now on. Throws
    // std::logic_error on an engine that cannot (the recompiler).
    virtual void observe(CodeObserver &observer) = 0;
    // Stops the running guest code with a fault, as a service would: how an
    // observer (the debugger's kill) ends a run.
    virtual void stop_with(CpuFault fault) = 0;
    // Shows observers every guest memory access from now on (the
    // debugger's watchpoints); false on an engine that cannot.
    virtual bool watch_accesses() { return false; }

    // Words of module code the engine read to translate it, over this
    // phone's life: 0 on an engine that translates nothing, and 0 on the
    // recompiler when what it translated for an earlier phone served.
    virtual uint64_t translated_words() const { return 0; }

    // Runs guest code from entry (bit 0 set: Thumb) with up to four
    // arguments until it returns through the return trap. Callable from
    // inside a supervisor call, up to kMaxDepth deep. The budget bounds the
    // instructions and the service calls' costs of one outermost call,
    // nested ones included. Returns
    // r0 | r1 << 32; throws CpuFaultError when guest code faults.
    virtual uint64_t call(uint32_t entry, std::initializer_list<uint32_t> args, uint64_t budget) = 0;

    virtual int depth() const = 0;

    // Between calls: the counts, the registers and where the firmware's
    // routines stand (memory is saved on its own). A state restored on the
    // other engine goes on as it would have there.
    virtual void walk_state(StateStream &s) = 0;

    // Module instructions executed so far, in all and per module slot. The
    // firmware's own routines are not module instructions.
    virtual uint64_t executed() const = 0;
    virtual uint64_t executed_in_slot(unsigned slot) const = 0;

    // Places a firmware routine in guest memory: a stub whose supervisor call
    // (number) lands in the host, which then returns to the caller's lr.
    // Returns the routine's guest address.
    virtual uint32_t add_routine_stub(uint32_t number) = 0;

    // Drops translated code of a range, e.g. after a module image was
    // unmapped or a firmware routine written.
    virtual void forget_code(uint32_t address, uint32_t size) = 0;

    // Makes ready, ahead of time and where it can in parallel, what running
    // that many modules will take. Nothing a run observes changes with it.
    virtual void prepare(unsigned modules) { (void)modules; }

 protected:
    explicit Cpu(CpuEngine engine) : engine_(engine) {}

 private:
    CpuEngine engine_;
    GuestMemory memory_;
};

}  // namespace phone
