// The ARM926 CPU: Unicorn in ARM state, with supervisor calls trapped into
// the host, module instructions counted per block, and guest faults turned
// into reports instead of crashes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "memory.h"

struct uc_struct;

namespace phone {

// What went wrong in guest code, before it is attributed to a module.
struct CpuFault {
    std::string kind;      // "bad read", "undefined instruction", "runaway", ...
    uint32_t pc = 0;
    std::string detail;    // the faulting address or what the service said
};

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

class Cpu {
 public:
    // Called for every supervisor call with its 24-bit number and the address
    // of the svc instruction; sets the result registers itself. May throw.
    using SvcHandler = std::function<void(uint32_t number, uint32_t pc)>;

    Cpu();
    ~Cpu();
    Cpu(const Cpu &) = delete;
    Cpu &operator=(const Cpu &) = delete;

    GuestMemory &memory() { return memory_; }

    uint32_t reg(int uc_reg) const;
    void set_reg(int uc_reg, uint32_t value);
    uint32_t arg(unsigned index);  // argument index of the current supervisor call
    void set_result(uint64_t value);

    void set_svc_handler(SvcHandler handler) { svc_handler_ = std::move(handler); }

    // Runs guest code from entry with up to four arguments until it returns
    // through the return trap. Callable from inside a supervisor call (the
    // outer context is saved and restored around it). The budget bounds the
    // module instructions of one outermost call. Returns r0 | r1 << 32.
    uint64_t call(uint32_t entry, std::initializer_list<uint32_t> args, uint64_t budget);

    int depth() const { return depth_; }

    // Module instructions executed so far, in all and per module slot.
    uint64_t executed() const { return executed_; }
    uint64_t executed_in_slot(unsigned slot) const { return slot_counts_[slot]; }

    // Places a firmware routine in guest memory: a stub whose supervisor call
    // (number) lands in the host. Returns the routine's guest address.
    uint32_t add_routine_stub(uint32_t number);

    // Drops translated code of a range, e.g. after a module image was
    // unmapped or a firmware routine written.
    void forget_code(uint32_t address, uint32_t size);

 private:
    static void OnInterrupt(uc_struct *uc, uint32_t intno, void *self);
    static void OnBlock(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    static bool OnInvalidAccess(uc_struct *uc, int type, uint64_t address, int size, int64_t value,
                                void *self);

    void fail(CpuFault fault);

    uc_struct *uc_ = nullptr;
    GuestMemory memory_;
    SvcHandler svc_handler_;
    std::optional<CpuFault> pending_;
    int depth_ = 0;
    uint64_t executed_ = 0;
    uint64_t budget_end_ = 0;
    std::array<uint64_t, layout::kModuleSlots> slot_counts_{};
    uint32_t svc_sp_ = 0;
    uint8_t *firmware_code_ = nullptr;
    uint32_t next_stub_ = 0;
};

// The guest address of the return trap that ends a host-to-guest call.
inline constexpr uint32_t kReturnTrap = layout::kFirmwareCodeBase;

}  // namespace phone
