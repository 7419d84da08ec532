// sendOrder: the refusals before the broker call in their fixed order, the call with its
// pre-submit hook, and the mapping of the adapter's answer into the submission result, the
// registry record, the close reservation and the route maps.
//
// Locks are taken one at a time and never across the broker call: siteMutex (settings),
// commissionMutex (instrument facts), accountMutex, a position-key guard around each
// reservation change, the order-map mutex inside the hook and the route-map removal. The
// session lease is held from the gate to the return.

#include <charconv>
#include <cstdio>
#include <string_view>

#include "money/commission_state.h"
#include "gateway/gateway_service.h"
#include "infra/client_order_id.h"
#include "infra/logger.h"
#include "infra/stable_hash.h"
#include "orders/order_entry_codes.h"
#include "orders/order_entry_state.h"
#include "orders/order_identity_state.h"
#include "orders/order_payload_codes.h"
#include "orders/order_submission_state.h"
#include "ports/trading/trading_api.h"

namespace gt = gateway::types;
namespace pt = ports::trading;
using close_freeze::SubmissionPersistenceMode;
using close_freeze::SubmissionResultStatus;
using close_freeze::SubmitEvidence;
using gateway_detail::userFacingSubmissionMessage;
using namespace gateway_detail::payload_codes;

namespace {

constexpr const char* kTraderNotReadyText = "交易服务尚未就绪，请稍后重试";
constexpr const char* kBusinessLockText = "交易请求正在处理中，请稍后重试";
constexpr const char* kDefaultFailureText = "订单提交失败，请检查委托状态后重试";
// Counted in bytes and inclusive: an id of 79 bytes passes, one of 80 is refused with
// INSTRUMENT_ID_TOO_LONG.
constexpr std::size_t kMaxInstrumentIdBytes = 79;

// Exact, case-sensitive match. sendOrder books any other source as "MANUAL", so "tpsl" in lower
// case loses its meaning there.
bool isSupportedOrderSource(const std::string& source) {
    static const char* const kSources[] = {"AUTO",    "TPSL",        "MANUAL",   "REPRICE",
                                           "REVERSE", "CONDITIONAL", "RECOVERED"};
    for (const char* known : kSources) {
        if (source == known) return true;
    }
    return false;
}

// The text for the adapter's number as the caller sees it in submit_evidence. 4 has no case of its
// own and ends in "UNKNOWN", like any unexpected value.
const char* evidenceText(std::int32_t evidence) {
    switch (evidence) {
        case 0: return "NOT_ATTEMPTED";
        case 1: return "CALLING";
        case 2: return "RETURNED_ACCEPTED";
        case 3: return "RETURNED_NOT_ACCEPTED";
        default: return "UNKNOWN";
    }
}

// The registry's evidence for what the adapter reported after the call.
SubmitEvidence evidenceAfterCall(std::int32_t evidence) {
    // Everything but 2 and 3 becomes UNKNOWN, 0 included. The caller filters out 1 beforehand,
    // because a send still in CALLING must keep its record as it is.
    if (evidence == 2) return SubmitEvidence::RETURNED_ACCEPTED;
    if (evidence == 3) return SubmitEvidence::RETURNED_NOT_ACCEPTED;
    return SubmitEvidence::UNKNOWN;
}

pt::OrderRequest portOrder(const gt::NewOrderRequest& request, const std::string& clientOrderId,
                           bool combination) {
    pt::OrderRequest order;
    // The id settled by sendOrder, not request.client_order_id: that one may be empty, with a
    // generated id in its place.
    order.order_id = clientOrderId;
    order.instrument_id = request.instrument_id;
    order.direction = request.direction;
    order.offset = request.offset;
    order.hedge_flag = request.hedge_flag;
    order.price_type = request.price_type;
    order.time_condition = request.time_in_force;
    order.volume_condition = request.volume_condition;
    order.limit_price = request.price;
    order.volume = request.volume;
    order.is_combination = combination;
    return order;
}

}  // namespace

