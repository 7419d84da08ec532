// The trading-day switch: every second the timer thread asks the main trader session for its
// trading day; when it moved under the live session, orders are refused while the order,
// trade and position facts and the new day's settlement confirmation are queried again, and
// when the last rows of all four are in, the day-bound books are reset, the new day's
// submission registry is opened and the new day becomes the known one. A switch that cannot
// finish is started again by the minute check.
//
// The old day's orders that the client still holds as working and the new day's order answer
// does not list end there, each with one final update. A new day the broker has no
// confirmation of keeps orders refused (the trader is not ready) and gets its statement
// published, until the client confirms it.
//
// A committed session bootstrap survives the switch (the account was brought up to date for
// this login, and the re-queries refresh the facts); a bootstrap still running is failed,
// because its answers belong to the day that ended.

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_entry_state.h"
#include "ports/trading/trading_api.h"
#include "positions/position_book_state.h"
#include "session/site_session_state.h"
#include "orders/conditional_order_state.h"
#include "bootstrap/trading_day_state.h"
#include "orders/order_identity_state.h"
#include "positions/trade_returns_state.h"

namespace {

// The trading day a trade de-duplication key starts with ("day|exchange|instrument|id...").
std::string keyDay(const std::string& key, std::size_t from = 0) {
    const auto bar = key.find('|', from);
    return bar == std::string::npos ? std::string() : key.substr(from, bar - from);
}

// A trade answer of the new day replays only that day's trades: the settled splits of earlier
// days have nothing left to correct.
std::size_t forgetKeptCloseSplitsBefore(gateway_detail::PositionBookState& book,
                                        const std::string& day) {
    std::lock_guard<std::mutex> lock(book.positionBookMutex);
    std::size_t gone = 0;
    for (auto it = book.keptCloseSplits.begin(); it != book.keptCloseSplits.end();) {
        if (keyDay(it->first) < day) {
            it = book.keptCloseSplits.erase(it);
            ++gone;
        } else {
            ++it;
        }
    }
    return gone;
}

// The broker's flow of a new day replays none of an earlier day's trades. Only this account's:
// another's next login judges its own.
std::size_t forgetPublishedTradesBefore(gateway_detail::TradeReturnsState& state,
                                        const std::string& account, const std::string& day) {
    const std::string prefix = account + "|";
    std::lock_guard<std::mutex> lock(state.publishedLiveTradesMutex);
    std::size_t gone = 0;
    for (auto it = state.publishedLiveTrades.lower_bound(prefix);
         it != state.publishedLiveTrades.end() && it->compare(0, prefix.size(), prefix) == 0;) {
        if (keyDay(*it, prefix.size()) < day) {
            it = state.publishedLiveTrades.erase(it);
            ++gone;
        } else {
            ++it;
        }
    }
    return gone;
}

// The orders (exchange, order number) of the trades parked until a position answer: their
// word goes out when it comes.
std::vector<std::pair<std::string, std::string>> ordersOfParkedTrades(
    gateway_detail::TradeReturnsState& trades) {
    std::vector<std::pair<std::string, std::string>> orders;
    std::lock_guard<std::mutex> lock(trades.positionCutoffMutex);
    for (const auto& parked : trades.postCutoffTrades) {
        orders.emplace_back(parked.trade.exchange_id, parked.trade.order_sys_id);
    }
    return orders;
}

// Why conditional orders stop triggering when the switch cannot pause or carry them.
constexpr const char* kConditionalPausedText = "交易日切换中，条件单暂停触发";
// No order query has this id: an ending not brought by an answer.
constexpr std::uint64_t kNoAnswer = ~std::uint64_t{0};
// The final word on an order of the day that ended.
constexpr const char* kOrderEndedText = "交易日已切换，委托失效";
// The same, when the gateway was away after the order's last report: fills it did not hear of
// cannot be ruled out.
constexpr const char* kOrderEndedUnheardText =
    "交易日已切换，委托失效；最后回报后的成交情况未知，请以持仓和结算单为准";

using gateway_detail::kTradingDayAllAnswers;
using gateway_detail::kTradingDaySettlementAnswer;

}  // namespace

