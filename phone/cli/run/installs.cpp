/*
 * Checks and carries out the files a scenario installs onto its drives' working copies.
 * CheckInstalls plays every install in order against a map of what earlier installs put at each
 * path. Where the map has nothing, it looks at the drive's own folder, and it refuses a file where
 * a folder is or the reverse. InstallFiles then copies each install under
 * out/drives/<drive>/<folder>, counts the regular files, and records an "install" event. It turns
 * a filesystem error into an InputError that names the guest path.
 */
#include "run/installs.h"

#include <map>

#include <fmt/format.h>

namespace phone {

namespace fs = std::filesystem;

namespace {

// The place a path on a drive's working copy has, as the user knows it:
// "0:\DAze\x" for "0/DAze/x".
std::string GuestPath(const fs::path &relative) {
    std::string guest;
    // An empty relative path gives "".
    for (const auto &part : relative) guest += guest.empty() ? part.string() + ":" : "\\" + part.string();
    return guest;
}

// Why an install could not be put in place, with the working copy's
// folder left out of the path.
std::string InstallFault(const fs::filesystem_error &error, const fs::path &out) {
    const fs::path drives = out / "drives";
    // The error's second path is shown when it has one, otherwise its first.
    const fs::path &where = error.path2().empty() ? error.path1() : error.path2();
    const fs::path relative = where.lexically_relative(drives);
    // A path outside the drives folder shows only the error's message.
    if (relative.empty() || *relative.begin() == "..") return error.code().message();
    return fmt::format("{}: {}", GuestPath(relative), error.code().message());
}

}  // namespace

void CheckInstalls(const Scenario &scenario) {
    enum class Kind { kNone, kFile, kFolder };
    std::map<fs::path, Kind> installed;  // from the working copies' root: "0/DAze/x"
    // Earlier installs take precedence over the disk. A drive without a folder has nothing on it,
    // and a status error counts as nothing there. drives.at() throws for a drive number the
    // scenario lacks.
    auto kind_at = [&](int number, const fs::path &relative) {
        const fs::path key = fs::path(std::to_string(number)) / relative;
        if (auto it = installed.find(key); it != installed.end()) return it->second;
        const fs::path &folder = scenario.drives.at(number).folder;
        std::error_code ec;
        if (folder.empty()) return Kind::kNone;
        const fs::file_status status = fs::status(folder / relative, ec);
        if (fs::is_directory(status)) return Kind::kFolder;
        return fs::exists(status) ? Kind::kFile : Kind::kNone;
    };
    for (const Install &install : scenario.installs) {
        auto put = [&](const fs::path &relative, Kind kind) {
            const Kind there = kind_at(install.drive, relative);
            // The same kind is allowed: a file replaces a file and folders merge.
            if (there != Kind::kNone && there != kind) {
                throw InputError(fmt::format(
                    "{}:{}: install of {} to {}: {}: a {} is there, not a {}", scenario.file.string(), install.line,
                    install.source, install.to, GuestPath(fs::path(std::to_string(install.drive)) / relative),
                    there == Kind::kFile ? "file" : "folder", kind == Kind::kFile ? "file" : "folder"));
            }
            // Recorded so that later installs see it.
            installed[fs::path(std::to_string(install.drive)) / relative] = kind;
        };
        fs::path prefix;
        // Each ancestor must be a folder: folder "DAze/x" puts "DAze", then "DAze/x".
        for (const auto &part : install.folder) put(prefix /= part, Kind::kFolder);
        std::error_code ec;
        if (fs::is_directory(install.from, ec)) {
            // Every entry of a folder source lands under install.folder at its relative path.
            for (const auto &entry : fs::recursive_directory_iterator(install.from)) {
                put(install.folder / entry.path().lexically_relative(install.from),
                    entry.is_directory() ? Kind::kFolder : Kind::kFile);
            }
        } else {
            // A single file takes file_name when given, otherwise the source's own name.
            put(install.folder / (install.file_name.empty() ? install.from.filename() : fs::path(install.file_name)),
                Kind::kFile);
        }
    }
}

void InstallFiles(const Scenario &scenario, const fs::path &out, Phone &phone) {
    for (const Install &install : scenario.installs) {
        const fs::path folder = out / "drives" / std::to_string(install.drive) / install.folder;
        size_t files = 0;
        try {
            fs::create_directories(folder);
            if (fs::is_directory(install.from)) {
                fs::copy(install.from, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
                // Counts the regular files in the source, so folders are not included.
                for (const auto &entry : fs::recursive_directory_iterator(install.from)) files += entry.is_regular_file();
            } else {
                const fs::path name = install.file_name.empty() ? install.from.filename() : fs::path(install.file_name);
                fs::copy_file(install.from, folder / name, fs::copy_options::overwrite_existing);
                files = 1;
            }
        } catch (const fs::filesystem_error &error) {
            // The working copy's path means nothing to the user: the guest
            // path does.
            throw InputError(fmt::format("{}:{}: install of {} to {}: {}", scenario.file.string(), install.line,
                                         install.source, install.to, InstallFault(error, out)));
        }
        // For example, a single copied file gives "installed 1 file from … to …".
        phone.record("phone", "install",
                     fmt::format("installed {} {} from {} to {}", files, files == 1 ? "file" : "files", install.source,
                                 install.to),
                     {{"from", install.source}, {"to", install.to}, {"files", static_cast<int64_t>(files)}});
    }
}

}  // namespace phone
