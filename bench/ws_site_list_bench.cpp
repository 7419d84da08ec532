// "site.list" through the real server and a real WebSocket client, against its floor: a bare
// websocketpp echo server on the same transport that answers every message with a prepared
// reply of the same size. Latency (one request at a time: p50, p99) and throughput (64
// requests in flight), with the logger at INFO and at WARN.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_console.h"
#include "ws_loops.h"
#include "ws_reply_floor.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "websocket/websocket_server.h"
#include "ws_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_floor::ReplyFloor;

constexpr int kInFlight = 64;
// Sent unchanged for every request, so the replies can share one length, which isReply relies on.
const std::string kRequest = R"({"type":"site.list","req_id":"1"})";

struct Target {
    std::uint16_t port = 0;
    std::string path;
    bool greets = false;  // the gateway replays "connection.status" first
};

using ws_loops::Figures;

// [0] WARN, [1] INFO; the floor does not log.
Figures g_siteList[2];
// The latency run and the throughput run of the floor write into this same object, and the closing
// report needs figures from both.
Figures g_floor;
std::unique_ptr<WebSocketServer> g_server;
std::unique_ptr<ReplyFloor> g_echo;
Target g_serverTarget;
Target g_echoTarget;
// Filled by the probe in main before any benchmark runs; it sets both what the floor sends and the
// length isReply accepts.
std::string g_reply;

// 101 is the HTTP status of an accepted WebSocket upgrade. The greeting has to be read here, since
// the throughput run counts any message as a reply and would take it for the first one.
bool open(testutil::WsTestClient& client, const Target& t) {
    if (client.connect(t.port, t.path) != 101) return false;
    return !t.greets || client.receive().has_value();
}

// The benchmark's Arg selects the level, 1 for INFO and otherwise WARN, and the same number
// indexes g_siteList. The level stays set for whatever runs next.
void setLevel(benchmark::State& state) {
    Logger::instance().init("", state.range(0) == 1 ? "INFO" : "WARN");
}

// The site list, or the floor's reply of its size.
bool isReply(const std::optional<std::string>& text) { return text && text->size() == g_reply.size(); }

void latency(benchmark::State& state, const Target& t, Figures& out) {
    testutil::WsTestClient client;
    if (!open(client, t)) {
        state.SkipWithError("connect failed");
        return;
    }
    ws_loops::latency(state, client, [&client] { client.sendText(kRequest); }, isReply, out);
    client.close();
}

void throughput(benchmark::State& state, const Target& t, Figures& out) {
    testutil::WsTestClient client;
    if (!open(client, t)) {
        state.SkipWithError("connect failed");
        return;
    }
    // Any message counts as a reply here, without the length test of the latency run.
    ws_loops::throughput(
        state, client, [&client] { client.sendText(kRequest); },
        [](const std::optional<std::string>& text) { return text.has_value(); }, kInFlight,
        "req_per_s", out);
    client.close();
}

void BM_SiteListLatency(benchmark::State& state) {
    setLevel(state);
    latency(state, g_serverTarget, g_siteList[state.range(0)]);
}
// The fixed count gives the percentiles a known base: with 20000 samples, about 200 lie above p99.
// Args must stay 0 and 1, the only slots of g_siteList.
BENCHMARK(BM_SiteListLatency)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_FloorEchoLatency(benchmark::State& state) { latency(state, g_echoTarget, g_floor); }
BENCHMARK(BM_FloorEchoLatency)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_SiteListThroughput64(benchmark::State& state) {
    setLevel(state);
    throughput(state, g_serverTarget, g_siteList[state.range(0)]);
}
BENCHMARK(BM_SiteListThroughput64)->Arg(0)->Arg(1)->Iterations(100000)->Unit(benchmark::kMicrosecond);

void BM_FloorEchoThroughput64(benchmark::State& state) { throughput(state, g_echoTarget, g_floor); }
BENCHMARK(BM_FloorEchoThroughput64)->Iterations(100000)->Unit(benchmark::kMicrosecond);

