// The last stretch of the session bootstrap: the settlement confirmation of the trading day,
// the client's confirmation or refusal of the statement when the day is not yet confirmed, and
// the commit on the control thread that completes the bootstrap and opens the submission gate.

#include <chrono>

#include "orders/conditional_order_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/trading_api.h"

using Phase = GatewayService::BootstrapPhase;

// Moves the bootstrap on from the confirmation query. A confirm date equal to the trading day goes
// straight to the commit; any other date, or none, leads to the statement query first. The step is
// advanced under bootstrapMutex, and the follow-up starts after it is released.
void GatewayService::onBootstrapSettlementQueryLast(
    const ports::trading::SettlementConfirmUpdate& update) {
    // Zero is also what bootstrapPreparedRequestId holds when no query is outstanding, so a reply
    // with id 0 would otherwise match the cleared slot.
    if (update.request_id == 0) return;
    const std::string tradingDay = getTradingDay();
    // The emptiness test matters when the trading day is empty too: two empty strings compare
    // equal and would count as confirmed.
    const bool confirmed = !update.confirm_date.empty() && update.confirm_date == tradingDay;
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        if (!bootstrapRunning.load() || !isCurrentSession(bootstrapSessionGeneration) ||
            bootstrapPhase == static_cast<int>(Phase::Failed) ||
            bootstrapStep != "settlement.query_confirm" ||
            update.request_id != bootstrapPreparedRequestId) {
            return;
        }
        // With the id cleared and the step advanced, a second delivery of the same reply fails the
        // check above, so the follow-up is started once.
        bootstrapPreparedRequestId = 0;
        bootstrapStep = confirmed ? "bootstrap.complete" : "settlement.query_info";
        generation = bootstrapSessionGeneration;
        epoch = bootstrapEpoch;
    }
    emitBootstrapSnapshot("progress");
    if (confirmed) {
        scheduleSessionBootstrapCommit(generation, epoch);
    } else {
        dispatchBootstrapQuery("settlement.query_info", generation, epoch);
    }
}

// Takes the user's confirmation only while the bootstrap is waiting for it, then heads for the
// same commit as an already confirmed day.
void GatewayService::onBootstrapSettlementUserConfirmed(std::uint64_t requestId) {
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        // A prepared id of 0 accepts any request id, a nonzero one must match: with 7 prepared,
        // request 9 is ignored; with 0 prepared, it is accepted.
        if (!bootstrapRunning.load() || !isCurrentSession(bootstrapSessionGeneration) ||
            bootstrapPhase != static_cast<int>(Phase::SettlementAwaitingUser) ||
            bootstrapStep != "settlement.awaiting_user" ||
            (bootstrapPreparedRequestId != 0 && bootstrapPreparedRequestId != requestId)) {
            return;
        }
        // Leaving SettlementAwaitingUser makes a later decline return false at its own check, so
        // it cannot cancel a run that is already on its way to the commit.
        bootstrapPhase = static_cast<int>(Phase::Settlement);
        bootstrapStep = "bootstrap.complete";
        bootstrapPreparedRequestId = 0;
        generation = bootstrapSessionGeneration;
        epoch = bootstrapEpoch;
    }
    emitBootstrapSnapshot("progress");
    scheduleSessionBootstrapCommit(generation, epoch);
}

// Returns true only when the run that was waiting for the user has really ended as cancelled;
// false means there was nothing to decline or another outcome came first.
bool GatewayService::declineBootstrapSettlement() {
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        if (!bootstrapRunning.load() ||
            bootstrapPhase != static_cast<int>(Phase::SettlementAwaitingUser) ||
            !isCurrentSession(bootstrapSessionGeneration) ||
            bootstrapStep != "settlement.awaiting_user") {
            return false;
        }
        generation = bootstrapSessionGeneration;
        epoch = bootstrapEpoch;
    }
    failBootstrap("SETTLEMENT_CONFIRM_CANCELLED", generation, epoch);
    // The mutex was free between the check and the failure, so the outcome is read back instead of
    // assumed. Comparing the epoch keeps the same error in a newer run from counting as this one.
    std::lock_guard<std::mutex> lock(bootstrapMutex);
    return bootstrapStatus == "FAILED" && bootstrapError == "SETTLEMENT_CONFIRM_CANCELLED" &&
           bootstrapEpoch == epoch;
}

// ---- Commit --------------------------------------------------------------------------------

