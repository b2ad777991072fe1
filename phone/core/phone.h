// The simulated phone: an ARM CPU running the module images, the firmware's
// services in C++, virtual time, and the trace of everything observable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu.h"
#include "loader.h"
#include "memory.h"
#include "scheduler.h"
#include "trace.h"

namespace phone {

class Heap;
class FileSystem;
class Timers;
class Devices;
class Strings;
class Idle;
class Display;
class Sound;
class BlobStore;
class StateStream;

// Guest code stopped so that the run goes back to an earlier state (the
// debugger's reverse execution): nothing of the module's doing, and the
// phone is not stopped. Whoever runs the phone puts a state back.
class TimeTravel : public std::exception {
 public:
    const char *what() const noexcept override { return "the run goes back to an earlier state"; }
};

struct DriveConfig {
    enum class Mode { kAbsent, kWritable, kReadOnly };
    Mode mode = Mode::kAbsent;
    std::filesystem::path folder;
    int64_t free_bytes = 8 * 1024 * 1024;
};

struct PhoneConfig {
    Clock::Seconds start{};
    std::map<int, DriveConfig> drives;
    int screen_width = 132;
    int screen_height = 176;
    // Where screenshots the timeline asks for are written; none when empty.
    std::filesystem::path screenshot_dir;
    // What one callback (or main) may spend before it counts as a runaway
    // loop: one for each module instruction, and each service call's cost
    // (services.def).
    uint64_t callback_budget = 50'000'000;
    CpuEngine cpu = CpuEngine::kDynarmic;
    // Whether the idle CSM is there when the modules start. Without it the
    // CSM root names no idle CSM, FindCsm finds none and no message is
    // delivered: how a module that hooks it is seen to cope.
    bool idle_csm = true;
};

struct Module {
    std::string name;  // the ELF file's name without ".elf"
    unsigned slot = 0;
    ElfImage elf;
    PlacedImage image;
    bool released = false;
    uint64_t build = 0;  // what tells this build of its ELF file from another

    uint64_t callbacks = 0;     // calls into the module, main included
    // Calls and module instructions per entry point, by address: main,
    // each callback and handler the firmware calls, and each function
    // another module calls through a pointer (a hooked handler calling the
    // one it replaced). Each instruction counts in the entry it ran under
    // and no other, so the entries add up to the module's instructions and
    // calls; a function the module calls itself counts in its caller.
    struct EntryStats {
        uint64_t calls = 0;
        uint64_t instructions = 0;
    };
    std::map<uint32_t, EntryStats> entries;
    // "LightOn+0x10" for an address in the module's code, else "".
    std::string symbolize(uint32_t address) const { return elf.symbolize(address - image.base); }
    bool contains(uint32_t address) const { return address - image.base < image.size; }
};

// The run stopped on a fault of a module; the fault is also in the trace.
class ModuleFaultError : public std::runtime_error {
 public:
    ModuleFaultError(const std::string &message, Event event)
        : std::runtime_error(message), event(std::move(event)) {}
    Event event;
};

// A supervisor call as a service sees it.
class ServiceCall {
 public:
    ServiceCall(Cpu &cpu, uint32_t number, uint32_t pc, const Module *module)
        : cpu_(cpu), number_(number), pc_(pc), module_(module) {}
    uint32_t arg(unsigned index) { return cpu_.arg(index); }
    uint32_t number() const { return number_; }
    uint32_t pc() const { return pc_; }
    const Module *module() const { return module_; }
    std::string module_name() const { return module_ ? module_->name : "firmware"; }
    // The service moved this many bytes, as many as the module asked for:
    // they cost the runaway budget one unit for every kBytesPerBudgetUnit.
    void moved(uint64_t bytes);

 private:
    Cpu &cpu_;
    uint32_t number_;
    uint32_t pc_;
    const Module *module_;
};

class Phone {
 public:
    using Routine = std::function<uint64_t(ServiceCall &)>;