// The broker's day, or "" while the trader is away: what the API answers then is only the
// last day it knew, not the broker's.
std::string GatewayService::brokerTradingDay() const {
    const auto td = tradingApi();
    if (!td || !td->isLoggedIn()) return std::string();
    return td->tradingDay();
}

void GatewayService::checkAndUpdateTradingDay() {
    const std::string day = brokerTradingDay();
    if (day.empty()) return;
    if (endUnneededTradingDaySwitch(day)) return;

    bool initial = false;
    std::string previous;
    {
        std::lock_guard<std::mutex> lock(tradingDayCache->tradingDayMutex);
        if (tradingDayCache->tradingDay.empty()) {
            tradingDayCache->tradingDay = day;
            initial = true;
        } else if (tradingDayCache->tradingDay != day) {
            previous = tradingDayCache->tradingDay;
        }
    }
    if (initial) LOG_INFO("GatewayService: Initial trading day set to " + day);
    if (!previous.empty()) {
        beginTradingDaySwitch(previous, day);
        return;
    }
    retryConditionalOrderMigration(day);
}

void GatewayService::detectTradingDayChange() {
    const std::string day = brokerTradingDay();
    if (day.empty()) return;
    // A switch under way is started again by the minute check only.
    if (tradingDaySwitchInProgress.load(std::memory_order_acquire)) {
        endUnneededTradingDaySwitch(day);
        return;
    }
    std::string previous;
    {
        std::lock_guard<std::mutex> lock(tradingDayCache->tradingDayMutex);
        if (tradingDayCache->tradingDay.empty() || tradingDayCache->tradingDay == day) return;
        previous = tradingDayCache->tradingDay;
    }
    beginTradingDaySwitch(previous, day);
}

// A switch whose day the broker does not hold (the known day is the broker's again, as after a
// re-login on it) has nothing to switch to: it ends, and the gate opens once the session is
// ready. One waiting for its answers ends with them.
bool GatewayService::endUnneededTradingDaySwitch(const std::string& day) {
    if (!tradingDaySwitchInProgress.load(std::memory_order_acquire) ||
        tradingDaySwitch->queriesRunning.load()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(tradingDayCache->tradingDayMutex);
        if (tradingDayCache->tradingDay != day) return false;
    }
    if (!tradingDaySwitchInProgress.exchange(false, std::memory_order_acq_rel)) return false;
    LOG_INFO("GatewayService: trading-day switch ended; the broker's trading day is still " + day);
    emitConnectionStatusSnapshot();
    return true;
}

void GatewayService::beginTradingDaySwitch(const std::string& previous, const std::string& next) {
    if (!tradingDaySwitchInProgress.exchange(true, std::memory_order_acq_rel)) {
        // A new switch: nothing waits for answers (a release may have cut the last one short).
        tradingDaySwitch->queriesRunning.store(false);
        // The client sees orders stop before the re-queries' seconds of pacing.
        emitConnectionStatusSnapshot();
    }
    onTradingDayChanged(previous, next);
}

void GatewayService::retryConditionalOrderMigration(const std::string& day) {
    if (!conditionalOrders->writesBlocked.load() || tradingDaySwitch->queriesRunning.load() ||
        !isTraderReady()) {
        return;
    }
    const std::string account = currentThresholdAccount();
    const std::string site = currentSiteId();
    std::string error;
    if (prepareConditionalOrderPersistenceForTradingDay(site, account, day, &error)) {
        cleanupStaleConditionalOrderPersistence(site, account, day);
    } else {
        LOG_WARN("GatewayService: retrying conditional-order migration failed: " + error);
    }
}

