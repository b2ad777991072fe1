// Bad input a command was given: a scenario, a snapshot, a trace, an
// option's file or folder. what() is one line naming the file and the
// fault, "file:line: fault" where a line is known; the command prints it
// and exits with kExitBadInput.
#pragma once

#include <stdexcept>
#include <string_view>

#include "text.h"

namespace phone {

class InputError : public std::runtime_error {
 public:
    // One line, whatever the input's text quoted in it holds.
    explicit InputError(std::string_view message) : std::runtime_error(OneLine(message)) {}
};

}  // namespace phone
