// Running a scenario: the phone set up as the scenario says, its timeline
// played, and the results written to an output folder.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "scenario.h"

namespace phone {

struct RunOptions {
    std::filesystem::path out;    // output folder; the drives' working copies live here
    std::filesystem::path jsonl;  // JSON-lines trace; <out>/trace.jsonl when empty
    bool progress = true;         // a progress bar on the console, when it is a terminal
    Phone::HostTime *host_time = nullptr;  // filled with where the host's time went, if given
    bool print_timeline = true;
    bool report_wall_time = true;  // the wall time and speed on std::clog at the end
    CpuEngine cpu = CpuEngine::kDynarmic;
    // The module developer's tools (run_tools.h); any of them runs the phone
    // on the unicorn engine.
    std::optional<uint16_t> gdb_port;  // a GDB server on 127.0.0.1 (0: any free port)
    std::filesystem::path coverage;    // a folder for an lcov tracefile per module
    bool profile = false;              // the profile printed, folded stacks in the output folder
};

// Exit codes of a run.
inline constexpr int kRunOk = 0;
inline constexpr int kRunBadInput = 1;
inline constexpr int kRunModuleFault = 3;

// Runs the scenario; prints the timeline and summary to out. Throws
// ScenarioError for an output folder it may not use.
int RunScenario(const Scenario &scenario, const RunOptions &options, std::ostream &out);

// phone run [SCENARIO] [--out DIR] [--jsonl FILE] [--quiet] [--cpu dynarmic|unicorn]
//           [--gdb PORT] [--coverage DIR] [--profile]:
// the timeline to out, bad input as one line on err; returns the exit code.
int RunCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace phone
