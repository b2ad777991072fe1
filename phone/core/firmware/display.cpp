/*
 * Keeps the phone's 16-bit screen as a painted canvas plus a draw list of operations not yet made
 * into pixels. Every drawing method appends to that list through State::draw, and every reader
 * (pixels, pixel, screenshot, walk_state) first paints the list onto the canvas. A notice lives on
 * its own small canvas that is laid over the screen only when the screen is read, and a scheduler
 * callback drops it after kNoticeTicks. Pictures come from the firmware's numbered set, made once
 * at construction, or from PNG files through a cache tied to the file system's generation.
 * walk_state saves or restores the screen, the palette address and the notice, and revive then
 * reattaches the notice's hiding.
 */
#include "display.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "../phone.h"
#include "../state.h"
#include "../text.h"
#include "canvas.h"
#include "draw_list.h"
#include "file_cache.h"
#include "files.h"
#include "font.h"
#include "pictures.h"
#include "wallpaper.h"

namespace phone {

namespace fs = std::filesystem;

using namespace drawing;

namespace {

// Keeps the log of drawing calls bounded on a long run; the tests look at
// the calls of one step at a time, never at thousands.
constexpr size_t kLogKept = 10000;
// Decoded picture files kept; a module draws the same one or two files on
// every message, so a small cache serves all of them.
constexpr size_t kCachedFiles = 32;

// ---- the look of the firmware's notices ----------------------------------

constexpr Rgba kPen{255, 255, 255, 255};
constexpr Rgba kBrush{0, 0, 0, 255};
constexpr uint16_t kNoticeFrame = Pack(32, 32, 32);
constexpr uint16_t kNoticeBody = Pack(255, 244, 200);
constexpr Rgba kNoticeText{0, 0, 0, 255};

// Splits a notice into lines of at most limit characters, at spaces where
// it can.
std::vector<std::u32string> WrapLines(std::u32string_view text, size_t limit) {
    std::vector<std::u32string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        // find returns npos when there is no further newline; min clamps that to the end of the
        // text.
        const size_t end = std::min(text.find(U'\n', start), text.size());
        std::u32string_view paragraph = text.substr(start, end - start);
        do {
            size_t cut = paragraph.size();
            if (cut > limit) {
                const size_t space = paragraph.rfind(U' ', limit);
                // A space at position 0 would give a cut of 0 and loop forever, so that case and
                // the no-space case both cut hard at limit.
                cut = space != std::u32string_view::npos && space > 0 ? space : limit;
            }
            lines.emplace_back(paragraph.substr(0, cut));
            paragraph.remove_prefix(cut);
            while (!paragraph.empty() && paragraph.front() == U' ') paragraph.remove_prefix(1);
        } while (!paragraph.empty());
        start = end + 1;
    }
    return lines;
}

}  // namespace

struct Display::State {
    // CheckedWidth runs before this constructor, so a bad size throws before any canvas is
    // allocated.
    State(int width, int height) : screen(width, height), drawn(width, height, MakeWallpaper(width, height)) {}

    // Keeps what was drawn; past the list's bound its pixels are made now.
    void draw(DrawOp op) {
        drawn.add(std::move(op));
        // Painting a full list into the screen canvas keeps pending_draws bounded on a long run.
        if (drawn.full()) drawn.paint(screen);
    }

    Canvas screen;  // the pixels of everything drawn before the list
    DrawList drawn;
    // palette_colour hands out these two addresses, 4 bytes apart.
    uint32_t palette = 0;  // guest address of the pen's colour record, the brush's after it
    std::map<uint32_t, std::shared_ptr<const Picture>> firmware_pictures;

    FileCache<std::shared_ptr<const Picture>> files{kCachedFiles};

    struct Notice {
        int x = 0, y = 0;
        Canvas canvas;
        Scheduler::Id hide = 0;
    };
    std::optional<Notice> notice;
    // This is mutable because the const pixels() fills it; it is valid only until the next read.
    mutable std::vector<uint16_t> shown;  // the screen with the notice over it

    std::vector<DrawCall> log;
};

namespace {

int CheckedWidth(const Phone &phone) {
    const int width = phone.config().screen_width, height = phone.config().screen_height;
    // Both sides must be within 1..4096; height is checked here too, although only the width is
    // returned.
    if (width < 1 || height < 1 || width > 4096 || height > 4096) {
        throw std::invalid_argument(fmt::format("a screen of {} x {} pixels is not one a phone has", width, height));
    }
    return width;
}

}  // namespace

