// The drives and the files open on them, as a state holds them: each
// drive's folders and files (kept from the last state while nothing under
// the drives changed), and each open file by where it lies below its drive,
// how it is open and where it stands.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../host_file.h"
#include "../phone.h"
#include "../state.h"
#include "files.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// A name the snapshot gives stays below the root: no absolute path, no "..".
fs::path PlaceBelow(const fs::path &root, std::string_view name) {
    const fs::path relative = fs::path(name).lexically_normal();
    if (name.empty() || relative.is_absolute() || relative.empty() || *relative.begin() == ".." || relative == ".") {
        throw SnapshotError(fmt::format("a drive's entry \"{}\" lies outside its folder", Printable(name)));
    }
    return root / relative;
}

// One entry of a drive's folder, below its root: 'd' and a folder, or 'f',
// a file and its bytes. Restored, place is where it goes on the host.
struct TreeEntry {
    char kind = 0;
    std::string name;
    std::string_view bytes;
    fs::path place;
};

void WalkEntry(StateStream &s, TreeEntry &entry, const fs::path &root, int number) {
    s.field(entry.kind);
    s.field(entry.name);
    if (s.restoring()) {
        entry.place = PlaceBelow(root, entry.name);
        if (entry.kind != 'd' && entry.kind != 'f') throw SnapshotError(fmt::format("drive {}: an entry of unknown kind", number));
    }
    if (entry.kind == 'f') s.blob(entry.bytes);
}

// What a drive's folder holds, parents first.
std::vector<fs::path> ListTree(const fs::path &root, int number) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) throw SnapshotError(fmt::format("drive {}: cannot list {}: {}", number, root.string(), ec.message()));
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A host folder or file as an entry, the file's bytes read into held.
// kept counts the files' bytes of every drive so far.
TreeEntry DescribeEntry(const fs::path &root, const fs::path &path, int number, uint64_t &kept, std::vector<uint8_t> &held) {
    TreeEntry entry;
    entry.name = path.lexically_relative(root).generic_string();
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (fs::is_directory(status)) {
        entry.kind = 'd';
        return entry;
    }
    if (!fs::is_regular_file(status)) {
        throw SnapshotError(fmt::format("drive {}: {} is neither a file nor a folder, which a snapshot cannot keep", number,
                                        entry.name));
    }
    entry.kind = 'f';
    if (const uint64_t size = fs::file_size(path, ec); !ec && size > Phone::kLargestSavedDrives - kept) {
        throw SnapshotError(fmt::format("drive {}: the drives hold more than {} MiB of files, which a snapshot cannot keep",
                                        number, Phone::kLargestSavedDrives >> 20));
    }
    try {
        held = ReadHostFile(path, Phone::kLargestSavedDrives - kept);
    } catch (const HostFileError &error) {
        throw SnapshotError(fmt::format("drive {}: {}", number, error.what()));
    }
    kept += held.size();
    entry.bytes = std::string_view(reinterpret_cast<const char *>(held.data()), held.size());
    return entry;
}

// Whether a host file holds exactly these bytes.
bool Holds(const fs::path &file, std::string_view bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || fs::file_size(file, ec) != bytes.size() || ec) return false;
    std::ifstream in(file, std::ios::binary);
    std::string held(bytes.size(), '\0');
    return in.read(held.data(), static_cast<std::streamsize>(held.size())) && held == bytes;
}

// The drive's folder made to hold what the state says: what it lacks is
// made, what differs rewritten, what the state has not removed; a file
// that holds its bytes already is left as it is.
void PutBackTree(const fs::path &root, int number, const std::map<fs::path, std::optional<std::string_view>> &wanted) {
    const auto fail = [number](const fs::path &place, const std::string &why) {
        return SnapshotError(fmt::format("drive {}: cannot make {}: {}", number, Printable(place.string()), why));
    };
    std::error_code ec;
    std::vector<fs::path> extra;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto want = wanted.find(it->path());
        const bool folder = it->is_directory(ec) && !it->is_symlink(ec);
        if (want == wanted.end() || folder != !want->second.has_value()) {
            extra.push_back(it->path());
            if (folder) it.disable_recursion_pending();
        }
    }
    if (ec) throw fail(root, ec.message());
    for (const fs::path &path : extra) {
        fs::remove_all(path, ec);
        if (ec) throw fail(path, ec.message());
    }
    // Parents sort before what they hold.
    for (const auto &[place, bytes] : wanted) {
        if (!bytes) {
            fs::create_directories(place, ec);
            if (ec) throw fail(place, ec.message());
            continue;
        }
        if (Holds(place, *bytes)) continue;
        std::ofstream out(place, std::ios::binary | std::ios::trunc);
        if (!out.write(bytes->data(), static_cast<std::streamsize>(bytes->size())) || !out.flush()) {
            throw fail(place, std::strerror(errno));
        }
    }
}

