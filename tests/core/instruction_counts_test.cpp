// The instruction counter against counts worked out by hand. Comparing the
// two engines cannot see a miscount in what they share (the counting of
// calls and entries, or a rule both follow); these known sequences can.
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "run/run.h"
#include "scenario/scenario.h"
#include "support/phone_fixture.h"

namespace phone {
// The engine by its name in the cases' descriptions.
static void PrintTo(CpuEngine engine, std::ostream *out) { *out << CpuEngineName(engine); }
}  // namespace phone

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

class InstructionCounts : public PhoneTest, public ::testing::WithParamInterface<CpuEngine> {
 protected:
    // Runs Counter for a second on the engine; gives the summary's entries
    // of the module by name, as `--summary-json` writes them.
    std::map<std::string, nlohmann::json> counter_entries() {
        const fs::path scenario = root / "counter.toml";
        std::ofstream(scenario) << "start = 2026-12-12T08:00:00\nduration = \"1s\"\nmodules = [\"Counter\"]\n";
        RunOptions options;
        options.out = root / "out";
        options.summary_json = root / "summary.json";
        options.progress = false;
        options.report_wall_time = false;
        options.cpu = GetParam();
        std::ostringstream printed;
        EXPECT_EQ(RunScenario(ReadScenario(scenario), options, printed), kExitOk) << printed.str();
        std::map<std::string, nlohmann::json> entries;
        const nlohmann::json summary = nlohmann::json::parse(Contents(root / "summary.json"));
        for (const auto &module : summary["modules"]) {
            if (module["name"] != "Counter") continue;
            for (const auto &entry : module["entries"]) entries[entry["name"].get<std::string>()] = entry;
        }
        return entries;
    }
};

// The counts derived in tests/modules/counter.S, line by line.
TEST_P(InstructionCounts, KnownArmAndThumbSequencesCountExactlyWhatTheyRun) {
    const auto entries = counter_entries();
    for (const auto &[name, instructions] :
         {std::pair<std::string, int>{"ArmSequence", 36}, {"ThumbSequence", 53}, {"ServiceSequence", 22}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(entries.count(name)) << "no entry";
        EXPECT_EQ(entries.at(name)["calls"], 1);
        EXPECT_EQ(entries.at(name)["instructions"], instructions);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, InstructionCounts, ::testing::Values(CpuEngine::kDynarmic, CpuEngine::kUnicorn),
                         [](const auto &info) { return std::string(CpuEngineName(info.param)); });

}  // namespace
}  // namespace phone::testing
