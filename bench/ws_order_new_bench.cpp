// "order.new" over the WebSocket: from the client's send to its "order.new.ack", and to the
// first "order.update" of that order (the broker's insert return), through the real server,
// the real gateway logged in on the simulated front over loopback, the CTP adapter and back.
// Floors of the same run: a bare websocketpp server on loopback that answers each message with
// two prepared messages of the ack's and the update's sizes (the ack's floor), and one loopback
// TCP round trip of the front's frame sizes (an order insert out, the front's two order returns
// back), which the update's floor adds to the bare server's. One request at a time, each order
// cancelled (untimed) before the next; p50 and p99 of each, and their ratios to the floors. The
// logger runs at INFO, the product's default.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_console.h"
#include "ctp_user_api_struct.h"
#include "ctp_wire.h"
#include "ws_reply_floor.h"
#include "infra/logger.h"
#include "order_entry_sim.h"
#include "websocket/websocket_server.h"
#include "ws_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_floor::ReplyFloor;
using json = nlohmann::json;

constexpr int kOrders = 1000;

struct Figures {
    bench_console::Percentiles ack;
    bench_console::Percentiles update;
};

Figures g_order;
Figures g_floor;
bench_console::Percentiles g_frontTrip;
std::unique_ptr<oetest::OrderEntrySim> g_sim;
std::unique_ptr<WebSocketServer> g_server;
std::unique_ptr<ReplyFloor> g_echo;
std::unique_ptr<bench_floor::LoopbackRoundTrip> g_front;
std::string g_token;
std::size_t g_requestSize = 0;
int g_next = 1;

// A resting buy of one rb2610 (below the market, inside the day's limits).
std::string orderText(int n) {
    return R"({"type":"order.new","req_id":"b)" + std::to_string(n) +
           R"(","data":{"client_order_id":")" + oetest::clientOrderId(n) +
           R"(","instrument_id":"rb2610","direction":"BUY","offset":"OPEN","price":3300,)"
           R"("volume":1,"price_type":"LIMIT","time_in_force":"GFD"}})";
}

// The order.update of client order id `cid` with an exchange id once one arrives; "" else.
std::string orderSysIdOf(const std::string& text, const std::string& cid) {
    if (text.find("\"type\":\"order.update\"") == std::string::npos ||
        text.find(cid) == std::string::npos) {
        return "";
    }
    return json::parse(text)["data"].value("order_sys_id", "");
}

// Cancels order n once the exchange has it, untimed: every measured order starts from the same
// small book (the gateway does work per working order on each return).
bool cancelOrder(testutil::WsTestClient& client, int n, std::string sysId) {
    const std::string cid = oetest::clientOrderId(n);
    while (sysId.empty()) {
        const auto text = client.receive(std::chrono::seconds(10));
        if (!text) return false;
        sysId = orderSysIdOf(*text, cid);
    }
    client.sendText(R"({"type":"order.cancel","req_id":"x)" + std::to_string(n) +
                    R"(","data":{"order_sys_id":")" + sysId +
                    R"(","exchange_id":"SHFE","instrument_id":"rb2610"}})");
    for (;;) {
        const auto text = client.receive(std::chrono::seconds(10));
        if (!text) return false;
        if (text->find("\"type\":\"order.update\"") != std::string::npos &&
            text->find(cid) != std::string::npos &&
            text->find("\"order_status\":\"CANCELED\"") != std::string::npos) {
            return true;
        }
    }
}

