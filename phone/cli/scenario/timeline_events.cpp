#include "scenario/timeline_events.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "controls.h"
#include "loader.h"
#include "scenario/timeline_effects.h"
#include "settings.h"
#include "text.h"
#include "trace_kinds.h"

namespace phone {

namespace fs = std::filesystem;

namespace {


// One timeline event kind: the keys it takes besides "at" and "event", and
// how it changes the phone.
struct EventKind {
    std::string_view name;
    std::vector<std::string_view> keys;
    std::function<std::function<void(Phone &)>(const Reader &, const toml::table &, const Scenario &)> parse;
};

// The longest screenshot name, ".png" included.
constexpr size_t kLongestScreenshotName = 64;

// Letters, digits, '-', '_' and '.': a name every file system takes as it is
// and the timeline shows as it is, with no separator, NUL or control byte.
bool PlainFileName(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// A screenshot's file name: the one given, as a plain file name in the
// screenshots folder, ".png" added when missing. The name is not repeated in
// the error: it may hold the very bytes that make it wrong.
std::string ScreenshotName(const Reader &r, const toml::node &node) {
    std::string name = r.string(node, "\"name\"");
    if (!name.ends_with(".png")) name += ".png";
    if (name == ".png" || !PlainFileName(name) || name.starts_with(".") || name.size() > kLongestScreenshotName) {
        r.fail(node, fmt::format("a screenshot name must be a plain file name: at most {} letters, digits, '-', '_' "
                                 "and '.' (\".png\" included), not starting with '.'",
                                 kLongestScreenshotName));
    }
    if (name == kEndScreenshotName) {
        r.fail(node, fmt::format("screenshot name \"{}\" is the one the run takes at its end", name));
    }
    return name;
}

// The battery's events. A level is a step, or with "to" and "over" a ramp
// one per cent at a time; the charger is named or given by its state.
std::function<void(Phone &)> ParseBattery(const Reader &r, const toml::table &t, const Scenario &) {
    const auto level = static_cast<uint16_t>(r.integer(r.require(t, "level", "a battery event"), "\"level\"", 0, 100));
    const toml::node *to = t.get("to");
    const toml::node *over = t.get("over");
    if (!to && !over) return [level](Phone &phone) { Controls(phone).set_charge_level(level); };
    if (!to || !over) r.fail(to ? *to : *over, "a battery ramp needs both \"to\" and \"over\"");
    const auto target = static_cast<uint16_t>(r.integer(*to, "\"to\"", 0, 100));
    std::optional<uint64_t> ticks;
    if (over->is_string()) ticks = ParseSpan(over->as_string()->get());
    if (over->is_integer()) {
        ticks = static_cast<uint64_t>(r.integer(*over, "\"over\"", 0, static_cast<int64_t>(kLongestSpan)));
    }
    if (!ticks) {
        r.fail(*over, "\"over\" must be a time span like \"2h\" or \"90m\", or a number of ticks, of at most 366 days");
    }
    return [level, target, ticks = *ticks](Phone &phone) {
        Controls(phone).set_charge_level(level);
        Controls(phone).ramp_charge_level(target, ticks);
    };
}

std::function<void(Phone &)> ParseCharger(const Reader &r, const toml::table &t, const Scenario &) {
    const toml::node &node = r.require(t, "state", "a charger event");
    uint16_t state = 0;
    if (node.is_integer()) {
        state = static_cast<uint16_t>(r.integer(node, "\"state\"", 0, 0xFFFF));
    } else {
        std::vector<std::string> names;
        for (const ChargerInfo &info : ChargerStates()) names.emplace_back(info.name);
        state = *ChargerState(r.choice(node, "charger state", names));
    }
    return [state](Phone &phone) { Controls(phone).set_charger(state); };
}

std::function<void(Phone &)> ParseTemperature(const Reader &r, const toml::table &t, const Scenario &) {
    const toml::node &node = r.require(t, "celsius", "a temperature event");
    if (!node.is_number()) r.fail(node, "\"celsius\" must be a number");
    const double celsius = *node.value<double>();
    if (!(celsius >= -100.0 && celsius <= 150.0)) {
        r.fail(node, fmt::format("\"celsius\" must lie in -100..150, not {}", celsius));
    }
    const int tenths = static_cast<int>(std::lround(celsius * 10.0));
    return [tenths](Phone &phone) { Controls(phone).set_temperature_tenths(tenths); };
}

std::function<void(Phone &)> ParseCall(const Reader &r, const toml::table &t, const Scenario &) {
    const bool busy = r.boolean(r.require(t, "busy", "a call event"), "\"busy\"");
    return [busy](Phone &phone) { Controls(phone).set_call(busy); };
}

// Another window over the idle screen: "open" true with its "title", or
// false to close the topmost one.
std::function<void(Phone &)> ParseWindow(const Reader &r, const toml::table &t, const Scenario &) {
    const bool open = r.boolean(r.require(t, "open", "a window event"), "\"open\"");
    if (!open) {
        if (const toml::node *title = t.get("title")) r.fail(*title, "a window that closes takes no \"title\"");
        return [](Phone &phone) { Controls(phone).close_window(); };
    }
    const std::string title = r.string(r.require(t, "title", "a window that opens"), "\"title\"");
    return [title](Phone &phone) { Controls(phone).open_window(title); };
}

// A message for the idle screen from outside the modules, as the settings
// editor sends its reconfigure message.
std::function<void(Phone &)> ParseMessage(const Reader &r, const toml::table &t, const Scenario &) {
    const auto code = static_cast<uint32_t>(r.integer(r.require(t, "code", "a message event"), "\"code\"", 0, UINT32_MAX));
    uint32_t parameter = 0;
    if (const toml::node *node = t.get("parameter")) parameter = static_cast<uint32_t>(r.integer(*node, "\"parameter\"", 0, UINT32_MAX));
    return [code, parameter](Phone &phone) { Controls(phone).send_idle(code, parameter); };
}

// The processor as the load meter and clock services report it: "load" in
// per cent and "clock" in MHz (the phone runs at 26, 52 or 104, but any
// clock may be set to try a module on one it does not expect); or a
// "pattern" the load follows by itself from then on, "walk", from a "seed"
// and about a "mean" load in per cent, until the next cpu event.
std::function<void(Phone &)> ParseCpu(const Reader &r, const toml::table &t, const Scenario &) {
    if (const toml::node *pattern = t.get("pattern")) {
        for (std::string_view key : {"load", "clock"}) {
            if (const toml::node *node = t.get(key)) {
                r.fail(*node, fmt::format("a cpu event with a \"pattern\" takes no \"{}\": the pattern sets it", key));
            }
        }
        r.choice(*pattern, "cpu pattern", {"walk"});
        uint64_t seed = 1;
        if (const toml::node *node = t.get("seed")) seed = static_cast<uint64_t>(r.integer(*node, "\"seed\"", 0, INT64_MAX));
        int mean = 25;
        if (const toml::node *node = t.get("mean")) mean = static_cast<int>(r.integer(*node, "\"mean\"", 0, 100));
        return [seed, mean](Phone &phone) { Controls(phone).walk_cpu(seed, mean); };
    }
    for (std::string_view key : {"seed", "mean"}) {
        if (const toml::node *node = t.get(key)) r.fail(*node, fmt::format("\"{}\" belongs to a cpu \"pattern\"", key));
    }
    if (!t.get("load") && !t.get("clock")) r.fail(t, "a cpu event needs \"load\" and \"clock\", or a \"pattern\"");
    const int load = static_cast<int>(r.integer(r.require(t, "load", "a cpu event"), "\"load\"", 0, 100));
    const toml::node &clock_node = r.require(t, "clock", "a cpu event");
    const int clock = static_cast<int>(r.integer(clock_node, "\"clock\" in MHz", 1, 1000));
    return [load, clock](Phone &phone) { Controls(phone).set_cpu(load, clock); };
}

std::function<void(Phone &)> ParseKeypad(const Reader &r, const toml::table &t, const Scenario &) {
    const bool locked = r.boolean(r.require(t, "locked", "a keypad event"), "\"locked\"");
    return [locked](Phone &phone) { Controls(phone).set_keypad_unlocked(!locked); };
}

// A settings value as its item takes it: a number, a choice by its label
// or index, a text, or [x, y]. A number outside the item's bounds is
// written all the same, to try the module on it, with a warning.
SettingChange ReadSettingValue(const Reader &r, const std::string &module, const SettingsItem &item,
                               const toml::node &value) {
    const std::string what = fmt::format("\"{}\"", item.label);
    if (item.kind == ItemKind::kText) {
        const std::string text = r.string(value, what);
        if (const size_t bytes = Utf8ToCp1251(text).size(); bytes > item.max) {
            r.fail(value, fmt::format("{}: \"{}\" is {} bytes, more than its {}", what, text, bytes, item.max));
        }
        return [text](SettingsBlock &b, const SettingsItem &i) { b.set_text(i, text); };
    }
    if (item.kind == ItemKind::kPosition) {
        const toml::array *xy = value.as_array();
        if (!xy || xy->size() != 2) r.fail(value, fmt::format("{} must be a position [x, y]", what));
        const auto x = static_cast<uint32_t>(r.integer(*xy->get(0), what, INT32_MIN, INT32_MAX));
        const auto y = static_cast<uint32_t>(r.integer(*xy->get(1), what, INT32_MIN, INT32_MAX));
        return [x, y](SettingsBlock &b, const SettingsItem &i) {
            b.set_value(i, x, 0);
            b.set_value(i, y, 1);
        };
    }
    uint32_t number = 0;
    if (item.kind == ItemKind::kChoice && value.is_string()) {
        const std::string choice = r.string(value, what);
        const auto index = MatchChoice(item, choice);
        if (!index) r.fail(value, fmt::format("{}: {}", what, UnknownChoice(item, choice)));
        number = *index;
    } else {
        number = static_cast<uint32_t>(r.integer(value, what, 0, UINT32_MAX));
    }
    if (item.kind == ItemKind::kUnsigned && (number < item.min || number > item.max)) {
        r.warn(value, fmt::format("{} {} of {} lies outside its bounds {}..{}", what, number, module, item.min, item.max));
    }
    if (item.kind == ItemKind::kChoice && number >= item.max) {
        r.warn(value, fmt::format("{} {} of {} is none of its {} choices", what, number, module, item.max));
    }
    return [number](SettingsBlock &b, const SettingsItem &i) { b.set_value(i, number); };
}

// The module a settings event names, in any case: one the scenario loads,
// by name or by path, for a file one it does not load would never be read.
fs::path SettingsModule(const Reader &r, const toml::node &node, const Scenario &scenario) {
    const std::string name = r.string(node, "\"module\"");
    std::vector<std::string> loaded;
    for (const auto &path : scenario.modules) loaded.push_back(path.stem().string());
    if (const auto match = MatchName(name, loaded)) {
        return scenario.modules[std::find(loaded.begin(), loaded.end(), *match) - loaded.begin()];
    }
    if (FindModule(name)) {
        r.fail(node, fmt::format("settings: the scenario loads no module \"{}\" (it loads {})", name,
                                 loaded.empty() ? "none" : ListNames(loaded)));
    }
    std::vector<std::string> names = KnownModuleNames();
    names.insert(names.end(), loaded.begin(), loaded.end());
    const std::string suggestion = Suggestion(name, names);
    r.fail(node, fmt::format("settings: no module \"{}\"{}", name,
                             suggestion.empty() ? fmt::format(" (the scenario loads {})", loaded.empty() ? "none" : ListNames(loaded)) : suggestion));
}

// The settings block of the module's ELF file, as its defaults.
SettingsBlock ModuleSettings(const Reader &r, const toml::node &node, const fs::path &module) {
    try {
        return SettingsBlock::FromElf(ReadElf(module));
    } catch (const std::exception &error) {  // ElfError, SettingsError
        r.fail(node, fmt::format("settings: {}", error.what()));
    }
}

// A module's settings file edited during the run: "module", the "values" to
// change by item label, on "drive" 4 unless it says 0.
std::function<void(Phone &)> ParseSettings(const Reader &r, const toml::table &t, const Scenario &scenario) {
    const toml::node &module_node = r.require(t, "module", "a settings event");
    const fs::path module = SettingsModule(r, module_node, scenario);
    SettingsEdit edit;
    edit.module = module.stem().string();
    edit.defaults = ModuleSettings(r, module_node, module);
    if (const toml::node *node = t.get("drive")) {
        edit.drive = static_cast<int>(r.integer(*node, "\"drive\"", 0, 4));
        if (edit.drive != 0 && edit.drive != 4) r.fail(*node, "\"drive\" must be 0 or 4");
    }
    for (auto &&[key, value] : r.table(r.require(t, "values", "a settings event"), "\"values\"")) {
        const std::string label(key.str());
        const SettingsItem *item = MatchItem(edit.defaults, label);
        if (!item) r.fail(value, fmt::format("{} has {}", edit.module, UnknownItem(edit.defaults, label)));
        edit.values.emplace_back(item->label, ReadSettingValue(r, edit.module, *item, value));
    }
    if (edit.values.empty()) r.fail(t, "a settings event needs at least one value to change");
    return [edit](Phone &phone) { EditSettings(phone, edit); };
}

// A file on a drive changed from outside the modules: "path" on drive 0 or
// 4, and "action" "remove", or "write" with "from", a host file relative
// to the scenario.
std::function<void(Phone &)> ParseFile(const Reader &r, const toml::table &t, const Scenario &) {
    const toml::node &path_node = r.require(t, "path", "a file event");
    FileChange change{r.string(path_node, "\"path\""), {}};
    GuestPlace(r, path_node, change.path, "file");
    if (change.path.back() == '\\' || change.path.back() == '/') r.fail(path_node, "file: \"path\" must name a file");
    const toml::node &action = r.require(t, "action", "a file event");
    const bool write = r.choice(action, "file action", {"remove", "write"}) == "write";
    const toml::node *from = t.get("from");
    if (write != (from != nullptr)) {
        r.fail(from ? *from : t, write ? "a file event that writes needs \"from\", a file" : "only a file event that writes takes \"from\"");
    }
    if (from) {
        change.from = r.folder() / r.string(*from, "\"from\"");
        std::error_code ec;
        if (!fs::is_regular_file(change.from, ec)) r.fail(*from, fmt::format("file: no file {}", change.from.string()));
    }
    return [change](Phone &phone) { ChangeFile(phone, change); };
}

const std::vector<EventKind> &EventKinds() {
    static const std::vector<EventKind> kinds = {
        {"screenshot", {"name"},
         [](const Reader &r, const toml::table &t, const Scenario &) {
             std::string name;
             if (const toml::node *node = t.get("name")) name = ScreenshotName(r, *node);
             return std::function<void(Phone &)>([name](Phone &phone) { TakeScreenshot(phone, name); });
         }},
        {"music", {"playing"},
         [](const Reader &r, const toml::table &t, const Scenario &) {
             const bool playing = r.boolean(r.require(t, "playing", "a music event"), "\"playing\"");
             return std::function<void(Phone &)>([playing](Phone &phone) { Controls(phone).set_music(playing); });
         }},
        {"battery", {"level", "to", "over"}, ParseBattery},
        {"charger", {"state"}, ParseCharger},
        {"temperature", {"celsius"}, ParseTemperature},
        {"call", {"busy"}, ParseCall},
        {"window", {"open", "title"}, ParseWindow},
        {"close_idle", {},
         [](const Reader &, const toml::table &, const Scenario &) {
             return std::function<void(Phone &)>([](Phone &phone) { Controls(phone).close_idle(); });
         }},
        {"message", {"code", "parameter"}, ParseMessage},
        {"cpu", {"load", "clock", "pattern", "seed", "mean"}, ParseCpu},
        {"keypad", {"locked"}, ParseKeypad},
        {"settings", {"module", "values", "drive"}, ParseSettings},
        {"file", {"path", "action", "from"}, ParseFile},
    };
    return kinds;
}

}  // namespace

std::vector<std::string> EventKindNames() {
    std::vector<std::string> names;
    for (const auto &kind : EventKinds()) names.emplace_back(kind.name);
    return names;
}

TimelineEntry ReadTimelineEntry(const Reader &r, const toml::table &t, const Scenario &scenario) {
    const toml::node &event = r.require(t, "event", "a timeline entry");
    const std::string kind_name = r.choice(event, "event", EventKindNames());
    const auto &kinds = EventKinds();
    auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const EventKind &k) { return k.name == kind_name; });
    std::vector<std::string> keys = {"at", "event"};
    keys.insert(keys.end(), kind->keys.begin(), kind->keys.end());
    for (auto &&[key, value] : t) {
        if (std::find(keys.begin(), keys.end(), key.str()) == keys.end()) {
            r.fail(value, fmt::format("unknown key \"{}\" for a {} event{}", key.str(), kind_name,
                                      Suggestion(key.str(), keys)));
        }
    }
    const toml::node &when = r.require(t, "at", "a timeline entry");
    const uint64_t at = SpanOrTime(r, when, scenario.start, "\"at\"");
    if (at > scenario.duration) r.fail(t, "this event lies after the end of the scenario" + ReadAsSpan(when));
    TimelineEntry entry{at, kind_name, kind->parse(r, t, scenario), {}};
    // An event's "from" is a host file it reads (a file event's write).
    if (const toml::node *from = t.get("from")) entry.reads = r.folder() / r.string(*from, "\"from\"");
    return entry;
}

void ReadTimeline(const Reader &r, const toml::node &timeline, Scenario &scenario) {
    if (!timeline.is_array_of_tables()) r.fail(timeline, "\"timeline\" must be a list of [[timeline]] tables");
    for (const toml::node &node : *timeline.as_array()) {
        scenario.timeline.push_back(ReadTimelineEntry(r, *node.as_table(), scenario));
    }
    std::stable_sort(scenario.timeline.begin(), scenario.timeline.end(),
                     [](const TimelineEntry &a, const TimelineEntry &b) { return a.tick < b.tick; });
}

}  // namespace phone
