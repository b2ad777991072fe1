/*
 * RunSummary builds itself from trace events fed one at a time to add. The run event names the
 * scenario unless the constructor did. Each expect event is counted as passed or keeps its failure
 * line. Count events set a module's totals, entry events add its entry points, and the end event
 * records how and when the run stopped. text and json render the same state; neither checks that
 * an end was seen, so callers use ended() for that.
 */
#include "report/summary.h"

#include <fmt/format.h>

#include "scenario/expectations.h"

namespace phone {

const char *HowName(RunEnd::How how) {
    switch (how) {
        case RunEnd::How::kEnd: return "end";
        case RunEnd::How::kFault: return "fault";
        case RunEnd::How::kStopped: return "stopped";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

std::string EndState(const RunEnd &end) {
    switch (end.how) {
        case RunEnd::How::kEnd: return "ran to its end";
        case RunEnd::How::kFault: return "stopped on a module fault";
        case RunEnd::How::kStopped: return "stopped early: " + end.why;
    }
    return "";
}

RunSummary::Module &RunSummary::module(const std::string &name) {
    for (Module &m : modules_) {
        if (m.name == name) return m;
    }
    // The search is linear, and modules stay in the order they were first seen. The returned
    // reference points into modules_, and a later emplace_back can invalidate it, so each caller
    // uses it at once.
    return modules_.emplace_back(Module{name, 0, 0, {}});
}

void RunSummary::add(const Event &event) {
    if (event.kind == "run") {
        // A name given to the constructor wins over the one in the run event.
        if (!named_) scenario_ = event.string("scenario");
    } else if (event.kind == "expect") {
        const ExpectOutcome outcome = OutcomeOf(event);
        if (outcome.passed) {
            ++passed_;
        } else {
            // The line takes scenario_ as it stands now, so the run event's name appears only if
            // that event came first.
            failures_.push_back(FailureLine(scenario_, outcome));
        }
    } else if (event.kind == "count") {
        Module &m = module(event.module);
        // Each count event overwrites the last, so a module shows its latest totals.
        m.instructions = event.number("instructions");
        m.callbacks = event.number("callbacks");
    } else if (event.kind == "entry") {
        module(event.module).entries.push_back(
            {event.string("name"), event.number("address"), event.number("calls"), event.number("instructions")});
    } else if (event.kind == "end") {
        const std::string how = event.string("how");
        // Any string other than "fault" or "stopped" is read as a normal end.
        end_.how = how == HowName(RunEnd::How::kFault)     ? RunEnd::How::kFault
                   : how == HowName(RunEnd::How::kStopped) ? RunEnd::How::kStopped
                                                           : RunEnd::How::kEnd;
        end_.why = event.string("why");
        tick_ = event.tick;
        ended_ = true;
    }
}

std::string RunSummary::text() const {
    std::string summary = fmt::format("\nScenario {} at tick {}\n", EndState(end_), tick_);
    summary += fmt::format("{:<10} {:>14} {:>10}\n", "module", "instructions", "callbacks");
    for (const Module &m : modules_) {
        summary += fmt::format("{:<10} {:>14} {:>10}\n", m.name, m.instructions, m.callbacks);
        for (const Entry &e : m.entries) {
            // The division is done in doubles, so an entry with zero calls prints as inf or nan
            // rather than failing.
            summary += fmt::format("  {:<24} {:>8} calls, {:>8.1f} instructions per call\n", e.name, e.calls,
                                   double(e.instructions) / double(e.calls));
        }
    }
    // The expectations line appears only once at least one expectation has been decided.
    if (passed_ > 0 || !failures_.empty()) {
        summary += fmt::format("Expectations: {} passed, {} failed\n", passed_, failures_.size());
        for (const std::string &failure : failures_) summary += "  " + failure + "\n";
    }
    return summary;
}

std::string RunSummary::json(const std::string &scenario) const {
    // The name passed in here labels the JSON, not scenario_; "why" is written only for a run
    // stopped early.
    std::string json = fmt::format(R"({{"scenario":"{}","ended":"{}",)", JsonEscape(scenario), HowName(end_.how));
    if (end_.how == RunEnd::How::kStopped) json += fmt::format(R"("why":"{}",)", JsonEscape(end_.why));
    // The clock turns the end tick into a wall time.
    json += fmt::format(R"("tick":{},"time":"{}",)", tick_, clock_.iso(tick_));
    if (passed_ > 0 || !failures_.empty()) {
        json += fmt::format(R"("expectations":{{"passed":{},"failed":{}}},)", passed_, failures_.size());
    }
    json += "\"modules\":[";
    for (size_t k = 0; k < modules_.size(); ++k) {
        const Module &m = modules_[k];
        // k ? "," : "" places a comma between modules and none before the first; entries below do
        // the same.
        json += fmt::format(R"({}{{"name":"{}","instructions":{},"callbacks":{},"entries":[)", k ? "," : "",
                            JsonEscape(m.name), m.instructions, m.callbacks);
        for (size_t i = 0; i < m.entries.size(); ++i) {
            const Entry &e = m.entries[i];
            json += fmt::format(R"({}{{"name":"{}","address":{},"calls":{},"instructions":{}}})", i ? "," : "",
                                JsonEscape(e.name), e.address, e.calls, e.instructions);
        }
        json += "]}";
    }
    // Closes the modules array and the object; the newline ends the JSON line.
    return json + "]}\n";
}

}  // namespace phone