void GatewayService::onTradingDayChanged(const std::string& previous, const std::string& next) {
    LOG_INFO("GatewayService: Trading day changed from " + previous + " to " + next);
    failBootstrapForTradingDayChange();
    std::uint64_t abandoned = 0;
    {
        std::lock_guard<std::mutex> lock(positionBook->positionBookMutex);
        // Once per day: the minute check repeats the notice while the switch's own answers
        // are on their way.
        const bool firstNotice = !next.empty() && positionBook->todayOf != next;
        if (firstNotice) {
            gateway_detail::EndedDayBook& ended = positionBook->endedDay;
            ended.day = previous;
            ended.book = positionBook->localPositionBook;
            ended.initialized = positionBook->positionBookInitialized;
        }
        gateway_detail::carryTodayIntoYesterdayLocked(*positionBook, next);
        if (firstNotice) abandoned = gateway_detail::abandonRefreshOfEndedDayLocked(*positionBook);
        if (abandoned != 0) dropCombineLegPriceStaging(abandoned);
    }
    if (abandoned != 0) {
        gateway_detail::PositionBookState& b = *positionBook;
        {
            std::lock_guard<std::mutex> lock(b.bufferedPositionSnapshotsMutex);
            if (b.bufferedPositionSnapshotGeneration == abandoned) b.bufferedPositionSnapshots.clear();
        }
        LOG_INFO("GatewayService: position answer asked on " + previous +
                 " dropped at the day change, generation=" + std::to_string(abandoned));
    }
    if (const std::size_t closes =
            gateway_detail::forgetPendingCloseTradesBefore(*tradeReturns, next)) {
        LOG_INFO("GatewayService: " + std::to_string(closes) + " closes of " + previous +
                 " no longer wait for a position answer; their splits stand as told");
    }
    if (!isTraderReady()) {
        LOG_WARN("GatewayService: trading-day barrier waits for trader readiness");
        return;
    }
    preserveVolatileAutoRecoveryBeforeReset();

    auto& sw = *tradingDaySwitch;
    {
        std::string error;
        if (!pauseConditionalOrdersForTradingDay(previous, &error)) {
            // The stops are stopped in memory all the same (a read of their file stops them
            // too): a stops file that cannot be written holds neither the switch nor orders.
            LOG_ERROR("Failed to persist disabled conditional orders at trading-day barrier: " +
                      error);
            suspendConditionalOrderTriggering(kConditionalPausedText);
            publishConditionalOrderStorageHealth();
        }
    }
    if (!orderEntry->positionKeyGuards.resetAfterQuiescence()) {
        LOG_WARN("GatewayService: trading-day change deferred until PositionKey guards quiesce");
        return;
    }

    if (sw.queriesRunning.exchange(true)) return;  // a switch already waits for its answers
    sw.queryMask.store(0);
    {
        // The old day's start is not the new one's: a trade answer before the new snapshot
        // starts from the book as it is.
        std::lock_guard<std::mutex> lock(positionBook->positionBookMutex);
        positionBook->startOfDay.clear();
    }
    if (const auto engine = infoRateEngine()) engine->setTradingDay(next);

    const bool failedReconciliation =
        factSequenceState.load() == static_cast<int>(FactSequenceState::Failed);
    sw.viaReconciliation.store(failedReconciliation);
    int orders = 0, trades = 0, positions = 0;
    if (failedReconciliation) {
        // A failed reconciliation keeps the order channel: a new one, on the new day's facts,
        // answers the switch's three queries and, when it completes, readmits orders.
        LOG_WARN("GatewayService: trading-day switch starts a new reconciliation for " + next);
        beginSubmissionRecoveryQueries("TRADING_DAY_CHANGED", true);
    } else {
        orders = queryOrders(gateway::types::QueryOrdersRequest{});
        trades = queryTrades(gateway::types::QueryTradesRequest{});
        positions = queryPositions(gateway::types::QueryPositionsRequest{});
    }
    if (orders != 0 || trades != 0 || positions != 0) {
        sw.queriesRunning.store(false);
        LOG_WARN("GatewayService: trading-day query barrier remains closed: orders=" +
                 std::to_string(orders) + ", trades=" + std::to_string(trades) +
                 ", positions=" + std::to_string(positions));
        return;
    }
    // The id is noted before the query leaves: its answer may come before the call returns.
    const int settlement = querySettlementInfoConfirm(
        [&sw](std::uint64_t id) { sw.settlementQueryId.store(id); }, nullptr);
    if (settlement != 0) {
        sw.settlementQueryId.store(0);
        sw.queriesRunning.store(false);
        LOG_WARN("GatewayService: trading-day query barrier remains closed: settlement_confirm=" +
                 std::to_string(settlement));
        return;
    }
    LOG_INFO("GatewayService: trading-day query barrier started for " + next);
}

