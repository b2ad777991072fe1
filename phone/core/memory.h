// The guest address space as the host sees it: every region the CPU maps is
// backed by a host buffer, so services read and write guest memory directly,
// checked against the region bounds.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace phone {

class StateStream;

// Where things live in the guest. Page 0 stays unmapped so a null pointer
// faults; every module gets a slot of its own.
namespace layout {
inline constexpr uint32_t kPage = 0x1000;
inline constexpr uint32_t kModuleBase = 0x00100000;
inline constexpr uint32_t kModuleSlot = 0x00100000;
inline constexpr uint32_t kModuleSlots = 16;
inline constexpr uint32_t kModuleEnd = kModuleBase + kModuleSlot * kModuleSlots;
inline constexpr uint32_t kHeapBase = 0x20000000;
inline constexpr uint32_t kHeapSize = 0x00800000;
inline constexpr uint32_t kFirmwareDataBase = 0x30000000;
inline constexpr uint32_t kFirmwareDataSize = 0x00010000;
inline constexpr uint32_t kFirmwareCodeBase = 0x40000000;
inline constexpr uint32_t kFirmwareCodeSize = 0x00001000;
inline constexpr uint32_t kStackBase = 0x50000000;
inline constexpr uint32_t kStackSize = 0x00100000;
inline constexpr uint32_t kStackTop = kStackBase + kStackSize;
}  // namespace layout

enum Access : uint32_t { kRead = 1, kWrite = 2, kExec = 4 };

// A host access to guest memory that falls outside every mapped region, or a
// write to a region that is not writable from the guest's side.
class GuestAccessError : public std::runtime_error {
 public:
    GuestAccessError(uint32_t address, uint32_t size, bool write);
    uint32_t address;
};

// A CPU engine's view of the address space, kept in step with it: told of
// every region mapped, unmapped or given other access rights.
enum class MapChange { kMapped, kProtected, kUnmapped };

class MemoryMapListener {
 public:
    virtual ~MemoryMapListener() = default;
    // bytes is the region's host memory (null once it is unmapped).
    virtual void region_changed(MapChange change, uint32_t address, uint32_t size, uint32_t access,
                                uint8_t *bytes) = 0;
};

class GuestMemory {
 public:
    GuestMemory() = default;
    GuestMemory(const GuestMemory &) = delete;
    GuestMemory &operator=(const GuestMemory &) = delete;

    // The engine that must hear of changes; regions mapped before it was set
    // are replayed to it.
    void set_listener(MemoryMapListener *listener);

    // Maps a zero-filled region, size rounded up to whole pages, and returns
    // the host bytes behind it.
    uint8_t *map(uint32_t address, uint32_t size, uint32_t access, std::string name);
    void unmap(uint32_t address);
    void protect(uint32_t address, uint32_t access);
    bool is_mapped(uint32_t address, uint32_t size = 1) const;

    // Host view of [address, address + size); throws GuestAccessError unless
    // it lies inside one region (and that region is writable, for writes).
    uint8_t *span(uint32_t address, uint32_t size, bool write = false);

    // What guest code may do at an address: the access rights of the region
    // that holds all of [address, address + size), 0 when there is none.
    // With it the host bytes behind the address, for the engine's own use.
    struct Lookup {
        uint32_t access = 0;
        uint8_t *bytes = nullptr;
    };
    Lookup lookup(uint32_t address, uint32_t size) const {
        const Region *region = find(address);
        if (!region || size > region->size - (address - region->address)) return {};
        return {region->access, region->bytes.get() + (address - region->address)};
    }

    uint32_t read32(uint32_t address) { return load<uint32_t>(address); }
    uint16_t read16(uint32_t address) { return load<uint16_t>(address); }
    uint8_t read8(uint32_t address) { return *span(address, 1); }
    void write32(uint32_t address, uint32_t value) { store(address, value); }
    void write16(uint32_t address, uint16_t value) { store(address, value); }
    void write8(uint32_t address, uint8_t value) { *span(address, 1, true) = value; }
    void read(uint32_t address, void *out, uint32_t size) { std::memcpy(out, span(address, size), size); }
    void write(uint32_t address, const void *in, uint32_t size) { std::memcpy(span(address, size, true), in, size); }

    // A NUL-terminated byte string of at most limit bytes (the rest is cut).
    std::string read_cstring(uint32_t address, size_t limit = 4096);

    // Every region with its access and the pages of it that are not all
    // zero. Restoring keeps a region that is there with the same place and
    // size (its host bytes stay where they are), maps the ones missing and
    // unmaps the rest; code translated from the old bytes is the engine's
    // to forget.
    // A region restored must lie inside one of the areas given (start,
    // size), as the phone lays out its memory.
    struct Area {
        uint32_t start;
        uint32_t size;
    };
    void walk_state(StateStream &s, std::span<const Area> areas);

 private:
    struct SavedRegion;
    // A region of a state put back: wanted holds the regions put back so
    // far, by address, and whether each was there already.
    void put_back(SavedRegion &saved, std::span<const Area> areas, std::map<uint32_t, bool> &wanted);
    struct Region {
        uint32_t address;
        uint32_t size;
        uint32_t access;
        std::string name;
        // calloc'd: large regions come as zero pages the host maps lazily,
        // so a phone that never touches most of its heap never pays for it.
        std::unique_ptr<uint8_t, void (*)(void *)> bytes{nullptr, &std::free};
    };

    template <typename T>
    T load(uint32_t address) {
        T value;
        std::memcpy(&value, span(address, sizeof value), sizeof value);
        return value;
    }
    template <typename T>
    void store(uint32_t address, T value) {
        std::memcpy(span(address, sizeof value, true), &value, sizeof value);
    }
    const Region *find(uint32_t address) const;
    bool overlaps(uint32_t address, uint32_t size) const;

    MemoryMapListener *listener_ = nullptr;
    std::map<uint32_t, Region> regions_;  // by start address
    mutable const Region *last_ = nullptr;
};

}  // namespace phone
