// The screen: a framebuffer of 16-bit RGB 5-6-5 pixels, the idle screen's own
// content (wallpaper, clock), what the drawing services the modules use draw
// on it, notices, and PNG screenshots. What is drawn is kept in a draw list
// (draw_list.*) and its pixels are made only when something reads the
// screen. The drawing itself is in canvas.* (colours, boxes, row loops),
// font.*, wallpaper.* and pictures.* (the firmware's own and PNG files); the
// services in display_services.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../scheduler.h"

namespace phone {

class Phone;
class StateStream;

// One drawing service call, as the tests see it: which service, which
// module, its arguments, and the text drawn (UTF-8) where there is one.
struct DrawCall {
    std::string service;  // the service's name in the service list, e.g. "DrawText"
    std::string module;
    std::vector<int64_t> args;
    std::string text;
};

// A colour record as the firmware hands it to the modules and takes it back:
// red, green, blue, alpha. Alpha 0 is "no colour": nothing is drawn with it.
struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba &) const = default;
};

// A picture ready to draw: RGB 5-6-5 pixels row by row, and an alpha per
// pixel (0: not drawn, 255: drawn as it is, between: blended).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint16_t> pixels;
    std::vector<uint8_t> alpha;
};

// Firmware picture numbers the phone ships, and the picture record format
// and transparent value the picture objects use.
inline constexpr uint32_t kPicturePhoneMemory = 1050;
inline constexpr uint32_t kPictureMemoryCard = 1052;
inline constexpr uint16_t kPictureFormatRgb565 = 8;
inline constexpr uint16_t kTransparentPixel = 0xE000;

// How long a notice stays on the screen.
inline constexpr uint64_t kNoticeTicks = 2 * kTicksPerSecond;

class Display {
 public:
    explicit Display(Phone &phone);
    ~Display();

    int width() const;
    int height() const;
    // What the screen shows, a notice included, row by row; pixel() throws
    // std::out_of_range off the screen. Reading makes the pixels of what
    // was drawn since the last read.
    uint16_t pixel(int x, int y) const;
    const std::vector<uint16_t> &pixels() const;
    // Sets every pixel of the screen beneath any notice, as pixels() gave
    // them, and forgets what was drawn before. Throws std::invalid_argument
    // for a count other than width() * height().
    void restore_pixels(std::vector<uint16_t> pixels);
    // Drawing operations kept and not yet made into pixels: bounded however
    // long the phone runs.
    size_t pending_draws() const;

    // The idle screen's own content: the wallpaper over the whole screen
    // and the clock; what the idle CSM's own handler paints.
    void paint_idle_screen();
    // Repaints a box of the wallpaper (inclusive corners, clipped).
    void paint_idle_background(int x1, int y1, int x2, int y2);
    // Another window on top of the idle screen.
    void paint_window(const std::string &title);

    // Writes what the screen shows as an RGB PNG file; the same screen
    // always gives the same bytes. Throws std::runtime_error when it cannot.
    void screenshot(const std::filesystem::path &png) const;

    // Text in the firmware's one font (every font number names it), one line
    // per '\n', clipped to the inclusive box and the screen. With outlined,
    // a one-pixel outline in the brush colour is drawn around the glyphs.
    int font_height() const;
    void draw_text(std::u16string_view text, int x1, int y1, int x2, int y2, Rgba pen, Rgba brush, bool outlined);

    // The picture a drawing service names: a firmware picture number below
    // 0x10000, else the guest address of a byte-string path to a PNG file.
    // Null when there is no such picture or the file cannot be read. The
    // picture never changes: a file read again is a new one.
    std::shared_ptr<const Picture> find_picture(uint32_t path_or_number);
    void draw_picture(int x, int y, std::shared_ptr<const Picture> picture);
    // Draws width x height little-endian RGB 5-6-5 pixels (a picture
    // record's) with the top left at (x, y), clipped to the inclusive box
    // (x, y)-(x2, y2) and the screen; kTransparentPixel is not drawn. The
    // pixels are read before it returns.
    void draw_rgb565(int x, int y, int x2, int y2, int width, int height, const uint8_t *pixels);

    // The guest address of palette colour index, or 0 for an index the
    // firmware has no colour for: 0 is the pen, opaque white; 1 the brush,
    // opaque black, so outlined text reads on any wallpaper.
    uint32_t palette_colour(uint32_t index) const;

    // A notice in a box in the middle of the screen, over whatever is drawn
    // beneath it, for kNoticeTicks; a newer notice replaces it.
    void show_notice(std::u16string_view text);
    bool notice_showing() const;

    // The calls of the services that draw or prepare drawing, oldest first
    // (queries such as PictureWidth or PaletteColour are not logged); at
    // least the last 10000 are kept. Only the tests read it, so it is kept
    // only after keep_log(true): a normal run pays nothing for it, and
    // log_call drops what it is given. Their args, as signed numbers:
    //   RedrawIdleBackground  x1 y1 x2 y2 flag
    //   DrawText              x1 y1 x2 y2 font attributes; text: the string
    //   DrawPicture           x y number, or x y with the path as text
    //   SetRectangle          x y width height
    //   MakePictureObject     x y x2 y2 flag (the rectangle's corners)
    //   SetObjectColours      none
    //   DrawObject            x y x2 y2 width height format
    //   ShowNotice            flag; text: the notice
    void keep_log(bool keep);

    // What the screen holds and the notice over it; the pictures read from
    // files are read again when next drawn.
    void walk_state(StateStream &s);
    // Schedules again the notice's hiding of a state come back.
    void revive(const Scheduler::Saved &entry);
    bool logging() const { return logging_; }
    void log_call(DrawCall call);
    const std::vector<DrawCall> &log() const;
    void clear_log();

 private:
    struct State;

    Phone &phone_;
    std::unique_ptr<State> state_;
    bool logging_ = false;
};

}  // namespace phone
