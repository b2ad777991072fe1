// Quillet on the phone: the free space of drives 0 and 4 painted over the
// idle screen on every message while the idle screen is on top, in the text,
// places and order its settings choose.
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "firmware/display.h"
#include "firmware/idle.h"
#include "support/phone_fixture.h"
#include "text.h"

namespace phone::testing {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kGiB = 1024 * kMiB;
// The allocation behind Quillet's one wide string: capacity 256.
constexpr uint32_t kWideStringBytes = 8 + 257 * 2;

using Settings = std::vector<std::pair<std::string, uint32_t>>;

class QuilletTest : public PhoneTest {
 protected:
    QuilletTest() { keep_draw_log = true; }
    void start(const Settings &settings = {}) {
        if (!settings.empty()) write_settings(4, "Quillet", settings);
        load("Quillet");
    }

    // Sends a message from outside, lets the phone deliver it, and returns
    // what the firmware got back.
    uint32_t deliver(uint32_t code) {
        phone().display().clear_log();
        phone().idle().send(code, 0);
        phone().run_for(0);
        return phone().idle().recent_deliveries().back().result;
    }

    // Quillet's drawing calls since the last delivery, one line each:
    // service, arguments, and the text drawn.
    std::vector<std::string> draws() {
        std::vector<std::string> out;
        for (const DrawCall &call : phone().display().log()) {
            if (call.module != "Quillet") continue;
            std::string line = fmt::format("{} {}", call.service, fmt::join(call.args, " "));
            if (!call.text.empty()) line += " " + call.text;
            out.push_back(line);
        }
        return out;
    }

