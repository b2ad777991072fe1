/*
 * Keeps the operations drawn on the screen and turns them into pixels only when asked. add works
 * out each operation's reach, the pixels it may change, and skips any operation that reaches none.
 * An idle screen, window or background repaint covers a box with pixels of its own, so it first
 * drops every earlier operation that reaches only into that box. full bounds the list by count and
 * by held bytes. paint replays the operations oldest first onto a canvas, then empties the list,
 * keeping the largest dropped pixel buffer for pixel_buffer to hand out again.
 */
#include "draw_list.h"

#include <algorithm>

#include "font.h"

namespace phone::drawing {

namespace {

// Past either, the pixels are made and the list starts again: a module
// that draws on every message while nothing repaints the whole screen
// keeps a few hundred operations at most.
constexpr size_t kMostOps = 256;
// 8 MiB, which is room for 4,194,304 RGB 5-6-5 pixels.
constexpr size_t kMostBytes = 8u << 20;

// ---- the look of the firmware's own screens ----------------------------

constexpr Rgba kPen{255, 255, 255, 255};
constexpr Rgba kBrush{0, 0, 0, 255};
constexpr Rgba kTitleText{255, 255, 255, 255};
constexpr uint16_t kTitleBar = Pack(24, 56, 120);
constexpr uint16_t kTitleRule = Pack(12, 28, 64);
constexpr uint16_t kWindowBody = Pack(232, 232, 228);
constexpr int kClockTop = 3;

// Box edges are inclusive, so a box that shares an edge with outer still counts as inside.
bool Inside(const Box &inner, const Box &outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// What an operation keeps alive besides itself; a picture shared with the
// file cache counts in full, as the cache may drop it first.
size_t HeldBytes(const DrawOp &op) {
    if (const auto *pixels = std::get_if<PixelsDraw>(&op)) return pixels->pixels.size() * sizeof(uint16_t);
    if (const auto *picture = std::get_if<PictureDraw>(&op)) {
        // A picture's cost is two bytes per pixel plus its alpha bytes: a 10 by 10 picture with
        // alpha holds 200 + 100 = 300.
        return picture->picture->pixels.size() * sizeof(uint16_t) + picture->picture->alpha.size();
    }
    return 0;
}

void CopyBox(Canvas &screen, const std::vector<uint16_t> &from, const Box &area) {
    for (int64_t y = area.top; y <= area.bottom; ++y) {
        // The offset is the same in the wallpaper and on the screen, so both are laid out row by
        // row at the screen's width: with a width of 240, left 10 and top 5, the first row starts
        // at 1210.
        const auto at = static_cast<size_t>(y * screen.width + area.left);
        std::copy_n(&from[at], area.right - area.left + 1, &screen.pixels[at]);
    }
}

void PaintWindow(Canvas &screen, std::u32string_view title) {
    Font &font = TextFont();
    // The title bar is the font's height plus 4 rows, and the rule is the single row just below
    // it.
    const int bar = font.height() + 4;
    Fill(screen, screen.bounds(), kWindowBody);
    Fill(screen, {0, 0, screen.width - 1, bar - 1}, kTitleBar);
    Fill(screen, {0, bar, screen.width - 1, bar}, kTitleRule);
    DrawTextOn(screen, font, title, {4, 2, screen.width - 5, bar - 1}, kTitleText, kBrush, false);
}

void PaintClock(Canvas &screen, std::u32string_view clock) {
    Font &font = ClockFont();
    // This centres the clock: on a 240-wide screen, text 80 wide starts at x = 80.
    const int64_t x = (screen.width - font.width(clock)) / 2;
    DrawTextOn(screen, font, clock, {x, kClockTop, screen.width - 1, screen.height - 1}, kPen, kBrush, true);
}

void PaintPixels(Canvas &screen, const PixelsDraw &draw) {
    // The pixels are packed with no gap between rows, so from moves on by exactly one row's width
    // each time.
    const auto count = static_cast<size_t>(draw.area.right - draw.area.left + 1);
    const uint16_t *from = draw.pixels.data();
    for (int64_t row = draw.area.top; row <= draw.area.bottom; ++row, from += count) {
        CopyRowExcept(&screen.at(draw.area.left, row), from, count, kTransparentPixel);
    }
}

}  // namespace

DrawList::DrawList(int width, int height, std::vector<uint16_t> wallpaper)
    : width_(width), height_(height), wallpaper_(std::move(wallpaper)) {}

Box DrawList::reach(const DrawOp &op) const {
    struct Reach {
        Box screen;
        Box operator()(const IdleScreenDraw &) const { return screen; }
        Box operator()(const WindowDraw &) const { return screen; }
        Box operator()(const BackgroundDraw &d) const { return d.area; }
        Box operator()(const TextDraw &d) const { return Intersect(d.box, screen); }
        Box operator()(const PictureDraw &d) const {
            return Intersect({d.x, d.y, d.x + d.picture->width - 1, d.y + d.picture->height - 1}, screen);
        }
        Box operator()(const PixelsDraw &d) const { return d.area; }
    };
    return std::visit(Reach{screen()}, op);
}

Box DrawList::covers(const DrawOp &op) const {
    if (std::holds_alternative<IdleScreenDraw>(op) || std::holds_alternative<WindowDraw>(op)) return screen();
    if (const auto *background = std::get_if<BackgroundDraw>(&op)) return background->area;
    // Text, pictures and pixels only blend over what is there, so they cover no box and drop
    // nothing.
    return {0, 0, -1, -1};
}

void DrawList::add(DrawOp op) {
    const Box reached = reach(op);
    if (reached.empty()) return;
    // Every operation changes a pixel only from what that pixel held, so
    // one whose pixels are all painted over later can go, whatever stands
    // between.
    if (const Box covered = covers(op); !covered.empty()) {
        // Compacts the list in place, with kept trailing earlier, so the order of the survivors is
        // unchanged.
        auto kept = ops_.begin();
        for (auto earlier = ops_.begin(); earlier != ops_.end(); ++earlier) {
            if (Inside(earlier->reach, covered)) {
                drop(earlier->op);
                continue;
            }
            if (kept != earlier) *kept = std::move(*earlier);
            ++kept;
        }
        ops_.erase(kept, ops_.end());
    }
    // This is counted after the dropping, so drop has subtracted only what earlier operations
    // added.
    bytes_ += HeldBytes(op);
    ops_.push_back({std::move(op), reached});
}

bool DrawList::full() const { return ops_.size() >= kMostOps || bytes_ >= kMostBytes; }

void DrawList::drop(DrawOp &op) {
    bytes_ -= HeldBytes(op);
    // Only the largest buffer seen is kept, so a later pixel_buffer call reuses the biggest
    // allocation.
    if (auto *pixels = std::get_if<PixelsDraw>(&op); pixels && pixels->pixels.capacity() > spare_.capacity()) {
        spare_ = std::move(pixels->pixels);
    }
}

void DrawList::clear() {
    for (Kept &kept : ops_) drop(kept.op);
    ops_.clear();
}

std::vector<uint16_t> DrawList::pixel_buffer(size_t count) {
    // A moved-from vector has an unspecified state, so clear makes spare_ empty.
    std::vector<uint16_t> buffer = std::move(spare_);
    spare_.clear();
    buffer.resize(count);
    return buffer;
}

void DrawList::paint(Canvas &screen) {
    // Oldest first matters: a later operation must land over an earlier one.
    for (const Kept &kept : ops_) paint(screen, kept.op);
    clear();
}

void DrawList::paint(Canvas &screen, const DrawOp &op) const {
    struct Painter {
        Canvas &screen;
        const std::vector<uint16_t> &wallpaper;
        void operator()(const IdleScreenDraw &d) const {
            // The whole screen is reset to the wallpaper before the clock is drawn over it.
            screen.pixels = wallpaper;
            PaintClock(screen, d.clock);
        }
        void operator()(const WindowDraw &d) const { PaintWindow(screen, d.title); }
        void operator()(const BackgroundDraw &d) const { CopyBox(screen, wallpaper, d.area); }
        void operator()(const TextDraw &d) const {
            DrawTextOn(screen, TextFont(), d.text, d.box, d.pen, d.brush, d.outlined);
        }
        void operator()(const PictureDraw &d) const { DrawPictureOn(screen, d.x, d.y, *d.picture); }
        void operator()(const PixelsDraw &d) const { PaintPixels(screen, d); }
    };
    std::visit(Painter{screen, wallpaper_}, op);
}

}  // namespace phone::drawing
