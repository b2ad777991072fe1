// A run and its snapshots: the phone saved midway into a snapshot file,
// and a run that goes on from one.
#pragma once

#include <filesystem>
#include <iosfwd>

#include "phone.h"
#include "scenario/scenario.h"

namespace phone {

class ExpectationCheck;
struct SnapshotFile;

// Schedules again the run's own entries of a state put back: the
// timeline's, and the expectations' when check is given; without it they
// are dropped.
Phone::Reviver RunReviver(const Scenario &scenario, Phone &phone, ExpectationCheck *check);

// Puts the phone where a snapshot left it: its state, and the timeline's
// entries still to come. Expectations are not checked on a resumed run:
// what they count began before it. InputError naming the file for a
// state that cannot be put back.
void ResumePhone(const Scenario &scenario, Phone &phone, const std::filesystem::path &file,
                 const SnapshotFile &snapshot, std::ostream &err);

// The phone as it stands, into a snapshot of the scenario's run; the
// figures go to err.
void SaveSnapshot(const Scenario &scenario, const Phone &phone, const std::filesystem::path &file, std::ostream &err);

}  // namespace phone
