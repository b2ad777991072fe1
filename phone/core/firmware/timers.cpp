/*
 * Runs one-shot firmware timers whose 16-byte records live in module memory. pending_ maps each
 * record's address to its scheduler entry, due tick and callback. start schedules fire and mirrors
 * the state into the record. fire and stop drop the map entry and clear the record's first word.
 * fire also counts callbacks per tick against a limit. Scheduler lock depth is counted here for
 * the services. On restore, walk_state must rebuild pending_ before revive relinks each saved
 * scheduler entry to it.
 */
#include "timers.h"

#include <fmt/format.h>

#include "../phone.h"
#include "../state.h"

namespace phone {

namespace {
// What the record holds while its timer is pending; cleared when it fires
// or is stopped.
constexpr uint32_t kArmed = 0x524D4954;  // "TIMR"
}  // namespace

void Timers::start(uint32_t timer, uint32_t ticks, uint32_t callback) {
    GuestMemory &memory = phone_.memory();
    memory.span(timer, 16, true);  // the record must be the module's writable memory
    // Re-arming cancels the earlier scheduler entry so only the new one can fire.
    if (auto it = pending_.find(timer); it != pending_.end()) phone_.scheduler().cancel(it->second.id);

    // due is an absolute tick; ticks 0 makes the timer due at the current tick.
    const uint64_t due = phone_.now() + ticks;
    const Scheduler::Id id = phone_.scheduler().schedule(
        due, [this, timer, callback] { fire(timer, callback); }, {Scheduler::Owner::kTimer, timer});
    pending_[timer] = {id, due, callback};
    memory.write32(timer, kArmed);
    memory.write32(timer + 4, callback);
    // The record holds the due tick cut to 32 bits; pending_ keeps all 64.
    memory.write32(timer + 8, static_cast<uint32_t>(due));
    memory.write32(timer + 12, ticks);
}

void Timers::fire(uint32_t timer, uint32_t callback) {
    // The entry is dropped before the callback runs, so the callback can start the same timer
    // again.
    pending_.erase(timer);
    // The record's memory may no longer be mapped by the time the timer fires, so it is only
    // cleared if still mapped.
    if (phone_.memory().is_mapped(timer, 16)) phone_.memory().write32(timer, 0);
    // The count restarts at each new tick; the initial UINT64_MAX makes the first fire restart it.
    if (storm_tick_ != phone_.now()) {
        storm_tick_ = phone_.now();
        storm_count_ = 0;
    }
    // Example: the 10,001st callback at one tick exceeds the limit and stops the module.
    if (++storm_count_ > kMostCallbacksAtOneTick) {
        phone_.stop_on_fault({"time does not advance", callback,
                              fmt::format("timer callbacks keep restarting timers at tick {} without time "
                                          "passing: {} ran at that tick",
                                          phone_.now(), kMostCallbacksAtOneTick)});
    }
    phone_.call_guest(callback, {timer});
}

void Timers::stop(uint32_t timer) {
    auto it = pending_.find(timer);
    // Stopping a timer that is not pending does nothing.
    if (it == pending_.end()) return;
    phone_.scheduler().cancel(it->second.id);
    pending_.erase(it);
    if (phone_.memory().is_mapped(timer, 16)) phone_.memory().write32(timer, 0);
}

size_t Timers::pending_in(uint32_t begin, uint32_t end) const {
    size_t count = 0;
    // The map is sorted by record address, so lower_bound starts the walk at begin.
    for (auto it = pending_.lower_bound(begin); it != pending_.end() && it->first < end; ++it) ++count;
    return count;
}

uint64_t Timers::due(uint32_t timer) const {
    auto it = pending_.find(timer);
    // Returns 0 for a timer that is not pending.
    return it == pending_.end() ? 0 : it->second.due;
}

void Timers::unlock_scheduler() {
    if (scheduler_lock_ == 0) {
        throw ServiceFault("scheduler unlock", "the scheduler was unlocked more often than it was locked");
    }
    --scheduler_lock_;
}

namespace services {

uint64_t StartTimer(Phone &phone, ServiceCall &call) {
    phone.timers().start(call.arg(0), call.arg(1), call.arg(2));
    return 0;
}

uint64_t StopTimer(Phone &phone, ServiceCall &call) {
    phone.timers().stop(call.arg(0));
    return 0;
}

uint64_t LockScheduler(Phone &phone, ServiceCall &) {
    phone.timers().lock_scheduler();
    return 0;
}

uint64_t UnlockScheduler(Phone &phone, ServiceCall &) {
    phone.timers().unlock_scheduler();
    return 0;
}

// Date record: year (32 bits), month, day. Time record: hour, minute,
// second, then milliseconds (32 bits at offset 4).
uint64_t GetDateTime(Phone &phone, ServiceCall &call) {
    using namespace std::chrono;
    // The current tick is turned into a calendar time point by the phone's clock.
    const auto now = phone.clock().at(phone.now());
    const auto day = floor<days>(now);
    const year_month_day date(day);
    const hh_mm_ss time(now - day);
    GuestMemory &memory = phone.memory();
    // A null pointer skips the date; the same holds for the time below.
    if (const uint32_t d = call.arg(0)) {
        memory.span(d, 8, true);
        memory.write32(d, static_cast<uint32_t>(static_cast<int>(date.year())));
        memory.write8(d + 4, static_cast<uint8_t>(static_cast<unsigned>(date.month())));
        memory.write8(d + 5, static_cast<uint8_t>(static_cast<unsigned>(date.day())));
        memory.write16(d + 6, 0);
    }
    if (const uint32_t t = call.arg(1)) {
        memory.span(t, 8, true);
        memory.write8(t, static_cast<uint8_t>(time.hours().count()));
        memory.write8(t + 1, static_cast<uint8_t>(time.minutes().count()));
        memory.write8(t + 2, static_cast<uint8_t>(time.seconds().count()));
        memory.write8(t + 3, 0);
        memory.write32(t + 4, static_cast<uint32_t>(time.subseconds().count()));
    }
    return 0;
}

}  // namespace services


void Timers::walk_state(StateStream &s) {
    s.section("timers");
    s.entries(pending_, 16, [&s](uint32_t &timer, Pending &pending) {
        s.field(timer);
        s.field(pending.due);
        s.field(pending.callback);
    });
    s.field(storm_tick_);
    s.field(storm_count_);
    s.field(scheduler_lock_);
    // A state can only be saved while no scheduler lock is held.
    s.check(scheduler_lock_ == 0, "the scheduler lock is held");
}

void Timers::revive(const Scheduler::Saved &entry) {
    const auto timer = static_cast<uint32_t>(entry.tag.key);
    auto it = pending_.find(timer);
    // A saved entry must match a pending timer by address and due tick; otherwise the state is
    // refused.
    if (it == pending_.end() || it->second.due != entry.when) throw SnapshotError("a timer's entry names no pending timer");
    const uint32_t callback = it->second.callback;
    // The restored entry's new id replaces the stale one, so stop and start cancel the right
    // entry.
    it->second.id = phone_.scheduler().restore(entry, [this, timer, callback] { fire(timer, callback); });
}

}  // namespace phone
