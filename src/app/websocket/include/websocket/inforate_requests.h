#pragma once

// "query.inforate" and "order.inforate.check" (the trading day's order, cancel and trade counts
// and a check of prospective orders against the threshold rules) and "inforate.threshold.set",
// ".remove" and ".query". They run on the io thread and answer at once: no broker query is
// involved, and rule changes are only marked for the gateway's next save.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

class GatewayService;

class InfoRateRequests {
  public:
    // The gateway must be set.
    explicit InfoRateRequests(std::shared_ptr<GatewayService> gateway);

    std::string handleInfoRateRequest(const std::string& type, const nlohmann::json& request,
                                      const std::string& reqId);
    std::string handleThresholdRequest(const std::string& type, const nlohmann::json& request,
                                       const std::string& reqId);

  private:
    std::string queryInfoRate(const nlohmann::json& request, const std::string& reqId);
    std::string checkOrder(const nlohmann::json& request, const std::string& reqId);
    std::string setRule(const nlohmann::json& request, const std::string& reqId);
    std::string removeRule(const nlohmann::json& request, const std::string& reqId);
    std::string queryRules(const nlohmann::json& request, const std::string& reqId);

    std::shared_ptr<GatewayService> gateway;
};
