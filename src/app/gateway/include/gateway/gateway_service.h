#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/InfoRateEngine.h"
#include "analytics/InfoRateThresholdChecker.h"
#include "conditional_orders/ConditionalOrderEngine.h"
#include "config/gateway_config.h"
#include "gateway/types.h"
#include "orders/position_key.h"
#include "orders/position_key_guard.h"
#include "ports/trading/records.h"

namespace ports::trading {
class ITradingApi;
class ITradingApiCallbacks;
class IMarketDataApi;
struct ProviderSession;
}  // namespace ports::trading

class GatewayServiceTestPeer;

namespace instrument_metadata_cache {
struct Item;
}  // namespace instrument_metadata_cache

namespace close_freeze {
class OrderActivityBook;
struct OrderActivityUpdate;
class SubmissionRegistry;
struct SubmissionRecord;
class IntentRegistry;
struct CloseReservation;
struct CloseFreezeMigrationChecks;
struct CloseFreezeMigrationStatus;
}  // namespace close_freeze

namespace auto_open_close {
struct ParentRecord;
}  // namespace auto_open_close

namespace gateway_detail {
struct PositionBookState;
struct BrokerQueryState;
struct FactChannelState;
struct SubscriptionState;
class MarketDataLoginRetry;
struct LoginWorkerState;
struct ReconnectRecoveryState;
struct TradingDayCache;
class OrderIdentityMaps;
struct OrderEntryState;
struct CommissionState;
struct SettlementState;
struct BankTransferState;
struct ReferenceDataState;
struct ThresholdState;
struct TradingDaySwitchState;
struct TradeReturnsState;
struct PositionTotals;
struct MarketDataReturnsState;
struct CloseOrderRefreshState;
struct QueryTraderState;  // query trader and instrument refresh
struct AutoOrderState;
struct ExecOrderState;
class ParkedAccountScopes;
struct OrderMarginState;
struct ConditionalOrderState;
}  // namespace gateway_detail

namespace instrument_metadata_cache {
struct Item;
}

// The gateway's state between the broker side (trading port) and the client side (WebSocket
// server). Session work runs one task at a time on the control thread; everything the client
// layer learns travels as events through one dispatch thread.
//
// Threads (started by start(), in this order): control, event dispatch, timer. stop() ends
// them in the order control, timer, dispatch; events still queued then are not delivered.
class GatewayService {
  public:
    enum class SiteSessionState : int {
        Idle = 0,
        LoginRequested = 1,
        LoginSent = 2,
        Active = 3,
        Releasing = 4,
    };

    // State of the startup fact reconstruction (orders, then trades, then positions).
    enum class FactSequenceState : int {
        Idle = 0,
        OrdersQuery = 1,
        TradesQuery = 2,
        PositionsQuery = 3,
        Complete = 4,
        Failed = 5,
    };

    // Bits of the fact queries whose last row has been delivered.
    enum FactQueryKind : int { Orders = 1, Trades = 2, Positions = 4 };

    enum class BootstrapPhase : int {
        Idle = 0,
        FactReconciliation = 1,
        Metadata = 2,
        TradingSupplement = 3,
        InstrumentGate = 4,
        Settlement = 5,
        SettlementAwaitingUser = 6,
        Failed = 7,
    };
    // "idle", "fact_reconciliation", ...; any value outside 0..7 gives "idle".
    static const char* bootstrapPhaseText(int phase);

    struct SiteProbeTarget {
        std::string site_id;
        std::string site_name;
        std::string td_front;
        std::string md_front;
    };

    // One queued event: a kind and a shared payload that nobody changes after the push.
    struct Event {
        enum class Type : std::int32_t {
            ConnectionStatus = 0,
            OrderUpdate = 1,
            ExecOrderUpdate = 2,
            TradeUpdate = 3,
            Position = 4,
            PositionCombine = 5,
            PositionDetail = 6,
            Account = 7,
            AccountDetail = 8,
            InvestorInfo = 9,
            MarketData = 10,
            Error = 11,
            SettlementConfirm = 12,
            SettlementInfo = 13,
            PasswordUpdate = 14,
            ExchangeInfo = 15,
            ProductInfo = 16,
            InstrumentInfo = 17,
            BrokerTradingParams = 18,
            CommissionRateInfo = 19,
            BootstrapSnapshot = 20,
            ContractBank = 21,
            SignedBankAccount = 22,
            TransferSerial = 23,
            BankTransferResult = 24,
            BankBalance = 25,
            AutoParentUpdate = 26,
        };

        Type type = Type::ConnectionStatus;
        std::uint64_t sessionGen = 0;
        bool scoped = false;
        std::shared_ptr<void> payload;
    };

    // Kinds 1..6, 8 and 20..26 belong to one site session: dropped at delivery unless their
    // stamped generation is still current and the session is not ending.
    static bool isScopedEventType(Event::Type type);

    // Held by work that must not overlap the teardown of its session. Move-only; giving it
    // back (reset, destruction, move-assignment over it) lets a waiting release go on.
    class SessionOperationLease {
      public:
        SessionOperationLease() = default;
        SessionOperationLease(SessionOperationLease&& other) noexcept;
        SessionOperationLease& operator=(SessionOperationLease&& other) noexcept;
        SessionOperationLease(const SessionOperationLease&) = delete;
        SessionOperationLease& operator=(const SessionOperationLease&) = delete;
        ~SessionOperationLease();

        void reset();
        // Held, the session is not ending and its generation is still the current one.
        bool valid() const;
        bool held() const { return service != nullptr; }
        std::uint64_t leaseGeneration() const { return generation; }

      private:
        friend class GatewayService;
        SessionOperationLease(GatewayService* owner, std::uint64_t gen)
            : service(owner), generation(gen) {}

        GatewayService* service = nullptr;
        std::uint64_t generation = 0;
    };

    // The position-combination query of the current session: its legs are buffered until the
    // last row arrives.
    struct PositionCombineQuery {
        bool active = false;  // set by its request-id callback
        std::uint64_t position_query_generation = 0;
        std::uint64_t requested_generation = 0;  // of the latest request, deferred ones too
        std::uint64_t request_id = 0;            // 0 after a request until its callback
        std::uint64_t session_generation = 0;
        std::uint64_t sequence = 0;  // a request-id report of an older request is ignored
        std::uint64_t deferred_generation = 0;  // postponed while a bootstrap ran; 0 when none
        std::vector<ports::trading::PositionCombineLegUpdate> legs;
    };

    // The gateway's own error codes, raised through pushGatewayError (event kind 11).
    static constexpr int kErrorProviderSessionInit = -1001;        // "Login": the init's own text
    static constexpr int kErrorTraderConnectTimeout = -1002;       // "Login"
    static constexpr int kErrorTradingAdapterMissing = -1003;      // "Login"
    static constexpr int kErrorTraderDisconnected = -1004;         // "Login" or "SessionRecovery"
    static constexpr int kErrorTradingAdapterUnavailable = -1005;  // "ProviderSession"
    static constexpr int kErrorMarketDataAdapterUnavailable = -1006;  // "ProviderSession"
    static constexpr int kErrorMarketDataResubscribeFailed = -1007;   // "MarketData"
    // The context of a refused market-data login, as the market-data session reports it.
    static constexpr const char* kMdLoginErrorSource = "MD Login";
    // The context of a subscription the broker refused, as the market-data session reports it.
    static constexpr const char* kMdSubscribeErrorSource = "Subscribe";
    // The answer (user.change_password.ack) to a password change whose verdict was lost.
    static constexpr int kErrorPasswordVerdictUnknown = -1008;
    static constexpr const char* kPasswordVerdictUnknownText =
        "修改密码结果未知：柜台的答复已丢失，新密码可能已生效";
    // The market-data login refused for a wrong password kMaxWrongPasswordRefusals times in a
    // row (md_login_retry_state.h): the session ends ("Login").
    static constexpr int kErrorMarketDataPasswordRefused = -1009;
    static constexpr const char* kMarketDataPasswordRefusedText =
        "行情登录因密码错误连续被拒绝，会话已结束，请使用新密码重新登录";
    // How long a password change waits for the broker's verdict before it is answered unknown.
    static constexpr std::chrono::seconds kPasswordVerdictTimeout{60};

    // How long a release waits for leases taken before it to be given back.
    static constexpr std::chrono::milliseconds kSessionQuiesceTimeout{30000};

    // ---- Broker makers -------------------------------------------------------------------
    // The gateway builds its broker objects only through these, so it never names a broker's
    // classes; main installs the CTP ones before start(). Without a maker the set-up that needs
    // it fails.
    //
    // The provider session of a login, from the site's effective `ctp` record and the login's
    // connection config; nothing connected yet.
    using ProviderSessionMaker = std::function<std::shared_ptr<ports::trading::ProviderSession>(
        const CTPProviderConfig& ctp, const ports::trading::ConnectionConfig& connection)>;
    // The query trader's trading adapter: one object seen through both trader interfaces.
    struct TradingAdapter {
        std::shared_ptr<ports::trading::ITradingApi> api;
        std::shared_ptr<ports::trading::ITradingApiCallbacks> callbacks;
    };
    using TradingAdapterMaker = std::function<TradingAdapter(const CTPProviderConfig& ctp,
                                                             const std::string& instanceName)>;

    // Text of a provider session set-up that fails (no maker, no session, or a half one).
    static constexpr const char* kProviderSessionInitFailedText = "交易服务初始化失败";

    template <typename T>
    using EventHandler = std::function<void(const T&)>;
    using PublishInstrumentCatalogHandler =
        std::function<std::future<gateway::types::CatalogPublishStatus>(
            std::vector<gateway::types::InstrumentInfoEvent>)>;

    explicit GatewayService(const GatewayConfig& config);
    ~GatewayService();
    GatewayService(const GatewayService&) = delete;
    GatewayService& operator=(const GatewayService&) = delete;

    // ---- Lifecycle ----------------------------------------------------------------------
    // Starts the threads and emits the first connection status. False only when the info-rate
    // engine cannot be created; stop() must be called afterwards all the same.
    bool start();
    // Releases the site session, drains the control queue, stops the threads. Idempotent.
    void stop();

    // Install before start(); an empty function removes the maker.
    void setProviderSessionMaker(ProviderSessionMaker maker);
    void setQueryTraderMaker(TradingAdapterMaker maker);

    // ---- Control thread -------------------------------------------------------------------
    // Queues a task; tasks run one at a time in posting order on the control thread. False
    // (with a WARN line) while the control thread is stopping. A task posted before start()
    // waits until the thread runs. Callable from any thread, the control thread included.
    bool postControlTask(std::function<void()> task);
    // The WebSocket query worker's entry: same queue, same order as the session's own tasks.
    bool postQueryTask(std::function<void()> task);
    // True on the control thread itself; callers that wait for a posted task use it to run
    // the work inline instead of waiting for themselves.
    bool isOnControlThread() const;

    // ---- Accessors (const, never throw) ---------------------------------------------------
    const std::vector<GatewaySite>& getSites() const;
    std::vector<SiteProbeTarget> copySiteProbeTargets() const;
    std::string currentSiteId() const;
    std::string currentBrokerId() const;
    std::shared_ptr<ports::trading::ITradingApi> tradingApi() const;
    std::shared_ptr<ports::trading::IMarketDataApi> marketDataApi() const;
    unsigned long long currentSessionGen() const;
    bool isTraderReady() const;
    bool isMdReady() const;
    // True when a broker session must be logged out before the process stops: the trader is
    // logged in, or market data is connected or logged in.
    bool hasLogoutWork() const;

    // ---- Site session ---------------------------------------------------------------------
    // Starts a login to the current site (or the only listed one) with market data. 0 when the
    // login task is posted; -1 with a user text in *error otherwise. The outcome arrives later
    // as connection statuses and error events.
    int login(const std::string& userId, const std::string& password,
              std::string* error = nullptr);
    // The same for a named site; startMd false leaves the session without market data.
    int login(const std::string& siteId, const std::string& userId, const std::string& password,
              std::string* error, bool startMd);
    // The trader session's trading day ("" without one), front id and session id (0 without).
    std::string getTradingDay() const;
    // The trading day the gateway's books are on: the broker's moves first, this one when the
    // day switch completes ("" before the first login's).
    std::string knownTradingDay() const { return cachedTradingDay(); }
    int getFrontID() const;
    int getSessionID() const;
    // Logs the broker session out and releases it. 0 when done (also when nothing was
    // logged in); -12 with "交易会话正在切换，请稍后重试" while a session switch is under way.
    int logout(std::string* error = nullptr);
    // The same when no client has been connected for the idle timeout: the armed stops it
    // stops say the gateway ended the session for that, not that the connection was lost.
    int logoutAfterIdleTimeout(std::string* error = nullptr);
    // True while a session bootstrap runs; the request dispatcher refuses external broker
    // queries meanwhile.
    bool bootstrapBlocksExternalQuery() const;
    // Whether orders may be submitted; when closed, *code (if given) receives the reason:
    // "SESSION_ENDING", "TRADER_NOT_READY", "MD_NOT_READY", "TRADING_DAY_RECONCILING",
    // "PERSISTENCE_NOT_READY", "RECOVERY_REQUIRED" or "BOOTSTRAP_IN_PROGRESS".
    bool isSubmissionGateOpen(std::string* code) const;
    // Synchronous release of the current site session (runs on the control thread, or inline
    // when called from it or when the control thread is not running).
    void releaseCurrentSiteSession();
    // Posts the release and returns at once; releases synchronously if the post is refused.
    void postReleaseCurrentSiteSession();

    // ---- Session generations and leases ---------------------------------------------------
    // The generation is current and the session is not ending. Generation 0 is current
    // before the first login.
    bool isCurrentSession(std::uint64_t generation) const;
    // A lease for that generation, or empty when it is 0, old, or the session is ending.
    std::optional<SessionOperationLease> acquireSessionOperationLease(std::uint64_t generation);
    // Waits until no lease is held; false (with an ERROR line) after the quiesce timeout.
    bool waitForSessionOperationsToQuiesce();

    // ---- Local position book ---------------------------------------------------------------
    // The account's open positions lot by lot, rebuilt from the position query (snapshot
    // refresh) and the position-detail query (detail refresh); each refresh is staged and
    // swapped in at the last row of its request id. The records are defined in the service's
    // internal position book header.
    struct PositionFrozenVolumes;
    struct PositionDetail;
    struct CloseFreezePositionRow;
    struct ShadowOrderComparison;

