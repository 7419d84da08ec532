// The io thread's own work for one "order.new", the order entry itself left out: the inbound
// log text, the dispatcher (depth scan, strict parse, envelope), the schema check, the read of
// the order, the acknowledgement with the outcome's members, and the reply's log text. The
// order entry is a hook that answers at once with an accepted outcome.
// Floor of the same run: parse the same text and write an acknowledgement of the same size.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "bench_ratio.h"
#include "requests/order_requests.h"
#include "websocket/order_ack_protocol.h"
#include "websocket/request_dispatcher.h"
#include "websocket/ws_auth.h"

namespace {

namespace gt = gateway::types;

// The request of ws_order_new_bench.
const std::string kOrder =
    R"({"type":"order.new","req_id":"b17","data":{"client_order_id":"bench-oe-0000017",)"
    R"("instrument_id":"rb2610","direction":"BUY","offset":"OPEN","price":3300,)"
    R"("volume":1,"price_type":"LIMIT","time_in_force":"GFD"}})";

OrderRequests::Hooks acceptingHooks() {
    OrderRequests::Hooks hooks;
    hooks.sendOrder = [](const gt::NewOrderRequest& order, std::string*, std::string* id,
                         gt::OrderSubmissionResult* result) {
        *id = order.client_order_id;
        result->accepted = true;
        result->trading_day = "20260105";
        result->recovery_state = "NONE";
        result->submit_evidence = "RETURNED_ACCEPTED";
        result->submission_persistence = "DURABLE";
        result->activity_lifecycle = "SUBMITTING";
        return 0;
    };
    return hooks;
}

// A dispatcher with the real order handler, its order entry `orders`.
std::unique_ptr<RequestDispatcher> orderDispatcher(OrderRequests& orders) {
    auto dispatcher = std::make_unique<RequestDispatcher>(
        RequestDispatcher::Gates{[] { return true; }, [] { return false; }});
    dispatcher->setHandler(RequestDispatcher::Route::OrderNew,
                           [&orders](const std::string&, const nlohmann::json& request,
                                     const std::string& reqId) {
                               return orders.handleOrderNew(request, reqId);
                           });
    return dispatcher;
}

// The least any handler does with the text: parse it and write an acknowledgement of the
// ack's size.
void BM_ParseAndAckFloor(benchmark::State& state) {
    const nlohmann::json extra = {{"accepted", true},
                                  {"activity_lifecycle", "SUBMITTING"},
                                  {"error_source", "gateway"}};
    for (auto _ : state) {
        const nlohmann::json request = nlohmann::json::parse(kOrder);
        benchmark::DoNotOptimize(order_ack_protocol::createResponse(
            "order.new.ack", request["req_id"].get<std::string>(), true, "", "",
            request["data"]["client_order_id"].get<std::string>(), extra));
    }
}
BENCHMARK(BM_ParseAndAckFloor);

// Dispatch, schema, read and acknowledgement of the real handler.
void BM_DispatchOrderNewHandler(benchmark::State& state) {
    OrderRequests orders(acceptingHooks());
    const auto dispatcher = orderDispatcher(orders);
    for (auto _ : state) benchmark::DoNotOptimize(dispatcher->processRequest(kOrder));
}
BENCHMARK(BM_DispatchOrderNewHandler);

// The texts of the "Received" and "Reply:" lines (the logger's own work left out).
void BM_InboundAndReplyLogText(benchmark::State& state) {
    OrderRequests orders(acceptingHooks());
    const std::string reply = orderDispatcher(orders)->processRequest(kOrder);
    for (auto _ : state) {
        char prefix[48];
        const int n = std::snprintf(prefix, sizeof prefix, "Received [payload_size=%zu]: ",
                                    kOrder.size());
        benchmark::DoNotOptimize(ws_auth::payloadForLog(
            std::string_view(prefix, static_cast<std::size_t>(n)), kOrder));
        benchmark::DoNotOptimize(ws_auth::payloadForLog("Reply: ", reply));
    }
}
BENCHMARK(BM_InboundAndReplyLogText);

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::runWithRatios(argc, argv,
                                      {{"BM_DispatchOrderNewHandler", "BM_ParseAndAckFloor"}});
}