// One order: microseconds to its ack and to its first order.update; false when either is
// missing or refused. Then the order is cancelled, untimed.
bool roundTrip(testutil::WsTestClient& client, int n, double& ackUs, double& updateUs,
               std::string* ackText = nullptr, std::string* updateText = nullptr) {
    const std::string reqId = "b" + std::to_string(n);
    const std::string cid = oetest::clientOrderId(n);
    const auto start = Clock::now();
    if (!client.sendText(orderText(n))) return false;
    bool haveAck = false;
    bool haveUpdate = false;
    std::string sysId;
    while (!haveAck || !haveUpdate) {
        const auto text = client.receive(std::chrono::seconds(10));
        if (!text) return false;
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (sysId.empty()) sysId = orderSysIdOf(*text, cid);
        // Cheap tests first: most messages are neither.
        if (!haveAck && text->find("\"type\":\"order.new.ack\"") != std::string::npos &&
            text->find("\"req_id\":\"" + reqId + "\"") != std::string::npos) {
            if (json::parse(*text)["data"]["success"] != true) return false;
            haveAck = true;
            ackUs = us;
            if (ackText) *ackText = *text;
        } else if (!haveUpdate && text->find("\"type\":\"order.update\"") != std::string::npos &&
                   text->find(cid) != std::string::npos) {
            haveUpdate = true;
            updateUs = us;
            if (updateText) *updateText = *text;
        }
    }
    return cancelOrder(client, n, sysId);
}

void BM_OrderNewOverWebSocket(benchmark::State& state) {
    testutil::WsTestClient client;
    if (client.connect(g_server->boundPort(), "/?token=" + g_token) != 101) {
        state.SkipWithError("connect failed");
        return;
    }
    std::vector<double> acks;
    std::vector<double> updates;
    for (auto _ : state) {
        double ackUs = 0;
        double updateUs = 0;
        if (!roundTrip(client, g_next++, ackUs, updateUs)) {
            state.SkipWithError("no accepted ack or no order.update");
            break;
        }
        state.SetIterationTime(updateUs / 1e6);
        acks.push_back(ackUs);
        updates.push_back(updateUs);
    }
    g_order.ack = bench_console::percentiles(acks);
    g_order.update = bench_console::percentiles(updates);
    state.counters["ack_p50_us"] = g_order.ack.p50;
    state.counters["ack_p99_us"] = g_order.ack.p99;
    state.counters["update_p50_us"] = g_order.update.p50;
    state.counters["update_p99_us"] = g_order.update.p99;
    client.close();
}
BENCHMARK(BM_OrderNewOverWebSocket)
    ->UseManualTime()
    ->Iterations(kOrders)
    ->Unit(benchmark::kMicrosecond);

// Each message of the client answered by `floor` with two messages: p50/p99 to each.
void runFloor(benchmark::State& state, const ReplyFloor& floor, Figures& figures) {
    testutil::WsTestClient client;
    if (client.connect(floor.port(), "/") != 101) {
        state.SkipWithError("connect failed");
        return;
    }
    const std::string request(g_requestSize, 'x');
    std::vector<double> firsts;
    std::vector<double> seconds;
    for (auto _ : state) {
        const auto start = Clock::now();
        client.sendText(request);
        const auto first = client.receive();
        const double firstUs =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        const auto second = client.receive();
        const double secondUs =
            std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!first || !second) {
            state.SkipWithError("reply missing");
            break;
        }
        state.SetIterationTime(secondUs / 1e6);
        firsts.push_back(firstUs);
        seconds.push_back(secondUs);
    }
    figures.ack = bench_console::percentiles(firsts);
    figures.update = bench_console::percentiles(seconds);
    state.counters["first_p50_us"] = figures.ack.p50;
    state.counters["second_p50_us"] = figures.update.p50;
    client.close();
}

void BM_FloorTwoRepliesOverWebSocket(benchmark::State& state) { runFloor(state, *g_echo, g_floor); }
BENCHMARK(BM_FloorTwoRepliesOverWebSocket)
    ->UseManualTime()
    ->Iterations(kOrders)
    ->Unit(benchmark::kMicrosecond);

