// The server's query requests: the Query route, the query worker's handler and the
// settlement history jobs, wired to the gateway service.

#include <nlohmann/json.hpp>

#include "events/auto_order_json.h"
#include "gateway/gateway_service.h"
#include "server/server_impl.h"

// Builds the settlement history jobs and the query requests, giving each its view of the server as
// hooks, then points both the dispatcher's Query route and the query worker at the one
// QueryRequests object. The closures hold plain pointers and references to the server and its
// members, so these must outlive any call made through them. The dispatcher and the worker must
// exist before this runs.
void WebSocketServer::Impl::setupQueryRequestHandlers() {
    WebSocketServer& server = self;

    SettlementHistoryJobs::Hooks historyHooks;
    // Without a gateway the query hook stays empty, but the jobs object is still built, because
    // startSettlementHistoryQueryAsync calls it without a check.
    if (server.gateway) {
        // The closure keeps its own shared_ptr, so the gateway stays alive for as long as the hook
        // does.
        std::shared_ptr<GatewayService> gw = server.gateway;
        historyHooks.query = [gw](const std::string& value, std::string* content,
                                  std::string* error, int timeoutMs) {
            return gw->querySettlementHistoryFromCTP(value, content, error, timeoutMs);
        };
    }
    historyHooks.broadcast = [&server](const std::string& text) { server.broadcastMessage(text); };
    settlementHistoryJobs = std::make_unique<SettlementHistoryJobs>(std::move(historyHooks));

    QueryRequests::Hooks hooks;
    hooks.enqueue = [&server](const std::string& type, const nlohmann::json& request,
                              const std::string& reqId) {
        return server.enqueueQueryTask(type, request, reqId);
    };
    hooks.startSettlementHistory = [&server](const std::string& reqId, const std::string& mode,
                                             const std::string& value) {
        return server.startSettlementHistoryQueryAsync(reqId, mode, value);
    };
    ws_lists::ReferenceListCollector* lists = &referenceLists;
    hooks.clearExchangeList = [lists] { lists->clearExchanges(); };
    hooks.clearProductList = [lists] { lists->clearProducts(); };
    hooks.clearInstrumentList = [lists] { lists->clearInstruments(); };
    ws_events::OwedAutoParents* owedParents = &owedAutoParents;
    hooks.owedAutoParent = [owedParents, &server](const std::string& parentId, nlohmann::json* out) {
        // The size test comes before the status call, so nothing is asked of the gateway while no
        // parent is owed.
        if (!server.gateway || owedParents->size() == 0) return false;
        gateway::types::ConnectionStatus status;
        server.gateway->fillConnectionStatus(status);
        // The parent is looked up under the site and account connected at this moment, not by its
        // id alone.
        const auto parent = owedParents->find(parentId, status.site_id, status.account_id);
        if (!parent) return false;
        *out = auto_open_close_json::parentToJson(*parent);
        return true;
    };
    queryRequests =
        std::make_unique<QueryRequests>(QueryRequests::gatewayBackend(server.gateway), hooks);

    // Both handlers below borrow this pointer, so replacing queryRequests later means setting both
    // of them again.
    QueryRequests* queries = queryRequests.get();
    dispatcher->setHandler(
        RequestDispatcher::Route::Query,
        [queries](const std::string& type, const nlohmann::json& request, const std::string& reqId) {
            // The false marks a call that does not come from the worker; the worker's handler
            // passes its own flag on.
            return queries->handleQueryRequest(type, request, reqId, false);
        });
    queryWorker->setQueryHandler([queries](const std::string& type, const nlohmann::json& request,
                                           const std::string& reqId, bool fromWorker) {
        return queries->handleQueryRequest(type, request, reqId, fromWorker);
    });
}

bool WebSocketServer::startSettlementHistoryQueryAsync(const std::string& reqId,
                                                       const std::string& mode,
                                                       const std::string& value) {
    return impl->settlementHistoryJobs->submit(reqId, mode, value);
}
