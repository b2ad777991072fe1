/*
 * Checks a scenario's expectations while its run goes on, giving each expectation a Watch that
 * counts the events it wants, keeps a few of them and the nearest misses, or holds a screen
 * comparison. schedule() puts each watch's entries on the phone's scheduler, tagged so that
 * revive() can rebuild them from a saved state. The listener hands every trace event to add(),
 * which may in turn schedule a late decision. decide() runs at most once per watch, and record()
 * notes the outcome as an "expect" event, which add() then ignores. finish() decides whatever is
 * still open when the run ends.
 */
#include "run/expectation_check.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "controls.h"
#include "png_file.h"
#include "report/rgb_image.h"
#include "run/run_outputs.h"
#include "state.h"

namespace phone {

namespace fs = std::filesystem;

namespace {


// An event as a failure shows it: its time, module and kind, and the fields
// the expectation looks at (its wording when it looks at none).
std::string EventShown(const Event &event, const Expectation &e, const Clock &clock) {
    std::string shown = fmt::format("{} {} {}", clock.time_of_day(event.tick), event.module, event.kind);
    // The event's own wording is shown when the expectation names no fields, or when one of its
    // fields is "text".
    bool text = e.fields.empty();
    for (const FieldMatch &match : e.fields) {
        if (match.field == "text") {
            text = true;
            continue;
        }
        // A field the event lacks is left out of the line.
        const FieldValue *value = event.field(match.field);
        if (!value) continue;
        if (const auto *n = std::get_if<int64_t>(value)) shown += fmt::format(" {}={}", match.field, *n);
        if (const auto *b = std::get_if<bool>(value)) shown += fmt::format(" {}={}", match.field, *b);
        if (const auto *s = std::get_if<std::string>(value)) shown += fmt::format(" {}=\"{}\"", match.field, *s);
    }
    if (text) shown += fmt::format(" \"{}\"", event.text);
    return shown;
}

std::string ListShown(const std::vector<std::string> &shown) {
    std::string list;
    // Joins with ", " between items, so {"a", "b"} gives "a, b" and an empty list gives "".
    for (const std::string &one : shown) list += (list.empty() ? "" : ", ") + one;
    return list;
}

// The screen's pixels in a region, as the screenshots show them.
RgbImage ScreenPicture(Phone &phone, int x, int y, int width, int height) {
    RgbImage picture(width, height, {});
    // The screen is row-major with a stride of screen_width, and the indexing takes the region to
    // lie within it.
    const std::vector<uint32_t> pixels = Controls(phone).screen();
    const int screen_width = phone.config().screen_width;
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // Each pixel holds red, green and blue in bits 16 to 23, 8 to 15 and 0 to 7. The
            // shifts keep only the low byte of each.
            const uint32_t c = pixels[static_cast<size_t>((y + row) * screen_width + x + column)];
            picture.set(column, row, {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
        }
    }
    return picture;
}

// For example, {255, 0, 0} gives "#FF0000".
std::string Hex(Rgb c) { return fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b); }

}  // namespace

// One expectation as the run goes: what it has seen so far.
struct ExpectationCheck::Watch {
    explicit Watch(const Expectation &expectation) : e(expectation) {}
    // This is a reference to the scenario's expectation, so the scenario must outlive the check.
    const Expectation &e;
    // Set by decide(), which returns at once for a watch already decided.
    bool decided = false;
    // Counts every matching event inside the window, even past the ones kept in matched.
    uint64_t count = 0;
    std::vector<std::string> matched;  // the first few events counted
    // The events of the kind that were not counted and lay nearest its
    // stretch of time: (distance in ticks, shown), nearest first.
    std::vector<std::pair<uint64_t, std::string>> nearest;
    bool closed = false;   // its time is over, too few seen: waiting for the next of its kind
    bool closing = false;  // that one came: decided next
    std::string screen;  // kScreen: how the comparison came out
    // Filled by screen_outcome() and read by decide().
    bool screen_passed = false;
};

namespace {

// Caps both matched and nearest.
constexpr size_t kShownEvents = 3;

// Passes each trace event to the check it holds by reference, so the check must outlive the
// listener.
class ExpectListener : public RunOutput {
 public:
    explicit ExpectListener(ExpectationCheck &check) : check_(check) {}
    void add(const Event &event) override { check_.add(event); }

