#include "files.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "../phone.h"
#include "../text.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

// Open flags as the modules pass them.
constexpr uint32_t kAccessMask = 0x3;  // 0 read, 1 write, 2 read and write
constexpr uint32_t kAppend = 0x8;
constexpr uint32_t kCreate = 0x100;
constexpr uint32_t kTruncate = 0x200;

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The phone's file system ignores case; the host's does not. An existing
// entry that differs only in case is the one meant.
fs::path MatchCase(const fs::path &folder, const std::string &name) {
    std::error_code ec;
    if (fs::exists(folder / name, ec)) return folder / name;
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        if (EqualNoCase(entry.path().filename().string(), name)) return entry.path();
    }
    return folder / name;
}

}  // namespace

FileSystem::FileSystem(Phone &phone) : phone_(phone) {
    for (const auto &[number, config] : phone.config().drives) {
        Drive drive;
        drive.present = config.mode != DriveConfig::Mode::kAbsent;
        drive.writable = config.mode == DriveConfig::Mode::kWritable;
        drive.root = config.folder;
        if (drive.present) {
            std::error_code ec;
            // A phone with the loader installed keeps its settings folder on
            // every drive it can write.
            if (drive.writable) fs::create_directories(drive.root / "DAze" / "etc", ec);
            drive.root = fs::weakly_canonical(drive.root, ec);
            if (!fs::is_directory(drive.root, ec)) {
                throw std::runtime_error(fmt::format("drive {}: folder {} does not exist", number, config.folder.string()));
            }
            drive.used = CountUsed(drive.root);
        }
        drive.capacity = config.free_bytes > INT64_MAX - drive.used ? INT64_MAX : drive.used + config.free_bytes;
        drives_[number] = std::move(drive);
    }
    std::vector<fs::path> roots;
    for (const auto &[number, drive] : drives_) {
        if (drive.present) roots.push_back(drive.root);
    }
    lookups_.watch(std::move(roots));
}

int64_t FileSystem::CountUsed(const fs::path &root) {
    int64_t used = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec) && !it->is_symlink(size_ec)) {
            const uintmax_t size = it->file_size(size_ec);
            if (!size_ec) used += static_cast<int64_t>(std::min<uintmax_t>(size, INT64_MAX - used));
        }
    }
    return used;
}

FileSystem::~FileSystem() {
    for (auto &[handle, file] : open_) ::close(file.fd);
}

std::optional<FileSystem::Resolved> FileSystem::resolve(std::string_view guest_path) const {
    const Resolved *resolved = lookup(guest_path);
    return resolved ? std::optional<Resolved>(*resolved) : std::nullopt;
}

const FileSystem::Resolved *FileSystem::lookup(std::string_view guest_path) const {
    if (guest_path.size() > kLongestPath) return nullptr;
    lookups_.catch_up();
    if (const auto *kept = lookups_.find(guest_path)) return kept->has_value() ? &**kept : nullptr;
    bool cacheable = true;
    auto resolved = walk(guest_path, cacheable);
    const std::optional<Resolved> &answer =
        cacheable && lookups_.watching() ? lookups_.keep(guest_path, std::move(resolved)) : (fresh_ = std::move(resolved));
    return answer ? &*answer : nullptr;
}

std::optional<FileSystem::Resolved> FileSystem::walk(std::string_view guest_path, bool &cacheable) const {
    if (guest_path.size() < 2 || !std::isdigit(static_cast<unsigned char>(guest_path[0])) || guest_path[1] != ':') {
        return std::nullopt;
    }
    auto it = drives_.find(guest_path[0] - '0');
    if (it == drives_.end() || !it->second.present) return std::nullopt;
    const Drive &drive = it->second;

    // Walk the names as the phone would, ".." climbing one folder; a path
    // that would climb above the drive's root does not exist.
    std::vector<std::string> parts;
    std::string_view rest = guest_path.substr(2);
    while (!rest.empty()) {
        const size_t cut = rest.find_first_of("\\/");
        const std::string_view part = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        // No name may smuggle in a drive or a host-only character.
        if (part.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) return std::nullopt;
        parts.push_back(Cp1251ToUtf8(part));
    }
    if (parts.empty()) return std::nullopt;
    fs::path host = drive.root;
    for (const auto &part : parts) host = MatchCase(host, part);

    // A link inside the folder must not lead out of it either.
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(host, ec);
    // A path through a link, or one the host would not walk, is looked up
    // afresh every time: the link's target may lie outside the watched
    // folders, and the refusal may pass. Any other answer changes only when
    // a name under the drive's root does, which the watch sees.
    cacheable = !ec && real == host;
    if (ec) return std::nullopt;
    const auto [root_end, real_it] = std::mismatch(drive.root.begin(), drive.root.end(), real.begin(), real.end());
    if (root_end != drive.root.end()) return std::nullopt;
    return Resolved{it->first, real, drive.writable};
}

