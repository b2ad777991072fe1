/*
 * Saves the phone into a snapshot file and puts a run back from one, each timing itself and
 * writing its figures to err. RunReviver is the callback a state restore uses to schedule saved
 * entries again: ResumePhone passes no check, so the expectations' entries are dropped, while
 * playing passes one. Errors from the state become InputError naming the file.
 */
#include "run/resume.h"

#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "run/expectation_check.h"
#include "run/snapshot_file.h"
#include "state.h"

namespace phone {

namespace fs = std::filesystem;

Phone::Reviver RunReviver(const Scenario &scenario, Phone &phone, ExpectationCheck *check) {
    // An entry's tag names its owner and a key: an expectation's goes to check, and any other is
    // taken as a timeline entry whose key is its index in scenario.timeline.
    return [&scenario, &phone, check](const Scheduler::Saved &entry) {
        if (entry.tag.owner == Scheduler::Owner::kExpectation) {
            if (check) check->revive(entry);
            return;
        }
        // A key of 7 against a timeline of 5 entries throws here rather than reading past the
        // vector.
        if (entry.tag.key >= scenario.timeline.size()) throw SnapshotError("a timeline entry the scenario has not");
        const TimelineEntry &e = scenario.timeline[entry.tag.key];
        phone.scheduler().restore(entry, [&phone, &e] { e.apply(phone); });
    };
}

void ResumePhone(const Scenario &scenario, Phone &phone, const fs::path &file, const SnapshotFile &snapshot,
                 std::ostream &err) {
    const auto started = std::chrono::steady_clock::now();
    try {
        phone.restore_state(snapshot.state, scenario.modules, RunReviver(scenario, phone, nullptr));
        // A snapshot at or past the end would leave nothing to play.
        if (phone.now() >= scenario.duration) throw SnapshotError("it lies at or past the scenario's end");
    } catch (const SnapshotError &error) {
        throw InputError(fmt::format("{}: {}", file.string(), error.what()));
    }
    err << fmt::format("phone run: going on from {} at {}, put back in {:.0f} ms\n", file.string(),
                       phone.clock().time_of_day(phone.now() + 1),
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
}

void SaveSnapshot(const Scenario &scenario, const Phone &phone, const fs::path &file, std::ostream &err) {
    const auto started = std::chrono::steady_clock::now();
    SnapshotFile snapshot;
    snapshot.phone_version = PHONE_VERSION;
    snapshot.scenario = fs::absolute(scenario.file).lexically_normal();
    snapshot.scenario_key = Fingerprint(scenario.text.data(), scenario.text.size());
    // The tick after now is the first one a run resumed from this file plays, as first_tick in
    // RunScenario counts it.
    snapshot.tick = phone.now() + 1;
    snapshot.engine = CpuEngineName(phone.config().cpu);
    try {
        snapshot.state = phone.save_state();
    } catch (const SnapshotError &error) {
        throw InputError(fmt::format("{}: no snapshot can be taken at {}: {}", file.string(),
                                     phone.clock().time_of_day(phone.now()), error.what()));
    }
    WriteSnapshot(file, snapshot);
    // With ec, fs::file_size reports a failure there instead of throwing.
    std::error_code ec;
    err << fmt::format("phone run: the phone at {} in {}: {:.1f} MB ({:.1f} MB of state), saved in {:.0f} ms\n",
                       phone.clock().time_of_day(phone.now() + 1), file.string(),
                       static_cast<double>(fs::file_size(file, ec)) / 1048576.0,
                       static_cast<double>(snapshot.state.size()) / 1048576.0,
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
}
}  // namespace phone
