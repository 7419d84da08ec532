// The position cut-off: while a position snapshot is on its way, live trades the book does not
// know yet are parked instead of applied, so the snapshot does not wipe them out; when the
// snapshot is in (or will never come) they are replayed in arrival order. Also the attribution
// of the last trade-query answer to order activities once the refreshed book is in.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gateway/gateway_service.h"
#include "orders/exec_order_state.h"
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

gateway_detail::PositionTotals totalsOf(const GatewayService::PositionDetail& entry) {
    return {entry.long_today + entry.long_yesterday, entry.short_today + entry.short_yesterday};
}

}  // namespace

// ---- Arming: the position query's staging check --------------------------------------------

std::vector<std::string> GatewayService::waitingQueryTradeKeys() {
    // The keys need the trading day, which comes from the trader API, so they are built
    // before any lock of the cut-off is taken.
    std::vector<pt::TradeUpdate> waiting;
    {
        auto& state = *tradeReturns;
        std::lock_guard<std::mutex> lock(state.pendingQueryTradesMutex);
        waiting = state.pendingQueryTrades;
    }
    std::vector<std::string> keys;
    for (const auto& trade : waiting) {
        auto key = makeTradeDedupKey(trade);
        if (!key.empty()) keys.push_back(std::move(key));
    }
    return keys;
}

int GatewayService::beginPositionStagingForQuery(bool callerIsFactDispatcher, bool* started) {
    noteQueryHook(
        callerIsFactDispatcher ? "beginPositionStaging(dispatcher)" : "beginPositionStaging", 0);
    *started = false;
    auto& state = *tradeReturns;
    // The query trades waiting for this refresh count as known.
    const std::vector<std::string> waitingKeys = waitingQueryTradeKeys();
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
    state.positionCutoffArmedAt = std::chrono::steady_clock::now();
    *started = true;
    return 0;
}

// The query leaves now: the armed cut-off waits for this request id; unarmed, it is armed.
// A newer query takes an armed cut-off over, since starting its refresh discards the older one.
void GatewayService::notePositionStagingRequestId(std::uint64_t requestId,
                                                  const std::vector<std::string>& waitingKeys) {
    noteQueryHook("notePositionStagingRequestId", requestId);
    auto& state = *tradeReturns;
    std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
    {
        auto& book = *positionBook;
        std::lock_guard<std::mutex> bookLock(book.positionBookMutex);
        if (state.positionCutoffActive) {
            state.positionCutoffTradeKeys.insert(book.appliedTradeKeys.begin(),
                                                 book.appliedTradeKeys.end());
        } else {
            state.positionCutoffTradeKeys = book.appliedTradeKeys;
        }
    }
    state.positionCutoffTradeKeys.insert(waitingKeys.begin(), waitingKeys.end());
    state.positionCutoffQueryId = requestId;
    state.positionCutoffActive = true;
    state.positionCutoffArmedAt = std::chrono::steady_clock::now();
}

// The answer never came (dropped, lost with the connection): the cut-off must not freeze the
// fills for good. Ends on the control thread through the refusal's path.
void GatewayService::expireOverduePositionCutoff() {
    std::uint64_t queryId = 0;
    {
        auto& state = *tradeReturns;
        std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
        if (!state.positionCutoffActive ||
            std::chrono::steady_clock::now() - state.positionCutoffArmedAt <
                gateway_detail::TradeReturnsState::kPositionCutoffDeadline) {
            return;
        }
        // Not again before the control thread has ended it.
        state.positionCutoffArmedAt = std::chrono::steady_clock::now();
        queryId = state.positionCutoffQueryId;
    }
    LOG_WARN("Position cut-off deadline passed without the position answer; ending it as "
             "refused: generation=" + std::to_string(queryId));
    postControlTask([this, queryId] {
        // A query still waiting for its turn has nothing to end but the cut-off.
        if (queryId == 0) {
            disarmPositionCutoffAndReplay(CutoffRelease::ForQueryOrUnassigned, 0);
        } else {
            endUnansweredQuery("QryInvestorPosition", queryId);
        }
    });
}

