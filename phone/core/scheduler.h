// Virtual time: one ordered queue of what is due when. The phone runs the
// earliest entry, then the next; time between entries costs nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// kTicksPerSecond: the firmware's clock, shared with the modules.
#include "ticks.h"

namespace phone {

class StateStream;

class Scheduler {
 public:
    // Names one scheduled entry. An id outlives its entry harmlessly: once
    // the entry has run or been cancelled, cancelling the id again does
    // nothing, even when its place has since gone to another entry.
    using Id = uint64_t;

    // Who scheduled an entry and which of theirs it is: what a snapshot
    // keeps of it, since the callable itself cannot be saved. The owner
    // schedules it again from the tag when the state comes back.
    enum class Owner : uint32_t {
        kNone,  // cannot be saved: a phone that holds one has no snapshot
        kTimer,
        kChargeRamp,
        kIdleClock,
        kIdleDelivery,
        kNoticeHide,
        kTimeline,
        kExpectation,
    };
    struct Tag {
        Owner owner = Owner::kNone;
        uint64_t key = 0;
    };
    // A pending entry as a snapshot keeps it.
    struct Saved {
        uint64_t when;
        uint64_t order;
        Tag tag;
    };

    uint64_t now() const { return now_; }

    // Runs what at tick when (not before now); entries due at the same tick
    // run in the order they were scheduled.
    Id schedule(uint64_t when, std::function<void()> what, Tag tag);
    Id schedule(uint64_t when, std::function<void()> what) { return schedule(when, std::move(what), Tag{}); }
    // Drops the entry at once, if it is still pending.
    void cancel(Id id);

    // Runs every entry due up to and including tick end, then sets the time
    // to end. Stops early, leaving the time at the entry's tick, when an
    // entry throws.
    void run_until(uint64_t end);

    // The tick of the earliest pending entry, or UINT64_MAX.
    uint64_t next_due() const { return heap_.empty() ? UINT64_MAX : heap_.front().when; }

    // Pending entries.
    size_t size() const { return heap_.size(); }

    // The time, where the scheduling order stands and the pending entries
    // (saving throws SnapshotError for an entry of kNone, which cannot be
    // saved). Restoring drops every entry and sets the time and order
    // saved; the entries saved are returned, for their owners to schedule
    // again with restore().
    std::vector<Saved> walk_state(StateStream &s);
    Id restore(const Saved &entry, std::function<void()> what);

 private:
    // The queue is a binary min-heap of small keys; the callables live in
    // slots that stay put, and each slot knows where its key sits in the
    // heap, so a cancel finds and removes its entry without a search.
    struct Key {
        uint64_t when;
        uint64_t order;  // scheduling order, for entries due at the same tick
        uint32_t slot;
        bool operator<(const Key &other) const {
            return when != other.when ? when < other.when : order < other.order;
        }
    };
    struct Slot {
        std::function<void()> what;
        Tag tag;
        uint32_t generation = 1;
        uint32_t position = kFree;  // in heap_, or kFree
    };
    static constexpr uint32_t kFree = UINT32_MAX;

    void place(uint32_t position, const Key &key);
    void sift_up(uint32_t position, Key key);
    void sift_down(uint32_t position, Key key);
    // Takes the key at position out of the heap.
    void remove_at(uint32_t position);
    void release(uint32_t slot);
    Id add(Key key, std::function<void()> what, Tag tag);

    uint64_t now_ = 0;
    uint64_t next_order_ = 0;
    std::vector<Key> heap_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_slots_;
};

}  // namespace phone
