// What every subcommand shares: how it hands back what it does once its
// command line is parsed, and how its options take one of a list of names.
// The exit codes are exit_codes.h.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace phone {

// An option's or argument's value as one of names, in any case: replaced
// by the name it matches, or refused listing the names, with the one
// probably meant.
CLI::Validator OneOf(std::vector<std::string> names);

// What a subcommand does once its command line is parsed; returns the exit
// code.
using Action = std::function<int(std::ostream &out, std::ostream &err)>;

}  // namespace phone
