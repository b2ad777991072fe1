// The run's past kept for the debugger to go back into: a snapshot of the
// phone in memory every minute of virtual time where no guest code runs,
// pages and files that did not change shared between them, the oldest
// dropped once they hold more than a cap.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "phone.h"
#include "state.h"

namespace phone {

class RunHistory {
 public:
    static constexpr uint64_t kEvery = 60 * kTicksPerSecond;
    static constexpr uint64_t kDefaultCapMb = 256;

    explicit RunHistory(uint64_t cap_bytes) : cap_(cap_bytes) {}

    // The tick of the next snapshot after tick, or tick when one is due there.
    static uint64_t NextDue(uint64_t tick) { return (tick + kEvery - 1) / kEvery * kEvery; }

    // A snapshot of the phone as it stands, unless one is kept at its tick;
    // position is where it stands in the debugger's count of instructions.
    // The one at the run's start is kept before the start's own work (the
    // modules' loads and mains), which a run put back there does again.
    void keep(const Phone &phone, uint64_t position, bool at_start = false);
    // Puts snapshot index back on the phone, as Phone::restore_state does;
    // true when it is the one kept at the run's start.
    bool restore(size_t index, Phone &phone, const std::vector<std::filesystem::path> &module_files,
                 const Phone::Reviver &revive) const;

    // Where each snapshot kept stands, oldest first.
    const std::vector<uint64_t> &positions() const { return positions_; }
    // Bytes held, states and shared pages and files together.
    uint64_t bytes() const { return states_bytes_ + blobs_.bytes(); }
    // The most held at once.
    uint64_t peak_bytes() const { return peak_; }
    size_t size() const { return kept_.size(); }

 private:
    struct Kept {
        uint64_t tick;
        std::string state;  // packed: the screen and the sounds in it squeeze well
        uint64_t size;      // unpacked
        std::vector<uint64_t> blobs;
        bool at_start;
    };
    void drop_oldest();
    bool stopped_ = false;  // a state could not be kept: none is from then on

    uint64_t cap_;
    std::deque<Kept> kept_;
    std::vector<uint64_t> positions_;
    BlobStore blobs_;
    uint64_t states_bytes_ = 0;
    uint64_t peak_ = 0;
};

}  // namespace phone
