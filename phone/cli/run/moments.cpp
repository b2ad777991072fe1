#include "run/moments.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "run/snapshot_file.h"

namespace phone {

namespace {

// A time on the command line: a span from the start as scenarios write
// one, or "@HH:MM" or "@HH:MM:SS", that time of day at or after the start.
// The result lies within the scenario.
uint64_t RunTime(const Scenario &scenario, std::string_view option, const std::string &text) {
    std::optional<uint64_t> tick;
    if (text.starts_with('@')) {
        int parts[3] = {0, 0, 0}, count = 0;
        std::string_view rest = std::string_view(text).substr(1);
        while (count < 3 && !rest.empty()) {
            const size_t cut = rest.find(':');
            const std::string_view part = rest.substr(0, cut);
            auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
            if (ec != std::errc{} || end != part.data() + part.size() || part.empty()) break;
            ++count;
            rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
            if (cut == std::string_view::npos) break;
        }
        if ((count == 2 || count == 3) && rest.empty() && parts[0] < 24 && parts[1] < 60 && parts[2] < 60) {
            const auto day = std::chrono::floor<std::chrono::days>(scenario.start);
            auto at = day + std::chrono::hours(parts[0]) + std::chrono::minutes(parts[1]) + std::chrono::seconds(parts[2]);
            if (at < scenario.start) at += std::chrono::days(1);
            tick = static_cast<uint64_t>((at - scenario.start).count()) * kTicksPerSecond;
        }
    } else {
        tick = ParseSpan(text);
    }
    if (!tick) {
        throw InputError(fmt::format("{} \"{}\": not a time span (like 90s, 2h, 28d8h, 01:30:00) or a time of day "
                                     "(like @08:30)",
                                     option, text));
    }
    if (*tick > scenario.duration) {
        throw InputError(fmt::format("{} {}: past the end of {}, which lasts {} s{}", option, text,
                                     scenario.file.string(), scenario.duration / kTicksPerSecond,
                                     ReadAsSpan(text, false)));
    }
    return *tick;
}

}  // namespace

std::vector<Moment> PlannedMoments(const Scenario &scenario, const RunOptions &options, const Resumed *resumed) {
    std::vector<Moment> moments;
    // The first tick's entries (the modules' mains among them) have run by
    // the first moment there is.
    const auto before = [](uint64_t tick) { return std::max<uint64_t>(tick, 1) - 1; };
    // A resumed run starts where its snapshot was taken: a moment before
    // that has passed, and nothing would be done at it.
    const auto moment = [&](std::string_view option, const std::string &time) {
        const uint64_t tick = RunTime(scenario, option, time);
        if (resumed && tick < resumed->snapshot.tick) {
            throw InputError(fmt::format("{} {}: before {}, where the run goes on from {}", option, time,
                                         Clock(scenario.start).time_of_day(resumed->snapshot.tick),
                                         resumed->file.string()));
        }
        return tick;
    };
    if (!options.from.empty()) {
        if (const uint64_t tick = moment("--from", options.from); tick > 0) {
            moments.push_back({Moment::Kind::kHandOver, before(tick), {}});
        }
    }
    for (const auto &[time, file] : options.snapshots) {
        moments.push_back({Moment::Kind::kSnapshot, before(moment("--snapshot-at", time)), file});
    }
    std::stable_sort(moments.begin(), moments.end(), [](const Moment &a, const Moment &b) { return a.tick < b.tick; });
    return moments;
}

bool HandsOver(const std::vector<Moment> &moments) {
    return std::any_of(moments.begin(), moments.end(), [](const Moment &m) { return m.kind == Moment::Kind::kHandOver; });
}

}  // namespace phone
