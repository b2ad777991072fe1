/*
 * Draws a RunRecord as a PNG of horizontal lanes under a shared time axis. DayChartLayout stacks a
 * lane for each lane entry from TraceLanes whose own_lane() holds and fixes the height. Chart then
 * paints the title, time labels, lane backgrounds, the grid and each series by its shape, with
 * temperature and processor load drawn their own way. Every x position comes from
 * DayChartLayout::Column, and each entry's series must exist in the record, because it is looked
 * up by id without a check.
 */
#include "report/day_chart.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "trace_kinds.h"

namespace phone {

namespace {

constexpr int kTop = 40;  // the title and the time axis
constexpr int kGap = 3;
// The columns between the label margin and the right margin; every per-column vector below has
// this length.
constexpr int kPlotWidth = DayChartLayout::kWidth - DayChartLayout::kLeft - DayChartLayout::kRight;

constexpr Rgb kInk{0xE0, 0xE0, 0xE0};
constexpr Rgb kDim{0x90, 0x90, 0x98};
constexpr Rgb kRed{0xFF, 0x40, 0x40};

// Splits a 0xRRGGBB value into its three bytes.
Rgb Colour(uint32_t rgb) { return {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb)}; }

// A lane's height by its shape.
int Height(LaneShape shape) {
    switch (shape) {
        case LaneShape::kGraph: return 40;
        case LaneShape::kBand: return 12;
        case LaneShape::kLine: return 22;
        case LaneShape::kPulses:
        case LaneShape::kMarks:
        case LaneShape::kPictures: return 14;
    }
    return 14;
}

// A series that shares a lane (the charger's) runs along its bottom, in
// its states' colours; a state without one in the series' own.
constexpr int kStrip = 6;
Rgb StateColour(const LaneInfo &info, int64_t state) {
    for (const ChargerInfo &charger : ChargerStates()) {
        if (charger.state == state && charger.colour) return Colour(charger.colour);
    }
    return Colour(info.colour);
}

// The load in its clock's colour; a clock without one in the lane's.
Rgb ClockColour(const LaneInfo &info, int mhz) {
    for (const ClockInfo &clock : ClockColours()) {
        if (clock.mhz == mhz) return Colour(clock.colour);
    }
    return Colour(info.colour);
}

// A third of each channel plus a dark base, used for the area under a filled level.
Rgb Dimmed(Rgb c) { return {static_cast<uint8_t>(c.r / 3 + 0x1C), static_cast<uint8_t>(c.g / 3 + 0x1D), static_cast<uint8_t>(c.b / 3 + 0x22)}; }

// The lowest and highest value a level series holds in each column.
struct Range {
    // Starts empty (low above high), so set() tells whether any value reached the column.
    int64_t low = std::numeric_limits<int64_t>::max();
    int64_t high = std::numeric_limits<int64_t>::min();
    bool set() const { return low <= high; }
    void add(int64_t v) { low = std::min(low, v), high = std::max(high, v); }
};

// Each mark adds its low and high to its own column only, and its value to every column up to the
// column of the next mark's tick, or of the run's end. A mark at column 2 whose successor falls in
// column 5 fills columns 2 to 5 with its value.
std::vector<Range> Columns(const Series &series, uint64_t duration, uint64_t end) {
    std::vector<Range> columns(kPlotWidth);
    const auto &marks = series.marks;
    for (size_t i = 0; i < marks.size(); ++i) {
        const int from = DayChartLayout::Column(marks[i].tick, duration) - DayChartLayout::kLeft;
        const uint64_t until = i + 1 < marks.size() ? marks[i + 1].tick : end;
        const int to = DayChartLayout::Column(until, duration) - DayChartLayout::kLeft;
        if (from < 0 || from >= kPlotWidth) continue;
        columns[from].add(marks[i].low);
        columns[from].add(marks[i].high);
        for (int c = from; c <= std::min(to, kPlotWidth - 1); ++c) columns[c].add(marks[i].value);
    }
    return columns;
}

class Chart {
 public:
    Chart(const RunRecord &record, const DayChartLayout &layout)
        : record_(record),
          layout_(layout),
          image_(DayChartLayout::kWidth, layout.height, DayChartLayout::kPaper),
          duration_(record.duration() > 0 ? record.duration() : 1) {}