Display::Display(Phone &phone)
    : phone_(phone), state_(std::make_unique<State>(CheckedWidth(phone), phone.config().screen_height)) {
    // Read the fonts now, so a missing font is one clear error at the start
    // rather than a fault in the middle of a module's drawing.
    TextFont();
    ClockFont();
    for (auto &[number, picture] : FirmwarePictures()) {
        state_->firmware_pictures.emplace(number, std::make_shared<const Picture>(std::move(picture)));
    }

    // White text outlined in black reads on any wallpaper.
    state_->palette = phone.firmware_data(8);
    const uint8_t records[8] = {kPen.r, kPen.g, kPen.b, kPen.a, kBrush.r, kBrush.g, kBrush.b, kBrush.a};
    phone.memory().write(state_->palette, records, sizeof records);

    // The phone starts on its idle screen.
    paint_idle_screen();
}

Display::~Display() = default;

int Display::width() const { return state_->screen.width; }
int Display::height() const { return state_->screen.height; }

const std::vector<uint16_t> &Display::pixels() const {
    // Pending draws are flushed first, so the result includes everything drawn so far.
    state_->drawn.paint(state_->screen);
    if (!state_->notice) return state_->screen.pixels;
    const State::Notice &notice = *state_->notice;
    state_->shown = state_->screen.pixels;
    for (int y = 0; y < notice.canvas.height; ++y) {
        // show_notice caps the box at the screen size and walk_state checks its position, so every
        // row copy stays inside shown.
        std::copy_n(&notice.canvas.pixels[static_cast<size_t>(y) * notice.canvas.width], notice.canvas.width,
                    &state_->shown[static_cast<size_t>(notice.y + y) * width() + notice.x]);
    }
    return state_->shown;
}

// This composes the same picture as pixels() for one point without copying the whole screen.
uint16_t Display::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) {
        throw std::out_of_range(fmt::format("({}, {}) is off a {} x {} screen", x, y, width(), height()));
    }
    state_->drawn.paint(state_->screen);
    if (const auto &notice = state_->notice) {
        const int nx = x - notice->x, ny = y - notice->y;
        if (nx >= 0 && ny >= 0 && nx < notice->canvas.width && ny < notice->canvas.height) {
            return notice->canvas.pixels[static_cast<size_t>(ny) * notice->canvas.width + nx];
        }
    }
    return state_->screen.pixels[static_cast<size_t>(y) * width() + x];
}

void Display::restore_pixels(std::vector<uint16_t> pixels) {
    if (pixels.size() != state_->screen.pixels.size()) {
        throw std::invalid_argument(fmt::format("{} pixels do not fill a {} x {} screen", pixels.size(), width(), height()));
    }
    state_->screen.pixels = std::move(pixels);
    // Without this clear, draws still pending would be painted over the restored pixels at the
    // next read.
    state_->drawn.clear();
}

size_t Display::pending_draws() const { return state_->drawn.size(); }

void Display::paint_idle_screen() {
    // Only the first five characters of the clock text are kept; widening byte by byte is correct
    // only for ASCII bytes.
    const std::string time = phone_.clock().time_of_day(phone_.now()).substr(0, 5);
    state_->draw(IdleScreenDraw{std::u32string(time.begin(), time.end())});
}

void Display::paint_idle_background(int x1, int y1, int x2, int y2) {
    // The box is clipped to the screen before it is queued.
    state_->draw(BackgroundDraw{Intersect({x1, y1, x2, y2}, state_->screen.bounds())});
}

void Display::paint_window(const std::string &title) {
    // The firmware's own windows show what Windows-1251 can, like the rest
    // of its byte strings.
    state_->draw(WindowDraw{CodePoints(Cp1251ToUtf16(Utf8ToCp1251(title)))});
}

void Display::screenshot(const fs::path &png) const {
    const std::vector<uint16_t> &shown = pixels();
    // Unpack widens each 5-6-5 pixel into separate channels; the result is packed RGB with three
    // bytes per pixel.
    std::vector<uint8_t> rgb(shown.size() * 3);
    for (size_t k = 0; k < shown.size(); ++k) {
        const Rgb c = Unpack(shown[k]);
        rgb[3 * k] = static_cast<uint8_t>(c.r);
        rgb[3 * k + 1] = static_cast<uint8_t>(c.g);
        rgb[3 * k + 2] = static_cast<uint8_t>(c.b);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width());
    image.height = static_cast<png_uint_32>(height());
    image.format = PNG_FORMAT_RGB;
    // Written for people to look at once: fast to compress beats small.
    image.flags = PNG_IMAGE_FLAG_FAST;
    // A row stride of 0 lets libpng derive the stride from the width; no colour map is passed.
    if (!png_image_write_to_file(&image, png.c_str(), 0, rgb.data(), 0, nullptr)) {
        // The message is copied before png_image_free releases the image.
        const std::string why = image.message;
        png_image_free(&image);
        throw std::runtime_error(fmt::format("cannot write the screenshot {}: {}", png.string(), why));
    }
}

