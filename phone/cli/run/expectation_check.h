// A scenario's expectations checked as its run goes, each decided as soon
// as its stretch of time is over (at the run's end for the rest) and
// recorded as an "expect" event.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "phone.h"
#include "scenario/expectations.h"

namespace phone {

class RunOutput;

class ExpectationCheck {
 public:
    // out: where a screen that differs leaves its actual.png and diff.png;
    // update_golden: such a screen rewrites its golden picture instead.
    ExpectationCheck(const Scenario &scenario, Phone &phone, std::filesystem::path out, bool update_golden);
    ~ExpectationCheck();

    // Puts the decisions on the phone's timeline; after the scenario's own
    // events, so a screen is compared after what they do at its tick.
    void schedule();
    // Schedules again a decision's entry of a state put back (the run went
    // back in time); decisions taken stay taken.
    void revive(const Scheduler::Saved &entry);
    // Each event of the trace.
    void add(const Event &event);
    // Decides whatever is left, before the run's last events.
    void finish();
    // Whether any expectation decided so far failed.
    bool failed() const { return failed_; }
    // A listener on the run's trace that hands each event to add().
    std::unique_ptr<RunOutput> listener();

 private:
    struct Watch;
    void decide(Watch &watch);
    void record(const Watch &watch, bool passed, const std::string &outcome);
    std::string screen_outcome(const Watch &watch, bool &passed);
    // What the entries of schedule() do, by the watch.
    void compare_screen(Watch &watch);
    void close_window(Watch &watch);

    const Scenario &scenario_;
    Phone &phone_;
    std::filesystem::path out_;
    bool update_golden_;
    std::vector<std::unique_ptr<Watch>> watches_;
    bool failed_ = false;
    bool faulted_ = false;
    std::string fault_;
};

}  // namespace phone
