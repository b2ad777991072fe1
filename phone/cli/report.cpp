/*
 * Gathers a run's trace into per-lane series, processor-load samples and per-module counts and
 * settings, then writes them as JSON into the report page. RunRecord is driven in order: it is
 * built with the run's length, begin records the devices' starting state, add takes each trace
 * event, read_settings and count_hour sample the modules, and finish closes the last hour and load
 * step. Events in one time bucket merge into one mark, so memory follows the bucket count, not the
 * event count. WriteReport serialises the record with ReportJson and puts it and the title into
 * kReportPage.
 */
#include "report.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "host_file.h"
#include "report_page.h"
#include "settings.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// The lanes' series, in the order the page and the chart show them.
struct SeriesKind {
    const char *id;
    const char *kind;
    // A level merges by keeping its last value and its range; any other series keeps its first
    // event's value and text (see put).
    bool level;
};
// Each entry becomes one Series in the constructor, in this order, so every id that begin and add
// name must appear here; both light series take their events from the one light kind.
constexpr std::array kSeries = {
    SeriesKind{"battery", "battery", true},       SeriesKind{"charger", "charger", true},
    SeriesKind{"temperature", "temperature", true}, SeriesKind{"cpu", "cpu", true},
    SeriesKind{"music", "music", true},           SeriesKind{"keypad", "keypad", true},
    SeriesKind{"call", "call", true},             SeriesKind{"window", "window", true},
    SeriesKind{"display-light", "light", true},   SeriesKind{"keypad-light", "light", true},
    SeriesKind{"vibration", "vibration", true},   SeriesKind{"prompt", "sound", false},
    SeriesKind{"notice", "notice", false},        SeriesKind{"message", "message", false},
    SeriesKind{"fault", "fault", false},          SeriesKind{"screenshot", "screenshot", false},
};

// Sornevak's cold-battery items, by their labels.
constexpr const char *kColdWarningLabel = "Сообщать о низкой темп. аккум-ра";
// The items are matched by their exact label text, so a block whose labels differ leaves the
// threshold unset.
constexpr const char *kColdThresholdLabel = "при значении менее, °C";

// Renders one item by its kind: a position as its two values cast to signed 32-bit numbers; a
// choice as its label, or as the bare index when it is past the list, so index 3 with two choices
// shows "3".
std::string ShownValue(const SettingsBlock &block, const SettingsItem &item) {
    switch (item.kind) {
        case ItemKind::kUnsigned: return std::to_string(block.value(item));
        case ItemKind::kText: return block.text(item);
        case ItemKind::kPosition:
            return fmt::format("{}, {}", static_cast<int32_t>(block.value(item, 0)), static_cast<int32_t>(block.value(item, 1)));
        case ItemKind::kChoice: {
            const uint32_t index = block.value(item);
            return index < item.choices.size() ? item.choices[index] : std::to_string(index);
        }
    }
    return {};
}

// Keeps what follows the last slash or backslash, so "a\b/c.wav" gives "c.wav"; a path with
// neither is returned whole.
std::string FileName(std::string_view guest_path) {
    const size_t slash = guest_path.find_last_of("\\/");
    return std::string(slash == std::string_view::npos ? guest_path : guest_path.substr(slash + 1));
}

}  // namespace

// bucket_ is the run divided by kBuckets, rounded up and at least one tick: 250,000 ticks give
// buckets of 3. The load step is the run in whole seconds divided by kLoadSteps, rounded up to
// whole seconds: 86,400 seconds give 2-second steps.
RunRecord::RunRecord(uint64_t duration, const Clock &clock)
    : duration_(duration), bucket_(std::max<uint64_t>(1, (duration + kBuckets - 1) / kBuckets)), clock_(clock) {
    for (const SeriesKind &kind : kSeries) series_.push_back({kind.id, kind.kind, kind.level, {}});
    const uint64_t seconds = (duration + kTicksPerSecond - 1) / kTicksPerSecond;
    load_.step = kTicksPerSecond * std::max<uint64_t>(1, (seconds + kLoadSteps - 1) / kLoadSteps);
}