int Display::font_height() const { return TextFont().height(); }

void Display::draw_text(std::u16string_view text, int x1, int y1, int x2, int y2, Rgba pen, Rgba brush,
                        bool outlined) {
    state_->draw(TextDraw{CodePoints(text), {x1, y1, x2, y2}, pen, brush, outlined});
}

std::shared_ptr<const Picture> Display::find_picture(uint32_t path_or_number) {
    // Values below 0x10000 are picture numbers; anything else is a guest address of a path.
    if (path_or_number < 0x10000) {
        auto it = state_->firmware_pictures.find(path_or_number);
        return it == state_->firmware_pictures.end() ? nullptr : it->second;
    }
    const std::string path = phone_.memory().read_cstring(path_or_number);
    const FileSystem::Resolved *resolved = phone_.files().lookup(path);
    if (!resolved) return nullptr;
    auto decode = [](const fs::path &file) -> std::optional<std::shared_ptr<const Picture>> {
        std::optional<Picture> picture = ReadPng(file);
        if (!picture) return std::nullopt;
        return std::make_shared<const Picture>(std::move(*picture));
    };
    // The cache entry is keyed by host path and files_generation, so a file changed in the file
    // system is decoded again. A PNG that fails to decode caches nullopt, and both that and a
    // cache miss return null.
    const auto *picture = state_->files.get(resolved->host, decode, phone_.files().files_generation());
    return picture ? *picture : nullptr;
}

void Display::draw_picture(int x, int y, std::shared_ptr<const Picture> picture) {
    state_->draw(PictureDraw{x, y, std::move(picture)});
}

void Display::draw_rgb565(int x, int y, int x2, int y2, int width, int height, const uint8_t *pixels) {
    // The far corners are computed in 64 bits so that x + width cannot overflow int. For example,
    // x=10 and width=20 give right=29.
    const Box picture{x, y, int64_t{x} + width - 1, int64_t{y} + height - 1};
    // The picture's extent, the module's box and the screen are intersected in turn.
    const Box area = Intersect(Intersect(picture, {x, y, x2, y2}), state_->screen.bounds());
    if (area.empty()) return;
    // The module may change or free its buffer as soon as the call returns.
    const auto count = static_cast<size_t>(area.right - area.left + 1);
    PixelsDraw draw{area, state_->drawn.pixel_buffer(count * static_cast<size_t>(area.bottom - area.top + 1))};
    uint16_t *to = draw.pixels.data();
    for (int64_t row = area.top; row <= area.bottom; ++row, to += count) {
        // The source starts (row - y) rows down and (area.left - x) pixels in, at 2 bytes per
        // pixel. For example, x=-5 clipped to left=0 skips 5 pixels, which is 10 bytes.
        LoadPixels(to, pixels + 2 * static_cast<size_t>((row - y) * width + (area.left - x)), count);
    }
    state_->draw(std::move(draw));
}

// Index 0 gives palette, index 1 gives palette + 4, and any other index gives 0.
uint32_t Display::palette_colour(uint32_t index) const { return index < 2 ? state_->palette + 4 * index : 0; }

void Display::show_notice(std::u16string_view text) {
    Font &font = TextFont();
    // The advance of 'M' stands in for the widest glyph; max(1) keeps the division below from
    // dividing by zero.
    const int advance = std::max(1, font.glyph(U'M').advance);
    const int margin = 6;
    // Example: a width of 240 with an advance of 8 gives (240 - 12 - 4) / 8 = 28 characters per
    // line.
    const size_t most_chars = static_cast<size_t>(std::max(1, (width() - 2 * margin - 4) / advance));
    std::vector<std::u32string> lines = WrapLines(CodePoints(text), most_chars);
    const size_t most_lines = static_cast<size_t>(std::max(1, (height() - 2 * margin) / font.height()));
    // Lines that would not fit the screen's height are dropped.
    if (lines.size() > most_lines) lines.resize(most_lines);

    int64_t text_width = 0;
    for (const auto &line : lines) text_width = std::max(text_width, font.width(line));
    // Capping both dimensions at the screen size is what lets pixels() copy rows without bounds
    // checks.
    const int box_width = static_cast<int>(std::min<int64_t>(width(), text_width + 2 * margin));
    // Example: two lines of height 16 give 32 + 12 - 2 = 42 pixels.
    const int box_height = std::min(height(), static_cast<int>(lines.size()) * font.height() + 2 * margin - 2);

    State::Notice notice;
    notice.x = (width() - box_width) / 2;
    notice.y = (height() - box_height) / 2;
    notice.canvas = Canvas(box_width, box_height);
    Fill(notice.canvas, notice.canvas.bounds(), kNoticeFrame);
    Fill(notice.canvas, {1, 1, box_width - 2, box_height - 2}, kNoticeBody);
    int64_t y = margin - 1;
    for (const auto &line : lines) {
        // Each line is centred; a line wider than the box gets a negative x and is clipped by
        // DrawTextOn's box.
        const int64_t x = (box_width - font.width(line)) / 2;
        DrawTextOn(notice.canvas, font, line, {x, y, box_width - 2, box_height - 2}, kNoticeText, kBrush, false);
        y += font.height();
    }

    // The older notice's hide is cancelled so its timer cannot clear the new notice early.
    if (state_->notice) phone_.scheduler().cancel(state_->notice->hide);
    // The callback captures this and only resets the notice; the same callback is rebuilt in
    // revive.
    notice.hide = phone_.scheduler().schedule(phone_.now() + kNoticeTicks, [this] { state_->notice.reset(); },
                                              {Scheduler::Owner::kNoticeHide, 0});
    state_->notice = std::move(notice);
}

