// Host files the phone's tools read and write whole: only regular files of
// a bounded size are read, so a folder, a device or an endless pipe named by
// mistake is refused instead of read forever; and a file is replaced in one
// step, so a failed write never leaves half a file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace phone {

// what() is "FILE: fault"; fault() is the fault alone, for callers that word
// their own errors.
class HostFileError : public std::runtime_error {
 public:
    HostFileError(const std::filesystem::path &file, const std::string &fault);
    const std::string &fault() const { return fault_; }

 private:
    std::string fault_;
};

// The whole of a regular file of at most max_bytes. Throws HostFileError
// ("not a regular file", "too large: N bytes, at most M", ...).
std::vector<uint8_t> ReadHostFile(const std::filesystem::path &file, uint64_t max_bytes);

// Puts bytes at file. A regular file (or a new one) is replaced in one step
// through a fresh temporary file beside it; a symbolic link keeps being a
// link and its target is replaced; a device such as /dev/stdout is written
// directly. Every failed write throws HostFileError.
void WriteHostFile(const std::filesystem::path &file, const std::vector<uint8_t> &bytes);

// What an exception met while reading an input says of it: the memory the
// phone may use running out, or a size past what a string or a vector can
// hold, is "too large"; anything else is its own text. A library's own
// words (std::bad_alloc, basic_string::_M_create) never reach the user.
std::string InputFault(const std::exception &error);

// A path as the file system resolves it, so that "d0/./out", "d0/out/"
// and a path through a link compare equal to the folder they name.
std::filesystem::path ResolvedPath(const std::filesystem::path &path);

}  // namespace phone
