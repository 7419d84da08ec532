// The trader's connection reports: a login report makes the session Active and binds the
// account; a drop before the login completed ends the session; a drop of an Active session
// invalidates the bootstrap until the vendor API's own reconnect logs in again, which re-runs
// it on the same trading day and releases the session on a new one.

#include "gateway/gateway_service.h"
#include "orders/conditional_order_state.h"
#include "infra/logger.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/trading_api.h"
#include "orders/exec_order_state.h"
#include "orders/order_entry_state.h"
#include "session/site_session_state.h"

namespace gt = gateway::types;
using gateway_detail::TdReconnectRecoveryState;

void GatewayService::onTraderConnectionReport(std::uint64_t g, bool connected, bool loggedIn,
                                              bool settlementConfirmed) {
    auto lease = acquireSessionOperationLease(g);
    if (!lease) return;

    if (connected) {
        // The private flow replays the day right behind the login report, on this thread: its
        // order returns must find the account before the control task gets to the rest.
        if (loggedIn) {
            adoptLoginAccount();
            // So must the exercise orders of another day or account be gone: the replay names
            // this day's declarations, and the login's trade answer comes before its
            // exercise-order answer. An Active session's reports are no login.
            SiteSessionState state;
            {
                std::lock_guard<std::mutex> lock(siteMutex);
                state = siteSessionState;
            }
            const auto td = tradingApi();
            const std::string site = currentSiteId();
            const std::string account = currentLoginAccountId();
            const std::string day = td ? td->tradingDay() : std::string();
            if (state != SiteSessionState::Active && !site.empty() && !account.empty() &&
                !day.empty()) {
                enterAccountDayScope(site, account, day);
                clearExecOrderRecordsFor(site + "|" + account + "|" + day);
            }
        }
        const bool posted = postControlTask([this, g, connected, loggedIn, settlementConfirmed] {
            const auto taskLease = acquireSessionOperationLease(g);
            if (taskLease) handleTraderConnectionUpdate(connected, loggedIn, settlementConfirmed);
        });
        if (!posted) LOG_ERROR("Failed to queue TD connection update");
        return;
    }

    // The connection that would have carried a password change's verdict is gone.
    answerPasswordChangeVerdictUnknown();
    // Phases that change while away are not told again unless the public topic replays them:
    // forgotten here, on the thread that delivers the next login's reports behind this one.
    conditionalOrders->engine.forgetTradingPhases();
    SiteSessionState state;
    bool inLoginCalls = false;
    {
        std::lock_guard<std::mutex> lock(siteMutex);
        state = siteSessionState;
        inLoginCalls = loginWorker->inLoginCalls;
    }
    // The worker still waits for the front; once it makes its calls, the drop ends the login
    // below as after them: nothing else would.
    if (state == SiteSessionState::LoginRequested && !inLoginCalls) return;
    if (state == SiteSessionState::Active) {
        // The API logs in again by itself, and its private flow replays the day right behind
        // that login: held as after a client's login, here, before the reconnect can start.
        // What the client was last told of each order still counts.
        orderEntry->loginOrderHold.begin();
        orderEntry->keptLoginReturns.clear();
        execOrders->loginHold.begin();
        execOrders->keptLoginReturns.clear();
        awaitLoginOrderAnswer();
        const bool posted = postControlTask([this, g] {
            if (isCurrentSession(g)) invalidateReconnectBootstrap();
        });
        if (!posted) LOG_ERROR("Failed to queue TD reconnect invalidation");
        return;
    }

    // The front dropped while the login requests were being sent or before they completed.
    pushGatewayError(kErrorTraderDisconnected, "交易柜台在登录完成前断开", "Login");
    disableProviderAutoLogin();
    setSessionEnding(true);
    bool wasPending = false;
    {
        std::lock_guard<std::mutex> lock(persistenceMutex);
        wasPending = startupReconciliationPending.exchange(false);
        factsReady.store(false);
    }
    if (wasPending) scheduleTdReconnectRecoveryRetry();
    emitConnectionStatusSnapshot();
    // Never released here: this thread holds a lease the release would wait for.
    lease.reset();
    postReleaseCurrentSiteSession();
}

