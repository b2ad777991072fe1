#include "cpu_engine.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include <cstring>

#include "data_folder.h"
#include "state.h"

namespace phone {

namespace {

// The engines' library, loaded once for the whole process: what it gives
// is its entry point, or why it could not be had.
struct Engines {
    MakeCpuFunction *make = nullptr;
    std::string fault;
};

Engines Load() {
    const std::string file = CpuEnginesFile().string();
    // Bound lazily: a run uses a small part of the recompiler's libraries.
    void *library = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!library) return {nullptr, fmt::format("the CPU engines cannot be loaded: {}", dlerror())};
    auto *make = reinterpret_cast<MakeCpuFunction *>(dlsym(library, kMakeCpuSymbol));
    if (!make) return {nullptr, fmt::format("{}: not the phone's CPU engines (no {})", file, kMakeCpuSymbol)};
    return {make, {}};
}

MakeCpuFunction &LoadedEngines() {
    static const Engines engines = Load();
    if (!engines.make) throw std::runtime_error(engines.fault);
    return *engines.make;
}

}  // namespace

void LoadCpuEngines() { LoadedEngines(); }

std::optional<CpuEngine> ParseCpuEngine(std::string_view name) {
    if (name == "dynarmic") return CpuEngine::kDynarmic;
    if (name == "unicorn") return CpuEngine::kUnicorn;
    return std::nullopt;
}

const char *CpuEngineName(CpuEngine engine) { return engine == CpuEngine::kUnicorn ? "unicorn" : "dynarmic"; }

std::unique_ptr<Cpu> Cpu::Create(CpuEngine engine) { return std::unique_ptr<Cpu>(LoadedEngines()(engine)); }

EngineCpu::EngineCpu(CpuEngine engine) : Cpu(engine) {
    memory().map(layout::kStackBase, layout::kStackSize, kRead | kWrite, "stack");
    // Firmware code: the return trap in the first word, then one stub per
    // firmware routine that guest code may call through a pointer.
    firmware_code_ = memory().map(layout::kFirmwareCodeBase, layout::kFirmwareCodeSize, kRead | kExec,
                                 "firmware code");
    const uint32_t trap = 0xEF000000u | kReturnTrapService;  // svc #kReturnTrapService
    std::memcpy(firmware_code_, &trap, sizeof trap);
    next_stub_ = layout::kFirmwareCodeBase + 4;
}

Cpu::~Cpu() = default;

uint32_t EngineCpu::arg(unsigned index) {
    if (index < 4) return reg(index);
    return memory().read32(svc_sp_ + 4 * (index - 4));
}

void Cpu::set_result(uint64_t value) {
    set_reg(0, static_cast<uint32_t>(value));
    set_reg(1, static_cast<uint32_t>(value >> 32));
}

uint32_t EngineCpu::add_routine_stub(uint32_t number) {
    if (next_stub_ + 4 > layout::kFirmwareCodeBase + layout::kFirmwareCodeSize) {
        throw std::runtime_error("no room left for firmware routines");
    }
    const uint32_t address = next_stub_;
    const uint32_t stub = 0xEF000000u | (number & 0xFFFFFF);  // svc #number
    std::memcpy(firmware_code_ + (address - layout::kFirmwareCodeBase), &stub, sizeof stub);
    next_stub_ += 4;
    forget_code(address, 4);
    return address;
}

void EngineCpu::walk_state(StateStream &s) {
    if (depth_ != 0) throw SnapshotError("guest code is running");
    s.section("cpu");
    for (unsigned index = 0; index < 16; ++index) {
        uint32_t value = reg(index);
        s.field(value);
        if (s.restoring()) set_reg(index, value);
    }
    uint32_t status = cpsr();
    s.field(status);
    if (s.restoring()) set_cpsr(status);
    s.field(executed_);
    for (uint64_t &count : slot_counts_) s.field(count);
    s.field(used_);
    s.field(module_slot_);
    s.check(module_slot_ <= layout::kModuleSlots, "the CPU runs in no module's slot");
    uint32_t next_stub = next_stub_;
    s.field(next_stub);
    s.check(next_stub - layout::kFirmwareCodeBase <= layout::kFirmwareCodeSize && next_stub % 4 == 0,
            "the firmware's routines run past their code");
    if (s.saving()) return;

    next_stub_ = next_stub;
    pending_.reset();
    fault_reported_ = false;
    fault_registers_.reset();
}

