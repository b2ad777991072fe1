// Tessaly: samples the processor load and clock at a set period into a ring
// of history and draws it on the idle screen as a scrolling bar graph, one
// column per sample, each bar coloured by the clock of its sample.
//
// A sample is taken in two halves: TimerProc reads the load and posts it to
// the idle screen's task as message 0xDEAD; the idle CSM's handler, hooked
// here, reads the clock and stores both in the ring. So the ring is written
// only where the graph is drawn, on one task, and needs no lock of its own.
#include "config.h"
#include "firmware.h"
#include "graph.h"
#include "idle_hook.h"

namespace {

struct TessalySettings {
    ConfigItemHeader cfghdr0;
    uint32_t cfgX;
    ConfigItemHeader cfghdr1;
    uint32_t cfgY;
    ConfigItemHeader cfghdr2;
    uint32_t cfgW;
    ConfigItemHeader cfghdr3;
    uint32_t cfgH;
    ConfigItemHeader cfghdr7;
    uint32_t cfgShowIn;
    ChoiceLabels<3> cfgcbox1;
    ConfigItemHeader cfghdr8;
    uint32_t cfgStTxt;
    ChoiceLabels<2> cfgcbox2;
    ConfigItemHeader cfghdr9;
    uint32_t cfgUpTime;
    ConfigItemHeader cfghdr4_1;
    uint32_t cfgLoadR104;
    ConfigItemHeader cfghdr4_2;
    uint32_t cfgLoadG104;
    ConfigItemHeader cfghdr4_3;
    uint32_t cfgLoadB104;
    ConfigItemHeader cfghdr4_4;
    uint32_t cfgLoadR52;
    ConfigItemHeader cfghdr4_5;
    uint32_t cfgLoadG52;
    ConfigItemHeader cfghdr4_6;
    uint32_t cfgLoadB52;
};
static_assert(offsetof(TessalySettings, cfghdr0) == 0);
static_assert(offsetof(TessalySettings, cfgX) == 44);
static_assert(offsetof(TessalySettings, cfghdr1) == kUnsignedItemSize);
static_assert(offsetof(TessalySettings, cfghdr2) == 2 * kUnsignedItemSize);
static_assert(offsetof(TessalySettings, cfghdr3) == 3 * kUnsignedItemSize);
static_assert(offsetof(TessalySettings, cfghdr7) == 4 * kUnsignedItemSize);
static_assert(offsetof(TessalySettings, cfgShowIn) == 4 * kUnsignedItemSize + 44);
static_assert(offsetof(TessalySettings, cfgcbox1) == 4 * kUnsignedItemSize + 48);
static_assert(offsetof(TessalySettings, cfghdr8) == 4 * kUnsignedItemSize + ChoiceItemSize(3));
static_assert(offsetof(TessalySettings, cfgStTxt) == 4 * kUnsignedItemSize + ChoiceItemSize(3) + 44);
static_assert(offsetof(TessalySettings, cfgcbox2) == 4 * kUnsignedItemSize + ChoiceItemSize(3) + 48);
static_assert(offsetof(TessalySettings, cfghdr9) == 4 * kUnsignedItemSize + ChoiceItemSize(3) + ChoiceItemSize(2));
static_assert(offsetof(TessalySettings, cfghdr4_1) ==
              5 * kUnsignedItemSize + ChoiceItemSize(3) + ChoiceItemSize(2));
static_assert(offsetof(TessalySettings, cfghdr4_6) ==
              10 * kUnsignedItemSize + ChoiceItemSize(3) + ChoiceItemSize(2));
static_assert(offsetof(TessalySettings, cfgLoadB52) ==
              10 * kUnsignedItemSize + ChoiceItemSize(3) + ChoiceItemSize(2) + 44);
static_assert(sizeof(TessalySettings) == 11 * kUnsignedItemSize + ChoiceItemSize(3) + ChoiceItemSize(2));
static_assert(sizeof(TessalySettings) == 784);

CONFIG_BLOCK TessalySettings settings = {
    UnsignedItem("X Position", 0, 239), 65,
    UnsignedItem("Y Position", 0, 319), 108,
    UnsignedItem("Width", 0, 240), 66,
    UnsignedItem("Height", 0, 320), 45,
    ChoiceItem("Show In", 3), 2, {{"Lock", "Unlock", "Both"}},
    ChoiceItem("Show copyright text at startup", 2), 0, {{"No", "Yes"}},
    UnsignedItem("Update Time (1/10 sec)", 0, 50), 10,
    UnsignedItem("Red Value (104 MHz)", 0, 31), 24,
    UnsignedItem("Green Value (104 MHz)", 0, 63), 0,
    UnsignedItem("Blue Value (104 MHz)", 0, 31), 0,
    UnsignedItem("Red Value (52 MHz)", 0, 31), 24,
    UnsignedItem("Green Value (52 MHz)", 0, 63), 0,
    UnsignedItem("Blue Value (52 MHz)", 0, 31), 0,
};

// Read in place at every use: a reconfigure loads the block anew.
constexpr const uint32_t &cfgX = settings.cfgX;
constexpr const uint32_t &cfgY = settings.cfgY;
constexpr const uint32_t &cfgW = settings.cfgW;
constexpr const uint32_t &cfgH = settings.cfgH;
constexpr const uint32_t &cfgShowIn = settings.cfgShowIn;
constexpr const uint32_t &cfgStTxt = settings.cfgStTxt;
constexpr const uint32_t &cfgUpTime = settings.cfgUpTime;
constexpr const uint32_t &cfgLoadR104 = settings.cfgLoadR104;
constexpr const uint32_t &cfgLoadG104 = settings.cfgLoadG104;
constexpr const uint32_t &cfgLoadB104 = settings.cfgLoadB104;
constexpr const uint32_t &cfgLoadR52 = settings.cfgLoadR52;
constexpr const uint32_t &cfgLoadG52 = settings.cfgLoadG52;
constexpr const uint32_t &cfgLoadB52 = settings.cfgLoadB52;

// The builder's records as graph.S reads them.
static_assert(offsetof(GraphJob, pixels) == JOB_PIXELS && offsetof(GraphJob, clocks) == JOB_CLOCKS &&
              offsetof(GraphJob, width) == JOB_WIDTH && offsetof(GraphJob, height) == JOB_HEIGHT &&
              offsetof(GraphJob, first) == JOB_FIRST && offsetof(GraphJob, colours) == JOB_COLOURS &&
              sizeof(GraphJob) == JOB_SIZE);
static_assert(offsetof(GraphLists, switch_context) == LISTS_SWITCH &&
              offsetof(GraphLists, plan_odd) == LISTS_PLAN_ODD && offsetof(GraphLists, plan) == LISTS_PLAN &&
              offsetof(GraphLists, heads) == LISTS_HEADS && offsetof(GraphLists, next) == LISTS_NEXT &&
              offsetof(GraphLists, prev) == LISTS_PREV && offsetof(GraphLists, row) == LISTS_ROW &&
              offsetof(GraphLists, row_odd) == LISTS_ROW_ODD && sizeof(GraphLists) == LISTS_SIZE);

enum ShowIn : uint32_t { kLock = 0, kUnlock = 1 };

constexpr unsigned kReconfigure = 0xDEAF;
constexpr unsigned kLoadSample = 0xDEAD;
constexpr unsigned kIdleProcess = 0x4209;
constexpr unsigned kFirstSampleTicks = 4320;
// The period setting counts tenths of a second, turned into ticks at 262 to
// the second: the rate the graph's periods have always been counted at, not
// the 216 the timers run at.
constexpr uint32_t kPeriodTicksPerSecond = 262;

constexpr uint32_t kMinWidth = 30;
constexpr uint32_t kMinHeight = 10;
// The picture record's width and height, the ring index and the bar heights
// are all 8 bits wide, so a graph is at most 255 pixels either way. A larger
// setting ("Height" admits 320) is taken as 255 rather than cut to its low
// byte, which would make 256 a graph of width 0 and 320 one of 64.
constexpr uint32_t kMaxSide = 255;

constexpr uint16_t kPictureFormat = 8;  // RGB 5-6-5
constexpr uint16_t kTransparent = 0xE000;
constexpr uint16_t kWhite = 0xFFFF;

constexpr int kFont = 11;
constexpr int kTextAttributes = 0x20;
constexpr int kBannerGap = 3;  // between the banner box's top and the graph, with the font's height

const char kConfigUpdated[] = "Config updated!";
// One line above the graph: the module's name and its makers.
const char kBanner[] = "Tessaly \u00A9 modules team";

}  // namespace

