// What the fuzz targets share: a file that holds the current input, for the
// readers that take a path, and the rule every refusal must keep.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fuzz {

// An empty folder of this process's own, on a memory file system where
// there is one; removed at exit.
inline const std::filesystem::path &Folder() {
    static const std::filesystem::path folder = [] {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
        auto made = base / ("phone-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(made);
        std::atexit([] { std::error_code ignored; std::filesystem::remove_all(Folder(), ignored); });
        return made;
    }();
    return folder;
}

// Writes the input to Folder()/name and returns its path.
inline std::filesystem::path InputFile(const char *name, const uint8_t *data, size_t size) {
    const auto path = Folder() / name;
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file || (size && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
    return path;
}

// A refusal is one line: a message with a line break in it, or none at all,
// is a fault the fuzzer reports.
inline void RequireOneLine(const char *message) {
    if (!*message || std::strchr(message, '\n')) {
        std::fprintf(stderr, "refusal is not one line: \"%s\"\n", message);
        std::abort();
    }
}

}  // namespace fuzz