void GatewayService::handleTraderConnectionUpdate(bool connected, bool loggedIn,
                                                  bool settlementConfirmed) {
    if (connected) loginWorker->loginWorkerCondition.notify_all();

    const auto td = tradingApi();
    if (loggedIn) {
        const std::string newDay = td ? td->tradingDay() : std::string();
        const std::string cachedDay = cachedTradingDay();
        SiteSessionState state;
        {
            std::lock_guard<std::mutex> lock(siteMutex);
            state = siteSessionState;
        }
        const bool relogin = takeAwaitedRelogin();
        const bool dayMoved = !cachedDay.empty() && !newDay.empty() && cachedDay != newDay;
        if (state == SiteSessionState::Active && dayMoved && relogin) {
            const std::string message = "Trading day changed during automatic reconnect: " +
                                        cachedDay + " -> " + newDay +
                                        "; releasing session instead of recovering";
            LOG_WARN("GatewayService: " + message);
            pushGatewayError(kErrorTraderDisconnected, message, "SessionRecovery");
            postReleaseCurrentSiteSession();
            return;
        }
        // Any other report of an Active session on a moved day (the settlement confirmation,
        // readiness) is no login: the trading-day switch carries the session into the new day,
        // and binding the day here would take it from under the switch.
        if (state != SiteSessionState::Active || !dayMoved) bindLoggedInAccount(newDay);
    }

    // Built before the state moves on below, so it still shows the previous state.
    auto status = std::make_shared<gt::ConnectionStatus>();
    fillConnectionStatus(*status);
    status->trader_connected = connected;
    status->trader_logged_in = loggedIn;
    status->trader_settlement_confirmed = settlementConfirmed;
    pushEvent(Event::Type::ConnectionStatus, std::move(status));

    if (connected && loggedIn && settlementConfirmed) {
        beginConditionalOrderRecoveryIfReady();
    } else {
        suspendConditionalOrderTriggering("交易连接断开或未完成结算确认，条件单暂停触发");
    }

    if (loggedIn) {
        flushPendingPositionMarketDataSubscriptions();
        retryMarginPrewarmForKnownSubscriptions();
        std::lock_guard<std::mutex> lock(siteMutex);
        siteSessionState = SiteSessionState::Active;
    }
}

void GatewayService::adoptLoginAccount() {
    std::lock_guard<std::mutex> lock(accountMutex);
    if (loginUserId.empty()) return;
    accountId = loginUserId;
    loginUserId.clear();
}

void GatewayService::bindLoggedInAccount(const std::string& newDay) {
    adoptLoginAccount();
    const std::string account = currentLoginAccountId();
    if (account.empty()) return;
    // Kept whatever the info-rate engine: the reconnect's day check reads it.
    if (!newDay.empty()) {
        {
            std::lock_guard<std::mutex> lock(tradingDayCache->tradingDayMutex);
            tradingDayCache->tradingDay = newDay;
        }
        LOG_INFO("GatewayService: Trading day cache initialized to " + newDay);
    }
    bindInfoRateAccount(account, newDay);
    // Last: from here on statuses report the trader logged in (fillConnectionStatus).
    bindThresholdAccount(account);

    // A report of a session already Active (a statement confirmation, the re-login) starts no
    // loading: only a login or the reconnect recovery does, so a failed loading stays failed
    // until logout and login.
    bool sessionActive = false;
    {
        std::lock_guard<std::mutex> lock(siteMutex);
        sessionActive = siteSessionState == SiteSessionState::Active;
    }
    bool factsNeeded = false;
    {
        std::lock_guard<std::mutex> lock(persistenceMutex);
        factsNeeded =
            !sessionActive && !factsReady.load() && !startupReconciliationPending.load();
    }
    bool recoveryPending = false;
    {
        std::lock_guard<std::mutex> lock(reconnectRecovery->reconnectRecoveryMutex);
        recoveryPending = reconnectRecovery->state == TdReconnectRecoveryState::Pending;
    }
    // The stops' file is chosen before the bootstrap asks anything: a fired stop whose order
    // ended while the gateway was away learns it only from the login's order answer.
    prepareConditionalOrdersForLogin(account, newDay);
    forgetFinishedOrderActivity(newDay);
    if (recoveryPending) {
        claimTdReconnectRecovery();  // the recovery bootstrap replaces the normal start
    } else if (factsNeeded) {
        suspendConditionalOrderTriggering("VOLATILE_MODE_NOT_READY");
    }
    openSubmissionRegistryForSession(account, newDay);
    if (!recoveryPending && factsNeeded) beginSessionBootstrap();
    advanceCloseFreezeMigration();
    LOG_INFO("GatewayService: DB persist account set to '" + account + "'");
}

bool GatewayService::takeAwaitedRelogin() {
    auto& r = *reconnectRecovery;
    std::lock_guard<std::mutex> lock(r.reconnectRecoveryMutex);
    const bool awaited = r.reloginAwaited;
    r.reloginAwaited = false;
    return awaited;
}

