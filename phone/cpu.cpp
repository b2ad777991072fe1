#include "cpu.h"

#include <unicorn/unicorn.h>

#include <fmt/format.h>

#include <cstring>

namespace phone {

namespace {

constexpr uint32_t kSvcException = 2;  // EXCP_SWI

const char *ExceptionKind(uint32_t intno) {
    switch (intno) {
        case 1: return "undefined instruction";
        case 3: return "prefetch abort";
        case 4: return "data abort";
        case 7: return "breakpoint";
        default: return "unexpected exception";
    }
}

const char *AccessKind(int type) {
    switch (type) {
        case UC_MEM_READ_UNMAPPED: return "bad read";
        case UC_MEM_WRITE_UNMAPPED: return "bad write";
        case UC_MEM_FETCH_UNMAPPED: return "bad fetch";
        case UC_MEM_WRITE_PROT: return "write to protected memory";
        case UC_MEM_READ_PROT: return "read of protected memory";
        case UC_MEM_FETCH_PROT: return "execution of non-code memory";
        default: return "bad access";
    }
}

// A stop the hooks did not explain; Unicorn reports undefined instructions
// this way.
CpuFault ErrorFault(uc_err err, uint32_t pc) {
    switch (err) {
        case UC_ERR_INSN_INVALID: return {"undefined instruction", pc, "no such ARM instruction"};
        case UC_ERR_READ_UNMAPPED: return {"bad read", pc, uc_strerror(err)};
        case UC_ERR_WRITE_UNMAPPED: return {"bad write", pc, uc_strerror(err)};
        case UC_ERR_FETCH_UNMAPPED: return {"bad fetch", pc, uc_strerror(err)};
        case UC_ERR_WRITE_PROT: return {"write to protected memory", pc, uc_strerror(err)};
        case UC_ERR_READ_UNALIGNED:
        case UC_ERR_WRITE_UNALIGNED:
        case UC_ERR_FETCH_UNALIGNED: return {"unaligned access", pc, uc_strerror(err)};
        default: return {"emulation error", pc, uc_strerror(err)};
    }
}

void Check(uc_err err, const char *what) {
    if (err != UC_ERR_OK) throw std::runtime_error(fmt::format("{}: {}", what, uc_strerror(err)));
}

}  // namespace

Cpu::Cpu() : memory_(nullptr) {
    Check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "cannot start the ARM CPU");
    Check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926), "cannot select the ARM926");
    memory_ = GuestMemory(uc_);

    memory_.map(layout::kStackBase, layout::kStackSize, kRead | kWrite, "stack");
    // Firmware code: the return trap in the first word, then one stub per
    // firmware routine that guest code may call through a pointer.
    firmware_code_ = memory_.map(layout::kFirmwareCodeBase, layout::kFirmwareCodeSize, kRead | kExec,
                                 "firmware code");
    next_stub_ = layout::kFirmwareCodeBase + 8;

    // The return trap is the one exit of every call, set once: given as the
    // "until" of each start instead, Unicorn rebuilds its exit table and
    // retranslates the trap on every call, which cost more than the
    // modules' own code over a day.
    Check(uc_ctl_exits_enable(uc_), "cannot enable exits");
    uint64_t exits[] = {kReturnTrap};
    Check(uc_ctl_set_exits(uc_, exits, 1), "cannot set the return trap");

    uc_hook hook;
    Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&Cpu::OnInterrupt), this, 1, 0),
          "cannot hook supervisor calls");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Cpu::OnBlock), this,
                      layout::kModuleBase, layout::kModuleEnd - 1),
          "cannot hook blocks");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&Cpu::OnInvalidAccess),
                      this, 1, 0),
          "cannot hook invalid accesses");
}

Cpu::~Cpu() {
    if (uc_) uc_close(uc_);
}

uint32_t Cpu::reg(int uc_reg) const {
    uint32_t value = 0;
    uc_reg_read(uc_, uc_reg, &value);
    return value;
}

void Cpu::set_reg(int uc_reg, uint32_t value) { uc_reg_write(uc_, uc_reg, &value); }

uint32_t Cpu::arg(unsigned index) {
    if (index < 4) return reg(UC_ARM_REG_R0 + static_cast<int>(index));
    return memory_.read32(svc_sp_ + 4 * (index - 4));
}

void Cpu::set_result(uint64_t value) {
    set_reg(UC_ARM_REG_R0, static_cast<uint32_t>(value));
    set_reg(UC_ARM_REG_R1, static_cast<uint32_t>(value >> 32));
}

