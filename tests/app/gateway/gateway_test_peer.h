/*
 * Gives tests direct control over a live GatewayService and a view of its inner state, plus a
 * small latch for holding back a blocked thread. The peer keeps no state of its own: setters write
 * the service's members, getters copy them out, and the remaining methods forward to the service's
 * own steps. Where it touches mutex-guarded members directly, it usually takes the mutex that
 * belongs to that state, so a test already holding that mutex must not call such a method. Methods
 * that hand back references leave the locking to the caller. Tests typically put a state in place,
 * run one step on their own thread, then read the result.
 */
#pragma once

// Reaches the service's private session steps (generation moves, the ending flag, the fact
// reconstruction marks) that only a login or a release would drive, so tests can set up the
// states those produce without a broker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "money/bank_transfer_state.h"
#include "bootstrap/broker_query_state.h"
#include "orders/close_order_refresh_state.h"
#include "money/commission_state.h"
#include "money/order_margin_state.h"
#include "orders/conditional_order_state.h"
#include "orders/exec_order_state.h"
#include "positions/position_book_state.h"
#include "bootstrap/fact_channel_state.h"
#include "gateway/gateway_service.h"
#include "orders/order_entry_state.h"
#include "orders/order_identity_state.h"
#include "orders/order_submission_state.h"
#include "positions/position_book_state.h"
#include "bootstrap/query_trader_state.h"
#include "bootstrap/settlement_state.h"
#include "bootstrap/reference_data_state.h"
#include "bootstrap/subscription_state.h"
#include "bootstrap/trading_day_state.h"
#include "session/site_session_state.h"
#include "bootstrap/threshold_state.h"
#include "bootstrap/trading_day_state.h"
#include "positions/market_data_returns_state.h"
#include "positions/trade_returns_state.h"
#include "wait_for.h"

// Direct use of private members compiles only while GatewayService grants this class access, so
// renaming the class or moving it to another namespace breaks that grant. Renaming a service
// member also breaks the matching method here, which makes this header part of any such change.
class GatewayServiceTestPeer {
  public:
    // Binds to an existing service and owns nothing, so the service has to outlive the peer.
    // Several peers over one service are equivalent, since all the state lives in the service.
    explicit GatewayServiceTestPeer(GatewayService& service) : s(service) {}

    // What the login task does to the generation.
    std::uint64_t beginLoginGeneration() { return s.beginLoginGeneration(); }
    // What a completed release does to the generation (not under the lease mutex).
    void advanceGenerationForRelease() { s.sessionGeneration.fetch_add(1); }
    // Goes through the service's own method rather than storing to the flag, so whatever the
    // service does along with the change happens as well. sessionEnding() below reads just the
    // flag.
    void setSessionEnding(bool ending) { s.setSessionEnding(ending); }
    // The assignment takes no lock here, so set the timeout before starting any work that reads
    // it.
    void setQuiesceTimeout(std::chrono::milliseconds timeout) { s.sessionQuiesceTimeout = timeout; }
    // A momentary count: operations on other threads can begin or end right after the load. A test
    // that needs zero should wait for it rather than read it once.
    int inFlightOperations() const { return s.inFlightOperations.load(); }
    bool sessionEnding() const { return s.sessionEnding.load(); }

    // What the dispatch thread reports after a query answer's last row.
    void completeFactQuery(int kind, std::uint64_t generation, std::uint64_t requestId) {
        // The three values are passed on unchanged, so a test can present an outdated generation
        // or a foreign request id as easily as the current ones. The kind is a plain int here,
        // while setFactQueryId() takes the enum.
        s.markSubmissionRecoveryQueryComplete(kind, generation, requestId);
    }
    // The end of a volatile reconstruction, as its positions query's last row reaches it.
    void finishFactReconstruction(std::uint64_t generation, std::uint64_t task,
                                  std::uint64_t positionsId) {
        s.finishVolatileFactReconstruction(generation, task, positionsId);
    }
    // This and the next three getters each load one atomic. Two calls in a row are not one
    // snapshot, so a running reconstruction can change the second value after the first was read.
    bool reconciliationPending() const { return s.startupReconciliationPending.load(); }
    bool factsReady() const { return s.factsReady.load(); }
    std::uint64_t reconciliationRevision() const { return s.startupReconciliationRevision.load(); }
    std::uint64_t reconciliationGeneration() const {
        return s.startupReconciliationSessionGeneration.load();
    }
    std::string reconciliationError() {
        // The return value is copied before the guard is destroyed, so the string is read entirely
        // under persistenceMutex and the caller gets its own copy.
        std::lock_guard<std::mutex> lock(s.persistenceMutex);
        return s.startupReconciliationError;
    }
    std::string reconciliationReason() {
        std::lock_guard<std::mutex> lock(s.persistenceMutex);
        return s.startupReconciliationReason;
    }
    // The durable recovery flag of the active configuration (login refuses it).
    void setDurableSubmissionRecovery(bool durable, const std::string& dataRoot = "") {
        std::lock_guard<std::mutex> lock(s.siteMutex);
        s.activeConfig.durable_submission_recovery_enabled = durable;
        // An empty root means "leave it as it is": calling with true and then with false and no
        // root flips the flag twice but keeps the root set earlier. This overload of purpose
        // cannot clear the root; setDataRoot() writes whatever it is given.
        if (!dataRoot.empty()) s.activeConfig.data_root = dataRoot;
    }
    void setFreshInstallMode(bool fresh) {
        std::lock_guard<std::mutex> lock(s.siteMutex);
        s.activeConfig.fresh_install_mode = fresh;
    }
    // Hands out the gate itself, not a copy, and takes no lock. The reference is tied to the
    // service's orderEntry state and must not be kept beyond the service.
    close_freeze::CloseFreezeMigrationGate& migrationGate() { return s.orderEntry->migrationGate; }

    void setSite(const std::string& id, const std::string& name,
                 GatewayService::SiteSessionState state) {
        // Id, name and state change under one hold of siteMutex, so a reader that takes the same
        // mutex cannot see the new id together with the old state.
        std::lock_guard<std::mutex> lock(s.siteMutex);
        s.siteId = id;
        s.siteName = name;
        s.siteSessionState = state;
    }
    void setProvider(const std::string& provider, const std::string& session) {
        // The provider's ids share siteMutex with the site fields, but this is a separate hold
        // from setSite(). Between the two calls another thread can see the new site with the old
        // provider.
        std::lock_guard<std::mutex> lock(s.siteMutex);
        s.providerId = provider;
        s.providerSessionId = session;
    }
    void setAccount(const std::string& account, const std::string& loginUser) {
        // Account and login user are guarded by accountMutex, not siteMutex. Both are replaced
        // here; setLoginUser() and setLoginAccount() further down change one and keep the other.
        std::lock_guard<std::mutex> lock(s.accountMutex);
        s.accountId = account;
        s.loginUserId = loginUser;
    }

    // The fact reconstruction's marks, as a running reconstruction would leave them.
    void startFactTask(std::uint64_t taskId, std::uint64_t ordersId, std::uint64_t tradesId,
                       std::uint64_t positionsId) {
        // The marks are atomics, yet they are stored under persistenceMutex so that code holding
        // that mutex sees the whole set or none of it. A lock-free reader can still catch them
        // halfway.
        std::lock_guard<std::mutex> lock(s.persistenceMutex);
        // Both epochs receive the same id, which makes the task and the current epoch agree. After
        // startFactTask(7, ...), factEpoch() returns 7.
        s.factEpoch.store(taskId);
        s.factTaskEpoch.store(taskId);
        s.startupOrdersQueryId.store(ordersId);
        s.startupTradesQueryId.store(tradesId);
        s.startupPositionsQueryId.store(positionsId);
        s.startupReconciliationPending.store(true);
        // The generation is captured at this moment, so set the session generation first. If it is
        // 3 here and advanceGenerationForRelease() then makes it 4, reconciliationGeneration()
        // still returns 3, which is how a test gets a reconstruction left over from an earlier
        // session.
        s.startupReconciliationSessionGeneration.store(s.sessionGeneration.load());
        // Stored as a raw integer, because the atomic holds an int; setFactSequenceState() reaches
        // the same member through the enum.
        s.factSequenceState.store(1);
        s.factsReady.store(false);
    }
    int factSequenceState() const { return s.factSequenceState.load(); }
    std::uint64_t factEpoch() const { return s.factEpoch.load(); }

