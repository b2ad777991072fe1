// Scenario files refused before anything runs, with one line that names the
// file, the line at fault and the fault. Each suite of them is a table of
// rows instantiated on the one parameterised test, RefusedScenarios:
//
//   INSTANTIATE_TEST_SUITE_P(Screens, RefusedScenarios,
//                            ::testing::ValuesIn(AfterHead(kHead, {RefusedScenario{...}, ...})),
//                            RefusedScenarioName);
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/phone_fixture.h"

namespace phone::testing {

// Whether reading the scenario file is refused with one line that starts
// with the file and the line (0: none) and holds the fault; when whole, the
// fault is all that follows them.
::testing::AssertionResult ScenarioRefused(const std::filesystem::path &file, int line, std::string_view fault,
                                           bool whole = false);

struct RefusedScenario {
    const char *name;   // the test's
    const char *toml;   // the file after the head; nullptr: no file at all
    int line;           // 0: the fault names no line
    const char *fault;  // a piece of what follows "file:line: "
    bool whole = false; // the fault is all of it
    const char *head = "";
};

// The rows, each file starting with head.
std::vector<RefusedScenario> AfterHead(const char *head, std::vector<RefusedScenario> rows);

std::string RefusedScenarioName(const ::testing::TestParamInfo<RefusedScenario> &info);
void PrintTo(const RefusedScenario &c, std::ostream *out);

// Writes the row's file as <root>/scenario/s.toml, so its relative paths
// start in a folder of their own, and expects it refused.
class RefusedScenarios : public PhoneTest, public ::testing::WithParamInterface<RefusedScenario> {};

}  // namespace phone::testing
