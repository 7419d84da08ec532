// "order.new" and "order.cancel".

#include "requests/order_requests.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "gateway/gateway_service.h"
#include "ports/trading/text_parsers.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/ws_request.h"

namespace {

using json = nlohmann::json;
using ws_request::jsonGetNestedNumeric;
using ws_request::jsonGetNestedStr;
namespace pt = ports::trading;

// Shared by the two refusals handleOrderNew gives before the gateway is called: a failed schema
// check and an unusable price or volume. Failures the gateway reports carry other codes.
constexpr const char* kInvalidParams = "INVALID_PARAMS";

// Builds the failed ack of an order that never reached the gateway, so it carries neither outcome
// members nor a client order id.
std::string invalid(const std::string& type, const std::string& reqId, const std::string& text) {
    return order_ack_protocol::createResponse(type, reqId, false, kInvalidParams, text);
}

// What the submission's outcome says, on success and on failure alike, in key order.
std::vector<order_ack_protocol::Member> outcomeMembers(
    const gateway::types::OrderSubmissionResult& result) {
    using order_ack_protocol::jsonBool;
    using order_ack_protocol::jsonString;
    // The names are in alphabetical order, so a new member belongs at its sorted place and not at
    // the end. "error_source" is the constant "gateway" on accepted orders too.
    return {{"accepted", jsonBool(result.accepted)},
            {"activity_lifecycle", jsonString(result.activity_lifecycle)},
            {"error_source", jsonString("gateway")},
            {"recovery_state", jsonString(result.recovery_state)},
            {"replayed", jsonBool(result.replayed)},
            {"submission_persistence", jsonString(result.submission_persistence)},
            {"submit_evidence", jsonString(result.submit_evidence)},
            {"trading_day", jsonString(result.trading_day)}};
}

// These are std::string objects and not literals because readOrderNewMembers binds references to
// the first two and takes the address of the last two. With a string on both sides, its
// conditional expressions pick one without making a copy.
const std::string kDefaultTimeInForce = "GFD";
const std::string kDefaultHedgeFlag = "SPECULATION";
const std::string kVolumeAny = "ANY";
const std::string kVolumeAll = "ALL";

// A lock order's revisions; the schema has already required each to be a non-negative integer.
std::int64_t lockNumber(const ws_request::OrderNewMembers& m,
                        ws_request::OrderNewMembers::Field f) {
    // The parse result is dropped because validateOrderNewMembers is expected to have run.
    // readOrderNew does not run it, so its callers must have checked the schema themselves.
    std::int64_t value = 0;
    ws_request::parseStrictInt(m.numeric(f), value);
    return value;
}

// A number of the route a cancel names with the order reference; anything but an integer of
// the signed 32-bit range is left out (0), since a cancel never fails on its fields.
std::int32_t routeNumber(const json& request, const char* key) {
    // Parsed as 64 bits and compared before the cast, so a number too large becomes 0 instead of
    // wrapping: 2147483648 gives 0, while 2147483647 is kept.
    std::int64_t value = 0;
    if (!ws_request::parseStrictInt(jsonGetNestedNumeric(request, key), value)) return 0;
    if (value < INT32_MIN || value > INT32_MAX) return 0;
    return static_cast<std::int32_t>(value);
}

// The match is exact and case-sensitive. Any other text, the empty one included, becomes UNKNOWN
// and is no error here, so it travels on with the order to the gateway.
pt::VolumeCondition volumeConditionFromText(const std::string& text) {
    if (text == "ANY") return pt::VolumeCondition::ANY;
    if (text == "MIN") return pt::VolumeCondition::MIN;
    if (text == "ALL") return pt::VolumeCondition::ALL;
    return pt::VolumeCondition::UNKNOWN;
}

}  // namespace

OrderRequests::Hooks OrderRequests::gatewayHooks(const std::shared_ptr<GatewayService>& gateway) {
    Hooks hooks;
    // Without a gateway the hooks stay empty functions. The handlers test each one before calling
    // it and use -1 as the result, so the client still gets a failed ack.
    if (!gateway) return hooks;
    // Each lambda holds its own shared_ptr, so the gateway lives at least as long as any copy of
    // these hooks.
    hooks.sendOrder = [gateway](const gateway::types::NewOrderRequest& order, std::string* error,
                                std::string* clientOrderId,
                                gateway::types::OrderSubmissionResult* result) {
        return gateway->sendOrder(order, error, clientOrderId, result);
    };
    hooks.cancelOrder = [gateway](const gateway::types::CancelOrderRequest& cancel,
                                  std::string* error) { return gateway->cancelOrder(cancel, error); };
    hooks.autoLegsWithoutCancel = [gateway](const std::string& parentId) {
        return gateway->autoLegsWithoutCancel(parentId);
    };
    return hooks;
}

OrderRequests::OrderRequests(Hooks hooks_) : hooks(std::move(hooks_)) {}