void GatewayService::failBootstrapForTradingDayChange() {
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        if (!bootstrapRunning.load()) return;
        generation = bootstrapSessionGeneration;
        epoch = bootstrapEpoch;
    }
    failBootstrap("TRADING_DAY_CHANGED", generation, epoch);
}

void GatewayService::markTradingDayQueryComplete(FactQueryKind kind) {
    markTradingDayAnswer(static_cast<int>(kind));
}

void GatewayService::markTradingDayAnswer(int bit) {
    auto& sw = *tradingDaySwitch;
    if (!tradingDaySwitchInProgress.load(std::memory_order_acquire) || !sw.queriesRunning.load()) {
        return;
    }
    const int mask = sw.queryMask.fetch_or(bit) | bit;
    if (mask == kTradingDayAllAnswers) finalizeTradingDayTransition();
}

// ---- The new day's settlement confirmation ----------------------------------------------------

void GatewayService::onTradingDaySettlementAnswer(
    const ports::trading::SettlementConfirmUpdate& update) {
    auto& sw = *tradingDaySwitch;
    std::uint64_t expected = update.request_id;
    if (expected == 0 || !sw.settlementQueryId.compare_exchange_strong(expected, 0)) return;
    if (!tradingDaySwitchInProgress.load(std::memory_order_acquire) || !sw.queriesRunning.load()) {
        return;
    }
    const std::string day = getTradingDay();
    if (update.confirm_date.empty() || update.confirm_date != day) {
        // The trader adapter already counts the day unconfirmed (orders refused as not ready);
        // the client is shown the statement to confirm, as at login.
        LOG_INFO("GatewayService: trading day " + day +
                 " is not confirmed; publishing its settlement statement");
        const std::uint64_t generation = currentSessionGen();
        const bool posted = postControlTask([this, generation] {
            if (isCurrentSession(generation)) querySettlementInfo();
        });
        if (!posted) LOG_WARN("GatewayService: trading-day settlement statement not queued");
    }
    markTradingDayAnswer(kTradingDaySettlementAnswer);
}

void GatewayService::abandonTradingDaySettlementQuery(std::uint64_t requestId) {
    auto& sw = *tradingDaySwitch;
    std::uint64_t expected = requestId;
    if (requestId == 0 || !sw.settlementQueryId.compare_exchange_strong(expected, 0)) return;
    // As a refused re-query: the next minute starts the switch over.
    sw.queriesRunning.store(false);
    LOG_WARN(
        "GatewayService: trading-day query barrier remains closed: settlement_confirm "
        "answered with an error");
}

// ---- The old day's working orders ---------------------------------------------------------------

void GatewayService::noteWorkingOrder(const gateway::types::OrderUpdateEvent& event,
                                      const ports::trading::OrderUpdate& report) {
    if (event.instrument_id.empty()) return;
    const std::string key = gateway_detail::makeOrderIdentityKey(
        event.order_ref, event.front_id, event.session_id, event.trading_day);
    const std::string site = currentSiteId();
    auto& sw = *tradingDaySwitch;
    std::lock_guard<std::mutex> lock(sw.workingOrdersMutex);
    // The activity book's verdict, not the report's: a late query row never revives an order.
    if (event.order_lifecycle != "ACTIVE") {
        sw.workingOrders.erase(key);
        return;
    }
    auto& order = sw.workingOrders[key];
    // Traded volume only grows: a row or replayed return behind a later return (the client gets
    // that return after it) leaves the later figures for the day's final word.
    if (report.volume_traded >= order.report.volume_traded) {
        order.report = report;
        order.heardIn = sw.loginEpoch.load();
    }
    order.unheard = false;
    order.tradingDay = event.trading_day;
    order.site = site;
    order.account = event.account_id;
    order.clientOrderId = event.client_order_id;
    if (report.from_query) order.listedBy = report.request_id;
}