// A drive's folders and files: saved, read from the host one file at a
// time; restored, put back once all are read.
void WalkTree(StateStream &s, const fs::path &root, int number, uint64_t &kept) {
    const std::vector<fs::path> paths = s.saving() ? ListTree(root, number) : std::vector<fs::path>{};
    std::map<fs::path, std::optional<std::string_view>> wanted;  // a file's bytes, or none for a folder
    const uint64_t entries = s.count(paths.size(), 9);
    for (uint64_t at = 0; at < entries; ++at) {
        std::vector<uint8_t> held;
        TreeEntry entry = s.saving() ? DescribeEntry(root, paths[at], number, kept, held) : TreeEntry{};
        WalkEntry(s, entry, root, number);
        if (s.restoring()) wanted[entry.place] = entry.kind == 'f' ? std::optional(entry.bytes) : std::nullopt;
    }
    if (s.restoring()) PutBackTree(root, number, wanted);
}

}  // namespace

void FileSystem::walk_state(StateStream &s) {
    s.section("files");
    if (s.restoring()) {
        for (auto &[handle, file] : open_) ::close(file.fd);
        open_.clear();
    }
    const uint64_t drives = s.count(drives_.size(), 8);
    if (drives != drives_.size()) throw SnapshotError("the phone has other drives");
    for (auto &[number, drive] : drives_) {
        int held = number;
        s.field(held);
        if (held != number) throw SnapshotError(fmt::format("the phone has no drive {}", held));
        bool present = drive.present, writable = drive.writable;
        s.field(present);
        s.field(writable);
        if (present != drive.present || writable != drive.writable) {
            throw SnapshotError(fmt::format("drive {} is present or writable otherwise in this phone", number));
        }
        s.field(drive.capacity);
        s.field(drive.used);
    }
    s.memo("drives", s.blobs() ? files_generation() : std::nullopt, [this](StateStream &trees) {
        uint64_t kept = 0;
        for (const auto &[number, drive] : drives_) {
            if (drive.present) WalkTree(trees, drive.root, number, kept);
        }
    });
    if (s.restoring()) {
        // The folders just written are seen now, so the sizes read stand.
        lookups_.catch_up();
        for (auto &[number, drive] : drives_) drive.counted_at = lookups_.generation();
    }
    std::vector<std::pair<int, OpenFile>> open;
    if (s.saving()) open.assign(open_.begin(), open_.end());
    s.list(open, 16, [this, &s](std::pair<int, OpenFile> &entry) { walk_open_file(s, entry.first, entry.second); });
    s.entries(write_limits_, 12, [&s](std::string &path, uint32_t &limit) {
        s.field(path);
        s.field(limit);
    });
    s.field(next_handle_);
}

void FileSystem::walk_open_file(StateStream &s, int &handle, OpenFile &file) {
    // Where the file lies below its drive, read back from the host, how it
    // is open and where it stands.
    std::string relative;
    int flags = 0;
    int64_t offset = 0;
    if (s.saving()) {
        std::error_code ec;
        const fs::path host = fs::read_symlink(fmt::format("/proc/self/fd/{}", file.fd), ec);
        const auto drive = drives_.find(file.drive);
        const fs::path below = drive == drives_.end() ? fs::path() : host.lexically_relative(drive->second.root);
        if (ec || below.empty() || *below.begin() == "..") {
            throw SnapshotError(fmt::format("open file {} has no name on its drive", Printable(file.guest_path)));
        }
        relative = below.generic_string();
        flags = ::fcntl(file.fd, F_GETFL) & (O_ACCMODE | O_APPEND);
        offset = ::lseek(file.fd, 0, SEEK_CUR);
    }
    s.field(handle);
    s.name(file.module);
    s.name(file.guest_path);
    s.field(file.created);
    s.field(file.truncated);
    s.field(file.wrote);
    bool limited = file.write_limit.has_value();
    uint32_t limit = file.write_limit.value_or(0);
    s.field(limited);
    s.field(limit);
    if (limited) file.write_limit = limit;
    s.field(file.written);
    s.field(file.drive);
    s.field(relative);
    s.field(flags);
    s.field(offset);
    if (s.saving()) return;

    flags &= O_ACCMODE | O_APPEND;
    const auto drive = drives_.find(file.drive);
    if (drive == drives_.end() || !drive->second.present || open_.count(handle) || open_.size() >= kMostOpenFiles) {
        throw SnapshotError(fmt::format("open file {} cannot be opened again", Printable(file.guest_path)));
    }
    const fs::path host = PlaceBelow(drive->second.root, relative);
    file.fd = ::open(host.c_str(), flags | O_CLOEXEC);
    if (file.fd < 0) throw SnapshotError(fmt::format("open file {} cannot be opened again", Printable(file.guest_path)));
    open_.emplace(handle, file);
    if (::lseek(file.fd, offset, SEEK_SET) != offset) {
        throw SnapshotError(fmt::format("open file {} cannot be put back where it stood", Printable(file.guest_path)));
    }
}

}  // namespace phone