    explicit Phone(PhoneConfig config);
    ~Phone();
    Phone(const Phone &) = delete;
    Phone &operator=(const Phone &) = delete;

    // Loads a module file and calls its main once. Throws ElfError for a file
    // it refuses and ModuleFaultError when main faults.
    Module &load(const std::filesystem::path &elf);

    // Runs virtual time up to tick end. Throws ModuleFaultError when a module
    // faults; the phone is stopped from then on.
    void run_until(uint64_t end);
    void run_for(uint64_t ticks) { run_until(now() + ticks); }
    uint64_t now() const { return scheduler_.now(); }

    // Calls guest code (a callback or handler of owner) and returns its r0.
    // A fault stops the run: it is traced and rethrown as ModuleFaultError.
    uint32_t call_guest(uint32_t entry, std::initializer_list<uint32_t> args);

    // A firmware routine that guest code can call through a pointer.
    uint32_t add_routine(std::string name, Routine routine);

    // Releases a module's image: its code and data are unmapped, and any
    // later execution there faults naming the module.
    void release(Module &module);

    const Module *module_at(uint32_t address) const;
    Module *module_at(uint32_t address) {
        return const_cast<Module *>(static_cast<const Phone *>(this)->module_at(address));
    }
    Module *module_named(std::string_view name);
    uint64_t instructions(const Module &module) const { return cpu_->executed_in_slot(module.slot); }
    const std::vector<std::unique_ptr<Module>> &modules() const { return modules_; }

    // Stops the run with a fault of the module at fault.pc (or, when that is
    // no module's code, of the firmware): traces it and throws.
    // With the registers the fault left, the trace has the module frames
    // that led to it.
    [[noreturn]] void stop_on_fault(const CpuFault &fault, const std::optional<FaultRegisters> &registers = std::nullopt);

    // Records an observable effect.
    void record(std::string module, std::string kind, std::string text, std::vector<Field> fields = {});
    // Records what stands at the start of the next tick, before anything
    // due at it: where a run put back from a state goes on.
    void record_next(std::string module, std::string kind, std::string text, std::vector<Field> fields = {});
    // Records what the run found out of the phone's own doing (an
    // expectation decided): it is heard once, even by a phone that goes
    // back in time and does again what it did.
    void note(std::string module, std::string kind, std::string text, std::vector<Field> fields = {});

    const PhoneConfig &config() const { return config_; }
    Cpu &cpu() { return *cpu_; }
    const Cpu &cpu() const { return *cpu_; }
    GuestMemory &memory() { return cpu_->memory(); }
    const GuestMemory &memory() const { return cpu_->memory(); }
    Scheduler &scheduler() { return scheduler_; }
    Trace &trace() { return trace_; }
    const Clock &clock() const { return clock_; }
    Heap &heap() { return *heap_; }
    FileSystem &files() { return *files_; }
    Timers &timers() { return *timers_; }
    Devices &devices() { return *devices_; }
    Strings &strings() { return *strings_; }
    Idle &idle() { return *idle_; }
    Display &display() { return *display_; }
    Sound &sound() { return *sound_; }

