// Names as a person types them: matched without regard to case, and a near
// miss answered with the name that was probably meant.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phone {

// The candidate equal to name without regard to ASCII case; nothing when
// none is. An exact match wins over one that differs in case only.
std::optional<std::string> MatchName(std::string_view name, const std::vector<std::string> &candidates);

// "; did you mean \"X\"?" for the candidate closest to name, when one is
// close enough to be a slip of the keyboard; "" otherwise.
std::string Suggestion(std::string_view name, const std::vector<std::string> &candidates);

// "a, b, c": the choices there are, for a message.
std::string ListNames(const std::vector<std::string> &names);

// The folders a module named without a path is looked for in, first to
// last: those given with --modules, then those of the PHONE_MODULES
// environment variable (separated by ':'), then the modules the build made
// or the kit installed.
std::vector<std::filesystem::path> ModuleFolders();
// The folders searched ahead of the environment's and the built ones, in
// order. Set as the command line is read, before any run starts.
void SetModuleFolders(std::vector<std::filesystem::path> folders);

// The modules there are on the folders (their ELF files without ".elf"),
// sorted, each name once.
std::vector<std::string> KnownModuleNames();

// The ELF file of the module a name means, in any case (an exact name wins,
// then the first folder), or nothing.
std::optional<std::filesystem::path> FindModule(std::string_view name);

// "no module \"X\"" and what was probably meant, or the modules there are.
std::string UnknownModule(std::string_view name);

}  // namespace phone

namespace phone {

class SettingsBlock;
struct SettingsItem;

// The item a label names, in any case (ASCII letters), or an index "#3".
const SettingsItem *MatchItem(const SettingsBlock &block, std::string_view label);

// "no setting \"X\"" and the label probably meant, or the labels there are.
std::string UnknownItem(const SettingsBlock &block, std::string_view label);

// A choice item's choice by its label in any case; nothing when none.
std::optional<uint32_t> MatchChoice(const SettingsItem &item, std::string_view label);

// "\"X\" is none of its choices (a, b, c)".
std::string UnknownChoice(const SettingsItem &item, std::string_view label);

}  // namespace phone
