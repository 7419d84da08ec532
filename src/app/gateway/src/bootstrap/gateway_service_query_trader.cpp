// The query trader: prepared when a usable instrument metadata cache lets the bootstrap publish
// the catalog from it, then used for the one full instrument query that refreshes catalog and
// cache, and released when that refresh ends, the bootstrap fails or the site is released.
//
// Its callbacks hold only the adapter's address and the generation they were installed for:
// a callback never owns the adapter, so the adapter can never be destroyed (and its session
// stopped) from inside one of its own callbacks.

#include <chrono>
#include <exception>
#include <thread>

#include "common/broker_call.h"
#include "money/commission_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "metadata/InstrumentMetadataCache.h"
#include "ports/trading/callbacks.h"
#include "ports/trading/trading_api.h"
#include "bootstrap/query_trader_state.h"

namespace pt = ports::trading;
namespace imc = instrument_metadata_cache;

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// Wall-clock milliseconds since the epoch, handed to the cache check as the current time. The
// steady clock used for the logout wait would not do, because its origin means nothing outside
// this run.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Set while one of the query trader's callbacks runs on this thread: a release from here
// would stop that session from inside its own callback.
thread_local bool tlsInQueryTraderCallback = false;

// Being a scope object, it clears the flag on the early returns of a callback too. It is a plain
// flag and not a counter, so a nested scope would clear it for the outer one as it ends.
struct QueryTraderCallbackScope {
    QueryTraderCallbackScope() { tlsInQueryTraderCallback = true; }
    ~QueryTraderCallbackScope() { tlsInQueryTraderCallback = false; }
};

}  // namespace

std::shared_ptr<gateway_detail::QueryTraderState> GatewayService::makeQueryTraderState() {
    return std::make_shared<gateway_detail::QueryTraderState>();
}

// A snapshot: a preparation or release may raise the generation as soon as the lock is gone, so a
// caller can compare the value but not rely on it staying current.
std::uint64_t GatewayService::currentQueryTraderGeneration() const {
    std::lock_guard<std::mutex> lock(queryTraderState->queryTraderMutex);
    return queryTraderState->queryTraderGeneration;
}

// ---- Preparation ----------------------------------------------------------------------------

