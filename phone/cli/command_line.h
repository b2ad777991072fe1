// The phone command: its subcommands, their options and help, and one
// convention of exit codes for all of them (run.h: 0 done, 1 bad input,
// 2 bad usage, 3 a module faulted).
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

// "phone ARGS..." (without the program's name). Help and the version go
// to out; errors are one line on err.
int PhoneMain(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace phone