void GatewayService::onTradingDayOrderAnswer(std::uint64_t requestId) {
    auto& sw = *tradingDaySwitch;
    const bool loginAnswer = sw.loginAnswerAwaited.exchange(false);
    const bool switchAnswer = tradingDaySwitchInProgress.load(std::memory_order_acquire) &&
                              sw.queriesRunning.load() && (sw.queryMask.load() & Orders) == 0;
    if (loginAnswer || switchAnswer) endOrdersOfEndedDay(requestId);
    markTradingDayQueryComplete(FactQueryKind::Orders);
}

void GatewayService::endLateOrderOfEndedDay(const gateway::types::OrderUpdateEvent& event) {
    if (event.order_terminal || event.trading_day.empty()) return;
    auto& sw = *tradingDaySwitch;
    // A switch or a login under way ends it with its own answer.
    if (tradingDaySwitchInProgress.load(std::memory_order_acquire) || sw.loginAnswerAwaited.load())
        return;
    const std::string day = brokerTradingDay();
    if (day.empty() || event.trading_day >= day || getTradingDay() != day) return;
    const std::string key = gateway_detail::makeOrderIdentityKey(
        event.order_ref, event.front_id, event.session_id, event.trading_day);
    {
        std::lock_guard<std::mutex> lock(sw.workingOrdersMutex);
        const auto it = sw.workingOrders.find(key);
        // Listed by an answer of this login: the broker still works it.
        if (it == sw.workingOrders.end() || it->second.listedBy != 0) return;
    }
    endOrdersOfEndedDay(kNoAnswer, key);
}

bool GatewayService::endedWithItsDay(const gateway::types::OrderUpdateEvent& event) const {
    if (event.trading_day.empty()) return false;
    const std::string key = gateway_detail::makeOrderIdentityKey(
        event.order_ref, event.front_id, event.session_id, event.trading_day);
    auto& sw = *tradingDaySwitch;
    std::lock_guard<std::mutex> lock(sw.workingOrdersMutex);
    return sw.endedWithDay.count(key) > 0;
}