namespace {

// The payload's bytes, written to a sink that appends them (the text) or hashes them (the stored
// hash): one writer, so the two can never drift.
template <typename Sink>
void writeSubmissionPayload(const gt::NewOrderRequest& request, Sink& out) {
    // %.17g is what a stream at precision 17 in its general format writes; stored hashes of
    // durable records depend on this exact text.
    char price[40];
    // Seventeen significant digits tell any two doubles apart: 3500 gives "3500", 0.1 gives
    // "0.10000000000000001". The longest such text has 24 characters, so 40 bytes do not truncate
    // it.
    const int priceLength = std::snprintf(price, sizeof(price), "%.17g", request.price);
    const gt::OrderSubmissionContext& c = request.context;
    // The separator keeps neighbouring fields apart: "ab" then "c" gives ab|c|, while "a" then
    // "bc" gives a|bc|. An empty field still writes its separator, so the later fields keep their
    // position.
    const auto field = [&out](std::string_view value) {
        out.add(value);
        out.add('|');
    };
    const auto code = [&out](char value) {
        out.add(value);  // an unknown value stays a zero byte
        out.add('|');
    };
    // 24 bytes hold any 64-bit integer, which takes at most 20 characters with its sign. Unlike
    // the two writers above, this one adds no separator; the call sites do.
    const auto number = [&out](auto value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
        out.add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    };
    // Field order and separators are part of the stored format: moving, adding or dropping one
    // changes the hash of an unchanged order. The client order id, source, owner and renderer
    // precheck are left out, so two requests that differ only in those give the same payload.
    field(request.instrument_id);
    code(directionCode(request.direction));
    code(offsetCode(request.offset));
    code(hedgeCode(request.hedge_flag));
    // A failed snprintf returns a negative length, which would turn into a huge size; it is
    // written as an empty field instead.
    field(std::string_view(price, priceLength > 0 ? static_cast<std::size_t>(priceLength) : 0));
    number(request.volume);
    out.add('|');
    code(priceTypeCode(request.price_type));
    code(timeConditionCode(request.time_in_force));
    code(volumeConditionCode(request.volume_condition));
    field(c.operation);
    field(c.protected_position_side);
    field(c.lock_plan_id);
    number(c.long_position_revision);
    out.add('|');
    number(c.short_position_revision);
    out.add('|');
    // The text ends on this number with no separator behind it; adding one for symmetry would
    // change the hashes.
    number(c.login_generation);
}

struct PayloadText {
    std::string text;
    void add(std::string_view part) { text.append(part.data(), part.size()); }
    void add(char c) { text += c; }
};

// Each add starts from the hash so far. FNV-1a works byte by byte, so "ab" followed by '|' ends in
// the same value as "ab|" in one piece, and the result does not depend on how the writer splits
// its output.
struct PayloadHash {
    std::uint64_t hash = infra::kFnv1a64OffsetBasis;
    void add(std::string_view part) { hash = infra::fnv1a64(part, hash); }
    // The explicit length of 1 makes a zero byte count, just as it does in the text sink. A
    // C-string view would drop it and the two forms would differ.
    void add(char c) { hash = infra::fnv1a64(std::string_view(&c, 1), hash); }
};

}  // namespace

std::string GatewayService::orderSubmissionPayload(const gt::NewOrderRequest& request) {
    PayloadText out;
    // Only a size hint: 96 bytes for the price, numbers, codes and separators on top of the
    // strings. A longer payload just makes the string grow.
    out.text.reserve(96 + request.instrument_id.size() + request.context.operation.size() +
                     request.context.protected_position_side.size() +
                     request.context.lock_plan_id.size());
    writeSubmissionPayload(request, out);
    // out.text is a member, not a local variable, so without std::move the return would copy it.
    return std::move(out.text);
}

// Hashes the same bytes that orderSubmissionPayload returns, without building the string.
// sendOrder puts the hex text into the hook frame as payload_hash.
std::string gateway_detail::orderSubmissionPayloadHash(const gt::NewOrderRequest& request) {
    PayloadHash out;
    writeSubmissionPayload(request, out);
    return infra::toHex(out.hash);
}

void GatewayService::readInstrumentFacts(const std::string& instrumentId, std::string* exchangeId,
                                         bool* combination) const {
    // Both facts are read under one lock, so they belong to the same state of the tables. Either
    // pointer may be null to skip that fact; an unknown instrument gives an empty exchange and
    // counts as no combination.
    std::lock_guard<std::mutex> lock(commission->commissionMutex);
    if (exchangeId) {
        const auto exchange = commission->instrumentExchangeIds.find(instrumentId);
        *exchangeId =
            exchange == commission->instrumentExchangeIds.end() ? std::string() : exchange->second;
    }
    if (combination) {
        const auto cls = commission->instrumentProductClasses.find(instrumentId);
        *combination = cls != commission->instrumentProductClasses.end() &&
                       cls->second == pt::ProductClass::COMBINATION;
    }
}

