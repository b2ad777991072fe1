/*
 * Reads a scenario, a TOML file, into one Scenario and lists the host files that scenario uses.
 * ReadScenario checks and loads the host file, then ParseScenario parses the TOML and refuses
 * unknown top-level keys. It then gives drives 0 and 4 their defaults and runs each key's reader
 * from kScenarioKeys, in that table's order, each one filling the same Scenario. Shared helpers
 * check guest paths (GuestPlace), host folders copied onto a drive (UncopyableEntry) and time
 * spans (SpanOrTime, ParseSpan, ReadAsSpan). Each fault is reported through the Reader against the
 * node it concerns. ReadScenarioFiles then hands every host path the parsed scenario reads or
 * writes to CommandFiles.
 */
#include "scenario/scenario.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <tuple>

#include <fmt/format.h>

// With exceptions on, toml::parse throws toml::parse_error on bad TOML instead of returning a
// result object; the catch in ParseScenario relies on that to report the file and line as an
// InputError.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include "command_files.h"
#include "controls.h"
#include "data_folder.h"
#include "host_file.h"
#include "loader.h"
#include "names.h"
#include "scenario/expectations.h"
#include "scenario/scenario_reader.h"
#include "scenario/timeline_events.h"
#include "settings.h"
#include "text.h"
#include "trace_kinds.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// A drive folder or an installed folder is copied as it stands. A symbolic
// link in it would be followed by the copy and bring in whatever it points
// at, host files and whole trees outside the folder among them, so every
// link is refused, like anything that is neither a file nor a folder; the
// fault names the first such entry. Nothing when the tree is plain.
std::optional<std::string> UncopyableEntry(const fs::path &folder) {
    std::error_code ec;
    // The error_code forms do not throw: a folder that cannot be opened, or a step that fails,
    // leaves ec set, ends the loop and gives the "cannot be read" fault below.
    fs::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // symlink_status looks at the entry itself rather than its target, so a link is seen as a
        // link; the exists check below follows it to tell a dangling link from a live one.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_symlink(status)) {
            if (!fs::exists(it->path(), ec)) return fmt::format("{} is a symbolic link to nothing", it->path().string());
            return fmt::format("{} is a symbolic link; links are not copied onto a drive", it->path().string());
        }
        // Anything else, such as a pipe, socket or device file, is refused here.
        if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
            return fmt::format("{} is neither a file nor a folder", it->path().string());
        }
    }
    if (ec) return fmt::format("{} cannot be read: {}", folder.string(), ec.message());
    return std::nullopt;
}

