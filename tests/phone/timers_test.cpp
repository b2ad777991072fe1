// Firmware timers on virtual time.
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

TEST_F(PhoneTest, StartingAPendingTimerReArmsItWithTheNewCountAndCallback) {
    write_settings(4, "Prober", {{"case", 7}});
    load("Prober");
    phone().run_for(1000);
    // The first start (100 ticks, marker 1) is gone; the second fires at 300,
    // and the 0-tick timer it starts runs right after it returns.
    EXPECT_EQ(texts({"vibration"}), (std::vector<std::string>{"300 vibration 2", "300 vibration 3"}));
}

TEST_F(PhoneTest, StoppedTimerNeverFires) {
    write_settings(4, "Prober", {{"case", 8}});
    load("Prober");
    phone().run_for(1000);
    EXPECT_TRUE(events("vibration").empty());
}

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

}  // namespace
}  // namespace phone::testing
