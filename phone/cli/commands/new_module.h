// "phone new": a module project of its own, written from the module
// template, that builds against the module kit and runs on the phone.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"

namespace CLI {
class App;
}

namespace phone {

// One file of the template: its name (MODULE stands for the module's name in
// lower case) and its text (@NAME@ for the name as given, @name@ in lower
// case).
struct TemplateFile {
    std::string_view name;
    std::string_view text;
};

// The files of phone/templates/module, built into the program.
const std::vector<TemplateFile> &ModuleTemplate();

// The longest module name taken, in bytes.
inline constexpr size_t kLongestModuleName = 32;

// The fault with a module name, or none: letters and digits, a letter
// first, at most kLongestModuleName of them.
std::optional<std::string> ModuleNameFault(std::string_view name);

// Declares `phone new NAME [DIR]` on the phone's command line.
void AddNewCommand(CLI::App &app, Action &action);

// Writes the project for module name into folder (a new or empty one);
// returns the exit status. Errors are one line on err.
int NewModule(const std::string &name, const std::string &folder, std::ostream &out, std::ostream &err);

}  // namespace phone
