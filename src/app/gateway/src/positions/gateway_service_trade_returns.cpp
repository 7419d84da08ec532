// Trade returns: rows of a trade query are held until their last row; a live trade is parked
// at the position cut-off or given its close split, attributed to its order's activity, counted
// in the close reservation ledger and the lock intents, and published as "trade.update".
// Runs on the trader callback thread (and again for every trade the cut-off parked).

#include <memory>
#include <optional>
#include <utility>

#include "money/commission_state.h"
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

// The code of a live trade that no single order activity explains.
const char* unattributedTradeCode(close_freeze::TradeApplyResult result) {
    return result == close_freeze::TradeApplyResult::IDENTITY_CONFLICT
               ? "LIVE_TRADE_ACTIVITY_IDENTITY_CONFLICT"
               : "LIVE_TRADE_ACTIVITY_NO_MATCH";
}

bool attributed(close_freeze::TradeApplyResult result) {
    return result == close_freeze::TradeApplyResult::APPLIED ||
           result == close_freeze::TradeApplyResult::DUPLICATE;
}

}  // namespace

void GatewayService::handleTradeRtn(const pt::TradeUpdate& trade) {
    if (trade.from_query) {
        handleQueryTradeRow(trade);
        return;
    }
    if (holdTradeAtLogin(trade)) return;
    applyLiveTrade(trade, nullptr);
}

