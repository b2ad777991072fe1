// The screen: a framebuffer of 16-bit RGB 5-6-5 pixels, the idle screen's own
// content (wallpaper, clock), the drawing services the modules use, notices,
// and PNG screenshots.
#pragma once

#include <cstdint>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

namespace phone {

class Phone;

// One drawing service call, as the tests see it: which service, which
// module, its arguments, and the text drawn (UTF-8) where there is one.
struct DrawCall {
    std::string service;  // the service's name in the service list, e.g. "DrawText"
    std::string module;
    std::vector<int64_t> args;
    std::string text;
};

class Display {
 public:
    explicit Display(Phone &phone);
    ~Display();

    int width() const;
    int height() const;
    uint16_t pixel(int x, int y) const;
    const std::vector<uint16_t> &pixels() const;

    // The idle screen's own content: the wallpaper over the whole screen
    // and the clock; what the idle CSM's own handler paints.
    void paint_idle_screen();
    // Repaints a box of the wallpaper (inclusive corners, clipped).
    void paint_idle_background(int x1, int y1, int x2, int y2);
    // Another window on top of the idle screen.
    void paint_window(const std::string &title);

    void screenshot(const std::filesystem::path &png) const;

    const std::vector<DrawCall> &log() const;
    void clear_log();

 private:
    struct State;
    Phone &phone_;
    std::unique_ptr<State> state_;
};

}  // namespace phone