// Module state, zero when the image is loaded. The names are the ones the
// tests look up in the ELF symbol table, so they stay at namespace scope.
PictureRecord img1;
uint32_t uiUpdateTime;
uint32_t uiWidth;
uint32_t uiHeight;
uint16_t *img1_bmp;
uint8_t *loads;
uint8_t *clocks;
WideString *ws1;
uint8_t hhh;
uint8_t cop;
Timer mytmr;

namespace {

// ClocksColour for every clock value a ring slot can hold, as the builder
// reads it; filled again when the colour settings no longer match it.
uint32_t clock_colours[256];
// The slots with a visible bar, in lists by bar height (graph.h), kept in
// step with the ring by every store and emptied with it at a reconfigure.
GraphLists lists;

uint16_t Rgb565(uint32_t red, uint32_t green, uint32_t blue) {
    return static_cast<uint16_t>((red & 0x1F) << 11 | (green & 0x3F) << 5 | (blue & 0x1F));
}

}  // namespace

void TimerProc(Timer *);
void FreeMem();

// The colour of a bar by the clock of its sample, in MHz. At 26 MHz the bar
// is transparent, like the space above it.
uint16_t ClocksColour(uint32_t mhz) {
    switch (mhz) {
        case 26:
            return kTransparent;
        case 52:
            return Rgb565(cfgLoadR52, cfgLoadG52, cfgLoadB52);
        case 104:
            return Rgb565(cfgLoadR104, cfgLoadG104, cfgLoadB104);
        default:
            return kWhite;
    }
}

