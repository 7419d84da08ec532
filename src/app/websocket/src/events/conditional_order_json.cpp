// Conditional orders as the client sees them, and their two pushed messages.

#include "events/conditional_order_json.h"

#include <exception>

#include "events/event_messages.h"
#include "infra/logger.h"
#include "websocket/websocket_server.h"

nlohmann::json conditionalOrderSnapshotBody(
    const std::vector<ConditionalOrderEngine::Order>& orders) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& o : orders) items.push_back(conditionalOrderToJson(o));
    nlohmann::json body = nlohmann::json::object();
    body["items"] = std::move(items);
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
    broadcastMessage(text);
}
