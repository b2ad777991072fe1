// The default engine: Dynarmic, a recompiler, in its ARMv5TE mode.
//
// Guest memory that the modules may read and write goes straight through a
// page table; the rest (code, read-only and unmapped pages) through the
// memory callbacks below, which check it as the guest sees it.
//
// A JIT is bound to one module slot and fetches only that module's code
// (and the firmware's, which is supervisor calls only and counts no
// instructions): its tick counter then counts exactly that module's
// instructions, as it counts every instruction it runs, ARM or Thumb. A
// jump into another module's code (a module calling the handler it chained
// onto) leaves the JIT at the jump's target, and the call goes on in a JIT
// of that module with the same registers.
//
// A JIT cannot be entered again from inside one of its own callbacks: a
// guest call made from inside a service (close-and-unload running a close
// handler) takes a JIT that is not running, made if need be.
//
// Making a JIT costs tens of milliseconds (it generates thousands of
// memory-access thunks), far more than a module's code costs to translate:
// so JITs, with their page table, outlive the phone that made them and
// serve the next one made in the same process. What a JIT translated stays
// with it when the code it came from is the same in the next phone: the
// same bytes of code and read-only data at the same addresses (the key of
// its slot's image). A JIT whose slot's code changed while it ran (code that
// writes itself, a module unloaded) forgets everything when its phone goes.
#include <dynarmic/interface/A32/a32.h>
#include <dynarmic/interface/A32/config.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <map>

#include "cpu_engine.h"

namespace phone {

namespace {

using Dynarmic::HaltReason;
namespace A32 = Dynarmic::A32;

using PageTable = std::array<uint8_t *, A32::UserConfig::NUM_PAGE_TABLE_ENTRIES>;

// Supervisor mode, interrupts off, ARM state, flags clear: how every call
// starts, on either engine.
constexpr uint32_t kEntryCpsr = 0xD3;
constexpr uint32_t kThumbBit = 1u << 5;
constexpr unsigned kUnbound = ~0u;

// Translated code of modules a few KiB long; when it fills, the JIT starts over.
constexpr size_t kCodeCacheSize = 8 * 1024 * 1024;

class DynarmicCpu;

// One JIT, bound to the code of one module slot once it first runs.
class Core final : public A32::UserCallbacks {
 public:
    explicit Core(PageTable *page_table);

    A32::Jit &jit() { return *jit_; }
    // The JIT's registers stay where they are for its life: kept at hand,
    // as services read and set them on every call.
    std::array<uint32_t, 16> &regs() { return *regs_; }
    bool running() const { return jit_->IsExecuting(); }
    DynarmicCpu *cpu = nullptr;
    unsigned slot = kUnbound;
    // What its translations were made from: its slot's image key, 0 for none.
    uint64_t image_key = 0;
    // The slot's code or read-only data changed since it was bound.
    bool code_changed = false;

    std::optional<uint32_t> MemoryReadCode(uint32_t address) override;
    uint8_t MemoryRead8(uint32_t address) override;
    uint16_t MemoryRead16(uint32_t address) override;
    uint32_t MemoryRead32(uint32_t address) override;
    uint64_t MemoryRead64(uint32_t address) override;
    void MemoryWrite8(uint32_t address, uint8_t value) override;
    void MemoryWrite16(uint32_t address, uint16_t value) override;
    void MemoryWrite32(uint32_t address, uint32_t value) override;
    void MemoryWrite64(uint32_t address, uint64_t value) override;
    bool IsReadOnlyMemory(uint32_t address) override;
    void InterpreterFallback(uint32_t pc, size_t instructions) override;
    void CallSVC(uint32_t number) override;
    void ExceptionRaised(uint32_t pc, A32::Exception exception) override;
    void AddTicks(uint64_t ticks) override;
    uint64_t GetTicksRemaining() override;
    uint64_t GetTicksForCode(bool thumb, uint32_t address, uint32_t instruction) override;

 private:
    std::unique_ptr<A32::Jit> jit_;
    std::array<uint32_t, 16> *regs_;
};

// A page table and the JITs that use it, handed from phone to phone.
struct Engine {
    std::unique_ptr<PageTable, void (*)(void *)> page_table{nullptr, &std::free};
    std::vector<std::unique_ptr<Core>> cores;
};

std::mutex pool_mutex;
std::vector<std::unique_ptr<Engine>> pool;

std::unique_ptr<Engine> TakeEngine() {
    {
        std::lock_guard lock(pool_mutex);
        if (!pool.empty()) {
            std::unique_ptr<Engine> engine = std::move(pool.back());
            pool.pop_back();
            return engine;
        }
    }
    auto engine = std::make_unique<Engine>();
    // calloc'd: most of the table stays untouched zero pages.
    engine->page_table.reset(static_cast<PageTable *>(std::calloc(1, sizeof(PageTable))));
    if (!engine->page_table) throw std::bad_alloc();
    return engine;
}

class DynarmicCpu final : public EngineCpu, public MemoryMapListener {
 public:
    DynarmicCpu();
    ~DynarmicCpu() override;

