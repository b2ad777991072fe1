#include "run/run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "command.h"
#include "controls.h"
#include "host_file.h"
#include "report/report.h"
#include "run/expectation_check.h"
#include "run/installs.h"
#include "run/moments.h"
#include "run/output_folder.h"
#include "run/play.h"
#include "run/progress.h"
#include "run/resume.h"
#include "run/run_events.h"
#include "run/run_history.h"
#include "run/run_outputs.h"
#include "run/run_tools.h"
#include "run/snapshot_file.h"
#include "run/stop_signals.h"
#include "state.h"

namespace phone {

namespace fs = std::filesystem;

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

// Every module the scenario loads is read and checked before the output
// folder is made, so a refused ELF file leaves nothing behind.
void CheckModules(const Scenario &scenario) {
    if (scenario.modules.size() > layout::kModuleSlots) {
        throw InputError(fmt::format("{}: {} modules; the phone has room for {}", scenario.file.string(),
                                     scenario.modules.size(), layout::kModuleSlots));
    }
    for (const auto &module : scenario.modules) ReadElf(module);
}


// Everything a run is refused for is found before its output folder is made.
void CheckRun(const Scenario &scenario, const RunOptions &options, const Resumed *resumed) {
    CheckOutputs(scenario, options, resumed);
    CheckInstalls(scenario);
    CheckModules(scenario);
    CheckGoldens(scenario, options.update_golden);
    try {
        LoadCpuEngines();
    } catch (const std::runtime_error &error) {
        throw InputError(error.what());
    }
}

// The GDB server's port, had before the output folder is touched.
std::optional<GdbListener> ListenForGdb(const RunOptions &options) {
    std::optional<GdbListener> listener;
    if (!options.gdb_port) return listener;
    try {
        listener.emplace(*options.gdb_port);
    } catch (const std::runtime_error &error) {
        throw InputError(error.what());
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
    outputs.add(AudioOutput(phone, out / "audio.wav", out / "audio.txt"));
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
    Controls(phone).record_devices();
    Controls(phone).start_load_samples(RunRecord::LoadStep(scenario.duration));
    for (const std::string &warning : scenario.warnings) {
        err << warning << '\n';
        phone.record("phone", "warning", warning, {});
    }
    InstallFiles(scenario, options.out, phone);
}

}  // namespace

int RunScenario(const Scenario &scenario, const RunOptions &options, std::ostream &out, std::ostream &err,
                const Resumed *resumed) {
    const std::vector<Moment> moments = PlannedMoments(scenario, options, resumed);
    const bool hand_over = HandsOver(moments);
    CheckRun(scenario, options, resumed);
    std::optional<GdbListener> listener = ListenForGdb(options);
    const OutputFolder folder(scenario, options);
    // From the folder's first line on, a signal stops the run at its next
    // step and leaves the folder whole.
    const StopOnSignals stop_on_signals;
    Phone phone(MakeConfig(scenario, options, hand_over, err));
    if (options.host_time) phone.measure_host_time();
    Controls controls(phone);
    for (uint32_t size : scenario.failing_allocation_sizes) controls.fail_allocations(size);
    for (const auto &[path, bytes] : scenario.write_limits) controls.limit_writes(path, bytes);
    std::optional<RunTools> tools;
    if (RunTools::Wanted(options)) tools.emplace(options, phone, std::move(listener), err, StopSignal);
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
        options.host_time->instructions = controls.instructions();
    }

    EndRun(phone, outputs, check, played);
    if (played.status == kExitOk && check.failed()) played.status = kExitExpectationFailed;
    outputs.finish();
    folder.finish(played.end);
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
        return kExitBadUsage;
    }
    int status;
    try {
        if (IsSnapshotFile(file)) {
            const SnapshotFile snapshot = ReadSnapshot(file);
            const Scenario scenario = ReadScenario(snapshot.scenario);
            if (Fingerprint(scenario.text.data(), scenario.text.size()) != snapshot.scenario_key) {
                throw InputError(fmt::format("{}: the scenario {} changed since the snapshot was taken",
                                             file.string(), snapshot.scenario.string()));
            }
            const Resumed resumed{file, snapshot};
            status = RunScenario(scenario, options, out, err, &resumed);
        } else {
            status = RunScenario(ReadScenario(file), options, out, err);
        }
    } catch (const ElfError &error) {
        err << error.what() << '\n';
        return kExitBadInput;
    } catch (const InputError &error) {
        err << error.what() << '\n';
        return kExitBadInput;
    } catch (const std::exception &error) {
        err << file.string() << ": " << InputFault(error) << '\n';
        return kExitBadInput;
    }
    if (status > kExitStoppedBySignal) return status;
    // The timeline printed is output too: one that never arrived is an error.
    if (!out.flush()) {
        err << "phone run: standard output cannot be written\n";
        return kExitBadInput;
    }
    return status;
}

}  // namespace phone