    // exchange "|" instrument "|" SPECULATION/ARBITRAGE/HEDGE/UNKNOWN.
    static std::string makePositionBookKey(const std::string& exchangeId,
                                           const std::string& instrumentId,
                                           ports::trading::HedgeFlag hedgeFlag);
    // The position query of requestId was accepted: its rows are staged from now on.
    void beginLocalPositionBookRefresh(std::uint64_t requestId);
    // True when the row belongs to the running snapshot refresh; the last one swaps it in.
    bool applyPositionSnapshotToBook(const ports::trading::PositionUpdate& row, bool isLast,
                                     std::uint64_t requestId);
    // The position-detail query of requestId was accepted (positionGeneration: the position
    // query that asked for it, 0 for another origin).
    void resetPositionBookForDetailRefresh(std::uint64_t requestId,
                                           std::uint64_t positionGeneration);
    bool applyPositionDetailToBook(const ports::trading::PositionDetailUpdate& row, bool isLast,
                                   std::uint64_t requestId);
    // Ends the running refresh when it is that request's; false (and no log) otherwise.
    bool cancelLocalPositionBookRefresh(std::uint64_t requestId);
    // Ends any running refresh.
    void cancelLocalPositionBookRefresh();
    void resetLocalPositionBook();
    // Keeps which long lots a working sell close froze at the broker (an order report applied to
    // the books).
    void noteCloseOrderFreeze(const gateway::types::OrderUpdateEvent& event);
    // After a close's trade: where the free lots of its position or its split are unsure, the
    // gateway asks for positions itself rather than refuse the next close.
    void askPositionsWhenUnsure(const ports::trading::TradeUpdate& trade);
    // Returns the yesterday lots an acceptance held, -1 when the book could not tell (no
    // position answer of the session yet: the answer counts it); a withdrawal gives back
    // `releaseYesterday` of yesterday's lots when known (-1: yesterday's first).
    int moveExerciseHeld(const std::string& exchangeId, const std::string& instrumentId,
                         ports::trading::HedgeFlag hedgeFlag, int volume,
                         int releaseYesterday = -1);
    // The position event of an applied row of the running snapshot refresh, held back until
    // its last row; events of an older refresh still held are dropped.
    void bufferPositionSnapshotEvent(std::shared_ptr<gateway::types::PositionSnapshot> event);
    // Takes the held-back events of that refresh (none for another one), in arrival order.
    std::vector<std::shared_ptr<gateway::types::PositionSnapshot>> takeBufferedPositionSnapshots(
        std::uint64_t requestId);
    // The instrument's volume multiple; 0 when unknown.
    int cachedVolumeMultiple(const std::string& instrumentId) const;

    // ---- Close-freeze availability and shadow comparison -----------------------------------
    // The key of a position of the current site and login account.
    close_freeze::PositionKey makeAvailabilityKey(const std::string& exchangeId,
                                                  const std::string& instrumentId,
                                                  ports::trading::HedgeFlag hedgeFlag,
                                                  close_freeze::PositionSide side) const;
    // The close availability of the key from the broker's rows and the live close orders;
    // false (out untouched) without a full key or a trading day. A capture that overlaps a
    // snapshot swap or an order-activity change is taken again a few times, then comes back
    // RECONCILE_DEFERRED.
    bool captureCloseFreezeAvailability(const close_freeze::PositionKey& key,
                                        close_freeze::PositionAvailability* out);
    // Order entry files the comparison of a close order before its send.
    void fileShadowOrderComparison(ShadowOrderComparison comparison);
    // Copies of the close reservations that hold volume now.
    std::vector<close_freeze::CloseReservation> heldCloseReservations() const;
    // The position book's volumes of one key (exchange|instrument|hedge), today's and
    // yesterday's apart: the figures closes are split, AUTO legs sized and closes admitted from.
    struct PositionBookVolumes {
        std::string key;
        std::int32_t long_today = 0;
        std::int32_t long_yesterday = 0;
        std::int32_t short_today = 0;
        std::int32_t short_yesterday = 0;
    };
    std::vector<PositionBookVolumes> positionBookVolumes() const;
    void recordShadowSubmissionResult(const std::string& clientOrderId, bool apiCalled,
                                      int apiReturn);
    void recordShadowCtpResult(const std::string& clientOrderId, const std::string& ctpResult,
                               int ctpErrorId);
    // After a position refresh: logs and removes every comparison whose outcome is known.
    void flushShadowComparisonsAfterPositionRefresh();
    void logObserveAvailabilitySnapshot();
    // Whether the rebuilt book, close-freeze rows and order activities can be trusted; on
    // failure *reason (when given) holds the first failing check's code.
    bool validateFactReconstruction(std::string* reason = nullptr);

    // ---- Order entry: submission gate and order identities ---------------------------------
    // 0 while orders may be submitted (code and message untouched); otherwise the gate's code
    // in *code, its fixed user text in *message (either may be null) and -12 "SESSION_ENDING",
    // -4 "RECOVERY_REQUIRED", -13 "BOOTSTRAP_IN_PROGRESS", -16 "PERSISTENCE_NOT_READY",
    // -7 "TRADING_DAY_RECONCILING", -1 for any other code. No lock of its own; any thread.
    int submissionGateRejectCode(std::string* code, std::string* message) const;

    // The broker session that sent an order or exercise order.
    struct OrderRouteInfo {
        int front_id = 0;
        int session_id = 0;
    };
    // trimmed trading day "|" front id "|" session id "|" trimmed order reference. Pure.
    std::string orderIdentityKey(const std::string& orderRef, int frontId, int sessionId,
                                 const std::string& tradingDay) const;
    // The client order id the gateway sent that reference under; the reference itself when
    // front and session id are both 0 or the route is unknown.
    std::string orderRefToClientOrderId(const std::string& orderRef, int frontId, int sessionId,
                                        const std::string& tradingDay) const;
    // "" for an empty (trimmed) system id or an unknown one; both ids are trimmed.
    std::string orderSysIdToClientOrderId(const std::string& exchangeId,
                                          const std::string& orderSysId) const;
    // The client exec order id sent under that reference by this broker session (or by the
    // front and session given); the reference itself when unknown.
    std::string execOrderRefToClientExecOrderId(const std::string& execOrderRef) const;
    std::string execOrderRefToClientExecOrderId(const std::string& execOrderRef, int frontId,
                                                int sessionId) const;
    // "" when unknown.
    std::string clientOrderIdToOrderRef(const std::string& clientOrderId) const;
    std::string clientExecOrderIdToExecOrderRef(const std::string& clientExecOrderId) const;

    // ---- Order entry: per-session submission registries ------------------------------------
    // The submission registry of the site, account and trading day (with its intent registry),
    // built on first use and again whenever the scope differs; restored from its logs and
    // carried back into the other books when durable. Empty, with "SUBMISSION_IDENTITY_NOT_READY",
    // "SUBMISSION_RECOVERY_REQUIRED" or "INTENT_RECOVERY_REQUIRED" in *error (when given), on
    // failure. A volatile build clears the recovery flag; a durable one sets it while restored
    // submissions need the recovery queries.
    std::shared_ptr<close_freeze::SubmissionRegistry> submissionRegistryForCurrentSession(
        const std::string& siteId, const std::string& accountId, const std::string& tradingDay,
        std::string* error = nullptr);
    // data root/ctp-freeze/site/<site>/account/<account>/journal/<day>.wal, each part with
    // every byte but ASCII letters, digits and '-' turned into '_'.
    std::string submissionRegistryPath(const std::string& siteId, const std::string& accountId,
                                       const std::string& tradingDay) const;
    bool restoreSubmissionLedgerSnapshots(const close_freeze::SubmissionRegistry& registry);
    bool restoreSubmissionLedgerIntents(const close_freeze::SubmissionRegistry& registry,
                                        close_freeze::IntentRegistry& intents);
    // Puts the login account's close-freeze migration into recovery (none without an account).
    void markCloseFreezeMigrationRecovery(const std::string& reason);

    // ---- Submission recovery: the three-query barrier and its manual resolutions --------
    // Raises the barrier and sends the orders query; without force only when no barrier is up
    // (and, with facts ready in volatile mode, only when recovery is required). An empty
    // reason takes the mode's default.
    void beginSubmissionRecoveryQueries(const std::string& reason, bool force);
    // 0, or -1 with a user text or the registry's error code in *message.
    int recoverSubmission(const gateway::types::ManualRecoveryRequest& request,
                          std::string* message = nullptr);
    // 0, -1, -2, -3, -4, -5 or -11 with a user text in *message.
    int retryReconciliation(const gateway::types::ReconciliationRetryRequest& request,
                            std::string* message = nullptr);

    // ---- Order entry: order submission and cancellation -------------------------------------
    // The one road of a new order to the broker: lease, gate, trader, client order id,
    // close-freeze admission of a close order, then the send, whose pre-submit hook writes the
    // submission record once the broker's order reference is known. Returns 0 when the order
    // was handed to the broker API (or a replay of a sent one was recognised), a negative
    // gateway code for a refusal, or the API's own code. *message receives a fixed user text on
    // every refusal and never on success; *clientOrderId the id once settled; *result every
    // detail (its code equals the return value). Any thread; the lease is held across the call.
    int sendOrder(const gateway::types::NewOrderRequest& request, std::string* message = nullptr,
                  std::string* clientOrderId = nullptr,
                  gateway::types::OrderSubmissionResult* result = nullptr);
    // Cancels one live order, by the exchange's system id or by its reference with the front
    // and session that sent it. 0 when the broker API took the cancel; -12, -1, -5, -6, or the
    // API's own code (-1 when it gave none), with a fixed user text in *message.
    int cancelOrder(const gateway::types::CancelOrderRequest& request,
                    std::string* message = nullptr);
    // The fifteen fields of an order whose hash decides replay or "IDEMPOTENCY_CONFLICT" for a
    // repeated client order id, joined by '|'.
    static std::string orderSubmissionPayload(const gateway::types::NewOrderRequest& request);
    // The close-freeze step of a close order and the pre-submit hook's frame
    // (order_submission_state.h).
    struct CloseFreezeAdmission;
    struct PreSubmitHookFrame;
    struct SubmissionCall;

    // ---- AUTO orders (gateway_service_auto_orders.cpp, auto_order_state.h) ----------------
    // An AUTO order names no offset: the opposite position is closed as far as it may be and
    // the rest opened, each leg an ordinary sendOrder of its own. The book lives in memory
    // only; at a session reset or a trading-day change every unfinished parent is kept as a
    // RECOVERY_REQUIRED copy that blocks new AUTO orders on its instrument until the recovery
    // queries have explained its children (or, at the latest, until a later trading day).
    //
    // sendOrder's AUTO road: the outputs as sendOrder's; 0 when the executor accepted the order
    // (the open leg may still have been refused: its end shows in the parent), else a negative
    // gateway code. Lease across the call, like sendOrder.
    int sendAutoOrder(const gateway::types::NewOrderRequest& request, std::string* message,
                      std::string* clientOrderId, gateway::types::OrderSubmissionResult* result);
    // A copy of the parent: the live one, else the preserved one. False for an empty id.
    bool getAutoParent(const std::string& parentId, auto_open_close::ParentRecord* out) const;
    // The parent of a child client order id, or of a child's broker order reference.
    bool getAutoParentForChild(const std::string& clientOrderId,
                               auto_open_close::ParentRecord* out) const;
    // The client order ids of the parent's legs that still work with no cancel on its way
    // (their cancel failed, was lost or refused, or none was asked); empty for any other id.
    std::vector<std::string> autoLegsWithoutCancel(const std::string& parentId) const;
    // Reports of the legs of the parents kept over a reset, an answer's rows and live returns
    // alike, applied to those parents; true when one matched.
    bool reconcileVolatileAutoOrder(const gateway::types::OrderUpdateEvent& event);
    bool reconcileVolatileAutoTrade(const gateway::types::TradeUpdateEvent& event);
    // The account's recovery queries completed: forgets every preserved parent whose unknown
    // children were all seen again, and the recovery keys no kept parent needs.
    void clearVolatileAutoRecoveryForIdentity(const std::string& accountId,
                                              const std::string& siteId);

    // ---- Order entry: close-freeze migration barrier of the login account -----------------
    // Each reads the current account id; without one there is nothing to do.
    // LEGACY: begins; SWITCHING: refreshes the checks and completes when all eight hold;
    // READY and RECOVERY_REQUIRED are left alone.
    void advanceCloseFreezeMigration();
    bool beginCloseFreezeMigration(std::string* error = nullptr);
    // The eight checks from the gateway's state, stored in the gate; true when all hold.
    // *error: the first missing check, the gate's refusal, or a user text when not SWITCHING.
    bool refreshCloseFreezeMigrationChecks(std::string* error = nullptr);
    bool completeCloseFreezeMigration(const close_freeze::CloseFreezeMigrationChecks& checks,
                                      std::string* error = nullptr);
    // The account's status; while SWITCHING with freshly refreshed checks. Never begins or
    // completes a migration.
    close_freeze::CloseFreezeMigrationStatus closeFreezeMigrationStatus();

    // ---- Broker queries -------------------------------------------------------------------
    // Each operation sends one request to the trader front and says whether the broker API
    // took it; the rows arrive later through the raw callbacks, matched by the request id the
    // operation records before the request leaves. All of them pass one pacing gate: one
    // query at a time process-wide, starts at least 1.1 s apart, each under a session lease.
    // Callable from any thread, but never from inside a query closure or a request-id callback.
    //
    // Results: 0 accepted (the instrument queries may give the positive request id instead),
    // a code below, or any other negative value, the broker API's own return code.
    static constexpr int kQueryTraderNotReady = -1;  // also a refusal that carried no code
    static constexpr int kQueryAccountDetailRefused = -5;  // refused without a code
    static constexpr int kQueryFactChannelBusy = -11;  // the startup fact reconstruction owns it
    static constexpr int kQueryNoLease = -12;  // the session is ending, switching or replaced
    static constexpr int kQuerySkipped = -14;  // still-wanted said no at its turn; nothing sent
    static constexpr int kQueryBrokerCallThrew = -15;  // the broker API failed inside the call
    // Starts of two paced queries lie at least this far apart.
    static constexpr std::chrono::nanoseconds kQueryPacing{1100000000};

    // Called with the request id on the calling thread, inside the gate, before the send.
    using RequestIdCallback = std::function<void(std::uint64_t)>;
    // Asked once when the query's turn has come; false skips it. Empty means wanted.
    using StillWanted = std::function<bool()>;

