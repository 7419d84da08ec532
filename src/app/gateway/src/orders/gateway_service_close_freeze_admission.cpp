// Close-freeze admission of a close order: capture the position's close availability and
// reserve the order's volume under the key's guard, leave a shadow record for the comparison
// with the broker's answer, and under enforcement refuse a close whose volume is not covered.
//
// The guard is held from before the capture until after the reservation and its log line, and
// released before anything else happens; the shadow record takes only its own mutex.

#include <algorithm>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_entry_state.h"
#include "orders/order_submission_state.h"
#include "positions/position_book_state.h"

namespace gt = gateway::types;
namespace pt = ports::trading;
using close_freeze::CloseBucket;
using close_freeze::PositionAvailability;
using close_freeze::PositionSide;

namespace {

// A sell closes the long side; anything else the short side.
PositionSide closedSide(pt::Direction direction) {
    return direction == pt::Direction::SELL ? PositionSide::LONG : PositionSide::SHORT;
}

// Any offset other than the two dated ones falls through to GENERAL. That would include OPEN, but
// admitCloseOrder returns for opens before a bucket is ever chosen.
CloseBucket closeBucket(pt::Offset offset) {
    if (offset == pt::Offset::CLOSE_TODAY) return CloseBucket::TODAY;
    if (offset == pt::Offset::CLOSE_YESTERDAY) return CloseBucket::YESTERDAY;
    return CloseBucket::GENERAL;
}

}  // namespace

// An empty result lets the submission go on; a value is what refuseSubmission returned, and ends
// it. What was decided is left in call.admission. An AUTO child is checked against its existing
// reservation, while other closes reserve here if either the shadow or the enforcement flag is
// set.
std::optional<int> GatewayService::admitCloseOrder(SubmissionCall& call) {
    const gt::NewOrderRequest& request = call.request;
    CloseFreezeAdmission& a = call.admission;
    const std::string& cid = call.client_order_id;
    const bool close = request.offset != pt::Offset::OPEN;
    // Opens and combinations leave with call.admission untouched, so no reservation is made or
    // looked up for them here.
    if (call.combination || !close) return std::nullopt;
    auto& ledger = orderEntry->closeReservations;

    const std::string& autoReservation = request.context.auto_reservation_id;
    if (!autoReservation.empty()) {
        // An AUTO child brings the reservation its executor made; it is the child's own.
        const auto held = ledger.findByClientOrderId(cid);
        // Finding a reservation under this client order id is not enough: its id must also equal
        // the one the request carries. This refusal comes before the enforcement test below, so it
        // applies even with both flags off.
        if (!held || held->reservation_id != autoReservation) {
            return refuseSubmission(call, "AUTO_RESERVATION_MISSING", -8);
        }
        a.reservation_id = held->reservation_id;
        a.reservation_owned = true;
        a.position_key = held->position_key;
        // Marking the child accepted carries it past the enforcement test without a second call to
        // reserve for the same volume.
        a.shadow_accepted = true;
    } else if (call.shadow_enabled || call.enforcement_enabled) {
        a.shadow_active = true;
        const char* action =
            call.enforcement_enabled ? "PENDING_ENFORCEMENT" : "CONTINUE_LEGACY_ORDER";
        // Besides logging, this stores the decision in shadow_error, which becomes the refusal
        // code if enforcement is on. It leaves shadow_accepted alone, so a warned order does not
        // count as covered.
        const auto warn = [&](const char* decision) {
            a.shadow_error = decision;
            LOG_WARN(std::string("[CloseFreezeShadow] decision=") + decision +
                     " client_order_id=" + cid + " instrument=" + request.instrument_id +
                     " action=" + action);
        };
        // The exchange is part of the position key, so without it there is no key to lock or
        // reserve against.
        if (call.exchange_id.empty()) {
            warn("EXCHANGE_METADATA_MISSING");
        } else {
            reserveCloseVolume(call, warn);
        }

        ShadowOrderComparison comparison;
        comparison.client_order_id = cid;
        comparison.source = call.source;
        comparison.owner_id = call.owner_id;
        comparison.renderer_precheck = call.renderer_precheck;
        comparison.shadow_accepted = a.shadow_accepted;
        comparison.shadow_error = a.shadow_error;
        // A failed attempt is recorded too. With no exchange both optionals are empty; with a
        // failed capture the key is set but the availability is not.
        if (a.position_key) comparison.position_key = *a.position_key;
        // The flag tells a capture that found nothing available from one that never took place.
        if (a.availability_before) {
            comparison.availability_before = *a.availability_before;
            comparison.availability_captured = true;
        }
        fileShadowOrderComparison(std::move(comparison));
    }

    // In shadow mode an uncovered close still goes on: with enforcement off and shadow_accepted
    // false, this returns empty and the shortfall shows only in the log and the comparison.
    if (!call.enforcement_enabled || a.shadow_accepted) return std::nullopt;
    const std::string code = a.shadow_error.empty() ? "CLOSE_RESERVATION_REQUIRED" : a.shadow_error;
    // Both reasons report the same recovery state to the caller, while the refusal code keeps the
    // exact reason.
    if (a.shadow_error == "RECOVERY_REQUIRED" || a.shadow_error == "RECONCILE_DEFERRED") {
        call.result.recovery_state = "RECOVERY_REQUIRED";
    }
    LOG_WARN("sendOrder rejected by close reservation enforcement: client_order_id=" + cid +
             ", account_id=" + currentLoginAccountId() + ", submission_source=" + call.source +
             ", owner_id=" + call.owner_id + ", error=" + code);
    return refuseSubmission(call, code, -8, std::string(), true);
}

