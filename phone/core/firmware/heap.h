// Firmware memory: the heap the modules allocate from, in guest memory.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace phone {

class Phone;
class StateStream;

class Heap {
 public:
    explicit Heap(Phone &phone);

    // A block of size bytes, or 0 when the heap is exhausted or a failure
    // was asked for. Fresh blocks hold a fill pattern, not zeros.
    uint32_t allocate(uint32_t size, std::string owner);
    // Throws ServiceFault unless address is a live block.
    void release(uint32_t address);

    // Makes the next count allocations fail, or every allocation of size
    // (each size asked for, not only the last), until the sizes are cleared.
    void fail_next(unsigned count) { fail_next_ = count; }
    void fail_size(uint32_t size) { fail_sizes_.insert(size); }
    void clear_failing_sizes() { fail_sizes_.clear(); }

    struct Block {
        uint32_t size;
        std::string owner;
    };
    const std::map<uint32_t, Block> &live() const { return live_; }
    uint32_t live_bytes(std::string_view owner) const;
    uint64_t failed() const { return failed_; }

    void walk_state(StateStream &s);

 private:
    Phone &phone_;
    std::map<uint32_t, Block> live_;
    std::map<uint32_t, uint32_t> free_;  // address -> size, coalesced
    unsigned fail_next_ = 0;
    std::set<uint32_t> fail_sizes_;
    uint64_t failed_ = 0;
};

}  // namespace phone