void GatewayService::invalidateReconnectBootstrap() {
    {
        std::lock_guard<std::mutex> lock(siteMutex);
        if (siteSessionState != SiteSessionState::Active ||
            activeConfig.durable_submission_recovery_enabled) {
            return;
        }
    }
    auto& r = *reconnectRecovery;
    r.invalidating.store(true);
    {
        std::lock_guard<std::mutex> lock(persistenceMutex);
        startupReconciliationPending.store(false);
        factEpoch.fetch_add(1);
        factsReady.store(false);
    }
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        bootstrapRunning.store(false);
        ++bootstrapEpoch;
        bootstrapPhase = static_cast<int>(BootstrapPhase::Idle);
        bootstrapStatus = "IDLE";
        bootstrapStep.clear();
        bootstrapError.clear();
        bootstrapPreparedRequestId = 0;
    }
    {
        std::lock_guard<std::mutex> lock(r.reconnectRecoveryMutex);
        ++r.epoch;
        r.state = TdReconnectRecoveryState::Pending;
        r.retryQueued = false;
        r.reloginAwaited = true;
    }
    r.invalidating.store(false);

    suspendConditionalOrderTriggering("交易前置断开，条件单暂停触发");
    emitConnectionStatusSnapshot();
    const auto td = tradingApi();
    if (td && td->isLoggedIn()) claimTdReconnectRecovery();
}

void GatewayService::claimTdReconnectRecovery() {
    auto& r = *reconnectRecovery;
    std::uint64_t epoch = 0;
    {
        std::unique_lock<std::mutex> lock(r.reconnectRecoveryMutex);
        if (r.state != TdReconnectRecoveryState::Pending) return;
        if (bootstrapRunning.load() || startupReconciliationPending.load()) {
            lock.unlock();
            scheduleTdReconnectRecoveryRetry();
            return;
        }
        r.state = TdReconnectRecoveryState::Claimed;
        epoch = r.epoch;
        r.retryQueued = false;
    }
    // The claim is spent once the loading began, even when it already ended: a refusal of its
    // first query can come before beginSessionBootstrap returns, and that loading ends
    // bootstrap.failed as a later refusal does, never started again by a retry.
    bool began = false;
    const auto td = tradingApi();
    if (td && td->isLoggedIn()) {
        std::uint64_t before = 0;
        {
            std::lock_guard<std::mutex> lock(bootstrapMutex);
            before = bootstrapEpoch;
        }
        beginSessionBootstrap();
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        began = bootstrapRunning.load() || bootstrapEpoch != before;
    }
    std::lock_guard<std::mutex> lock(r.reconnectRecoveryMutex);
    if (r.epoch == epoch && r.state == TdReconnectRecoveryState::Claimed) {
        r.state = began ? TdReconnectRecoveryState::None : TdReconnectRecoveryState::Pending;
    }
}

void GatewayService::scheduleTdReconnectRecoveryRetry() {
    auto& r = *reconnectRecovery;
    if (r.invalidating.load()) return;
    std::lock_guard<std::mutex> lock(r.reconnectRecoveryMutex);
    if (r.state != TdReconnectRecoveryState::Pending || r.retryQueued) return;
    r.retryQueued = true;
    const std::uint64_t epoch = r.epoch;
    // Posting under the mutex keeps the retry flag and the queue in step; the task takes the
    // mutex only when it runs, on the control thread.
    if (!postControlTask([this, epoch] { runTdReconnectRecoveryRetry(epoch); })) {
        if (r.epoch == epoch) r.retryQueued = false;
    }
}

void GatewayService::runTdReconnectRecoveryRetry(std::uint64_t epoch) {
    auto& r = *reconnectRecovery;
    {
        std::lock_guard<std::mutex> lock(r.reconnectRecoveryMutex);
        if (r.epoch != epoch) return;
        r.retryQueued = false;
        if (r.state != TdReconnectRecoveryState::Pending) return;
    }
    if (!bootstrapRunning.load() && !startupReconciliationPending.load()) {
        claimTdReconnectRecovery();
    }
}

void GatewayService::resetTdReconnectRecovery() {
    auto& r = *reconnectRecovery;
    std::lock_guard<std::mutex> lock(r.reconnectRecoveryMutex);
    r.state = TdReconnectRecoveryState::None;
    ++r.epoch;
    r.retryQueued = false;
    r.reloginAwaited = false;
}

void GatewayService::disableProviderAutoLogin() {
    clearAccountDetailQueries();
    clearBankTransferSession();
    const auto td = tradingApi();
    const auto md = marketDataApi();
    if (td) td->onSessionEnd();
    if (md) md->onSessionEnd();
}

std::string GatewayService::cachedTradingDay() const {
    std::lock_guard<std::mutex> lock(tradingDayCache->tradingDayMutex);
    return tradingDayCache->tradingDay;
}

std::string GatewayService::getTradingDay() const {
    const auto td = tradingApi();
    return td ? td->tradingDay() : std::string();
}

int GatewayService::getFrontID() const {
    const auto td = tradingApi();
    return td ? td->frontId() : 0;
}

int GatewayService::getSessionID() const {
    const auto td = tradingApi();
    return td ? td->sessionId() : 0;
}
