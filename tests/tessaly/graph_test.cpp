// Tessaly's graph: what the picture and the screen show for a ring, the bar
// colours by clock, the "Show In" choices, and what one message draws.
#include <random>

#include "tessaly/tessaly_fixture.h"

namespace phone::testing {
namespace {

struct SpreadCase {
    const char *name;
    uint32_t width, height;  // as the settings give them
    int x, y;
    BarColours colours;
    uint32_t seed;
};
void PrintTo(const SpreadCase &c, std::ostream *out) { *out << c.name; }

class TessalyGraphSpread : public TessalyTest, public ::testing::WithParamInterface<SpreadCase> {};

// The fast rebuild against the plain rendering, over rings of every kind:
// empty, filling, wrapped many times; heights of 0, inside, at and above the
// graph's height, and wrapped by the 8-bit store; every kind of clock; even
// and odd widths, whose rows alternate between word and halfword alignment.
TEST_P(TessalyGraphSpread, PictureIsThePlainRenderingOfTheRing) {
    const SpreadCase &c = GetParam();
    start_graph(c.width, c.height, c.x, c.y, c.colours);

    std::mt19937 random(c.seed);
    constexpr int kClocks[] = {26, 52, 104, 52, 104, 13, 208, 0, 255, 282};
    const uint32_t width = state().width;
    message(0x1234);
    ASSERT_EQ(check_graph(c.x, c.y, c.colours), "") << "empty ring";
    // Checked after each of these many samples, so partly filled rings,
    // a full one and wrapped ones all come by.
    const uint32_t checkpoints[] = {1, 2, 7, width / 2, width - 1, width, width + 1, 2 * width + 3, 3 * width + 17};
    std::vector<std::pair<uint32_t, int>> sent;
    for (uint32_t checkpoint : checkpoints) {
        while (sent.size() < checkpoint) {
            const uint32_t kind = random() % 8;
            // Mostly loads in 0..100; some far above, whose heights reach
            // past the graph or wrap in the 8-bit store.
            const uint32_t load = kind == 0 ? 0 : kind == 1 ? 100 + random() % 500 : random() % 101;
            const int clock = kClocks[random() % std::size(kClocks)];
            sample(load, clock);
            sent.emplace_back(load, clock);
        }
        ASSERT_EQ(check_graph(c.x, c.y, c.colours), "") << "after " << sent.size() << " samples";
        // The ring holds the samples as they were sent: nothing the rebuild
        // wrote reached past the picture.
        const TessalyState s = state();
        for (uint32_t k = 0; k < std::min<size_t>(sent.size(), width); ++k) {
            const uint32_t slot = (s.hhh + width - 1 - k) % width;
            const auto &[load, clock] = sent[sent.size() - 1 - k];
            ASSERT_EQ(s.loads[slot], uint8_t(s.height * load / 100)) << "slot " << slot;
            ASSERT_EQ(s.clocks[slot], uint8_t(clock)) << "slot " << slot;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rings, TessalyGraphSpread,
    ::testing::Values(
        SpreadCase{"Default", 66, 45, kDefaultX, kDefaultY, {}, 1},
        SpreadCase{"Smallest", 30, 10, 0, 0, {31, 63, 31, 1, 2, 3}, 2},
        SpreadCase{"OddWidth", 31, 11, 7, 9, {3, 60, 30, 17, 0, 9}, 3},
        SpreadCase{"OddWidthOddHeight", 67, 45, 1, 2, {0, 0, 31, 31, 0, 0}, 4},
        SpreadCase{"Largest", 255, 255, 0, 40, {5, 10, 15, 20, 25, 30}, 5},
        SpreadCase{"LargestEvenWidth", 254, 255, 33, 3, {28, 0, 0, 1, 1, 1}, 6},
        SpreadCase{"WideAndFlat", 255, 10, 60, 300, {}, 7},
        SpreadCase{"NarrowAndTall", 30, 255, 290, 1, {}, 8},
        SpreadCase{"Between", 101, 77, 100, 100, {9, 33, 12, 30, 50, 2}, 9},
        // Settings above the 8-bit fields: the graph is 255 x 255.
        SpreadCase{"BeyondTheFields", 300, 320, 0, 0, {}, 10}),
    [](const auto &info) { return std::string(info.param.name); });

struct SteadyCase {
    const char *name;
    uint32_t width, height;
    BarColours colours;
    uint32_t longest_run;  // samples at one level and clock, at most
    uint32_t drift;        // the load moves by up to this many % a sample within a run
    uint32_t seed;
};
void PrintTo(const SteadyCase &c, std::ostream *out) { *out << c.name; }

class TessalyGraphSteady : public TessalyTest, public ::testing::WithParamInterface<SteadyCase> {};

// A load that holds or drifts changes only a few columns a sample: the
// picture must be the plain rendering after every sample, with no trace of
// the columns as they stood before. Runs at one level end in jumps of any
// size, to 0, past the graph's top, and between clocks whose colours are the
// same, differ, or are the transparent one.
TEST_P(TessalyGraphSteady, PictureIsThePlainRenderingAfterEverySample) {
    const SteadyCase &c = GetParam();
    start_graph(c.width, c.height, 0, 40, c.colours);

    std::mt19937 random(c.seed);
    constexpr int kClocks[] = {52, 104, 52, 104, 26, 13};
    const uint32_t samples = 3 * state().width + 40;
    // Large pictures are checked every few samples, to keep the test quick.
    const uint32_t check_every = c.width * c.height > 20000 ? 5 : 1;
    uint32_t sent = 0;
    while (sent < samples) {
        const uint32_t kind = random() % 10;
        int load = kind == 0 ? 0 : kind == 1 ? 100 + static_cast<int>(random() % 60) : static_cast<int>(random() % 101);
        const int clock = kClocks[random() % std::size(kClocks)];
        const uint32_t run = 1 + random() % c.longest_run;
        for (uint32_t k = 0; k < run && sent < samples; ++k, ++sent) {
            if (c.drift) load = std::max(0, load + static_cast<int>(random() % (2 * c.drift + 1)) - int(c.drift));
            sample(static_cast<uint32_t>(load), clock);
            if (sent % check_every == 0) {
                ASSERT_EQ(check_graph(0, 40, c.colours), "") << "after " << sent + 1 << " samples";
            }
        }
    }
    ASSERT_EQ(check_graph(0, 40, c.colours), "");
}

INSTANTIATE_TEST_SUITE_P(
    Loads, TessalyGraphSteady,
    ::testing::Values(
        SteadyCase{"HoldingDefault", 66, 45, {}, 25, 0, 21},
        // 104 MHz bars in the transparent colour (red 28 is 0xE000).
        SteadyCase{"HoldingOddWidthColoursDiffer", 31, 11, {28, 0, 0, 3, 60, 30}, 12, 0, 22},
        SteadyCase{"DriftingDefault", 66, 45, {}, 40, 2, 23},
        SteadyCase{"DriftingColoursDiffer", 67, 45, {0, 0, 31, 31, 0, 0}, 30, 1, 24},
        SteadyCase{"HoldingLargest", 255, 255, {5, 10, 15, 20, 25, 30}, 60, 0, 25},
        SteadyCase{"DriftingWideAndFlat", 255, 10, {}, 80, 3, 26}),
    [](const auto &info) { return std::string(info.param.name); });

// Samples that come while nothing is drawn (a window on top) move the graph
// on by several columns at once at the next draw.
TEST_F(TessalyTest, PictureCatchesUpWithSamplesTakenWhileHidden) {
    start();
    std::mt19937 random(31);
    for (int k = 0; k < 70; ++k) sample(k < 40 ? 30 : 55, 52);
    for (int hidden : {1, 2, 5, 17, 66, 80}) {
        phone().idle().open_window("Menu");
        phone().run_for(0);
        const int level = static_cast<int>(random() % 101);
        for (int k = 0; k < hidden; ++k) sample(k < hidden / 2 ? level : 20, k % 3 ? 52 : 104);
        phone().idle().close_window();
        phone().run_for(0);
        ASSERT_EQ(check_graph(kDefaultX, kDefaultY, {}), "") << hidden << " samples hidden";
        sample(20, 52);
        ASSERT_EQ(check_graph(kDefaultX, kDefaultY, {}), "") << "the sample after " << hidden << " hidden";
    }
}

// Across reconfigures to other sizes and colours the picture stays the plain
// rendering of the new ring, whatever the old one held.
TEST_F(TessalyTest, PictureFollowsTheRingAcrossReconfigures) {
    std::mt19937 random(11);
    auto feed = [&](int count) {
        for (int k = 0; k < count; ++k) sample(random() % 200, random() % 2 ? 52 : 104);
    };
    start();
    feed(80);
    ASSERT_EQ(check_graph(kDefaultX, kDefaultY, {}), "");
    reconfigure({{"Width", 41}, {"Height", 20}});
    ASSERT_EQ(check_graph(kDefaultX, kDefaultY, {}), "");
    feed(25);
    ASSERT_EQ(check_graph(kDefaultX, kDefaultY, {}), "");
    feed(30);
    ASSERT_EQ(check_graph(kDefaultX, kDefaultY, {}), "");
    const BarColours green{0, 63, 0, 0, 20, 0};
    reconfigure({{"Width", 66}, {"Height", 45}});
    reconfigure(green.items());
    feed(70);
    ASSERT_EQ(check_graph(kDefaultX, kDefaultY, green), "");
}

class TessalyGraph : public TessalyTest {
 protected:
    // The pixel at the bottom of the newest column, as the screen shows it.
    uint16_t newest_bar_bottom() { return phone().display().pixel(kDefaultX + 65, kDefaultY + 44); }
};

// The colour of a bar by the clock of its sample. Each colour value is taken
// in its own bits only, whatever the setting holds; 26 MHz draws nothing.
TEST_F(TessalyGraph, BarColourFollowsTheClockOfItsSample) {
    const BarColours colours{1, 2, 3, 0x25, 0x41, 0x3F};  // 52 MHz: 37, 65, 63 stand for 5, 1, 31
    start(colours.items());
    const uint16_t wallpaper_there = wallpaper(kDefaultX + 65, kDefaultY + 44);
    const struct {
        int clock;
        uint16_t colour;
    } table[] = {
        {104, Rgb(1, 2, 3)}, {52, Rgb(5, 1, 31)}, {26, wallpaper_there},
        {13, kWhitePixel},   {78, kWhitePixel},   {208, kWhitePixel},
        {0, kWhitePixel},    {255, kWhitePixel},  {282, wallpaper_there},  // stored in 8 bits: 26
    };
    for (const auto &row : table) {
        sample(100, row.clock);
        EXPECT_EQ(newest_bar_bottom(), row.colour) << row.clock << " MHz";
    }
    EXPECT_EQ(check_graph(kDefaultX, kDefaultY, colours), "");
}

TEST_F(TessalyGraph, DefaultColoursAreTheSameRedAtBothClocks) {
    start();
    sample(100, 104);
    EXPECT_EQ(newest_bar_bottom(), kDefaultBar);
    sample(100, 52);
    EXPECT_EQ(newest_bar_bottom(), kDefaultBar);
}

struct ShowInCase {
    const char *name;
    uint32_t show_in;
    bool unlocked;
    bool shown;
};
void PrintTo(const ShowInCase &c, std::ostream *out) { *out << c.name; }

class TessalyShowIn : public TessalyGraph, public ::testing::WithParamInterface<ShowInCase> {};

TEST_P(TessalyShowIn, GraphShowsOnlyInTheChosenKeypadState) {
    const ShowInCase &c = GetParam();
    phone().devices().set_keypad_unlocked(c.unlocked);
    start({{"Show In", c.show_in}});
    sample(100);
    EXPECT_EQ(calls("DrawObject").size(), c.shown ? 1u : 0u);
    EXPECT_EQ(calls("RedrawIdleBackground").size(), c.shown ? 1u : 0u);
    EXPECT_EQ(newest_bar_bottom() == kDefaultBar, c.shown);
    EXPECT_EQ(phone().idle().recent_deliveries().back().result, 0u) << "drawn or not, the sample is the module's";
}

INSTANTIATE_TEST_SUITE_P(
    Choices, TessalyShowIn,
    ::testing::Values(ShowInCase{"LockWhileLocked", 0, false, true}, ShowInCase{"LockWhileUnlocked", 0, true, false},
                      ShowInCase{"UnlockWhileUnlocked", 1, true, true}, ShowInCase{"UnlockWhileLocked", 1, false, false},
                      ShowInCase{"BothWhileLocked", 2, false, true}, ShowInCase{"BothWhileUnlocked", 2, true, true},
                      // Any other value shows it like "Both".
                      ShowInCase{"OutOfRangeWhileLocked", 7, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TessalyGraph, KeypadChangesShowAndHideTheGraphAtTheNextMessage) {
    start({{"Show In", 0}});
    sample(100);
    EXPECT_TRUE(calls("DrawObject").empty());
    phone().devices().set_keypad_unlocked(false);
    message(0x1234);
    EXPECT_EQ(calls("DrawObject").size(), 1u);
    EXPECT_EQ(check_graph(kDefaultX, kDefaultY, {}), "");
}

// Another window on top: nothing is drawn, samples still go into the ring,
// and the graph is back with all of them when the window closes.
TEST_F(TessalyGraph, NothingIsDrawnWhileAnotherWindowIsOnTop) {
    start();
    sample(30);
    phone().idle().open_window("Menu");
    phone().run_for(0);
    phone().display().clear_log();
    const std::vector<uint16_t> window = phone().display().pixels();
    for (int load : {60, 90}) sample(load);
    EXPECT_TRUE(phone().display().log().empty());
    EXPECT_EQ(phone().display().pixels(), window);
    phone().idle().close_window();
    phone().run_for(0);
    EXPECT_EQ(calls("DrawObject").size(), 1u);
    EXPECT_EQ(check_graph(kDefaultX, kDefaultY, {}), "");
    const std::vector<int> heights = bar_heights(kDefaultX, kDefaultY, 66, 45, kDefaultBar);
    EXPECT_EQ(std::vector<int>(heights.end() - 3, heights.end()), (std::vector<int>{13, 27, 40}));
}

// What one message draws: the background under the graph, one column and row
// more than the picture, then the picture through a picture object.
TEST_F(TessalyGraph, EachMessageRepaintsTheBoxAndDrawsThePicture) {
    start();
    message(Idle::kClockMessage);
    std::vector<std::string> services;
    for (const DrawCall &call : phone().display().log()) services.push_back(call.service);
    EXPECT_EQ(services, (std::vector<std::string>{"RedrawIdleBackground", "SetRectangle", "MakePictureObject",
                                                  "SetObjectColours", "DrawObject"}));
    EXPECT_EQ(calls("RedrawIdleBackground")[0].args, (std::vector<int64_t>{65, 108, 131, 153, 1}));
    EXPECT_EQ(calls("SetRectangle")[0].args, (std::vector<int64_t>{65, 108, 66, 45}));
    EXPECT_EQ(calls("MakePictureObject")[0].args, (std::vector<int64_t>{65, 108, 130, 152, 0}));
    EXPECT_EQ(calls("DrawObject")[0].args, (std::vector<int64_t>{65, 108, 130, 152, 66, 45, 8}));
}

// A message that changes nothing the graph shows draws the picture it has:
// the same pixels in the buffer and on the screen, after the idle screen
// repainted itself beneath.
TEST_F(TessalyGraph, MessageThatChangesNothingDrawsTheSamePicture) {
    start();
    for (int load : {10, 100, 55, 0, 72}) sample(load, load % 2 ? 104 : 52);
    const TessalyState before = state();
    const std::vector<uint16_t> screen = phone().display().pixels();
    phone().display().clear_log();
    message(Idle::kRedrawMessage);
    EXPECT_EQ(calls("DrawObject").size(), 1u);
    EXPECT_EQ(state().pixels, before.pixels);
    EXPECT_EQ(phone().display().pixels(), screen);
    EXPECT_EQ(check_graph(kDefaultX, kDefaultY, {}), "");
}

// The screen shows the graph as the module drew it: the module's buffer
// scribbled over afterwards, with nothing drawn since, changes nothing on
// it. However many messages come, the drawing kept for the screen to make
// when it is read stays bounded: each repaint of the box covers the picture
// drawn before.
TEST_F(TessalyGraph, TheScreenKeepsTheGraphAsDrawnWhenTheModuleChangesItsBufferAfter) {
    start();
    size_t most_kept = 0;
    for (int k = 0; k < 500; ++k) {
        sample(k * 7 % 101, k % 3 ? 52 : 104);
        most_kept = std::max(most_kept, phone().display().pending_draws());
    }
    EXPECT_LE(most_kept, 4u);
    const TessalyState drawn = state();
    ASSERT_FALSE(drawn.pixels.empty());
    const std::vector<uint16_t> scribble(drawn.pixels.size(), 0x1234);
    phone().memory().write(drawn.pixels_address, scribble.data(), static_cast<uint32_t>(2 * scribble.size()));
    EXPECT_EQ(check_graph(drawn, kDefaultX, kDefaultY, {}), "");
}

}  // namespace
}  // namespace phone::testing
