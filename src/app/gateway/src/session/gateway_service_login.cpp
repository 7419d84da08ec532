// Site login: the request check on the caller's thread, the login task on the control thread
// and the login worker, which builds the provider session, waits for the trader front and
// sends the logins. The trader's answer arrives later through the callbacks.

#include <exception>

#include "common/broker_call.h"
#include "config/behavior_config.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/exec_order_state.h"
#include "orders/order_entry_state.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/provider_session.h"
#include "ports/trading/trading_api.h"
#include "session/site_session_state.h"
#include "common/thread_body.h"

namespace {

// Takes a login from the first check to the sent broker requests, moving siteSessionState from
// Idle through LoginRequested to LoginSent. The control task gives each login a generation, and
// the worker compares it with sessionGeneration so that a superseded login stops by itself.
// siteMutex guards the session state and active configuration, apiMutex the adapter pointers, and
// loginWorkerMutex the cancel flag the worker checks between waits. Once a login is accepted its
// caller has already returned, so later failures are reported through pushGatewayError and the
// session is released.
const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// Falls back to a site when the caller names none: the current one first, then the configured one
// if there is exactly one. With two configured and none current the choice is ambiguous, so the
// login is refused with -1. Market data is started on this path.
int GatewayService::login(const std::string& userId, const std::string& password,
                          std::string* error) {
    std::string site = currentSiteId();
    if (site.empty()) {
        std::lock_guard<std::mutex> lock(siteMutex);
        if (activeConfig.sites.size() == 1) site = activeConfig.sites.front().site_id;
    }
    if (site.empty()) {
        if (error) *error = "请选择交易站点";
        LOG_ERROR("login failed: site_id is required when no active site is selected");
        return -1;
    }
    return login(site, userId, password, error, true);
}

// A return of 0 means only that the login task was queued; the outcome comes later as events.
// Every -1 return leaves no login task behind, and error may be null.
int GatewayService::login(const std::string& requestedSiteId, const std::string& userId,
                          const std::string& password, std::string* error, bool startMd) {
    if (userId.empty() || password.empty()) {
        if (error) *error = "请输入账号和密码";
        LOG_ERROR("login failed: User ID or password is empty");
        return -1;
    }
    const SiteDefinition* found = nullptr;
    for (const auto& def : startupConfig.site_definitions) {
        if (def.site_id == requestedSiteId) {
            found = &def;
            break;
        }
    }
    if (found == nullptr) {
        if (error) *error = "交易站点无效";
        LOG_ERROR("login failed: unknown site_id=" + requestedSiteId);
        return -1;
    }
    // A release that gave up is finished first once nothing holds the session any more.
    if (takeBlockedSessionRelease()) releaseCurrentSiteSession();
    {
        // The Idle test and the move to LoginRequested share one lock, so of two simultaneous
        // logins only one passes and the other is told the session is busy.
        std::lock_guard<std::mutex> lock(siteMutex);
        if (siteSessionState != SiteSessionState::Idle) {
            if (error) *error = "交易服务正在切换，请稍后重试";
            LOG_WARN("login rejected: site session busy, state=" +
                     std::to_string(static_cast<int>(siteSessionState)));
            return -1;
        }
        siteSessionState = SiteSessionState::LoginRequested;
        loginWorker->inLoginCalls = false;
    }
    // Copied because the task runs after this call has returned; the lambda takes its own copies
    // of the site and credentials as well.
    const SiteDefinition site = *found;
    const bool posted = postControlTask(
        [this, site, userId, password, startMd] { runLoginTask(site, userId, password, startMd); });
    if (!posted) {
        {
            // No task will run to end this login, so the state goes back to Idle here; left at
            // LoginRequested, it would make later logins be rejected as busy.
            std::lock_guard<std::mutex> lock(siteMutex);
            siteSessionState = SiteSessionState::Idle;
        }
        if (error) *error = "交易服务正在关闭，请稍后重试";
        return -1;
    }
    LOG_INFO("Login accepted for site=" + requestedSiteId);
    return 0;
}

void GatewayService::runLoginTask(const SiteDefinition& site, const std::string& userId,
                                  const std::string& password, bool startMd) {
    // The previous worker must be gone before the cancel flag is cleared, or it could miss its own
    // cancel. Assigning a new thread over a joinable std::thread would also terminate the process.
    joinLoginWorker();
    {
        std::lock_guard<std::mutex> lock(loginWorker->loginWorkerMutex);
        loginWorker->cancel = false;
    }
    if (site.broker_id != site.ctp.broker_id) {
        LOG_WARN("Instrument cache broker identity differs from CTP config: site=" + site.site_id +
                 ", site.broker_id=" + site.broker_id + ", ctp.broker_id=" + site.ctp.broker_id);
    }
    loadInstrumentMetadataCacheForSite(site);
    const std::uint64_t generation = beginLoginGeneration();
    clearDeferredPositionCombine();

    try {
        // The thread outlives this call, so the outer lambda captures copies; the inner one refers
        // to those copies. The std::thread constructor throws when the system cannot start a
        // thread, which the catch below handles.
        loginWorker->thread = std::thread([this, generation, site, userId, password, startMd] {
            gateway_detail::runThreadBody("Login worker", [&] {
                loginWorkerMain(generation, site, userId, password, startMd);
            });
        });
    } catch (const std::exception& e) {
        // No worker: nothing else would ever end the session this login opened.
        LOG_ERROR(std::string("Login worker could not be started: ") + e.what());
        pushGatewayError(kErrorProviderSessionInit, kProviderSessionInitFailedText, "Login");
        // Called directly because this already is the control thread; the worker's failures go
        // through failLogin, which posts the release instead.
        releaseCurrentSiteSessionOnControlThread();
        return;
    }
    LOG_INFO("Login worker launched for site=" + site.site_id +
             ", session_gen=" + std::to_string(generation) + ", start_md=" + boolText(startMd));
}

// Blocks until the worker returns and does not ask it to stop; requestLoginWorkerCancel does that.
// A worker never started or already joined is not joinable, so repeated calls do nothing. Joining
// from the worker itself could never finish, hence the identity check.
void GatewayService::joinLoginWorker() {
    auto& worker = loginWorker->thread;
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
        LOG_ERROR("Refusing to join login worker from itself");
        return;
    }
    worker.join();
}