// The query that armed the cut-off was not sent or refused: no snapshot will end it.
void GatewayService::endPositionStagingForQuery() {
    noteQueryHook("endPositionStaging", 0);
    disarmPositionCutoffAndReplay(CutoffRelease::Any, 0);
}

void GatewayService::endPositionStagingForQuery(std::uint64_t requestId) {
    noteQueryHook("endPositionStaging", requestId);
    disarmPositionCutoffAndReplay(CutoffRelease::ForQueryOrUnassigned, requestId);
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
    gateway_detail::ParkedTrade parked;
    parked.trade = trade;
    {
        // The split of the book as the trade found it: the live entry before the swap, moved
        // by the trades parked before it on that key.
        const auto& b = *positionBook;
        std::lock_guard<std::mutex> bookLock(b.positionBookMutex);
        const std::string key =
            makePositionBookKey(trade.exchange_id, trade.instrument_id, trade.hedge_flag);
        if (state.parkedBook.count(key) == 0) {
            const auto live = b.localPositionBook.find(key);
            state.parkedBook[key] =
                live != b.localPositionBook.end() ? live->second : PositionDetail();
            state.parkedBaseTotals[key] = totalsOf(state.parkedBook[key]);
        }
        parked.split = inferCloseSplitWithBook(trade, state.parkedBook,
                                               b.positionBookInitialized, "cutoff", true);
    }
    gateway_detail::completeExplicitCloseClass(trade, parked.split);
    state.postCutoffTrades.push_back(std::move(parked));
    return true;
}

namespace {

// Takes the cut-off's parked trades out when the release matches (any query, or that one, or
// also one without its request id yet); false when it does not.
bool takeParked(gateway_detail::TradeReturnsState& state, bool any, bool orUnassigned,
                std::uint64_t requestId, std::vector<gateway_detail::ParkedTrade>& parked,
                std::map<std::string, gateway_detail::PositionTotals>* bases = nullptr) {
    std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
    const std::uint64_t armed = state.positionCutoffQueryId;
    bool ends = any;
    if (state.positionCutoffActive && !any) {
        ends = (armed != 0 && armed == requestId) || (orUnassigned && armed == 0);
    }
    if (!ends) return false;
    state.positionCutoffActive = false;
    state.positionCutoffQueryId = 0;
    parked.swap(state.postCutoffTrades);
    state.parkedBook.clear();
    if (bases) bases->swap(state.parkedBaseTotals);
    state.parkedBaseTotals.clear();
    return true;
}

}  // namespace

void GatewayService::disarmPositionCutoffAndReplay(CutoffRelease which, std::uint64_t requestId) {
    std::vector<gateway_detail::ParkedTrade> parked;
    if (!takeParked(*tradeReturns, which == CutoffRelease::Any,
                    which == CutoffRelease::ForQueryOrUnassigned, requestId, parked)) {
        return;
    }
    // A login's trade answer waiting for this position answer goes out with the split it can
    // give without it.
    publishDeferredLoginTradeAnswer();
    if (parked.empty()) return;
    LOG_INFO("Position cut-off released, replaying parked trades: count=" +
             std::to_string(parked.size()) + ", generation=" + std::to_string(requestId));
    // No snapshot replaced the book: the trades are applied to it as they come. No lock held:
    // the trade handler takes the book, the guards and the cut-off lock itself.
    for (const auto& p : parked) handleTradeRtn(p.trade);
}

