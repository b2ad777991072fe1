// Reading a scenario file's TOML: errors that name the file and the line
// of the node at fault, and the checks every table of a scenario shares.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include "names.h"
#include "scenario/scenario.h"

namespace phone {

// Errors name the file and the line of the node at fault.
class Reader {
 public:
    explicit Reader(std::filesystem::path file) : file_(std::move(file)) {}

    [[noreturn]] void fail(const toml::node &node, const std::string &fault) const {
        throw InputError(fmt::format("{}:{}: {}", file_.string(), node.source().begin.line, fault));
    }
    [[noreturn]] void fail(const std::string &fault) const {
        throw InputError(fmt::format("{}: {}", file_.string(), fault));
    }
    // Something the run goes on with but a person should hear of.
    void warn(const toml::node &node, const std::string &what) const {
        warnings_.push_back(fmt::format("{}:{}: warning: {}", file_.string(), node.source().begin.line, what));
    }
    std::vector<std::string> take_warnings() const { return std::move(warnings_); }

    const toml::node &require(const toml::table &table, std::string_view key, std::string_view where) const {
        const toml::node *node = table.get(key);
        if (!node) fail(table, fmt::format("{} needs \"{}\"", where, key));
        return *node;
    }

    std::string string(const toml::node &node, std::string_view what) const {
        if (!node.is_string()) fail(node, fmt::format("{} must be a string", what));
        return node.as_string()->get();
    }
    bool boolean(const toml::node &node, std::string_view what) const {
        if (!node.is_boolean()) fail(node, fmt::format("{} must be true or false", what));
        return node.as_boolean()->get();
    }
    int64_t integer(const toml::node &node, std::string_view what, int64_t low, int64_t high) const {
        if (!node.is_integer()) fail(node, fmt::format("{} must be a whole number", what));
        const int64_t value = node.as_integer()->get();
        if (value < low || value > high) fail(node, fmt::format("{} must lie in {}..{}, not {}", what, low, high, value));
        return value;
    }
    const toml::table &table(const toml::node &node, std::string_view what) const {
        if (!node.is_table()) fail(node, fmt::format("{} must be a table", what));
        return *node.as_table();
    }

    void only_keys(const toml::table &table, const std::vector<std::string_view> &keys, std::string_view where) const {
        for (auto &&[key, value] : table) {
            if (std::find(keys.begin(), keys.end(), key.str()) == keys.end()) {
                fail(value, fmt::format("unknown key \"{}\" in {}{}", key.str(), where,
                                        Suggestion(key.str(), std::vector<std::string>(keys.begin(), keys.end()))));
            }
        }
    }
    // A name from a fixed list, in any case: the list's own spelling.
    std::string choice(const toml::node &node, std::string_view what, const std::vector<std::string> &names) const {
        const std::string name = string(node, what);
        if (const auto match = MatchName(name, names)) return *match;
        fail(node, fmt::format("{} \"{}\" is none of {}{}", what, name, ListNames(names), Suggestion(name, names)));
    }

    const std::filesystem::path &file() const { return file_; }
    // Where the scenario's relative paths start.
    std::filesystem::path folder() const { return file_.parent_path(); }

 private:
    std::filesystem::path file_;
    mutable std::vector<std::string> warnings_;
};

// A guest path as a scenario writes it, '0:\' or '4:\' and then names of a
// place inside that drive: the drive and the names, none "." or "..".
std::pair<int, std::vector<std::string>> GuestPlace(const Reader &r, const toml::node &node, const std::string &path,
                                                    std::string_view what);

// A point in the run as the scenario writes it: a span from the start
// ("90s", "01:30:00", a number of ticks) or a time of day (the start's
// day, or the next day's once it has passed), in ticks from the start.
uint64_t SpanOrTime(const Reader &r, const toml::node &node, Clock::Seconds start, std::string_view what);
// A time that lies past the scenario's end, written "HH:MM:SS" as a span
// where a time of day was likely meant: how it was read and how a time of
// day is written, to follow the fault ("; \"08:05:00\" is read as ...");
// nothing for any other time.
std::string ReadAsSpan(const toml::node &node);

}  // namespace phone
