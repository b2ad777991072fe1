/*
 * Writes a module project into a new or empty folder from the built-in template. NewModule checks
 * the name with ModuleNameFault, picks the folder (the name in lower case when none is given) and
 * checks it with FolderFault. Project then turns each template file into a file name and text by
 * substitution, and WriteFile writes each one. On a failure, the files written so far are removed,
 * and so is the folder if this call made it. AddNewCommand only stores the call in the action,
 * with the parsed name and folder.
 */
#include "commands/new_module.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <ostream>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "exit_codes.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again; "@name@" to "ab" in "x@name@y@name@" gives "xaby" then "xabyab".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

struct ProjectFile {
    fs::path name;
    std::string text;
};

std::vector<ProjectFile> Project(const std::string &name) {
    const std::string lower = Lower(name);
    std::vector<ProjectFile> files;
    for (const TemplateFile &file : ModuleTemplate()) {
        // Only MODULE in the file name is replaced, always by the lower-case name; in the text,
        // @NAME@ takes the name as given and @name@ takes it in lower case.
        files.push_back({Replace(std::string(file.name), "MODULE", lower),
                         Replace(Replace(std::string(file.text), "@NAME@", name), "@name@", lower)});
    }
    return files;
}

// Why folder cannot take the project, or none: it must be missing or an
// empty folder.
std::optional<std::string> FolderFault(const fs::path &folder) {
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (!fs::exists(status)) {
        if (fs::is_symlink(fs::symlink_status(folder, ec))) return "a link that leads nowhere";
        return std::nullopt;
    }
    if (!fs::is_directory(status)) return "not a folder";
    // A failed emptiness check reports its own error rather than "not empty".
    if (!fs::is_empty(folder, ec)) return ec ? ec.message() : "not empty: a new project goes into a new or empty folder";
    return std::nullopt;
}

void WriteFile(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error(fmt::format("{}: cannot be written", path.string()));
}

}  // namespace

std::optional<std::string> ModuleNameFault(std::string_view name) {
    if (name.empty()) return "a module needs a name";
    if (!std::isalpha(static_cast<unsigned char>(name.front()))) return "a module's name starts with a letter";
    // Requiring c < 0x80 keeps a locale from passing bytes above ASCII as letters.
    if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x80 && std::isalnum(c); })) {
        return "a module's name is ASCII letters and digits only";
    }
    // The name is ASCII by now, so its byte count is also its count of letters and digits.
    if (name.size() > kLongestModuleName) {
        return fmt::format("a module's name is at most {} letters and digits, not {}", kLongestModuleName, name.size());
    }
    return std::nullopt;
}

int NewModule(const std::string &name, const std::string &folder_name, std::ostream &out, std::ostream &err) {
    if (const auto fault = ModuleNameFault(name)) {
        err << fmt::format("phone new: \"{}\": {}\n", name, *fault);
        return kExitBadInput;
    }
    const fs::path folder = folder_name.empty() ? fs::path(Lower(name)) : fs::path(folder_name);
    if (const auto fault = FolderFault(folder)) {
        err << fmt::format("phone new: {}: {}\n", folder.string(), *fault);
        return kExitBadInput;
    }
    std::error_code ec;
    // Recorded before anything is created, so the cleanup removes only a folder this call made,
    // never an empty one the user already had.
    const bool made = !fs::exists(folder, ec);
    std::vector<fs::path> written;
    try {
        fs::create_directories(folder);
        for (const ProjectFile &file : Project(name)) {
            // The path is recorded before the write, so a file that fails partway through is
            // removed too.
            written.push_back(folder / file.name);
            WriteFile(written.back(), file.text);
        }
    } catch (const std::exception &error) {
        // Nothing half made stays behind.
        for (const fs::path &path : written) fs::remove(path, ec);
        if (made) fs::remove(folder, ec);
        err << "phone new: " << error.what() << '\n';
        return kExitBadInput;
    }
    const std::string lower = Lower(name);
    out << fmt::format("{}: a module project in {}/\n", name, folder.string());
    out << fmt::format("  cd {}\n", folder.string());
    out << "  cmake -S . -B build && cmake --build build\n";
    out << fmt::format("  phone run {}.toml\n", lower);
    return kExitOk;
}

void AddNewCommand(CLI::App &app, Action &action) {
    CLI::App *command = app.add_subcommand("new", "Write a module project that builds with the module kit and runs on the phone");
    // Shared so the strings outlive this function: CLI11 fills them when it parses, and both
    // lambdas hold the pointers.
    auto name = std::make_shared<std::string>();
    auto folder = std::make_shared<std::string>();
    command->add_option("NAME", *name, "the module's name: letters and digits, a letter first")->required()->type_name("");
    command->add_option("DIR", *folder, "the project's folder, new or empty (NAME in lower case when none)")->type_name("");
    // Runs when "new" is parsed, and only sets action; the project is written later, when the
    // caller invokes action with its streams.
    command->callback([name, folder, &action] {
        action = [name, folder](std::ostream &out, std::ostream &err) { return NewModule(*name, *folder, out, err); };
    });
}

}  // namespace phone
