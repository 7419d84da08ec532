#include "orders/order_identity_state.h"

#include <nlohmann/json.hpp>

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

// The text as the client's messages write it: each byte that is not UTF-8 as U+FFFD.
std::string clientForm(const std::string& text) {
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace

std::string makeOrderIdentityKey(const std::string& orderRef, int frontId, int sessionId,
                                 const std::string& tradingDay) {
    return trimString(tradingDay) + "|" + std::to_string(frontId) + "|" +
           std::to_string(sessionId) + "|" + trimString(orderRef);
}

// ---- The client order id entries ----

std::size_t OrderIdentityMaps::RouteKeyHash::operator()(const RouteKey& key) const {
    std::size_t h = std::hash<std::string>()(key.order_ref);
    const std::uint64_t ids = (static_cast<std::uint64_t>(key.day) << 48) ^
                              (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.front_id))
                               << 32) ^
                              static_cast<std::uint32_t>(key.session_id);
    h ^= std::hash<std::uint64_t>()(ids) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::unordered_map<std::string, OrderIdentityMaps::ClientEntry>::iterator
OrderIdentityMaps::entryLocked(const std::string& id) {
    return clients_.try_emplace(id).first;
}

void OrderIdentityMaps::nameLocked(ClientName& slot, const std::string& clientOrderId) {
    if (slot != nullptr && *slot == clientOrderId) return;
    const auto it = entryLocked(clientOrderId);
    ++it->second.named;
    const ClientName before = slot;
    slot = &it->first;
    if (before != nullptr) releaseLocked(before);
}

void OrderIdentityMaps::releaseLocked(ClientName name) {
    const auto it = clients_.find(*name);
    if (it == clients_.end()) return;
    --it->second.named;
    dropIfUnusedLocked(it);
}

void OrderIdentityMaps::dropIfUnusedLocked(
    std::unordered_map<std::string, ClientEntry>::iterator it) {
    const ClientEntry& e = it->second;
    if (e.named == 0 && !e.has_ref && !e.has_route) clients_.erase(it);
}

void OrderIdentityMaps::noteDay(ClientEntry& entry, const std::string& trimmedDay) {
    if (trimmedDay > entry.day) entry.day = trimmedDay;
}

std::uint32_t OrderIdentityMaps::addDayLocked(const std::string& trimmedDay) {
    const std::uint32_t known = findDayLocked(trimmedDay);
    if (known != kNoDay) return known;
    days_.push_back(trimmedDay);
    return static_cast<std::uint32_t>(days_.size() - 1);
}

std::uint32_t OrderIdentityMaps::findDayLocked(const std::string& trimmedDay) const {
    // Newest first: the maps hold one trading day, two across a night session's change.
    for (std::size_t i = days_.size(); i > 0; --i) {
        if (days_[i - 1] == trimmedDay) return static_cast<std::uint32_t>(i - 1);
    }
    return kNoDay;
}

std::string OrderIdentityMaps::nameOr(const NameMap& map, const std::string& key,
                                      const std::string& fallback) {
    const auto it = map.find(key);
    return it == map.end() ? fallback : *it->second;
}

// ---- Client orders ----

void OrderIdentityMaps::recordSentOrder(const std::string& clientOrderId,
                                        const std::string& orderRef, int frontId, int sessionId,
                                        const std::string& tradingDay) {
    const std::string day = trimString(tradingDay);
    std::string ref = trimString(orderRef);
    std::lock_guard<std::mutex> lock(mutex_);
    RouteKey key{addDayLocked(day), frontId, sessionId, std::move(ref)};
    nameLocked(routeToClient_[std::move(key)], clientOrderId);
    nameLocked(orderRefToClient_[orderRef], clientOrderId);
    ClientEntry& e = entryLocked(clientOrderId)->second;
    e.order_ref = orderRef;
    e.has_ref = true;
    e.route = OrderRoute{frontId, sessionId};
    e.has_route = true;
    noteDay(e, day);
}