// Precondition: id is one of kSeries' ids, as every caller here passes; the search result is
// dereferenced unchecked.
Series &RunRecord::series(std::string_view id) {
    return *std::find_if(series_.begin(), series_.end(), [&](const Series &s) { return s.id == id; });
}

const Series *RunRecord::find(std::string_view id) const {
    const auto it = std::find_if(series_.begin(), series_.end(), [&](const Series &s) { return s.id == id; });
    return it == series_.end() ? nullptr : &*it;
}

// Starts a new mark when the series is empty or tick falls in a later bucket than the last mark,
// and merges otherwise. With bucket_ 10, a level set to 50 at tick 3 and to 40 at tick 7 gives one
// mark: tick 3, count 2, value 40, low 40, high 50. A mark series only counts the later events.
void RunRecord::put(Series &series, uint64_t tick, int64_t value, std::string text, bool initial) {
    std::vector<Mark> &marks = series.marks;
    if (marks.empty() || marks.back().tick / bucket_ != tick / bucket_) {
        marks.push_back({tick, initial ? 0u : 1u, value, value, value, std::move(text)});
        return;
    }
    Mark &mark = marks.back();
    if (mark.count == 0) mark.tick = tick;  // the starting state gives way to the first event
    ++mark.count;
    if (!series.level) return;  // a merged mark keeps its first event's place and words
    mark.value = value;
    mark.low = std::min(mark.low, value);
    mark.high = std::max(mark.high, value);
    mark.text = std::move(text);
}

// Must run before add: each level gets an initial mark at tick 0 (count 0) so the chart has a
// value before the first event. The keypad lane stores locked, the inverse of keypad_unlocked, and
// the window lane starts closed; the CPU values also seed the fixed load that sample_load uses.
void RunRecord::begin(Phone &phone) {
    Devices &devices = phone.devices();
    put(series("battery"), 0, devices.charge_level(), {}, true);
    put(series("charger"), 0, devices.charger(), {}, true);
    put(series("temperature"), 0, devices.sensor_reading() - 2715, {}, true);
    put(series("music"), 0, devices.music(), {}, true);
    put(series("keypad"), 0, !devices.keypad_unlocked(), {}, true);
    put(series("call"), 0, devices.busy(), {}, true);
    put(series("window"), 0, 0, {}, true);
    put(series("display-light"), 0, devices.display_light(), {}, true);
    put(series("keypad-light"), 0, devices.keypad_light(), {}, true);
    put(series("vibration"), 0, devices.vibration(), {}, true);
    fixed_load_ = devices.cpu_load();
    fixed_clock_ = devices.cpu_clock();
    put(series("cpu"), 0, fixed_load_, {}, true);
}