// Gives three reasons to stop: an explicit cancel, a newer generation, or a session that is
// ending. A worker started with generation 4 stops as soon as sessionGeneration reads 5, even if
// the cancel flag was cleared again.
bool GatewayService::shouldCancelLoginWorker(std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(loginWorker->loginWorkerMutex);
    if (loginWorker->cancel || generation != sessionGeneration.load(std::memory_order_acquire)) {
        return true;
    }
    return sessionEnding.load(std::memory_order_acquire);
}

// Guarded by siteMutex rather than the worker's mutex, because onTraderConnectionReport reads the
// flag together with siteSessionState and needs a matching pair.
void GatewayService::setInLoginCalls(bool inCalls) {
    std::lock_guard<std::mutex> lock(siteMutex);
    loginWorker->inLoginCalls = inCalls;
}

// The flag is set under the mutex the worker holds from its last check until it sleeps, so the
// notification cannot fall between the two. Returns without waiting for the worker to finish.
void GatewayService::requestLoginWorkerCancel() {
    {
        std::lock_guard<std::mutex> lock(loginWorker->loginWorkerMutex);
        loginWorker->cancel = true;
    }
    loginWorker->loginWorkerCondition.notify_all();
}

void GatewayService::failLogin(int code, const std::string& message) {
    pushGatewayError(code, message, "Login");
    postReleaseCurrentSiteSession();
}

