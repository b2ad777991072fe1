// The settings tool: shows, changes, makes and checks settings files, from
// their item headers alone.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "command.h"

namespace CLI {
class App;
}

namespace phone {

// Declares `phone settings` and its commands (show, set, defaults, check,
// labels) on the phone's command line.
void AddSettingsCommands(CLI::App &app, Action &action);

// Runs "phone settings ARGS..."; returns the exit status. Errors are one line
// on err naming the file and the fault.
int RunSettingsTool(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

}  // namespace phone
