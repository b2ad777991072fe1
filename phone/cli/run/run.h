// Running a scenario: the phone set up as the scenario says, its timeline
// played, and the results written to an output folder.
#pragma once

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "scenario/scenario.h"

namespace CLI {
class App;
}

namespace phone {

// What `phone run` takes from its command line; each option is one line of
// AddRunOptions.
struct RunOptions {
    std::filesystem::path scenario;  // the built-in day when empty
    std::filesystem::path out;    // output folder; the drives' working copies live here; out/NAME when empty
    std::filesystem::path jsonl;  // JSON-lines trace; <out>/trace.jsonl when empty, "-": standard output
    std::filesystem::path summary_json;  // the summary as JSON, when given; "-": standard output
    int scale = 1;                // screenshots and the contact sheet, pixels per screen pixel
    bool progress = true;         // a progress bar on stderr, when it is a terminal
    Phone::HostTime *host_time = nullptr;  // filled with where the host's time went, if given
    bool print_timeline = true;
    bool report_wall_time = true;  // the wall time and speed on stderr at the end
    CpuEngine cpu = CpuEngine::kDynarmic;
    // The module developer's tools (run_tools.h); any of them runs the phone
    // on the unicorn engine.
    std::optional<uint16_t> gdb_port;  // a GDB server on 127.0.0.1 (0: any free port)
    std::filesystem::path coverage;    // a folder for an lcov tracefile per module
    bool profile = false;              // the profile printed, folded stacks in the output folder
    // A screen expectation that differs rewrites its golden picture.
    bool update_golden = false;
    // The tools take over at this time (a span from the start, or "@HH:MM"
    // or "@HH:MM:SS", a time of day): until then the run goes on the
    // default engine, unwatched.
    std::string from;
    // With --gdb alone, what the snapshots kept for going backwards may hold.
    uint64_t history_mb = 256;
    // Snapshots to take: a time as for from, and the file.
    std::vector<std::pair<std::string, std::filesystem::path>> snapshots;
};

// The largest --scale: a 1024-pixel screen then makes pictures of 8192.
inline constexpr int kLargestScale = 8;

// Declares the options of `phone run` on its subcommand, filling options.
void AddRunOptions(CLI::App &app, RunOptions &options);

struct SnapshotFile;
// A run that goes on from a snapshot: its file and what it holds.
struct Resumed {
    std::filesystem::path file;
    const SnapshotFile &snapshot;
};
// Runs the scenario (from the snapshot when resumed); prints the timeline
// and summary to out, warnings and the wall time to err. Throws
// InputError for an output folder it may not use. Runs on several
// threads at once share nothing but the signals that stop them.
int RunScenario(const Scenario &scenario, const RunOptions &options, std::ostream &out, std::ostream &err = std::clog,
                const Resumed *resumed = nullptr);

// `phone run` with its options parsed: the timeline to out, bad input as
// one line on err; returns the exit code.
int Run(RunOptions options, std::ostream &out, std::ostream &err);

// `phone run ARGS...` as typed: the options parsed, then Run.
int RunCommand(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace phone
