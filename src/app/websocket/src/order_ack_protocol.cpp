#include "websocket/order_ack_protocol.h"

#include <nlohmann/json.hpp>

namespace order_ack_protocol {

std::string createResponse(const std::string& type, const std::string& reqId, bool success,
                           const std::string& code, const std::string& message,
                           const std::string& clientOrderId, const nlohmann::json& data) {
    nlohmann::json body = nlohmann::json::object();
    body["success"] = success;
    body["error"] = nullptr;
    if (!clientOrderId.empty()) body["client_order_id"] = clientOrderId;
    if (data.is_object()) {
        for (auto it = data.begin(); it != data.end(); ++it) body[it.key()] = it.value();
    }
    // The caller's failure code wins over an "error" member of the extra data.
    if (!success && !code.empty()) {
        body["error"] = nlohmann::json{{"code", code}, {"message", message}};
    }
    nlohmann::json reply = nlohmann::json::object();
    reply["type"] = type;
    reply["req_id"] = reqId;
    reply["data"] = std::move(body);
    // Objects are ordered maps, so dump() writes keys in ascending byte order; the strict
    // error handler refuses text that is not UTF-8 instead of sending it.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string createResponse(const std::string& type, const std::string& reqId, bool success,
                           const std::string& code, const std::string& message,
                           const std::string& clientOrderId) {
    return createResponse(type, reqId, success, code, message, clientOrderId,
                          nlohmann::json(nullptr));
}

}  // namespace order_ack_protocol