    uint32_t reg(unsigned index) const override { return current_ ? current_->regs()[index] : 0; }
    void set_reg(unsigned index, uint32_t value) override {
        if (current_) current_->regs()[index] = value;
    }
    uint32_t cpsr() const override { return current_ ? current_->jit().Cpsr() : 0; }
    void set_cpsr(uint32_t value) override {
        if (current_) current_->jit().SetCpsr(value);
    }
    void forget_code(uint32_t address, uint32_t size) override;
    void prepare(unsigned modules) override;
    uint64_t translated_words() const override { return translated_words_; }
    void region_changed(MapChange change, uint32_t address, uint32_t size, uint32_t access, uint8_t *bytes) override;

    // From the cores' callbacks.
    template <typename T>
    T read(uint32_t address);
    template <typename T>
    void write(uint32_t address, T value);
    std::optional<uint32_t> code_word(const Core &core, uint32_t address);
    bool read_only(uint32_t address) {
        const uint32_t access = memory().lookup(address, 1).access;
        return (access & kRead) && !(access & kWrite);
    }
    void svc(Core &core, uint32_t number);
    void exception(Core &core, uint32_t pc, A32::Exception exception);
    void ticks(const Core &core, uint64_t ticks) { count(core.slot, ticks); }
    uint64_t ticks_left() const { return budget_left(); }

 private:
    // Why the innermost run left its JIT, when not for a halt or a fault.
    struct Exit {
        enum Kind { kNone, kReturned, kJump } kind = kNone;
        uint32_t pc = 0;     // kJump: the target, in code another JIT runs
        bool fetch = false;  // left at code this JIT may not fetch
    };

    uint64_t run(uint32_t entry, std::initializer_list<uint32_t> args, uint32_t sp) override;
    void halt() override;
    void jump(uint32_t target) override;
    // A JIT that is not running, for code of slot (kModuleSlots: the
    // firmware's, which any JIT runs).
    Core &free_core(unsigned slot);
    void access_fault(uint32_t address, uint32_t size, bool write, uint32_t access);

    // The key of what a slot holds that translated code may depend on: the
    // addresses, sizes, rights and bytes of its regions the guest cannot
    // write (code and read-only data). Never 0.
    uint64_t image_key(unsigned slot) const;
    void note_code_change(uint32_t address, uint32_t size);

    struct Region {
        uint32_t size;
        uint32_t access;
        const uint8_t *bytes;
    };