void OrderIdentityMaps::forgetFailedOrder(const std::string& clientOrderId,
                                          const std::string& orderRef, int frontId,
                                          int sessionId, const std::string& tradingDay) {
    const std::string day = trimString(tradingDay);
    std::string ref = trimString(orderRef);
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t dayIndex = findDayLocked(day);
    if (dayIndex != kNoDay) {
        const auto route = routeToClient_.find(RouteKey{dayIndex, frontId, sessionId, std::move(ref)});
        if (route != routeToClient_.end() && *route->second == clientOrderId) {
            const ClientName name = route->second;
            routeToClient_.erase(route);
            releaseLocked(name);
        }
    }
    const auto it = clients_.find(clientOrderId);
    if (it == clients_.end()) return;
    ClientEntry& e = it->second;
    if (e.has_ref && e.order_ref == orderRef) {
        e.has_ref = false;
        e.order_ref.clear();
        const auto byRef = orderRefToClient_.find(orderRef);
        if (byRef != orderRefToClient_.end() && byRef->second == &it->first) {
            orderRefToClient_.erase(byRef);
            --e.named;
        }
    }
    e.has_route = false;
    dropIfUnusedLocked(it);
}

void OrderIdentityMaps::recordOrderRoute(const std::string& clientOrderId, int frontId,
                                         int sessionId, const std::string& tradingDay) {
    const std::string day = trimString(tradingDay);
    std::lock_guard<std::mutex> lock(mutex_);
    ClientEntry& e = entryLocked(clientOrderId)->second;
    e.route = OrderRoute{frontId, sessionId};
    e.has_route = true;
    e.reported = true;
    noteDay(e, day);
}

void OrderIdentityMaps::recordOrderSysId(const std::string& exchangeId,
                                         const std::string& orderSysId,
                                         const std::string& clientOrderId,
                                         const std::string& tradingDay) {
    const auto sysId = trimString(orderSysId);
    if (sysId.empty()) return;
    const auto key = sysIdKey(exchangeId, sysId);
    const auto shown = clientForm(sysId);
    const std::string day = trimString(tradingDay);
    std::lock_guard<std::mutex> lock(mutex_);
    nameLocked(sysIdToClient_[key], clientOrderId);
    ClientEntry& e = entryLocked(clientOrderId)->second;
    e.numbered = true;
    noteDay(e, day);
    if (shown != sysId) brokerSysIds_[sysIdKey(exchangeId, shown)] = orderSysId;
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
    if (frontId == 0 && sessionId == 0) return;
    const auto key = makeOrderIdentityKey(execOrderRef, frontId, sessionId, std::string());
    if (execRouteToClient_.count(key) != 0) return;  // shown under the id it was sent with
    auto& routes = execShownAsRef_[execOrderRef];
    for (const auto& route : routes) {
        if (route.front_id == frontId && route.session_id == sessionId) return;
    }
    routes.push_back(OrderRoute{frontId, sessionId});
}

void OrderIdentityMaps::forgetSessionReferences() {
    std::lock_guard<std::mutex> lock(mutex_);
    NameMap byRef;
    byRef.swap(orderRefToClient_);
    for (const auto& entry : byRef) releaseLocked(entry.second);
    execRoute_.clear();
    execShownAsRef_.clear();
}