// Takes its arguments by value, so nothing here depends on the task that started it. A cancelled
// login returns without an error, whereas a failed one goes through failLogin, which also asks for
// the release.
void GatewayService::loginWorkerMain(std::uint64_t generation, SiteDefinition site,
                                     std::string userId, std::string password, bool startMd) {
    const std::string gen = std::to_string(generation);
    LOG_INFO("Login worker started for site=" + site.site_id + ", session_gen=" + gen +
             ", start_md=" + boolText(startMd));
    if (shouldCancelLoginWorker(generation)) {
        LOG_INFO("Login worker cancelled before initialization, session_gen=" + gen);
        return;
    }

    // The trader front connects from the start of the set-up, while the market-data connect
    // waits up to 10 s of its own: one deadline for both, so an unreachable site is told in 10 s.
    const auto deadline = std::chrono::steady_clock::now() + loginWorker->traderConnectTimeout;
    std::string error;
    if (!initializeCtpHandlersForSite(generation, site, userId, password, startMd, error)) {
        LOG_ERROR("Login worker failed to initialize CTP handlers: " + error);
        failLogin(kErrorProviderSessionInit, error);
        return;
    }

    // Left by break when cancelled or connected, and by return on timeout. The check after the
    // loop tells the first two apart.
    for (;;) {
        if (shouldCancelLoginWorker(generation)) break;
        const auto td = tradingApi();
        if (td && td->isConnected()) {
            // From here a trader drop ends the login (-1004), even while the worker is still
            // inside its calls. The front seen again after the mark: a drop before it is one
            // the connection report ignored, and the wait goes on.
            setInLoginCalls(true);
            if (td->isConnected()) break;
            // The wait resumes, so the mark is withdrawn; left set, the next drop would end a
            // login whose requests have not begun.
            setInLoginCalls(false);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            const std::string text = "Timed out waiting for Trader connection";
            LOG_ERROR("Login worker " + text + ", site=" + site.site_id);
            failLogin(kErrorTraderConnectTimeout, text);
            return;
        }
        // Never sleeps past the deadline: with a step of 200 ms and 50 ms left, it waits 50 ms.
        // The step also bounds the delay if a wake-up is missed. Naming the type lets the two
        // durations differ in theirs.
        const auto step = std::min<std::chrono::steady_clock::duration>(loginWorker->waitStep,
                                                                         deadline - now);
        std::unique_lock<std::mutex> lock(loginWorker->loginWorkerMutex);
        // Tests the flag again under the lock, since a cancel may have come after the check at the
        // top. The lock is released at the end of each pass, which the next
        // shouldCancelLoginWorker needs to take it.
        if (loginWorker->cancel) continue;
        // Woken early by a cancel or by the trader front's connection report.
        loginWorker->loginWorkerCondition.wait_for(lock, step);
    }
    if (shouldCancelLoginWorker(generation)) {
        LOG_INFO("Login worker cancelled before login request, session_gen=" + gen);
        return;
    }

    {
        // Stored before the request goes out, because the login report can arrive on another
        // thread at once, and adoptLoginAccount turns this value into accountId there.
        std::lock_guard<std::mutex> lock(accountMutex);
        loginUserId = userId;
    }
    cancelPositionMarketDataRefresh();
    clearPositionMarketDataSubscriptionSets();

    const auto td = tradingApi();
    const auto md = marketDataApi();
    if (!td) {
        const std::string text = "Missing trading adapter before login";
        LOG_ERROR("Login worker found " + text);
        failLogin(kErrorTradingAdapterMissing, text);
        return;
    }

    auto lease = acquireSessionOperationLease(generation);
    if (!lease) {
        LOG_INFO("Login request skipped because session is ending, session_gen=" + gen);
        return;
    }
    // From here the private flow may replay the day: its trades wait for the login's books,
    // its order and exercise returns for the login's order and exercise-order answers.
    beginLoginTradeHold();
    orderEntry->loginOrderHold.begin();
    orderEntry->keptLoginReturns.clear();
    // Dropped only for a client's login; the drop of an Active session clears the kept returns but
    // leaves these reports in place.
    orderEntry->latestOrderReports.clear();
    execOrders->loginHold.begin();
    execOrders->keptLoginReturns.clear();
    execOrders->latestReports.clear();
    awaitLoginOrderAnswer();
    ports::trading::LoginRequest request;
    request.user_id = userId;
    request.password = password;
    // A throw is a refused login request.
    const auto result = gateway_detail::callBroker("ReqUserLogin", [&] { return td->login(request); });
    // Success means the request was sent, not that the trader accepted the login; that answer
    // arrives through onTraderConnectionReport.
    if (!result.success) {
        const std::string text =
            "Trading adapter login rejected, error_code=" + std::to_string(result.error.code);
        LOG_ERROR(text);
        // Given back first: the release waits for every lease, this one included.
        lease.reset();
        failLogin(result.error.code, text);
        return;
    }
    // There is no market-data adapter when the login was made without market data. A refusal here
    // is only logged, so trading goes on without quotes.
    if (md) {
        const auto mdResult =
            gateway_detail::callBroker("MdReqUserLogin", [&] { return md->login(request); });
        if (!mdResult.success) {
            LOG_WARN("MD adapter login rejected, error_code=" +
                     std::to_string(mdResult.error.code));
        }
    }
    {
        std::lock_guard<std::mutex> lock(siteMutex);
        // The login report may already have made the session Active by now. Advancing only from
        // LoginRequested keeps that later state from being overwritten, and the generation check
        // protects a newer session.
        if (siteSessionState == SiteSessionState::LoginRequested && isCurrentSession(generation)) {
            siteSessionState = SiteSessionState::LoginSent;
        }
    }
    LOG_INFO("Login request sent successfully for site=" + site.site_id + ", session_gen=" + gen);
}

