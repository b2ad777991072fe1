#include "report/report.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "report/report_page.h"
#include "text.h"
#include "trace_kinds.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// Sornevak's cold-battery items, by their labels.
constexpr const char *kColdWarningLabel = "Сообщать о низкой темп. аккум-ра";
constexpr const char *kColdThresholdLabel = "при значении менее, °C";

std::string FileName(std::string_view guest_path) {
    const size_t slash = guest_path.find_last_of("\\/");
    return std::string(slash == std::string_view::npos ? guest_path : guest_path.substr(slash + 1));
}

// A mark's value and words, as the lane's line in trace.def names them. A
// prompt is its place in the track (-1 when it failed to play) and its file;
// a fault is said with its module.
int64_t MarkValue(const LaneInfo &lane, const Event &event) {
    if (event.kind == "sound" && event.number("ok") == 0) return -1;
    return *lane.value ? event.number(lane.value) : 0;
}

std::string MarkWords(const LaneInfo &lane, const Event &event) {
    if (event.kind == "sound") {
        const std::string file = FileName(event.string("path"));
        return event.number("ok") ? file : fmt::format("{} failed: {}", file, event.string("reason"));
    }
    if (event.kind == "fault") {
        const std::string backtrace = event.string("backtrace");
        return fmt::format("{}: {}{}", event.module, event.text, backtrace.empty() ? "" : "; backtrace: " + backtrace);
    }
    const std::string_view words = lane.words;
    if (words == "text") return event.text;
    return words.empty() ? std::string() : event.string(words);
}

}  // namespace

uint64_t RunRecord::LoadStep(uint64_t duration) {
    const uint64_t seconds = (duration + kTicksPerSecond - 1) / kTicksPerSecond;
    return kTicksPerSecond * std::max<uint64_t>(1, (seconds + kLoadSteps - 1) / kLoadSteps);
}

RunRecord::RunRecord(const Clock &clock) : clock_(clock), run_summary_(clock) {
    for (const LaneInfo &lane : TraceLanes()) series_.push_back({lane.series, lane.kind, lane.level(), {}, 1});
}

const Series *RunRecord::find(std::string_view id) const {
    const auto it = std::find_if(series_.begin(), series_.end(), [&](const Series &s) { return s.id == id; });
    return it == series_.end() ? nullptr : &*it;
}

namespace {

// Merges b, the later, into a: a level shows the last value and the range
// of both, a mark keeps its first event's place and words.
void Merge(Mark &a, Mark &&b, bool level) {
    if (a.count == 0) a.tick = b.tick;  // the starting state gives way to the first event
    a.count += b.count;
    if (!level) return;
    a.value = b.value;
    a.low = std::min(a.low, b.low);
    a.high = std::max(a.high, b.high);
    a.text = std::move(b.text);
}

// Whole characters of text up to kTextBytes, and "…" when some were cut.
std::string CutText(std::string text) {
    if (text.size() <= RunRecord::kTextBytes) return text;
    size_t end = RunRecord::kTextBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "…";
}

}  // namespace

void RunRecord::put(Series &series, uint64_t tick, int64_t value, std::string text, bool initial) {
    std::vector<Mark> &marks = series.marks;
    Mark mark{tick, initial ? 0u : 1u, value, value, value, CutText(std::move(text))};
    if (!marks.empty() && marks.back().tick / series.bucket == tick / series.bucket) {
        return Merge(marks.back(), std::move(mark), series.level);
    }
    marks.push_back(std::move(mark));
    while (marks.size() > kLaneMarks) {
        series.bucket *= 2;
        size_t kept = 0;
        for (size_t i = 1; i < marks.size(); ++i) {
            if (marks[i].tick / series.bucket == marks[kept].tick / series.bucket) {
                Merge(marks[kept], std::move(marks[i]), series.level);
            } else {
                marks[++kept] = std::move(marks[i]);
            }
        }
        marks.resize(kept + 1);
    }
}

void RunRecord::add(const Event &event) {
    end_ = std::max(end_, event.tick);
    run_summary_.add(event);
    const std::string &kind = event.kind;
    if (kind == "run") return begin(event);
    if (kind == "devices") return start(event);
    if (kind == "cpu_load") return add_load(event);
    if (kind == "setting") return add_setting(event);
    if (kind == "count") return add_count(event);
    const std::span<const LaneInfo> lanes = TraceLanes();
    for (size_t i = 0; i < lanes.size(); ++i) {
        const LaneInfo &lane = lanes[i];
        if (lane.kind != kind || (*lane.when && event.string(lane.when) != lane.is)) continue;
        put(series_[i], event.tick, MarkValue(lane, event), MarkWords(lane, event));
    }
}