bool GatewayService::prepareQueryTraderForInstrumentCatalog(std::string* userError) {
    // Returns false so that each failing exit is a single return statement; a null userError just
    // drops the text.
    const auto fail = [userError](const std::string& text) {
        if (userError) *userError = text;
        return false;
    };
    const auto main = tradingApi();
    if (!main || !main->isLoggedIn()) return fail("交易服务尚未登录，请先登录");

    CTPProviderConfig ctp;
    std::string site;
    {
        // Copied under the lock so that the slow steps below, reading the cache and waiting for
        // the broker, run without holding siteMutex.
        std::lock_guard<std::mutex> lock(siteMutex);
        ctp = activeConfig.ctp;
        site = siteId;
    }
    const std::string broker = ctp.broker_id;
    if (ctp.user_id.empty() || ctp.password.empty()) {
        return fail("交易账户信息不完整，请重新登录");
    }

    // The cache is checked before a ready query trader is reused: without a usable cache
    // there is no catalog to refresh.
    imc::File file;
    // Stays empty when the cache is usable. Any text stops the preparation and goes to the log,
    // while the user gets a general message.
    std::string reason;
    if (site.empty() || broker.empty()) {
        reason = "active site or broker identity is unavailable";
    } else {
        std::string error;
        if (!imc::load(site, broker, &file, &error)) {
            reason = error.empty() ? std::string("cache is not usable") : error;
        } else if (!imc::cacheIsUsable(file, nowMs())) {
            reason = "cache is not usable";
        }
    }
    if (!reason.empty()) {
        LOG_WARN("Skipping query TD prepare because full instrument metadata cache is "
                 "unavailable: site=" + site + ", broker=" + broker + ", reason=" + reason);
        // Also takes away a query trader left by an earlier preparation, ready or not.
        releaseQueryTrader();
        return fail("合约信息暂不可用，请稍后重试");
    }

    // The cache only fills an empty table: rows already in memory may have come from the broker
    // and must not be overwritten by stored ones.
    bool knowsInstruments = false;
    {
        std::lock_guard<std::mutex> lock(commission->commissionMutex);
        knowsInstruments = !commission->instrumentMetadata.empty();
    }
    if (!knowsInstruments) {
        {
            std::lock_guard<std::mutex> lock(siteMutex);
            // A creation time already known is kept, and a negative one from the file becomes 0.
            // With 0 stored and 1700 in the file the result is 1700; with 500 stored it stays 500.
            if (instrumentCacheCreatedAt < 1) {
                instrumentCacheCreatedAt = file.created_at > 0 ? file.created_at : 0;
            }
        }
        applyInstrumentMetadataCache(file.instruments);
    }

    std::shared_ptr<pt::ITradingApi> existing;
    {
        auto& q = *queryTraderState;
        std::lock_guard<std::mutex> lock(q.queryTraderMutex);
        // Only the pointer is copied under the lock. The ready flag records that a login was seen,
        // so the adapter itself is asked below whether it is still logged in.
        if (q.adapter.api && q.queryTraderReady) existing = q.adapter.api;
    }
    if (existing && existing->isLoggedIn()) {
        LOG_INFO("Query TD already prepared");
        return true;
    }
    // Without this the local reference would outlive the release below, and the old adapter would
    // be destroyed on this thread instead of the control thread.
    existing.reset();

    // A stale or half-prepared query trader goes first.
    releaseQueryTrader();
    // These changes touch only the local copy, so activeConfig keeps the main trader's settings.
    // The suffix keeps the flow of this second session apart from the main one.
    ctp.flow_suffix = "_query";
    ctp.subscribe_private_topic = false;
    ctp.subscribe_public_topic = false;
    TradingAdapter adapter = makeQueryTrader(ctp);
    if (!adapter.api) return fail("获取合约信息失败，请稍后重试");
    // This preparation's own reference goes to the control thread when it ends: should a
    // release have taken the query trader meanwhile, the adapter dies there, not here.
    struct HandBack {
        // Declared after adapter, so it is destroyed first and can still move the reference out.
        // It covers every return below, success included.
        GatewayService& service;
        TradingAdapter& adapter;
        ~HandBack() { service.dropQueryTraderReference(std::move(adapter)); }
    } handBack{*this, adapter};
    // Shared with the callbacks, which may still fire after this function has timed out and
    // returned.
    auto sync = std::make_shared<QueryTraderPrepareSync>();
    auto connected = sync->connect.get_future();
    auto loggedIn = sync->login.get_future();

    std::uint64_t generation = 0;
    {
        auto& q = *queryTraderState;
        std::lock_guard<std::mutex> lock(q.queryTraderMutex);
        // The new generation and the adapter are stored together, before the callbacks are
        // installed, because callbacks that match neither are ignored. If the last trader had
        // generation 3, the release made it 4 and this makes it 5, so a late callback carrying 3
        // is dropped.
        generation = ++q.queryTraderGeneration;
        q.adapter = adapter;
        q.queryTraderReady = false;
        q.queryTraderQueryInFlight = false;
    }
    // Must come before connect, or the first connection status could arrive with nobody listening.
    registerQueryTraderCallbacks(adapter, generation, sync);
    LOG_INFO("Preparing query TD for full instrument catalog, flow_suffix=" + ctp.flow_suffix);

    pt::ConnectionConfig connection;
    connection.provider = "ctp";
    connection.session_id = site + ":query";
    connection.user_id = ctp.user_id;
    // A throw in either call fails the preparation like a refusal, and the trader is released.
    const pt::RequestResult connect = gateway_detail::callBroker(
        "Init", [&] { return adapter.api->connect(connection); });
    if (connect.success) {
        // get() is reached only once the future is ready, so it cannot block past the connect
        // timeout.
        if (connected.wait_for(queryTraderConnectTimeout) == std::future_status::ready &&
            connected.get()) {
            LOG_INFO("Query TD front connected; sending login request");
            const pt::RequestResult login = gateway_detail::callBroker("ReqUserLogin", [&] {
                return adapter.api->login(pt::LoginRequest{ctp.user_id, ctp.password});
            });
            // Refusals and timeouts are reported through loginFailed, so the single wait on
            // loggedIn below is where all outcomes meet.
            if (!login.success) sync->loginFailed("Query TD login request failed");
        } else {
            sync->loginFailed("Query TD front connection timed out");
        }
    } else {
        sync->settleConnect(false);
        sync->loginFailed("Query TD connect failed");
    }

    // This wait starts after the connect wait, so a front that answers late can hold the caller
    // for nearly both timeouts added together.
    if (loggedIn.wait_for(queryTraderLoginTimeout) != std::future_status::ready) {
        LOG_WARN("Query TD prepare timed out; releasing query TD");
        releaseQueryTrader();
        return fail("获取合约信息超时，请稍后重试");
    }
    if (loggedIn.get()) {
        LOG_INFO("Query TD prepared successfully");
        return true;
    }
    // Read from sync, which does not depend on the adapter. A broker error "X" during "Login" is
    // recorded as "Login failed: X"; the general text covers a failure that left none.
    std::string text = sync->loginErrorText();
    if (text.empty()) text = "获取合约信息失败，请稍后重试";
    releaseQueryTrader();
    return fail(text);
}

