// "order.replace": validate the request and build the replacement, answer a repeat from the
// remembered outcome, apply the submission gate, choose the orders to cancel from the tracked
// snapshots, register the task and send one cancel per target. The replacement itself goes
// out later, from the tracker, once every target is final and the position was refreshed.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "jobs/order_replace_tracker.h"
#include "ports/trading/text_parsers.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/ws_request.h"

namespace gt = gateway::types;
namespace pt = ports::trading;
using json = nlohmann::json;
using ws_request::jsonGetNestedNumeric;
using ws_request::jsonGetNestedStr;

struct OrderReplaceTracker::Request {
    std::string reqId;
    std::string intentId;
    gt::NewOrderRequest replacement;
    bool autoSelect = false;
    std::vector<std::string> cancelIds;
};

namespace {

constexpr const char* kAckType = "order.replace.ack";
constexpr const char* kCancelFailed = "REPLACE_CANCEL_FAILED";
constexpr const char* kCancelIdsText =
    "'cancel_order_ids' must be an array of order ids of 1-64 chars of [A-Za-z0-9_.:-] or broker "
    "order ids of at most 20 characters";

std::string refuse(const std::string& reqId, const std::string& code, const std::string& text) {
    return order_ack_protocol::createResponse(kAckType, reqId, false, code, text);
}

std::string invalid(const std::string& reqId, const std::string& text) {
    return refuse(reqId, "INVALID_PARAMS", text);
}

bool isCloseOffset(pt::Offset offset) {
    return offset == pt::Offset::CLOSE || offset == pt::Offset::CLOSE_TODAY ||
           offset == pt::Offset::CLOSE_YESTERDAY;
}

// `order` is an envelope whose data is the request's new_order, read like an "order.new".
gt::NewOrderRequest readReplacement(const json& order) {
    gt::NewOrderRequest r;
    r.client_order_id = jsonGetNestedStr(order, "client_order_id");
    r.instrument_id = jsonGetNestedStr(order, "instrument_id");
    r.exchange_id = jsonGetNestedStr(order, "exchange_id");
    r.direction = pt::directionFromString(jsonGetNestedStr(order, "direction"));
    r.offset = pt::offsetFromString(jsonGetNestedStr(order, "offset"));
    r.price_type = pt::priceTypeFromString(jsonGetNestedStr(order, "price_type"));
    std::string timeInForce = jsonGetNestedStr(order, "time_in_force");
    if (timeInForce.empty()) timeInForce = "GFD";
    r.time_in_force = pt::timeInForceFromString(timeInForce);
    r.volume_condition =
        timeInForce == "FOK" ? pt::VolumeCondition::ALL : pt::VolumeCondition::ANY;
    std::string hedgeFlag = jsonGetNestedStr(order, "hedge_flag");
    if (hedgeFlag.empty()) hedgeFlag = "SPECULATION";
    r.hedge_flag = pt::hedgeFlagFromString(hedgeFlag);
    return r;
}

bool readPriceAndVolume(const json& order, gt::NewOrderRequest& r) {
    double price = 0.0;
    std::int64_t volume = 0;
    if (!ws_request::parseStrictDouble(jsonGetNestedNumeric(order, "price"), price) ||
        !(price > 0.0)) {
        return false;
    }
    if (!ws_request::parseStrictInt(jsonGetNestedNumeric(order, "volume"), volume) ||
        volume < 1 || volume > INT32_MAX) {
        return false;
    }
    r.price = price;
    r.volume = static_cast<std::int32_t>(volume);
    return true;
}

// A working order the replacement may replace: same instrument, exchange, direction and
// hedge flag, and not an open.
bool sameKind(const gt::OrderUpdateEvent& s, const gt::NewOrderRequest& r) {
    return s.instrument_id == r.instrument_id && s.exchange_id == r.exchange_id &&
           s.direction == r.direction && s.hedge_flag == r.hedge_flag &&
           s.offset != pt::Offset::OPEN;
}

std::string sentSoFar(unsigned sent) {
    return "；已有 " + std::to_string(sent) + " 笔撤单请求已发出，未自动重报，请检查订单状态";
}

}  // namespace

// Steps up to the replay: the request's own checks. Returns the refusal, or nothing.
std::optional<std::string> OrderReplaceTracker::readRequest(const json& request, Request& r) {
    std::string error;
    if (!ws_request::requireDataObject(request, error)) return invalid(r.reqId, error);
    const json& data = request.at("data");
    r.intentId = jsonGetNestedStr(request, "replace_intent_id");
    if (r.intentId.empty() || !ws_request::isValidReqId(r.intentId)) {
        return invalid(r.reqId, "replace_intent_id must use 1-64 chars of [A-Za-z0-9_.:-]");
    }
    const auto newOrder = data.find("new_order");
    if (newOrder == data.end() || !newOrder->is_object()) {
        return invalid(r.reqId, "new_order must be an object");
    }
    const json order = json{{"data", *newOrder}};
    if (!ws_request::validateOrderNewSchema(order, error)) return invalid(r.reqId, error);
    r.replacement = readReplacement(order);
    if (!isCloseOffset(r.replacement.offset) || r.replacement.client_order_id.empty() ||
        r.replacement.exchange_id.empty()) {
        return invalid(r.reqId,
                       "replace requires a close-only new_order with client_order_id and exchange_id");
    }
    if (!readPriceAndVolume(order, r.replacement)) {
        return invalid(r.reqId, "new_order price and volume are invalid");
    }
    r.replacement.context.submission_source = "REPRICE";
    r.replacement.context.owner_id = r.intentId;
    r.replacement.context.renderer_precheck = "NOT_PROVIDED";
    return std::nullopt;
}