    int queryOrders(const gateway::types::QueryOrdersRequest& request);
    int queryTrades(const gateway::types::QueryTradesRequest& request);
    int queryPositions(const gateway::types::QueryPositionsRequest& request);
    // positionQueryGeneration: 0 for a client's query, the combine generation for the
    // bootstrap's.
    int queryPositionDetails(std::uint64_t positionQueryGeneration,
                             RequestIdCallback onRequestId = nullptr,
                             StillWanted stillWanted = nullptr);
    int queryExecOrders(const gateway::types::QueryExecOrdersRequest& request,
                        RequestIdCallback onRequestId = nullptr, StillWanted stillWanted = nullptr);
    int queryAccount(const gateway::types::QueryAccountRequest& request,
                     RequestIdCallback onRequestId = nullptr, StillWanted stillWanted = nullptr);
    // The account query of one requester, whose rows answer that requester only.
    int queryAccountDetail(const std::string& requester);
    int queryInvestorInfo(RequestIdCallback onRequestId = nullptr,
                          StillWanted stillWanted = nullptr);
    int queryExchange(const std::string& exchangeId, RequestIdCallback onRequestId = nullptr,
                      StillWanted stillWanted = nullptr);
    int queryProduct(const std::string& productId, const std::string& exchangeId,
                     RequestIdCallback onRequestId = nullptr, StillWanted stillWanted = nullptr);
    int queryBrokerTradingParams(RequestIdCallback onRequestId = nullptr,
                                 StillWanted stillWanted = nullptr);
    // An empty id asks for every instrument (the catalog); accepted, it gives 0 when
    // onRequestId is set, else the positive request id. mainTraderOnly keeps the query on
    // the main trader session.
    int queryInstrument(const std::string& instrumentId, RequestIdCallback onRequestId = nullptr,
                        StillWanted stillWanted = nullptr, bool mainTraderOnly = false);
    // A client's instrument query, routed as above: every row of its answer reaches the client,
    // a full query's rows with query_phase "background" whatever the refresh state (the
    // gateway's own catalogue queries publish by the refresh rules).
    int queryInstrumentForClient(const std::string& instrumentId);

    // ---- Trades and commission -------------------------------------------------------------
    // A trade's close split and a trade parked for its commission (commission_state.h).
    struct CloseSplit;
    struct PendingCommissionBackfillTrade;
    // A non-SHFE close waiting for the next position snapshot (trade_returns_state.h).
    struct PendingCloseTrade;

    // Queues a commission lookup: -1 without a logged-in trader or for an empty id, else 0
    // (queued, already cached or already pending). Rates arrive as "CommissionRateInfo".
    int queryInstrumentCommissionRate(const std::string& instrumentId);
    // The client's query: like the above, but an instrument already cached gets its rate
    // pushed again (is_last set), so every accepted query is answered.
    int queryInstrumentCommissionRateForClient(const std::string& instrumentId);
    bool hasCommissionRate(const std::string& instrumentId) const;
    // Rows of the generic and the option commission-rate answers (trader callback thread).
    void handleCommissionRate(const ports::trading::CommissionRateUpdate& row);
    void handleOptionCommissionRate(const ports::trading::CommissionRateUpdate& row);
    // ---- Market-data subscriptions (not paced) --------------------------------------------
    // The list goes to the market-data session as given; on success the trimmed non-empty ids
    // join (or leave) the subscribed set. 0 accepted, -12 without a lease, -1 when market
    // data is not logged in, else the session's error code.
    int subscribeMarketData(const std::vector<std::string>& instrumentIds);
    int unsubscribeMarketData(const std::vector<std::string>& instrumentIds);

    // ---- Settlement statement, confirmation and password change ---------------------------
    // (gateway_service_settlement.cpp) All on the main trader session. The two queries pass
    // the pacing gate and return as the broker queries above (-1 without a logged-in trader);
    // the confirmation and the password change are not paced and hold a session lease across
    // their broker call.
    //
    // The confirmation query of the day; its rows arrive as "SettlementConfirm" events.
    int querySettlementInfoConfirm(RequestIdCallback onRequestId = nullptr,
                                   StillWanted stillWanted = nullptr);
    // The statement of the broker's current day, pushed chunk by chunk as "SettlementInfo".
    int querySettlementInfo();
    // publish: push each chunk; tradingDay "" asks for the broker's default day; the accepted
    // request id goes to *requestIdOut when given.
    int querySettlementInfoInternal(bool publish, const std::string& tradingDay, int* requestIdOut,
                                    RequestIdCallback onRequestId = nullptr,
                                    StillWanted stillWanted = nullptr);
    // A past statement (a day YYYYMMDD or a month YYYYMM) as one text, waited for at most
    // timeoutMs. One query at a time: a second caller waits for the first to finish. A session
    // release ends the wait. False with a user text in *error: "结算单查询参数无效",
    // "结算信息查询失败，请稍后重试", "结算信息查询超时，请稍后重试" or "未找到结算信息".
    bool querySettlementHistoryFromCTP(const std::string& value, std::string* content,
                                       std::string* error, int timeoutMs);
    bool querySettlementHistoryBlocking(const std::string& value, std::string* content,
                                        std::string* error, int timeoutMs);
    // 0 when sent with a request id; -12 without a lease; -1 not logged in; else the broker's
    // code (-1 when it gave none). While the bootstrap waits for the user, a refusal fails it.
    int confirmSettlement();
    // 0 sent (the answer arrives as a "PasswordUpdate" event); -12 switching; -1 refused, not
    // logged in or a text empty; else the broker's code. *error gets a user text on failure.
    // Accepted for the session's own login user, the new password also becomes the market-data
    // session's and the active configuration's; no password is ever logged.
    int changePassword(const std::string& userId, const std::string& oldPassword,
                       const std::string& newPassword, std::string* error = nullptr);
    // The client declines the statement while the bootstrap waits for it: the bootstrap fails
    // with "SETTLEMENT_CONFIRM_CANCELLED". False, changing nothing, at any other time.
    bool declineBootstrapSettlement();
    // ---- Bank-futures transfers and bank queries (bank_transfer_state.h) -----------------
    // One transfer or balance request at a time, sent on the main trader without pacing; its
    // answers arrive as "BankTransferResult" or "BankBalance" events echoing the req_id. The
    // account comes from the signed accounts the latest signed-account query returned.
    struct BankSlot;
    struct SignedBankAccountRecord;
    // A request without a final answer this long after it was sent is reported "unknown".
    static constexpr std::chrono::seconds kBankTransferDeadline{60};
    static constexpr int kBankInvalidRequest = -2;
    static constexpr int kBankNoSignedAccount = -3;
    static constexpr int kBankRequestPending = -4;
    static constexpr int kBankApiRefused = -5;
    // kind "deposit", "withdraw" or "balance". 0 sent; -2 invalid request, -12 no session
    // lease, -1 trader not logged in, -4 another bank request pending, -3 no matching signed
    // account, -5 the broker API refused. Passwords are passed on and never logged.
    int submitBankTransfer(const std::string& reqId, const std::string& kind,
                           const std::string& bankId, const std::string& bankAccount,
                           const std::string& currencyId, double amount,
                           const std::string& fundPassword, const std::string& bankPassword);
    // Paced bank queries whose rows answer reqId: 0 sent, -12 no lease, -1 trader not logged
    // in, else the broker's code. An empty currency leaves the serial query unfiltered.
    int queryContractBanks(const std::string& reqId);
    int querySignedBankAccounts(const std::string& reqId);
    int queryTransferSerials(const std::string& reqId, const std::string& currencyId);
    // True when the broker request id belongs to a bank query; its req_id goes to *reqId
    // (when given) and, with remove, the mapping is dropped.
    bool takeBankQueryReqId(std::uint64_t requestId, bool remove, std::string* reqId);
    // Queues an account query on the control thread; its answer is the ordinary account event.
    void refreshBankAccount();
    // Forgets the pending request, parked answers, bank queries and signed accounts.
    void clearBankTransferSession();

    // ---- Info-rate statistics and threshold rules ------------------------------------------
    // Counts of the current account's orders, cancels and trades for the trading day, and
    // threshold rules on them. Rules are loaded once by start() and changed only for the current
    // account; a set or remove writes the account's rows before it returns 0 (a failed write
    // undoes the change: -1). Accounts marked dirty otherwise are written by a flush (every
    // minute, at logout and stop). Operations return 0, or -1 with a user text in *error; none
    // blocks on the broker.
    //
    // Every account's counters, in key order; empty without an engine.
    std::map<InfoRateEngine::StatKey, InfoRateEngine::InstrumentStat> getAllStats() const;
    void resetStats();
    int setThresholdRule(const std::string& instrumentId, InfoRateEngine::IndicatorType indicator,
                         ThresholdOp op, double value, bool enabled,
                         std::string* error = nullptr);
    int removeThresholdRule(const std::string& instrumentId,
                            InfoRateEngine::IndicatorType indicator,
                            std::string* error = nullptr);
    // The current account's rules of the instrument, or all of them for an empty id; empty
    // while the trader is not ready or no account is bound.
    std::vector<ThresholdRule> listThresholdRules(const std::string& instrumentId) const;
    // 0 with the check of `additionalOrders` more orders; 0 with an empty, untriggered result
    // while the trader is not ready or no checker exists (an order is never blocked for that).
    int checkOrderThreshold(const std::string& instrumentId, std::int32_t additionalOrders,
                            ThresholdCheckResult* result, std::string* error = nullptr);
    // The account's rules are written at the next flush; an empty id does nothing.
    void markThresholdRulesDirty(const std::string& accountId);

    // ---- Event bus ------------------------------------------------------------------------
    // Queue an event stamped with the current generation; never blocks beyond the queue lock,
    // never drops. The payload must be the record of that kind (see the setters below).
    void pushEvent(Event::Type type, std::shared_ptr<void> payload);
    // The same with an explicit generation (bootstrap snapshots carry their own).
    void pushScopedEvent(Event::Type type, std::shared_ptr<void> payload, std::uint64_t generation);

    // One handler per kind, run on the dispatch thread while the handler lock is held: a
    // handler may push further events but must not call a setter. An empty function clears
    // the slot; events of a kind without a handler are dropped.
    void setConnectionStatusHandler(EventHandler<gateway::types::ConnectionStatus> handler);
    void setOrderUpdateHandler(EventHandler<gateway::types::OrderUpdateEvent> handler);
    void setExecOrderUpdateHandler(EventHandler<gateway::types::ExecOrderUpdateEvent> handler);
    void setTradeUpdateHandler(EventHandler<gateway::types::TradeUpdateEvent> handler);
    void setPositionHandler(EventHandler<gateway::types::PositionSnapshot> handler);
    void setPositionCombineHandler(EventHandler<gateway::types::PositionCombineSnapshot> handler);
    void setPositionDetailHandler(EventHandler<gateway::types::PositionDetailStatusEvent> handler);
    void setAccountHandler(EventHandler<gateway::types::AccountSnapshot> handler);
    void setAccountDetailHandler(EventHandler<gateway::types::AccountDetailEvent> handler);
    void setInvestorInfoHandler(EventHandler<gateway::types::InvestorInfoEvent> handler);
    void setMarketDataHandler(EventHandler<gateway::types::MarketDataEvent> handler);
    void setErrorHandler(EventHandler<gateway::types::ErrorEvent> handler);
    void setSettlementConfirmHandler(EventHandler<gateway::types::SettlementConfirmEvent> handler);
    void setSettlementInfoHandler(EventHandler<gateway::types::SettlementInfoEvent> handler);
    void setPasswordUpdateHandler(EventHandler<gateway::types::PasswordUpdateEvent> handler);
    void setExchangeInfoHandler(EventHandler<gateway::types::ExchangeInfoEvent> handler);
    void setProductInfoHandler(EventHandler<gateway::types::ProductInfoEvent> handler);
    void setInstrumentInfoHandler(EventHandler<gateway::types::InstrumentInfoEvent> handler);
    void setBrokerTradingParamsHandler(
        EventHandler<gateway::types::BrokerTradingParamsEvent> handler);
    void setCommissionRateInfoHandler(
        EventHandler<gateway::types::InstrumentCommissionRateEvent> handler);
    void setBootstrapSnapshotHandler(EventHandler<gateway::types::BootstrapSnapshot> handler);
    void setContractBankHandler(EventHandler<gateway::types::ContractBankEvent> handler);
    void setSignedBankAccountHandler(EventHandler<gateway::types::SignedBankAccountEvent> handler);
    void setTransferSerialHandler(EventHandler<gateway::types::TransferSerialEvent> handler);
    void setBankTransferResultHandler(
        EventHandler<gateway::types::BankTransferResultEvent> handler);
    void setBankBalanceHandler(EventHandler<gateway::types::BankBalanceEvent> handler);
    void setAutoParentUpdateHandler(EventHandler<gateway::types::AutoParentUpdateEvent> handler);

    // Direct slot, not an event: called by the gateway on its own thread, outside every
    // gateway lock, to publish the instrument catalog loaded from the metadata cache.
    void setPublishInstrumentCatalogHandler(PublishInstrumentCatalogHandler handler);

    // ---- Order returns and their client events ---------------------------------------------
    // The info-rate counters of the current account and that instrument; all zero while the
    // service has no info-rate engine.
    InfoRateEngine::InstrumentStat getInstrumentStat(const std::string& instrumentId) const;

    // ---- Connection status and gateway errors ---------------------------------------------
    // Builds a fresh status, queues it as event kind 0 and logs one INFO line.
    void emitConnectionStatusSnapshot();
    void fillConnectionStatus(gateway::types::ConnectionStatus& status) const;
    void populateConnectionStatusSite(gateway::types::ConnectionStatus& status) const;
    void populateConnectionStatusReconciliation(gateway::types::ConnectionStatus& status) const;
    // The identity every event payload begins with.
    void populateEventSessionIdentity(std::string& providerId, std::string& providerSessionId,
                                      std::string& accountId) const;
    // Queues an error event with the gateway's own code (-1001..-1006) and a context text.
    void pushGatewayError(int code, const std::string& message, const std::string& context);
    // Persistence becomes "FAILED" for the rest of the service's life.
    void markPersistenceFailure(const std::string& detail);
    // Fails the startup reconciliation of the current fact task; ignored for a task that is
    // no longer current or a request id that is not one of the reconciliation's queries.
    void failStartupReconciliation(const std::string& error, std::uint64_t sessionGeneration,
                                   std::uint64_t factTaskId, std::uint64_t requestId);
    // The generation is current, the session not ending, and taskId is the running fact task.
    bool startupFactTaskCurrent(std::uint64_t generation, std::uint64_t taskId) const;
    // When a pending or running instrument refresh expires; none otherwise.
    std::optional<std::chrono::steady_clock::time_point> instrumentRefreshDeadline() const;

    // ---- Query trader and post-bootstrap instrument refresh ---------------------------------
    // (gateway_service_query_trader.cpp, gateway_service_instrument_refresh.cpp; state in
    // query_trader_state.h) A second trader session of the logged-in site ("query-td", flow
    // suffix "_query", no topics) that only carries the full instrument query refreshing the
    // catalog and the metadata cache after a bootstrap published the catalog from the cache.
    // Its adapter is destroyed only on the control thread (or on the thread that stops the
    // service), never on one of its own callback threads: its callbacks hold no reference.
    static constexpr std::chrono::milliseconds kQueryTraderConnectTimeout{10000};
    static constexpr std::chrono::milliseconds kQueryTraderLoginTimeout{10000};
    static constexpr std::chrono::milliseconds kQueryTraderLogoutWait{3000};
    static constexpr std::chrono::milliseconds kInstrumentRefreshStartLimit{30000};
    static constexpr std::chrono::milliseconds kInstrumentRefreshRunLimit{180000};
    // True when a logged-in query trader is available (reused when one is ready). False with a
    // user text in *userError (when given): not logged in, credentials missing, no usable
    // cache (an existing query trader is released), or the query trader's connect or login
    // failed or timed out (released). Blocks for up to the connect and login timeouts.
    bool prepareQueryTraderForInstrumentCatalog(std::string* userError = nullptr);
    // Releases the query trader on the control thread (inline on it, or when it does not run)
    // and waits for that.
    void releaseQueryTrader();

