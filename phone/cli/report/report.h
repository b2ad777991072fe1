// A run's report: report.html, one page that shows the run at a glance, and
// day.png, the same lanes as a picture. What they show is gathered from the
// trace alone, while the run goes or from its trace file: each lane's events
// merged per time bucket, so a month on the phone costs the report no more
// memory than a day.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "phone.h"
#include "report/summary.h"

namespace phone {

// The events of one lane that fall in one time bucket, merged.
struct Mark {
    uint64_t tick = 0;    // the first event's
    uint32_t count = 0;   // events merged; 0 for the state the run started with
    int64_t value = 0;    // a level: the last one set; a mark: the first event's (a prompt's place in the track)
    int64_t low = 0;      // a level: the range it took in the bucket
    int64_t high = 0;
    std::string text;     // a prompt's file, a notice, a fault's line, a window's title, ...
};

// One lane's events: a level that steps (battery, lights, music, ...), or
// marks that each stand for themselves (prompts, notices, faults, ...).
struct Series {
    std::string id;    // "battery", "display-light", "prompt", ...
    std::string kind;  // the trace kind it comes from
    bool level = false;
    std::vector<Mark> marks;
    uint64_t bucket = 1;  // ticks its marks merge over: the run's, doubled each time the lane fills up
};

// The processor's load, averaged over steps of whole seconds, with the clock
// it ran at most of each step.
struct LoadSeries {
    uint64_t step = kTicksPerSecond;  // ticks
    std::vector<uint8_t> load;        // per cent
    std::vector<uint16_t> clock;      // MHz
};

struct ModuleRecord {
    std::string name;
    // Per hour of the run: module instructions and callbacks.
    std::vector<uint64_t> instructions, callbacks;
    uint64_t instructions_total = 0, callbacks_total = 0;
    std::vector<std::pair<std::string, std::string>> settings;  // label, value, as loaded at start
};

// What report.html and day.png show, gathered from the trace alone, event
// by event: in a run as it goes, or from a trace file (`phone report`).
class RunRecord {
 public:
    // Ticks an hour, for the modules' charts.
    static constexpr uint64_t kHour = 3600 * kTicksPerSecond;
    // At most this many buckets over the run: a day keeps its events to a
    // fraction of a second, a month to half a minute.
    static constexpr uint64_t kBuckets = 100'000;
    static constexpr uint64_t kLoadSteps = 50'000;
    // A lane keeps at most this many marks: one that fills up merges its
    // marks in pairs over buckets twice as long, their counts added. With
    // texts cut at kTextBytes, the page stays bounded whatever a module posts.
    static constexpr size_t kLaneMarks = 4096;
    // A mark's text is cut at this many bytes, on a character's boundary,
    // and ends in "…".
    static constexpr size_t kTextBytes = 200;
    // The ticks of each step of the load a run of duration ticks shows:
    // whole seconds, at most kLoadSteps of them.
    static uint64_t LoadStep(uint64_t duration);

    explicit RunRecord(const Clock &clock);

    // Every event of the trace, in order, its "run" event first.
    void add(const Event &event);
    // After the last.
    void finish();

    const std::string &scenario_file() const { return scenario_file_; }
    const std::string &scenario_text() const { return scenario_text_; }
    uint64_t duration() const { return duration_; }
    uint64_t end() const { return end_; }
    uint64_t bucket() const { return bucket_; }
    const Clock &clock() const { return clock_; }
    const std::vector<Series> &series() const { return series_; }
    const Series *find(std::string_view id) const;
    const LoadSeries &load() const { return load_; }
    const std::vector<ModuleRecord> &modules() const { return modules_; }
    const std::string &summary() const { return summary_; }
    // Sornevak's cold-battery threshold in whole degrees, when it warns.
    std::optional<int> cold_threshold() const { return cold_threshold_; }

 private:
    void put(Series &series, uint64_t tick, int64_t value, std::string text, bool initial = false);
    void begin(const Event &run);
    void start(const Event &devices);
    void add_load(const Event &samples);
    void add_setting(const Event &setting);
    void add_count(const Event &count);
    ModuleRecord &module(const std::string &name);

    uint64_t duration_ = 0;
    uint64_t bucket_ = 1;
    uint64_t end_ = 0;
    Clock clock_;
    std::string scenario_file_, scenario_text_;
    std::vector<Series> series_;  // as trace.def's lanes
    LoadSeries load_;
    uint8_t last_load_ = 0;
    uint16_t last_clock_ = 0;
    std::vector<ModuleRecord> modules_;
    std::optional<int64_t> cold_warns_, cold_below_;
    std::optional<int> cold_threshold_;
    RunSummary run_summary_;
    std::string summary_;
};

// Writes report.html into the output folder; screenshots and audio.wav are
// referenced beside it. Throws std::runtime_error naming the file when it
// cannot be written.
void WriteReport(const RunRecord &record, const std::filesystem::path &out);

}  // namespace phone
