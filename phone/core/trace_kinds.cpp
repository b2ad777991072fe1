/*
 * Builds the trace's vocabulary tables by including trace.def once per table, each time with one
 * macro (FIELD, KIND, LANE, CHARGER, CLOCK) defined to turn its entries into array elements.
 * Kinds() then pairs each KIND entry with its run of FIELD entries, once, on first use. FindKind,
 * FindField and EventFault check events against that list, and the charger lookups convert between
 * state numbers and names.
 */
#include "trace_kinds.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "trace.h"

namespace phone {

namespace {

// Every FIELD entry in file order; each kind's fields span points into this array, so a kind's
// fields keep the order they are written in.
constexpr FieldInfo kFields[] = {
#define FIELD(kind, field, type, note) {#kind, #field, FieldType::type, note},
#include "trace.def"
};

// A KIND entry before its fields are attached; Kinds() turns each one into a KindInfo.
struct KindLine {
    const char *name;
    Shown shown;
    const char *what;
};
constexpr KindLine kKindLines[] = {
#define KIND(kind, shown, what) {#kind, Shown::shown, what},
#include "trace.def"
};

constexpr LaneInfo kLanes[] = {
#define LANE(series, kind, when, is, value, words, lane, start, shape, label, chart_label, colour) \
    {series, #kind, when, is, value, words, lane, start, LaneShape::shape, label, chart_label, colour},
#include "trace.def"
};

constexpr ChargerInfo kChargerStates[] = {
#define CHARGER(state, name, shown, colour) {state, #name, shown, colour},
#include "trace.def"
};

constexpr ClockInfo kClocks[] = {
#define CLOCK(mhz, colour) {mhz, colour},
#include "trace.def"
};

// Built on the first call as a function-local static; if the lambda throws, the exception leaves
// this call and the next call tries again.
const std::vector<KindInfo> &Kinds() {
    static const std::vector<KindInfo> kinds = [] {
        std::vector<KindInfo> made;
        // Makes a predicate that matches a FieldInfo by its kind's name.
        const auto named = [](const char *kind) { return [kind](const FieldInfo &f) { return std::string_view(f.kind) == kind; }; };
        for (const KindLine &line : kKindLines) {
            // A kind's fields stand together in the list, so they are one span.
            const FieldInfo *first = std::find_if(std::begin(kFields), std::end(kFields), named(line.name));
            // last ends the run that starts at first; a kind without fields gets first == last ==
            // end, and so an empty span.
            const FieldInfo *last = std::find_if_not(first, std::end(kFields), named(line.name));
            // The run must hold every field of the kind: with fields A.x, B.y, A.z, kind A's run
            // is [0, 1), of length 1, but A has 2 fields, so this throws.
            if (std::count_if(std::begin(kFields), std::end(kFields), named(line.name)) != last - first) {
                throw std::logic_error(fmt::format("trace.def: the fields of kind \"{}\" do not stand together", line.name));
            }
            made.push_back({line.name, line.shown, line.what, {first, last}});
        }
        return made;
    }();
    return kinds;
}

const char *TypeName(FieldType type) {
    switch (type) {
        case FieldType::kNumber: return "a number";
        case FieldType::kNumbers: return "numbers";
        case FieldType::kText: return "text";
        case FieldType::kFlag: return "true or false";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

// Any alternative that is not a number, text or flag counts as kNumbers.
FieldType TypeOf(const FieldValue &value) {
    if (std::holds_alternative<int64_t>(value)) return FieldType::kNumber;
    if (std::holds_alternative<std::string>(value)) return FieldType::kText;
    if (std::holds_alternative<bool>(value)) return FieldType::kFlag;
    return FieldType::kNumbers;
}

}  // namespace

// Each span views a table that lives for the whole program.
std::span<const KindInfo> TraceKinds() { return Kinds(); }
std::span<const FieldInfo> TraceFields() { return kFields; }
std::span<const LaneInfo> TraceLanes() { return kLanes; }
std::span<const ChargerInfo> ChargerStates() { return kChargerStates; }
std::span<const ClockInfo> ClockColours() { return kClocks; }

const char *ShapeName(LaneShape shape) {
    switch (shape) {
        case LaneShape::kGraph: return "graph";
        case LaneShape::kBand: return "band";
        case LaneShape::kLine: return "line";
        case LaneShape::kPulses: return "pulses";
        case LaneShape::kMarks: return "marks";
        case LaneShape::kPictures: return "pictures";
    }
    return "";
}

// Linear search that returns the first match, or nullptr when no kind has the name.
const KindInfo *FindKind(std::string_view kind) {
    for (const KindInfo &info : Kinds()) {
        if (info.name == kind) return &info;
    }
    return nullptr;
}

const FieldInfo *FindField(const KindInfo &kind, std::string_view field) {
    for (const FieldInfo &info : kind.fields) {
        if (info.name == field) return &info;
    }
    return nullptr;
}

// Stops at the first problem found, in this order: unknown kind, then unknown field, then type
// mismatch.
std::string EventFault(const Event &event) {
    const KindInfo *kind = FindKind(event.kind);
    if (!kind) return fmt::format("no kind \"{}\" in the trace's list", event.kind);
    for (const Field &field : event.fields) {
        const FieldInfo *info = FindField(*kind, field.name);
        if (!info) return fmt::format("kind \"{}\" has no field \"{}\"", event.kind, field.name);
        if (TypeOf(field.value) != info->type) {
            return fmt::format("field \"{}\" of kind \"{}\" is {}, not {}", field.name, event.kind, TypeName(info->type),
                               TypeName(TypeOf(field.value)));
        }
    }
    return {};
}

std::optional<uint16_t> ChargerState(std::string_view name) {
    for (const ChargerInfo &info : kChargerStates) {
        if (info.name == name) return info.state;
    }
    return std::nullopt;
}

// A state with no entry falls back to its decimal number, e.g. 5 gives "5".
std::string ChargerName(uint16_t state) {
    for (const ChargerInfo &info : kChargerStates) {
        if (info.state == state) return info.name;
    }
    return std::to_string(state);
}

}  // namespace phone