  private:
    // One capture; RECONCILE_DEFERRED when the facts moved while it read them.
    void captureCloseFreezeAvailabilityOnce(const close_freeze::PositionKey& key,
                                            const std::string& tradingDay,
                                            close_freeze::PositionAvailability* out);
    struct QueryTraderPrepareSync;
    static std::shared_ptr<gateway_detail::QueryTraderState> makeQueryTraderState();
    void registerQueryTraderCallbacks(const TradingAdapter& adapter, std::uint64_t generation,
                                      std::shared_ptr<QueryTraderPrepareSync> sync);
    // The callback of the adapter at that address and generation may act: it is still the
    // query trader and the session is not ending.
    bool queryTraderCallbackCurrent(const void* adapter, std::uint64_t generation) const;
    bool waitForQueryTraderLoggedOut(const std::shared_ptr<ports::trading::ITradingApi>& api,
                                     std::chrono::milliseconds timeout);
    std::uint64_t currentQueryTraderGeneration() const;
    // Runs a release on the control thread and waits for it: inline on the control thread, or
    // on the caller when that thread does not run or is stopping.
    void runReleaseOnControlThread(const std::function<void()>& release);
    // Gives up a reference to a query trader on the control thread, so that a last reference
    // never destroys it elsewhere (inline on the control thread itself).
    void dropQueryTraderReference(TradingAdapter adapter);
    // Posts the release to the control thread; released at once when the post is refused,
    // unless the caller is one of the query trader's own callbacks (the site release then
    // drops it).
    void postQueryTraderRelease();
    // Steps of the full instrument query that may route it to the query trader: a result when
    // the query ends there, none when it goes on to the main trader.
    std::optional<int> routeFullInstrumentQuery(bool mainTraderOnly, bool forClient);
    int sendInstrumentQuery(const std::string& instrumentId, RequestIdCallback onRequestId,
                            StillWanted stillWanted, bool mainTraderOnly, bool forClient);
    int sendRefreshQueryOnQueryTrader(const std::shared_ptr<ports::trading::ITradingApi>& api);
    // The refresh state before a query-trader row is collected.
    std::string instrumentRefreshStatusNow() const;

    std::shared_ptr<gateway_detail::QueryTraderState> queryTraderState = makeQueryTraderState();
    // Lowered by tests; the process keeps the constants above.
    std::chrono::milliseconds queryTraderConnectTimeout{kQueryTraderConnectTimeout};
    std::chrono::milliseconds queryTraderLoginTimeout{kQueryTraderLoginTimeout};
    std::chrono::milliseconds queryTraderLogoutWait{kQueryTraderLogoutWait};
    std::chrono::milliseconds instrumentRefreshStartLimit{kInstrumentRefreshStartLimit};
    std::chrono::milliseconds instrumentRefreshRunLimit{kInstrumentRefreshRunLimit};

  public:

    // ---- Conditional orders (gateway_service_conditional_*.cpp) ---------------------------
    // Stop orders the gateway holds itself; one file per site, account and trading day under
    // the data root. The changing operations refuse with -7 "交易日正在切换，请稍后重试" while
    // the trading day switches or the file cannot be written; create and modify then pass the
    // submission gate (its code and user text); cancel, stop, delete and the two "all"
    // operations never reach the broker and skip it, so an order can always be disarmed.
    // Otherwise 0, or -1 with the persistence's or the engine's user text. Site and account of
    // a created order are the session's, whatever the draft says. Any thread; the order handler
    // sees every change before the operation returns. Outputs may be null.
    using ConditionalOrderHandler = std::function<void(const ConditionalOrderEngine::Order&)>;
    using ConditionalOrderSnapshotHandler =
        std::function<void(const std::vector<ConditionalOrderEngine::Order>&)>;
    int createConditionalOrder(const ConditionalOrderEngine::Draft& draft,
                               ConditionalOrderEngine::Order* out, std::string* error);
    int updateConditionalOrder(const std::string& conditionalOrderId,
                               const ConditionalOrderEngine::Draft& draft,
                               ConditionalOrderEngine::Order* out, std::string* error);
    int cancelConditionalOrder(const std::string& conditionalOrderId,
                               ConditionalOrderEngine::Order* out, std::string* error);
    int setConditionalOrderEnabled(const std::string& conditionalOrderId, bool enabled,
                                   ConditionalOrderEngine::Order* out, std::string* error);
    int deleteConditionalOrder(const std::string& conditionalOrderId, std::string* error);
    int deleteAllConditionalOrders(std::uint64_t* count, std::string* error);
    int cancelAllConditionalOrders(std::uint64_t* count,
                                   std::vector<ConditionalOrderEngine::Order>* changed,
                                   std::string* error);
    // The engine's orders; during a day switch those of the file it still holds; empty when no
    // file can be named yet (before a login). Never fails, passes no gate.
    std::vector<ConditionalOrderEngine::Order> queryConditionalOrders();
    // Direct slots, not events: called on the thread where the change or list happened, outside
    // every gateway lock but the conditional-order mutex of an operation. Either may be empty.
    void setConditionalOrderHandler(ConditionalOrderHandler handler);
    void setConditionalOrderSnapshotHandler(ConditionalOrderSnapshotHandler handler);
    // data root/conditional_orders/<site>/<account>_<day>.json, each part escaped.
    std::string conditionalOrderSnapshotPath(const std::string& siteId,
                                             const std::string& accountId,
                                             const std::string& tradingDay) const;
    // ---- end of conditional orders ----

  private:
    friend class GatewayServiceTestPeer;

    // Lifecycle pieces.
    void startControlThread();
    void stopControlThread();
    void controlThreadMain();
    void eventDispatchThread();
    void saveTimerThread();
    void runTimerTick(int tickIndex);

    // Event bus internals.
    void deliverEvent(const Event& event);
    // The last row of a barrier query was delivered: chains the next query or, after the
    // positions, checks the rebuilt facts and lowers the barrier.
    void markSubmissionRecoveryQueryComplete(int kind, std::uint64_t sessionGeneration,
                                             std::uint64_t requestId);
    // Sends one barrier query of that task as the fact dispatcher; its result (-1 for a
    // throw, -14 when the task is no longer current).
    int sendSubmissionRecoveryQuery(FactQueryKind kind, std::uint64_t generation,
                                    std::uint64_t task);
    // The two halves of beginSubmissionRecoveryQueries: the barrier (returns the new task, 0
    // when none starts, and its session generation) and the task's orders query.
    std::uint64_t raiseSubmissionRecoveryBarrier(const std::string& reason, bool force,
                                                 std::uint64_t* generation);
    void sendRecoveryOrdersQuery(std::uint64_t generation, std::uint64_t task);
    void finishVolatileFactReconstruction(std::uint64_t generation, std::uint64_t task,
                                          std::uint64_t requestId);
    void finishDurableSubmissionRecovery(std::uint64_t generation, std::uint64_t task);
    // The barrier's orders query is about to go out: what the registry holds now is what its
    // answer can vouch for.
    void noteRecoveryOrdersCoverage(std::uint64_t task);
    // A completed volatile barrier: the open submissions its orders query could see and did not
    // list, of an earlier broker session or with an unknown outcome, are not at the broker.
    void settleSubmissionsNotListed(std::uint64_t task);
    bool durableSubmissionRecoveryEnabled() const;
    PublishInstrumentCatalogHandler copyPublishInstrumentCatalogHandler() const;

    // Broker objects from the installed makers. makeProviderSession returns null, with
    // *error (when given) = kProviderSessionInitFailedText, when there is no maker, it throws
    // (logged at ERROR), or its session lacks the trading or the market-data adapter.
    // makeQueryTrader returns an empty adapter in the same cases.
    std::shared_ptr<ports::trading::ProviderSession> makeProviderSession(
        const CTPProviderConfig& ctp, const ports::trading::ConnectionConfig& connection,
        std::string* error) const;
    TradingAdapter makeQueryTrader(const CTPProviderConfig& ctp) const;

    // Session pieces.
    void releaseCurrentSiteSessionOnControlThread();
    void setSessionEnding(bool ending);
    std::uint64_t beginLoginGeneration();
    void releaseSessionOperationLease();
    // True once, when a release gave up and no lease is held now: the caller finishes it.
    bool takeBlockedSessionRelease();
    void invalidateInFlightFactEpoch(bool retryRecovery);

    // Position book pieces.
    std::string currentLoginAccountId() const;
    // Migration check pieces (gateway_service_migration.cpp).
    void fillSubmissionChecks(close_freeze::CloseFreezeMigrationChecks& checks);
    int countNonterminalOpenActivities(const std::string& site, const std::string& account,
                                       const std::string& day);
    close_freeze::OrderActivityBook& orderActivityBook();
    void seedPositionLotsFromSnapshot(PositionDetail& entry,
                                      const ports::trading::PositionUpdate& row,
                                      std::int32_t today, std::int32_t yesterday) const;
    void finishSnapshotRefreshLocked();
    void finishDetailRefreshLocked();
    // Live trades during a detail answer (gateway_service_position_book.cpp); book lock held.
    void keepTouchedLiveEntriesLocked();
    void endDetailRefreshTrackingLocked();
    void noteLiveVolumeChangeLocked(const std::string& bookKey);
    // Pushes, as not applied, the held-back events a new refresh start takes out.
    void releaseBufferedPositionSnapshots(std::uint64_t newGeneration);
    // The position book's part of clearRuntimeTradingState.
    void resetPositionBookForSession();
    // Hook of the close-split reconciliation (gateway_service_position_book.cpp).
    void reconcileCloseSplitsFromSnapshotBook(std::map<std::string, PositionDetail>& book);
    // The close-order position refresh riding on a position query
    // (gateway_service_close_order_refresh.cpp): a settlement returns the revision of the
    // follow-up it scheduled (0 when none); a reset keeps the revision counter.
    std::uint64_t settleCloseOrderPositionRefresh(std::uint64_t requestId, bool success);
    void resetCloseOrderPositionRefresh(bool keepPending);

    // Close splits and trade events.
    std::string makeTradeDedupKey(const ports::trading::TradeUpdate& trade) const;
    // `known`: the split the live book settled for this trade; a non-SHFE close takes its
    // lots as it says rather than yesterday's first.
    CloseSplit inferCloseSplitWithBook(const ports::trading::TradeUpdate& trade,
                                       std::map<std::string, PositionDetail>& book,
                                       bool bookInitialized, const std::string& context,
                                       bool withCloseProfit,
                                       const CloseSplit* known = nullptr) const;
    static std::string keptSplitKey(const ports::trading::TradeUpdate& trade,
                                    const std::string& dedupKey);
    // The kept splits of these trades (trade index to split).
    std::map<std::size_t, CloseSplit> keptCloseSplitsOf(
        const std::vector<ports::trading::TradeUpdate>& trades) const;
    void clearKeptCloseSplits();
    CloseSplit inferCloseSplitAndApplyPosition(const ports::trading::TradeUpdate& trade);
    // A trade of a day before the one the live book holds (delivered after the day change):
    // its split from the ended day's lots, recorded without changing the live book. Under
    // positionBookMutex.
    bool isTradeOfEndedDay(const ports::trading::TradeUpdate& trade) const;
    CloseSplit splitOfEndedDayTradeLocked(const ports::trading::TradeUpdate& trade,
                                          const std::string& dedupKey);
    static PositionDetail derivePositionSplitFromSnapshot(const ports::trading::PositionUpdate& row);
    // callerHoldsPositionBook: the calling thread holds positionBookMutex (the snapshot
    // reconciliation); the positions then stay -1 without touching the lock.
    std::shared_ptr<gateway::types::TradeUpdateEvent> makeTradeUpdateEvent(
        const ports::trading::TradeUpdate& trade, const CloseSplit& split, bool isLast,
        bool isQueryResponse, const std::string& eventSource, std::uint64_t queryGeneration,
        bool callerHoldsPositionBook = false);
    void emitTradeUpdate(const ports::trading::TradeUpdate& trade, const CloseSplit& split,
                         bool isLast, bool isQueryResponse, const std::string& eventSource,
                         std::uint64_t queryGeneration, bool callerHoldsPositionBook = false);
    void ensureTradeMarketDataSubscription(const std::string& instrumentId);
    // Subscribes the instrument for the gateway itself (kept over the client's unsubscribe and
    // sent again at each login); `driver` names why in the log ("Trade-driven", ...).
    void ensureOwnMarketDataSubscription(const std::string& instrumentId, const char* driver);
    // The broker refused the instrument's subscription (market-data callback thread).
    void noteMarketDataSubscriptionRefused(const std::string& instrumentId);
    // The ids of the list the gateway does not keep subscribed for itself.
    std::vector<std::string> withoutOwnMarketData(const std::vector<std::string>& instrumentIds);

    // Commission lookups, rates and backfill.
    int enqueueCommissionRateQuery(const std::string& instrumentId);
    void drainPendingCommissionRateQueries();
    std::string optionCommissionKeyForInstrumentLocked(const std::string& instrumentId) const;
    bool isCachedOptionInstrumentLocked(const std::string& instrumentId) const;
    bool cacheOptionCommissionRateByProductLocked(
        const gateway::types::InstrumentCommissionRateEvent& rate);
    void handleCommissionRateRow(const ports::trading::CommissionRateUpdate& row, bool option);
    void publishCommissionLookupRefused(const std::string& instrumentId,
                                        const std::string& context, int code,
                                        std::uint64_t requestId);
    bool resolveCommissionRateForTrade(const std::string& instrumentId,
                                       gateway::types::InstrumentCommissionRateEvent* rate,
                                       int* volumeMultiple) const;
    double calculateTradeCommissionWithRate(const gateway::types::TradeUpdateEvent& event,
                                            const gateway::types::InstrumentCommissionRateEvent& rate,
                                            int volumeMultiple) const;
    double calculateTradeCommission(const gateway::types::TradeUpdateEvent& event) const;
    void trackPendingCommissionBackfill(const ports::trading::TradeUpdate& trade,
                                        const CloseSplit& split);
    void flushPendingCommissionBackfills(const std::string& instrumentId);

    // Bank transfers (gateway_service_bank_transfer.cpp): the once-a-second deadline check
    // and the answer to the request in flight.
    void noteBankTransferDeadline();
    struct BankOutcome;
    BankOutcome applyBankAnswerLocked(BankSlot& slot, const ports::trading::BankBusinessUpdate& u,
                                      const std::string& direction);

