// A run's output folder: checked, with everything else the run reads and
// writes, before anything is touched; then emptied of what the previous run
// put there and marked as the phone's own, with how far the run got.
#pragma once

#include <set>
#include <string>

#include "report/summary.h"
#include "run/run.h"

namespace phone {

// Marks a folder as the phone's own output, so a later run may replace it
// and phone test finds no scenario under it.
inline constexpr const char *kOutputMark = ".phone-output";

// Everything the run reads and writes, checked against each other (no
// output may replace what the run reads, land in a folder it reads, or
// take another output's place), and the output and coverage folders
// checked: InputError for the first fault, before anything is touched.
void CheckOutputs(const Scenario &scenario, const RunOptions &options, const Resumed *resumed);

// The output folder while the run goes. Made: what the previous run put
// there is removed, anything else left, and the folder is marked
// unfinished. At finish it is marked with how the run ended and what it
// made.
class OutputFolder {
 public:
    OutputFolder(const Scenario &scenario, const RunOptions &options);
    void finish(const RunEnd &end) const;

 private:
    const RunOptions &options_;
    std::set<std::string> kept_;  // what was in the folder that is not the run's
};

}  // namespace phone
