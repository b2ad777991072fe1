// Sornevak: speaks the battery's state. Once a second it looks at the charger
// and the charge level and announces, once per charging or discharging
// episode, the charger connected or removed, a full battery, the level at
// each multiple of ten per cent, 5 % and 0 %; only within the set hours. A
// cold battery gets a spoken warning and a burst of vibration, repeated while
// the cold lasts. A picture on the idle screen shows that it is running.
//
// Prompts follow each other on one-shot timers set to the length of the
// prompt before them, measured from two words of its WAV header: the player
// never says when it has finished.
#include "config.h"
#include "firmware.h"
#include "idle_hook.h"

namespace {

constexpr size_t kFolderSize = 128;  // the folder item's buffer: 127 characters and the terminator

struct SornevakSettings {
    ConfigItemHeader cfghdr0;
    char folder_path[kFolderSize];
    ConfigItemHeader cfghdr1;
    uint32_t volume;
    ConfigItemHeader cfghdr2;
    uint32_t say_levels_up;
    ChoiceLabels<2> cfgcbox1;
    ConfigItemHeader cfghdr3;
    uint32_t say_levels_down;
    ChoiceLabels<2> cfgcbox2;
    ConfigItemHeader cfghdr4;
    uint32_t begin_from;
    ConfigItemHeader cfghdr5;
    uint32_t warn_temp;
    ChoiceLabels<2> cfgcbox3;
    ConfigItemHeader cfghdr6;
    uint32_t warn_temp_value;
    ConfigItemHeader cfghdr7;
    uint32_t vibra_count;
    ConfigItemHeader cfghdr8;
    uint32_t vibra_power;
    ConfigItemHeader cfghdr9;
    uint32_t warn_interr;
    ConfigItemHeader cfghdr10;
    uint32_t from_h;
    ConfigItemHeader cfghdr11;
    uint32_t to_h;
    ConfigItemHeader cfghdr12;
    uint32_t show_icon;
    ChoiceLabels<2> cfgcbox4;
    ConfigItemHeader cfghdr13;
    uint32_t cfgX;
    uint32_t cfgY;
    ConfigItemHeader cfghdr14;
    uint32_t dop_delay;
};
static_assert(offsetof(SornevakSettings, cfghdr0) == 0);
static_assert(offsetof(SornevakSettings, folder_path) == 44);
static_assert(offsetof(SornevakSettings, cfghdr1) == TextItemSize(kFolderSize - 1));
static_assert(offsetof(SornevakSettings, cfghdr1) == 172);
static_assert(offsetof(SornevakSettings, volume) == 216);
static_assert(offsetof(SornevakSettings, cfghdr2) == 220);
static_assert(offsetof(SornevakSettings, say_levels_up) == 264);
static_assert(offsetof(SornevakSettings, cfgcbox1) == 268);
static_assert(offsetof(SornevakSettings, cfghdr3) == 220 + ChoiceItemSize(2));
static_assert(offsetof(SornevakSettings, cfghdr3) == 332);
static_assert(offsetof(SornevakSettings, say_levels_down) == 376);
static_assert(offsetof(SornevakSettings, cfgcbox2) == 380);
static_assert(offsetof(SornevakSettings, cfghdr4) == 444);
static_assert(offsetof(SornevakSettings, begin_from) == 488);
static_assert(offsetof(SornevakSettings, cfghdr5) == 444 + kUnsignedItemSize);
static_assert(offsetof(SornevakSettings, cfghdr5) == 492);
static_assert(offsetof(SornevakSettings, warn_temp) == 536);
static_assert(offsetof(SornevakSettings, cfgcbox3) == 540);
static_assert(offsetof(SornevakSettings, cfghdr6) == 604);
static_assert(offsetof(SornevakSettings, warn_temp_value) == 648);
static_assert(offsetof(SornevakSettings, cfghdr7) == 652);
static_assert(offsetof(SornevakSettings, vibra_count) == 696);
static_assert(offsetof(SornevakSettings, cfghdr8) == 700);
static_assert(offsetof(SornevakSettings, vibra_power) == 744);
static_assert(offsetof(SornevakSettings, cfghdr9) == 748);
static_assert(offsetof(SornevakSettings, warn_interr) == 792);
static_assert(offsetof(SornevakSettings, cfghdr10) == 796);
static_assert(offsetof(SornevakSettings, from_h) == 840);
static_assert(offsetof(SornevakSettings, cfghdr11) == 844);
static_assert(offsetof(SornevakSettings, to_h) == 888);
static_assert(offsetof(SornevakSettings, cfghdr12) == 892);
static_assert(offsetof(SornevakSettings, show_icon) == 936);
static_assert(offsetof(SornevakSettings, cfgcbox4) == 940);
static_assert(offsetof(SornevakSettings, cfghdr13) == 1004);
static_assert(offsetof(SornevakSettings, cfgX) == 1048);
static_assert(offsetof(SornevakSettings, cfgY) == 1052);
static_assert(offsetof(SornevakSettings, cfghdr14) == 1004 + kPositionItemSize);
static_assert(offsetof(SornevakSettings, cfghdr14) == 1056);
static_assert(offsetof(SornevakSettings, dop_delay) == 1100);
static_assert(sizeof(SornevakSettings) ==
              TextItemSize(kFolderSize - 1) + 9 * kUnsignedItemSize + 4 * ChoiceItemSize(2) + kPositionItemSize);
static_assert(sizeof(SornevakSettings) == 1104);

// The one label that fills its whole field: stored without a terminator.
#define COLD_WARNING_LABEL "Сообщать о низкой темп. аккум-ра"
static_assert(sizeof(COLD_WARNING_LABEL) - 1 == 32, "the cold-warning label is 32 bytes in Windows-1251");

CONFIG_BLOCK SornevakSettings settings = {
    TextItem("Путь к звукам", kFolderSize - 1), "0:\\DAze\\sndElfs\\Sornevak\\",
    UnsignedItem("Громкость", 0, 6), 6,
    ChoiceItem("Озв. пром-е уровни зарядки", 2), 1, {{"Нет", "Да"}},
    ChoiceItem("Озв. пром-е уровни разрядки", 2), 1, {{"Нет", "Да"}},
    UnsignedItem("если уровень менее, %", 0, 90), 20,
    ChoiceItem(COLD_WARNING_LABEL, 2), 1, {{"Нет", "Да"}},
    UnsignedItem("при значении менее, °C", 0, 50), 5,
    UnsignedItem("Кол-во вибраций", 0, 100), 5,
    UnsignedItem("Мощность вибраций", 0, 100), 50,
    UnsignedItem("Интервал повтор. предупр., сек", 0, 1000), 10,
    UnsignedItem("Озвучивать с", 0, 23), 8,
    UnsignedItem("до, часов", 0, 23), 22,
    ChoiceItem("Показывать иконку", 2), 1, {{"Нет", "Да"}},
    PositionItem("Позиция иконки"), 0, 55,
    UnsignedItem("Доп. пауза (тиков)", 0, 100), 50,
};

// The settings are read in place at every use: a reload replaces the block.
constexpr const char (&folder_path)[kFolderSize] = settings.folder_path;
constexpr const uint32_t &volume = settings.volume;
constexpr const uint32_t &say_levels_up = settings.say_levels_up;
constexpr const uint32_t &say_levels_down = settings.say_levels_down;
constexpr const uint32_t &begin_from = settings.begin_from;
constexpr const uint32_t &warn_temp = settings.warn_temp;
constexpr const uint32_t &warn_temp_value = settings.warn_temp_value;
constexpr const uint32_t &vibra_count = settings.vibra_count;
constexpr const uint32_t &vibra_power = settings.vibra_power;
constexpr const uint32_t &warn_interr = settings.warn_interr;
constexpr const uint32_t &from_h = settings.from_h;
constexpr const uint32_t &to_h = settings.to_h;
constexpr const uint32_t &show_icon = settings.show_icon;
constexpr const uint32_t &cfgX = settings.cfgX;
constexpr const uint32_t &cfgY = settings.cfgY;
constexpr const uint32_t &dop_delay = settings.dop_delay;

constexpr unsigned kFirstPoll = 5 * kTicksPerSecond;
constexpr unsigned kPulseTicks = 50;
constexpr uint32_t kReconfigure = 0xDEAF;

enum ChargerState : unsigned { kNoCharger = 0, kCharging = 2, kCharged = 3 };

// Sensor reading of 0 °C; a reading counts tenths of a degree from there.
constexpr int kSensorZero = 2715;

// Arguments of the sound player whose meaning is the player's own.
constexpr unsigned kPlayFlags = 0x10;
constexpr unsigned kPlayProcess = 0x4209;
constexpr unsigned kPlayKind = 0x70BC;
constexpr unsigned kWideCapacity = 128;

constexpr unsigned kOpenRead = 0x8000;
constexpr unsigned kOpenMode = 0x80;
constexpr int kRiffSizeOffset = 4;
constexpr int kByteRateOffset = 28;

// The path buffer of a measurement: folder, file name and terminator.
constexpr size_t kPathSize = 128;
// A level's prompt name: the charge level is a 16-bit word, so the longest
// name is that of 65535, which the buffer holds with its terminator.
constexpr size_t kLevelNameSize = sizeof("65535.wav");
constexpr char kIconName[] = "Sornevak.png";
// The longest folder with the picture's name after it and the terminator.
constexpr size_t kPicPathSize = (kFolderSize - 1) + sizeof(kIconName);

// Timer counts are unsigned; the longest wait a prompt length may ask for
// is the largest signed 32-bit count, as the firmware's own callers use.
constexpr unsigned kLongestWait = 0x7FFFFFFF;

// Announcement flags of the current charging or discharging episode.
struct FoundFullEmpty {
    uint32_t found;
    uint32_t full;
    uint32_t empty;
};
FoundFullEmpty found_full_empty;
uint32_t levels_up[9];     // slot i: 10 * (i + 1) % while charging
uint32_t levels_down[10];  // slot 0: 5 %; slot i: 10 * i % while discharging
uint32_t flag1;            // rising levels may be announced (the found-hold is over)
uint32_t flag;             // the cold-battery warning is active
uint32_t vibra_count1;     // pulses still to come in the current burst
uint32_t vibra_on;         // a pulse is on: the vibrator runs until stop_vibra

Timer update_tmr;  // the poll
Timer level_tmr;   // the hold after "found.wav"
Timer mytmr;       // the steps of the spoken chains
Timer temp_tmr;    // the warning's repetition
Timer tmr_vibra;   // the vibration pulses

char pic_path[kPicPathSize];

// The length of a byte string held in a buffer of size bytes, or -1 when the
// buffer holds no terminator: a settings file may carry any bytes there.
int BoundedLength(const char *text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (text[i] == '\0') return static_cast<int>(i);
    }
    return -1;
}

