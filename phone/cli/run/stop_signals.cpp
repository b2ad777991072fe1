#include "run/stop_signals.h"

#include <atomic>
#include <csignal>
#include <mutex>

namespace phone {

namespace {

// The signal that asked the runs to stop (an interrupt at the terminal, a
// termination, a hang-up), or 0.
std::atomic<int> stop_signal{0};

extern "C" void AskToStop(int signal) { stop_signal = signal; }

// The handlers the process had before the first StopOnSignals, and how
// many live; under the lock, so runs on several threads install them once.
struct SignalWatch {
    std::mutex mutex;
    int watchers = 0;
    struct sigaction old_int {};
    struct sigaction old_term {};
    struct sigaction old_hup {};
};

SignalWatch &Watch() {
    static SignalWatch watch;
    return watch;
}

}  // namespace

StopOnSignals::StopOnSignals() {
    SignalWatch &watch = Watch();
    std::lock_guard lock(watch.mutex);
    if (watch.watchers++ > 0) return;
    stop_signal = 0;
    struct sigaction action {};
    action.sa_handler = AskToStop;
    // Restarted, so a copy under way (an install) is not cut short: the run
    // looks at the signal at its next step.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &watch.old_int);
    sigaction(SIGTERM, &action, &watch.old_term);
    sigaction(SIGHUP, &action, &watch.old_hup);
}

StopOnSignals::~StopOnSignals() {
    SignalWatch &watch = Watch();
    std::lock_guard lock(watch.mutex);
    if (--watch.watchers > 0) return;
    sigaction(SIGINT, &watch.old_int, nullptr);
    sigaction(SIGTERM, &watch.old_term, nullptr);
    sigaction(SIGHUP, &watch.old_hup, nullptr);
}

int StopSignal() { return stop_signal; }

}  // namespace phone