    std::unique_ptr<Engine> engine_;
    PageTable &page_table_;
    std::map<uint32_t, uint32_t> mapped_;  // regions in the page table: start, size
    std::map<uint32_t, Region> fixed_;     // regions the guest cannot write: start, region
    Core *current_ = nullptr;  // of the innermost call, or the last one; null before any
    Exit *exit_ = nullptr;     // of the innermost call
    std::optional<CpuFault> access_fault_;
    uint64_t translated_words_ = 0;
};

Core::Core(PageTable *page_table) {
    A32::UserConfig config;
    config.callbacks = this;
    config.arch_version = A32::ArchVersion::v5TE;
    config.page_table = page_table;
    // A bad access stops at the faulting instruction, with its address in pc.
    config.check_halt_on_memory_access = true;
    config.always_little_endian = true;
    config.code_cache_size = kCodeCacheSize;
    jit_ = std::make_unique<A32::Jit>(config);
    regs_ = &jit_->Regs();
}

std::optional<uint32_t> Core::MemoryReadCode(uint32_t address) { return cpu->code_word(*this, address); }
uint8_t Core::MemoryRead8(uint32_t address) { return cpu->read<uint8_t>(address); }
uint16_t Core::MemoryRead16(uint32_t address) { return cpu->read<uint16_t>(address); }
uint32_t Core::MemoryRead32(uint32_t address) { return cpu->read<uint32_t>(address); }
uint64_t Core::MemoryRead64(uint32_t address) { return cpu->read<uint64_t>(address); }
void Core::MemoryWrite8(uint32_t address, uint8_t value) { cpu->write(address, value); }
void Core::MemoryWrite16(uint32_t address, uint16_t value) { cpu->write(address, value); }
void Core::MemoryWrite32(uint32_t address, uint32_t value) { cpu->write(address, value); }
void Core::MemoryWrite64(uint32_t address, uint64_t value) { cpu->write(address, value); }
// Loads from code and read-only data at addresses known when translating
// (literal pools) become constants in the translated code.
bool Core::IsReadOnlyMemory(uint32_t address) { return cpu->read_only(address); }
void Core::InterpreterFallback(uint32_t pc, size_t) {
    cpu->exception(*this, pc, A32::Exception::UndefinedInstruction);
}
void Core::CallSVC(uint32_t number) { cpu->svc(*this, number); }
void Core::ExceptionRaised(uint32_t pc, A32::Exception exception) { cpu->exception(*this, pc, exception); }
void Core::AddTicks(uint64_t ticks) { cpu->ticks(*this, ticks); }
uint64_t Core::GetTicksRemaining() { return cpu->ticks_left(); }
// The firmware's code is not the module's.
uint64_t Core::GetTicksForCode(bool, uint32_t address, uint32_t) { return IsFirmwareCode(address) ? 0 : 1; }

DynarmicCpu::DynarmicCpu() : EngineCpu(CpuEngine::kDynarmic), engine_(TakeEngine()), page_table_(*engine_->page_table) {
    for (auto &core : engine_->cores) core->cpu = this;
    memory().set_listener(this);
}

DynarmicCpu::~DynarmicCpu() {
    memory().set_listener(nullptr);
    for (const auto &[address, size] : mapped_) {
        for (uint32_t offset = 0; offset < size; offset += layout::kPage) page_table_[(address + offset) >> 12] = nullptr;
    }
    for (auto &core : engine_->cores) {
        if (core->code_changed) {
            core->jit().ClearCache();
            core->image_key = 0;
            core->code_changed = false;
        } else {
            // The firmware's routines are laid out as each phone asks for
            // them: the next phone's may differ at the same address.
            core->jit().InvalidateCacheRange(layout::kFirmwareCodeBase, layout::kFirmwareCodeSize);
        }
        core->cpu = nullptr;
        core->slot = kUnbound;
    }
    std::lock_guard lock(pool_mutex);
    pool.push_back(std::move(engine_));
}

Core &DynarmicCpu::free_core(unsigned slot) {
    std::vector<Core *> unbound;
    for (auto &core : engine_->cores) {
        if (core->running()) continue;
        if (core->slot == slot || (slot == layout::kModuleSlots && core->slot != kUnbound)) return *core;
        if (core->slot == kUnbound) unbound.push_back(core.get());
    }
    // One that translated this very image before, else one that translated
    // least, else a new one.
    const uint64_t key = image_key(slot);
    auto same = std::find_if(unbound.begin(), unbound.end(), [key](const Core *core) { return core->image_key == key; });
    if (same == unbound.end()) {
        same = std::find_if(unbound.begin(), unbound.end(), [](const Core *core) { return core->image_key == 0; });
    }
    Core *core = same != unbound.end() ? *same : unbound.empty() ? nullptr : unbound.front();
    if (!core) {
        core = engine_->cores.emplace_back(std::make_unique<Core>(&page_table_)).get();
        core->cpu = this;
    }
    if (core->image_key != key) {
        if (core->image_key != 0) core->jit().ClearCache();
        core->image_key = key;
    }
    core->slot = slot;
    core->code_changed = false;
    return *core;
}

uint64_t DynarmicCpu::image_key(unsigned slot) const {
    // FNV-1a, 64 bits.
    uint64_t key = 0xcbf29ce484222325u;
    auto mix = [&key](const void *data, size_t size) {
        for (size_t k = 0; k < size; ++k) key = (key ^ static_cast<const uint8_t *>(data)[k]) * 0x100000001b3u;
    };
    mix(&slot, sizeof slot);
    for (const auto &[address, region] : fixed_) {
        if (SlotOf(address) != slot) continue;
        mix(&address, sizeof address);
        mix(&region.size, sizeof region.size);
        mix(&region.access, sizeof region.access);
        mix(region.bytes, region.size);
    }
    return key | 1;
}

// A change to memory a bound JIT's slot holds code or read-only data in
// leaves its translations good for this phone only.
void DynarmicCpu::note_code_change(uint32_t address, uint32_t size) {
    const uint64_t end = uint64_t{address} + size;
    for (const auto &[start, region] : fixed_) {
        if (start >= end || uint64_t{start} + region.size <= address) continue;
        for (auto &core : engine_->cores) {
            if (core->slot == SlotOf(start)) core->code_changed = true;
        }
    }
}

// A JIT for each module, made on as many threads as the host has cores:
// making one is mostly the host's work of zeroing fresh pages.
void DynarmicCpu::prepare(unsigned modules) {
    const size_t have = engine_->cores.size();
    if (modules <= have) return;
    std::vector<std::unique_ptr<Core>> made(modules - have);
    const unsigned threads = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, made.size());
    std::vector<std::thread> workers;
    std::vector<std::exception_ptr> errors(threads);
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&made, &errors, t, threads, this] {
            try {
                for (size_t i = t; i < made.size(); i += threads) made[i] = std::make_unique<Core>(&page_table_);
            } catch (...) {
                errors[t] = std::current_exception();
            }
        });
    }
    for (std::thread &worker : workers) worker.join();
    for (auto &core : made) {
        if (!core) continue;
        core->cpu = this;
        engine_->cores.push_back(std::move(core));
    }
    for (const std::exception_ptr &error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

void DynarmicCpu::forget_code(uint32_t address, uint32_t size) {
    note_code_change(address, size);
    // A JIT not bound yet checks what it holds when it is.
    for (auto &core : engine_->cores) {
        if (core->slot != kUnbound) core->jit().InvalidateCacheRange(address, size);
    }
}

// Only memory the guest may both read and write goes into the page table:
// the JIT's direct accesses check nothing, and code must stay as it was
// translated.
void DynarmicCpu::region_changed(MapChange change, uint32_t address, uint32_t size, uint32_t access, uint8_t *bytes) {
    const bool direct = change != MapChange::kUnmapped && (access & kRead) && (access & kWrite) && !(access & kExec);
    for (uint32_t offset = 0; offset < size; offset += layout::kPage) {
        page_table_[(address + offset) >> 12] = direct ? bytes + offset : nullptr;
    }
    if (direct) mapped_[address] = size;
    else mapped_.erase(address);
    // Before the change and after it (in forget_code), for a region that
    // stops or starts being fixed.
    note_code_change(address, size);
    if (change != MapChange::kUnmapped && !(access & kWrite)) fixed_[address] = {size, access, bytes};
    else fixed_.erase(address);
    forget_code(address, size);
}

void DynarmicCpu::access_fault(uint32_t address, uint32_t size, bool write, uint32_t access) {
    const char *kind = access ? (write ? "write to protected memory" : "read of protected memory")
                              : (write ? "bad write" : "bad read");
    // The pc is known once the JIT stops, at the faulting instruction.
    if (!access_fault_) access_fault_ = CpuFault{kind, 0, fmt::format("{} bytes at 0x{:08x}", size, address)};
    current_->jit().HaltExecution(HaltReason::MemoryAbort);
}

template <typename T>
T DynarmicCpu::read(uint32_t address) {
    const GuestMemory::Lookup found = memory().lookup(address, sizeof(T));
    if (!(found.access & kRead)) {
        access_fault(address, sizeof(T), false, found.access);
        return 0;
    }
    T value;
    std::memcpy(&value, found.bytes, sizeof value);
    return value;
}

template <typename T>
void DynarmicCpu::write(uint32_t address, T value) {
    const GuestMemory::Lookup found = memory().lookup(address, sizeof(T));
    if (!(found.access & kWrite)) {
        access_fault(address, sizeof(T), true, found.access);
        return;
    }
    std::memcpy(found.bytes, &value, sizeof value);
    // Code that writes itself: what was translated from it is gone.
    if (found.access & kExec) forget_code(address, sizeof(T));
}

std::optional<uint32_t> DynarmicCpu::code_word(const Core &core, uint32_t address) {
    if (SlotOf(address) != core.slot && !IsFirmwareCode(address)) return std::nullopt;
    const GuestMemory::Lookup found = memory().lookup(address, 4);
    if (!(found.access & kExec)) return std::nullopt;
    uint32_t word;
    std::memcpy(&word, found.bytes, sizeof word);
    if (!IsFirmwareCode(address)) ++translated_words_;
    return word;
}

void DynarmicCpu::svc(Core &core, uint32_t number) {
    std::array<uint32_t, 16> &regs = core.regs();
    // pc stands after the svc instruction: 4 bytes on, or 2 in Thumb state
    // (where the number has 8 bits).
    const uint32_t pc = regs[15] - (number <= 0xFF && (core.jit().Cpsr() & kThumbBit) ? 2 : 4);
    if (pc == kReturnTrap && number == kReturnTrapService) {
        exit_->kind = Exit::kReturned;
        core.jit().HaltExecution();
        return;
    }
    supervisor_call(number, pc, regs[13]);
}

void DynarmicCpu::exception(Core &core, uint32_t pc, A32::Exception exception) {
    switch (exception) {
        case A32::Exception::NoExecuteFault: {
            const uint32_t access = memory().lookup(pc, 2).access;
            if (access & kExec) {
                *exit_ = {Exit::kJump, pc, true};
                core.jit().HaltExecution();
            } else if (access) {
                fail({"execution of non-code memory", pc, fmt::format("no code at 0x{:08x}", pc)});
            } else {
                fail({"bad fetch", pc, fmt::format("no code at 0x{:08x}", pc)});
            }
            return;
        }
        case A32::Exception::Breakpoint: fail({"breakpoint", pc, "bkpt instruction"}); return;
        // Hints; the ARM926 runs them as no-ops, and the JIT only reports
        // them when asked to.
        case A32::Exception::SendEvent:
        case A32::Exception::SendEventLocal:
        case A32::Exception::WaitForInterrupt:
        case A32::Exception::WaitForEvent:
        case A32::Exception::Yield:
        case A32::Exception::PreloadData:
        case A32::Exception::PreloadDataWithIntentToWrite:
        case A32::Exception::PreloadInstruction: return;
        default: fail({"undefined instruction", pc, "no such ARM instruction"}); return;
    }
}

void DynarmicCpu::halt() {
    // A halt asked of a JIT that is not running would stop its next run at
    // once instead.
    if (current_ && current_->running()) current_->jit().HaltExecution();
}

void DynarmicCpu::jump(uint32_t target) {
    A32::Jit &jit = current_->jit();
    current_->regs()[15] = target & ~1u;
    jit.SetCpsr((jit.Cpsr() & ~kThumbBit) | (target & 1 ? kThumbBit : 0));
}

uint64_t DynarmicCpu::run(uint32_t entry, std::initializer_list<uint32_t> args, uint32_t sp) {
    const uint32_t pc = entry & ~1u;
    Core *core = &free_core(SlotOf(pc));
    {
        std::array<uint32_t, 16> &regs = core->jit().Regs();
        regs = {};
        std::copy(args.begin(), args.end(), regs.begin());
        regs[13] = sp;
        regs[14] = kReturnTrap;
        regs[15] = pc;
        core->jit().SetCpsr(kEntryCpsr | (entry & 1 ? kThumbBit : 0));
    }

    Core *const outer_core = current_;
    Exit *const outer_exit = exit_;
    Exit exit;
    current_ = core;
    exit_ = &exit;
    for (;;) {
        exit = {};
        const HaltReason reason = core->jit().Run();
        if (access_fault_) {
            access_fault_->pc = core->jit().Regs()[15];
            CpuFault fault = std::move(*access_fault_);
            access_fault_.reset();
            fail(std::move(fault));
        }
        // The JIT counted the fetch it could not make as an instruction.
        if (exit.fetch) discount(core->slot, 1);
        if (failed() || exit.kind == Exit::kReturned) break;
        if (exit.kind == Exit::kJump) {
            running_at(exit.pc);
            Core &next = free_core(SlotOf(exit.pc));
            next.jit().Regs() = core->jit().Regs();
            next.jit().ExtRegs() = core->jit().ExtRegs();
            next.jit().SetFpscr(core->jit().Fpscr());
            next.jit().SetCpsr(core->jit().Cpsr());
            next.jit().Regs()[15] = exit.pc;
            core = &next;
            current_ = core;
            continue;
        }
        if (!reason && ticks_left() == 0) {
            runaway(core->jit().Regs()[15]);
            break;
        }
        // Halted for the JIT's own reasons (code it had translated was
        // dropped): carry on where it stopped.
    }
    report_fault();
    const std::array<uint32_t, 16> &regs = core->jit().Regs();
    const uint64_t result = regs[0] | uint64_t{regs[1]} << 32;
    // Services outside any call read the registers the last call left.
    if (outer_core && outer_core->running()) current_ = outer_core;
    exit_ = outer_exit;
    return result;
}

}  // namespace

std::unique_ptr<Cpu> MakeDynarmicCpu() { return std::make_unique<DynarmicCpu>(); }

}  // namespace phone