    // What the screen shows when the idle screen is painted anew and then
    // exactly the given drawing calls are made at firmware level. Leaves the
    // screen so.
    std::vector<uint16_t> screen_after(const std::vector<std::string> &calls) {
        Display &display = phone().display();
        Rgba pen, brush;
        phone().memory().read(display.palette_colour(0), &pen, sizeof pen);
        phone().memory().read(display.palette_colour(1), &brush, sizeof brush);
        display.paint_idle_screen();
        for (const std::string &line : calls) {
            std::istringstream in(line);
            std::string service;
            in >> service;
            if (service == "RedrawIdleBackground") {
                int x1, y1, x2, y2;
                in >> x1 >> y1 >> x2 >> y2;
                display.paint_idle_background(x1, y1, x2, y2);
            } else if (service == "DrawPicture") {
                int x, y;
                uint32_t number;
                in >> x >> y >> number;
                display.draw_picture(x, y, display.find_picture(number));
            } else if (service == "DrawText") {
                int x1, y1, x2, y2, font, attributes;
                in >> x1 >> y1 >> x2 >> y2 >> font >> attributes;
                std::string text;
                std::getline(in >> std::ws, text);
                display.draw_text(Cp1251ToUtf16(Utf8ToCp1251(text)), x1, y1, x2, y2, pen, brush, true);
            }
        }
        return display.pixels();
    }
};

// Free bytes, and the line "Only size" shows for them: whole megabytes, then
// the kilobytes left over, zero-padded to three digits but not cut to them.
struct FreeSpaceCase {
    int64_t bytes;
    const char *text;
};
const FreeSpaceCase kFreeSpaceCases[] = {
    {0, "0,000 Mb"},
    {1023, "0,000 Mb"},
    {1024, "0,001 Mb"},
    {kMiB - 1, "0,1023 Mb"},
    {kMiB, "1,000 Mb"},
    {kMiB + 1023, "1,000 Mb"},
    {4 * kMiB + 786 * kKiB, "4,786 Mb"},
    {10 * kMiB + 999 * kKiB, "10,999 Mb"},
    {10 * kMiB + 1000 * kKiB, "10,1000 Mb"},
    {2 * kGiB - 1, "2047,1023 Mb"},
    // From 2 GiB on the firmware's signed word is negative; Quillet reads it
    // as unsigned, exact up to 4 GiB - 1 and never negative.
    {2 * kGiB, "2048,000 Mb"},
    {3 * kGiB + 5 * kKiB, "3072,005 Mb"},
    {4 * kGiB - 1, "4095,1023 Mb"},
};

struct ModeCase {
    const char *name;
    uint32_t mode;
    const char *prefix;  // what the mode puts before the figure
};

void PrintTo(const ModeCase &c, std::ostream *out) { *out << c.name; }

class QuilletFreeSpaceText : public QuilletTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(QuilletFreeSpaceText, ShowsMegabytesAndTheKilobytesLeftOver) {
    start({{"Drives draw", 0}, {"Draw Mode", GetParam().mode}});
    for (const FreeSpaceCase &c : kFreeSpaceCases) {
        phone().files().set_free_space(0, c.bytes);
        deliver(0xDEAF);
        std::vector<std::string> texts;
        for (const DrawCall &call : phone().display().log()) {
            if (call.service == "DrawText") texts.push_back(call.text);
        }
        EXPECT_EQ(texts, std::vector<std::string>{std::string(GetParam().prefix) + c.text}) << c.bytes << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, QuilletFreeSpaceText,
                         ::testing::Values(ModeCase{"Images", 0, ""}, ModeCase{"Strings", 1, "Drive 0 = "},
                                           ModeCase{"OnlySize", 2, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

// Each drive choice and mode: what is repainted, drawn and written where, in
// order. Drive 0 has 4,786 Mb free and drive 4 10,999 Mb.
struct LayoutCase {
    const char *name;
    Settings settings;
    std::vector<std::string> draws;
};

// Positions apart from the defaults, drive 4's outside the box "All" repaints.
const Settings kPlaced = {
    {"Drive 0 X Position", 5}, {"Drive 0 Y Position", 60}, {"Drive 4 X Position", 7}, {"Drive 4 Y Position", 100}};

Settings With(Settings base, std::initializer_list<std::pair<std::string, uint32_t>> more) {
    base.insert(base.end(), more);
    return base;
}

const std::string kText = " 123 125 11 32 ";

const LayoutCase kLayouts[] = {
    {"Defaults",
     {},
     {"RedrawIdleBackground 19 80 91 105 1", "DrawText 19 80" + kText + "4,786 Mb", "DrawText 19 94" + kText + "10,999 Mb",
      "DrawPicture 1 79 1050", "DrawPicture 1 93 1052"}},
    {"Drive0Images",
     With(kPlaced, {{"Drives draw", 0}, {"Draw Mode", 0}}),
     {"RedrawIdleBackground 23 60 95 70 1", "DrawPicture 5 59 1050", "DrawText 23 60" + kText + "4,786 Mb"}},
    {"Drive0Strings",
     With(kPlaced, {{"Drives draw", 0}, {"Draw Mode", 1}}),
     {"RedrawIdleBackground 5 60 95 70 1", "DrawText 5 60" + kText + "Drive 0 = 4,786 Mb"}},
    {"Drive0OnlySize",
     With(kPlaced, {{"Drives draw", 0}, {"Draw Mode", 2}}),
     {"RedrawIdleBackground 5 60 95 70 1", "DrawText 5 60" + kText + "4,786 Mb"}},
    {"Drive4Images",
     With(kPlaced, {{"Drives draw", 1}, {"Draw Mode", 0}}),
     {"RedrawIdleBackground 25 100 97 110 1", "DrawPicture 7 99 1052", "DrawText 25 100" + kText + "10,999 Mb"}},
    {"Drive4Strings",
     With(kPlaced, {{"Drives draw", 1}, {"Draw Mode", 1}}),
     {"RedrawIdleBackground 7 100 97 110 1", "DrawText 7 100" + kText + "Drive 4 = 10,999 Mb"}},
    {"Drive4OnlySize",
     With(kPlaced, {{"Drives draw", 1}, {"Draw Mode", 2}}),
     {"RedrawIdleBackground 7 100 97 110 1", "DrawText 7 100" + kText + "10,999 Mb"}},
    {"AllImages",
     With(kPlaced, {{"Drives draw", 2}, {"Draw Mode", 0}}),
     {"RedrawIdleBackground 23 60 95 85 1", "DrawText 23 60" + kText + "4,786 Mb", "DrawText 25 100" + kText + "10,999 Mb",
      "DrawPicture 5 59 1050", "DrawPicture 7 99 1052"}},
    {"AllStrings",
     With(kPlaced, {{"Drives draw", 2}, {"Draw Mode", 1}}),
     {"RedrawIdleBackground 5 60 95 85 1", "DrawText 5 60" + kText + "Drive 0 = 4,786 Mb",
      "DrawText 7 100" + kText + "Drive 4 = 10,999 Mb"}},
    {"AllOnlySize",
     With(kPlaced, {{"Drives draw", 2}, {"Draw Mode", 2}}),
     {"RedrawIdleBackground 5 60 95 85 1", "DrawText 5 60" + kText + "4,786 Mb", "DrawText 7 100" + kText + "10,999 Mb"}},
    // The picture of a line at y 0 starts one row above the screen.
    {"TopRowImages",
     {{"Drive 0 X Position", 0}, {"Drive 0 Y Position", 0}, {"Drives draw", 0}, {"Draw Mode", 0}},
     {"RedrawIdleBackground 18 0 90 10 1", "DrawPicture 0 -1 1050", "DrawText 18 0" + kText + "4,786 Mb"}},
    // A settings file not written by the editor: positions wrap as signed
    // 32-bit numbers.
    {"PositionsWrap",
     {{"Drive 4 X Position", 0xFFFFFFF0}, {"Drive 4 Y Position", 0x80000000}, {"Drives draw", 1}, {"Draw Mode", 0}},
     {"RedrawIdleBackground 2 -2147483648 74 -2147483638 1", "DrawPicture -16 2147483647 1052",
      "DrawText 2 -2147483648" + kText + "10,999 Mb"}},
    {"DrivesOutOfRange", {{"Drives draw", 3}}, {}},
    {"ModeOutOfRange", {{"Draw Mode", 3}}, {}},
    {"BothOutOfRange", {{"Drives draw", 0xFFFFFFFF}, {"Draw Mode", 0x80000000}}, {}},
    {"OneDriveModeOutOfRange", {{"Drives draw", 1}, {"Draw Mode", 7}}, {}},
};

void PrintTo(const LayoutCase &c, std::ostream *out) { *out << c.name; }

class QuilletLayout : public QuilletTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(QuilletLayout, RepaintsAndDrawsWhereTheSettingsSay) {
    start(GetParam().settings);
    // Set once the module is loaded: a settings file it creates with its
    // defaults takes room on drive 4.
    phone().files().set_free_space(0, 4 * kMiB + 786 * kKiB);
    phone().files().set_free_space(4, 10 * kMiB + 999 * kKiB);
    // The idle screen's own redraw: its handler paints the idle screen,
    // then Quillet paints over it.
    EXPECT_EQ(deliver(Idle::kRedrawMessage), 1u);
    EXPECT_EQ(draws(), GetParam().draws);
    // The screen shows exactly what those calls paint, in that order, with
    // the pen and brush where they belong.
    const std::vector<uint16_t> shown = phone().display().pixels();
    EXPECT_TRUE(shown == screen_after(GetParam().draws)) << "the screen differs from the calls' own painting";
    // The same again on the next message: nothing is carried over.
    EXPECT_EQ(deliver(0xDEAF), 0u);
    EXPECT_EQ(draws(), GetParam().draws);
}

INSTANTIATE_TEST_SUITE_P(Choices, QuilletLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(QuilletTest, DrawsNothingWhileAnotherWindowIsOnTopAndRedrawsWhenItCloses) {
    start();
    Idle &idle = phone().idle();
    idle.open_window("Messages");
    const std::vector<uint16_t> window = phone().display().pixels();
    for (uint32_t code : {0xDEAFu, Idle::kClockMessage, 0x1234u}) {
        const uint64_t own = idle.own_handler_calls();
        EXPECT_EQ(deliver(code), code == Idle::kClockMessage ? 1u : 0u);
        EXPECT_EQ(idle.own_handler_calls(), own + 1);
        EXPECT_TRUE(draws().empty());
        EXPECT_TRUE(phone().display().pixels() == window) << "something was drawn over the window";
    }
    phone().display().clear_log();
    idle.close_window();
    phone().run_for(0);
    EXPECT_EQ(draws().size(), 5u);
}

TEST_F(QuilletTest, WithoutItsStringDrawsNothingAndStillPassesEveryMessageOn) {
    phone().heap().fail_size(kWideStringBytes);
    start();
    const std::vector<uint16_t> before = phone().display().pixels();
    EXPECT_EQ(deliver(0xDEAF), 0u);
    EXPECT_EQ(deliver(Idle::kRedrawMessage), 1u);
    EXPECT_TRUE(draws().empty());
    EXPECT_EQ(phone().idle().own_handler_calls(), 2u);
    EXPECT_TRUE(phone().display().pixels() == before);
}

TEST_F(QuilletTest, KeepsTheSettingsItReadAtStartThroughAReconfigure) {
    start({{"Drives draw", 0}, {"Draw Mode", 2}});
    write_settings(4, "Quillet", {{"Drives draw", 1}, {"Draw Mode", 1}});
    EXPECT_EQ(deliver(0xDEAF), 0u);
    EXPECT_EQ(draws(), (std::vector<std::string>{"RedrawIdleBackground 1 80 91 90 1", "DrawText 1 80" + kText + "8,000 Mb"}));
}

TEST_F(QuilletTest, ChainsWithOtherHooksAndStaysWhenTheIdleScreenCloses) {
    load("HookA");
    start({{"Drives draw", 0}, {"Draw Mode", 2}});
    load("HookB");
    for (uint32_t code : {0xDEAFu, Idle::kRedrawMessage, 0xDEADu}) {
        const uint64_t own = phone().idle().own_handler_calls();
        deliver(code);
        EXPECT_EQ(phone().idle().own_handler_calls(), own + 1);
        EXPECT_EQ(draws().size(), 2u);
    }
    // HookB closes first and hands over to the close handler it found:
    // HookA's, which Quillet's copy kept. Quillet itself stays loaded.
    phone().idle().close();
    EXPECT_EQ(phone().idle().own_close_calls(), 1u);
    EXPECT_TRUE(phone().module_named("HookA")->released);
    EXPECT_TRUE(phone().module_named("HookB")->released);
    EXPECT_FALSE(phone().module_named("Quillet")->released);
    phone().display().clear_log();
    phone().run_for(10 * 60 * 216);
    EXPECT_TRUE(draws().empty());
}

}  // namespace
}  // namespace phone::testing
