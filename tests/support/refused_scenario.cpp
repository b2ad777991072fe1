/*
 * Checks that reading a scenario file throws an InputError whose message is one line starting with
 * the file, then ":line" unless line is 0, then ": ", and holding the fault. The parameterised
 * test writes each row's head and toml to root/scenario/s.toml and runs that check. AfterHead
 * gives every row the same head, and RefusedScenarioName and PrintTo show a row by its name.
 */
#include "support/refused_scenario.h"

#include <fstream>

#include "scenario/scenario.h"

namespace phone::testing {

namespace fs = std::filesystem;

::testing::AssertionResult ScenarioRefused(const fs::path &file, int line, std::string_view fault, bool whole) {
    try {
        ReadScenario(file);
    } catch (const InputError &error) {
        const std::string message = error.what();
        const std::string prefix = file.string() + (line ? ":" + std::to_string(line) : "") + ": ";
        // rfind from position 0 matches only at the start, making it a prefix test.
        if (message.rfind(prefix, 0) != 0) return ::testing::AssertionFailure() << "not \"" << prefix << "...\": " << message;
        if (whole && message != prefix + std::string(fault)) {
            return ::testing::AssertionFailure() << "not \"" << prefix << fault << "\": " << message;
        }
        if (message.find(fault) == std::string::npos) return ::testing::AssertionFailure() << "no \"" << fault << "\" in: " << message;
        if (message.find('\n') != std::string::npos) return ::testing::AssertionFailure() << "more than one line: " << message;
        return ::testing::AssertionSuccess();
    }
    // Reached only when ReadScenario returned without throwing.
    return ::testing::AssertionFailure() << file.string() << " was accepted";
}

std::vector<RefusedScenario> AfterHead(const char *head, std::vector<RefusedScenario> rows) {
    for (RefusedScenario &row : rows) row.head = head;
    return rows;
}

std::string RefusedScenarioName(const ::testing::TestParamInfo<RefusedScenario> &info) { return info.param.name; }

void PrintTo(const RefusedScenario &c, std::ostream *out) { *out << c.name; }

TEST_P(RefusedScenarios, OneLineNamingFileLineAndFault) {
    const RefusedScenario &c = GetParam();
    const fs::path file = root / "scenario" / "s.toml";
    // With toml null no file is written, so the refusal of a missing file is what gets checked.
    if (c.toml) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << c.head << c.toml;
    }
    EXPECT_TRUE(ScenarioRefused(file, c.line, c.fault, c.whole));
}

}  // namespace phone::testing
