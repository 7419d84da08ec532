#include "orders/order_identity_state.h"

#include "common/text_trim.h"

namespace gateway_detail {

namespace {

using TextMap = std::unordered_map<std::string, std::string>;

std::string findOr(const TextMap& map, const std::string& key, const std::string& fallback) {
    const auto it = map.find(key);
    return it == map.end() ? fallback : it->second;
}

// Removes the entry only while it still holds that value.
void eraseIfMapsTo(TextMap& map, const std::string& key, const std::string& value) {
    const auto it = map.find(key);
    if (it != map.end() && it->second == value) map.erase(it);
}

std::string sysIdKey(const std::string& exchangeId, const std::string& trimmedSysId) {
    return trimString(exchangeId) + "|" + trimmedSysId;
}

}  // namespace

std::string makeOrderIdentityKey(const std::string& orderRef, int frontId, int sessionId,
                                 const std::string& tradingDay) {
    return trimString(tradingDay) + "|" + std::to_string(frontId) + "|" +
           std::to_string(sessionId) + "|" + trimString(orderRef);
}

void OrderIdentityMaps::recordSentOrder(const std::string& clientOrderId,
                                        const std::string& orderRef, int frontId, int sessionId,
                                        const std::string& tradingDay) {
    const auto key = makeOrderIdentityKey(orderRef, frontId, sessionId, tradingDay);
    std::lock_guard<std::mutex> lock(mutex_);
    routeToClient_[key] = clientOrderId;
    clientToOrderRef_[clientOrderId] = orderRef;
    orderRefToClient_[orderRef] = clientOrderId;
    clientRoute_[clientOrderId] = OrderRoute{frontId, sessionId};
}

void OrderIdentityMaps::forgetFailedOrder(const std::string& clientOrderId,
                                          const std::string& orderRef, int frontId,
                                          int sessionId, const std::string& tradingDay) {
    const auto key = makeOrderIdentityKey(orderRef, frontId, sessionId, tradingDay);
    std::lock_guard<std::mutex> lock(mutex_);
    eraseIfMapsTo(routeToClient_, key, clientOrderId);
    const auto it = clientToOrderRef_.find(clientOrderId);
    if (it != clientToOrderRef_.end() && it->second == orderRef) {
        clientToOrderRef_.erase(it);
        eraseIfMapsTo(orderRefToClient_, orderRef, clientOrderId);
    }
    clientRoute_.erase(clientOrderId);
}

void OrderIdentityMaps::recordOrderRoute(const std::string& clientOrderId, int frontId,
                                         int sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    clientRoute_[clientOrderId] = OrderRoute{frontId, sessionId};
}

void OrderIdentityMaps::recordOrderSysId(const std::string& exchangeId,
                                         const std::string& orderSysId,
                                         const std::string& clientOrderId) {
    const auto sysId = trimString(orderSysId);
    if (sysId.empty()) return;
    const auto key = sysIdKey(exchangeId, sysId);
    std::lock_guard<std::mutex> lock(mutex_);
    sysIdToClient_[key] = clientOrderId;
}

void OrderIdentityMaps::recordExecOrder(const std::string& clientExecOrderId,
                                        const std::string& execOrderRef, int frontId,
                                        int sessionId) {
    if (execOrderRef.empty()) return;
    const auto key = makeOrderIdentityKey(execOrderRef, frontId, sessionId, std::string());
    std::lock_guard<std::mutex> lock(mutex_);
    execRouteToClient_[key] = clientExecOrderId;
    clientToExec_[clientExecOrderId] = SentExecOrder{execOrderRef, OrderRoute{frontId, sessionId}};
}

void OrderIdentityMaps::forgetExecOrder(const std::string& clientExecOrderId,
                                        const std::string& execOrderRef, int frontId,
                                        int sessionId) {
    const auto key = makeOrderIdentityKey(execOrderRef, frontId, sessionId, std::string());
    std::lock_guard<std::mutex> lock(mutex_);
    eraseIfMapsTo(execRouteToClient_, key, clientExecOrderId);
    const auto it = clientToExec_.find(clientExecOrderId);
    if (it != clientToExec_.end() && it->second.ref == execOrderRef &&
        it->second.route.front_id == frontId && it->second.route.session_id == sessionId) {
        clientToExec_.erase(it);
    }
}

void OrderIdentityMaps::recordExecOrderRoute(const std::string& execOrderRef, int frontId,
                                             int sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    execRoute_[execOrderRef] = OrderRoute{frontId, sessionId};
}

void OrderIdentityMaps::forgetSessionReferences() {
    std::lock_guard<std::mutex> lock(mutex_);
    orderRefToClient_.clear();
    execRoute_.clear();
}

void OrderIdentityMaps::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    routeToClient_.clear();
    sysIdToClient_.clear();
    clientToOrderRef_.clear();
    orderRefToClient_.clear();
    execRouteToClient_.clear();
    clientToExec_.clear();
    clientRoute_.clear();
    execRoute_.clear();
}

