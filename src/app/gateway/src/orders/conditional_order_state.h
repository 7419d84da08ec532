#pragma once

// The gateway's conditional orders: the one engine, the file it writes (one per site, account
// and trading day), and the triggering recovery's bookkeeping beside the recovery marks the
// service header keeps.
//
// Lock order: orderMutex, then (inside each call) the engine's own mutex, then the service's
// directHandlerMutex in the order handler. orderMutex serialises the client operations and every
// step that switches the engine's file or the two day texts; writesBlocked is changed only under
// it and read without it for a quick refusal. The recovery fields are guarded by the service's
// conditionalRecoveryMutex, a leaf never held while the engine is called or a query is sent.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "conditional_orders/ConditionalOrderEngine.h"
#include "orders/conditional_order_storage_health.h"
#include "gateway/types_requests.h"
#include "orders/fired_stops.h"

namespace gateway_detail {

struct ConditionalOrderState {
    ConditionalOrderEngine engine;
    // The fired stops whose real order may still work; the engine's order handler notes each
    // change (fired_stops.h).
    FiredStops firedStops;

    std::mutex orderMutex;
    std::string persistenceTradingDay;  // the day whose file the engine writes; "" until prepared
    std::string previousTradingDay;     // the day a running trading-day change carries from
    // Set while the engine's file is switched; left set when a switch or a boundary save failed.
    std::atomic<bool> writesBlocked{false};
    // Why the session ends, as the stops it stops will say; "" is a lost trader connection.
    // Set by the one who ends the session, taken (and emptied) by the session's release.
    std::string sessionEndText;
    // Whether the files can be read and saved; its own lock, a leaf.
    ConditionalOrderStorageHealth storage;

    // ---- Triggering recovery (the service's conditionalRecoveryMutex) ----
    std::int64_t recoveryDeadlineNs = 0;  // steady clock; 0 = not started
    // A deadline passed since the latest suspension: the stops say their answer is overdue.
    bool recoveryOverdue = false;
    // Grows at every suspension: a position picture counts only when its query was sent after
    // the latest one.
    std::uint64_t suspensionEpoch = 1;
    // Position queries sent since the latest suspension, by request id, with that epoch.
    std::map<std::uint64_t, std::uint64_t> positionQueryEpochs;
    // The epoch of the query behind the snapshot-ready mark; 0 when it predates a suspension.
    std::uint64_t snapshotEpoch = 0;
};

// The send handler's two pure steps: the engine's validation text of the first field outside
// the sets a create accepts (side, volume, offset, hedge flag, time in force), or null; and the
// real order of a valid triggered order at that price.
const char* invalidConditionalSendField(const ConditionalOrderEngine::Order& order);
gateway::types::NewOrderRequest conditionalRealOrder(const ConditionalOrderEngine::Order& order,
                                                     double price);

// Exactly 8 ASCII digits.
bool isValidTradingDay(const std::string& day);

}  // namespace gateway_detail
