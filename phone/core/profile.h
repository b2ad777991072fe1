// Where module instructions go: per function and source line, and per call
// path as folded stacks ("Module`outer;Module`inner count") that flame
// graph tools read.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>

#include "coverage.h"

namespace phone {

class Phone;

class Profile : public CodeObserver {
 public:
    explicit Profile(Phone &phone) : phone_(phone) { nodes_.emplace_back(); }

    void instruction(uint32_t pc, uint32_t size) override;

    // Instructions counted, in all.
    uint64_t total() const { return total_; }
    // Per module, the top functions and source lines by instructions run.
    std::string report(size_t top) const;
    // One line per call path with the instructions run at its end.
    std::string folded() const;

 private:
    // A call path: the calls that led here, each known by its call site.
    struct Node {
        uint32_t parent = 0;
        uint32_t call_site = 0;
        uint32_t return_address = 0;
        std::map<uint32_t, uint32_t> children;        // by call site
        std::unordered_map<uint32_t, uint64_t> leaves;  // instructions by function start
    };
    // The function holding address: its start (the address itself when no
    // symbol covers it) and where it ends.
    std::pair<uint32_t, uint32_t> function_at(uint32_t address) const;
    std::string frame_name(uint32_t address) const;

    Phone &phone_;
    InstructionCounts counts_;
    std::deque<Node> nodes_;  // [0]: outside any call; stable addresses
    uint32_t node_ = 0;
    uint64_t *leaf_ = nullptr;  // the counter of the current node and function
    uint32_t leaf_start_ = 0, leaf_end_ = 0;
    uint64_t total_ = 0;
};

}  // namespace phone
