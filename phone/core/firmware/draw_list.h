// What was drawn on the screen since its pixels were last made, kept as
// drawing operations. The idle screen is repainted at every message and
// nearly all of it is covered again before anything reads the screen, so
// the pixels are made only when something looks. Each operation holds
// everything it draws from (text, colours, its box, the picture's pixels),
// so nothing that changes after the call (a file rewritten, a module's
// buffer freed, the clock) changes what the call drew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "canvas.h"

namespace phone::drawing {

// The idle screen's own content: the wallpaper over everything, and the
// clock at the top.
struct IdleScreenDraw {
    std::u32string clock;
};
// Another window over the whole screen: its body, title bar and title.
struct WindowDraw {
    std::u32string title;
};
// A box of the wallpaper, already clipped to the screen.
struct BackgroundDraw {
    Box area;
};
// Text in the text font, one line per '\n', cut at the box.
struct TextDraw {
    std::u32string text;
    Box box;
    Rgba pen, brush;
    bool outlined;
};
// A picture with its top left at (x, y), blended by its alpha.
struct PictureDraw {
    int64_t x, y;
    std::shared_ptr<const Picture> picture;
};
// RGB 5-6-5 pixels copied from the module's memory, only the part that
// lands on the screen: area's pixels row by row; those equal to
// kTransparentPixel are not drawn.
struct PixelsDraw {
    Box area;
    std::vector<uint16_t> pixels;
};

using DrawOp = std::variant<IdleScreenDraw, WindowDraw, BackgroundDraw, TextDraw, PictureDraw, PixelsDraw>;

class DrawList {
 public:
    // The list draws on a screen of this size, whose wallpaper the idle
    // screen and its background repaints show.
    DrawList(int width, int height, std::vector<uint16_t> wallpaper);

    // Keeps op after the others. An operation that covers a box with pixels
    // of its own (a repaint) drops every earlier one that reaches only into
    // that box: nothing of theirs could show. One that reaches no pixel of
    // the screen is not kept.
    void add(DrawOp op);
    // The list holds so much that its pixels should be made now, so memory
    // stays bounded whatever the modules draw and nobody reads.
    bool full() const;
    // Draws every operation onto the screen's pixels, oldest first, and
    // empties the list.
    void paint(Canvas &screen);
    void clear();
    size_t size() const { return ops_.size(); }

    // A buffer of count pixels for a PixelsDraw, its contents unspecified:
    // the one an operation dropped from the list left when there is one,
    // as a module that draws the same picture object on every message
    // covers the last one each time.
    std::vector<uint16_t> pixel_buffer(size_t count);

 private:
    Box screen() const { return {0, 0, width_ - 1, height_ - 1}; }
    Box reach(const DrawOp &op) const;
    Box covers(const DrawOp &op) const;
    void paint(Canvas &screen, const DrawOp &op) const;
    // Forgets op, keeping its pixel buffer for the next PixelsDraw.
    void drop(DrawOp &op);

    int width_, height_;
    std::vector<uint16_t> wallpaper_;
    struct Kept {
        DrawOp op;
        Box reach;  // the pixels it may change
    };
    std::vector<Kept> ops_;
    size_t bytes_ = 0;  // of the pixels the operations hold
    std::vector<uint16_t> spare_;
};

}  // namespace phone::drawing
