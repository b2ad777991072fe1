// Firmware timers on virtual time.
#include <map>
#include <random>

#include "modules/prober_cases.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

TEST_F(PhoneTest, StartingAPendingTimerReArmsItWithTheNewCountAndCallback) {
    write_settings(4, "Prober", {{"case", prober::kRestartPendingTimer}});
    load("Prober");
    phone().run_for(1000);
    // The first start (100 ticks, marker 1) is gone; the second fires at 300,
    // and the 0-tick timer it starts runs right after it returns.
    EXPECT_EQ(texts({"vibration"}), (std::vector<std::string>{"300 vibration 2", "300 vibration 3"}));
}

// The same 100-tick timer, left to run and stopped before it fires: the
// one fires at its tick, the other never.
struct PendingTimerCase {
    const char *name;
    uint32_t test_case;
    std::vector<std::string> vibrations;
};
void PrintTo(const PendingTimerCase &c, std::ostream *out) { *out << c.name; }

class PendingTimer : public PhoneTest, public ::testing::WithParamInterface<PendingTimerCase> {};

TEST_P(PendingTimer, FiresAtItsTickUnlessStopped) {
    write_settings(4, "Prober", {{"case", GetParam().test_case}});
    load("Prober");
    phone().run_for(1000);
    EXPECT_EQ(texts({"vibration"}), GetParam().vibrations);
}

INSTANTIATE_TEST_SUITE_P(Timers, PendingTimer,
                         ::testing::Values(PendingTimerCase{"Kept", prober::kKeepPendingTimer, {"100 vibration 1"}},
                                           PendingTimerCase{"Stopped", prober::kStopPendingTimer, {}}),
                         [](const auto &info) { return std::string(info.param.name); });

struct FarRestartCase {
    const char *name;
    uint32_t test_case;
    uint64_t restarted_at;  // the tick of the million restarts
};
void PrintTo(const FarRestartCase &c, std::ostream *out) { *out << c.name; }

class FarTimerRestarts : public PhoneTest, public ::testing::WithParamInterface<FarRestartCase> {};