// Returns false with error filled when the session cannot be built. A refused connect still
// returns true, and the worker's wait for the trader front decides the outcome.
bool GatewayService::initializeCtpHandlersForSite(std::uint64_t generation,
                                                  const SiteDefinition& site,
                                                  const std::string& userId,
                                                  const std::string& password, bool startMd,
                                                  std::string& error) {
    // Works on a copy, so one site's overlay does not carry over into the next login.
    GatewayConfig effective = startupConfig;
    const std::string overlay =
        !site.behavior_overlay.empty() ? site.behavior_overlay : site.config_file;
    mergeGatewayBehaviorOverlay(overlay, effective);

    // Site values are applied after the overlay and so win over it, while the empty-value
    // fallbacks below read the merged result.
    effective.site_name = site.site_name;
    effective.ctp = site.ctp;
    if (effective.ctp.flow_path.empty()) effective.ctp.flow_path = effective.flow_path;
    if (effective.ctp.instruments.empty()) effective.ctp.instruments = effective.instruments;
    effective.ctp.user_id = userId;
    effective.ctp.investor_id = userId;
    effective.ctp.password = password;

    if (effective.durable_submission_recovery_enabled) {
        LOG_ERROR(
            "Login refused before CTP session creation: site overlay sets "
            "durable_submission_recovery_enabled=true");
        error = "当前配置不支持持久恢复模式";
        return false;
    }

    Logger::instance().init(effective.log_folder, effective.log_level);
    logGatewayConfig("site:" + site.site_id, effective);

    {
        // Copies field by field instead of assigning the whole configuration, so
        // activeConfig.sites, which the login without a site reads, is left alone.
        std::lock_guard<std::mutex> lock(siteMutex);
        activeConfig.ctp = effective.ctp;
        activeConfig.site_name = effective.site_name;
        activeConfig.log_level = effective.log_level;
        activeConfig.log_folder = effective.log_folder;
        activeConfig.flow_path = effective.flow_path;
        activeConfig.instruments = effective.instruments;
        activeConfig.trading_phase_filter_enabled = effective.trading_phase_filter_enabled;
        activeConfig.market_data_stale_after_seconds = effective.market_data_stale_after_seconds;
        activeConfig.shadow_enabled = effective.shadow_enabled;
        activeConfig.enforcement_enabled = effective.enforcement_enabled;
        activeConfig.fresh_install_mode = effective.fresh_install_mode;
        activeConfig.recovery_deadline_ms = effective.recovery_deadline_ms;
        activeConfig.durable_submission_recovery_enabled =
            effective.durable_submission_recovery_enabled;
        siteId = site.site_id;
        siteName = site.site_name;
        // instrumentCacheCreatedAt keeps what the cache load before this login found; the
        // release of the previous session reset it.
    }
    applyConditionalOrderSettings(effective);

    ports::trading::ConnectionConfig connection;
    connection.provider = "ctp";
    // Site S1 with user 1001 gives the id S1:1001.
    connection.session_id = site.site_id + ":" + userId;
    connection.user_id = userId;

    std::shared_ptr<ports::trading::ProviderSession> session;
    try {
        session = makeProviderSession(effective.ctp, connection, &error);
        if (!session) return false;
        {
            // Published before the callbacks are registered and the connection starts, because the
            // connection handlers fetch the adapter through tradingApi().
            std::lock_guard<std::mutex> lock(apiMutex);
            tradingApiPtr = session->trading;
            marketDataApiPtr = session->market_data;
        }
        registerTraderCallbacks(generation, session->callbacks);
        {
            std::lock_guard<std::mutex> lock(siteMutex);
            providerId = session->provider;
            providerSessionId = session->session_id;
        }
        const auto result = session->trading->connect(connection);
        if (!result.success) {
            LOG_WARN("Failed to connect trading adapter for site: " + site.site_id +
                     ", error_code=" + std::to_string(result.error.code));
        }
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Trading service initialization failed: ") + e.what());
        error = kProviderSessionInitFailedText;
        return false;
    }

    if (startMd) {
        try {
            registerMdCallbacks(generation);
            const auto result = session->market_data->connect(connection);
            if (!result.success) {
                LOG_WARN("Failed to connect market-data adapter for site: " + site.site_id +
                         ", error_code=" + std::to_string(result.error.code));
            }
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("Market-data service initialization failed: ") + e.what());
            error = "行情服务初始化失败";
            return false;
        }
    } else {
        {
            // Without this pointer marketDataApi() yields nothing, so the worker skips the
            // market-data login.
            std::lock_guard<std::mutex> lock(apiMutex);
            marketDataApiPtr.reset();
        }
        LOG_INFO("Skipping MD Handler initialization for site=" + site.site_id);
    }

    std::lock_guard<std::mutex> lock(siteMutex);
    siteSessionState = SiteSessionState::LoginRequested;
    return true;
}