void Clear(uint32_t *slots, size_t count) {
    for (size_t i = 0; i < count; ++i) slots[i] = 0;
}

// A prompt length in ticks as a timer count: truncated toward zero. A length
// that is no number (a byte rate of 0 gives one) or not more than 0 waits 0
// ticks, as a missing prompt does; one beyond the signed 32-bit range waits
// the longest count there is.
unsigned Ticks(double length) {
    if (!__builtin_isfinite(length) || !(length > 0.0)) return 0;
    if (length >= static_cast<double>(kLongestWait)) return kLongestWait;
    return static_cast<unsigned>(static_cast<int>(length));
}

void Play(const char *folder, const char *name) {
    WideString *wide_folder = NewWideString(kWideCapacity);
    WideString *wide_name = NewWideString(kWideCapacity);
    if (!wide_folder || !wide_name) {
        if (wide_folder) FreeWideString(wide_folder);
        if (wide_name) FreeWideString(wide_name);
        return;
    }
    FormatWideString(wide_folder, "%t", folder);
    FormatWideString(wide_name, "%t", name);

    SoundOptions options;
    ZeroMemory(&options, sizeof options);
    options.format = 1;
    options.words[2] = volume;  // offset 12
    options.words[4] = 1;       // offset 20
    options.words[5] = 1;       // offset 24
    options.words[7] = 2;       // offset 32
    PlaySoundFile(kPlayFlags, wide_folder, wide_name, kPlayProcess, kPlayKind, &options);

    FreeWideString(wide_folder);
    FreeWideString(wide_name);
}

