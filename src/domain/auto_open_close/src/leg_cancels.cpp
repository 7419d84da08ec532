/*
 * Tracks for each leg of a parent order whether a cancel is pending, took effect or missed, and
 * derives the parent's cancel flag and end status from that. An announced cancel raises two
 * counters, one lowered when its call returns, the other when the cancel fails. TOOK is final
 * here. Only markCancelAsked refreshes the parent's flag itself; after other leg changes
 * refreshCancelRequested must run.
 */
#include "auto_open_close/leg_cancels.h"

#include <algorithm>

namespace auto_open_close {

namespace {

template <typename Parent, typename Visit>
void forEachLeg(Parent& parent, Visit visit) {
    for (auto& child : parent.close_items) visit(child);
    visit(parent.open_item);
}

bool anyLeg(const ParentRecord& parent, LegCancel state) {
    bool found = false;
    forEachLeg(parent, [&](const ChildRecord& c) { found = found || c.cancel == state; });
    return found;
}

}  // namespace

void markCancelAsked(ParentRecord& parent) {
    // With 3 requested and 3 planned to close, the open leg has nothing to send; marking it TOOK
    // would end the parent as CANCELED.
    const bool openRest = parent.requested_volume > parent.planned_close_volume;
    forEachLeg(parent, [&](ChildRecord& leg) {
        if (leg.terminal || leg.submission_unknown || leg.cancel == LegCancel::TOOK) return;
        if (leg.submitted) {
            beginLegCancel(leg);
        } else if (&leg != &parent.open_item || openRest) {
            leg.cancel = LegCancel::TOOK;  // given up: it will not be sent
        }
    });
    refreshCancelRequested(parent);
}

void beginLegCancel(ChildRecord& leg) {
    if (leg.terminal || leg.cancel == LegCancel::TOOK) return;
    ++leg.cancels_on_way;
    ++leg.cancel_calls_out;
    leg.cancel = LegCancel::PENDING;
}

namespace {

void takeBackOne(ChildRecord& leg) {
    if (leg.cancels_on_way > 0) --leg.cancels_on_way;
    // With two cancels on the way, one failure leaves the leg PENDING, since the other may still
    // succeed.
    if (leg.cancels_on_way == 0 && leg.cancel == LegCancel::PENDING) leg.cancel = LegCancel::MISSED;
}

}  // namespace

void noteCancelSent(ChildRecord& leg, bool sent) {
    const bool announced = leg.cancel_calls_out > 0;
    if (announced) --leg.cancel_calls_out;
    if (leg.cancel == LegCancel::TOOK || leg.terminal) return;
    if (!sent) {
        takeBackOne(leg);
        // Reached when the failed cancel was never announced, so the leg was not PENDING.
        if (leg.cancel == LegCancel::NONE) leg.cancel = LegCancel::MISSED;
    } else if (!announced && leg.cancels_on_way == 0) {
        // A cancel nobody announced went out. An announced one already taken back was refused
        // before its call returned: it stays missed.
        ++leg.cancels_on_way;
        leg.cancel = LegCancel::PENDING;
    }
}

void noteCancelMissed(ChildRecord& leg) {
    if (leg.cancel == LegCancel::PENDING) takeBackOne(leg);
}

void settleCancelAtEnd(ChildRecord& leg, int traded, bool refused) {
    if (leg.cancel != LegCancel::PENDING) return;
    leg.cancels_on_way = 0;
    // The larger fill figure counts: volume 5 with 3 traded leaves 2 to cancel, while 5 traded
    // leaves nothing and the cancel missed.
    const bool volumeLeft = std::max(traded, leg.filled_volume) < leg.volume;
    leg.cancel = volumeLeft && !refused ? LegCancel::TOOK : LegCancel::MISSED;
}

bool cancelStands(const ParentRecord& parent) {
    return anyLeg(parent, LegCancel::PENDING) || anyLeg(parent, LegCancel::TOOK);
}

bool cancelTookEffect(const ParentRecord& parent) { return anyLeg(parent, LegCancel::TOOK); }

void refreshCancelRequested(ParentRecord& parent) { parent.cancel_requested = cancelStands(parent); }

ParentStatus endStatusOf(const ParentRecord& parent) {
    if (cancelTookEffect(parent)) return ParentStatus::CANCELED;
    bool reached = false;
    bool handed = false;
    forEachLeg(parent, [&](const ChildRecord& c) {
        if (!c.submitted) return;
        handed = true;
        // A refused leg that still filled something counts as reached, so the parent does not end
        // FAILED.
        reached = reached || !c.refused || c.filled_volume > 0;
    });
    // A parent with no submitted leg ends COMPLETED.
    return handed && !reached ? ParentStatus::FAILED : ParentStatus::COMPLETED;
}

ChildRecord* findLeg(ParentRecord& parent, const std::string& id) {
    for (auto& child : parent.close_items) {
        if (child.child_id == id || child.client_order_id == id) return &child;
    }
    ChildRecord& open = parent.open_item;
    // The pointer refers into the parent and must not outlive it; null means no leg matched.
    return open.child_id == id || open.client_order_id == id ? &open : nullptr;
}

}  // namespace auto_open_close