// ---- Callbacks --------------------------------------------------------------------------------

bool GatewayService::queryTraderCallbackCurrent(const void* adapter, std::uint64_t generation)
    const {
    // Checked first so that callbacks fall silent once the session starts to end, even while the
    // adapter is still the stored one.
    if (sessionEnding.load(std::memory_order_acquire)) return false;
    const auto& q = *queryTraderState;
    std::lock_guard<std::mutex> lock(q.queryTraderMutex);
    // The address is only compared, not dereferenced. It is not enough alone, since a later
    // adapter may be allocated at the same address; the generation tells the two apart.
    return q.queryTraderGeneration == generation && q.adapter.api.get() == adapter;
}

void GatewayService::registerQueryTraderCallbacks(const TradingAdapter& adapter,
                                                  std::uint64_t generation,
                                                  std::shared_ptr<QueryTraderPrepareSync> sync) {
    if (!adapter.api || !adapter.callbacks) return;
    const void* self = adapter.api.get();

    adapter.api->setConnectionCallback([this, self, generation, sync](bool connected,
                                                                      bool loggedIn, bool) {
        QueryTraderCallbackScope scope;
        if (!queryTraderCallbackCurrent(self, generation)) return;
        LOG_INFO(std::string("Query TD connection status: connected=") + boolText(connected) +
                 ", logged_in=" + boolText(loggedIn));
        // Runs on each status change, so a session that first connects and then logs in comes
        // through here twice with connected set.
        if (connected) sync->settleConnect(true);
        if (loggedIn) {
            {
                auto& q = *queryTraderState;
                std::lock_guard<std::mutex> lock(q.queryTraderMutex);
                // Checked again because the mutex was free since the first check: a release in
                // between could otherwise leave the ready flag set for a trader that is gone or
                // replaced.
                if (q.queryTraderGeneration == generation && q.adapter.api.get() == self) {
                    q.queryTraderReady = true;
                }
            }
            // Comes after the ready flag is set, so the preparation it wakes does not return
            // success before the flag is up.
            sync->loginSucceeded();
        }
        if (!connected && !loggedIn) finishInstrumentRefresh(false, "QUERY_TRADER_DISCONNECTED");
    });

    adapter.callbacks->setRawErrorCallback([this, self, generation,
                                            sync](const pt::ErrorUpdate& error) {
        QueryTraderCallbackScope scope;
        if (!queryTraderCallbackCurrent(self, generation)) return;
        const std::string& label = error.context;
        LOG_WARN("Query TD error during " + label + ": ErrorID=" + std::to_string(error.error_id) +
                 ", ErrorMsg=" + error.error_msg);
        // Only these two contexts decide the preparation; errors from other requests leave it
        // waiting.
        if (label == "Login" || label == "Authentication") {
            sync->loginFailed(label + " failed: " + error.error_msg);
        }
        // takeRefreshForClient clears the mark as it reads it, so a repeated error does not send
        // the client a second answer. The refresh is ended as failed whoever asked for it.
        if (label == "QryInstrument") {
            // A client's query.instrument ran here: the broker's refusal is its answer.
            if (takeRefreshForClient()) {
                // Ids below 1 become 0. A direct cast would turn -1 into 18446744073709551615.
                const std::uint64_t requestId =
                    error.request_id > 0 ? static_cast<std::uint64_t>(error.request_id) : 0;
                pushEvent(Event::Type::Error, makeErrorEvent(error, requestId));
            }
            finishInstrumentRefresh(false, "QRY_INSTRUMENT_FAILED");
        }
    });

    // The true argument marks rows as the query trader's: they are collected into the catalogue
    // whatever their request id, and the last one ends the refresh.
    adapter.callbacks->setRawInstrumentCallback(
        [this, self, generation](const pt::InstrumentInfo& row, std::int32_t requestId) {
            QueryTraderCallbackScope scope;
            if (!queryTraderCallbackCurrent(self, generation)) return;
            handleInstrumentInfo(row, requestId, true);
        });
}

