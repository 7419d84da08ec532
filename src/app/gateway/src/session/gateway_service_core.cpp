/*
 * Builds the service, starts and stops its threads, and answers small queries about the current
 * site and provider session. Starting brings up the control thread first and sets the running flag
 * only once the workers exist; stopping releases the session while the control thread can still do
 * it, and ends event dispatch last. One lifecycle mutex keeps starting and stopping from
 * overlapping. The accessors copy shared values under the site or adapter mutex, so callers work
 * on their own copy after the lock is gone.
 */
#include <exception>
#include <unordered_map>

#include "orders/auto_order_state.h"
#include "money/bank_transfer_state.h"
#include "bootstrap/broker_query_state.h"
#include "orders/close_order_refresh_state.h"
#include "orders/exec_order_state.h"
#include "bootstrap/fact_channel_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_entry_state.h"
#include "orders/order_identity_state.h"
#include "orders/parked_account_scopes.h"
#include "money/order_margin_state.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/trading_api.h"
#include "positions/position_book_state.h"
#include "bootstrap/settlement_state.h"
#include "bootstrap/reference_data_state.h"
#include "positions/market_data_returns_state.h"
#include "bootstrap/subscription_state.h"
#include "session/md_login_retry_state.h"
#include "positions/trade_returns_state.h"
#include "session/site_session_state.h"
#include "common/thread_body.h"
#include "bootstrap/threshold_state.h"
#include "bootstrap/trading_day_state.h"
#include "orders/conditional_order_state.h"

// Both configurations begin as copies of the same input: site definitions are later read from the
// startup copy, the site list and broker id from the active one. Members are initialized in the
// order the class declares them, not in the order of this list, so an initializer must not rely on
// its position here.
GatewayService::GatewayService(const GatewayConfig& config)
    : startupConfig(config),
      activeConfig(config),
      positionBook(std::make_unique<gateway_detail::PositionBookState>()),
      queryState(std::make_unique<gateway_detail::BrokerQueryState>()),
      factChannel(std::make_unique<gateway_detail::FactChannelState>()),
      subscriptions(std::make_unique<gateway_detail::SubscriptionState>()),
      mdLoginRetry(std::make_unique<gateway_detail::MarketDataLoginRetry>()),
      loginWorker(std::make_unique<gateway_detail::LoginWorkerState>()),
      reconnectRecovery(std::make_unique<gateway_detail::ReconnectRecoveryState>()),
      tradingDayCache(std::make_unique<gateway_detail::TradingDayCache>()),
      orderIdentities(std::make_unique<gateway_detail::OrderIdentityMaps>()),
      orderEntry(std::make_unique<gateway_detail::OrderEntryState>()),
      commission(std::make_unique<gateway_detail::CommissionState>()),
      settlement(std::make_unique<gateway_detail::SettlementState>()),
      bankTransfer(std::make_unique<gateway_detail::BankTransferState>()),
      referenceData(std::make_unique<gateway_detail::ReferenceDataState>()),
      thresholds(std::make_unique<gateway_detail::ThresholdState>()),
      tradingDaySwitch(std::make_unique<gateway_detail::TradingDaySwitchState>()),

      tradeReturns(std::make_unique<gateway_detail::TradeReturnsState>()),
      marketDataReturns(std::make_unique<gateway_detail::MarketDataReturnsState>()),
      closeOrderRefresh(std::make_unique<gateway_detail::CloseOrderRefreshState>()),
      execOrders(std::make_unique<gateway_detail::ExecOrderState>()),
      parkedScopes(std::make_unique<gateway_detail::ParkedAccountScopes>()),
      orderMargin(std::make_unique<gateway_detail::OrderMarginState>()),
      conditionalOrders(std::make_unique<gateway_detail::ConditionalOrderState>()) {
    // The close-freeze books are built here as their subsystems land. Nothing else: no
    // thread, no file, no event.
    autoOrders = makeAutoOrderState();
    // Runs in the body because all members, the conditional-order state included, are constructed
    // by then.
    installConditionalOrderEngineHandlers();
    // No position picture is trusted before the first login's: the bootstrap's marks it.
    conditionalRecoveryPending[0] = true;
}

// An exception leaving a destructor would terminate the process, so whatever stop() throws ends in
// the log. Stopping here also joins the threads, since destroying a std::thread that is still
// joinable terminates as well.
GatewayService::~GatewayService() {
    try {
        stop();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Exception stopping GatewayService: ") + e.what());
    } catch (...) {
        LOG_ERROR("Exception stopping GatewayService: unknown exception");
    }
}

// Returns true when the service already runs. After a failed start the running flag is still
// false, so start() may be called again: startControlThread then finds its thread running and
// returns. stop() also copes with that half-started state.
bool GatewayService::start() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    if (serviceRunning.load(std::memory_order_acquire)) {
        LOG_WARN("GatewayService already started");
        return true;
    }
    LOG_INFO("Starting GatewayService...");
    LOG_INFO("GatewayService runtime-site mode: CTP handlers will be initialized during login");

    startControlThread();

    // Its failure is the one way start() fails, leaving only the control thread running.
    if (!createInfoRateEngine()) return false;

    // stop() leaves both stop flags true, so each is cleared before its thread is created.
    // Otherwise, after a restart, the dispatch thread would leave its loop at once.
    dispatchStopFlag.store(false);
    dispatchThread = std::thread([this] {
        gateway_detail::runThreadBody("Event dispatch thread", [this] { eventDispatchThread(); });
    });

    timerStopFlag.store(false);
    timerThread = std::thread([this] {
        gateway_detail::runThreadBody("GatewayService background timer thread",
                                      [this] { saveTimerThread(); });
    });

    startOptionTradeCostWorker();

    // Set once the threads exist. The threshold rules and the first connection status follow it,
    // so the dispatch thread is already there to take events they push.
    serviceRunning.store(true);
    LOG_INFO("GatewayService started successfully");

    dbLoadThresholdRules();
    emitConnectionStatusSnapshot();
    return true;
}

