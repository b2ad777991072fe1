// @NAME@: a resident module. Counts the ticks of its timer and shows a
// caption with the count on the idle screen, where its settings say.
#include "config.h"
#include "firmware.h"
#include "idle_hook.h"

namespace {

constexpr uint32_t kCaptionSize = 32;  // 31 bytes and the terminator

struct @NAME@Settings {
    ConfigItemHeader interval_header;
    uint32_t interval;  // seconds between ticks
    ConfigItemHeader show_header;
    uint32_t show;      // 0: hidden, 1: on the idle screen
    ChoiceLabels<2> show_labels;
    ConfigItemHeader caption_header;
    char caption[kCaptionSize];
    ConfigItemHeader position_header;
    uint32_t x, y;
};

// Stored in the module's image and saved byte for byte as its settings file
// (4:\DAze\etc\@NAME@.bcfg); the build checks the block as the phone reads it.
CHECKED_CONFIG_BLOCK(@NAME@Settings, settings,
    UnsignedItem("Interval, s", 1, 3600), 10,
    ChoiceItem("Show", 2), 1, {{"Hidden", "Shown"}},
    TextItem("Caption", kCaptionSize - 1), "@NAME@",
    PositionItem("Position"), 2, 40);

// What the settings editor sends the idle screen once it has saved a file.
constexpr uint32_t kReconfigure = 0xDEAF;
constexpr int kFont = 11;
constexpr int kWidth = 100;

Timer timer;
unsigned ticks;
WideString *line;

void Tick(Timer *) {
    ++ticks;
    StartTimer(&timer, settings.interval * kTicksPerSecond, Tick);
}

// Paints the caption over the idle screen: every message that reaches the
// idle screen repaints it, so the module draws after it, on top.
void Draw(CsmRecord *csm) {
    if (!settings.show || !line || !IdleGuiOnTop(csm)) return;
    void *gui = TopGui();
    if (!gui) return;
    GuiItemRecord *item = IdleItemData(gui);
    if (!item || !item->canvas) return;
    const int x = static_cast<int>(settings.x);
    const int y = static_cast<int>(settings.y);
    const int bottom = y + FontHeight(kFont);
    RedrawIdleBackground(item->canvas, x, y, x + kWidth, bottom, 1);
    FormatWideString(line, "%s: %u", settings.caption, ticks);
    DrawText(line, x, y, x + kWidth, bottom, kFont, 0, PaletteColour(0), PaletteColour(1));
}

void Reconfigure() {
    LockScheduler();
    InitConfig();
    UnlockScheduler();
    StopTimer(&timer);
    StartTimer(&timer, settings.interval * kTicksPerSecond, Tick);
    ShowNotice(1, settings.caption);
}

}  // namespace

int MyIDLECSM_onMessage(CsmRecord *csm, MessageRecord *msg) {
    const int result = old_icsm_onMessage(csm, msg);
    if (msg->code == kReconfigure) Reconfigure();
    Draw(csm);
    return result;
}

// The idle screen closes: no timer of the module may fire once its image
// is gone, so it is stopped before the module unloads itself.
CLOSE_HANDLER void MyIDLECSM_onClose(CsmRecord *csm) {
    StopTimer(&timer);
    seqkill(csm, old_icsm_onClose, ELF_BEGIN, CloseAndUnloadAddress());
}

int main() {
    InitConfig();
    line = NewWideString(64);
    LockScheduler();
    InstallIdleHookWithClose(MyIDLECSM_onMessage, MyIDLECSM_onClose);
    UnlockScheduler();
    StartTimer(&timer, settings.interval * kTicksPerSecond, Tick);
    return 0;
}
