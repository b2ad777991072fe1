#include "phone.h"

#include <algorithm>
#include <chrono>
#include <array>

#include <fmt/format.h>

#include "backtrace.h"
#include "firmware/devices.h"
#include "firmware/display.h"
#include "firmware/idle.h"
#include "firmware/sound.h"
#include "firmware/files.h"
#include "firmware/heap.h"
#include "firmware/strings.h"
#include "firmware/timers.h"
#include "services.h"
#include "settings.h"
#include "state.h"

namespace phone {

namespace {

// Firmware routines are reached through svc numbers above every service.
constexpr uint32_t kRoutineBase = 0xF00000;

// The dispatch table by number: plain services lie below 0x1000, entries
// (0x8000 + n) just above 0x8000; a flat table serves both without a hash.
constexpr uint32_t kTableSpan = 0x1000;
const ServiceInfo *const *ServiceTable() {
    static const auto table = [] {
        std::array<const ServiceInfo *, 2 * kTableSpan> table{};
        for (const auto &info : kServices) {
            const uint32_t slot = info.number < kTableSpan ? info.number : info.number - 0x8000 + kTableSpan;
            table.at(slot) = &info;
        }
        return table;
    }();
    return table.data();
}

const ServiceInfo *FindService(uint32_t number) {
    if (number < kTableSpan) return ServiceTable()[number];
    if (number - 0x8000 < kTableSpan) return ServiceTable()[number - 0x8000 + kTableSpan];
    return nullptr;
}

// What a call takes from the runaway budget: a service's cost from the list,
// and a firmware routine's (the idle screen's own handlers, close-and-unload)
// as much as a drawing service's, which is about what they do.
constexpr uint32_t kRoutineCost = 2000;
uint32_t ServiceCost(uint32_t number) {
    if (number >= kRoutineBase) return kRoutineCost;
    const ServiceInfo *service = FindService(number);
    return service ? service->cost : 1;
}

// What tells one build of a module from another: its file's bytes.
uint64_t BuildOf(const ElfImage &elf) { return Fingerprint(elf.bytes.data(), elf.bytes.size()); }

}  // namespace

void ServiceCall::moved(uint64_t bytes) { cpu_.charge(bytes / kBytesPerBudgetUnit); }

Phone::Phone(PhoneConfig config)
    : config_(std::move(config)),
      cpu_(Cpu::Create(config_.cpu)),
      clock_(config_.start),
      firmware_data_next_(layout::kFirmwareDataBase) {
    memory().map(layout::kFirmwareDataBase, layout::kFirmwareDataSize, kRead | kWrite, "firmware data");
    heap_ = std::make_unique<Heap>(*this);
    files_ = std::make_unique<FileSystem>(*this);
    timers_ = std::make_unique<Timers>(*this);
    devices_ = std::make_unique<Devices>(*this);
    strings_ = std::make_unique<Strings>(*this);
    display_ = std::make_unique<Display>(*this);
    idle_ = std::make_unique<Idle>(*this);
    sound_ = std::make_unique<Sound>(*this);
    attach_cpu();
}

void Phone::attach_cpu() {
    cpu_->set_svc_handler([this](uint32_t number, uint32_t pc) { dispatch(number, pc); });
    cpu_->set_svc_cost(&ServiceCost);
    cpu_->set_module_entry_handler([this](uint32_t pc) { entered_module(pc); });
}

Phone::~Phone() = default;

uint32_t Phone::firmware_data(uint32_t size) {
    const uint32_t address = firmware_data_next_;
    firmware_data_next_ += (size + 7) & ~7u;
    if (firmware_data_next_ > layout::kFirmwareDataBase + layout::kFirmwareDataSize) {
        throw std::runtime_error("firmware data area is full");
    }
    return address;
}

void Phone::dispatch(uint32_t number, uint32_t pc) {
    const auto started = host_time_.enabled ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    struct Timing {
        HostTime &time;
        std::chrono::steady_clock::time_point started;
        ~Timing() {
            if (time.enabled) time.in_services += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }
    } timing{host_time_, started};
    uint64_t result;
    if (number >= kRoutineBase && number - kRoutineBase < routines_.size()) {
        // A firmware routine is entered by a call from module code: its
        // caller is the module that LR returns to.
        ServiceCall call(*cpu_, number, pc, module_at(cpu_->reg(14)));
        result = routines_[number - kRoutineBase].second(call);
    } else {
        const ServiceInfo *service = FindService(number);
        if (!service) {
            throw ServiceFault("unknown service", fmt::format("service 0x{:X} is not provided by the firmware", number));
        }
        ServiceCall call(*cpu_, number, pc, module_at(pc));
        result = service->handler(*this, call);
    }
    cpu_->set_result(result);
}

uint32_t Phone::add_routine(std::string name, Routine routine) {
    const uint32_t number = kRoutineBase + static_cast<uint32_t>(routines_.size());
    routines_.emplace_back(std::move(name), std::move(routine));
    return cpu_->add_routine_stub(number);
}

const Module *Phone::module_at(uint32_t address) const {
    for (const auto &m : modules_) {
        if (m->contains(address)) return m.get();
    }
    return nullptr;
}

Module *Phone::module_named(std::string_view name) {
    for (auto &m : modules_) {
        if (m->name == name) return m.get();
    }
    return nullptr;
}

void Phone::record(std::string module, std::string kind, std::string text, std::vector<Field> fields) {
    add_event(Event{now(), std::move(module), std::move(kind), std::move(text), std::move(fields)}, true);
}

void Phone::record_next(std::string module, std::string kind, std::string text, std::vector<Field> fields) {
    add_event(Event{now() + 1, std::move(module), std::move(kind), std::move(text), std::move(fields)}, true);
}

void Phone::note(std::string module, std::string kind, std::string text, std::vector<Field> fields) {
    add_event(Event{now(), std::move(module), std::move(kind), std::move(text), std::move(fields)}, false);
}

void Phone::add_event(Event event, bool history) {
    // The load's stretches that have passed come first, so the trace stays in order.
    if (devices_) devices_->sample_load(now());
    trace_.add(std::move(event), history);
}

void Phone::stop_on_fault(const CpuFault &fault, const std::optional<FaultRegisters> &registers) {
    // A jump out of every module's code (a call through a bad pointer) is
    // the fault of the module it came from: the one lr returns to, else the
    // one whose callback was running.
    const Module *module = module_at(fault.pc);
    const Module *from = module ? nullptr : module_at(cpu_->reg(14));
    if (!module && !from) from = module_at(running_entry_);
    const Module *owner = module ? module : from;
    const std::string name = owner ? owner->name : "firmware";
    // A debugger that kills the run stops it where the target stood; the
    // module did nothing wrong.
    const bool killed = fault.kind == kDebuggerKill;
    std::string text = fmt::format("{}: {} at pc 0x{:08x}", killed ? "stop" : "fault", fault.kind, fault.pc);
    const std::string source = module ? SourceLine(*module, fault.pc) : "";
    if (module) {
        const std::string where = module->symbolize(fault.pc);
        text += where.empty() ? fmt::format(" (image offset 0x{:x})", fault.pc - module->image.base)
                              : fmt::format(" ({})", where);
        if (!source.empty()) text += " at " + source;
    }
    if (module && module->released) text += ", in its released image";
    if (from) {
        const uint32_t lr = cpu_->reg(14);
        const std::string where = from->contains(lr) ? from->symbolize(lr) : "";
        text += where.empty() ? ", outside its code" : fmt::format(", called from {}", where);
    }
    text += ": " + fault.detail;
    std::vector<Field> fields{{"fault", fault.kind}, {"pc", static_cast<int64_t>(fault.pc)}, {"detail", fault.detail}};
    if (!source.empty()) fields.push_back({"source", source});
    if (registers) {
        bool to_firmware = false;
        const std::vector<ModuleFrame> frames = Backtrace(*this, *registers, &to_firmware);
        std::string backtrace = DescribeBacktrace(frames);
        // Unwound to the firmware from another function than the one it
        // called: the calls in between were jumps that left no frame.
        if (to_firmware && !frames_.empty() && frames_.back().module == frames.back().module) {
            const Module &entry = *frames_.back().module;
            const std::string called = entry.symbolize(frames_.back().entry);
            const std::string outermost = entry.symbolize(frames.back().pc);
            if (!called.empty() && outermost.substr(0, outermost.find('+')) != called) {
                backtrace += fmt::format(" <- {} (tail calls leave no frame)", called);
            }
        }
        if (!backtrace.empty()) fields.push_back({"backtrace", backtrace});
    }
    record(name, killed ? "stop" : "fault", text, std::move(fields));
    stopped_ = trace_.events().back();
    throw ModuleFaultError(fmt::format("{}: {}", name, text), *stopped_);
}

void Phone::attribute_instructions() {
    const uint64_t executed = cpu_->executed();
    if (!frames_.empty() && frames_.back().module) {
        frames_.back().module->entries[frames_.back().entry].instructions += executed - attributed_;
    }
    attributed_ = executed;
}

void Phone::entered_module(uint32_t pc) {
    attribute_instructions();
    Module *module = module_at(pc);
    if (!module) return;
    // A jump to the start of one of its functions is a call from the module
    // that ran; anywhere else it is the return from one.
    const std::string name = module->symbolize(pc);
    if (!name.empty() && name.find('+') == std::string::npos) {
        ++module->callbacks;
        ++module->entries[pc].calls;
        frames_.push_back({module, pc, false});
        return;
    }
    while (!frames_.empty() && !frames_.back().guest_call && frames_.back().module != module) frames_.pop_back();
}

uint32_t Phone::call_guest(uint32_t entry, std::initializer_list<uint32_t> args) {
    Module *module = module_at(entry);
    if (module) {
        ++module->callbacks;
        ++module->entries[entry].calls;
    }
    attribute_instructions();
    // Whatever way the call ends, its instructions go to its entry, and the
    // frames it pushed go.
    struct Frame {
        Phone &phone;
        size_t depth;
        ~Frame() {
            phone.attribute_instructions();
            phone.frames_.resize(depth);
        }
    } frame{*this, frames_.size()};
    frames_.push_back({module, entry, true});
    const bool outermost = cpu_->depth() == 0;
    if (outermost) running_entry_ = entry;
    uint64_t result = 0;
    const auto started = std::chrono::steady_clock::now();
    try {
        result = cpu_->call(entry, args, config_.callback_budget);
    } catch (const CpuFaultError &error) {
        if (!outermost) throw;  // the outermost call reports it once
        if (error.fault.kind == kTimeTravelStop) throw TimeTravel();
        stop_on_fault(error.fault, error.registers);
    }
    if (host_time_.enabled && outermost) {
        host_time_.in_guest_calls += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    if (const int depth = outermost ? timers_->release_scheduler_lock() : 0) {
        stop_on_fault({"scheduler lock held", entry,
                       fmt::format("returned with the scheduler lock taken {} time(s)", depth)});
    }
    return static_cast<uint32_t>(result);
}

namespace {

// A module whose settings block the settings tool could not read is refused
// before it runs: its settings file would be unreadable too. A file with no
// block at all, which the framework's linker script refuses to make, is left
// to the module.
void CheckSettingsBlock(const ElfImage &image, const std::string &module) {
    if (image.config_size == 0) return;
    try {
        SettingsBlock::FromElf(image, fmt::format("module {}: settings block", module));
    } catch (const SettingsError &error) {
        throw ElfError(image.path, error.what());
    }
}

}  // namespace

Module &Phone::load(const std::filesystem::path &elf) {
    if (stopped_) throw ModuleFaultError("the phone stopped on a fault", *stopped_);
    ElfImage image = ReadElf(elf);
    CheckSettingsBlock(image, elf.stem().string());
    unsigned slot = 0;
    while (slot < layout::kModuleSlots &&
           std::any_of(modules_.begin(), modules_.end(), [&](const auto &m) { return m->slot == slot; })) {
        ++slot;
    }
    if (slot == layout::kModuleSlots) throw ElfError(elf, "no room for another module");

    auto module = std::make_unique<Module>();
    module->name = elf.stem().string();
    module->slot = slot;
    module->image = PlaceElf(image, layout::kModuleBase + slot * layout::kModuleSlot, memory());
    module->elf = std::move(image);
    module->build = BuildOf(module->elf);
    Module &loaded = *modules_.emplace_back(std::move(module));
    record(loaded.name, "load",
           fmt::format("loaded {} at 0x{:08x}, {} bytes", elf.filename().string(), loaded.image.base, loaded.image.size),
           {{"base", static_cast<int64_t>(loaded.image.base)}, {"size", static_cast<int64_t>(loaded.image.size)}});
    call_guest(loaded.image.base + loaded.elf.entry, {});
    return loaded;
}

void Phone::release(Module &module) {
    if (module.released) return;
    for (uint32_t region : module.image.regions) memory().unmap(region);
    module.released = true;
    cpu_->forget_code(module.image.base, module.image.size);
    record(module.name, "unload", "image released");
}

void Phone::run_until(uint64_t end) {
    if (stopped_) throw ModuleFaultError("the phone stopped on a fault", *stopped_);
    scheduler_.run_until(end);
}

namespace {

// Where the phone maps memory: a state with a region anywhere else is not
// one of a phone.
constexpr GuestMemory::Area kGuestAreas[] = {
    {layout::kModuleBase, layout::kModuleEnd - layout::kModuleBase},
    {layout::kHeapBase, layout::kHeapSize},
    {layout::kFirmwareDataBase, layout::kFirmwareDataSize},
    {layout::kFirmwareCodeBase, layout::kFirmwareCodeSize},
    {layout::kStackBase, layout::kStackSize},
};

// A module's code and symbols, from its own build's file among files.
void ReadModuleFile(Module &module, const std::vector<std::filesystem::path> &files) {
    const auto file = std::find_if(files.begin(), files.end(),
                                   [&](const auto &path) { return path.stem().string() == module.name; });
    if (file == files.end()) {
        throw SnapshotError(fmt::format("module {} is not among the scenario's modules", Printable(module.name)));
    }
    try {
        module.elf = ReadElf(*file);
    } catch (const ElfError &error) {
        throw SnapshotError(error.what());
    }
    if (BuildOf(module.elf) != module.build) {
        throw SnapshotError(fmt::format("{}: another build of module {} than the one the snapshot was taken with",
                                        file->string(), module.name));
    }
}

void WalkModule(StateStream &s, Module &module, const std::vector<std::filesystem::path> &module_files) {
    s.field(module.name);
    s.field(module.slot);
    s.field(module.build);
    if (s.restoring()) ReadModuleFile(module, module_files);
    s.field(module.image.base);
    s.field(module.image.size);
    s.field(module.image.regions);
    if (s.restoring() && (module.slot >= layout::kModuleSlots ||
                          module.image.base != layout::kModuleBase + module.slot * layout::kModuleSlot ||
                          module.image.size > layout::kModuleSlot)) {
        throw SnapshotError(fmt::format("module {} lies outside its slot", module.name));
    }
    s.field(module.released);
    s.field(module.callbacks);
    s.entries(module.entries, 20, [&s](uint32_t &entry, Module::EntryStats &stats) {
        s.field(entry);
        s.field(stats.calls);
        s.field(stats.instructions);
    });
}

}  // namespace

Phone::Walked Phone::walk_state(StateStream &s, const std::vector<std::filesystem::path> &module_files) {
    Walked walked{{}, trace_.recorded()};
    s.section("phone");
    s.field(firmware_data_next_);
    s.check(firmware_data_next_ - layout::kFirmwareDataBase <= layout::kFirmwareDataSize,
            "the firmware's data runs past its area");
    s.field(attributed_);
    s.field(running_entry_);
    s.field(walked.recorded);
    s.same(uint64_t{routines_.size()}, "the phone has other firmware routines");
    const uint64_t modules = s.count(modules_.size(), 32);
    if (s.restoring()) modules_.clear();
    for (uint64_t at = 0; at < modules; ++at) {
        if (s.restoring()) modules_.push_back(std::make_unique<Module>());
        WalkModule(s, *modules_[at], module_files);
    }

    // The time before the services, whose states are checked against it.
    memory().walk_state(s, kGuestAreas);
    cpu_->walk_state(s);
    walked.entries = scheduler_.walk_state(s);
    heap_->walk_state(s);
    files_->walk_state(s);
    timers_->walk_state(s);
    devices_->walk_state(s);
    strings_->walk_state(s);
    display_->walk_state(s);
    idle_->walk_state(s);
    sound_->walk_state(s);
    s.section("end");
    return walked;
}

std::string Phone::save_state(BlobStore *blobs, std::vector<uint64_t> *held) const {
    if (stopped_) throw SnapshotError("the phone stopped on a fault");
    if (cpu_->depth() != 0 || !frames_.empty()) throw SnapshotError("guest code is running");
    StateWriter out(blobs);
    StateStream s(out);
    // Saving walks the very fields restoring does, and changes none of them.
    const_cast<Phone &>(*this).walk_state(s, {});
    if (held) *held = out.blob_keys();
    return out.take();
}

void Phone::restore_state(std::string_view state, const std::vector<std::filesystem::path> &module_files,
                          const Reviver &revive, const BlobStore *blobs) {
    if (cpu_->depth() != 0) throw SnapshotError("guest code is running");
    StateReader in(state, blobs);
    StateStream s(in);
    const Walked walked = walk_state(s, module_files);
    if (!in.done()) throw SnapshotError("the state goes on past its end");

    // Whatever was translated from the code there before goes; what is
    // scheduled goes back now that every part is there.
    cpu_->forget_code(layout::kFirmwareCodeBase, layout::kFirmwareCodeSize);
    cpu_->forget_code(layout::kModuleBase, layout::kModuleEnd - layout::kModuleBase);
    frames_.clear();
    for (const Scheduler::Saved &entry : walked.entries) revive_entry(entry, revive);
    trace_.rewind(walked.recorded);
}

void Phone::revive_entry(const Scheduler::Saved &entry, const Reviver &revive) {
    switch (entry.tag.owner) {
        case Scheduler::Owner::kTimer: return timers_->revive(entry);
        case Scheduler::Owner::kChargeRamp: return devices_->revive(entry);
        case Scheduler::Owner::kIdleClock:
        case Scheduler::Owner::kIdleDelivery: return idle_->revive(entry);
        case Scheduler::Owner::kNoticeHide: return display_->revive(entry);
        case Scheduler::Owner::kTimeline:
        case Scheduler::Owner::kExpectation: return revive(entry);
        default: throw SnapshotError("a scheduled entry of no known owner");
    }
}

void Phone::switch_engine(CpuEngine engine) {
    if (engine == cpu_->engine()) return;
    if (cpu_->depth() != 0) throw std::logic_error("the engine changes only where no guest code runs");
    StateWriter out;
    StateStream saving(out);
    memory().walk_state(saving, kGuestAreas);
    cpu_->walk_state(saving);
    std::unique_ptr<Cpu> cpu = Cpu::Create(engine);
    StateReader in(out.bytes());
    StateStream restoring(in);
    cpu->memory().walk_state(restoring, kGuestAreas);
    cpu->walk_state(restoring);
    cpu_ = std::move(cpu);
    config_.cpu = engine;
    attach_cpu();
}

}  // namespace phone
