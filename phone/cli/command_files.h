// What a command reads and what it writes, checked against each other in
// one place before anything runs. No output may be an input or lie in an
// input folder; no folder the command replaces or empties may hold an
// input; no two outputs may be one file. Files are told apart as the file
// system knows them (device and inode), so a symbolic link, a hard link or
// a ".." in a path does not hide that two names are one file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace phone {


class CommandFiles {
 public:
    // A file or folder the command reads. what names it for messages: "the
    // scenario file", "drive \"0\" folder".
    void read(const std::filesystem::path &path, std::string what);

    // A file the command writes, replacing what is there; its folder must be
    // there or be one the command makes. option is how the user named it
    // ("--jsonl"), empty for a file of the command's own choosing.
    void write(const std::filesystem::path &file, std::string what, std::string option = {});
    // A folder the command makes anew: whatever is in it is replaced.
    void replace(const std::filesystem::path &folder, std::string what, std::string option = {});
    // A folder the command makes when missing and writes its files in (each
    // one given to write); what else it holds is left alone.
    void write_in(const std::filesystem::path &folder, std::string what, std::string option = {});
    // A file or folder the command removes before it writes anything.
    void remove(const std::filesystem::path &path, std::string what);

    // Throws InputError with one line, naming the output and the input
    // or output it would spoil, for the first fault found.
    void check() const;

 private:
    enum class Kind { kFile, kReplaced, kHolder, kRemoved };
    struct Output {
        std::filesystem::path path;
        std::string what;
        std::string option;
        Kind kind;
    };
    struct Input {
        std::filesystem::path path;
        std::string what;
    };

    std::vector<Input> inputs_;
    std::vector<Output> outputs_;
};

}  // namespace phone