    // The phone's whole state where no guest code runs (between two entries
    // of the scheduler): guest memory, the CPU's counts, the modules, the
    // firmware's services, the drives' files and what is scheduled.
    // Throws SnapshotError when guest code runs or something is scheduled
    // that no state can name (an entry of kNone).
    // With blobs, pages and files go there and held lists the keys this
    // state holds (for states kept in memory).
    std::string save_state(BlobStore *blobs = nullptr, std::vector<uint64_t> *held = nullptr) const;
    // The bytes a state keeps of the drives' files, all drives together: a
    // phone whose drives hold more cannot be saved.
    static constexpr uint64_t kLargestSavedDrives = uint64_t{256} << 20;
    // The largest state save_state makes: the guest's whole memory map, the
    // drives' files, and room for the rest of the firmware (the screen, the
    // prompts still sounding, what is scheduled), about 345 MiB. A month's
    // phone is a few megabytes.
    static constexpr uint64_t kLargestState =
        uint64_t{layout::kModuleSlot} * layout::kModuleSlots + layout::kHeapSize + layout::kFirmwareDataSize +
        layout::kFirmwareCodeSize + layout::kStackSize + kLargestSavedDrives + (uint64_t{64} << 20);
    // Puts a saved state back on this phone, made with the same config
    // (drive folders may be others) and nothing loaded, or on this very
    // phone later on. module_files are the ELF files to take each module's
    // code and symbols from, found by name; each must be the very build the
    // state was saved with. Entries of owners outside the phone (the
    // timeline, expectations) are handed to revive. Throws SnapshotError.
    using Reviver = std::function<void(const Scheduler::Saved &)>;
    void restore_state(std::string_view state, const std::vector<std::filesystem::path> &module_files,
                       const Reviver &revive, const BlobStore *blobs = nullptr);
    // Goes on on another CPU engine from here, where no guest code runs,
    // with the same memory and counts: how a run gets to a moment fast and
    // is then watched instruction by instruction.
    void switch_engine(CpuEngine engine);

    // Allocates firmware data (records the modules read) in guest memory.
    uint32_t firmware_data(uint32_t size);

    // Where the host's time goes, for benchmarks: in guest calls (emulation
    // and the services they reach), and in services alone. Off until
    // measure_host_time(): reading the clock around every service costs
    // time of its own.
    struct HostTime {
        bool enabled = false;
        double in_guest_calls = 0;  // seconds, outermost calls only
        double in_services = 0;
        double total = 0;           // the run's, set by whoever runs it
        uint64_t instructions = 0;  // module instructions in that time
    };
    void measure_host_time() { host_time_.enabled = true; }
    const HostTime &host_time() const { return host_time_; }

 private:
    void attach_cpu();
    void add_event(Event event, bool history);
    // The phone's own fields and its parts, each walked once in the order a
    // state holds them: the one list saving and restoring both follow.
    // Restoring, each module's code comes from module_files; what is left
    // to do once every part is back is returned.
    struct Walked {
        std::vector<Scheduler::Saved> entries;  // to be scheduled again
        uint64_t recorded = 0;                  // the trace's count
    };
    Walked walk_state(StateStream &s, const std::vector<std::filesystem::path> &module_files);
    void revive_entry(const Scheduler::Saved &entry, const Reviver &revive);
    void dispatch(uint32_t number, uint32_t pc);
    // Guest code went on in another module's code, at pc.
    void entered_module(uint32_t pc);
    // The module instructions run since the last call of it, to the entry
    // running.
    void attribute_instructions();

    PhoneConfig config_;
    std::unique_ptr<Cpu> cpu_;
    Scheduler scheduler_;
    Trace trace_;
    Clock clock_;
    std::vector<std::unique_ptr<Module>> modules_;
    std::vector<std::pair<std::string, Routine>> routines_;
    std::unique_ptr<Heap> heap_;
    std::unique_ptr<FileSystem> files_;
    std::unique_ptr<Timers> timers_;
    std::unique_ptr<Devices> devices_;
    std::unique_ptr<Strings> strings_;
    std::unique_ptr<Display> display_;
    std::unique_ptr<Idle> idle_;
    std::unique_ptr<Sound> sound_;
    uint32_t firmware_data_next_;
    std::optional<Event> stopped_;
    uint32_t running_entry_ = 0;  // of the outermost guest call
    // The entries running, innermost last: each guest call's, and above it
    // the functions of other modules it called through pointers.
    struct Frame {
        Module *module;
        uint32_t entry;
        bool guest_call;
    };
    std::vector<Frame> frames_;
    uint64_t attributed_ = 0;  // module instructions given to entries so far
    HostTime host_time_;
};

}  // namespace phone