// An [[install]] table: "from" a host file or folder relative to the
// scenario, or "pack" a pack the build made, copied "to" a guest folder
// (ending in a backslash) or, for a file, a guest file name.
Install ReadInstall(const Reader &r, const toml::table &t, const fs::path &base, const std::map<int, DriveConfig> &drives) {
    r.only_keys(t, {"from", "pack", "to"}, "an install");
    const toml::node *from = t.get("from");
    const toml::node *pack = t.get("pack");
    // !from == !pack is true when both keys are missing or both are given, so exactly one of them
    // must be present.
    if (!from == !pack) r.fail(t, "an install needs either \"from\" (a file or folder) or \"pack\" (a pack the build made)");
    Install install;
    install.line = static_cast<int>(t.source().begin.line);
    std::error_code ec;
    if (from) {
        install.source = r.string(*from, "\"from\"");
        install.from = base / install.source;
        // An empty "from" would make install.from the scenario's own folder, which exists, so
        // emptiness is refused on its own.
        if (install.source.empty() || !fs::exists(install.from, ec)) {
            r.fail(*from, fmt::format("install: no file or folder {}", install.from.string()));
        }
        // Only a folder is walked for links and special files; a single host file needs no walk.
        if (fs::is_directory(install.from, ec)) {
            if (const auto fault = UncopyableEntry(install.from)) r.fail(*from, "install: " + *fault);
        }
    } else {
        const std::string name = r.string(*pack, "\"pack\"");
        install.source = "pack " + name;
        install.from = PacksFolder() / name;
        // Refusing any slash, backslash or dot keeps "pack" to a folder directly inside
        // PacksFolder(): no "..", no nested path and no name with an extension.
        if (name.empty() || name.find_first_of("/\\.") != std::string::npos || !fs::is_directory(install.from, ec)) {
            r.fail(*pack, fmt::format("install: the build made no pack \"{}\" (in {})", name, PacksFolder().string()));
        }
    }
    const toml::node &to = r.require(t, "to", "an install");
    install.to = r.string(to, "\"to\"");
    const std::string &path = install.to;
    std::vector<std::string> names;
    // GuestPlace refuses anything not on drive 0 or 4, so install.drive is 0 or 4 from here on.
    std::tie(install.drive, names) = GuestPlace(r, to, path, "install");
    // drives.at cannot miss: ParseScenario sets defaults for drives 0 and 4, and "drives" is read
    // before "install".
    if (drives.at(install.drive).mode == DriveConfig::Mode::kAbsent) {
        r.fail(to, fmt::format("install: drive {} is absent", install.drive));
    }
    // path.back() is safe because GuestPlace refused anything shorter than three characters.
    // "0:\Apps\" installs into the folder Apps, keeping the source's own name.
    const bool into_folder = path.back() == '\\' || path.back() == '/';
    if (!into_folder) {
        if (fs::is_directory(install.from, ec)) {
            r.fail(to, fmt::format("install: a folder goes into a folder: end \"{}\" with a backslash", path));
        }
        // A path that does not end in a separator has a non-empty last name, so names is never
        // empty here. Example: "0:\Apps\game.elf" gives names {Apps, game.elf}, so file_name is
        // "game.elf" and the folder is Apps.
        install.file_name = names.back();
        names.pop_back();
    }
    for (const auto &name : names) install.folder /= name;
    return install;
}

}  // namespace

std::pair<int, std::vector<std::string>> GuestPlace(const Reader &r, const toml::node &node, const std::string &path,
                                                    std::string_view what) {
    // The path must open with "0:" or "4:" and then either slash; the drive's digit is its number.
    if (path.size() < 3 || (path[0] != '0' && path[0] != '4') || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) {
        r.fail(node, fmt::format("{}: \"{}\" is not a path on drive 0 or 4 like '0:\\DAze\\'", what, path));
    }
    std::vector<std::string> names;
    // Splits what follows the first three characters at each slash or backslash. at runs up to
    // path.size() inclusive so the name after the last separator is taken too. Example: "0:\DAze\"
    // gives "DAze", then an empty name at the end, which is dropped, so {0, {"DAze"}}.
    for (size_t at = 3; at <= path.size();) {
        const size_t cut = std::min(path.find_first_of("\\/", at), path.size());
        const std::string name = path.substr(at, cut - at);
        // Refusing ".", ".." and any name with a colon means the names can only lead further into
        // the drive.
        if (name == "." || name == ".." || name.find(':') != std::string::npos) {
            r.fail(node, fmt::format("{}: \"{}\" must name a place inside the drive", what, path));
        }
        if (!name.empty()) names.push_back(name);
        at = cut + 1;
    }
    return {path[0] - '0', std::move(names)};
}

