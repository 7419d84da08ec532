/*
 * Follows close orders in two maps: one takes every report, the other is its copy from the last
 * answer and only shrinks until the next, its losses summed per key.
 */
#include "positions/snapshot_close_freezes.h"

#include <algorithm>

namespace gateway_detail {

void SnapshotCloseFreezes::noteClose(const std::string& orderKey,
                                     const close_freeze::PositionKey& key,
                                     std::int32_t remaining, bool working) {
    const std::int32_t left = working ? std::max(remaining, 0) : 0;
    if (left > 0) {
        working_[orderKey] = Close{key, left};
    } else {
        working_.erase(orderKey);
    }
    const auto counted = counted_.find(orderKey);
    if (counted == counted_.end()) return;
    Close& c = counted->second;
    // A late report never gives volume back.
    if (left < c.remaining) {
        // Counted at 5, a report of 3 releases 2 and a later end the other 3; the entry then goes,
        // so a repeated end adds nothing.
        released_[c.key] += c.remaining - left;
        c.remaining = left;
    }
    if (c.remaining < 1) counted_.erase(counted);
}

void SnapshotCloseFreezes::answerTaken() {
    // Copied, not moved: closes still working count in the next answer too.
    counted_ = working_;
    released_.clear();
}

std::int32_t SnapshotCloseFreezes::released(const close_freeze::PositionKey& key) const {
    const auto found = released_.find(key);
    return found == released_.end() ? 0 : found->second;
}

void SnapshotCloseFreezes::clear() {
    working_.clear();
    counted_.clear();
    released_.clear();
}

}  // namespace gateway_detail
