#include "data_folder.h"

#include <system_error>

namespace phone {

namespace fs = std::filesystem;

namespace {

fs::path Find() {
    std::error_code ec;
    // The program's own file, whatever folder it was started from and by
    // whichever link; without /proc, the working folder stands in for its own.
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) program = fs::current_path(ec) / "phone";
    const fs::path bin = program.parent_path();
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

}  // namespace phone