void RunRecord::begin(const Event &run) {
    scenario_file_ = run.string("scenario");
    scenario_text_ = run.string("source");
    duration_ = static_cast<uint64_t>(run.number("duration"));
    bucket_ = std::max<uint64_t>(1, (duration_ + kBuckets - 1) / kBuckets);
    for (Series &series : series_) series.bucket = bucket_;
    load_.step = LoadStep(duration_);
}

// Each level starts where the "devices" event has it.
void RunRecord::start(const Event &devices) {
    const std::span<const LaneInfo> lanes = TraceLanes();
    for (size_t i = 0; i < lanes.size(); ++i) {
        if (!lanes[i].level()) continue;
        put(series_[i], devices.tick, *lanes[i].start ? devices.number(lanes[i].start) : 0, {}, true);
    }
    last_load_ = static_cast<uint8_t>(devices.number("load"));
    last_clock_ = static_cast<uint16_t>(devices.number("clock"));
}

// Stretches the trace leaves out hold the load of the one before them.
void RunRecord::add_load(const Event &samples) {
    const auto *loads = std::get_if<std::vector<int64_t>>(samples.field("load"));
    const auto *clocks = std::get_if<std::vector<int64_t>>(samples.field("clock"));
    if (!loads || !clocks) return;
    const uint64_t from = static_cast<uint64_t>(samples.number("from"));
    const uint64_t step = static_cast<uint64_t>(samples.number("step"));
    for (size_t i = 0; i < loads->size() && i < clocks->size(); ++i) {
        const size_t index = (from + i * step) / load_.step;
        load_.load.resize(std::max(load_.load.size(), index), last_load_);
        load_.clock.resize(std::max(load_.clock.size(), index), last_clock_);
        last_load_ = static_cast<uint8_t>((*loads)[i]);
        last_clock_ = static_cast<uint16_t>((*clocks)[i]);
        load_.load.resize(index + 1, last_load_);
        load_.clock.resize(index + 1, last_clock_);
        load_.load[index] = last_load_;
        load_.clock[index] = last_clock_;
    }
}

void RunRecord::add_setting(const Event &setting) {
    const std::string label = setting.string("label");
    module(setting.module).settings.emplace_back(label, setting.string("value"));
    if (setting.module != "Sornevak" || !setting.field("number")) return;
    if (label == kColdWarningLabel) cold_warns_ = setting.number("number");
    if (label == kColdThresholdLabel) cold_below_ = setting.number("number");
}

ModuleRecord &RunRecord::module(const std::string &name) {
    for (ModuleRecord &record : modules_) {
        if (record.name == name) return record;
    }
    return modules_.emplace_back(ModuleRecord{name, {}, {}, 0, 0, {}});
}

// Counts come at each hour's end and at the run's: a count belongs to the
// hour it closes (the first, for a run that ended where it started).
void RunRecord::add_count(const Event &count) {
    const size_t hour = count.tick == 0 ? 0 : (count.tick - 1) / kHour;
    ModuleRecord &record = module(count.module);
    const auto instructions = static_cast<uint64_t>(count.number("instructions"));
    const auto callbacks = static_cast<uint64_t>(count.number("callbacks"));
    record.instructions.resize(std::max(record.instructions.size(), hour + 1));
    record.callbacks.resize(std::max(record.callbacks.size(), hour + 1));
    record.instructions[hour] += instructions - record.instructions_total;
    record.callbacks[hour] += callbacks - record.callbacks_total;
    record.instructions_total = instructions;
    record.callbacks_total = callbacks;
}

void RunRecord::finish() {
    // The load's steps reach the last second the run began.
    const uint64_t until = std::min(end_, duration_);
    const size_t steps = until == 0 ? 0 : (until - 1) / kTicksPerSecond * kTicksPerSecond / load_.step + 1;
    load_.load.resize(steps, last_load_);
    load_.clock.resize(steps, last_clock_);
    if (cold_warns_ && cold_below_ && *cold_warns_) cold_threshold_ = static_cast<int>(*cold_below_);
    summary_ = run_summary_.text();
}

