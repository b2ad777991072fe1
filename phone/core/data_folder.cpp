#include "data_folder.h"

#include <system_error>

namespace phone {

namespace fs = std::filesystem;

namespace {

// The folder of the program's own file, whatever folder it was started
// from and by whichever link; without /proc, the working folder stands in
// for its own.
fs::path ProgramFolder() {
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) program = fs::current_path(ec) / "phone";
    return program.parent_path();
}

fs::path Find() {
    std::error_code ec;
    const fs::path bin = ProgramFolder();
    if (const fs::path installed = bin.parent_path() / "share" / "phone"; fs::is_directory(installed / "modules", ec)) {
        return installed;
    }
    return bin.parent_path();
}

}  // namespace

fs::path DataFolder() {
    static const fs::path folder = Find();
    return folder;
}

fs::path CpuEnginesFile() {
    static const fs::path file = ProgramFolder().parent_path() / "lib" / "phone" / "phone-engines.so";
    return file;
}

}  // namespace phone
