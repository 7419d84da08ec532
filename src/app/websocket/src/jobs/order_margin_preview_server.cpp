// The server's "query.order_margin_preview" route: its handler and job pool, wired to the
// gateway service's preview and to the server's broadcast.

#include <nlohmann/json.hpp>

#include "server/server_impl.h"

void WebSocketServer::Impl::setupOrderMarginPreviewHandler() {
    WebSocketServer& server = self;
    orderMarginPreviewRequests =
        std::make_unique<OrderMarginPreviewRequests>(OrderMarginPreviewRequests::gatewayHooks(
            server.gateway, [&server](const std::string& text) { server.broadcastMessage(text); }));
    dispatcher->setHandler(
        RequestDispatcher::Route::OrderMarginPreview,
        [&server](const std::string&, const nlohmann::json& request, const std::string& reqId) {
            return server.handleOrderMarginPreview(request, reqId);
        });
}

std::string WebSocketServer::handleOrderMarginPreview(const nlohmann::json& request,
                                                      const std::string& reqId) {
    return impl->orderMarginPreviewRequests->handleOrderMarginPreview(request, reqId);
}
