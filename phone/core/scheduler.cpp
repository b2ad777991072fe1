#include "scheduler.h"

#include <algorithm>

#include "state.h"

namespace phone {

namespace {

// An id is the slot's generation above its index: the generation changes
// whenever the slot is given up, so an id of an entry that has gone no
// longer matches its slot. Generations start at 1, so no id is 0.
Scheduler::Id MakeId(uint32_t slot, uint32_t generation) { return uint64_t{generation} << 32 | slot; }

}  // namespace

Scheduler::Id Scheduler::schedule(uint64_t when, std::function<void()> what, Tag tag) {
    return add({std::max(when, now_), next_order_++, 0}, std::move(what), tag);
}

Scheduler::Id Scheduler::add(Key key, std::function<void()> what, Tag tag) {
    uint32_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        slot = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    slots_[slot].what = std::move(what);
    slots_[slot].tag = tag;
    key.slot = slot;
    heap_.emplace_back();
    sift_up(static_cast<uint32_t>(heap_.size() - 1), key);
    return MakeId(slot, slots_[slot].generation);
}

std::vector<Scheduler::Saved> Scheduler::walk_state(StateStream &s) {
    std::vector<Saved> entries;
    if (s.saving()) {
        std::vector<Key> keys = heap_;
        std::sort(keys.begin(), keys.end());
        for (const Key &key : keys) {
            const Tag &tag = slots_[key.slot].tag;
            if (tag.owner == Owner::kNone) throw SnapshotError("something is scheduled that a snapshot cannot keep");
            entries.push_back({key.when, key.order, tag});
        }
    }
    s.section("scheduler");
    uint64_t now = now_, next_order = next_order_;
    s.field(now);
    s.field(next_order);
    s.list(entries, 28, [&](Saved &entry) {
        s.field(entry.when);
        s.field(entry.order);
        s.field(entry.tag.owner);
        s.field(entry.tag.key);
        s.check(entry.when >= now && entry.order < next_order, "a scheduled entry lies in the past");
    });
    if (s.saving()) return entries;

    // The slots stay, each a generation on: an id held from before names
    // nothing that is scheduled from now on.
    for (const Key &key : heap_) release(key.slot);
    heap_.clear();
    now_ = now;
    next_order_ = next_order;
    return entries;
}

Scheduler::Id Scheduler::restore(const Saved &entry, std::function<void()> what) {
    return add({std::max(entry.when, now_), entry.order, 0}, std::move(what), entry.tag);
}

void Scheduler::cancel(Id id) {
    const auto slot = static_cast<uint32_t>(id);
    if (slot >= slots_.size()) return;
    Slot &s = slots_[slot];
    if (s.generation != static_cast<uint32_t>(id >> 32) || s.position == kFree) return;
    remove_at(s.position);
    release(slot);
}

void Scheduler::run_until(uint64_t end) {
    while (!heap_.empty() && heap_.front().when <= end) {
        const Key key = heap_.front();
        // Take the entry out before running it: it may schedule or cancel
        // others, itself included, and a cancel of its own id must find it
        // gone.
        std::function<void()> what = std::move(slots_[key.slot].what);
        remove_at(0);
        release(key.slot);
        now_ = key.when;
        what();
    }
    now_ = std::max(now_, end);
}

void Scheduler::place(uint32_t position, const Key &key) {
    heap_[position] = key;
    slots_[key.slot].position = position;
}

void Scheduler::sift_up(uint32_t position, Key key) {
    while (position > 0) {
        const uint32_t parent = (position - 1) / 2;
        if (!(key < heap_[parent])) break;
        place(position, heap_[parent]);
        position = parent;
    }
    place(position, key);
}

void Scheduler::sift_down(uint32_t position, Key key) {
    const auto size = static_cast<uint32_t>(heap_.size());
    for (;;) {
        uint32_t child = 2 * position + 1;
        if (child >= size) break;
        if (child + 1 < size && heap_[child + 1] < heap_[child]) ++child;
        if (!(heap_[child] < key)) break;
        place(position, heap_[child]);
        position = child;
    }
    place(position, key);
}

void Scheduler::remove_at(uint32_t position) {
    slots_[heap_[position].slot].position = kFree;
    const Key last = heap_.back();
    heap_.pop_back();
    if (position == heap_.size()) return;
    // The last key fills the hole; it may belong above or below it.
    if (position > 0 && last < heap_[(position - 1) / 2]) {
        sift_up(position, last);
    } else {
        sift_down(position, last);
    }
}

void Scheduler::release(uint32_t slot) {
    Slot &s = slots_[slot];
    s.what = nullptr;
    s.tag = {};
    s.position = kFree;
    // A slot whose generation has run through all its values is retired
    // rather than reused, so an id never comes back to life.
    if (++s.generation != 0) free_slots_.push_back(slot);
}

}  // namespace phone
