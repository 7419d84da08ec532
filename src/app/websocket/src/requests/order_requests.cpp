// "order.new" and "order.cancel".

#include "requests/order_requests.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "gateway/gateway_service.h"
#include "ports/trading/text_parsers.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/ws_request.h"

namespace {

using json = nlohmann::json;
using ws_request::jsonGetNestedNumeric;
using ws_request::jsonGetNestedStr;
namespace pt = ports::trading;

constexpr const char* kInvalidParams = "INVALID_PARAMS";

std::string invalid(const std::string& type, const std::string& reqId, const std::string& text) {
    return order_ack_protocol::createResponse(type, reqId, false, kInvalidParams, text);
}

// What the submission's outcome says, on success and on failure alike.
json outcomeMembers(const gateway::types::OrderSubmissionResult& result) {
    json extra = json::object();
    extra["accepted"] = result.accepted;
    extra["trading_day"] = result.trading_day;
    extra["replayed"] = result.replayed;
    extra["recovery_state"] = result.recovery_state;
    extra["submit_evidence"] = result.submit_evidence;
    extra["submission_persistence"] = result.submission_persistence;
    extra["activity_lifecycle"] = result.activity_lifecycle;
    extra["error_source"] = "gateway";
    return extra;
}

// A lock order's revisions; the schema has already required each to be a non-negative integer.
std::int64_t lockNumber(const json& request, const char* key) {
    std::int64_t value = 0;
    ws_request::parseStrictInt(jsonGetNestedNumeric(request, key), value);
    return value;
}

// A number of the route a cancel names with the order reference; anything but an integer of
// the signed 32-bit range is left out (0), since a cancel never fails on its fields.
std::int32_t routeNumber(const json& request, const char* key) {
    std::int64_t value = 0;
    if (!ws_request::parseStrictInt(jsonGetNestedNumeric(request, key), value)) return 0;
    if (value < INT32_MIN || value > INT32_MAX) return 0;
    return static_cast<std::int32_t>(value);
}

pt::VolumeCondition volumeConditionFromText(const std::string& text) {
    if (text == "ANY") return pt::VolumeCondition::ANY;
    if (text == "MIN") return pt::VolumeCondition::MIN;
    if (text == "ALL") return pt::VolumeCondition::ALL;
    return pt::VolumeCondition::UNKNOWN;
}

}  // namespace

OrderRequests::Hooks OrderRequests::gatewayHooks(const std::shared_ptr<GatewayService>& gateway) {
    Hooks hooks;
    if (!gateway) return hooks;
    hooks.sendOrder = [gateway](const gateway::types::NewOrderRequest& order, std::string* error,
                                std::string* clientOrderId,
                                gateway::types::OrderSubmissionResult* result) {
        return gateway->sendOrder(order, error, clientOrderId, result);
    };
    hooks.cancelOrder = [gateway](const gateway::types::CancelOrderRequest& cancel,
                                  std::string* error) { return gateway->cancelOrder(cancel, error); };
    return hooks;
}

OrderRequests::OrderRequests(Hooks hooks_) : hooks(std::move(hooks_)) {}

