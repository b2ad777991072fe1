/*
 * ReadTrace reads a trace one line at a time, each line a flat JSON object, and passes each event
 * with the run's clock to a callback. ReadLine caps how much of a line it holds, and LineParser
 * turns the line into members. ToEvent pulls out the five required members, and TraceBounds checks
 * tick order, the run's duration and load stretches across lines. The first event must be "run" at
 * tick 0, and its time sets the clock. Nothing may follow "end", and a trace without one is
 * refused. A TraceFileError raised for a line is thrown again with the file and line number in
 * front.
 */
#include "report/trace_file.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "host_file.h"
#include "scenario/scenario.h"
#include "text.h"
#include "trace_kinds.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// The longest line read: the longest a run writes is its "run" event,
// which carries the scenario's text (at most 1 MiB, each byte escaped at
// worst as six).
constexpr size_t kLongestLine = size_t{8} << 20;

// One line of a trace: a flat JSON object of strings, whole numbers,
// true/false and arrays of whole numbers, as JsonLine writes it. Strings
// are taken byte for byte, as the phone wrote them.
class LineParser {
 public:
    // Only a view is held, so the line must outlive the parser; at_ is the byte offset of the next
    // unread character.
    explicit LineParser(std::string_view line) : line_(line) {}

    std::vector<std::pair<std::string, FieldValue>> object() {
        std::vector<std::pair<std::string, FieldValue>> members;
        expect('{');
        // "{}" gives no members; end still refuses anything but spaces, tabs or carriage returns
        // after it.
        if (peek() == '}') return ++at_, end(members);
        for (;;) {
            std::string key = string();
            expect(':');
            // Duplicate keys are all kept. ToEvent lets a later tick, time, module, kind or text
            // overwrite an earlier one, and keeps every duplicate of any other key among the
            // fields.
            members.emplace_back(std::move(key), value());
            if (peek() == ',') {
                ++at_;
                continue;
            }
            expect('}');
            return end(members);
        }
    }

 private:
    [[noreturn]] void fail(std::string_view what) const {
        // The column counts from 1.
        throw TraceFileError(fmt::format("not a JSON object as the trace has: {} at column {}", what, at_ + 1));
    }
    char peek() {
        while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t' || line_[at_] == '\r')) ++at_;
        return at_ < line_.size() ? line_[at_] : '\0';
    }
    void expect(char c) {
        if (peek() != c) fail(fmt::format("'{}' expected", c));
        ++at_;
    }
    std::vector<std::pair<std::string, FieldValue>> &end(std::vector<std::pair<std::string, FieldValue>> &members) {
        if (peek() != '\0') fail("more after the object");
        return members;
    }
    FieldValue value() {
        const char c = peek();
        if (c == '"') return string();
        if (c == '[') return numbers();
        // true and false match as prefixes, so "truex" takes true and then fails on the x at the
        // next expect.
        if (line_.substr(at_).starts_with("true")) return at_ += 4, true;
        if (line_.substr(at_).starts_with("false")) return at_ += 5, false;
        return number();
    }
    int64_t number() {
        peek();
        int64_t n = 0;
        // from_chars refuses a leading '+' or space and out-of-range values. A '.', 'e' or 'E'
        // right after the digits is refused too, so 1.5 and 1e3 fail rather than read as 1.
        const auto [end, ec] = std::from_chars(line_.data() + at_, line_.data() + line_.size(), n);
        if (ec != std::errc() || (end < line_.data() + line_.size() && (*end == '.' || *end == 'e' || *end == 'E'))) {
            fail("a string, a whole number, true, false or an array of whole numbers expected");
        }
        at_ = static_cast<size_t>(end - line_.data());
        return n;
    }
    std::vector<int64_t> numbers() {
        std::vector<int64_t> list;
        expect('[');
        if (peek() == ']') return ++at_, list;
        // Reads a first number, then one more after each comma; "[1,]" fails in number.
        for (list.push_back(number()); peek() == ','; list.push_back(number())) ++at_;
        expect(']');
        return list;
    }
    std::string string() {
        expect('"');
        std::string s;
        // Bytes that are not escapes are copied as they are, including non-ASCII ones.
        while (at_ < line_.size() && line_[at_] != '"') {
            const char c = line_[at_++];
            if (c != '\\') {
                s += c;
                continue;
            }
            // A backslash at the very end leaves the loop, and the string is then refused as
            // unterminated.
            if (at_ >= line_.size()) break;
            switch (const char e = line_[at_++]) {
                case 'n': s += '\n'; break;
                case 't': s += '\t'; break;
                case 'r': s += '\r'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'u': s += unicode(); break;
                default: s += e;
            }
        }
        if (at_ >= line_.size()) fail("a string without its end");
        ++at_;
        return s;
    }
    // \uXXXX: the phone writes it for control characters only; others
    // are taken as UTF-8.
    std::string unicode() {
        unsigned code = 0;
        const auto [end, ec] = std::from_chars(line_.data() + at_, line_.data() + std::min(line_.size(), at_ + 4), code, 16);
        if (ec != std::errc() || end != line_.data() + at_ + 4) fail("a \\u escape without four hex digits");
        at_ += 4;
        std::string out;
        AppendUtf8(out, code);
        return out;
    }

