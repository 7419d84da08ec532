// "conditional_order.create", ".modify", ".cancel", ".set_enabled", ".delete", ".delete_all",
// ".cancel_all" and ".query".

#include "requests/conditional_order_requests.h"

#include <nlohmann/json.hpp>

#include "events/conditional_order_json.h"
#include "events/event_messages.h"
#include "gateway/gateway_service.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/ws_request.h"

namespace {

using json = nlohmann::json;
using ws_request::jsonGetNestedNumeric;
using ws_request::jsonGetNestedStr;

// Answers conditional order requests by checking their fields, calling one hook and wrapping its
// result, and also connects these requests and the gateway's order events to the WebSocket server.
// A request goes from the dispatcher through handle to one handler, and create and modify share
// createOrModify. Events take the opposite way: the gateway calls back through a shared link
// object that points to the server. That link must be cut with clearConditionalOrderHandlers
// before the server goes away, because the callbacks may outlive it.
constexpr const char* kInvalidParams = "INVALID_PARAMS";
constexpr const char* kInvalidFields = "Invalid conditional order fields";
constexpr const char* kMissingId = "条件单标识不能为空";

// The match is exact and case-sensitive, and an empty text matches none of the sets used below.
bool isOneOf(const std::string& text, std::initializer_list<const char*> set) {
    for (const char* item : set) {
        if (text == item) return true;
    }
    return false;
}

// An empty clientOrderId leaves "client_order_id" out of the reply; of the callers here, just a
// failed create passes one.
std::string failure(const std::string& type, const std::string& reqId, const std::string& code,
                    const std::string& message, const std::string& clientOrderId = {}) {
    return order_ack_protocol::createResponse(type + ".ack", reqId, false, code, message,
                                              clientOrderId);
}

// A success written by hand: "success" true and the given members, no "error".
std::string success(const std::string& type, const std::string& reqId, json data) {
    // Set last, so it overrides a "success" member in the data. The data must be a JSON object or
    // null, since indexing another kind by key throws.
    data["success"] = true;
    return ws_events::frameMessage(type, reqId, std::move(data));
}

// Takes the ids from the order the hook filled in and not from the request, so call it after the
// hook has returned 0.
json idMembers(const ConditionalOrderEngine::Order& order) {
    json data = json::object();
    data["conditional_order_id"] = order.conditional_order_id;
    data["client_conditional_order_id"] = order.client_conditional_order_id;
    return data;
}

}  // namespace

ConditionalOrderRequests::Hooks ConditionalOrderRequests::gatewayHooks(
    const std::shared_ptr<GatewayService>& gw) {
    Hooks h;
    // Without a gateway all hooks stay empty. The handlers call them without a test, and an empty
    // std::function throws, so setupConditionalOrderRequestHandlers returns early when there is no
    // gateway.
    if (!gw) return h;
    // Each closure copies the shared_ptr, which keeps the gateway alive as long as these hooks
    // exist.
    h.create = [gw](const Draft& d, Order* o, std::string* e) {
        return gw->createConditionalOrder(d, o, e);
    };
    h.update = [gw](const std::string& id, const Draft& d, Order* o, std::string* e) {
        return gw->updateConditionalOrder(id, d, o, e);
    };
    h.cancel = [gw](const std::string& id, Order* o, std::string* e) {
        return gw->cancelConditionalOrder(id, o, e);
    };
    h.setEnabled = [gw](const std::string& id, bool on, Order* o, std::string* e) {
        return gw->setConditionalOrderEnabled(id, on, o, e);
    };
    h.remove = [gw](const std::string& id, std::string* e) {
        return gw->deleteConditionalOrder(id, e);
    };
    h.removeAll = [gw](std::uint64_t* n, std::string* e) {
        return gw->deleteAllConditionalOrders(n, e);
    };
    h.cancelAll = [gw](std::uint64_t* n, std::vector<Order>* changed, std::string* e) {
        return gw->cancelAllConditionalOrders(n, changed, e);
    };
    h.query = [gw] { return gw->queryConditionalOrders(); };
    return h;
}

ConditionalOrderRequests::ConditionalOrderRequests(Hooks hooks_) : hooks(std::move(hooks_)) {}

std::string ConditionalOrderRequests::handle(const std::string& type, const json& request,
                                             const std::string& reqId) const {
    if (type == "conditional_order.create") return handleCreate(request, reqId);
    if (type == "conditional_order.modify") return handleUpdate(request, reqId);
    if (type == "conditional_order.cancel") return handleCancel(request, reqId);
    if (type == "conditional_order.set_enabled") return handleSetEnabled(request, reqId);
    if (type == "conditional_order.delete") return handleDelete(request, reqId);
    if (type == "conditional_order.delete_all") return handleDeleteAll(reqId);
    if (type == "conditional_order.cancel_all") return handleCancelAll(reqId);
    // A type not matched above is answered as a query, so a new type needs its own line before
    // this one.
    return handleQuery(reqId);
}

