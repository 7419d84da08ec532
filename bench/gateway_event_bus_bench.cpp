// The event bus sits on the road of every broker return to the client. Each measurement has
// its floor in the same run: the same hand-over done with a bare mutex, deque and condition
// variable, which no queue with one dispatch thread can beat.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "bare_queue.h"
#include "gateway/gateway_service.h"

namespace gt = gateway::types;
using Type = GatewayService::Event::Type;

using BareQueue = bench_floor::BareQueue<gt::MarketDataEvent>;

// One tick from a broker thread to the client-side handler and back (round trip).
static void BM_EventBusTickRoundTrip(benchmark::State& state) {
    GatewayService service{GatewayConfig{}};
    std::atomic<std::uint64_t> seen{0};
    service.setMarketDataHandler([&](const gt::MarketDataEvent&) { seen.fetch_add(1); });
    service.start();
    std::uint64_t sent = 0;
    for (auto _ : state) {
        service.pushEvent(Type::MarketData, std::make_shared<gt::MarketDataEvent>());
        ++sent;
        while (seen.load() != sent) {
        }
    }
    service.stop();
}
BENCHMARK(BM_EventBusTickRoundTrip)->UseRealTime();

static void BM_FloorTickRoundTrip(benchmark::State& state) {
    std::atomic<std::uint64_t> seen{0};
    BareQueue queue([&](const gt::MarketDataEvent&) { seen.fetch_add(1); });
    std::uint64_t sent = 0;
    for (auto _ : state) {
        queue.push(std::make_shared<gt::MarketDataEvent>());
        ++sent;
        while (seen.load() != sent) {
        }
    }
}
BENCHMARK(BM_FloorTickRoundTrip)->UseRealTime();

// What a producer pays per push while the dispatch thread keeps draining.
static void BM_EventBusPushCost(benchmark::State& state) {
    GatewayService service{GatewayConfig{}};
    std::atomic<std::uint64_t> seen{0};
    service.setMarketDataHandler([&](const gt::MarketDataEvent&) { seen.fetch_add(1); });
    service.start();
    std::uint64_t sent = 0;
    for (auto _ : state) {
        service.pushEvent(Type::MarketData, std::make_shared<gt::MarketDataEvent>());
        ++sent;
    }
    // Not timed: the loop is over.
    while (seen.load() != sent) std::this_thread::yield();
    service.stop();
}
BENCHMARK(BM_EventBusPushCost);

static void BM_FloorPushCost(benchmark::State& state) {
    std::atomic<std::uint64_t> seen{0};
    BareQueue queue([&](const gt::MarketDataEvent&) { seen.fetch_add(1); });
    std::uint64_t sent = 0;
    for (auto _ : state) {
        queue.push(std::make_shared<gt::MarketDataEvent>());
        ++sent;
    }
    while (seen.load() != sent) std::this_thread::yield();
}
BENCHMARK(BM_FloorPushCost);

BENCHMARK_MAIN();
