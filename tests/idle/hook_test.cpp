// The idle hook as the modules use it, on the Hook test modules: messages
// pass along the chain of hooked handlers to the firmware's own handler
// exactly once, its result comes back, a window on top keeps overlays away,
// and closing the idle screen unloads the modules that asked for it.
#include <fmt/format.h>

#include "firmware/idle.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

constexpr uint32_t kRedraw = Idle::kRedrawMessage;
constexpr uint32_t kClock = Idle::kClockMessage;

class IdleHookTest : public PhoneTest {
 protected:
    // What the Hook modules showed since the last call, decoded from their
    // vibration markers: "B:DEAF" (HookB saw message 0xDEAF), "A:overlay",
    // "C:close", "A:timer", "A:sent 1".
    std::vector<std::string> marks() {
        std::vector<std::string> out;
        const auto all = events("vibration");
        for (; seen_ < all.size(); ++seen_) {
            const auto power = static_cast<uint32_t>(all[seen_].number("power"));
            const std::string who(1, static_cast<char>('A' + (power >> 16) - 1));
            const uint32_t what = power & 0xFFFF;
            std::string text;
            if (what == 0xFFC0) text = "overlay";
            else if (what == 0xFFC1) text = "close";
            else if (what == 0xFFC2) text = "timer";
            else if (what == 0xFFC3) text = "after unload";
            else if ((what & 0xFF00) == 0xFF00) text = fmt::format("sent {}", what & 0xFF);
            else text = fmt::format("{:X}", what);
            out.push_back(who + ":" + text);
        }
        return out;
    }

    // Sends a message from outside, lets the phone deliver it, and returns
    // what the handler chain answered.
    uint32_t deliver(uint32_t code, uint32_t parameter = 0) {
        const uint64_t before = phone().idle().delivered();
        phone().idle().send(code, parameter);
        phone().run_for(0);
        EXPECT_EQ(phone().idle().delivered(), before + 1) << "message 0x" << std::hex << code;
        return phone().idle().recent_deliveries().back().result;
    }

    Module &hook(char which, std::vector<std::pair<std::string, uint32_t>> settings = {}) {
        const std::string name = std::string("Hook") + which;
        if (!settings.empty()) write_settings(4, name, settings);
        return load(name);
    }

 private:
    size_t seen_ = 0;
};

struct Chain {
    const char *name;
    std::string order;  // Hook modules in the order they hook
};

void PrintTo(const Chain &c, std::ostream *out) { *out << c.name; }

class HookChainTest : public IdleHookTest, public ::testing::WithParamInterface<Chain> {};