std::string ConditionalOrderRequests::handleCreate(const json& request,
                                                   const std::string& reqId) const {
    return createOrModify(request, reqId, true);
}

std::string ConditionalOrderRequests::handleUpdate(const json& request,
                                                   const std::string& reqId) const {
    return createOrModify(request, reqId, false);
}

// Reads everything into a draft first, then checks it in stages, and calls the hook once nothing
// is left to refuse. The first failing stage decides the message: general fields, then identifier
// form, then the volume's upper bound, then the client's own id.
std::string ConditionalOrderRequests::createOrModify(const json& request, const std::string& reqId,
                                                     bool create) const {
    const std::string type = create ? "conditional_order.create" : "conditional_order.modify";
    Draft draft;
    // Modify needs the id of an existing order, while create leaves it empty and skips the check
    // for it below.
    const std::string id = create ? std::string() : jsonGetNestedStr(request, "conditional_order_id");
    draft.instrument_id = jsonGetNestedStr(request, "instrument_id");
    draft.exchange_id = jsonGetNestedStr(request, "exchange_id");
    if (create) draft.client_conditional_order_id = jsonGetNestedStr(request, "client_conditional_order_id");
    draft.side = jsonGetNestedStr(request, "side");
    draft.offset = jsonGetNestedStr(request, "offset");
    draft.hedge_flag = jsonGetNestedStr(request, "hedge_flag");
    draft.time_in_force = jsonGetNestedStr(request, "time_in_force");
    draft.price_mode = jsonGetNestedStr(request, "price_mode");
    // With a named price mode the limit price is neither read nor required. An empty mode means
    // the request must carry a valid limit_price.
    const bool namedPrice = isOneOf(draft.price_mode, {"mid", "last", "queue", "opponent"});
    bool limitOk = true;
    if (!namedPrice) {
        limitOk = ws_request::parseStrictDouble(jsonGetNestedNumeric(request, "limit_price"),
                                                draft.limit_price);
    }
    // The last condition refuses an unknown mode: "MID" is not empty and not a named price, so the
    // request fails even with a valid limit_price.
    bool ok = (create || !id.empty()) && !draft.instrument_id.empty() &&
              !draft.exchange_id.empty() && isOneOf(draft.side, {"BUY_STP", "SELL_STP"}) &&
              isOneOf(draft.offset, {"OPEN", "CLOSE", "CLOSETODAY", "CLOSEYESTERDAY"}) &&
              isOneOf(draft.hedge_flag, {"SPECULATION", "ARBITRAGE", "HEDGE"}) &&
              isOneOf(draft.time_in_force, {"GFD", "FAK", "FOK"}) &&
              (draft.price_mode.empty() || namedPrice);
    std::int64_t volume = 0;
    // The chain stops at the first failure, so trigger_price and volume are not parsed once an
    // earlier field was bad. That does no harm, because the draft is then dropped.
    ok = ok &&
         ws_request::parseStrictDouble(jsonGetNestedNumeric(request, "trigger_price"),
                                       draft.trigger_price) &&
         limitOk && ws_request::parseStrictInt(jsonGetNestedNumeric(request, "volume"), volume) &&
         volume >= 1;
    if (!ok) return failure(type, reqId, kInvalidParams, kInvalidFields);
    // The stop keeps both in its file and logs them at every tick it judges.
    for (const auto& field : {ws_request::BrokerIdField{"instrument_id", ws_request::kInstrumentIdWidth},
                              ws_request::BrokerIdField{"exchange_id", ws_request::kExchangeIdWidth}}) {
        // The accumulated checks above proved instrument_id and exchange_id non-empty; this one
        // tests their form against the field's width and supplies its own message.
        std::string problem;
        if (!ws_request::requireBrokerIdForm(request, field.key, field.width, problem)) {
            return failure(type, reqId, kInvalidParams, problem);
        }
    }
    // Keeps the cast to int32 below exact. A volume of 2147483647 passes, while 2147483648 is a
    // valid 64-bit integer and at least 1 but is refused here.
    if (volume > 2147483647) {
        return failure(type, reqId, kInvalidParams, "Invalid conditional order numeric range");
    }
    // Modify skips this check because it never copies a client id into the draft.
    std::string idError;
    // An id of another kind is refused, never replaced by one the gateway makes.
    if (create &&
        (!ws_request::requireStringOrAbsent(request, "client_conditional_order_id", idError) ||
         !ws_request::requireClientIdForm(request, "client_conditional_order_id", idError))) {
        return failure(type, reqId, kInvalidParams, idError);
    }
    // Clears the price for named modes so that the draft carries no limit price of its own.
    if (namedPrice) draft.limit_price = 0;
    draft.volume = static_cast<std::int32_t>(volume);
    // Applies to modify as well, so both operations hand over an enabled draft whatever the
    // request says about "enabled".
    draft.enabled = true;

    Order order;
    std::string error;
    if (create) {
        if (hooks.create(draft, &order, &error) == 0) return success(type + ".ack", reqId, idMembers(order));
        // rfind with position 0 is a prefix test: a text that begins with RECOVERY_REQUIRED gets
        // that code, and the same word further on does not. The hook's error text therefore
        // selects the code the client sees.
        const char* code = error.rfind("RECOVERY_REQUIRED", 0) == 0
                               ? "RECOVERY_REQUIRED"
                               : "CONDITIONAL_ORDER_CREATE_FAILED";
        // The client id comes from the order and not from the draft, so it is sent just when the
        // hook filled it in, even though the create failed.
        return failure(type, reqId, code, error, order.client_conditional_order_id);
    }
    if (hooks.update(id, draft, &order, &error) == 0) return success(type + ".ack", reqId, idMembers(order));
    return failure(type, reqId, "CONDITIONAL_ORDER_MODIFY_FAILED", error);
}

