// The pre-submit hook: run by the trading adapter on sendOrder's thread once the broker order
// reference is allocated and before the order leaves. It writes the submission's CALLING record
// (storing the route maps first, through the registry's prepare step) so that a send whose
// outcome is lost can always be found again by its reference, records a position-lock order's
// intent, and tells the adapter to send, to stop as a replay, or to stop.
//
// Hook statuses: 0 send; 1 already submitted; 2 may not be sent; 3 may not be sent and the
// submission's state is uncertain.

#include "gateway/gateway_service.h"
#include "orders/order_entry_state.h"
#include "orders/order_identity_state.h"
#include "orders/order_submission_state.h"

namespace pt = ports::trading;
using close_freeze::SubmissionResultStatus;

namespace {

pt::OrderSubmitHookResult hookAnswer(std::int32_t status, std::string reason) {
    pt::OrderSubmitHookResult answer;
    answer.status = status;
    answer.reason = std::move(reason);
    return answer;
}

close_freeze::OrderActivityUpdate submittingActivity(const GatewayService::PreSubmitHookFrame& f,
                                                     const std::string& orderRef) {
    const gateway::types::NewOrderRequest& request = *f.request;
    close_freeze::OrderActivityUpdate u;
    u.site_id = f.identity.site_id;
    u.account_id = f.identity.account_id;
    u.client_order_id = f.identity.client_order_id;
    u.order_ref = orderRef;
    u.front_id = f.front_id;
    u.session_id = f.session_id;
    u.exchange_id = f.exchange_id;
    u.trading_day = f.identity.trading_day;
    u.instrument_id = request.instrument_id;
    u.direction = request.direction;
    u.offset_flag = request.offset;
    u.hedge_flag = request.hedge_flag;
    u.volume = request.volume;
    u.volume_traded = 0;
    u.volume_remaining = request.volume;
    u.order_status = pt::OrderStatus::UNKNOWN;
    u.order_submit_status = pt::OrderSubmitStatus::UNKNOWN;
    return u;
}

}  // namespace

pt::OrderSubmitHookResult GatewayService::runPreSubmitHook(PreSubmitHookFrame& frame,
                                                           const std::string& orderRef) {
    if (frame.ran) return hookAnswer(2, "SUBMIT_HOOK_ALREADY_RAN");
    frame.ran = true;
    frame.order_ref = orderRef;
    if (orderRef.empty()) return hookAnswer(2, "INVALID_ORDER_REF");
    const std::string& cid = frame.identity.client_order_id;

    close_freeze::DurableSubmissionContext context;
    context.activity_lifecycle = "SUBMITTING";
    if (!frame.reservation_id.empty()) {
        auto reservation = orderEntry->closeReservations.findByClientOrderId(cid);
        if (!reservation) return hookAnswer(2, "RESERVATION_SNAPSHOT_MISSING");
        context.reservation_state = "SUBMITTING";
        context.reservation_snapshot = std::move(reservation);
    }
    context.intent_id = frame.lock_intent ? frame.lock_intent->intent_id : cid;
    context.intent_state = "CALLING";
    context.activity_snapshot = submittingActivity(frame, orderRef);
    context.intent_snapshot = frame.lock_intent;

    const auto storeRoute = [this, &frame, &cid, &orderRef] {
        orderIdentities->recordSentOrder(cid, orderRef, frame.front_id, frame.session_id,
                                         frame.identity.trading_day);
        frame.route_maps_stored = true;
    };
    frame.registry_result = frame.registry->beginCalling(
        frame.identity, frame.payload_hash, "client:" + cid, frame.reservation_id, frame.source,
        orderRef, frame.front_id, frame.session_id, storeRoute, std::move(context),
        close_freeze::SubmissionRegistry::CommitAnswer::STATUS_ONLY);
    const close_freeze::SubmissionResult& registered = frame.registry_result;

    const bool refused = registered.status == SubmissionResultStatus::CONFLICT ||
                         registered.status == SubmissionResultStatus::FAILED;
    const bool durabilityUnknown = registered.error_code == "SUBMISSION_DURABILITY_UNKNOWN";
    if ((!refused || durabilityUnknown) && frame.intents && frame.lock_intent) {
        if (!frame.intents->restoreFromSubmission(*frame.lock_intent).ok()) {
            return hookAnswer(3, "LOCK_INTENT_RECOVERY_REQUIRED");
        }
        frame.lock_intent_recorded = true;
    }

    switch (registered.status) {
        case SubmissionResultStatus::REPLAYED: return hookAnswer(1, "SUBMISSION_REPLAYED");
        case SubmissionResultStatus::COMMITTED:
            noteUnansweredOrder(frame);
            return hookAnswer(0, std::string());
        default: break;
    }
    const bool uncertain =
        registered.error_code == "SUBMISSION_RECOVERY_REQUIRED" || durabilityUnknown;
    return hookAnswer(uncertain ? 3 : 2, registered.error_code);
}