std::size_t OrderIdentityMaps::forgetOrdersBefore(const std::string& tradingDay,
                                                 const std::unordered_set<std::string>& keep) {
    const std::string day = trimString(tradingDay);
    if (day.empty()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    std::unordered_set<ClientName> gone;
    for (const auto& entry : clients_) {
        const ClientEntry& e = entry.second;
        if (e.day.empty() || e.day >= day || keep.count(entry.first) != 0) continue;
        if (e.reported || e.day < forgotBefore_) gone.insert(&entry.first);
    }
    if (day > forgotBefore_) forgotBefore_ = day;
    std::vector<bool> endedDay(days_.size());
    for (std::size_t d = 0; d < days_.size(); ++d) endedDay[d] = days_[d] < day;
    // Names of gone ids go with them; so does an ended day's route key of an id sent again on
    // a later day that no kept order needs.
    std::vector<ClientName> released;
    for (auto it = routeToClient_.begin(); it != routeToClient_.end();) {
        const bool goneName = gone.count(it->second) != 0;
        bool reused = false;
        if (!goneName && endedDay[it->first.day] && keep.count(*it->second) == 0) {
            const auto entry = clients_.find(*it->second);
            reused = entry != clients_.end() && entry->second.day >= day;
        }
        if (goneName || reused) {
            if (reused) released.push_back(it->second);
            it = routeToClient_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = sysIdToClient_.begin(); it != sysIdToClient_.end();) {
        if (gone.count(it->second) == 0) {
            ++it;
            continue;
        }
        const auto bar = it->first.find('|');
        const std::string sysId = bar == std::string::npos ? std::string() : it->first.substr(bar + 1);
        const std::string shown = clientForm(sysId);
        if (shown != sysId) brokerSysIds_.erase(it->first.substr(0, bar + 1) + shown);
        it = sysIdToClient_.erase(it);
    }
    for (auto it = orderRefToClient_.begin(); it != orderRefToClient_.end();) {
        it = gone.count(it->second) != 0 ? orderRefToClient_.erase(it) : std::next(it);
    }
    for (const ClientName name : released) releaseLocked(name);
    for (const ClientName name : gone) clients_.erase(*name);

    // Days no route key uses any more: the keys are renumbered onto the days left.
    std::vector<std::uint32_t> renumber(days_.size(), kNoDay);
    for (const auto& route : routeToClient_) renumber[route.first.day] = 0;
    std::vector<std::string> days;
    for (std::size_t d = 0; d < days_.size(); ++d) {
        if (renumber[d] == kNoDay) continue;
        renumber[d] = static_cast<std::uint32_t>(days.size());
        days.push_back(days_[d]);
    }
    if (days.size() != days_.size()) {
        std::unordered_map<RouteKey, ClientName, RouteKeyHash> routes;
        routes.reserve(routeToClient_.size());
        for (auto& route : routeToClient_) {
            RouteKey key = route.first;
            key.day = renumber[key.day];
            routes.emplace(std::move(key), route.second);
        }
        routeToClient_.swap(routes);
        days_.swap(days);
    }
    return gone.size();
}

void OrderIdentityMaps::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    routeToClient_.clear();
    sysIdToClient_.clear();
    brokerSysIds_.clear();
    orderRefToClient_.clear();
    clients_.clear();
    days_.clear();
    forgotBefore_.clear();
    execRouteToClient_.clear();
    clientToExec_.clear();
    execRoute_.clear();
    execShownAsRef_.clear();
}

void OrderIdentityMaps::swapContents(OrderIdentityMaps& other) {
    if (&other == this) return;
    std::scoped_lock lock(mutex_, other.mutex_);
    // Nodes do not move in a swap: the names pointing at client entries stay valid.
    clients_.swap(other.clients_);
    days_.swap(other.days_);
    forgotBefore_.swap(other.forgotBefore_);
    routeToClient_.swap(other.routeToClient_);
    sysIdToClient_.swap(other.sysIdToClient_);
    brokerSysIds_.swap(other.brokerSysIds_);
    orderRefToClient_.swap(other.orderRefToClient_);
    execRouteToClient_.swap(other.execRouteToClient_);
    clientToExec_.swap(other.clientToExec_);
    execRoute_.swap(other.execRoute_);
    execShownAsRef_.swap(other.execShownAsRef_);
}

std::string OrderIdentityMaps::clientOrderIdForRoute(const std::string& orderRef, int frontId,
                                                     int sessionId,
                                                     const std::string& tradingDay) const {
    // An order the gateway did not send carries no session: it is reported by its reference.
    if (frontId == 0 && sessionId == 0) return orderRef;
    const std::string day = trimString(tradingDay);
    RouteKey key{0, frontId, sessionId, trimString(orderRef)};
    std::lock_guard<std::mutex> lock(mutex_);
    key.day = findDayLocked(day);
    if (key.day == kNoDay) return orderRef;
    const auto it = routeToClient_.find(key);
    return it == routeToClient_.end() ? orderRef : *it->second;
}

std::string OrderIdentityMaps::adoptSessionRouteOnDay(const std::string& orderRef, int frontId,
                                                      int sessionId,
                                                      const std::string& tradingDay) {
    const std::string day = trimString(tradingDay);
    RouteKey key{0, frontId, sessionId, trimString(orderRef)};
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t target = findDayLocked(day);
    ClientName found = nullptr;
    for (std::size_t d = 0; d < days_.size(); ++d) {
        if (d == target) continue;
        key.day = static_cast<std::uint32_t>(d);
        const auto it = routeToClient_.find(key);
        if (it == routeToClient_.end()) continue;
        if (found != nullptr) return std::string();
        found = it->second;
    }
    if (found == nullptr || day.empty()) return std::string();
    const std::string clientOrderId = *found;
    key.day = addDayLocked(day);
    nameLocked(routeToClient_[key], clientOrderId);
    return clientOrderId;
}

std::string OrderIdentityMaps::clientOrderIdForSysId(const std::string& exchangeId,
                                                     const std::string& orderSysId) const {
    const auto sysId = trimString(orderSysId);
    if (sysId.empty()) return std::string();
    const auto key = sysIdKey(exchangeId, sysId);
    std::lock_guard<std::mutex> lock(mutex_);
    return nameOr(sysIdToClient_, key, std::string());
}

std::string OrderIdentityMaps::brokerOrderSysId(const std::string& exchangeId,
                                                const std::string& orderSysId) const {
    if (orderSysId.find("\xef\xbf\xbd") == std::string::npos) return orderSysId;
    const auto key = sysIdKey(exchangeId, trimString(orderSysId));
    std::lock_guard<std::mutex> lock(mutex_);
    return findOr(brokerSysIds_, key, orderSysId);
}

std::string OrderIdentityMaps::clientOrderIdForOrderRef(const std::string& orderRef) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nameOr(orderRefToClient_, orderRef, std::string());
}

