// Tessaly's sampler and history: the sampling period, the graph's size, bar
// heights, the ring filling and wrapping, the load-sample and reconfigure
// messages, and what a failed allocation leaves.
#include "firmware/heap.h"
#include "tessaly/tessaly_fixture.h"

namespace phone::testing {
namespace {

using Heights = std::vector<int>;
using Ticks = std::vector<uint64_t>;

class TessalySampler : public TessalyTest {
 protected:
    // Ticks at which load-sample messages reached the idle screen, and their
    // parameters.
    Ticks sample_ticks() {
        Ticks ticks;
        for (const auto &delivery : phone().idle().recent_deliveries()) {
            if (delivery.code == kLoadSample) ticks.push_back(delivery.tick);
        }
        return ticks;
    }
    const Idle::Delivery &last_delivery() { return phone().idle().recent_deliveries().back(); }

    // Whether the last message drew the graph (its picture object).
    bool graph_drawn_by(uint32_t code, uint32_t parameter = 0) {
        phone().display().clear_log();
        message(code, parameter);
        return !calls("DrawObject").empty();
    }
    bool banner_drawn_by_sample(uint32_t load) {
        phone().display().clear_log();
        sample(load);
        return !calls("DrawText").empty();
    }
};

struct PeriodCase {
    const char *name;
    uint32_t setting;  // "Update Time (1/10 sec)"
    uint64_t period;   // ticks between samples
};
void PrintTo(const PeriodCase &c, std::ostream *out) { *out << c.name; }

class TessalyPeriod : public TessalySampler, public ::testing::WithParamInterface<PeriodCase> {};

// The first sample 4320 ticks after the start, whatever the period; then one
// per period of setting x 262 / 10 ticks, truncated, and at least 1.
TEST_P(TessalyPeriod, SamplesComeAtTheSetPeriodAfterTheFirst) {
    const PeriodCase &c = GetParam();
    phone().devices().set_cpu(37, 104);
    start({{"Update Time (1/10 sec)", c.setting}});
    phone().run_until(kFirstSample - 1);
    EXPECT_TRUE(sample_ticks().empty());
    EXPECT_EQ(phone().devices().load_meter(), 0u) << "the load meter starts with the first sample";
    phone().run_until(kFirstSample + 3 * c.period);
    EXPECT_EQ(sample_ticks(), (Ticks{kFirstSample, kFirstSample + c.period, kFirstSample + 2 * c.period,
                                     kFirstSample + 3 * c.period}));
    EXPECT_NE(phone().devices().load_meter(), 0u);
    EXPECT_EQ(last_delivery().parameter, 37u);
    EXPECT_EQ(last_delivery().result, 0u);
}

INSTANTIATE_TEST_SUITE_P(Periods, TessalyPeriod,
                         ::testing::Values(PeriodCase{"Default", 10, 262}, PeriodCase{"Longest", 50, 1310},
                                           PeriodCase{"Shortest", 1, 26}, PeriodCase{"Truncated", 3, 78},
                                           PeriodCase{"ZeroRestartsAfterOneTick", 0, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// A new period takes effect when the pending sample restarts the timer.
TEST_F(TessalySampler, NewPeriodStartsAfterThePendingSample) {
    start();
    phone().run_until(kFirstSample + 100);
    reconfigure({{"Update Time (1/10 sec)", 50}});
    phone().run_until(kFirstSample + 262 + 2 * 1310);
    EXPECT_EQ(sample_ticks(), (Ticks{kFirstSample, kFirstSample + 262, kFirstSample + 262 + 1310,
                                     kFirstSample + 262 + 2 * 1310}));
}

struct SizeCase {
    const char *name;
    uint32_t width_setting, height_setting;
    int width, height;
};
void PrintTo(const SizeCase &c, std::ostream *out) { *out << c.name; }

class TessalySize : public TessalySampler, public ::testing::WithParamInterface<SizeCase> {};

// Below 30 x 10 the graph is 30 x 10; above 255 either way, 255: the picture
// record and the ring index are 8 bits wide. The ring holds one sample per
// column: the banner goes at the sample that fills the last slot.
TEST_P(TessalySize, GraphSizeIsFlooredAndClampedAndTheRingHoldsOneSamplePerColumn) {
    const SizeCase &c = GetParam();
    config.screen_width = 320;
    config.screen_height = 320;
    start({{"Width", c.width_setting},
           {"Height", c.height_setting},
           {"X Position", 2},
           {"Y Position", 30},
           {"Show copyright text at startup", 1}});
    message(0x1234);
    ASSERT_EQ(calls("DrawObject").size(), 1u);
    const std::vector<int64_t> drawn = calls("DrawObject")[0].args;  // x, y, x2, y2, width, height, format
    EXPECT_EQ(drawn, (std::vector<int64_t>{2, 30, 2 + c.width - 1, 30 + c.height - 1, c.width, c.height, 8}));
    EXPECT_EQ(calls("RedrawIdleBackground")[0].args, (std::vector<int64_t>{2, 30, 2 + c.width, 30 + c.height, 1}));

    for (int k = 2; k < c.width; ++k) sample(100);
    EXPECT_TRUE(banner_drawn_by_sample(100)) << "sample " << c.width - 1 << " of " << c.width << " does not wrap";
    EXPECT_FALSE(banner_drawn_by_sample(100)) << "sample " << c.width << " wraps";
    EXPECT_EQ(check_graph(2, 30, {}), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, TessalySize,
                         ::testing::Values(SizeCase{"Default", 66, 45, 66, 45}, SizeCase{"Zero", 0, 0, 30, 10},
                                           SizeCase{"JustBelowTheFloors", 29, 9, 30, 10},
                                           SizeCase{"AtTheFloors", 30, 10, 30, 10},
                                           SizeCase{"SettingsMaximums", 240, 320, 240, 255},
                                           SizeCase{"AtTheClamp", 255, 255, 255, 255},
                                           SizeCase{"PastTheClamp", 256, 1000, 255, 255},
                                           SizeCase{"LargestWord", 0xFFFFFFFF, 0xFFFFFFFF, 255, 255}),
                         [](const auto &info) { return std::string(info.param.name); });

// Height x load / 100, truncated and stored in 8 bits; a height at or above
// the graph's fills the column.
TEST_F(TessalySampler, BarHeightIsTheLoadShareOfTheGraphHeight) {
    start();
    const std::pair<uint32_t, int> cases[] = {{100, 45}, {50, 22}, {0, 0}, {1, 0}, {3, 1}, {99, 44},
                                              {101, 45}, {200, 45}, {600, 14}};  // 45 x 6 = 270, stored as 14
    for (const auto &[load, height] : cases) {
        sample(load);
        const Heights heights = bar_heights(kDefaultX, kDefaultY, 66, 45, kDefaultBar);
        EXPECT_EQ(heights.back(), height) << "load " << load;
    }
}

// The newest sample stands in the rightmost column; before the ring has
// wrapped the older ones fill in from the right, and after it the oldest
// drops off the left.
TEST_F(TessalySampler, RingFillsFromTheRightAndScrollsOnceFull) {
    start({{"Width", 30}, {"Height", 10}, {"X Position", 0}, {"Y Position", 100}});
    std::vector<int> sent;  // bar heights in order: 1..10 over and over
    auto expected = [&] {
        Heights heights(30, 0);
        for (size_t k = 0; k < sent.size() && k < 30; ++k) heights[29 - k] = sent[sent.size() - 1 - k];
        return heights;
    };
    for (int n : {1, 5, 29, 30, 31, 47, 90}) {
        while (static_cast<int>(sent.size()) < n) {
            const int height = static_cast<int>(sent.size() % 10) + 1;
            sample(10 * height);
            sent.push_back(height);
        }
        EXPECT_EQ(bar_heights(0, 100, 30, 10, kDefaultBar), expected()) << "after " << n << " samples";
        EXPECT_EQ(state().cop, n >= 30 ? 1 : 0) << "after " << n << " samples";
        EXPECT_EQ(state().hhh, n % 30);
    }
}

TEST_F(TessalySampler, BannerStandsAboveTheGraphUntilTheFirstWrapAndNeverAfter) {
    start({{"Width", 30}, {"Show copyright text at startup", 1}});
    message(0x1234);
    const std::vector<DrawCall> banner = calls("DrawText");
    ASSERT_EQ(banner.size(), 1u);
    // From the left edge, font height + 3 above the graph, to the screen's
    // bottom right corner; font 11, attributes 0x20.
    const int64_t top = kDefaultY - phone().display().font_height() - 3;
    EXPECT_EQ(banner[0].args, (std::vector<int64_t>{0, top, 131, 175, 11, 0x20}));
    EXPECT_EQ(banner[0].text, "Tessaly © modules team");

    for (int k = 1; k < 30; ++k) EXPECT_TRUE(banner_drawn_by_sample(50)) << "sample " << k;
    EXPECT_FALSE(banner_drawn_by_sample(50)) << "the sample that wraps the ring";
    EXPECT_TRUE(graph_drawn_by(0x1234));
    EXPECT_TRUE(calls("DrawText").empty());
    phone().display().clear_log();
    reconfigure({{"Width", 40}});
    EXPECT_TRUE(calls("DrawText").empty()) << "a reconfigure does not bring it back";
    for (int k = 0; k < 45; ++k) EXPECT_FALSE(banner_drawn_by_sample(50));
}

TEST_F(TessalySampler, BannerIsNeverDrawnWhenItsSettingIsNo) {
    start({{"Width", 30}});
    message(0x1234);
    for (int k = 0; k < 5; ++k) EXPECT_FALSE(banner_drawn_by_sample(50));
    EXPECT_FALSE(calls("DrawObject").empty());
}

// A graph near the top: the banner's box starts above the screen, and the
// top is passed as it is, negative.
TEST_F(TessalySampler, BannerBoxMayStartAboveTheScreen) {
    start({{"Y Position", 5}, {"Show copyright text at startup", 1}});
    message(0x1234);
    ASSERT_EQ(calls("DrawText").size(), 1u);
    EXPECT_EQ(calls("DrawText")[0].args[1], 5 - phone().display().font_height() - 3);
}

TEST_F(TessalySampler, LoadSampleNeverReachesTheIdleScreensOwnHandler) {
    start();
    const uint64_t own = phone().idle().own_handler_calls();
    sample(40);
    EXPECT_EQ(phone().idle().own_handler_calls(), own);
    EXPECT_EQ(last_delivery().result, 0u);
    // Every other message reaches it once, and its answer is the result.
    message(Idle::kRedrawMessage);
    EXPECT_EQ(phone().idle().own_handler_calls(), own + 1);
    EXPECT_EQ(last_delivery().result, 1u);
    message(0x1234);
    EXPECT_EQ(phone().idle().own_handler_calls(), own + 2);
    EXPECT_EQ(last_delivery().result, 0u);
}

TEST_F(TessalySampler, ReconfigureEmptiesTheGraphKeepsTheIndexAndShowsANotice) {
    start({{"Width", 30}, {"Height", 10}, {"X Position", 0}, {"Y Position", 120}});
    for (int k = 0; k < 35; ++k) sample(70);
    ASSERT_EQ(state().hhh, 5);
    ASSERT_EQ(state().cop, 1);
    const uint64_t own = phone().idle().own_handler_calls();

    BarColours blue;
    blue.r52 = 0;
    blue.b52 = 31;
    reconfigure(blue.items());
    EXPECT_EQ(texts({"notice"}).back(), std::to_string(phone().now()) + " notice \"Config updated!\"");
    EXPECT_EQ(phone().idle().own_handler_calls(), own + 1) << "the reconfigure still reaches the idle screen";
    EXPECT_EQ(state().hhh, 5);
    EXPECT_EQ(state().cop, 1);
    EXPECT_EQ(bar_heights(0, 120, 30, 10, kDefaultBar), Heights(30, 0));
    EXPECT_EQ(check_graph(0, 120, blue), "") << "an empty graph";

    // The new settings hold from the next sample on, which stands rightmost.
    sample(70);
    Heights expected(30, 0);
    expected.back() = 7;
    EXPECT_EQ(bar_heights(0, 120, 30, 10, Rgb(0, 0, 31)), expected);
    EXPECT_EQ(check_graph(0, 120, blue), "");

    // Every reconfigure shows the notice, whether the file changed or not.
    reconfigure();
    reconfigure();
    EXPECT_EQ(texts({"notice"}).size(), 3u);
}

// A narrower ring than hhh needs: the index goes back to the first slot;
// cop stays, so the banner stays until the new ring is full.
TEST_F(TessalySampler, ReconfigureToARingNarrowerThanTheIndexStartsTheNewRingAtItsFirstSlot) {
    start({{"Width", 60}, {"Show copyright text at startup", 1}});
    for (int k = 0; k < 50; ++k) sample(30);
    reconfigure({{"Width", 40}});
    EXPECT_EQ(state().hhh, 0);
    EXPECT_EQ(state().cop, 0);
    for (int k = 1; k < 40; ++k) EXPECT_TRUE(banner_drawn_by_sample(60 + k % 40)) << "sample " << k;
    EXPECT_EQ(check_graph(kDefaultX, kDefaultY, {}), "");
    EXPECT_FALSE(banner_drawn_by_sample(60));
    EXPECT_EQ(check_graph(kDefaultX, kDefaultY, {}), "");
}

struct FailureCase {
    const char *name;
    uint32_t failing_size;
};
void PrintTo(const FailureCase &c, std::ostream *out) { *out << c.name; }

class TessalyNoMemory : public TessalySampler, public ::testing::WithParamInterface<FailureCase> {};

// Without its pixel buffer or a ring the module draws nothing, keeps no
// sample and faults nowhere; a reconfigure with memory to spare brings the
// graph back.
TEST_P(TessalyNoMemory, NoGraphUntilAReconfigureGetsTheMemory) {
    phone().heap().fail_size(GetParam().failing_size);
    start({{"Show copyright text at startup", 1}});
    const uint32_t held = phone().heap().live_bytes("Tessaly");
    EXPECT_FALSE(graph_drawn_by(0x1234));
    sample(80);
    EXPECT_EQ(last_delivery().result, 0u);
    EXPECT_TRUE(calls("DrawText").empty());
    EXPECT_FALSE(graph_drawn_by(kReconfigure)) << "the allocation fails again";
    EXPECT_EQ(phone().heap().live_bytes("Tessaly"), held) << "what was allocated before the failure went back";

    phone().heap().clear_failing_sizes();
    EXPECT_TRUE(graph_drawn_by(kReconfigure));
    sample(80);
    EXPECT_EQ(check_graph(kDefaultX, kDefaultY, {}), "");
    EXPECT_EQ(bar_heights(kDefaultX, kDefaultY, 66, 45, kDefaultBar).back(), 36);
}

INSTANTIATE_TEST_SUITE_P(Allocations, TessalyNoMemory,
                         ::testing::Values(FailureCase{"PixelBuffer", 66 * 45 * 2}, FailureCase{"Rings", 66}),
                         [](const auto &info) { return std::string(info.param.name); });

// When the idle CSM closes: the timer stops, every block and the string go
// back, and the image is released after the idle screen's own close handler.
TEST_F(TessalySampler, CloseReleasesEverythingAndUnloads) {
    Module &tessaly = start();
    phone().run_until(kFirstSample + 262);
    phone().idle().close();
    EXPECT_TRUE(tessaly.released);
    EXPECT_EQ(phone().idle().own_close_calls(), 1u);
    EXPECT_EQ(phone().timers().pending_in(tessaly.image.base, tessaly.image.base + tessaly.image.size), 0u);
    EXPECT_EQ(phone().heap().live_bytes("Tessaly"), 0u);
    phone().run_until(kFirstSample + 10 * 262);
    EXPECT_EQ(sample_ticks().size(), 2u) << "no sample after the close";
}

}  // namespace
}  // namespace phone::testing