// The snapshot holds the parked trades the broker made before it computed it: those move no
// volume; the later ones are applied. Where that cannot be told, none moves volume and the
// key's figure waits for its position details.
std::size_t GatewayService::drainPostCutoffTrades() {
    std::vector<gateway_detail::ParkedTrade> parked;
    std::map<std::string, gateway_detail::PositionTotals> bases;
    if (!takeParked(*tradeReturns, true, false, 0, parked, &bases) || parked.empty()) return 0;
    std::vector<pt::TradeUpdate> trades;
    std::vector<std::string> keys;
    std::map<std::string, gateway_detail::PositionTotals> snapshot;
    {
        const auto& b = *positionBook;
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        for (const auto& p : parked) {
            trades.push_back(p.trade);
            keys.push_back(makePositionBookKey(p.trade.exchange_id, p.trade.instrument_id,
                                               p.trade.hedge_flag));
            const auto entry = b.localPositionBook.find(keys.back());
            if (entry != b.localPositionBook.end()) snapshot[keys.back()] = totalsOf(entry->second);
        }
    }
    const auto plan = gateway_detail::planCutoffReplay(trades, keys, bases, snapshot);
    markUncertainPositionKeys(plan.uncertain_keys);
    // Those the snapshot may not hold: their orders may still be frozen in it.
    std::vector<pt::TradeUpdate> after;
    for (std::size_t i = 0; i < trades.size(); ++i) {
        if (plan.trades[i].moves_volume || plan.uncertain_keys.count(keys[i]) != 0) {
            after.push_back(trades[i]);
        }
    }
    noteReplayedCloses(after);
    LOG_INFO("Position cut-off released after snapshot, replaying parked trades: count=" +
             std::to_string(parked.size()) +
             ", keys_waiting_for_details=" + std::to_string(plan.uncertain_keys.size()));
    for (std::size_t i = 0; i < parked.size(); ++i) {
        const auto& p = parked[i];
        const auto& outcome = plan.trades[i];
        if (outcome.moves_volume) {
            applyLiveTrade(p.trade, nullptr, &outcome.position_after);
            continue;
        }
        // A close parked before the book was ever built has no split of its own.
        const bool unsplit = !p.split.close_split_available && p.trade.offset != pt::Offset::OPEN;
        const CloseSplit split = unsplit ? inferCloseSplitOnBookCopy(p.trade, "cutoff") : p.split;
        applyLiveTrade(p.trade, &split, &outcome.position_after);
    }
    return parked.size();
}

void GatewayService::noteReplayedCloses(const std::vector<pt::TradeUpdate>& trades) {
    std::map<close_freeze::PositionKey, std::int32_t> volumes;
    for (const auto& trade : trades) {
        const bool sided =
            trade.direction == pt::Direction::BUY || trade.direction == pt::Direction::SELL;
        if (trade.offset == pt::Offset::OPEN || !sided || trade.volume < 1) continue;
        // A buy closes a short position, a sell a long one.
        volumes[makeAvailabilityKey(trade.exchange_id, trade.instrument_id, trade.hedge_flag,
                                    trade.direction == pt::Direction::SELL
                                        ? close_freeze::PositionSide::LONG
                                        : close_freeze::PositionSide::SHORT)] += trade.volume;
    }
    if (volumes.empty()) return;
    auto& b = *positionBook;
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    for (const auto& kv : volumes) b.replayedCloseVolumes[kv.first] += kv.second;
}

void GatewayService::markUncertainPositionKeys(const std::set<std::string>& bookKeys) {
    if (bookKeys.empty()) return;
    auto& b = *positionBook;
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    b.uncertainPositionKeys.insert(bookKeys.begin(), bookKeys.end());
}

// ---- Live trades at a login ---------------------------------------------------------------------

void GatewayService::beginLoginTradeHold() {
    auto& state = *tradeReturns;
    std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
    state.loginTradeHoldActive = true;
    state.loginHeldTrades.clear();
    state.loginAnsweredTrades.clear();
    state.loginAnsweredSplits.clear();
    state.loginQueryBook.clear();
    state.loginAnswerReceived = false;
    state.loginDeferredAnswer.clear();
    state.loginDeferredAnswerId = 0;
    state.loginAnswerDeferred = false;
}

