// Lumbrado: while the music player plays, flashes the display and keypad
// lights and pulses the vibrator, once per poll, each as its settings choose.
#include "config.h"
#include "firmware.h"

namespace {

struct LumbradoSettings {
    ConfigItemHeader cfghdr0;
    uint32_t delay;
    ConfigItemHeader cfghdr1;
    uint32_t check_each;
    ConfigItemHeader cfghdr2;
    uint32_t dis;
    ChoiceLabels<2> cfgcbox1;
    ConfigItemHeader cfghdr3;
    uint32_t key;
    ChoiceLabels<2> cfgcbox0;
    ConfigItemHeader cfghdr4;
    uint32_t vib;
    ChoiceLabels<2> cfgcbox2;
    ConfigItemHeader cfghdr5;
    uint32_t light;
    ConfigItemHeader cfghdr6;
    uint32_t vibra_pow;
    ConfigItemHeader cfghdr7;
    uint32_t check;
    ChoiceLabels<3> cfgcbox5;
};
static_assert(offsetof(LumbradoSettings, cfghdr0) == 0);
static_assert(offsetof(LumbradoSettings, delay) == 44);
static_assert(offsetof(LumbradoSettings, cfghdr1) == kUnsignedItemSize);
static_assert(offsetof(LumbradoSettings, cfghdr2) == 2 * kUnsignedItemSize);
static_assert(offsetof(LumbradoSettings, cfgcbox1) == 2 * kUnsignedItemSize + 48);
static_assert(offsetof(LumbradoSettings, cfghdr3) == 2 * kUnsignedItemSize + ChoiceItemSize(2));
static_assert(offsetof(LumbradoSettings, cfghdr4) == 2 * kUnsignedItemSize + 2 * ChoiceItemSize(2));
static_assert(offsetof(LumbradoSettings, cfghdr5) == 2 * kUnsignedItemSize + 3 * ChoiceItemSize(2));
static_assert(offsetof(LumbradoSettings, cfghdr6) == 3 * kUnsignedItemSize + 3 * ChoiceItemSize(2));
static_assert(offsetof(LumbradoSettings, cfghdr7) == 4 * kUnsignedItemSize + 3 * ChoiceItemSize(2));
static_assert(sizeof(LumbradoSettings) == 4 * kUnsignedItemSize + 3 * ChoiceItemSize(2) + ChoiceItemSize(3));
static_assert(sizeof(LumbradoSettings) == 672);

CONFIG_BLOCK LumbradoSettings settings = {
    UnsignedItem("freq", 0, 1048), 10,
    UnsignedItem("periods", 0, 104800), 10000,
    ChoiceItem("display", 2), 1, {{"off", "on"}},
    ChoiceItem("keyboard", 2), 1, {{"off", "on"}},
    ChoiceItem("vibra", 2), 0, {{"off", "on"}},
    UnsignedItem("light", 0, 100), 100,
    UnsignedItem("Vibra power", 0, 100), 100,
    ChoiceItem("work", 3), 2, {{"1", "2", "all"}},
};

// The settings are read in place at every use: a load replaces the block.
constexpr const uint32_t &delay = settings.delay;
constexpr const uint32_t &check_each = settings.check_each;
constexpr const uint32_t &dis = settings.dis;
constexpr const uint32_t &key = settings.key;
constexpr const uint32_t &vib = settings.vib;
constexpr const uint32_t &light = settings.light;
constexpr const uint32_t &vibra_pow = settings.vibra_pow;

constexpr unsigned kDisplayLight = 0;
constexpr unsigned kKeypadLight = 1;

Timer mytmr;

// Flashes left in the current burst after this one. Nothing raises it, so
// every poll gives exactly one flash and LightOff always goes back to polling.
int count;

void Check(Timer *);

// The level is passed as its low 16 bits, as the firmware takes it.
void SetLights(unsigned level) {
    if (key) SetIllumination(kKeypadLight, 1, level & 0xFFFF, 0);
    if (dis) SetIllumination(kDisplayLight, 1, level & 0xFFFF, 0);
}

void LightOn(Timer * = nullptr);

void LightOff(Timer *) {
    SetLights(0);
    if (vib) SetVibration(0);
    if (--count >= 1) {
        StartTimer(&mytmr, delay, LightOn);
        return;
    }
    count = 0;
    StartTimer(&mytmr, check_each, Check);
}

void LightOn(Timer *) {
    SetLights(light);
    if (vib) SetVibration(vibra_pow);
    StartTimer(&mytmr, delay, LightOff);
}

void Check(Timer *) {
    if (!IsMusicPlaying()) {
        StartTimer(&mytmr, check_each, Check);
        return;
    }
    // Playing with every output switched off ends the chain for good.
    if (key || dis || vib) LightOn();
}

}  // namespace

int main() {
    InitConfig();
    Check(nullptr);
    return 0;
}
