// day.png: a run's lanes as one picture that fits a page, for terminals,
// the docs and CI's artefacts. Drawn from the same record as report.html.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "report/report.h"
#include "report/rgb_image.h"

namespace phone {

struct DayChartLayout {
    static constexpr int kWidth = 1200;
    static constexpr int kLeft = 140;  // the lanes' names
    static constexpr int kRight = 10;
    static constexpr Rgb kPaper{0x1E, 0x1F, 0x24};
    static constexpr Rgb kLane{0x2A, 0x2C, 0x33};  // a lane where nothing happens
    static constexpr Rgb kGrid{0x3A, 0x3C, 0x44};  // the time axis's lines across the lanes

    struct Lane {
        std::string id;  // as in report.html: "battery", "music", "prompt", ...
        std::string title;
        int top = 0, height = 0;
        bool shared = false;  // another series runs along its bottom
    };
    std::vector<Lane> lanes;
    int height = 0;

    DayChartLayout();
    const Lane &lane(std::string_view id) const;
    // The column of the chart where a tick of a run of duration ticks falls.
    static int Column(uint64_t tick, uint64_t duration);
};

// "day  2026-12-12T07:00 to 2026-12-12T23:30": the scenario and the run's span.
std::string DayChartTitle(const RunRecord &record);

// Throws std::runtime_error naming the file when it cannot be written.
void WriteDayChart(const RunRecord &record, const std::string &title, const std::filesystem::path &file);

}  // namespace phone
