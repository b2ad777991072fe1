// Files the firmware decodes (pictures, sounds), kept decoded: modules draw
// and play the same few files again and again. An entry is decoded anew when
// its file changed (time or size), and a missing file is forgotten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

namespace phone {

template <typename T>
class FileCache {
 public:
    explicit FileCache(size_t capacity) : capacity_(capacity) {}

    // The decoded file, or null when it is missing or decode gave nothing.
    // decode: (const std::filesystem::path &) -> std::optional<T>.
    template <typename Decode>
    const T *get(const std::filesystem::path &file, Decode decode) {
        const std::string key = file.string();
        std::error_code ec;
        const auto written = std::filesystem::last_write_time(file, ec);
        const uintmax_t size = ec ? 0 : std::filesystem::file_size(file, ec);
        if (ec) {
            entries_.erase(key);
            return nullptr;
        }
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.written != written || it->second.size != size) {
            if (entries_.size() >= capacity_) entries_.clear();
            it = entries_.insert_or_assign(key, Entry{written, size, decode(file)}).first;
        }
        return it->second.value ? &*it->second.value : nullptr;
    }

 private:
    struct Entry {
        std::filesystem::file_time_type written;
        uintmax_t size = 0;
        std::optional<T> value;
    };
    size_t capacity_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace phone