void BM_FloorFrontRoundTrip(benchmark::State& state) {
    std::vector<double> trips;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!g_front->roundTrip()) {
            state.SkipWithError("round trip failed");
            break;
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        state.SetIterationTime(us / 1e6);
        trips.push_back(us);
    }
    g_frontTrip = bench_console::percentiles(trips);
    state.counters["p50_us"] = g_frontTrip.p50;
}
BENCHMARK(BM_FloorFrontRoundTrip)->UseManualTime()->Iterations(kOrders)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    const auto dir = std::filesystem::temp_directory_path() / "orvex-bench-ws-order";
    std::filesystem::create_directories(dir);
    // The server writes its token file into the working folder.
    std::filesystem::current_path(dir);
    bench_console::ConsoleToFile console((dir / "console.txt").string());
    Logger::instance().init((dir / "logs").string(), "INFO");

    g_sim = std::make_unique<oetest::OrderEntrySim>();
    const auto ready = g_sim->ready();
    if (!ready) {
        console.report() << "the gateway did not log in with the gate open: " << ready.message()
                         << "\n";
        return 1;
    }
    g_server = std::make_unique<WebSocketServer>(0, g_sim->site.service, "127.0.0.1", false, 10);
    if (!g_server->start()) {
        console.report() << "the WebSocket server did not start\n";
        return 1;
    }
    g_token = g_server->currentToken();

    // One order before the runs: the sizes of the floor's messages, and a warm road.
    std::string ackText;
    std::string updateText;
    {
        testutil::WsTestClient probe;
        double a = 0;
        double u = 0;
        if (probe.connect(g_server->boundPort(), "/?token=" + g_token) != 101 ||
            !testutil::waitFor([&] { return g_server->isTraderLoggedIn(); }) ||
            !roundTrip(probe, g_next++, a, u, &ackText, &updateText)) {
            console.report() << "the probe order was not acknowledged and reported\n";
            return 1;
        }
        probe.close();
    }
    g_requestSize = orderText(g_next).size();
    const std::vector<std::string> floorReplies{std::string(ackText.size(), 'a'),
                                                std::string(updateText.size(), 'u')};
    g_echo = std::make_unique<ReplyFloor>(floorReplies);
    // The front's frames: an order insert out; its two order returns (one packet) back.
    constexpr std::size_t kInsertFrame =
        sizeof(ctpwire::FrameHeader) + sizeof(CThostFtdcInputOrderField);
    constexpr std::size_t kReturnFrame = sizeof(ctpwire::FrameHeader) + sizeof(CThostFtdcOrderField);
    g_front = std::make_unique<bench_floor::LoopbackRoundTrip>(kInsertFrame, 2 * kReturnFrame);

    if (!bench_console::runBenchmarks(argc, argv, console)) return 1;
    g_server->stop();
    g_echo.reset();
    g_front.reset();
    g_sim.reset();

    auto& out = console.report();
    char line[480];
    std::snprintf(line, sizeof(line),
                  "order.new (%zu-byte request, %zu-byte ack, %zu-byte order.update) vs bare "
                  "websocketpp server answering two messages of those sizes (the update's floor "
                  "adds a loopback TCP round trip of %zu bytes out, %zu back: p50 %.1f us, p99 "
                  "%.1f us); logger at INFO, "
                  "console lines in %s\n",
                  g_requestSize, ackText.size(), updateText.size(), kInsertFrame,
                  2 * kReturnFrame, g_frontTrip.p50, g_frontTrip.p99, console.path().c_str());
    out << line;
    if (g_floor.ack.p50 > 0 && g_order.ack.p50 > 0 && g_frontTrip.p50 > 0) {
        const double updateFloor50 = g_floor.update.p50 + g_frontTrip.p50;
        const double updateFloor99 = g_floor.update.p99 + g_frontTrip.p99;
        std::snprintf(line, sizeof(line),
                      "  to ack:          p50 %.1f us vs %.1f us (x%.2f)  p99 %.1f us vs %.1f us "
                      "(x%.2f)\n",
                      g_order.ack.p50, g_floor.ack.p50, g_order.ack.p50 / g_floor.ack.p50,
                      g_order.ack.p99, g_floor.ack.p99, g_order.ack.p99 / g_floor.ack.p99);
        out << line;
        std::snprintf(line, sizeof(line),
                      "  to order.update: p50 %.1f us vs %.1f us (x%.2f)  p99 %.1f us vs %.1f us "
                      "(x%.2f)\n",
                      g_order.update.p50, updateFloor50, g_order.update.p50 / updateFloor50,
                      g_order.update.p99, updateFloor99, g_order.update.p99 / updateFloor99);
        out << line;
    }
    out.flush();
    return 0;
}
