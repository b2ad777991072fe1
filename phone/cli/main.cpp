// phone: the simulated phone's command line.
//
//   phone run [SCENARIO] [--out DIR] [--jsonl FILE] [--quiet] [--cpu dynarmic|unicorn]
//   phone bench [NAME|all]
//   phone settings show|set|defaults|check ...
//   phone deploy DIR
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bench.h"
#include "deploy.h"
#include "run.h"
#include "settings_tool.h"

namespace {

int Usage() {
    std::cerr << "usage: phone run [SCENARIO] [--out DIR] [--jsonl FILE] [--quiet] [--cpu dynarmic|unicorn]\n"
                 "       phone bench [NAME|all]\n"
                 "       phone settings show|set|defaults|check ...\n"
                 "       phone deploy DIR\n";
    return phone::kRunBadInput;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0) {
        return phone::RunCommand(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
    }
    if (argc >= 2 && std::strcmp(argv[1], "settings") == 0) {
        return phone::RunSettingsTool(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
    }
    if (argc == 3 && std::strcmp(argv[1], "deploy") == 0) return phone::Deploy(argv[2], std::cout, std::cerr);
    if (argc >= 2 && std::strcmp(argv[1], "bench") == 0) {
        try {
            if (phone::RunBenchmark(argc >= 3 ? argv[2] : "all", std::cout)) return 0;
        } catch (const std::exception &error) {
            std::cerr << "bench: " << error.what() << '\n';
            return 2;
        }
    }
    return Usage();
}
