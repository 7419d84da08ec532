// WebSocketServer's acknowledgement builder and query worker entry points.

#include <nlohmann/json.hpp>

#include "server/server_impl.h"
#include "websocket/order_ack_protocol.h"

// Adds the caller's JSON data to the acknowledgement; the overload below builds one without it.
std::string WebSocketServer::createAckResponse(const std::string& type, const std::string& reqId,
                                               bool success, const std::string& code,
                                               const std::string& message,
                                               const std::string& clientOrderId,
                                               const nlohmann::json& data) {
    return order_ack_protocol::createResponse(type, reqId, success, code, message, clientOrderId,
                                              data);
}

std::string WebSocketServer::createAckResponse(const std::string& type, const std::string& reqId,
                                               bool success, const std::string& code,
                                               const std::string& message,
                                               const std::string& clientOrderId) {
    return order_ack_protocol::createResponse(type, reqId, success, code, message, clientOrderId);
}

// False means the task was not queued, because the server is not running, the worker is stopping
// or the queue is full. No reply will come from the worker then, so the caller must send one.
bool WebSocketServer::enqueueQueryTask(const std::string& type, const nlohmann::json& data,
                                       const std::string& reqId) {
    return impl->queryWorker->enqueueQueryTask(type, data, reqId);
}

// Does nothing while a worker thread is held; after a stop it starts a new one and lets tasks in
// again.
void WebSocketServer::startQueryWorker() { impl->queryWorker->startQueryWorker(); }

// Waits for the query in progress, while queued ones are dropped unanswered.
void WebSocketServer::stopQueryWorker() { impl->queryWorker->stopQueryWorker(); }