    // The order matters: the lane backgrounds come first, the grid lines over them, and the series
    // last, over both.
    RgbImage draw(const std::string &title) {
        DrawText(image_, 6, 4, title, kInk);
        axis();
        for (const auto &lane : layout_.lanes) {
            image_.fill(DayChartLayout::kLeft, lane.top, kPlotWidth, lane.height, DayChartLayout::kLane);
            DrawText(image_, 6, lane.top + (lane.height - kTextHeight) / 2, lane.title, kInk);
        }
        grid();
        for (const LaneInfo &info : TraceLanes()) series_drawn(info);
        return std::move(image_);
    }

 private:
    const Series &series(std::string_view id) const { return *record_.find(id); }
    // A run of no length is drawn as one of a tick.
    uint64_t duration() const { return duration_; }

    // Each series in its lane, by its shape; the temperature and the load
    // are drawn their own way.
    void series_drawn(const LaneInfo &info) {
        const std::string_view id = info.series;
        if (id == "temperature") return temperature(info);
        if (id == "cpu") return load(info);
        switch (info.shape) {
            case LaneShape::kGraph:
            case LaneShape::kLine: return level(info, 0, 100, true);
            case LaneShape::kBand: return bands(info);
            case LaneShape::kPulses: return pulses(info);
            case LaneShape::kMarks:
            case LaneShape::kPictures: return marks(info);
        }
    }

    // An hour, six hours, a day... between labels, so that about twelve fit.
    uint64_t step() const {
        // The first spacing that gives at most 12 intervals: a run of 86,400 seconds gets 24 at
        // 3600 and 12 at 7200, so labels come every 2 hours. Runs too long for 604,800 seconds get
        // 30-day spacing.
        for (uint64_t seconds : {60, 300, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800}) {
            if (duration() / (seconds * kTicksPerSecond) <= 12) return seconds * kTicksPerSecond;
        }
        return 2592000ull * kTicksPerSecond;
    }
    void axis() {
        const bool days = duration() > 86400ull * kTicksPerSecond;
        for (uint64_t t = 0; t <= duration(); t += step()) {
            const int x = DayChartLayout::Column(t, duration());
            const std::string iso = record_.clock().iso(t);  // 2026-12-12T08:00:00.000
            // Over a day, the month-day and hour-minute parts of the ISO text are shown, otherwise
            // only hour and minute; a label that would run past the picture's right edge is left
            // out.
            const std::string label = days ? iso.substr(5, 5) + " " + iso.substr(11, 5) : iso.substr(11, 5);
            if (x + TextWidth(label) <= DayChartLayout::kWidth) DrawText(image_, x + 2, kTop - 16, label, kDim);
        }
    }
    void grid() {
        for (uint64_t t = 0; t <= duration(); t += step()) {
            const int x = DayChartLayout::Column(t, duration());
            for (const auto &lane : layout_.lanes) image_.fill(x, lane.top, 1, lane.height, DayChartLayout::kGrid);
        }
    }

