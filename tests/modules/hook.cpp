// Hook: a test module that hooks the idle CSM through the framework like the
// real modules do, and shows what it sees. Built three times (HookA, HookB,
// HookC), so several can chain on one idle CSM, each with its own settings
// file. Every observation is a vibration power: the module's tag (1 for
// HookA, 2 for HookB, 3 for HookC) in the high half and what happened in the
// low half.
#include "config.h"
#include "firmware.h"
#include "idle_hook.h"

namespace {

struct HookSettings {
    ConfigItemHeader cfghdr0;
    uint32_t consume;
    ConfigItemHeader cfghdr1;
    uint32_t close;
    ChoiceLabels<4> cfgcbox1;
    ConfigItemHeader cfghdr2;
    uint32_t timer_ticks;
    ConfigItemHeader cfghdr3;
    uint32_t stop_timer;
    ChoiceLabels<2> cfgcbox2;
    ConfigItemHeader cfghdr4;
    uint32_t send;
    ConfigItemHeader cfghdr5;
    uint32_t process;
};
static_assert(offsetof(HookSettings, cfghdr1) == kUnsignedItemSize);
static_assert(offsetof(HookSettings, cfghdr2) == kUnsignedItemSize + ChoiceItemSize(4));
static_assert(offsetof(HookSettings, cfghdr3) == 2 * kUnsignedItemSize + ChoiceItemSize(4));
static_assert(offsetof(HookSettings, cfghdr4) == 2 * kUnsignedItemSize + ChoiceItemSize(4) + ChoiceItemSize(2));
static_assert(sizeof(HookSettings) == 4 * kUnsignedItemSize + ChoiceItemSize(4) + ChoiceItemSize(2));

CONFIG_BLOCK HookSettings settings = {
    // A message code the module keeps to itself (0: none).
    UnsignedItem("consume", 0, 0xFFFF), 0,
    ChoiceItem("close", 4), 1, {{"keep", "replace", "return into image", "wrong image start"}},
    // A timer chain of this period (0: none).
    UnsignedItem("timer", 0, 100000), 0,
    ChoiceItem("stop timer at close", 2), 1, {{"no", "yes"}},
    // A message code sent on every timer tick (0: none), to this process.
    UnsignedItem("send", 0, 0xFFFF), 0,
    UnsignedItem("process", 0, 0xFFFFFFFF), 0x4209,
};

enum Close : uint32_t { kKeep = 0, kReplace = 1, kReturnIntoImage = 2, kWrongImageStart = 3 };

constexpr unsigned kTag = MODULE_NAME[4] - 'A' + 1;
constexpr unsigned kOverlay = 0xFFC0;    // the overlay step found a canvas
constexpr unsigned kClosing = 0xFFC1;    // the close handler runs
constexpr unsigned kTimer = 0xFFC2;      // a timer tick
constexpr unsigned kAfterUnload = 0xFFC3;  // must never be seen
constexpr unsigned kSent = 0xFF00;       // | SendMessage's result

Timer tick_tmr;

void Mark(unsigned what) { SetVibration(kTag << 16 | what); }

void Tick(Timer *) {
    Mark(kTimer);
    if (settings.send) Mark(kSent | (SendMessage(settings.process, settings.send, kTag) & 0xFF));
    StartTimer(&tick_tmr, settings.timer_ticks, Tick);
}

void Overlay(CsmRecord *csm) {
    if (!IdleGuiOnTop(csm)) return;
    void *gui = TopGui();
    if (!gui) return;
    GuiItemRecord *item = IdleItemData(gui);
    if (!item || !item->canvas) return;
    Mark(kOverlay);
}

void StopEverything() {
    Mark(kClosing);
    if (settings.stop_timer) StopTimer(&tick_tmr);
}

// Not a close handler as the modules write it: it calls close-and-unload and
// comes back into its own image, which is gone by then.
[[gnu::noinline]] void CloseAndComeBack(CsmRecord *csm) {
    StopEverything();
    seqkill(csm, old_icsm_onClose, ELF_BEGIN, CloseAndUnloadAddress());
    Mark(kAfterUnload);
}

}  // namespace

int MyIDLECSM_onMessage(CsmRecord *csm, MessageRecord *msg) {
    Mark(msg->code & 0xFFFF);
    if (settings.consume && msg->code == settings.consume) {
        Overlay(csm);
        return 0;
    }
    const int result = old_icsm_onMessage(csm, msg);
    Overlay(csm);
    return result;
}

CLOSE_HANDLER void MyIDLECSM_onClose(CsmRecord *csm) {
    if (settings.close == kReturnIntoImage) {
        CloseAndComeBack(csm);
        return;
    }
    StopEverything();
    seqkill(csm, old_icsm_onClose, settings.close == kWrongImageStart ? ELF_BEGIN + 4 : ELF_BEGIN,
            CloseAndUnloadAddress());
}

int main() {
    InitConfig();
    LockScheduler();
    if (settings.close == kKeep) {
        InstallIdleHook(MyIDLECSM_onMessage);
    } else {
        InstallIdleHookWithClose(MyIDLECSM_onMessage, MyIDLECSM_onClose);
    }
    UnlockScheduler();
    if (settings.timer_ticks) StartTimer(&tick_tmr, settings.timer_ticks, Tick);
    return 0;
}