// How long a prompt lasts, in ticks, with the extra pause after it: from the
// RIFF chunk size (byte 4) and the byte rate (byte 28) of its header. A path
// that does not fit the buffer measures like a file that cannot be opened,
// 0.0, and so does a file too short to hold both words.
double GetWavkaLength(const char *folder, const char *name) {
    const int folder_length = BoundedLength(folder, kPathSize);
    const int name_length = BoundedLength(name, kPathSize);
    if (folder_length < 0 || name_length < 0 || static_cast<size_t>(folder_length + name_length) >= kPathSize) {
        return 0.0;
    }
    char path[kPathSize];
    CopyString(path, folder);
    AppendString(path, name);

    unsigned err;
    const int handle = OpenFile(path, kOpenRead, kOpenMode, &err);
    if (handle == -1) return 0.0;
    int32_t riff_size = 0;
    int32_t byte_rate = 0;
    SeekFile(handle, kRiffSizeOffset, 0, &err, &err);
    const int size_read = ReadFile(handle, &riff_size, sizeof riff_size, &err);
    SeekFile(handle, kByteRateOffset, 0, &err, &err);
    const int rate_read = ReadFile(handle, &byte_rate, sizeof byte_rate, &err);
    CloseFile(handle, &err);
    if (size_read != static_cast<int>(sizeof riff_size) || rate_read != static_cast<int>(sizeof byte_rate)) return 0.0;

    return static_cast<double>(riff_size) / static_cast<double>(byte_rate) * 1000.0 * 0.216 +
           static_cast<double>(dop_delay);
}