// ---- kept lookups ------------------------------------------------------

namespace {

// The changes that can alter where a guest path leads: names made, removed
// or renamed, and a folder's own removal or move. Attributes too, as a
// folder the host may no longer search refuses the paths through it.
constexpr uint32_t kNameChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// The changes to a file's bytes, which alter no lookup but what a decoded
// copy of the file holds.
constexpr uint32_t kContentChanges = IN_MODIFY | IN_CLOSE_WRITE;

// A bound on what a module making up path after path could make the phone
// keep; a whole day looks up a few dozen.
constexpr size_t kMostKeptLookups = 4096;

}  // namespace

FileSystem::Lookups::~Lookups() { stop(); }

void FileSystem::Lookups::watch(std::vector<fs::path> roots) {
    roots_ = std::move(roots);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    for (const auto &root : roots_) {
        if (!watch_tree(root)) return stop();
    }
}

// Adding a watch a folder already has changes nothing, so watching a whole
// tree again after folders came or went is safe.
bool FileSystem::Lookups::watch_tree(const fs::path &folder) {
    if (::inotify_add_watch(fd_, folder.c_str(), kNameChanges | kContentChanges | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
        return false;
    }
    std::error_code ec;
    // The iterator does not follow links to folders: what they lead to is
    // either inside a drive's root, and watched there, or refused.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            if (::inotify_add_watch(fd_, it->path().c_str(), kNameChanges | kContentChanges | IN_ONLYDIR | IN_DONT_FOLLOW) <
                0) {
                // Gone again since it was listed: that change is in the queue.
                if (errno != ENOENT && errno != ENOTDIR) return false;
            }
        }
    }
    return !ec;
}

void FileSystem::Lookups::stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    kept_.clear();
}

void FileSystem::Lookups::catch_up() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[4096];
    bool changed = false, rewatch = false;
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN) return stop();
        if (got <= 0) break;
        ++content_generation_;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->mask & ~kContentChanges) changed = true;
            // A new folder needs its own watch; after an overflow some
            // folders may have come unseen; a drive's root that went and
            // came back needs watching again, or the lookups must stop.
            if ((event->mask & IN_ISDIR && event->mask & (IN_CREATE | IN_MOVED_TO)) ||
                event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                rewatch = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (!changed) return;
    ++generation_;
    kept_.clear();
    if (rewatch) {
        for (const auto &root : roots_) {
            if (!watch_tree(root)) return stop();
        }
    }
}

const std::optional<FileSystem::Resolved> *FileSystem::Lookups::find(std::string_view guest_path) const {
    if (fd_ < 0) return nullptr;
    auto it = kept_.find(guest_path);
    return it == kept_.end() ? nullptr : &it->second;
}

const std::optional<FileSystem::Resolved> &FileSystem::Lookups::keep(std::string_view guest_path,
                                                                     std::optional<Resolved> resolved) {
    if (kept_.size() >= kMostKeptLookups) kept_.clear();
    return kept_.insert_or_assign(std::string(guest_path), std::move(resolved)).first->second;
}

// ---- open files --------------------------------------------------------

