#pragma once

// State of the trade returns: the rows of a trade query held until its last row, the query
// trades waiting for the next position refresh, the position cut-off that parks live trades
// while a position snapshot is on its way, the live trades held at a login until the book is
// built, and the trades already published as completed live trades.
//
// Lock order: positionCutoffMutex before positionBookMutex and pendingQueryTradesMutex (the
// arming copies their keys under it, parking and holding read the book under it);
// bufferedQueryTradesMutex and pendingQueryTradesMutex are never nested with each other;
// publishedLiveTradesMutex is a leaf. No broker call, event push or trade handling runs under
// any of them: parked and held trades are taken out and replayed after the lock is released.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "ports/trading/records.h"
#include "positions/cutoff_replay.h"
#include "positions/position_book_state.h"

// A non-SHFE close kept until the next position snapshot shows what it really closed, with the
// live book entry of its key just before it was applied (volumes and today-open pools used).
struct GatewayService::PendingCloseTrade {
    ports::trading::TradeUpdate trade;
    GatewayService::PositionDetail book_before;
    std::string dedup_key;
    // The position snapshots swapped in when it was tracked: a close tracked on the current
    // snapshot came after it and waits for the next one, as any live close does.
    std::uint64_t snapshot_epoch = 0;
};

namespace gateway_detail {

// A live trade parked at the position cut-off, with the split it gets from the book as it was
// when it arrived: the snapshot that ends the cut-off may already hold it, so the split cannot
// be taken from the book after the swap.
struct ParkedTrade {
    ports::trading::TradeUpdate trade;
    GatewayService::CloseSplit split;
};

// A SHFE or INE close names its bucket: when the book is short of it, the offset still fixes
// the split (and so the commission class); the close profit is then not known.
void completeExplicitCloseClass(const ports::trading::TradeUpdate& trade,
                                GatewayService::CloseSplit& split);

struct TradeReturnsState;
// The broker's day moved to `day`: the closes of earlier days stop waiting for a position
// snapshot, since none taken from now on can tell what they took (their today's lots are
// yesterday's in it). Their splits stand as told. Returns how many went.
std::size_t forgetPendingCloseTradesBefore(TradeReturnsState& state, const std::string& day);

struct TradeReturnsState {
    // ---- Position cut-off (positionCutoffMutex) ----
    std::mutex positionCutoffMutex;
    bool positionCutoffActive = false;
    // The de-duplication keys already in the book (or waiting for it) when the cut-off was
    // armed; a live trade with one of them is not parked.
    std::set<std::string> positionCutoffTradeKeys;
    // Live trades that arrived while armed, in arrival order.
    std::vector<ParkedTrade> postCutoffTrades;
    // The book entries the parked trades were split on: the live entry when its key first
    // parked, then moved by each parked trade of that key.
    PositionBook parkedBook;
    // Each parked key's live totals when its first trade parked: where the snapshot is placed
    // among the parked trades.
    std::map<std::string, PositionTotals> parkedBaseTotals;
    // The position query the cut-off waits for; 0 until its request id is known.
    std::uint64_t positionCutoffQueryId = 0;
    // When it was armed, or its query left; its answer is overdue kPositionCutoffDeadline on.
    std::chrono::steady_clock::time_point positionCutoffArmedAt;
    static constexpr std::chrono::seconds kPositionCutoffDeadline{15};

    // ---- Live trades at a login, before the first snapshot (positionCutoffMutex) ----
    bool loginTradeHoldActive = false;
    // The day's trades the private flow replays at a login, and fills until the book is
    // built, in arrival order; released after the login's position snapshot.
    std::vector<ports::trading::TradeUpdate> loginHeldTrades;
    // The trade answer received while the book was not built yet: its trades by
    // de-duplication key with their split from the query book, and the query book after them.
    std::map<std::string, ports::trading::TradeUpdate> loginAnsweredTrades;
    std::map<std::string, GatewayService::CloseSplit> loginAnsweredSplits;
    PositionBook loginQueryBook;
    bool loginAnswerReceived = false;
    // What a release of the hold takes out of it.
    struct LoginHoldTaken {
        std::vector<ports::trading::TradeUpdate> held;
        std::map<std::string, ports::trading::TradeUpdate> answered;
        std::map<std::string, GatewayService::CloseSplit> answeredSplits;
        PositionBook queryBook;
    };
    // Ends the hold and takes its trades and query book out (positionCutoffMutex held).
    LoginHoldTaken takeLoginHoldLocked() {
        LoginHoldTaken taken;
        loginTradeHoldActive = false;
        taken.held.swap(loginHeldTrades);
        taken.answered.swap(loginAnsweredTrades);
        taken.answeredSplits.swap(loginAnsweredSplits);
        taken.queryBook.swap(loginQueryBook);
        loginAnswerReceived = false;
        return taken;
    }
    // The sorted trade answer kept back until the login's position answer, with its request id.
    std::vector<ports::trading::TradeUpdate> loginDeferredAnswer;
    std::uint64_t loginDeferredAnswerId = 0;
    bool loginAnswerDeferred = false;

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

    // ---- Completed live trades published in this process (publishedLiveTradesMutex) ----
    // By account and trade de-duplication key; a trade here is not published as "realtime"
    // again (a replayed return, a login's replay of the day). Kept across sessions.
    std::mutex publishedLiveTradesMutex;
    std::set<std::string> publishedLiveTrades;
};

}  // namespace gateway_detail
