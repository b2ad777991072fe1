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
    if (fail_next_ > 0 || fail_sizes_.count(size)) {
        if (fail_next_ > 0) --fail_next_;
        ++failed_;
        return 0;
    }
    const uint32_t rounded = std::max<uint32_t>(kAlign, (size + kAlign - 1) & ~(kAlign - 1));
    if (rounded < size) return 0;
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
        std::memmove(phone.memory().span(call.arg(0), size, true), from, size);
    }
    call.moved(size);
    return call.arg(0);
}

}  // namespace services

namespace {

bool InHeap(uint32_t address, uint32_t size) {
    return address >= layout::kHeapBase && uint64_t{address} + size <= uint64_t{layout::kHeapBase} + layout::kHeapSize;
}

}  // namespace

void Heap::save(StateWriter &out) const {
    out.mark("heap");
    out.put(static_cast<uint64_t>(live_.size()));
    for (const auto &[address, block] : live_) {
        out.put(address);
        out.put(block.size);
        out.put(block.owner);
    }
    out.put(static_cast<uint64_t>(free_.size()));
    for (const auto &[address, size] : free_) {
        out.put(address);
        out.put(size);
    }
    out.put(fail_next_);
    out.put(fail_sizes_);
    out.put(failed_);
}

void Heap::restore(StateReader &in) {
    in.expect("heap");
    live_.clear();
    for (uint64_t n = in.count(16); n > 0; --n) {
        const auto address = in.get<uint32_t>();
        const auto size = in.get<uint32_t>();
        if (!InHeap(address, size)) throw SnapshotError("a heap block lies outside the heap");
        live_[address] = {size, Printable(in.get_string())};
    }
    free_.clear();
    for (uint64_t n = in.count(8); n > 0; --n) {
        const auto address = in.get<uint32_t>();
        const auto size = in.get<uint32_t>();
        if (!InHeap(address, size)) throw SnapshotError("a heap block lies outside the heap");
        free_[address] = size;
    }
    fail_next_ = in.get<unsigned>();
    fail_sizes_ = in.get_set<uint32_t>();
    failed_ = in.get<uint64_t>();
}

}  // namespace phone