    std::string_view line_;
    size_t at_ = 0;
};

// An event from a line's members: tick, time, module, kind and text, the
// rest its fields. The time is returned as written.
Event ToEvent(std::vector<std::pair<std::string, FieldValue>> members, std::string &time) {
    Event event;
    // Marks which of tick, time, module, kind and text were seen, in the order of names below.
    bool has[5] = {};
    for (auto &member : members) {
        std::string &key = member.first;
        FieldValue &value = member.second;
        const auto text = [&](bool &seen) -> std::string {
            if (!std::holds_alternative<std::string>(value)) throw TraceFileError(fmt::format("\"{}\" is not a string", key));
            seen = true;
            return std::get<std::string>(std::move(value));
        };
        if (key == "tick") {
            const auto *n = std::get_if<int64_t>(&value);
            // A negative tick is refused before it is cast to unsigned.
            if (!n || *n < 0) throw TraceFileError("\"tick\" is not a tick");
            event.tick = static_cast<uint64_t>(*n);
            has[0] = true;
        } else if (key == "time") {
            time = text(has[1]);
        } else if (key == "module") {
            event.module = text(has[2]);
        } else if (key == "kind") {
            event.kind = text(has[3]);
        } else if (key == "text") {
            event.text = text(has[4]);
        } else {
            // All other members go to fields in the line's order.
            event.fields.push_back({std::move(key), std::move(value)});
        }
    }
    const char *names[] = {"tick", "time", "module", "kind", "text"};
    for (int i = 0; i < 5; ++i) {
        if (!has[i]) throw TraceFileError(fmt::format("no \"{}\"", names[i]));
    }
    // EventFault checks the event further; any message it gives becomes the line's error.
    if (const std::string fault = EventFault(event); !fault.empty()) throw TraceFileError(fault);
    return event;
}

// "2026-12-12T07:00:00.000", the run's start.
std::optional<Clock::Seconds> ParseStart(std::string_view time) {
    // Year, month, day, hour, minute, second and milliseconds, parted by the separators "--T::."
    // in that order.
    int numbers[7] = {};
    const char separators[] = "--T::.";
    size_t at = 0;
    for (int i = 0; i < 7; ++i) {
        const auto [end, ec] = std::from_chars(time.data() + at, time.data() + time.size(), numbers[i]);
        if (ec != std::errc()) return std::nullopt;
        at = static_cast<size_t>(end - time.data());
        // Each of the first six numbers must be followed by its separator.
        if (i < 6 && (at >= time.size() || time[at++] != separators[i])) return std::nullopt;
    }
    // Nothing may trail, and the milliseconds must be zero, so the start falls on a whole second.
    if (at != time.size() || numbers[6] != 0) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(numbers[0]), std::chrono::month(numbers[1]),
                                           std::chrono::day(numbers[2])};
    // date.ok() refuses impossible days such as February 30.
    if (!date.ok() || numbers[3] > 23 || numbers[4] > 59 || numbers[5] > 59) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(numbers[3]) + std::chrono::minutes(numbers[4]) +
           std::chrono::seconds(numbers[5]);
}

// A line of the trace, read up to kLongestLine + 1 bytes: a longer one is
// refused without holding the rest of it.
bool ReadLine(std::istream &in, std::string &line) {
    // Reads byte by byte straight from the stream buffer, keeping \r and every other byte.
    line.clear();
    std::streambuf &buffer = *in.rdbuf();
    for (;;) {
        const int c = buffer.sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            // A last line without a newline is still returned, and an empty read at the end stops
            // the loop. A blank line in the middle comes back as true and is then refused by the
            // parser.
            return !line.empty();
        }
        if (c == '\n') return true;
        line += static_cast<char>(c);
        // Stops after kLongestLine + 1 bytes, so the caller sees the extra length and refuses the
        // line without reading the rest of it.
        if (line.size() > kLongestLine) return true;
    }
}

