/*
 * Keeps guest memory as regions of host memory from calloc, kept in a map sorted by start address,
 * and maps each one into the unicorn engine with uc_mem_map_ptr so the emulated CPU and the host
 * read and write the same bytes. Every lookup goes through find, which caches the last region it
 * hit; map and unmap clear that cache. span and read_cstring turn a guest address into a host
 * pointer only after checking region bounds, and for span the write permission too, and they throw
 * GuestAccessError on failure.
 */
#include "memory.h"

#include <unicorn/unicorn.h>

#include <fmt/format.h>

namespace phone {

namespace {

// Rounds up to a multiple of layout::kPage; the mask works only if kPage is a power of two.
uint32_t PageRound(uint32_t size) { return (size + layout::kPage - 1) & ~(layout::kPage - 1); }

uint32_t UnicornPerms(uint32_t access) {
    return (access & kRead ? UC_PROT_READ : 0) | (access & kWrite ? UC_PROT_WRITE : 0) |
           (access & kExec ? UC_PROT_EXEC : 0);
}

}  // namespace

GuestAccessError::GuestAccessError(uint32_t address, uint32_t size, bool write)
    : std::runtime_error(fmt::format("{} of {} bytes at 0x{:08x} outside guest memory",
                                     write ? "write" : "read", size, address)),
      address(address) {}

uint8_t *GuestMemory::map(uint32_t address, uint32_t size, uint32_t access, std::string name) {
    size = PageRound(size);
    Region region{address, size, access, std::move(name),
                  {static_cast<uint8_t *>(std::calloc(size, 1)), &std::free}};
    if (!region.bytes) throw std::bad_alloc();
    // If unicorn refuses the mapping, the throw destroys region, and its unique_ptr frees the
    // calloc'd bytes.
    if (uc_err err = uc_mem_map_ptr(uc_, address, size, UnicornPerms(access), region.bytes.get())) {
        throw std::runtime_error(fmt::format("cannot map {} at 0x{:08x}: {}", region.name, address,
                                             uc_strerror(err)));
    }
    uint8_t *bytes = region.bytes.get();
    regions_.emplace(address, std::move(region));
    last_ = nullptr;
    return bytes;
}

void GuestMemory::unmap(uint32_t address) {
    auto it = regions_.find(address);
    if (it == regions_.end()) return;
    uc_mem_unmap(uc_, address, it->second.size);
    regions_.erase(it);
    last_ = nullptr;
}

void GuestMemory::protect(uint32_t address, uint32_t access) {
    auto it = regions_.find(address);
    if (it == regions_.end()) return;
    it->second.access = access;
    uc_mem_protect(uc_, address, it->second.size, UnicornPerms(access));
}

const GuestMemory::Region *GuestMemory::find(uint32_t address) const {
    // Unsigned subtraction makes an address below the region's start wrap to a huge value, so this
    // one comparison checks both ends.
    if (last_ && address - last_->address < last_->size) return last_;
    // upper_bound finds the first region starting after address; the one before it is the only
    // region that can hold it.
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return nullptr;
    --it;
    if (address - it->second.address >= it->second.size) return nullptr;
    last_ = &it->second;
    return last_;
}

bool GuestMemory::is_mapped(uint32_t address, uint32_t size) const {
    const Region *region = find(address);
    // The whole range must lie inside one region; two regions that happen to adjoin are not
    // treated as one.
    return region && size <= region->size - (address - region->address);
}

uint8_t *GuestMemory::span(uint32_t address, uint32_t size, bool write) {
    const Region *region = find(address);
    // Write permission is checked here on the host side, apart from the protection unicorn
    // enforces.
    if (!region || size > region->size - (address - region->address) ||
        (write && !(region->access & kWrite))) {
        throw GuestAccessError(address, size, write);
    }
    return region->bytes.get() + (address - region->address);
}

std::string GuestMemory::read_cstring(uint32_t address, size_t limit) {
    const Region *region = find(address);
    if (!region) throw GuestAccessError(address, 1, false);
    const size_t available = region->size - (address - region->address);
    const char *start = reinterpret_cast<const char *>(region->bytes.get() + (address - region->address));
    const size_t length = strnlen(start, std::min(available, limit));
    // A string with no NUL before the region ends is an error at the first byte past the region.
    // For example, with 3 bytes "abc" left and a limit of 256, length is 3, so the throw is at
    // address + 3. A string that reaches the limit first comes back cut short, without an error.
    if (length == available && available < limit) throw GuestAccessError(address + length, 1, false);
    return std::string(start, length);
}

}  // namespace phone