// Loads the settings and makes the working state from them: the period, the
// graph's size, and a zeroed pixel buffer and rings of that size. hhh and cop
// carry on as they were.
//
// An allocation that fails leaves no graph at all: what was allocated is
// released again and all three pointers stay null, so nothing is stored or
// drawn until a later reconfigure gets the memory.
void RereadSettings() {
    InitConfig();
    uiUpdateTime = cfgUpTime * kPeriodTicksPerSecond / 10;
    uiWidth = cfgW < kMinWidth ? kMinWidth : cfgW;
    if (uiWidth > kMaxSide) uiWidth = kMaxSide;
    uiHeight = cfgH < kMinHeight ? kMinHeight : cfgH;
    if (uiHeight > kMaxSide) uiHeight = kMaxSide;

    // The next sample goes to slot hhh and the next draw starts there, so it
    // must lie inside the new ring. The new ring is empty, so where it starts
    // shows nowhere: back to its first slot, which gives a full ring of
    // samples before the next wrap. cop stays: no sample has wrapped.
    if (hhh >= uiWidth) hhh = 0;
    // The new rings hold no bars.
    ZeroMemory(lists.heads, sizeof lists.heads);

    const unsigned pixel_bytes = uiWidth * uiHeight * 2;
    img1_bmp = static_cast<uint16_t *>(AllocMemory(pixel_bytes));
    loads = static_cast<uint8_t *>(AllocMemory(uiWidth));
    clocks = static_cast<uint8_t *>(AllocMemory(uiWidth));
    // The builder stores whole words from the buffer's start (graph.h): a
    // block that is not word-aligned, which no ARM allocator hands out, is
    // taken as no block rather than written around.
    if (!img1_bmp || !loads || !clocks || (reinterpret_cast<uintptr_t>(img1_bmp) & 3) != 0) {
        FreeMem();
        img1 = {};
        return;
    }
    ZeroMemory(img1_bmp, pixel_bytes);
    img1 = {static_cast<uint8_t>(uiWidth), static_cast<uint8_t>(uiHeight), kPictureFormat, img1_bmp};
    ZeroMemory(loads, uiWidth);
    ZeroMemory(clocks, uiWidth);
}

