// The position cut-off: while a position snapshot is on its way, live trades the book does not
// know yet are parked instead of applied, so the snapshot does not wipe them out; when the
// snapshot is in (or will never come) they are replayed in arrival order. Also the attribution
// of the last trade-query answer to order activities once the refreshed book is in.

#include <string>
#include <utility>
#include <vector>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_entry_state.h"
#include "orders/close_reservation_ledger.h"
#include "orders/order_activity_book.h"
#include "positions/position_book_state.h"
#include "common/text_trim.h"
#include "positions/trade_returns_state.h"

namespace pt = ports::trading;

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// ---- Arming: the position query's staging check --------------------------------------------

int GatewayService::beginPositionStagingForQuery(bool callerIsFactDispatcher, bool* started) {
    noteQueryHook(
        callerIsFactDispatcher ? "beginPositionStaging(dispatcher)" : "beginPositionStaging", 0);
    *started = false;
    auto& state = *tradeReturns;
    // The query trades waiting for this refresh count as known; their keys need the trading
    // day, which comes from the trader API, so they are built before any lock is taken.
    std::vector<std::string> waitingKeys;
    {
        std::vector<pt::TradeUpdate> waiting;
        {
            std::lock_guard<std::mutex> lock(state.pendingQueryTradesMutex);
            waiting = state.pendingQueryTrades;
        }
        for (const auto& trade : waiting) {
            auto key = makeTradeDedupKey(trade);
            if (!key.empty()) waitingKeys.push_back(std::move(key));
        }
    }
    std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
    if (state.positionCutoffActive && !callerIsFactDispatcher) return kQueryFactChannelBusy;
    {
        auto& book = *positionBook;
        std::lock_guard<std::mutex> bookLock(book.positionBookMutex);
        state.positionCutoffTradeKeys = book.appliedTradeKeys;
    }
    state.positionCutoffTradeKeys.insert(waitingKeys.begin(), waitingKeys.end());
    state.positionCutoffQueryId = 0;
    state.positionCutoffActive = true;
    *started = true;
    return 0;
}

// The query was accepted: the armed cut-off waits for this request id.
void GatewayService::notePositionStagingRequestId(std::uint64_t requestId) {
    noteQueryHook("notePositionStagingRequestId", requestId);
    auto& state = *tradeReturns;
    std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
    if (state.positionCutoffActive) state.positionCutoffQueryId = requestId;
}

// The query that armed the cut-off was not sent or refused: no snapshot will end it.
void GatewayService::endPositionStagingForQuery() {
    noteQueryHook("endPositionStaging", 0);
    disarmPositionCutoffAndReplay(CutoffRelease::Any, 0);
}

// ---- Parking and release ----------------------------------------------------------------------

bool GatewayService::parkTradeAtPositionCutoff(const pt::TradeUpdate& trade,
                                               const std::string& dedupKey) {
    auto& state = *tradeReturns;
    std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
    if (!state.positionCutoffActive || dedupKey.empty() ||
        state.positionCutoffTradeKeys.count(dedupKey) != 0) {
        return false;
    }
    state.postCutoffTrades.push_back(trade);
    return true;
}

void GatewayService::disarmPositionCutoffAndReplay(CutoffRelease which, std::uint64_t requestId) {
    std::vector<pt::TradeUpdate> parked;
    {
        auto& state = *tradeReturns;
        std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
        const std::uint64_t armed = state.positionCutoffQueryId;
        bool ends = which == CutoffRelease::Any;
        if (state.positionCutoffActive && which != CutoffRelease::Any) {
            ends = (armed != 0 && armed == requestId) ||
                   (which == CutoffRelease::ForQueryOrUnassigned && armed == 0);
        }
        if (!ends) return;
        state.positionCutoffActive = false;
        state.positionCutoffQueryId = 0;
        parked.swap(state.postCutoffTrades);
    }
    if (parked.empty()) return;
    LOG_INFO("Position cut-off released, replaying parked trades: count=" +
             std::to_string(parked.size()) + ", generation=" + std::to_string(requestId));
    // No lock held: the trade handler takes the book, the guards and the cut-off lock itself.
    for (const auto& trade : parked) handleTradeRtn(trade);
}

void GatewayService::drainPostCutoffTrades() {
    disarmPositionCutoffAndReplay(CutoffRelease::Any, 0);
}

// ---- Query-trade attribution ------------------------------------------------------------------

