// What a run adds to the trace beyond the phone's own events: the run
// itself, the modules' settings as loaded, their counts hour by hour, and
// how the run ended. With these the report and the summary are made from
// the trace alone.
#pragma once

#include "phone.h"
#include "report/summary.h"
#include "scenario/scenario.h"

namespace phone {

// The "run" event, first: the scenario file's name and text, and the
// run's length.
void RecordRun(Phone &phone, const Scenario &scenario, bool resumed = false);
// Each module's settings as its main left them: a "setting" event each.
void RecordSettings(Phone &phone);
// Each module's counts so far: a "count" event each.
void RecordCounts(Phone &phone);
// Each module's entry points ("entry") and how the run ended ("end"), the
// trace's last event.
void RecordEnd(Phone &phone, const RunEnd &end);

}  // namespace phone
