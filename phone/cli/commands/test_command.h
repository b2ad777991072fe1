// `phone test`: every scenario with [[expect]] tables under the paths
// given, each run as `phone run` runs it, on a thread per core, with a
// line per scenario, a summary, and JUnit XML for a CI server.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "commands/test_shards.h"

namespace CLI {
class App;
}

namespace phone {

struct TestOptions {
    std::vector<std::filesystem::path> paths;  // files and folders; tests/ or . when none
    int jobs = 0;                              // runs at once; 0: one per core
    std::filesystem::path out = "test-out";    // a folder per scenario in it
    std::filesystem::path junit;               // JUnit XML, when given
    bool update_golden = false;
    // This run's share of the scenarios (--shard); when not given, the one a
    // test runner's environment asks for, else all.
    std::optional<Shard> shard;
};

// The scenarios `phone test` runs: the files named, and under each folder
// named every .toml file with [[expect]] tables (run output folders left
// out), sorted; a file named twice (by any path or link) once. Throws
// InputError for a path that is not there.
std::vector<std::filesystem::path> TestScenarios(const TestOptions &options);

// Runs them; a line per scenario and the summary to out, bad input as one
// line on err; returns the exit code: 0 when every scenario passed.
int Test(const TestOptions &options, std::ostream &out, std::ostream &err);

void AddTestCommand(CLI::App &app, Action &action);

}  // namespace phone