void GatewayService::applyLiveTrade(const pt::TradeUpdate& trade, const CloseSplit* presetSplit,
                                    const gateway_detail::PositionTotals* positionAfter) {
    // A trade of an ended day takes its split from that day's lots, whatever book a replay
    // worked one out on.
    const bool endedDay = isTradeOfEndedDay(trade);
    if (endedDay) presetSplit = nullptr;
    const bool invalid = trade.instrument_id.empty() || trade.volume < 1;
    const std::string tradingDay = trade.trading_day.empty() ? getTradingDay() : trade.trading_day;
    std::string dedupKey;
    bool stableIdentity = false;
    if (!invalid && !gateway_detail::trimString(tradingDay).empty() &&
        !gateway_detail::trimString(trade.exchange_id).empty() &&
        !gateway_detail::trimString(trade.trade_id).empty()) {
        dedupKey = makeTradeDedupKey(trade);
        // A trade of an ended day waits for no position answer: none of the new day's
        // answers can tell its split.
        if (!presetSplit && !endedDay) {
            if (parkTradeAtPositionCutoff(trade, dedupKey)) {
                // Published at once; its full treatment comes when the cut-off replays it.
                CloseSplit pending;
                pending.inferred_offset = "PENDING_POSITION_CUTOFF";
                emitTradeUpdate(trade, pending, trade.is_last, false, "", 0);
                return;
            }
            // Only a trade applied to the live book is measured against the next snapshot;
            // a parked one keeps the split of the book it arrived on.
            if (shouldTrackCloseSplitForPositionReconcile(trade)) {
                trackCloseSplitForPositionReconcile(trade);
            }
        }
        stableIdentity = true;
    }

    // An execution trade is its declaration's: it matches no order activity, reservation or
    // intent. Set (possibly empty) only for an execution trade.
    std::optional<std::optional<std::string>> execution;
    if (isExecutionTrade(trade)) execution = executionDeclarationId(trade);

    close_freeze::TradeAppliedUpdate applied;
    std::optional<close_freeze::CloseReservation> reservation;
    if (!invalid) {
        applied.site_id = currentSiteId();
        applied.account_id = currentLoginAccountId();
        if (stableIdentity) {
            applied.stable_trade_id = tradingDay + "|" + trade.exchange_id + "|" + trade.trade_id;
        }
        if (execution) {
            applied.client_order_id = execution->value_or("");
        } else {
            applied.client_order_id =
                orderSysIdToClientOrderId(trade.exchange_id, trade.order_sys_id);
            if (applied.client_order_id.empty()) applied.client_order_id = trade.order_ref;
        }
        applied.exchange_id = trade.exchange_id;
        applied.order_sys_id = trade.order_sys_id;
        applied.trading_day = tradingDay;
        applied.volume = trade.volume;
        applied.instrument_id = trade.instrument_id;
        applied.direction = trade.direction;
        applied.offset_flag = trade.offset;
        applied.hedge_flag = trade.hedge_flag;
        if (!execution) {
            reservation =
                orderEntry->closeReservations.findByClientOrderId(applied.client_order_id);
        }
    }

    // The books of this report change under its position's guard; no broker call inside.
    close_freeze::PositionKeyGuardRegistry::Guard guard;
    if (reservation) {
        guard = orderEntry->positionKeyGuards.lock(reservation->position_key);
    } else if (trade.offset != pt::Offset::OPEN && !trade.instrument_id.empty() &&
               !trade.exchange_id.empty()) {
        // A buy closes a short position, a sell a long one.
        guard = orderEntry->positionKeyGuards.lock(makeAvailabilityKey(
            trade.exchange_id, trade.instrument_id, trade.hedge_flag,
            trade.direction == pt::Direction::SELL ? close_freeze::PositionSide::LONG
                                                   : close_freeze::PositionSide::SHORT));
    }

    CloseSplit split;
    if (stableIdentity && presetSplit) {
        split = recordTradeSplitWithoutVolumes(trade, *presetSplit);
    } else if (invalid || stableIdentity) {
        split = inferCloseSplitAndApplyPosition(trade);
    } else {
        split.inferred_offset = "UNSTABLE_TRADE_IDENTITY";
    }
    if (invalid) {
        guard = close_freeze::PositionKeyGuardRegistry::Guard();
        emitTradeUpdate(trade, split, trade.is_last, false, "", 0);
        return;
    }

    const close_freeze::TradeApplyResult result =
        !execution ? orderActivityBook().markTradeAppliedDetailed(applied)
        : execution->has_value() ? close_freeze::TradeApplyResult::APPLIED
                                 : close_freeze::TradeApplyResult::NO_MATCH;
    LOG_INFO("[CloseFreezeTrace] live trade activity apply: client_order_id=" +
             applied.client_order_id + ", exchange=" + trade.exchange_id + ", order_sys_id=[" +
             trade.order_sys_id + "], stable_trade_id=" + applied.stable_trade_id +
             ", activity_result=" + close_freeze::toString(result));

    std::shared_ptr<gateway::types::TradeUpdateEvent> event;
    if (!attributed(result)) {
        const std::string code = unattributedTradeCode(result);
        startupReconciliationFailed.store(true, std::memory_order_release);
        markCloseFreezeMigrationRecovery(code);
        suspendConditionalOrderTriggering("成交无法唯一归属，等待三查询恢复");
        if (startupReconciliationPending.load(std::memory_order_acquire)) {
            failStartupReconciliation(code, currentSessionGen(), factTaskEpoch.load(), 0);
        } else {
            postControlTask([this] {
                beginSubmissionRecoveryQueries("RUNTIME_TRADE_ACTIVITY_MATCH_FAILED", false);
            });
        }
    } else if (execution) {
        LOG_INFO("Execution trade of declaration " + applied.client_order_id +
                 ": instrument=" + trade.instrument_id + ", trade_id=" + trade.trade_id);
        event = makeTradeUpdateEvent(trade, split, trade.is_last, false, "", 0);
    } else {
        const bool ledgerChanged = orderEntry->closeReservations.markTradeApplied(
            applied.client_order_id, applied.stable_trade_id, applied.volume);
        std::shared_ptr<close_freeze::IntentRegistry> intents;
        {
            std::lock_guard<std::mutex> lock(orderEntry->registryMutex);
            intents = orderEntry->intents;
        }
        if (intents) {
            const auto progress = intents->markLockTradeApplied(
                applied.client_order_id, applied.stable_trade_id, applied.volume);
            if (!progress.ok() && progress.status != close_freeze::IntentResultStatus::NOT_FOUND) {
                markCloseFreezeMigrationRecovery("LOCK_INTENT_TRADE_PROGRESS_FAILED");
                LOG_ERROR("Failed to persist lock intent trade progress: client_order_id=" +
                          applied.client_order_id + ", error=" + progress.message);
            }
        }
        if (ledgerChanged) {
            const auto after =
                orderEntry->closeReservations.findByClientOrderId(applied.client_order_id);
            if (after) {
                LOG_INFO("[CloseFreezeShadow] lifecycle=TRADE_APPLIED client_order_id=" +
                         applied.client_order_id + " reservation_id=" + after->reservation_id +
                         " trade_id=" + applied.stable_trade_id +
                         " state=" + close_freeze::toString(after->state) +
                         " remaining=" + std::to_string(after->remaining_volume) +
                         " applied_trade=" + std::to_string(after->applied_trade_volume));
            }
        }
        // One event for the AUTO book and the client, built once.
        event = makeTradeUpdateEvent(trade, split, trade.is_last, false, "", 0);
        routeAutoTradeUpdate(*event, applied.stable_trade_id);
    }

    guard = close_freeze::PositionKeyGuardRegistry::Guard();
    if (result == close_freeze::TradeApplyResult::APPLIED && !execution) {
        advanceCloseFreezeMigration();
        if (trade.offset != pt::Offset::OPEN) askPositionsWhenUnsure(trade);
    }
    // A return the flow delivers again (a resumed or replayed private flow) is recognised
    // above; the client already has its completed event.
    if (stableIdentity && !markLiveTradePublished(dedupKey)) {
        LOG_INFO("Live trade already published, not sent again: instrument=" +
                 trade.instrument_id + ", trade_id=" + trade.trade_id +
                 ", activity_result=" + close_freeze::toString(result));
        return;
    }
    if (!event) event = makeTradeUpdateEvent(trade, split, trade.is_last, false, "", 0);
    if (positionAfter) {
        event->long_position = positionAfter->long_volume;
        event->short_position = positionAfter->short_volume;
    }
    publishTradeUpdateEvent(std::move(event));
}

