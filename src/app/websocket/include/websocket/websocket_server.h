#pragma once

// The gateway's one-client WebSocket server: endpoint, token check, broadcast, idle logout,
// event publishing and request dispatch. The network library, Asio and the JSON library stay
// inside the private part.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <thread>
#include <vector>

#include "conditional_orders/ConditionalOrderEngine.h"

class GatewayService;

namespace gateway::types {
struct ConnectionStatus;
struct BootstrapSnapshot;
struct PositionSnapshot;
struct PositionCombineSnapshot;
struct PositionDetailStatusEvent;
struct AccountSnapshot;
struct AccountDetailEvent;
struct InvestorInfoEvent;
struct OrderUpdateEvent;
struct ExecOrderUpdateEvent;
struct TradeUpdateEvent;
struct SettlementConfirmEvent;
struct SettlementInfoEvent;
struct PasswordUpdateEvent;
struct BrokerTradingParamsEvent;
struct InstrumentCommissionRateEvent;
struct ExchangeInfoEvent;
struct ProductInfoEvent;
struct InstrumentInfoEvent;
struct ContractBankEvent;
struct SignedBankAccountEvent;
struct TransferSerialEvent;
struct BankTransferResultEvent;
struct BankBalanceEvent;
struct ErrorEvent;
struct MarketDataEvent;
enum class CatalogPublishStatus : int;  // instrument catalog publishing
}  // namespace gateway::types

namespace auto_open_close {
struct ParentRecord;
}  // namespace auto_open_close

class WebSocketServer {
  public:
    // OwnKeys: logged as Normal, for a message this server wrote whose keys are all its own
    // and none the redaction masks; its line is the same without the redaction pass.
    enum class BroadcastLogMode : int { Normal = 0, Quiet = 1, OwnKeys = 2 };

    // An empty listen host becomes "127.0.0.1"; an idle timeout of 0 or less becomes 10 s.
    // Starts nothing and binds nothing.
    WebSocketServer(std::uint16_t port, std::shared_ptr<GatewayService> gateway,
                    const std::string& listenHost, bool disableTokenAuth, int idleLogoutSeconds);
    ~WebSocketServer();
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    // True when the server listens and its threads run.
    bool start();
    // Why the last start() returned false: the port could not be bound (`portNotBound`), or
    // the cause in words ("" after a start that succeeded). Read by start's caller.
    struct StartFailure {
        bool portNotBound = false;
        std::string cause;
    };
    StartFailure startFailure() const;
    // Idempotent; joins every thread of the server.
    void stop();

    std::size_t connectionCount() const;

    // Sends the text to every open connection from the calling thread (nothing while not
    // running); Normal logs it redacted first, OwnKeys as Normal would.
    void broadcastMessage(const std::string& text);
    void broadcastMessage(const std::string& text, BroadcastLogMode mode);
    // A market-data tick for `key` (exchange and instrument), unlogged: while the client is
    // behind, a newer tick of the same key replaces one still waiting.
    void broadcastTick(const std::string& key, const std::string& text);

    // What the server may hold for a client that does not read; past it the client is closed
    // with kSlowClientCloseCode. Set before start().
    static constexpr std::size_t kDefaultClientSendBound = 16u * 1024u * 1024u;
    static constexpr int kSlowClientCloseCode = 4001;
    void setClientSendBound(std::size_t bytes);

    // Makes a fresh token and writes the token file.
    bool generateAndSaveToken();

    // One inbound message: logged (redacted) and dispatched; returns the direct reply or "".
    std::string handleMessage(const std::string& payload);
    std::string processRequest(const std::string& payload);

    // The acknowledgement text every request handler answers with.
    static std::string createAckResponse(const std::string& type, const std::string& reqId,
                                         bool success, const std::string& code,
                                         const std::string& message,
                                         const std::string& clientOrderId,
                                         const nlohmann::json& data);
    static std::string createAckResponse(const std::string& type, const std::string& reqId,
                                         bool success, const std::string& code,
                                         const std::string& message,
                                         const std::string& clientOrderId = std::string());

    // Broker-bound queries: queued (at most 64), run one at a time on the gateway control
    // thread, answered by broadcast. False when full, stopping or not running.
    bool enqueueQueryTask(const std::string& type, const nlohmann::json& data,
                          const std::string& reqId);
    void startQueryWorker();
    void stopQueryWorker();

    // Idle logout: armed when the last client leaves a logged-in trader, disarmed by a client.
    void scheduleIdleLogout();
    void cancelIdleLogout();

