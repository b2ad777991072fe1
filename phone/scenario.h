// Scenario files: a simulated stretch of a phone's life, in TOML. They name
// the start, the duration, the drives, the modules to load in order, and a
// timeline of changes to the phone's state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "phone.h"

namespace phone {

// A scenario the phone cannot run; what() is "file:line: fault".
class ScenarioError : public std::runtime_error {
 public:
    using std::runtime_error::runtime_error;
};

struct TimelineEntry {
    uint64_t tick;
    std::string kind;
    std::function<void(Phone &)> apply;
};

struct Scenario {
    std::filesystem::path file;
    Clock::Seconds start{};
    uint64_t duration = 0;  // ticks
    std::map<int, DriveConfig> drives;  // folders as given, relative to the file
    std::vector<std::filesystem::path> modules;
    std::vector<TimelineEntry> timeline;
    // Failures the phone injects, to exercise the modules' failure paths.
    std::vector<uint32_t> failing_allocation_sizes;
    std::vector<std::pair<std::string, uint32_t>> write_limits;  // guest path, bytes
};

// Reads and checks a scenario file; nothing runs until it is whole.
Scenario ReadScenario(const std::filesystem::path &file);

// A time span as scenarios write it: "1h30m", "90s", "10m", "250ms",
// "01:30:00", or a bare number of ticks. Nothing when it is malformed.
std::optional<uint64_t> ParseSpan(std::string_view text);

// The timeline's event kinds, by name: what keys each takes, for messages.
std::vector<std::string> EventKindNames();

}  // namespace phone