 private:
    ExpectationCheck &check_;
};

}  // namespace

ExpectationCheck::ExpectationCheck(const Scenario &scenario, Phone &phone, fs::path out, bool update_golden)
    : scenario_(scenario), phone_(phone), out_(std::move(out)), update_golden_(update_golden) {
    // There is one watch per expectation, in scenario order. The index is the watch part of each
    // tag, and unique_ptr keeps each Watch's address fixed for the raw pointers that the scheduled
    // lambdas capture.
    for (const Expectation &e : scenario.expectations) watches_.push_back(std::make_unique<Watch>(e));
}

ExpectationCheck::~ExpectationCheck() = default;

std::unique_ptr<RunOutput> ExpectationCheck::listener() { return std::make_unique<ExpectListener>(*this); }

namespace {

// Which entry of which watch: the watch's index and what the entry does.
enum EntryKind : uint64_t { kCompareScreen, kCloseWindow, kDecide, kEntryKinds };
// The key packs the index and the kind. For example, watch 2's kCloseWindow is 2 * 3 + 1 = 7,
// which revive() splits back as 7 / 3 = 2 and 7 % 3 = 1.
Scheduler::Tag Tag(size_t watch, EntryKind kind) { return {Scheduler::Owner::kExpectation, watch * kEntryKinds + kind}; }

}  // namespace

void ExpectationCheck::compare_screen(Watch &watch) {
    // A screen is decided at the same tick it is compared.
    watch.screen = screen_outcome(watch, watch.screen_passed);
    decide(watch);
}

// Everything at its last tick has happened by the next one. Too few events:
// the first of its kind after it shows how near the run came, so the
// decision waits for it.
void ExpectationCheck::close_window(Watch &watch) {
    // Enough events means deciding now, which still fails if there are too many. Too few sets
    // closed, so add() schedules the decision at the next event of the kind; if none comes,
    // finish() decides.
    if (watch.count >= watch.e.min_count) {
        decide(watch);
    } else {
        watch.closed = true;
    }
}

void ExpectationCheck::schedule() {
    for (size_t index = 0; index < watches_.size(); ++index) {
        Watch *w = watches_[index].get();
        const Expectation &e = w->e;
        if (e.what == Expectation::What::kScreen) {
            // The screen is compared at the expectation's from tick.
            phone_.scheduler().schedule(e.from, [this, w] { compare_screen(*w); }, Tag(index, kCompareScreen));
        } else if (e.what == Expectation::What::kEvents && e.to < scenario_.duration) {
            phone_.scheduler().schedule(e.to + 1, [this, w] { close_window(*w); }, Tag(index, kCloseWindow));
        }
    }
}

void ExpectationCheck::revive(const Scheduler::Saved &entry) {
    const uint64_t index = entry.tag.key / kEntryKinds;
    // A key whose index lies past the watches means the saved entry fits no expectation of this
    // scenario.
    if (index >= watches_.size()) throw SnapshotError("an expectation's entry names no expectation");
    Watch *w = watches_[index].get();
    switch (entry.tag.key % kEntryKinds) {
        case kCompareScreen: phone_.scheduler().restore(entry, [this, w] { compare_screen(*w); }); break;
        case kCloseWindow: phone_.scheduler().restore(entry, [this, w] { close_window(*w); }); break;
        // This branch is kDecide, the entry that add() schedules.
        default: phone_.scheduler().restore(entry, [this, w] { decide(*w); }); break;
    }
}