// end_ follows the latest tick seen. Kinds not listed here, and light events for any other unit,
// are dropped.
void RunRecord::add(const Event &event) {
    const uint64_t tick = event.tick;
    end_ = std::max(end_, tick);
    const std::string &kind = event.kind;
    if (kind == "battery") put(series("battery"), tick, event.number("level"), {});
    else if (kind == "charger") put(series("charger"), tick, event.number("state"), event.string("name"));
    else if (kind == "temperature") put(series("temperature"), tick, event.number("tenths"), {});
    else if (kind == "music") put(series("music"), tick, event.number("playing"), {});
    else if (kind == "keypad") put(series("keypad"), tick, event.number("locked"), {});
    else if (kind == "call") put(series("call"), tick, event.number("busy"), {});
    else if (kind == "window") put(series("window"), tick, event.number("open"), event.string("title"));
    else if (kind == "vibration") put(series("vibration"), tick, event.number("power"), {});
    else if (kind == "light") {
        const std::string unit = event.string("unit");
        if (unit == "display" || unit == "keypad") put(series(unit + "-light"), tick, event.number("level"), {});
    } else if (kind == "sound") {
        const std::string file = FileName(event.string("path"));
        const bool ok = event.number("ok") != 0;
        // A played prompt stores track_ms as its value; a failed one stores -1 and puts the reason
        // into its text.
        put(series("prompt"), tick, ok ? event.number("track_ms") : -1,
            ok ? file : fmt::format("{} failed: {}", file, event.string("reason")));
    } else if (kind == "notice") put(series("notice"), tick, 0, event.string("notice"));
    else if (kind == "message") put(series("message"), tick, event.number("code"), event.text);
    else if (kind == "fault") put(series("fault"), tick, 0, fmt::format("{}: {}", event.module, event.text));
    else if (kind == "screenshot") put(series("screenshot"), tick, 0, event.string("file"));
    else if (kind == "cpu") {
        // The seconds up to this tick are sampled with the old setting before the new one takes
        // effect; the other order would credit the new load to earlier seconds.
        sample_load(tick);
        put(series("cpu"), tick, event.number("load"), event.string("pattern"));
        // A walk starts over from this tick with the event's seed and mean; any other pattern ends
        // a running walk and fixes load and clock at the event's values.
        if (event.string("pattern") == "walk") {
            walk_.emplace(static_cast<uint64_t>(event.number("seed")), static_cast<int>(event.number("mean")));
            walk_start_ = tick;
        } else {
            walk_.reset();
            fixed_load_ = static_cast<int>(event.number("load"));
            fixed_clock_ = static_cast<int>(event.number("clock"));
        }
    }
}

// The load is worked out from the trace as the phone works it out: a walk
// from its seed and mean, one step a second from its first tick; a set load
// until the next event. Each sample averages the seconds in its step.
void RunRecord::sample_load(uint64_t until) {
    until = std::min(until, duration_);
    while (sampled_ < until) {
        // The end of the load step that holds sampled_, or the run's end if sooner: with 2-second
        // steps and sampled_ at 3 seconds it is 4 seconds.
        const uint64_t bucket_end = std::min(sampled_ - sampled_ % load_.step + load_.step, duration_);
        const uint64_t stop = std::min(bucket_end, until);
        const size_t index = sampled_ / load_.step;
        // Entering a new step grows both vectors and clears the sums; a step left part-done by an
        // earlier call keeps its sums, so its average covers all of its seconds.
        if (load_.load.size() <= index) {
            load_.load.resize(index + 1);
            load_.clock.resize(index + 1);
            sums_ = {};
        }
        // One sample for each second touched: sampled_ jumps to the next whole second, possibly
        // past stop, so the second an event falls in is counted once, with the setting from before
        // that event.
        for (; sampled_ < stop; sampled_ += kTicksPerSecond - sampled_ % kTicksPerSecond) {
            int load = fixed_load_, clock = fixed_clock_;
            if (walk_) {
                const LoadWalk::Step step = walk_->at((sampled_ - walk_start_) / kTicksPerSecond);
                load = step.load;
                clock = step.clock;
            }
            sums_.add(load, clock);
        }
        // Written after every pass, so the vectors also hold the average of a step that is still
        // being filled.
        load_.load[index] = sums_.load();
        load_.clock[index] = sums_.clock();
    }
}

uint16_t RunRecord::LoadSums::clock() const {
    // Most seconds win; a tie goes to the faster clock.
    int best = 0, seconds = -1;
    // The map runs from the lowest clock up, and >= lets a later entry take a tie: {52: 3, 104: 3}
    // gives 104. With no seconds it gives 0.
    for (const auto &[mhz, count] : clocks) {
        if (count >= seconds) best = mhz, seconds = count;
    }
    return static_cast<uint16_t>(best);
}