uint32_t Cpu::add_routine_stub(uint32_t number) {
    if (next_stub_ + 8 > layout::kFirmwareCodeBase + layout::kFirmwareCodeSize) {
        throw std::runtime_error("no room left for firmware routines");
    }
    const uint32_t address = next_stub_;
    const uint32_t stub[2] = {0xEF000000u | (number & 0xFFFFFF), 0xE12FFF1Eu};  // svc #number; bx lr
    std::memcpy(firmware_code_ + (address - layout::kFirmwareCodeBase), stub, sizeof stub);
    next_stub_ += 8;
    forget_code(address, 8);
    return address;
}

// Only the translations of the range go: a whole flush costs Unicorn tens of
// milliseconds of page clearing, more than a simulated day of messages.
void Cpu::forget_code(uint32_t address, uint32_t size) {
    uc_ctl_remove_cache(uc_, uint64_t{address}, uint64_t{address} + size);
}

void Cpu::fail(CpuFault fault) {
    if (!pending_) pending_ = std::move(fault);
    uc_emu_stop(uc_);
}

void Cpu::OnInterrupt(uc_struct *, uint32_t intno, void *user) {
    auto *self = static_cast<Cpu *>(user);
    // PC already stands after the instruction that raised the exception.
    const uint32_t pc = self->reg(UC_ARM_REG_PC) - 4;
    if (intno != kSvcException) {
        self->fail({ExceptionKind(intno), pc, fmt::format("exception {}", intno)});
        return;
    }
    const uint32_t saved_sp = self->svc_sp_;
    self->svc_sp_ = self->reg(UC_ARM_REG_SP);
    try {
        const uint32_t number = self->memory_.read32(pc) & 0xFFFFFF;
        self->svc_handler_(number, pc);
    } catch (const CpuFaultError &error) {
        self->fail(error.fault);
    } catch (const ServiceFault &fault) {
        self->fail({fault.kind, pc, fault.what()});
    } catch (const GuestAccessError &error) {
        self->fail({"bad pointer", pc, error.what()});
    } catch (const std::exception &error) {
        self->fail({"service failure", pc, error.what()});
    }
    self->svc_sp_ = saved_sp;
}

void Cpu::OnBlock(uc_struct *, uint64_t address, uint32_t size, void *user) {
    auto *self = static_cast<Cpu *>(user);
    const uint32_t instructions = size / 4;
    self->executed_ += instructions;
    self->slot_counts_[(static_cast<uint32_t>(address) - layout::kModuleBase) / layout::kModuleSlot] +=
        instructions;
    if (self->executed_ > self->budget_end_) {
        self->fail({"runaway", static_cast<uint32_t>(address), "callback ran past its instruction budget"});
    }
}

bool Cpu::OnInvalidAccess(uc_struct *, int type, uint64_t address, int size, int64_t, void *user) {
    auto *self = static_cast<Cpu *>(user);
    const uint32_t pc = self->reg(UC_ARM_REG_PC);
    self->fail({AccessKind(type), pc, fmt::format("{} bytes at 0x{:08x}", size, address)});
    return false;
}

uint64_t Cpu::call(uint32_t entry, std::initializer_list<uint32_t> args, uint64_t budget) {
    const bool nested = depth_ > 0;
    uc_context *saved = nullptr;
    if (nested) {
        Check(uc_context_alloc(uc_, &saved), "cannot save the CPU context");
        uc_context_save(uc_, saved);
    } else {
        pending_.reset();
        budget_end_ = executed_ + budget;
    }

    // A nested call runs on the stack below the supervisor call's frame.
    const uint32_t sp = nested ? (reg(UC_ARM_REG_SP) - 16) & ~7u : layout::kStackTop;
    int r = UC_ARM_REG_R0;
    for (uint32_t value : args) set_reg(r++, value);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_LR, kReturnTrap);

    ++depth_;
    uint32_t pc = entry;
    for (;;) {
        const uc_err err = uc_emu_start(uc_, pc, 0, 0, 0);
        if (pending_) break;
        pc = reg(UC_ARM_REG_PC);
        if (err != UC_ERR_OK) {
            pending_ = ErrorFault(err, pc);
            break;
        }
        if (pc == kReturnTrap) break;
        // Stopped short of the trap without a fault: a stop meant for a call
        // nested in this one. Carry on where it left off.
    }
    --depth_;

    const uint64_t result = reg(UC_ARM_REG_R0) | static_cast<uint64_t>(reg(UC_ARM_REG_R1)) << 32;
    if (nested) {
        uc_context_restore(uc_, saved);
        uc_context_free(saved);
    }
    if (pending_) {
        CpuFault fault = *pending_;
        if (!nested) pending_.reset();
        throw CpuFaultError(std::move(fault));
    }
    return result;
}

}  // namespace phone
