// A client that reads, but slower than the ticks come: how late its answers are. Ticks of 14
// instruments flow through the real server (the gateway's tick handler, over the event bus) at
// 2,800 a second; the client reads one message every 2.5 ms (400 a second) and asks for
// "site.list" once the pipe has filled, then again after each answer. The figure is the time
// from the request to reading its answer. Floor of the same run: the same reader, at the same
// pace, asking with no tick flowing, so the difference is the time the answer spent behind the
// ticks ahead of it. The logger runs at INFO, the product's default.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_console.h"
#include "bench_ticks.h"
#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "infra/logger.h"
#include "websocket/websocket_server.h"
#include "ws_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace pt = ports::trading;

constexpr int kTicksPerSecond = 2800;
constexpr int kReadsPerSecond = 400;
constexpr int kAnswers = 8;
// Long enough for every buffer between the server and the reader to fill.
constexpr std::chrono::seconds kFill{3};

const std::vector<std::string> kInstruments = {
    "rb2605", "cu2603", "au2606", "sc2604", "m2605", "i2605",  "ag2606",
    "al2603", "zn2603", "ni2605", "SR605",  "TA605", "IF2603", "T2603"};

std::shared_ptr<GatewayService> g_service;
std::unique_ptr<GatewayServiceTestPeer> g_peer;
std::unique_ptr<WebSocketServer> g_server;
bench_console::Percentiles g_slow;
bench_console::Percentiles g_floor;
double g_slowTicksRead = 0;

// Ticks at a steady rate from the market-data side while alive.
class TickFlow {
  public:
    TickFlow() {
        thread_ = std::thread([this] {
            pt::MarketData tick = bench_ticks::fiveLevelTick();
            const auto step = std::chrono::nanoseconds(1000000000 / kTicksPerSecond);
            auto next = Clock::now();
            for (std::size_t n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
                tick.instrument_id = kInstruments[n % kInstruments.size()];
                tick.last_price = 3500 + static_cast<double>(n % 100);
                g_peer->handleMarketData(tick);
                next += step;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~TickFlow() {
        stop_.store(true);
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads one message per reading slot; returns the text of the first with `reqId`.
struct SlowReader {
    testutil::WsTestClient client;
    Clock::time_point nextRead = Clock::now();
    std::size_t ticksRead = 0;

    std::optional<std::string> readOne() {
        std::this_thread::sleep_until(nextRead);
        nextRead = std::max(nextRead + std::chrono::microseconds(1000000 / kReadsPerSecond),
                            Clock::now());
        auto text = client.receive(std::chrono::seconds(60));
        if (text && text->find("\"type\":\"md.tick\"") != std::string::npos) ++ticksRead;
        return text;
    }
    bool readUntilAnswer(const std::string& reqId) {
        const std::string tag = "\"req_id\":\"" + reqId + "\"";
        for (;;) {
            const auto text = readOne();
            if (!text) return false;
            if (text->find(tag) != std::string::npos) return true;
        }
    }
};

void answers(benchmark::State& state, bool ticks, bench_console::Percentiles& out) {
    SlowReader reader;
    if (reader.client.connect(g_server->boundPort(), "/?token=" + g_server->currentToken()) !=
        101) {
        state.SkipWithError("connect failed");
        return;
    }
    std::unique_ptr<TickFlow> flow;
    if (ticks) {
        flow = std::make_unique<TickFlow>();
        const auto filled = Clock::now() + kFill;
        while (Clock::now() < filled && reader.readOne()) {
        }
    }
    std::vector<double> samples;
    int n = 0;
    for (auto _ : state) {
        const std::string reqId = "a" + std::to_string(++n);
        const auto start = Clock::now();
        if (!reader.client.sendText(R"({"type":"site.list","req_id":")" + reqId + R"("})") ||
            !reader.readUntilAnswer(reqId)) {
            state.SkipWithError("no answer");
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.SetIterationTime(ms / 1e3);
        samples.push_back(ms);
    }
    flow.reset();
    reader.client.close();
    out = bench_console::percentiles(samples);
    state.counters["p50_ms"] = out.p50;
    state.counters["p99_ms"] = out.p99;
    if (ticks) g_slowTicksRead = static_cast<double>(reader.ticksRead);
}

void BM_SlowReaderAnswer(benchmark::State& state) { answers(state, true, g_slow); }
BENCHMARK(BM_SlowReaderAnswer)->UseManualTime()->Iterations(kAnswers)->Unit(benchmark::kMillisecond);

void BM_FloorSlowReaderAnswerNoTicks(benchmark::State& state) { answers(state, false, g_floor); }
BENCHMARK(BM_FloorSlowReaderAnswerNoTicks)
    ->UseManualTime()
    ->Iterations(kAnswers)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto dir = std::filesystem::temp_directory_path() / "orvex-bench-ws-md-slow-reader";
    std::filesystem::create_directories(dir);
    // The server writes its token file into the working folder.
    std::filesystem::current_path(dir);
    bench_console::ConsoleToFile console((dir / "console.txt").string());
    Logger::instance().init((dir / "logs").string(), "INFO");

    g_service = std::make_shared<GatewayService>(GatewayConfig{});
    g_peer = std::make_unique<GatewayServiceTestPeer>(*g_service);
    g_peer->setProvider("ctp", "s-1");
    g_peer->setAccount("u1", "u1");
    for (const auto& id : kInstruments) {
        g_peer->setInstrumentReference(id, "SHFE", id.substr(0, 2), pt::ProductClass::FUTURES, 10);
    }
    g_server = std::make_unique<WebSocketServer>(0, g_service, "127.0.0.1", false, 10);
    if (!g_service->start() || !g_server->start()) {
        console.report() << "the gateway or the WebSocket server did not start\n";
        return 1;
    }
    if (!bench_console::runBenchmarks(argc, argv, console)) return 1;
    g_server->stop();
    g_service->stop();

    auto& out = console.report();
    char line[320];
    std::snprintf(line, sizeof(line),
                  "site.list answer to a client reading %d messages/s while %d ticks/s flow, vs "
                  "the same reader with no tick; console lines in %s\n",
                  kReadsPerSecond, kTicksPerSecond, console.path().c_str());
    out << line;
    if (g_floor.p50 > 0 && g_slow.p50 > 0) {
        std::snprintf(line, sizeof(line),
                      "  answer: p50 %.1f ms vs %.1f ms  p99 %.1f ms vs %.1f ms; behind the "
                      "ticks ahead of it: %.1f ms at p99 (%.0f ticks read)\n",
                      g_slow.p50, g_floor.p50, g_slow.p99, g_floor.p99, g_slow.p99 - g_floor.p99,
                      g_slowTicksRead);
        out << line;
    }
    out.flush();
    return 0;
}
