#include "run/play.h"

#include <algorithm>
#include <csignal>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "controls.h"
#include "gdb_server.h"
#include "report/report.h"
#include "run/expectation_check.h"
#include "run/progress.h"
#include "run/resume.h"
#include "run/run_events.h"
#include "run/run_history.h"
#include "run/run_outputs.h"
#include "run/run_tools.h"
#include "run/stop_signals.h"
#include "scenario/timeline_effects.h"

namespace phone {

namespace {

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
        if (const int signal = StopSignal(); signal || console.closed()) {
            played.end = {RunEnd::How::kStopped, signal ? "interrupted" : "standard output was closed"};
            played.status = kExitStoppedBySignal + (signal ? signal : SIGPIPE);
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

// What the scenario puts on a drive before the first module starts (its
// folder's files, its installs, the files its events at 0 write) is there
// from the start: the free space it names is what is left.
void SetFreeSpace(Phone &phone) {
    for (const auto &[number, drive] : phone.config().drives) {
        if (drive.mode != DriveConfig::Mode::kAbsent) Controls(phone).set_free_space(number, drive.free_bytes);
    }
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
    Controls(phone).prepare_modules(static_cast<unsigned>(scenario.modules.size()));
    for (const auto &module : scenario.modules) phone.load(module);
    RecordSettings(phone);
    for (; next < scenario.timeline.size(); ++next) {
        const auto &entry = scenario.timeline[next];
        phone.scheduler().schedule(entry.tick, [&phone, &entry] { entry.apply(phone); },
                                   {Scheduler::Owner::kTimeline, next});
    }
    check.schedule();
}

}  // namespace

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
        played.status = kExitModuleFault;  // already in the trace
    }
    return played;
}

void EndRun(Phone &phone, RunOutputs &outputs, ExpectationCheck &check, const Played &played) {
    TakeScreenshot(phone, std::string(kEndScreenshotName));
    outputs.release_fault();
    check.finish();
    Controls(phone).finish_load_samples();
    // The last hour's counts, unless they were taken just now.
    if (!played.counted || phone.now() > *played.counted) RecordCounts(phone);
    RecordEnd(phone, played.end);
}

void EndTools(RunTools &tools, const RunHistory *history, Played &played, std::ostream &err) {
    if (tools.killed()) {
        played.status = kExitOk;
        played.end = {RunEnd::How::kStopped, "killed by the debugger"};
    }
    tools.run_ended(played.status);
    if (history) {
        err << fmt::format("gdb: {} snapshots kept for going backwards, {:.1f} MB (at most {:.1f} MB)\n",
                           history->size(), history->bytes() / 1048576.0, history->peak_bytes() / 1048576.0);
    }
}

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

}  // namespace phone
