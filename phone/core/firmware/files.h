// The phone's drives and files. Each drive ("0:", "4:") is a host folder,
// absent, or read-only; a path never leaves its drive's folder.
//
// Modules look up the same few paths thousands of times a day, and walking
// a path through the host's folders costs a dozen system calls. A path's
// host file is therefore worked out once and kept, for as long as no name
// changes under the drives' folders: the phone watches those folders
// (inotify), so a file or folder made, removed or renamed by anyone, a
// module, the scenario or a test, is seen by the very next lookup. Where
// the host cannot watch them, every lookup walks the path afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace phone {

class Phone;
class StateStream;
struct DriveConfig;

class FileSystem {
 public:
    // The longest path the firmware takes, in bytes: a longer one names no
    // file, rather than the file its first bytes would name.
    static constexpr size_t kLongestPath = 1024;
    // The files the phone holds open at once, for all modules together; an
    // open past it fails as on the phone. Fixed and well below any host's
    // own limit, so a scenario runs the same on every machine.
    static constexpr size_t kMostOpenFiles = 64;

    explicit FileSystem(Phone &phone);
    ~FileSystem();

    // The drives' files and folders, their sizes, and the files open with
    // where each stands. Restoring one replaces what the drives' folders
    // hold; the folders themselves are this phone's.
    void walk_state(StateStream &s);

    struct Resolved {
        int drive;
        std::filesystem::path host;
        bool writable;
    };
    // The host file behind a guest path (bytes as the module passed them),
    // or nothing when the drive is absent or the path would leave its folder.
    std::optional<Resolved> resolve(std::string_view guest_path) const;
    // The same without copying the answer, for the services that look up a
    // path on every call: null where resolve gives nothing, and the answer
    // holds only until the next lookup or resolve.
    const Resolved *lookup(std::string_view guest_path) const;
    // Whether lookups are kept between calls: false where the host cannot
    // watch the drives' folders.
    bool caching() const { return lookups_.watching(); }

    int open(std::string_view guest_path, uint32_t flags, std::string module);
    int read(int handle, uint32_t buffer, uint32_t count);
    int write(int handle, uint32_t buffer, uint32_t count);
    int seek(int handle, int64_t offset, int origin);
    int close(int handle);
    // What the drive has left: its capacity less the files on it now, so it
    // shrinks and grows with files written, truncated and removed, whoever
    // did it.
    int64_t free_space(int drive) const;

    // Writes to guest_path keep only their first limit bytes per open file:
    // the short write a full or failing card gives.
    void limit_writes(std::string guest_path, uint32_t limit) { write_limits_[std::move(guest_path)] = limit; }
    // Makes the drive's capacity what its files hold now plus bytes.
    void set_free_space(int drive, int64_t bytes);

    size_t open_count() const { return open_.size(); }

    // A count that moves whenever a file under the drives' folders may have
    // changed, by anyone: names or bytes. Nothing when the phone cannot
    // watch the folders, and then only the file itself can tell.
    std::optional<uint64_t> files_generation() const;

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
        int drive = -1;
    };
    struct Drive {
        bool present = false;
        bool writable = false;
        std::filesystem::path root;
        // The card's size: the files found on it at start plus the free
        // space the scenario gave it. Writes past it are cut short.
        int64_t capacity = 0;
        // What its files hold, counted from the folder when the free space
        // is asked for and kept up to date by every write in between.
        mutable int64_t used = 0;
        // The lookups' generation at that count: the phone's own writes
        // keep used right, and only a change of names (a file removed,
        // say) sends it back to the folder.
        mutable uint64_t counted_at = 0;
    };

    // The bytes held by the regular files below a drive's folder; links
    // are not followed, what they lead to is counted where it lies.
    static int64_t CountUsed(const std::filesystem::path &root);

    // A lookup worked out from the folders as they are now; cacheable is
    // false when the answer hangs on a link, whose target may change
    // outside the watched folders.
    std::optional<Resolved> walk(std::string_view guest_path, bool &cacheable) const;

    // The kept lookups and the watch on the drives' folders that keeps them
    // right: every folder below each present drive's root has a watch, and
    // any change of a name there forgets every kept lookup.
    class Lookups {
     public:
        Lookups() = default;
        ~Lookups();
        Lookups(const Lookups &) = delete;
        Lookups &operator=(const Lookups &) = delete;

        // Watches the folders below roots (each one's own included); when
        // the host will not, nothing is kept.
        void watch(std::vector<std::filesystem::path> roots);
        bool watching() const { return fd_ >= 0; }
        // Takes in the changes made since the last call.
        void catch_up();
        // Counts the changes of names seen so far; unchanged, nothing was
        // made, removed or renamed under the drives' folders.
        uint64_t generation() const { return generation_; }
        // Counts the changes of names or of files' bytes seen so far.
        uint64_t content_generation() const { return content_generation_; }
        const std::optional<Resolved> *find(std::string_view guest_path) const;
        const std::optional<Resolved> &keep(std::string_view guest_path, std::optional<Resolved> resolved);

     private:
        // Keys are the guest bytes; lookups by string_view need no copy.
        struct KeyHash {
            using is_transparent = void;
            size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
        };
        bool watch_tree(const std::filesystem::path &folder);
        void stop();

        int fd_ = -1;
        uint64_t generation_ = 0;
        uint64_t content_generation_ = 0;
        std::vector<std::filesystem::path> roots_;
        std::unordered_map<std::string, std::optional<Resolved>, KeyHash, std::equal_to<>> kept_;
    };

    OpenFile *find(int handle);
    // An open file's part of a state; restored, it is open again.
    void walk_open_file(StateStream &s, int &handle, OpenFile &file);

    Phone &phone_;
    std::map<int, Drive> drives_;
    std::map<int, OpenFile> open_;
    std::map<std::string, uint32_t> write_limits_;
    mutable Lookups lookups_;
    mutable std::optional<Resolved> fresh_;  // the last answer that was not kept
    int next_handle_ = 1;
};

}  // namespace phone
