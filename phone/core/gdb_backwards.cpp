// The server's reverse execution: going back is putting an earlier
// snapshot back and playing forward, watched, to the instruction asked for.
#include <fmt/format.h>

#include <algorithm>

#include "gdb_parts.h"
#include "gdb_server.h"
#include "phone.h"

namespace phone {

using gdb::kSigTrap;

namespace {

// The stop at the oldest point the run keeps.
constexpr const char *kHistoryBegins = "T05replaylog:begin;";

}  // namespace

size_t GdbServer::snapshot_before(uint64_t position) const {
    const auto after = std::upper_bound(history_->begin(), history_->end(), position);
    return static_cast<size_t>(after - history_->begin()) - 1;
}

GdbServer::Resume GdbServer::step_back() {
    if (!history_ || history_->empty() || here_ <= history_->front()) return reply(kHistoryBegins);
    const uint64_t target = here_ - 1;
    replay_ = {Replay::Mode::kStop, target, fmt::format("T{:02x}", kSigTrap), 0, std::nullopt, {}};
    travel(snapshot_before(target));
    return Resume::kTravel;
}

GdbServer::Resume GdbServer::continue_back() {
    if (!history_ || history_->empty() || here_ <= history_->front()) return reply(kHistoryBegins);
    const size_t snapshot = snapshot_before(here_ - 1);
    replay_ = {Replay::Mode::kScan, here_, {}, snapshot, std::nullopt, {}};
    travel(snapshot);
    return Resume::kTravel;
}

void GdbServer::travel(size_t snapshot) {
    travel_ = snapshot;
    watch_hit_.clear();
    stepping_ = false;
    phone_.trace().mute();
    phone_.cpu().stop_with({kTimeTravelStop, pc_, "the debugger goes back in time"});
}

void GdbServer::replay(uint32_t pc, uint64_t position) {
    if (replay_.mode == Replay::Mode::kStop) {
        if (position != replay_.target) return;
        replay_.mode = Replay::Mode::kNone;
        here_ = position;
        stop(std::exchange(replay_.reply, {}), true);
        return;
    }
    // Scanning: everything before where it began has been seen.
    if (position >= replay_.target) return finish_scan();
    if (breakpoints_.contains(pc)) {
        replay_.hit = position;
        replay_.hit_reply = fmt::format("T{:02x}", kSigTrap);
    }
}

// The last stop on the way is gone back to; with none, the stretch before
// is scanned, and before the oldest snapshot the target stops where it is.
void GdbServer::finish_scan() {
    const size_t snapshot = replay_.snapshot;
    if (replay_.hit) {
        replay_ = {Replay::Mode::kStop, *replay_.hit, replay_.hit_reply, 0, std::nullopt, {}};
        return travel(snapshot);
    }
    if (snapshot > 0) {
        replay_ = {Replay::Mode::kScan, (*history_)[snapshot], {}, snapshot - 1, std::nullopt, {}};
        return travel(snapshot - 1);
    }
    replay_ = {Replay::Mode::kStop, history_->front(), kHistoryBegins, 0, std::nullopt, {}};
    travel(0);
}

}  // namespace phone