// Looks the members up and reads them in one go. handleOrderNew calls the two steps itself
// instead, since it needs the same members for the schema check in between.
bool OrderRequests::readOrderNew(const json& request, gateway::types::NewOrderRequest& out,
                                 std::string& error) {
    return readOrderNewMembers(ws_request::orderNewMembers(request), out, error);
}

bool OrderRequests::readOrderNewMembers(const ws_request::OrderNewMembers& m,
                                        gateway::types::NewOrderRequest& out, std::string& error) {
    using F = ws_request::OrderNewMembers::Field;
    // The order is built in a local and moved to the caller only at the end, so a false return
    // leaves out as it was.
    gateway::types::NewOrderRequest order;
    order.client_order_id = m.str(F::ClientOrderId);
    order.instrument_id = m.str(F::InstrumentId);
    order.direction = pt::directionFromString(m.str(F::Direction));
    order.offset = pt::offsetFromString(m.str(F::Offset));
    order.open_close_mode = m.str(F::OpenCloseMode);
    order.parent_client_order_id = m.str(F::ParentClientOrderId);
    const std::string& priceType = m.str(F::PriceType);
    const std::string& timeInForce =
        m.str(F::TimeInForce).empty() ? kDefaultTimeInForce : m.str(F::TimeInForce);
    // A pointer and not a reference, because the time in force may point it at another text below.
    const std::string* volumeCondition = &m.str(F::VolumeCondition);
    // The time in force decides the volume condition here and overrides what the client sent: FOK
    // with "ANY" becomes "ALL", and an absent time in force counts as GFD and gives "ANY". With
    // any other time in force the client's own text stands.
    if (timeInForce == "GFD" || timeInForce == "FAK") {
        volumeCondition = &kVolumeAny;
    } else if (timeInForce == "FOK") {
        volumeCondition = &kVolumeAll;
    }
    const std::string& hedgeFlag =
        m.str(F::HedgeFlag).empty() ? kDefaultHedgeFlag : m.str(F::HedgeFlag);

    // Price is read before volume, so when both are unusable the client hears about the price.
    if (!ws_request::parseStrictDouble(m.numeric(F::Price), order.price)) {
        error = "Invalid price: must be a finite decimal number";
        return false;
    }
    // Read as 64 bits so that a whole number beyond the order's 32-bit field gets its own message:
    // 3000000000 parses here and is refused as exceeding the maximum, not as a non-integer.
    std::int64_t volume = 0;
    if (!ws_request::parseStrictInt(m.numeric(F::Volume), volume)) {
        error = "Invalid volume: must be a positive integer";
        return false;
    }
    // Zero and negative numbers parse as integers, so they are caught here and not by the check
    // above.
    if (volume < 1) {
        error = "Invalid volume: must be greater than zero";
        return false;
    }
    if (volume > INT32_MAX) {
        error = "Invalid volume: exceeds maximum allowed value";
        return false;
    }
    // The value is between 1 and 2147483647 by now, so the cast cannot change it.
    order.volume = static_cast<std::int32_t>(volume);

    // AUTO entry takes only limit orders, and its schema lets the price type be left out.
    const bool autoForm = !order.open_close_mode.empty() && !order.parent_client_order_id.empty();
    // Both AUTO members must be present for the LIMIT default. With only one of them, an empty
    // price type goes through priceTypeFromString like any other text.
    order.price_type = priceType.empty() && autoForm ? pt::PriceType::LIMIT
                                                      : pt::priceTypeFromString(priceType);
    order.time_in_force = pt::timeInForceFromString(timeInForce);
    order.volume_condition = volumeConditionFromText(*volumeCondition);
    order.hedge_flag = pt::hedgeFlagFromString(hedgeFlag);

    // A reference into the local order, so what is written here moves out with it.
    gateway::types::OrderSubmissionContext& context = order.context;
    context.submission_source = m.str(F::SubmissionSource);
    context.owner_id = m.str(F::OwnerId);
    context.renderer_precheck = m.str(F::RendererPrecheck);
    context.operation = m.str(F::Operation);
    context.protected_position_side = m.str(F::ProtectedPositionSide);
    context.lock_plan_id = m.str(F::LockPlanId);
    // Only a lock order has its revisions and login generation read; for other operations they
    // keep the context's defaults. The casts to unsigned rely on the schema having refused
    // negative numbers.
    if (context.operation == "LOCK") {
        context.long_position_revision =
            static_cast<std::uint64_t>(lockNumber(m, F::LongPositionRevision));
        context.short_position_revision =
            static_cast<std::uint64_t>(lockNumber(m, F::ShortPositionRevision));
        context.login_generation = static_cast<std::uint64_t>(lockNumber(m, F::LoginGeneration));
    }
    out = std::move(order);
    return true;
}

