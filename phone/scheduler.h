// Virtual time: one ordered queue of what is due when. The phone runs the
// earliest entry, then the next; time between entries costs nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_set>
#include <vector>

namespace phone {

inline constexpr uint32_t kTicksPerSecond = 216;

class Scheduler {
 public:
    using Id = uint64_t;

    uint64_t now() const { return now_; }

    // Runs what at tick when (not before now); entries due at the same tick
    // run in the order they were scheduled.
    Id schedule(uint64_t when, std::function<void()> what);
    void cancel(Id id);

    // Runs every entry due up to and including tick end, then sets the time
    // to end. Stops early, leaving the time at the entry's tick, when an
    // entry throws.
    void run_until(uint64_t end);

    // The tick of the earliest pending entry, or UINT64_MAX.
    uint64_t next_due();

 private:
    struct Entry {
        uint64_t when;
        Id id;
        std::function<void()> what;
        bool operator>(const Entry &other) const {
            return when != other.when ? when > other.when : id > other.id;
        }
    };
    void drop_cancelled();

    uint64_t now_ = 0;
    Id next_id_ = 1;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
    std::unordered_set<Id> cancelled_;
};

}  // namespace phone
