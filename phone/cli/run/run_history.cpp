/*
 * Keeps packed snapshots of the phone in a deque, oldest first, and shares unchanged pages and
 * files between them through one BlobStore. positions_ grows and shrinks in step with kept_, so an
 * index into positions() names the same snapshot that restore puts back. keep adds one snapshot
 * and then trims the oldest to stay under the cap; restore unpacks one onto the phone.
 */
#include "run/run_history.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "run/packed.h"

namespace phone {

void RunHistory::keep(const Phone &phone, uint64_t position, bool at_start) {
    // Ticks only go forward: a second keep at the same or an earlier tick is ignored.
    if (!kept_.empty() && kept_.back().tick >= phone.now()) return;
    if (stopped_) return;
    Kept kept{phone.now(), {}, 0, {}, at_start};
    try {
        // save_state records the shared contents it uses in blobs_ and their ids in kept.blobs,
        // which drop_oldest later hands back.
        const std::string state = phone.save_state(&blobs_, &kept.blobs);
        // The unpacked length is kept because Unpack needs it.
        kept.size = state.size();
        kept.state = Pack(state);
    } catch (const SnapshotError &error) {
        // Going back stays possible as far as the snapshots kept reach.
        std::clog << fmt::format("gdb: no more snapshots for going backwards from {} on: {}\n",
                                 phone.clock().time_of_day(phone.now()), error.what());
        stopped_ = true;
        return;
    }
    states_bytes_ += kept.state.size();
    positions_.push_back(position);
    kept_.push_back(std::move(kept));
    // The newest always stays, whatever it holds.
    while (kept_.size() > 1 && bytes() > cap_) drop_oldest();
    peak_ = std::max(peak_, bytes());
}

void RunHistory::drop_oldest() {
    Kept &oldest = kept_.front();
    blobs_.release(oldest.blobs);
    states_bytes_ -= oldest.state.size();
    kept_.pop_front();
    // Erasing the front keeps positions_ aligned with kept_ index for index.
    positions_.erase(positions_.begin());
}

bool RunHistory::restore(size_t index, Phone &phone, const std::vector<std::filesystem::path> &module_files,
                         const Phone::Reviver &revive) const {
    // at throws std::out_of_range for an index past the kept snapshots.
    const Kept &kept = kept_.at(index);
    phone.restore_state(Unpack(kept.state, kept.size), module_files, revive, &blobs_);
    return kept.at_start;
}

}  // namespace phone
