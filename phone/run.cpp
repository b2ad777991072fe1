#include "run.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "firmware/files.h"
#include "firmware/heap.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// Marks a folder as the phone's own output, so a later run may replace it.
constexpr const char *kOutputMark = ".phone-output";

void PrepareOutput(const Scenario &scenario, const fs::path &out) {
    std::error_code ec;
    if (fs::exists(out, ec)) {
        if (!fs::is_directory(out, ec)) {
            throw ScenarioError(fmt::format("{}: output folder {} is a file", scenario.file.string(), out.string()));
        }
        if (!fs::is_empty(out, ec) && !fs::exists(out / kOutputMark, ec)) {
            throw ScenarioError(fmt::format("{}: output folder {} holds files of something else; not replacing them",
                                            scenario.file.string(), out.string()));
        }
        fs::remove_all(out / "drives", ec);
    }
    fs::create_directories(out, ec);
    if (ec) throw ScenarioError(fmt::format("{}: cannot create {}: {}", scenario.file.string(), out.string(), ec.message()));
    std::ofstream(out / kOutputMark) << "made by phone run\n";
}

}  // namespace

int RunScenario(const Scenario &scenario, const RunOptions &options, std::ostream &out) {
    PrepareOutput(scenario, options.out);

    // The run works on copies of the drives, so a scenario's own folders
    // stay as they were and every run starts from the same files.
    PhoneConfig config;
    config.start = scenario.start;
    for (const auto &[number, drive] : scenario.drives) {
        DriveConfig working = drive;
        if (drive.mode != DriveConfig::Mode::kAbsent) {
            working.folder = options.out / "drives" / std::to_string(number);
            fs::create_directories(working.folder);
            if (!drive.folder.empty()) {
                fs::copy(drive.folder, working.folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            }
        }
        config.drives[number] = working;
    }

    Phone phone(config);
    for (uint32_t size : scenario.failing_allocation_sizes) phone.heap().fail_size(size);
    for (const auto &[path, bytes] : scenario.write_limits) phone.files().limit_writes(path, bytes);

    std::ofstream timeline(options.out / "timeline.txt");
    std::ofstream jsonl;
    if (!options.jsonl.empty()) jsonl.open(options.jsonl);
    phone.trace().set_listener([&](const Event &event) {
        const std::string line = TimelineLine(event, phone.clock());
        timeline << line << '\n';
        if (options.print_timeline) out << line << '\n';
        if (jsonl.is_open()) jsonl << JsonLine(event, phone.clock()) << '\n';
    });

    const auto wall_start = std::chrono::steady_clock::now();
    int status = kRunOk;
    try {
        // What the timeline sets at the start holds before any module starts.
        size_t next = 0;
        for (; next < scenario.timeline.size() && scenario.timeline[next].tick == 0; ++next) {
            scenario.timeline[next].apply(phone);
        }
        for (const auto &module : scenario.modules) phone.load(module);
        for (; next < scenario.timeline.size(); ++next) {
            const auto &entry = scenario.timeline[next];
            phone.scheduler().schedule(entry.tick, [&phone, &entry] { entry.apply(phone); });
        }
        phone.run_until(scenario.duration);
    } catch (const ModuleFaultError &) {
        status = kRunModuleFault;  // already in the trace
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

    std::string summary = fmt::format("\n{} at tick {}\n",
                                      status == kRunOk ? "Scenario ran to its end" : "Scenario stopped on a module fault",
                                      phone.now());
    summary += fmt::format("{:<10} {:>14} {:>10}\n", "module", "instructions", "callbacks");
    for (const auto &module : phone.modules()) {
        summary += fmt::format("{:<10} {:>14} {:>10}\n", module->name, phone.instructions(*module), module->callbacks);
        for (const auto &[entry, stats] : module->entries) {
            std::string name = module->symbolize(entry);
            if (name.empty()) name = fmt::format("0x{:08x}", entry);
            summary += fmt::format("  {:<24} {:>8} calls, {:>8.1f} instructions per call\n", name, stats.calls,
                                   double(stats.instructions) / double(stats.calls));
        }
    }
    out << summary;
    timeline << summary;
    // The wall clock goes to the console only: the run's own output is the
    // same on every machine.
    out.flush();
    std::clog << fmt::format("{:.0f} simulated seconds in {:.2f} s of wall time ({:.0f} simulated seconds per second)\n",
                             phone.now() / double(kTicksPerSecond), wall,
                             phone.now() / double(kTicksPerSecond) / std::max(wall, 1e-9));
    return status;
}

}  // namespace phone
