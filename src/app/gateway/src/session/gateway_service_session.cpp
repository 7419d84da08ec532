// Session generations, operation leases, the site-session release and logout, and the gates
// that the rest of the system reads.

#include <future>
#include <thread>
#include <utility>

#include "common/broker_call.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/conditional_order_state.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/trading_api.h"
#include "session/md_login_retry_state.h"
#include "session/site_session_state.h"

namespace {

// The armed stops' text when the gateway logged out because no client was there to use it.
constexpr const char* kIdleLogoutStopText = "无客户端连接超时，已自动退出登录，请手动启动";

}  // namespace

// ---- Leases ----------------------------------------------------------------------------------

GatewayService::SessionOperationLease::SessionOperationLease(SessionOperationLease&& other) noexcept
    : service(other.service), generation(other.generation) {
    other.service = nullptr;
    other.generation = 0;
}

GatewayService::SessionOperationLease& GatewayService::SessionOperationLease::operator=(
    SessionOperationLease&& other) noexcept {
    if (this != &other) {
        reset();
        service = other.service;
        generation = other.generation;
        other.service = nullptr;
        other.generation = 0;
    }
    return *this;
}

GatewayService::SessionOperationLease::~SessionOperationLease() { reset(); }

void GatewayService::SessionOperationLease::reset() {
    if (service != nullptr) {
        service->releaseSessionOperationLease();
        service = nullptr;
    }
}

bool GatewayService::SessionOperationLease::valid() const {
    return service != nullptr && !service->sessionEnding.load(std::memory_order_acquire) &&
           generation == service->sessionGeneration.load(std::memory_order_acquire);
}

bool GatewayService::isCurrentSession(std::uint64_t generation) const {
    return generation == sessionGeneration.load(std::memory_order_acquire) &&
           !sessionEnding.load(std::memory_order_acquire);
}

std::optional<GatewayService::SessionOperationLease> GatewayService::acquireSessionOperationLease(
    std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(leaseMutex);
    if (generation == 0 || generation != sessionGeneration.load(std::memory_order_acquire) ||
        sessionEnding.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    inFlightOperations.fetch_add(1);
    // The generation moves on outside leaseMutex (a completed release), so test again.
    if (generation != sessionGeneration.load(std::memory_order_acquire) ||
        sessionEnding.load(std::memory_order_acquire)) {
        if (inFlightOperations.fetch_sub(1) == 1) leaseCondition.notify_all();
        return std::nullopt;
    }
    return SessionOperationLease(this, generation);
}

void GatewayService::releaseSessionOperationLease() {
    bool finishRelease = false;
    {
        std::lock_guard<std::mutex> lock(leaseMutex);
        if (inFlightOperations.fetch_sub(1) == 1) {
            leaseCondition.notify_all();
            finishRelease = std::exchange(sessionReleaseBlocked, false);
        }
    }
    // Posted, never run here: this thread may be a broker callback's.
    if (finishRelease) {
        LOG_INFO("Session operations quiesced after a blocked release; finishing the release");
        postReleaseCurrentSiteSession();
    }
}

bool GatewayService::takeBlockedSessionRelease() {
    std::lock_guard<std::mutex> lock(leaseMutex);
    if (!sessionReleaseBlocked || inFlightOperations.load() != 0) return false;
    sessionReleaseBlocked = false;
    return true;
}

bool GatewayService::waitForSessionOperationsToQuiesce() {
    std::unique_lock<std::mutex> lock(leaseMutex);
    // Fixed at the start; wake-ups do not renew it.
    const auto deadline = std::chrono::steady_clock::now() + sessionQuiesceTimeout;
    while (inFlightOperations.load() != 0) {
        if (leaseCondition.wait_until(lock, deadline) == std::cv_status::timeout &&
            inFlightOperations.load() != 0) {
            // Under the lock: the last lease returned after this finds it set.
            sessionReleaseBlocked = true;
            lock.unlock();
            LOG_ERROR("Session release blocked: active session operations did not quiesce");
            return false;
        }
    }
    sessionReleaseBlocked = false;
    return true;
}

void GatewayService::setSessionEnding(bool ending) {
    std::lock_guard<std::mutex> lock(leaseMutex);
    sessionEnding.store(ending);
}

std::uint64_t GatewayService::beginLoginGeneration() {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(leaseMutex);
        generation = sessionGeneration.fetch_add(1) + 1;
        sessionEnding.store(false);
        clearBootstrapSessionLocals();
    }
    return generation;
}

