/*
 * Turns virtual ticks into wall-clock text, looks up an event's fields, records events and tells a
 * listener of each, and prints events as timeline or JSON lines. Trace::add checks an event
 * against the kind catalogue first. It then either passes the event straight to the listener or,
 * for history events, weighs recorded_ against heard_ so that a run replayed after rewind() is not
 * heard twice. TimelineLine and JsonLine read the Clock for times, and JsonLine takes every string
 * through JsonEscape.
 */
#include "trace.h"

#include <stdexcept>

#include <fmt/format.h>

#include "text.h"
#include "ticks.h"
#include "trace_kinds.h"

namespace phone {

// The tick is scaled by 1000 before the division, so only what lies below a millisecond is
// dropped, not the fraction of a second.
std::chrono::sys_time<std::chrono::milliseconds> Clock::at(uint64_t tick) const {
    // Whole milliseconds, rounded down.
    return start_ + std::chrono::milliseconds(static_cast<int64_t>(tick * 1000 / kTicksPerSecond));
}

// The time within the day is what is left after flooring to the day, so hours run 0 to 23 whatever
// the date. Since t is in milliseconds, subseconds() counts milliseconds and fills the three
// digits.
std::string Clock::time_of_day(uint64_t tick) const {
    const auto t = at(tick);
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::hh_mm_ss hms(t - day);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

std::string Clock::iso(uint64_t tick) const {
    const auto t = at(tick);
    // The date comes from the same floored day, and the time part is computed again by time_of_day
    // from the tick.
    const std::chrono::year_month_day date(std::chrono::floor<std::chrono::days>(t));
    return fmt::format("{:04}-{:02}-{:02}T{}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), time_of_day(tick));
}

// The first field with that name wins; the result is nullptr when there is none.
const FieldValue *Event::field(std::string_view name) const {
    for (const auto &f : fields) {
        if (f.name == name) return &f.value;
    }
    return nullptr;
}

// A bool reads as 0 or 1, and a string or a list reads as 0, the same as a missing field.
int64_t Event::number(std::string_view name) const {
    const FieldValue *value = field(name);
    if (!value) return 0;
    if (const auto *n = std::get_if<int64_t>(value)) return *n;
    if (const auto *b = std::get_if<bool>(value)) return *b;
    return 0;
}

std::string Event::string(std::string_view name) const {
    const FieldValue *value = field(name);
    if (!value) return {};
    if (const auto *s = std::get_if<std::string>(value)) return *s;
    return {};
}

void Trace::add(Event event, bool history) {
    // The check comes first, so a refused event leaves the trace and its counts as they were.
    if (const std::string fault = EventFault(event); !fault.empty()) throw std::logic_error("trace: " + fault);
    // Clearing before the push leaves just this event, so back() below is always the event just
    // added.
    if (!keep_) events_.clear();
    events_.push_back(std::move(event));
    if (!history) {
        if (listener_) listener_(events_.back());
        return;
    }
    // While muted, a history event is kept but not counted, so recorded() does not move.
    if (muted_) return;
    // Replayed events are counted but not heard. With heard_ at 10 after rewind(7), the next three
    // adds only move recorded_ to 10; the one after is heard and sets both counts to 11.
    if (recorded_++ < heard_) return;
    heard_ = recorded_;
    if (listener_) listener_(events_.back());
}

// Returns copies of the matches in order; with keep_events(false), only the latest event can
// match.
std::vector<Event> Trace::of_kind(std::string_view kind) const {
    std::vector<Event> found;
    for (const auto &e : events_) {
        if (e.kind == kind) found.push_back(e);
    }
    return found;
}

std::string TimelineLine(const Event &event, const Clock &clock) {
    // The tick is right-aligned in ten columns and the module padded to nine, so the columns line
    // up for short names.
    return fmt::format("{:>10}  {}  {:<9} {}", event.tick, clock.time_of_day(event.tick), event.module, event.text);
}

std::string JsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    ForEachCodePoint(text, [&out](uint32_t cp) {
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (cp < 0x20) {
                    out += fmt::format("\\u{:04x}", cp);
                } else {
                    AppendUtf8(out, cp);
                }
        }
    });
    return out;
}

namespace {

void AppendValue(std::string &line, const FieldValue &value) {
    if (const auto *n = std::get_if<int64_t>(&value)) {
        line += std::to_string(*n);
    } else if (const auto *b = std::get_if<bool>(&value)) {
        line += *b ? "true" : "false";
    } else if (const auto *s = std::get_if<std::string>(&value)) {
        line += '"' + JsonEscape(*s) + '"';
    } else {
        // Only the list of numbers is left. A comma goes before each number except the one right
        // after '[', so an empty list prints as [].
        line += '[';
        for (int64_t n : std::get<std::vector<int64_t>>(value)) {
            if (line.back() != '[') line += ',';
            line += std::to_string(n);
        }
        line += ']';
    }
}

}  // namespace

std::string JsonLine(const Event &event, const Clock &clock) {
    // Doubled braces are literal braces for fmt. The fixed keys come first and the text last, with
    // the event's fields between them.
    std::string line = fmt::format(R"({{"tick":{},"time":"{}","module":"{}","kind":"{}")", event.tick,
                                   clock.iso(event.tick), JsonEscape(event.module), JsonEscape(event.kind));
    auto append = [&](const Field &f) {
        line += fmt::format(R"(,"{}":)", JsonEscape(f.name));
        AppendValue(line, f.value);
    };
    // For a known kind, the fields follow its catalogue order: an event field not listed there is
    // left out, and a listed name the event holds twice is printed twice. For an unknown kind,
    // every field prints in the event's own order.
    if (const KindInfo *kind = FindKind(event.kind)) {
        for (const FieldInfo &info : kind->fields) {
            for (const Field &f : event.fields) {
                if (f.name == info.name) append(f);
            }
        }
    } else {
        for (const Field &f : event.fields) append(f);
    }
    line += fmt::format(R"(,"text":"{}"}})", JsonEscape(event.text));
    return line;
}

}  // namespace phone
