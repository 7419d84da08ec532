// Every order passes the request dispatcher on the io thread. Its floor in the same run: the
// least any handler must do with the same text, parse it and write an acknowledgement; the
// dispatcher's own share (depth scan, envelope checks, gates, routing) is the difference.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "websocket/order_ack_protocol.h"
#include "websocket/request_dispatcher.h"

namespace {

const std::string kOrder =
    R"({"type":"order.new","req_id":"ord-000123","data":{"client_order_id":"0f8fad5b-d9cb-469f-a165-70867728950e","instrument_id":"rb2505","exchange_id":"SHFE","direction":"BUY","offset":"OPEN","price_type":"LIMIT","time_in_force":"GFD","hedge_flag":"SPECULATION","limit_price":3521.0,"volume":2}})";

std::string ackFor(const nlohmann::json& request) {
    return order_ack_protocol::createResponse(
        "order.new.ack", request["req_id"].get<std::string>(), true, "", "",
        request["data"]["client_order_id"].get<std::string>());
}

void BM_ParseAndAckFloor(benchmark::State& state) {
    for (auto _ : state) {
        const nlohmann::json request = nlohmann::json::parse(kOrder);
        benchmark::DoNotOptimize(ackFor(request));
    }
}
BENCHMARK(BM_ParseAndAckFloor);

void BM_DispatchOrderNew(benchmark::State& state) {
    RequestDispatcher dispatcher(
        RequestDispatcher::Gates{[] { return true; }, [] { return false; }});
    dispatcher.setHandler(RequestDispatcher::Route::OrderNew,
                          [](const std::string&, const nlohmann::json& request,
                             const std::string&) { return ackFor(request); });
    for (auto _ : state) benchmark::DoNotOptimize(dispatcher.processRequest(kOrder));
}
BENCHMARK(BM_DispatchOrderNew);

// A query during the session bootstrap: refused after the gate, before any handler.
void BM_DispatchBootstrapRefusal(benchmark::State& state) {
    RequestDispatcher dispatcher(
        RequestDispatcher::Gates{[] { return true; }, [] { return true; }});
    const std::string query = R"({"type":"query.orders","req_id":"q1","data":{}})";
    for (auto _ : state) benchmark::DoNotOptimize(dispatcher.processRequest(query));
}
BENCHMARK(BM_DispatchBootstrapRefusal);

}  // namespace

BENCHMARK_MAIN();
