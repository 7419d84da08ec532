// Conditional orders as the client sees them, and their two pushed messages.

#include "events/conditional_order_json.h"

#include <exception>

#include "events/event_messages.h"
#include "gateway/gateway_service.h"
#include "server/server_impl.h"
#include "infra/logger.h"
#include "websocket/websocket_server.h"

nlohmann::json conditionalOrderSnapshotBody(
    const std::vector<ConditionalOrderEngine::Order>& orders) {
    // Starting from array() makes an empty list go out as [] and not as null.
    nlohmann::json items = nlohmann::json::array();
    for (const auto& o : orders) items.push_back(conditionalOrderToJson(o));
    nlohmann::json body = nlohmann::json::object();
    body["items"] = std::move(items);
    body["recovery_recheck"] = false;
    return body;
}

namespace {

bool stopEnded(const std::string& status) {
    // Exact, case-sensitive match; a status outside these four, the empty one included, counts as
    // still running.
    return status == "FILLED" || status == "CANCELED" || status == "REJECTED" ||
           status == "EXPIRED";
}

}  // namespace

void WebSocketServer::onConditionalOrderUpdate(const ConditionalOrderEngine::Order& order) {
    std::string text;
    try {
        // Built before the kept words are touched: if it throws, nothing is kept, lapsed or sent.
        text = ws_events::eventMessage("conditional_order.update", conditionalOrderToJson(order));
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Dropped conditional_order.update event: ") + e.what());
        return;
    }
    // A stop's end made while no client is connected is kept: on a new day the stops' answer
    // no longer lists it.
    auto& words = impl->awayWords;
    const std::string scope = ws_events::AwayWords::scopeOf(order.site_id, order.account_id);
    if (connectionCount() == 0) {
        if (stopEnded(order.status) && gateway) {
            std::string day = gateway->knownTradingDay();
            // If this is empty as well, the word is kept with an empty day. takeEnded then sees it
            // as differing from whichever day it is asked for and hands it out.
            if (day.empty()) day = gateway->getTradingDay();
            words.keep({scope, ws_events::AwayWords::Kind::Stop, order.conditional_order_id, day,
                        "", text});
        }
    } else if (words.size() > 0) {
        // An update of any status lapses the kept end, not just a final one, because the client is
        // about to get newer news of the same stop.
        words.lapse(scope, ws_events::AwayWords::Kind::Stop, order.conditional_order_id);
    }
    // keep took a copy of the text, so it is still whole here.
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
    // A snapshot leaves the kept words alone; they lapse by single updates only.
    broadcastMessage(text);
}
