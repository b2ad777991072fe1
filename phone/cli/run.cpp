#include "run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "contact_sheet.h"
#include "day_chart.h"
#include "run_tools.h"
#include "firmware/display.h"
#include "firmware/files.h"
#include "firmware/heap.h"
#include "firmware/sound.h"
#include "report.h"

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
    std::ofstream mark(out / kOutputMark);
    mark << "made by phone run\n";
    if (!mark.flush()) {
        throw ScenarioError(fmt::format("{}: cannot be written: {}", (out / kOutputMark).string(), std::strerror(errno)));
    }
}

// Whether path lies inside folder; both as the file system resolves them.
bool LiesIn(const fs::path &path, const fs::path &folder) {
    const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// A path as the file system resolves it, so that "d0/./out", "d0/out/"
// and a path through a link compare equal to the folder they name.
fs::path Resolved(const fs::path &path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (resolved.filename().empty()) resolved = resolved.parent_path();
    return resolved;
}

// The run copies the drive folders and what it installs into the output
// folder, and replaces parts of that folder: if either lay inside the other,
// a drive would be copied into itself or the run would change the user's
// own files. Checked before the output folder is made.
void CheckOutputOverlap(const Scenario &scenario, const fs::path &out) {
    const fs::path folder = Resolved(out);
    std::vector<std::pair<fs::path, std::string>> sources;
    for (const auto &[number, drive] : scenario.drives) {
        if (drive.mode != DriveConfig::Mode::kAbsent && !drive.folder.empty()) {
            sources.emplace_back(drive.folder, fmt::format("drive \"{}\" folder", number));
        }
    }
    for (const auto &install : scenario.installs) sources.emplace_back(install.from, "install source");
    for (const auto &[source, what] : sources) {
        const fs::path resolved = Resolved(source);
        if (LiesIn(folder, resolved) || LiesIn(resolved, folder)) {
            throw ScenarioError(fmt::format("{}: output folder {} and {} {} overlap; the run would copy it into itself",
                                            scenario.file.string(), out.string(), what, source.string()));
        }
    }
}

// The place a path on a drive's working copy has, as the user knows it:
// "0:\DAze\x" for "0/DAze/x".
std::string GuestPath(const fs::path &relative) {
    std::string guest;
    for (const auto &part : relative) guest += guest.empty() ? part.string() + ":" : "\\" + part.string();
    return guest;
}

// An install puts files and folders where the drive, or an earlier install,
// may have the other kind: that is found here, from the scenario's own
// folders, so a run that cannot set its drives up is refused before its
// output folder is made.
void CheckInstalls(const Scenario &scenario) {
    enum class Kind { kNone, kFile, kFolder };
    std::map<fs::path, Kind> installed;  // from the working copies' root: "0/DAze/x"
    auto kind_at = [&](int number, const fs::path &relative) {
        const fs::path key = fs::path(std::to_string(number)) / relative;
        if (auto it = installed.find(key); it != installed.end()) return it->second;
        const fs::path &folder = scenario.drives.at(number).folder;
        std::error_code ec;
        if (folder.empty()) return Kind::kNone;
        const fs::file_status status = fs::status(folder / relative, ec);
        if (fs::is_directory(status)) return Kind::kFolder;
        return fs::exists(status) ? Kind::kFile : Kind::kNone;
    };
    for (const Install &install : scenario.installs) {
        auto put = [&](const fs::path &relative, Kind kind) {
            const Kind there = kind_at(install.drive, relative);
            if (there != Kind::kNone && there != kind) {
                throw ScenarioError(fmt::format(
                    "{}:{}: install of {} to {}: {}: a {} is there, not a {}", scenario.file.string(), install.line,
                    install.source, install.to, GuestPath(fs::path(std::to_string(install.drive)) / relative),
                    there == Kind::kFile ? "file" : "folder", kind == Kind::kFile ? "file" : "folder"));
            }
            installed[fs::path(std::to_string(install.drive)) / relative] = kind;
        };
        fs::path prefix;
        for (const auto &part : install.folder) put(prefix /= part, Kind::kFolder);
        std::error_code ec;
        if (fs::is_directory(install.from, ec)) {
            for (const auto &entry : fs::recursive_directory_iterator(install.from)) {
                put(install.folder / entry.path().lexically_relative(install.from),
                    entry.is_directory() ? Kind::kFolder : Kind::kFile);
            }
        } else {
            put(install.folder / (install.file_name.empty() ? install.from.filename() : fs::path(install.file_name)),
                Kind::kFile);
        }
    }
}

// A trace file the user names is checked before anything runs: it must not
// be a file the run reads or writes itself, a folder, or in a folder that
// is not there, or the run would end with no trace and damaged input.
void CheckTraceFile(const Scenario &scenario, const fs::path &out, const fs::path &jsonl) {
    auto fail = [&](const std::string &fault) { return ScenarioError(fmt::format("{}: {}", jsonl.string(), fault)); };
    std::error_code ec;
    const fs::file_status status = fs::status(jsonl, ec);
    if (fs::is_directory(status)) throw fail("is a folder, not a file for the trace");
    const fs::path trace = fs::weakly_canonical(fs::absolute(jsonl, ec), ec);
    const fs::path folder = fs::weakly_canonical(fs::absolute(out, ec), ec);
    // The output folder is made by the run, so a trace may go there.
    if (!fs::exists(status) && !fs::is_directory(trace.parent_path(), ec) && trace.parent_path() != folder) {
        throw fail(fmt::format("no folder {} to write the trace in", jsonl.parent_path().string()));
    }

    std::vector<std::pair<fs::path, std::string>> inputs = {{scenario.file, "the scenario file"}};
    for (const auto &module : scenario.modules) inputs.emplace_back(module, "a module the scenario loads");
    for (const auto &install : scenario.installs) inputs.emplace_back(install.from, "what the scenario installs");
    for (const auto &[number, drive] : scenario.drives) {
        if (!drive.folder.empty()) inputs.emplace_back(drive.folder, "a drive folder of the scenario");
    }
    for (const auto &[input, what] : inputs) {
        if (fs::exists(status) && fs::equivalent(jsonl, input, ec)) throw fail(fmt::format("is {}; the trace would overwrite it", what));
        if (fs::is_directory(input, ec) && LiesIn(trace, fs::weakly_canonical(input, ec))) {
            throw fail(fmt::format("lies in {} ({}); the trace would change it", input.string(), what));
        }
    }
    // Nor may it be one of the run's other outputs.
    for (const char *name : {"timeline.txt", "audio.wav", "audio.txt", "contact-sheet.png", "report.html", "day.png",
                             kOutputMark}) {
        if (trace == folder / name) throw fail(fmt::format("is the run's own {}", name));
    }
    for (const char *name : {"drives", "screenshots"}) {
        if (LiesIn(trace, folder / name)) throw fail(fmt::format("lies in the run's own {} folder, which the run replaces", name));
    }
}

// Remembers the first failed write to one of the run's text outputs, with
// the reason the system gave at that moment.
struct OutputFailure {
    fs::path file;
    std::string reason;

    void check(const std::ostream &stream, const fs::path &name) {
        if (stream.good() || !file.empty()) return;
        file = name;
        reason = errno ? std::strerror(errno) : "write failed";
    }
    void raise() const {
        if (!file.empty()) throw ScenarioError(fmt::format("{}: cannot be written: {}", file.string(), reason));
    }
};

// Why an install could not be put in place, with the working copy's
// folder left out of the path.
std::string InstallFault(const fs::filesystem_error &error, const fs::path &out) {
    const fs::path drives = out / "drives";
    const fs::path &where = error.path2().empty() ? error.path1() : error.path2();
    const fs::path relative = where.lexically_relative(drives);
    if (relative.empty() || *relative.begin() == "..") return error.code().message();
    return fmt::format("{}: {}", GuestPath(relative), error.code().message());
}

// Copies what the scenario installs into the drives' working copies; the
// files land before any module starts, and the timeline says what came.
// A file already on the drive by the same name is overwritten; a folder
// where a file goes, or a file where a folder goes, is refused with the
// install's line.
void InstallFiles(const Scenario &scenario, const fs::path &out, Phone &phone) {
    for (const Install &install : scenario.installs) {
        const fs::path folder = out / "drives" / std::to_string(install.drive) / install.folder;
        size_t files = 0;
        try {
            fs::create_directories(folder);
            if (fs::is_directory(install.from)) {
                fs::copy(install.from, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
                for (const auto &entry : fs::recursive_directory_iterator(install.from)) files += entry.is_regular_file();
            } else {
                const fs::path name = install.file_name.empty() ? install.from.filename() : fs::path(install.file_name);
                fs::copy_file(install.from, folder / name, fs::copy_options::overwrite_existing);
                files = 1;
            }
        } catch (const fs::filesystem_error &error) {
            // The working copy's path means nothing to the user: the guest
            // path does.
            throw ScenarioError(fmt::format("{}:{}: install of {} to {}: {}", scenario.file.string(), install.line,
                                            install.source, install.to, InstallFault(error, out)));
        }
        phone.record("phone", "install",
                     fmt::format("installed {} {} from {} to {}", files, files == 1 ? "file" : "files", install.source,
                                 install.to),
                     {{"from", install.source}, {"to", install.to}, {"files", static_cast<int64_t>(files)}});
    }
}

}  // namespace

int RunScenario(const Scenario &scenario, const RunOptions &options, std::ostream &out) {
    if (!options.jsonl.empty()) CheckTraceFile(scenario, options.out, options.jsonl);
    CheckOutputOverlap(scenario, options.out);
    CheckInstalls(scenario);
    PrepareOutput(scenario, options.out);

    // The run works on copies of the drives, so a scenario's own folders
    // stay as they were and every run starts from the same files.
    PhoneConfig config;
    config.start = scenario.start;
    config.screen_width = scenario.screen_width;
    config.screen_height = scenario.screen_height;
    config.cpu = options.cpu;
    if (RunTools::Wanted(options) && config.cpu != CpuEngine::kUnicorn) {
        config.cpu = CpuEngine::kUnicorn;
        std::clog << "phone run: --gdb, --coverage and --profile run the phone on the unicorn engine\n";
    }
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
    std::optional<RunTools> tools;
    if (RunTools::Wanted(options)) tools.emplace(options, phone, std::clog);

    const fs::path timeline_file = options.out / "timeline.txt";
    const fs::path jsonl_file = options.jsonl.empty() ? options.out / "trace.jsonl" : options.jsonl;
    std::ofstream timeline(timeline_file);
    if (!timeline) throw ScenarioError(fmt::format("{}: cannot be opened for writing: {}", timeline_file.string(), std::strerror(errno)));
    std::ofstream jsonl(jsonl_file);
    if (!jsonl) throw ScenarioError(fmt::format("{}: cannot be opened for writing: {}", jsonl_file.string(), std::strerror(errno)));
    OutputFailure failure;
    // What report.html and day.png show, gathered as the events go by.
    RunRecord record(scenario.duration, phone.clock());
    record.begin(phone);
    phone.trace().keep_events(false);
    // The screenshots for the contact sheet, gathered as they are taken:
    // the trace keeps no events in memory.
    std::vector<SheetEntry> sheet;
    phone.trace().set_listener([&](const Event &event) {
        record.add(event);
        if (event.kind == "screenshot") {
            const std::string file = event.string("file");
            sheet.push_back({config.screenshot_dir / file,
                             fmt::format("{} {}", phone.clock().time_of_day(event.tick).substr(0, 5),
                                         file.substr(0, file.size() - 4))});
        }
        const std::string line = TimelineLine(event, phone.clock());
        timeline << line << '\n';
        failure.check(timeline, timeline_file);
        if (options.print_timeline) out << line << '\n';
        jsonl << JsonLine(event, phone.clock()) << '\n';
        failure.check(jsonl, jsonl_file);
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
        record.read_settings(phone);
        for (; next < scenario.timeline.size(); ++next) {
            const auto &entry = scenario.timeline[next];
            phone.scheduler().schedule(entry.tick, [&phone, &entry] { entry.apply(phone); });
        }
        // In steps, so a person at a terminal sees how far the day has got;
        // the steps change nothing the modules can see.
        const bool show_progress = options.progress && isatty(STDERR_FILENO);
        constexpr int kSteps = 100;
        uint64_t hour = RunRecord::kHour;  // the modules' counts go to the report hour by hour
        for (int step = 1; step <= kSteps; ++step) {
            const uint64_t until = scenario.duration * step / kSteps;
            for (; hour <= until; hour += RunRecord::kHour) {
                phone.run_until(hour);
                record.count_hour(phone);
            }
            phone.run_until(until);
            // A disk that filled up stops the run here rather than at its end.
            failure.raise();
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
    const bool killed = tools && tools->killed();
    if (killed) status = kRunOk;  // the user ended it: no fault of a module
    if (tools) tools->run_ended(status);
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
    WriteContactSheet(sheet, options.out / "contact-sheet.png");

    std::string summary = fmt::format("\n{} at tick {}\n",
                                      killed                ? "Scenario stopped by the debugger"
                                      : status == kRunOk ? "Scenario ran to its end"
                                                         : "Scenario stopped on a module fault",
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
    record.finish(phone, summary);
    try {
        WriteReport(record, scenario.file, options.out);
        WriteDayChart(record, fmt::format("{}  {} to {}", scenario.file.stem().string(), phone.clock().iso(0).substr(0, 16),
                                          phone.clock().iso(phone.now()).substr(0, 16)),
                      options.out / "day.png");
    } catch (const std::runtime_error &error) {
        throw ScenarioError(error.what());
    }
    if (tools) tools->write(out);
    timeline.flush();
    failure.check(timeline, timeline_file);
    jsonl.flush();
    failure.check(jsonl, jsonl_file);
    failure.raise();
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

int RunCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    // Without a scenario: the built-in day.
    const bool named = !args.empty() && !args[0].starts_with('-');
    const fs::path file = named ? fs::path(args[0]) : ScenariosFolder() / "day.toml";
    RunOptions options;
    options.out = fs::path("out") / file.stem();
    for (size_t i = named ? 1 : 0; i < args.size(); ++i) {
        const std::string &flag = args[i];
        if (flag == "--out" && i + 1 < args.size()) options.out = args[++i];
        else if (flag == "--jsonl" && i + 1 < args.size()) options.jsonl = args[++i];
        else if (flag == "--quiet") options.print_timeline = false;
        else if (flag == "--cpu" && i + 1 < args.size()) {
            const std::optional<CpuEngine> engine = ParseCpuEngine(args[++i]);
            if (!engine) {
                err << "phone run: --cpu " << args[i] << ": no such engine (dynarmic, unicorn)\n";
                return kRunBadInput;
            }
            options.cpu = *engine;
        } else if (flag == "--gdb" && i + 1 < args.size()) {
            const std::string &port = args[++i];
            unsigned value = 0;
            const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
            if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
                err << "phone run: --gdb " << port << ": not a port number (0 to 65535; 0: any free port)\n";
                return kRunBadInput;
            }
            options.gdb_port = static_cast<uint16_t>(value);
        } else if (flag == "--coverage" && i + 1 < args.size()) options.coverage = args[++i];
        else if (flag == "--profile") options.profile = true;
        else {
            err << "usage: phone run [SCENARIO] [--out DIR] [--jsonl FILE] [--quiet] [--cpu dynarmic|unicorn]"
                   " [--gdb PORT] [--coverage DIR] [--profile]\n";
            return kRunBadInput;
        }
    }
    int status;
    try {
        status = RunScenario(ReadScenario(file), options, out);
    } catch (const ElfError &error) {
        err << error.what() << '\n';
        return kRunBadInput;
    } catch (const ScenarioError &error) {
        err << error.what() << '\n';
        return kRunBadInput;
    } catch (const std::exception &error) {
        err << file.string() << ": " << error.what() << '\n';
        return kRunBadInput;
    }
    // The timeline printed is output too: one that never arrived is an error.
    if (!out.flush()) {
        err << "phone run: standard output cannot be written\n";
        return kRunBadInput;
    }
    return status;
}

}  // namespace phone
