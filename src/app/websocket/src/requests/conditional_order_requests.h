#pragma once

// The eight "conditional_order." requests: read the request's data, call one conditional-order
// operation of the gateway service and answer at once. Failures use the acknowledgement format;
// successes are written here with "success" and no "error" member, and the query is answered
// with "conditional_order.snapshot", which carries neither. Changes themselves reach the client
// as "conditional_order.update" events. Run on the io thread, keep no state, log nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "conditional_orders/ConditionalOrderEngine.h"

class GatewayService;

class ConditionalOrderRequests {
  public:
    using Order = ConditionalOrderEngine::Order;
    using Draft = ConditionalOrderEngine::Draft;
    // The gateway service's operations, with its int results (0 done) and user texts.
    struct Hooks {
        std::function<int(const Draft&, Order*, std::string*)> create;
        std::function<int(const std::string&, const Draft&, Order*, std::string*)> update;
        std::function<int(const std::string&, Order*, std::string*)> cancel;
        std::function<int(const std::string&, bool, Order*, std::string*)> setEnabled;
        std::function<int(const std::string&, std::string*)> remove;
        std::function<int(std::uint64_t*, std::string*)> removeAll;
        std::function<int(std::uint64_t*, std::vector<Order>*, std::string*)> cancelAll;
        std::function<std::vector<Order>()> query;
    };
    static Hooks gatewayHooks(const std::shared_ptr<GatewayService>& gateway);

    explicit ConditionalOrderRequests(Hooks hooks);

    // type is one of the eight "conditional_order." types.
    std::string handle(const std::string& type, const nlohmann::json& request,
                       const std::string& reqId) const;

    std::string handleCreate(const nlohmann::json& request, const std::string& reqId) const;
    std::string handleUpdate(const nlohmann::json& request, const std::string& reqId) const;
    std::string handleCancel(const nlohmann::json& request, const std::string& reqId) const;
    std::string handleSetEnabled(const nlohmann::json& request, const std::string& reqId) const;
    std::string handleDelete(const nlohmann::json& request, const std::string& reqId) const;
    std::string handleDeleteAll(const std::string& reqId) const;
    std::string handleCancelAll(const std::string& reqId) const;
    std::string handleQuery(const std::string& reqId) const;

  private:
    std::string createOrModify(const nlohmann::json& request, const std::string& reqId,
                               bool create) const;
    Hooks hooks;
};