void ExpectationCheck::add(const Event &event) {
    // Skips the notes that record() makes, so they do not feed back into the watches.
    if (event.kind == "expect") return;
    // Only the last fault's text is kept; kNoFault reports it.
    if (event.kind == "fault") {
        faulted_ = true;
        fault_ = event.text;
    }
    const Clock &clock = phone_.clock();
    for (auto &watch : watches_) {
        const Expectation &e = watch->e;
        // Only undecided event expectations whose kind this event has are looked at.
        if (watch->decided || e.what != Expectation::What::kEvents || !e.of_kind(event)) continue;
        // Only the first event of its kind after a short window schedules the decision; closing
        // stops a second one. The event still falls through and is kept as a near miss.
        if (watch->closed && !watch->closing) {
            // Recorded from the phone's timeline, not from inside the trace.
            watch->closing = true;
            Watch *w = watch.get();
            // The index is found by pointer identity to build the tag that revive() decodes.
            const auto index = static_cast<size_t>(std::find_if(watches_.begin(), watches_.end(),
                                                                [w](const auto &each) { return each.get() == w; }) -
                                                   watches_.begin());
            phone_.scheduler().schedule(phone_.now(), [this, w] { decide(*w); }, Tag(index, kDecide));
        }
        // The window includes both its ends.
        const bool inside = event.tick >= e.from && event.tick <= e.to;
        if (inside && e.matches(event)) {
            if (++watch->count <= kShownEvents) watch->matched.push_back(EventShown(event, e, clock));
            continue;
        }
        // For example, with from 100 and to 200, tick 250 is 50 away and tick 40 is 60 away. An
        // event inside the window that does not match is 0 away.
        const uint64_t distance = inside ? 0 : event.tick < e.from ? e.from - event.tick : event.tick - e.to;
        auto &nearest = watch->nearest;
        // Once the list is full, an event no nearer than the farthest kept one is dropped, ties
        // included.
        if (nearest.size() == kShownEvents && distance >= nearest.back().first) continue;
        // upper_bound puts the event after others at the same distance, so the earlier one stays
        // ahead.
        const auto at = std::upper_bound(nearest.begin(), nearest.end(), distance,
                                         [](uint64_t d, const auto &seen) { return d < seen.first; });
        nearest.insert(at, {distance, EventShown(event, e, clock)});
        if (nearest.size() > kShownEvents) nearest.pop_back();
    }
}

void ExpectationCheck::finish() {
    for (auto &watch : watches_) {
        if (watch->decided) continue;
        if (watch->e.what == Expectation::What::kScreen) {
            // This screen's from tick never came. Its screen_passed is still false, so it fails
            // with this text.
            watch->screen = fmt::format("the run ended at {} before it", phone_.clock().time_of_day(phone_.now()));
        }
        // An events watch still waiting on its next event is decided without it.
        decide(*watch);
    }
}

void ExpectationCheck::decide(Watch &watch) {
    // Guards against a second decision, for example from finish() after a scheduled kDecide.
    if (watch.decided) return;
    watch.decided = true;
    const Expectation &e = watch.e;
    switch (e.what) {
        case Expectation::What::kEvents: {
            // Both bounds are inclusive.
            const bool passed = watch.count >= e.min_count && watch.count <= e.max_count;
            std::string outcome = fmt::format("saw {}", watch.count);
            // Too many: the first three matched events are shown.
            if (watch.count > e.max_count) {
                outcome += ": " + ListShown(watch.matched);
            } else if (!passed && watch.nearest.empty()) {
                outcome += fmt::format("; no \"{}\" event{} in the run", e.kind, e.module.empty() ? "" : " from " + e.module);
            } else if (!passed) {
                std::vector<std::string> shown;
                for (const auto &[distance, text] : watch.nearest) shown.push_back(text);
                outcome += "; nearest: " + ListShown(shown);
            }
            record(watch, passed, outcome);
            break;
        }
        case Expectation::What::kNoFault:
            record(watch, !faulted_, faulted_ ? fault_ : "none");
            break;
        case Expectation::What::kBudget: {
            // The first entry of the module that symbolizes to e.entry and was called decides. For
            // example, 1200 instructions over 4 calls is 300.0 per call, which passes when
            // per_call_max is 300 or more.
            const Module *module = phone_.module_named(e.module);
            if (module) {
                for (const auto &[address, stats] : module->entries) {
                    if (module->symbolize(address) != e.entry || stats.calls == 0) continue;
                    const double per_call = double(stats.instructions) / double(stats.calls);
                    record(watch, per_call <= double(e.per_call_max),
                           fmt::format("{} calls, {:.1f} instructions per call", stats.calls, per_call));
                    return;
                }
            }
            // Reached when the module is missing or no called entry matches.
            record(watch, false, fmt::format("{} was never called", e.entry));
            break;
        }
        case Expectation::What::kFile: {
            const auto resolved = Controls(phone_).host_file(e.path);
            std::error_code ec;
            // A missing host path or anything but a regular file fails.
            if (!resolved || !fs::is_regular_file(resolved->path, ec)) {
                record(watch, false, "no such file");
                break;
            }
            const uint64_t size = fs::file_size(resolved->path, ec);
            // The size is checked only when the expectation gives one.
            if (e.size && size != *e.size) {
                record(watch, false, fmt::format("it has {} bytes", size));
                break;
            }
            if (!e.contents.empty()) {
                std::ifstream a(resolved->path, std::ios::binary), b(e.contents, std::ios::binary);
                const std::string held{std::istreambuf_iterator<char>(a), {}}, wanted{std::istreambuf_iterator<char>(b), {}};
                if (held != wanted) {
                    // The index of the first differing byte; when one file is a prefix of the
                    // other, it is the shorter one's length. For example, "abc" against "abd"
                    // gives byte 2.
                    const auto [at, unused] = std::mismatch(held.begin(), held.end(), wanted.begin(), wanted.end());
                    record(watch, false, fmt::format("it has {} bytes, differing from byte {} on", held.size(), at - held.begin()));
                    break;
                }
            }
            record(watch, true, fmt::format("it has {} bytes", size));
            break;
        }
        case Expectation::What::kScreen: record(watch, watch.screen_passed, watch.screen); break;
    }
}