// ---- Release and logout ------------------------------------------------------------------------

void GatewayService::releaseCurrentSiteSession() {
    runReleaseOnControlThread([this] { releaseCurrentSiteSessionOnControlThread(); });
}

void GatewayService::postReleaseCurrentSiteSession() {
    if (postControlTask([this] { releaseCurrentSiteSessionOnControlThread(); })) return;
    // Refused only while the service stops, and its stop releases the session after the
    // control thread has ended. Releasing here instead could run on a broker callback thread
    // or under a lease, and would wait for that very lease.
    LOG_WARN("Session release left to the service stop: control thread is stopping");
}

void GatewayService::releaseCurrentSiteSessionOnControlThread() {
    disableProviderAutoLogin();
    resetTdReconnectRecovery();
    {
        bool running = false;
        std::uint64_t generation = 0;
        std::uint64_t epoch = 0;
        {
            std::lock_guard<std::mutex> lock(bootstrapMutex);
            running = bootstrapRunning.load();
            generation = bootstrapSessionGeneration;
            epoch = bootstrapEpoch;
        }
        if (running) failBootstrap("SESSION_ENDING", generation, epoch);
    }

    setSessionEnding(true);
    invalidateInFlightFactEpoch(true);

    if (!waitForSessionOperationsToQuiesce()) {
        factSequenceState.store(static_cast<int>(FactSequenceState::Failed));
        {
            std::lock_guard<std::mutex> lock(persistenceMutex);
            startupReconciliationReason = "SESSION_RELEASE_BLOCKED";
            startupReconciliationError = "active session operations did not quiesce";
            startupReconciliationRevision.fetch_add(1);
        }
        // The session stays ending: no lease and no login until a release completes, which
        // the return of the last lease starts.
        emitConnectionStatusSnapshot();
        return;
    }

    std::string releasedSite;
    bool nothingToRelease = false;
    {
        std::lock_guard<std::mutex> site(siteMutex);
        nothingToRelease = siteSessionState == SiteSessionState::Idle && siteId.empty();
        releasedSite = siteId;
    }
    // Taken one after the other: the API mutex is never nested with another gateway lock.
    nothingToRelease = nothingToRelease && !tradingApi() && !marketDataApi();
    if (nothingToRelease) {
        setSessionEnding(false);
        return;
    }

    {
        std::lock_guard<std::mutex> site(siteMutex);
        siteSessionState = SiteSessionState::Releasing;
    }
    requestLoginWorkerCancel();
    joinLoginWorker();
    {
        std::lock_guard<std::mutex> lock(leaseMutex);
        sessionGeneration.fetch_add(1);
    }
    clearBootstrapSessionLocals();
    LOG_INFO(std::string("Releasing current site session") +
             (releasedSite.empty() ? std::string() : ", site=" + releasedSite));
    releaseQueryTraderOnControlThread();

    std::shared_ptr<ports::trading::ITradingApi> td;
    std::shared_ptr<ports::trading::IMarketDataApi> md;
    {
        std::lock_guard<std::mutex> lock(apiMutex);
        td.swap(tradingApiPtr);
        md.swap(marketDataApiPtr);
    }
    if (md) md->disconnect();
    if (td) td->disconnect();

    clearRuntimeTradingState();

    {
        std::lock_guard<std::mutex> site(siteMutex);
        auto& ctp = activeConfig.ctp;
        ctp.user_id.clear();
        ctp.password.clear();
        ctp.investor_id.clear();
        ctp.broker_id.clear();
        ctp.td_front.clear();
        ctp.md_front.clear();
        siteId.clear();
        siteName.clear();
        providerId.clear();
        providerSessionId.clear();
        instrumentCacheCreatedAt = 0;
        siteSessionState = SiteSessionState::Idle;
    }
    setSessionEnding(false);
    emitConnectionStatusSnapshot();
    // The last references go here: the adapters end with their vendor sessions.
    md.reset();
    td.reset();
}

int GatewayService::logout(std::string* error) { return logoutAs(error, nullptr); }

int GatewayService::logoutAfterIdleTimeout(std::string* error) {
    return logoutAs(error, kIdleLogoutStopText);
}

