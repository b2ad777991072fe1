// The trace's vocabulary as tables, made from trace.def: the kinds of event
// and their fields, the report's lanes, the charger's states.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace phone {

struct Event;

enum class Shown { kTimeline, kTraceOnly };
enum class FieldType { kNumber, kNumbers, kText, kFlag };
// How report.html and day.png draw a lane: a graph of a level, a band where
// it is not zero, a line, a pulse per change, a mark per event, or a picture
// per event.
enum class LaneShape { kGraph, kBand, kLine, kPulses, kMarks, kPictures };

struct FieldInfo {
    const char *kind;
    const char *name;
    FieldType type;
    const char *note;
};

struct KindInfo {
    const char *name;
    Shown shown;
    const char *what;
    std::span<const FieldInfo> fields;  // in the order they are written
};

struct LaneInfo {
    const char *series;
    const char *kind;
    const char *when;  // a field that picks the series' events ("" for all of the kind's)
    const char *is;
    const char *value;  // the field a mark's value comes from
    const char *words;  // the field a mark's words come from; "text": the event's wording
    const char *lane;   // the lane it is drawn in
    const char *start;  // a level's: the "devices" event's field it starts the run at ("" for 0)
    LaneShape shape;
    const char *label;
    const char *chart_label;
    uint32_t colour;    // 0xRRGGBB
    bool own_lane() const { return std::string_view(series) == lane; }
    // A level steps from value to value; marks stand each for themselves.
    bool level() const { return shape != LaneShape::kMarks && shape != LaneShape::kPictures; }
};

struct ChargerInfo {
    uint16_t state;
    const char *name;
    const char *shown;
    uint32_t colour;
};

struct ClockInfo {
    uint16_t mhz;
    uint32_t colour;
};

std::span<const KindInfo> TraceKinds();
std::span<const FieldInfo> TraceFields();
std::span<const LaneInfo> TraceLanes();
std::span<const ChargerInfo> ChargerStates();
std::span<const ClockInfo> ClockColours();
// "graph", "band", ...: the shape as report.html's data names it.
const char *ShapeName(LaneShape shape);

const KindInfo *FindKind(std::string_view kind);
const FieldInfo *FindField(const KindInfo &kind, std::string_view field);
// What is wrong with an event by the list: a kind or a field it does not
// have, a field of the wrong type; empty when nothing is.
std::string EventFault(const Event &event);

// The charger's state by its name (none, charging, full), and its name
// ("5" for a state without one).
std::optional<uint16_t> ChargerState(std::string_view name);
std::string ChargerName(uint16_t state);

}  // namespace phone
