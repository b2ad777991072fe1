// The moments a run is asked to act at from its command line: where the
// tools take over (--from) and where snapshots are taken (--snapshot-at).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "run/run.h"

namespace phone {

// Something the run does at a moment between two of the scheduler's
// entries: once everything before tick has run, before anything at it.
struct Moment {
    enum class Kind { kHandOver, kSnapshot };
    Kind kind;
    uint64_t tick;  // what ran last: everything up to this tick
    std::filesystem::path file;  // the snapshot's
};

// The moments the options ask for, in order; InputError for a time
// that is none, lies past the scenario's end, or before the snapshot a
// resumed run goes on from.
std::vector<Moment> PlannedMoments(const Scenario &scenario, const RunOptions &options, const Resumed *resumed);

// Whether the run is handed over to the tools midway.
bool HandsOver(const std::vector<Moment> &moments);

}  // namespace phone