namespace {

std::string Quoted(std::string_view text) { return '"' + JsonEscape(text) + '"'; }

// JSON that stays data inside a script element whatever its strings hold:
// "</script", "<!--" and "]]>" could otherwise end the element early or turn
// the rest of the page into a comment, and U+2028/U+2029 end a line in older
// script parsers. These characters only occur inside strings, where their
// \u escapes read the same.
std::string ForScriptElement(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && json.substr(i + 1, 1) == "\x80" && i + 2 < json.size() &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

template <typename T>
std::string Numbers(const std::vector<T> &values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += fmt::format("{}{}", i ? "," : "", values[i]);
    return out + "]";
}

std::string Colour(uint32_t rgb) { return fmt::format("\"#{:06x}\"", rgb); }

// The lanes as the page draws them, from the trace's list: each with its
// shape, its colour and the series drawn in it, and the words and colours
// of the charger's states and of the processor's clocks.
std::string LanesJson() {
    std::string json = "\"lanes\":[";
    for (const LaneInfo &lane : TraceLanes()) {
        if (!lane.own_lane()) continue;
        std::string series;
        for (const LaneInfo &in : TraceLanes()) {
            if (std::string_view(in.lane) == lane.series) series += (series.empty() ? "" : ",") + Quoted(in.series);
        }
        json += fmt::format("{}{{\"id\":{},\"title\":{},\"shape\":\"{}\",\"colour\":{},\"series\":[{}]}}",
                            json.back() == '[' ? "" : ",", Quoted(lane.series), Quoted(lane.label), ShapeName(lane.shape),
                            Colour(lane.colour), series);
    }
    json += "],\"chargers\":{";
    for (const ChargerInfo &charger : ChargerStates()) {
        json += fmt::format("{}\"{}\":{{\"shown\":{}{}}}", json.back() == '{' ? "" : ",", charger.state,
                            Quoted(charger.shown), charger.colour ? ",\"colour\":" + Colour(charger.colour) : "");
    }
    json += "},\"clocks\":{";
    for (const ClockInfo &clock : ClockColours()) {
        json += fmt::format("{}\"{}\":{}", json.back() == '{' ? "" : ",", clock.mhz, Colour(clock.colour));
    }
    return json + "}";
}

// The run as the page's script reads it. Marks are arrays, to keep a long
// run's page small: [tick, count, value, low, high] and the text if any.
std::string ReportJson(const RunRecord &record, const fs::path &scenario_file, const std::string &scenario_text) {
    std::string json = "{";
    json += fmt::format("\"title\":{},\"scenarioFile\":{},\"scenario\":{},", Quoted(scenario_file.stem().string()),
                        Quoted(scenario_file.filename().string()), Quoted(scenario_text));
    json += fmt::format("\"startMs\":{},\"ticksPerSecond\":{},\"duration\":{},\"end\":{},\"bucket\":{},",
                        record.clock().at(0).time_since_epoch().count(), kTicksPerSecond, record.duration(),
                        record.end(), record.bucket());
    json += LanesJson() + ",\"series\":{";
    for (size_t k = 0; k < record.series().size(); ++k) {
        const Series &series = record.series()[k];
        json += fmt::format("{}{}:{{\"kind\":{},\"level\":{},\"marks\":[", k ? "," : "", Quoted(series.id),
                            Quoted(series.kind), series.level);
        for (size_t i = 0; i < series.marks.size(); ++i) {
            const Mark &m = series.marks[i];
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
    return ForScriptElement(json);
}

// The page with each placeholder of its template filled in, in one pass
// over the template alone: what is filled in is never searched again, so
// no text of the run can name a placeholder.
std::string FillTemplate(std::string_view page, std::initializer_list<std::pair<std::string_view, std::string_view>> fills) {
    std::string out;
    size_t done = 0;
    for (size_t at = page.find('@'); at != std::string_view::npos; at = page.find('@', at + 1)) {
        for (const auto &[place, with] : fills) {
            if (page.substr(at, place.size()) != place) continue;
            out.append(page, done, at - done);
            out.append(with);
            done = at + place.size();
            at = done - 1;
            break;
        }
    }
    out.append(page, done);
    return out;
}

}  // namespace

void WriteReport(const RunRecord &record, const fs::path &out) {
    const fs::path scenario_file = record.scenario_file();
    const std::string page = FillTemplate(kReportPage, {{"@TITLE@", MarkupText(scenario_file.stem().string())},
                                                        {"@DATA@", ReportJson(record, scenario_file, record.scenario_text())}});
    const fs::path file = out / "report.html";
    std::ofstream stream(file, std::ios::binary);
    stream << page;
    if (!stream.flush()) throw std::runtime_error(file.string() + ": cannot be written");
}

}  // namespace phone
