// Connection status, the event session identity, the gateway's own error reports and the
// failure states of persistence and the startup reconciliation.

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/trading_api.h"
#include "orders/conditional_order_state.h"
#include "session/md_login_retry_state.h"

namespace gt = gateway::types;

// Takes accountMutex while still holding siteMutex, so code that needs both at once must lock them
// in this order or risk a deadlock.
void GatewayService::populateConnectionStatusSite(gt::ConnectionStatus& status) const {
    std::lock_guard<std::mutex> site(siteMutex);
    status.provider_id = providerId;
    status.provider_session_id = providerSessionId;
    status.session_generation = sessionGeneration.load(std::memory_order_acquire);
    status.site_id = siteId;
    status.site_name = siteName;
    // A session being released still counts as connected: the release clears siteId and sets Idle
    // only in its last steps.
    status.site_connected = !siteId.empty() && siteSessionState != SiteSessionState::Idle;
    std::lock_guard<std::mutex> account(accountMutex);
    // Falls back to the login user until an account id is known; after a release both are empty,
    // and so is this field.
    status.account_id = !accountId.empty() ? accountId : loginUserId;
}

// Reads its sources one after another, each under its own lock, so the parts of one status can
// stem from slightly different moments.
void GatewayService::populateConnectionStatusReconciliation(gt::ConnectionStatus& status) const {
    {
        std::lock_guard<std::mutex> site(siteMutex);
        // The flag is tested as well as the state because a release raises it first. A release
        // blocked by a running operation never reaches Releasing: the state can still be Active,
        // yet the lifecycle must read ENDING.
        if (sessionEnding.load(std::memory_order_acquire) ||
            siteSessionState == SiteSessionState::Releasing) {
            status.session_lifecycle = "ENDING";
        } else if (siteSessionState == SiteSessionState::Active) {
            status.session_lifecycle = "ACTIVE";
        } else {
            status.session_lifecycle = "LOGIN_REQUIRED";
        }
    }

    // Loaded once, so the comparisons below judge the same value.
    const int factState = factSequenceState.load(std::memory_order_acquire);
    // Pending outranks the result of an earlier run: with the state still at Failed, a new run
    // under way reads PENDING. Complete is tested next, before the failed flag.
    if (startupReconciliationPending.load(std::memory_order_acquire)) {
        status.startup_reconciliation = "PENDING";
    } else if (factState == static_cast<int>(FactSequenceState::Complete)) {
        status.startup_reconciliation = "COMPLETE";
    } else if (factState == static_cast<int>(FactSequenceState::Failed) ||
               startupReconciliationFailed.load(std::memory_order_acquire)) {
        status.startup_reconciliation = "FAILED";
    } else {
        status.startup_reconciliation = "IDLE";
    }
    status.startup_reconciliation_revision =
        startupReconciliationRevision.load(std::memory_order_acquire);
    status.startup_reconciliation_session_generation =
        startupReconciliationSessionGeneration.load(std::memory_order_acquire);

    {
        // The four texts are copied under the mutex that their writers hold, so readiness and its
        // error belong together.
        std::lock_guard<std::mutex> lock(persistenceMutex);
        status.persistence_readiness = persistenceReadiness;
        status.persistence_error = persistenceError;
        status.startup_reconciliation_reason = startupReconciliationReason;
        status.startup_reconciliation_error = startupReconciliationError;
    }
    // A stops file that cannot be read or saved: orders still go, stops do not.
    const auto stops = conditionalOrders->storage.report();
    // Only the reported copy is downgraded. The persistenceReadiness member stays READY, which is
    // what isSubmissionGateOpen tests. A status that is already FAILED keeps its own error.
    if (status.persistence_readiness == "READY" &&
        stops.problem != gateway_detail::ConditionalOrderStorageHealth::Problem::None) {
        status.persistence_readiness = "DEGRADED";
        status.persistence_error = gateway_detail::ConditionalOrderStorageHealth::statusText(stops);
    }

    std::lock_guard<std::mutex> lock(bootstrapMutex);
    status.bootstrap_status = bootstrapStatus;
    status.bootstrap_revision = bootstrapRevision.load(std::memory_order_acquire);
    status.bootstrap_phase = bootstrapPhaseText(bootstrapPhase);
    status.bootstrap_step = bootstrapStep;
    status.bootstrap_error = bootstrapError;
    status.query_trader_prepared = queryTraderPrepared;
    // Derived, not stored: a COMPLETE bootstrap with queryTraderPrepared set gives false, and so
    // does any other bootstrap status.
    status.instrument_loaded_in_bootstrap = bootstrapStatus == "COMPLETE" && !queryTraderPrepared;
    status.instrument_refresh_status = instrumentRefreshStatus;
    status.instrument_refresh_error = instrumentRefreshError;
}

// Call it with none of the site, account, persistence or bootstrap mutexes held: the helpers and
// the submission gate lock them again, and std::mutex is not recursive.
void GatewayService::fillConnectionStatus(gt::ConnectionStatus& status) const {
    populateConnectionStatusSite(status);
    populateConnectionStatusReconciliation(status);

    // A close view, not an atomic one: each port flag is read on its own, with no lock held.
    const auto td = tradingApi();
    const auto md = marketDataApi();
    if (td) {
        status.trader_connected = td->isConnected();
        // Logged in once the login has also bound its account: a client that sees it may
        // use the account's threshold rules and counters at once. Another thread (the market
        // data's report) can build a status before the trader's report has been handled.
        status.trader_logged_in = td->isLoggedIn() && isLoginAccountBound();
        status.trader_settlement_confirmed = td->isSettlementConfirmed();
    } else {
        status.trader_connected = false;
        status.trader_logged_in = false;
        status.trader_settlement_confirmed = false;
    }
    // Stricter than being logged in: the gate also wants market data where the session has it,
    // persistence, reconciled facts and a finished bootstrap. The null argument drops the refusal
    // code.
    status.trader_ready = isSubmissionGateOpen(nullptr);
    if (md) {
        status.md_connected = md->isConnected();
        status.md_logged_in = md->isLoggedIn();
        // Once market data is logged in, the refusal and retry fields are left as the caller's
        // status had them.
        if (!status.md_logged_in) {
            status.md_login_error = mdLoginRetry->refusal();
            status.md_login_retry_seconds = mdLoginRetry->retrySeconds();
        }
    } else {
        status.md_connected = false;
        status.md_logged_in = false;
    }
    status.trading_day = td ? td->tradingDay() : std::string();
}

