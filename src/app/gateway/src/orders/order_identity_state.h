#pragma once

// How the client's order names and the broker's meet: maps under one mutex (the order-map
// mutex, innermost of the gateway's locks). Every operation holds it for the map work only and
// calls nothing outside. Nothing walks them, so they are hashed: every send writes three of them
// and they grow with the trading day, so a client order id is stored once (with its reference
// and route) and the maps by route, bare reference and system id point at it.
//
// The broker's order reference is unique only within the front and session that sent it on
// one trading day, so the route maps are keyed by trading day, front, session and reference
// (exercise orders by front, session and reference: their maps live one trading day). They
// outlive a logout: the next login of the same day restarts its references, and an earlier
// session's order is still told apart by its front and session. Only the indexes by the bare
// reference belong to one broker session (forgetSessionReferences).

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
    // The front and session an order report of that trading day names for the client order id
    // (inserted or overwritten); cancels route by it.
    void recordOrderRoute(const std::string& clientOrderId, int frontId, int sessionId,
                          const std::string& tradingDay = std::string());
    // The order return's exchange-assigned id (ignored when the trimmed id is empty).
    void recordOrderSysId(const std::string& exchangeId, const std::string& orderSysId,
                          const std::string& clientOrderId,
                          const std::string& tradingDay = std::string());
    // A sent exercise order of that front and session, when its reference is non-empty.
    void recordExecOrder(const std::string& clientExecOrderId, const std::string& execOrderRef,
                         int frontId, int sessionId);
    // A refused or reset exercise order: each entry only while it maps to this one.
    void forgetExecOrder(const std::string& clientExecOrderId, const std::string& execOrderRef,
                         int frontId, int sessionId);
    // The front and session an exercise-order report names for its bare reference (this broker
    // session's reports; forgotten with the session). A report of one this process did not send
    // is shown under its reference as its id, and that id keeps the report's route.
    void recordExecOrderRoute(const std::string& execOrderRef, int frontId, int sessionId);
    // The end of a broker session: the indexes by bare reference go, the rest stays.
    void forgetSessionReferences();
    // A new trading day: the client order ids last named on a day before `tradingDay` go with
    // every map entry naming them, except those in `keep` (orders still working or waiting for
    // a fill's trade), and those no return named yet (a send whose first return may still come
    // on the new day), which go at the next call's day instead. Ids never named with a day stay.
    // Returns how many ids went.
    std::size_t forgetOrdersBefore(const std::string& tradingDay,
                                   const std::unordered_set<std::string>& keep);
    void clear();
    // Exchanges every map with `other` (another account's day, parked or taken back).
    void swapContents(OrderIdentityMaps& other);

    // The client order id of the route, or the order reference itself when both ids are 0
    // or the route is unknown.
    std::string clientOrderIdForRoute(const std::string& orderRef, int frontId, int sessionId,
                                      const std::string& tradingDay) const;
    // The client order id this front and session sent under the reference on another trading
    // day, "" unless exactly one day names it; the route is then also kept under `tradingDay`,
    // so that later reports of that day (a re-login's answer too) find it. Only for the live
    // session's own reports: its references are unique across the day move it spans.
    std::string adoptSessionRouteOnDay(const std::string& orderRef, int frontId, int sessionId,
                                       const std::string& tradingDay);
    // "" for an empty trimmed system id (without the lock) or an unknown one.
    std::string clientOrderIdForSysId(const std::string& exchangeId,
                                      const std::string& orderSysId) const;
    // The broker's own bytes of a system id a client names in the form its messages carry
    // (each byte that is not UTF-8 as U+FFFD); any other id as given.
    std::string brokerOrderSysId(const std::string& exchangeId,
                                 const std::string& orderSysId) const;
    std::string clientOrderIdForOrderRef(const std::string& orderRef) const;  // "" when absent
    // The client order id of a trade's order: by its exchange number, else the order this
    // broker session sent under the trade's reference while that order has no exchange number
    // yet (one that has another is an earlier session's order of the same reference); "" when
    // neither names one.
    std::string clientOrderIdForTrade(const std::string& exchangeId,
                                      const std::string& orderSysId,
                                      const std::string& orderRef) const;
    std::string orderRefForClientOrderId(const std::string& clientOrderId) const;
    bool routeForClientOrderId(const std::string& clientOrderId, OrderRoute* out) const;
    // The client exec order id sent under that reference by that front and session, or the
    // reference itself when absent.
    std::string clientExecOrderIdForRoute(const std::string& execOrderRef, int frontId,
                                          int sessionId) const;
    std::string execOrderRefForClientId(const std::string& clientExecOrderId) const;
    // The reference and the front and session a client exec order id was sent with.
    bool execOrderForClientId(const std::string& clientExecOrderId, std::string* execOrderRef,
                              OrderRoute* route) const;
    bool routeForExecOrderRef(const std::string& execOrderRef, OrderRoute* out) const;
    // The routes of the exercise orders shown under this id as their bare reference (none when
    // the id names none).
    std::vector<OrderRoute> execOrderRoutesShownAs(const std::string& clientExecOrderId) const;
    // Client order ids held (diagnostics and tests): one entry per id, kept while anything names it.
    std::size_t clientEntryCount() const;

  private:
    // What is known of one client order id. The entry lives while a map names it or it holds
    // a reference or a route; nodes of the map never move, so the others keep its key's address.
    struct ClientEntry {
        std::string order_ref;
        OrderRoute route;
        bool has_ref = false;
        bool has_route = false;
        bool numbered = false;  // an order return gave it an exchange number
        std::uint32_t named = 0;  // entries of routeToClient_, orderRefToClient_, sysIdToClient_
        std::string day;  // the latest trimmed trading day that named it; "" when none did
        bool reported = false;  // an order return named it
    };
    using ClientName = const std::string*;  // the key of a clients_ node
    // Trading day (an index into days_), front, session and trimmed reference.
    struct RouteKey {
        std::uint32_t day = 0;
        std::int32_t front_id = 0;
        std::int32_t session_id = 0;
        std::string order_ref;
        bool operator==(const RouteKey& o) const {
            return day == o.day && front_id == o.front_id && session_id == o.session_id &&
                   order_ref == o.order_ref;
        }
    };
    struct RouteKeyHash {
        std::size_t operator()(const RouteKey& key) const;
    };
    using NameMap = std::unordered_map<std::string, ClientName>;

    // All under the mutex.
    std::unordered_map<std::string, ClientEntry>::iterator entryLocked(const std::string& id);
    // Points the slot at the id's entry, letting go of the one it named before.
    void nameLocked(ClientName& slot, const std::string& clientOrderId);
    void releaseLocked(ClientName name);
    void dropIfUnusedLocked(std::unordered_map<std::string, ClientEntry>::iterator it);
    static void noteDay(ClientEntry& entry, const std::string& trimmedDay);
    // The index of a trimmed trading day: added when absent, or kNoDay when never stored.
    std::uint32_t addDayLocked(const std::string& trimmedDay);
    std::uint32_t findDayLocked(const std::string& trimmedDay) const;
    static constexpr std::uint32_t kNoDay = 0xffffffffu;
    static std::string nameOr(const NameMap& map, const std::string& key,
                              const std::string& fallback);

    mutable std::mutex mutex_;  // the order-map mutex
    std::unordered_map<std::string, ClientEntry> clients_;
    // The trimmed trading days of routeToClient_: one, two across a day change (a day no route
    // key uses any more goes at forgetOrdersBefore).
    std::vector<std::string> days_;
    std::string forgotBefore_;  // the latest day forgetOrdersBefore was called with
    std::unordered_map<RouteKey, ClientName, RouteKeyHash> routeToClient_;
    NameMap sysIdToClient_;     // exchange "|" trimmed system id
    // exchange "|" trimmed system id as the client sees it -> the broker's bytes, for the ids
    // that are not UTF-8.
    std::unordered_map<std::string, std::string> brokerSysIds_;
    NameMap orderRefToClient_;  // by bare reference, one session
    struct SentExecOrder {
        std::string ref;
        OrderRoute route;
    };
    std::unordered_map<std::string, std::string> execRouteToClient_;  // front|session|ref
    std::unordered_map<std::string, SentExecOrder> clientToExec_;
    std::unordered_map<std::string, OrderRoute> execRoute_;  // by bare reference, one session
    // Exercise orders shown under their bare reference, by it; one session's reports.
    std::unordered_map<std::string, std::vector<OrderRoute>> execShownAsRef_;
};

}  // namespace gateway_detail
