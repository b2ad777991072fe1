// Quillet: shows on the idle screen how much space is free on drive 0, on
// drive 4, or on both, as whole megabytes and the kilobytes left over.
//
// It keeps no figure and runs no timer: every message that reaches the idle
// screen while it is on top makes it read the free space again and paint it
// over the idle screen, after the idle screen's own handler has run.
#include "config.h"
#include "firmware.h"
#include "idle_hook.h"

namespace {

struct QuilletSettings {
    ConfigItemHeader cfghdr0;
    uint32_t DOXP;
    ConfigItemHeader cfghdr1;
    uint32_t DOYP;
    ConfigItemHeader cfghdr2;
    uint32_t DHXP;
    ConfigItemHeader cfghdr3;
    uint32_t DHYP;
    ConfigItemHeader cfghdr7;
    uint32_t cfgDrives;
    ChoiceLabels<3> cfgcbox1;
    ConfigItemHeader cfghdr8;
    uint32_t cfgMode;
    ChoiceLabels<3> cfgcbox2;
};
static_assert(offsetof(QuilletSettings, cfghdr0) == 0);
static_assert(offsetof(QuilletSettings, DOXP) == 44);
static_assert(offsetof(QuilletSettings, cfghdr1) == kUnsignedItemSize);
static_assert(offsetof(QuilletSettings, cfghdr2) == 2 * kUnsignedItemSize);
static_assert(offsetof(QuilletSettings, cfghdr3) == 3 * kUnsignedItemSize);
static_assert(offsetof(QuilletSettings, cfghdr7) == 4 * kUnsignedItemSize);
static_assert(offsetof(QuilletSettings, cfgDrives) == 4 * kUnsignedItemSize + 44);
static_assert(offsetof(QuilletSettings, cfgcbox1) == 4 * kUnsignedItemSize + 48);
static_assert(offsetof(QuilletSettings, cfghdr8) == 4 * kUnsignedItemSize + ChoiceItemSize(3));
static_assert(offsetof(QuilletSettings, cfgMode) == 4 * kUnsignedItemSize + ChoiceItemSize(3) + 44);
static_assert(offsetof(QuilletSettings, cfgcbox2) == 4 * kUnsignedItemSize + ChoiceItemSize(3) + 48);
static_assert(sizeof(QuilletSettings) == 4 * kUnsignedItemSize + 2 * ChoiceItemSize(3));
static_assert(sizeof(QuilletSettings) == 480);

// The two drives' bounds differ by one pixel (131/175 against 132/176); the
// settings files in use carry them so.
CONFIG_BLOCK QuilletSettings settings = {
    UnsignedItem("Drive 0 X Position", 0, 131), 1,
    UnsignedItem("Drive 0 Y Position", 0, 175), 80,
    UnsignedItem("Drive 4 X Position", 0, 132), 1,
    UnsignedItem("Drive 4 Y Position", 0, 176), 94,
    ChoiceItem("Drives draw", 3), 2, {{"Drive 0", "Drive 4", "All"}},
    ChoiceItem("Draw Mode", 3), 0, {{"Images", "Strings", "Only size"}},
};

// Read in place at every use: the settings in force are those InitConfig
// left in the block at start.
constexpr const uint32_t &DOXP = settings.DOXP;
constexpr const uint32_t &DOYP = settings.DOYP;
constexpr const uint32_t &DHXP = settings.DHXP;
constexpr const uint32_t &DHYP = settings.DHYP;
constexpr const uint32_t &cfgDrives = settings.cfgDrives;
constexpr const uint32_t &cfgMode = settings.cfgMode;

enum Drives : uint32_t { kDrive0 = 0, kDrive4 = 1, kAll = 2 };
enum Mode : uint32_t { kImages = 0, kStrings = 1, kOnlySize = 2 };

constexpr int kTextOffset = 18;   // "Images": the text starts right of the picture
constexpr int kBoxWidth = 90;     // right edge of a repainted box, from the position
constexpr int kLineBoxHeight = 10;
constexpr int kAllBoxHeight = 25;  // "All": one box under both default lines
constexpr int kTextRight = 123;   // the text box's right and bottom edges are
constexpr int kTextBottom = 125;  // fixed screen coordinates
constexpr int kFont = 11;
constexpr int kTextAttributes = 0x20;
constexpr unsigned kPictureDrive0 = 1050;
constexpr unsigned kPictureDrive4 = 1052;

const char kSizeFormat[] = "%d,%03d Mb";
const char kDrive0Format[] = "Drive 0 = %d,%03d Mb";
const char kDrive4Format[] = "Drive 4 = %d,%03d Mb";

// Free space of the drive being drawn, in whole kilobytes.
int i;
// Every line is formatted into this one string, made in main.
WideString *ws1;

// A position plus an offset in signed 32-bit arithmetic, wrapping as the
// firmware's registers do: a position read from a settings file may be any
// word, and y - 1 of a position 0 is -1.
int At(uint32_t position, int offset) { return static_cast<int>(position + static_cast<uint32_t>(offset)); }

// The firmware answers with the free bytes in a signed 32-bit word, so 2 GiB
// and more come back negative. The word is read as unsigned instead: the
// figure is then right up to 4 GiB - 1 and never negative. Beyond that the
// firmware has already dropped the high bits, and nothing here can tell.
void ReadFreeSpace(int drive) {
    const uint32_t bytes = static_cast<uint32_t>(FreeSpace(drive, nullptr));
    i = static_cast<int>(bytes / 1024);
}

// Whole megabytes, then the kilobytes left over: a count of kilobytes, not a
// decimal fraction, so 1000 to 1023 show with four digits.
void FormatLine(const char *format) { FormatWideString(ws1, format, i / 1024, i - 1024 * (i / 1024)); }

void DrawLine(int x, int y) {
    const char *brush = PaletteColour(1);
    const char *pen = PaletteColour(0);
    DrawText(ws1, x, y, kTextRight, kTextBottom, kFont, kTextAttributes, pen, brush);
}

void Repaint(void *canvas, int x1, int y1, int x2, int y2) { RedrawIdleBackground(canvas, x1, y1, x2, y2, 1); }

void DrawFirmwarePicture(int x, int y, unsigned number) {
    DrawPicture(x, y, reinterpret_cast<const char *>(static_cast<uintptr_t>(number)));
}

void DrawOneDrive(void *canvas, int drive, uint32_t x, uint32_t y, unsigned picture, const char *label_format) {
    switch (cfgMode) {
        case kImages:
            ReadFreeSpace(drive);
            Repaint(canvas, At(x, kTextOffset), At(y, 0), At(x, kBoxWidth), At(y, kLineBoxHeight));
            FormatLine(kSizeFormat);
            // The column under the picture is not repainted: the picture is
            // drawn anew there every time.
            DrawFirmwarePicture(At(x, 0), At(y, -1), picture);
            DrawLine(At(x, kTextOffset), At(y, 0));
            return;
        case kStrings:
        case kOnlySize:
            ReadFreeSpace(drive);
            Repaint(canvas, At(x, 0), At(y, 0), At(x, kBoxWidth), At(y, kLineBoxHeight));
            FormatLine(cfgMode == kStrings ? label_format : kSizeFormat);
            DrawLine(At(x, 0), At(y, 0));
            return;
        default:
            return;
    }
}

// Both drives share one box, placed by drive 0 and tall enough for both lines
// at their default positions; drive 4's line gets no repaint of its own.
void DrawBothDrives(void *canvas) {
    switch (cfgMode) {
        case kImages:
            Repaint(canvas, At(DOXP, kTextOffset), At(DOYP, 0), At(DOXP, kBoxWidth), At(DOYP, kAllBoxHeight));
            ReadFreeSpace(0);
            FormatLine(kSizeFormat);
            DrawLine(At(DOXP, kTextOffset), At(DOYP, 0));
            ReadFreeSpace(4);
            FormatLine(kSizeFormat);
            DrawLine(At(DHXP, kTextOffset), At(DHYP, 0));
            DrawFirmwarePicture(At(DOXP, 0), At(DOYP, -1), kPictureDrive0);
            DrawFirmwarePicture(At(DHXP, 0), At(DHYP, -1), kPictureDrive4);
            return;
        case kStrings:
        case kOnlySize: {
            const bool labelled = cfgMode == kStrings;
            Repaint(canvas, At(DOXP, 0), At(DOYP, 0), At(DOXP, kBoxWidth), At(DOYP, kAllBoxHeight));
            ReadFreeSpace(0);
            FormatLine(labelled ? kDrive0Format : kSizeFormat);
            DrawLine(At(DOXP, 0), At(DOYP, 0));
            ReadFreeSpace(4);
            FormatLine(labelled ? kDrive4Format : kSizeFormat);
            DrawLine(At(DHXP, 0), At(DHYP, 0));
            return;
        }
        default:
            return;
    }
}

// The overlay step. The drive choice is made before the item data is asked
// for, and the item data is asked for once on each path, so the firmware
// sees the same calls in the same order whatever is drawn.
void DrawFreeSpace(CsmRecord *csm) {
    // Without its string the module has nothing to format into: it draws
    // nothing at all rather than a repainted box or a picture with no figure.
    if (!ws1) return;
    if (!IdleGuiOnTop(csm)) return;
    void *gui = TopGui();
    if (!gui) return;
    switch (cfgDrives) {
        case kDrive0: {
            GuiItemRecord *item = IdleItemData(gui);
            if (!item) return;
            DrawOneDrive(item->canvas, 0, DOXP, DOYP, kPictureDrive0, kDrive0Format);
            return;
        }
        case kDrive4: {
            GuiItemRecord *item = IdleItemData(gui);
            if (!item) return;
            DrawOneDrive(item->canvas, 4, DHXP, DHYP, kPictureDrive4, kDrive4Format);
            return;
        }
        case kAll: {
            GuiItemRecord *item = IdleItemData(gui);
            if (!item) return;
            DrawBothDrives(item->canvas);
            return;
        }
        default:
            return;
    }
}

}  // namespace

// Every message goes to the idle screen's own handler first; its result is
// what the firmware gets back, whatever is drawn after it.
int MyIDLECSM_onMessage(CsmRecord *csm, MessageRecord *msg) {
    const int result = old_icsm_onMessage(csm, msg);
    DrawFreeSpace(csm);
    return result;
}

int main() {
    InitConfig();
    LockScheduler();
    InstallIdleHook(MyIDLECSM_onMessage);
    UnlockScheduler();
    ws1 = NewWideString(256);
    return 0;
}
