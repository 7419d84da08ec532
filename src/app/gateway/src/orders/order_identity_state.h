#pragma once

// How the client's order names and the broker's meet: eight maps under one mutex (the order-map
// mutex, innermost of the gateway's locks). Every operation holds it for the map work only and
// calls nothing outside. Nothing walks them, so they are hashed: every send writes four of them
// and they grow with the trading day.
//
// The broker's order reference is unique only within the front and session that sent it on
// one trading day, so the route map is keyed by trading day, front, session and reference.

#include <unordered_map>
#include <mutex>
#include <string>

#include "gateway/gateway_service.h"

namespace gateway_detail {

using OrderRoute = GatewayService::OrderRouteInfo;

// trimmed trading day "|" front id "|" session id "|" trimmed order reference.
std::string makeOrderIdentityKey(const std::string& orderRef, int frontId, int sessionId,
                                 const std::string& tradingDay);

class OrderIdentityMaps {
  public:
    // A sent order or a restored submission record: route key, both reference directions
    // and the client order id's route, each inserted or overwritten.
    void recordSentOrder(const std::string& clientOrderId, const std::string& orderRef,
                         int frontId, int sessionId, const std::string& tradingDay);
    // A send that failed for sure: removes what recordSentOrder put, each entry only while it
    // still belongs to this order (the route info of the client order id always).
    void forgetFailedOrder(const std::string& clientOrderId, const std::string& orderRef,
                           int frontId, int sessionId, const std::string& tradingDay);
    // The front and session an order report names for the client order id (inserted or
    // overwritten); cancels route by it.
    void recordOrderRoute(const std::string& clientOrderId, int frontId, int sessionId);
    // The order return's exchange-assigned id (ignored when the trimmed id is empty).
    void recordOrderSysId(const std::string& exchangeId, const std::string& orderSysId,
                          const std::string& clientOrderId);
    // A sent exercise order, when its reference is non-empty.
    void recordExecOrder(const std::string& clientExecOrderId, const std::string& execOrderRef);
    // A refused or reset exercise order: each entry only while it maps to this pair.
    void forgetExecOrder(const std::string& clientExecOrderId, const std::string& execOrderRef);
    void recordExecOrderRoute(const std::string& execOrderRef, int frontId, int sessionId);
    void clear();

    // The client order id of the route, or the order reference itself when both ids are 0
    // or the route is unknown.
    std::string clientOrderIdForRoute(const std::string& orderRef, int frontId, int sessionId,
                                      const std::string& tradingDay) const;
    // "" for an empty trimmed system id (without the lock) or an unknown one.
    std::string clientOrderIdForSysId(const std::string& exchangeId,
                                      const std::string& orderSysId) const;
    std::string clientOrderIdForOrderRef(const std::string& orderRef) const;  // "" when absent
    std::string orderRefForClientOrderId(const std::string& clientOrderId) const;
    bool routeForClientOrderId(const std::string& clientOrderId, OrderRoute* out) const;
    // The client exec order id, or the reference itself when absent.
    std::string clientExecOrderIdForRef(const std::string& execOrderRef) const;
    std::string execOrderRefForClientId(const std::string& clientExecOrderId) const;
    bool routeForExecOrderRef(const std::string& execOrderRef, OrderRoute* out) const;

  private:
    mutable std::mutex mutex_;  // the order-map mutex
    std::unordered_map<std::string, std::string> routeToClient_;
    std::unordered_map<std::string, std::string> sysIdToClient_;
    std::unordered_map<std::string, std::string> clientToOrderRef_;
    std::unordered_map<std::string, std::string> orderRefToClient_;
    std::unordered_map<std::string, std::string> execRefToClient_;
    std::unordered_map<std::string, std::string> clientToExecRef_;
    std::unordered_map<std::string, OrderRoute> clientRoute_;
    std::unordered_map<std::string, OrderRoute> execRoute_;
};

}  // namespace gateway_detail