// A far timer re-armed a million times keeps one entry, not a million, and
// fires once, a million ticks after the last start.
TEST_P(FarTimerRestarts, LeaveOneEntryAndFireOnceAtTheLastStartsTick) {
    const FarRestartCase &c = GetParam();
    config.callback_budget = 50'000'000;  // a million service calls in one go
    write_settings(4, "Prober", {{"case", c.test_case}});
    // What the phone itself keeps pending, with no module's timer.
    const size_t own_entries = phone().scheduler().size();
    load("Prober");
    phone().run_until(c.restarted_at + 1);
    EXPECT_EQ(phone().scheduler().size(), own_entries + 1);

    const uint64_t due = c.restarted_at + 1'000'000;
    phone().run_until(due - 1);
    EXPECT_TRUE(events("vibration").empty());
    phone().run_until(due + 100'000);
    EXPECT_EQ(texts({"vibration"}), (std::vector<std::string>{std::to_string(due) + " vibration 1"}));
    EXPECT_EQ(phone().scheduler().size(), own_entries);
}

INSTANTIATE_TEST_SUITE_P(Timers, FarTimerRestarts,
                         ::testing::Values(FarRestartCase{"FromMain", prober::kRestartFarTimerInMain, 0},
                                           FarRestartCase{"FromACallback", prober::kRestartFarTimerInCallback, 10}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Scheduler, RunsInTickThenScheduleOrderAndSkipsCancelled) {
    Scheduler scheduler;
    std::vector<int> order;
    scheduler.schedule(20, [&] { order.push_back(3); });
    scheduler.schedule(10, [&] { order.push_back(1); });
    const auto cancelled = scheduler.schedule(10, [&] { order.push_back(99); });
    scheduler.schedule(10, [&] {
        order.push_back(2);
        // Scheduling into the past runs now, after what is already due now.
        scheduler.schedule(0, [&] { order.push_back(4); });
    });
    scheduler.cancel(cancelled);
    scheduler.run_until(15);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(scheduler.now(), 15u);
    scheduler.run_until(100);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
    EXPECT_EQ(scheduler.now(), 100u);
}

TEST(Scheduler, StaleIdsCancelNothing) {
    Scheduler scheduler;
    std::vector<int> order;
    const auto ran = scheduler.schedule(5, [&] { order.push_back(1); });
    const auto cancelled = scheduler.schedule(6, [&] { order.push_back(99); });
    scheduler.cancel(cancelled);
    EXPECT_EQ(scheduler.size(), 1u);
    scheduler.run_until(10);
    ASSERT_EQ(order, (std::vector<int>{1}));
    EXPECT_EQ(scheduler.size(), 0u);

    // The two new entries take the places the gone ones held; the old ids,
    // of an entry that ran and of one cancelled, must not reach them.
    scheduler.schedule(20, [&] { order.push_back(2); });
    scheduler.schedule(20, [&] { order.push_back(3); });
    scheduler.cancel(ran);
    scheduler.cancel(cancelled);
    scheduler.cancel(cancelled);
    EXPECT_EQ(scheduler.size(), 2u);
    scheduler.run_until(30);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Scheduler, RunningEntryMayCancelOthersAndItself) {
    Scheduler scheduler;
    std::vector<int> order;
    Scheduler::Id self = 0, later = 0, same_tick = 0;
    self = scheduler.schedule(10, [&] {
        order.push_back(1);
        scheduler.cancel(same_tick);
        scheduler.cancel(later);
        scheduler.cancel(self);  // already taken out to run: nothing happens
        // The place self held may go to this one; it must still run.
        scheduler.schedule(10, [&] { order.push_back(2); });
    });
    same_tick = scheduler.schedule(10, [&] { order.push_back(98); });
    later = scheduler.schedule(50, [&] { order.push_back(99); });
    scheduler.schedule(40, [&] { order.push_back(3); });
    scheduler.run_until(100);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(scheduler.size(), 0u);
}

TEST(Scheduler, EntryThatThrowsStopsTheRunAtItsTick) {
    Scheduler scheduler;
    std::vector<int> order;
    scheduler.schedule(10, [&] { order.push_back(1); });
    scheduler.schedule(20, [] { throw std::runtime_error("fault"); });
    scheduler.schedule(20, [&] { order.push_back(2); });
    EXPECT_THROW(scheduler.run_until(100), std::runtime_error);
    EXPECT_EQ(scheduler.now(), 20u);
    EXPECT_EQ(order, (std::vector<int>{1}));
    EXPECT_EQ(scheduler.size(), 1u);
    scheduler.run_until(100);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(scheduler.now(), 100u);
}

// The behaviour the scheduler must have, written the plain way: an ordered
// map of (tick, scheduling order) and a lookup from id to key.
class ReferenceScheduler {
 public:
    using Id = uint64_t;
    uint64_t now() const { return now_; }
    size_t size() const { return queue_.size(); }
    Id schedule(uint64_t when, std::function<void()> what) {
        const Id id = next_id_++;
        const Key key{std::max(when, now_), id};
        queue_.emplace(key, std::move(what));
        keys_[id] = key;
        return id;
    }
    void cancel(Id id) {
        auto it = keys_.find(id);
        if (it == keys_.end()) return;
        queue_.erase(it->second);
        keys_.erase(it);
    }
    void run_until(uint64_t end) {
        while (!queue_.empty() && queue_.begin()->first.first <= end) {
            auto node = queue_.extract(queue_.begin());
            keys_.erase(node.key().second);
            now_ = node.key().first;
            node.mapped()();
        }
        now_ = std::max(now_, end);
    }

 private:
    using Key = std::pair<uint64_t, Id>;
    uint64_t now_ = 0;
    Id next_id_ = 1;
    std::map<Key, std::function<void()>> queue_;
    std::map<Id, Key> keys_;
};

// Drives a scheduler through a fixed random mix of schedules (into the
// future, at now, into the past), cancels of live and stale ids, and runs,
// where running entries schedule and cancel too. Returns a log of what ran
// when and of the pending count after every step.
template <class S>
std::vector<std::string> Exercise(uint32_t seed) {
    S scheduler;
    std::mt19937 random(seed);  // its sequence is fixed by the standard
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    std::vector<typename S::Id> ids;  // every id handed out, by label
    std::vector<std::string> log;
    std::function<void(int)> run = [&](int label) {
        log.push_back(std::to_string(label) + "@" + std::to_string(scheduler.now()));
        if (below(3) == 0 && !ids.empty()) scheduler.cancel(ids[below(static_cast<uint32_t>(ids.size()))]);
        if (below(4) == 0) {
            const auto next = static_cast<int>(ids.size());
            ids.push_back(scheduler.schedule(scheduler.now() + below(3), [&run, next] { run(next); }));
        }
    };
    for (int step = 0; step < 20'000; ++step) {
        const uint32_t what = below(10);
        if (what < 5) {
            const uint64_t when = scheduler.now() + below(60);
            const auto next = static_cast<int>(ids.size());
            ids.push_back(scheduler.schedule(when < 10 ? 0 : when - 10, [&run, next] { run(next); }));
        } else if (what < 8) {
            scheduler.cancel(ids.empty() ? 0 : ids[below(static_cast<uint32_t>(ids.size()))]);
        } else {
            scheduler.run_until(scheduler.now() + below(12));
        }
        log.push_back("size " + std::to_string(scheduler.size()));
    }
    scheduler.run_until(UINT64_MAX - 1);
    log.push_back("size " + std::to_string(scheduler.size()));
    return log;
}

TEST(Scheduler, AgreesWithAPlainModelOverRandomSchedulesAndCancels) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        const auto expected = Exercise<ReferenceScheduler>(seed);
        const auto actual = Exercise<Scheduler>(seed);
        ASSERT_EQ(actual.size(), expected.size()) << "seed " << seed;
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(actual[i], expected[i]) << "seed " << seed << ", step " << i;
        }
    }
}

}  // namespace
}  // namespace phone::testing
