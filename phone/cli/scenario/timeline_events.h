// A scenario's [[timeline]]: the events it can hold, each read from its
// table into what it does to the phone (timeline_effects.h does the larger
// ones).
#pragma once

#include "scenario/scenario_reader.h"

namespace phone {

// The [[timeline]] tables, read after the start, the duration and the
// modules; the entries in order of their ticks, those at one tick in the
// order written.
void ReadTimeline(const Reader &r, const toml::node &timeline, Scenario &scenario);

}  // namespace phone
