// The summary that ends a run: how it ended, and each module's
// instructions and calls, per entry point; as text for people and as JSON
// for scripts, read from the trace (run_events.h records what it needs), so
// a trace file alone gives it again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phone.h"

namespace phone {

struct RunEnd {
    enum class How { kEnd, kFault, kStopped } how = How::kEnd;
    std::string why;  // what stopped the run early ("interrupted")
};

// "ran to its end", "stopped on a module fault", "stopped early: why".
std::string EndState(const RunEnd &end);
// "end", "fault", "stopped": as the trace and the summary's JSON say it.
const char *HowName(RunEnd::How how);

// The summary as the trace tells it: each module's last "count", its
// "entry" events, the "end", and the expectations decided ("expect").
class RunSummary {
 public:
    // scenario: the file as the user named it, for the failed expectations'
    // lines; without it, the name the trace's run event gives.
    explicit RunSummary(const Clock &clock, std::string scenario = {})
        : clock_(clock), scenario_(std::move(scenario)), named_(!scenario_.empty()) {}

    void add(const Event &event);
    bool ended() const { return ended_; }
    const RunEnd &end() const { return end_; }
    std::string text() const;
    // scenario: the file as the user named it.
    std::string json(const std::string &scenario) const;

 private:
    struct Entry {
        std::string name;
        int64_t address, calls, instructions;
    };
    struct Module {
        std::string name;
        int64_t instructions = 0, callbacks = 0;
        std::vector<Entry> entries;
    };
    Module &module(const std::string &name);

    Clock clock_;
    std::string scenario_;  // the scenario file, as named or as the run event gives it
    bool named_ = false;
    int passed_ = 0;
    std::vector<std::string> failures_;  // each failed expectation's line
    std::vector<Module> modules_;
    RunEnd end_;
    uint64_t tick_ = 0;
    bool ended_ = false;
};

}  // namespace phone