// ---- Finishing ----------------------------------------------------------------------------------

int GatewayService::finishSubmission(SubmissionCall& call, int value, bool shadowFinish) {
    // The caller's copy of the result is written here, so fields of call.result must be final
    // before this call; later changes do not reach the caller.
    gt::OrderSubmissionResult& r = call.result;
    if (shadowFinish && call.admission.shadow_active) {
        recordShadowSubmissionResult(call.client_order_id, r.attempted, value);
        // A replay wins over an unknown outcome: a resend whose stored record still needs recovery
        // is recorded as "REPLAYED", not "UNKNOWN".
        if (r.replayed) {
            recordShadowCtpResult(call.client_order_id, "REPLAYED", 0);
        } else if (r.recovery_state == "RECOVERY_REQUIRED") {
            recordShadowCtpResult(call.client_order_id, "UNKNOWN", 0);
        }
    }
    r.code = value;
    if (call.out) *call.out = r;
    return value;
}

int GatewayService::refuseSubmission(SubmissionCall& call, const std::string& code, int value,
                                     const std::string& text, bool shadowFinish) {
    // The same text goes to the message pointer and into the result. An empty text selects the
    // standard message for the code, so callers pass one only when they have something more exact.
    gt::OrderSubmissionResult& r = call.result;
    r.error_code = code;
    r.error_message = text.empty() ? userFacingSubmissionMessage(code) : text;
    if (call.message) *call.message = r.error_message;
    return finishSubmission(call, value, shadowFinish);
}

// ---- Reservation of this call
// ---------------------------------------------------------------------

void GatewayService::releaseOwnedReservation(const CloseFreezeAdmission& admission,
                                             const char* reason) {
    // A reservation this call does not own is left alone, even when the admission names one:
    // releasing it would free volume that another submission still counts on.
    if (!admission.reservation_owned || admission.reservation_id.empty()) return;
    // Declared outside the if so that the guard lives to the end of the function and covers the
    // release. Without a position key the release runs unguarded.
    close_freeze::PositionKeyGuardRegistry::Guard guard;
    if (admission.position_key) guard = orderEntry->positionKeyGuards.lock(*admission.position_key);
    orderEntry->closeReservations.releaseSubmissionFailure(admission.reservation_id, reason);
}

void GatewayService::markOwnedReservationUnknown(const CloseFreezeAdmission& admission,
                                                 const char* reason) {
    // Same ownership rule as releaseOwnedReservation, but the reservation is kept and marked. The
    // order may be live at the broker, and freeing its volume would let a second close go out for
    // the same position.
    if (!admission.reservation_owned || admission.reservation_id.empty()) return;
    close_freeze::PositionKeyGuardRegistry::Guard guard;
    if (admission.position_key) guard = orderEntry->positionKeyGuards.lock(*admission.position_key);
    orderEntry->closeReservations.markSubmissionUnknown(admission.reservation_id, reason);
}

// Called when a send ends with an unknown outcome. The flag comes first, so new orders are already
// refused while the steps below run, and also when the function returns early.
void GatewayService::startRuntimeSubmissionRecovery() {
    startupReconciliationFailed.store(true);  // from now on the gate answers RECOVERY_REQUIRED
    markCloseFreezeMigrationRecovery("ORDER_SUBMISSION_UNKNOWN");
    // With a reconciliation already pending, no second barrier or orders query is started.
    if (startupReconciliationPending.load(std::memory_order_acquire)) return;
    std::uint64_t generation = 0;
    const std::uint64_t task =
        raiseSubmissionRecoveryBarrier("RUNTIME_SUBMISSION_UNKNOWN", false, &generation);
    // Task 0 means that no barrier was raised for this call, so there is nothing to send a query
    // for.
    if (task == 0) return;
    // Its orders query waits for the query pacing, so it leaves from the control thread: the
    // caller (the io thread for a client's order) answers at once.
    if (!postControlTask([this, generation, task] { sendRecoveryOrdersQuery(generation, task); })) {
        // If the control thread does not take the task, the query would never leave and the
        // barrier would wait for it. The same generation and task are therefore failed at once.
        failStartupReconciliation("QRY_ORDER_FAILED", generation, task, 0);
    }
}

