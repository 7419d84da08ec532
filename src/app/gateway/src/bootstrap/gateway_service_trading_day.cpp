// The trading-day switch: once a minute the timer thread asks the main trader session for its
// trading day; when it moved under the live session, orders are refused while the order,
// trade and position facts are queried again, and when the last rows of all three are in, the
// day-bound books are reset, the new day's submission registry is opened and the new day
// becomes the known one. A switch that cannot finish is started again by the next minute.
//
// A committed session bootstrap survives the switch (the account was brought up to date for
// this login, and the re-queries refresh the facts); a bootstrap still running is failed,
// because its answers belong to the day that ended.

#include <string>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_entry_state.h"
#include "ports/trading/trading_api.h"
#include "positions/position_book_state.h"
#include "session/site_session_state.h"
#include "orders/conditional_order_state.h"
#include "bootstrap/trading_day_state.h"

namespace {

// Why conditional orders stop triggering when the switch cannot pause or carry them.
constexpr const char* kConditionalPausedText = "交易日切换中，条件单暂停触发";

}  // namespace

void GatewayService::checkAndUpdateTradingDay() {
    const auto td = tradingApi();
    if (!td) return;
    const std::string day = td->tradingDay();
    if (day.empty()) return;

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
        tradingDaySwitchInProgress.store(true, std::memory_order_release);
        onTradingDayChanged(previous, day);
        return;
    }
    retryConditionalOrderMigration(day);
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
    if (!isTraderReady()) {
        LOG_WARN("GatewayService: trading-day barrier waits for trader readiness");
        return;
    }
    preserveVolatileAutoRecoveryBeforeReset();

    auto& sw = *tradingDaySwitch;
    {
        std::string error;
        if (!pauseConditionalOrdersForTradingDay(previous, &error)) {
            LOG_ERROR("Failed to persist disabled conditional orders at trading-day barrier: " +
                      error);
            suspendConditionalOrderTriggering(kConditionalPausedText);
            return;
        }
    }
    if (!orderEntry->positionKeyGuards.resetAfterQuiescence()) {
        LOG_WARN("GatewayService: trading-day change deferred until PositionKey guards quiesce");
        return;
    }

    if (sw.queriesRunning.exchange(true)) return;  // a switch already waits for its answers
    sw.queryMask.store(0);
    if (const auto engine = infoRateEngine()) engine->setTradingDay(next);

    const int orders = queryOrders(gateway::types::QueryOrdersRequest{});
    const int trades = queryTrades(gateway::types::QueryTradesRequest{});
    const int positions = queryPositions(gateway::types::QueryPositionsRequest{});
    if (orders != 0 || trades != 0 || positions != 0) {
        sw.queriesRunning.store(false);
        LOG_WARN("GatewayService: trading-day query barrier remains closed: orders=" +
                 std::to_string(orders) + ", trades=" + std::to_string(trades) +
                 ", positions=" + std::to_string(positions));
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
    auto& sw = *tradingDaySwitch;
    if (!tradingDaySwitchInProgress.load(std::memory_order_acquire) || !sw.queriesRunning.load()) {
        return;
    }
    const int bit = static_cast<int>(kind);
    const int mask = sw.queryMask.fetch_or(bit) | bit;
    if (mask == (Orders | Trades | Positions)) finalizeTradingDayTransition();
}

void GatewayService::finalizeTradingDayTransition() {
    auto& sw = *tradingDaySwitch;
    if (!sw.queriesRunning.exchange(false)) return;  // only one completion runs
    const auto td = tradingApi();
    const std::string day = td ? td->tradingDay() : std::string();
    if (day.empty()) return;  // stays in progress; the next minute starts over

    resetDayBoundBooks();

    const std::string account = currentThresholdAccount();
    const std::string site = currentSiteId();
    std::string error;
    if (!submissionRegistryForCurrentSession(site, account, day, &error)) {
        LOG_ERROR("GatewayService: trading-day submission registry switch failed: " + error);
        return;
    }

    if (!carryConditionalOrdersIntoTradingDay(site, account, day, &error)) {
        LOG_ERROR("GatewayService: conditional order trading-day migration failed: " + error);
        suspendConditionalOrderTriggering(kConditionalPausedText);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(tradingDayCache->tradingDayMutex);
        tradingDayCache->tradingDay = day;
    }
    tradingDaySwitchInProgress.store(false, std::memory_order_release);
    LOG_INFO("GatewayService: trading-day query barrier completed and epoch switched to " + day);
    advanceCloseFreezeMigration();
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
}
