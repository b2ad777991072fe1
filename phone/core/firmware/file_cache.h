// Files the firmware decodes (pictures, sounds), kept decoded: modules draw
// and play the same few files again and again. An entry is decoded anew when
// its file changed (time or size), and a missing file is forgotten. Given
// the drives' files generation, an entry kept at the same generation is
// taken as it is, without asking the file system.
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
    const T *get(const std::filesystem::path &file, Decode decode, std::optional<uint64_t> generation = std::nullopt) {
        const std::string &key = file.native();
        if (generation) {
            auto it = entries_.find(std::string_view(key));
            if (it != entries_.end() && it->second.generation == generation) {
                return it->second.value ? &*it->second.value : nullptr;
            }
        }
        // One stat gives both the time and the size, and for a file already
        // kept there is no allocation.
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            if (auto it = entries_.find(std::string_view(key)); it != entries_.end()) entries_.erase(it);
            return nullptr;
        }
        const Stamp stamp{info.st_mtim.tv_sec, info.st_mtim.tv_nsec, static_cast<uintmax_t>(info.st_size)};
        auto it = entries_.find(std::string_view(key));
        if (it == entries_.end() || it->second.stamp != stamp) {
            if (entries_.size() >= capacity_) entries_.clear();
            it = entries_.insert_or_assign(key, Entry{stamp, decode(file), generation}).first;
        }
        it->second.generation = generation;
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
        std::optional<uint64_t> generation;  // when it was last known right
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    size_t capacity_;
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
};

}  // namespace phone
