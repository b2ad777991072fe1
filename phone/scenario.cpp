/*
 * Reads a TOML scenario into a Scenario, checking each key's presence, type and range through
 * Reader, which throws ScenarioError with the file and, where it has a node, the line. The start
 * is read first, because the duration and every timeline "at" given as a time of day are measured
 * from it. Drives 0 and 4 get defaults before the file's "drives" table adjusts them. Relative
 * folders and module paths resolve against the scenario file's own folder. Timeline entries are
 * checked against their event kind, must not lie after the duration, and are stably sorted by
 * tick.
 */
#include "scenario.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

// With exceptions on, toml::parse_file throws toml::parse_error, which ReadScenario turns into a
// ScenarioError.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include "firmware/devices.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// Errors name the file and the line of the node at fault.
class Reader {
 public:
    explicit Reader(fs::path file) : file_(std::move(file)) {}

    // The line comes from toml++'s record of where the node began in the file.
    [[noreturn]] void fail(const toml::node &node, const std::string &fault) const {
        throw ScenarioError(fmt::format("{}:{}: {}", file_.string(), node.source().begin.line, fault));
    }
    [[noreturn]] void fail(const std::string &fault) const {
        throw ScenarioError(fmt::format("{}: {}", file_.string(), fault));
    }

    // A missing key is reported at the line of the table that lacks it.
    const toml::node &require(const toml::table &table, std::string_view key, std::string_view where) const {
        const toml::node *node = table.get(key);
        if (!node) fail(table, fmt::format("{} needs \"{}\"", where, key));
        return *node;
    }

    std::string string(const toml::node &node, std::string_view what) const {
        if (!node.is_string()) fail(node, fmt::format("{} must be a string", what));
        return node.as_string()->get();
    }
    bool boolean(const toml::node &node, std::string_view what) const {
        if (!node.is_boolean()) fail(node, fmt::format("{} must be true or false", what));
        return node.as_boolean()->get();
    }
    // The range is inclusive at both ends.
    int64_t integer(const toml::node &node, std::string_view what, int64_t low, int64_t high) const {
        if (!node.is_integer()) fail(node, fmt::format("{} must be a whole number", what));
        const int64_t value = node.as_integer()->get();
        if (value < low || value > high) fail(node, fmt::format("{} must lie in {}..{}, not {}", what, low, high, value));
        return value;
    }
    const toml::table &table(const toml::node &node, std::string_view what) const {
        if (!node.is_table()) fail(node, fmt::format("{} must be a table", what));
        return *node.as_table();
    }

    // The first key not listed, in the table's order, ends the read.
    void only_keys(const toml::table &table, std::initializer_list<std::string_view> keys, std::string_view where) const {
        for (auto &&[key, value] : table) {
            if (std::find(keys.begin(), keys.end(), key.str()) == keys.end()) {
                fail(value, fmt::format("unknown key \"{}\" in {}", key.str(), where));
            }
        }
    }

    const fs::path &file() const { return file_; }

 private:
    fs::path file_;
};

// One timeline event kind: the keys it takes besides "at" and "event", and
// how it changes the phone.
struct EventKind {
    std::string_view name;
    std::vector<std::string_view> keys;
    // Called while the file is read, so a bad value fails the read; it returns a closure holding
    // the parsed values, which changes the phone only later, at the entry's tick.
    std::function<std::function<void(Phone &)>(const Reader &, const toml::table &)> parse;
};

// Built once, on first use; "music" is the only kind, so it is the only name EventKindNames can
// return.
const std::vector<EventKind> &EventKinds() {
    static const std::vector<EventKind> kinds = {
        {"music", {"playing"},
         [](const Reader &r, const toml::table &t) {
             const bool playing = r.boolean(r.require(t, "playing", "a music event"), "\"playing\"");
             return std::function<void(Phone &)>([playing](Phone &phone) { phone.devices().set_music(playing); });
         }},
    };
    return kinds;
}

