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
#include <string_view>
#include <vector>

#include "input_error.h"
#include "phone.h"
#include "scenario/expectation.h"

namespace phone {

class CommandFiles;

// The screenshot every run takes at its end; no timeline screenshot may
// take its name.
inline constexpr std::string_view kEndScreenshotName = "end.png";
// The screen sizes a scenario may ask for, in pixels per side.
inline constexpr int kSmallestScreen = 32;
inline constexpr int kLargestScreen = 1024;

struct TimelineEntry {
    uint64_t tick;
    std::string kind;
    std::function<void(Phone &)> apply;
    std::filesystem::path reads;  // a host file the event copies onto a drive, if any
};

// Files put onto a drive before the run: a host file or folder copied into
// the drive's working copy, at a guest path.
struct Install {
    std::filesystem::path from;     // a host file or folder
    std::string source;             // as the scenario names it, for the trace
    std::string to;                 // the guest path as written
    int drive = 0;
    std::filesystem::path folder;   // from the drive's root
    std::string file_name;          // a file's new name; empty: keep the names
    int line = 0;                   // of the [[install]] table in the scenario file
};

// The packs the build makes (prompts, pictures), one folder per pack, and
// the example scenarios, in the data folder.
std::filesystem::path PacksFolder();
std::filesystem::path ScenariosFolder();

struct Scenario {
    std::filesystem::path file;
    std::string text;  // the file as written, for the trace
    Clock::Seconds start{};
    uint64_t duration = 0;  // ticks
    std::map<int, DriveConfig> drives;  // folders as given, relative to the file
    int screen_width = 132;
    int screen_height = 176;
    std::vector<std::filesystem::path> modules;
    std::vector<TimelineEntry> timeline;
    // Failures the phone injects, to exercise the modules' failure paths.
    std::vector<uint32_t> failing_allocation_sizes;
    std::vector<std::pair<std::string, uint32_t>> write_limits;  // guest path, bytes
    std::vector<Install> installs;  // in the order given
    std::vector<std::string> warnings;  // "file:line: warning: ..."
    std::vector<Expectation> expectations;  // its [[expect]] tables, in order
    bool faults_allowed = false;  // an [[expect]] says no_fault = false
};

// Reads and checks a scenario file; nothing runs until it is whole.
Scenario ReadScenario(const std::filesystem::path &file);
// The same for a scenario's text already read; file names it in errors and
// is the folder its relative paths start from.
Scenario ParseScenario(std::string_view text, const std::filesystem::path &file);

// A scenario file is a page or two of TOML; anything past this is refused.
inline constexpr uint64_t kMaxScenarioFileSize = 1024 * 1024;

// The longest span a scenario may name (its duration, an event's time, a
// ramp): 366 days. Anything longer is refused rather than run for ever or
// wrapped round to a short one.
inline constexpr uint64_t kLongestSpan = 366ull * 86400 * kTicksPerSecond;

// A time span as scenarios write it: "1h30m", "90s", "10m", "250ms",
// "01:30:00", or a bare number of ticks. Nothing when it is malformed or
// longer than kLongestSpan.
std::optional<uint64_t> ParseSpan(std::string_view text);
// How a span written with colons was read, and how the time of day it
// may have meant is written instead, in a scenario or on the command line;
// to follow a fault ("; \"08:05:00\" is read as a span of 8h05m ...").
// Nothing for a span written without colons.
std::string ReadAsSpan(std::string_view text, bool in_scenario);

// The timeline's event kinds, by name: what keys each takes, for messages.
std::vector<std::string> EventKindNames();

// The files a scenario's run reads: the scenario, its modules, drive
// folders and installs, the host files its timeline and expectations read,
// and its golden pictures, which are outputs instead when update_golden.
void ReadScenarioFiles(CommandFiles &files, const Scenario &scenario, bool update_golden);

}  // namespace phone
