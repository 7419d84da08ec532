// Inbound messages: logged, then handed to the dispatcher; the request handlers that exist.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "server/log_sources.h"
#include "server/server_impl.h"
#include "websocket/ws_auth.h"

// The log text is built only when INFO is enabled, which spares the formatting work on each
// message otherwise. The payload goes on to the dispatcher unchanged either way.
std::string WebSocketServer::handleMessage(const std::string& payload) {
    if (Logger::instance().enabled(LogLevel::INFO)) {
        char prefix[48];
        // The fixed text takes 26 characters and a 64-bit size at most 20 digits, 47 bytes with
        // the terminator. Nothing is cut off in the 48-byte buffer, so `n` is the real length and
        // can bound the view below. A longer prefix needs a larger buffer.
        const int n =
            std::snprintf(prefix, sizeof prefix, "Received [payload_size=%zu]: ", payload.size());
        LOG_INFO_AS(
            kServerLogSource,
            ws_auth::payloadForLog(std::string_view(prefix, static_cast<std::size_t>(n)), payload));
    }
    return processRequest(payload);
}

std::string WebSocketServer::processRequest(const std::string& payload) {
    return impl->dispatcher->processRequest(payload);
}

// Creates the dispatcher first, because the registrations below go through it, then each request
// object and the handlers that call it. What depends on the gateway is registered only when there
// is one, and the dispatcher answers the rest as unknown types.
void WebSocketServer::Impl::setupRequestHandlers() {
    WebSocketServer& server = self;
    RequestDispatcher::Gates gates;
    // Capturing the reference binds to the server object, not to the local name, so the function
    // stays usable after this method returns, as long as the server lives.
    gates.traderLoggedIn = [&server] { return server.isTraderLoggedIn(); };
    if (server.gateway) {
        // The lambda holds its own shared pointer, which keeps the gateway alive as long as the
        // gate exists. Without a gateway the gate stays empty and the dispatcher skips the
        // bootstrap check.
        std::shared_ptr<GatewayService> gw = server.gateway;
        gates.bootstrapBlocksExternalQuery = [gw] { return gw->bootstrapBlocksExternalQuery(); };
    }
    dispatcher = std::make_unique<RequestDispatcher>(std::move(gates));

    SiteRequests::Hooks siteHooks;
    siteHooks.isRunning = [&server] { return server.isRunning(); };
    siteHooks.broadcast = [&server](const std::string& text) { server.broadcastMessage(text); };
    siteRequests = std::make_unique<SiteRequests>(server.gateway, std::move(siteHooks));
    // The handler keeps a plain pointer while the member owns the object. Resetting or replacing
    // `siteRequests` later would leave the handler dangling unless it is registered again; the
    // same holds for the other request objects below.
    SiteRequests* sites = siteRequests.get();
    dispatcher->setHandler(
        RequestDispatcher::Route::Site,
        [sites](const std::string& type, const nlohmann::json& request, const std::string& reqId) {
            return sites->handleSiteRequest(type, request, reqId);
        });

    userRequests = std::make_unique<UserRequests>(
        UserRequests::LoginState{server.traderLoggedIn, server.loginInFlight,
                                 server.loginIdentityMutex, server.loginIdentity},
        UserRequests::gatewayHooks(server.gateway));
    UserRequests* users = userRequests.get();
    // One handler serves login, logout and password change, so the type is passed along to tell
    // them apart.
    dispatcher->setHandler(
        RequestDispatcher::Route::User,
        [users](const std::string& type, const nlohmann::json& request, const std::string& reqId) {
            return users->handleUserRequest(type, request, reqId);
        });
    // When this is false, `md.subscribe` and `md.unsubscribe` have no handler and get the
    // unknown-type reply.
    if (users->servesMarketData()) {
        dispatcher->setHandler(RequestDispatcher::Route::MarketData,
                               [users](const std::string& type, const nlohmann::json& request,
                                       const std::string& reqId) {
                                   return users->handleMarketDataRequest(type, request, reqId);
                               });
    }

    bankTransferRequests = std::make_unique<BankTransferRequests>(
        BankTransferRequests::gatewaySubmit(server.gateway));
    const BankTransferRequests* bank = bankTransferRequests.get();
    dispatcher->setHandler(
        RequestDispatcher::Route::BankTransferSubmit,
        [bank](const std::string& type, const nlohmann::json& request, const std::string& reqId) {
            return bank->handleBankTransferSubmit(type, request, reqId);
        });

    if (server.gateway) {
        orderRequests = std::make_unique<OrderRequests>(OrderRequests::gatewayHooks(server.gateway));
        OrderRequests* orders = orderRequests.get();
        // The type goes unnamed here and for cancel because each of these routes is reached by
        // exactly one type.
        dispatcher->setHandler(RequestDispatcher::Route::OrderNew,
                               [orders](const std::string&, const nlohmann::json& request,
                                        const std::string& reqId) {
                                   return orders->handleOrderNew(request, reqId);
                               });
        dispatcher->setHandler(RequestDispatcher::Route::OrderCancel,
                               [orders](const std::string&, const nlohmann::json& request,
                                        const std::string& reqId) {
                                   return orders->handleOrderCancel(request, reqId);
                               });
    }

    setupOrderReplace();
    setupConditionalOrderRequestHandlers();

    // Info-rate and threshold requests read the gateway's books only.
    if (server.gateway) {
        // One object backs both routes, so the two handlers share whatever state it keeps.
        infoRateRequests = std::make_unique<InfoRateRequests>(server.gateway);
        InfoRateRequests* rates = infoRateRequests.get();
        dispatcher->setHandler(RequestDispatcher::Route::InfoRate,
                               [rates](const std::string& type, const nlohmann::json& request,
                                       const std::string& reqId) {
                                   return rates->handleInfoRateRequest(type, request, reqId);
                               });
        dispatcher->setHandler(RequestDispatcher::Route::Threshold,
                               [rates](const std::string& type, const nlohmann::json& request,
                                       const std::string& reqId) {
                                   return rates->handleThresholdRequest(type, request, reqId);
                               });
    }

    QueryWorker::Hooks queryHooks;
    queryHooks.isRunning = [&server] { return server.isRunning(); };
    // Without a gateway `postQueryTask` stays an empty function, which has to be tested before it
    // is called.
    if (server.gateway) {
        std::shared_ptr<GatewayService> gw = server.gateway;
        queryHooks.postQueryTask = [gw](std::function<void()> task) {
            return gw->postQueryTask(std::move(task));
        };
    }
    queryHooks.broadcast = [&server](const std::string& text) { server.broadcastMessage(text); };
    queryWorker = std::make_unique<QueryWorker>(std::move(queryHooks));
    setupQueryRequestHandlers();
    setupQueryTraderPrepareRoute();
    setupExecAndRecoveryRequestHandlers();
    setupOrderMarginPreviewHandler();
}
