#pragma once

// Private part of WebSocketServer shared by its source files. The network endpoint itself
// (`Net`) is complete only in websocket_server.cpp, the one file that includes the library.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "requests/exec_order_requests.h"
#include "jobs/instrument_catalog_publish.h"
#include "requests/order_margin_preview_requests.h"
#include "jobs/order_replace_tracker.h"
#include "requests/conditional_order_requests.h"
#include "requests/order_requests.h"
#include "requests/recovery_requests.h"
#include "events/away_words.h"
#include "events/owed_auto_parents.h"
#include "events/owed_notices.h"
#include "events/reference_lists.h"
#include "websocket/inforate_requests.h"
#include "websocket/query_requests.h"
#include "websocket/bank_transfer_requests.h"
#include "websocket/query_trader_prepare_jobs.h"
#include "websocket/query_worker.h"
#include "websocket/settlement_history_jobs.h"
#include "websocket/request_dispatcher.h"
#include "websocket/site_requests.h"
#include "websocket/user_requests.h"
#include "websocket/websocket_server.h"

struct WebSocketServer::Impl {
    struct Net;

    explicit Impl(WebSocketServer& owner);
    ~Impl();

    WebSocketServer& self;
    std::unique_ptr<Net> net;
    std::atomic<std::uint16_t> boundPort{0};
    bool asioInitialised = false;
    bool handlersInstalled = false;
    // Why the last start failed; written and read on the thread that starts the server.
    WebSocketServer::StartFailure startFailure;

    // Request dispatch (built by the server's constructor, used on the io thread).
    std::unique_ptr<RequestDispatcher> dispatcher;
    std::unique_ptr<SiteRequests> siteRequests;
    std::unique_ptr<UserRequests> userRequests;
    std::unique_ptr<QueryWorker> queryWorker;
    // "order.new" and "order.cancel" (order_requests.cpp).
    std::unique_ptr<OrderRequests> orderRequests;
    // Info-rate statistics and threshold rules (inforate_requests.cpp); only with a gateway.
    std::unique_ptr<InfoRateRequests> infoRateRequests;
    // Installs the request handlers that exist (requests.cpp).
    void setupRequestHandlers();

    // ---- Query requests, settlement history jobs and reference lists -------------------
    // (query_requests_server.cpp, reference_list_events.cpp) The lists collect on the event
    // dispatch thread; the query handler empties one before the query that refills it, and a
    // lost session or a beginning bootstrap empties them all.
    ws_lists::ReferenceListCollector referenceLists;
    // ---- The gateway's words on orders and declarations made while no client was connected
    // (order_trade_events.cpp), owed until the account's next order (exercise-order) answer.
    ws_events::OwedNotices owedOrderNotices;
    ws_events::OwedNotices owedExecNotices;
    // An AUTO parent's word made while no client was connected (auto_order_events.cpp).
    ws_events::OwedAutoParents owedAutoParents;
    // The live words on orders, declarations, trades and stops made while no client was
    // connected, for a day the next answer no longer shows (order_trade_events.cpp).
    ws_events::AwayWords awayWords;
    std::unique_ptr<SettlementHistoryJobs> settlementHistoryJobs;
    std::unique_ptr<QueryRequests> queryRequests;
    void setupQueryRequestHandlers();
    // ---- Order replacement (order_replace_server.cpp) ----
    // The tracker exists with or without a gateway; "order.replace" is served only with one.
    std::unique_ptr<OrderReplaceTracker> orderReplace;
    void setupOrderReplace();
    // ---- Bank transfer requests (bank_transfer_requests.cpp) ----
    std::unique_ptr<BankTransferRequests> bankTransferRequests;
    // ---- Exercise-order and recovery requests (exec_recovery_requests_server.cpp) ----
    // "exec_order.insert"/".action" only with a gateway; the recovery requests always, answering
    // "GATEWAY_UNAVAILABLE" without one.
    std::unique_ptr<ExecOrderRequests> execOrderRequests;
    std::unique_ptr<RecoveryRequests> recoveryRequests;
    void setupExecAndRecoveryRequestHandlers();

    // ---- Instrument catalog publishing and query-trader preparation ----------------------
    // (catalog_publish_server.cpp, query_trader_prepare_job.cpp) catalogPublishMutex guards
    // the tickets of the publishes posted to the io thread (still queued at the last post,
    // plus the last one) and is held across each post; never held with connectionsMutex.
    std::mutex catalogPublishMutex;
    std::vector<instrument_catalog_publish::CatalogPublishTicket> catalogPublishTickets;
    std::atomic<std::int64_t> catalogPublishTimeoutMs{
        WebSocketServer::kCatalogPublishTimeout.count()};
    // Posts onto the io thread unless its loop has stopped (websocket_server.cpp).
    bool postToIoThread(std::function<void()> fn);
    // Publish calls in progress (they run on a gateway thread and use this server); the
    // handler's removal waits for them to end.
    std::mutex catalogCallsMutex;
    std::condition_variable catalogCallsDone;
    int catalogCallsInProgress = 0;
    void waitForCatalogPublishCalls();
    std::unique_ptr<QueryTraderPrepareJobs> queryTraderPrepareJobs;
    // The "query_trader.prepare" route and its jobs (called by setupRequestHandlers).
    void setupQueryTraderPrepareRoute();

    // ---- Order margin preview requests (order_margin_preview_server.cpp) ----
    // At most three preview jobs; WebSocketServer::stop joins them before the endpoint stops.
    std::unique_ptr<OrderMarginPreviewRequests> orderMarginPreviewRequests;
    void setupOrderMarginPreviewHandler();

    // ---- Conditional orders (conditional_order_requests.cpp, conditional_order_json.cpp) ----
    // The eight "conditional_order." requests; only with a gateway.
    std::unique_ptr<ConditionalOrderRequests> conditionalOrderRequests;
    void setupConditionalOrderRequestHandlers();
    // The gateway's two direct conditional-order slots reach the server through this link,
    // which clearing cuts while no call runs, so a gateway that outlives the server never calls
    // into it.
    struct ConditionalOrderLink;
    std::shared_ptr<ConditionalOrderLink> conditionalOrderLink;
    void installConditionalOrderHandlers();
    void clearConditionalOrderHandlers();
    // ---- end of conditional orders ----

    // Gateway glue (gateway_events.cpp): asks the gateway for a fresh connection status and
    // logs the broker session out for the idle timeout; both do nothing without a gateway.
    void requestConnectionStatusSnapshot();
    int logoutGateway(std::string* error);
    // Removes the handlers that point at this server, so a gateway service that outlives it
    // never calls into a destroyed server (waits for a handler that is running).
    void clearGatewayHandlers();
};
