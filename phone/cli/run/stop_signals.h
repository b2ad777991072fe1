// Stopping runs from outside: an interrupt, a termination or the terminal
// closing asks every run in the process to stop at its next step.
#pragma once

namespace phone {

// While one lives, an interrupt, a termination or the terminal closing
// asks every run in the process to stop at its next step, so each can
// leave its output folder whole; a second one ends the process at once.
// The handlers are installed by the first that is made and put back by the
// last that goes, whatever thread it is on.
class StopOnSignals {
 public:
    StopOnSignals();
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals &) = delete;
    StopOnSignals &operator=(const StopOnSignals &) = delete;
};

// The signal that asked the runs to stop since the first StopOnSignals
// was made, or 0.
int StopSignal();

}  // namespace phone