// Releases the pixel buffer and the rings; the pointers go null, so a later
// failed allocation or the close handler never releases a block twice.
void FreeMem() {
    if (img1_bmp) FreeMemory(img1_bmp);
    if (loads) FreeMemory(loads);
    if (clocks) FreeMemory(clocks);
    img1_bmp = nullptr;
    loads = nullptr;
    clocks = nullptr;
}

// The first half of a sample: the load, posted to the idle screen's task.
void TimerProc(Timer *) {
    if (LoadMeterState() == 0) StartLoadMeter();
    const int load = CpuLoad();
    SendMessage(kIdleProcess, kLoadSample, static_cast<unsigned>(load));
    StartTimer(&mytmr, uiUpdateTime ? uiUpdateTime : 1, TimerProc);
}

namespace {

constexpr uint8_t kTransparentClock = 26;

// The list a slot's bar belongs in: its height, clamped to the graph's, or
// none (0) when the bar cannot be seen: no height, or a 26 MHz clock, whose
// colour is the transparent one whatever the settings.
uint32_t ListOf(uint32_t slot) {
    if (loads[slot] == 0 || clocks[slot] == kTransparentClock) return 0;
    return loads[slot] < uiHeight ? loads[slot] : uiHeight;
}

// The lists are linked by slot code, 2 x slot + 2 (graph.h): entry code / 2
// of next and prev.
void Unlist(uint32_t slot) {
    const uint32_t list = ListOf(slot);
    if (list == 0) return;
    const uint16_t before = lists.prev[slot + 1];
    const uint16_t after = lists.next[slot + 1];
    if (before) {
        lists.next[before / 2] = after;
    } else {
        lists.heads[list] = after;
    }
    if (after) lists.prev[after / 2] = before;
}

void List(uint32_t slot) {
    const uint32_t list = ListOf(slot);
    if (list == 0) return;
    const uint16_t code = static_cast<uint16_t>(2 * slot + 2);
    const uint16_t first = static_cast<uint16_t>(lists.heads[list]);
    lists.next[slot + 1] = first;
    lists.prev[slot + 1] = 0;
    if (first) lists.prev[first / 2] = code;
    lists.heads[list] = code;
}

// The second half: the bar height and the clock go into slot hhh, the
// oldest, and hhh moves on. Without rings (a failed allocation) the sample is
// dropped and hhh stays.
void StoreSample(uint32_t load) {
    if (!loads) return;
    Unlist(hhh);
    LockScheduler();
    loads[hhh] = static_cast<uint8_t>(uiHeight * load / 100);
    clocks[hhh] = static_cast<uint8_t>(CpuClock());
    UnlockScheduler();
    List(hhh);
    hhh = static_cast<uint8_t>(hhh + 1);
    if (uiWidth <= hhh) {
        hhh = 0;
        cop = 1;
    }
}

// The colour of every clock value, kept while the colour settings stand; the
// three clocks that have colours of their own tell whether it still does.
const uint32_t *ClockColours() {
    if (clock_colours[26] != ClocksColour(26) || clock_colours[52] != ClocksColour(52) ||
        clock_colours[104] != ClocksColour(104)) {
        for (uint32_t mhz = 0; mhz < 256; ++mhz) clock_colours[mhz] = ClocksColour(mhz);
    }
    return clock_colours;
}

// Builds the pixel buffer whole from the ring, hhh and the colour settings
// as they stand: nothing of an earlier draw is kept.
void BuildPicture() {
    const GraphJob job = {img1_bmp, clocks, uiWidth, uiHeight, hhh, ClockColours()};
    BuildGraph(&job, &lists);
}

// The "Show In" choice against the keypad: 0x43 answers nonzero while the
// keypad is unlocked. "Both" (and any other value) does not ask.
bool ShownByKeypad() {
    if (cfgShowIn == kLock) return IsKeypadUnlocked() == 0;
    if (cfgShowIn == kUnlock) return IsKeypadUnlocked() != 0;
    return true;
}

// Coordinates from the settings block in signed 32-bit arithmetic, wrapping
// as the firmware's registers do.
int At(uint32_t position, uint32_t offset) { return static_cast<int>(position + offset); }

}  // namespace

