/*
 * Keeps holds after refused sends in two separate maps: phase refusals by instrument and
 * flow-control refusals by conditional order id. The refusal methods write entries, and the const
 * queries compare them with the time the caller passes in. An expired brief hold is not erased, so
 * it still counts towards a repeat until clear().
 */
#include "conditional_orders/SendRefusalHolds.h"

using PhaseHold = SendRefusalHolds::PhaseHold;

PhaseHold SendRefusalHolds::onPhaseRefusal(const std::string& instrument, bool last_report_closed,
                                           Clock::time_point now) {
    PhaseEntry& e = phase_[instrument];
    if (last_report_closed) {
        e.hold = PhaseHold::ClosedReport;
        return e.hold;
    }
    const bool known = e.hold != PhaseHold::None;
    if (known && e.hold != PhaseHold::Brief) return e.hold;
    // Stops fired by one tick are refused one after another: those that come while the hold
    // runs are the same refusal, not a second one.
    if (known && now < e.brief_until) return e.hold;
    // Counted from the first refusal, not from the end of its hold. A later refusal starts a new
    // Brief and a new window.
    if (known && now - e.first_refusal <= kPhaseRefusalRepeatWindow) {
        e.hold = PhaseHold::Repeated;
        return e.hold;
    }
    e.hold = PhaseHold::Brief;
    e.first_refusal = now;
    e.brief_until = now + kPhaseRefusalHold;
    return e.hold;
}

PhaseHold SendRefusalHolds::phaseHold(const std::string& instrument, Clock::time_point now) const {
    if (phase_.empty()) return PhaseHold::None;
    const auto it = phase_.find(instrument);
    if (it == phase_.end()) return PhaseHold::None;
    const PhaseEntry& e = it->second;
    if (e.hold == PhaseHold::Brief && now >= e.brief_until) return PhaseHold::None;
    return e.hold;
}

// Ends the hold at once, as phaseHold reads now >= brief_until as over, but keeps first_refusal:
// another refusal inside the window becomes Repeated.
void SendRefusalHolds::rearmedByPerson(const std::string& instrument, Clock::time_point now) {
    const auto it = phase_.find(instrument);
    if (it == phase_.end() || it->second.hold == PhaseHold::ClosedReport) return;
    it->second.hold = PhaseHold::Brief;
    it->second.brief_until = now;
}

bool SendRefusalHolds::onFlowControlRefusal(const std::string& conditional_order_id,
                                            Clock::time_point now) {
    FlowEntry& e = flow_[conditional_order_id];
    // Reaching the limit erases the entry, so a later refusal of this id counts from one again.
    if (++e.refusals >= kMaxFlowControlRefusals) {
        flow_.erase(conditional_order_id);
        return false;
    }
    e.wait_until = now + kFlowControlWait;
    return true;
}

bool SendRefusalHolds::flowControlWaiting(const std::string& conditional_order_id,
                                          Clock::time_point now) const {
    const auto it = flow_.find(conditional_order_id);
    return it != flow_.end() && now < it->second.wait_until;
}

void SendRefusalHolds::clear() {
    phase_.clear();
    flow_.clear();
}
