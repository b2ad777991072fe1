// The screen as a whole: its size as the services, the framebuffer and the
// screenshots give it; windows; what a drawing service does with a bad
// pointer or object; notices; the drawing log.
#include <map>
#include <optional>

#include "core/display_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// ---- sizes ------------------------------------------------------------------

struct ScreenSize {
    int width, height;
};
// GoogleTest calls this PrintTo to show a ScreenSize parameter in failure messages, as "132x176".
void PrintTo(const ScreenSize &c, std::ostream *out) { *out << c.width << 'x' << c.height; }

class ScreenSizes : public DisplayTest, public ::testing::WithParamInterface<ScreenSize> {};

TEST_P(ScreenSizes, ServicesFramebufferAndScreenshotAgreeOnTheSize) {
    config.screen_width = GetParam().width;
    config.screen_height = GetParam().height;
    // Painter reports its values as vibration powers, and marks() reads them back in order; the
    // first two must be the configured width and height.
    paint(painter::kSizes);
    EXPECT_EQ(marks(), (std::vector<int64_t>{GetParam().width, GetParam().height, 13}));
    // The framebuffer holds one 16-bit value per pixel, so its length is width times height.
    EXPECT_EQ(display().pixels().size(), static_cast<size_t>(GetParam().width * GetParam().height));
    display().screenshot(root / "shot.png");
    const Image image = ReadPngFile(root / "shot.png");
    EXPECT_EQ(image.width, GetParam().width);
    EXPECT_EQ(image.height, GetParam().height);
}

TEST_P(ScreenSizes, ScreenshotIsTheFramebufferAndTheSameBytesEveryTime) {
    config.screen_width = GetParam().width;
    config.screen_height = GetParam().height;
    paint(painter::kText, 5, 50, 200, 200);
    display().screenshot(root / "first.png");
    const std::vector<uint16_t> pixels = display().pixels();

    const Image image = ReadPngFile(root / "first.png");
    ASSERT_EQ(image.rgb.size(), pixels.size() * 3);
    for (size_t k = 0; k < pixels.size(); ++k) {
        // Each 8-bit RGB pixel of the screenshot is packed back to RGB565 from the top 5, 6 and 5
        // bits; white (255, 255, 255) gives 31<<11 | 63<<5 | 31 = 0xFFFF, which is kWhite.
        const uint16_t packed = static_cast<uint16_t>((image.rgb[3 * k] >> 3) << 11 | (image.rgb[3 * k + 1] >> 2) << 5 |
                                                      image.rgb[3 * k + 2] >> 3);
        ASSERT_EQ(packed, pixels[k]) << "pixel " << k;
    }

    // Another phone drawing the same: the same file, byte for byte.
    Phone other(config);
    // The two files match byte for byte only if this direct call draws exactly what Painter's
    // kText case drew on the first phone with the same box.
    other.display().draw_text(u"HW", 5, 50, 200, 200, {255, 255, 255, 255}, {0, 0, 0, 255}, true);
    other.display().screenshot(root / "second.png");
    EXPECT_EQ(Bytes(root / "first.png"), Bytes(root / "second.png"));
}

