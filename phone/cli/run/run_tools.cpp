/*
 * Builds the developer's tools for one run and drives them. A GDB server is made at construction
 * when a listener is given; a coverage counter and a profile are made in attach(), which also puts
 * every tool it has on the phone's CPU as an observer. The run calls attach() before the
 * instructions it wants watched, uses killed() and run_ended() for the debugger, and calls write()
 * at the end to put tracefiles and folded stacks on disk and print their totals.
 */
#include "run/run_tools.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "phone.h"
#include "run/run.h"
#include "scenario/scenario.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// Functions and lines the profile prints per module.
constexpr size_t kProfileTop = 10;

}  // namespace

bool RunTools::Wanted(const RunOptions &options) {
    // Any one of a GDB port, a coverage folder or profiling is enough.
    return options.gdb_port || !options.coverage.empty() || options.profile;
}

RunTools::RunTools(const RunOptions &options, Phone &phone, std::optional<GdbListener> listener, std::ostream &log,
                   std::function<int()> stop_signal)
    : options_(options), phone_(phone) {
    // Without a listener there is no server, and gdb() returns null.
    if (listener) gdb_ = std::make_unique<GdbServer>(phone, std::move(*listener), log, std::move(stop_signal));
}

void RunTools::attach() {
    Cpu &cpu = phone_.cpu();
    if (gdb_) {
        cpu.observe(*gdb_);
        gdb_->attached();
    }
    // The counter and the profile are made here rather than in the constructor, so write() leaves
    // out any tool attach() never made.
    if (!options_.coverage.empty()) {
        coverage_ = std::make_unique<CoverageCounter>(cpu);
        cpu.observe(*coverage_);
    }
    if (options_.profile) {
        profile_ = std::make_unique<Profile>(phone_);
        cpu.observe(*profile_);
    }
}

// False when no GDB server was made.
bool RunTools::killed() const { return gdb_ && gdb_->killed(); }

void RunTools::run_ended(int status) {
    if (gdb_) gdb_->finish(status);
}

void RunTools::write(std::ostream &out) {
    if (coverage_) {
        std::error_code ec;
        // The folder is made before anything is printed, so a folder that cannot be made stops
        // write() before any table is printed.
        fs::create_directories(options_.coverage, ec);
        if (ec) throw InputError(fmt::format("--coverage {}: cannot be made: {}", options_.coverage.string(), ec.message()));
        out << fmt::format("\nLine coverage in {}\n{:<10} {:>7} {:>7} {:>7}\n", options_.coverage.string(), "module",
                           "lines", "hit", "share");
        for (const auto &module : phone_.modules()) {
            const LineCoverage lines = WriteLcov(*module, coverage_->counts(), options_.coverage / (module->name + ".info"));
            // A module with no lines shows 0.0% rather than dividing by zero; 250 lines hit of
            // 1000 shows 25.0%.
            out << fmt::format("{:<10} {:>7} {:>7} {:>6.1f}%\n", module->name, lines.lines, lines.hit,
                               lines.lines ? 100.0 * lines.hit / lines.lines : 0.0);
        }
    }
    if (profile_) {
        const fs::path folded = options_.out / kFoldedStacksName;
        std::ofstream file(folded);
        file << profile_->folded();
        // The flush shows whether any write to the file failed, and errno gives the system's
        // reason.
        if (!file.flush()) throw InputError(fmt::format("{}: cannot be written: {}", folded.string(), std::strerror(errno)));
        out << profile_->report(kProfileTop);
        out << fmt::format("\nCall paths with their instructions: {}\n", folded.string());
    }
}

}  // namespace phone