// A plain integer is already a tick count. A string goes to ParseSpan. A time of day is counted
// from start; for example, a start at 08:00 and a value of 07:00:00 give the next day, 23 h later,
// which is 82800 s times kTicksPerSecond. A time equal to the start gives 0.
uint64_t SpanOrTime(const Reader &r, const toml::node &node, Clock::Seconds start, std::string_view what) {
    if (node.is_integer()) return static_cast<uint64_t>(r.integer(node, what, 0, INT64_MAX));
    if (node.is_time()) {
        // A time of day on the start's day, or the next day's if it has passed.
        const auto &t = node.as_time()->get();
        const auto day = std::chrono::floor<std::chrono::days>(start);
        auto at = day + std::chrono::hours(t.hour) + std::chrono::minutes(t.minute) + std::chrono::seconds(t.second);
        if (at < start) at += std::chrono::days(1);
        return static_cast<uint64_t>((at - start).count()) * kTicksPerSecond;
    }
    if (node.is_string()) {
        if (auto span = ParseSpan(node.as_string()->get())) return *span;
        r.fail(node, fmt::format("{} \"{}\" is not a time span (like \"90s\", \"10m\", \"1h30m\", \"01:30:00\")", what,
                                 node.as_string()->get()));
    }
    // Reader::fail is [[noreturn]], so the function needs no return after it.
    r.fail(node, fmt::format("{} must be a time span string, a time of day or a number of ticks", what));
}

}  // namespace

// Two forms. In the colon form each part is a decimal number, and every part after the first must
// be below 60, so "01:30:00" and "90:00" are both 5400 s; "1:2:3:4", a lone number without a
// colon, and an empty part as in "5:" are rejected. In the unit form, number-and-unit pairs are
// added, so "1h30m" is 5400 s. A bare number counts as ticks only when it is the whole text, so
// "90s5" is rejected. Returns ticks.
std::optional<uint64_t> ParseSpan(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    // "HH:MM:SS" or "MM:SS"
    if (text.find(':') != std::string_view::npos) {
        uint64_t seconds = 0;
        int parts = 0;
        while (!text.empty()) {
            const size_t cut = text.find(':');
            const std::string_view part = text.substr(0, cut);
            uint64_t n = 0;
            auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
            // from_chars into an unsigned type rejects a sign, so "-1:00" fails here.
            if (ec != std::errc{} || end != part.data() + part.size() || part.empty() || (parts > 0 && n >= 60)) {
                return std::nullopt;
            }
            seconds = seconds * 60 + n;
            ++parts;
            text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
        }
        if (parts < 2 || parts > 3) return std::nullopt;
        return seconds * kTicksPerSecond;
    }
    // "1h30m", "90s", "250ms", "2d", or a bare tick count
    bool any = false;
    while (!text.empty()) {
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc{} || end == text.data()) return std::nullopt;
        text.remove_prefix(static_cast<size_t>(end - text.data()));
        uint64_t ticks;
        // "ms" is tested before "m", otherwise "250ms" would read as 250 minutes followed by a
        // stray "s". Division truncates, so milliseconds finer than one tick are dropped.
        if (text.starts_with("ms")) { ticks = n * kTicksPerSecond / 1000; text.remove_prefix(2); }
        else if (text.starts_with("s")) { ticks = n * kTicksPerSecond; text.remove_prefix(1); }
        else if (text.starts_with("m")) { ticks = n * 60 * kTicksPerSecond; text.remove_prefix(1); }
        else if (text.starts_with("h")) { ticks = n * 3600 * kTicksPerSecond; text.remove_prefix(1); }
        else if (text.starts_with("d")) { ticks = n * 86400 * kTicksPerSecond; text.remove_prefix(1); }
        else if (text.empty() && !any) { ticks = n; }
        else return std::nullopt;
        value += ticks;
        any = true;
    }
    return value;
}

std::vector<std::string> EventKindNames() {
    std::vector<std::string> names;
    for (const auto &kind : EventKinds()) names.emplace_back(kind.name);
    return names;
}