uint64_t SpanOrTime(const Reader &r, const toml::node &node, Clock::Seconds start, std::string_view what) {
    // An integer is a number of ticks, in 0..kLongestSpan.
    if (node.is_integer()) return static_cast<uint64_t>(r.integer(node, what, 0, static_cast<int64_t>(kLongestSpan)));
    if (node.is_time()) {
        // A time of day on the start's day, or the next day's if it has passed.
        const auto &t = node.as_time()->get();
        const auto day = std::chrono::floor<std::chrono::days>(start);
        auto at = day + std::chrono::hours(t.hour) + std::chrono::minutes(t.minute) + std::chrono::seconds(t.second);
        // Example: with a start at 08:00:00, a time of 07:30:00 has passed, so the span runs to
        // 07:30 the next day: 23h30m, 84600 seconds times kTicksPerSecond. A time equal to the
        // start's gives 0.
        if (at < start) at += std::chrono::days(1);
        return static_cast<uint64_t>((at - start).count()) * kTicksPerSecond;
    }
    if (node.is_string()) {
        if (auto span = ParseSpan(node.as_string()->get())) return *span;
        r.fail(node, fmt::format("{} \"{}\" is not a time span (like \"90s\", \"10m\", \"1h30m\", \"01:30:00\") "
                                 "of at most 366 days",
                                 what, node.as_string()->get()));
    }
    // Booleans, floats, dates, date-times, arrays and tables all end up here.
    r.fail(node, fmt::format("{} must be a time span string, a time of day or a number of ticks", what));
}

std::string ReadAsSpan(const toml::node &node) {
    // Only a string can get a note; any other node yields an empty one.
    if (!node.is_string()) return {};
    return ReadAsSpan(node.as_string()->get(), true);
}

fs::path PacksFolder() { return DataFolder() / "packs"; }

fs::path ScenariosFolder() { return DataFolder() / "scenarios"; }

namespace {

// Ticks in one of a span's units, by its letter at the front of text; 0 for
// none ("ms" is read apart, before this).
uint64_t UnitTicks(std::string_view text) {
    if (text.starts_with("s")) return kTicksPerSecond;
    if (text.starts_with("m")) return 60 * kTicksPerSecond;
    if (text.starts_with("h")) return 3600 * kTicksPerSecond;
    if (text.starts_with("d")) return 86400 * kTicksPerSecond;
    return 0;
}

}  // namespace