unsigned ChargeLevel() { return *ChargeLevelAddress(); }

// The chains: a direction, the level read when its turn comes, "percent".
// Both share mytmr, so a new chain takes over from one under way.
void SayPercent(Timer *) { Play(folder_path, "percent.wav"); }

void SayLevel(Timer *) {
    char name[kLevelNameSize];
    FormatString(name, "%d.wav", ChargeLevel());
    Play(folder_path, name);
    StartTimer(&mytmr, Ticks(GetWavkaLength(folder_path, name)), SayPercent);
}

void SayDirection(const char *name) {
    Play(folder_path, name);
    StartTimer(&mytmr, Ticks(GetWavkaLength(folder_path, name)), SayLevel);
}

void SayUp() { SayDirection("up.wav"); }
void SayDown() { SayDirection("down.wav"); }

// The cold-battery warning: a prompt and a burst of pulses, 50 ticks on and
// 50 off.
void stop_vibra(Timer *);

void start_vibra(Timer *) {
    SetVibration(vibra_power);
    vibra_on = 1;
    StartTimer(&tmr_vibra, kPulseTicks, stop_vibra);
}

// The count never goes below 0: a burst asked for with no pulses ends here
// instead of running on for four billion of them.
void stop_vibra(Timer *) {
    SetVibration(0);
    vibra_on = 0;
    if (vibra_count1 != 0) --vibra_count1;
    if (vibra_count1 != 0) StartTimer(&tmr_vibra, kPulseTicks, start_vibra);
}

// The poll sees the cold once a second: an interval set shorter (0 is within
// its bounds) repeats at that pace, not at every tick.
unsigned WarningTicks() {
    const unsigned ticks = warn_interr * kTicksPerSecond;
    return ticks < kTicksPerSecond ? kTicksPerSecond : ticks;
}

// Warns now unless the phone is busy, and while the cold lasts arms the next
// warning; the one already armed when the cold ends still comes.
void SayTemp(Timer *) {
    if (!IsPhoneBusy()) {
        Play(folder_path, "temp.wav");
        vibra_count1 = vibra_count;
        if (vibra_count1 != 0) start_vibra(nullptr);
    }
    if (flag == 1) StartTimer(&temp_tmr, WarningTicks(), SayTemp);
}

// The found-hold is over: rising levels may be announced.
void Delay(Timer *) { flag1 = 1; }

// One of 10, 20, ..., 90.
bool IsTenMultiple(unsigned level) { return level >= 10 && level <= 90 && level % 10 == 0; }

void OnNoCharger(unsigned level) {
    FoundFullEmpty &f = found_full_empty;
    if (f.found || f.full) {
        Play(folder_path, "out.wav");
        f.found = 0;
        f.full = 0;
        Clear(levels_up, 9);
    }
    if (say_levels_down && level <= begin_from && IsTenMultiple(level) && !levels_down[level / 10]) {
        levels_down[level / 10] = 1;
        SayDown();
    }
    if (level == 5 && !levels_down[0]) {
        levels_down[0] = 1;
        SayDown();
    }
    if (level == 0 && !f.empty) {
        f.empty = 1;
        Play(folder_path, "0.wav");
    }
}