bool Display::notice_showing() const { return state_->notice.has_value(); }

void Display::keep_log(bool keep) {
    logging_ = keep;
    if (!keep) state_->log.clear();
}

void Display::log_call(DrawCall call) {
    if (!logging_) return;
    std::vector<DrawCall> &log = state_->log;
    // Dropping a whole batch at once keeps the cost per call constant.
    if (log.size() >= 2 * kLogKept) log.erase(log.begin(), log.begin() + static_cast<ptrdiff_t>(kLogKept));
    log.push_back(std::move(call));
}

const std::vector<DrawCall> &Display::log() const { return state_->log; }
void Display::clear_log() { state_->log.clear(); }


namespace {

// A picture's size and pixels; restored, one that fits the screen.
void WalkCanvas(StateStream &s, Canvas &canvas, int most_width, int most_height) {
    s.field(canvas.width);
    s.field(canvas.height);
    if (s.restoring()) {
        const int width = canvas.width, height = canvas.height;
        // The size is checked before Canvas allocates, so a stored size can never exceed the
        // screen's.
        if (width < 1 || height < 1 || width > most_width || height > most_height) {
            throw SnapshotError(fmt::format("a picture of {} x {} pixels does not fit the screen", width, height));
        }
        canvas = Canvas(width, height);
    }
    const size_t size = canvas.pixels.size() * sizeof(uint16_t);
    // On saving, the view exposes the pixel bytes. On restoring, the stream replaces the view with
    // the stored bytes, whose length is checked before they are copied in.
    std::string_view bytes(reinterpret_cast<const char *>(canvas.pixels.data()), size);
    s.bytes(bytes);
    if (s.saving()) return;
    s.check(bytes.size() == size, "a picture's pixels do not match its size");
    std::memcpy(canvas.pixels.data(), bytes.data(), size);
}

}  // namespace

void Display::walk_state(StateStream &s) {
    s.section("display");
    Canvas restored;
    // Pending draws are flushed so that the saved pixels include them.
    if (s.saving()) state_->drawn.paint(state_->screen);
    Canvas &screen = s.saving() ? state_->screen : restored;
    WalkCanvas(s, screen, width(), height());
    s.check(screen.width == width() && screen.height == height(), "the screen is of another size");
    // restore_pixels also empties the draw list, so nothing drawn before the restore is painted
    // later.
    if (s.restoring()) restore_pixels(std::move(screen.pixels));
    // A snapshot whose palette address differs from this phone's is rejected rather than moved.
    s.same(state_->palette, "the palette lies elsewhere in this phone");
    s.optional(state_->notice, [&](State::Notice &notice) {
        s.field(notice.x);
        s.field(notice.y);
        WalkCanvas(s, notice.canvas, width(), height());
        s.check(notice.x >= 0 && notice.y >= 0 && notice.x + notice.canvas.width <= width() &&
                    notice.y + notice.canvas.height <= height(),
                "the notice lies off the screen");
    });
    // The composited copy may hold a stale notice, so it is dropped.
    if (s.restoring()) state_->shown.clear();
}

void Display::revive(const Scheduler::Saved &entry) {
    if (!state_->notice) throw SnapshotError("a notice's hiding is due with no notice shown");
    // The saved hide entry is rebound to a callback that clears the restored notice.
    state_->notice->hide = phone_.scheduler().restore(entry, [this] { state_->notice.reset(); });
}

}  // namespace phone