std::string OrderIdentityMaps::clientOrderIdForRoute(const std::string& orderRef, int frontId,
                                                     int sessionId,
                                                     const std::string& tradingDay) const {
    // An order the gateway did not send carries no session: it is reported by its reference.
    if (frontId == 0 && sessionId == 0) return orderRef;
    const auto key = makeOrderIdentityKey(orderRef, frontId, sessionId, tradingDay);
    std::lock_guard<std::mutex> lock(mutex_);
    return findOr(routeToClient_, key, orderRef);
}

std::string OrderIdentityMaps::clientOrderIdForSysId(const std::string& exchangeId,
                                                     const std::string& orderSysId) const {
    const auto sysId = trimString(orderSysId);
    if (sysId.empty()) return std::string();
    const auto key = sysIdKey(exchangeId, sysId);
    std::lock_guard<std::mutex> lock(mutex_);
    return findOr(sysIdToClient_, key, std::string());
}

std::string OrderIdentityMaps::clientOrderIdForOrderRef(const std::string& orderRef) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return findOr(orderRefToClient_, orderRef, std::string());
}

std::string OrderIdentityMaps::orderRefForClientOrderId(const std::string& clientOrderId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return findOr(clientToOrderRef_, clientOrderId, std::string());
}

bool OrderIdentityMaps::routeForClientOrderId(const std::string& clientOrderId,
                                              OrderRoute* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clientRoute_.find(clientOrderId);
    if (it == clientRoute_.end()) return false;
    if (out) *out = it->second;
    return true;
}

std::string OrderIdentityMaps::clientExecOrderIdForRoute(const std::string& execOrderRef,
                                                         int frontId, int sessionId) const {
    const auto key = makeOrderIdentityKey(execOrderRef, frontId, sessionId, std::string());
    std::lock_guard<std::mutex> lock(mutex_);
    return findOr(execRouteToClient_, key, execOrderRef);
}

std::string OrderIdentityMaps::execOrderRefForClientId(
    const std::string& clientExecOrderId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clientToExec_.find(clientExecOrderId);
    return it == clientToExec_.end() ? std::string() : it->second.ref;
}

bool OrderIdentityMaps::execOrderForClientId(const std::string& clientExecOrderId,
                                             std::string* execOrderRef, OrderRoute* route) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clientToExec_.find(clientExecOrderId);
    if (it == clientToExec_.end()) return false;
    if (execOrderRef) *execOrderRef = it->second.ref;
    if (route) *route = it->second.route;
    return true;
}

bool OrderIdentityMaps::routeForExecOrderRef(const std::string& execOrderRef,
                                             OrderRoute* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = execRoute_.find(execOrderRef);
    if (it == execRoute_.end()) return false;
    if (out) *out = it->second;
    return true;
}

}  // namespace gateway_detail

// ---- The service's lookups ----

std::string GatewayService::orderIdentityKey(const std::string& orderRef, int frontId,
                                             int sessionId, const std::string& tradingDay) const {
    return gateway_detail::makeOrderIdentityKey(orderRef, frontId, sessionId, tradingDay);
}

std::string GatewayService::orderRefToClientOrderId(const std::string& orderRef, int frontId,
                                                    int sessionId,
                                                    const std::string& tradingDay) const {
    return orderIdentities->clientOrderIdForRoute(orderRef, frontId, sessionId, tradingDay);
}

std::string GatewayService::orderSysIdToClientOrderId(const std::string& exchangeId,
                                                      const std::string& orderSysId) const {
    return orderIdentities->clientOrderIdForSysId(exchangeId, orderSysId);
}

std::string GatewayService::execOrderRefToClientExecOrderId(
    const std::string& execOrderRef) const {
    return execOrderRefToClientExecOrderId(execOrderRef, getFrontID(), getSessionID());
}

std::string GatewayService::execOrderRefToClientExecOrderId(const std::string& execOrderRef,
                                                            int frontId, int sessionId) const {
    return orderIdentities->clientExecOrderIdForRoute(execOrderRef, frontId, sessionId);
}

std::string GatewayService::clientOrderIdToOrderRef(const std::string& clientOrderId) const {
    return orderIdentities->orderRefForClientOrderId(clientOrderId);
}

std::string GatewayService::clientExecOrderIdToExecOrderRef(
    const std::string& clientExecOrderId) const {
    return orderIdentities->execOrderRefForClientId(clientExecOrderId);
}

// Emptied when another site, account or trading day is logged in.
void GatewayService::clearOrderRouteMaps() { orderIdentities->clear(); }

void GatewayService::forgetSessionOrderReferences() { orderIdentities->forgetSessionReferences(); }
