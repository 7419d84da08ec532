#pragma once

// The trading-day switch in flight: which of its re-queries (orders, trades, positions and the
// settlement confirmation of the new day) have answered; and the orders the client was last
// shown as working, so that a switch can end those of the day that ended. The
// conditional-order day to carry from and the blocked flag live with the conditional orders
// (conditional_order_state.h).
//
// The working orders outlive a session: whatever the route into a new day (a live move, a drop
// across it, a logout and a later login), the first order answer on the new day of their site
// and account ends them; another account's login in between leaves them.
//
// The flags hand the switch over between the timer thread (start) and the broker callback
// thread of the last answer (completion); queriesRunning is claimed with an exchange so exactly
// one completion runs. The known trading day itself is the service's TradingDayCache
// (site_session_state.h).
//
// Locks: workingOrdersMutex is a leaf, held for the map work only; no report is applied under
// it. The unheard endings' own mutex is a leaf as well, never taken with it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bootstrap/unheard_order_endings.h"
#include "ports/trading/records.h"

namespace gateway_detail {

// The answer bit of the switch's settlement-confirmation query, beside the FactQueryKind bits
// (1, 2, 4) of its order, trade and position queries; the switch completes at all four.
constexpr int kTradingDaySettlementAnswer = 8;
constexpr int kTradingDayAllAnswers = 1 | 2 | 4 | kTradingDaySettlementAnswer;

// An order as the client last saw it while it works.
struct WorkingOrder {
    ports::trading::OrderUpdate report;
    std::string tradingDay;      // the order's day, as its event carried it
    std::string site;            // the site and account it was shown under: only their
    std::string account;         // next login tells the client of its end
    std::string clientOrderId;   // the id it was shown under (a later day's maps may lack it)
    std::uint64_t listedBy = 0;  // the order query whose row last showed it; 0: none
    std::uint64_t heardIn = 0;   // the login epoch of the report kept above
    // Accepted, but no return of the order heard yet: the report above is the gateway's own.
    bool unheard = false;
};

struct TradingDaySwitchState {
    // The re-queries were sent and their answers are awaited.
    std::atomic<bool> queriesRunning{false};
    // Answer bits of the re-queries whose last row has arrived.
    std::atomic<int> queryMask{0};
    // The request id of the switch's settlement-confirmation query; 0 when none is out.
    std::atomic<std::uint64_t> settlementQueryId{0};
    // The order, trade and position answers are a new reconciliation's (a failed one held
    // the order channel); if it fails too, the minute check starts the switch over.
    std::atomic<bool> viaReconciliation{false};

    // A login (the client's, or the API's own after a drop) waits for its order answer, which
    // ends the earlier days' working orders it does not list, as a switch's answer does.
    std::atomic<bool> loginAnswerAwaited{false};
    // Counts the trader's logins (the client's, and the API's own after a drop, counted at the
    // drop): what two reports of one epoch show, the gateway heard without a gap between them.
    std::atomic<std::uint64_t> loginEpoch{0};

    // ---- Working orders by route key (trading day, front, session, reference) ----
    // Kept across sessions of the process: a later login on a new day still ends them.
    std::mutex workingOrdersMutex;
    std::unordered_map<std::string, WorkingOrder> workingOrders;
    // Orders the gateway ended with their day, by route key, with their day: a return of theirs
    // that comes later is stale. Those of an earlier ending go when a later day's orders end.
    std::unordered_map<std::string, std::string> endedWithDay;
    // Those of them whose ending claimed no outcome: a late return may still tell it.
    UnheardOrderEndings unheardEndings;
};

}  // namespace gateway_detail