Scenario ReadScenario(const fs::path &file) {
    Reader r(file);
    std::error_code ec;
    // Without a node to point at, this error names only the file.
    if (!fs::is_regular_file(file, ec)) r.fail("no such scenario file");
    toml::table root;
    try {
        root = toml::parse_file(file.string());
    } catch (const toml::parse_error &error) {
        throw ScenarioError(fmt::format("{}:{}: {}", file.string(), error.source().begin.line, error.description()));
    }
    r.only_keys(root, {"start", "duration", "modules", "drives", "timeline", "inject"}, "the scenario");

    Scenario scenario;
    scenario.file = file;
    const fs::path base = file.parent_path();

    const toml::node &start = r.require(root, "start", "the scenario");
    if (!start.is_date_time() && !start.is_date()) {
        r.fail(start, "\"start\" must be a date and time like 2026-12-12T08:00:00");
    }
    {
        toml::date date;
        toml::time time{};
        // A date with no time of day starts at midnight, because time is zero-initialised.
        if (start.is_date()) {
            date = start.as_date()->get();
        } else {
            date = start.as_date_time()->get().date;
            time = start.as_date_time()->get().time;
        }
        const std::chrono::year_month_day ymd{std::chrono::year(date.year), std::chrono::month(date.month),
                                              std::chrono::day(date.day)};
        // Rejects a day the calendar does not have, such as 2026-02-30.
        if (!ymd.ok()) r.fail(start, "\"start\" is not a real date");
        scenario.start = std::chrono::sys_days(ymd) + std::chrono::hours(time.hour) + std::chrono::minutes(time.minute) +
                         std::chrono::seconds(time.second);
    }
    // Read after start, because a time-of-day duration is counted from the start.
    scenario.duration = SpanOrTime(r, r.require(root, "duration", "the scenario"), scenario.start, "\"duration\"");

    // Drives: every drive the phone has is writable and empty unless the
    // scenario says otherwise.
    for (int number : {0, 4}) scenario.drives[number] = {DriveConfig::Mode::kWritable, {}, 8 * 1024 * 1024};
    if (const toml::node *drives = root.get("drives")) {
        for (auto &&[key, value] : r.table(*drives, "\"drives\"")) {
            const std::string name(key.str());
            if (name != "0" && name != "4") r.fail(value, fmt::format("the phone has drives \"0\" and \"4\", not \"{}\"", name));
            // The check above allows only "0" or "4", so the index is 0 or 4.
            DriveConfig &drive = scenario.drives[name[0] - '0'];
            // A plain string sets only the folder and leaves the default mode. false marks the
            // drive absent. true, or any other value that is not a table, fails in r.table.
            if (value.is_string()) {
                drive.folder = base / value.as_string()->get();
            } else if (value.is_boolean() && !value.as_boolean()->get()) {
                drive.mode = DriveConfig::Mode::kAbsent;
            } else {
                const toml::table &t = r.table(value, fmt::format("drive \"{}\"", name));
                r.only_keys(t, {"folder", "mode", "free"}, fmt::format("drive \"{}\"", name));
                if (const toml::node *folder = t.get("folder")) drive.folder = base / r.string(*folder, "\"folder\"");
                if (const toml::node *mode = t.get("mode")) {
                    const std::string m = r.string(*mode, "\"mode\"");
                    if (m == "absent") drive.mode = DriveConfig::Mode::kAbsent;
                    else if (m == "read-only") drive.mode = DriveConfig::Mode::kReadOnly;
                    else if (m == "writable") drive.mode = DriveConfig::Mode::kWritable;
                    else r.fail(*mode, fmt::format("drive mode \"{}\" is none of absent, read-only, writable", m));
                }
                if (const toml::node *free = t.get("free")) drive.free_bytes = r.integer(*free, "\"free\"", 0, INT64_MAX);
            }
            // The folder must exist even for a drive marked absent.
            if (!drive.folder.empty() && !fs::is_directory(drive.folder, ec)) {
                r.fail(value, fmt::format("drive \"{}\": no folder {}", name, drive.folder.string()));
            }
        }
    }

    const toml::node &modules = r.require(root, "modules", "the scenario");
    if (!modules.is_array()) r.fail(modules, "\"modules\" must be a list of module names or ELF files");
    for (const toml::node &entry : *modules.as_array()) {
        const std::string name = r.string(entry, "a module");
        // A name ending in ".elf" or containing '/' is a path from the scenario's folder, with
        // nothing added. Any other name is looked up in PHONE_MODULES_DIR with ".elf" appended, so
        // "clock" becomes PHONE_MODULES_DIR/clock.elf, but "mods/clock" stays base/mods/clock.
        fs::path path = name.ends_with(".elf") || name.find('/') != std::string::npos
                            ? base / name
                            : fs::path(PHONE_MODULES_DIR) / (name + ".elf");
        if (!fs::is_regular_file(path, ec)) r.fail(entry, fmt::format("module file {} does not exist", path.string()));
        scenario.modules.push_back(path);
    }

    if (const toml::node *inject = root.get("inject")) {
        const toml::table &t = r.table(*inject, "\"inject\"");
        r.only_keys(t, {"failing_allocation_sizes", "short_writes"}, "\"inject\"");
        if (const toml::node *sizes = t.get("failing_allocation_sizes")) {
            if (!sizes->is_array()) r.fail(*sizes, "\"failing_allocation_sizes\" must be a list of sizes");
            for (const toml::node &size : *sizes->as_array()) {
                scenario.failing_allocation_sizes.push_back(
                    static_cast<uint32_t>(r.integer(size, "an allocation size", 1, UINT32_MAX)));
            }
        }
        if (const toml::node *writes = t.get("short_writes")) {
            if (!writes->is_array()) r.fail(*writes, "\"short_writes\" must be a list of tables");
            for (const toml::node &write : *writes->as_array()) {
                const toml::table &w = r.table(write, "a short write");
                r.only_keys(w, {"path", "bytes"}, "a short write");
                // A limit of 0 bytes is allowed.
                scenario.write_limits.emplace_back(r.string(r.require(w, "path", "a short write"), "\"path\""),
                                                   static_cast<uint32_t>(r.integer(r.require(w, "bytes", "a short write"),
                                                                                   "\"bytes\"", 0, UINT32_MAX)));
            }
        }
    }

    if (const toml::node *timeline = root.get("timeline")) {
        // Checking for an array of tables here keeps the as_table dereference below from being
        // null.
        if (!timeline->is_array_of_tables()) r.fail(*timeline, "\"timeline\" must be a list of [[timeline]] tables");
        for (const toml::node &node : *timeline->as_array()) {
            const toml::table &t = *node.as_table();
            const std::string kind_name = r.string(r.require(t, "event", "a timeline entry"), "\"event\"");
            const auto &kinds = EventKinds();
            auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const EventKind &k) { return k.name == kind_name; });
            if (kind == kinds.end()) {
                // get cannot return null here, because require has already found "event".
                r.fail(*t.get("event"), fmt::format("unknown event \"{}\"", kind_name));
            }
            // Keys are checked against the kind only once the kind is known, so an unknown event
            // is reported before any unknown key.
            for (auto &&[key, value] : t) {
                if (key.str() == "at" || key.str() == "event") continue;
                if (std::find(kind->keys.begin(), kind->keys.end(), key.str()) == kind->keys.end()) {
                    r.fail(value, fmt::format("unknown key \"{}\" for a {} event", key.str(), kind_name));
                }
            }
            const uint64_t at = SpanOrTime(r, r.require(t, "at", "a timeline entry"), scenario.start, "\"at\"");
            // An entry exactly at the duration is allowed; only one later than it fails.
            if (at > scenario.duration) r.fail(t, "this event lies after the end of the scenario");
            scenario.timeline.push_back({at, kind_name, kind->parse(r, t)});
        }
        // A stable sort keeps entries with the same tick in the order the file gives them, and
        // that is the order they are applied in.
        std::stable_sort(scenario.timeline.begin(), scenario.timeline.end(),
                         [](const TimelineEntry &a, const TimelineEntry &b) { return a.tick < b.tick; });
    }
    return scenario;
}

}  // namespace phone