// Four sites, site_0 to site_3, each copied into both lists of the config. Their number and texts
// shape the reply, and so the size of the floor's message too.
GatewayConfig catalog() {
    GatewayConfig config;
    for (int i = 0; i < 4; ++i) {
        SiteDefinition site;
        site.site_id = "site_" + std::to_string(i);
        site.site_name = "Broker site " + std::to_string(i);
        site.broker_id = "9999";
        site.node_type = "site";
        config.sites.push_back(site);
        config.site_definitions.push_back(site);
    }
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    const auto dir = std::filesystem::temp_directory_path() / "orvex-bench-ws";
    std::filesystem::create_directories(dir);
    bench_console::ConsoleToFile console((dir / "console.txt").string());
    Logger::instance().init((dir / "logs").string(), "INFO");

    auto gateway = std::make_shared<GatewayService>(catalog());
    // Port 0 lets the system pick a free port, so boundPort is read only after start.
    g_server = std::make_unique<WebSocketServer>(0, gateway, "127.0.0.1", false, 10);
    if (!gateway->start() || !g_server->start()) {
        console.report() << "the gateway or the WebSocket server did not start\n";
        return 1;
    }
    // A client is greeted with the latest status once there is one.
    for (int i = 0; i < 1000 && g_server->lastConnectionStatus().empty(); ++i) {
        // At most 1000 waits of 5 ms, about 5 s. Running out is not an error yet: the probe's open
        // then has to receive the greeting itself or main returns 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    g_serverTarget = {g_server->boundPort(), "/?token=" + g_server->currentToken(), true};
    {
        testutil::WsTestClient probe;
        if (!open(probe, g_serverTarget) || !probe.sendText(kRequest)) return 1;
        g_reply = probe.receive().value_or("");
        probe.close();
    }
    // Must follow the probe, whose reply it sends back. One prepared reply means one answer per
    // request, as the throughput count expects.
    g_echo = std::make_unique<ReplyFloor>(std::vector<std::string>{g_reply});
    g_echoTarget = {g_echo->port(), "/", false};

    if (!bench_console::runBenchmarks(argc, argv, console)) return 1;
    // Clients are cut off before the gateway behind the server stops; the floor's server ends here
    // too, not at static destruction.
    g_server->stop();
    gateway->stop();
    g_echo.reset();

    auto& out = console.report();
    char line[256];
    std::snprintf(line, sizeof(line),
                  "site.list (%zu-byte reply) vs bare websocketpp echo of the same size; logger "
                  "console lines went to %s\n",
                  g_reply.size(), console.path().c_str());
    out << line;
    // Same order as g_siteList: index 0 is WARN, 1 is INFO.
    const char* names[2] = {"WARN", "INFO"};
    for (int level = 0; level < 2; ++level) {
        const Figures& f = g_siteList[level];
        // Without floor figures no ratio can be formed for either level, so the loop ends; a level
        // lacking its own figures, as when a filter left out its runs, is only skipped. Both tests
        // also keep zero out of the divisions.
        if (g_floor.latency.p50 <= 0 || g_floor.perSecond <= 0) break;
        if (f.latency.p50 <= 0 || f.perSecond <= 0) continue;
        // Ratios are server over floor, so lower is better for latency and higher for throughput:
        // 60 us against 50 us prints x1.20, and 40000 req/s against 80000 prints x0.50, both just
        // at the goals.
        std::snprintf(line, sizeof(line),
                      "  %s: p50 %.1f us vs %.1f us (x%.2f, goal at INFO <= 1.2)  p99 %.1f us vs "
                      "%.1f us (x%.2f)  %.0f req/s vs %.0f (x%.2f, goal at INFO >= 0.5)\n",
                      names[level], f.latency.p50, g_floor.latency.p50,
                      f.latency.p50 / g_floor.latency.p50, f.latency.p99, g_floor.latency.p99,
                      f.latency.p99 / g_floor.latency.p99, f.perSecond, g_floor.perSecond,
                      f.perSecond / g_floor.perSecond);
        out << line;
    }
    out.flush();
    return 0;
}
