#include "run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "command_line.h"
#include "contact_sheet.h"
#include "expect.h"
#include "progress.h"
#include "run_tools.h"
#include "summary.h"
#include "firmware/devices.h"
#include "firmware/files.h"
#include "firmware/heap.h"
#include "report.h"
#include "host_file.h"
#include "run_events.h"
#include "run_outputs.h"
#include "timeline_effects.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// Marks a folder as the phone's own output, so a later run may replace it.
constexpr const char *kOutputMark = ".phone-output";

// The files every run writes into its output folder, and the folders it
// replaces.
constexpr const char *kRunFiles[] = {"timeline.txt", "audio.wav", "audio.txt", "contact-sheet.png", "report.html",
                                     "day.png"};
constexpr const char *kRunFolders[] = {"drives", "screenshots"};

// The mark also says how far the run got: "running" until it ends, then
// how it ended, so a folder a run left early says so. It lists what the run
// put in the folder (one "output: NAME" line for each entry of the folder
// itself), which the next run into the folder removes first.
void MarkOutput(const fs::path &out, const std::string &state, const std::set<std::string> &outputs) {
    std::ofstream mark(out / kOutputMark);
    mark << "made by phone run\nstate: " << state << '\n';
    for (const std::string &name : outputs) mark << "output: " << name << '\n';
    if (!mark.flush()) {
        throw ScenarioError(fmt::format("{}: cannot be written: {}", (out / kOutputMark).string(), std::strerror(errno)));
    }
}

// What an earlier run's mark lists as its own, and what any run writes
// (a mark written before the list was kept lists nothing). Only names of
// the folder's own entries count: nothing outside it is ever removed.
std::set<std::string> EarlierOutputs(const fs::path &out) {
    std::set<std::string> outputs(std::begin(kRunFiles), std::end(kRunFiles));
    outputs.insert(std::begin(kRunFolders), std::end(kRunFolders));
    outputs.insert("trace.jsonl");
    outputs.insert(kFoldedStacksName);
    std::ifstream mark(out / kOutputMark);
    constexpr std::string_view kPrefix = "output: ";
    for (std::string line; std::getline(mark, line);) {
        if (line.rfind(kPrefix, 0) != 0) continue;
        const std::string name = line.substr(kPrefix.size());
        if (!name.empty() && name != "." && name != ".." && name != kOutputMark && name.find('/') == std::string::npos) {
            outputs.insert(name);
        }
    }
    return outputs;
}

// The folder's entries by name, but for the mark.
std::set<std::string> Entries(const fs::path &out) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(out, ec)) names.insert(entry.path().filename().string());
    names.erase(kOutputMark);
    return names;
}