namespace {

// The login holds its trades and its book is not built yet; positionCutoffMutex held.
bool loginHoldsWithoutBook(const gateway_detail::TradeReturnsState& state,
                           const gateway_detail::PositionBookState& b) {
    if (!state.loginTradeHoldActive) return false;
    std::lock_guard<std::mutex> bookLock(b.positionBookMutex);
    return !b.positionBookInitialized;
}

}  // namespace

bool GatewayService::holdTradeAtLogin(const pt::TradeUpdate& trade) {
    if (trade.instrument_id.empty() || trade.volume < 1) return false;
    auto& state = *tradeReturns;
    std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
    if (!loginHoldsWithoutBook(state, *positionBook)) return false;
    state.loginHeldTrades.push_back(trade);
    return true;
}

bool GatewayService::deferLoginTradeAnswer(const std::vector<pt::TradeUpdate>& sorted,
                                           std::uint64_t requestId) {
    auto& state = *tradeReturns;
    {
        std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
        if (!loginHoldsWithoutBook(state, *positionBook)) return false;
        // The latest answer before the snapshot is the login's.
        state.loginDeferredAnswer = sorted;
        state.loginDeferredAnswerId = requestId;
        state.loginAnswerDeferred = true;
    }
    LOG_INFO("Login trade answer kept until the position answer: trades=" +
             std::to_string(sorted.size()) + ", generation=" + std::to_string(requestId));
    // Its last event would have moved the fact sequence on to the position query this answer
    // now waits for.
    const std::uint64_t session = currentSessionGen();
    if (!postControlTask([this, session, requestId] {
            markSubmissionRecoveryQueryComplete(FactQueryKind::Trades, session, requestId);
        })) {
        LOG_WARN("Login trade answer completion not queued: generation=" +
                 std::to_string(requestId));
    }
    return true;
}

void GatewayService::publishDeferredLoginTradeAnswer() {
    auto& state = *tradeReturns;
    std::vector<pt::TradeUpdate> trades;
    std::uint64_t requestId = 0;
    {
        std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
        if (!state.loginAnswerDeferred) return;
        state.loginAnswerDeferred = false;
        trades.swap(state.loginDeferredAnswer);
        requestId = state.loginDeferredAnswerId;
        state.loginDeferredAnswerId = 0;
    }
    publishQueryTradeAnswer(trades, requestId);
}

void GatewayService::noteLoginTradeAnswer(const std::vector<pt::TradeUpdate>& trades,
                                          const std::vector<CloseSplit>& splits,
                                          const std::map<std::string, PositionDetail>& queryBook) {
    std::vector<std::string> keys;
    keys.reserve(trades.size());
    for (const auto& trade : trades) keys.push_back(makeTradeDedupKey(trade));
    auto& state = *tradeReturns;
    std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
    if (!state.loginTradeHoldActive) return;
    state.loginAnsweredTrades.clear();
    state.loginAnsweredSplits.clear();
    for (std::size_t i = 0; i < trades.size(); ++i) {
        if (trades[i].instrument_id.empty() || trades[i].volume < 1) continue;
        state.loginAnsweredTrades[keys[i]] = trades[i];
        state.loginAnsweredSplits[keys[i]] = splits[i];
    }
    state.loginQueryBook = queryBook;
    state.loginAnswerReceived = true;
}

std::size_t GatewayService::releaseLoginHeldTradesWithoutSnapshot() {
    // The login's trade answer first, so the held trades it lists are told apart.
    publishDeferredLoginTradeAnswer();
    auto& state = *tradeReturns;
    gateway_detail::TradeReturnsState::LoginHoldTaken taken;
    {
        std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
        if (!state.loginTradeHoldActive) return 0;
        taken = state.takeLoginHoldLocked();
    }
    const auto& held = taken.held;
    const gateway_detail::PositionTotals unknown = gateway_detail::unknownTotals();
    std::size_t published = 0;
    for (const auto& trade : held) {
        if (taken.answered.count(makeTradeDedupKey(trade)) != 0) continue;
        CloseSplit split = inferCloseSplitWithBook(trade, taken.queryBook, true, "login", true);
        gateway_detail::completeExplicitCloseClass(trade, split);
        applyLiveTrade(trade, &split, &unknown);
        ++published;
    }
    LOG_WARN("Login trades released without a position snapshot: held=" +
             std::to_string(held.size()) + ", published_live=" + std::to_string(published));
    return published;
}

