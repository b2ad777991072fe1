// Firmware timers: 16-byte records in module memory, each starting one
// callback that runs once, later, on the idle screen's task.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "../scheduler.h"

namespace phone {

class Phone;
class StateStream;

class Timers {
 public:
    explicit Timers(Phone &phone) : phone_(phone) {}

    // Timer callbacks that may run at one tick before the module that keeps
    // restarting them is stopped: a chain of 0-tick timers that never lets
    // time pass would otherwise hold the phone at that tick for ever. Far
    // above what a phone full of modules, each with a few timers due at the
    // same tick, ever runs.
    static constexpr uint64_t kMostCallbacksAtOneTick = 10'000;

    // Starting a pending timer re-arms it: the earlier start is dropped at
    // once and only the new count and callback stand.
    void start(uint32_t timer, uint32_t ticks, uint32_t callback);
    void stop(uint32_t timer);

    bool pending(uint32_t timer) const { return pending_.count(timer) != 0; }
    // Pending timers whose record lies in [begin, end).
    size_t pending_in(uint32_t begin, uint32_t end) const;
    // The tick a pending timer fires at.
    uint64_t due(uint32_t timer) const;

    // The scheduler lock modules take and give back through the services;
    // a callback must return with it at 0.
    void lock_scheduler() { ++scheduler_lock_; }
    // Throws ServiceFault when the lock is not taken.
    void unlock_scheduler();
    int scheduler_lock() const { return scheduler_lock_; }
    // A callback returned: drops what it left taken and says how often.
    int release_scheduler_lock() { return std::exchange(scheduler_lock_, 0); }

    void walk_state(StateStream &s);
    // Schedules again a pending timer's entry of a state come back.
    void revive(const Scheduler::Saved &entry);

 private:
    struct Pending {
        Scheduler::Id id;
        uint64_t due;
        uint32_t callback;
    };
    void fire(uint32_t timer, uint32_t callback);

    Phone &phone_;
    std::map<uint32_t, Pending> pending_;
    // Callbacks run at the current tick, counted against
    // kMostCallbacksAtOneTick.
    uint64_t storm_tick_ = UINT64_MAX;
    uint64_t storm_count_ = 0;
    int scheduler_lock_ = 0;  // depth
};

}  // namespace phone
