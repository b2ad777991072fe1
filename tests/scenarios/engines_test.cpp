// The two CPU engines cross-check each other: the built-in day and every
// example scenario come out byte for byte the same on the recompiler the
// phone runs by default and on the emulator, instruction counts per module
// and entry point included (the summary at the end of the timeline).
#include <fstream>
#include <map>
#include <sstream>

#include "run/run.h"
#include "scenario/scenario.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

// Every file of an output folder, by its path inside it.
std::map<std::string, std::string> Files(const fs::path &folder) {
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = Contents(entry.path());
    }
    return files;
}

class Engines : public PhoneTest, public ::testing::WithParamInterface<const char *> {
 protected:
    std::string run(CpuEngine engine) {
        RunOptions options;
        options.out = root / CpuEngineName(engine);
        options.progress = false;
        options.report_wall_time = false;
        options.cpu = engine;
        std::ostringstream out;
        const int status = RunScenario(ReadScenario(ScenariosFolder() / GetParam()), options, out);
        EXPECT_EQ(status, kExitOk) << out.str().substr(out.str().size() > 2000 ? out.str().size() - 2000 : 0);
        return out.str();
    }
};

TEST_P(Engines, GiveTheSameRunByteForByte) {
    const std::string dynarmic = run(CpuEngine::kDynarmic);
    const std::string unicorn = run(CpuEngine::kUnicorn);
    // Not two empty runs: modules ran and were counted.
    ASSERT_NE(dynarmic.find("instructions per call"), std::string::npos) << dynarmic;
    EXPECT_EQ(dynarmic, unicorn);

    const auto expected = Files(root / "dynarmic");
    const auto actual = Files(root / "unicorn");
    ASSERT_TRUE(expected.count("timeline.txt") && expected.count("trace.jsonl") && expected.count("audio.wav"));
    EXPECT_EQ(actual.size(), expected.size());
    for (const auto &[file, bytes] : expected) {
        auto it = actual.find(file);
        ASSERT_NE(it, actual.end()) << file;
        EXPECT_TRUE(it->second == bytes) << file << " differs between the engines";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Engines,
                         ::testing::Values("day.toml", "lumbrado-hour.toml", "quillet-day.toml", "sornevak-day.toml",
                                           "tessaly-day.toml"),
                         [](const auto &info) {
                             std::string name = fs::path(info.param).stem().string();
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
}  // namespace phone::testing