    // Gateway events (installed once by start).
    void setupGatewayHandlers();
    void onConnectionStatus(const gateway::types::ConnectionStatus& status);
    void onBootstrapSnapshot(const gateway::types::BootstrapSnapshot& snapshot);
    // Position and account events, broadcast in the logged mode ("investor.info" is logged
    // with its identity document, phones and address masked).
    void onPositionUpdate(const gateway::types::PositionSnapshot& position);
    void onPositionCombine(const gateway::types::PositionCombineSnapshot& combine);
    void onPositionDetailUpdate(const gateway::types::PositionDetailStatusEvent& status);
    static std::string accountUpdateMessage(const gateway::types::AccountSnapshot& account);
    void onInvestorInfo(const gateway::types::InvestorInfoEvent& investor);
    // Echoes the requester's req_id ("" included) instead of null.
    void onAccountDetail(const gateway::types::AccountDetailEvent& detail);
    // Order, exercise-order and trade events, broadcast in the logged mode; order and trade
    // messages carry the instrument's info-rate counters.
    void onOrderUpdate(const gateway::types::OrderUpdateEvent& order);
    void onExecOrderUpdate(const gateway::types::ExecOrderUpdateEvent& execOrder);
    void onTradeUpdate(const gateway::types::TradeUpdateEvent& trade);
    // ---- AUTO orders (auto_order_events.cpp) ----
    // "auto_order.update" with the parent object, in the logged mode.
    void onAutoParentUpdate(const auto_open_close::ParentRecord& parent);
    // After an order or trade message: the parent of that client order id, when it has one.
    void publishAutoParentOfChild(const std::string& clientOrderId);
    void sendOwedOrderNotices(const gateway::types::OrderUpdateEvent& row);
    // After an answer's last row reaches a client: the words of an ended day made while no
    // client was connected (events/away_words.h).
    void sendAwayWords(const std::string& accountId);
    // A change no leg report carries (the gateway's AutoParentUpdate event): the parent as it
    // stands now.
    void publishAutoParent(const std::string& parentId);
    // Bank events (bank_transfer_events.cpp): each echoes its requester's req_id ("" included)
    // and is broadcast in the logged mode, where a bank account shows only its last four.
    void onContractBank(const gateway::types::ContractBankEvent& bank);
    void onSignedBankAccount(const gateway::types::SignedBankAccountEvent& account);
    void onTransferSerial(const gateway::types::TransferSerialEvent& serial);
    void onBankTransferResult(const gateway::types::BankTransferResultEvent& result);
    void onBankBalance(const gateway::types::BankBalanceEvent& balance);
    // "error" events: req_id is the failed request's id, null for 0. A context of exactly
    // "Authentication" or "Login" clears the login flags and identity first.
    static std::string errorMessage(const gateway::types::ErrorEvent& error);
    void onError(const gateway::types::ErrorEvent& error);

    // ---- Settlement, password, broker-parameter and commission events, reference lists ----
    // (settlement_events.cpp, reference_list_events.cpp) Logged broadcasts, except the three
    // lists, which go out quietly: "exchange.list" and "product.list" at a query's last row,
    // "instrument.list" in batches of at most 500 kept instruments.
    void onSettlementConfirm(const gateway::types::SettlementConfirmEvent& confirm);
    void onSettlementInfo(const gateway::types::SettlementInfoEvent& info);
    // "user.change_password.ack" with req_id "": the broker's answer to a sent change.
    static std::string passwordUpdateMessage(const gateway::types::PasswordUpdateEvent& update);
    void onPasswordUpdate(const gateway::types::PasswordUpdateEvent& update);
    void onBrokerTradingParams(const gateway::types::BrokerTradingParamsEvent& params);
    void onCommissionRateInfo(const gateway::types::InstrumentCommissionRateEvent& rate);
    void onExchangeInfo(const gateway::types::ExchangeInfoEvent& row);
    void onProductInfo(const gateway::types::ProductInfoEvent& row);
    void onInstrumentInfo(const gateway::types::InstrumentInfoEvent& row);
    // Queues a validated "settlement.history.query" for the history worker (at most four
    // wait); false when refused. The answer is broadcast with the req_id.
    bool startSettlementHistoryQueryAsync(const std::string& reqId, const std::string& mode,
                                          const std::string& value);
    // ---- Order margin preview (order_margin_preview_server.cpp) ----
    // "query.order_margin_preview": "" when a job was started (its ack is broadcast with the
    // req_id), else the failed ack. The job list is joined by stop before the endpoint stops.
    std::string handleOrderMarginPreview(const nlohmann::json& request, const std::string& reqId);

    // Market-data ticks: "md.tick", broadcast in the quiet mode (never logged).
    void onMarketData(const gateway::types::MarketDataEvent& tick);
    static std::string marketDataTickMessage(const gateway::types::MarketDataEvent& tick);

    // ---- Order replacement (order_replace_*.cpp) ----
    // "order.replace" cancels working close orders and sends one replacement once they are
    // final and the position was refreshed. The tracker follows order, error and position
    // events on the dispatch thread; its timeout worker runs from start() to stop().
    // An order event is recorded before its "order.update" goes out (a client may replace the
    // order as soon as it is shown it) and its tasks advanced after, under the recorded key.
    std::string recordOrderReplaceSnapshot(const gateway::types::OrderUpdateEvent& order);
    void advanceOrderReplaceTasks(const gateway::types::OrderUpdateEvent& order,
                                  const std::string& recordedKey);
    void advanceOrderReplaceTasks(const gateway::types::ErrorEvent& error);
    void submitPositionReadyOrderReplaceTasks(std::uint64_t closeOrderRefreshRevision);
    void startOrderReplaceTimeoutWorker();
    void stopOrderReplaceTimeoutWorker();
    // A task's deadline (15 s), an outcome's memory (600 s) and the worker's cycle (250 ms);
    // tests lower them, before start() for the cycle.
    void setOrderReplaceTiming(std::chrono::milliseconds taskDeadline,
                               std::chrono::milliseconds resultMemory,
                               std::chrono::milliseconds workerCycle);
    std::size_t orderReplaceTaskCount() const;