void OnCharging(unsigned level) {
    FoundFullEmpty &f = found_full_empty;
    if (!f.found) {
        Play(folder_path, "found.wav");
        flag1 = 0;
        StartTimer(&level_tmr, Ticks(GetWavkaLength(folder_path, "found.wav")) + kTicksPerSecond, Delay);
        f.found = 1;
        f.full = 0;
        Clear(levels_up, 9);
        Clear(levels_down, 10);
    }
    if (say_levels_up && flag1 && IsTenMultiple(level) && !levels_up[level / 10 - 1]) {
        levels_up[level / 10 - 1] = 1;
        SayUp();
    }
}

void OnCharged() {
    FoundFullEmpty &f = found_full_empty;
    if (f.full) return;
    f.full = 1;
    Play(folder_path, "full.wav");
    f.found = 0;
    f.empty = 0;
    Clear(levels_down, 10);
}

// Whole degrees, truncated toward zero.
int Temperature() { return (ReadBatterySensor(1, 3) - kSensorZero) / 10; }

void CheckTemperature() {
    const int threshold = static_cast<int>(warn_temp_value);
    if (warn_temp && Temperature() < threshold && !flag) {
        flag = 1;
        SayTemp(nullptr);
    }
    if (flag == 1 && Temperature() >= threshold) flag = 0;
}

void Check(Timer *) {
    DateRecord date;
    TimeRecord time;
    GetDateTime(&date, &time);
    const unsigned hour = time.bytes[0];
    if (hour >= from_h && hour < to_h && !IsPhoneBusy()) {
        // The charger state and the level change together on the firmware's
        // side: read as one pair.
        LockScheduler();
        const unsigned state = *ChargerStateAddress();
        const unsigned level = ChargeLevel();
        UnlockScheduler();
        switch (state) {
            case kNoCharger: OnNoCharger(level); break;
            case kCharging: OnCharging(level); break;
            case kCharged: OnCharged(); break;
            default: break;
        }
    }
    CheckTemperature();
    StartTimer(&update_tmr, kTicksPerSecond, Check);
}

// A folder without its terminator makes no picture path: nothing is drawn
// rather than a path run on into whatever follows the folder.
void RereadSettings() {
    LockScheduler();
    InitConfig();
    if (BoundedLength(folder_path, kFolderSize) >= 0) {
        CopyString(pic_path, folder_path);
        AppendString(pic_path, kIconName);
    } else {
        pic_path[0] = '\0';
    }
    UnlockScheduler();
}

void DrawIcon() {
    void *gui = TopGui();
    if (!gui) return;
    GuiItemRecord *item = IdleItemData(gui);
    if (!item) return;
    const int x = static_cast<int>(cfgX);
    const int y = static_cast<int>(cfgY);
    const int height = PictureHeight(pic_path);
    const int width = PictureWidth(pic_path);
    RedrawIdleBackground(item->canvas, x, y, x + width, y + height, 1);
    DrawPicture(x, y, pic_path);
}

}  // namespace

int MyIDLECSM_onMessage(CsmRecord *csm, MessageRecord *msg) {
    const int result = old_icsm_onMessage(csm, msg);
    if (msg->code == kReconfigure) RereadSettings();
    if (IdleGuiOnTop(csm) && show_icon) DrawIcon();
    return result;
}

// No callback of the module may run once its image is gone: every timer is
// stopped before the jump to close-and-unload. A pulse cut short by stopping
// its timer would leave the vibrator running with nobody to switch it off.
CLOSE_HANDLER void MyIDLECSM_onClose(CsmRecord *csm) {
    StopTimer(&level_tmr);
    StopTimer(&update_tmr);
    StopTimer(&tmr_vibra);
    if (vibra_on) {
        SetVibration(0);
        vibra_on = 0;
    }
    StopTimer(&temp_tmr);
    StopTimer(&mytmr);
    seqkill(csm, old_icsm_onClose, ELF_BEGIN, CloseAndUnloadAddress());
}

int main() {
    LockScheduler();
    RereadSettings();
    InstallIdleHookWithClose(MyIDLECSM_onMessage, MyIDLECSM_onClose);
    StartTimer(&update_tmr, kFirstPoll, Check);
    UnlockScheduler();
    return 0;
}
