// "md.tick" delivery through the real server to a real WebSocket client: from the market-data
// callback (the gateway's tick handler, called on the benchmark's thread) over the event bus,
// the message built, the broadcast handed to the io thread, and the frame read by the client.
// Floor of the same run: a bare websocketpp server that, on the same call, hands the very
// bytes of that md.tick to its io thread, which sends them. Latency (one tick at a time: p50,
// p99) and ticks per second (64 in flight, each of its own instrument: ticks of one instrument
// that the io thread has not taken yet merge). The logger runs at INFO, the product's default.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_console.h"
#include "bench_ticks.h"
#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "infra/logger.h"
#include "websocket/websocket_server.h"
#include "ws_loops.h"
#include "ws_push_floor.h"
#include "ws_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pt = ports::trading;

constexpr int kInFlight = 64;
constexpr int kTicks = 20000;

using ws_loops::Figures;

Figures g_ticks;
Figures g_floor;
std::shared_ptr<GatewayService> g_service;
std::unique_ptr<GatewayServiceTestPeer> g_peer;
std::unique_ptr<WebSocketServer> g_server;
std::unique_ptr<bench_floor::PushFloor> g_push;
std::string g_tickText;

struct Target {
    std::uint16_t port = 0;
    std::string path;
    std::function<void()> push;  // one tick, from the market-data side
};
Target g_serverTarget;
Target g_serverRotating;  // the next of kInFlight instruments each time
Target g_floorTarget;

// Connected once the server counts the client; messages sent before (a greeting) are read.
bool open(testutil::WsTestClient& client, const Target& t) {
    if (client.connect(t.port, t.path) != 101) return false;
    while (client.receive(std::chrono::milliseconds(50))) {
    }
    return true;
}

bool isTick(const std::optional<std::string>& text) {
    return text && text->size() == g_tickText.size();
}

void latency(benchmark::State& state, const Target& t, Figures& out) {
    testutil::WsTestClient client;
    if (!open(client, t)) {
        state.SkipWithError("connect failed");
        return;
    }
    ws_loops::latency(state, client, t.push, isTick, out);
    client.close();
}

void throughput(benchmark::State& state, const Target& t, Figures& out) {
    testutil::WsTestClient client;
    if (!open(client, t)) {
        state.SkipWithError("connect failed");
        return;
    }
    ws_loops::throughput(state, client, t.push, isTick, kInFlight, "ticks_per_s", out);
    client.close();
}

void BM_MdTickLatency(benchmark::State& state) { latency(state, g_serverTarget, g_ticks); }
BENCHMARK(BM_MdTickLatency)->UseManualTime()->Iterations(kTicks)->Unit(benchmark::kMicrosecond);

void BM_FloorPushLatency(benchmark::State& state) { latency(state, g_floorTarget, g_floor); }
BENCHMARK(BM_FloorPushLatency)->UseManualTime()->Iterations(kTicks)->Unit(benchmark::kMicrosecond);

void BM_MdTickThroughput64(benchmark::State& state) { throughput(state, g_serverRotating, g_ticks); }
BENCHMARK(BM_MdTickThroughput64)->Iterations(5 * kTicks)->Unit(benchmark::kMicrosecond);

void BM_FloorPushThroughput64(benchmark::State& state) { throughput(state, g_floorTarget, g_floor); }
BENCHMARK(BM_FloorPushThroughput64)->Iterations(5 * kTicks)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    const auto dir = std::filesystem::temp_directory_path() / "orvex-bench-ws-md-tick";
    std::filesystem::create_directories(dir);
    // The server writes its token file into the working folder.
    std::filesystem::current_path(dir);
    bench_console::ConsoleToFile console((dir / "console.txt").string());
    Logger::instance().init((dir / "logs").string(), "INFO");

    g_service = std::make_shared<GatewayService>(GatewayConfig{});
    g_peer = std::make_unique<GatewayServiceTestPeer>(*g_service);
    g_peer->setProvider("ctp", "s-1");
    g_peer->setAccount("u1", "u1");
    // rb2610 and kInFlight - 1 more of the same id length, so that every tick has one size.
    std::vector<pt::MarketData> rotation;
    for (int i = 0; i < kInFlight; ++i) {
        pt::MarketData t = bench_ticks::fiveLevelTick();
        t.instrument_id = "rb" + std::to_string(2610 + i);
        g_peer->setInstrumentReference(t.instrument_id, "SHFE", "rb", pt::ProductClass::FUTURES, 10);
        rotation.push_back(t);
    }
    g_server = std::make_unique<WebSocketServer>(0, g_service, "127.0.0.1", false, 10);
    if (!g_service->start() || !g_server->start()) {
        console.report() << "the gateway or the WebSocket server did not start\n";
        return 1;
    }
    const pt::MarketData tick = bench_ticks::fiveLevelTick();
    g_serverTarget = {g_server->boundPort(), "/?token=" + g_server->currentToken(),
                      [&tick] { g_peer->handleMarketData(tick); }};
    g_serverRotating = g_serverTarget;
    g_serverRotating.push = [&rotation, next = std::size_t{0}]() mutable {
        g_peer->handleMarketData(rotation[next]);
        next = (next + 1) % rotation.size();
    };

    // One tick before the runs: the floor's bytes, and a warm road.
    {
        testutil::WsTestClient probe;
        if (!open(probe, g_serverTarget)) {
            console.report() << "the probe client did not connect\n";
            return 1;
        }
        g_serverTarget.push();
        const auto text = probe.receive();
        if (!text || text->find("\"type\":\"md.tick\"") == std::string::npos) {
            console.report() << "the probe tick was not delivered\n";
            return 1;
        }
        g_tickText = *text;
        probe.close();
    }
    g_push = std::make_unique<bench_floor::PushFloor>(g_tickText);
    g_floorTarget = {g_push->port(), "/", [] { g_push->push(); }};

    if (!bench_console::runBenchmarks(argc, argv, console)) return 1;
    g_server->stop();
    g_service->stop();
    g_push.reset();

    auto& out = console.report();
    char line[320];
    std::snprintf(line, sizeof(line),
                  "md.tick (%zu bytes) through the server vs a bare websocketpp server pushing the "
                  "same bytes; logger at INFO, console lines in %s\n",
                  g_tickText.size(), console.path().c_str());
    out << line;
    if (g_floor.latency.p50 > 0 && g_ticks.latency.p50 > 0) {
        std::snprintf(line, sizeof(line),
                      "  latency: p50 %.1f us vs %.1f us (x%.2f)  p99 %.1f us vs %.1f us (x%.2f)\n",
                      g_ticks.latency.p50, g_floor.latency.p50,
                      g_ticks.latency.p50 / g_floor.latency.p50, g_ticks.latency.p99,
                      g_floor.latency.p99, g_ticks.latency.p99 / g_floor.latency.p99);
        out << line;
    }
    if (g_floor.perSecond > 0 && g_ticks.perSecond > 0) {
        std::snprintf(line, sizeof(line), "  ticks/s (%d in flight): %.0f vs %.0f (x%.2f)\n",
                      kInFlight, g_ticks.perSecond, g_floor.perSecond,
                      g_ticks.perSecond / g_floor.perSecond);
        out << line;
    }
    out.flush();
    return 0;
}
