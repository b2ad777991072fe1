/*
 * Hands modules firmware memory from a fixed region of guest memory, mapped readable and writable
 * when the heap is made. Free space is kept as address-to-size runs in free_ and live blocks with
 * their owner in live_. allocate carves the lowest-addressed run that fits, and release merges the
 * block back into its neighbours. Failures can be forced for tests, and walk_state saves or
 * restores both maps and those settings.
 */
#include "heap.h"

#include <cstring>

#include <fmt/format.h>

#include "../phone.h"
#include "../state.h"

namespace phone {

namespace {
constexpr uint32_t kAlign = 8;
constexpr uint8_t kFreshFill = 0xA5;
}  // namespace

Heap::Heap(Phone &phone) : phone_(phone) {
    phone_.memory().map(layout::kHeapBase, layout::kHeapSize, kRead | kWrite, "heap");
    free_.emplace(layout::kHeapBase, layout::kHeapSize);
}

uint32_t Heap::allocate(uint32_t size, std::string owner) {
    // A forced failure: fail_next_ counts down once per call, while a listed size fails every time
    // until the sizes are cleared; both count in failed_.
    if (fail_next_ > 0 || fail_sizes_.count(size)) {
        if (fail_next_ > 0) --fail_next_;
        ++failed_;
        return 0;
    }
    // Rounds up to a multiple of 8, at least 8: 0 gives 8, 13 gives 16; near 2^32 the sum wraps,
    // so 0xFFFFFFFD gives 8 and the check below refuses it.
    const uint32_t rounded = std::max<uint32_t>(kAlign, (size + kAlign - 1) & ~(kAlign - 1));
    if (rounded < size) return 0;
    // First fit: the map is ordered by address, so the lowest run big enough is split and its tail
    // stays free.
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < rounded) continue;
        const uint32_t address = it->first;
        const uint32_t left = it->second - rounded;
        free_.erase(it);
        if (left) free_.emplace(address + rounded, left);
        live_.emplace(address, Block{rounded, std::move(owner)});
        std::memset(phone_.memory().span(address, rounded, true), kFreshFill, rounded);
        return address;
    }
    ++failed_;
    return 0;
}

void Heap::release(uint32_t address) {
    auto it = live_.find(address);
    if (it == live_.end()) {
        throw ServiceFault("bad release", fmt::format("0x{:08x} is not a live block of firmware memory", address));
    }
    uint32_t start = address, size = it->second.size;
    live_.erase(it);
    auto next = free_.lower_bound(start);
    // Joins the free run just after, then the one just before: freeing 0x108 (8 bytes) between
    // free runs 0x100 (8) and 0x110 (16) leaves one run at 0x100 of 32.
    if (next != free_.end() && start + size == next->first) {
        size += next->second;
        next = free_.erase(next);
    }
    if (next != free_.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == start) {
            start = previous->first;
            size += previous->second;
            free_.erase(previous);
        }
    }
    free_.emplace(start, size);
}

uint32_t Heap::live_bytes(std::string_view owner) const {
    uint32_t total = 0;
    for (const auto &[address, block] : live_) {
        if (block.owner == owner) total += block.size;
    }
    return total;
}

namespace services {

uint64_t AllocMemory(Phone &phone, ServiceCall &call) { return phone.heap().allocate(call.arg(0), call.module_name()); }

uint64_t FreeMemory(Phone &phone, ServiceCall &call) {
    if (const uint32_t block = call.arg(0)) phone.heap().release(block);
    return 0;
}

uint64_t ZeroMemory(Phone &phone, ServiceCall &call) {
    const uint32_t size = call.arg(1);
    if (size) std::memset(phone.memory().span(call.arg(0), size, true), 0, size);
    call.moved(size);
    return 0;
}

uint64_t CopyMemory(Phone &phone, ServiceCall &call) {
    const uint32_t size = call.arg(2);
    if (size) {
        const uint8_t *from = phone.memory().span(call.arg(1), size);
        // memmove, since the ranges may overlap.
        std::memmove(phone.memory().span(call.arg(0), size, true), from, size);
    }
    call.moved(size);
    return call.arg(0);
}

}  // namespace services

namespace {

bool InHeap(uint32_t address, uint32_t size) {
    // Summed in 64 bits so a block near the top of the address space cannot wrap past the check.
    return address >= layout::kHeapBase && uint64_t{address} + size <= uint64_t{layout::kHeapBase} + layout::kHeapSize;
}

}  // namespace

void Heap::walk_state(StateStream &s) {
    s.section("heap");
    s.entries(live_, 16, [&s](uint32_t &address, Block &block) {
        s.field(address);
        s.field(block.size);
        s.check(InHeap(address, block.size), "a heap block lies outside the heap");
        s.name(block.owner);
    });
    s.entries(free_, 8, [&s](uint32_t &address, uint32_t &size) {
        s.field(address);
        s.field(size);
        s.check(InHeap(address, size), "a heap block lies outside the heap");
    });
    s.field(fail_next_);
    s.field(fail_sizes_);
    s.field(failed_);
}

}  // namespace phone
