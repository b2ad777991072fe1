// Files the firmware decodes (pictures, sounds), kept decoded: modules draw
// and play the same few files again and again. An entry is decoded anew when
// its file changed (time or size), and a missing file is forgotten.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace phone {

template <typename T>
class FileCache {
 public:
    explicit FileCache(size_t capacity) : capacity_(capacity) {}

    // The decoded file, or null when it is missing, not a regular file, or
    // decode gave nothing. decode: (const std::filesystem::path &) ->
    // std::optional<T>.
    template <typename Decode>
    const T *get(const std::filesystem::path &file, Decode decode) {
        // One stat gives both the time and the size: this runs on every
        // draw of a picture, so it costs one system call and, for a file
        // already kept, no allocation.
        struct stat info {};
        const std::string &key = file.native();
        if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            if (auto it = entries_.find(std::string_view(key)); it != entries_.end()) entries_.erase(it);
            return nullptr;
        }
        const Stamp stamp{info.st_mtim.tv_sec, info.st_mtim.tv_nsec, static_cast<uintmax_t>(info.st_size)};
        auto it = entries_.find(std::string_view(key));
        if (it == entries_.end() || it->second.stamp != stamp) {
            if (entries_.size() >= capacity_) entries_.clear();
            it = entries_.insert_or_assign(key, Entry{stamp, decode(file)}).first;
        }
        return it->second.value ? &*it->second.value : nullptr;
    }

 private:
    struct Stamp {
        int64_t seconds = 0;
        int64_t nanoseconds = 0;
        uintmax_t size = 0;
        bool operator==(const Stamp &) const = default;
    };
    struct Entry {
        Stamp stamp;
        std::optional<T> value;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    size_t capacity_;
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
};

}  // namespace phone