// Returns nothing: the outcome goes into call.admission, and a failed capture is reported through
// warn.
void GatewayService::reserveCloseVolume(SubmissionCall& call,
                                        const std::function<void(const char*)>& warn) {
    const gt::NewOrderRequest& request = call.request;
    CloseFreezeAdmission& a = call.admission;
    const std::string& cid = call.client_order_id;
    const auto key = makeAvailabilityKey(call.exchange_id, request.instrument_id,
                                         request.hedge_flag, closedSide(request.direction));
    // Stored before the capture, so that the comparison can still name the position if the capture
    // fails.
    a.position_key = key;
    // Held to the end of the function, early return included. Releasing it between capture and
    // reservation would let another holder of this key act in between, leaving the captured
    // figures out of date.
    auto guard = orderEntry->positionKeyGuards.lock(key);

    PositionAvailability captured;
    if (!captureCloseFreezeAvailability(key, &captured)) {
        warn("SNAPSHOT_UNAVAILABLE");
        return;
    }
    if (call.source != call.raw_source) {
        LOG_WARN("[CloseFreezeShadow] unsupported submission source=" + call.raw_source +
                 ", fallback=MANUAL client_order_id=" + cid);
    }
    a.availability_before = captured;

    auto& ledger = orderEntry->closeReservations;
    const CloseBucket bucket = closeBucket(request.offset);
    // A reservation already held under this client order id is an earlier call's.
    const bool existed = ledger.findByClientOrderId(cid).has_value();
    // The lookup above has to precede this call, because afterwards a reservation made here would
    // be found as well.
    const auto reserved = ledger.reserve(captured, bucket, request.volume,
                                         {call.source, call.owner_id}, getTradingDay(), cid);
    a.reservation_id = reserved.reservation_id;
    // Accepted and owned differ on a repeated id: if the ledger accepts an id it already held, the
    // order passes as covered but this call does not own the reservation.
    a.reservation_owned = reserved.accepted && !existed;
    a.shadow_accepted = reserved.accepted;
    a.shadow_error = reserved.reason;

    LOG_INFO("[CloseFreezeShadow] client_order_id=" + cid + " key=" + call.exchange_id + "|" +
             request.instrument_id + "|hedge=" + gateway_detail::hedgeFlagText(request.hedge_flag) +
             "|side=" + close_freeze::toString(key.position_side) +
             " bucket=" + close_freeze::toString(bucket) +
             " requested=" + std::to_string(request.volume) +
             " available=" + std::to_string(reserved.available) +
             " accepted=" + (reserved.accepted ? "true" : "false") + " error=" + reserved.reason +
             " owner=" + call.source + "/" + call.owner_id +
             " renderer_precheck=" + call.renderer_precheck + " legacy_action=CONTINUE" +
             " readiness=" + close_freeze::toString(captured.readiness) +
             " revision=" + std::to_string(captured.position_revision) +
             " login_generation=" + std::to_string(captured.login_generation));
}

// Filters a local list taken from the ledger, so erasing entries here does not release any
// reservation.
std::vector<close_freeze::CloseReservation> GatewayService::heldCloseReservations() const {
    auto all = orderEntry->closeReservations.snapshot();
    // The test is negated because remove_if drops what matches: entries that contribute protection
    // stay, in their snapshot order.
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const close_freeze::CloseReservation& r) {
                                 return !close_freeze::CloseReservationLedger::
                                     contributesProtection(r);
                             }),
              all.end());
    return all;
}
