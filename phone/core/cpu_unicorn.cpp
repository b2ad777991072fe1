// The second engine: Unicorn, an emulator, as an ARM926. Slower on guest
// stores (Debian's release sends every one down a slow path), it stays to
// cross-check the recompiler: the same run must come out the same on both.
#include <unicorn/unicorn.h>

#include <fmt/format.h>

#include <cstring>

#include "cpu_engine.h"

namespace phone {

namespace {

constexpr uint32_t kSvcException = 2;  // EXCP_SWI
constexpr uint32_t kEntryCpsr = 0xD3;
constexpr uint32_t kThumbBit = 1u << 5;

int UnicornRegister(unsigned index) {
    switch (index) {
        case 13: return UC_ARM_REG_SP;
        case 14: return UC_ARM_REG_LR;
        case 15: return UC_ARM_REG_PC;
        default: return UC_ARM_REG_R0 + static_cast<int>(index);
    }
}

uint32_t UnicornPerms(uint32_t access) {
    return (access & kRead ? UC_PROT_READ : 0) | (access & kWrite ? UC_PROT_WRITE : 0) |
           (access & kExec ? UC_PROT_EXEC : 0);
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
        case UC_ERR_FETCH_UNMAPPED: return {"bad fetch", pc, fmt::format("no code at 0x{:08x}", pc)};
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

// Instructions in a Thumb block: 16-bit ones, and 32-bit ones (BL and BLX
// pairs) whose first halfword is 0xE800 or above.
uint64_t ThumbInstructions(const uint8_t *code, uint32_t size) {
    uint64_t count = 0;
    for (uint32_t offset = 0; offset + 1 < size; ++count) {
        uint16_t halfword;
        std::memcpy(&halfword, code + offset, 2);
        offset += halfword >= 0xE800 && offset + 3 < size ? 4 : 2;
    }
    return count;
}

class UnicornCpu final : public EngineCpu, public MemoryMapListener {
 public:
    UnicornCpu();
    ~UnicornCpu() override;

    uint32_t reg(unsigned index) const override {
        uint32_t value = 0;
        uc_reg_read(uc_, UnicornRegister(index), &value);
        return value;
    }
    void set_reg(unsigned index, uint32_t value) override { uc_reg_write(uc_, UnicornRegister(index), &value); }
    uint32_t cpsr() const override {
        uint32_t value = 0;
        uc_reg_read(uc_, UC_ARM_REG_CPSR, &value);
        return value;
    }
    void set_cpsr(uint32_t value) override { uc_reg_write(uc_, UC_ARM_REG_CPSR, &value); }

    // Only the translations of the range go: a whole flush costs Unicorn
    // tens of milliseconds of page clearing, more than a simulated day of
    // messages.
    void forget_code(uint32_t address, uint32_t size) override {
        uc_ctl_remove_cache(uc_, uint64_t{address}, uint64_t{address} + size);
    }

    void region_changed(MapChange change, uint32_t address, uint32_t size, uint32_t access, uint8_t *bytes) override;

 private:
    uint64_t run(uint32_t entry, std::initializer_list<uint32_t> args, uint32_t sp) override;
    void halt() override { uc_emu_stop(uc_); }
    // Bit 0 of a value written to pc selects Thumb, as for a bx.
    void jump(uint32_t target) override { set_reg(15, target); }
    bool watch_instructions() override;
    bool watch_accesses() override;

    static void OnInterrupt(uc_struct *uc, uint32_t intno, void *self);
    static void OnCode(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    static void OnBlock(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    static bool OnInvalidAccess(uc_struct *uc, int type, uint64_t address, int size, int64_t value, void *self);
    static void OnAccess(uc_struct *uc, int type, uint64_t address, int size, int64_t value, void *self);

    uc_struct *uc_ = nullptr;
    bool watching_accesses_ = false;
};

UnicornCpu::UnicornCpu() : EngineCpu(CpuEngine::kUnicorn) {
    Check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "cannot start the ARM CPU");
    Check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926), "cannot select the ARM926");
    memory().set_listener(this);

    // The return trap is the one exit of every call, set once: given as the
    // "until" of each start instead, Unicorn rebuilds its exit table and
    // retranslates the trap on every call, which cost more than the
    // modules' own code over a day.
    Check(uc_ctl_exits_enable(uc_), "cannot enable exits");
    uint64_t exits[] = {kReturnTrap};
    Check(uc_ctl_set_exits(uc_, exits, 1), "cannot set the return trap");

    uc_hook hook;
    Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&UnicornCpu::OnInterrupt), this, 1, 0),
          "cannot hook supervisor calls");
    // The firmware's code is not the modules', and counts nothing.
    Check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&UnicornCpu::OnBlock), this,
                      layout::kModuleBase, layout::kModuleEnd - 1),
          "cannot hook blocks");
    Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&UnicornCpu::OnInvalidAccess),
                      this, 1, 0),
          "cannot hook invalid accesses");
}

UnicornCpu::~UnicornCpu() {
    memory().set_listener(nullptr);
    if (uc_) uc_close(uc_);
}

void UnicornCpu::region_changed(MapChange change, uint32_t address, uint32_t size, uint32_t access, uint8_t *bytes) {
    switch (change) {
        case MapChange::kMapped: Check(uc_mem_map_ptr(uc_, address, size, UnicornPerms(access), bytes), "cannot map"); break;
        case MapChange::kProtected: Check(uc_mem_protect(uc_, address, size, UnicornPerms(access)), "cannot protect"); break;
        case MapChange::kUnmapped: Check(uc_mem_unmap(uc_, address, size), "cannot unmap"); break;
    }
    forget_code(address, size);
}

