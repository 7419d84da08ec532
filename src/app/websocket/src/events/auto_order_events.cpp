// "auto_order.update": an AUTO parent's state after every order or trade report of one of its
// children, sent right after that report's own message on the event dispatch thread, and after
// a change that no report of a child carries, on the same thread.

#include <nlohmann/json.hpp>

#include "events/auto_order_json.h"
#include "events/event_messages.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "server/log_sources.h"
#include "server/server_impl.h"
#include "websocket/websocket_server.h"

namespace {

using json = nlohmann::json;
namespace aoc = auto_open_close;

// The close offsets' own short texts, not the order texts.
const char* closeOffsetText(aoc::ResolvedOffset offset) {
    switch (offset) {
        case aoc::ResolvedOffset::CLOSE: return "CLOSE";
        case aoc::ResolvedOffset::CLOSE_TODAY: return "TODAY";
        case aoc::ResolvedOffset::CLOSE_YESTERDAY: return "YESTERDAY";
        default: return "OPEN";
    }
}

json childToJson(const aoc::ChildRecord& child) {
    return json{{"child_id", child.child_id},
                {"client_order_id", child.client_order_id},
                {"volume", child.volume},
                {"filled_volume", child.filled_volume},
                {"submitted", aoc::shownSent(child)},
                {"terminal", child.terminal},
                {"submission_unknown", child.submission_unknown}};
}

}  // namespace

json auto_open_close_json::parentToJson(const aoc::ParentRecord& parent) {
    json closeItems = json::array();
    for (const auto& child : parent.close_items) {
        json item = childToJson(child);
        item["offset"] = closeOffsetText(child.offset);
        item["reservation_id"] = child.reservation_id;
        closeItems.push_back(std::move(item));
    }
    return json{{"parent_id", parent.parent_id},
                {"payload_hash", parent.payload_hash},
                {"status", aoc::toString(parent.status)},
                {"requested_volume", parent.requested_volume},
                {"planned_close_volume", parent.planned_close_volume},
                {"close_filled_volume", parent.close_filled_volume},
                {"open_submitted_volume", aoc::shownSent(parent.open_item) ? parent.open_submitted_volume : 0},
                {"open_filled_volume", parent.open_filled_volume},
                {"cancel_requested", parent.cancel_requested},
                {"close_items", std::move(closeItems)},
                {"open_item", childToJson(parent.open_item)}};
}

void WebSocketServer::onAutoParentUpdate(const aoc::ParentRecord& parent) {
    auto& owed = impl->owedAutoParents;
    if (connectionCount() == 0) {
        LOG_INFO_AS(kServerLogSource, "AUTO parent word kept until a client has it: parent_id=" +
                                          parent.parent_id);
        if (const auto dropped = owed.keep(parent)) {
            LOG_WARN_AS(kServerLogSource, "AUTO parent word dropped, too many owed: parent_id=" +
                                              dropped->parent_id + ", account=" +
                                              dropped->account_id);
        }
    } else if (owed.size() > 0) {
        owed.lapse(parent);
    }
    broadcastMessage(ws_events::eventMessage("auto_order.update",
                                             auto_open_close_json::parentToJson(parent)));
}

// A parent the gateway no longer holds (its session ended) may still owe the client its last
// word: it follows the first word the client hears of one of its legs.
void WebSocketServer::publishAutoParentOfChild(const std::string& clientOrderId) {
    aoc::ParentRecord parent;
    if (gateway && gateway->getAutoParentForChild(clientOrderId, &parent)) {
        onAutoParentUpdate(parent);
        return;
    }
    auto& owed = impl->owedAutoParents;
    if (owed.size() == 0 || connectionCount() == 0 || !gateway) return;
    gateway::types::ConnectionStatus status;
    gateway->fillConnectionStatus(status);
    if (const auto word = owed.handBack(clientOrderId, status.site_id, status.account_id)) {
        LOG_INFO_AS(kServerLogSource, "AUTO parent word owed to the client follows its leg: "
                                      "parent_id=" + word->parent_id);
        broadcastMessage(ws_events::eventMessage("auto_order.update",
                                                 auto_open_close_json::parentToJson(*word)));
    }
}

void WebSocketServer::publishAutoParent(const std::string& parentId) {
    aoc::ParentRecord parent;
    if (gateway && gateway->getAutoParent(parentId, &parent)) onAutoParentUpdate(parent);
}
