// Sornevak as a resident module: its settings block and file, the picture
// it shows on the idle screen, the reconfigure message, and its close.
#include <png.h>

#include "scenario/scenario.h"
#include "sornevak/sornevak_fixture.h"
#include "text.h"

namespace phone::testing {
namespace {

using Texts = std::vector<std::string>;

struct ItemRow {
    uint32_t offset;
    ItemKind kind;
    const char *label;
    uint32_t max;
    uint32_t value_offset;
    uint32_t value;  // the default; for the Text item, 0
};

// The block as the settings editor knows it: every header where it belongs,
// the labels in Windows-1251, the defaults.
TEST(SornevakSettingsBlock, ItemsLieExactlyWhereTheEditorExpectsThem) {
    const SettingsBlock block = SettingsBlock::Defaults("Sornevak");
    EXPECT_EQ(block.bytes().size(), 1104u);
    const ItemRow rows[] = {
        {0, ItemKind::kText, kFolder, 127, 44, 0},
        {172, ItemKind::kUnsigned, kVolume, 6, 216, 6},
        {220, ItemKind::kChoice, kSayUp, 2, 264, 1},
        {332, ItemKind::kChoice, kSayDown, 2, 376, 1},
        {444, ItemKind::kUnsigned, kBeginFrom, 90, 488, 20},
        {492, ItemKind::kChoice, kWarnTemp, 2, 536, 1},
        {604, ItemKind::kUnsigned, kWarnBelow, 50, 648, 5},
        {652, ItemKind::kUnsigned, kVibraCount, 100, 696, 5},
        {700, ItemKind::kUnsigned, kVibraPower, 100, 744, 50},
        {748, ItemKind::kUnsigned, kWarnInterval, 1000, 792, 10},
        {796, ItemKind::kUnsigned, kFromHour, 23, 840, 8},
        {844, ItemKind::kUnsigned, kToHour, 23, 888, 22},
        {892, ItemKind::kChoice, kShowIcon, 2, 936, 1},
        {1004, ItemKind::kPosition, kIconPosition, 0, 1048, 0},
        {1056, ItemKind::kUnsigned, kExtraPause, 100, 1100, 50},
    };
    ASSERT_EQ(block.items().size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const SettingsItem &item = block.items()[i];
        const ItemRow &row = rows[i];
        EXPECT_EQ(item.offset, row.offset) << row.label;
        EXPECT_EQ(item.kind, row.kind) << row.label;
        EXPECT_EQ(item.label, row.label);
        EXPECT_EQ(item.min, 0u) << row.label;
        EXPECT_EQ(item.max, row.max) << row.label;
        EXPECT_EQ(item.value_offset, row.value_offset) << row.label;
        if (row.kind != ItemKind::kText) EXPECT_EQ(block.value(item), row.value) << row.label;
        if (row.kind == ItemKind::kChoice) EXPECT_EQ(item.choices, (Texts{"Нет", "Да"})) << row.label;
    }
    EXPECT_EQ(block.text(block.items()[0]), kDefaultFolder);
    EXPECT_EQ(block.value(block.items()[13], 1), 55u) << "the icon's y";
}

TEST(SornevakSettingsBlock, ColdWarningLabelFillsItsFieldWithoutATerminator) {
    const SettingsBlock block = SettingsBlock::Defaults("Sornevak");
    const std::string label(reinterpret_cast<const char *>(block.bytes().data()) + 492 + 4, 32);
    EXPECT_EQ(label, Utf8ToCp1251(kWarnTemp));
    EXPECT_EQ(label.find('\0'), std::string::npos);
    EXPECT_EQ(block.value(block.items()[6]), 5u) << "the next item starts right after the label's 32 bytes";
}

TEST_F(SornevakTest, FirstStartWritesTheDefaultsToDriveFour) {
    start();
    EXPECT_EQ(SettingsBlock::FromFile(settings_file(4, "Sornevak")).bytes(), SettingsBlock::Defaults("Sornevak").bytes());
    EXPECT_EQ(texts({"file"}), (Texts{"0 settings file 4:\\DAze\\etc\\Sornevak.bcfg created, 1104 bytes"}));
    EXPECT_EQ(pending_timers(*phone().module_named("Sornevak")), 1u) << "the first poll";
}

class SornevakIcon : public SornevakTest {
 protected:
    // The pack's picture in a folder of drive 0.
    void install_icon(const std::string &folder = "DAze/sndElfs/Sornevak") {
        std::filesystem::create_directories(drive(0, folder));
        std::filesystem::copy_file(PacksFolder() / "Sornevak" / "Sornevak.png", drive(0, folder + "/Sornevak.png"),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void deliver(uint32_t code) {
        phone().display().clear_log();
        phone().idle().send(code, 0);
        phone().run_for(0);
    }
    // The pack's picture as 8-bit RGBA.
    struct Icon {
        int width = 0, height = 0;
        std::vector<uint8_t> rgba;
    };
    static Icon ReadIcon() {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        const std::string file = (PacksFolder() / "Sornevak" / "Sornevak.png").string();
        Icon icon;
        if (!png_image_begin_read_from_file(&image, file.c_str())) {
            ADD_FAILURE() << "cannot read " << file;
            return icon;
        }
        image.format = PNG_FORMAT_RGBA;
        icon.rgba.resize(PNG_IMAGE_SIZE(image));
        EXPECT_TRUE(png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr));
        icon.width = static_cast<int>(image.width);
        icon.height = static_cast<int>(image.height);
        return icon;
    }
};

// Defaults: at (0, 55), over a background repainted to (width, 55 + height),
// after the idle screen's own handler has painted.
TEST_F(SornevakIcon, DrawnAtItsPlaceOnEveryMessageWhileTheIdleScreenIsOnTop) {
    install_icon();
    start();
    const Icon icon = ReadIcon();
    for (uint32_t code : {0x1234u, 0x5678u}) {
        deliver(code);
        EXPECT_EQ(draws(), (Texts{fmt::format("RedrawIdleBackground 0 55 {} {} 1", icon.width, 55 + icon.height),
                                  "DrawPicture 0 55 0:\\DAze\\sndElfs\\Sornevak\\Sornevak.png"}));
    }
    const std::vector<uint16_t> shown = phone().display().pixels();

    // The same screen without the icon: the idle screen repainted whole.
    settings({{kShowIcon, 0}});
    deliver(0xDEAF);
    deliver(Idle::kRedrawMessage);
    const std::vector<uint16_t> background = phone().display().pixels();

    // Opaque pixels are the picture's own, transparent ones the background.
    const int screen_width = phone().display().width();
    int opaque = 0;
    for (int y = 0; y < icon.height; ++y) {
        for (int x = 0; x < icon.width; ++x) {
            const uint8_t *rgba = &icon.rgba[4 * (y * icon.width + x)];
            const size_t at = static_cast<size_t>((55 + y) * screen_width + x);
            if (rgba[3] == 255) {
                ++opaque;
                EXPECT_EQ(shown[at], ((rgba[0] >> 3) << 11) | ((rgba[1] >> 2) << 5) | (rgba[2] >> 3)) << x << "," << y;
            } else if (rgba[3] == 0) {
                EXPECT_EQ(shown[at], background[at]) << x << "," << y;
            }
        }
    }
    EXPECT_GT(opaque, 20);
}

TEST_F(SornevakIcon, NothingDrawnUnderAWindowOrWhenSwitchedOff) {
    install_icon();
    settings({{kShowIcon, 0}});
    start();
    deliver(0x1234);
    EXPECT_TRUE(draws().empty());

    settings({});
    deliver(0xDEAF);  // the icon comes back with the settings
    EXPECT_EQ(draws().size(), 2u);
    phone().idle().open_window("Menu");
    deliver(0x1234);
    EXPECT_TRUE(draws().empty());
}

TEST_F(SornevakIcon, PositionFromTheSettings) {
    install_icon();
    SettingsBlock block = SettingsBlock::Defaults("Sornevak");
    block.set_value(block.item(kIconPosition), 40, 0);
    block.set_value(block.item(kIconPosition), 100, 1);
    settings_block(block);
    start();
    deliver(0x1234);
    const Icon icon = ReadIcon();
    EXPECT_EQ(draws(), (Texts{fmt::format("RedrawIdleBackground 40 100 {} {} 1", 40 + icon.width, 100 + icon.height),
                              "DrawPicture 40 100 0:\\DAze\\sndElfs\\Sornevak\\Sornevak.png"}));
}

// A reconfigure that moves the folder: the next message draws the picture
// from the new folder and the next prompt comes from there too.
TEST_F(SornevakIcon, ReconfigureMovesPictureAndPromptsToTheNewFolder) {
    install_prompts();
    install_prompts("Other");
    install_icon();
    install_icon("Other");
    phone().devices().set_charge_level(55);
    start();
    phone().run_until(Poll(1));

    SettingsBlock block = SettingsBlock::Defaults("Sornevak");
    block.set_text(block.item(kFolder), "0:\\Other\\");
    settings_block(block);
    deliver(0xDEAF);
    EXPECT_EQ(draws().back(), "DrawPicture 0 55 0:\\Other\\Sornevak.png");

    battery_at(Poll(3) - 1, 3, 100);
    phone().run_until(Poll(4));
    const auto played = events("sound");
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].string("path"), "0:\\Other\\full.wav");
}

TEST_F(SornevakIcon, MissingPictureIsAskedForAndDrawsNothing) {
    start();
    deliver(0x1234);
    EXPECT_EQ(draws(), (Texts{"RedrawIdleBackground 0 55 0 55 1", "DrawPicture 0 55 0:\\DAze\\sndElfs\\Sornevak\\Sornevak.png"}));
}

// A settings file may hold any bytes: a folder with no terminator in its
// 128 bytes makes no path at all, rather than one running into the next item.
TEST_F(SornevakIcon, FolderWithoutTerminatorMeasuresNothingAndDrawsNoPath) {
    install_prompts();
    std::vector<uint8_t> bytes = SettingsBlock::Defaults("Sornevak").bytes();
    std::fill(bytes.begin() + 44, bytes.begin() + 44 + 128, 'v');
    write_file(settings_file(4, "Sornevak"), bytes);
    phone().devices().set_charge_level(20);
    start();
    phone().run_until(Poll(1));
    // Nothing measured: the chain runs through at once, and the player,
    // given a folder cut at its 128 characters, finds nothing to play.
    const auto played = events("sound");
    ASSERT_EQ(played.size(), 3u);
    for (const Event &e : played) {
        EXPECT_EQ(e.tick, 1080u) << e.text;
        EXPECT_FALSE(std::get<bool>(*e.field("ok"))) << e.text;
    }
    deliver(0x1234);
    EXPECT_EQ(draws().back(), "DrawPicture 0 55");
}

// Closing in the middle of everything: a chain under way, the found-hold,
// a warning's repetition and a vibration pulse. Every timer is stopped, the
// image released, and nothing of the module runs again.
TEST_F(SornevakTest, CloseStopsAllFiveTimersAndUnloads) {
    install_prompts();
    phone().devices().set_charge_level(20);
    phone().devices().set_temperature_tenths(-50);
    battery_at(Poll(1) - 1, 2, 20);
    Module &module = start();
    phone().run_until(Poll(1) + 10);
    ASSERT_EQ(pending_timers(module), 5u);
    for (const char *callback : {"Check", "Delay", "SayLevel", "SayTemp", "stop_vibra"}) {
        EXPECT_TRUE(due(module, callback).has_value()) << callback;
    }

    const uint64_t closed_at = phone().now();
    phone().idle().close();
    EXPECT_EQ(pending_timers(module), 0u);
    EXPECT_TRUE(module.released);
    EXPECT_EQ(phone().idle().own_close_calls(), 1u);
    const uint64_t callbacks = module.callbacks;
    phone().run_until(closed_at + 20000);
    EXPECT_EQ(module.callbacks, callbacks);
    EXPECT_TRUE(sounds(closed_at + 1).empty());
    EXPECT_TRUE(vibrations(closed_at + 1).empty());
}

// The idle screen closes while a burst runs: during a pulse the vibrator is
// switched off at the close, between pulses it is already off and is left so.
struct CloseInBurstCase {
    const char *name;
    uint64_t after_warning;  // ticks after the warning began
    Texts last_vibrations;   // from the close on
};
void PrintTo(const CloseInBurstCase &c, std::ostream *out) { *out << c.name; }

class SornevakCloseInBurst : public SornevakTest, public ::testing::WithParamInterface<CloseInBurstCase> {};

TEST_P(SornevakCloseInBurst, LeavesTheVibratorOff) {
    const CloseInBurstCase &c = GetParam();
    install_prompts();
    phone().devices().set_charge_level(55);
    phone().devices().set_temperature_tenths(-50);
    Module &module = start();
    phone().run_until(Poll(0) + c.after_warning);
    const uint64_t closed_at = phone().now();
    phone().idle().close();
    ASSERT_TRUE(module.released);
    phone().run_until(closed_at + 5000);
    EXPECT_EQ(vibrations(closed_at), c.last_vibrations);
    ASSERT_FALSE(vibrations().empty());
    EXPECT_EQ(vibrations().back().substr(vibrations().back().find(' ') + 1), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Close, SornevakCloseInBurst,
    ::testing::Values(CloseInBurstCase{"DuringAPulse", 120, {fmt::format("{} 0", SornevakTest::Poll(0) + 120)}},
                      CloseInBurstCase{"BetweenPulses", 160, {}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace phone::testing
