// "exec_order.insert" and "exec_order.action".

#include "requests/exec_order_requests.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "gateway/gateway_service.h"
#include "ports/trading/text_parsers.h"
#include "websocket/ws_request.h"

namespace {

using json = nlohmann::json;
using ws_request::jsonGetNestedNumeric;
using ws_request::jsonGetNestedStr;
namespace pt = ports::trading;
namespace gt = gateway::types;

// Checks exec order requests, converts them to the gateway's types and reports each hook's result
// as an acknowledgement. Both handlers follow the same path: schema check, conversion, hook call,
// reply through execOrderAck. The readers rely on the schema check having passed, so they must not
// be called ahead of it. The handlers keep no state between requests apart from the hooks.
constexpr const char* kInsertAck = "exec_order.insert.ack";
constexpr const char* kActionAck = "exec_order.action.ack";
constexpr const char* kRouteText =
    "'front_id' must be a non-negative integer and 'session_id' must be a signed integer";

// Like the three converters after it, this compares case-sensitively and maps any other text,
// including an empty one, to UNKNOWN instead of reporting an error.
pt::ExecActionType actionTypeFromText(const std::string& text) {
    if (text == "EXEC") return pt::ExecActionType::EXEC;
    if (text == "ABANDON") return pt::ExecActionType::ABANDON;
    return pt::ExecActionType::UNKNOWN;
}
pt::PositionDirection posiDirectionFromText(const std::string& text) {
    if (text == "LONG") return pt::PositionDirection::LONG;
    if (text == "SHORT") return pt::PositionDirection::SHORT;
    return pt::PositionDirection::UNKNOWN;
}
pt::ReservePositionFlag reserveFlagFromText(const std::string& text) {
    if (text == "RESERVE") return pt::ReservePositionFlag::RESERVE;
    if (text == "UNRESERVE") return pt::ReservePositionFlag::UNRESERVE;
    return pt::ReservePositionFlag::UNKNOWN;
}
pt::ExecCloseFlag closeFlagFromText(const std::string& text) {
    if (text == "NOT_TO_CLOSE") return pt::ExecCloseFlag::NOT_TO_CLOSE;
    if (text == "AUTO_CLOSE") return pt::ExecCloseFlag::AUTO_CLOSE;
    return pt::ExecCloseFlag::UNKNOWN;
}

// Absent or null leaves 0; otherwise a strict integer within [minimum, INT32_MAX].
bool readOptionalInt(const json& request, const char* key, std::int64_t minimum,
                     std::int32_t& out) {
    const auto data = request.find("data");
    // A missing or non-object "data" counts as an absent member, so it succeeds and leaves out as
    // it was.
    if (data == request.end() || !data->is_object()) return true;
    const auto member = data->find(key);
    if (member == data->end() || member->is_null()) return true;
    std::int64_t value = 0;
    if (!ws_request::parseStrictInt(jsonGetNestedNumeric(request, key), value)) return false;
    // The range is tested in 64 bits before narrowing. With minimum 0 a front_id of -1 is refused,
    // with INT32_MIN a session_id of -5 passes, and 2147483648 is refused for both.
    if (value < minimum || value > INT32_MAX) return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

}  // namespace

// Builds its own reply because the id goes out as "client_exec_order_id". "error" is always
// present: null on success, where code and message are ignored, and an object on failure.
std::string execOrderAck(const std::string& type, const std::string& reqId, bool success,
                         const std::string& clientExecOrderId, const std::string& code,
                         const std::string& message) {
    json data = json::object();
    data["success"] = success;
    data["error"] = nullptr;
    if (!clientExecOrderId.empty()) data["client_exec_order_id"] = clientExecOrderId;
    if (!success) data["error"] = {{"code", code}, {"message", message}};
    json reply = json::object();
    reply["type"] = type;
    reply["req_id"] = reqId;
    reply["data"] = std::move(data);
    // dump is strict by default and throws if a text, such as an error message, is not valid
    // UTF-8.
    return reply.dump();
}

ExecOrderRequests::Hooks ExecOrderRequests::gatewayHooks(
    const std::shared_ptr<GatewayService>& gateway) {
    Hooks hooks;
    // Empty hooks are allowed here, since both handlers test a hook before calling it and treat a
    // missing one as a failure.
    if (!gateway) return hooks;
    hooks.sendExecOrder = [gateway](const gt::ExecOrderRequest& order, std::string* error,
                                    std::string* clientExecOrderId, std::string* errorCode) {
        return gateway->sendExecOrder(order, error, clientExecOrderId, errorCode);
    };
    hooks.cancelExecOrder = [gateway](const gt::CancelExecOrderRequest& cancel,
                                      std::string* error) {
        return gateway->cancelExecOrder(cancel, error);
    };
    return hooks;
}

ExecOrderRequests::ExecOrderRequests(Hooks h) : hooks(std::move(h)) {}

// Converts without reporting problems: the result of the volume parse is not looked at, and
// unknown texts become UNKNOWN. Run validateExecOrderInsertSchema on the request first.
gt::ExecOrderRequest ExecOrderRequests::readExecOrderInsert(const json& request) {
    gt::ExecOrderRequest order;
    std::int64_t volume = 0;
    ws_request::parseStrictInt(jsonGetNestedNumeric(request, "volume"), volume);
    order.volume = static_cast<std::int32_t>(volume);
    order.client_exec_order_id = jsonGetNestedStr(request, "client_exec_order_id");
    order.instrument_id = jsonGetNestedStr(request, "instrument_id");
    order.exchange_id = jsonGetNestedStr(request, "exchange_id");
    order.offset = pt::offsetFromString(jsonGetNestedStr(request, "offset"));
    order.hedge_flag = pt::hedgeFlagFromString(jsonGetNestedStr(request, "hedge_flag"));
    order.action_type = actionTypeFromText(jsonGetNestedStr(request, "action_type"));
    order.posi_direction = posiDirectionFromText(jsonGetNestedStr(request, "posi_direction"));
    order.reserve_position_flag =
        reserveFlagFromText(jsonGetNestedStr(request, "reserve_position_flag"));
    order.close_flag = closeFlagFromText(jsonGetNestedStr(request, "close_flag"));
    return order;
}

// Fills the text fields before the two integers, so the caller can name the order in its reply
// even when this returns false.
bool ExecOrderRequests::readExecOrderAction(const json& request,
                                            gt::CancelExecOrderRequest& out) {
    out.client_exec_order_id = jsonGetNestedStr(request, "client_exec_order_id");
    out.instrument_id = jsonGetNestedStr(request, "instrument_id");
    out.exchange_id = jsonGetNestedStr(request, "exchange_id");
    out.exec_order_ref = jsonGetNestedStr(request, "exec_order_ref");
    out.exec_order_sys_id = jsonGetNestedStr(request, "exec_order_sys_id");
    // Fixed here; the request has no influence on it.
    out.action_flag = '0';
    // Both need a start value because readOptionalInt leaves its output untouched when the member
    // is absent.
    out.front_id = 0;
    out.session_id = 0;
    // A bad front_id stops the check, and session_id then stays 0. The caller uses one text for
    // both, so it need not know which one failed.
    return readOptionalInt(request, "front_id", 0, out.front_id) &&
           readOptionalInt(request, "session_id", INT32_MIN, out.session_id);
}

std::string ExecOrderRequests::handleExecOrderInsert(const json& request,
                                                     const std::string& reqId) const {
    std::string schemaError;
    if (!ws_request::validateExecOrderInsertSchema(request, schemaError)) {
        // Nothing has been read from the request yet, so this reply carries no client id.
        return execOrderAck(kInsertAck, reqId, false, "", "INVALID_PARAMS", schemaError);
    }
    const gt::ExecOrderRequest order = readExecOrderInsert(request);
    std::string errorText;
    std::string clientExecOrderId;
    std::string errorCode;
    // A missing hook counts as -1, which leaves errorText and errorCode empty.
    const int rc = hooks.sendExecOrder
                       ? hooks.sendExecOrder(order, &errorText, &clientExecOrderId, &errorCode)
                       : -1;
    if (rc == 0) return execOrderAck(kInsertAck, reqId, true, clientExecOrderId, "", "");
    // The hook's own code wins. Without one, the two known results get their specific codes and
    // the rest become SEND_EXEC_ORDER_FAILED.
    const std::string code = !errorCode.empty() ? errorCode
                             : rc == GatewayService::kExecOrderInvalidId ? "INVALID_CLIENT_ORDER_ID"
                             : rc == GatewayService::kExecOrderIdempotencyConflict
                                 ? "IDEMPOTENCY_CONFLICT"
                                 : "SEND_EXEC_ORDER_FAILED";
    // Prefers the id the hook reported and falls back to the one the client sent. If both are
    // empty, execOrderAck leaves the member out.
    return execOrderAck(kInsertAck, reqId, false,
                        clientExecOrderId.empty() ? order.client_exec_order_id : clientExecOrderId,
                        code, errorText);
}

std::string ExecOrderRequests::handleExecOrderAction(const json& request,
                                                     const std::string& reqId) const {
    std::string schemaError;
    if (!ws_request::validateExecOrderActionSchema(request, schemaError)) {
        return execOrderAck(kActionAck, reqId, false, "", "INVALID_PARAMS", schemaError);
    }
    gt::CancelExecOrderRequest cancel;
    if (!readExecOrderAction(request, cancel)) {
        return execOrderAck(kActionAck, reqId, false, cancel.client_exec_order_id,
                            "INVALID_PARAMS", kRouteText);
    }
    std::string errorText;
    // This hook reports a text but no code, so every nonzero result is sent as
    // CANCEL_EXEC_ORDER_FAILED. The id in either reply is the client's own.
    const int rc = hooks.cancelExecOrder ? hooks.cancelExecOrder(cancel, &errorText) : -1;
    if (rc == 0) return execOrderAck(kActionAck, reqId, true, cancel.client_exec_order_id, "", "");
    return execOrderAck(kActionAck, reqId, false, cancel.client_exec_order_id,
                        "CANCEL_EXEC_ORDER_FAILED", errorText);
}
