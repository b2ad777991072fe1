// Every observable effect of a run, in order: lights, vibration, files,
// sounds, drawing, faults. Printed as a readable timeline or as JSON lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace phone {

// The phone's wall clock: the run's start plus virtual time.
class Clock {
 public:
    using Seconds = std::chrono::sys_seconds;
    explicit Clock(Seconds start = Seconds{}) : start_(start) {}

    Seconds start() const { return start_; }
    // The clock at a tick, in milliseconds since the epoch.
    std::chrono::sys_time<std::chrono::milliseconds> at(uint64_t tick) const;
    std::string time_of_day(uint64_t tick) const;  // "08:00:46.296"
    std::string iso(uint64_t tick) const;          // "2026-12-12T08:00:46.296"

 private:
    Seconds start_;
};

using FieldValue = std::variant<int64_t, std::string, bool, std::vector<int64_t>>;

struct Field {
    std::string name;
    FieldValue value;
};

struct Event {
    uint64_t tick = 0;
    std::string module;  // the module that caused it, or "phone"
    std::string kind;    // "light", "vibration", "file", "fault", ...: a kind of trace.def
    std::string text;    // what happened, for people
    std::vector<Field> fields;

    const FieldValue *field(std::string_view name) const;
    int64_t number(std::string_view name) const;        // 0 if missing
    std::string string(std::string_view name) const;    // "" if missing
};

class Trace {
 public:
    using Listener = std::function<void(const Event &)>;

    // Throws std::logic_error for an event of a kind, or with a field, that
    // trace.def does not list: nothing records what the trace cannot say.
    // One of the phone's history counts toward recorded(); one that is not
    // is heard at once.
    void add(Event event, bool history = true);
    const std::vector<Event> &events() const { return events_; }
    std::vector<Event> of_kind(std::string_view kind) const;
    void set_listener(Listener listener) { listener_ = std::move(listener); }
    // Whether every event stays in memory (tests read them back). A run
    // that streams them to its files keeps only the latest, so a month
    // on the phone needs no more memory than a day.
    void keep_events(bool keep) { keep_ = keep; }

    // A phone gone back in time records again what it recorded before: its
    // listener hears each event once, the first time. recorded() counts the
    // events of the phone's history so far; rewind() sets it to a count of
    // earlier on; while muted, nothing is heard (the run is on its way back).
    uint64_t recorded() const { return recorded_; }
    void rewind(uint64_t recorded) {
        recorded_ = recorded;
        muted_ = false;
    }
    void mute() { muted_ = true; }
    // Whether what is recorded now was heard before (or is not heard at all).
    bool replaying() const { return muted_ || recorded_ < heard_; }

 private:
    std::vector<Event> events_;
    Listener listener_;
    bool keep_ = true;
    bool muted_ = false;
    uint64_t recorded_ = 0;
    uint64_t heard_ = 0;  // events the listener heard
};

std::string TimelineLine(const Event &event, const Clock &clock);
// The event's fields in the order trace.def lists them.
std::string JsonLine(const Event &event, const Clock &clock);
// The text as a JSON string's contents: valid UTF-8 (ForEachCodePoint), with
// quotes, backslashes and control characters escaped.
std::string JsonEscape(std::string_view text);

}  // namespace phone
