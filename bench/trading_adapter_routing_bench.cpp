// The adapter's share of the return path: one live order report, handed to the trader
// handler's order slot as the handler does (under its callback mutex), routed by the adapter
// to the per-order callback of a mapped order (lookup by front, session and reference, raw
// callback first). Its floor in the same run is the bare work the route cannot avoid: the
// record conversion and one call of a callable. The ratio is printed at the end of the run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/ctp/ctp_trader_handler.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "ctp_sim/sim_front.h"
#include "sim_trader.h"
#include "trader_handler_peer.h"

namespace {

namespace pt = ports::trading;
using adapters::ctp::CTPTradingApiAdapter;

double g_route_ns = 0;
double g_floor_ns = 0;

void BM_RouteLiveOrderReport(benchmark::State& state) {
    ctpsim::SimFront sim(bench_sim::frontOptions());
    if (!sim.start()) {
        state.SkipWithError("simulated front did not start");
        return;
    }
    auto adapter = bench_sim::loggedInAdapter(sim);
    if (!adapter) {
        state.SkipWithError("login failed");
        return;
    }
    // A hundred live orders are mapped, as in a busy session.
    std::string ref;
    std::size_t delivered = 0;
    adapter->setRawOrderCallback([](const pt::OrderUpdate&) {});
    for (int i = 0; i < 100; ++i) {
        pt::OrderRequest order;
        order.order_id = "bench-" + std::to_string(i);
        order.instrument_id = "rb2610";
        order.direction = pt::Direction::BUY;
        order.offset = pt::Offset::OPEN;
        order.limit_price = 3300;
        order.volume = 1;
        auto r = adapter->submitOrder(
            // Like the gateway's receivers, it captures the order's own id.
            order, [&delivered, id = order.order_id + std::string(28, '0')](
                       const pt::OrderUpdate& u) { delivered += u.order_id.size() + id.size(); });
        ref = r.order_ref;
    }
    auto handler = adapter->handler();
    const CThostFtdcOrderField record =
        bench_sim::liveOrderReport(ref, adapter->frontId(), adapter->sessionId());
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(peer(*handler).callback_mutex);
        peer(*handler).orderCallback(record, false, false, 0);
    }
    benchmark::DoNotOptimize(delivered);
    adapter.reset();
    sim.stop();
}

void BM_FloorConvertAndCall(benchmark::State& state) {
    const CThostFtdcOrderField record = bench_sim::liveOrderReport("100", 1, 2);
    std::size_t delivered = 0;
    const std::string id = std::string("bench-99") + std::string(28, '0');
    std::function<void(const pt::OrderUpdate&)> receiver =
        [&delivered, id](const pt::OrderUpdate& u) { delivered += u.order_id.size() + id.size(); };
    for (auto _ : state) {
        const pt::OrderUpdate u =
            CTPTradingApiAdapter::toOrderUpdate(record, false, false, 0, "bench-99");
        receiver(u);
    }
    benchmark::DoNotOptimize(delivered);
}

BENCHMARK(BM_RouteLiveOrderReport)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_FloorConvertAndCall)->Unit(benchmark::kNanosecond);

// Keeps the per-benchmark time for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const double ns = run.GetAdjustedRealTime();
            if (run.benchmark_name().find("BM_RouteLiveOrderReport") == 0) g_route_ns = ns;
            if (run.benchmark_name().find("BM_FloorConvertAndCall") == 0) g_floor_ns = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (g_floor_ns > 0 && g_route_ns > 0) {
        std::printf("adapter route of a live order report: %.0f ns, floor %.0f ns, ratio %.2f\n",
                    g_route_ns, g_floor_ns, g_route_ns / g_floor_ns);
    }
    return 0;
}