std::size_t GatewayService::releaseLoginHeldTrades() {
    publishDeferredLoginTradeAnswer();
    auto& state = *tradeReturns;
    gateway_detail::TradeReturnsState::LoginHoldTaken taken;
    {
        std::lock_guard<std::mutex> lock(state.positionCutoffMutex);
        if (!state.loginTradeHoldActive) return 0;
        {
            const auto& b = *positionBook;
            std::lock_guard<std::mutex> bookLock(b.positionBookMutex);
            if (!b.positionBookInitialized) return 0;
        }
        taken = state.takeLoginHoldLocked();
    }
    const auto& held = taken.held;
    const auto& answered = taken.answered;
    auto& answeredSplits = taken.answeredSplits;
    gateway_detail::PositionBook& queryBook = taken.queryBook;

    // The answer's trades are in the snapshot and went out as its query_response events: a
    // later return of one moves no volume and is not published as a live trade.
    {
        auto& b = *positionBook;
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        for (const auto& kv : answered) {
            if (b.appliedCloseSplits.count(kv.first) != 0) continue;
            b.appliedTradeKeys.insert(kv.first);
            b.appliedTrades[kv.first] = kv.second;
            b.appliedCloseSplits[kv.first] = answeredSplits[kv.first];
        }
    }
    for (const auto& kv : answered) markLiveTradePublished(kv.first);

    std::size_t replayed = 0;
    std::set<std::string> unsure;
    std::vector<pt::TradeUpdate> fills;
    for (const auto& trade : held) {
        if (answered.count(makeTradeDedupKey(trade)) != 0) continue;
        unsure.insert(makePositionBookKey(trade.exchange_id, trade.instrument_id, trade.hedge_flag));
        fills.push_back(trade);
    }
    // Whether the snapshot holds them is not known: their keys' figures wait for the details.
    markUncertainPositionKeys(unsure);
    noteReplayedCloses(fills);
    for (const auto& trade : held) {
        const std::string key = makeTradeDedupKey(trade);
        if (answered.count(key) != 0) continue;
        // A fill after the trade answer: split on the answer's book moved by the fills before
        // it, else (no usable answer) on the snapshot's entry. The snapshot may hold it, so it
        // moves no volume.
        CloseSplit split = inferCloseSplitWithBook(trade, queryBook, true, "login", true);
        gateway_detail::completeExplicitCloseClass(trade, split);
        if (!split.close_split_available && trade.offset != pt::Offset::OPEN) {
            split = inferCloseSplitOnBookCopy(trade, "login");
        }
        applyLiveTrade(trade, &split);
        ++replayed;
    }
    LOG_INFO("Login trades released after position snapshot: held=" + std::to_string(held.size()) +
             ", answered=" + std::to_string(answered.size()) +
             ", published_live=" + std::to_string(replayed));
    return replayed;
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

        if (isExecutionTrade(trade)) {
            // A declaration, not an order, explains it; the login's exercise-order answer,
            // which comes after this one, may be the first to name it.
            if (executionDeclarationId(trade)) continue;
            if (authoritative) {
                execOrders->declarations.awaitDeclaration(
                    trade.exchange_id, trade.order_sys_id,
                    "exchange=" + trade.exchange_id + ", exec_order_sys_id=[" +
                        trade.order_sys_id + "], trade_id=[" + trade.trade_id + "]");
            }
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
