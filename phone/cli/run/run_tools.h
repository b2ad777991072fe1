// The module developer's tools on a run: a GDB server, line coverage and a
// profile. They watch single instructions, which only the Unicorn engine
// shows, so a run that asks for any of them runs on it; a run that asks for
// none pays nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include "coverage.h"
#include "gdb_server.h"
#include "profile.h"

namespace phone {

struct RunOptions;

class RunTools {
 public:
    static bool Wanted(const RunOptions &options);

    // Makes what options ask for; the GDB server serves on listener, bound
    // when --gdb is given.
    // stop_signal names the termination signal that asked the run to stop,
    // or 0: the debugger then holds the run no longer.
    RunTools(const RunOptions &options, Phone &phone, std::optional<GdbListener> listener, std::ostream &log,
             std::function<int()> stop_signal);

    // Puts the tools on the phone's CPU: at the start, or where the run
    // hands over to the watching engine.
    void attach();

    // The GDB server, when --gdb asked for one.
    GdbServer *gdb() { return gdb_.get(); }

    // Whether the debugger ended the run.
    bool killed() const;
    // The run is over (status: its exit code): the debugger hears of it.
    void run_ended(int status);
    // Writes the coverage tracefiles and the profile's folded stacks, and
    // prints coverage totals and the profile to out.
    void write(std::ostream &out);

 private:
    const RunOptions &options_;
    Phone &phone_;
    std::unique_ptr<GdbServer> gdb_;
    std::unique_ptr<CoverageCounter> coverage_;
    std::unique_ptr<Profile> profile_;
    bool killed_ = false;
};

// The folded stacks' file in the output folder.
inline constexpr const char *kFoldedStacksName = "profile.folded";

}  // namespace phone