    // A level, filled up to it when fill is set, above the strip of a series
    // that shares its lane.
    void level(const LaneInfo &info, int64_t min, int64_t max, bool fill) {
        const auto &lane = layout_.lane(info.lane);
        const Rgb ink = Colour(info.colour), area = Dimmed(ink);
        // A shared lane keeps kStrip + 1 rows at its bottom free for the other series' strip.
        const int bottom = lane.top + lane.height - 1 - (lane.shared ? kStrip + 1 : 1);
        const int span = bottom - lane.top - 1;
        auto y = [&](int64_t v) {
            v = std::clamp(v, min, max);
            // With top 100, height 40 and no sharing, bottom is 138 and span 37, so 50 in 0..100
            // sits at 138 - 18 = 120; values outside min..max are clamped.
            return bottom - static_cast<int>((v - min) * span / std::max<int64_t>(max - min, 1));
        };
        const auto columns = Columns(series(info.series), duration(), record_.end());
        for (int c = 0; c < kPlotWidth; ++c) {
            if (!columns[c].set()) continue;
            const int x = DayChartLayout::kLeft + c;
            const int top = y(columns[c].high), low = y(columns[c].low);
            // The dimmed area runs from below the column's lowest value down to the bottom; the
            // ink covers the column's whole low..high range.
            if (fill) image_.fill(x, low + 1, 1, bottom - low, area);
            image_.fill(x, top, 1, low - top + 1, ink);
        }
    }
    void temperature(const LaneInfo &info) {
        const Series &temps = series(info.series);
        // Starts at 0 to 300 tenths and widens to 2 degrees past the lowest and highest marks; a
        // threshold of -5 degrees pushes the low end to -70.
        int64_t min = 0, max = 300;  // tenths of a degree
        for (const Mark &m : temps.marks) min = std::min(min, m.low - 20), max = std::max(max, m.high + 20);
        if (const auto threshold = record_.cold_threshold()) {
            min = std::min<int64_t>(min, *threshold * 10 - 20);
            max = std::max<int64_t>(max, *threshold * 10 + 20);
            const auto &lane = layout_.lane(info.lane);
            const int span = lane.height - 3;
            const int y = lane.top + lane.height - 2 - static_cast<int>((*threshold * 10 - min) * span / (max - min));
            // The threshold is drawn as a dashed line: 3 pixels of every 6.
            for (int x = DayChartLayout::kLeft; x < DayChartLayout::kLeft + kPlotWidth; x += 6) {
                image_.fill(x, y, 3, 1, {0x80, 0xC0, 0xFF});
            }
            DrawText(image_, DayChartLayout::kWidth - DayChartLayout::kRight - 6 * 18, y - 13,
                       fmt::format("warns below {} C", *threshold), kDim);
        }
        level(info, min, max, false);
    }
    void load(const LaneInfo &info) {
        const auto &lane = layout_.lane(info.lane);
        const LoadSeries &load = record_.load();
        std::vector<int64_t> sum(kPlotWidth), count(kPlotWidth);
        std::vector<int> clock(kPlotWidth);
        // Load steps that land in one column are averaged, and the column takes the clock of the
        // first of them.
        for (size_t i = 0; i < load.load.size(); ++i) {
            const int c = DayChartLayout::Column(i * load.step, duration()) - DayChartLayout::kLeft;
            if (c < 0 || c >= kPlotWidth) continue;
            if (!count[c]) clock[c] = load.clock[i];
            sum[c] += load.load[i];
            ++count[c];
        }
        for (int c = 0; c < kPlotWidth; ++c) {
            if (!count[c]) continue;
            // A height as a per cent of lane.height - 2: loads 40 and 60 in a 40-row lane give 100
            // * 38 / 200 = 19 rows.
            const int h = static_cast<int>(sum[c] * (lane.height - 2) / (count[c] * 100));
            image_.fill(DayChartLayout::kLeft + c, lane.top + lane.height - 1 - h, 1, h, ClockColour(info, clock[c]));
        }
    }
    // Where a series is not zero: a band over its own lane, or a strip along
    // the bottom of one it shares.
    void bands(const LaneInfo &info) {
        const auto &lane = layout_.lane(info.lane);
        const bool own = info.own_lane();
        const auto columns = Columns(series(info.series), duration(), record_.end());
        for (int c = 0; c < kPlotWidth; ++c) {
            // Columns where the series stayed at zero are left blank; in a shared strip, the
            // colour comes from the column's highest state.
            if (!columns[c].set() || columns[c].high == 0) continue;
            const Rgb ink = own ? Colour(info.colour) : StateColour(info, columns[c].high);
            const int top = own ? lane.top + 1 : lane.top + lane.height - kStrip;
            image_.fill(DayChartLayout::kLeft + c, top, 1, own ? lane.height - 2 : kStrip, ink);
        }
    }
    void pulses(const LaneInfo &info) {
        const auto &lane = layout_.lane(info.lane);
        for (const Mark &m : series(info.series).marks) {
            // Initial marks (count 0) and buckets whose highest value is not above zero draw
            // nothing; every other bucket is one line at its first event.
            if (m.count && m.high > 0) {
                image_.fill(DayChartLayout::Column(m.tick, duration()), lane.top + 2, 1, lane.height - 4, Colour(info.colour));
            }
        }
    }
    // A fault's words run on to the right, until the next fits; a failed
    // expectation is red.
    void marks(const LaneInfo &info) {
        const auto &lane = layout_.lane(info.lane);
        const std::string_view id = info.series;
        int words_until = 0;
        for (const Mark &m : series(id).marks) {
            const int x = DayChartLayout::Column(m.tick, duration());
            image_.fill(x, lane.top + 2, 2, lane.height - 4, id == "expect" && m.value == 0 ? kRed : Colour(info.colour));
            // Text is drawn only when the mark lies past the end of the last text drawn, plus 6
            // pixels, taking what DrawText returns as its width; words that would overlap are
            // skipped, not stacked.
            if (id == "fault" && x >= words_until) {
                words_until = x + 6 + DrawText(image_, x + 4, lane.top + (lane.height - 13) / 2, m.text, kRed);
            }
        }
    }