int FileSystem::open(std::string_view guest_path, uint32_t flags, std::string module) {
    if (open_.size() >= kMostOpenFiles) return -1;
    const auto resolved = resolve(guest_path);
    if (!resolved) return -1;
    const uint32_t access = flags & kAccessMask;
    const bool writing = access != 0 || (flags & (kCreate | kTruncate | kAppend));
    if (writing && !resolved->writable) return -1;

    std::error_code ec;
    const bool existed = fs::exists(resolved->host, ec);
    if (existed && !fs::is_regular_file(resolved->host, ec)) return -1;
    if (!existed && !(flags & kCreate)) return -1;

    // A file truncated by this open gives its bytes back to the drive.
    const int64_t old_size = existed && (flags & kTruncate) ? static_cast<int64_t>(fs::file_size(resolved->host, ec)) : 0;

    int host_flags = access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
    if (flags & kCreate) host_flags |= O_CREAT;
    if (flags & kTruncate) host_flags |= O_TRUNC;
    if (flags & kAppend) host_flags |= O_APPEND;
    const int fd = ::open(resolved->host.c_str(), host_flags | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (!ec) drives_[resolved->drive].used -= std::min(old_size, drives_[resolved->drive].used);

    OpenFile file{fd, std::move(module), Cp1251ToUtf8(guest_path), !existed, existed && (flags & kTruncate) != 0, false, std::nullopt, 0,
                  resolved->drive};
    if (auto limit = write_limits_.find(std::string(guest_path)); limit != write_limits_.end()) {
        file.write_limit = limit->second;
    }
    // A created or truncated file is a change the user can see even if
    // nothing is written to it.
    file.wrote = file.created || file.truncated;
    const int handle = next_handle_++;
    open_.emplace(handle, std::move(file));
    return handle;
}

FileSystem::OpenFile *FileSystem::find(int handle) {
    auto it = open_.find(handle);
    return it == open_.end() ? nullptr : &it->second;
}

int FileSystem::read(int handle, uint32_t buffer, uint32_t count) {
    OpenFile *file = find(handle);
    if (!file) return -1;
    if (count == 0) return 0;
    uint8_t *to = phone_.memory().span(buffer, count, true);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(file->fd, to + done, count - done);
        if (got < 0) return done ? static_cast<int>(done) : -1;
        if (got == 0) break;
        done += static_cast<uint32_t>(got);
    }
    return static_cast<int>(done);
}

int FileSystem::write(int handle, uint32_t buffer, uint32_t count) {
    OpenFile *file = find(handle);
    if (!file) return -1;
    if (count == 0) return 0;
    const uint8_t *from = phone_.memory().span(buffer, count);
    if (file->write_limit) {
        const uint64_t room = *file->write_limit > file->written ? *file->write_limit - file->written : 0;
        count = static_cast<uint32_t>(std::min<uint64_t>(count, room));
    }
    // A full drive takes what fits and no more: the bytes that overwrite
    // the file cost nothing, those past its end cost the drive's room.
    Drive &drive = drives_[file->drive];
    struct stat before {};
    const bool sized = ::fstat(file->fd, &before) == 0;
    if (sized) {
        const off_t at = ::fcntl(file->fd, F_GETFL) & O_APPEND ? before.st_size : ::lseek(file->fd, 0, SEEK_CUR);
        const int64_t room = std::max<int64_t>(drive.capacity - drive.used, 0);
        const int64_t end = std::max<int64_t>(before.st_size, 0) + room;
        count = static_cast<uint32_t>(std::clamp<int64_t>(end - at, 0, count));
    }
    uint32_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(file->fd, from + done, count - done);
        if (put <= 0) break;
        done += static_cast<uint32_t>(put);
    }
    struct stat after {};
    if (sized && ::fstat(file->fd, &after) == 0 && after.st_size > before.st_size) {
        drive.used += after.st_size - before.st_size;
    }
    file->written += done;
    file->wrote = true;
    return static_cast<int>(done);
}

int FileSystem::seek(int handle, int64_t offset, int origin) {
    OpenFile *file = find(handle);
    if (!file) return -1;
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    if (whence < 0) return -1;
    const off_t position = ::lseek(file->fd, offset, whence);
    return position < 0 ? -1 : static_cast<int>(std::min<off_t>(position, INT32_MAX));
}

