#pragma once

// "exec_order.insert" (an option exercise or abandon order) and "exec_order.action" (its
// withdrawal): read the request's data, hand it to the gateway service and answer at once
// through `execOrderAck`. What becomes of the exercise order reaches the client as
// "exec_order.update" and error events. Both run on the io thread, keep no state and write
// no log line.

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "gateway/types_requests.h"

class GatewayService;

// {"data":{"success","error":null|{"code","message"}[,"client_exec_order_id"]},"req_id","type"}
// written compactly; the id only when non-empty, the error object whenever success is false.
std::string execOrderAck(const std::string& type, const std::string& reqId, bool success,
                         const std::string& clientExecOrderId, const std::string& code,
                         const std::string& message);

class ExecOrderRequests {
  public:
    struct Hooks {
        // (exercise order, error text out, client exec order id out, error code out) -> 0 when
        // handed over; the code is set only for a refusal the broker gave earlier.
        std::function<int(const gateway::types::ExecOrderRequest&, std::string*, std::string*,
                          std::string*)>
            sendExecOrder;
        // (withdrawal, error text out) -> 0 when handed over.
        std::function<int(const gateway::types::CancelExecOrderRequest&, std::string*)>
            cancelExecOrder;
    };

    static Hooks gatewayHooks(const std::shared_ptr<GatewayService>& gateway);
    explicit ExecOrderRequests(Hooks hooks);

    std::string handleExecOrderInsert(const nlohmann::json& request,
                                      const std::string& reqId) const;
    std::string handleExecOrderAction(const nlohmann::json& request,
                                      const std::string& reqId) const;

    // The exercise order of a request that passed the insert schema check.
    static gateway::types::ExecOrderRequest readExecOrderInsert(const nlohmann::json& request);
    // The withdrawal of a request that passed the action schema check; false when `front_id`
    // or `session_id` is given but not a valid integer of its range.
    static bool readExecOrderAction(const nlohmann::json& request,
                                    gateway::types::CancelExecOrderRequest& out);

  private:
    Hooks hooks;
};