// The targets' part of the request, read once the gate is open.
std::optional<std::string> OrderReplaceTracker::readTargetChoice(const json& request, Request& r) {
    const json& data = request.at("data");
    const auto autoSelect = data.find("auto_select_active_close_orders");
    if (autoSelect != data.end()) {
        // A null or any other kind is the client's mistake, not an internal failure.
        if (!autoSelect->is_boolean()) {
            return invalid(r.reqId, "auto_select_active_close_orders must be a boolean");
        }
        r.autoSelect = autoSelect->get<bool>();
    }
    if (r.autoSelect) return std::nullopt;  // the list is not used
    bool bad = false;
    r.cancelIds = ws_request::jsonGetStrArray(request, "cancel_order_ids", &bad);
    // Each id is one the gateway reported: its client order id, order reference or system id.
    const auto reported = [](const std::string& id) {
        return ws_request::isValidReqId(id) ||
               ws_request::isBrokerIdForm(id, ws_request::kOrderSysIdWidth);
    };
    if (bad || !std::all_of(r.cancelIds.begin(), r.cancelIds.end(), reported)) {
        return invalid(r.reqId, kCancelIdsText);
    }
    return std::nullopt;
}

std::string OrderReplaceTracker::handleOrderReplace(const json& request, const std::string& reqId) {
    Request r;
    r.reqId = reqId;
    if (auto refused = readRequest(request, r)) return *refused;
    if (auto replay = replayRemembered(r)) return *replay;

    std::string gateCode;
    std::string gateMessage;
    if (hooks.submissionGateRejectCode &&
        hooks.submissionGateRejectCode(&gateCode, &gateMessage) != 0) {
        return refuse(reqId, gateCode, gateMessage);
    }
    if (auto refused = readTargetChoice(request, r)) return *refused;

    const std::set<std::string> targets = selectTargets(r);
    if (targets.empty()) {
        return r.autoSelect ? refuse(reqId, "NO_ACTIVE_CLOSE_ORDERS",
                                     "No active close orders were observed")
                            : refuse(reqId, "ORDER_NOT_FOUND",
                                     "No matching cancel target was observed");
    }
    if (!registerTask(r, targets)) {
        return refuse(reqId, "IDEMPOTENCY_CONFLICT", "replace_intent_id is already active");
    }
    return sendCancels(r, targets);
}

// Registered before the first cancel leaves, so every event a cancel causes finds the task.
bool OrderReplaceTracker::registerTask(const Request& r, const std::set<std::string>& targets) {
    OrderReplaceTask task;
    task.replace_intent_id = r.intentId;
    task.req_id = r.reqId;
    task.target_keys = targets;
    task.replacement = r.replacement;
    task.auto_select = r.autoSelect;
    {
        std::lock_guard<std::mutex> lock(orderReplaceMutex);
        if (orderReplaceTasks.count(r.intentId) != 0) return false;
        task.deadline = Clock::now() + timing.taskDeadline;
        orderReplaceTasks.emplace(r.intentId, std::move(task));
    }
    orderReplaceCv.notify_one();
    return true;
}

// A remembered outcome answers the repeat: its update goes out first (with the req_id of the
// request that produced it), then the reply. Nothing else happens.
std::optional<std::string> OrderReplaceTracker::replayRemembered(const Request& r) {
    std::optional<OrderReplaceResultRecord> record;
    {
        std::lock_guard<std::mutex> lock(orderReplaceMutex);
        const auto it = orderReplaceResults.find(r.intentId);
        if (it != orderReplaceResults.end() && it->second.expires_at > Clock::now()) {
            record = it->second;
        }
    }
    if (!record) return std::nullopt;
    if (hooks.broadcast) hooks.broadcast(updateMessage(r.intentId, *record, true, true));
    const json extra = {{"replace_intent_id", r.intentId},
                        {"replayed", true},
                        {"phase", orderReplacePhaseText(record->phase)}};
    return order_ack_protocol::createResponse(
        kAckType, r.reqId, record->accepted, record->accepted ? "" : record->error_code,
        record->accepted ? "" : record->error_message, record->client_order_id, extra);
}

