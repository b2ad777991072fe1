/*
 * Works out which scenarios one shard of a split `phone test` run takes. A shard comes from "K/N"
 * option text or from a test runner's environment, and either way is checked against 1 to
 * kMostShards shards. InShard then ranks the files by their path from a common root and deals them
 * out in turn, so machines seeing the same files agree and each scenario lands in one shard.
 */
#include "commands/test_shards.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

namespace phone {

namespace fs = std::filesystem;

namespace {

// The whole text must be a base-10 int: "12" gives 12, while "", "12x" and out-of-range values
// give nothing; a leading '-' parses, so callers check ranges.
std::optional<int> WholeNumber(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One runner's pair of variables, or nothing when neither is set.
std::optional<Shard> ShardFrom(const char *index_name, const char *total_name) {
    const char *index = std::getenv(index_name);
    const char *total = std::getenv(total_name);
    if (!index && !total) return std::nullopt;
    if (!index || !total) {
        throw std::invalid_argument(
            fmt::format("{} is set without {}", index ? index_name : total_name, index ? total_name : index_name));
    }
    const std::optional<int> i = WholeNumber(index), n = WholeNumber(total);
    // The total is checked first so the index message can quote its range: a total of 4 takes
    // indices 0 to 3.
    if (!n || *n < 1 || *n > kMostShards) {
        throw std::invalid_argument(fmt::format("{}=\"{}\": not a number of shards from 1 to {}", total_name, total,
                                                kMostShards));
    }
    if (!i || *i < 0 || *i >= *n) {
        throw std::invalid_argument(
            fmt::format("{}=\"{}\": not a shard from 0 to {} ({}={})", index_name, index, *n - 1, total_name, *n));
    }
    return Shard{*i, *n};
}

}  // namespace

// "2/5" gives index 1 of 5; "0/5", "6/5" and "5" give nothing.
std::optional<Shard> ParseShard(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::optional<int> k = WholeNumber(text.substr(0, slash)), n = WholeNumber(text.substr(slash + 1));
    if (!k || !n || *n < 1 || *n > kMostShards || *k < 1 || *k > *n) return std::nullopt;
    return Shard{*k - 1, *n};
}

std::optional<Shard> EnvironmentShard() {
    // Once either variable of the first pair is set that pair decides, faults included; the GTEST_
    // pair is read only otherwise.
    if (std::optional<Shard> bazel = ShardFrom("TEST_SHARD_INDEX", "TEST_TOTAL_SHARDS")) {
        if (const char *status = std::getenv("TEST_SHARD_STATUS_FILE"); status && *status) {
            // Touched, never emptied: the runner only looks for it.
            std::ofstream touch(status, std::ios::app);
            if (!touch) throw std::invalid_argument(fmt::format("TEST_SHARD_STATUS_FILE {}: cannot be touched", status));
        }
        return bazel;
    }
    return ShardFrom("GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS");
}

fs::path ScenarioPath(const fs::path &root, const fs::path &file) {
    // Made absolute and normal so "./a/../b.toml" and "b.toml" give the same key.
    return fs::absolute(file).lexically_normal().lexically_relative(root);
}

std::vector<fs::path> InShard(const std::vector<fs::path> &files, const fs::path &root, Shard shard) {
    std::vector<std::string> keys;
    for (const fs::path &file : files) {
        keys.push_back(ScenarioPath(root, file).generic_string());
    }
    std::vector<size_t> ranked(files.size());
    std::iota(ranked.begin(), ranked.end(), 0);
    // Indices are sorted rather than the files, so the result can keep the given order; generic
    // strings use '/' on every host.
    std::sort(ranked.begin(), ranked.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<bool> taken(files.size());
    // Shard index 1 of 3 over five files takes ranks 1 and 4.
    for (size_t rank = static_cast<size_t>(shard.index); rank < ranked.size(); rank += static_cast<size_t>(shard.total)) {
        taken[ranked[rank]] = true;
    }
    std::vector<fs::path> mine;
    for (size_t i = 0; i < files.size(); ++i) {
        if (taken[i]) mine.push_back(files[i]);
    }
    return mine;
}

}  // namespace phone
