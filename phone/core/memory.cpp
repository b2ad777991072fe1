/*
 * Backs each guest region with a zero-filled host buffer held in a map by start address, and tells
 * the listening CPU engine of every map, unmap and access change so its view stays in step. Host
 * accesses go through find, which caches the last region it hit, and are checked against that one
 * region's bounds. Saving a state writes each region with only its pages that hold non-zero bytes.
 * Restoring hands each saved region to put_back, which keeps a region already in place with the
 * same size, maps a missing one and fills in its pages; walk_state then unmaps every region the
 * state did not name.
 */
#include "memory.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "state.h"

namespace phone {

// The message reads, for example, "write of 4 bytes at 0x00000010 outside guest memory".
GuestAccessError::GuestAccessError(uint32_t address, uint32_t size, bool write)
    : std::runtime_error(fmt::format("{} of {} bytes at 0x{:08x} outside guest memory",
                                     write ? "write" : "read", size, address)),
      address(address) {}

uint8_t *GuestMemory::map(uint32_t address, uint32_t size, uint32_t access, std::string name) {
    // Size rounds up to whole pages in 64 bits so a size near 4 GiB cannot wrap: 0x1001 becomes
    // 0x2000, and 0 stays 0 and is refused.
    const uint64_t rounded = (uint64_t{size} + layout::kPage - 1) & ~uint64_t{layout::kPage - 1};
    if (rounded == 0 || address % layout::kPage != 0 || address + rounded > uint64_t{1} << 32 ||
        overlaps(address, static_cast<uint32_t>(rounded))) {
        throw std::runtime_error(fmt::format("cannot map {} at 0x{:08x}, {} bytes: not whole pages of free address space",
                                             name, address, size));
    }
    size = static_cast<uint32_t>(rounded);
    Region region{address, size, access, std::move(name),
                  {static_cast<uint8_t *>(std::calloc(size, 1)), &std::free}};
    if (!region.bytes) throw std::bad_alloc();
    uint8_t *bytes = region.bytes.get();
    regions_.emplace(address, std::move(region));
    // The cached region is dropped whenever the set of regions changes.
    last_ = nullptr;
    if (listener_) listener_->region_changed(MapChange::kMapped, address, size, access, bytes);
    return bytes;
}

void GuestMemory::unmap(uint32_t address) {
    auto it = regions_.find(address);
    // Only a region's exact start address unmaps it; any other address is ignored.
    if (it == regions_.end()) return;
    const uint32_t size = it->second.size;
    regions_.erase(it);
    last_ = nullptr;
    if (listener_) listener_->region_changed(MapChange::kUnmapped, address, size, 0, nullptr);
}

void GuestMemory::protect(uint32_t address, uint32_t access) {
    auto it = regions_.find(address);
    if (it == regions_.end()) return;
    it->second.access = access;
    if (listener_) listener_->region_changed(MapChange::kProtected, address, it->second.size, access, it->second.bytes.get());
}

bool GuestMemory::overlaps(uint32_t address, uint32_t size) const {
    // Regions never overlap each other, so only the last region starting at or before the range's
    // final byte can overlap it. Example: region 0x1000–0x2FFF, range 0x2000 size 0x1000:
    // upper_bound(0x2FFF) steps back to 0x1000, and 0x3000 > 0x2000, so they overlap.
    auto it = regions_.upper_bound(static_cast<uint32_t>(address + size - 1));
    if (it == regions_.begin()) return false;
    --it;  // the last region that starts inside or before the range
    return uint64_t{it->second.address} + it->second.size > address;
}

void GuestMemory::set_listener(MemoryMapListener *listener) {
    listener_ = listener;
    if (listener_) {
        // Replays every existing region as mapped, so an engine set late starts with the full
        // address space.
        for (auto &[address, region] : regions_) {
            listener_->region_changed(MapChange::kMapped, address, region.size, region.access, region.bytes.get());
        }
    }
}

const GuestMemory::Region *GuestMemory::find(uint32_t address) const {
    // The unsigned subtraction wraps for an address below the region's start, so the single
    // comparison checks both bounds.
    if (last_ && address - last_->address < last_->size) return last_;
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return nullptr;
    --it;
    if (address - it->second.address >= it->second.size) return nullptr;
    last_ = &it->second;
    return last_;
}

// True only if the whole range lies inside a single region.
bool GuestMemory::is_mapped(uint32_t address, uint32_t size) const { return lookup(address, size).bytes != nullptr; }

uint8_t *GuestMemory::span(uint32_t address, uint32_t size, bool write) {
    const Lookup found = lookup(address, size);
    // Reads need only a mapping; the region's kRead bit is not checked here.
    if (!found.bytes || (write && !(found.access & kWrite))) throw GuestAccessError(address, size, write);
    return found.bytes;
}

std::string GuestMemory::read_cstring(uint32_t address, size_t limit) {
    const Region *region = find(address);
    if (!region) throw GuestAccessError(address, 1, false);
    const size_t available = region->size - (address - region->address);
    const char *start = reinterpret_cast<const char *>(region->bytes.get() + (address - region->address));
    const size_t length = strnlen(start, std::min(available, limit));
    // Running off the region's end before finding a NUL faults at the first byte past it; reaching
    // limit first just cuts the string.
    if (length == available && available < limit) throw GuestAccessError(address + length, 1, false);
    return std::string(start, length);
}

namespace {

bool AllZero(const uint8_t *bytes, size_t size) {
    // A buffer whose first byte is zero and which equals itself shifted by one byte is all zeros;
    // size must be at least 1.
    return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

}  // namespace

// A region as a state holds it: its pages that hold anything but zeros,
// by number.
struct GuestMemory::SavedRegion {
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t access = 0;
    std::string name;
    std::vector<std::pair<uint32_t, std::string_view>> pages;
};

void GuestMemory::walk_state(StateStream &s, std::span<const Area> areas) {
    s.section("memory");
    std::vector<SavedRegion> regions;
    if (s.saving()) {
        for (const auto &[address, region] : regions_) {
            SavedRegion &saved = regions.emplace_back(SavedRegion{address, region.size, region.access, region.name, {}});
            for (uint32_t page = 0; page < region.size / layout::kPage; ++page) {
                const uint8_t *bytes = region.bytes.get() + uint64_t{page} * layout::kPage;
                if (!AllZero(bytes, layout::kPage)) {
                    // These views point into the live host buffers, so the state must be written
                    // before any region changes.
                    saved.pages.emplace_back(page, std::string_view(reinterpret_cast<const char *>(bytes), layout::kPage));
                }
            }
        }
    }
    // The same lambdas write the regions when saving and fill them from the stream when restoring.
    s.list(regions, 20, [&s](SavedRegion &region) {
        s.field(region.address);
        s.field(region.size);
        s.field(region.access);
        s.field(region.name);
        s.list(region.pages, 12, [&s](std::pair<uint32_t, std::string_view> &page) {
            s.field(page.first);
            s.blob(page.second);
        });
    });
    if (s.saving()) return;

    std::map<uint32_t, bool> wanted;
    for (SavedRegion &region : regions) put_back(region, areas, wanted);
    // The iterator moves on before unmap erases the entry it would point at.
    for (auto it = regions_.begin(); it != regions_.end();) {
        const uint32_t address = it->first;
        ++it;
        if (!wanted.count(address)) unmap(address);
    }
}

void GuestMemory::put_back(SavedRegion &saved, std::span<const Area> areas, std::map<uint32_t, bool> &wanted) {
    const uint32_t address = saved.address, size = saved.size, access = saved.access;
    const bool placed = std::any_of(areas.begin(), areas.end(), [&](const Area &area) {
        return address >= area.start && uint64_t{address} + size <= uint64_t{area.start} + area.size;
    });
    // A region outside every area, not whole pages, named twice, or carrying unknown access bits
    // is refused before anything changes.
    if (!placed || size == 0 || size % layout::kPage != 0 || address % layout::kPage != 0 || wanted.count(address) ||
        (access & ~uint32_t{kRead | kWrite | kExec}) != 0) {
        throw SnapshotError(fmt::format("memory region {} at 0x{:08x} is not one a phone maps", Printable(saved.name), address));
    }
    auto it = regions_.find(address);
    const bool kept = it != regions_.end() && it->second.size == size;
    if (!kept) {
        // Unwanted regions in the way are unmapped so map does not fail on overlap; regions
        // already put back are spared, so two saved regions that overlap make map throw, which
        // becomes a SnapshotError.
        for (auto other = regions_.begin(); other != regions_.end();) {
            const uint32_t start = other->first;
            const uint64_t end = uint64_t{start} + other->second.size;
            ++other;
            if (!wanted.count(start) && start < uint64_t{address} + size && end > address) unmap(start);
        }
        try {
            map(address, size, access, std::move(saved.name));
        } catch (const std::runtime_error &error) {
            throw SnapshotError(error.what());
        }
        it = regions_.find(address);
    } else if (it->second.access != access) {
        protect(address, access);
    }
    // walk_state later unmaps every live region whose start is not a key here.
    wanted[address] = kept;
    Region &region = it->second;
    std::vector<bool> written(size / layout::kPage);
    for (const auto &[page, bytes] : saved.pages) {
        // A page number past the region, a page given twice, or a page not exactly one page long
        // marks the state as damaged.
        if (page >= written.size() || written[page] || bytes.size() != layout::kPage) {
            throw SnapshotError(fmt::format("memory region {} has a damaged page", Printable(region.name)));
        }
        std::memcpy(region.bytes.get() + uint64_t{page} * layout::kPage, bytes.data(), layout::kPage);
        written[page] = true;
    }
    // A kept region's pages the state holds as zero are cleared; a fresh
    // one is zero already, and pages never touched stay unbacked.
    if (!kept) return;
    for (uint32_t page = 0; page < written.size(); ++page) {
        uint8_t *bytes = region.bytes.get() + uint64_t{page} * layout::kPage;
        // Testing before clearing leaves pages that are already zero unwritten.
        if (!written[page] && !AllZero(bytes, layout::kPage)) std::memset(bytes, 0, layout::kPage);
    }
}

}  // namespace phone