void GatewayService::scheduleSessionBootstrapCommit(std::uint64_t generation,
                                                    std::uint64_t epoch) {
    if (postControlTask(
            [this, generation, epoch] { commitSessionBootstrap(generation, epoch); })) {
        return;
    }
    // When the post is refused no commit will ever run, and without this the bootstrap would stay
    // at its last step.
    failBootstrap("BOOTSTRAP_COMMIT_FAILED", generation, epoch);
}

void GatewayService::commitSessionBootstrap(std::uint64_t generation, std::uint64_t epoch) {
    // The task may have waited in the queue while the run ended or was replaced; such a commit is
    // dropped without reporting a failure.
    if (!bootstrapDispatchCurrent("bootstrap.complete", generation, epoch)) return;

    // Checked in this order; each failure ends the bootstrap with its code.
    const auto fail = [&](const char* code) { failBootstrap(code, generation, epoch); };
    if (startupReconciliationFailed.load() || !factsReady.load()) return fail("FACT_NOT_READY");
    bool persistenceReady = false;
    {
        std::lock_guard<std::mutex> lock(persistenceMutex);
        persistenceReady = persistenceReadiness == "READY";
    }
    if (!persistenceReady) return fail("PERSISTENCE_NOT_READY");
    const auto td = tradingApi();
    if (!td || !td->isReady()) return fail("TRADER_NOT_READY");
    const auto md = marketDataApi();
    // Without a logged-in market data connection the recovery is not checked, and the bootstrap
    // can complete with it still pending.
    if (md && md->isLoggedIn()) {
        bool recovered = true;
        {
            std::lock_guard<std::mutex> lock(conditionalRecoveryMutex);
            if (conditionalRecoveryPending[0]) {
                // The snapshot must come from this session: one of generation 4 does not count for
                // a commit of generation 5. With nothing pending, recovered stays true.
                recovered = conditionalRecoverySnapshotReady &&
                            conditionalRecoverySnapshotGeneration == generation &&
                            conditionalRecoverySnapshotId != 0;
                // The conditional-order recovery counts as completed, unless the snapshot
                // predates the latest suspension: then the timer's own query settles it.
                auto& c = *conditionalOrders;
                // With snapshotEpoch 3 and suspensionEpoch 4 the commit still goes on, but the
                // pending flags stay set, which keeps triggering disabled further down.
                if (recovered && c.snapshotEpoch == c.suspensionEpoch) {
                    conditionalRecoveryPending[0] = false;
                    conditionalRecoveryPending[1] = false;
                    conditionalRecoverySnapshotReady = false;
                    conditionalRecoverySnapshotGeneration = 0;
                    conditionalRecoverySnapshotId = 0;
                    c.recoveryDeadlineNs = 0;
                }
            }
        }
        if (!recovered) return fail("CONDITIONAL_RECOVERY_FAILED");
    }

    bool prepared = false;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        // Checked again because the tests above ran without bootstrapMutex. Holding it from here
        // through the status change lets no failure or new run slip in between.
        if (!bootstrapDispatchCurrentLocked("bootstrap.complete", generation, epoch)) return;
        bootstrapStatus = "COMPLETE";
        // From here on, the settlement handlers above return at their first test.
        bootstrapRunning.store(false);
        instrumentRefreshError.clear();
        prepared = queryTraderPrepared;
        if (prepared) {
            instrumentRefreshStatus = "PENDING";
            instrumentRefreshDeadlineAt = std::chrono::steady_clock::now() + instrumentRefreshStartLimit;
        } else {
            instrumentRefreshStatus = "NOT_REQUIRED";
            instrumentRefreshDeadlineAt.reset();
        }
    }
    LOG_INFO("Session bootstrap complete: session_gen=" + std::to_string(generation));
    scheduleTdReconnectRecoveryRetry();
    if (isSubmissionGateOpen(nullptr)) {
        // Never over a recovery still running: it resumes triggering itself.
        std::vector<ConditionalOrderEngine::MarketData> replays;
        {
            std::lock_guard<std::mutex> lock(conditionalRecoveryMutex);
            // Either flag still set means a recovery is unfinished, and enabling now would trigger
            // orders ahead of it.
            if (!conditionalRecoveryPending[0] && !conditionalRecoveryPending[1]) {
                replays = conditionalOrders->engine.enableTriggering();
            }
        }
        // Replayed only after conditionalRecoveryMutex is released; the ticks were handed over by
        // value in replays.
        replayConditionalOrderTicks(replays);
    }
    emitBootstrapSnapshot("complete");
    if (prepared) {
        // The control thread starts waiting on the new refresh deadline.
        std::lock_guard<std::mutex> lock(controlMutex);
        controlCondition.notify_all();
    }
}