// Copies each module's configuration block from guest memory at image base plus config offset,
// skipping modules without one and released ones, and stores every item as a label and its shown
// text. The record is created before parsing, so a block that fails to parse still appears, as one
// "(unreadable)" row.
void RunRecord::read_settings(Phone &phone) {
    for (const auto &module : phone.modules()) {
        if (module->elf.config_size == 0 || module->released) continue;
        std::vector<uint8_t> bytes(module->elf.config_size);
        phone.memory().read(module->image.base + module->elf.config_offset, bytes.data(), module->elf.config_size);
        ModuleRecord &record = this->module(module->name);
        try {
            const SettingsBlock block = SettingsBlock::Parse(std::move(bytes), module->name);
            for (const SettingsItem &item : block.items()) record.settings.emplace_back(item.label, ShownValue(block, item));
            if (module->name == "Sornevak") {
                const SettingsItem *warns = block.find(kColdWarningLabel);
                const SettingsItem *threshold = block.find(kColdThresholdLabel);
                // The threshold counts only while the warning item is nonzero; otherwise it stays
                // empty and the JSON carries null.
                if (warns && threshold && block.value(*warns)) cold_threshold_ = static_cast<int>(block.value(*threshold));
            }
        } catch (const SettingsError &error) {
            // A block the module broke itself is shown as the fault it is.
            record.settings.emplace_back("(unreadable)", error.what());
        }
    }
}

// Linear search by name, adding an empty record on first use; the returned reference points into
// modules_ and is only valid until the next record is added.
ModuleRecord &RunRecord::module(const std::string &name) {
    for (ModuleRecord &record : modules_) {
        if (record.name == name) return record;
    }
    return modules_.emplace_back(ModuleRecord{name, {}, {}, 0, 0, {}});
}

// Stores each module's growth since the last call under this hour's index: totals of 1,000 and
// then 1,600 instructions give the second hour 600. Resizing to hour + 1 gives a module first seen
// later zeros for the hours before it.
void RunRecord::count_hour(Phone &phone) {
    const size_t hour = hours_counted_++;
    for (const auto &module : phone.modules()) {
        ModuleRecord &record = this->module(module->name);
        const uint64_t instructions = phone.instructions(*module);
        record.instructions.resize(hour + 1);
        record.callbacks.resize(hour + 1);
        record.instructions[hour] += instructions - record.instructions_total;
        record.callbacks[hour] += module->callbacks - record.callbacks_total;
        record.instructions_total = instructions;
        record.callbacks_total = module->callbacks;
    }
}

void RunRecord::finish(Phone &phone, std::string summary) {
    end_ = std::max(end_, phone.now());
    // Counts a last, partial hour when the run went past the hours already counted, or when none
    // were: a run ending at 2.5 hours after two hourly calls gets a third entry.
    if (phone.now() > hours_counted_ * kHour || hours_counted_ == 0) count_hour(phone);
    sample_load(end_);
    summary_ = std::move(summary);
}

