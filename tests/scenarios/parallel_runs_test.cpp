// Phones in one process share nothing a run can observe: two different
// scenarios run at once, each on a thread of its own, write what each
// writes when it runs alone, byte for byte.
#include <thread>

#include "run/run.h"
#include "scenario/scenario.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

class ParallelRuns : public PhoneTest {};

// A run's outputs that depend on nothing but the scenario.
std::vector<fs::path> Outputs(const fs::path &out) {
    std::vector<fs::path> files = {"trace.jsonl", "timeline.txt", "audio.wav", "audio.txt", "day.png",
                                   "contact-sheet.png"};
    for (const auto &entry : fs::directory_iterator(out / "screenshots")) files.push_back(entry.path().lexically_relative(out));
    return files;
}

TEST_F(ParallelRuns, EachRunBesideAnotherWritesWhatItWritesAlone) {
    // All four modules for a day, and Quillet and Lumbrado with drives.
    const fs::path scenarios[] = {ScenariosFolder() / "day.toml", ScenariosFolder() / "quillet-day.toml"};
    std::string alone[2], together[2];
    int status[2] = {-1, -1};
    for (int k = 0; k < 2; ++k) ASSERT_EQ(RunQuietly(scenarios[k], root / "alone" / std::to_string(k), &alone[k]), kExitOk);
    {
        std::jthread threads[2];
        for (int k = 0; k < 2; ++k) {
            threads[k] = std::jthread([&, k] {
                status[k] = RunQuietly(scenarios[k], root / "together" / std::to_string(k), &together[k]);
            });
        }
    }
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(scenarios[k].string());
        EXPECT_EQ(status[k], kExitOk);
        // What it printed: the timeline and the day's summary.
        EXPECT_EQ(together[k], alone[k]);
        const fs::path one = root / "alone" / std::to_string(k), other = root / "together" / std::to_string(k);
        const std::vector<fs::path> files = Outputs(one);
        EXPECT_GT(files.size(), 7u);
        for (const fs::path &file : files) {
            EXPECT_TRUE(Contents(one / file) == Contents(other / file)) << file << " differs";
        }
    }
    // Two different days: a run that wrote the other's outputs is seen.
    EXPECT_NE(alone[0], alone[1]);
}

}  // namespace
}  // namespace phone::testing