// ---- sendOrder
// ------------------------------------------------------------------------------------

int GatewayService::sendOrder(const gt::NewOrderRequest& request, std::string* message,
                              std::string* clientOrderId, gt::OrderSubmissionResult* result) {
    SubmissionCall call(request, message, result);
    gt::OrderSubmissionResult& r = call.result;

    // AUTO requests (either AUTO field set) never reach the plain road.
    if (!request.open_close_mode.empty() || !request.parent_client_order_id.empty()) {
        // The order goes on with the caller's own pointers, so finishSubmission is not run for
        // this call object. Only a combination instrument is refused here, before the lease is
        // taken.
        bool combination = false;
        readInstrumentFacts(request.instrument_id, nullptr, &combination);
        if (combination) return refuseSubmission(call, "COMBINATION_AUTO_UNSUPPORTED", -2);
        return sendAutoOrder(request, message, clientOrderId, result);
    }

    // Declared at function level so that it lives until the return. It is handed to
    // sendOrderToBroker by reference, which checks after the broker call whether the session has
    // ended meanwhile.
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return refuseSubmission(call, "SESSION_ENDING", -12);

    std::string gateCode;
    std::string gateText;
    const int gate = submissionGateRejectCode(&gateCode, &gateText);
    // The gate's nonzero answer becomes the return value unchanged. Only the two codes below also
    // set recovery_state, which tells the caller that the refusal comes from a recovery and not
    // from the order itself.
    if (gate != 0) {
        if (gateCode == "RECOVERY_REQUIRED" || gateCode == "TRADING_DAY_RECONCILING") {
            r.recovery_state = "RECOVERY_REQUIRED";
        }
        return refuseSubmission(call, gateCode, gate, gateText);
    }

    // Fetched once and used for the login check, trading day, front and session ids and the send,
    // so all of them come from the same api object.
    const auto api = tradingApi();
    if (!api || !api->isLoggedIn()) {
        LOG_ERROR("sendOrder failed: Trader not ready");
        return refuseSubmission(call, "TRADER_NOT_READY", -1, kTraderNotReadyText);
    }

    {
        std::lock_guard<std::mutex> lock(siteMutex);
        // Both switches are copied under one lock and stay fixed for this call, even if the
        // settings change while it runs.
        call.enforcement_enabled = activeConfig.enforcement_enabled;
        call.shadow_enabled = activeConfig.shadow_enabled;
    }
    call.client_order_id = request.client_order_id;
    if (call.client_order_id.empty()) {
        // With enforcement on, the caller must bring its own id, since a resend can be recognised
        // only by the same id. Without it, a missing id is generated.
        if (call.enforcement_enabled) {
            return refuseSubmission(call, "INVALID_CLIENT_ORDER_ID", -2,
                                    "订单标识缺失，请刷新页面后重试");
        }
        call.client_order_id = generateClientOrderId();
    }
    // Written before the remaining checks, so the caller learns the id even when the order is
    // refused further down.
    if (clientOrderId) *clientOrderId = call.client_order_id;
    r.client_order_id = call.client_order_id;
    if (!isValidClientOrderId(call.client_order_id)) {
        LOG_WARN("Legacy/non-UUID client_order_id encountered during migration: client_order_id=" +
                 call.client_order_id);
        // Without enforcement, an id in the old form is only logged and the order goes on under
        // it.
        if (call.enforcement_enabled) {
            return refuseSubmission(call, "INVALID_CLIENT_ORDER_ID", -2,
                                    "订单标识无效，请刷新页面后重试");
        }
    }
    const std::string tradingDay = api->tradingDay();
    r.trading_day = tradingDay;

    const gt::OrderSubmissionContext& context = request.context;
    // raw_source keeps what the request said and source is the checked form: "BOT" gives
    // raw_source "BOT" and source "MANUAL". A missing owner falls back to the client order id.
    call.raw_source = context.submission_source.empty() ? "MANUAL" : context.submission_source;
    call.source = isSupportedOrderSource(call.raw_source) ? call.raw_source : "MANUAL";
    call.owner_id = context.owner_id.empty() ? call.client_order_id : context.owner_id;
    call.renderer_precheck =
        context.renderer_precheck.empty() ? "NOT_PROVIDED" : context.renderer_precheck;

    readInstrumentFacts(request.instrument_id, &call.exchange_id, &call.combination);
    if (request.instrument_id.size() > kMaxInstrumentIdBytes) {
        return refuseSubmission(call, "INSTRUMENT_ID_TOO_LONG", -1);
    }

    // Asked before the admission takes a guard: a thread already holding one (of this very key,
    // say) is refused here instead of waiting on itself.
    if (!close_freeze::canEnterExternalCall()) {
        LOG_ERROR("sendOrder rejected before CTP call: business lock is still held");
        return refuseSubmission(call, "BUSINESS_LOCK_HELD", -5, kBusinessLockText);
    }

    if (context.operation == "LOCK") {
        if (const auto refused = refuseLockContext(call)) return *refused;
    }
    // From here on the call may own a reservation. Each refusal added between this line and the
    // broker call has to release it first, as the two below do, or the volume stays frozen with no
    // order behind it.
    if (const auto refused = admitCloseOrder(call)) return *refused;
    const CloseFreezeAdmission& admission = call.admission;

    // Read once before the send and kept in the frame. The record's transition, the replay check
    // and forgetFailedOrder use these values, so a reconnect during the call cannot mix two
    // sessions.
    const int frontId = api->frontId();
    const int sessionId = api->sessionId();

    const std::string accountId = currentLoginAccountId();
    const std::string siteId = currentSiteId();
    std::string registryError;
    auto registry = submissionRegistryForCurrentSession(siteId, accountId, tradingDay,
                                                        &registryError);
    if (!registry) {
        // Nothing was sent, so no return will ever settle this call's reservation.
        releaseOwnedReservation(admission, "submission registry recovery failed");
        r.recovery_state = "RECOVERY_REQUIRED";
        return refuseSubmission(
            call, registryError.empty() ? "SUBMISSION_RECOVERY_REQUIRED" : registryError, -6, "",
            true);
    }

    PreSubmitHookFrame frame;
    frame.identity = {siteId, accountId, tradingDay, call.client_order_id};
    // The gate was asked before the admission, and another thread may have met an unknown outcome
    // since, so the flag is read again. An id the registry already holds may go on, because its
    // resend is answered from the stored record.
    if (startupReconciliationFailed.load(std::memory_order_acquire) &&
        !registry->find(frame.identity)) {
        releaseOwnedReservation(admission, "account submission recovery barrier is active");
        r.recovery_state = "RECOVERY_REQUIRED";
        return refuseSubmission(call, "RECOVERY_REQUIRED", -4, "", true);
    }

    // Moved only after the lookup above; later steps go through frame.registry.
    frame.registry = std::move(registry);
    {
        std::lock_guard<std::mutex> lock(orderEntry->registryMutex);
        frame.intents = orderEntry->intents;
    }
    // A lock order is an open: it holds no reservation to release on refusal.
    if (context.operation == "LOCK") {
        if (const auto refused = prepareLockOrder(call, frame, *api)) return *refused;
    }

    frame.payload_hash = gateway_detail::orderSubmissionPayloadHash(request);
    frame.source = call.source;
    frame.reservation_id = admission.reservation_id;
    frame.front_id = frontId;
    frame.session_id = sessionId;
    frame.exchange_id = call.exchange_id;
    // A borrowed pointer. It stays valid because sendOrderToBroker returns before sendOrder does,
    // while the caller's request is still alive.
    frame.request = &request;
    return sendOrderToBroker(call, *api, lease, frame);
}

