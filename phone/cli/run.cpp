#include "run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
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

#include "command_files.h"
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
#include "run_history.h"
#include "run_outputs.h"
#include "snapshot_file.h"
#include "state.h"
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

// Everything the run reads and writes, checked against each other before
// the output folder is touched: no output may replace what the run reads,
// land in a folder it reads, or take another output's place.
void CheckFiles(const Scenario &scenario, const RunOptions &options, const Resumed *resumed) {
    CommandFiles files;
    // A resumed run checks no expectations, and writes no golden picture.
    ReadScenarioFiles(files, scenario, options.update_golden && !resumed);
    if (resumed) files.read(resumed->file, "the snapshot the run goes on from");
    const fs::path &out = options.out;
    files.write_in(out, "the output folder");
    std::error_code ec;
    if (fs::exists(out / kOutputMark, ec)) {
        for (const std::string &name : EarlierOutputs(out)) files.remove(out / name, "an earlier run's output");
    }
    for (const char *name : kRunFiles) files.write(out / name, fmt::format("the run's {}", name));
    files.write(out / kOutputMark, fmt::format("the run's {}", kOutputMark));
    for (const char *name : kRunFolders) files.replace(out / name, fmt::format("the run's {} folder", name));
    if (options.profile) files.write(out / kFoldedStacksName, fmt::format("the run's {}", kFoldedStacksName));
    for (const Expectation &e : scenario.expectations) {
        if (e.what != Expectation::What::kScreen) continue;
        for (const char *picture : {"actual", "diff"}) {
            const std::string name = fmt::format("screen-{}-{}.png", e.line, picture);
            files.write(out / name, fmt::format("the run's {}", name));
        }
    }
    if (options.jsonl.empty()) {
        files.write(out / "trace.jsonl", "the run's trace.jsonl");
    } else if (options.jsonl != "-") {
        files.write(options.jsonl, "the trace", "--jsonl");
    }
    if (!options.summary_json.empty() && options.summary_json != "-") {
        files.write(options.summary_json, "the summary", "--summary-json");
    }
    if (!options.coverage.empty()) {
        files.write_in(options.coverage, "the coverage folder", "--coverage");
        for (const auto &module : scenario.modules) {
            const std::string name = module.stem().string();
            files.write(options.coverage / (name + ".info"), fmt::format("the coverage of {}", name));
        }
    }
    for (const auto &[time, file] : options.snapshots) {
        files.write(file, fmt::format("the snapshot at {}", time), "--snapshot-at");
    }
    files.check();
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
    CLI::Option *gdb = app.add_option_function<uint16_t>("--gdb", [&o](uint16_t port) { o.gdb_port = port; },
                                                         "serve GDB's remote protocol on 127.0.0.1:PORT (0: any free "
                                                         "port), stopped before the first module's main")
                           ->type_name("PORT");
    CLI::Option *coverage =
        app.add_option("--coverage", o.coverage, "an lcov tracefile per module into DIR")->type_name("DIR");
    CLI::Option *profile = app.add_flag("--profile", o.profile,
                                        "print where each module's instructions went; folded stacks into "
                                        "OUT/profile.folded");
    app.add_option("--from", o.from,
                   "with --gdb, --coverage or --profile: run unwatched on the default engine until TIME (a span such "
                   "as 28d8h, or @HH:MM[:SS], a time of day), then hand over to the tools")
        ->check(CLI::Validator([](const std::string &time) { return time.empty() ? "an empty TIME" : ""; }, ""))
        ->type_name("TIME");
    app.add_option("--snapshot-at", o.snapshots,
                   "save the phone's whole state at TIME (as for --from) to FILE; phone run FILE goes on from there "
                   "(repeatable)")
        ->type_name("TIME FILE")->allow_extra_args(false);
    app.add_option("--history", o.history_mb,
                   "with --gdb: megabytes of snapshots kept in memory for going backwards (256; the oldest go first)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 20).description(""))->type_name("MB")
        // History is kept only for the debugger alone: the other tools would
        // count again what runs again.
        ->needs(gdb)->excludes(coverage)->excludes(profile);
    app.add_flag("--update-golden", o.update_golden,
                 "a screen expectation that differs, or whose golden picture is missing, writes it from the run");
}

namespace {

// Everything a run is refused for is found before its output folder is made.
void CheckRun(const Scenario &scenario, const RunOptions &options, const Resumed *resumed) {
    if (!options.coverage.empty()) CheckCoverage(options.coverage);
    CheckFiles(scenario, options, resumed);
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
PhoneConfig MakeConfig(const Scenario &scenario, const RunOptions &options, bool hand_over, std::ostream &err) {
    PhoneConfig config;
    config.start = scenario.start;
    config.screen_width = scenario.screen_width;
    config.screen_height = scenario.screen_height;
    config.cpu = options.cpu;
    if (RunTools::Wanted(options) && config.cpu != CpuEngine::kUnicorn && !hand_over) {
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
    outputs.add(TimelineOutput(out / "timeline.txt", scenario.file.string(), phone.clock(), console, use));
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

// A time on the command line: a span from the start as scenarios write
// one, or "@HH:MM" or "@HH:MM:SS", that time of day at or after the start.
// The result lies within the scenario.
uint64_t RunTime(const Scenario &scenario, std::string_view option, const std::string &text) {
    std::optional<uint64_t> tick;
    if (text.starts_with('@')) {
        int parts[3] = {0, 0, 0}, count = 0;
        std::string_view rest = std::string_view(text).substr(1);
        while (count < 3 && !rest.empty()) {
            const size_t cut = rest.find(':');
            const std::string_view part = rest.substr(0, cut);
            auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
            if (ec != std::errc{} || end != part.data() + part.size() || part.empty()) break;
            ++count;
            rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
            if (cut == std::string_view::npos) break;
        }
        if ((count == 2 || count == 3) && rest.empty() && parts[0] < 24 && parts[1] < 60 && parts[2] < 60) {
            const auto day = std::chrono::floor<std::chrono::days>(scenario.start);
            auto at = day + std::chrono::hours(parts[0]) + std::chrono::minutes(parts[1]) + std::chrono::seconds(parts[2]);
            if (at < scenario.start) at += std::chrono::days(1);
            tick = static_cast<uint64_t>((at - scenario.start).count()) * kTicksPerSecond;
        }
    } else {
        tick = ParseSpan(text);
    }
    if (!tick) {
        throw ScenarioError(fmt::format("{} \"{}\": not a time span (like 90s, 2h, 28d8h, 01:30:00) or a time of day "
                                        "(like @08:30)",
                                        option, text));
    }
    if (*tick > scenario.duration) {
        throw ScenarioError(fmt::format("{} {}: past the end of {}, which lasts {} s{}", option, text,
                                        scenario.file.string(), scenario.duration / kTicksPerSecond,
                                        ReadAsSpan(text, false)));
    }
    return *tick;
}

// Something the run does at a moment between two of the scheduler's
// entries: once everything before tick has run, before anything at it.
struct Moment {
    enum class Kind { kHandOver, kSnapshot };
    Kind kind;
    uint64_t tick;  // what ran last: everything up to this tick
    fs::path file;  // the snapshot's
};

// Whether the run is handed over to the tools midway.
bool HandsOver(const std::vector<Moment> &moments) {
    return std::any_of(moments.begin(), moments.end(), [](const Moment &m) { return m.kind == Moment::Kind::kHandOver; });
}

std::vector<Moment> PlannedMoments(const Scenario &scenario, const RunOptions &options, const Resumed *resumed) {
    std::vector<Moment> moments;
    // The first tick's entries (the modules' mains among them) have run by
    // the first moment there is.
    const auto before = [](uint64_t tick) { return std::max<uint64_t>(tick, 1) - 1; };
    // A resumed run starts where its snapshot was taken: a moment before
    // that has passed, and nothing would be done at it.
    const auto moment = [&](std::string_view option, const std::string &time) {
        const uint64_t tick = RunTime(scenario, option, time);
        if (resumed && tick < resumed->snapshot.tick) {
            throw ScenarioError(fmt::format("{} {}: before {}, where the run goes on from {}", option, time,
                                            Clock(scenario.start).time_of_day(resumed->snapshot.tick),
                                            resumed->file.string()));
        }
        return tick;
    };
    if (!options.from.empty()) {
        if (const uint64_t tick = moment("--from", options.from); tick > 0) {
            moments.push_back({Moment::Kind::kHandOver, before(tick), {}});
        }
    }
    for (const auto &[time, file] : options.snapshots) {
        moments.push_back({Moment::Kind::kSnapshot, before(moment("--snapshot-at", time)), file});
    }
    std::stable_sort(moments.begin(), moments.end(), [](const Moment &a, const Moment &b) { return a.tick < b.tick; });
    return moments;
}

// How far the timeline was played.
struct Played {
    int status = kRunOk;  // the exit code
    RunEnd end;
    std::optional<uint64_t> counted;  // the tick of the last hour's counts
};

// Schedules again the run's own entries of a state put back: the
// timeline's, and the expectations' when check is given; without it they
// are dropped.
Phone::Reviver RunReviver(const Scenario &scenario, Phone &phone, ExpectationCheck *check) {
    return [&scenario, &phone, check](const Scheduler::Saved &entry) {
        if (entry.tag.owner == Scheduler::Owner::kExpectation) {
            if (check) check->revive(entry);
            return;
        }
        if (entry.tag.key >= scenario.timeline.size()) throw SnapshotError("a timeline entry the scenario has not");
        const TimelineEntry &e = scenario.timeline[entry.tag.key];
        phone.scheduler().restore(entry, [&phone, &e] { e.apply(phone); });
    };
}

// Puts the phone where a snapshot left it: its state, and the timeline's
// entries still to come. Expectations are not checked on a resumed run:
// what they count began before it.
void ResumePhone(const Scenario &scenario, Phone &phone, const fs::path &file, const SnapshotFile &snapshot,
                 std::ostream &err) {
    const auto started = std::chrono::steady_clock::now();
    try {
        phone.restore_state(snapshot.state, scenario.modules, RunReviver(scenario, phone, nullptr));
        if (phone.now() >= scenario.duration) throw SnapshotError("it lies at or past the scenario's end");
    } catch (const SnapshotError &error) {
        throw ScenarioError(fmt::format("{}: {}", file.string(), error.what()));
    }
    err << fmt::format("phone run: going on from {} at {}, put back in {:.0f} ms\n", file.string(),
                       phone.clock().time_of_day(phone.now() + 1),
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
}

// What the run does as it plays: the moments asked for, the snapshots kept
// for going backwards, and how to go back to one.
struct Playing {
    std::vector<Moment> moments;
    std::function<void(const Moment &)> act;
    RunHistory *history = nullptr;  // kept once the run is watched
    bool watched = false;
    GdbServer *gdb = nullptr;
    // The debugger takes the run where it starts, before it is watched.
    bool hold_at_start = false;
    Phone::Reviver revive;
};

// The debugger's ^C before the moment the run is handed over at: it is
// handed over here instead, and stops where it stands.
void HandOverNow(Playing &playing, std::vector<bool> &done) {
    for (size_t m = 0; m < playing.moments.size(); ++m) {
        if (done[m] || playing.moments[m].kind != Moment::Kind::kHandOver) continue;
        done[m] = true;
        playing.act(playing.moments[m]);
    }
    playing.gdb->stop_between_callbacks(true);
}

// Plays from where the phone stands to the scenario's end, in stops: the
// hours (the modules' counts go to the trace hour by hour), the moments,
// the history's snapshots and the steps of the progress bar, in that order
// at a tick that is more than one. Going back to a snapshot and playing on
// from there does again what was done after it, the moments aside.
std::optional<Played> PlayOn(const Scenario &scenario, Phone &phone, RunOutputs &outputs, const Console &console,
                             ProgressBar &bar, Playing &playing, std::vector<bool> &done, Played &played) {
    constexpr int kSteps = 100;
    const uint64_t start = phone.now();
    uint64_t hour = (start / RunRecord::kHour + 1) * RunRecord::kHour;
    uint64_t keep = RunHistory::NextDue(start);
    for (int step = 1; step <= kSteps; ++step) {
        const uint64_t until = scenario.duration * step / kSteps;
        if (until < start) continue;
        if (stop_signal || console.closed()) {
            played.end = {RunEnd::How::kStopped, stop_signal ? "interrupted" : "standard output was closed"};
            played.status = kRunStoppedBySignal + (stop_signal ? stop_signal.load() : SIGPIPE);
            return played;
        }
        for (;;) {
            uint64_t moment = UINT64_MAX;
            for (size_t m = 0; m < playing.moments.size(); ++m) {
                if (!done[m] && playing.moments[m].tick >= phone.now()) moment = std::min(moment, playing.moments[m].tick);
            }
            // Snapshots for going backwards are kept from where the debugger watches.
            keep = std::max(keep, RunHistory::NextDue(phone.now()));
            const bool keeping = playing.history && playing.watched;
            const uint64_t next = std::min({hour, moment, keeping ? keep : UINT64_MAX, until});
            phone.run_until(next);
            if (next == hour) {
                RecordCounts(phone);
                played.counted = hour;
                hour += RunRecord::kHour;
            }
            for (size_t m = 0; m < playing.moments.size(); ++m) {
                if (done[m] || playing.moments[m].tick != next) continue;
                done[m] = true;
                playing.act(playing.moments[m]);
            }
            if (keeping && next == keep) {
                playing.history->keep(phone, playing.gdb->position());
                keep += RunHistory::kEvery;
            }
            if (!playing.watched && playing.gdb && playing.gdb->interrupt_asked()) HandOverNow(playing, done);
            if (next == until) break;
        }
        outputs.raise();
        bar.update(step, phone.clock().time_of_day(phone.now()).substr(0, 5));
    }
    return std::nullopt;
}

// The run's first tick: the timeline's entries at 0, the modules loaded
// and their mains run, then the rest of the timeline and the expectations
// scheduled. A run put back to its start does it all again.
void StartTimeline(const Scenario &scenario, Phone &phone, ExpectationCheck &check) {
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
        phone.scheduler().schedule(entry.tick, [&phone, &entry] { entry.apply(phone); },
                                   {Scheduler::Owner::kTimeline, next});
    }
    check.schedule();
}

// Loads the modules and plays the timeline to the scenario's end, or until
// a module faults or the run is stopped; a resumed run goes on from where
// its phone stands. When the debugger goes back in time, the snapshot it
// names is put back and the run plays on from there.
Played PlayTimeline(const Scenario &scenario, Phone &phone, RunOutputs &outputs, ExpectationCheck &check,
                    const Console &console, ProgressBar &bar, Playing &playing, bool resumed) {
    Played played;
    try {
        bool starting = !resumed;
        // Going backwards reaches as far as where the debugger began to watch.
        if (playing.history && playing.watched) playing.history->keep(phone, playing.gdb->position(), starting);
        std::vector<bool> done(playing.moments.size());
        for (;;) {
            try {
                if (std::exchange(starting, false)) StartTimeline(scenario, phone, check);
                if (std::exchange(playing.hold_at_start, false)) playing.gdb->stop_between_callbacks(false);
                if (auto stopped = PlayOn(scenario, phone, outputs, console, bar, playing, done, played)) return *stopped;
                break;
            } catch (const TimeTravel &) {
                const std::optional<size_t> snapshot = playing.gdb ? playing.gdb->take_travel() : std::nullopt;
                if (!snapshot || !playing.history) throw std::logic_error("the run went back in time with no snapshot");
                starting = playing.history->restore(*snapshot, phone, scenario.modules, playing.revive);
                playing.gdb->arrived(*snapshot);
            }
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

namespace {

// The debugger hears the run ended; one that killed it ended it with no
// fault of a module's.
void EndTools(RunTools &tools, const RunHistory *history, Played &played, std::ostream &err) {
    if (tools.killed()) {
        played.status = kRunOk;
        played.end = {RunEnd::How::kStopped, "killed by the debugger"};
    }
    tools.run_ended(played.status);
    if (history) {
        err << fmt::format("gdb: {} snapshots kept for going backwards, {:.1f} MB (at most {:.1f} MB)\n",
                           history->size(), history->bytes() / 1048576.0, history->peak_bytes() / 1048576.0);
    }
}

// Marks what the run made in the folder, whatever the options foresaw: the
// coverage tracefiles when the folder is their folder too.
void MarkMadeOutputs(const RunOptions &options, const std::set<std::string> &kept, const Played &played) {
    std::set<std::string> made = PlannedOutputs(options);
    for (const std::string &name : Entries(options.out)) {
        if (!kept.count(name)) made.insert(name);
    }
    MarkOutput(options.out, EndState(played.end), made);
}

// The phone as it stands, into a snapshot of the scenario's run.
void SaveSnapshot(const Scenario &scenario, const Phone &phone, const fs::path &file, std::ostream &err) {
    const auto started = std::chrono::steady_clock::now();
    SnapshotFile snapshot;
    snapshot.phone_version = PHONE_VERSION;
    snapshot.scenario = fs::absolute(scenario.file).lexically_normal();
    snapshot.scenario_key = Fingerprint(scenario.text.data(), scenario.text.size());
    snapshot.tick = phone.now() + 1;
    snapshot.engine = CpuEngineName(phone.config().cpu);
    try {
        snapshot.state = phone.save_state();
    } catch (const SnapshotError &error) {
        throw ScenarioError(fmt::format("{}: no snapshot can be taken at {}: {}", file.string(),
                                        phone.clock().time_of_day(phone.now()), error.what()));
    }
    WriteSnapshot(file, snapshot);
    std::error_code ec;
    err << fmt::format("phone run: the phone at {} in {}: {:.1f} MB ({:.1f} MB of state), saved in {:.0f} ms\n",
                       phone.clock().time_of_day(phone.now() + 1), file.string(),
                       static_cast<double>(fs::file_size(file, ec)) / 1048576.0,
                       static_cast<double>(snapshot.state.size()) / 1048576.0,
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
}

// What the run does as it plays: the moments asked for, and the history
// the debugger goes back through. Going backwards needs the debugger
// alone: coverage and profiles would count again what the run does again.
void PreparePlaying(const Scenario &scenario, const RunOptions &options, Phone &phone, RunTools *tools,
                    ExpectationCheck &check, const std::vector<Moment> &moments, std::optional<RunHistory> &history,
                    Playing &playing, std::ostream &err) {
    if (options.gdb_port && options.coverage.empty() && !options.profile) {
        history.emplace(options.history_mb << 20);
        tools->gdb()->keep_history(history->positions());
    }
    const bool hand_over = HandsOver(moments);
    playing.moments = moments;
    playing.act = [&scenario, &phone, tools, &playing, &err](const Moment &moment) {
        if (moment.kind == Moment::Kind::kSnapshot) return SaveSnapshot(scenario, phone, moment.file, err);
        phone.switch_engine(CpuEngine::kUnicorn);
        tools->attach();
        playing.watched = true;
        if (playing.history) playing.history->keep(phone, playing.gdb->position());
        err << fmt::format("phone run: from {} on, the phone runs on the unicorn engine, watched\n",
                           phone.clock().time_of_day(phone.now() + 1));
    };
    playing.history = history ? &*history : nullptr;
    playing.watched = !hand_over;
    playing.gdb = tools ? tools->gdb() : nullptr;
    playing.hold_at_start = hand_over && playing.gdb;
    playing.revive = RunReviver(scenario, phone, &check);
}

}  // namespace

int RunScenario(const Scenario &scenario, const RunOptions &options, std::ostream &out, std::ostream &err,
                const Resumed *resumed) {
    const std::vector<Moment> moments = PlannedMoments(scenario, options, resumed);
    const bool hand_over = HandsOver(moments);
    CheckRun(scenario, options, resumed);
    std::optional<GdbListener> listener = ListenForGdb(options);
    const std::set<std::string> kept = PrepareOutput(scenario, options);
    // From the folder's first line on, a signal stops the run at its next
    // step and leaves the folder whole.
    const StopOnSignals stop_on_signals;
    Phone phone(MakeConfig(scenario, options, hand_over, err));
    if (options.host_time) phone.measure_host_time();
    for (uint32_t size : scenario.failing_allocation_sizes) phone.heap().fail_size(size);
    for (const auto &[path, bytes] : scenario.write_limits) phone.files().limit_writes(path, bytes);
    std::optional<RunTools> tools;
    if (RunTools::Wanted(options)) {
        tools.emplace(options, phone, std::move(listener), err, [] { return stop_signal.load(); });
    }
    ProgressBar bar(STDERR_FILENO, options.progress);
    Console console(out, err, bar);
    if (tools && !hand_over) tools->attach();
    RunOutputs outputs = MakeOutputs(scenario, options, phone, console, tools ? &*tools : nullptr);
    // A resumed run checks no expectations: what they count began before it.
    Scenario unchecked;
    if (resumed) {
        unchecked.file = scenario.file;
        unchecked.duration = scenario.duration;
    }
    ExpectationCheck check(resumed ? unchecked : scenario, phone, options.out, options.update_golden);
    outputs.add(check.listener());
    phone.trace().keep_events(false);
    outputs.listen(phone.trace());
    if (resumed) {
        ResumePhone(scenario, phone, resumed->file, resumed->snapshot, err);
        RecordRun(phone, scenario, true);
    } else {
        StartRun(scenario, options, phone, err);
    }

    std::optional<RunHistory> history;
    Playing playing;
    PreparePlaying(scenario, options, phone, tools ? &*tools : nullptr, check, moments, history, playing, err);
    const auto wall_start = std::chrono::steady_clock::now();
    // The first tick this run plays: a resumed one has played none before it.
    const uint64_t first_tick = resumed ? phone.now() + 1 : 0;
    Played played = PlayTimeline(scenario, phone, outputs, check, console, bar, playing, resumed != nullptr);
    if (tools) EndTools(*tools, history ? &*history : nullptr, played, err);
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
    MarkMadeOutputs(options, kept, played);
    console.flush();
    console.raise();
    // The wall clock goes to the console only: the run's own output is the
    // same on every machine. A run stopped early says nothing more.
    if (options.report_wall_time && played.end.how != RunEnd::How::kStopped) {
        const double simulated = static_cast<double>(phone.now() - first_tick) / kTicksPerSecond;
        err << fmt::format("{:.0f} simulated seconds in {:.2f} s of wall time ({:.0f} simulated seconds per second)\n",
                           simulated, wall, simulated / std::max(wall, 1e-9));
    }
    return played.status;
}

int Run(RunOptions options, std::ostream &out, std::ostream &err) {
    // Without a scenario: the built-in day.
    const fs::path file = options.scenario.empty() ? ScenariosFolder() / "day.toml" : options.scenario;
    if (options.out.empty()) options.out = fs::path("out") / file.stem();
    if (!options.from.empty() && !RunTools::Wanted(options)) {
        err << "phone run: --from needs --gdb, --coverage or --profile: it says when they take over\n";
        return kRunBadUsage;
    }
    int status;
    try {
        if (IsSnapshotFile(file)) {
            const SnapshotFile snapshot = ReadSnapshot(file);
            const Scenario scenario = ReadScenario(snapshot.scenario);
            if (Fingerprint(scenario.text.data(), scenario.text.size()) != snapshot.scenario_key) {
                throw ScenarioError(fmt::format("{}: the scenario {} changed since the snapshot was taken",
                                                file.string(), snapshot.scenario.string()));
            }
            const Resumed resumed{file, snapshot};
            status = RunScenario(scenario, options, out, err, &resumed);
        } else {
            status = RunScenario(ReadScenario(file), options, out, err);
        }
    } catch (const ElfError &error) {
        err << error.what() << '\n';
        return kRunBadInput;
    } catch (const ScenarioError &error) {
        err << error.what() << '\n';
        return kRunBadInput;
    } catch (const std::exception &error) {
        err << file.string() << ": " << InputFault(error) << '\n';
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