// What a run's trace holds for the report to be drawn from it: the run's
// duration within the longest a scenario may last, events in order within
// it, and the processor's load stretches inside it.
class TraceBounds {
 public:
    void check(const Event &event) {
        if (event.kind == "run") {
            // Only one run event is allowed.
            if (started_) throw TraceFileError("a second \"run\" event");
            started_ = true;
            const int64_t duration = event.number("duration");
            if (duration < 0 || static_cast<uint64_t>(duration) > kLongestSpan) {
                throw TraceFileError(fmt::format("\"duration\" {} is not a run's length: 0 to {} ticks (366 days)",
                                                 duration, kLongestSpan));
            }
            duration_ = static_cast<uint64_t>(duration);
        }
        // Equal ticks are allowed but falling ones are not. The run event comes first, so
        // duration_ is set before any other tick is checked.
        if (event.tick < last_ || event.tick > duration_) {
            throw TraceFileError(fmt::format("\"tick\" {} lies {}", event.tick,
                                             event.tick < last_ ? "before the event above it" : "past the run's end"));
        }
        last_ = event.tick;
        if (event.kind == "cpu_load") check_load(event);
    }

 private:
    void check_load(const Event &event) const {
        const int64_t from = event.number("from"), step = event.number("step");
        const auto *loads = std::get_if<std::vector<int64_t>>(event.field("load"));
        // A missing load, or one that is not an array, counts as no stretches, and then only from
        // and step are checked.
        const uint64_t count = loads ? loads->size() : 0;
        // The stretches start at from, from + step and so on; the last must not pass the duration.
        // Dividing keeps step * (count - 1) from overflowing. Example: duration 100, from 40 and 4
        // loads allow a step of at most 60 / 3 = 20.
        if (from < 0 || step < 1 || static_cast<uint64_t>(from) > duration_ ||
            (count > 1 && static_cast<uint64_t>(step) > (duration_ - static_cast<uint64_t>(from)) / (count - 1))) {
            throw TraceFileError(fmt::format("\"from\" {} and \"step\" {} put the load's stretches outside the run",
                                             from, step));
        }
    }

    bool started_ = false;
    uint64_t duration_ = 0;
    uint64_t last_ = 0;
};

}  // namespace

void ReadTrace(const fs::path &file, const std::function<void(const Clock &, const Event &)> &each) {
    // Only builds the error; each caller throws it.
    const auto fail = [&file](std::string_view why) {
        return TraceFileError(fmt::format("{}: {}", file.string(), why));
    };
    // A pipe is read as it comes; anything else but a regular file (a
    // device, a socket) is no trace, as /dev/zero is none.
    struct stat st{};
    // stat follows links, so a link to a regular file or a pipe is read.
    if (::stat(file.c_str(), &st) != 0) throw fail(fmt::format("cannot be read: {}", std::strerror(errno)));
    if (S_ISDIR(st.st_mode)) throw fail("is a folder, not a trace");
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) throw fail("is not a regular file or a pipe, so not a trace");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw fail(fmt::format("cannot be read: {}", std::strerror(errno)));
    std::optional<Clock> clock;
    TraceBounds bounds;
    bool ended = false;
    // Counts lines from 1, for the error messages.
    size_t number = 0;
    for (std::string line; ReadLine(in, line);) {
        ++number;
        try {
            // The line is refused here, before parsing; ReadLine has kept only its first
            // kLongestLine + 1 bytes.
            if (line.size() > kLongestLine) {
                throw TraceFileError(fmt::format("a line longer than {} MiB, longer than any a run writes",
                                                 kLongestLine >> 20));
            }
            std::string time;
            const Event event = ToEvent(LineParser(line).object(), time);
            // The clock is set only from the first event's time; the times of later lines are not
            // used.
            if (!clock) {
                const auto start = ParseStart(time);
                if (event.kind != "run" || event.tick != 0 || !start) {
                    throw TraceFileError("the trace starts with no \"run\" event at tick 0, as phone run writes it");
                }
                clock.emplace(*start);
            }
            // Checked before bounds, so any line after "end" reports this error first.
            if (ended) throw TraceFileError("an event after the run's \"end\"");
            bounds.check(event);
            ended = event.kind == "end";
            each(*clock, event);
        } catch (const TraceFileError &error) {
            // A TraceFileError thrown by the callback gets the same file and line prefix.
            throw TraceFileError(fmt::format("{}:{}: {}", file.string(), number, error.what()));
        }
    }
    // bad() marks a read error, not just the end of the file.
    if (in.bad()) throw fail(fmt::format("cannot be read: {}", std::strerror(errno)));
    // An empty file ends the loop at once, leaving no clock.
    if (!clock) throw fail("holds no events");
    // number is the last line read, where the trace stops.
    if (!ended) {
        throw TraceFileError(fmt::format("{}:{}: the trace stops before the run's \"end\": its run did not finish",
                                         file.string(), number));
    }
}

}  // namespace phone