    // Broker query pieces.
    // Full: the order query, the recovery's evidence, which a failed reconstruction keeps until
    // the next one starts. Books: trades and positions, which a failed login must still let the
    // client read. Narrow: exchanges and products.
    enum class FactChannelForm { None, Full, Books, Narrow };
    struct PacedQuery;     // one query operation's frame (gateway_service_queries.cpp)
    struct FactQueryMark;  // what a fact query recorded, to undo on refusal
    // The pacing gate: runs `query` under a session lease and the throttle, returning its
    // result, or -12 without a lease. `query` must not call the gate again.
    int sendThrottledCtpQuery(const char* name, const std::function<int()>& query);
    int runPacedQuery(const PacedQuery& query);
    // A lease for the current generation, or none needed at generation 0; false when refused.
    bool takeOperationLease(std::optional<SessionOperationLease>& lease);
    std::shared_ptr<ports::trading::ITradingApi> readyTrader(const char* operation) const;
    bool factChannelAdmits(FactChannelForm form) const;
    bool isFactDispatcherThread() const;
    void markFactQuery(FactQueryKind kind, std::uint64_t requestId, FactQueryMark& mark);
    void undoFactQuery(const FactQueryMark& mark);
    std::atomic<std::uint64_t>& factQueryIdSlot(FactQueryKind kind);
    void noteQueryHook(const char* hook, std::uint64_t id,
                       const std::vector<std::string>* instruments = nullptr);

    // Bookkeeping the query operations do at the moment each belongs to: trade-query
    // buffering (gateway_service_trade_returns.cpp) and the position cut-off
    // (gateway_service_position_cutoff.cpp); each tells the test probe (noteQueryHook).
    void beginBufferedQueryTrades(std::uint64_t requestId);
    void cancelBufferedQueryTrades(std::uint64_t requestId);
    int beginPositionStagingForQuery(bool callerIsFactDispatcher, bool* started);
    // Every position query arms the cut-off as it leaves (or moves an armed one to itself):
    // a fill between the broker's snapshot and its last row must not be wiped by the swap.
    void notePositionStagingRequestId(std::uint64_t requestId,
                                      const std::vector<std::string>& waitingKeys = {});
    void endPositionStagingForQuery();
    // A refused or unsent position query ends the cut-off only when it is its own.
    void endPositionStagingForQuery(std::uint64_t requestId);
    // The de-duplication keys of the query trades waiting for the next position refresh.
    std::vector<std::string> waitingQueryTradeKeys();
    void beginPositionMarketDataRefresh();
    void cancelPositionMarketDataRefresh();
    void attachCloseOrderPositionRefresh(std::uint64_t requestId);
    void prewarmCommissionRatesForSubscribedInstruments(const std::vector<std::string>& ids);
    void prewarmMarginRatesForSubscribedInstruments(const std::vector<std::string>& ids);

    // Site login (gateway_service_login.cpp).
    void runLoginTask(const SiteDefinition& site, const std::string& userId,
                      const std::string& password, bool startMd);
    void loginWorkerMain(std::uint64_t generation, SiteDefinition site, std::string userId,
                         std::string password, bool startMd);
    bool initializeCtpHandlersForSite(std::uint64_t generation, const SiteDefinition& site,
                                      const std::string& userId, const std::string& password,
                                      bool startMd, std::string& error);
    void joinLoginWorker();
    bool shouldCancelLoginWorker(std::uint64_t generation);
    void requestLoginWorkerCancel();
    void setInLoginCalls(bool inCalls);
    // The login worker's failure: gateway error, then the posted release.
    void failLogin(int code, const std::string& message);

    // Callback registration (gateway_service_callbacks.cpp).
    void registerTraderCallbacks(std::uint64_t generation,
                                 std::shared_ptr<ports::trading::ITradingApiCallbacks> callbacks);
    void registerMdCallbacks(std::uint64_t generation);
    void onMdConnection(bool connected, bool loggedIn);
    void onMdError(const ports::trading::ProviderError& error);
    // Market data coming back (gateway_service_md_recovery.cpp): the client's subscriptions
    // sent again at every market-data login, and a refused market-data login tried again.
    void resubscribeClientMarketData();
    void noteMarketDataLoginRefused(const ports::trading::ProviderError& error);
    void endSessionForMarketDataPassword();
    void retryMarketDataLoginIfDue();

    // Trader connection and reconnect recovery (gateway_service_reconnect.cpp).
    void onTraderConnectionReport(std::uint64_t generation, bool connected, bool loggedIn,
                                  bool settlementConfirmed);
    void handleTraderConnectionUpdate(bool connected, bool loggedIn, bool settlementConfirmed);
    // The login's user becomes the session's account, at the login report itself.
    void adoptLoginAccount();
    // A login's account, day, registry and bootstrap start.
    void bindLoggedInAccount(const std::string& newDay);
    // True once after a handled trader disconnect of the Active session.
    bool takeAwaitedRelogin();
    void invalidateReconnectBootstrap();
    void claimTdReconnectRecovery();
    void runTdReconnectRecoveryRetry(std::uint64_t epoch);
    void resetTdReconnectRecovery();
    void disableProviderAutoLogin();
    std::string cachedTradingDay() const;

    // Release and logout pieces. `stopText`: what the armed stops say the session ended for
    // (null: the lost connection's text).
    int logoutAs(std::string* error, const char* stopText);
    bool waitForTraderLoggedOut(std::chrono::milliseconds timeout);
    void clearRuntimeTradingState();

    // Targets of the broker's records, called by the registered callbacks under a session
    // lease on the vendor API thread.
    void handleOrderRtn(const ports::trading::OrderUpdate& update);
    // The order report's road; `fromBroker` false for an order the gateway ends itself, under
    // `clientOrderId` when given (the id the client knows it by, whatever the day's maps hold).
    void applyOrderReport(const ports::trading::OrderUpdate& update, bool fromBroker,
                          const std::string& clientOrderId = std::string(),
                          bool fillsUnknown = false);
    void handleTradeRtn(const ports::trading::TradeUpdate& update);
    void handlePositionRsp(const ports::trading::PositionUpdate& update);
    void handleAccountRsp(const ports::trading::AccountUpdate& update);
    void handleAccountDetail(const ports::trading::AccountDetailUpdate& update);
    void handleExecOrder(const ports::trading::ExecOrderUpdate& update);
    // At a complete exercise-order answer: the account's declarations of an earlier day that
    // the client was last shown standing get their last word.
    void endDeclarationsOfEndedDay(const std::string& account);
    void handleInstrumentStatus(const ports::trading::InstrumentStatusUpdate& update);
    void handlePositionDetailRsp(const ports::trading::PositionDetailUpdate& update);
    void handlePositionCombineRsp(const ports::trading::PositionCombineLegUpdate& update);
    void handleInvestorInfo(const ports::trading::InvestorUpdate& update);
    void handleError(const ports::trading::ErrorUpdate& update);
    void handleSettlementInfoConfirm(const ports::trading::SettlementConfirmUpdate& update);
    void handleSettlementInfo(const ports::trading::SettlementInfoUpdate& update);
    void handlePasswordUpdate(const ports::trading::PasswordUpdate& update);
    void handleExchangeInfo(const ports::trading::ExchangeUpdate& update);
    void handleProductInfo(const ports::trading::ProductUpdate& update);
    void handleInstrumentInfo(const ports::trading::InstrumentInfo& info, std::int32_t requestId,
                              bool fromQueryTrader);
    void handleBrokerTradingParams(const ports::trading::BrokerTradingParamsUpdate& update);
    void handleContractBank(const ports::trading::ContractBankUpdate& update);
    void handleSignedBankAccount(const ports::trading::SignedBankAccountUpdate& update);
    void handleBankBusiness(const ports::trading::BankBusinessUpdate& update);
    void handleTransferSerial(const ports::trading::TransferSerialUpdate& update);
    void handleMarginRate(const ports::trading::MarginRateUpdate& update);
    void handleOptionTradeCost(const ports::trading::OptionTradeCostUpdate& update);
    void handleMarketDataFromPorts(const ports::trading::MarketData& tick);

    // ---- Order and exercise-order returns (gateway_service_order_returns.cpp) ------------
    std::shared_ptr<gateway::types::OrderUpdateEvent> makeOrderUpdateEvent(
        const ports::trading::OrderUpdate& report, ports::trading::OrderStatus status) const;
    // The broker's verdict on a submission of the current registry (none: nothing to do).
    void recordOrderEvidence(const close_freeze::OrderActivityUpdate& activity, bool rejected);
    // An order query row of a submission still open: the broker has the order.
    void recordListedOrder(const close_freeze::OrderActivityUpdate& activity);
    // The guard of the key the order's reservation holds, else of the key a close order
    // closes; an empty guard for an open order or one without exchange or instrument.
    close_freeze::PositionKeyGuardRegistry::Guard lockOrderPositionKey(
        const close_freeze::OrderActivityUpdate& activity);
    void applyOrderToCloseFreezeBooks(gateway::types::OrderUpdateEvent& event,
                                      const close_freeze::OrderActivityUpdate& activity,
                                      ports::trading::OrderStatus status);
    void recordLockOrderProgress(const gateway::types::OrderUpdateEvent& event);
    // A submission a recovery settled as never at the broker ends as a refused insert
    // (gateway_service_not_at_broker.cpp); a cancel of it has nothing to send.
    void endOrderNotAtBroker(const close_freeze::SubmissionRecord& record);
    bool orderNotAtBroker(const std::string& clientOrderId) const;
    void resolvePreservedAutoChild(const std::string& clientOrderId);
    int cancelKeptAutoLegs(const gateway::types::CancelOrderRequest& request,
                           const std::vector<std::string>& legs, std::string* message);
    // The report's client message, unless it is the login's replay of what the client has.
    void publishOrderReport(const std::shared_ptr<gateway::types::OrderUpdateEvent>& event,
                            const ports::trading::OrderUpdate& report, bool fromBroker);
    // The same for a declaration's report; `loginAnswer`: a row of a complete exercise-order
    // answer, which may be the login's.
    void publishExecOrderReport(
        const std::shared_ptr<gateway::types::ExecOrderUpdateEvent>& event,
        const ports::trading::ExecOrderUpdate& report, bool loginAnswer);
    // At the end of the login's answer: the live returns kept meanwhile that it does not tell.
    void releaseKeptOrderReturns();
    void releaseKeptExecOrderReturns();
    // An AUTO child's order report moves its parent (gateway_service_auto_orders.cpp).
    void routeAutoOrderUpdate(const gateway::types::OrderUpdateEvent& event);
    // The report of a leg of a parent a login recovered moves that parent; false for any other.
    bool followRecoveredAutoLeg(const gateway::types::OrderUpdateEvent& event);
    // What an order return moves beyond the order books: the close-order position refresh
    // (gateway_service_close_order_refresh.cpp), the trading-day query marks
    // (gateway_service_trading_day.cpp), conditional orders and the info-rate counters.
    // The revision of the close-order position refresh it scheduled; 0 when none.
    std::uint64_t scheduleCloseOrderPositionRefresh(bool isRetry, bool bumpRevision);
    void markTradingDayQueryComplete(FactQueryKind kind);
    void feedConditionalOrderUpdate(const std::string& clientOrderId,
                                    ports::trading::OrderStatus status, std::int32_t traded,
                                    const std::string& orderSysId, const std::string& statusMsg,
                                    const std::string& exchangeId,
                                    ConditionalOrderEngine::ReturnKind kind);
    void countOrderForInfoRate(const std::string& instrumentId, const std::string& orderSysId,
                               bool canceled);
    // Each trade id once, for the current account (gateway_service_threshold_rules.cpp).
    void countTradeForInfoRate(const std::string& instrumentId, const std::string& tradeId);

    // ---- Trade, position, account and market-data returns --------------------------------
    // (gateway_service_trade_returns.cpp, _position_cutoff.cpp, _position_returns.cpp,
    // _market_data_returns.cpp; state in trade_returns_state.h, market_data_returns_state.h)
    //
    // Which armed position cut-off a release ends: any, the one of that position query, or
    // also one whose query has no request id yet.
    enum class CutoffRelease { Any, ForQuery, ForQueryOrUnassigned };
    // The one way a position cut-off ends: when it matches, disarm it and take its parked
    // trades out in one locked step, then replay them in arrival order through handleTradeRtn
    // with no lock held. A snapshot that never comes (refused query, discarded refresh, failed
    // query) must end here too, or the parked trades never get their full treatment.
    void disarmPositionCutoffAndReplay(CutoffRelease which, std::uint64_t requestId);
    // The applied last row of a snapshot: the cut-off ends whatever query armed it. The
    // snapshot holds the parked trades made before the broker computed it: those move no
    // volume and keep the split they got when parked; the later ones are applied. Where the
    // volumes cannot tell, none moves and the key's figure waits for its position details.
    // Returns how many were replayed.
    std::size_t drainPostCutoffTrades();
    // A login's live trades wait until its position snapshot is in (the book is built from
    // the broker's answers, not from the day's replay). From the login request on, until
    // releaseLoginHeldTrades after that snapshot; returns how many went out as live trades.
    void beginLoginTradeHold();
    bool holdTradeAtLogin(const ports::trading::TradeUpdate& trade);
    std::size_t releaseLoginHeldTrades();
    // The login's position query failed or went unanswered: what the login held goes out with
    // the split it can give and no position figure.
    std::size_t releaseLoginHeldTradesWithoutSnapshot();
    // Timer: an armed cut-off whose answer is overdue ends as if its query was refused.
    void expireOverduePositionCutoff();
    // A trade answer while the login holds trades and has no book: its events wait for the
    // position answer, whose start of day they are split from (true when kept back). The
    // snapshot's follow-ups, or the end of a position answer that never comes, publish it.
    bool deferLoginTradeAnswer(const std::vector<ports::trading::TradeUpdate>& sorted,
                               std::uint64_t requestId);
    void publishDeferredLoginTradeAnswer();
    // A published trade answer while the login holds trades: kept to tell the held ones apart.
    void noteLoginTradeAnswer(const std::vector<ports::trading::TradeUpdate>& trades,
                              const std::vector<CloseSplit>& splits,
                              const std::map<std::string, PositionDetail>& queryBook);
    // One live trade's full treatment. `presetSplit`: the split of a trade replayed across a
    // snapshot swap; it is recorded without moving the book's volumes. `positionAfter`: the
    // broker's position right after the trade as the replay worked it out (-1: not known),
    // carried by its event instead of the book's.
    void applyLiveTrade(const ports::trading::TradeUpdate& trade, const CloseSplit* presetSplit,
                        const gateway_detail::PositionTotals* positionAfter = nullptr);
    // Keys whose figure waits for their position details (their events carry -1).
    void markUncertainPositionKeys(const std::set<std::string>& bookKeys);
    void noteReplayedCloses(const std::vector<ports::trading::TradeUpdate>& trades);
    CloseSplit recordTradeSplitWithoutVolumes(const ports::trading::TradeUpdate& trade,
                                              const CloseSplit& split);
    // The split of a trade against a copy of the live book's entry; the book is not changed.
    CloseSplit inferCloseSplitOnBookCopy(const ports::trading::TradeUpdate& trade,
                                         const std::string& context) const;
    // True the first time this account's completed live trade is published.
    bool markLiveTradePublished(const std::string& dedupKey);
    // The last trade-query answer, attributed to order activities after a position refresh.
    void applyPendingQueryTradesAfterPositionRefresh();
    // Live trade pieces: park at the cut-off (true when parked), the activity attribution and
    // the close-freeze books under the position-key guard.
    bool parkTradeAtPositionCutoff(const ports::trading::TradeUpdate& trade,
                                   const std::string& dedupKey);
    void handleQueryTradeRow(const ports::trading::TradeUpdate& row);
    // The second half of emitTradeUpdate for an event already built.
    void publishTradeUpdateEvent(std::shared_ptr<gateway::types::TradeUpdateEvent> event);
    // Publishes one account-detail row to its requester (also a failed query's error row).
    void publishAccountDetail(const std::string& requester,
                              const ports::trading::AccountDetailUpdate& row);
    void clearAccountDetailQueries();
    // Position returns: the chain of a completed snapshot and the flush of its held events.
    void runPositionSnapshotFollowUps(std::uint64_t requestId);
    void flushBufferedPositionSnapshots(std::uint64_t requestId);
    // Market data: the tick's exchange ("" when unknown) and the position-driven subscriptions.
    std::string cachedExchangeIdForMarketData(const std::string& instrumentId);
    void collectPositionMarketDataCandidate(const ports::trading::PositionUpdate& row);
    void finalizePositionMarketDataRefresh();
    bool positionMarketDataReady() const;
    // ---- Query trades (gateway_service_query_trades.cpp) ----
    // The last row of a trade query: the answer in exchange order, replayed on a book of the
    // start-of-day position for its close splits, and the live book's commission pools rebuilt.
    void processBufferedQueryTrades(std::uint64_t requestId);
    std::map<std::string, PositionDetail> buildQueryPositionBook(
        const std::vector<ports::trading::TradeUpdate>& trades);
    // A sorted, non-empty answer: its events, its splits and the live book's pools.
    void publishQueryTradeAnswer(const std::vector<ports::trading::TradeUpdate>& sorted,
                                 std::uint64_t requestId);
    // ---- Close-split reconciliation (gateway_service_close_split_reconcile.cpp) ----
    // Non-SHFE closes are kept until the next position snapshot, which corrects their split
    // when the book disagrees with it (trade_returns_state.h).
    bool shouldTrackCloseSplitForPositionReconcile(const ports::trading::TradeUpdate& trade);
    void trackCloseSplitForPositionReconcile(const ports::trading::TradeUpdate& trade);
    // An AUTO child's trade moves its parent once; stableTradeId is the id the trade returns
    // gave the close reservation ledger (trading day, exchange, trade id), so the AUTO road
    // and the ordinary road count one trade once (gateway_service_auto_orders.cpp).
    bool routeAutoTradeUpdate(const gateway::types::TradeUpdateEvent& event,
                              const std::string& stableTradeId);
    // What a position answer's last row moves: conditional-order recovery waiting on that
    // query (gateway_service_conditional_recovery.cpp) and the close-order refresh's revision.
    // The last row of the position query requestId was applied to the book.
    void completeConditionalOrderRecovery(std::uint64_t requestId);
    std::uint64_t closeOrderPositionRefreshRevision(std::uint64_t requestId) const;