// The name generator gives each instance a name like "132x176".
INSTANTIATE_TEST_SUITE_P(Phones, ScreenSizes, ::testing::Values(ScreenSize{132, 176}, ScreenSize{240, 320}),
                         [](const auto &info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// If screenshot does not throw, FAIL() records the failure and returns from the test; it does not
// throw, so the handler below never catches it.
TEST_F(DisplayTest, ScreenshotIntoAMissingFolderIsOneClearError) {
    try {
        display().screenshot(root / "no" / "such" / "folder" / "shot.png");
        FAIL() << "written";
    } catch (const std::runtime_error &error) {
        EXPECT_NE(std::string(error.what()).find("shot.png"), std::string::npos) << error.what();
    }
}


// The loops below assume the default 132x176 screen.
TEST_F(DisplayTest, AWindowIsATitleBarWithItsTitleOverAPlainBody) {
    display().paint_window("Menu");
    const int bar = display().font_height() + 4;
    // The body colour is sampled one row below the bar.
    const uint16_t bar_colour = display().pixel(0, 0), body = display().pixel(0, bar + 1);
    EXPECT_NE(bar_colour, body);
    std::set<uint16_t> in_bar;
    for (int y = 0; y < 176; ++y) {
        for (int x = 0; x < 132; ++x) {
            // The row at y == bar is checked by neither branch, so the exact edge of the bar is
            // left free.
            if (y > bar) {
                ASSERT_EQ(display().pixel(x, y), body) << x << ", " << y;
            } else if (y < bar) {
                in_bar.insert(display().pixel(x, y));
            }
        }
    }
    // The bar may hold only its own colour and white, the title text.
    EXPECT_EQ(in_bar, (std::set<uint16_t>{bar_colour, kWhite}));
}


// name is the test name; test_case selects Painter's case; kind must equal the fault event's
// "fault" string; detail must appear somewhere in its text.
struct ServiceFaultCase {
    const char *name;
    uint32_t test_case;
    const char *kind;
    const char *detail;
};
void PrintTo(const ServiceFaultCase &c, std::ostream *out) { *out << c.name; }

class DrawingFaults : public DisplayTest, public ::testing::WithParamInterface<ServiceFaultCase> {};

TEST_P(DrawingFaults, StopTheModuleNotThePhone) {
    expect_fault = true;
    const ServiceFaultCase &c = GetParam();
    // The pixels are copied before painting so that changed() can show the faulting service left
    // every pixel as it was.
    const std::vector<uint16_t> before = display().pixels();
    EXPECT_THROW(paint(c.test_case, 20, 30, 120, 100), ModuleFaultError);
    ASSERT_EQ(events("fault").size(), 1u);
    EXPECT_EQ(events("fault")[0].module, "Painter");
    EXPECT_EQ(events("fault")[0].string("fault"), c.kind);
    EXPECT_NE(events("fault")[0].text.find(c.detail), std::string::npos) << events("fault")[0].text;
    EXPECT_TRUE(changed(before).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrawingFaults,
    ::testing::Values(ServiceFaultCase{"PixelsOutsideGuestMemory", painter::kObjectWithBadPixels, "bad pointer",
                                       "outside guest memory"},
                      ServiceFaultCase{"ObjectNeverMade", painter::kObjectNeverMade, "bad drawing object",
                                       "MakePictureObject"},
                      ServiceFaultCase{"PenOutsideGuestMemory", painter::kTextWithBadPen, "bad pointer",
                                       "outside guest memory"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- notices ---------------------------------------------------------------------

// The members of a flat JSON object (strings, numbers, true, false), in
// order, with the strings unescaped; nullopt when the line is no such object.
std::optional<std::vector<std::pair<std::string, std::string>>> FlatJsonObject(std::string_view line) {
    // at is the cursor that skip, string and the member loop all advance.
    size_t at = 0;
    // Only spaces are skipped; a tab or newline between tokens makes the line fail to parse.
    auto skip = [&] {
        while (at < line.size() && line[at] == ' ') ++at;
    };
    // This reads a quoted string starting at the cursor and leaves the cursor just past its
    // closing quote.
    auto string = [&]() -> std::optional<std::string> {
        if (at >= line.size() || line[at] != '"') return std::nullopt;
        std::string out;
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            // A raw control character inside a string rejects the line.
            if (static_cast<unsigned char>(line[at]) < 0x20) return std::nullopt;
            if (line[at] != '\\') {
                out += line[at];
                continue;
            }
            if (++at >= line.size()) return std::nullopt;
            switch (line[at]) {
                case '"': case '\\': case '/': out += line[at]; break;
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'u':
                    // Four hex digits must follow, plus at least one more character for the
                    // closing quote.
                    if (at + 4 >= line.size()) return std::nullopt;
                    out += static_cast<char>(std::stoi(std::string(line.substr(at + 1, 4)), nullptr, 16));
                    at += 4;
                    break;
                default: return std::nullopt;
            }
        }
        // The cursor reached the end without a closing quote, so the string is unterminated.
        if (at >= line.size()) return std::nullopt;
        ++at;
        return out;
    };
    std::vector<std::pair<std::string, std::string>> members;
    skip();
    // An empty object "{}" is rejected, because a key string must follow the brace at once.
    if (at >= line.size() || line[at++] != '{') return std::nullopt;
    for (;;) {
        skip();
        const auto key = string();
        if (!key) return std::nullopt;
        skip();
        if (at >= line.size() || line[at++] != ':') return std::nullopt;
        skip();
        std::optional<std::string> value;
        if (at < line.size() && line[at] == '"') {
            value = string();
        } else {
            // A value that is not a string is taken raw, up to the next comma or brace. Numbers,
            // true and false come back as text, unchecked, and any spaces before the comma are
            // kept.
            const size_t end = line.find_first_of(",}", at);
            // An empty value, as in "a":, is rejected.
            if (end == std::string_view::npos || end == at) return std::nullopt;
            value = std::string(line.substr(at, end - at));
            at = end;
        }
        if (!value) return std::nullopt;
        members.emplace_back(*key, *value);
        skip();
        // After a comma the loop needs another key, so a trailing comma fails at string().
        if (at < line.size() && line[at] == ',') {
            ++at;
            continue;
        }
        // The brace must be the very last character; a trailing space or newline rejects the line.
        if (at < line.size() && line[at] == '}' && at + 1 == line.size()) return members;
        return std::nullopt;
    }
}

// A JSON reader keeps one value per key: the notice's own text and the
// timeline's wording each have a key of their own.
TEST_F(DisplayTest, ANoticesTraceLineHasEachKeyOnce) {
    paint(painter::kNotice);
    ASSERT_EQ(events("notice").size(), 1u);
    const std::string line = JsonLine(events("notice")[0], phone().clock());
    const auto members = FlatJsonObject(line);
    ASSERT_TRUE(members.has_value()) << line;
    std::map<std::string, std::string> values;
    // emplace returns false for a key already in the map, so every repeat is reported.
    for (const auto &[key, value] : *members) EXPECT_TRUE(values.emplace(key, value).second) << key << " twice in " << line;
    EXPECT_EQ(values["kind"], "notice");
    EXPECT_EQ(values["notice"], "Config updated!");
    EXPECT_EQ(values["text"], "notice \"Config updated!\"");
}

TEST_F(DisplayTest, ANoticeShowsOverTheScreenForAWhileAndIsTraced) {
    // (66, 88) is the middle of the 132x176 screen.
    const uint16_t middle_before = display().pixel(66, 88);
    paint(painter::kNotice);
    ASSERT_EQ(events("notice").size(), 1u);
    EXPECT_EQ(events("notice")[0].module, "Painter");
    EXPECT_EQ(events("notice")[0].text, "notice \"Config updated!\"");
    EXPECT_EQ(events("notice")[0].string("notice"), "Config updated!");
    EXPECT_TRUE(display().notice_showing());
    EXPECT_NE(display().pixel(66, 88), middle_before);

    // Drawing goes on beneath it; the notice stays on top.
    display().paint_window("Menu");
    const uint16_t window_middle = display().pixel(66, 150);
    // The window is painted under the notice: the middle still differs from the window body,
    // sampled at (66, 150) below the notice.
    EXPECT_NE(display().pixel(66, 88), window_middle);

    // The notice lasts exactly kNoticeTicks ticks. It still shows one tick short and is gone after
    // the last one.
    phone().run_for(kNoticeTicks - 1);
    EXPECT_TRUE(display().notice_showing());
    phone().run_for(1);
    EXPECT_FALSE(display().notice_showing());
    // Once the notice goes, the window drawn beneath it shows through.
    EXPECT_EQ(display().pixel(66, 88), window_middle);
}

TEST_F(DisplayTest, ALongNoticeStaysOnTheScreen) {
    const std::vector<uint16_t> before = display().pixels();
    display().show_notice(u"A notice far too long for one line of a small screen, and then some more words");
    const Area area = changed(before);
    EXPECT_FALSE(area.empty());
    EXPECT_GT(area.bottom - area.top, 2 * display().font_height()) << area;
}

// ---- drawing made into pixels when read -----------------------------------------

// Two phones draw the same thousands of calls: one is read after each, the
// other only at the end. Every reader of the unread one sees what the other
// shows, though the pixels a call drew from were changed right after it,
// and it never keeps more than a bounded number of calls unmade.
TEST_F(DisplayTest, DrawingNobodyReadsStaysBoundedAndReadsAsIfReadAtOnce) {
    Phone eager(config);
    std::vector<uint8_t> pattern(8 * 6 * 2);
    size_t most_kept = 0;
    for (int k = 0; k < 3000; ++k) {
        // pattern holds an 8x6 RGB565 source, 96 bytes, filled differently on each pass.
        for (size_t b = 0; b < pattern.size(); ++b) pattern[b] = static_cast<uint8_t>(k * 31 + b * 7);
        if (k % 5 == 0) pattern[0] = 0x00, pattern[1] = 0xE0;  // transparent
        // x runs from -9 to 140 and y from -9 to 184, so calls cross every edge of the screen; for
        // k = 1, x = 28 and y = 44.
        const int x = (k * 37) % 150 - 9, y = (k * 53) % 194 - 9;
        for (Display *d : {&display(), &eager.display()}) {
            switch (k % 5) {
                case 0:
                case 1:
                    d->draw_text(u"HW\n\u0416", x, y, x + 30, y + 40, {uint8_t(k), 255, 0, 255}, {0, 0, uint8_t(k), 255},
                                 k % 2 == 0);
                    break;
                // The box is 8 by 5 pixels, drawn from an 8x6 source.
                case 2: d->draw_rgb565(x, y, x + 7, y + 4, 8, 6, pattern.data()); break;
                case 3: d->draw_picture(x, y, d->find_picture(k % 2 ? kPicturePhoneMemory : kPictureMemoryCard)); break;
                case 4: d->paint_idle_background(x, y, x + 20 + k % 40, y + 10 + k % 30); break;
            }
        }
        // The source is zeroed right after each call. The unread phone must therefore have taken
        // the source pixels at call time, or it would later draw zeros.
        std::fill(pattern.begin(), pattern.end(), 0);
        // Reading pixels makes the eager phone turn each call into pixels at once.
        eager.display().pixels();
        most_kept = std::max(most_kept, display().pending_draws());
    }
    EXPECT_LE(most_kept, 256u);
    // The lower bound shows that drawing really was deferred; the upper bound shows the queue of
    // unmade calls stays bounded.
    EXPECT_GT(most_kept, 10u) << "the calls were made into pixels at once";

    const std::vector<uint16_t> &expected = eager.display().pixels();
    for (int y = 0; y < display().height(); ++y) {
        for (int x = 0; x < display().width(); ++x) {
            // Per-pixel reads, the whole buffer and the screenshot are each checked, since each is
            // a separate way of reading the screen.
            ASSERT_EQ(display().pixel(x, y), expected[static_cast<size_t>(y) * display().width() + x]) << x << ", " << y;
        }
    }
    EXPECT_EQ(display().pixels(), expected);
    display().screenshot(root / "unread.png");
    eager.display().screenshot(root / "read.png");
    EXPECT_EQ(Bytes(root / "unread.png"), Bytes(root / "read.png"));
}

// A saved screen put back: its pixels replace all of the screen, drawing
// not yet made into pixels included, and later drawing goes over them.
TEST_F(DisplayTest, RestoredPixelsReplaceTheScreenAndDrawingGoesOnOverThem) {
    paint(painter::kText, 20, 30, 120, 100);
    std::vector<uint16_t> saved(static_cast<size_t>(display().width()) * display().height());
    // The product is computed in size_t, and the cast keeps bits 16 to 31; for k = 1, 2654435761
    // >> 16 = 40503.
    for (size_t k = 0; k < saved.size(); ++k) saved[k] = static_cast<uint16_t>(k * 2654435761u >> 16);
    display().restore_pixels(saved);
    // Restoring drops Painter's calls that had not yet been made into pixels.
    EXPECT_EQ(display().pending_draws(), 0u);
    EXPECT_EQ(display().pixels(), saved);

    // A buffer one pixel short throws and leaves the restored screen untouched.
    EXPECT_THROW(display().restore_pixels(std::vector<uint16_t>(saved.size() - 1)), std::invalid_argument);
    EXPECT_EQ(display().pixels(), saved);

    display().draw_text(u"HW", 20, 30, 120, 100, {255, 255, 255, 255}, {0, 0, 0, 255}, true);
    const Area area = changed(saved);
    EXPECT_FALSE(area.empty());
    // The box is widened by one pixel on each side to allow for the drawing's edge.
    EXPECT_TRUE(area.inside(19, 29, 121, 101)) << area;
}

// ---- the log ---------------------------------------------------------------------

// A normal run keeps no log, and keeping one changes nothing drawn.
TEST_F(PhoneTest, OnlyAPhoneAskedToKeepsTheDrawingLogAndBothDrawAlike) {
    // A plain PhoneTest keeps no drawing log, unlike DisplayTest.
    write_settings(4, "Painter", {{"case", painter::kText}, {"x1", 20}, {"y1", 30}, {"x2", 120}, {"y2", 100}});
    const std::vector<uint16_t> before = phone().display().pixels();
    load("Painter");
    EXPECT_NE(phone().display().pixels(), before) << "Painter drew nothing";
    EXPECT_TRUE(phone().display().log().empty());
    // log_call on a phone that keeps no log is ignored.
    phone().display().log_call({"DrawText", "Painter", {1}, ""});
    EXPECT_TRUE(phone().display().log().empty());

    Phone logging(config);
    logging.display().keep_log(true);
    logging.load(TestModuleFile("Painter"));
    ASSERT_EQ(logging.display().log().size(), 1u);
    EXPECT_EQ(logging.display().log()[0].service, "DrawText");
    EXPECT_EQ(logging.display().log()[0].text, "HW");
    // Both phones ran the same case, so keeping the log must not change any pixel.
    EXPECT_EQ(logging.display().pixels(), phone().display().pixels());

    logging.display().keep_log(false);
    // Turning the log off also empties it.
    EXPECT_TRUE(logging.display().log().empty());
}

TEST_F(DisplayTest, TheLogKeepsTheLatestCallsAndStaysBounded) {
    for (int k = 0; k < 50'000; ++k) display().log_call({"DrawText", "Painter", {k}, ""});
    ASSERT_GE(display().log().size(), 10'000u);
    EXPECT_LE(display().log().size(), 20'000u);
    EXPECT_EQ(display().log().back().args, std::vector<int64_t>{49'999});
    // The log must be one unbroken run ending at the latest call: with 16384 entries, the front
    // holds 33616 and the back 49999, and 33616 + 16384 = 50000.
    EXPECT_EQ(display().log().front().args[0] + static_cast<int64_t>(display().log().size()), 50'000);
}

}  // namespace
}  // namespace phone::testing
