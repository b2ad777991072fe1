// The phone command: the table of its subcommands, their options and help.
// Every command exits with the codes of exit_codes.h.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace phone {

// "phone ARGS..." (without the program's name). Help and the version go
// to out; errors are one line on err.
int PhoneMain(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace phone
