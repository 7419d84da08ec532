// The query-trader preparation job and the "query_trader.prepare" route.

#include <exception>
#include <nlohmann/json.hpp>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "server/log_sources.h"
#include "server/server_impl.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/query_trader_prepare_jobs.h"

namespace {
constexpr const char* kAckType = "query_trader.prepare.ack";
}  // namespace

QueryTraderPrepareJobs::QueryTraderPrepareJobs(Hooks hooks_) : hooks(std::move(hooks_)) {}

// A std::thread destroyed while joinable terminates the process, so destruction waits for a
// running job to return.
QueryTraderPrepareJobs::~QueryTraderPrepareJobs() { join(); }

std::string QueryTraderPrepareJobs::successAck(const std::string& reqId) {
    return order_ack_protocol::createResponse(kAckType, reqId, true, "", "");
}

std::string QueryTraderPrepareJobs::failureAck(const std::string& reqId,
                                               const std::string& message) {
    return order_ack_protocol::createResponse(kAckType, reqId, false,
                                              "QUERY_TRADER_PREPARE_FAILED", message);
}

std::string QueryTraderPrepareJobs::inFlightAck(const std::string& reqId) {
    return order_ack_protocol::createResponse(kAckType, reqId, false,
                                              "QUERY_TRADER_PREPARE_IN_FLIGHT",
                                              "Query TD prepare is already in progress");
}

// Returns without waiting for the preparation: the outcome, a refusal included, reaches clients
// through the broadcast hook under the request's own id.
void QueryTraderPrepareJobs::start(const std::string& reqId) {
    bool expected = false;
    // Of two simultaneous calls only one turns the flag from false to true; the other is answered
    // as in flight and starts nothing.
    if (!prepareInFlight.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        broadcast(inFlightAck(reqId));
        return;
    }
    std::lock_guard<std::mutex> lock(threadMutex);
    // The previous job clears the flag before it broadcasts, so its thread may still be finishing
    // here, and stays joinable even when done. Assigning over a joinable std::thread would
    // terminate the process.
    if (prepareThread.joinable()) prepareThread.join();
    try {
        // The id is captured by copy because the job may outlive the caller's string.
        prepareThread = std::thread([this, reqId] { runJob(reqId); });
    } catch (const std::exception& e) {
        // Without its thread the job never answers: answer here, or the flag stays set.
        LOG_ERROR_AS(kServerLogSource,
                     std::string("Query TD prepare job could not start: ") + e.what());
        prepareInFlight.store(false, std::memory_order_release);
        broadcast(failureAck(reqId, kUnexpectedFailureText));
    }
}

void QueryTraderPrepareJobs::runJob(const std::string& reqId) {
    std::string reply;
    try {
        std::string error;
        // Without a prepare hook the job takes the failure path, with an empty error text.
        const bool ok = hooks.prepare && hooks.prepare(&error);
        reply = ok ? successAck(reqId) : failureAck(reqId, error);
    } catch (const std::exception& e) {
        LOG_ERROR_AS(kServerLogSource, std::string("Query TD prepare job failed: ") + e.what());
        reply = failureAck(reqId, kUnexpectedFailureText);
    } catch (...) {
        LOG_ERROR_AS(kServerLogSource, "Query TD prepare job failed: unknown exception");
        reply = failureAck(reqId, kUnexpectedFailureText);
    }
    // Cleared before the reply goes out, so a client that asks again as soon as it reads the
    // answer is not told that the job is still in flight.
    prepareInFlight.store(false, std::memory_order_release);
    broadcast(reply);
}

// Swallows whatever the hook throws: an exception leaving the job's thread function would
// terminate the process. The answer is then lost and only logged.
void QueryTraderPrepareJobs::broadcast(const std::string& text) {
    try {
        if (hooks.broadcast) hooks.broadcast(text);
    } catch (...) {
        LOG_ERROR_AS(kServerLogSource, "Query TD prepare answer could not be broadcast");
    }
}

void QueryTraderPrepareJobs::join() {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (prepareThread.joinable()) prepareThread.join();
    prepareInFlight.store(false, std::memory_order_release);
}

// The job object is created by setupQueryTraderPrepareRoute, which has to run before this call.
void WebSocketServer::startQueryTraderPrepareAsync(const std::string& reqId) {
    impl->queryTraderPrepareJobs->start(reqId);
}

void WebSocketServer::Impl::setupQueryTraderPrepareRoute() {
    WebSocketServer& server = self;
    QueryTraderPrepareJobs::Hooks hooks;
    if (server.gateway) {
        // The hook keeps its own shared pointer, so the gateway lives at least as long as the
        // hook. With no gateway the hook stays empty and each preparation is answered as failed.
        std::shared_ptr<GatewayService> gw = server.gateway;
        hooks.prepare = [gw](std::string* error) {
            return gw->prepareQueryTraderForInstrumentCatalog(error);
        };
    }
    // The server is captured by reference and must outlive the jobs object, whose destructor joins
    // the thread that may still be broadcasting.
    hooks.broadcast = [&server](const std::string& text) { server.broadcastMessage(text); };
    queryTraderPrepareJobs = std::make_unique<QueryTraderPrepareJobs>(std::move(hooks));
    QueryTraderPrepareJobs* jobs = queryTraderPrepareJobs.get();
    dispatcher->setHandler(RequestDispatcher::Route::QueryTraderPrepare,
                           [jobs](const std::string&, const nlohmann::json&,
                                  const std::string& reqId) {
                               jobs->start(reqId);
                               // There is no result to return yet; the acknowledgement follows
                               // through the broadcast hook.
                               return std::string();
                           });
}