TEST_P(HookChainTest, EveryMessageReachesEveryHookAndTheOwnHandlerOnceAndItsResultComesBack) {
    const std::string order = GetParam().order;
    for (char which : order) hook(which);
    EXPECT_TRUE(marks().empty());

    // The last module to hook is called first; each draws after the handlers
    // it passed the message on to have returned.
    std::vector<std::string> expected_marks;
    auto expect_marks = [&](uint32_t code) {
        std::vector<std::string> want;
        for (auto it = order.rbegin(); it != order.rend(); ++it) want.push_back(fmt::format("{}:{:X}", *it, code));
        for (char which : order) want.push_back(fmt::format("{}:overlay", which));
        return want;
    };

    // The firmware's own handler answers 1 for its own messages and 0 for
    // anyone else's; the chain must hand either back unchanged.
    const std::pair<uint32_t, uint32_t> messages[] = {{kRedraw, 1}, {0xDEAF, 0}, {kClock, 1}, {0x1234, 0}, {0xDEAD, 0}};
    for (const auto &[code, result] : messages) {
        const uint64_t own_before = phone().idle().own_handler_calls();
        EXPECT_EQ(deliver(code, 0x77), result) << std::hex << code;
        EXPECT_EQ(phone().idle().own_handler_calls(), own_before + 1) << std::hex << code;
        EXPECT_EQ(marks(), expect_marks(code)) << std::hex << code;
    }

    // Several messages at once are delivered one at a time, in order.
    for (uint32_t code : {0x11u, 0x22u, 0x33u}) phone().idle().send(code, 0);
    phone().run_for(0);
    std::vector<std::string> all;
    for (uint32_t code : {0x11u, 0x22u, 0x33u}) {
        const auto one = expect_marks(code);
        all.insert(all.end(), one.begin(), one.end());
    }
    EXPECT_EQ(marks(), all);
    EXPECT_EQ(phone().idle().own_handler_calls(), 8u);
    EXPECT_TRUE(events("fault").empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, HookChainTest,
                         ::testing::Values(Chain{"NoModule", ""}, Chain{"One", "A"}, Chain{"TwoInOrder", "AB"},
                                           Chain{"TwoReversed", "BA"}, Chain{"Three", "ABC"},
                                           Chain{"ThreeRotated", "CAB"}, Chain{"ThreeMixed", "BCA"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(IdleHookTest, HookCopiesTheDescriptorWholeAndNeverWritesTheFirmwaresOwn) {
    Idle &idle = phone().idle();
    GuestMemory &memory = phone().memory();
    std::vector<uint32_t> own(10);
    memory.read(idle.own_descriptor(), own.data(), 40);

    Module &a = hook('A');                         // replaces both handlers
    Module &b = hook('B', {{"close", 0}});         // replaces the message handler only
    const uint32_t copy = memory.read32(idle.csm_record() + 8);
    ASSERT_TRUE(b.contains(copy)) << "word 2 of the record points at the last hook's copy";

    std::vector<uint32_t> words(10), firmware_now(10);
    memory.read(copy, words.data(), 40);
    memory.read(idle.own_descriptor(), firmware_now.data(), 40);
    EXPECT_EQ(firmware_now, own);
    for (int w : {1, 2, 3, 4, 5, 7, 8, 9}) EXPECT_EQ(words[w], own[w]) << "word " << w;
    EXPECT_TRUE(b.contains(words[0]));
    EXPECT_TRUE(a.contains(words[6])) << "HookB keeps the close handler it found: HookA's";
}

TEST_F(IdleHookTest, AMessageKeptByAModuleGoesNoFurtherAndItsOwnMessagesComeBackToIt) {
    // HookA hooks first; HookB, above it, keeps 0xDEAD to itself and sends
    // itself one on each tick of its timer, like a module sampling on its
    // own message.
    hook('A');
    hook('B', {{"consume", 0xDEAD}, {"timer", 100}, {"send", 0xDEAD}});
    const uint64_t own = phone().idle().own_handler_calls();

    EXPECT_EQ(deliver(0xDEAD), 0u);
    EXPECT_EQ(marks(), (std::vector<std::string>{"B:DEAD", "B:overlay"}));
    EXPECT_EQ(phone().idle().own_handler_calls(), own);

    phone().run_for(100);
    EXPECT_EQ(marks(), (std::vector<std::string>{"B:timer", "B:sent 1", "B:DEAD", "B:overlay"}));
    EXPECT_EQ(phone().idle().own_handler_calls(), own);

    EXPECT_EQ(deliver(0xDEAF), 0u);
    EXPECT_EQ(marks(), (std::vector<std::string>{"B:DEAF", "A:DEAF", "A:overlay", "B:overlay"}));
    EXPECT_EQ(phone().idle().own_handler_calls(), own + 1);
    // Messages for the idle screen were never traced one by one, only the
    // one sent from outside.
    EXPECT_EQ(events("message").size(), 2u);
}

TEST_F(IdleHookTest, AMessageForAnotherProcessIsDropped) {
    hook('A', {{"timer", 50}, {"send", 0x4444}, {"process", 0x1234}});
    phone().run_for(50);
    EXPECT_EQ(marks(), (std::vector<std::string>{"A:timer", "A:sent 0"}));
    EXPECT_EQ(phone().idle().delivered(), 0u);
}

TEST_F(IdleHookTest, NothingIsDrawnWhileAnotherWindowIsOnTopAndClosingItRedraws) {
    hook('A');
    Idle &idle = phone().idle();
    idle.open_window("Menu");
    EXPECT_FALSE(idle.idle_on_top());
    EXPECT_EQ(deliver(0xDEAF), 0u);
    EXPECT_EQ(deliver(kClock), 1u);
    EXPECT_EQ(marks(), (std::vector<std::string>{"A:DEAF", "A:" + fmt::format("{:X}", kClock)}));

    // A second window over the first; closing it leaves the first on top,
    // and the idle screen hears nothing.
    idle.open_window("Calls");
    idle.close_window();
    phone().run_for(0);
    EXPECT_TRUE(marks().empty());

    // Back on the idle screen: the phone's own redraw message reaches every
    // hooked module, which draws its overlay again.
    idle.close_window();
    phone().run_for(0);
    EXPECT_TRUE(idle.idle_on_top());
    EXPECT_EQ(marks(), (std::vector<std::string>{"A:" + fmt::format("{:X}", kRedraw), "A:overlay"}));
    EXPECT_EQ(texts({"window"}), (std::vector<std::string>{"0 window opened: Menu", "0 window opened: Calls",
                                                          "0 window closed", "0 window closed"}));
}

TEST_F(IdleHookTest, TheClockMessageComesEachMinuteAndStaysOutOfTheTimeline) {
    config.start += std::chrono::seconds(30);  // 08:00:30
    hook('A');
    phone().run_for(3 * 60 * 216);
    const std::string clock = "A:" + fmt::format("{:X}", kClock);
    EXPECT_EQ(marks(), (std::vector<std::string>{clock, "A:overlay", clock, "A:overlay", clock, "A:overlay"}));
    std::vector<uint64_t> ticks;
    for (const auto &d : phone().idle().recent_deliveries()) ticks.push_back(d.tick);
    EXPECT_EQ(ticks, (std::vector<uint64_t>{30 * 216, 90 * 216, 150 * 216}));
    EXPECT_TRUE(events("message").empty());
}

TEST_F(IdleHookTest, ClosingRunsEveryCloseHandlerOnceUnloadsThoseModulesAndStopsTheirTimers) {
    // HookA and HookC replace the close handler and run timers; HookB, in
    // between, keeps the close handler it found and is never unloaded.
    Module &a = hook('A', {{"timer", 50}});
    Module &b = hook('B', {{"close", 0}, {"timer", 70}});
    Module &c = hook('C', {{"timer", 30}});
    Idle &idle = phone().idle();

    idle.close();
    EXPECT_TRUE(idle.closed());
    EXPECT_EQ(marks(), (std::vector<std::string>{"C:close", "A:close"}));
    EXPECT_EQ(idle.own_close_calls(), 1u);
    EXPECT_TRUE(a.released);
    EXPECT_FALSE(b.released);
    EXPECT_TRUE(c.released);
    EXPECT_EQ(texts({"unload", "idle"}),
              (std::vector<std::string>{"0 idle screen closed", "0 image released", "0 image released"}));
    EXPECT_EQ(phone().timers().pending_in(a.image.base, a.image.base + a.image.size), 0u);
    EXPECT_EQ(phone().timers().pending_in(c.image.base, c.image.base + c.image.size), 0u);

    // Time goes on: only HookB's timer still runs, and the closed idle
    // screen takes no more messages.
    phone().run_for(3 * 60 * 216);
    for (const auto &mark : marks()) EXPECT_EQ(mark, "B:timer");
    idle.send(0xDEAF, 0);
    phone().run_for(10);
    EXPECT_EQ(idle.delivered(), 0u);
    EXPECT_EQ(events("message").back().text, "message 0xDEAF dropped: the idle screen has closed");
    EXPECT_EQ(idle.own_close_calls(), 1u);
}

TEST_F(IdleHookTest, ClosingWithNoHookRunsTheFirmwaresOwnCloseHandler) {
    phone().idle().close();
    EXPECT_EQ(phone().idle().own_close_calls(), 1u);
    EXPECT_EQ(phone().idle().top_gui(), 0u);
    EXPECT_FALSE(phone().idle().gui_on_top(Idle::kGuiId));
}

TEST_F(IdleHookTest, ATimerLeftRunningAtCloseFaultsInTheReleasedImageNamingTheModule) {
    expect_fault = true;
    hook('A', {{"timer", 50}, {"stop timer at close", 0}});
    phone().idle().close();
    EXPECT_TRUE(phone().module_named("HookA")->released);
    EXPECT_THROW(phone().run_for(100), ModuleFaultError);
    const auto faults = events("fault");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].module, "HookA");
    EXPECT_EQ(faults[0].tick, 50u);
    EXPECT_NE(faults[0].text.find("released image"), std::string::npos) << faults[0].text;
}

// Close handlers that get the close sequence wrong stop the run with a fault
// naming the module.
struct BadClose {
    const char *name;
    uint32_t close;     // the Hook module's "close" setting
    const char *kind;
    const char *piece;  // of the fault's text
    bool released;      // whether the image was released before the fault
};

void PrintTo(const BadClose &c, std::ostream *out) { *out << c.name; }

class BadCloseTest : public IdleHookTest, public ::testing::WithParamInterface<BadClose> {};

TEST_P(BadCloseTest, FaultsNamingTheModule) {
    expect_fault = true;
    hook('A', {{"close", GetParam().close}});
    EXPECT_THROW(phone().idle().close(), ModuleFaultError);
    const auto faults = events("fault");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].module, "HookA");
    EXPECT_EQ(faults[0].string("fault"), GetParam().kind);
    EXPECT_NE(faults[0].text.find(GetParam().piece), std::string::npos) << faults[0].text;
    EXPECT_EQ(phone().module_named("HookA")->released, GetParam().released);
    EXPECT_EQ(marks(), (std::vector<std::string>{"A:close"}));
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, BadCloseTest,
    ::testing::Values(
        // Calls close-and-unload instead of jumping to it, and so returns
        // into its own image after the image was released.
        BadClose{"ReturnsIntoItsImage", 2, "bad fetch", "in its released image", true},
        BadClose{"WrongImageStart", 3, "bad image start", "(MyIDLECSM_onClose)", false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace phone::testing

namespace phone::testing {
namespace {

// A phone started without an idle CSM: each module that hooks it finds none,
// installs nothing, and runs on without its overlay, its timers and all
// (Quillet keeps none: it only draws when a message comes).
struct NoIdleCase {
    const char *module;
    bool timers;
};
void PrintTo(const NoIdleCase &c, std::ostream *out) { *out << c.module; }

class NoIdleCsmTest : public PhoneTest, public ::testing::WithParamInterface<NoIdleCase> {};

TEST_P(NoIdleCsmTest, HookedModuleLoadsAndRunsWithoutFaulting) {
    const NoIdleCase &c = GetParam();
    config.idle_csm = false;
    const uint32_t descriptor = phone().idle().own_descriptor();
    Module &module = load(c.module);
    const uint64_t after_main = module.callbacks;
    ASSERT_NO_THROW(phone().run_for(60 * kTicksPerSecond));
    EXPECT_TRUE(events("fault").empty());
    EXPECT_EQ(phone().memory().read32(phone().idle().csm_record() + 8), descriptor) << "nothing was hooked";
    EXPECT_EQ(phone().idle().delivered(), 0u);
    const size_t pending = phone().timers().pending_in(module.image.base, module.image.base + module.image.size);
    if (c.timers) {
        EXPECT_GT(module.callbacks, after_main + 10) << "its timers ran";
        EXPECT_GT(pending, 0u);
    } else {
        EXPECT_EQ(module.callbacks, after_main);
        EXPECT_EQ(pending, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, NoIdleCsmTest,
                         ::testing::Values(NoIdleCase{"Sornevak", true}, NoIdleCase{"Tessaly", true},
                                           NoIdleCase{"Quillet", false}),
                         [](const auto &info) { return std::string(info.param.module); });

}  // namespace
}  // namespace phone::testing