    // The session steps a login and a release run, each in the file of the book it touches
    // (metadata cache, bootstrap, margin, subscriptions, rules, registries, conditional orders).
    void loadInstrumentMetadataCacheForSite(const SiteDefinition& site);
    void clearBootstrapSessionLocals();
    void clearDeferredPositionCombine();
    void beginSessionBootstrap();
    void retryMarginPrewarmForKnownSubscriptions();
    void flushPendingPositionMarketDataSubscriptions();
    // A position answer whose refresh was cancelled or overtaken collects nothing: the
    // instruments the broker refused still go again with it.
    void resendRefusedPositionMarketData();
    void clearPositionMarketDataSubscriptionSets();
    void bindThresholdAccount(const std::string& accountId);
    void bindInfoRateAccount(const std::string& accountId, const std::string& tradingDay);
    // The login's account is bound to the rules and counters (bindThresholdAccount, the
    // login's last binding); cleared by the release.
    bool isLoginAccountBound() const;
    // At every trader login: the registry pair of the scope; another scope than the one kept
    // starts empty (registries, identity maps, exercise-order records).
    void openSubmissionRegistryForSession(const std::string& accountId,
                                          const std::string& tradingDay);
    void prepareConditionalOrdersForLogin(const std::string& accountId,
                                          const std::string& tradingDay);
    void applyConditionalOrderSettings(const GatewayConfig& effective);
    void beginConditionalOrderRecoveryIfReady();
    void suspendConditionalOrderTriggering(const std::string& reason);
    void releaseQueryTraderOnControlThread();
    // The resets of clearRuntimeTradingState, in its order; the AUTO parents are kept first
    // (also at a trading-day change).
    void preserveVolatileAutoRecoveryBeforeReset();
    void resetInfoRateAccount();
    void resetSessionRegistries();
    void keepSessionRegistriesForDay();
    void resetConditionalOrdersForSession();
    void clearOrderRouteMaps();
    void forgetSessionOrderReferences();
    void clearExecOrderRecords();
    // The exercise orders of another site, account or trading day than `scope` go; those of
    // `scope` stay.
    void clearExecOrderRecordsFor(const std::string& scope);
    // A login's site and account take the live day books (registries, identity maps, exercise
    // orders, kept close splits): another account's are parked for its next login, and this
    // account's parked ones of `tradingDay` come back (gateway_service_account_scopes.cpp).
    void enterAccountDayScope(const std::string& siteId, const std::string& accountId,
                              const std::string& tradingDay);
    // An execution trade (trade type "OPTIONS_EXECUTION") belongs to a declaration, not an
    // order: the declaration's client id when it is known.
    static bool isExecutionTrade(const ports::trading::TradeUpdate& trade);
    std::optional<std::string> executionDeclarationId(
        const ports::trading::TradeUpdate& trade) const;
    void checkExecOrdersAfterFullAnswer();
    void noteExecOrderReported(const std::string& clientExecOrderId);
    void settleExecOrdersNotAtBroker();
    void clearSubscriptionsForSession();
    void clearTradeQueryBuffers();
    void resetCloseFreezeBooks();
    void clearInstrumentReferenceData();
    void clearInstrumentCollection();
    void resetMarginState();

    // ---- Session bootstrap, its settlement steps, commit and instrument cache ----------------
    // (gateway_service_bootstrap.cpp, gateway_service_bootstrap_settlement.cpp,
    // gateway_service_instrument_cache.cpp) A step is addressed by (step, generation, epoch);
    // every operation reads the context under bootstrapMutex and acts after leaving it.
    using BootstrapSnapshotPtr = std::shared_ptr<gateway::types::BootstrapSnapshot>;
    BootstrapSnapshotPtr buildBootstrapSnapshotLocked(const char* reason);
    void emitBootstrapSnapshot(const char* reason);
    void publishBootstrapSnapshot(BootstrapSnapshotPtr snapshot);
    BootstrapSnapshotPtr noteBootstrapFactReady(std::uint64_t generation);
    void continueSessionBootstrapAfterFact(std::uint64_t generation);
    void markConditionalRecoveryPositionSnapshotReady(std::uint64_t generation,
                                                      std::uint64_t snapshotId);
    bool noteBootstrapQueryPrepared(const std::string& step, std::uint64_t generation,
                                    std::uint64_t epoch, std::uint64_t requestId);
    bool bootstrapDispatchCurrent(const std::string& step, std::uint64_t generation,
                                  std::uint64_t epoch) const;
    bool bootstrapDispatchCurrentLocked(const std::string& step, std::uint64_t generation,
                                        std::uint64_t epoch) const;
    void dispatchBootstrapQuery(const std::string& step, std::uint64_t generation,
                                std::uint64_t epoch);
    void dispatchBootstrapPositionCombine(std::uint64_t generation, std::uint64_t epoch);
    // The generation of the position query whose combination query waits for the bootstrap;
    // 0 when none.
    std::uint64_t combineQueryGenerationForBootstrap() const;
    // The last row of the answer to requestId for step was handled (return handlers).
    void onBootstrapQueryLast(const std::string& step, std::uint64_t requestId);
    void continueBootstrapAfterPositionCombine(std::uint64_t requestId);
    void dispatchBootstrapPrepare(std::uint64_t generation, std::uint64_t epoch);
    // A broker request named requestName (the error's context) was answered with an error.
    void failBootstrapQueryOnError(const std::string& requestName, std::uint64_t requestId);
    void clearBootstrapContext();
    void onBootstrapSettlementQueryLast(const ports::trading::SettlementConfirmUpdate& update);
    void onBootstrapSettlementUserConfirmed(std::uint64_t requestId);
    void scheduleSessionBootstrapCommit(std::uint64_t generation, std::uint64_t epoch);
    void commitSessionBootstrap(std::uint64_t generation, std::uint64_t epoch);
    // Cached items into the instrument reference tables.
    void applyInstrumentMetadataCache(const std::vector<instrument_metadata_cache::Item>& items);
    // Posts the write to the control thread; done (may be empty) gets whether it was written.
    void saveInstrumentMetadataCacheForCurrentSite(std::vector<instrument_metadata_cache::Item> items,
                                                   std::function<void(bool)> done);
    gateway::types::CatalogPublishStatus publishLoadedInstrumentCatalog(std::uint64_t generation);
    // Settlement bookkeeping of a released session: statements in flight are forgotten and a
    // history waiter is let go.
    void clearSettlementSessionQueries();
    // A password change without verdict: answered once as unknown at a session reset, or by
    // the timer once kPasswordVerdictTimeout has passed.
    void answerPasswordChangeVerdictUnknown();
    void expireUnansweredPasswordChange();
    // A failed confirmation query with that id is no longer waited for (broker error handler).
    void clearPendingSettlementConfirmQuery(std::uint64_t requestId);

    // Workers, threshold rule storage, instrument refresh deadline, reconnect retry and the
    // bootstrap's failure, each in its own file (option trade cost, threshold rules,
    // instrument refresh, reconnect, bootstrap).
    void startOptionTradeCostWorker();
    void stopOptionTradeCostWorker();
    void dbLoadThresholdRules();
    void flushDirtyThresholdRules();
    int commitThresholdRuleChange(const std::string& account, const std::function<void()>& apply,
                                  const std::function<void()>& undo, std::string* error);
    void expireInstrumentRefreshIfNeeded();
    void scheduleTdReconnectRecoveryRetry();
    void failBootstrap(const std::string& code, std::uint64_t generation, std::uint64_t epoch);
    // Timer: a query step without its answer for this long fails with the step's code.
    static constexpr std::chrono::seconds kBootstrapStepDeadline{15};
    void expireOverdueBootstrapStep();

    // Order submission pieces (gateway_service_order_submission.cpp, _close_freeze_admission.cpp,
    // _pre_submit_hook.cpp, _order_cancel.cpp).
    int finishSubmission(SubmissionCall& call, int value, bool shadowFinish);
    // The code's table text unless `text` is given.
    int refuseSubmission(SubmissionCall& call, const std::string& code, int value,
                         const std::string& text = std::string(), bool shadowFinish = false);
    // The instrument's exchange ("" when unknown) and whether it is a combination.
    void readInstrumentFacts(const std::string& instrumentId, std::string* exchangeId,
                             bool* combination) const;
    // Refuses (the finished value) or lets the order go on (none).
    std::optional<int> admitCloseOrder(SubmissionCall& call);
    // Capture and reservation under the key's guard; `warn` notes a shadow decision.
    void reserveCloseVolume(SubmissionCall& call, const std::function<void(const char*)>& warn);
    // This call's own reservation, under its key's guard; a reservation this call did not
    // make is left to the call that did.
    void releaseOwnedReservation(const CloseFreezeAdmission& admission, const char* reason);
    void markOwnedReservationUnknown(const CloseFreezeAdmission& admission, const char* reason);
    int sendOrderToBroker(SubmissionCall& call, ports::trading::ITradingApi& api,
                          std::optional<SessionOperationLease>& lease, PreSubmitHookFrame& frame);
    // The value of a call that reached the broker API (or was replayed), from the registry's
    // record and the adapter's answer; *brokerSettled when the broker's own evidence, already
    // on the record, decided it.
    int mapSubmissionOutcome(SubmissionCall& call, PreSubmitHookFrame& frame,
                             const ports::trading::RequestResult& sent, bool* brokerSettled);
    int mapReplayedSubmission(gateway::types::OrderSubmissionResult& result,
                              const PreSubmitHookFrame& frame);
    void startRuntimeSubmissionRecovery();
    ports::trading::OrderSubmitHookResult runPreSubmitHook(PreSubmitHookFrame& frame,
                                                           const std::string& orderRef);
    // Cancels and withdrawals the broker API took, kept until the broker's word on their
    // order; one a later login's answer shows never reached the broker is told to the client
    // (gateway_service_unanswered_cancels.cpp). The epoch counts the trader's logins.
    std::uint64_t traderLoginEpoch() const;
    // Noted before the broker call; the ticket forgets one whose call failed.
    std::uint64_t noteCancelSent(const ports::trading::CancelOrderRequest& cancel,
                                 const std::string& clientOrderId);
    std::uint64_t noteWithdrawalSent(const ports::trading::CancelExecOrderRequest& cancel,
                                     const std::string& clientExecOrderId);
    void judgeUnansweredCancel(const gateway::types::OrderUpdateEvent& event,
                               const ports::trading::OrderUpdate& report);
    void judgeUnansweredWithdrawal(const gateway::types::ExecOrderUpdateEvent& event,
                                   const ports::trading::ExecOrderUpdate& report);
    void settleCancelOnError(const ports::trading::ErrorUpdate& update);
    // A cancel (withdrawal) of the order this gateway sent still waits for the broker's word.
    bool cancelAwaitsAnswer(const gateway::types::OrderUpdateEvent& event) const;
    bool withdrawalAwaitsAnswer(const gateway::types::ExecOrderUpdateEvent& event) const;
    // A cancel intent's settlement; a failed one puts the account into recovery.
    void settleCancelIntent(close_freeze::IntentRegistry& intents, const std::string& intentId,
                            const char* state, bool accepted);
    // The broker route of a cancel: the system id with its exchange, or the reference with the
    // front and session that sent it. False when the request names no order with a route.
    bool cancelRouteFor(const gateway::types::CancelOrderRequest& request,
                        ports::trading::CancelOrderRequest* cancel) const;

    // Threshold rule persistence and the info-rate engine (gateway_service_threshold_rules.cpp).
    bool createInfoRateEngine();
    bool dbSaveThresholdRulesForAccount(const std::string& accountId);
    void cleanupThresholdMetadataIfUnused(const std::string& accountId);
    std::shared_ptr<InfoRateEngine> infoRateEngine() const;
    std::shared_ptr<InfoRateThresholdChecker> thresholdChecker() const;
    // The current account under accountMutex.
    std::string currentThresholdAccount() const;

