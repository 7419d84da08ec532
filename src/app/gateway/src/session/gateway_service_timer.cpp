// The timer thread: a one-second tick for time-driven session work (the trading day's move
// among it) and a sixty-tick cycle for the full trading-day check and the threshold rule
// flush.

#include <exception>

#include "gateway/gateway_service.h"
#include "infra/logger.h"

void GatewayService::saveTimerThread() {
    LOG_INFO("GatewayService background timer thread started");
    int tick = 0;
    for (;;) {
        if (timerStopFlag.load()) break;
        {
            // A stop wakes the wait at once instead of after the rest of the second.
            std::unique_lock<std::mutex> lock(timerMutex);
            timerCondition.wait_for(lock, std::chrono::seconds(1),
                                    [this] { return timerStopFlag.load(); });
        }
        if (timerStopFlag.load()) break;
        try {
            runTimerTick(tick);
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("Exception in GatewayService timer tick: ") + e.what());
        } catch (...) {
            LOG_ERROR("Exception in GatewayService timer tick: unknown exception");
        }
        tick = (tick + 1) % 60;
    }
    LOG_INFO("GatewayService background timer thread stopped");
}

void GatewayService::runTimerTick(int tickIndex) {
    // Every second, in this order: the trading day's move (so that no order goes out under a
    // new day for long; the sixtieth tick's full check does it there), conditional-order
    // recovery start, a stops file owed a save, a refused market-data login's next try,
    // bank-transfer deadlines, the position cut-off's and the bootstrap step's deadlines, the
    // password change's verdict deadline, then the commission and margin lookup queues, held
    // back while conditional orders recover or their triggering is off (their paced queries
    // would stand in front of the recovery's), unless that recovery cannot start yet.
    if (tickIndex != 59) detectTradingDayChange();
    beginConditionalOrderRecoveryIfReady();
    settleUnsavedConditionalOrders();
    publishConditionalOrderStorageHealth();
    retryMarketDataLoginIfDue();
    noteBankTransferDeadline();
    expireOverduePositionCutoff();
    expireOverdueBootstrapStep();
    expireUnansweredPasswordChange();
    if (conditionalRecoveryAllowsQueryDrains()) {
        // Each drain may wait its turn at the query pacing: the day is read again behind each,
        // so that it is read about every second however long the tick takes.
        drainPendingCommissionRateQueries();
        if (tickIndex != 59) detectTradingDayChange();
        drainPendingMarginRateQueries();
        if (tickIndex != 59) detectTradingDayChange();
    }

    if (tickIndex == 59) {
        // Every sixtieth tick: the trading-day check comes first, then the rule flush.
        checkAndUpdateTradingDay();
        flushDirtyThresholdRules();
        LOG_DEBUG("InfoRate: Using in-memory statistics (file saving disabled)");
    }
}
