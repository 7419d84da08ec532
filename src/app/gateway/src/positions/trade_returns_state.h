#pragma once

// State of the trade returns: the rows of a trade query held until its last row, the query
// trades waiting for the next position refresh, and the position cut-off that parks live
// trades while a position snapshot is on its way.
//
// Lock order: positionCutoffMutex before positionBookMutex and pendingQueryTradesMutex (the
// arming copies their keys under it); bufferedQueryTradesMutex and pendingQueryTradesMutex are
// never nested with each other. No broker call, event push or trade handling runs under any of
// them: parked trades are taken out and replayed after the lock is released.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "ports/trading/records.h"
#include "positions/position_book_state.h"

// A non-SHFE close kept until the next position snapshot shows what it really closed, with the
// live book entry of its key just before it was applied (volumes and today-open pools used).
struct GatewayService::PendingCloseTrade {
    ports::trading::TradeUpdate trade;
    GatewayService::PositionDetail book_before;
    std::string dedup_key;
};

namespace gateway_detail {

struct TradeReturnsState {
    // ---- Position cut-off (positionCutoffMutex) ----
    std::mutex positionCutoffMutex;
    bool positionCutoffActive = false;
    // The de-duplication keys already in the book (or waiting for it) when the cut-off was
    // armed; a live trade with one of them is not parked.
    std::set<std::string> positionCutoffTradeKeys;
    // Live trades that arrived while armed, in arrival order.
    std::vector<ports::trading::TradeUpdate> postCutoffTrades;
    // The position query the cut-off waits for; 0 until its request id is known.
    std::uint64_t positionCutoffQueryId = 0;

    // ---- Rows of the trade query in flight (bufferedQueryTradesMutex) ----
    std::mutex bufferedQueryTradesMutex;
    std::uint64_t bufferedQueryTradeGeneration = 0;  // its request id; 0 for none
    std::vector<ports::trading::TradeUpdate> bufferedQueryTrades;

    // ---- The last trade-query answer, waiting for the next position refresh
    // (pendingQueryTradesMutex) ----
    std::mutex pendingQueryTradesMutex;
    std::uint64_t pendingQueryTradeGeneration = 0;
    std::vector<ports::trading::TradeUpdate> pendingQueryTrades;

    // ---- Closes waiting for the next position snapshot (pendingCloseTradesMutex) ----
    // Taken after positionBookMutex by the snapshot swap; never with the mutexes above.
    std::mutex pendingCloseTradesMutex;
    // Book key -> closes in tracking order.
    std::map<std::string, std::vector<GatewayService::PendingCloseTrade>> pendingCloseTrades;
};

}  // namespace gateway_detail