bool OrderRequests::readOrderNew(const json& request, gateway::types::NewOrderRequest& out,
                                 std::string& error) {
    gateway::types::NewOrderRequest order;
    order.client_order_id = jsonGetNestedStr(request, "client_order_id");
    order.instrument_id = jsonGetNestedStr(request, "instrument_id");
    order.direction = pt::directionFromString(jsonGetNestedStr(request, "direction"));
    order.offset = pt::offsetFromString(jsonGetNestedStr(request, "offset"));
    order.open_close_mode = jsonGetNestedStr(request, "open_close_mode");
    order.parent_client_order_id = jsonGetNestedStr(request, "parent_client_order_id");
    const std::string priceText = jsonGetNestedNumeric(request, "price");
    const std::string volumeText = jsonGetNestedNumeric(request, "volume");
    const std::string priceType = jsonGetNestedStr(request, "price_type");
    std::string timeInForce = jsonGetNestedStr(request, "time_in_force");
    std::string volumeCondition = jsonGetNestedStr(request, "volume_condition");
    std::string hedgeFlag = jsonGetNestedStr(request, "hedge_flag");

    if (timeInForce.empty()) timeInForce = "GFD";
    if (timeInForce == "GFD" || timeInForce == "FAK") {
        volumeCondition = "ANY";
    } else if (timeInForce == "FOK") {
        volumeCondition = "ALL";
    }
    if (hedgeFlag.empty()) hedgeFlag = "SPECULATION";

    if (!ws_request::parseStrictDouble(priceText, order.price)) {
        error = "Invalid price: must be a finite decimal number";
        return false;
    }
    std::int64_t volume = 0;
    if (!ws_request::parseStrictInt(volumeText, volume)) {
        error = "Invalid volume: must be a positive integer";
        return false;
    }
    if (volume < 1) {
        error = "Invalid volume: must be greater than zero";
        return false;
    }
    if (volume > INT32_MAX) {
        error = "Invalid volume: exceeds maximum allowed value";
        return false;
    }
    order.volume = static_cast<std::int32_t>(volume);

    // AUTO entry takes only limit orders, and its schema lets the price type be left out.
    const bool autoForm = !order.open_close_mode.empty() && !order.parent_client_order_id.empty();
    order.price_type = priceType.empty() && autoForm ? pt::PriceType::LIMIT
                                                      : pt::priceTypeFromString(priceType);
    order.time_in_force = pt::timeInForceFromString(timeInForce);
    order.volume_condition = volumeConditionFromText(volumeCondition);
    order.hedge_flag = pt::hedgeFlagFromString(hedgeFlag);

    gateway::types::OrderSubmissionContext& context = order.context;
    context.submission_source = jsonGetNestedStr(request, "submission_source");
    context.owner_id = jsonGetNestedStr(request, "owner_id");
    context.renderer_precheck = jsonGetNestedStr(request, "renderer_precheck");
    context.operation = jsonGetNestedStr(request, "operation");
    context.protected_position_side = jsonGetNestedStr(request, "protected_position_side");
    context.lock_plan_id = jsonGetNestedStr(request, "lock_plan_id");
    if (context.operation == "LOCK") {
        context.long_position_revision =
            static_cast<std::uint64_t>(lockNumber(request, "long_position_revision"));
        context.short_position_revision =
            static_cast<std::uint64_t>(lockNumber(request, "short_position_revision"));
        context.login_generation = static_cast<std::uint64_t>(lockNumber(request, "login_generation"));
    }
    out = std::move(order);
    return true;
}

std::string OrderRequests::handleOrderNew(const json& request, const std::string& reqId) const {
    static const std::string kType = "order.new.ack";
    std::string error;
    if (!ws_request::validateOrderNewSchema(request, error)) return invalid(kType, reqId, error);
    gateway::types::NewOrderRequest order;
    if (!readOrderNew(request, order, error)) return invalid(kType, reqId, error);

    gateway::types::OrderSubmissionResult result;
    std::string errorText;
    std::string clientOrderId;
    const int rc = hooks.sendOrder ? hooks.sendOrder(order, &errorText, &clientOrderId, &result) : -1;
    const json extra = outcomeMembers(result);
    if (rc == 0 && result.accepted) {
        return order_ack_protocol::createResponse(kType, reqId, true, "", "", clientOrderId, extra);
    }
    return order_ack_protocol::createResponse(
        kType, reqId, false, result.error_code.empty() ? "SEND_ORDER_FAILED" : result.error_code,
        result.error_message.empty() ? errorText : result.error_message,
        clientOrderId.empty() ? order.client_order_id : clientOrderId, extra);
}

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

std::string OrderRequests::handleOrderCancel(const json& request, const std::string& reqId) const {
    const gateway::types::CancelOrderRequest cancel = readOrderCancel(request);
    std::string errorText;
    const int rc = hooks.cancelOrder ? hooks.cancelOrder(cancel, &errorText) : -1;
    const json extra = {{"error_source", "gateway"}};
    return order_ack_protocol::createResponse("order.cancel.ack", reqId, rc == 0,
                                              rc == 0 ? "" : "CANCEL_ORDER_FAILED", errorText,
                                              cancel.client_order_id, extra);
}
