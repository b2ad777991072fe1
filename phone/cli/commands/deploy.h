// What a user copies onto a real phone, laid out in a host folder as it goes
// onto the phone's drives: the modules without their symbols, each module's
// default settings file, Sornevak's prompts and picture, and a README.txt
// saying what goes where; and modules of the user's own, each with its
// default settings file and its pack folder.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <vector>

namespace phone {

// Runs "phone deploy FOLDER [--module FILE]...": FOLDER must be new or empty. Everything it
// needs is checked before anything is written; the layout is built in a
// folder of its own beside FOLDER and put in place whole, so FOLDER is
// either complete or as it was. Returns the exit status; an error is one
// line on err naming the file and the fault.
int Deploy(const std::filesystem::path &folder, const std::vector<std::filesystem::path> &modules, std::ostream &out,
           std::ostream &err);

}  // namespace phone