void GatewayService::emitConnectionStatusSnapshot() {
    auto status = std::make_shared<gt::ConnectionStatus>();
    fillConnectionStatus(*status);
    // Chosen before the status is moved into the event, after which it must not be read. The
    // pointers refer to string literals, so they stay valid for the log line.
    const char* trader = status->trader_ready       ? "READY"
                         : status->trader_logged_in ? "LOGGED_IN"
                                                    : "NO";
    const char* md = status->md_logged_in ? "OK" : "NO";
    pushEvent(Event::Type::ConnectionStatus, std::move(status));
    LOG_INFO(std::string("Connection status snapshot pushed: Trader=") + trader + ", MD=" + md);
}

// Here the site lock is released before the account lock is taken, so a release running in between
// can pair old provider ids with an already cleared account.
void GatewayService::populateEventSessionIdentity(std::string& outProviderId,
                                                  std::string& outProviderSessionId,
                                                  std::string& outAccountId) const {
    {
        std::lock_guard<std::mutex> site(siteMutex);
        outProviderId = providerId;
        outProviderSessionId = providerSessionId;
    }
    std::lock_guard<std::mutex> account(accountMutex);
    outAccountId = !accountId.empty() ? accountId : loginUserId;
}

// The identity is read at the time of the call, so an error reported after a release has cleared
// the session carries empty ids.
void GatewayService::pushGatewayError(int code, const std::string& message,
                                      const std::string& context) {
    auto error = std::make_shared<gt::ErrorEvent>();
    populateEventSessionIdentity(error->provider_id, error->provider_session_id, error->account_id);
    error->req_id = 0;
    error->error_id = code;
    error->message = message;
    error->context = context;
    // Not session-scoped: the report reaches the client even after its session is gone.
    pushEvent(Event::Type::Error, std::move(error));
}

void GatewayService::markPersistenceFailure(const std::string& detail) {
    {
        std::lock_guard<std::mutex> lock(persistenceMutex);
        persistenceReadiness = "FAILED";
        // FAILED never goes out without a text: an empty detail is replaced by a fixed code.
        persistenceError = detail.empty() ? "PERSISTENCE_INITIALIZATION_FAILED" : detail;
    }
    bool running = false;
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;
    {
        // Copied under one lock so that the three values describe the same bootstrap run;
        // failBootstrap is then called with neither mutex held.
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        running = bootstrapRunning.load();
        generation = bootstrapSessionGeneration;
        epoch = bootstrapEpoch;
    }
    // No status here: the failed bootstrap publishes its own snapshot, which carries it.
    if (running) failBootstrap("PERSISTENCE_NOT_READY", generation, epoch);
}

// Records a failure only if it belongs to the current session and fact task; late reports are
// dropped without a trace. The sessionGeneration parameter hides the member of the same name,
// which startupFactTaskCurrent compares it with.
void GatewayService::failStartupReconciliation(const std::string& error,
                                               std::uint64_t sessionGeneration,
                                               std::uint64_t factTaskId, std::uint64_t requestId) {
    const auto applies = [&] {
        if (!startupFactTaskCurrent(sessionGeneration, factTaskId)) return false;
        // Zero means the failure is not tied to one query, so the task check alone decides. Any
        // other id must match one of the three startup queries.
        if (requestId == 0) return true;
        return requestId == startupOrdersQueryId.load() ||
               requestId == startupTradesQueryId.load() ||
               requestId == startupPositionsQueryId.load();
    };
    {
        std::lock_guard<std::mutex> lock(persistenceMutex);
        if (!applies()) return;
    }

    bool bootstrapWasRunning = false;
    std::uint64_t bootstrapGeneration = 0;
    std::uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        bootstrapWasRunning = bootstrapRunning.load();
        bootstrapGeneration = bootstrapSessionGeneration;
        epoch = bootstrapEpoch;
    }

    bool wasPending = false;
    {
        // persistenceMutex was released while the bootstrap was read: test again.
        std::lock_guard<std::mutex> lock(persistenceMutex);
        if (!applies()) return;
        // Makes a second report of the same task stale: for task 7 the epoch goes from 7 to 8, and
        // the next call with 7 fails applies().
        factEpoch.fetch_add(1);
        startupReconciliationFailed.store(true);
        factSequenceState.store(static_cast<int>(FactSequenceState::Failed));
        // The exchange tells whether a run was really pending, so only the call that ended it
        // schedules a retry.
        wasPending = startupReconciliationPending.exchange(false);
        factsReady.store(false);
        startupReconciliationRevision.fetch_add(1);
        startupReconciliationError = error;
    }

    // From here on persistenceMutex must be free, since building the snapshot locks it again.
    if (wasPending) scheduleTdReconnectRecoveryRetry();
    releaseTradingDaySwitchAfterFailedReconciliation();
    emitConnectionStatusSnapshot();
    // Uses the generation and epoch copied earlier, so it names the bootstrap run seen then, not
    // one begun since.
    if (bootstrapWasRunning) failBootstrap(error, bootstrapGeneration, epoch);
}