// Explains how a colon-written text that ParseSpan accepts is read; empty when there is no colon
// or the text is no span. Example: "08:05" parses as MM:SS, 485 seconds, so h=0, m=8, s=5 and the
// text is read as "8m05s".
std::string ReadAsSpan(std::string_view text, bool in_scenario) {
    if (text.find(':') == std::string_view::npos) return {};
    const std::optional<uint64_t> span = ParseSpan(text);
    if (!span) return {};
    const uint64_t seconds = *span / kTicksPerSecond;
    const uint64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    std::string read;
    // Minutes are zero-padded after hours. Seconds are added only when non-zero or when nothing
    // else was written: 5400 s gives "1h30m", 3601 s gives "1h00m01s", 45 s gives "45s" and 0
    // gives "0s".
    if (h) read = fmt::format("{}h{:02}m", h, m);
    else if (m) read = fmt::format("{}m", m);
    if (s || read.empty()) read += fmt::format(fmt::runtime(read.empty() ? "{}s" : "{:02}s"), s);
    std::string said = fmt::format("; \"{}\" is read as a span of {} from the start", text, read);
    // Only what could be a clock time gets the form of one.
    int hours = 24;
    // When the text before the first colon is not a number, from_chars leaves hours at 24. Such
    // text, like a first part of 24 or more ("90:00"), gets only the span note.
    std::from_chars(text.data(), text.data() + text.find(':'), hours);
    if (hours >= 24) return said;
    // A time of day in a scenario has its seconds: "08:05" is 08:05:00.
    const bool two_parts = text.find(':') == text.rfind(':');
    // In a scenario the suggested time keeps seconds, so "08:05" is suggested as 08:05:00;
    // elsewhere it is suggested as @08:05.
    if (in_scenario) return said + fmt::format("; a time of day is written without quotes: {}{}", text, two_parts ? ":00" : "");
    return said + fmt::format("; a time of day is written @{}", text);
}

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
            // Each part must be non-empty and all digits. Parts after the first must be below 60,
            // but the first has no such bound, so "90:00" is 90 minutes.
            if (ec != std::errc{} || end != part.data() + part.size() || part.empty() || (parts > 0 && n >= 60)) {
                return std::nullopt;
            }
            constexpr uint64_t kLongestSeconds = kLongestSpan / kTicksPerSecond;
            // Checks that seconds * 60 + n stays within kLongestSeconds before computing it, so
            // the running total cannot wrap.
            if (n > kLongestSeconds || seconds > (kLongestSeconds - n) / 60) return std::nullopt;
            seconds = seconds * 60 + n;
            ++parts;
            text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
        }
        // Only two or three parts count: "1:2:3:4" is refused. Example: "01:30:00" is (1*60+30)*60
        // = 5400 seconds.
        if (parts < 2 || parts > 3) return std::nullopt;
        return seconds * kTicksPerSecond;
    }
    // "1h30m", "90s", "250ms", "2d", or a bare tick count
    bool any = false;
    // Each round reads a number and then a unit. Units may repeat and come in any order, and their
    // ticks add up: "1h30m" is 5400 seconds' worth.
    while (!text.empty()) {
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // At least one digit must start each part, so a leading unit or a stray letter is refused.
        if (ec != std::errc{} || end == text.data()) return std::nullopt;
        text.remove_prefix(static_cast<size_t>(end - text.data()));
        // Each part and the sum are checked against the longest span before
        // they are made, so no product or sum can wrap.
        uint64_t ticks;
        // "ms" is tried before UnitTicks, which would read its "m" as minutes. The division
        // truncates, so a millisecond count is rounded down to whole ticks.
        if (text.starts_with("ms")) {
            if (n > kLongestSpan * 1000 / kTicksPerSecond) return std::nullopt;
            ticks = n * kTicksPerSecond / 1000;
            text.remove_prefix(2);
        } else if (const uint64_t unit = UnitTicks(text); unit != 0) {
            if (n > kLongestSpan / unit) return std::nullopt;
            ticks = n * unit;
            text.remove_prefix(1);
        } else if (text.empty() && !any) {
            ticks = n;
        } else {
            return std::nullopt;
        }
        // Checked before adding, so the total stays within kLongestSpan.
        if (ticks > kLongestSpan - value) return std::nullopt;
        value += ticks;
        any = true;
    }
    return value;
}

Scenario ReadScenario(const fs::path &file) {
    Reader r(file);
    std::error_code ec;
    // The folder check comes first, so a folder gets its own message rather than "no such scenario
    // file".
    if (fs::is_directory(file, ec)) r.fail("is a folder, not a scenario file");
    if (!fs::is_regular_file(file, ec)) r.fail("no such scenario file");
    std::vector<uint8_t> bytes;
    try {
        // The read is bounded by kMaxScenarioFileSize; a HostFileError's fault is reported through
        // the Reader against this file.
        bytes = ReadHostFile(file, kMaxScenarioFileSize);
    } catch (const HostFileError &error) {
        r.fail(error.fault());
    }
    return ParseScenario(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), file);
}

