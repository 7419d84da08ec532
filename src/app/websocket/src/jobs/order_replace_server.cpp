// WebSocketServer's order-replace glue: the tracker's gateway hooks, the "order.replace" slot
// and the entry points the event serialisers and start/stop call.

#include <nlohmann/json.hpp>

#include "gateway/gateway_service.h"
#include "server/server_impl.h"

namespace {

// Without a gateway only broadcast is set and the other hooks keep their defaults, so the tracker
// has to test a hook before calling it. The broadcast hook holds the server by reference, so the
// server must outlive the tracker, while the gate hook keeps its own share of the gateway.
OrderReplaceTracker::Hooks trackerHooks(WebSocketServer& server,
                                        const std::shared_ptr<GatewayService>& gateway) {
    OrderReplaceTracker::Hooks hooks;
    hooks.broadcast = [&server](const std::string& text) { server.broadcastMessage(text); };
    if (!gateway) return hooks;
    OrderRequests::Hooks orders = OrderRequests::gatewayHooks(gateway);
    hooks.sendOrder = std::move(orders.sendOrder);
    hooks.cancelOrder = std::move(orders.cancelOrder);
    hooks.submissionGateRejectCode = [gateway](std::string* code, std::string* message) {
        return gateway->submissionGateRejectCode(code, message);
    };
    return hooks;
}

}  // namespace

// Has to run before the entry points below, which use orderReplace without a null test. Without a
// gateway the tracker still exists, but the route gets no handler here.
void WebSocketServer::Impl::setupOrderReplace() {
    orderReplace = std::make_unique<OrderReplaceTracker>(trackerHooks(self, self.gateway));
    if (!self.gateway) return;
    // The handler keeps a plain pointer, so the tracker must stay alive for as long as the
    // dispatcher can call it.
    OrderReplaceTracker* tracker = orderReplace.get();
    dispatcher->setHandler(
        RequestDispatcher::Route::OrderReplace,
        [tracker](const std::string&, const nlohmann::json& request, const std::string& reqId) {
            return tracker->handleOrderReplace(request, reqId);
        });
}

// The returned key goes back into advanceOrderReplaceTasks for the same order, which then does not
// store the snapshot again.
std::string WebSocketServer::recordOrderReplaceSnapshot(
    const gateway::types::OrderUpdateEvent& order) {
    return impl->orderReplace->recordOrderSnapshot(order);
}

void WebSocketServer::advanceOrderReplaceTasks(const gateway::types::OrderUpdateEvent& order,
                                               const std::string& recordedKey) {
    impl->orderReplace->advanceRecordedOrder(order, recordedKey);
}

void WebSocketServer::advanceOrderReplaceTasks(const gateway::types::ErrorEvent& error) {
    impl->orderReplace->advanceOrderReplaceTasks(error);
}

void WebSocketServer::submitPositionReadyOrderReplaceTasks(std::uint64_t revision) {
    impl->orderReplace->submitPositionReadyOrderReplaceTasks(revision);
}

void WebSocketServer::startOrderReplaceTimeoutWorker() {
    impl->orderReplace->startOrderReplaceTimeoutWorker();
}

void WebSocketServer::stopOrderReplaceTimeoutWorker() {
    impl->orderReplace->stopOrderReplaceTimeoutWorker();
}

void WebSocketServer::setOrderReplaceTiming(std::chrono::milliseconds taskDeadline,
                                            std::chrono::milliseconds resultMemory,
                                            std::chrono::milliseconds workerCycle) {
    // Filled by position, and the three values share one type, so the compiler would not notice a
    // swap.
    impl->orderReplace->setTiming({taskDeadline, resultMemory, workerCycle});
}

std::size_t WebSocketServer::orderReplaceTaskCount() const {
    return impl->orderReplace->taskCount();
}
