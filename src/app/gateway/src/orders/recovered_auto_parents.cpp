/*
 * Keeps recovered parents by id, with an index from each submitted leg's client order id to its
 * parent. Adopting a parent fills both maps; reports and cancel notes then find their leg through
 * the index, change it, and have the parent's derived fields worked out again from its legs. Fills
 * and ends go through `settle`, while cancel notes refresh only the parent's cancel state.
 * Dropping old days hands the parents back and prunes the index, so the two maps must change
 * together.
 */
#include "orders/recovered_auto_parents.h"

#include <algorithm>

#include "auto_open_close/leg_cancels.h"

namespace aoc = auto_open_close;

namespace gateway_detail {

namespace {

bool working(const aoc::ChildRecord& child) { return child.submitted && !child.terminal; }

template <typename Parent, typename Visit>
void forEachLeg(Parent& parent, Visit visit) {
    for (auto& child : parent.close_items) visit(child);
    visit(parent.open_item);
}

}  // namespace

// Recomputes the totals from the legs instead of adding to them, so running it twice gives the
// same result. Close legs filled 2 and 3 give a close total of 5.
void RecoveredAutoParents::settle(aoc::ParentRecord& parent) {
    int closeFilled = 0;
    for (const auto& child : parent.close_items) closeFilled += child.filled_volume;
    parent.close_filled_volume = closeFilled;
    parent.open_filled_volume = parent.open_item.filled_volume;
    const bool closeWorking =
        std::any_of(parent.close_items.begin(), parent.close_items.end(), working);
    // The open leg is tested first: while it works the parent is OPENING, even if a close leg
    // still works too. The end status is asked for only when no leg works.
    if (working(parent.open_item)) {
        parent.status = aoc::ParentStatus::OPENING;
    } else if (closeWorking) {
        parent.status = aoc::ParentStatus::CLOSING;
    } else {
        parent.status = aoc::endStatusOf(parent);
    }
}

void RecoveredAutoParents::adopt(aoc::ParentRecord parent) {
    // Copied out because the parent is moved into the map below, after which its own id can't be
    // relied on.
    const std::string id = parent.parent_id;
    forEachLeg(parent, [&](aoc::ChildRecord& child) {
        // Nothing sends a leg the executor did not: one never handed over has ended.
        if (!child.submitted) child.terminal = true;
        child.submission_unknown = false;
        // Only legs that were handed over and have an id are indexed, so no report or cancel can
        // reach the others.
        if (child.submitted && !child.client_order_id.empty()) {
            legParents_[child.client_order_id] = id;
        }
    });
    aoc::refreshCancelRequested(parent);
    settle(parent);
    parents_[id] = std::move(parent);
}

std::string RecoveredAutoParents::parentOfLeg(const std::string& clientOrderId) const {
    const auto found = legParents_.find(clientOrderId);
    return found == legParents_.end() ? std::string() : found->second;
}

bool RecoveredAutoParents::applyLegReport(const std::string& clientOrderId,
                                          const LegReport& report) {
    const auto parent = parents_.find(parentOfLeg(clientOrderId));
    if (parent == parents_.end()) return false;
    aoc::ParentRecord& p = parent->second;
    bool changed = false;
    forEachLeg(p, [&](aoc::ChildRecord& child) {
        if (child.client_order_id != clientOrderId || !child.submitted) return;
        // The fill never goes down and never passes the leg's volume: with volume 5 and 3 filled,
        // a late report of 2 leaves 3, and a report of 7 gives 5. The inner max keeps the upper
        // bound from falling below 0, which std::clamp requires.
        const int filled = std::clamp(std::max(child.filled_volume, report.traded_volume), 0,
                                      std::max(child.volume, 0));
        changed = changed || filled != child.filled_volume;
        child.filled_volume = filled;
        // An end is taken once; a repeated one can still raise the fill but leaves the cancel
        // outcome and the refusal as they were.
        if (report.ended && !child.terminal) {
            aoc::settleCancelAtEnd(child, report.traded_volume, report.refused);
            child.terminal = true;
            // Reads the fill updated above, so a leg with any volume traded is not marked refused.
            child.refused = report.refused && child.filled_volume == 0;
            changed = true;
        }
    });
    if (changed) {
        aoc::refreshCancelRequested(p);
        settle(p);
    }
    return changed;
}

// The pointers lead into the stored parent, so use them before it is replaced or taken out.
// `parent` is written only when the parent is found.
aoc::ChildRecord* RecoveredAutoParents::legOf(const std::string& clientOrderId,
                                              aoc::ParentRecord** parent) {
    const auto found = parents_.find(parentOfLeg(clientOrderId));
    if (found == parents_.end()) return nullptr;
    *parent = &found->second;
    return aoc::findLeg(found->second, clientOrderId);
}

bool RecoveredAutoParents::beginLegCancel(const std::string& clientOrderId) {
    aoc::ParentRecord* parent = nullptr;
    aoc::ChildRecord* leg = legOf(clientOrderId, &parent);
    if (leg == nullptr) return false;
    aoc::beginLegCancel(*leg);
    aoc::refreshCancelRequested(*parent);
    return true;
}

bool RecoveredAutoParents::noteLegCancel(const std::string& clientOrderId, bool sent) {
    aoc::ParentRecord* parent = nullptr;
    aoc::ChildRecord* leg = legOf(clientOrderId, &parent);
    if (leg == nullptr) return false;
    aoc::noteCancelSent(*leg, sent);
    aoc::refreshCancelRequested(*parent);
    return true;
}

bool RecoveredAutoParents::noteLegCancelMissed(const std::string& clientOrderId) {
    aoc::ParentRecord* parent = nullptr;
    aoc::ChildRecord* leg = legOf(clientOrderId, &parent);
    if (leg == nullptr) return false;
    aoc::noteCancelMissed(*leg);
    aoc::refreshCancelRequested(*parent);
    return true;
}

bool RecoveredAutoParents::get(const std::string& parentId, aoc::ParentRecord* out) const {
    const auto parent = parents_.find(parentId);
    if (parent == parents_.end() || out == nullptr) return false;
    *out = parent->second;
    return true;
}

std::vector<std::string> RecoveredAutoParents::workingLegs(const std::string& parentId) const {
    std::vector<std::string> legs;
    const auto parent = parents_.find(parentId);
    if (parent == parents_.end()) return legs;
    forEachLeg(parent->second, [&legs](const aoc::ChildRecord& child) {
        if (working(child)) legs.push_back(child.client_order_id);
    });
    return legs;
}

std::vector<aoc::ParentRecord> RecoveredAutoParents::takeBefore(const std::string& tradingDay) {
    std::vector<aoc::ParentRecord> taken;
    if (tradingDay.empty()) return taken;
    for (auto it = parents_.begin(); it != parents_.end();) {
        // Days compare as text, which orders fixed-width dates such as "20240105" before
        // "20240108". A parent without a day stays.
        const bool stale = !it->second.trading_day.empty() && it->second.trading_day < tradingDay;
        if (!stale) {
            ++it;
            continue;
        }
        taken.push_back(std::move(it->second));
        it = parents_.erase(it);
    }
    // Drops the index entries whose parent has just gone, so `parentOfLeg` stops naming it.
    for (auto it = legParents_.begin(); it != legParents_.end();) {
        it = parents_.count(it->second) == 0 ? legParents_.erase(it) : std::next(it);
    }
    return taken;
}

}  // namespace gateway_detail
