// What a scenario expects of its run, as its [[expect]] tables say it:
// events of a kind in a stretch of time, how the run ends, what a module
// costs, a file on a drive, the screen at a tick. Read with the scenario
// (expect.h); checked as the run goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "trace.h"

namespace phone {

// One field of an event as an expectation matches it: a number, a flag,
// a range of numbers, or a pattern for a text ('*' any run of characters,
// '?' any one). The field "text" is the event's own wording.
struct FieldMatch {
    enum class How { kEqual, kRange, kPattern };
    std::string field;
    How how = How::kEqual;
    FieldValue value;               // kEqual: a number or a flag
    int64_t min = INT64_MIN, max = INT64_MAX;  // kRange
    std::string pattern;            // kPattern

    bool matches(const Event &event) const;
};

struct Expectation {
    enum class What { kEvents, kNoFault, kBudget, kFile, kScreen };
    What what = What::kEvents;
    int line = 0;          // of its [[expect]] table
    std::string expected;  // what it expects, in words

    // kEvents: events of a kind, from a module ("" for any), with fields
    // that match, between two ticks (both included), counted.
    std::string kind;
    std::string module;
    std::vector<FieldMatch> fields;
    uint64_t from = 0, to = UINT64_MAX;
    uint64_t min_count = 1, max_count = UINT64_MAX;

    // kBudget: a module's entry point costs at most so many instructions
    // per call.
    std::string entry;
    uint64_t per_call_max = 0;

    // kFile: a file on a drive at the end, of a size or with a host file's
    // bytes.
    std::string path;
    std::optional<uint64_t> size;
    std::filesystem::path contents;

    // kScreen: the screen at tick `from` as a golden picture shows it,
    // whole or in a region [x, y, w, h].
    std::filesystem::path golden;
    std::string golden_name;  // as the scenario names it
    int x = 0, y = 0, width = 0, height = 0;
    int screen_width = 0, screen_height = 0;
    std::string golden_fault;  // a missing or wrong-sized golden, as "file:line: fault"

    bool matches(const Event &event) const;  // kEvents: kind, module and fields
    bool of_kind(const Event &event) const;  // kEvents: kind and module alone
};

// Glob matching: '*' any run of bytes, '?' any one byte.
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace phone
