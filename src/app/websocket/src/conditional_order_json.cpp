// Conditional orders as the client sees them, and their two pushed messages.

#include "conditional_order_json.h"

#include <exception>

#include "event_messages.h"
#include "infra/logger.h"
#include "websocket/websocket_server.h"

// Turns conditional orders into JSON and broadcasts them, one changed order at a time or as a
// whole list. Both messages build each order with the same converter, so an order has the same
// members in an update as in a snapshot, and a member added here reaches both. The text is
// finished before anything is sent, so a std::exception while building it costs that one message
// and sends nothing partial.
nlohmann::json conditionalOrderToJson(const ConditionalOrderEngine::Order& o) {
    nlohmann::json j = nlohmann::json::object();
    j["conditional_order_id"] = o.conditional_order_id;
    j["client_conditional_order_id"] = o.client_conditional_order_id;
    j["account_id"] = o.account_id;
    j["site_id"] = o.site_id;
    j["instrument_id"] = o.instrument_id;
    j["exchange_id"] = o.exchange_id;
    j["side"] = o.side;
    j["trigger_price"] = o.trigger_price;
    j["limit_price"] = o.limit_price;
    j["volume"] = o.volume;
    j["offset"] = o.offset;
    j["hedge_flag"] = o.hedge_flag;
    j["time_in_force"] = o.time_in_force;
    j["price_mode"] = o.price_mode;
    j["enabled"] = o.enabled;
    j["status"] = o.status;
    j["status_msg"] = o.status_msg;
    j["error_code"] = o.error_code;
    j["error_msg"] = o.error_msg;
    j["created_at"] = o.created_at;
    j["updated_at"] = o.updated_at;
    j["triggered_price"] = o.triggered_price;
    j["execution_price"] = o.execution_price;
    j["triggered_at"] = o.triggered_at;
    j["client_order_id"] = o.client_order_id;
    j["order_sys_id"] = o.order_sys_id;
    j["volume_traded"] = o.volume_traded;
    j["recovery_recheck"] = o.recovery_recheck;
    return j;
}

nlohmann::json conditionalOrderSnapshotBody(
    const std::vector<ConditionalOrderEngine::Order>& orders) {
    // Starts as an array because a default json value is null: with no orders the client gets
    // "items": [], not null.
    nlohmann::json items = nlohmann::json::array();
    for (const auto& o : orders) items.push_back(conditionalOrderToJson(o));
    nlohmann::json body = nlohmann::json::object();
    body["items"] = std::move(items);
    // Fixed at false for the list, even when an order inside "items" carries true in its own
    // member.
    body["recovery_recheck"] = false;
    return body;
}

void WebSocketServer::onConditionalOrderUpdate(const ConditionalOrderEngine::Order& order) {
    std::string text;
    try {
        text = ws_events::eventMessage("conditional_order.update", conditionalOrderToJson(order));
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Dropped conditional_order.update event: ") + e.what());
        return;
    }
    broadcastMessage(text);
}

void WebSocketServer::onConditionalOrderSnapshot(
    const std::vector<ConditionalOrderEngine::Order>& orders) {
    std::string text;
    try {
        text = ws_events::eventMessage("conditional_order.snapshot",
                                       conditionalOrderSnapshotBody(orders));
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Dropped conditional_order.snapshot event: ") + e.what());
        return;
    }
    // Outside the try, so "Dropped" is logged only for a snapshot that was never handed to the
    // broadcast.
    broadcastMessage(text);
}
