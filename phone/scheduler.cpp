/*
 * Runs virtual time from one min-heap ordered by tick, then by id, so entries due at the same tick
 * run in the order they were scheduled. A cancelled id waits in a set until its entry reaches the
 * top of the heap.
 */
#include "scheduler.h"

#include <algorithm>

namespace phone {

Scheduler::Id Scheduler::schedule(uint64_t when, std::function<void()> what) {
    const Id id = next_id_++;
    // A tick already past is raised to now, so no entry runs earlier than the present.
    queue_.push({std::max(when, now_), id, std::move(what)});
    return id;
}

void Scheduler::cancel(Id id) { cancelled_.insert(id); }

void Scheduler::drop_cancelled() {
    while (!queue_.empty()) {
        auto it = cancelled_.find(queue_.top().id);
        if (it == cancelled_.end()) return;
        cancelled_.erase(it);
        queue_.pop();
    }
}

uint64_t Scheduler::next_due() {
    drop_cancelled();
    return queue_.empty() ? UINT64_MAX : queue_.top().when;
}

void Scheduler::run_until(uint64_t end) {
    while (next_due() <= end) {
        // Move the entry out before running it: it may schedule others.
        Entry entry = std::move(const_cast<Entry &>(queue_.top()));
        queue_.pop();
        // The time is set before the call, so an entry scheduled from inside it sees this tick.
        now_ = entry.when;
        entry.what();
    }
    // max keeps the time from moving back when end is earlier than now.
    now_ = std::max(now_, end);
}

}  // namespace phone