namespace {

void ReadStart(const Reader &r, const toml::node &start, Scenario &scenario) {
    if (!start.is_date_time() && !start.is_date()) {
        r.fail(start, "\"start\" must be a date and time like 2026-12-12T08:00:00");
    }
    toml::date date;
    // A bare date keeps this zeroed time, so the scenario starts at midnight of that day.
    toml::time time{};
    if (start.is_date()) {
        date = start.as_date()->get();
    } else {
        // The phone's clock is local time and knows no zone: an offset
        // would be silently dropped, so it is refused instead.
        if (start.as_date_time()->get().offset) {
            r.fail(start, "\"start\" has a time zone offset; the phone's clock is local time, write it without one "
                          "like 2026-12-12T08:00:00");
        }
        date = start.as_date_time()->get().date;
        time = start.as_date_time()->get().time;
    }
    const std::chrono::year_month_day ymd{std::chrono::year(date.year), std::chrono::month(date.month),
                                          std::chrono::day(date.day)};
    // Rejects a day the month does not have before it can become a sys_days.
    if (!ymd.ok()) r.fail(start, "\"start\" is not a real date");
    scenario.start = std::chrono::sys_days(ymd) + std::chrono::hours(time.hour) + std::chrono::minutes(time.minute) +
                     std::chrono::seconds(time.second);
}

void ReadDuration(const Reader &r, const toml::node &duration, Scenario &scenario) {
    // A time of day is measured from scenario.start, which is why "start" is read before
    // "duration".
    scenario.duration = SpanOrTime(r, duration, scenario.start, "\"duration\"");
}

// The screen's size in pixels, "WIDTHxHEIGHT".
void ReadScreen(const Reader &r, const toml::node &screen, Scenario &scenario) {
    const std::string text = r.string(screen, "\"screen\"");
    int width = 0, height = 0;
    const size_t cross = text.find('x');
    bool well_formed = cross != std::string::npos;
    if (well_formed) {
        const char *middle = text.data() + cross, *end = text.data() + text.size();
        const auto w = std::from_chars(text.data(), middle, width);
        const auto h = std::from_chars(middle + 1, end, height);
        // Each number must end exactly at the 'x' and at the end of the text. Only the first 'x'
        // splits: "132x176" gives 132 and 176, while " 132x176" or "132x176px" is not well formed.
        well_formed = w.ec == std::errc{} && w.ptr == middle && h.ec == std::errc{} && h.ptr == end;
    }
    if (!well_formed) {
        r.fail(screen, fmt::format("\"screen\" \"{}\" is not a size like \"132x176\" or \"240x320\"", text));
    }
    // A side written with a minus sign parses as a negative number and fails here.
    if (width < kSmallestScreen || height < kSmallestScreen || width > kLargestScreen || height > kLargestScreen) {
        r.fail(screen, fmt::format("\"screen\" {}x{}: each side must lie in {}..{} pixels", width, height,
                                   kSmallestScreen, kLargestScreen));
    }
    scenario.screen_width = width;
    scenario.screen_height = height;
}

// One drive as "drives" gives it: a folder, false for no drive, or a table
// of its folder, mode and free space.
void ReadDrive(const Reader &r, const std::string &name, const toml::node &value, const fs::path &base,
               DriveConfig &drive) {
    // A string is a folder relative to the scenario's folder, and false removes the drive.
    // Anything else, true included, must be a table.
    if (value.is_string()) {
        drive.folder = base / value.as_string()->get();
    } else if (value.is_boolean() && !value.as_boolean()->get()) {
        drive.mode = DriveConfig::Mode::kAbsent;
    } else {
        const toml::table &t = r.table(value, fmt::format("drive \"{}\"", name));
        r.only_keys(t, {"folder", "mode", "free"}, fmt::format("drive \"{}\"", name));
        // Keys the table leaves out keep the defaults ParseScenario set: writable, no folder, 8
        // MiB free.
        if (const toml::node *folder = t.get("folder")) drive.folder = base / r.string(*folder, "\"folder\"");
        if (const toml::node *mode = t.get("mode")) {
            const std::string m = r.choice(*mode, "drive mode", {"absent", "read-only", "writable"});
            drive.mode = m == "absent"      ? DriveConfig::Mode::kAbsent
                         : m == "read-only" ? DriveConfig::Mode::kReadOnly
                                            : DriveConfig::Mode::kWritable;
        }
        if (const toml::node *free = t.get("free")) drive.free_bytes = r.integer(*free, "\"free\"", 0, INT64_MAX);
    }
    std::error_code ec;
    // Any folder given must exist and hold only files and folders, even for a drive whose mode is
    // absent.
    if (!drive.folder.empty() && !fs::is_directory(drive.folder, ec)) {
        r.fail(value, fmt::format("drive \"{}\": no folder {}", name, drive.folder.string()));
    }
    if (!drive.folder.empty()) {
        if (const auto fault = UncopyableEntry(drive.folder)) r.fail(value, fmt::format("drive \"{}\": {}", name, *fault));
    }
}

void ReadDrives(const Reader &r, const toml::node &drives, Scenario &scenario) {
    for (auto &&[key, value] : r.table(drives, "\"drives\"")) {
        const std::string name(key.str());
        // Each entry fills in the default DriveConfig that ParseScenario already set for its
        // number.
        if (name != "0" && name != "4") r.fail(value, fmt::format("the phone has drives \"0\" and \"4\", not \"{}\"", name));
        ReadDrive(r, name, value, scenario.file.parent_path(), scenario.drives[name[0] - '0']);
    }
}

void ReadInstalls(const Reader &r, const toml::node &installs, Scenario &scenario) {
    if (!installs.is_array_of_tables()) r.fail(installs, "\"install\" must be a list of [[install]] tables");
    for (const toml::node &node : *installs.as_array()) {
        // ReadInstall checks the target drive against scenario.drives, which "drives" has already
        // filled in.
        scenario.installs.push_back(ReadInstall(r, *node.as_table(), scenario.file.parent_path(), scenario.drives));
    }
}

void ReadModules(const Reader &r, const toml::node &modules, Scenario &scenario) {
    if (!modules.is_array()) r.fail(modules, "\"modules\" must be a list of module names or ELF files");
    std::error_code ec;
    for (const toml::node &entry : *modules.as_array()) {
        const std::string name = r.string(entry, "a module");
        fs::path path;
        // An entry ending in ".elf" or holding a forward slash is a file relative to the
        // scenario's folder. Any other entry is a module name looked up with FindModule.
        if (name.ends_with(".elf") || name.find('/') != std::string::npos) {
            path = scenario.file.parent_path() / name;
            if (!fs::is_regular_file(path, ec)) r.fail(entry, fmt::format("module file {} does not exist", path.string()));
        } else if (const auto found = FindModule(name)) {
            path = *found;
        } else {
            r.fail(entry, UnknownModule(name));
        }
        scenario.modules.push_back(path);
    }
}

void ReadInject(const Reader &r, const toml::node &inject, Scenario &scenario) {
    const toml::table &t = r.table(inject, "\"inject\"");
    r.only_keys(t, {"failing_allocation_sizes", "short_writes"}, "\"inject\"");
    if (const toml::node *sizes = t.get("failing_allocation_sizes")) {
        if (!sizes->is_array()) r.fail(*sizes, "\"failing_allocation_sizes\" must be a list of sizes");
        for (const toml::node &size : *sizes->as_array()) {
            // Each size must lie in 1..UINT32_MAX.
            scenario.failing_allocation_sizes.push_back(
                static_cast<uint32_t>(r.integer(size, "an allocation size", 1, UINT32_MAX)));
        }
    }
    if (const toml::node *writes = t.get("short_writes")) {
        if (!writes->is_array()) r.fail(*writes, "\"short_writes\" must be a list of tables");
        for (const toml::node &write : *writes->as_array()) {
            const toml::table &w = r.table(write, "a short write");
            r.only_keys(w, {"path", "bytes"}, "a short write");
            // Each short write needs both keys: a path string and a byte count in 0..UINT32_MAX.
            scenario.write_limits.emplace_back(r.string(r.require(w, "path", "a short write"), "\"path\""),
                                               static_cast<uint32_t>(r.integer(r.require(w, "bytes", "a short write"),
                                                                               "\"bytes\"", 0, UINT32_MAX)));
        }
    }
}

// The scenario's keys, read in this order: each reader may rely on what
// the ones above it read (the timeline on the start, the duration and the
// modules; the installs on the drives), and a scenario with several faults
// is refused for the first of them. An unknown key is matched against them
// in another order, each key's "listed" place: a slip as near to one key as
// to another ("modrilves", "injectall") gets the one listed first.
struct ScenarioKey {
    std::string_view name;
    // A required key that is missing fails through r.require; a missing optional key is skipped.
    bool required;
    // Across kScenarioKeys the listed places run 0..8, each used once.
    size_t listed;
    // Called only when the key is present, with the Scenario as the earlier readers left it.
    void (*read)(const Reader &, const toml::node &, Scenario &);
};

constexpr ScenarioKey kScenarioKeys[] = {
    {"start", true, 0, ReadStart},
    {"duration", true, 1, ReadDuration},
    {"screen", false, 6, ReadScreen},
    {"drives", false, 3, ReadDrives},
    {"install", false, 7, ReadInstalls},
    {"modules", true, 2, ReadModules},
    {"inject", false, 5, ReadInject},
    {"timeline", false, 4, ReadTimeline},
    {"expect", false, 8, ReadExpectations},
};

}  // namespace