int GatewayService::sendOrderToBroker(SubmissionCall& call, pt::ITradingApi& api,
                                      std::optional<SessionOperationLease>& lease,
                                      PreSubmitHookFrame& frame) {
    gt::OrderSubmissionResult& r = call.result;
    const CloseFreezeAdmission& admission = call.admission;
    const std::string& cid = call.client_order_id;

    // A recovery never settles this id while its call runs.
    const gateway_detail::SubmissionCallInFlight inFlight(*orderEntry, cid);
    // The hook runs inside submitOrder and fills the frame: order_ref, registry_result and the
    // flags read below. If the adapter refuses before reaching it, those fields keep their initial
    // values.
    const pt::RequestResult sent = api.submitOrder(
        portOrder(call.request, cid, call.combination), pt::OrderUpdateCallback(),
        [this, &frame](const std::string& orderRef) { return runPreSubmitHook(frame, orderRef); });

    r.order_ref = frame.order_ref;
    r.request_id = static_cast<std::int64_t>(sent.request_id);
    r.attempted = sent.submit_attempted;
    r.submission_persistence = close_freeze::toString(frame.registry_result.durability);
    r.submit_evidence = evidenceText(sent.submit_evidence);
    r.error_code = sent.submit_reason;
    // Flow control changes only the message; error_code stays "CTP_API_REJECTED" for callers that
    // branch on it.
    const bool flowControl =
        r.error_code == "CTP_API_REJECTED" && gateway_detail::isApiFlowControl(sent.submit_code);
    r.error_message = r.error_code.empty() ? std::string()
                      : userFacingSubmissionMessage(flowControl ? "CTP_FLOW_CONTROL" : r.error_code);
    // Provisional: 1 (CALLING) and 2 (accepted) both count as taken by the API.
    // mapSubmissionOutcome may still overturn this from the registry record.
    r.accepted = sent.submit_evidence == 1 || sent.submit_evidence == 2;

    // The session ended while the broker call ran. This check has to stay ahead of
    // mapSubmissionOutcome, whose transition would write an outcome into the record.
    if (lease && !lease->valid()) {
        // The record stays CALLING for the next login's recovery to settle; nothing here is
        // settled or released.
        r.accepted = false;
        r.submit_evidence = "UNKNOWN";
        r.recovery_state = "RECOVERY_REQUIRED";
        forgetUnansweredOrder(frame);
        r.error_code = "SESSION_RESET";
        r.error_message = userFacingSubmissionMessage("SESSION_RESET");
        if (call.message) *call.message = r.error_message;
        return finishSubmission(call, -12, true);
    }

    // Set when the record already holds the broker's own answer. The reservation is then no longer
    // this function's to release.
    bool brokerSettled = false;
    int value = mapSubmissionOutcome(call, frame, sent, &brokerSettled);

    const bool recovery = r.recovery_state == "RECOVERY_REQUIRED";
    if (recovery) {
        r.activity_lifecycle = "RECOVERY_REQUIRED";
        startRuntimeSubmissionRecovery();
    } else if (r.accepted) {
        r.activity_lifecycle = "SUBMITTING";
    } else if (sent.submit_evidence == 3 || (brokerSettled && value == -3)) {
        // Reached by a refusal from the call itself (evidence 3) or by the broker's refusal found
        // in the record, which mapSubmissionOutcome returns as -3.
        r.activity_lifecycle = "RELEASED";
    }

    // The intent gets its outcome only when there is one: with evidence 1 the send is still in
    // progress, so it is left as it stands. Recovery is tested first, because an unknown send is
    // neither accepted nor refused.
    if (frame.intents && frame.lock_intent && frame.lock_intent_recorded &&
        sent.submit_evidence != 1) {
        const char* state = recovery ? "UNKNOWN"
                            : r.accepted ? "RETURNED_ACCEPTED"
                                         : "RETURNED_NOT_ACCEPTED";
        const auto settled = frame.intents->transition(frame.lock_intent->intent_id, state, 0);
        if (!settled.ok()) {
            // An outcome that could not be written turns even an accepted send into a recovery
            // case. With -6 the code below takes the failure path, where the reservation is marked
            // unknown instead of being released.
            r.error_code = "LOCK_INTENT_DURABILITY_FAILED";
            r.error_message = settled.message;
            r.recovery_state = "RECOVERY_REQUIRED";
            r.activity_lifecycle = "RECOVERY_REQUIRED";
            markCloseFreezeMigrationRecovery("LOCK_INTENT_TERMINALIZATION_FAILED");
            value = -6;
        }
    }

    // Covers a finished accept, a send still in CALLING and a replay of either. The reservation is
    // not touched here, as the order still needs it.
    if (value == 0) {
        std::string line = "Order sent: client_order_id=" + cid + ", order_ref=" + r.order_ref +
                           ", instrument=" + call.request.instrument_id;
        if (!admission.reservation_id.empty()) {
            line += ", shadow_reservation_id=" + admission.reservation_id;
        }
        LOG_INFO(line);
        if (admission.shadow_active) {
            LOG_INFO("[CloseFreezeShadow] legacy_result=CTP_API_CALL_ACCEPTED client_order_id=" +
                     cid + " shadow_accepted=" + (admission.shadow_accepted ? "true" : "false") +
                     " shadow_error=" + admission.shadow_error);
        }
        return finishSubmission(call, 0, true);
    }

    forgetUnansweredOrder(frame);
    // Read afresh instead of using the recovery flag above, because a failed lock intent write may
    // have set the state in between.
    if (r.recovery_state == "RECOVERY_REQUIRED") {
        markOwnedReservationUnknown(admission, "ReqOrderInsert status unknown");
        LOG_WARN(
            "ReqOrderInsert submission status is unknown; retaining OrderRef mapping and shadow "
            "protection for recovery, client_order_id=" +
            cid + ", order_ref=" + r.order_ref);
    } else if (!brokerSettled) {
        // (A refusal the broker sent was its error handler's to settle: the reservation went
        // back there, and the reference stays known for the refusal's other reports.)
        releaseOwnedReservation(admission, "ReqOrderInsert failed");
        // Routes are taken out only if the hook got as far as storing them.
        if (frame.route_maps_stored) {
            orderIdentities->forgetFailedOrder(cid, frame.order_ref, frame.front_id,
                                               frame.session_id, frame.identity.trading_day);
        }
    }
    // Fallbacks for a nonzero code that came without a reason: the caller then gets
    // "SEND_ORDER_FAILED" and the default text, not an empty error.
    if (r.error_code.empty()) r.error_code = "SEND_ORDER_FAILED";
    if (r.error_message.empty()) r.error_message = kDefaultFailureText;
    if (call.message) *call.message = r.error_message;
    LOG_ERROR("ReqOrderInsert failed, ret=" + std::to_string(value));
    if (admission.shadow_active) {
        LOG_INFO("[CloseFreezeShadow] legacy_result=CTP_API_CALL_REJECTED client_order_id=" + cid +
                 " shadow_accepted=" + (admission.shadow_accepted ? "true" : "false") +
                 " shadow_error=" + admission.shadow_error + " ret=" + std::to_string(value));
    }
    return finishSubmission(call, value, true);
}