// Does nothing when neither the running flag, the control thread nor the two joinable threads show
// anything to stop, so a second call is harmless. Checking them separately lets it clean up after
// a start that failed with just the control thread running.
void GatewayService::stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    bool controlActive = false;
    {
        std::lock_guard<std::mutex> lock(controlMutex);
        controlActive = controlRunning;
    }
    // Read once and used for the decisions below. The flag itself stays true until the very end,
    // so other readers still see a running service during the shutdown.
    const bool running = serviceRunning.load(std::memory_order_acquire);
    if (!running && !controlActive && !dispatchThread.joinable() && !timerThread.joinable()) {
        return;
    }
    LOG_INFO("Stopping GatewayService...");

    stopOptionTradeCostWorker();

    // The release runs on the control thread, so it must come before that thread stops.
    if (running) releaseCurrentSiteSession();

    stopControlThread();
    // Runs inline now. It ends a session that the control thread's last tasks opened, or
    // whose posted release was refused while the thread stopped; otherwise it finds nothing.
    releaseCurrentSiteSession();
    joinLoginWorker();

    // start() loads the threshold rules only after it has set the running flag, so a start that
    // failed left no loaded rules to write back.
    if (running) flushDirtyThresholdRules();

    {
        std::lock_guard<std::mutex> lock(timerMutex);
        timerStopFlag.store(true);
    }
    timerCondition.notify_all();
    if (timerThread.joinable()) timerThread.join();

    {
        // The flag is set under eventMutex because the dispatch thread tests it under that mutex
        // before it waits. Without the lock, the notify could fall between the test and the wait,
        // and the join below would hang. This thread ends last, so that events pushed by the
        // earlier steps still have a consumer, though those left in the queue are dropped.
        std::lock_guard<std::mutex> lock(eventMutex);
        dispatchStopFlag.store(true);
    }
    eventCondition.notify_all();
    if (dispatchThread.joinable()) dispatchThread.join();

    serviceRunning.store(false);
    LOG_INFO("GatewayService stopped");
}

// ---- Accessors ------------------------------------------------------------------------------

const std::vector<GatewaySite>& GatewayService::getSites() const { return activeConfig.sites; }

// Joins the active site list with the startup definitions by site id, keeping the order of the
// active list. With sites A, G and B and definitions for B and A only, the result is A, then B.
std::vector<GatewayService::SiteProbeTarget> GatewayService::copySiteProbeTargets() const {
    // Holds pointers into the startup definitions, not copies, so that vector must not change
    // before the second loop ends.
    std::unordered_map<std::string, const SiteDefinition*> byId;
    for (const auto& def : startupConfig.site_definitions) {
        byId.emplace(def.site_id, &def);  // the first definition of an id wins
    }
    std::vector<SiteProbeTarget> targets;
    for (const auto& site : activeConfig.sites) {
        const auto it = byId.find(site.site_id);
        if (it == byId.end()) continue;  // a group node, or a site without connection settings
        SiteProbeTarget target;
        target.site_id = site.site_id;
        // The name in the active list wins; the definition's name fills in only when that one is
        // empty.
        target.site_name = site.site_name.empty() ? it->second->site_name : site.site_name;
        target.td_front = it->second->ctp.td_front;
        target.md_front = it->second->ctp.md_front;
        targets.push_back(std::move(target));
    }
    return targets;
}

// Returns a copy made under the lock, because a reference would be read after the lock is
// released.
std::string GatewayService::currentSiteId() const {
    std::lock_guard<std::mutex> lock(siteMutex);
    return siteId;
}

// The broker id sits inside activeConfig but is read under siteMutex, like the site id, so code
// that changes it must hold the same mutex.
std::string GatewayService::currentBrokerId() const {
    std::lock_guard<std::mutex> lock(siteMutex);
    return activeConfig.ctp.broker_id;
}

// The returned pointer shares ownership, so the adapter outlives a concurrent replacement for as
// long as the caller keeps it. It may be null. Callers should fetch it once and reuse it, since
// two calls can return different adapters.
std::shared_ptr<ports::trading::ITradingApi> GatewayService::tradingApi() const {
    std::lock_guard<std::mutex> lock(apiMutex);
    return tradingApiPtr;
}

std::shared_ptr<ports::trading::IMarketDataApi> GatewayService::marketDataApi() const {
    std::lock_guard<std::mutex> lock(apiMutex);
    return marketDataApiPtr;
}

// Reads without a lock, so the session may change right after the return. Work that must not
// outlive its session needs a lease, not just this number.
unsigned long long GatewayService::currentSessionGen() const {
    return sessionGeneration.load(std::memory_order_acquire);
}

// Both checks use the one adapter fetched above them. Settlement confirmation is not part of this
// answer.
bool GatewayService::isTraderReady() const {
    const auto td = tradingApi();
    return td && td->isConnected() && td->isLoggedIn();
}

// Asks for the login only, where the trader check also asks for the connection.
bool GatewayService::isMdReady() const {
    const auto md = marketDataApi();
    return md && md->isLoggedIn();
}

// Wider than the ready checks on the market-data side, where a bare connection already counts. The
// trader side counts only once logged in: a connected trader without a login, and no market-data
// adapter, gives false.
bool GatewayService::hasLogoutWork() const {
    const auto td = tradingApi();
    if (td && td->isLoggedIn()) return true;
    const auto md = marketDataApi();
    return md && (md->isConnected() || md->isLoggedIn());
}