Scenario ParseScenario(std::string_view text, const fs::path &file) {
    Reader r(file);
    toml::table root;
    try {
        root = toml::parse(text, file.string());
    } catch (const toml::parse_error &error) {
        throw InputError(fmt::format("{}:{}: {}", file.string(), error.source().begin.line, error.description()));
    }
    std::vector<std::string_view> listed(std::size(kScenarioKeys));
    // Puts each name at its listed place, so only_keys gets start, duration, modules, drives,
    // timeline, inject, screen, install, expect.
    for (const ScenarioKey &key : kScenarioKeys) listed.at(key.listed) = key.name;
    r.only_keys(root, listed, "the scenario");

    Scenario scenario;
    scenario.file = file;
    scenario.text = text;
    // Every drive the phone has is writable and empty unless the scenario
    // says otherwise.
    for (int number : {0, 4}) scenario.drives[number] = {DriveConfig::Mode::kWritable, {}, 8 * 1024 * 1024};
    for (const ScenarioKey &key : kScenarioKeys) {
        // For a required key, r.require fails when it is missing, so node is null only for an
        // optional key the scenario leaves out.
        const toml::node *node = key.required ? &r.require(root, key.name, "the scenario") : root.get(key.name);
        if (node) key.read(r, *node, scenario);
    }
    // The warnings the Reader gathered from every reader above go with the scenario.
    scenario.warnings = r.take_warnings();
    return scenario;
}