// ---- Outcome mapping ----------------------------------------------------------------------------

namespace {

// Sets the whole group of fields for an unknown outcome. Callers that want another message or
// evidence text must write it afterwards, or it is overwritten here.
void markUnknown(gt::OrderSubmissionResult& r) {
    r.accepted = false;
    r.error_code = "ORDER_SUBMISSION_UNKNOWN";
    r.error_message = userFacingSubmissionMessage(r.error_code);
    r.submit_evidence = "UNKNOWN";
    r.recovery_state = "RECOVERY_REQUIRED";
}

// A record the broker (or a recovery) settled as not accepted: its own reason when it has one.
int refusedByRecord(gt::OrderSubmissionResult& r, const close_freeze::SubmissionRecord& record) {
    r.accepted = false;
    r.submit_evidence = close_freeze::toString(SubmitEvidence::RETURNED_NOT_ACCEPTED);
    r.error_code = record.refusal_code.empty() ? "CTP_API_REJECTED" : record.refusal_code;
    r.error_message = record.refusal_message.empty() ? userFacingSubmissionMessage(r.error_code)
                                                     : record.refusal_message;
    // sendOrderToBroker looks for this -3 together with brokerSettled to report "RELEASED", so the
    // two places have to change together.
    return -3;
}

// Clears the error the call may have left behind: when the API reported a rejection but the record
// says accepted, the old reason must not reach the caller beside a success.
int acceptedByRecord(gt::OrderSubmissionResult& r) {
    r.accepted = true;
    r.submit_evidence = close_freeze::toString(SubmitEvidence::RETURNED_ACCEPTED);
    r.error_code.clear();
    r.error_message.clear();
    return 0;
}

// CALLING and UNKNOWN are excluded: they describe the call's own progress, not an answer.
bool brokerEvidence(SubmitEvidence e) {
    return e == SubmitEvidence::RETURNED_ACCEPTED || e == SubmitEvidence::RETURNED_NOT_ACCEPTED;
}

}  // namespace

