// The drawing services: what the modules call to draw on the idle screen,
// through the display.
#include <fmt/format.h>

#include "../phone.h"
#include "../services.h"
#include "../text.h"
#include "display.h"
#include "strings.h"

namespace phone::services {

namespace {

// The records the modules hand the picture-object services. The rectangle is
// the module's own declaration (framework/firmware.h); the object's 36 bytes
// are the firmware's to lay out.
struct RectangleRecord {
    int16_t x, y, x2, y2;
};
static_assert(sizeof(RectangleRecord) == 8);

struct PictureRecord {
    uint8_t width;
    uint8_t height;
    uint16_t format;
    uint32_t pixels;
};
static_assert(sizeof(PictureRecord) == 8);

constexpr uint32_t kPictureObjectMark = 0x4F434950;  // "PICO"
struct PictureObject {
    uint32_t mark;
    int32_t x, y, x2, y2;
    uint32_t picture;  // guest address of the picture record, read at each draw
    Rgba pen;
    Rgba brush;
    uint32_t flag;
};
static_assert(sizeof(PictureObject) == 36);

int32_t Signed(uint32_t word) { return static_cast<int32_t>(word); }

const char *ServiceName(uint32_t number) {
    for (const ServiceInfo &info : kServices) {
        if (info.number == number) return info.name;
    }
    return "unknown";
}

// Callers ask Logging() first, so a run that keeps no log builds no entry.
bool Logging(Phone &phone) { return phone.display().logging(); }

void Log(Phone &phone, const ServiceCall &call, std::vector<int64_t> args, std::string text = {}) {
    phone.display().log_call({ServiceName(call.number()), call.module_name(), std::move(args), std::move(text)});
}

// Any readable 4 bytes are a colour; the palette's own records are just the
// ones the modules normally pass.
Rgba ReadColour(Phone &phone, uint32_t address) {
    Rgba colour;
    phone.memory().read(address, &colour, sizeof colour);
    return colour;
}

PictureObject ReadObject(Phone &phone, uint32_t address) {
    PictureObject object;
    phone.memory().read(address, &object, sizeof object);
    if (object.mark != kPictureObjectMark) {
        throw ServiceFault("bad drawing object",
                           fmt::format("0x{:08x} is not a drawing object made by MakePictureObject", address));
    }
    return object;
}

}  // namespace

uint64_t ScreenWidth(Phone &phone, ServiceCall &) { return static_cast<uint64_t>(phone.display().width()); }
uint64_t ScreenHeight(Phone &phone, ServiceCall &) { return static_cast<uint64_t>(phone.display().height()); }

uint64_t PictureHeight(Phone &phone, ServiceCall &call) {
    const auto picture = phone.display().find_picture(call.arg(0));
    return picture ? static_cast<uint64_t>(picture->height) : 0;
}

uint64_t PictureWidth(Phone &phone, ServiceCall &call) {
    const auto picture = phone.display().find_picture(call.arg(0));
    return picture ? static_cast<uint64_t>(picture->width) : 0;
}

uint64_t DrawPicture(Phone &phone, ServiceCall &call) {
    const int32_t x = Signed(call.arg(0)), y = Signed(call.arg(1));
    const uint32_t path_or_number = call.arg(2);
    auto picture = phone.display().find_picture(path_or_number);
    if (path_or_number < 0x10000) {
        if (Logging(phone)) Log(phone, call, {x, y, path_or_number});
    } else {
        if (Logging(phone)) Log(phone, call, {x, y}, Cp1251ToUtf8(phone.memory().read_cstring(path_or_number)));
    }
    if (picture) phone.display().draw_picture(x, y, std::move(picture));
    return 0;
}

// The canvas is the idle screen's, the only one the modules draw on; the
// flag does not change what is repainted.
uint64_t RedrawIdleBackground(Phone &phone, ServiceCall &call) {
    const int32_t x1 = Signed(call.arg(1)), y1 = Signed(call.arg(2)), x2 = Signed(call.arg(3)),
                  y2 = Signed(call.arg(4));
    if (Logging(phone)) Log(phone, call, {x1, y1, x2, y2, Signed(call.arg(5))});
    phone.display().paint_idle_background(x1, y1, x2, y2);
    return 0;
}

uint64_t PaletteColour(Phone &phone, ServiceCall &call) { return phone.display().palette_colour(call.arg(0)); }

// Every font number is the one font the phone has.
uint64_t FontHeight(Phone &phone, ServiceCall &) { return static_cast<uint64_t>(phone.display().font_height()); }

// Attribute 0x20 outlines the text in the brush colour, unless the brush is
// transparent (alpha 0); the other attribute bits change nothing.
uint64_t DrawText(Phone &phone, ServiceCall &call) {
    constexpr uint32_t kOutlined = 0x20;
    const std::u16string text = phone.strings().read_wide(call.arg(0));
    const int32_t x1 = Signed(call.arg(1)), y1 = Signed(call.arg(2)), x2 = Signed(call.arg(3)),
                  y2 = Signed(call.arg(4));
    const int32_t font = Signed(call.arg(5));
    const uint32_t attributes = call.arg(6);
    const Rgba pen = ReadColour(phone, call.arg(7));
    const Rgba brush = ReadColour(phone, call.arg(8));
    const std::string utf8 = Utf16ToUtf8(text);
    if (Logging(phone)) Log(phone, call, {x1, y1, x2, y2, font, attributes}, utf8);
    phone.display().draw_text(text, x1, y1, x2, y2, pen, brush, (attributes & kOutlined) != 0);
    // What was written where, so a test can read the screen's words
    // without comparing pixels.
    phone.record(call.module_name(), "text", utf8, {{"x", int64_t{x1}}, {"y", int64_t{y1}}, {"font", int64_t{font}}});
    return 0;
}

uint64_t SetRectangle(Phone &phone, ServiceCall &call) {
    const int64_t x = Signed(call.arg(1)), y = Signed(call.arg(2)), w = Signed(call.arg(3)), h = Signed(call.arg(4));
    // The record holds 16-bit corners; larger values wrap as they would in
    // the firmware's own 16-bit arithmetic.
    const RectangleRecord record{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(x + w - 1),
                                 static_cast<int16_t>(y + h - 1)};
    if (Logging(phone)) Log(phone, call, {x, y, w, h});
    phone.memory().write(call.arg(0), &record, sizeof record);
    return 0;
}

uint64_t MakePictureObject(Phone &phone, ServiceCall &call) {
    GuestMemory &memory = phone.memory();
    RectangleRecord rectangle;
    memory.read(call.arg(1), &rectangle, sizeof rectangle);
    PictureRecord picture;
    memory.read(call.arg(3), &picture, sizeof picture);  // the record must exist; its contents are read at each draw
    const PictureObject object{kPictureObjectMark,
                               rectangle.x,
                               rectangle.y,
                               rectangle.x2,
                               rectangle.y2,
                               call.arg(3),
                               ReadColour(phone, phone.display().palette_colour(0)),
                               ReadColour(phone, phone.display().palette_colour(1)),
                               call.arg(2)};
    if (Logging(phone)) {
        Log(phone, call, {rectangle.x, rectangle.y, rectangle.x2, rectangle.y2, Signed(call.arg(2))});
    }
    memory.write(call.arg(0), &object, sizeof object);
    return 0;
}

// The colours are kept with the object; an RGB 5-6-5 picture carries its own
// colours and does not use them.
uint64_t SetObjectColours(Phone &phone, ServiceCall &call) {
    PictureObject object = ReadObject(phone, call.arg(0));
    object.pen = ReadColour(phone, call.arg(1));
    object.brush = ReadColour(phone, call.arg(2));
    if (Logging(phone)) Log(phone, call, {});
    phone.memory().write(call.arg(0), &object, sizeof object);
    return 0;
}

uint64_t DrawObject(Phone &phone, ServiceCall &call) {
    const PictureObject object = ReadObject(phone, call.arg(0));
    PictureRecord picture;
    phone.memory().read(object.picture, &picture, sizeof picture);
    if (Logging(phone)) {
        Log(phone, call, {object.x, object.y, object.x2, object.y2, picture.width, picture.height, picture.format});
    }
    // Only RGB 5-6-5 pictures are modelled; any other format draws nothing.
    if (picture.format != kPictureFormatRgb565 || picture.width == 0 || picture.height == 0) return 0;
    // The whole pixel buffer must be the module's memory, even the part that
    // falls off the screen: a bad buffer is a fault wherever it is drawn.
    const uint8_t *pixels = phone.memory().span(picture.pixels, 2u * picture.width * picture.height);
    phone.display().draw_rgb565(object.x, object.y, object.x2, object.y2, picture.width, picture.height, pixels);
    return 0;
}

uint64_t ShowNotice(Phone &phone, ServiceCall &call) {
    const std::string bytes = phone.memory().read_cstring(call.arg(1), 1024);
    const std::string text = Cp1251ToUtf8(bytes);
    if (Logging(phone)) Log(phone, call, {Signed(call.arg(0))}, text);
    phone.record(call.module_name(), "notice", fmt::format("notice \"{}\"", text), {{"notice", text}});
    phone.display().show_notice(Cp1251ToUtf16(bytes));
    return 0;
}

}  // namespace phone::services