int FileSystem::close(int handle) {
    auto it = open_.find(handle);
    if (it == open_.end()) return -1;
    OpenFile file = std::move(it->second);
    open_.erase(it);
    struct stat info {};
    const bool sized = ::fstat(file.fd, &info) == 0;
    const int result = ::close(file.fd);
    if (file.wrote) {
        const bool settings = file.guest_path.size() > 5 &&
                              EqualNoCase(std::string_view(file.guest_path).substr(file.guest_path.size() - 5), ".bcfg");
        const char *action = file.created ? "created" : file.truncated ? "rewritten" : "written";
        const int64_t size = sized ? info.st_size : 0;
        phone_.record(file.module, "file",
                      fmt::format("{} {} {}, {} bytes", settings ? "settings file" : "file", file.guest_path, action, size),
                      {{"path", file.guest_path}, {"action", std::string(action)}, {"bytes", size}});
    }
    return result == 0 ? 0 : -1;
}

std::optional<uint64_t> FileSystem::files_generation() const {
    lookups_.catch_up();
    if (!lookups_.watching()) return std::nullopt;
    return lookups_.content_generation();
}

int64_t FileSystem::free_space(int drive) const {
    auto it = drives_.find(drive);
    // A drive that is not there has no room: 0, not an error value a module
    // would have to tell apart from a figure.
    if (it == drives_.end() || !it->second.present) return 0;
    // Counted afresh when names changed since the last count, as files
    // may have been removed by others, or always where the folders are not
    // watched. Modules ask for it on every redraw; a count is a walk of the
    // whole folder.
    lookups_.catch_up();
    const Drive &d = it->second;
    if (!lookups_.watching() || d.counted_at != lookups_.generation()) {
        d.used = CountUsed(d.root);
        d.counted_at = lookups_.generation();
    }
    return std::max<int64_t>(d.capacity - d.used, 0);
}

void FileSystem::set_free_space(int drive, int64_t bytes) {
    auto it = drives_.find(drive);
    if (it == drives_.end()) return;
    Drive &d = it->second;
    if (d.present) {
        lookups_.catch_up();
        d.used = CountUsed(d.root);
        d.counted_at = lookups_.generation();
    }
    d.capacity = bytes > INT64_MAX - d.used ? INT64_MAX : d.used + bytes;
}

}  // namespace phone

namespace phone::services {

uint64_t OpenFile(Phone &phone, ServiceCall &call) {
    // One byte past the limit, so a path too long is seen as such and not
    // cut to a shorter one.
    const std::string path = phone.memory().read_cstring(call.arg(0), FileSystem::kLongestPath + 1);
    return static_cast<uint32_t>(phone.files().open(path, call.arg(1), call.module_name()));
}

uint64_t ReadFile(Phone &phone, ServiceCall &call) {
    const int read = phone.files().read(static_cast<int>(call.arg(0)), call.arg(1), call.arg(2));
    if (read > 0) call.moved(static_cast<uint64_t>(read));
    return static_cast<uint32_t>(read);
}

uint64_t WriteFile(Phone &phone, ServiceCall &call) {
    const int written = phone.files().write(static_cast<int>(call.arg(0)), call.arg(1), call.arg(2));
    if (written > 0) call.moved(static_cast<uint64_t>(written));
    return static_cast<uint32_t>(written);
}

uint64_t CloseFile(Phone &phone, ServiceCall &call) {
    return static_cast<uint32_t>(phone.files().close(static_cast<int>(call.arg(0))));
}

uint64_t SeekFile(Phone &phone, ServiceCall &call) {
    return static_cast<uint32_t>(
        phone.files().seek(static_cast<int>(call.arg(0)), static_cast<int32_t>(call.arg(1)), static_cast<int>(call.arg(2))));
}

// The firmware answers in a signed 32-bit register: free space of 2 GiB or
// more comes back as its low 32 bits, as a real one would give it.
uint64_t FreeSpace(Phone &phone, ServiceCall &call) {
    return static_cast<uint32_t>(phone.files().free_space(static_cast<int32_t>(call.arg(0))));
}

}  // namespace phone::services
