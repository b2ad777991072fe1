// phone: the simulated phone's command line.
//
//   phone run [SCENARIO] [--out DIR] [--jsonl FILE] [--quiet] [--cpu dynarmic|unicorn]
//   phone bench [NAME|all]
//   phone settings show|set|defaults|check ...
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bench.h"
#include "run.h"
#include "settings_tool.h"

namespace {

// Prints all three command forms to standard error and returns kRunBadInput, which Run also
// returns for a bad flag, an unknown engine or a file that will not read.
int Usage() {
    std::cerr << "usage: phone run [SCENARIO] [--out DIR] [--jsonl FILE] [--quiet] [--cpu dynarmic|unicorn]\n"
                 "       phone bench [NAME|all]\n"
                 "       phone settings show|set|defaults|check ...\n";
    return phone::kRunBadInput;
}

// argc and argv already exclude "phone run", so argv[0] is the first argument after the
// subcommand.
int Run(int argc, char **argv) {
    // Without a scenario: the built-in day.
    const bool named = argc >= 1 && argv[0][0] != '-';
    const std::filesystem::path file = named ? std::filesystem::path(argv[0])
                                             : std::filesystem::path(PHONE_SCENARIOS_DIR) / "day.toml";
    phone::RunOptions options;
    // The default output folder comes from the scenario's stem, so day.toml writes to out/day
    // unless --out comes later.
    options.out = std::filesystem::path("out") / file.stem();
    for (int i = named ? 1 : 0; i < argc; ++i) {
        const std::string flag = argv[i];
        // A flag that needs a value is accepted only when one follows; "--out" as the last
        // argument falls through to Usage.
        if (flag == "--out" && i + 1 < argc) options.out = argv[++i];
        else if (flag == "--jsonl" && i + 1 < argc) options.jsonl = argv[++i];
        else if (flag == "--quiet") options.print_timeline = false;
        else if (flag == "--cpu" && i + 1 < argc) {
            const std::optional<phone::CpuEngine> engine = phone::ParseCpuEngine(argv[++i]);
            if (!engine) {
                std::cerr << "phone run: --cpu " << argv[i] << ": no such engine (dynarmic, unicorn)\n";
                return phone::kRunBadInput;
            }
            options.cpu = *engine;
        } else return Usage();
    }
    try {
        const phone::Scenario scenario = phone::ReadScenario(file);
        return phone::RunScenario(scenario, options, std::cout);
    } catch (const phone::ElfError &error) {
        std::cerr << error.what() << '\n';
        return phone::kRunBadInput;
    } catch (const phone::ScenarioError &error) {
        std::cerr << error.what() << '\n';
        return phone::kRunBadInput;
    } catch (const std::exception &error) {
        std::cerr << file.string() << ": " << error.what() << '\n';
        return phone::kRunBadInput;
    }
}

}  // namespace

int main(int argc, char **argv) {
    // The subcommand's own arguments begin at argv + 2.
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0) return Run(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "settings") == 0) {
        return phone::RunSettingsTool(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
    }
    if (argc >= 2 && std::strcmp(argv[1], "bench") == 0) {
        try {
            // A false result from RunBenchmark, such as for a name it does not know, falls through
            // to Usage. A thrown exception returns 2 instead.
            if (phone::RunBenchmark(argc >= 3 ? argv[2] : "all", std::cout)) return 0;
        } catch (const std::exception &error) {
            std::cerr << "bench: " << error.what() << '\n';
            return 2;
        }
    }
    return Usage();
}