    // ---- Instrument catalog publishing and query-trader preparation -------------------------
    // (catalog_publish_server.cpp, query_trader_prepare_job.cpp)
    // How long the gateway's publishing thread waits for the io thread; tests lower it.
    static constexpr std::chrono::milliseconds kCatalogPublishTimeout{15000};
    void setCatalogPublishTimeout(std::chrono::milliseconds timeout);
    // The gateway's publish-catalog handler: runs the publish as a job on the io thread, in
    // batches of at most 500, and waits for it at most the timeout (then a queued job is
    // cancelled and a running one stops before its next batch). Always ready on return.
    std::future<gateway::types::CatalogPublishStatus> publishInstrumentCatalog(
        std::vector<gateway::types::InstrumentInfoEvent> catalog);
    // Completes every publish still queued on the io thread with IoStopped (stop, io end).
    void cancelQueuedCatalogPublishes();
    // One catalog batch to every open connection, on the io thread; false when not running,
    // without a client or when a send fails. A catalog's first batch (`startsCatalog`) drops
    // the batches of an earlier pushed catalog still waiting for a client that is behind.
    bool sendCatalogBatch(const std::string& text, bool startsCatalog = false);
    // "query_trader.prepare": one preparation job at a time; the outcome is always broadcast
    // as "query_trader.prepare.ack".
    void startQueryTraderPrepareAsync(const std::string& reqId);

    // ---- Conditional orders (conditional_order_json.cpp) ----
    // "conditional_order.update" for one changed order and "conditional_order.snapshot" for the
    // whole list, broadcast in the logged mode. The gateway calls them directly on the thread
    // of the change (a tick's market-data thread, a trader thread, the io thread).
    void onConditionalOrderUpdate(const ConditionalOrderEngine::Order& order);
    void onConditionalOrderSnapshot(const std::vector<ConditionalOrderEngine::Order>& orders);
    // ---- end of conditional orders ----

    // Views for callers and tests.
    bool isRunning() const { return running.load(std::memory_order_acquire); }
    std::uint16_t configuredPort() const { return port; }
    // The port actually bound (differs from configuredPort() only when that was 0); 0 when
    // not listening.
    std::uint16_t boundPort() const;
    const std::string& listenHostText() const { return listenHost; }
    std::int64_t idleLogoutTimeoutSeconds() const { return idleLogoutSeconds; }
    bool tokenAuthDisabled() const { return disableTokenAuth; }
    std::string currentToken() const;
    bool isTraderLoggedIn() const { return traderLoggedIn.load(std::memory_order_acquire); }
    bool isLoginInFlight() const { return loginInFlight.load(std::memory_order_acquire); }
    std::string currentLoginIdentity() const;
    std::string lastConnectionStatus() const;
    bool isIdleLogoutArmed() const { return idleLogoutArmed.load(std::memory_order_acquire); }

    struct Impl;

  private:
    friend struct Impl;

    void startIdleLogoutWatchdog();
    void stopIdleLogoutWatchdog();
    void idleWatchdogMain();
    void idleWatchdogLoop();
    void ioThreadMain();
    // Endpoint handlers, called on the io thread; a handle is the library's weak reference.
    bool onValidate(const std::weak_ptr<void>& hdl);
    void onOpen(const std::weak_ptr<void>& hdl);
    void onClose(const std::weak_ptr<void>& hdl);
    void onMessage(const std::weak_ptr<void>& hdl, const std::string& payload);
    // Hands a message to the io thread for every open connection; a tick carries its key.
    void postToClients(const std::string& text, std::string tickKey);

    std::unique_ptr<Impl> impl;
    std::uint16_t port;
    std::string listenHost;
    bool disableTokenAuth;
    std::int64_t idleLogoutSeconds;
    std::shared_ptr<GatewayService> gateway;
    std::atomic<bool> running{false};
    std::thread ioThread;

    // Login flags, kept from connection statuses and the user requests.
    std::atomic<bool> traderLoggedIn{false};
    std::atomic<bool> loginInFlight{false};
    mutable std::mutex loginIdentityMutex;
    std::string loginIdentity;

    mutable std::mutex lastConnectionStatusMutex;
    std::string lastConnectionStatusMessage;

    mutable std::mutex tokenMutex;
    std::string token;

    // Idle-logout watchdog.
    std::mutex idleMutex;
    std::condition_variable idleCondition;
    std::atomic<bool> idleStopRequested{false};
    std::atomic<bool> idleLogoutArmed{false};
    std::chrono::steady_clock::time_point idleLogoutDeadline{};
    std::thread idleThread;
};