int GatewayService::logoutAs(std::string* error, const char* stopText) {
    std::optional<SessionOperationLease> lease;
    const std::uint64_t generation = currentSessionGen();
    if (generation != 0) {
        lease = acquireSessionOperationLease(generation);
        if (!lease && takeBlockedSessionRelease()) {
            releaseCurrentSiteSession();
            return 0;
        }
        if (!lease) {
            if (error) *error = "交易会话正在切换，请稍后重试";
            return -12;
        }
    }

    const auto td = tradingApi();
    const auto md = marketDataApi();
    if (!td && !md) {
        LOG_INFO("logout requested with no active provider APIs; session already released");
        lease.reset();
        releaseCurrentSiteSession();
        return 0;
    }
    if (stopText != nullptr) {
        // Under the lease: this session is the one released below, which takes the text.
        std::lock_guard<std::mutex> lock(conditionalOrders->orderMutex);
        conditionalOrders->sessionEndText = stopText;
    }
    const bool traderLoggedIn = td && td->isLoggedIn();
    const bool mdActive = md && (md->isConnected() || md->isLoggedIn());
    LOG_INFO(std::string("Requesting logout: Trader=") +
             (traderLoggedIn ? "logged_in" : "not_logged_in") +
             ", MD=" + (md && md->isLoggedIn() ? "logged_in" : "not_logged_in"));
    flushDirtyThresholdRules();

    std::string detail;
    int traderCode = 0;
    if (traderLoggedIn) {
        // A throw is a refused send: the session still ends below.
        const auto result = gateway_detail::callBroker("ReqUserLogout", [&] { return td->logout(); });
        if (result.success) {
            if (!waitForTraderLoggedOut(loginWorker->logoutWait)) {
                LOG_WARN("Timed out waiting for Trader logout response; releasing session anyway");
            }
        } else {
            traderCode = result.error.code;
            detail = "Trader logout ret=" + std::to_string(traderCode) + "; ";
            LOG_ERROR("Trading adapter logout failed, ret=" + std::to_string(traderCode));
        }
    }

    if (mdActive) {
        LOG_INFO("Stopping MD API for logout; MD logout is not supported by this front");
        md->disconnect();
        auto status = std::make_shared<gateway::types::ConnectionStatus>();
        fillConnectionStatus(*status);
        status->md_connected = false;
        status->md_logged_in = false;
        pushEvent(Event::Type::ConnectionStatus, std::move(status));
        if (!detail.empty()) {
            LOG_WARN(
                "Logout partially sent; continuing because at least one logout request was "
                "accepted: " +
                detail);
        }
        lease.reset();
        releaseCurrentSiteSession();
        return 0;
    }
    if (!detail.empty()) {
        LOG_WARN("Logout request failed before any API accepted it; forcing session release: " +
                 detail);
        lease.reset();
        releaseCurrentSiteSession();
        if (error) *error = "退出登录请求发送失败：" + detail;
        return traderCode;
    }
    lease.reset();  // given back before the release, which would otherwise wait for it
    releaseCurrentSiteSession();
    return 0;
}

bool GatewayService::waitForTraderLoggedOut(std::chrono::milliseconds timeout) {
    auto td = tradingApi();
    if (!td || !td->isLoggedIn()) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        td = tradingApi();
        if (td && td->isLoggedIn()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // A short grace for the logout's own callbacks to pass before the release.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
    }
    td = tradingApi();
    return !td || !td->isLoggedIn();
}

void GatewayService::clearRuntimeTradingState() {
    // First: the AUTO parents' routes live in the order maps and their day in the books.
    preserveVolatileAutoRecoveryBeforeReset();
    cancelLocalPositionBookRefresh();
    cancelPositionMarketDataRefresh();
    {
        std::lock_guard<std::mutex> lock(accountMutex);
        loginUserId.clear();
        accountId.clear();
    }
    resetInfoRateAccount();
    {
        std::lock_guard<std::mutex> lock(tradingDayCache->tradingDayMutex);
        tradingDayCache->tradingDay.clear();
    }
    resetTradingDaySwitch();
    // The day's submissions and their routes outlive the session (the next login of the same
    // day replays them); only what names this session's bare references goes.
    keepSessionRegistriesForDay();
    resetConditionalOrdersForSession();
    forgetSessionOrderReferences();
    clearSubscriptionsForSession();
    clearPositionMarketDataSubscriptionSets();
    mdLoginRetry->forget();
    clearTradeQueryBuffers();
    resetCloseFreezeBooks();
    resetPositionBookForSession();  // its shadow comparisons and every book
    clearInstrumentReferenceData();
    clearInstrumentCollection();
    resetMarginState();
    clearSettlementSessionQueries();
}