// ---- Release ------------------------------------------------------------------------------------

void GatewayService::releaseQueryTrader() {
    runReleaseOnControlThread([this] { releaseQueryTraderOnControlThread(); });
}

// Returns only when the release has run, whichever thread runs it. The caller must therefore not
// hold controlMutex or queryTraderMutex, and a query trader callback should use
// postQueryTraderRelease instead, which does not wait for a running control thread.
void GatewayService::runReleaseOnControlThread(const std::function<void()>& release) {
    if (isOnControlThread()) {
        release();
        return;
    }
    // Held by shared pointer because a promise cannot be copied along with the queued task, and
    // because both the task and this caller need it.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The choice is made under controlMutex, in one step with the queueing, but the inline release
    // runs after unlocking: it may wait for a logout, and would block everyone posting tasks
    // meanwhile.
    bool inline_ = false;
    {
        std::lock_guard<std::mutex> lock(controlMutex);
        if (!controlRunning || controlStopping) {
            inline_ = true;
        } else {
            // Queued even where postControlTask would refuse: a release must run.
            controlQueue.push_back([release, done] {
                // Kept even when the release throws, so the caller never hangs.
                struct Fulfil {
                    std::shared_ptr<std::promise<void>> promise;
                    ~Fulfil() { promise->set_value(); }
                } fulfil{done};
                release();
            });
            controlCondition.notify_one();
        }
    }
    if (inline_) {
        release();
        return;
    }
    finished.wait();
}

void GatewayService::dropQueryTraderReference(TradingAdapter adapter) {
    // On the control thread the by-value parameter simply dies when this returns, which is already
    // the right place.
    if (!adapter.api || isOnControlThread()) return;
    // The task empties the shared holder itself instead of relying on its own destruction. Even if
    // this caller lets go of the holder last, it then holds only an empty adapter.
    auto held = std::make_shared<TradingAdapter>(std::move(adapter));
    // Refused only while the service stops: then the stopping thread may drop it.
    postControlTask([held] { *held = TradingAdapter{}; });
}

// The release for callers that must not wait, such as the query trader's own callbacks: it queues
// the work and returns.
void GatewayService::postQueryTraderRelease() {
    if (postControlTask([this] { releaseQueryTraderOnControlThread(); })) return;
    // The control thread is stopping: the service's stop releases the site session, which
    // drops the query trader; from its own callback it must not be dropped here.
    if (tlsInQueryTraderCallback) {
        LOG_WARN("Query TD release left to the site release: control thread unavailable");
        return;
    }
    releaseQueryTrader();
}