std::string ExpectationCheck::screen_outcome(const Watch &watch, bool &passed) {
    const Expectation &e = watch.e;
    const RgbImage actual = ScreenPicture(phone_, e.x, e.y, e.width, e.height);
    RgbImage golden;
    std::error_code ec;
    const auto size = PngSize(e.golden);
    // The golden counts only when its PNG has the region's exact width and height and reads.
    const bool readable = size && size->first == uint32_t(e.width) && size->second == uint32_t(e.height) &&
                          ReadPng(e.golden, golden, e.width, e.height);
    passed = true;
    if (!readable) {
        // Only a run that updates the goldens gets here.
        fs::create_directories(e.golden.parent_path(), ec);
        WritePng(actual, e.golden);
        return fmt::format("golden picture {} written", e.golden_name);
    }
    size_t differing = 0;
    int first_x = 0, first_y = 0;
    RgbImage diff(e.width, e.height, {});
    for (int y = 0; y < e.height; ++y) {
        for (int x = 0; x < e.width; ++x) {
            const Rgb a = actual.at(x, y), g = golden.at(x, y);
            if (a == g) {
                // The picture dimmed, so the differing pixels stand out.
                diff.set(x, y, {static_cast<uint8_t>(a.r / 4), static_cast<uint8_t>(a.g / 4), static_cast<uint8_t>(a.b / 4)});
                continue;
            }
            // The first difference in row-major order is the one reported.
            if (differing++ == 0) first_x = x, first_y = y;
            diff.set(x, y, {255, 0, 0});
        }
    }
    // An identical screen passes and writes no files.
    if (differing == 0) return "the same";
    // Updating the goldens rewrites the golden and still passes.
    if (update_golden_) {
        WritePng(actual, e.golden);
        return fmt::format("{} pixels differed; golden picture {} rewritten", differing, e.golden_name);
    }
    passed = false;
    const std::string stem = fmt::format("screen-{}", e.line);
    WritePng(actual, out_ / (stem + "-actual.png"));
    WritePng(diff, out_ / (stem + "-diff.png"));
    // The first difference is given in screen coordinates, adding the region's origin.
    return fmt::format("{} pixels differ, the first at ({}, {}): {} where the golden has {}; see {}-actual.png and "
                       "{}-diff.png",
                       differing, e.x + first_x, e.y + first_y, Hex(actual.at(first_x, first_y)),
                       Hex(golden.at(first_x, first_y)), stem, stem);
}

void ExpectationCheck::record(const Watch &watch, bool passed, const std::string &outcome) {
    const Expectation &e = watch.e;
    // failed_ only ever turns true.
    if (!passed) failed_ = true;
    // The message carries the outcome only on failure; the "outcome" field always carries it.
    std::string text = fmt::format("expectation at line {} {}: {}", e.line, passed ? "passed" : "failed", e.expected);
    if (!passed) text += "; " + outcome;
    phone_.note("phone", "expect", std::move(text),
                  {{"line", int64_t{e.line}}, {"passed", passed}, {"expected", e.expected}, {"outcome", outcome}});
}

}  // namespace phone