// The snapshots to cancel, in ascending key order. A snapshot that a task of another
// replace_intent_id still targets is not offered again: two replacements of one order would
// close the position twice, or end the first "rejected" for an order that was cancelled.
std::set<std::string> OrderReplaceTracker::selectTargets(const Request& r) {
    std::set<std::string> targets;
    std::lock_guard<std::mutex> lock(orderReplaceMutex);
    std::unordered_set<std::string> claimed;
    for (const auto& entry : orderReplaceTasks) {
        if (entry.first == r.intentId) continue;
        claimed.insert(entry.second.target_keys.begin(), entry.second.target_keys.end());
    }
    const auto eligible = [&](const std::string& key, const gt::OrderUpdateEvent& s) {
        return claimed.count(key) == 0 && sameKind(s, r.replacement);
    };
    if (r.autoSelect) {
        for (const auto& [key, s] : orderSnapshots) {
            if (eligible(key, s) && !s.order_terminal && s.volume_remaining >= 1) {
                targets.insert(key);
            }
        }
        return targets;
    }
    for (const std::string& id : r.cancelIds) {
        if (id.empty()) continue;  // would match every order without a reference
        const std::string trimmed = trimCtpIdentifier(id);
        const std::string* found = nullptr;
        for (const auto& [key, s] : orderSnapshots) {
            if (!trimmed.empty() && eligible(key, s) && trimCtpIdentifier(s.order_sys_id) == trimmed) {
                found = &key;
                break;
            }
        }
        for (auto it = orderSnapshots.begin(); found == nullptr && it != orderSnapshots.end(); ++it) {
            const gt::OrderUpdateEvent& s = it->second;
            if (eligible(it->first, s) && (s.client_order_id == id || s.order_ref == id)) {
                found = &it->first;
            }
        }
        if (found != nullptr) targets.insert(*found);
    }
    return targets;
}

std::string OrderReplaceTracker::sendCancels(const Request& r, const std::set<std::string>& targets) {
    unsigned sent = 0;
    std::set<std::string> cancelledIds;
    for (const std::string& key : targets) {
        std::optional<gt::OrderUpdateEvent> s;
        {
            std::lock_guard<std::mutex> lock(orderReplaceMutex);
            const auto it = orderSnapshots.find(key);
            if (it != orderSnapshots.end()) s = it->second;
        }
        if (!s) {
            return cancelFailed(r, sent > 0 ? "撤单目标快照已失效" + sentSoFar(sent)
                                            : "撤单目标快照已失效，未发送撤单请求", sent);
        }
        cancelledIds.insert(s->client_order_id);
        if (s->instrument_id.empty() || s->exchange_id.empty() ||
            (s->order_sys_id.empty() && s->order_ref.empty())) {
            return cancelFailed(r, sent > 0 ? "撤单目标缺少 CTP 标识" + sentSoFar(sent)
                                            : "撤单目标缺少 CTP 标识，未发送撤单请求", sent);
        }
        gt::CancelOrderRequest cancel;
        cancel.client_order_id = s->client_order_id;
        cancel.instrument_id = s->instrument_id;
        cancel.order_sys_id = s->order_sys_id;
        cancel.exchange_id = s->exchange_id;
        cancel.order_ref = s->order_ref;
        cancel.front_id = s->front_id;
        cancel.session_id = s->session_id;
        std::string error;
        const int rc = hooks.cancelOrder ? hooks.cancelOrder(cancel, &error) : -1;
        if (rc != 0) {
            return cancelFailed(r, sent > 0 ? "撤单请求失败" + sentSoFar(sent) + "：" + error : error,
                                sent);
        }
        ++sent;
    }
    const json extra = {{"replace_intent_id", r.intentId},
                        {"phase", orderReplacePhaseText(OrderReplacePhase::CANCEL_REQUESTED)},
                        {"cancel_order_ids", std::vector<std::string>(cancelledIds.begin(),
                                                                      cancelledIds.end())}};
    return order_ack_protocol::createResponse(kAckType, r.reqId, true, "", "",
                                              r.replacement.client_order_id, extra);
}

// A cancel did not go out: the task ends here unless the tracker ended it meanwhile. The
// cancels already sent stay sent; the rest are not tried.
std::string OrderReplaceTracker::cancelFailed(const Request& r, const std::string& text,
                                              unsigned sent) {
    std::optional<OrderReplaceTask> task;
    {
        std::lock_guard<std::mutex> lock(orderReplaceMutex);
        const auto it = orderReplaceTasks.find(r.intentId);
        if (it != orderReplaceTasks.end()) {
            task = std::move(it->second);
            orderReplaceTasks.erase(it);
        }
    }
    if (task) {
        rememberOrderReplaceResult(*task, OrderReplacePhase::ACK_REJECTED, false, kCancelFailed,
                                   text, "", "");
    }
    const json extra = {{"partial_cancel_sent", sent > 0}, {"cancel_requests_sent", sent}};
    return order_ack_protocol::createResponse(kAckType, r.reqId, false, kCancelFailed, text,
                                              r.replacement.client_order_id, extra);
}