void DrwImg(PictureRecord *img, int x, int y, const char *pen, const char *brush) {
    Rectangle rc;
    DrawingObject drwobj;
    SetRectangle(&rc, x, y, img->width, img->height);
    MakePictureObject(&drwobj, &rc, 0, img);
    SetObjectColours(&drwobj, pen, brush);
    DrawObject(&drwobj);
}

namespace {

void DrawBanner() {
    const char *brush = PaletteColour(1);
    const char *pen = PaletteColour(0);
    const int screen_height = ScreenHeight();
    const int screen_width = ScreenWidth();
    const int fh = FontHeight(kFont);
    const int top = static_cast<int>(cfgY) - fh - kBannerGap;
    DrawText(ws1, 0, top, screen_width - 1, screen_height - 1, kFont, kTextAttributes, pen, brush);
}

// The drawing steps, after every message. The keypad is asked first (when
// "Show In" needs it), then whether the idle screen is on top; either can say
// no. Without a pixel buffer (a failed allocation) there is nothing to draw
// and nothing to ask.
void DrawGraph(CsmRecord *csm) {
    if (!img1_bmp) return;
    const bool shown = ShownByKeypad();
    if (!IdleGuiOnTop(csm) || !shown) return;
    void *gui = TopGui();
    if (!gui) return;
    GuiItemRecord *item = IdleItemData(gui);
    if (!item) return;

    RedrawIdleBackground(item->canvas, At(cfgX, 0), At(cfgY, 0), At(cfgX, uiWidth), At(cfgY, uiHeight), 1);
    BuildPicture();
    const char *brush = PaletteColour(1);
    const char *pen = PaletteColour(0);
    DrwImg(&img1, At(cfgX, 0), At(cfgY, 0), pen, brush);

    if (cop == 0 && cfgStTxt != 0 && ws1) DrawBanner();
}

}  // namespace

// The reconfigure message empties the graph before the idle screen's own
// handler sees it; the load sample is the module's own and goes no further.
int MyIDLECSM_onMessage(CsmRecord *csm, MessageRecord *msg) {
    int result = 0;
    if (msg->code == kReconfigure) {
        ShowNotice(1, kConfigUpdated);
        FreeMem();
        RereadSettings();
    }
    if (msg->code == kLoadSample) {
        StoreSample(msg->parameter);
    } else {
        result = old_icsm_onMessage(csm, msg);
    }
    DrawGraph(csm);
    return result;
}

CLOSE_HANDLER void MyIDLECSM_onClose(CsmRecord *csm) {
    StopTimer(&mytmr);
    if (loads) FreeMemory(loads);
    if (clocks) FreeMemory(clocks);
    if (img1_bmp) FreeMemory(img1_bmp);
    if (ws1) FreeWideString(ws1);
    seqkill(csm, old_icsm_onClose, ELF_BEGIN, CloseAndUnloadAddress());
}

int main() {
    RereadSettings();
    LockScheduler();
    InstallIdleHookWithClose(MyIDLECSM_onMessage, MyIDLECSM_onClose);
    UnlockScheduler();
    ws1 = NewWideString(100);
    if (ws1) FormatWideString(ws1, "%t", kBanner);
    StartTimer(&mytmr, kFirstSampleTicks, TimerProc);
    return 0;
}
