// Inbound messages.

#include "infra/logger.h"
#include "server_impl.h"
#include "websocket/ws_auth.h"

// Logs the size and the redacted text of an inbound payload, then passes the unredacted payload to
// processRequest, whose reply is empty.
std::string WebSocketServer::handleMessage(const std::string& payload) {
    LOG_INFO("Received [payload_size=" + std::to_string(payload.size()) +
             "]: " + ws_auth::redactInboundPayload(payload));
    return processRequest(payload);
}

std::string WebSocketServer::processRequest(const std::string&) {
    // Requests are not answered yet.
    return "";
}