void GatewayService::applyPendingQueryTradesAfterPositionRefresh() {
    std::vector<pt::TradeUpdate> trades;
    std::uint64_t generation = 0;
    {
        auto& state = *tradeReturns;
        std::lock_guard<std::mutex> lock(state.pendingQueryTradesMutex);
        trades.swap(state.pendingQueryTrades);
        generation = state.pendingQueryTradeGeneration;
        state.pendingQueryTradeGeneration = 0;
    }
    const std::uint64_t factTrades = startupTradesQueryId.load(std::memory_order_acquire);
    const bool authoritative =
        startupReconciliationPending.load(std::memory_order_acquire) && factTrades != 0;
    if (authoritative && generation != 0 && generation != factTrades) {
        failStartupReconciliation("STALE_PENDING_QUERY_TRADES", currentSessionGen(),
                                  factTaskEpoch.load(), factTrades);
        return;
    }

    const std::string site = currentSiteId();
    const std::string account = currentLoginAccountId();
    const std::string today = trades.empty() ? std::string() : getTradingDay();
    std::shared_ptr<close_freeze::IntentRegistry> intents;
    if (!trades.empty()) {
        std::lock_guard<std::mutex> lock(orderEntry->registryMutex);
        intents = orderEntry->intents;
    }
    const std::string g = std::to_string(generation);
    bool unexplained = false;
    for (const auto& trade : trades) {
        if (trade.instrument_id.empty() || trade.volume < 1) continue;
        close_freeze::TradeAppliedUpdate applied;
        applied.site_id = site;
        applied.account_id = account;
        applied.trading_day = trade.trading_day.empty() ? today : trade.trading_day;
        applied.stable_trade_id =
            applied.trading_day + "|" + trade.exchange_id + "|" + trade.trade_id;
        applied.client_order_id = orderSysIdToClientOrderId(trade.exchange_id, trade.order_sys_id);
        applied.exchange_id = trade.exchange_id;
        applied.order_sys_id = trade.order_sys_id;
        applied.instrument_id = trade.instrument_id;
        applied.direction = trade.direction;
        applied.offset_flag = trade.offset;
        applied.hedge_flag = trade.hedge_flag;
        applied.volume = trade.volume;

        const bool stableTrade = !trade.exchange_id.empty() &&
                                 !gateway_detail::trimString(trade.trade_id).empty();
        const bool stableOrder = !trade.exchange_id.empty() &&
                                 !gateway_detail::trimString(trade.order_sys_id).empty() &&
                                 (trade.direction == pt::Direction::BUY ||
                                  trade.direction == pt::Direction::SELL) &&
                                 trade.hedge_flag != pt::HedgeFlag::UNKNOWN;
        if (!stableTrade || !stableOrder) {
            LOG_WARN("[CloseFreezeTrace] query trade skipped: generation=" + g +
                     ", instrument=" + trade.instrument_id + ", exchange=" + trade.exchange_id +
                     ", order_sys_id=[" + trade.order_sys_id + "], order_ref=[" +
                     trade.order_ref + "], trade_day=" + applied.trading_day + ", trade_id=[" +
                     trade.trade_id + "], close_trade=" +
                     boolText(trade.offset != pt::Offset::OPEN) +
                     ", stable_trade_identity=" + boolText(stableTrade) +
                     ", stable_order_identity=" + boolText(stableOrder));
            unexplained = true;
            continue;
        }

        const auto result = orderActivityBook().markTradeAppliedDetailed(applied);
        const bool explained = result == close_freeze::TradeApplyResult::APPLIED ||
                               result == close_freeze::TradeApplyResult::DUPLICATE;
        if (!explained) unexplained = true;
        const bool offered = explained && !applied.client_order_id.empty();
        const bool ledgerApplied =
            offered && orderEntry->closeReservations.markTradeApplied(
                           applied.client_order_id, applied.stable_trade_id, applied.volume);
        LOG_INFO("[CloseFreezeTrace] query trade apply: generation=" + g +
                 ", instrument=" + trade.instrument_id + ", exchange=" + trade.exchange_id +
                 ", order_sys_id=[" + trade.order_sys_id + "], order_ref=[" + trade.order_ref +
                 "], client_order_id=" + applied.client_order_id +
                 ", trade_day=" + applied.trading_day + ", trade_id=[" + trade.trade_id +
                 "], offset=" + std::to_string(static_cast<int>(trade.offset)) +
                 ", volume=" + std::to_string(trade.volume) +
                 ", activity_result=" + close_freeze::toString(result) +
                 ", ledger_applied=" + boolText(ledgerApplied));
        if (offered && intents) {
            const auto progress = intents->markLockTradeApplied(
                applied.client_order_id, applied.stable_trade_id, applied.volume);
            if (!progress.ok() &&
                progress.status != close_freeze::IntentResultStatus::NOT_FOUND &&
                progress.status != close_freeze::IntentResultStatus::SESSION_RESETTING) {
                markCloseFreezeMigrationRecovery("LOCK_INTENT_TRADE_PROGRESS_FAILED");
            }
        }
    }

    if (!unexplained) return;
    if (authoritative) {
        failStartupReconciliation("UNEXPLAINED_QUERY_TRADE_IDENTITY", currentSessionGen(),
                                  factTaskEpoch.load(), factTrades);
    } else {
        LOG_WARN("Ignoring query trade without a unique stable activity outside authoritative "
                 "reconciliation");
    }
}