int GatewayService::mapSubmissionOutcome(SubmissionCall& call, PreSubmitHookFrame& frame,
                                         const pt::RequestResult& sent, bool* brokerSettled) {
    gt::OrderSubmissionResult& r = call.result;
    const close_freeze::SubmissionResult& registered = frame.registry_result;
    // The id was already on record, so the answer comes from that record alone and the adapter's
    // result is ignored.
    if (registered.status == SubmissionResultStatus::REPLAYED) {
        return mapReplayedSubmission(r, frame);
    }
    int value = sent.submit_code;
    // Only a record committed by this very call is moved on. Evidence 1 is skipped because the
    // order's returns are still to come.
    if (registered.status == SubmissionResultStatus::COMMITTED && sent.submit_evidence != 1) {
        const SubmitEvidence reported = evidenceAfterCall(sent.submit_evidence);
        const auto moved = frame.registry->transition(frame.identity, reported, frame.order_ref,
                                                      frame.front_id, frame.session_id);
        r.submission_persistence = close_freeze::toString(moved.durability);
        if (moved.status == SubmissionResultStatus::CONFLICT ||
            moved.status == SubmissionResultStatus::FAILED) {
            // The record could not take the outcome, so the result counts as unknown whatever the
            // call said. The message names the registry's error, while error_code stays
            // "ORDER_SUBMISSION_UNKNOWN".
            markUnknown(r);
            r.error_message = userFacingSubmissionMessage(moved.error_code);
            value = -4;
        }
        const SubmitEvidence held = moved.record.submit_evidence;
        // REPLAYED means the record already had an outcome. If the call reports 3 and the record
        // says accepted, the record wins and 0 is returned. If both say refused, a stored refusal
        // code shows that the broker sent it; without one the refusal is the call's own, and
        // sendOrderToBroker releases the reservation.
        const bool heldByBroker = moved.status == SubmissionResultStatus::REPLAYED &&
                                  brokerEvidence(held) &&
                                  (held != reported || !moved.record.refusal_code.empty());
        if (heldByBroker) {
            // The order's own returns came first; what the call says cannot undo them.
            if (held != reported) {
                LOG_WARN(std::string("ReqOrderInsert result contradicts the broker's evidence; "
                                     "keeping ") +
                         close_freeze::toString(held) + ": client_order_id=" +
                         call.client_order_id + ", order_ref=" + frame.order_ref +
                         ", ret=" + std::to_string(sent.submit_code) +
                         ", call_evidence=" + evidenceText(sent.submit_evidence));
            }
            *brokerSettled = true;
            return held == SubmitEvidence::RETURNED_ACCEPTED ? acceptedByRecord(r)
                                                             : refusedByRecord(r, moved.record);
        }
    }
    // A send the API took (CALLING) is answered as handed over even when the broker's refusal
    // came back first: the record holds the refusal, a resend answers it.
    if (sent.submit_evidence == 4 || registered.error_code == "SUBMISSION_DURABILITY_UNKNOWN") {
        // Either the adapter could not tell what became of the send, or the registry could not
        // confirm its write. Both return -4 in place of the adapter's code, which leads to
        // recovery and keeps the reservation.
        markUnknown(r);
        return -4;
    }
    return value;
}

