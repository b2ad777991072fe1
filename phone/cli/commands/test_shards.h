// `phone test` split across machines as test runners split a suite: each of
// N shards runs its share of the scenarios, every scenario in exactly one,
// decided the same way on every machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phone {

struct Shard {
    int index = 0;  // from 0
    int total = 1;
};

// The most shards a run is split into.
inline constexpr int kMostShards = 100'000;

// "K/N" as --shard takes it, K from 1 to N as a person counts; nothing when
// it is not one.
std::optional<Shard> ParseShard(std::string_view text);

// The shard a test runner asks for through the environment: Bazel's
// TEST_SHARD_INDEX and TEST_TOTAL_SHARDS (whose TEST_SHARD_STATUS_FILE is
// touched, to say sharding is understood), else GoogleTest's
// GTEST_SHARD_INDEX and GTEST_TOTAL_SHARDS; both count from 0. Nothing when
// neither is set. Throws std::invalid_argument naming the variable for a
// value that is no shard.
std::optional<Shard> EnvironmentShard();

// A scenario's path from root, the folder all the scenarios lie in: what
// shards rank them by and their output folders are named after.
std::filesystem::path ScenarioPath(const std::filesystem::path &root, const std::filesystem::path &file);

// The scenarios of one shard, in the order given: ranked by ScenarioPath,
// the i-th goes to shard i % total.
std::vector<std::filesystem::path> InShard(const std::vector<std::filesystem::path> &files,
                                           const std::filesystem::path &root, Shard shard);

}  // namespace phone