std::string ConditionalOrderRequests::handleCancel(const json& request,
                                                   const std::string& reqId) const {
    const std::string type = "conditional_order.cancel";
    const std::string id = jsonGetNestedStr(request, "conditional_order_id");
    // An empty id covers both a missing and a blank member, and is refused before the gateway is
    // asked.
    if (id.empty()) return failure(type, reqId, kInvalidParams, kMissingId);
    Order order;
    std::string error;
    if (hooks.cancel(id, &order, &error) != 0) {
        return failure(type, reqId, "CONDITIONAL_ORDER_CANCEL_FAILED", error);
    }
    return success(type + ".ack", reqId, idMembers(order));
}

std::string ConditionalOrderRequests::handleSetEnabled(const json& request,
                                                       const std::string& reqId) const {
    const std::string type = "conditional_order.set_enabled";
    const std::string id = jsonGetNestedStr(request, "conditional_order_id");
    // A pointer tells a missing flag apart from false, so "enabled": false is accepted as a real
    // value. It points into the request, which must stay unchanged until the flag is read below.
    const json* enabled = nullptr;
    const auto data = request.find("data");
    if (data != request.end() && data->is_object()) {
        const auto it = data->find("enabled");
        // A string "true" or the number 1 is not a boolean, leaves the pointer null and is
        // refused.
        if (it != data->end() && it->is_boolean()) enabled = &*it;
    }
    if (id.empty() || enabled == nullptr) {
        return failure(type, reqId, kInvalidParams, "条件单标识不能为空，启停状态不能为空");
    }
    Order order;
    std::string error;
    if (hooks.setEnabled(id, enabled->get<bool>(), &order, &error) != 0) {
        return failure(type, reqId, "CONDITIONAL_ORDER_SET_ENABLED_FAILED", error);
    }
    json members = json::object();
    members["conditional_order_id"] = order.conditional_order_id;
    return success(type + ".ack", reqId, std::move(members));
}

std::string ConditionalOrderRequests::handleDelete(const json& request,
                                                   const std::string& reqId) const {
    const std::string type = "conditional_order.delete";
    const std::string id = jsonGetNestedStr(request, "conditional_order_id");
    if (id.empty()) return failure(type, reqId, kInvalidParams, kMissingId);
    std::string error;
    if (hooks.remove(id, &error) != 0) {
        return failure(type, reqId, "CONDITIONAL_ORDER_DELETE_FAILED", error);
    }
    json members = json::object();
    // The remove hook hands back no order, so the reply repeats the id from the request.
    members["conditional_order_id"] = id;
    return success(type + ".ack", reqId, std::move(members));
}

std::string ConditionalOrderRequests::handleDeleteAll(const std::string& reqId) const {
    const std::string type = "conditional_order.delete_all";
    // The count starts at 0, and a hook that returns 0 without changing it still gives a success
    // with "deleted_count" 0.
    std::uint64_t count = 0;
    std::string error;
    if (hooks.removeAll(&count, &error) != 0) {
        return failure(type, reqId, "CONDITIONAL_ORDER_DELETE_ALL_FAILED", error);
    }
    json members = json::object();
    members["deleted_count"] = count;
    return success(type + ".ack", reqId, std::move(members));
}