int GatewayService::mapReplayedSubmission(gt::OrderSubmissionResult& r,
                                          const PreSubmitHookFrame& frame) {
    // Answers a resend from the stored record: 0 if accepted, -3 if refused, and otherwise 0 or -4
    // depending on whether the first send can still be in progress.
    const close_freeze::SubmissionRecord& stored = frame.registry_result.record;
    r.replayed = true;
    r.order_ref = stored.order_ref;
    r.submit_evidence = close_freeze::toString(stored.submit_evidence);
    switch (stored.submit_evidence) {
        case SubmitEvidence::RETURNED_NOT_ACCEPTED: return refusedByRecord(r, stored);
        case SubmitEvidence::RETURNED_ACCEPTED: return acceptedByRecord(r);
        default: break;
    }
    // A volatile CALLING record of this very broker session is a send in progress (or
    // waiting for its first return), not a lost one. One of an earlier session, or one read
    // back from a journal, is an outcome nobody can vouch for until a recovery settles it.
    const bool inMemory = frame.registry->mode() == SubmissionPersistenceMode::IN_MEMORY;
    // Both ids must match: a record from front 1, session 7 replayed in front 1, session 8 is
    // treated as unknown.
    const bool thisSession =
        stored.front_id == frame.front_id && stored.session_id == frame.session_id;
    if (stored.submit_evidence == SubmitEvidence::CALLING && inMemory && thisSession) {
        r.accepted = true;
        r.error_code.clear();
        r.error_message.clear();
        return 0;
    }
    markUnknown(r);
    // Has to follow markUnknown, which writes "UNKNOWN": the caller is shown what the record
    // really holds, for example CALLING.
    r.submit_evidence = close_freeze::toString(stored.submit_evidence);
    return -4;
}