    // Trading-day switch (gateway_service_trading_day.cpp): the minute check on the timer
    // thread, the switch's start, the re-queries' answer counting and the completion.
    void checkAndUpdateTradingDay();
    // Every tick: starts a switch as soon as the broker's day moved (none already running).
    void detectTradingDayChange();
    // The broker's day; "" while the trader is away (the API then answers its last known day).
    std::string brokerTradingDay() const;
    // Ends a switch the broker's day shows was not needed (the known day is the broker's).
    bool endUnneededTradingDaySwitch(const std::string& day);
    void beginTradingDaySwitch(const std::string& previousDay, const std::string& newDay);
    void onTradingDayChanged(const std::string& previousDay, const std::string& newDay);
    // Answer bits of the switch's re-queries (FactQueryKind, and the settlement bit).
    void markTradingDayAnswer(int bit);
    // The last row of an order query: during a switch, first ends the old day's working
    // orders that it does not list.
    void onTradingDayOrderAnswer(std::uint64_t requestId);
    void endOrdersOfEndedDay(std::uint64_t answerRequestId, const std::string& onlyKey = {});
    // A live return of an earlier day's order that came after that day's switch: no answer of
    // this day lists it, so it ends here.
    void endLateOrderOfEndedDay(const gateway::types::OrderUpdateEvent& event);
    // Whether the gateway already ended the return's order with its day.
    bool endedWithItsDay(const gateway::types::OrderUpdateEvent& event) const;
    // An order accepted with no return heard yet counts as working (the sending thread, before
    // it leaves); a send the client was not told was accepted takes it back.
    void noteUnansweredOrder(const PreSubmitHookFrame& frame);
    void forgetUnansweredOrder(const PreSubmitHookFrame& frame);
    void forgetRefusedUnansweredOrder(const std::string& clientOrderId);
    // A late return that ends an order whose day's ending claimed no outcome: its real end,
    // sent once.
    bool isLateRealEnd(const gateway::types::OrderUpdateEvent& event);
    // A login (or the API's own re-login) is under way: its order answer ends the earlier
    // days' working orders it does not list.
    void awaitLoginOrderAnswer();
    // The order the client was last shown, kept while it works (trader callback thread).
    void noteWorkingOrder(const gateway::types::OrderUpdateEvent& event,
                          const ports::trading::OrderUpdate& report);
    // The switch's settlement-confirmation answer, and its error answer.
    void onTradingDaySettlementAnswer(const ports::trading::SettlementConfirmUpdate& update);
    void abandonTradingDaySettlementQuery(std::uint64_t requestId);
    // A released session leaves no switch behind.
    void resetTradingDaySwitch();
    void releaseTradingDaySwitchAfterFailedReconciliation();
    void finalizeTradingDayTransition();
    void failBootstrapForTradingDayChange();
    void resetDayBoundBooks();
    void retryConditionalOrderMigration(const std::string& tradingDay);
    // Conditional-order steps of the switch (gateway_service_conditional_persistence.cpp):
    // the start notes the day to carry from, blocks changes and stops the armed orders; the
    // completion carries the pending orders into the new day's file, points the engine at it,
    // unblocks and publishes the list. Each is false with the user text on failure, and the
    // changes stay blocked.
    bool pauseConditionalOrdersForTradingDay(const std::string& previousDay, std::string* error);
    bool carryConditionalOrdersIntoTradingDay(const std::string& siteId,
                                              const std::string& accountId,
                                              const std::string& tradingDay, std::string* error);
    // The caller holds the conditional-order mutex.
    bool migrateConditionalOrdersToTradingDay(const std::string& siteId,
                                              const std::string& accountId,
                                              const std::string& fromDay, const std::string& toDay,
                                              std::string* error);
    void publishConditionalOrderSnapshot();
    bool prepareConditionalOrderPersistenceForTradingDay(const std::string& siteId,
                                                         const std::string& accountId,
                                                         const std::string& tradingDay,
                                                         std::string* error);
    void cleanupStaleConditionalOrderPersistence(const std::string& siteId,
                                                 const std::string& accountId,
                                                 const std::string& tradingDay);
    // A stop whose real order ended with its trading day unheard (fills after its last report
    // unknown): its last word, EXPIRED with that order's fill, into its day's file when that
    // file is still there.
    void endStopOfEndedDay(const std::string& clientOrderId, const std::string& exchangeId,
                           const std::string& orderSysId, const std::string& tradingDay,
                           int tradedVolume);
    // The trades of the day waiting for their close split (trade returns).
    void clearPendingCloseTrades();

    // ---- Configuration ----
    const GatewayConfig startupConfig;
    GatewayConfig activeConfig;  // connection fields change under siteMutex

    // ---- Broker makers (makerMutex guards only the two functions; they run outside it) ----
    mutable std::mutex makerMutex;
    ProviderSessionMaker providerSessionMaker;
    TradingAdapterMaker queryTraderMaker;

    // ---- Broker ports (apiMutex guards only the two pointers; no port call under it) ----
    mutable std::mutex apiMutex;
    std::shared_ptr<ports::trading::ITradingApi> tradingApiPtr;
    std::shared_ptr<ports::trading::IMarketDataApi> marketDataApiPtr;

    // ---- Site session identity (siteMutex, then accountMutex when nested) ----
    mutable std::mutex siteMutex;
    std::string siteId;
    std::string siteName;
    std::string providerId;
    std::string providerSessionId;
    SiteSessionState siteSessionState = SiteSessionState::Idle;
    mutable std::mutex accountMutex;
    std::string accountId;
    std::string loginUserId;

    // ---- Generations and leases ----
    std::atomic<std::uint64_t> sessionGeneration{0};
    std::atomic<bool> sessionEnding{false};
    std::atomic<std::int32_t> inFlightOperations{0};
    // A release gave up waiting for the leases and left the session ending; the return of the
    // last lease posts it again. Written under leaseMutex.
    bool sessionReleaseBlocked = false;
    mutable std::mutex leaseMutex;
    std::condition_variable leaseCondition;
    std::chrono::milliseconds sessionQuiesceTimeout{kSessionQuiesceTimeout};

    // ---- Control thread ----
    std::thread controlThread;
    std::atomic<std::thread::id> controlThreadId{};
    mutable std::mutex controlMutex;
    std::condition_variable controlCondition;
    std::deque<std::function<void()>> controlQueue;
    bool controlStopping = false;
    bool controlRunning = false;

    // ---- Lifecycle ----
    std::mutex lifecycleMutex;  // serialises start() and stop()
    std::atomic<bool> serviceRunning{false};
    std::atomic<bool> dispatchStopFlag{false};
    std::atomic<bool> timerStopFlag{false};
    std::thread dispatchThread;
    std::thread timerThread;
    std::mutex timerMutex;
    std::condition_variable timerCondition;

    // ---- Event bus ----
    std::deque<Event> eventQueue;
    std::mutex eventMutex;
    std::condition_variable eventCondition;
    mutable std::mutex handlerMutex;  // held while a handler runs
    EventHandler<gateway::types::ConnectionStatus> connectionStatusHandler;
    EventHandler<gateway::types::OrderUpdateEvent> orderUpdateHandler;
    EventHandler<gateway::types::ExecOrderUpdateEvent> execOrderUpdateHandler;
    EventHandler<gateway::types::TradeUpdateEvent> tradeUpdateHandler;
    EventHandler<gateway::types::PositionSnapshot> positionHandler;
    EventHandler<gateway::types::PositionCombineSnapshot> positionCombineHandler;
    EventHandler<gateway::types::PositionDetailStatusEvent> positionDetailHandler;
    EventHandler<gateway::types::AccountSnapshot> accountHandler;
    EventHandler<gateway::types::AccountDetailEvent> accountDetailHandler;
    EventHandler<gateway::types::InvestorInfoEvent> investorInfoHandler;
    EventHandler<gateway::types::MarketDataEvent> marketDataHandler;
    EventHandler<gateway::types::ErrorEvent> errorHandler;
    EventHandler<gateway::types::SettlementConfirmEvent> settlementConfirmHandler;
    EventHandler<gateway::types::SettlementInfoEvent> settlementInfoHandler;
    EventHandler<gateway::types::PasswordUpdateEvent> passwordUpdateHandler;
    EventHandler<gateway::types::ExchangeInfoEvent> exchangeInfoHandler;
    EventHandler<gateway::types::ProductInfoEvent> productInfoHandler;
    EventHandler<gateway::types::InstrumentInfoEvent> instrumentInfoHandler;
    EventHandler<gateway::types::BrokerTradingParamsEvent> brokerTradingParamsHandler;
    EventHandler<gateway::types::InstrumentCommissionRateEvent> commissionRateInfoHandler;
    EventHandler<gateway::types::BootstrapSnapshot> bootstrapSnapshotHandler;
    EventHandler<gateway::types::ContractBankEvent> contractBankHandler;
    EventHandler<gateway::types::SignedBankAccountEvent> signedBankAccountHandler;
    EventHandler<gateway::types::TransferSerialEvent> transferSerialHandler;
    EventHandler<gateway::types::BankTransferResultEvent> bankTransferResultHandler;
    EventHandler<gateway::types::BankBalanceEvent> bankBalanceHandler;
    EventHandler<gateway::types::AutoParentUpdateEvent> autoParentUpdateHandler;
    // The direct slots have their own lock, so calling one never waits behind event delivery.
    mutable std::mutex directHandlerMutex;
    PublishInstrumentCatalogHandler publishInstrumentCatalogHandler;

    // ---- Persistence and startup reconciliation (strings under persistenceMutex) ----
    mutable std::mutex persistenceMutex;
    std::string persistenceReadiness = "READY";
    std::string persistenceError;
    std::string startupReconciliationReason;
    std::string startupReconciliationError;
    std::atomic<std::uint64_t> startupReconciliationRevision{0};
    std::atomic<std::uint64_t> startupReconciliationSessionGeneration{0};
    std::atomic<std::uint64_t> startupOrdersQueryId{0};
    std::atomic<std::uint64_t> startupTradesQueryId{0};
    std::atomic<std::uint64_t> startupPositionsQueryId{0};
    std::atomic<bool> startupReconciliationPending{false};
    std::atomic<bool> startupReconciliationFailed{false};
    std::atomic<bool> factsReady{false};
    std::atomic<std::uint64_t> factEpoch{0};
    std::atomic<std::uint64_t> factTaskEpoch{0};
    std::atomic<int> factSequenceState{static_cast<int>(FactSequenceState::Idle)};

    // ---- Session bootstrap context (bootstrapMutex; atomics readable without it) ----
    mutable std::mutex bootstrapMutex;
    std::atomic<bool> bootstrapRunning{false};
    std::uint64_t bootstrapSessionGeneration = 0;
    std::uint64_t bootstrapEpoch = 0;
    std::atomic<std::uint64_t> bootstrapRevision{0};
    int bootstrapPhase = static_cast<int>(BootstrapPhase::Idle);
    std::string bootstrapStatus = "IDLE";
    std::string bootstrapStep;
    std::string bootstrapError;
    std::uint64_t bootstrapPreparedRequestId = 0;
    // The query step the timer last found running, and since when: its answer is overdue
    // kBootstrapStepDeadline on.
    std::string bootstrapWatchedStep;
    std::uint64_t bootstrapWatchedEpoch = 0;
    std::chrono::steady_clock::time_point bootstrapWatchedSince;
    bool queryTraderPrepared = false;
    std::string instrumentRefreshStatus = "NOT_REQUIRED";
    std::string instrumentRefreshError;
    std::optional<std::chrono::steady_clock::time_point> instrumentRefreshDeadlineAt;
    // How often the control thread has checked a passed refresh deadline (once per deadline).
    std::atomic<std::uint64_t> instrumentRefreshExpiryChecks{0};

    // ---- Conditional-order recovery marks (conditionalRecoveryMutex; taken together with
    // bootstrapMutex only by clearBootstrapContext's dual lock) ----
    mutable std::mutex conditionalRecoveryMutex;
    bool conditionalRecoveryPending[2] = {false, false};
    bool conditionalRecoverySnapshotReady = false;
    std::uint64_t conditionalRecoverySnapshotGeneration = 0;
    std::uint64_t conditionalRecoverySnapshotId = 0;
    // Creation time (ms since the epoch) every instrument cache save of this site session
    // writes; 0 until a file is loaded or first saved (siteMutex).
    std::int64_t instrumentCacheCreatedAt = 0;

    // ---- Trading day ----
    std::atomic<bool> tradingDaySwitchInProgress{false};

    // ---- Local position book, close-freeze rows, shadow comparisons (own header) ----
    std::unique_ptr<gateway_detail::PositionBookState> positionBook;

    // ---- Concern state, each in its own internal header under src/ ----
    std::unique_ptr<gateway_detail::BrokerQueryState> queryState;
    std::unique_ptr<gateway_detail::FactChannelState> factChannel;
    std::unique_ptr<gateway_detail::SubscriptionState> subscriptions;
    std::unique_ptr<gateway_detail::MarketDataLoginRetry> mdLoginRetry;  // md_login_retry_state.h

    // ---- Site session concerns (site_session_state.h) ----
    std::unique_ptr<gateway_detail::LoginWorkerState> loginWorker;
    std::unique_ptr<gateway_detail::ReconnectRecoveryState> reconnectRecovery;
    std::unique_ptr<gateway_detail::TradingDayCache> tradingDayCache;

    // ---- Order entry (order_identity_state.h): the order-map mutex is innermost ----
    std::unique_ptr<gateway_detail::OrderIdentityMaps> orderIdentities;
    std::unique_ptr<gateway_detail::OrderEntryState> orderEntry;  // order_entry_state.h
    std::unique_ptr<gateway_detail::CommissionState> commission;
    // Statement queries, the history wait and the pending password change (settlement_state.h).
    std::unique_ptr<gateway_detail::SettlementState> settlement;
    std::unique_ptr<gateway_detail::BankTransferState> bankTransfer;  // bank_transfer_state.h