namespace {

std::string Quoted(std::string_view text) { return '"' + JsonEscape(text) + '"'; }

std::string HtmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

template <typename T>
std::string Numbers(const std::vector<T> &values) {
    std::string out = "[";
    // Comma-separated JSON array: values 3 and 5 give "[3,5]".
    for (size_t i = 0; i < values.size(); ++i) out += fmt::format("{}{}", i ? "," : "", values[i]);
    return out + "]";
}

// The run as the page's script reads it. Marks are arrays, to keep a long
// run's page small: [tick, count, value, low, high] and the text if any.
std::string ReportJson(const RunRecord &record, const fs::path &scenario_file, const std::string &scenario_text) {
    std::string json = "{";
    json += fmt::format("\"title\":{},\"scenarioFile\":{},\"scenario\":{},", Quoted(scenario_file.stem().string()),
                        Quoted(scenario_file.filename().string()), Quoted(scenario_text));
    // Every tick in the marks and the load counts from the clock's time at tick 0, given here as a
    // count since its epoch.
    json += fmt::format("\"startMs\":{},\"ticksPerSecond\":{},\"duration\":{},\"end\":{},\"bucket\":{},",
                        record.clock().at(0).time_since_epoch().count(), kTicksPerSecond, record.duration(),
                        record.end(), record.bucket());
    json += "\"series\":{";
    for (size_t k = 0; k < record.series().size(); ++k) {
        const Series &series = record.series()[k];
        json += fmt::format("{}{}:{{\"kind\":{},\"level\":{},\"marks\":[", k ? "," : "", Quoted(series.id),
                            Quoted(series.kind), series.level);
        for (size_t i = 0; i < series.marks.size(); ++i) {
            const Mark &m = series.marks[i];
            // One mark, e.g. [120,2,40,40,50], with the quoted text appended only when it is not
            // empty.
            json += fmt::format("{}[{},{},{},{},{}", i ? "," : "", m.tick, m.count, m.value, m.low, m.high);
            json += m.text.empty() ? "]" : "," + Quoted(m.text) + "]";
        }
        json += "]}";
    }
    json += "},";
    // The clock changes seldom: only its changes are listed, [step, MHz].
    const LoadSeries &load = record.load();
    std::string clocks;
    for (size_t i = 0; i < load.clock.size(); ++i) {
        // Only the changes are kept: clocks 52, 52, 104 over three steps become [0,52],[2,104].
        if (i == 0 || load.clock[i] != load.clock[i - 1]) clocks += fmt::format("{}[{},{}]", clocks.empty() ? "" : ",", i, load.clock[i]);
    }
    json += fmt::format("\"load\":{{\"step\":{},\"values\":{},\"clocks\":[{}]}},", load.step, Numbers(load.load), clocks);
    json += fmt::format("\"coldThreshold\":{},", record.cold_threshold() ? std::to_string(*record.cold_threshold()) : "null");
    json += "\"modules\":[";
    for (size_t k = 0; k < record.modules().size(); ++k) {
        const ModuleRecord &module = record.modules()[k];
        json += fmt::format("{}{{\"name\":{},\"instructions\":{},\"callbacks\":{},\"settings\":[", k ? "," : "",
                            Quoted(module.name), Numbers(module.instructions), Numbers(module.callbacks));
        for (size_t i = 0; i < module.settings.size(); ++i) {
            json += fmt::format("{}[{},{}]", i ? "," : "", Quoted(module.settings[i].first), Quoted(module.settings[i].second));
        }
        json += "]}";
    }
    json += fmt::format("],\"summary\":{}}}", Quoted(record.summary()));
    // Inside a script element "</" would end it early.
    for (size_t at = json.find("</"); at != std::string::npos; at = json.find("</", at + 3)) json.replace(at, 2, "<\\/");
    return json;
}

// Replaces the first occurrence only. If place is absent, find gives npos and std::string::replace
// throws std::out_of_range.
void Replace(std::string &page, std::string_view place, const std::string &with) {
    const size_t at = page.find(place);
    page.replace(at, place.size(), with);
}

}  // namespace

void WriteReport(const RunRecord &record, const fs::path &scenario_file, const fs::path &out) {
    std::string scenario_text;
    // When the scenario cannot be read, the error's message is shown in its place, so the report
    // is still written.
    try {
        const std::vector<uint8_t> bytes = ReadHostFile(scenario_file, 1 << 20);
        scenario_text.assign(bytes.begin(), bytes.end());
    } catch (const HostFileError &error) {
        scenario_text = error.what();
    }
    std::string page = kReportPage;
    Replace(page, "@TITLE@", HtmlEscape(scenario_file.stem().string()));
    Replace(page, "@DATA@", ReportJson(record, scenario_file, scenario_text));
    const fs::path file = out / "report.html";
    // Binary mode writes the page's bytes unchanged; a failed write is caught at the flush and
    // reported with the file's path.
    std::ofstream stream(file, std::ios::binary);
    stream << page;
    if (!stream.flush()) throw std::runtime_error(file.string() + ": cannot be written");
}

}  // namespace phone
