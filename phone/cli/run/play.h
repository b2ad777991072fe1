// Playing a scenario's timeline on the phone, from its first tick (or
// where a snapshot left it) to its end, a module's fault, or a stop: the
// hours counted, the moments acted at, the history kept for the debugger
// and the debugger's trips back in time.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <vector>

#include "phone.h"
#include "report/summary.h"
#include "run/expectation_check.h"
#include "run/moments.h"
#include "run/progress.h"
#include "run/run.h"
#include "run/run_history.h"
#include "run/run_outputs.h"

namespace phone {

class GdbServer;
class RunTools;

// How far the timeline was played.
struct Played {
    int status = kExitOk;  // the exit code
    RunEnd end;
    std::optional<uint64_t> counted;  // the tick of the last hour's counts
};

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

// Readies what the run does as it plays: the moments asked for, and the
// history the debugger goes back through (for the debugger alone, kept in
// history). Going backwards needs the debugger alone: coverage and
// profiles would count again what the run does again.
void PreparePlaying(const Scenario &scenario, const RunOptions &options, Phone &phone, RunTools *tools,
                    ExpectationCheck &check, const std::vector<Moment> &moments, std::optional<RunHistory> &history,
                    Playing &playing, std::ostream &err);

// Loads the modules and plays the timeline to the scenario's end, or until
// a module faults or the run is stopped; a resumed run goes on from where
// its phone stands. When the debugger goes back in time, the snapshot it
// names is put back and the run plays on from there.
Played PlayTimeline(const Scenario &scenario, Phone &phone, RunOutputs &outputs, ExpectationCheck &check,
                    const Console &console, ProgressBar &bar, Playing &playing, bool resumed);

// The debugger hears the run ended; one that killed it ended it with no
// fault of a module's.
void EndTools(RunTools &tools, const RunHistory *history, Played &played, std::ostream &err);

// The screen as the run left it, after a fault too: it shows what the
// modules had drawn when they stopped. Then what the report and the
// summary need to be made from the trace alone.
void EndRun(Phone &phone, RunOutputs &outputs, ExpectationCheck &check, const Played &played);

}  // namespace phone