    // ---- Reference-data returns, broker error returns, combination positions ----
    // (gateway_service_reference_returns.cpp, gateway_service_error_returns.cpp,
    // gateway_service_combination_legs.cpp)
    bool recordInstrumentReference(const instrument_metadata_cache::Item& item,
                                   std::int32_t requestId, bool mainTrader);
    static ports::trading::ProductClass productClassOfCacheCode(char code);
    bool collectCatalogueRow(const instrument_metadata_cache::Item& item, bool isLast,
                             std::int32_t requestId, bool fromQueryTrader, bool completesStep,
                             std::uint64_t stepGeneration, std::uint64_t stepEpoch,
                             bool* forClient);
    // The query trader's refresh answered a client's query; cleared by the call.
    bool takeRefreshForClient();
    bool finishCommissionInstrumentStep(bool isLast, std::int32_t requestId);
    // Steps of handleError, in its order.
    bool answerAccountDetailError(const ports::trading::ErrorUpdate& update,
                                  std::uint64_t requestId);
    void failReconciliationOnQueryError(const std::string& label, std::uint64_t requestId);
    void clearPendingQueryOnError(const std::string& label, std::uint64_t requestId);
    // A query whose answer did not come in time ends as a refused one, without an error event.
    void endUnansweredQuery(const std::string& label, std::uint64_t requestId);
    void clearHelperQueryOnError(const std::string& label, std::uint64_t requestId, int errorId);
    std::shared_ptr<gateway::types::ErrorEvent> makeErrorEvent(
        const ports::trading::ErrorUpdate& update, std::uint64_t requestId) const;
    void releaseRejectedInsert(const std::string& clientOrderId, int errorId,
                               const std::string& message);
    // The broker refused an insert: the order's submission record (or the exercise order's
    // record) settles as not accepted, with the broker's error, so a resend replays the refusal.
    void settleRefusedInsert(const std::string& clientOrderId, const std::string& orderRef,
                             int errorId, const std::string& message);
    void settleRefusedExecInsert(const ports::trading::ExecOrderErrorDetails& details,
                                 int errorId, const std::string& message);

    // The combination-position query: one followed at a time; its legs are aggregated at the
    // last row with the leg prices the detail refresh of the same position query generation
    // committed. 0 sent, deferred or nothing to do; -12 no session or lease; -1 trader not
    // ready; -14 no longer wanted; else the broker's code.
    int requestPositionCombine(std::uint64_t positionQueryGeneration, bool force,
                               RequestIdCallback onRequestId = nullptr,
                               StillWanted shouldSend = nullptr,
                               std::uint64_t* requestIdOut = nullptr);
    // Stops following the active query when the id is 0 or its own; drops its legs.
    void abandonPositionCombine(std::uint64_t requestId);
    // Sends the request a bootstrap deferred, once no bootstrap runs.
    void flushDeferredPositionCombine();
    void publishPositionCombine(const std::vector<ports::trading::PositionCombineLegUpdate>& rows,
                                std::uint64_t requestId, std::uint64_t session,
                                std::uint64_t generation);
    // The leg price staging of a detail refresh; the caller holds positionBookMutex.
    void beginCombineLegPriceStagingLocked(std::uint64_t detailRequestId,
                                           std::uint64_t positionGeneration);
    void stageCombineLegPriceLocked(const ports::trading::PositionDetailUpdate& row,
                                    std::uint64_t requestId);
    void commitCombineLegPriceTable(std::uint64_t requestId);
    void dropCombineLegPriceStaging(std::uint64_t requestId);
    void clearCombineLegPriceTablesLocked();

    // The instrument refresh ends (gateway_service_instrument_refresh.cpp); a failed
    // margin-rate query ends the lookup in flight (gateway_service_margin_rates.cpp).
    void finishInstrumentRefresh(bool success, const std::string& error);
    void clearMarginRateQueryOnError(std::uint64_t requestId);

    // positionCombineMutex guards positionCombineQuery; never held with positionBookMutex.
    mutable std::mutex positionCombineMutex;
    PositionCombineQuery positionCombineQuery;
    // The investor metadata of the threshold rule file (under accountMutex).
    std::unique_ptr<gateway_detail::ReferenceDataState> referenceData;
    // Info-rate engine, threshold rules and their persistence (threshold_state.h).
    std::unique_ptr<gateway_detail::ThresholdState> thresholds;
    // The trading-day switch in flight (trading_day_state.h).
    std::unique_ptr<gateway_detail::TradingDaySwitchState> tradingDaySwitch;
    // ---- Trade and market-data returns (trade_returns_state.h, market_data_returns_state.h) ----
    std::unique_ptr<gateway_detail::TradeReturnsState> tradeReturns;
    std::unique_ptr<gateway_detail::MarketDataReturnsState> marketDataReturns;

    // ---- Exercise orders, close-order position refresh, position-lock orders ----
    // (gateway_service_exec_orders.cpp, gateway_service_close_order_refresh.cpp,
    // gateway_service_lock_orders.cpp, close_order_refresh_state.h, exec_order_state.h)
  public:
    // A repeated client exec order id whose content differs from what it was sent with.
    static constexpr int kExecOrderIdempotencyConflict = -17;
    // The client exec order id is missing or invalid under enforcement. Apart from the broker
    // API's own codes (-2 and -3 are its flow-control limits), which pass through.
    static constexpr int kExecOrderInvalidId = -18;
    // A repeated client exec order id whose exercise order the broker refused.
    static constexpr int kExecOrderRefusedReplay = -19;
    // A repeated client exec order id whose send never reached the broker (a complete
    // exercise-order answer after its session did not list it).
    static constexpr int kExecOrderNotAtBroker = -20;
    // Places an exercise (or abandon) order: lease, gate, client exec order id, trader,
    // parameters, then the send. 0 when the broker API took it, or when the id was already
    // sent with the same content this trading day, in this session or an earlier one of the
    // same site and account (nothing is sent again); -19 when that earlier send was refused by
    // the broker (its text in *message, "CTP_ERROR_<error id>" in *errorCode); -12, the gate's
    // value, -18 (id missing or invalid under enforcement), -17 (id reused with other content),
    // -1, or the API's own code, with a fixed user text in *message. *clientExecOrderId gets
    // the id used once settled. A send the API took whose session reset meanwhile answers -12
    // with "订单提交状态未知，请先核对委托状态" and keeps its maps: it may be live.
    int sendExecOrder(const gateway::types::ExecOrderRequest& request,
                      std::string* message = nullptr, std::string* clientExecOrderId = nullptr,
                      std::string* errorCode = nullptr);
    // Withdraws an exercise order, by the exchange's system id or by its reference with the
    // front and session that sent it (given, from its returns, or this session's own when the
    // client exec order id names that reference here). Asks the lease, a logged-in trader and
    // the business lock, not the submission gate. 0, -12, -1, -5, or the API's own code.
    int cancelExecOrder(const gateway::types::CancelExecOrderRequest& request,
                        std::string* message = nullptr);

  private:
    // The refresh's control-thread task: sends its position query; a refused or unattached
    // query retries once and then marks recovery.
    void runCloseOrderPositionRefresh();
    // A position query refused after its request-id callback attached the refresh: the refresh
    // is queued again, so the task, not a settlement, decides on the retry.
    void detachCloseOrderPositionRefresh(std::uint64_t requestId);
    // A "LOCK" order must open on the side that hedges the protected one; refused before any
    // book is read (a close would otherwise take a reservation).
    std::optional<int> refuseLockContext(SubmissionCall& call);
    // A "LOCK" order's plan against the books: a refusal (already finished into the call's
    // result), or none with the lock intent and its registry put into the frame.
    std::optional<int> prepareLockOrder(SubmissionCall& call, PreSubmitHookFrame& frame,
                                        ports::trading::ITradingApi& api);
    // The front and session of a withdrawal without system id; false when none is known.
    bool resolveExecOrderRoute(const gateway::types::CancelExecOrderRequest& request,
                               const std::string& execRef, ports::trading::ITradingApi& api,
                               std::int32_t* frontId, std::int32_t* sessionId);
    std::unique_ptr<gateway_detail::CloseOrderRefreshState> closeOrderRefresh;
    std::unique_ptr<gateway_detail::ExecOrderState> execOrders;
    std::unique_ptr<gateway_detail::ParkedAccountScopes> parkedScopes;

    // ---- Margin rates, option trade costs and the order margin preview ----
    // (order_margin_state.h; gateway_service_margin_rates.cpp,
    // gateway_service_option_trade_cost.cpp, gateway_service_margin_preview.cpp)
  public:
    // One sold option leg queued for the option trade cost worker.
    struct OptionTradeCostRequest;
    // Prices each leg from what the service knows: closes and bought options need nothing,
    // futures use the cached margin rate (a missing one is queued and reported missing), sold
    // options ask the broker through the worker. Never fails; blocks at most the base wait
    // plus the per-leg wait for each sold option leg (4 s + 1.5 s each).
    gateway::types::OrderMarginPreviewEvent queryOrderMarginPreview(
        const std::vector<gateway::types::OrderMarginPreviewLegQuery>& legs);

  private:
    // 0 queued, 1 already cached, 2 already pending, 3 refused (no logged-in trader, empty id).
    int enqueueMarginRateQuery(const std::string& instrumentId,
                               ports::trading::HedgeFlag hedgeFlag);
    // One step of the margin-rate queue (timer thread): the timeout, then at most one send.
    void drainPendingMarginRateQueries();
    // True when the rate is cached and the instrument's volume multiple is at least 1; copies
    // out each value whose pointer is given (the rate also when false for the multiple).
    bool resolveMarginRateForOrder(const std::string& instrumentId,
                                   ports::trading::HedgeFlag hedgeFlag,
                                   ports::trading::MarginRateUpdate* rate,
                                   std::int32_t* volumeMultiple) const;
    void optionTradeCostWorkerThread();
    // The worker's paced send of one request: the request id, or a negative code.
    int sendOptionTradeCostQuery(const OptionTradeCostRequest& request);
    // A preview past its deadline takes back its requests still queued, answered "timeout".
    void withdrawQueuedOptionTradeCostRequests(
        const std::vector<const std::promise<gateway::types::OrderMarginPreviewLeg>*>& owned);

    std::unique_ptr<gateway_detail::OrderMarginState> orderMargin;

    // ---- AUTO orders (auto_order_state.h, gateway_service_auto_orders.cpp) ----
    // The book, the executor (its callbacks send and cancel children through sendOrder and
    // cancelOrder) and the AUTO mutex's containers. Declared last: built after the ledger it
    // uses, destroyed before it.
    std::unique_ptr<gateway_detail::AutoOrderState> autoOrders;
    std::unique_ptr<gateway_detail::AutoOrderState> makeAutoOrderState();
    // Preserved parents of a trading day before `tradingDay` go, with their routes and the
    // keys no kept parent needs (AUTO children are day orders). Caller holds the AUTO mutex.
    // Each ends with one last word: its legs as last heard, its status UNKNOWN when a leg that
    // still worked ended unheard (in `unheardLegs`, or with no last report), else as its legs
    // ended. Returns the parent ids to publish once the AUTO mutex is released.
    std::vector<std::string> dropStaleAutoParentsLocked(
        const std::string& tradingDay, const std::set<std::string>& unheardLegs = {});
    // The old day's orders ended at the new day's order answer: the AUTO parents of earlier
    // days end with them (gateway_service_auto_orders.cpp).
    void endAutoParentsOfEndedDay(const std::string& tradingDay,
                                  const std::set<std::string>& unheardLegs);
    // A leg's cancel never reached its order (the exchange refused it, or it was lost): its
    // parent's cancel no longer stands on it.
    void noteAutoLegCancelMissed(const std::string& clientOrderId);
    // cancelOrder's step for a client order id that names an AUTO parent: the executor cancels
    // its live children (0, or -8 with a user text); none for any other id.
    std::optional<int> cancelAutoParent(const gateway::types::CancelOrderRequest& request,
                                        std::string* message);
    // Queues an "AutoParentUpdate" event for a parent whose change no leg report will carry.
    void publishAutoParentChange(const std::string& parentId);
    // A leg's refused cancel kept during a login goes out after the answer: a parent kept over
    // the logout, which no leg report names yet, follows it with its word.
    void publishPreservedParentOfLeg(const std::string& clientOrderId);
    // handleError's step for an insert the front refused: when the id names an AUTO child not
    // yet ended, the refusal is its terminal report with nothing filled, and the parent's change
    // is published. The second report of one refusal changes nothing.
    void endAutoChildOnInsertError(const std::string& clientOrderId);

    // ---- Conditional orders: persistence, operations glue, triggering recovery ----
    // (gateway_service_conditional_persistence.cpp, _conditional_orders.cpp,
    // _conditional_recovery.cpp; state in conditional_order_state.h)
    std::unique_ptr<gateway_detail::ConditionalOrderState> conditionalOrders;
    ConditionalOrderHandler conditionalOrderHandler;                  // directHandlerMutex
    ConditionalOrderSnapshotHandler conditionalOrderSnapshotHandler;  // directHandlerMutex
    void installConditionalOrderEngineHandlers();
    ConditionalOrderEngine::SendResult sendTriggeredConditionalOrder(
        const ConditionalOrderEngine::Order& order, double price);
    // The session's site and account as the engine's file owner.
    ConditionalOrderEngine::SnapshotOwner conditionalOrderOwner(const std::string& siteId,
                                                                const std::string& accountId) const;
    bool conditionalOrderWritesBlockedLocked(std::string* error) const;
    bool configureConditionalOrderPersistenceLocked(std::string* error);
    bool pauseWaitingConditionalOrdersForSessionEndLocked();
    // After a failed save of the stops file: the armed stops are stopped (none could fire) and
    // the list is written again once the file takes it (every second, and before each change).
    void settleUnsavedConditionalOrders();
    // A conditional-order file that could not be read or saved, or is usable again: an `error`
    // and a status when it changes (conditional_order_storage_health.h).
    void publishConditionalOrderStorageHealth();
    // Finished orders of days before `day` leave the order activity book (a day change, a login).
    void forgetFinishedOrderActivity(const std::string& day);
    // Steps 1 to 4 of a changing operation; 0 with orderMutex held in *lock to go on.
    int admitConditionalOrderChange(bool passGate, bool needTriggering,
                                    std::unique_lock<std::mutex>* lock, std::string* error);
    void inspectOlderConditionalOrderFiles(const std::vector<std::string>& olderDays,
                                           const std::string& siteId,
                                           const std::string& accountId);
    bool conditionalRecoveryInputsReady() const;
    // conditionalRecoveryMutex held: recovery done, triggering on; the ticks to replay after
    // releasing it.
    std::vector<ConditionalOrderEngine::MarketData> resumeConditionalTriggeringLocked();
    void replayConditionalOrderTicks(const std::vector<ConditionalOrderEngine::MarketData>& ticks);
    // Recovery: the request id of each position query is stamped with the suspension epoch.
    void noteConditionalRecoveryPositionQuery(std::uint64_t requestId);
    // A position query refused or left unanswered: a recovery waiting on it asks again.
    void endConditionalRecoveryPositionQuery(std::uint64_t requestId);
    // Broker feeds (gateway_service_conditional_orders.cpp): ticks, price ticks of instruments
    // (one row, or every known instrument at a last row or a cache load), insert errors.
    void feedConditionalOrderTick(const ports::trading::MarketData& tick);
    void feedConditionalOrderSubscriptionRefused(const std::string& instrumentId);
    void feedConditionalOrderPriceTick(const std::string& instrumentId, double priceTick);
    void refreshConditionalOrderPriceTicks();
    void feedConditionalOrderInsertError(const std::string& clientOrderId, int errorId,
                                         const std::string& message);
    // Whether the commission and margin drains may run this tick.
    bool conditionalRecoveryAllowsQueryDrains();
    // ---- end of conditional orders ----
};