std::string OrderRequests::handleOrderNew(const json& request, const std::string& reqId) const {
    static const std::string kType = "order.new.ack";
    std::string error;
    // Looked up once and used by both the check and the reading, so the two judge the same values.
    const ws_request::OrderNewMembers members = ws_request::orderNewMembers(request);
    if (!ws_request::validateOrderNewMembers(members, error)) return invalid(kType, reqId, error);
    gateway::types::NewOrderRequest order;
    if (!readOrderNewMembers(members, order, error)) return invalid(kType, reqId, error);

    gateway::types::OrderSubmissionResult result;
    std::string errorText;
    std::string clientOrderId;
    // Without a hook the result is -1 and the outcome stays as constructed, which leads to the
    // failed ack below.
    const int rc = hooks.sendOrder ? hooks.sendOrder(order, &errorText, &clientOrderId, &result) : -1;
    // Both conditions are needed: a 0 whose outcome is not accepted is still answered as a
    // failure.
    if (rc == 0 && result.accepted) {
        return order_ack_protocol::createResponseWithMembers(kType, reqId, true, "", "",
                                                             clientOrderId, outcomeMembers(result));
    }
    // Each part falls back when the outcome leaves it empty: the code to "SEND_ORDER_FAILED", the
    // message to the gateway's error text, and the id to the one the client sent, so the client
    // can still match the failure to its order.
    return order_ack_protocol::createResponseWithMembers(
        kType, reqId, false, result.error_code.empty() ? "SEND_ORDER_FAILED" : result.error_code,
        result.error_message.empty() ? errorText : result.error_message,
        clientOrderId.empty() ? order.client_order_id : clientOrderId, outcomeMembers(result));
}

// Only reads and refuses nothing; handleOrderCancel runs checkOrderCancel on the same request
// first.
gateway::types::CancelOrderRequest OrderRequests::readOrderCancel(const json& request) {
    gateway::types::CancelOrderRequest cancel;
    cancel.client_order_id = jsonGetNestedStr(request, "client_order_id");
    cancel.instrument_id = jsonGetNestedStr(request, "instrument_id");
    cancel.order_sys_id = jsonGetNestedStr(request, "order_sys_id");
    cancel.exchange_id = jsonGetNestedStr(request, "exchange_id");
    cancel.order_ref = jsonGetNestedStr(request, "order_ref");
    // References restart every login: only with its front and session does one name an order.
    cancel.front_id = routeNumber(request, "front_id");
    cancel.session_id = routeNumber(request, "session_id");
    return cancel;
}

bool OrderRequests::checkOrderCancel(const json& request, std::string& error) {
    // The types are checked before the forms, so the checks below work on strings. The first
    // failing key sets the error text and ends the check.
    for (const char* key : {"client_order_id", "order_sys_id", "exchange_id", "order_ref"}) {
        if (!ws_request::requireStringOrAbsent(request, key, error)) return false;
    }
    if (!ws_request::isReportedOrderIdForm(jsonGetNestedStr(request, "client_order_id"))) {
        error = "'client_order_id' must use 1-64 chars of [A-Za-z0-9_.:-]";
        return false;
    }
    return ws_request::requireBrokerIdForms(
        request,
        {{"order_sys_id", ws_request::kOrderSysIdWidth},
         {"order_ref", ws_request::kOrderRefWidth},
         {"exchange_id", ws_request::kExchangeIdWidth},
         {"instrument_id", ws_request::kInstrumentIdWidth}},
        error);
}

std::string OrderRequests::handleOrderCancel(const json& request, const std::string& reqId) const {
    // Goes into each reply of this handler, the successful one included.
    json extra = {{"error_source", "gateway"}};
    std::string errorText;
    // Never INVALID_PARAMS here; the id is not echoed, nor anything kept or sent.
    if (!checkOrderCancel(request, errorText)) {
        return order_ack_protocol::createResponse("order.cancel.ack", reqId, false,
                                                  "CANCEL_ORDER_FAILED", errorText, "", extra);
    }
    const gateway::types::CancelOrderRequest cancel = readOrderCancel(request);
    const int rc = hooks.cancelOrder ? hooks.cancelOrder(cancel, &errorText) : -1;
    // The legs are asked for only after a failure and only by client order id, so a failed cancel
    // that names its order by broker ids alone lists none.
    if (rc != 0 && !cancel.client_order_id.empty() && hooks.autoLegsWithoutCancel) {
        // An AUTO parent whose cancel did not reach every working leg: the ones still working.
        const std::vector<std::string> legs = hooks.autoLegsWithoutCancel(cancel.client_order_id);
        // The member is left out when no leg is working, so the client never sees an empty list.
        if (!legs.empty()) extra["working_legs"] = legs;
    }
    // One call serves both outcomes: only the success flag and the code depend on rc, while the
    // error text and the id are passed as they are.
    return order_ack_protocol::createResponse("order.cancel.ack", reqId, rc == 0,
                                              rc == 0 ? "" : "CANCEL_ORDER_FAILED", errorText,
                                              cancel.client_order_id, extra);
}