void ReadScenarioFiles(CommandFiles &files, const Scenario &scenario, bool update_golden) {
    files.read(scenario.file, "the scenario file");
    for (const auto &module : scenario.modules) files.read(module, "a module the scenario loads");
    for (const auto &[number, drive] : scenario.drives) {
        // Folders of absent drives are skipped here, though ReadDrive still checked them.
        if (drive.mode != DriveConfig::Mode::kAbsent && !drive.folder.empty()) {
            files.read(drive.folder, fmt::format("drive \"{}\" folder", number));
        }
    }
    for (const Install &install : scenario.installs) files.read(install.from, "what the scenario installs");
    for (const TimelineEntry &entry : scenario.timeline) {
        if (!entry.reads.empty()) files.read(entry.reads, "a file the timeline writes onto a drive");
    }
    for (const Expectation &e : scenario.expectations) {
        if (!e.contents.empty()) files.read(e.contents, "a file an expectation compares with");
        if (e.what != Expectation::What::kScreen) continue;
        // With update_golden, each screen expectation's golden picture is a file the run writes.
        // Otherwise it is one more file the run reads.
        if (update_golden) {
            files.write(e.golden, fmt::format("the golden picture of {}:{}", scenario.file.string(), e.line));
        } else {
            files.read(e.golden, "a golden picture");
        }
    }
}

}  // namespace phone