std::string OrderIdentityMaps::clientOrderIdForTrade(const std::string& exchangeId,
                                                     const std::string& orderSysId,
                                                     const std::string& orderRef) const {
    const auto sysId = trimString(orderSysId);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sysId.empty()) {
        const auto bySysId = sysIdToClient_.find(sysIdKey(exchangeId, sysId));
        if (bySysId != sysIdToClient_.end()) return *bySysId->second;
    }
    const auto byRef = orderRefToClient_.find(orderRef);
    if (byRef == orderRefToClient_.end()) return std::string();
    const auto entry = clients_.find(*byRef->second);
    if (entry == clients_.end() || entry->second.numbered) return std::string();
    return entry->first;
}

std::string OrderIdentityMaps::orderRefForClientOrderId(const std::string& clientOrderId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clients_.find(clientOrderId);
    return it == clients_.end() || !it->second.has_ref ? std::string() : it->second.order_ref;
}

bool OrderIdentityMaps::routeForClientOrderId(const std::string& clientOrderId,
                                              OrderRoute* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = clients_.find(clientOrderId);
    if (it == clients_.end() || !it->second.has_route) return false;
    if (out) *out = it->second.route;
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

std::vector<OrderRoute> OrderIdentityMaps::execOrderRoutesShownAs(
    const std::string& clientExecOrderId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = execShownAsRef_.find(clientExecOrderId);
    return it == execShownAsRef_.end() ? std::vector<OrderRoute>() : it->second;
}

std::size_t OrderIdentityMaps::clientEntryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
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
    const std::string byDay =
        orderIdentities->clientOrderIdForRoute(orderRef, frontId, sessionId, tradingDay);
    if (byDay != orderRef || (frontId == 0 && sessionId == 0)) return byDay;
    // The broker's day can move while an order is on its way: the broker takes it on the new
    // day, the gateway recorded it under the one it knew. The live session's references do not
    // repeat across that move, so its own order is still found under the id it was sent with.
    if (frontId != getFrontID() || sessionId != getSessionID()) return byDay;
    const std::string adopted =
        orderIdentities->adoptSessionRouteOnDay(orderRef, frontId, sessionId, tradingDay);
    return adopted.empty() ? byDay : adopted;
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
