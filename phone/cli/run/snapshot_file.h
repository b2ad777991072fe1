// A snapshot file: the phone's whole state at one moment of a run, with
// what it belongs to (the scenario, the phone's version), compressed and
// checksummed. `phone run SNAPSHOT` goes on from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace phone {

struct SnapshotFile {
    std::string phone_version;
    std::filesystem::path scenario;  // the scenario file, absolute
    uint64_t scenario_key = 0;       // what its bytes were
    uint64_t tick = 0;               // the first tick the resumed run plays
    std::string engine;              // the CPU engine it was taken on
    std::string state;               // Phone::save_state()
};

// Whether the file starts as a snapshot does; false for any other or none.
bool IsSnapshotFile(const std::filesystem::path &file);

// Throws InputError ("FILE: cannot be written: ...").
void WriteSnapshot(const std::filesystem::path &file, const SnapshotFile &snapshot);

// Throws InputError, one line naming the file and what is wrong: not a
// snapshot, damaged or cut short, of another format or phone version.
SnapshotFile ReadSnapshot(const std::filesystem::path &file);

}  // namespace phone
