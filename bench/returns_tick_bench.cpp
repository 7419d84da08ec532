// A market-data tick from the adapter's callback to its "md.tick" text: the gateway's tick
// handler (identity, depth completion, the event queued on the bus), the event taken off the
// bus, and the message built. Floor of the same run: the same payload handed over a
// mutex-guarded queue and the same JSON written (copied from a built object and dumped).

#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "bench_ratio.h"
#include "bench_ticks.h"
#include "handover_floor.h"
#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "gateway_test_peer.h"
#include "events/market_data_messages.h"
#include "websocket/websocket_server.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;

struct Gateway {
    Gateway() : peer(service) {
        peer.setProvider("ctp", "s-1");
        peer.setAccount("u1", "u1");
        peer.setInstrumentReference("rb2610", "SHFE", "rb", pt::ProductClass::FUTURES, 10);
    }
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer;
};

}  // namespace

static void BM_TickToMdTickText(benchmark::State& state) {
    Gateway g;
    const auto tick = bench_ticks::fiveLevelTick();
    std::size_t bytes = 0;
    for (auto _ : state) {
        g.peer.handleMarketData(tick);
        const auto events =
            g.peer.takeQueuedEvents<gt::MarketDataEvent>(GatewayService::Event::Type::MarketData);
        const std::string text = WebSocketServer::marketDataTickMessage(*events.front());
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TickToMdTickText);

static void BM_TickFloorHandOverAndWrite(benchmark::State& state) {
    Gateway g;
    g.peer.handleMarketData(bench_ticks::fiveLevelTick());
    const auto model =
        g.peer.takeQueuedEvents<gt::MarketDataEvent>(GatewayService::Event::Type::MarketData)
            .front();
    nlohmann::json message = nlohmann::json::object();
    message["type"] = "md.tick";
    message["req_id"] = nullptr;
    message["data"] = gt::marketDataTickData(*model);
    bench_floor::handOverAndWrite(state, *model, message);
}
BENCHMARK(BM_TickFloorHandOverAndWrite);

int main(int argc, char** argv) {
    return bench_ratio::runWithRatios(argc, argv,
                                      {{"BM_TickToMdTickText", "BM_TickFloorHandOverAndWrite"}});
}