void EngineCpu::observe(CodeObserver &observer) {
    if (observers_.empty() && !watch_instructions()) {
        throw std::logic_error(fmt::format("the {} engine cannot show single instructions", CpuEngineName(engine())));
    }
    observers_.push_back(&observer);
}

void EngineCpu::report_fault() {
    if (!pending_ || fault_reported_) return;
    fault_reported_ = true;
    set_reg(15, pending_->pc);
    FaultRegisters &registers = fault_registers_.emplace();
    for (unsigned r = 0; r < 16; ++r) registers[r] = reg(r);
    if (observers_.empty() || pending_->kind == kTimeTravelStop) return;
    for (CodeObserver *observer : observers_) observer->fault(*pending_);
}

void EngineCpu::fail(CpuFault fault) {
    // Going back in time ends the call whatever it met before.
    if (!pending_ || fault.kind == kTimeTravelStop) pending_ = std::move(fault);
    halt();
}

// Every exception is caught here: none may unwind through the engine's
// frames, which are not C++ (translated code, or C).
void EngineCpu::supervisor_call(uint32_t number, uint32_t pc, uint32_t sp) {
    if (pending_) {
        halt();
        return;
    }
    used_ += svc_cost_ ? svc_cost_(number) : 1;
    if (budget_left() == 0) {
        runaway(pc);
        return;
    }
    const uint32_t saved_sp = svc_sp_;
    svc_sp_ = sp;
    try {
        svc_handler_(number, pc);
    } catch (const CpuFaultError &error) {
        // A call nested in the service faulted: its registers, kept when
        // it ended, stay the fault's.
        fail(error.fault);
    } catch (const ServiceFault &fault) {
        fail({fault.kind, pc, fault.what()});
    } catch (const GuestAccessError &error) {
        fail({"bad pointer", pc, error.what()});
    } catch (const std::exception &error) {
        fail({"service failure", pc, error.what()});
    } catch (...) {
        fail({"service failure", pc, "unknown error"});
    }
    svc_sp_ = saved_sp;
    // A routine returns to its caller.
    if (!pending_ && IsFirmwareCode(pc)) jump(reg(14));
}

uint64_t EngineCpu::call(uint32_t entry, std::initializer_list<uint32_t> args, uint64_t budget) {
    const bool nested = depth_ > 0;
    if (depth_ >= kMaxDepth) {
        throw CpuFaultError({"guest calls nested too deep", entry,
                             fmt::format("a call to 0x{:08x} from inside a service would nest guest calls {} deep",
                                         entry, depth_ + 1)});
    }
    if (!nested) {
        pending_.reset();
        fault_registers_.reset();
        fault_reported_ = false;
        budget_end_ = used_ + budget;
    }
    // A nested call runs on the stack below the supervisor call's frame.
    const uint32_t sp = nested ? (reg(13) - 16) & ~7u : layout::kStackTop;

    ++depth_;
    const unsigned outer_slot = module_slot_;
    module_slot_ = SlotOf(entry & ~1u);
    uint64_t result = 0;
    try {
        result = run(entry, args, sp);
    } catch (...) {
        --depth_;
        module_slot_ = outer_slot;
        throw;
    }
    --depth_;
    module_slot_ = outer_slot;

    if (pending_) {
        CpuFault fault = *pending_;
        if (!nested) pending_.reset();
        throw CpuFaultError(std::move(fault), fault_registers_);
    }
    return result;
}

}  // namespace phone
