// A scenario's expectations: read from its [[expect]] tables (each one's
// wording and what it matches is expectation.h), and how one came out, as
// the "expect" event the run records says it.
#pragma once

#include <string>

#include "scenario/expectation.h"
#include "scenario/scenario_reader.h"
#include "trace.h"

namespace phone {

// The [[expect]] tables, read after the start, the duration, the screen and
// the modules.
void ReadExpectations(const Reader &r, const toml::node &expect, Scenario &scenario);

// A scenario's expectations that cannot be checked as they stand (a golden
// picture missing or of the wrong size): InputError for the first,
// unless the run rewrites the golden pictures.
void CheckGoldens(const Scenario &scenario, bool update_golden);

// How one expectation came out.
struct ExpectOutcome {
    int line = 0;
    bool passed = false;
    std::string expected;
    std::string outcome;  // what happened: for a failure, the nearest events
};

// "FILE:LINE: expected ...; outcome": a failure as people read it.
std::string FailureLine(const std::string &file, const ExpectOutcome &outcome);
// The outcome an "expect" event records.
ExpectOutcome OutcomeOf(const Event &event);

}  // namespace phone
