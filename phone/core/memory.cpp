#include "memory.h"

#include <fmt/format.h>

namespace phone {

GuestAccessError::GuestAccessError(uint32_t address, uint32_t size, bool write)
    : std::runtime_error(fmt::format("{} of {} bytes at 0x{:08x} outside guest memory",
                                     write ? "write" : "read", size, address)),
      address(address) {}

uint8_t *GuestMemory::map(uint32_t address, uint32_t size, uint32_t access, std::string name) {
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
    last_ = nullptr;
    if (listener_) listener_->region_changed(MapChange::kMapped, address, size, access, bytes);
    return bytes;
}

void GuestMemory::unmap(uint32_t address) {
    auto it = regions_.find(address);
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
    auto it = regions_.upper_bound(static_cast<uint32_t>(address + size - 1));
    if (it == regions_.begin()) return false;
    --it;  // the last region that starts inside or before the range
    return uint64_t{it->second.address} + it->second.size > address;
}

void GuestMemory::set_listener(MemoryMapListener *listener) {
    listener_ = listener;
    if (listener_) {
        for (auto &[address, region] : regions_) {
            listener_->region_changed(MapChange::kMapped, address, region.size, region.access, region.bytes.get());
        }
    }
}

const GuestMemory::Region *GuestMemory::find(uint32_t address) const {
    if (last_ && address - last_->address < last_->size) return last_;
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return nullptr;
    --it;
    if (address - it->second.address >= it->second.size) return nullptr;
    last_ = &it->second;
    return last_;
}

bool GuestMemory::is_mapped(uint32_t address, uint32_t size) const { return lookup(address, size).bytes != nullptr; }

uint8_t *GuestMemory::span(uint32_t address, uint32_t size, bool write) {
    const Lookup found = lookup(address, size);
    if (!found.bytes || (write && !(found.access & kWrite))) throw GuestAccessError(address, size, write);
    return found.bytes;
}

std::string GuestMemory::read_cstring(uint32_t address, size_t limit) {
    const Region *region = find(address);
    if (!region) throw GuestAccessError(address, 1, false);
    const size_t available = region->size - (address - region->address);
    const char *start = reinterpret_cast<const char *>(region->bytes.get() + (address - region->address));
    const size_t length = strnlen(start, std::min(available, limit));
    if (length == available && available < limit) throw GuestAccessError(address + length, 1, false);
    return std::string(start, length);
}

}  // namespace phone
