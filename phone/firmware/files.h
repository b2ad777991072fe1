// The phone's drives and files. Each drive ("0:", "4:") is a host folder,
// absent, or read-only; a path never leaves its drive's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace phone {

class Phone;
struct DriveConfig;

class FileSystem {
 public:
    explicit FileSystem(Phone &phone);
    ~FileSystem();

    struct Resolved {
        int drive;
        std::filesystem::path host;
        bool writable;
    };
    // The host file behind a guest path (bytes as the module passed them),
    // or nothing when the drive is absent or the path would leave its folder.
    std::optional<Resolved> resolve(std::string_view guest_path) const;

    int open(std::string_view guest_path, uint32_t flags, std::string module);
    int read(int handle, uint32_t buffer, uint32_t count);
    int write(int handle, uint32_t buffer, uint32_t count);
    int seek(int handle, int64_t offset, int origin);
    int close(int handle);
    int64_t free_space(int drive) const;

    // Writes to guest_path keep only their first limit bytes per open file:
    // the short write a full or failing card gives.
    void limit_writes(std::string guest_path, uint32_t limit) { write_limits_[std::move(guest_path)] = limit; }
    void set_free_space(int drive, int64_t bytes);

    size_t open_count() const { return open_.size(); }

 private:
    struct OpenFile {
        int fd;
        std::string module;      // the one that opened it
        std::string guest_path;  // UTF-8, for the trace
        bool created;            // did not exist before this open
        bool truncated;
        bool wrote = false;
        std::optional<uint32_t> write_limit;
        uint64_t written = 0;
    };
    struct Drive {
        bool present = false;
        bool writable = false;
        std::filesystem::path root;
        int64_t free_bytes = 0;
    };

    OpenFile *find(int handle);

    Phone &phone_;
    std::map<int, Drive> drives_;
    std::map<int, OpenFile> open_;
    std::map<std::string, uint32_t> write_limits_;
    int next_handle_ = 1;
};

}  // namespace phone
