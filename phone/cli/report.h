// A run's report: report.html, one page that shows the run at a glance, and
// day.png, the same lanes as a picture. What they show is gathered while the
// run goes, from its trace: each lane's events merged per time bucket, so a
// month on the phone costs the report no more memory than a day.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "firmware/devices.h"
#include "phone.h"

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

class RunRecord {
 public:
    // Ticks an hour, for the modules' charts.
    static constexpr uint64_t kHour = 3600 * kTicksPerSecond;
    // At most this many buckets over the run: a day keeps its events to a
    // fraction of a second, a month to half a minute.
    static constexpr uint64_t kBuckets = 100'000;
    static constexpr uint64_t kLoadSteps = 50'000;

    RunRecord(uint64_t duration, const Clock &clock);

    // The devices' state as the run starts, before any event.
    void begin(Phone &phone);
    // Every event of the trace, in order.
    void add(const Event &event);
    // The modules' settings as their main left them.
    void read_settings(Phone &phone);
    // The modules' counts up to now, added to the hour that ends now (or
    // to the part of one that the run ends in).
    void count_hour(Phone &phone);
    // At the run's end.
    void finish(Phone &phone, std::string summary);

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
    Series &series(std::string_view id);
    void put(Series &series, uint64_t tick, int64_t value, std::string text, bool initial = false);
    void sample_load(uint64_t until);
    ModuleRecord &module(const std::string &name);

    uint64_t duration_;
    uint64_t bucket_;
    uint64_t end_ = 0;
    Clock clock_;
    std::vector<Series> series_;

    // The load as the trace sets it: fixed, or a walk from its first tick.
    LoadSeries load_;
    int fixed_load_ = 10, fixed_clock_ = 52;
    std::optional<LoadWalk> walk_;
    uint64_t walk_start_ = 0;
    uint64_t sampled_ = 0;  // ticks of the load sampled so far
    // The seconds of the step being sampled.
    struct LoadSums {
        int64_t total = 0;
        int64_t seconds = 0;
        std::map<int, int> clocks;  // seconds at each clock
        void add(int load, int clock) {
            total += load;
            ++seconds;
            ++clocks[clock];
        }
        uint8_t load() const { return static_cast<uint8_t>(seconds ? (total + seconds / 2) / seconds : 0); }
        uint16_t clock() const;
    } sums_;

    std::vector<ModuleRecord> modules_;
    uint64_t hours_counted_ = 0;
    std::string summary_;
    std::optional<int> cold_threshold_;
};

// Writes report.html into the output folder; screenshots and audio.wav are
// referenced beside it. scenario_file is shown as text. Throws
// std::runtime_error naming the file when it cannot be written.
void WriteReport(const RunRecord &record, const std::filesystem::path &scenario_file, const std::filesystem::path &out);

}  // namespace phone
