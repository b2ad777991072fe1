#include "run.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "contact_sheet.h"
#include "firmware/display.h"
#include "firmware/files.h"
#include "firmware/heap.h"
#include "firmware/sound.h"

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
        fs::remove_all(out / "screenshots", ec);
    }
    fs::create_directories(out, ec);
    if (ec) throw ScenarioError(fmt::format("{}: cannot create {}: {}", scenario.file.string(), out.string(), ec.message()));
    std::ofstream(out / kOutputMark) << "made by phone run\n";
}

// Copies what the scenario installs into the drives' working copies; the
// files land before any module starts, and the timeline says what came.
void InstallFiles(const Scenario &scenario, const fs::path &out, Phone &phone) {
    for (const Install &install : scenario.installs) {
        const fs::path folder = out / "drives" / std::to_string(install.drive) / install.folder;
        fs::create_directories(folder);
        size_t files = 0;
        if (fs::is_directory(install.from)) {
            fs::copy(install.from, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            for (const auto &entry : fs::recursive_directory_iterator(install.from)) files += entry.is_regular_file();
        } else {
            const fs::path name = install.file_name.empty() ? install.from.filename() : fs::path(install.file_name);
            fs::copy_file(install.from, folder / name, fs::copy_options::overwrite_existing);
            files = 1;
        }
        phone.record("phone", "install",
                     fmt::format("installed {} {} from {} to {}", files, files == 1 ? "file" : "files", install.source,
                                 install.to),
                     {{"from", install.source}, {"to", install.to}, {"files", static_cast<int64_t>(files)}});
    }
}

}  // namespace

int RunScenario(const Scenario &scenario, const RunOptions &options, std::ostream &out) {
    PrepareOutput(scenario, options.out);

    // The run works on copies of the drives, so a scenario's own folders
    // stay as they were and every run starts from the same files.
    PhoneConfig config;
    config.start = scenario.start;
    config.screen_width = scenario.screen_width;
    config.screen_height = scenario.screen_height;
    config.cpu = options.cpu;
    config.screenshot_dir = options.out / "screenshots";
    fs::create_directories(config.screenshot_dir);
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
    if (options.host_time) phone.host_time.enabled = true;
    for (uint32_t size : scenario.failing_allocation_sizes) phone.heap().fail_size(size);
    for (const auto &[path, bytes] : scenario.write_limits) phone.files().limit_writes(path, bytes);

    std::ofstream timeline(options.out / "timeline.txt");
    std::ofstream jsonl(options.jsonl.empty() ? options.out / "trace.jsonl" : options.jsonl);
    phone.trace().keep_events(false);
    phone.trace().set_listener([&](const Event &event) {
        const std::string line = TimelineLine(event, phone.clock());
        timeline << line << '\n';
        if (options.print_timeline) out << line << '\n';
        if (jsonl.is_open()) jsonl << JsonLine(event, phone.clock()) << '\n';
    });

    for (const std::string &warning : scenario.warnings) {
        std::cerr << warning << '\n';
        phone.record("phone", "warning", warning, {});
    }
    InstallFiles(scenario, options.out, phone);
    // The day's spoken track: every prompt the phone played (audio.txt says
    // where each one starts).
    phone.sound().write_track(options.out / "audio.wav", options.out / "audio.txt");

    const auto wall_start = std::chrono::steady_clock::now();
    int status = kRunOk;
    try {
        // What the timeline sets at the start holds before any module starts.
        size_t next = 0;
        for (; next < scenario.timeline.size() && scenario.timeline[next].tick == 0; ++next) {
            scenario.timeline[next].apply(phone);
        }
        phone.cpu().prepare(static_cast<unsigned>(scenario.modules.size()));
        for (const auto &module : scenario.modules) phone.load(module);
        for (; next < scenario.timeline.size(); ++next) {
            const auto &entry = scenario.timeline[next];
            phone.scheduler().schedule(entry.tick, [&phone, &entry] { entry.apply(phone); });
        }
        // In steps, so a person at a terminal sees how far the day has got;
        // the steps change nothing the modules can see.
        const bool show_progress = options.progress && isatty(STDERR_FILENO);
        constexpr int kSteps = 100;
        for (int step = 1; step <= kSteps; ++step) {
            phone.run_until(scenario.duration * step / kSteps);
            if (show_progress) {
                std::clog << fmt::format("\r[{:<50}] {:3}%  {}", std::string(step / 2, '#'), step,
                                         phone.clock().time_of_day(phone.now()).substr(0, 5))
                          << std::flush;
            }
        }
        if (show_progress) std::clog << '\n';
    } catch (const ModuleFaultError &) {
        status = kRunModuleFault;  // already in the trace
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (options.host_time) {
        *options.host_time = phone.host_time;
        options.host_time->total = wall;
        options.host_time->instructions = phone.cpu().executed();
    }
    phone.sound().finish_track();

    // The screen as the run left it, after a fault too: it shows what the
    // modules had drawn when they stopped.
    phone.display().screenshot(config.screenshot_dir / kEndScreenshotName);
    phone.record("phone", "screenshot", fmt::format("screenshot {}", kEndScreenshotName),
                 {{"file", std::string(kEndScreenshotName)}});

    // One picture of the day: every screenshot, captioned with its time.
    std::vector<SheetEntry> sheet;
    for (const Event &event : phone.trace().of_kind("screenshot")) {
        const std::string file = event.string("file");
        sheet.push_back({config.screenshot_dir / file,
                         fmt::format("{} {}", phone.clock().time_of_day(event.tick).substr(0, 5),
                                     file.substr(0, file.size() - 4))});
    }
    WriteContactSheet(sheet, options.out / "contact-sheet.png");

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
    if (options.report_wall_time) {
        std::clog << fmt::format("{:.0f} simulated seconds in {:.2f} s of wall time ({:.0f} simulated seconds per second)\n",
                                 phone.now() / double(kTicksPerSecond), wall,
                                 phone.now() / double(kTicksPerSecond) / std::max(wall, 1e-9));
    }
    return status;
}

}  // namespace phone
