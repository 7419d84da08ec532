// Session generations, operation leases, the site-session release and logout, and the gates
// that the rest of the system reads.

#include <future>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/trading_api.h"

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
    std::lock_guard<std::mutex> lock(leaseMutex);
    if (inFlightOperations.fetch_sub(1) == 1) leaseCondition.notify_all();
}

bool GatewayService::waitForSessionOperationsToQuiesce() {
    std::unique_lock<std::mutex> lock(leaseMutex);
    // Fixed at the start; wake-ups do not renew it.
    const auto deadline = std::chrono::steady_clock::now() + sessionQuiesceTimeout;
    while (inFlightOperations.load() != 0) {
        if (leaseCondition.wait_until(lock, deadline) == std::cv_status::timeout &&
            inFlightOperations.load() != 0) {
            lock.unlock();
            LOG_ERROR("Session release blocked: active session operations did not quiesce");
            return false;
        }
    }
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
        // The bootstrap's per-session state is cleared here, still under leaseMutex, once the
        // session bootstrap lands.
    }
    return generation;
}

// ---- Release and logout ------------------------------------------------------------------------

void GatewayService::releaseCurrentSiteSession() {
    if (isOnControlThread()) {
        releaseCurrentSiteSessionOnControlThread();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    bool inline_ = false;
    {
        std::lock_guard<std::mutex> lock(controlMutex);
        if (!controlRunning || controlStopping) {
            inline_ = true;
        } else {
            controlQueue.push_back([this, done] {
                // The promise is kept even when the release throws, so the caller never hangs.
                struct Fulfil {
                    std::shared_ptr<std::promise<void>> promise;
                    ~Fulfil() { promise->set_value(); }
                } fulfil{done};
                releaseCurrentSiteSessionOnControlThread();
            });
            controlCondition.notify_one();
        }
    }
    if (inline_) {
        releaseCurrentSiteSessionOnControlThread();
        return;
    }
    finished.wait();
}

void GatewayService::postReleaseCurrentSiteSession() {
    if (!postControlTask([this] { releaseCurrentSiteSessionOnControlThread(); })) {
        releaseCurrentSiteSession();
    }
}

void GatewayService::releaseCurrentSiteSessionOnControlThread() {
    // Provider auto-login and the TD reconnect recovery are switched off first, and a running
    // bootstrap fails with "SESSION_ENDING", once login and bootstrap land.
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
        // The session stays ending: no lease and no login until a release completes.
        emitConnectionStatusSnapshot();
        return;
    }

    bool nothingToRelease = false;
    {
        std::lock_guard<std::mutex> site(siteMutex);
        nothingToRelease = siteSessionState == SiteSessionState::Idle && siteId.empty();
    }
    // Taken one after the other: the API mutex is never nested with another gateway lock.
    nothingToRelease = nothingToRelease && !tradingApi() && !marketDataApi();
    if (nothingToRelease) {
        setSessionEnding(false);
        return;
    }

    // Tearing down a live site session (login worker, generation step, query trader,
    // adapters, per-session caches, site identity) lands with the site login, which is the
    // only way a session comes to exist. Until then the flag must not stay set.
    clearRuntimeTradingState();
    setSessionEnding(false);
    emitConnectionStatusSnapshot();
}

int GatewayService::logout(std::string* error) {
    std::optional<SessionOperationLease> lease;
    const std::uint64_t generation = currentSessionGen();
    if (generation != 0) {
        lease = acquireSessionOperationLease(generation);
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

    // Logging a live session out (trader logout with its 3-second wait, market-data stop)
    // lands with the site login, which is the only way the adapters come to exist.
    lease.reset();  // given back before the release, which would otherwise wait for it
    releaseCurrentSiteSession();
    return 0;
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
    const auto td = tradingApi();
    if (!td || !td->isReady()) return refuse("TRADER_NOT_READY");
    const auto md = marketDataApi();
    if (!md || !md->isConnected() || !md->isLoggedIn()) return refuse("MD_NOT_READY");
    if (tradingDaySwitchInProgress.load(std::memory_order_acquire)) {
        return refuse("TRADING_DAY_RECONCILING");
    }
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

// ---- Hooks of later parts of the session core
// ----------------------------------------------------

void GatewayService::expireInstrumentRefreshIfNeeded() {
    // Ends a pending or running instrument refresh whose deadline passed, with the query
    // trader; nothing arms a refresh until the bootstrap commit lands.
}

void GatewayService::scheduleTdReconnectRecoveryRetry() {
    // Retries a pending TD reconnect recovery; none can be pending before reconnect handling.
}

void GatewayService::failBootstrap(const std::string& code, std::uint64_t generation,
                                   std::uint64_t epoch) {
    // Fails the running bootstrap of (generation, epoch) with code; no bootstrap can run
    // before the session bootstrap lands.
    (void)code;
    (void)generation;
    (void)epoch;
}