void GatewayService::endOrdersOfEndedDay(std::uint64_t answerRequestId, const std::string& onlyKey) {
    const std::string day = brokerTradingDay();
    if (day.empty()) return;
    std::string provider, providerSession, account;
    populateEventSessionIdentity(provider, providerSession, account);
    const std::string site = currentSiteId();
    std::vector<gateway_detail::WorkingOrder> ended;
    auto& sw = *tradingDaySwitch;
    const std::uint64_t epoch = sw.loginEpoch.load();
    {
        std::lock_guard<std::mutex> lock(sw.workingOrdersMutex);
        for (auto it = sw.workingOrders.begin(); it != sw.workingOrders.end();) {
            if (!onlyKey.empty() && it->first != onlyKey) {
                ++it;
            } else if (it->second.account != account || it->second.site != site) {
                // Another account's: kept for its own next login, which tells of their end.
                ++it;
            } else if (it->second.tradingDay < day && it->second.listedBy != answerRequestId) {
                sw.endedWithDay[it->first] = it->second.tradingDay;
                ended.push_back(std::move(it->second));
                it = sw.workingOrders.erase(it);
            } else {
                ++it;
            }
        }
        if (!ended.empty()) {
            // A return of an order two endings back no longer comes: the broker's flow is a
            // later day's.
            const auto earliest = std::min_element(
                ended.begin(), ended.end(),
                [](const auto& a, const auto& b) { return a.tradingDay < b.tradingDay; });
            const std::string keepFrom = earliest->tradingDay;
            for (auto it = sw.endedWithDay.begin(); it != sw.endedWithDay.end();)
                it = it->second < keepFrom ? sw.endedWithDay.erase(it) : std::next(it);
        }
    }
    if (!ended.empty()) {
        const auto earliest = std::min_element(
            ended.begin(), ended.end(),
            [](const auto& a, const auto& b) { return a.tradingDay < b.tradingDay; });
        sw.unheardEndings.forgetBefore(earliest->tradingDay);
    }
    std::set<std::string> unheard;
    for (auto& order : ended) {
        // The broker forgot the order with its day: it ends as an exchange cancel would, its
        // submit state and volumes as last reported. Only a login that heard the order's last
        // report heard every fill after it; after a gap (a logout, a drop) the broker's answers
        // of the new day no longer tell them, and the ending claims no outcome.
        // An order accepted with no return heard may have traded: nothing rules fills out.
        // A return that came after its day had ended is late, and more of them (its fill) may
        // follow it: the ending it brings claims no outcome either.
        const bool heardThrough =
            answerRequestId != kNoAnswer && !order.unheard && order.heardIn == epoch;
        ports::trading::OrderUpdate report = std::move(order.report);
        report.trading_day = order.tradingDay;
        report.status = "CANCELED";
        report.is_terminal = true;
        report.status_msg = heardThrough ? kOrderEndedText : kOrderEndedUnheardText;
        report.is_last = false;
        report.from_query = false;
        report.request_id = 0;
        LOG_INFO("GatewayService: order of trading day " + order.tradingDay +
                 " ended with the day: order_ref=" + report.order_ref + ", order_sys_id=[" +
                 report.order_sys_id + "]" +
                 (heardThrough ? "" : ", fills after its last report unknown"));
        if (!heardThrough) {
            unheard.insert(order.clientOrderId);
            sw.unheardEndings.noteEnded(
                gateway_detail::makeOrderIdentityKey(report.order_ref, report.front_id,
                                                     report.session_id, order.tradingDay),
                order.clientOrderId, order.tradingDay);
        }
        applyOrderReport(report, false, order.clientOrderId, !heardThrough);
        // A stop that fired it follows: the engine, fed no unknown outcome, holds another day.
        if (!heardThrough) {
            endStopOfEndedDay(order.clientOrderId, report.exchange_id, report.order_sys_id,
                              order.tradingDay, report.volume_traded);
        }
    }
    // AUTO parents of the day that ended follow their legs' last words.
    endAutoParentsOfEndedDay(day, unheard);
}

// A reconciliation failed: a switch waiting for its answers starts over at the minute check
// rather than wait for answers that will not come.
void GatewayService::releaseTradingDaySwitchAfterFailedReconciliation() {
    auto& sw = *tradingDaySwitch;
    if (!tradingDaySwitchInProgress.load(std::memory_order_acquire) ||
        !sw.viaReconciliation.exchange(false)) {
        return;
    }
    if (!sw.queriesRunning.exchange(false)) return;
    sw.settlementQueryId.store(0);
    LOG_WARN("GatewayService: trading-day query barrier remains closed: reconciliation failed");
}

void GatewayService::resetTradingDaySwitch() {
    auto& sw = *tradingDaySwitch;
    sw.viaReconciliation.store(false);
    sw.queriesRunning.store(false);
    sw.queryMask.store(0);
    sw.settlementQueryId.store(0);
    tradingDaySwitchInProgress.store(false, std::memory_order_release);
    // The working orders stay: the next login's answer ends those of an earlier day.
}

void GatewayService::awaitLoginOrderAnswer() {
    auto& sw = *tradingDaySwitch;
    // A new login epoch: what the broker did from here back to the last report went unheard.
    sw.loginEpoch.fetch_add(1);
    {
        // Request ids start again with the login: an old answer's id names nothing now.
        std::lock_guard<std::mutex> lock(sw.workingOrdersMutex);
        for (auto& entry : sw.workingOrders) entry.second.listedBy = 0;
    }
    sw.loginAnswerAwaited.store(true);
}