// Whether path lies inside folder; both as the file system resolves them.
bool LiesIn(const fs::path &path, const fs::path &folder) {
    const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// The run copies the drive folders and what it installs into the output
// folder, and replaces parts of that folder: if either lay inside the other,
// a drive would be copied into itself or the run would change the user's
// own files. Checked before the output folder is made.
void CheckOutputOverlap(const Scenario &scenario, const fs::path &out) {
    const fs::path folder = ResolvedPath(out);
    std::vector<std::pair<fs::path, std::string>> sources;
    for (const auto &[number, drive] : scenario.drives) {
        if (drive.mode != DriveConfig::Mode::kAbsent && !drive.folder.empty()) {
            sources.emplace_back(drive.folder, fmt::format("drive \"{}\" folder", number));
        }
    }
    for (const auto &install : scenario.installs) sources.emplace_back(install.from, "install source");
    for (const auto &[source, what] : sources) {
        const fs::path resolved = ResolvedPath(source);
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

// A file the user names for the trace or the summary is checked before
// anything runs: it must not be a file the run reads or writes itself, a
// folder, or in a folder that is not there, or the run would end with no
// trace and damaged input.
void CheckOutputFile(const Scenario &scenario, const fs::path &out, const fs::path &jsonl, std::string_view output) {
    auto fail = [&](const std::string &fault) { return ScenarioError(fmt::format("{}: {}", jsonl.string(), fault)); };
    std::error_code ec;
    const fs::file_status status = fs::status(jsonl, ec);
    if (fs::is_directory(status)) throw fail(fmt::format("is a folder, not a file for the {}", output));
    const fs::path trace = fs::weakly_canonical(fs::absolute(jsonl, ec), ec);
    const fs::path folder = fs::weakly_canonical(fs::absolute(out, ec), ec);
    // The output folder is made by the run, so a trace may go there.
    if (!fs::exists(status) && !fs::is_directory(trace.parent_path(), ec) && trace.parent_path() != folder) {
        throw fail(fmt::format("no folder {} to write the {} in", jsonl.parent_path().string(), output));
    }

    std::vector<std::pair<fs::path, std::string>> inputs = {{scenario.file, "the scenario file"}};
    for (const auto &module : scenario.modules) inputs.emplace_back(module, "a module the scenario loads");
    for (const auto &install : scenario.installs) inputs.emplace_back(install.from, "what the scenario installs");
    for (const auto &[number, drive] : scenario.drives) {
        if (!drive.folder.empty()) inputs.emplace_back(drive.folder, "a drive folder of the scenario");
    }
    for (const auto &[input, what] : inputs) {
        if (fs::exists(status) && fs::equivalent(jsonl, input, ec)) throw fail(fmt::format("is {}; it would be overwritten", what));
        if (fs::is_directory(input, ec) && LiesIn(trace, fs::weakly_canonical(input, ec))) {
            throw fail(fmt::format("lies in {} ({}); it would be changed", input.string(), what));
        }
    }
    // Nor may it be one of the run's other outputs.
    for (const char *name : kRunFiles) {
        if (trace == folder / name) throw fail(fmt::format("is the run's own {}", name));
    }
    if (trace == folder / kOutputMark) throw fail(fmt::format("is the run's own {}", kOutputMark));
    for (const char *name : kRunFolders) {
        if (LiesIn(trace, folder / name)) throw fail(fmt::format("lies in the run's own {} folder, which the run replaces", name));
    }
}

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

// The signal that asked the runs to stop (an interrupt at the terminal, a
// termination, a hang-up), or 0.
std::atomic<int> stop_signal{0};

extern "C" void AskToStop(int signal) { stop_signal = signal; }

// The handlers the process had before the first StopOnSignals, and how
// many live; under the lock, so runs on several threads install them once.
struct SignalWatch {
    std::mutex mutex;
    int watchers = 0;
    struct sigaction old_int {};
    struct sigaction old_term {};
    struct sigaction old_hup {};
};

SignalWatch &Watch() {
    static SignalWatch watch;
    return watch;
}

}  // namespace

StopOnSignals::StopOnSignals() {
    SignalWatch &watch = Watch();
    std::lock_guard lock(watch.mutex);
    if (watch.watchers++ > 0) return;
    stop_signal = 0;
    struct sigaction action {};
    action.sa_handler = AskToStop;
    // Restarted, so a copy under way (an install) is not cut short: the run
    // looks at the signal at its next step.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &watch.old_int);
    sigaction(SIGTERM, &action, &watch.old_term);
    sigaction(SIGHUP, &action, &watch.old_hup);
}

StopOnSignals::~StopOnSignals() {
    SignalWatch &watch = Watch();
    std::lock_guard lock(watch.mutex);
    if (--watch.watchers > 0) return;
    sigaction(SIGINT, &watch.old_int, nullptr);
    sigaction(SIGTERM, &watch.old_term, nullptr);
    sigaction(SIGHUP, &watch.old_hup, nullptr);
}

int StopSignal() { return stop_signal; }

namespace {

// Why a folder could not be made where path names one, or nothing: the
// nearest folder that is there must be a folder the run may write in.
std::optional<std::string> CannotMake(const fs::path &path) {
    std::error_code ec;
    fs::path there = fs::absolute(path, ec);
    while (!fs::exists(fs::symlink_status(there, ec)) && there.has_relative_path()) there = there.parent_path();
    if (!fs::is_directory(there, ec)) return fmt::format("{} is a file", there.string());
    if (there != fs::absolute(path, ec) && access(there.c_str(), W_OK | X_OK) != 0) {
        return fmt::format("{}: {}", there.string(), std::strerror(errno));
    }
    return std::nullopt;
}

// The output folder may be new, empty, or one an earlier run made; the
// previous run's outputs are removed only once every option is found good.
void CheckOutputFolder(const Scenario &scenario, const fs::path &out) {
    std::error_code ec;
    if (fs::exists(out, ec)) {
        if (!fs::is_directory(out, ec)) {
            throw ScenarioError(fmt::format("{}: output folder {} is a file", scenario.file.string(), out.string()));
        }
        if (!fs::is_empty(out, ec) && !fs::exists(out / kOutputMark, ec)) {
            throw ScenarioError(fmt::format("{}: output folder {} holds files of something else; not replacing them",
                                            scenario.file.string(), out.string()));
        }
    } else if (const auto fault = CannotMake(out)) {
        throw ScenarioError(fmt::format("{}: cannot create {}: {}", scenario.file.string(), out.string(), *fault));
    }
}

// The coverage folder is made when the run ends: one that cannot be is
// found now, not after the day has run.
void CheckCoverage(const fs::path &coverage) {
    std::error_code ec;
    if (fs::exists(coverage, ec) && !fs::is_directory(coverage, ec)) {
        throw ScenarioError(fmt::format("--coverage {}: is a file, not a folder", coverage.string()));
    }
    if (const auto fault = CannotMake(coverage)) {
        throw ScenarioError(fmt::format("--coverage {}: cannot be made: {}", coverage.string(), *fault));
    }
}

// The entries of the output folder this run writes, as far as the options
// tell: a trace, summary or coverage folder named inside it among them.
std::set<std::string> PlannedOutputs(const RunOptions &options) {
    std::set<std::string> names(std::begin(kRunFiles), std::end(kRunFiles));
    names.insert(std::begin(kRunFolders), std::end(kRunFolders));
    if (options.profile) names.insert(kFoldedStacksName);
    const fs::path folder = ResolvedPath(options.out);
    const fs::path trace = options.jsonl.empty() ? options.out / "trace.jsonl" : options.jsonl;
    for (const fs::path &path : {trace, options.summary_json, options.coverage}) {
        if (path.empty() || path == "-") continue;
        const fs::path relative = ResolvedPath(path).lexically_relative(folder);
        if (relative.empty() || relative == "." || *relative.begin() == "..") continue;
        names.insert(relative.begin()->string());
    }
    return names;
}

// Empties the output folder of what the previous run put there, leaving
// anything else, and marks it as this run's; returns what was left.
std::set<std::string> PrepareOutput(const Scenario &scenario, const RunOptions &options) {
    const fs::path &out = options.out;
    std::error_code ec;
    if (fs::exists(out / kOutputMark, ec)) {
        for (const std::string &name : EarlierOutputs(out)) fs::remove_all(out / name, ec);
    }
    fs::create_directories(out, ec);
    if (ec) throw ScenarioError(fmt::format("{}: cannot create {}: {}", scenario.file.string(), out.string(), ec.message()));
    MarkOutput(out, "unfinished: the run is going on, was killed, or could not write its outputs",
               PlannedOutputs(options));
    return Entries(out);
}

// Every module the scenario loads is read and checked before the output
// folder is made, so a refused ELF file leaves nothing behind.
void CheckModules(const Scenario &scenario) {
    if (scenario.modules.size() > layout::kModuleSlots) {
        throw ScenarioError(fmt::format("{}: {} modules; the phone has room for {}", scenario.file.string(),
                                        scenario.modules.size(), layout::kModuleSlots));
    }
    for (const auto &module : scenario.modules) ReadElf(module);
}

}  // namespace

void AddRunOptions(CLI::App &app, RunOptions &o) {
    app.add_option("SCENARIO", o.scenario, "a scenario file (the built-in day when none)")->type_name("");
    app.add_option("-o,--out", o.out, "the output folder (out/NAME, after the scenario file)")->type_name("DIR");
    app.add_option("--jsonl", o.jsonl, "the trace file (OUT/trace.jsonl); - for standard output")->type_name("FILE");
    app.add_option("--summary-json", o.summary_json, "the summary as JSON; - for standard output")->type_name("FILE");
    app.add_flag_callback("-q,--quiet", [&o] { o.print_timeline = o.progress = false; },
                          "no timeline and no progress bar; a module's fault is still printed");
    app.add_option_function<std::string>("--cpu", [&o](const std::string &name) { o.cpu = *ParseCpuEngine(name); },
                                         "the CPU engine: dynarmic (the default) or unicorn")
        ->transform(OneOf({"dynarmic", "unicorn"}))->type_name("ENGINE");
    app.add_option("--scale", o.scale,
                   fmt::format("pixels per screen pixel in screenshots and the contact sheet, 1 (the default) to {}",
                               kLargestScale))
        ->check(CLI::Range(1, kLargestScale).description(""))->type_name("N");
    // The module developer's tools; any of them runs on the unicorn engine.
    app.add_option_function<uint16_t>("--gdb", [&o](uint16_t port) { o.gdb_port = port; },
                                      "serve GDB's remote protocol on 127.0.0.1:PORT (0: any free port), stopped "
                                      "before the first module's main")
        ->type_name("PORT");
    app.add_option("--coverage", o.coverage, "an lcov tracefile per module into DIR")->type_name("DIR");
    app.add_flag("--profile", o.profile,
                 "print where each module's instructions went; folded stacks into OUT/profile.folded");
    app.add_flag("--update-golden", o.update_golden,
                 "a screen expectation that differs, or whose golden picture is missing, writes it from the run");
}

namespace {

// Everything a run is refused for is found before its output folder is made.
void CheckRun(const Scenario &scenario, const RunOptions &options) {
    if (!options.jsonl.empty() && options.jsonl != "-") CheckOutputFile(scenario, options.out, options.jsonl, "trace");
    if (!options.summary_json.empty() && options.summary_json != "-") {
        CheckOutputFile(scenario, options.out, options.summary_json, "summary");
    }
    if (!options.coverage.empty()) CheckCoverage(options.coverage);
    CheckOutputOverlap(scenario, options.out);
    CheckOutputFolder(scenario, options.out);
    CheckInstalls(scenario);
    CheckModules(scenario);
    CheckGoldens(scenario, options.update_golden);
    try {
        LoadCpuEngines();
    } catch (const std::runtime_error &error) {
        throw ScenarioError(error.what());
    }
}

// The GDB server's port, had before the output folder is touched.
std::optional<GdbListener> ListenForGdb(const RunOptions &options) {
    std::optional<GdbListener> listener;
    if (!options.gdb_port) return listener;
    try {
        listener.emplace(*options.gdb_port);
    } catch (const std::runtime_error &error) {
        throw ScenarioError(error.what());
    }
    return listener;
}

// The run works on copies of the drives, so a scenario's own folders stay
// as they were and every run starts from the same files.
PhoneConfig MakeConfig(const Scenario &scenario, const RunOptions &options, std::ostream &err) {
    PhoneConfig config;
    config.start = scenario.start;
    config.screen_width = scenario.screen_width;
    config.screen_height = scenario.screen_height;
    config.cpu = options.cpu;
    if (RunTools::Wanted(options) && config.cpu != CpuEngine::kUnicorn) {
        config.cpu = CpuEngine::kUnicorn;
        err << "phone run: --gdb, --coverage and --profile run the phone on the unicorn engine\n";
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
    return config;
}

// The outputs, in the order they are written at the end.
RunOutputs MakeOutputs(const Scenario &scenario, const RunOptions &options, Phone &phone, Console &console,
                       RunTools *tools) {
    // Standard output that carries JSON carries nothing else.
    ConsoleUse use;
    use.jsonl = options.jsonl == "-";
    use.summary_json = options.summary_json == "-";
    use.text = !use.jsonl && !use.summary_json;
    use.timeline = options.print_timeline;
    const fs::path &out = options.out;
    RunOutputs outputs;
    // The day's spoken track: every prompt the phone played (audio.txt says
    // where each one starts).
    outputs.add(AudioOutput(phone.sound(), out / "audio.wav", out / "audio.txt"));
    outputs.add(ScreenshotsOutput(out / "screenshots", options.scale, out / "contact-sheet.png", phone.clock()));
    outputs.add(TimelineOutput(out / "timeline.txt", phone.clock(), console, use));
    outputs.add(ReportOutput(phone.clock(), out));
    if (tools) outputs.add(ToolsOutput(*tools, console.stream()));
    outputs.add(JsonlOutput(options.jsonl.empty() ? out / "trace.jsonl" : options.jsonl, phone.clock(), console, use));
    if (!options.summary_json.empty()) {
        outputs.add(SummaryJsonOutput(options.summary_json, scenario.file.string(), phone.clock(), console, use));
    }
    return outputs;
}

// What holds before the first module starts: the run and the devices as
// they start, the warnings, the installs, and the timeline's events at 0.
void StartRun(const Scenario &scenario, const RunOptions &options, Phone &phone, std::ostream &err) {
    RecordRun(phone, scenario);
    phone.devices().record_state();
    phone.devices().start_load_samples(RunRecord::LoadStep(scenario.duration));
    for (const std::string &warning : scenario.warnings) {
        err << warning << '\n';
        phone.record("phone", "warning", warning, {});
    }
    InstallFiles(scenario, options.out, phone);
}

// What the scenario puts on a drive before the first module starts (its
// folder's files, its installs, the files its events at 0 write) is there
// from the start: the free space it names is what is left.
void SetFreeSpace(Phone &phone) {
    for (const auto &[number, drive] : phone.config().drives) {
        if (drive.mode != DriveConfig::Mode::kAbsent) phone.files().set_free_space(number, drive.free_bytes);
    }
}

// How far the timeline was played.
struct Played {
    int status = kRunOk;  // the exit code
    RunEnd end;
    std::optional<uint64_t> counted;  // the tick of the last hour's counts
};

// Loads the modules and plays the timeline to the scenario's end, or until
// a module faults or the run is stopped.
Played PlayTimeline(const Scenario &scenario, Phone &phone, RunOutputs &outputs, ExpectationCheck &check,
                    const Console &console, ProgressBar &bar) {
    Played played;
    try {
        size_t next = 0;
        for (; next < scenario.timeline.size() && scenario.timeline[next].tick == 0; ++next) {
            scenario.timeline[next].apply(phone);
        }
        SetFreeSpace(phone);
        phone.cpu().prepare(static_cast<unsigned>(scenario.modules.size()));
        for (const auto &module : scenario.modules) phone.load(module);
        RecordSettings(phone);
        for (; next < scenario.timeline.size(); ++next) {
            const auto &entry = scenario.timeline[next];
            phone.scheduler().schedule(entry.tick, [&phone, &entry] { entry.apply(phone); });
        }
        check.schedule();
        // In steps, so a person at a terminal sees how far the day has got
        // and a run asked to stop stops soon; the steps change nothing the
        // modules can see.
        constexpr int kSteps = 100;
        uint64_t hour = RunRecord::kHour;  // the modules' counts go to the trace hour by hour
        for (int step = 1; step <= kSteps; ++step) {
            if (stop_signal || console.closed()) {
                played.end = {RunEnd::How::kStopped, stop_signal ? "interrupted" : "standard output was closed"};
                played.status = kRunStoppedBySignal + (stop_signal ? stop_signal.load() : SIGPIPE);
                return played;
            }
            const uint64_t until = scenario.duration * step / kSteps;
            for (; hour <= until; hour += RunRecord::kHour) {
                phone.run_until(hour);
                RecordCounts(phone);
                played.counted = hour;
            }
            phone.run_until(until);
            outputs.raise();
            bar.update(step, phone.clock().time_of_day(phone.now()).substr(0, 5));
        }
    } catch (const ModuleFaultError &) {
        played.end.how = RunEnd::How::kFault;
        played.status = kRunModuleFault;  // already in the trace
    }
    return played;
}

// The screen as the run left it, after a fault too: it shows what the
// modules had drawn when they stopped. Then what the report and the
// summary need to be made from the trace alone.
void EndRun(Phone &phone, RunOutputs &outputs, ExpectationCheck &check, const Played &played) {
    TakeScreenshot(phone, std::string(kEndScreenshotName));
    outputs.release_fault();
    check.finish();
    phone.devices().finish_load();
    // The last hour's counts, unless they were taken just now.
    if (!played.counted || phone.now() > *played.counted) RecordCounts(phone);
    RecordEnd(phone, played.end);
}

}  // namespace

int RunScenario(const Scenario &scenario, const RunOptions &options, std::ostream &out, std::ostream &err) {
    CheckRun(scenario, options);
    std::optional<GdbListener> listener = ListenForGdb(options);
    const std::set<std::string> kept = PrepareOutput(scenario, options);
    // From the folder's first line on, a signal stops the run at its next
    // step and leaves the folder whole.
    const StopOnSignals stop_on_signals;
    Phone phone(MakeConfig(scenario, options, err));
    if (options.host_time) phone.measure_host_time();
    for (uint32_t size : scenario.failing_allocation_sizes) phone.heap().fail_size(size);
    for (const auto &[path, bytes] : scenario.write_limits) phone.files().limit_writes(path, bytes);
    std::optional<RunTools> tools;
    if (RunTools::Wanted(options)) {
        tools.emplace(options, phone, std::move(listener), err, [] { return stop_signal.load(); });
    }
    ProgressBar bar(STDERR_FILENO, options.progress);
    Console console(out, err, bar);
    RunOutputs outputs = MakeOutputs(scenario, options, phone, console, tools ? &*tools : nullptr);
    ExpectationCheck check(scenario, phone, options.out, options.update_golden);
    outputs.add(check.listener());
    phone.trace().keep_events(false);
    outputs.listen(phone.trace());
    StartRun(scenario, options, phone, err);

    const auto wall_start = std::chrono::steady_clock::now();
    Played played = PlayTimeline(scenario, phone, outputs, check, console, bar);
    if (tools && tools->killed()) {
        // The user ended it from the debugger: no fault of a module.
        played.status = kRunOk;
        played.end = {RunEnd::How::kStopped, "killed by the debugger"};
    }
    if (tools) tools->run_ended(played.status);
    bar.finish();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (options.host_time) {
        *options.host_time = phone.host_time();
        options.host_time->total = wall;
        options.host_time->instructions = phone.cpu().executed();
    }

    EndRun(phone, outputs, check, played);
    if (played.status == kRunOk && check.failed()) played.status = kRunExpectationFailed;
    outputs.finish();
    // What the run made in the folder, whatever the options foresaw: the
    // coverage tracefiles when the folder is their folder too.
    std::set<std::string> made = PlannedOutputs(options);
    for (const std::string &name : Entries(options.out)) {
        if (!kept.count(name)) made.insert(name);
    }
    MarkOutput(options.out, EndState(played.end), made);
    console.flush();
    console.raise();
    // The wall clock goes to the console only: the run's own output is the
    // same on every machine. A run stopped early says nothing more.
    if (options.report_wall_time && played.end.how != RunEnd::How::kStopped) {
        err << fmt::format("{:.0f} simulated seconds in {:.2f} s of wall time ({:.0f} simulated seconds per second)\n",
                                 phone.now() / double(kTicksPerSecond), wall,
                                 phone.now() / double(kTicksPerSecond) / std::max(wall, 1e-9));
    }
    return played.status;
}

int Run(RunOptions options, std::ostream &out, std::ostream &err) {
    // Without a scenario: the built-in day.
    const fs::path file = options.scenario.empty() ? ScenariosFolder() / "day.toml" : options.scenario;
    if (options.out.empty()) options.out = fs::path("out") / file.stem();
    int status;
    try {
        status = RunScenario(ReadScenario(file), options, out, err);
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
    if (status > kRunStoppedBySignal) return status;
    // The timeline printed is output too: one that never arrived is an error.
    if (!out.flush()) {
        err << "phone run: standard output cannot be written\n";
        return kRunBadInput;
    }
    return status;
}

}  // namespace phone