    const RunRecord &record_;
    const DayChartLayout &layout_;
    RgbImage image_;
    uint64_t duration_;
};

}  // namespace

DayChartLayout::DayChartLayout() {
    int top = kTop;
    const auto all = TraceLanes();
    for (const LaneInfo &info : all) {
        if (!info.own_lane()) continue;
        // A lane is shared when some entry without a lane of its own names it as the lane to draw
        // into; level then leaves the bottom strip free for it.
        const bool shared = std::any_of(all.begin(), all.end(), [&](const LaneInfo &other) {
            return !other.own_lane() && std::string_view(other.lane) == info.series;
        });
        lanes.push_back({info.series, info.chart_label, top, Height(info.shape), shared});
        top += Height(info.shape) + kGap;
    }
    // The picture ends one gap below the last lane.
    height = top + kGap;
}

const DayChartLayout::Lane &DayChartLayout::lane(std::string_view id) const {
    for (const Lane &lane : lanes) {
        if (lane.id == id) return lane;
    }
    // An id without a lane throws, for example a lane named by an entry whose own lane was never
    // laid out.
    throw std::logic_error(fmt::format("no lane {}", id));
}

// Maps 0..duration onto columns kLeft to kLeft + kPlotWidth - 1, clamping later ticks to the last
// column and treating a zero duration as 1; half the duration lands at kLeft + (kPlotWidth - 1) /
// 2.
int DayChartLayout::Column(uint64_t tick, uint64_t duration) {
    duration = std::max<uint64_t>(duration, 1);
    tick = std::min(tick, duration);
    return kLeft + static_cast<int>(tick * (kPlotWidth - 1) / duration);
}

std::string DayChartTitle(const RunRecord &record) {
    // The scenario's file stem and the run's first and last times, each cut to the minute (the
    // first 16 characters of the ISO text).
    return fmt::format("{}  {} to {}", std::filesystem::path(record.scenario_file()).stem().string(),
                       record.clock().iso(0).substr(0, 16), record.clock().iso(record.end()).substr(0, 16));
}

void WriteDayChart(const RunRecord &record, const std::string &title, const std::filesystem::path &file) {
    // The layout is built on every call and must outlive the Chart, which keeps a reference to it.
    const DayChartLayout layout;
    WritePng(Chart(record, layout).draw(title), file);
}

}  // namespace phone