void GatewayService::finalizeTradingDayTransition() {
    auto& sw = *tradingDaySwitch;
    if (!sw.queriesRunning.exchange(false)) return;  // only one completion runs
    const auto td = tradingApi();
    const std::string day = td ? td->tradingDay() : std::string();
    if (day.empty()) return;  // stays in progress; the next minute starts over

    resetDayBoundBooks();
    forgetFinishedOrderActivity(day);

    const std::string account = currentThresholdAccount();
    const std::string site = currentSiteId();
    std::string error;
    if (!submissionRegistryForCurrentSession(site, account, day, &error)) {
        LOG_ERROR("GatewayService: trading-day submission registry switch failed: " + error);
        return;
    }

    if (!carryConditionalOrdersIntoTradingDay(site, account, day, &error)) {
        // The stops stay stopped, their changes refused with the storage cause, until the
        // carry is retried (each minute and at each stop request); the day switches.
        LOG_ERROR("GatewayService: conditional order trading-day migration failed: " + error);
        suspendConditionalOrderTriggering(kConditionalPausedText);
        publishConditionalOrderStorageHealth();
    }
    {
        std::lock_guard<std::mutex> lock(tradingDayCache->tradingDayMutex);
        tradingDayCache->tradingDay = day;
    }
    tradingDaySwitchInProgress.store(false, std::memory_order_release);
    LOG_INFO("GatewayService: trading-day query barrier completed and epoch switched to " + day);
    advanceCloseFreezeMigration();
    emitConnectionStatusSnapshot();
}

void GatewayService::forgetFinishedOrderActivity(const std::string& day) {
    const std::size_t gone = orderActivityBook().forgetFinishedBefore(day);
    if (gone > 0) {
        LOG_INFO("GatewayService: forgot " + std::to_string(gone) +
                 " finished orders of days before " + day + "; " +
                 std::to_string(orderActivityBook().size()) + " order activities held");
    }
    const std::size_t returns = orderEntry->latestOrderReports.forgetFinishedBefore(day);
    if (returns > 0) {
        LOG_INFO("GatewayService: forgot the newest returns of " + std::to_string(returns) +
                 " finished orders of days before " + day);
    }
    // The ids of ended days' orders: those still working, waiting for a trade or inside their
    // send call keep their routes.
    std::unordered_set<std::string> keep;
    for (auto& id : orderActivityBook().clientOrderIdsBefore(day)) keep.insert(std::move(id));
    {
        auto& sw = *tradingDaySwitch;
        std::lock_guard<std::mutex> lock(sw.workingOrdersMutex);
        for (const auto& entry : sw.workingOrders) keep.insert(entry.second.clientOrderId);
    }
    // An ending that claimed no outcome may still be followed by the order's real end.
    for (auto& id : tradingDaySwitch->unheardEndings.clientOrderIds()) keep.insert(std::move(id));
    // A trade parked until a position answer is told under the id its order was sent with.
    for (const auto& order : ordersOfParkedTrades(*tradeReturns)) {
        std::string id = orderSysIdToClientOrderId(order.first, order.second);
        if (!id.empty()) keep.insert(std::move(id));
    }
    {
        std::lock_guard<std::mutex> lock(orderEntry->callsMutex);
        for (const auto& entry : orderEntry->callsInFlight) keep.insert(entry.first);
    }
    const std::size_t ids = orderIdentities->forgetOrdersBefore(day, keep);
    const std::size_t splits = forgetKeptCloseSplitsBefore(*positionBook, day);
    const std::size_t trades =
        forgetPublishedTradesBefore(*tradeReturns, currentLoginAccountId(), day);
    if (ids + splits + trades > 0) {
        LOG_INFO("GatewayService: forgot " + std::to_string(ids) + " order ids, " +
                 std::to_string(splits) + " close splits and " + std::to_string(trades) +
                 " published trades of days before " + day);
    }
}

void GatewayService::resetDayBoundBooks() {
    orderEntry->closeReservations.reset();
    {
        std::lock_guard<std::mutex> lock(positionBook->shadowComparisonsMutex);
        positionBook->shadowComparisons.clear();
    }
    clearPendingCloseTrades();
    std::lock_guard<std::mutex> lock(positionBook->positionBookMutex);
    positionBook->appliedTradeKeys.clear();
    positionBook->appliedTrades.clear();
    positionBook->appliedCloseSplits.clear();
    // What was opened on the old day is yesterday's now: no close of it is charged at the
    // close-today rate.
    for (auto& entry : positionBook->localPositionBook) {
        entry.second.long_today_open_pool = 0;
        entry.second.short_today_open_pool = 0;
    }
}
