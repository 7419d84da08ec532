#pragma once

// "order.new" and "order.cancel": read the order or cancel from the request's data, hand it to
// the gateway service's order entry and answer at once with what it said. What becomes of the
// order afterwards reaches the client as order events. Both run on the io thread, keep no
// state and write no log line; the gateway call runs before the reply is sent.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "gateway/types_requests.h"
#include "websocket/ws_request.h"

class GatewayService;

class OrderRequests {
  public:
    struct Hooks {
        // (order, error text out, client order id out, outcome out) -> 0 when handed to the
        // broker, else a negative gateway code or the broker API's own code.
        std::function<int(const gateway::types::NewOrderRequest&, std::string*, std::string*,
                          gateway::types::OrderSubmissionResult*)>
            sendOrder;
        // (cancel, error text out) -> 0 when handed to the broker.
        std::function<int(const gateway::types::CancelOrderRequest&, std::string*)> cancelOrder;
        // (AUTO parent id) -> its legs still working with no cancel on its way; empty for any
        // other id. A failed cancel of a parent names them.
        std::function<std::vector<std::string>(const std::string&)> autoLegsWithoutCancel;
    };

    // The gateway's order entry as hooks; both empty without a gateway.
    static Hooks gatewayHooks(const std::shared_ptr<GatewayService>& gateway);

    explicit OrderRequests(Hooks hooks);

    std::string handleOrderNew(const nlohmann::json& request, const std::string& reqId) const;
    std::string handleOrderCancel(const nlohmann::json& request, const std::string& reqId) const;

    // The order a valid "order.new" request names; false with the client's error text when
    // price or volume cannot be used. The schema check comes first and is not repeated here.
    static bool readOrderNew(const nlohmann::json& request, gateway::types::NewOrderRequest& out,
                             std::string& error);
    // The same over the members the schema check looked up.
    static bool readOrderNewMembers(const ws_request::OrderNewMembers& members,
                                    gateway::types::NewOrderRequest& out, std::string& error);
    static gateway::types::CancelOrderRequest readOrderCancel(const nlohmann::json& request);
    // The ids a cancel names, before the gateway sees any of them: each a string of its own
    // form (the client's, or the broker's within its field). False with the client's text.
    static bool checkOrderCancel(const nlohmann::json& request, std::string& error);

  private:
    Hooks hooks;
};