void UnicornCpu::OnInterrupt(uc_struct *, uint32_t intno, void *user) {
    auto *self = static_cast<UnicornCpu *>(user);
    // PC already stands after the instruction that raised the exception.
    const bool thumb = self->cpsr() & kThumbBit;
    const uint32_t pc = self->reg(15) - (thumb ? 2 : 4);
    if (intno != kSvcException) {
        if (intno == 1) self->fail({"undefined instruction", pc, "no such ARM instruction"});
        else if (intno == 7) self->fail({"breakpoint", pc, "bkpt instruction"});
        else self->fail({"unexpected exception", pc, fmt::format("exception {}", intno)});
        return;
    }
    uint32_t number = 0;
    const GuestMemory::Lookup code = self->memory().lookup(pc, thumb ? 2 : 4);
    if (code.bytes) {
        std::memcpy(&number, code.bytes, thumb ? 2 : 4);
        number &= thumb ? 0xFF : 0xFFFFFF;
    }
    self->supervisor_call(number, pc, self->reg(13));
}

// Hooked only when observers ask: a hook on every instruction slows all
// code down, not just the instructions it is called for.
bool UnicornCpu::watch_instructions() {
    uc_hook hook;
    Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&UnicornCpu::OnCode), this,
                      layout::kModuleBase, layout::kModuleEnd - 1),
          "cannot hook instructions");
    // Code translated before has no hook in it.
    forget_code(layout::kModuleBase, layout::kModuleEnd - layout::kModuleBase);
    return true;
}

// Hooked only once the debugger sets a watchpoint: every access then calls
// out of the translated code.
bool UnicornCpu::watch_accesses() {
    if (watching_accesses_) return true;
    uc_hook hook;
    Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&UnicornCpu::OnAccess),
                      this, 1, 0),
          "cannot hook memory accesses");
    // Code translated before makes its accesses unseen.
    forget_code(layout::kModuleBase, layout::kModuleEnd - layout::kModuleBase);
    watching_accesses_ = true;
    return true;
}

void UnicornCpu::OnAccess(uc_struct *, int type, uint64_t address, int size, int64_t, void *user) {
    static_cast<UnicornCpu *>(user)->accessed(static_cast<uint32_t>(address), static_cast<uint32_t>(size),
                                              type == UC_MEM_WRITE);
}

void UnicornCpu::OnCode(uc_struct *, uint64_t address, uint32_t size, void *user) {
    static_cast<UnicornCpu *>(user)->instruction(static_cast<uint32_t>(address), size);
}

void UnicornCpu::OnBlock(uc_struct *, uint64_t address, uint32_t size, void *user) {
    auto *self = static_cast<UnicornCpu *>(user);
    const uint32_t pc = static_cast<uint32_t>(address);
    uint64_t instructions = size / 4;
    if (self->cpsr() & kThumbBit) {
        const GuestMemory::Lookup code = self->memory().lookup(pc, size);
        instructions = code.bytes ? ThumbInstructions(code.bytes, size) : size / 2;
    }
    self->running_at(pc);
    self->count(SlotOf(pc), instructions);
    if (self->budget_left() == 0) self->runaway(pc);
}

bool UnicornCpu::OnInvalidAccess(uc_struct *, int type, uint64_t address, int size, int64_t, void *user) {
    auto *self = static_cast<UnicornCpu *>(user);
    const uint32_t pc = self->reg(15);
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
        self->fail({AccessKind(type), pc, fmt::format("no code at 0x{:08x}", address)});
    } else {
        self->fail({AccessKind(type), pc, fmt::format("{} bytes at 0x{:08x}", size, address)});
    }
    return false;
}

uint64_t UnicornCpu::run(uint32_t entry, std::initializer_list<uint32_t> args, uint32_t sp) {
    const bool nested = depth() > 1;
    uc_context *saved = nullptr;
    if (nested) {
        Check(uc_context_alloc(uc_, &saved), "cannot save the CPU context");
        uc_context_save(uc_, saved);
    }
    for (unsigned r = 0; r < 13; ++r) set_reg(r, 0);
    unsigned r = 0;
    for (uint32_t value : args) set_reg(r++, value);
    set_reg(13, sp);
    set_reg(14, kReturnTrap);
    uc_reg_write(uc_, UC_ARM_REG_CPSR, &kEntryCpsr);

    // Bit 0 of the start address selects Thumb, as for a bx.
    uint64_t pc = entry;
    for (;;) {
        const uc_err err = uc_emu_start(uc_, pc, 0, 0, 0);
        if (failed()) break;
        const uint32_t stopped = reg(15);
        if (err != UC_ERR_OK) {
            fail(ErrorFault(err, stopped));
            break;
        }
        if (stopped == kReturnTrap) {
            returned();
            break;
        }
        // Stopped short of the trap without a fault: a stop meant for a call
        // nested in this one. Carry on where it left off.
        pc = stopped | (cpsr() & kThumbBit ? 1 : 0);
    }

    report_fault();
    const uint64_t result = reg(0) | uint64_t{reg(1)} << 32;
    if (nested) {
        uc_context_restore(uc_, saved);
        uc_context_free(saved);
    }
    return result;
}

}  // namespace

std::unique_ptr<Cpu> MakeUnicornCpu() { return std::make_unique<UnicornCpu>(); }

}  // namespace phone