// ---- Gates -------------------------------------------------------------------------------------

bool GatewayService::bootstrapBlocksExternalQuery() const {
    return bootstrapRunning.load(std::memory_order_acquire);
}

bool GatewayService::isSubmissionGateOpen(std::string* code) const {
    const auto refuse = [code](const char* reason) {
        if (code) *code = reason;
        return false;
    };
    if (sessionEnding.load(std::memory_order_acquire)) return refuse("SESSION_ENDING");
    {
        std::lock_guard<std::mutex> lock(siteMutex);
        if (sessionGeneration.load(std::memory_order_acquire) == 0 ||
            siteSessionState != SiteSessionState::Active) {
            return refuse("TRADER_NOT_READY");
        }
    }
    // Named before the trader's readiness: a new day is unconfirmed from the broker's move on,
    // and the client is told the switch is what holds orders.
    if (tradingDaySwitchInProgress.load(std::memory_order_acquire)) {
        return refuse("TRADING_DAY_RECONCILING");
    }
    const auto td = tradingApi();
    if (!td || !td->isReady()) return refuse("TRADER_NOT_READY");
    // A session logged in without market data (start_md false) has no market-data adapter;
    // only a session that has one waits for it.
    const auto md = marketDataApi();
    if (md && (!md->isConnected() || !md->isLoggedIn())) return refuse("MD_NOT_READY");
    {
        std::lock_guard<std::mutex> lock(persistenceMutex);
        if (persistenceReadiness != "READY") return refuse("PERSISTENCE_NOT_READY");
    }
    if (startupReconciliationFailed.load(std::memory_order_acquire) ||
        startupReconciliationPending.load(std::memory_order_acquire)) {
        return refuse("RECOVERY_REQUIRED");
    }
    if (!factsReady.load(std::memory_order_acquire)) return refuse("BOOTSTRAP_IN_PROGRESS");
    {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        const bool current =
            bootstrapSessionGeneration == sessionGeneration.load(std::memory_order_acquire);
        if (!bootstrapRunning.load() && bootstrapStatus == "COMPLETE" && current) return true;
        if (!bootstrapRunning.load() && bootstrapStatus == "FAILED" && current) {
            return refuse("RECOVERY_REQUIRED");
        }
    }
    return refuse("BOOTSTRAP_IN_PROGRESS");
}

// ---- Bootstrap context readers ------------------------------------------------------------------

const char* GatewayService::bootstrapPhaseText(int phase) {
    switch (phase) {
        case 1:
            return "fact_reconciliation";
        case 2:
            return "metadata";
        case 3:
            return "trading_supplement";
        case 4:
            return "instrument_gate";
        case 5:
            return "settlement";
        case 6:
            return "settlement_awaiting_user";
        case 7:
            return "failed";
        default:
            return "idle";
    }
}

bool GatewayService::startupFactTaskCurrent(std::uint64_t generation, std::uint64_t taskId) const {
    return isCurrentSession(generation) && taskId == factEpoch.load(std::memory_order_acquire) &&
           taskId == factTaskEpoch.load(std::memory_order_acquire);
}

std::optional<std::chrono::steady_clock::time_point> GatewayService::instrumentRefreshDeadline()
    const {
    std::lock_guard<std::mutex> lock(bootstrapMutex);
    if (instrumentRefreshStatus != "PENDING" && instrumentRefreshStatus != "IN_FLIGHT") {
        return std::nullopt;
    }
    return instrumentRefreshDeadlineAt;
}

void GatewayService::invalidateInFlightFactEpoch(bool retryRecovery) {
    bool wasPending = false;
    {
        std::lock_guard<std::mutex> lock(persistenceMutex);
        wasPending = startupReconciliationPending.exchange(false);
        factEpoch.fetch_add(1);
        factsReady.store(false);
    }
    if (wasPending && retryRecovery) scheduleTdReconnectRecoveryRetry();
}