std::string ConditionalOrderRequests::handleCancelAll(const std::string& reqId) const {
    const std::string type = "conditional_order.cancel_all";
    std::uint64_t count = 0;
    // The hook's signature asks for this list, but the reply carries the count alone.
    std::vector<Order> cancelled;
    std::string error;
    if (hooks.cancelAll(&count, &cancelled, &error) != 0) {
        return failure(type, reqId, "CONDITIONAL_ORDER_CANCEL_ALL_FAILED", error);
    }
    json members = json::object();
    // This key is part of the reply format and is spelled with one "l", unlike the local variable.
    members["canceled_count"] = count;
    return success(type + ".ack", reqId, std::move(members));
}

// The query hook returns no result code, so there is no failure reply here; an empty list still
// goes out as a snapshot.
std::string ConditionalOrderRequests::handleQuery(const std::string& reqId) const {
    return ws_events::frameMessage("conditional_order.snapshot", reqId,
                                   conditionalOrderSnapshotBody(hooks.query()));
}

// ---- Server glue ---------------------------------------------------------------------------------

#include <shared_mutex>

#include "server/server_impl.h"

// Sits between the gateway's callbacks and the server. The callbacks own it through a shared_ptr,
// so it stays valid after the server is gone, and they must read the server pointer under the
// mutex.
struct WebSocketServer::Impl::ConditionalOrderLink {
    std::shared_mutex mutex;  // shared while a call runs, exclusive to cut the link
    // Null before installation and again after the link is cut; a callback that finds null drops
    // its event.
    WebSocketServer* server = nullptr;
};

void WebSocketServer::Impl::setupConditionalOrderRequestHandlers() {
    if (!self.gateway) return;
    conditionalOrderRequests = std::make_unique<ConditionalOrderRequests>(
        ConditionalOrderRequests::gatewayHooks(self.gateway));
    // The dispatcher's handlers keep this raw pointer, so conditionalOrderRequests must not be
    // reset or replaced while the dispatcher can still call them.
    const ConditionalOrderRequests* handlers = conditionalOrderRequests.get();
    const auto handler = [handlers](const std::string& type, const nlohmann::json& request,
                                    const std::string& reqId) {
        return handlers->handle(type, request, reqId);
    };
    using Route = RequestDispatcher::Route;
    // All routes share one handler because handle picks the operation from the type text. A new
    // route must be added both here and there.
    for (const Route route :
         {Route::ConditionalOrderCreate, Route::ConditionalOrderModify,
          Route::ConditionalOrderCancel, Route::ConditionalOrderSetEnabled,
          Route::ConditionalOrderDelete, Route::ConditionalOrderDeleteAll,
          Route::ConditionalOrderCancelAll, Route::ConditionalOrderQuery}) {
        dispatcher->setHandler(route, handler);
    }
}

// Needs self.gateway to be set. The server pointer is stored before the callbacks are registered,
// so the first event already finds it.
void WebSocketServer::Impl::installConditionalOrderHandlers() {
    auto link = std::make_shared<ConditionalOrderLink>();
    link->server = &self;
    conditionalOrderLink = link;
    self.gateway->setConditionalOrderHandler([link](const ConditionalOrderEngine::Order& order) {
        // Held for the whole call into the server, so cutting the link waits for it. Being shared,
        // it lets several callbacks run side by side.
        std::shared_lock<std::shared_mutex> lock(link->mutex);
        if (link->server) link->server->onConditionalOrderUpdate(order);
    });
    self.gateway->setConditionalOrderSnapshotHandler(
        [link](const std::vector<ConditionalOrderEngine::Order>& orders) {
            std::shared_lock<std::shared_mutex> lock(link->mutex);
            if (link->server) link->server->onConditionalOrderSnapshot(orders);
        });
}

// Unregisters first and cuts the link second. The exclusive lock waits for callbacks already
// inside the server, and one that starts late finds null. Do not call this from within such a
// callback: the thread would wait for its own shared lock.
void WebSocketServer::Impl::clearConditionalOrderHandlers() {
    self.gateway->setConditionalOrderHandler(nullptr);
    self.gateway->setConditionalOrderSnapshotHandler(nullptr);
    // There is nothing to cut if installConditionalOrderHandlers has not run.
    if (!conditionalOrderLink) return;
    std::unique_lock<std::shared_mutex> lock(conditionalOrderLink->mutex);
    conditionalOrderLink->server = nullptr;
}
