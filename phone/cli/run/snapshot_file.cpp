/*
 * Writes and reads snapshot files. Each is laid out as a fixed magic prefix, then fields put by
 * StateWriter in a set order (format, phone version, scenario path, scenario key, tick, engine,
 * the state's unpacked size, the packed state), then a CRC-32 over everything before it.
 * ReadSnapshot takes the same fields back in the same order with StateReader, so a field added on
 * one side must go in the same place on the other. Every refusal becomes one InputError line
 * naming the file.
 */
#include "run/snapshot_file.h"

#include <zlib.h>

#include <fstream>

#include <fmt/format.h>

#include "host_file.h"
#include "memory.h"
#include "phone.h"
#include "run/packed.h"
#include "scenario/scenario.h"
#include "state.h"

namespace phone {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "phone snapshot\n\x1a";
constexpr uint32_t kFormat = 1;
// A state larger than the largest the phone makes (Phone::kLargestState) is
// refused before anything is unpacked; the largest file is what the largest
// state packs to at worst.
constexpr uint64_t kLargestFile = Phone::kLargestState + Phone::kLargestState / 512 + (uint64_t{1} << 20);

// zlib's crc32 takes its length as a uInt, so the bytes go in parts of at most 1 GiB (1 << 30); a
// 3 GiB input takes three calls, each going on from the last result.
uint32_t Checksum(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    while (!bytes.empty()) {
        const auto part = static_cast<uInt>(std::min<size_t>(bytes.size(), 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef *>(bytes.data()), part);
        bytes.remove_prefix(part);
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace

bool IsSnapshotFile(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::string start(kMagic.size(), '\0');
    // A file shorter than the magic, or one that cannot be opened, fails the read and gives false.
    return in.read(start.data(), static_cast<std::streamsize>(start.size())) && start == kMagic;
}

void WriteSnapshot(const fs::path &file, const SnapshotFile &snapshot) {
    StateWriter out;
    out.put(kFormat);
    out.put(snapshot.phone_version);
    out.put(snapshot.scenario.string());
    out.put(snapshot.scenario_key);
    out.put(snapshot.tick);
    out.put(snapshot.engine);
    // Refused before packing, so no file is written that ReadSnapshot would turn down for its
    // size.
    if (snapshot.state.size() > Phone::kLargestState) {
        throw InputError(fmt::format("{}: the phone's state is {} MiB, more than a snapshot holds ({} MiB)",
                                     file.string(), snapshot.state.size() >> 20, Phone::kLargestState >> 20));
    }
    out.put(static_cast<uint64_t>(snapshot.state.size()));
    const std::string packed = Pack(snapshot.state);
    out.put_bytes(packed.data(), packed.size());
    // The checksum covers the magic as well as the fields, and goes last, as the file's final four
    // bytes.
    std::string bytes = std::string(kMagic) + out.bytes();
    StateWriter sum;
    sum.put(Checksum(bytes));
    bytes += sum.bytes();
    try {
        WriteHostFile(file, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    } catch (const HostFileError &error) {
        throw InputError(fmt::format("{}: the snapshot cannot be written: {}", file.string(), error.fault()));
    }
}

SnapshotFile ReadSnapshot(const fs::path &file) {
    const auto fail = [&file](std::string_view why) {
        return InputError(fmt::format("{}: {}", file.string(), why));
    };
    std::vector<uint8_t> raw;
    try {
        // The limit passed is the largest a snapshot file can be.
        raw = ReadHostFile(file, kLargestFile);
    } catch (const HostFileError &error) {
        throw fail(error.fault());
    }
    const std::string_view bytes(reinterpret_cast<const char *>(raw.data()), raw.size());
    // The magic is checked first, so any other file is called not a snapshot rather than damaged.
    if (!bytes.starts_with(kMagic)) throw fail("not a phone snapshot");
    if (bytes.size() < kMagic.size() + 4) throw fail("the snapshot is damaged or cut short: its checksum does not match");
    const std::string_view body = bytes.substr(0, bytes.size() - 4);
    // The last four bytes hold the stored checksum; it is compared with one computed over
    // everything before them, magic included.
    if (StateReader(bytes.substr(body.size())).get<uint32_t>() != Checksum(body)) {
        throw fail("the snapshot is damaged or cut short: its checksum does not match");
    }
    SnapshotFile snapshot;
    try {
        StateReader in(body.substr(kMagic.size()));
        // The format is checked before the version, so a snapshot of another layout is named by
        // its format and none of its later fields is read.
        if (const auto format = in.get<uint32_t>(); format != kFormat) {
            throw fail(fmt::format("a snapshot of format {}; this phone reads format {}", format, kFormat));
        }
        snapshot.phone_version = in.get_string();
        if (snapshot.phone_version != PHONE_VERSION) {
            throw fail(fmt::format("a snapshot of phone {}; this is phone {}", snapshot.phone_version, PHONE_VERSION));
        }
        snapshot.scenario = in.get_string();
        snapshot.scenario_key = in.get<uint64_t>();
        snapshot.tick = in.get<uint64_t>();
        snapshot.engine = in.get_string();
        const auto size = in.get<uint64_t>();
        const std::string_view packed = in.get_bytes();
        // Bytes left over after the packed state mean the file is not laid out as WriteSnapshot
        // lays it out.
        if (!in.done()) throw fail("the snapshot is damaged");
        // Checked before Unpack, so a damaged size never asks Unpack for more than a phone's state
        // can be.
        if (size > Phone::kLargestState) {
            throw fail(fmt::format("the snapshot is damaged: its state would be {} bytes, more than a phone's state "
                                   "can be ({} MiB)",
                                   size, Phone::kLargestState >> 20));
        }
        snapshot.state = Unpack(packed, size);
    } catch (const SnapshotError &error) {
        throw fail(fmt::format("the snapshot is damaged: {}", error.what()));
    }
    return snapshot;
}

}  // namespace phone