    void setBootstrap(const std::string& status, bool queryTraderPrepared,
                      const std::string& refreshStatus) {
        // Changes the two status texts and the prepared flag together. The running flag, step,
        // phase and epoch keep their values, so combine this with setBootstrapRunning() and
        // setBootstrapStep() when a test needs a complete picture.
        std::lock_guard<std::mutex> lock(s.bootstrapMutex);
        s.bootstrapStatus = status;
        s.queryTraderPrepared = queryTraderPrepared;
        s.instrumentRefreshStatus = refreshStatus;
    }
    // Stores the atomic without bootstrapMutex, unlike the texts beside it, and changes nothing
    // else: a status set to "COMPLETE" stays "COMPLETE" even after running becomes true.
    void setBootstrapRunning(bool running) { s.bootstrapRunning.store(running); }
    // Passing nullopt removes the deadline. A time point already in the past lets a test exercise
    // expiry without waiting for it.
    void setRefreshDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::lock_guard<std::mutex> lock(s.bootstrapMutex);
        s.instrumentRefreshDeadlineAt = deadline;
    }
    std::uint64_t refreshExpiryChecks() const { return s.instrumentRefreshExpiryChecks.load(); }

    // Queue events and raise the dispatch stop flag in one step, as if they arrived just as
    // stop() caught the dispatch thread idle.
    void queueEventsAndRaiseDispatchStop(std::vector<GatewayService::Event> events) {
        // One hold of eventMutex covers both the append and the flag, so a thread examining them
        // under that mutex finds either neither change or both. Splitting it would let the
        // dispatch thread take the events before the stop is visible. Nothing is notified here, so
        // this call does not itself wake a waiting thread.
        std::lock_guard<std::mutex> lock(s.eventMutex);
        // The vector was passed by value, so its elements can be moved out. New events go behind
        // those already queued, in the order given.
        for (auto& e : events) s.eventQueue.push_back(std::move(e));
        s.dispatchStopFlag.store(true);
    }
    // Takes the queued events of one kind off the bus, in order (the service not started).
    template <typename Payload>
    std::vector<std::shared_ptr<Payload>> takeQueuedEvents(GatewayService::Event::Type type) {
        // Events of other kinds stay queued in their old order. With kinds A, B, A queued, taking
        // A returns two payloads, first the older one, and leaves B; a second call for A returns
        // an empty vector.
        std::vector<std::shared_ptr<Payload>> taken;
        std::lock_guard<std::mutex> lock(s.eventMutex);
        for (auto it = s.eventQueue.begin(); it != s.eventQueue.end();) {
            if (it->type == type) {
                // The cast is unchecked. Payload must be the type that really goes with the given
                // event kind, because a mismatch is undefined behaviour rather than a null
                // pointer.
                taken.push_back(std::static_pointer_cast<Payload>(it->payload));
                // Erasing invalidates the iterator, so the loop continues from the one erase()
                // returns, which already points at the next event. Adding an increment here would
                // skip that event.
                it = s.eventQueue.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }
    std::size_t queuedEvents() {
        std::lock_guard<std::mutex> lock(s.eventMutex);
        return s.eventQueue.size();
    }

    // Starts the real thread, after which queued tasks run there. Tests that use
    // runQueuedControlTasks() should leave it stopped, otherwise both would draw from the same
    // queue.
    void startControlThread() { s.startControlThread(); }
    void stopControlThread() { s.stopControlThread(); }
    bool controlStopping() {
        std::lock_guard<std::mutex> lock(s.controlMutex);
        return s.controlStopping;
    }
    std::size_t queuedControlTasks() {
        // Counts tasks still waiting in the queue. A task already taken out by the control thread
        // or by runQueuedControlTasks() is not included, so zero does not prove that the work has
        // finished; drainControlTasks() is the way to wait for that.
        std::lock_guard<std::mutex> lock(s.controlMutex);
        return s.controlQueue.size();
    }
    bool controlRunning() {
        std::lock_guard<std::mutex> lock(s.controlMutex);
        return s.controlRunning;
    }
    // Runs one tick on the calling thread, without the timer thread's pacing. The index is the
    // caller's choice, so a test can go straight to a tick that does periodic work.
    void runTimerTick(int tickIndex) { s.runTimerTick(tickIndex); }

    // What a login and the query trader build through the installed makers.
    std::shared_ptr<ports::trading::ProviderSession> makeProviderSession(
        const CTPProviderConfig& ctp, const ports::trading::ConnectionConfig& connection,
        std::string* error) {
        return s.makeProviderSession(ctp, connection, error);
    }
    GatewayService::TradingAdapter makeQueryTrader(const CTPProviderConfig& ctp) {
        return s.makeQueryTrader(ctp);
    }
    // The adapters of a provider session, as the site login installs them.
    void installAdapters(std::shared_ptr<ports::trading::ITradingApi> trading,
                         std::shared_ptr<ports::trading::IMarketDataApi> marketData) {
        // Both pointers are replaced under one hold of apiMutex, so a reader using that mutex
        // cannot pair the new trading adapter with the old market-data adapter. Ownership is
        // shared: a test may keep its own shared_ptr to a fake and inspect it later.
        std::lock_guard<std::mutex> lock(s.apiMutex);
        s.tradingApiPtr = std::move(trading);
        s.marketDataApiPtr = std::move(marketData);
    }

    // ---- Broker queries ----
    int sendThrottledCtpQuery(const char* name, const std::function<int()>& query) {
        // Runs the real throttle path with the test's closure in place of a broker call. With a
        // clock set through setQueryClock(), the waiting time can be observed without really
        // passing.
        return s.sendThrottledCtpQuery(name, query);
    }
    // Replace before any query runs.
    void setQueryClock(std::function<std::int64_t()> nowNs,
                       std::function<void(std::chrono::nanoseconds)> sleepFor) {
        // Both halves of the clock are replaced, since a fake time with a real sleep would not
        // move forward while the throttle waits. The assignments take no lock, which is why they
        // must come before the first query.
        s.queryState->clock.nowNs = std::move(nowNs);
        s.queryState->clock.sleepFor = std::move(sleepFor);
    }
    std::int64_t lastQueryStartNs() {
        // Takes the throttle mutex, so it must not be called from a thread that already holds it:
        // locking a std::mutex twice on one thread is undefined behaviour. Inside a query closure
        // use lastQueryStartNsInsideGate().
        std::lock_guard<std::mutex> lock(s.queryState->throttleMutex);
        return s.queryState->lastQueryStartNs;
    }
    // Only from inside a query closure or request-id callback, whose thread holds the throttle.
    std::int64_t lastQueryStartNsInsideGate() const { return s.queryState->lastQueryStartNs; }
    void setQueryHookProbe(std::function<void(const gateway_detail::QueryHookCall&)> probe) {
        // Assigned without a lock, so install the probe before queries run. It stays installed
        // until replaced, so what it captures must live as long as queries can still reach it.
        s.queryState->hookProbe = std::move(probe);
    }

    // ---- Fact channel, as the startup fact reconstruction drives it ----
    void setBarrierClosed(bool closed) { s.startupReconciliationPending.store(closed); }
    // The service keeps the state as an int in an atomic, hence the cast; factSequenceState()
    // returns that same int for comparison.
    void setFactSequenceState(GatewayService::FactSequenceState state) {
        s.factSequenceState.store(static_cast<int>(state));
    }
    // Writes the same flag as setRecoveryRequired() and is read back by recoveryRequired(). The
    // two setters are interchangeable, and the later call wins.
    void setSubmissionRecoveryRequired(bool required) {
        s.startupReconciliationFailed.store(required);
    }
    // Replaces the whole mask instead of adding bits. Setting 1 and then 2 leaves 2, not 3, so
    // pass the combined value when several answers should count as complete.
    void setCompletionMask(int mask) { s.factChannel->completionMask.store(mask); }
    int completionMask() const { return s.factChannel->completionMask.load(); }
    // The calling thread becomes the fact dispatcher until endFactDispatch().
    void beginFactDispatch() {
        std::lock_guard<std::mutex> lock(s.factChannel->factMutex);
        // The thread id is stored before the in-progress flag goes up, so a reader that sees the
        // flag raised also finds the right owner. The mark belongs to the calling thread; handlers
        // a test runs on another thread will not match it.
        s.factChannel->factDispatcherThread = std::this_thread::get_id();
        s.factChannel->factDispatchInProgress.store(true);
    }
    // Lowers the flag and leaves the old thread id in place, so the id has meaning only while the
    // flag is up. Pair each begin with an end, or later work on this thread still looks like
    // dispatch.
    void endFactDispatch() {
        std::lock_guard<std::mutex> lock(s.factChannel->factMutex);
        s.factChannel->factDispatchInProgress.store(false);
    }
    std::uint64_t factQueryId(GatewayService::FactQueryKind kind) {
        // The kind selects which query id is meant; this getter and setFactQueryId() resolve it
        // through the same slot function. The startup ids stored by startFactTask() are atomics of
        // the same sort.
        return s.factQueryIdSlot(kind).load();
    }
    void setFactQueryId(GatewayService::FactQueryKind kind, std::uint64_t id) {
        s.factQueryIdSlot(kind).store(id);
    }

    // ---- Cancels kept until the broker's word ----
    gateway_detail::UnansweredCancels& unansweredCancels() {
        return s.orderEntry->unansweredCancels;
    }
    std::uint64_t traderLoginEpoch() const { return s.traderLoginEpoch(); }
    // What a trader login (the client's or the API's own) does to the login epoch.
    void nextTraderLogin() { s.tradingDaySwitch->loginEpoch.fetch_add(1); }

    // ---- Query bookkeeping ----
    std::uint64_t pendingExecOrderQueryId() {
        std::lock_guard<std::mutex> lock(s.queryState->execOrderQueryMutex);
        return s.queryState->pendingExecOrderQueryId;
    }
    void setPendingExecOrderQueryId(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(s.queryState->execOrderQueryMutex);
        s.queryState->pendingExecOrderQueryId = id;
    }
    std::map<std::uint64_t, std::string> accountDetailRequesters() {
        std::lock_guard<std::mutex> lock(s.queryState->accountDetailMutex);
        // Builds an ordered map from the stored entries while the lock is held. The test gets a
        // copy sorted by request id, unaffected by requests that come or go later.
        return {s.queryState->accountDetailRequesters.begin(),
                s.queryState->accountDetailRequesters.end()};
    }
    std::int32_t catalogRequestId() {
        // The catalog's request id and its collected rows share one mutex, but each accessor locks
        // separately. An id and a count read in two calls may belong to different moments while a
        // query is running.
        std::lock_guard<std::mutex> lock(s.queryState->instrumentCollectionMutex);
        return s.queryState->catalogRequestId;
    }
    void setCatalogRequestId(std::int32_t id) {
        std::lock_guard<std::mutex> lock(s.queryState->instrumentCollectionMutex);
        s.queryState->catalogRequestId = id;
    }
    std::size_t catalogItemCount() {
        std::lock_guard<std::mutex> lock(s.queryState->instrumentCollectionMutex);
        return s.queryState->catalogItems.size();
    }
    void addCatalogItem(const std::string& instrumentId) {
        std::lock_guard<std::mutex> lock(s.queryState->instrumentCollectionMutex);
        // Only the instrument id is filled in; the other fields keep the defaults of a new Item.
        // The row is appended without a duplicate check here, so adding the same id twice raises
        // catalogItemCount() by two.
        instrument_metadata_cache::Item item;
        item.instrument_id = instrumentId;
        s.queryState->catalogItems.push_back(item);
    }
    std::set<std::string> subscribedInstruments() {
        std::lock_guard<std::mutex> lock(s.subscriptions->subscriptionMutex);
        return s.subscriptions->subscribedInstruments;
    }

    // True from the thread's start until it is joined, even if its function has already returned.
    // It tells whether stop still has something to join, not whether events are being processed.
    bool dispatchJoinable() const { return s.dispatchThread.joinable(); }

    // ---- Site login ----
    // The login worker's wait for the trader front (and its step) and the logout's wait.
    void setLoginWaits(std::chrono::milliseconds traderConnect, std::chrono::milliseconds step,
                       std::chrono::milliseconds logoutWait) {
        // The three limits are written without a lock, so set them before a login starts its
        // worker. Short values let a test reach the timeout paths quickly; the step should stay
        // well below the connect limit it divides.
        s.loginWorker->traderConnectTimeout = traderConnect;
        s.loginWorker->waitStep = step;
        s.loginWorker->logoutWait = logoutWait;
    }
    GatewayService::SiteSessionState siteSessionState() {
        std::lock_guard<std::mutex> lock(s.siteMutex);
        return s.siteSessionState;
    }
    std::string accountId() {
        std::lock_guard<std::mutex> lock(s.accountMutex);
        return s.accountId;
    }
    std::string loginUserId() {
        std::lock_guard<std::mutex> lock(s.accountMutex);
        return s.loginUserId;
    }
    // The active session configuration's connection record.
    CTPProviderConfig activeCtp() {
        // Returns a copy of the whole connection record, so the caller can compare its fields
        // without holding siteMutex and cannot change the service through it.
        std::lock_guard<std::mutex> lock(s.siteMutex);
        return s.activeConfig.ctp;
    }
    std::string cachedTradingDay() const { return s.cachedTradingDay(); }
    int recoveryState() {
        std::lock_guard<std::mutex> lock(s.reconnectRecovery->reconnectRecoveryMutex);
        // The enum is flattened to an int for the test. State and epoch are read under separate
        // holds of the same mutex, so a recovery moving on between the two calls can make them
        // disagree.
        return static_cast<int>(s.reconnectRecovery->state);
    }
    std::uint64_t recoveryEpoch() {
        std::lock_guard<std::mutex> lock(s.reconnectRecovery->reconnectRecoveryMutex);
        return s.reconnectRecovery->epoch;
    }
    std::uint64_t bootstrapEpoch() {
        std::lock_guard<std::mutex> lock(s.bootstrapMutex);
        return s.bootstrapEpoch;
    }
    // The trader connection callback's body, as the adapter calls it for generation g.
    void traderConnectionReport(std::uint64_t g, bool connected, bool loggedIn,
                                bool settlementConfirmed) {
        s.onTraderConnectionReport(g, connected, loggedIn, settlementConfirmed);
    }
    // False before the timer thread starts and again after stopTimerThread() has joined it.
    bool timerJoinable() const { return s.timerThread.joinable(); }

    // The local position book's state (position_book_state.h); lock its mutexes to read it.
    gateway_detail::PositionBookState& positionBook() { return *s.positionBook; }
    close_freeze::OrderActivityBook& orderActivityBook() { return s.orderActivityBook(); }
    // Orders whose newest live return is held for answers behind it.
    std::size_t latestOrderReportCount() const { return s.orderEntry->latestOrderReports.size(); }

    // Order entry: the states the session bootstrap and the fact reconstruction leave behind.
    // A bootstrap the login started and that is still running stops as if it had committed.
    void markFactsAndBootstrapComplete() {
        // A committed bootstrap leaves conditional triggering on and no recovery of its own
        // (settled first: the gate it opens would let the timer start one).
        settleConditionalRecovery();
        {
            // The inner block ends this lock before the exercise-order hold is released and before
            // bootstrapMutex is taken. The two mutexes are therefore not held together here, which
            // keeps this helper from imposing a lock order.
            std::lock_guard<std::mutex> lock(s.persistenceMutex);
            s.startupReconciliationPending.store(false);
            s.factsReady.store(true);
        }
        // A committed bootstrap has had its exercise-order answer: returns go out.
        s.execOrders->loginHold.answerFailed();
        // Declared in mid-function, so it covers the remaining statements to the closing brace.
        // Statements added below run under bootstrapMutex and must not call bootstrap() or another
        // method that takes it.
        std::lock_guard<std::mutex> lock(s.bootstrapMutex);
        s.bootstrapRunning.store(false);
        // Ties the finished bootstrap to the session generation of this moment. If a later login
        // moves the generation on, the stored one falls behind, so call this helper after the
        // login whose session the test wants ready.
        s.bootstrapSessionGeneration = s.sessionGeneration.load();
        s.bootstrapStatus = "COMPLETE";
    }
    // Changes just this mark. The pending flag and the bootstrap fields stay as they are, so a
    // test can build a mixed state; markFactsAndBootstrapComplete() is the one that brings them
    // into line.
    void setFactsReady(bool ready) { s.factsReady.store(ready); }
    void setRecoveryRequired(bool required) { s.startupReconciliationFailed.store(required); }
    bool recoveryRequired() const { return s.startupReconciliationFailed.load(); }
    void setTradingDaySwitch(bool on) { s.tradingDaySwitchInProgress.store(on); }
    gateway_detail::OrderIdentityMaps& orderIdentities() { return *s.orderIdentities; }
    void clearOrderRouteMaps() { s.clearOrderRouteMaps(); }
    void forgetSessionOrderReferences() { s.forgetSessionOrderReferences(); }
    void resetSessionRegistries() { s.resetSessionRegistries(); }
    // What a login and a session release do with the day's order state.
    void openSubmissionRegistryForSession(const std::string& account, const std::string& day) {
        s.openSubmissionRegistryForSession(account, day);
    }
    void releaseDayOrderState() {
        // Keeping the registries comes before forgetting the session's order references, so the
        // first step runs while those references still exist. Preserve this order when adding
        // steps.
        s.keepSessionRegistriesForDay();
        s.forgetSessionOrderReferences();
    }
    close_freeze::CloseFreezeMigrationStatus migrationStatus(const std::string& account) {
        return s.orderEntry->migrationGate.status(account);
    }
    void setPositionBookReady(bool initialized, bool refreshActive) {
        // Both marks change under the book's own mutex, so code holding it sees them as a pair.
        // Rows already in the book are not touched: a test can have an initialized book that is
        // empty.
        std::lock_guard<std::mutex> lock(s.positionBook->positionBookMutex);
        s.positionBook->positionBookInitialized = initialized;
        s.positionBook->positionBookRefreshActive = refreshActive;
    }
    std::string persistenceReadiness() {
        std::lock_guard<std::mutex> lock(s.persistenceMutex);
        return s.persistenceReadiness;
    }
    // ---- Order and exercise-order returns, as the registered callbacks deliver them ----
    void handleOrderRtn(const ports::trading::OrderUpdate& r) { s.handleOrderRtn(r); }
    void handleExecOrder(const ports::trading::ExecOrderUpdate& r) { s.handleExecOrder(r); }
    // What the login worker does once the provider session exists.
    void registerTraderCallbacks(std::uint64_t generation,
                                 std::shared_ptr<ports::trading::ITradingApiCallbacks> callbacks) {
        // The generation is the caller's to choose, so a test can register callbacks for a session
        // that is already over and see how late returns are treated. The overload without a
        // generation begins a fresh one instead.
        s.registerTraderCallbacks(generation, std::move(callbacks));
    }
    // Like the other methods that return a reference, this takes no lock and copies nothing;
    // changes made through it take effect in the service at once.
    close_freeze::CloseReservationLedger& closeReservations() {
        return s.orderEntry->closeReservations;
    }
    close_freeze::PositionKeyGuardRegistry& positionKeyGuards() {
        return s.orderEntry->positionKeyGuards;
    }

    // ---- Trades, close splits and commission (commission_state.h) ----
    using CloseSplit = GatewayService::CloseSplit;
    gateway_detail::CommissionState& commission() { return *s.commission; }
    // What an instrument row or the metadata cache records for an instrument.
    void setInstrumentReference(const std::string& id, const std::string& exchange,
                                const std::string& product, ports::trading::ProductClass cls,
                                int volumeMultiple) {
        // All the reference maps are filled under one hold of commissionMutex, so a lookup using
        // that mutex cannot find the exchange without the product and its class.
        std::lock_guard<std::mutex> lock(s.commission->commissionMutex);
        s.commission->instrumentExchangeIds[id] = exchange;
        s.commission->instrumentProductIds[id] = product;
        s.commission->instrumentProductClasses[id] = cls;
        // A zero or negative multiple is not recorded, and an earlier value survives: 10 followed
        // by 0 leaves 10. For a new instrument it leaves no entry at all, which lets a test
        // produce the case of an unknown multiple.
        if (volumeMultiple > 0) s.commission->instrumentVolumeMultiples[id] = volumeMultiple;
    }
    std::string makeTradeDedupKey(const ports::trading::TradeUpdate& t) {
        return s.makeTradeDedupKey(t);
    }
    CloseSplit inferCloseSplitWithBook(const ports::trading::TradeUpdate& t,
                                       std::map<std::string, GatewayService::PositionDetail>& book,
                                       bool initialized) {
        // The map is the test's own and goes in by non-const reference, so any change to it lands
        // there and can be checked afterwards. The last two arguments are fixed for all tests and
        // the text is just a label for the caller.
        return s.inferCloseSplitWithBook(t, book, initialized, "test", true);
    }
    CloseSplit inferCloseSplitAndApplyPosition(const ports::trading::TradeUpdate& t) {
        // Takes no book argument, unlike the method above, so the trade is worked out against the
        // service's own state. Prepare that state first, for example with setPositionBookReady()
        // and rows placed through positionBook().
        return s.inferCloseSplitAndApplyPosition(t);
    }
    GatewayService::PositionDetail derivePositionSplitFromSnapshot(
        const ports::trading::PositionUpdate& row) {
        // Called on the class, not on the instance: the result depends on the row and not on this
        // particular service's members.
        return GatewayService::derivePositionSplitFromSnapshot(row);
    }
    // The defaults describe a trade outside any query: not the last row, not a query answer, no
    // source text, generation 0. A test of query answers has to set these arguments itself. The
    // event is returned to the caller.
    std::shared_ptr<gateway::types::TradeUpdateEvent> makeTradeUpdateEvent(
        const ports::trading::TradeUpdate& t, const CloseSplit& split, bool isLast = false,
        bool isQueryResponse = false, const std::string& source = "",
        std::uint64_t queryGeneration = 0, bool callerHoldsBook = false) {
        return s.makeTradeUpdateEvent(t, split, isLast, isQueryResponse, source, queryGeneration,
                                      callerHoldsBook);
    }
    void emitTradeUpdate(const ports::trading::TradeUpdate& t, const CloseSplit& split) {
        // Uses the same values as the defaults of makeTradeUpdateEvent(), so an event built there
        // with defaults can serve as the expected one.
        s.emitTradeUpdate(t, split, false, false, "", 0);
    }
    int enqueueCommissionRateQuery(const std::string& id) { return s.enqueueCommissionRateQuery(id); }
    void drainPendingCommissionRateQueries() { s.drainPendingCommissionRateQueries(); }
    double calculateTradeCommissionWithRate(const gateway::types::TradeUpdateEvent& e,
                                            const gateway::types::InstrumentCommissionRateEvent& r,
                                            int multiple) {
        // Rate and multiple come from the test, so the arithmetic can be checked apart from the
        // lookup that resolveCommissionRateForTrade() does.
        return s.calculateTradeCommissionWithRate(e, r, multiple);
    }
    bool resolveCommissionRateForTrade(const std::string& id,
                                       gateway::types::InstrumentCommissionRateEvent* rate,
                                       int* multiple) {
        // Results come back through the two pointers and the return value tells whether they may
        // be used. Give both a known value beforehand if the test checks the case where nothing
        // was found.
        return s.resolveCommissionRateForTrade(id, rate, multiple);
    }
    void trackPendingCommissionBackfill(const ports::trading::TradeUpdate& t, const CloseSplit& split) {
        s.trackPendingCommissionBackfill(t, split);
    }
    void flushPendingCommissionBackfills(const std::string& id) {
        s.flushPendingCommissionBackfills(id);
    }
    std::size_t parkedTrades(const std::string& id) {
        std::lock_guard<std::mutex> lock(s.commission->commissionBackfillMutex);
        // Looks up with find() because operator[] would add an empty entry and so change the state
        // being observed. An instrument with nothing parked yields 0, just like one whose list is
        // empty.
        const auto it = s.commission->pendingCommissionBackfills.find(id);
        return it == s.commission->pendingCommissionBackfills.end() ? 0 : it->second.size();
    }
    void clearRuntimeTradingState() { s.clearRuntimeTradingState(); }

    // ---- Session bootstrap, settlement and instrument cache ----
    struct BootstrapView {
        // The view is a plain copy taken by bootstrap(), not a window on the service. Take a new
        // one after each step; an old view keeps showing the earlier state and is handy for
        // before-and-after comparisons.
        bool running = false;
        std::uint64_t generation = 0;
        std::uint64_t epoch = 0;
        std::uint64_t preparedRequestId = 0;
        std::string status;
        std::string phase;
        std::string step;
        std::string error;
        bool queryTraderPrepared = false;
        std::string refreshStatus;
        std::uint64_t revision = 0;  // of the last snapshot built
    };
    BootstrapView bootstrap() {
        // One hold covers the whole copy, so the fields guarded by bootstrapMutex belong together.
        // The running flag and the revision are atomics and can be changed without this mutex, as
        // setBootstrapRunning() does, so they may be slightly newer than the rest.
        std::lock_guard<std::mutex> lock(s.bootstrapMutex);
        BootstrapView v;
        v.running = s.bootstrapRunning.load();
        v.generation = s.bootstrapSessionGeneration;
        v.epoch = s.bootstrapEpoch;
        v.preparedRequestId = s.bootstrapPreparedRequestId;
        v.status = s.bootstrapStatus;
        // The phase is stored as an int and translated to its text for readable assertions.
        // setBootstrapStep() writes the same int from the enum.
        v.phase = GatewayService::bootstrapPhaseText(s.bootstrapPhase);
        v.step = s.bootstrapStep;
        v.error = s.bootstrapError;
        v.revision = s.bootstrapRevision.load();
        v.queryTraderPrepared = s.queryTraderPrepared;
        v.refreshStatus = s.instrumentRefreshStatus;
        return v;
    }
    // What the return handlers report at a step's last row and at an error answer.
    void onBootstrapQueryLast(const std::string& step, std::uint64_t requestId) {
        s.onBootstrapQueryLast(step, requestId);
    }
    void continueBootstrapAfterPositionCombine(std::uint64_t requestId) {
        s.continueBootstrapAfterPositionCombine(requestId);
    }
    void failBootstrapQueryOnError(const std::string& name, std::uint64_t requestId) {
        s.failBootstrapQueryOnError(name, requestId);
    }
    // Generation and epoch name the bootstrap that is meant to fail. Take them from bootstrap()
    // for the current one, or pass older values to act as a late report from a previous run.
    void failBootstrap(const std::string& code, std::uint64_t generation, std::uint64_t epoch) {
        s.failBootstrap(code, generation, epoch);
    }
    void beginSessionBootstrap() { s.beginSessionBootstrap(); }
    void clearBootstrapContext() { s.clearBootstrapContext(); }
    // Takes the same pair as failBootstrap(). Read both from a single bootstrap() view, since two
    // views could straddle a restart and combine values that never belonged together.
    void commitSessionBootstrap(std::uint64_t generation, std::uint64_t epoch) {
        s.commitSessionBootstrap(generation, epoch);
    }
    // Puts a running bootstrap at a step, as the chain would have left it.
    void setBootstrapStep(const std::string& step, GatewayService::BootstrapPhase phase,
                          std::uint64_t preparedRequestId = 0) {
        // Sets step, phase and prepared id and leaves the running flag, generation and epoch
        // alone. The bootstrap must already be running if the test wants the step to count as
        // live.
        std::lock_guard<std::mutex> lock(s.bootstrapMutex);
        s.bootstrapStep = step;
        s.bootstrapPhase = static_cast<int>(phase);
        // Leaving the argument out writes 0 over any id stored earlier. Pass the id again when
        // moving to a step that should still recognise a prepared request.
        s.bootstrapPreparedRequestId = preparedRequestId;
    }
    void setPersistenceReadiness(const std::string& readiness) {
        std::lock_guard<std::mutex> lock(s.persistenceMutex);
        s.persistenceReadiness = readiness;
    }
    void setConditionalRecovery(bool pending, bool snapshotReady, std::uint64_t generation,
                                std::uint64_t snapshotId) {
        std::lock_guard<std::mutex> lock(s.conditionalRecoveryMutex);
        // Writes element 0 of the pair, the pending mark. Element 1, read by
        // conditionalRecoveryQuerySent(), keeps its value, so a query mark from an earlier
        // recovery remains until the service clears it.
        s.conditionalRecoveryPending[0] = pending;
        s.conditionalRecoverySnapshotReady = snapshotReady;
        s.conditionalRecoverySnapshotGeneration = generation;
        s.conditionalRecoverySnapshotId = snapshotId;
        // A snapshot whose query left after the latest suspension.
        s.conditionalOrders->snapshotEpoch = s.conditionalOrders->suspensionEpoch;
    }
    bool conditionalRecoveryPending() {
        std::lock_guard<std::mutex> lock(s.conditionalRecoveryMutex);
        return s.conditionalRecoveryPending[0];
    }
    std::uint64_t pendingSettlementConfirmQueryId() {
        std::lock_guard<std::mutex> lock(s.settlement->settlementConfirmQueryMutex);
        return s.settlement->pendingSettlementConfirmQueryId;
    }
    void clearPendingSettlementConfirmQuery(std::uint64_t requestId) {
        s.clearPendingSettlementConfirmQuery(requestId);
    }
    std::size_t settlementQueriesInFlight() {
        std::lock_guard<std::mutex> lock(s.settlement->settlementInfoMutex);
        // Counts the stored settlement queries at this moment. It should fall back as answers or
        // failures are handled, so compare it with the value before the step under test.
        return s.settlement->settlementQueries.size();
    }
    // The password change waiting for its verdict was sent `age` ago; the gateway's own timer
    // judges it at its next tick.
    void backdatePasswordChange(std::chrono::steady_clock::duration age) {
        std::lock_guard<std::mutex> lock(s.settlement->passwordMutex);
        // Moves the send time into the past instead of sleeping: an age of 30 s makes the change
        // look 30 s old at once. The steady clock is used, so a wall-clock adjustment during the
        // test does not disturb the age.
        s.settlement->passwordChangeSentAt = std::chrono::steady_clock::now() - age;
    }
    // The password change waiting for its verdict was sent `age` ago; then the timer's check.
    void agePasswordChange(std::chrono::steady_clock::duration age) {
        {
            std::lock_guard<std::mutex> lock(s.settlement->passwordMutex);
            s.settlement->passwordChangeSentAt = std::chrono::steady_clock::now() - age;
        }
        // Runs after the inner block has released passwordMutex, so the check can take that mutex
        // itself. On return the verdict for the aged change has been decided on this thread, with
        // no need to wait for a tick.
        s.expireUnansweredPasswordChange();
    }
    int settlementHistoryRequestId() {
        std::lock_guard<std::mutex> lock(s.settlement->settlementInfoMutex);
        return s.settlement->settlementHistoryRequestId;
    }
    // A second name for activeCtp(), kept in step by calling it; change the locking there and both
    // follow.
    CTPProviderConfig activeConfigCtp() { return activeCtp(); }
    void applyInstrumentMetadataCache(const std::vector<instrument_metadata_cache::Item>& items) {
        s.applyInstrumentMetadataCache(items);
    }
    void saveInstrumentMetadataCacheForCurrentSite(std::vector<instrument_metadata_cache::Item> items,
                                                   std::function<void(bool)> done) {
        // Items and callback are handed over. The callback may run after this call returns, so
        // whatever it captures by reference must live until it has been invoked; waiting on a
        // Latch opened by it is one way to ensure that.
        s.saveInstrumentMetadataCacheForCurrentSite(std::move(items), std::move(done));
    }
    gateway::types::CatalogPublishStatus publishLoadedInstrumentCatalog(std::uint64_t generation) {
        return s.publishLoadedInstrumentCatalog(generation);
    }
    void loadInstrumentMetadataCacheForSite(const SiteDefinition& site) {
        s.loadInstrumentMetadataCacheForSite(site);
    }
    std::int64_t instrumentCacheCreatedAt() {
        std::lock_guard<std::mutex> lock(s.siteMutex);
        return s.instrumentCacheCreatedAt;
    }
    std::map<std::string, instrument_metadata_cache::Item> instrumentMetadata() {
        // The metadata is guarded by commissionMutex together with the other per-instrument maps.
        // Copying the whole map is costly for a full catalog, but lets the test search it without
        // a lock.
        std::lock_guard<std::mutex> lock(s.commission->commissionMutex);
        return s.commission->instrumentMetadata;
    }
    // ---- Bank transfers and bank queries (bank_transfer_state.h) ----
    // The targets of the bank callbacks, as the registered callbacks call them.
    void handleBankBusiness(const ports::trading::BankBusinessUpdate& u) { s.handleBankBusiness(u); }
    void handleContractBank(const ports::trading::ContractBankUpdate& u) { s.handleContractBank(u); }
    void handleSignedBankAccount(const ports::trading::SignedBankAccountUpdate& u) {
        s.handleSignedBankAccount(u);
    }
    void handleTransferSerial(const ports::trading::TransferSerialUpdate& u) {
        s.handleTransferSerial(u);
    }
    void noteBankTransferDeadline() { s.noteBankTransferDeadline(); }
    // Takes nanoseconds, so coarser units convert by themselves: std::chrono::milliseconds(50)
    // arrives as 50,000,000 ns. The mutex is held for the store alone, so a transfer already
    // waiting may have worked with the earlier value.
    void setBankTransferDeadline(std::chrono::nanoseconds deadline) {
        std::lock_guard<std::mutex> lock(s.bankTransfer->bankTransferMutex);
        s.bankTransfer->bankTransferDeadline = deadline;
    }
    gateway_detail::BankTransferState& bankTransfer() { return *s.bankTransfer; }

    // ---- Order submission and cancellation (order_submission_state.h) ----
    std::shared_ptr<close_freeze::SubmissionRegistry> submissionRegistry() {
        // Copies the shared_ptr under the lock, and the copy keeps that registry alive even if a
        // new session installs another. Fetch it again after a session change, or the test goes on
        // examining the old registry. The result can be null if none is installed.
        std::lock_guard<std::mutex> lock(s.orderEntry->registryMutex);
        return s.orderEntry->submissions;
    }
    std::shared_ptr<close_freeze::IntentRegistry> intentRegistry() {
        std::lock_guard<std::mutex> lock(s.orderEntry->registryMutex);
        return s.orderEntry->intents;
    }
    std::optional<GatewayService::ShadowOrderComparison> shadowComparison(const std::string& id) {
        std::lock_guard<std::mutex> lock(s.positionBook->shadowComparisonsMutex);
        // An order id without a comparison gives nullopt, and looking it up adds no entry. A found
        // comparison is returned as a copy, so later updates do not show in it.
        const auto found = s.positionBook->shadowComparisons.find(id);
        if (found == s.positionBook->shadowComparisons.end()) return std::nullopt;
        return found->second;
    }
    ports::trading::OrderSubmitHookResult runPreSubmitHook(GatewayService::PreSubmitHookFrame& frame,
                                                           const std::string& orderRef) {
        // The frame is passed by non-const reference, so the test can examine what the hook left
        // in it. Call this repeatedly with the same frame to see how a second run differs from the
        // first.
        return s.runPreSubmitHook(frame, orderRef);
    }

    // ---- Reference-data returns, broker errors, combination positions ----
    void handleInstrumentInfo(const ports::trading::InstrumentInfo& row, std::int32_t requestId,
                              bool fromQueryTrader) {
        s.handleInstrumentInfo(row, requestId, fromQueryTrader);
    }
    void handleError(const ports::trading::ErrorUpdate& update) { s.handleError(update); }
    void handleInvestorInfo(const ports::trading::InvestorUpdate& row) {
        s.handleInvestorInfo(row);
    }
    void handleExchangeInfo(const ports::trading::ExchangeUpdate& row) { s.handleExchangeInfo(row); }
    void handleProductInfo(const ports::trading::ProductUpdate& row) { s.handleProductInfo(row); }
    void handleBrokerTradingParams(const ports::trading::BrokerTradingParamsUpdate& row) {
        s.handleBrokerTradingParams(row);
    }
    void handlePositionCombineRsp(const ports::trading::PositionCombineLegUpdate& row) {
        s.handlePositionCombineRsp(row);
    }
    // The callables and the id pointer default to null, leaving a plain request. The callables are
    // moved onward and may be kept, so anything they capture by reference has to outlive the
    // query, not just this call.
    int requestPositionCombine(std::uint64_t generation, bool force,
                               GatewayService::RequestIdCallback onRequestId = nullptr,
                               GatewayService::StillWanted shouldSend = nullptr,
                               std::uint64_t* requestIdOut = nullptr) {
        return s.requestPositionCombine(generation, force, std::move(onRequestId),
                                        std::move(shouldSend), requestIdOut);
    }
    GatewayService::PositionCombineQuery positionCombineQuery() {
        // A copy of the query's bookkeeping under its own mutex, positionCombineMutex, which is
        // separate from the position book's.
        std::lock_guard<std::mutex> lock(s.positionCombineMutex);
        return s.positionCombineQuery;
    }
    void flushDeferredPositionCombine() { s.flushDeferredPositionCombine(); }
    // The kinds of the queued events, in queue order (the service not started).
    std::vector<GatewayService::Event::Type> queuedEventTypes() {
        std::lock_guard<std::mutex> lock(s.eventMutex);
        std::vector<GatewayService::Event::Type> types;
        // Reads the queue without removing anything, so it can be called before takeQueuedEvents()
        // to check the order across kinds, which taking one kind at a time would lose.
        for (const auto& e : s.eventQueue) types.push_back(e.type);
        return types;
    }
    void setLoginUser(const std::string& user) {
        std::lock_guard<std::mutex> lock(s.accountMutex);
        s.loginUserId = user;
    }
    void commitCombineLegPriceTable(std::uint64_t requestId) {
        // The commit step is called with the book's mutex held, so a test must not already hold
        // positionBookMutex from working with positionBook().
        std::lock_guard<std::mutex> lock(s.positionBook->positionBookMutex);
        s.commitCombineLegPriceTable(requestId);
    }
    // The login account and the investor metadata its investor rows recorded.
    void setLoginAccount(const std::string& account) {
        std::lock_guard<std::mutex> lock(s.accountMutex);
        s.accountId = account;
    }
    std::map<std::string, gateway_detail::ThresholdAccountMetadata> thresholdMetadata() {
        // The investor metadata sits in the reference data but is guarded here by accountMutex, as
        // in the overload below that takes an account.
        std::lock_guard<std::mutex> lock(s.accountMutex);
        return s.referenceData->thresholdAccountMetadata;
    }
    // The main trader's records reach the service through the callbacks a login registers,
    // under a session lease of a fresh generation.
    void registerTraderCallbacks(std::shared_ptr<ports::trading::ITradingApiCallbacks> callbacks) {
        // Each call begins a new login generation before registering, so it also changes the
        // session state. Callbacks registered earlier carry the older generation; use the
        // two-argument overload to stay with an existing one.
        s.registerTraderCallbacks(s.beginLoginGeneration(), std::move(callbacks));
    }

    // ---- Info-rate engine and threshold rules (threshold_state.h) ----
    bool createInfoRateEngine() { return s.createInfoRateEngine(); }
    // What a completed trader login does with the account and the trading day.
    void bindInfoRateSession(const std::string& account, const std::string& tradingDay) {
        // The same account is bound to the threshold rules first and to the info-rate counting
        // second. Binding through this helper keeps the two from ending up on different accounts.
        s.bindThresholdAccount(account);
        s.bindInfoRateAccount(account, tradingDay);
    }
    // The trader's login report as its control task handles it, and the market data's report
    // as its callback thread does; both push a status.
    void handleTraderConnectionUpdate(bool connected, bool loggedIn, bool settlementConfirmed) {
        s.handleTraderConnectionUpdate(connected, loggedIn, settlementConfirmed);
    }
    void mdConnectionReport(bool connected, bool loggedIn) { s.onMdConnection(connected, loggedIn); }
    void loadThresholdRules() { s.dbLoadThresholdRules(); }
    void flushThresholdRules() { s.flushDirtyThresholdRules(); }
    void cleanupThresholdMetadataIfUnused(const std::string& account) {
        s.cleanupThresholdMetadataIfUnused(account);
    }
    std::set<std::string> dirtyThresholdAccounts() {
        // Dirty accounts and flush failures share dirtyMutex, while the metadata and the
        // persistence account are read under accountMutex. Keep to that split when adding
        // accessors.
        std::lock_guard<std::mutex> lock(s.thresholds->dirtyMutex);
        return s.thresholds->dirtyAccounts;
    }
    int thresholdFlushFailures(const std::string& account) {
        std::lock_guard<std::mutex> lock(s.thresholds->dirtyMutex);
        // An account without a recorded failure counts as 0, and the lookup does not create an
        // entry for it.
        const auto it = s.thresholds->flushFailures.find(account);
        return it == s.thresholds->flushFailures.end() ? 0 : it->second;
    }
    std::string thresholdPersistenceAccount() {
        std::lock_guard<std::mutex> lock(s.accountMutex);
        return s.thresholds->persistenceAccount;
    }
    // The rule file header kept for an account: user id, broker id, investor name; nullopt
    // when the account has none of them.
    std::optional<std::vector<std::string>> thresholdMetadata(const std::string& account) {
        std::lock_guard<std::mutex> lock(s.accountMutex);
        const auto& t = *s.thresholds;
        const auto& investors = s.referenceData->thresholdAccountMetadata;
        // All three sources must lack the account for nullopt. One entry is enough for a result:
        // an account known just by its broker id B gives {"", B, ""}. Key presence decides, so an
        // entry holding an empty text still counts.
        if (!t.userIds.count(account) && !t.brokerIds.count(account) &&
            !investors.count(account)) {
            return std::nullopt;
        }
        // A missing key becomes an empty string. The map is a const reference, which rules out
        // operator[] and with it the accidental creation of entries while reading.
        const auto get = [&account](const std::map<std::string, std::string>& m) {
            const auto it = m.find(account);
            return it == m.end() ? std::string() : it->second;
        };
        const auto investor = investors.find(account);
        return std::vector<std::string>{
            get(t.userIds), get(t.brokerIds),
            investor == investors.end() ? std::string() : investor->second.investor_name};
    }
    void setThresholdMetadata(const std::string& account, const std::string& user,
                              const std::string& broker, const std::string& investorName) {
        std::lock_guard<std::mutex> lock(s.accountMutex);
        // Writes an entry in all three maps, even for empty arguments, so
        // thresholdMetadata(account) afterwards returns a value and not nullopt. To test an
        // account with partial metadata, fill the maps some other way.
        s.thresholds->userIds[account] = user;
        s.thresholds->brokerIds[account] = broker;
        s.referenceData->thresholdAccountMetadata[account] = {account, broker, investorName};
    }
    InfoRateThresholdManager& thresholdManager() { return s.thresholds->manager; }
    // Reports whether a checker exists, without exposing it. Compare before and after
    // createInfoRateEngine() to see the engine being put in place.
    bool hasThresholdChecker() { return s.thresholdChecker() != nullptr; }
    // What the order and trade returns count.
    void countOrderForInfoRate(const std::string& instrument, const std::string& orderSysId,
                               bool canceled) {
        s.countOrderForInfoRate(instrument, orderSysId, canceled);
    }
    void countTradeForInfoRate(const std::string& instrument, const std::string& tradeId) {
        s.countTradeForInfoRate(instrument, tradeId);
    }

    // ---- Trading-day switch (trading_day_state.h) ----
    void checkAndUpdateTradingDay() { s.checkAndUpdateTradingDay(); }
    // What the order, trade and position returns report at a query's last row.
    void markTradingDayQueryComplete(GatewayService::FactQueryKind kind) {
        // Each kind is reported on its own, so a test can deliver the answers in any order and
        // watch tradingDayQueryMask() after each one.
        s.markTradingDayQueryComplete(kind);
    }
    int tradingDayQueryMask() const { return s.tradingDaySwitch->queryMask.load(); }
    bool tradingDayQueriesRunning() const { return s.tradingDaySwitch->queriesRunning.load(); }
    bool tradingDaySwitchInProgress() const { return s.tradingDaySwitchInProgress.load(); }
    // The known trading day, as a completed login leaves it.
    void setKnownTradingDay(const std::string& day) {
        // Replaces the cached day under its own mutex and runs no switch. Set the old day this
        // way, then let checkAndUpdateTradingDay() find the difference.
        std::lock_guard<std::mutex> lock(s.tradingDayCache->tradingDayMutex);
        s.tradingDayCache->tradingDay = day;
    }
    // A switch whose re-queries were accepted: in progress, answers awaited.
    void armTradingDaySwitch() {
        s.tradingDaySwitchInProgress.store(true);
        // The mask is cleared before queriesRunning goes up, so whoever sees the queries running
        // does not also see answer bits left from an earlier switch. Reversing the two stores
        // would open that gap.
        s.tradingDaySwitch->queryMask.store(0);
        s.tradingDaySwitch->queriesRunning.store(true);
    }
    // The last row of the switch's settlement-confirmation answer, as its handler reports it.
    void markTradingDaySettlementAnswer() {
        s.markTradingDayAnswer(gateway_detail::kTradingDaySettlementAnswer);
    }
    // As a new login does: no live return of the last session is the newest any more.
    void forgetLatestOrderReports() { s.orderEntry->latestOrderReports.clear(); }
    std::size_t endedWithDayCount() const {
        // Locking works in this const method because the mutex is reached through the service
        // reference, and constness of the peer does not extend to the object it refers to.
        std::lock_guard<std::mutex> lock(s.tradingDaySwitch->workingOrdersMutex);
        return s.tradingDaySwitch->endedWithDay.size();
    }
    std::size_t workingOrderCount() const {
        std::lock_guard<std::mutex> lock(s.tradingDaySwitch->workingOrdersMutex);
        return s.tradingDaySwitch->workingOrders.size();
    }

    // ---- Trade, position, account and market-data returns ----
    void handleTradeRtn(const ports::trading::TradeUpdate& t) { s.handleTradeRtn(t); }
    // The handlers in this group run on the calling thread with the row the test built, so their
    // direct effects are visible on return. Events they queue remain on the bus until a dispatch
    // thread or takeQueuedEvents() removes them.
    void handlePositionRsp(const ports::trading::PositionUpdate& r) { s.handlePositionRsp(r); }
    void handlePositionDetailRsp(const ports::trading::PositionDetailUpdate& r) {
        s.handlePositionDetailRsp(r);
    }
    void handleAccountRsp(const ports::trading::AccountUpdate& r) { s.handleAccountRsp(r); }
    void handleAccountDetail(const ports::trading::AccountDetailUpdate& r) {
        s.handleAccountDetail(r);
    }
    void handleMarketData(const ports::trading::MarketData& tick) {
        s.handleMarketDataFromPorts(tick);
    }
    gateway_detail::TradeReturnsState& tradeReturns() { return *s.tradeReturns; }
    gateway_detail::MarketDataReturnsState& marketDataReturns() { return *s.marketDataReturns; }
    // The last trade-query answer waiting for the position refresh, as the query trades leave it.
    void setPendingQueryTrades(std::uint64_t generation,
                               std::vector<ports::trading::TradeUpdate> trades) {
        auto& t = *s.tradeReturns;
        // Generation and trades are replaced under one hold, so
        // applyPendingQueryTradesAfterPositionRefresh() cannot pair new trades with an old
        // generation. Earlier pending trades are overwritten, not extended.
        std::lock_guard<std::mutex> lock(t.pendingQueryTradesMutex);
        t.pendingQueryTradeGeneration = generation;
        t.pendingQueryTrades = std::move(trades);
    }
    void applyPendingQueryTradesAfterPositionRefresh() {
        s.applyPendingQueryTradesAfterPositionRefresh();
    }
    bool positionCutoffActive() {
        auto& t = *s.tradeReturns;
        // The cutoff's flag, parked trades and query id share this mutex, but the three getters
        // lock one at a time. While other threads deliver trades, values from separate calls may
        // not describe the same moment.
        std::lock_guard<std::mutex> lock(t.positionCutoffMutex);
        return t.positionCutoffActive;
    }
    std::size_t parkedCutoffTrades() {
        auto& t = *s.tradeReturns;
        std::lock_guard<std::mutex> lock(t.positionCutoffMutex);
        return t.postCutoffTrades.size();
    }
    std::uint64_t positionCutoffQueryId() {
        auto& t = *s.tradeReturns;
        std::lock_guard<std::mutex> lock(t.positionCutoffMutex);
        return t.positionCutoffQueryId;
    }
    int beginPositionStagingForQuery(bool dispatcher, bool* started) {
        return s.beginPositionStagingForQuery(dispatcher, started);
    }
    void endPositionStagingForQuery() { s.endPositionStagingForQuery(); }
    void beginBufferedQueryTrades(std::uint64_t id) { s.beginBufferedQueryTrades(id); }
    std::pair<std::uint64_t, std::size_t> bufferedQueryTrades() {
        auto& t = *s.tradeReturns;
        std::lock_guard<std::mutex> lock(t.bufferedQueryTradesMutex);
        // Returns the generation with the number of buffered trades, both from one hold. The count
        // is taken and not the trades, so reading does not consume the buffer.
        return {t.bufferedQueryTradeGeneration, t.bufferedQueryTrades.size()};
    }
    void beginPositionMarketDataRefresh() { s.beginPositionMarketDataRefresh(); }
    void collectPositionMarketDataCandidate(const ports::trading::PositionUpdate& r) {
        s.collectPositionMarketDataCandidate(r);
    }
    void finalizePositionMarketDataRefresh() { s.finalizePositionMarketDataRefresh(); }
    void flushPendingPositionMarketDataSubscriptions() {
        s.flushPendingPositionMarketDataSubscriptions();
    }
    void ensureTradeMarketDataSubscription(const std::string& id) {
        s.ensureTradeMarketDataSubscription(id);
    }
    void noteMarketDataSubscriptionRefused(const std::string& id) {
        s.noteMarketDataSubscriptionRefused(id);
    }
    std::set<std::string> autoSubscribed() {
        auto& m = *s.marketDataReturns;
        std::lock_guard<std::mutex> lock(m.marketDataSubscriptionMutex);
        // Subscribed and pending sets are copied by separate calls. An instrument moving from
        // pending to subscribed between them can appear in neither if autoSubscribed() is read
        // first, and in both if autoPending() is.
        return m.subscribedMarketDataInstruments;
    }
    std::set<std::string> autoPending() {
        auto& m = *s.marketDataReturns;
        std::lock_guard<std::mutex> lock(m.marketDataSubscriptionMutex);
        return m.pendingMarketDataInstruments;
    }
    void clearPositionMarketDataSubscriptionSets() { s.clearPositionMarketDataSubscriptionSets(); }
    std::string cachedExchangeIdForMarketData(const std::string& id) {
        return s.cachedExchangeIdForMarketData(id);
    }

    // ---- Query trades and close-split reconciliation ----
    void processBufferedQueryTrades(std::uint64_t id) { s.processBufferedQueryTrades(id); }
    void beginLoginTradeHold() { s.beginLoginTradeHold(); }
    std::map<std::string, GatewayService::PositionDetail> buildQueryPositionBook(
        const std::vector<ports::trading::TradeUpdate>& trades) {
        // Works from the list the test passes and returns the resulting book by value, which makes
        // it easy to compare with what a snapshot would say.
        return s.buildQueryPositionBook(trades);
    }
    std::pair<std::uint64_t, std::vector<ports::trading::TradeUpdate>> pendingQueryTrades() {
        auto& t = *s.tradeReturns;
        std::lock_guard<std::mutex> lock(t.pendingQueryTradesMutex);
        // Copies the trades and leaves them pending, so looking at them does not affect a later
        // apply.
        return {t.pendingQueryTradeGeneration, t.pendingQueryTrades};
    }
    // The live trade handler's tracking step.
    void trackCloseSplit(const ports::trading::TradeUpdate& t) {
        // The filter decides first, as in live handling: a trade it rejects is not tracked and
        // pendingCloseTrades() stays unchanged. Calling the tracking step without it would record
        // trades the reconciliation does not expect.
        if (s.shouldTrackCloseSplitForPositionReconcile(t)) s.trackCloseSplitForPositionReconcile(t);
    }
    // The snapshot swap's reconciliation, under the book lock as the swap runs it.
    void reconcileCloseSplits(std::map<std::string, GatewayService::PositionDetail> snapshot) {
        std::lock_guard<std::mutex> lock(s.positionBook->positionBookMutex);
        s.reconcileCloseSplitsFromSnapshotBook(snapshot);
    }
    void clearTradeQueryBuffers() { s.clearTradeQueryBuffers(); }
    std::size_t pendingCloseTrades() {
        auto& t = *s.tradeReturns;
        std::lock_guard<std::mutex> lock(t.pendingCloseTradesMutex);
        std::size_t n = 0;
        // Sums the trades over all keys, not the keys themselves: one key with two trades and
        // another with one give 3.
        for (const auto& kv : t.pendingCloseTrades) n += kv.second.size();
        return n;
    }

    // ---- Exercise orders, close-order position refresh, position-lock orders ----
    struct CloseOrderRefreshView {
        // The fields' order matters: closeOrderRefresh() fills this struct by position.
        bool queued = false;
        bool inFlight = false;
        bool pending = false;
        std::uint64_t requestId = 0;
        std::uint64_t revision = 0;
        std::uint64_t attachedRevision = 0;
        int retryQuota = 0;
    };
    CloseOrderRefreshView closeOrderRefresh() {
        auto& st = *s.closeOrderRefresh;
        std::lock_guard<std::mutex> lock(st.refreshMutex);
        // Positional initialization has to follow the declaration order of CloseOrderRefreshView.
        // Swapping two of the bools or two of the 64-bit numbers would still compile and quietly
        // mix up their meaning. The lock spans the whole copy, so the fields belong together.
        return {st.queued,   st.inFlight,         st.pending,   st.requestId,
                st.revision, st.attachedRevision, st.retryQuota};
    }
    // What the order returns do for a close order that ended with volume left.
    std::uint64_t scheduleCloseOrderPositionRefresh(bool isRetry, bool bump) {
        return s.scheduleCloseOrderPositionRefresh(isRetry, bump);
    }
    // The posted task's body, run on the calling thread.
    void runCloseOrderPositionRefresh() { s.runCloseOrderPositionRefresh(); }
    void resetCloseOrderPositionRefresh(bool keepPending) {
        s.resetCloseOrderPositionRefresh(keepPending);
    }
    // The control queue refuses posts as when stop() has begun.
    void setControlStopping(bool stopping) {
        // Sets the flag and nothing more: no thread is woken or joined, and tasks already queued
        // remain. Set it back to false before a test expects posts to be accepted again.
        std::lock_guard<std::mutex> lock(s.controlMutex);
        s.controlStopping = stopping;
    }
    // Runs the control tasks queued so far on the calling thread (the service not started).
    std::size_t runQueuedControlTasks() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lock(s.controlMutex);
            // Swapping empties the queue under the lock and lets the tasks run without it, so a
            // task may post another without blocking on controlMutex. With two tasks queued and
            // the first posting a third, this call runs and returns 2 and the third waits for the
            // next call.
            tasks.swap(s.controlQueue);
        }
        for (auto& task : tasks) task();
        return tasks.size();
    }

    // ---- Query trader and instrument refresh ----
    struct QueryTraderView {
        // True when the adapter holds an API object. It says nothing about its login; that is what
        // ready reports.
        bool present = false;
        std::uint64_t generation = 0;
        bool ready = false;
        bool queryInFlight = false;
    };
    QueryTraderView queryTrader() const {
        const auto& q = *s.queryTraderState;
        // The four values are copied under one hold, so present, ready and generation describe the
        // same query trader even while another thread replaces it.
        std::lock_guard<std::mutex> lock(q.queryTraderMutex);
        return QueryTraderView{q.adapter.api != nullptr, q.queryTraderGeneration,
                               q.queryTraderReady, q.queryTraderQueryInFlight};
    }
    void setQueryTraderLimits(std::chrono::milliseconds connect, std::chrono::milliseconds login,
                              std::chrono::milliseconds logoutWait) {
        // Written without a lock, so set these before a query trader is created; a wait already
        // under way may have taken the earlier limits.
        s.queryTraderConnectTimeout = connect;
        s.queryTraderLoginTimeout = login;
        s.queryTraderLogoutWait = logoutWait;
    }
    void setRefreshLimits(std::chrono::milliseconds start, std::chrono::milliseconds run) {
        s.instrumentRefreshStartLimit = start;
        s.instrumentRefreshRunLimit = run;
    }
    void finishInstrumentRefresh(bool success, const std::string& error) {
        s.finishInstrumentRefresh(success, error);
    }
    void expireInstrumentRefreshIfNeeded() { s.expireInstrumentRefreshIfNeeded(); }
    void releaseQueryTrader() { s.releaseQueryTrader(); }
    void setRefresh(const std::string& status, const std::string& error,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
        // Status, error and deadline change as a unit, so an expiry check taking bootstrapMutex
        // cannot combine a running status with the previous deadline. setBootstrap() writes the
        // same status text but leaves error and deadline alone.
        std::lock_guard<std::mutex> lock(s.bootstrapMutex);
        s.instrumentRefreshStatus = status;
        s.instrumentRefreshError = error;
        s.instrumentRefreshDeadlineAt = deadline;
    }
    void setInstrumentCacheCreatedAt(std::int64_t at) {
        std::lock_guard<std::mutex> lock(s.siteMutex);
        s.instrumentCacheCreatedAt = at;
    }
    void clearInstrumentReferenceData() { s.clearInstrumentReferenceData(); }
    std::optional<std::chrono::steady_clock::time_point> instrumentRefreshDeadline() const {
        return s.instrumentRefreshDeadline();
    }
    // Ends the control thread's current wait, so it reads the refresh deadline anew.
    void wakeControlThread() { s.postControlTask([] {}); }
    // Waits until the control thread has run every task posted before this call.
    bool drainControlTasks() {
        // The flag is shared with the task, which holds its own reference. If the wait gives up
        // and this function returns, a task that runs late still writes to live memory, which a
        // local flag would not guarantee.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // A refused post returns false at once instead of waiting for a task that will not run.
        if (!s.postControlTask([done] { done->store(true); })) return false;
        // Needs a running control thread, and must not be called from a control task, which would
        // be waiting for itself. False here means the marker task did not run in time.
        return testutil::waitFor([&] { return done->load(); });
    }
    std::string refreshError() {
        std::lock_guard<std::mutex> lock(s.bootstrapMutex);
        return s.instrumentRefreshError;
    }
    void setActivePassword(const std::string& password) {
        std::lock_guard<std::mutex> lock(s.siteMutex);
        s.activeConfig.ctp.password = password;
    }

    // ---- Margin rates, option trade cost worker (order_margin_state.h) ----
    gateway_detail::OrderMarginState& orderMargin() { return *s.orderMargin; }
    int enqueueMarginRateQuery(const std::string& id, ports::trading::HedgeFlag hedge) {
        return s.enqueueMarginRateQuery(id, hedge);
    }
    void drainPendingMarginRateQueries() { s.drainPendingMarginRateQueries(); }
    void prewarmMarginRates(const std::vector<std::string>& ids) {
        s.prewarmMarginRatesForSubscribedInstruments(ids);
    }
    bool resolveMarginRateForOrder(const std::string& id, ports::trading::HedgeFlag hedge,
                                   ports::trading::MarginRateUpdate* rate, std::int32_t* multiple) {
        // The rate and multiple are written through the pointers, and the return value tells
        // whether they were resolved. The hedge flag is part of the lookup, so query and resolve
        // with the same one.
        return s.resolveMarginRateForOrder(id, hedge, rate, multiple);
    }
    void handleMarginRate(const ports::trading::MarginRateUpdate& row) { s.handleMarginRate(row); }
    void handleOptionTradeCost(const ports::trading::OptionTradeCostUpdate& row) {
        s.handleOptionTradeCost(row);
    }
    void clearMarginRateQueryOnError(std::uint64_t requestId) {
        s.clearMarginRateQueryOnError(requestId);
    }
    void startOptionTradeCostWorker() { s.startOptionTradeCostWorker(); }
    // Pair it with startOptionTradeCostWorker() so a test does not leave the worker running while
    // it examines orderMargin().
    void stopOptionTradeCostWorker() { s.stopOptionTradeCostWorker(); }
    void resetMarginState() { s.resetMarginState(); }

    // ---- Conditional orders (conditional_order_state.h) ----
    gateway_detail::ConditionalOrderState& conditional() { return *s.conditionalOrders; }
    ConditionalOrderEngine& conditionalEngine() { return s.conditionalOrders->engine; }
    // Lets a test hold the recovery mutex to block another thread at that point. While holding it,
    // do not call conditionalRecoveryPending(), setConditionalRecovery() or
    // settleConditionalRecovery() on the same thread, since they lock it again.
    std::mutex& recoveryMutex() { return s.conditionalRecoveryMutex; }
    // A market-data tick as the market-data callback hands it to the engine.
    void feedConditionalTick(const ports::trading::MarketData& tick) {
        s.feedConditionalOrderTick(tick);
    }
    // Cuts the login's fact reconstruction short (no further query of it is sent), facts kept
    // ready: no position query of its own can complete a test's recovery.
    void endFactReconstruction() {
        s.invalidateInFlightFactEpoch(false);
        // Stored after the invalidation so that facts end up ready whatever that step did to the
        // flag.
        s.factsReady.store(true);
    }
    bool prepareConditional(const std::string& site, const std::string& account,
                            const std::string& day, std::string* error = nullptr) {
        return s.prepareConditionalOrderPersistenceForTradingDay(site, account, day, error);
    }
    bool migrateConditional(const std::string& site, const std::string& account,
                            const std::string& from, const std::string& to,
                            std::string* error = nullptr) {
        // The migration is called with orderMutex held, whereas prepareConditional() takes no lock
        // before forwarding. A test holding orderMutex through conditional() must release it
        // first.
        std::lock_guard<std::mutex> lock(s.conditionalOrders->orderMutex);
        return s.migrateConditionalOrdersToTradingDay(site, account, from, to, error);
    }
    void cleanupConditional(const std::string& site, const std::string& account,
                            const std::string& day) {
        s.cleanupStaleConditionalOrderPersistence(site, account, day);
    }
    void resetConditionalOrdersForSession() { s.resetConditionalOrdersForSession(); }
    bool pauseConditionalForTradingDay(const std::string& previous, std::string* error = nullptr) {
        // Takes the day being left, while carryConditionalIntoTradingDay() takes the day being
        // entered. With an error pointer the caller can read why either step returned false.
        return s.pauseConditionalOrdersForTradingDay(previous, error);
    }
    bool carryConditionalIntoTradingDay(const std::string& site, const std::string& account,
                                        const std::string& day, std::string* error = nullptr) {
        return s.carryConditionalOrdersIntoTradingDay(site, account, day, error);
    }
    bool conditionalWritesBlocked() const { return s.conditionalOrders->writesBlocked.load(); }
    std::string conditionalPersistenceDay() {
        std::lock_guard<std::mutex> lock(s.conditionalOrders->orderMutex);
        return s.conditionalOrders->persistenceTradingDay;
    }
    // Triggering recovery.
    void suspendConditionalTriggering(const std::string& reason) {
        s.suspendConditionalOrderTriggering(reason);
    }
    void beginConditionalRecovery() { s.beginConditionalOrderRecoveryIfReady(); }
    void completeConditionalRecovery(std::uint64_t requestId) {
        s.completeConditionalOrderRecovery(requestId);
    }
    void markConditionalSnapshotReady(std::uint64_t generation, std::uint64_t id) {
        s.markConditionalRecoveryPositionSnapshotReady(generation, id);
    }
    void noteConditionalPositionQuery(std::uint64_t requestId) {
        s.noteConditionalRecoveryPositionQuery(requestId);
    }
    bool conditionalRecoveryQuerySent() {
        std::lock_guard<std::mutex> lock(s.conditionalRecoveryMutex);
        // Reads element 1 of the same pair whose element 0 is the pending mark, so the stages
        // "recovery wanted" and "query sent" can be told apart.
        return s.conditionalRecoveryPending[1];
    }
    bool conditionalRecoveryAllowsQueryDrains() { return s.conditionalRecoveryAllowsQueryDrains(); }
    // Ends the timer thread, so its once-a-second recovery step cannot race a test's own.
    void stopTimerThread() {
        {
            // The flag is raised under timerMutex so that the timer thread cannot test it, find it
            // down, and begin waiting just after the notification has passed. Without the lock the
            // join below could last until the wait ends by itself.
            std::lock_guard<std::mutex> lock(s.timerMutex);
            s.timerStopFlag.store(true);
        }
        s.timerCondition.notify_all();
        // The joinable check makes a second call a no-op. Do not call this from the timer thread,
        // because a thread cannot join itself.
        if (s.timerThread.joinable()) s.timerThread.join();
    }
    // The rest a committed bootstrap leaves: no recovery pending, triggering on.
    void settleConditionalRecovery() {
        std::vector<ConditionalOrderEngine::MarketData> replays;
        {
            std::lock_guard<std::mutex> lock(s.conditionalRecoveryMutex);
            // Resuming needs the recovery mutex held, as its name says, and hands back the ticks
            // to replay instead of replaying them there.
            replays = s.resumeConditionalTriggeringLocked();
        }
        // The replay comes after the mutex is released, so orders triggered by these ticks do not
        // run with the recovery state locked.
        s.replayConditionalOrderTicks(replays);
    }
    void setRecoveryDeadlineMs(int ms) {
        std::lock_guard<std::mutex> lock(s.siteMutex);
        // Given in plain milliseconds, so two seconds is 2000. Set it before the recovery begins,
        // as a deadline already worked out does not follow this value.
        s.activeConfig.recovery_deadline_ms = ms;
    }
    void setDataRoot(const std::string& root) {
        std::lock_guard<std::mutex> lock(s.siteMutex);
        s.activeConfig.data_root = root;
    }
    ConditionalOrderEngine::SendResult sendTriggeredConditional(
        const ConditionalOrderEngine::Order& order, double price) {
        // Sends the order at the given price without a tick having triggered it in the engine,
        // which lets a test check the send result alone.
        return s.sendTriggeredConditionalOrder(order, price);
    }
    // ---- end of conditional orders ----

  private:
    // A reference, so the peer cannot be rebound or assigned to. Const methods can still call
    // non-const members of the service through it.
    GatewayService& s;

};

namespace gwtest {

// A one-shot gate a test opens to let a blocked handler or task go on.
class Latch {
  public:
    // Opening twice is harmless, and there is no way to close the latch again; use a new one for
    // each point to be held.
    void open() {
        {
            // The flag is set under the mutex so that a waiter cannot check it and then miss the
            // notification. The block ends before notify_all(), so woken threads do not
            // immediately block on the mutex. All waiters are released, not just one.
            std::lock_guard<std::mutex> lock(m);
            opened = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers both a latch opened before the wait, which returns true at once,
        // and a spurious wakeup, which goes on waiting. The result is false if the latch is still
        // closed at the timeout, so tests should check it instead of hanging on a lost signal.
        return cv.wait_for(lock, timeout, [this] { return opened; });
    }
    bool isOpen() {
        std::lock_guard<std::mutex> lock(m);
        return opened;
    }

  private:
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m, and changes once from false to true.
    bool opened = false;
};

}  // namespace gwtest
