// Painter: a test module that calls the screen services from main, with
// the box its settings give, so the tests see the services through the real
// calling convention (arguments five and on on the stack). Its "case"
// setting picks what it draws (painter_cases.h names them). Values it reads
// back from the firmware it reports as vibration powers.
#include "config.h"
#include "firmware.h"
#include "painter_cases.h"

namespace {

struct PainterSettings {
    ConfigItemHeader cfghdr0;
    uint32_t test_case;
    ConfigItemHeader cfghdr1;
    uint32_t x1;
    ConfigItemHeader cfghdr2;
    uint32_t y1;
    ConfigItemHeader cfghdr3;
    uint32_t x2;
    ConfigItemHeader cfghdr4;
    uint32_t y2;
};
static_assert(sizeof(PainterSettings) == 5 * kUnsignedItemSize);

// The coordinates are words: a value above 0x7FFFFFFF is a negative one.
CONFIG_BLOCK PainterSettings settings = {
    UnsignedItem("case", 0, 100), 0,          UnsignedItem("x1", 0, 0xFFFFFFFF), 0,
    UnsignedItem("y1", 0, 0xFFFFFFFF), 0,     UnsignedItem("x2", 0, 0xFFFFFFFF), 0,
    UnsignedItem("y2", 0, 0xFFFFFFFF), 0,
};

constexpr uint16_t kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F, kClear = 0xE000;
// 4 x 3: a red pair, a green pair and two blue corners, the rest transparent.
uint16_t pixels[12] = {
    kRed,   kRed,   kClear, kClear,
    kClear, kGreen, kGreen, kClear,
    kBlue,  kClear, kClear, kBlue,
};
PictureRecord picture;
Rectangle rectangle;
DrawingObject object;

const char kPicturePath[] = "0:\\pictures\\pic.png";

void Mark(unsigned marker) { SetVibration(marker); }
int X1() { return static_cast<int>(settings.x1); }
int Y1() { return static_cast<int>(settings.y1); }
int X2() { return static_cast<int>(settings.x2); }
int Y2() { return static_cast<int>(settings.y2); }

void Text(const char *text, const char *pen, const char *brush) {
    WideString *string = NewWideString(64);
    FormatWideString(string, text);
    DrawText(string, X1(), Y1(), X2(), Y2(), 11, 0x20, pen, brush);
    FreeWideString(string);
}

void DrawPictureObject() {
    picture = {4, 3, 8, pixels};
    SetRectangle(&rectangle, X1(), Y1(), picture.width, picture.height);
    MakePictureObject(&object, &rectangle, 0, &picture);
    SetObjectColours(&object, PaletteColour(0), PaletteColour(1));
    DrawObject(&object);
}

}  // namespace

int main() {
    InitConfig();
    switch (settings.test_case) {
        case painter::kText: Text("HW", PaletteColour(0), PaletteColour(1)); break;
        case painter::kCyrillicText: Text("Жж", PaletteColour(0), PaletteColour(1)); break;
        case painter::kRedrawBackground: RedrawIdleBackground(nullptr, X1(), Y1(), X2(), Y2(), 1); break;
        case painter::kFirmwarePicture: {
            const char *number = reinterpret_cast<const char *>(static_cast<uintptr_t>(settings.x2));
            Mark(PictureWidth(number));
            Mark(PictureHeight(number));
            DrawPicture(X1(), Y1(), number);
            break;
        }
        case painter::kPictureFile:
            Mark(PictureWidth(kPicturePath));
            Mark(PictureHeight(kPicturePath));
            DrawPicture(X1(), Y1(), kPicturePath);
            break;
        case painter::kPictureObject: DrawPictureObject(); break;
        case painter::kObjectWithBadPixels:
            picture = {4, 3, 8, reinterpret_cast<uint16_t *>(0x10)};
            SetRectangle(&rectangle, X1(), Y1(), 4, 3);
            MakePictureObject(&object, &rectangle, 0, &picture);
            DrawObject(&object);
            break;
        case painter::kSizes:
            Mark(ScreenWidth());
            Mark(ScreenHeight());
            Mark(FontHeight(11));
            break;
        case painter::kNotice: ShowNotice(1, "Config updated!"); break;
        case painter::kObjectNeverMade: DrawObject(&object); break;  // never made
        case painter::kTextWithBadPen: Text("HW", reinterpret_cast<const char *>(0x10), PaletteColour(1)); break;
        case painter::kTextGreenOnClear: {
            // Colours of the module's own: a green pen, a transparent brush.
            static const char green[4] = {0, static_cast<char>(255), 0, static_cast<char>(255)};
            static const char clear[4] = {0, 0, 0, 0};
            Text("HW", green, clear);
            break;
        }
        case painter::kTextRedOutlinedInBlue: {
            // Red and blue differ, so a pen or brush read with its channels
            // the wrong way round shows.
            static const char red[4] = {static_cast<char>(255), 0, 0, static_cast<char>(255)};
            static const char blue[4] = {0, 0, static_cast<char>(255), static_cast<char>(255)};
            Text("HW", red, blue);
            break;
        }
        default: break;
    }
    return 0;
}
