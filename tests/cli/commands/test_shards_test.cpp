// phone test split into shards, as a CI splits a suite over machines: by
// --shard K/N, or by the variables GoogleTest's and Bazel's runners set.
// N shards of a dozen scenarios run each exactly once between them.
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "run/run.h"
#include "support/phone_fixture.h"

namespace phone::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kScenarios = 12;

class Shards : public PhoneTest {
 protected:
    void SetUp() override {
        PhoneTest::SetUp();
        // In nested folders, so a shard is decided by more than a name.
        for (int k = 0; k < kScenarios; ++k) {
            const fs::path file = root / "tests" / (k % 3 == 0 ? "" : k % 3 == 1 ? "a" : "a/b") /
                                  fmt::format("s{:02}.toml", k);
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "start = 2026-12-12T08:00:00\nduration = \"1s\"\nmodules = [\""
                                << TestModuleFile("Prober").string() << "\"]\n[[expect]]\nkind = \"load\"\n";
            all.insert(file.filename().string());
        }
    }

    // phone test on the dozen, with more arguments and environment.
    CommandOutcome test(std::vector<std::string> args, const std::vector<std::string> &environment = {}) {
        const fs::path io = root / fmt::format("io{}", runs++);
        fs::create_directories(io);
        args.insert(args.begin(), {"test", (root / "tests").string(), "-o", (root / "out").string(), "-j", "2"});
        return RunProgram(PHONE_BINARY, args, root, io, environment);
    }

    // The scenarios a run said passed, by file name.
    static std::set<std::string> Passed(const std::string &out) {
        std::set<std::string> passed;
        const std::regex line("passed +[^\n]*/(s[0-9]+\\.toml): 1 expectation");
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) passed.insert((*it)[1]);
        return passed;
    }

    std::set<std::string> all;
    int runs = 0;
};

// Every scenario runs in exactly one shard, the shards differ in size by at
// most one, and each says which it is; a shard with none passes.
TEST_F(Shards, SplitTheScenariosExactlyBetweenThem) {
    for (int total : {1, 5, 12, 13}) {
        SCOPED_TRACE(total);
        std::map<std::string, int> ran;
        size_t least = kScenarios, most = 0;
        for (int k = 1; k <= total; ++k) {
            const CommandOutcome outcome = test({"--shard", fmt::format("{}/{}", k, total)});
            const std::set<std::string> passed = Passed(outcome.out);
            EXPECT_EQ(outcome.status, kExitOk) << outcome.out << outcome.err;
            EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')),
                      fmt::format("shard {}/{}: {} of {} scenarios", k, total, passed.size(), kScenarios));
            EXPECT_NE(outcome.out.find(fmt::format("{} passed, 0 failed\n", passed.size())), std::string::npos);
            for (const std::string &name : passed) ++ran[name];
            least = std::min(least, passed.size());
            most = std::max(most, passed.size());
        }
        EXPECT_EQ(ran.size(), all.size());
        for (const auto &[name, times] : ran) EXPECT_EQ(times, 1) << name;
        EXPECT_LE(most - least, 1u);
    }
}

// A runner's variables count from 0 and give the shards --shard gives;
// Bazel's status file is touched to say sharding is understood.
TEST_F(Shards, TestRunnersVariablesPickTheSameShards) {
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const std::set<std::string> by_option = Passed(test({"--shard", fmt::format("{}/3", k)}).out);
        const std::string index = std::to_string(k - 1);
        EXPECT_EQ(Passed(test({}, {"GTEST_SHARD_INDEX=" + index, "GTEST_TOTAL_SHARDS=3"}).out), by_option);
        const fs::path status = root / fmt::format("status{}", k);
        EXPECT_EQ(Passed(test({}, {"TEST_SHARD_INDEX=" + index, "TEST_TOTAL_SHARDS=3",
                                   "TEST_SHARD_STATUS_FILE=" + status.string()})
                             .out),
                  by_option);
        EXPECT_TRUE(fs::exists(status));
        // The option wins over the environment.
        EXPECT_EQ(Passed(test({"--shard", fmt::format("{}/3", k)}, {"GTEST_SHARD_INDEX=0", "GTEST_TOTAL_SHARDS=2"}).out),
                  by_option);
    }
    EXPECT_EQ(Passed(test({}).out), all);
}

// A shard that is none is a fault of the command line or of the runner:
// one line, exit 2, and nothing run.
TEST_F(Shards, RefuseAShardThatIsNone) {
    const struct {
        std::vector<std::string> args, environment;
        std::string said;
    } cases[] = {
        {{"--shard", "0/3"}, {}, "is no shard K/N"},
        {{"--shard", "4/3"}, {}, "is no shard K/N"},
        {{"--shard", "3"}, {}, "is no shard K/N"},
        {{"--shard", "1/0"}, {}, "is no shard K/N"},
        {{"--shard", "1/99999999999"}, {}, "is no shard K/N"},
        {{}, {"GTEST_SHARD_INDEX=3", "GTEST_TOTAL_SHARDS=3"}, "GTEST_SHARD_INDEX=\"3\": not a shard from 0 to 2"},
        {{}, {"GTEST_SHARD_INDEX=0"}, "GTEST_SHARD_INDEX is set without GTEST_TOTAL_SHARDS"},
        {{}, {"TEST_SHARD_INDEX=0", "TEST_TOTAL_SHARDS=x"}, "TEST_TOTAL_SHARDS=\"x\": not a number of shards"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        const CommandOutcome outcome = test(c.args, c.environment);
        EXPECT_EQ(outcome.status, kExitBadUsage);
        EXPECT_NE(outcome.err.find(c.said), std::string::npos) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_TRUE(Passed(outcome.out).empty());
    }
}

}  // namespace
}  // namespace phone::testing