// Detaches the adapter under the lock, then logs out, waits and destroys it without the lock.
// Callbacks take the same mutex, so holding it through the logout could block the very callback
// being waited for.
void GatewayService::releaseQueryTraderOnControlThread() {
    TradingAdapter adapter;
    std::uint64_t previousGeneration = 0;
    bool previousReady = false;
    bool previousInFlight = false;
    {
        auto& q = *queryTraderState;
        std::lock_guard<std::mutex> lock(q.queryTraderMutex);
        previousGeneration = q.queryTraderGeneration;
        previousReady = q.queryTraderReady;
        previousInFlight = q.queryTraderQueryInFlight;
        LOG_INFO(std::string("[query-td-release] Enter release on control thread: has_adapter=") +
                 boolText(q.adapter.api != nullptr) +
                 ", generation=" + std::to_string(previousGeneration) +
                 ", ready=" + boolText(previousReady) +
                 ", query_in_flight=" + boolText(previousInFlight));
        // After the swap a second release finds no adapter and stops early, so the same session is
        // not logged out twice.
        std::swap(adapter, q.adapter);
        // Raised even with no adapter stored. From here the old trader's callbacks are outdated,
        // so the disconnect caused by the logout below is not reported as a failed refresh.
        ++q.queryTraderGeneration;
        q.queryTraderReady = false;
        q.queryTraderQueryInFlight = false;
    }
    const std::string previous = "previous_generation=" + std::to_string(previousGeneration) +
                                 ", previous_ready=" + boolText(previousReady) +
                                 ", previous_query_in_flight=" + boolText(previousInFlight);
    if (!adapter.api) {
        LOG_INFO("[query-td-release] No query TD adapter to release: " + previous);
        return;
    }
    // Refers into the adapter held by this function, so it must not be used once adapter is reset
    // at the end.
    pt::ITradingApi& api = *adapter.api;
    LOG_INFO("[query-td-release] Picked query TD for release: " + previous +
             ", connected=" + boolText(api.isConnected()) +
             ", logged_in=" + boolText(api.isLoggedIn()) +
             ", settlement_confirmed=" + boolText(api.isSettlementConfirmed()) +
             ", ready=" + boolText(api.isReady()));
    if (api.isLoggedIn()) {
        LOG_INFO("Logging out query TD before release");
        // A throw is a refused logout: the query TD is released all the same.
        const pt::RequestResult result =
            gateway_detail::callBroker("ReqUserLogout", [&] { return api.logout(); });
        LOG_INFO("[query-td-release] Query TD logout returned ret=" +
                 std::to_string(result.error.code) + ", connected=" +
                 boolText(api.isConnected()) + ", logged_in=" + boolText(api.isLoggedIn()));
        if (result.success) {
            // An accepted request is not yet a logout, so the state is polled for a limited time;
            // running out of time only logs a warning.
            if (!waitForQueryTraderLoggedOut(adapter.api, queryTraderLogoutWait)) {
                LOG_WARN("Timed out waiting for query TD logout response; releasing query TD "
                         "anyway");
            }
        } else {
            LOG_WARN("Query TD logout failed, ret=" + std::to_string(result.error.code) +
                     "; releasing query TD anyway");
        }
    } else {
        LOG_WARN(std::string("[query-td-release] Query TD is not logged in before release; "
                             "connected=") +
                 boolText(api.isConnected()) + ", ready=" + boolText(api.isReady()));
    }
    LOG_INFO(std::string("Releasing query TD: connected=") + boolText(api.isConnected()) +
             ", logged_in=" + boolText(api.isLoggedIn()));
    // The last owner: the adapter's destruction stops its trader session here.
    adapter = TradingAdapter{};
    LOG_INFO("[query-td-release] Query TD adapter disconnect completed");
}

bool GatewayService::waitForQueryTraderLoggedOut(const std::shared_ptr<pt::ITradingApi>& api,
                                                 std::chrono::milliseconds timeout) {
    // A missing or already logged-out trader counts as success, without any delay.
    if (!api || !api->isLoggedIn()) {
        LOG_INFO(std::string("[query-td-release] Skip waiting logout: api=") +
                 (api ? "present" : "null") +
                 ", connected=" + boolText(api && api->isConnected()) +
                 ", logged_in=" + boolText(api && api->isLoggedIn()));
        return true;
    }
    LOG_INFO("[query-td-release] Waiting for query TD logout response, timeout_ms=" +
             std::to_string(timeout.count()));
    // The steady clock keeps the timeout right when the system time is changed.
    const auto start = std::chrono::steady_clock::now();
    // Starting at the same instant makes the first pass log at once; later notes follow at least
    // 500 ms apart, about one in ten polls.
    auto nextNote = start;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start >= timeout) {
            // Asked once more at the deadline, so a logout that came during the last sleep still
            // returns true.
            const bool loggedOut = !api->isLoggedIn();
            LOG_WARN(std::string("[query-td-release] Query TD logout wait finished: logged_out=") +
                     boolText(loggedOut) + ", connected=" + boolText(api->isConnected()));
            return loggedOut;
        }
        if (!api->isLoggedIn()) {
            // This pause is not counted against the timeout: with a limit of 1000 ms, a logout
            // seen at 980 ms returns at about 1080 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            LOG_INFO(std::string("[query-td-release] Query TD logged out while waiting: "
                                 "connected=") +
                     boolText(api->isConnected()));
            return true;
        }
        if (now >= nextNote) {
            LOG_INFO(std::string("[query-td-release] Still waiting query TD logout: connected=") +
                     boolText(api->isConnected()) + ", logged_in=" + boolText(api->isLoggedIn()) +
                     ", ready=" + boolText(api->isReady()));
            nextNote = now + std::chrono::milliseconds(500);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
