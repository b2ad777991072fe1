// phone: the simulated phone's command line. `phone --help` tells the rest.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "run/run.h"

int main(int argc, char **argv) {
    // A closed pipe is seen as a failed write, so a run can leave its
    // output folder whole before it ends as the pipe asks.
    std::signal(SIGPIPE, SIG_IGN);
    const int status = phone::PhoneMain(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
    if (status > phone::kExitStoppedBySignal) {
        std::cout.flush();
        std::signal(status - phone::kExitStoppedBySignal, SIG_DFL);
        std::raise(status - phone::kExitStoppedBySignal);
    }
    return status;
}