// A row of a trade query: kept while its query is the one in flight, handed on at its last.
void GatewayService::handleQueryTradeRow(const pt::TradeUpdate& row) {
    {
        auto& state = *tradeReturns;
        std::lock_guard<std::mutex> lock(state.bufferedQueryTradesMutex);
        if (row.request_id != state.bufferedQueryTradeGeneration) return;
        if (!row.instrument_id.empty()) state.bufferedQueryTrades.push_back(row);
    }
    if (!row.is_last) return;
    processBufferedQueryTrades(row.request_id);
    markTradingDayQueryComplete(FactQueryKind::Trades);
}

// A trade query was accepted: its rows are held from now on, an older query's are dropped.
void GatewayService::beginBufferedQueryTrades(std::uint64_t requestId) {
    noteQueryHook("beginBufferedQueryTrades", requestId);
    auto& state = *tradeReturns;
    std::lock_guard<std::mutex> lock(state.bufferedQueryTradesMutex);
    state.bufferedQueryTrades.clear();
    state.bufferedQueryTradeGeneration = requestId;
}

// A trade query was refused: nothing of it stays buffered.
void GatewayService::cancelBufferedQueryTrades(std::uint64_t requestId) {
    noteQueryHook("cancelBufferedQueryTrades", requestId);
    auto& state = *tradeReturns;
    std::lock_guard<std::mutex> lock(state.bufferedQueryTradesMutex);
    if (state.bufferedQueryTradeGeneration != requestId) return;
    state.bufferedQueryTrades.clear();
    state.bufferedQueryTradeGeneration = 0;
}

bool GatewayService::markLiveTradePublished(const std::string& dedupKey) {
    const std::string key = currentLoginAccountId() + "|" + dedupKey;
    auto& state = *tradeReturns;
    std::lock_guard<std::mutex> lock(state.publishedLiveTradesMutex);
    return state.publishedLiveTrades.insert(key).second;
}

// The release's reset: buffered and pending query trades, closes waiting for a snapshot, the
// cut-off and its parked trades, the login's held trades.
void GatewayService::clearTradeQueryBuffers() {
    auto& state = *tradeReturns;
    {
        std::lock_guard<std::mutex> lock(state.bufferedQueryTradesMutex);
        state.bufferedQueryTrades.clear();
        state.bufferedQueryTradeGeneration = 0;
    }
    {
        std::lock_guard<std::mutex> lock(state.pendingQueryTradesMutex);
        state.pendingQueryTrades.clear();
        state.pendingQueryTradeGeneration = 0;
    }
    clearPendingCloseTrades();
    std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
    state.positionCutoffActive = false;
    state.positionCutoffTradeKeys.clear();
    state.postCutoffTrades.clear();
    state.parkedBook.clear();
    state.parkedBaseTotals.clear();
    state.positionCutoffQueryId = 0;
    state.loginTradeHoldActive = false;
    state.loginHeldTrades.clear();
    state.loginAnsweredTrades.clear();
    state.loginAnsweredSplits.clear();
    state.loginQueryBook.clear();
    state.loginAnswerReceived = false;
    state.loginDeferredAnswer.clear();
    state.loginDeferredAnswerId = 0;
    state.loginAnswerDeferred = false;
}

void GatewayService::askPositionsWhenUnsure(const pt::TradeUpdate& trade) {
    const bool sided = trade.direction == pt::Direction::BUY || trade.direction == pt::Direction::SELL;
    if (!sided || trade.instrument_id.empty() || trade.exchange_id.empty()) return;
    bool unsure = false;
    {
        const gateway_detail::PositionBookState& b = *positionBook;
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        unsure = b.unsureCloseSplitKeys.count(makePositionBookKey(
                     trade.exchange_id, trade.instrument_id, trade.hedge_flag)) != 0;
    }
    if (!unsure) {
        // A buy closes a short position, a sell a long one.
        close_freeze::PositionAvailability availability;
        unsure = captureCloseFreezeAvailability(
                     makeAvailabilityKey(trade.exchange_id, trade.instrument_id, trade.hedge_flag,
                                         trade.direction == pt::Direction::SELL
                                             ? close_freeze::PositionSide::LONG
                                             : close_freeze::PositionSide::SHORT),
                     &availability) &&
                 availability.readiness == close_freeze::AvailabilityReadiness::FREEZE_UNCERTAIN;
    }
    if (!unsure) return;
    LOG_INFO("GatewayService: position unsure after a close's trade; asking for positions, "
             "instrument=" + trade.instrument_id + ", trade_id=" + trade.trade_id);
    scheduleCloseOrderPositionRefresh(false, false);
}
