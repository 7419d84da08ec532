// One live order report from the trading adapter's callback to the "order.update" text handed
// to the broadcast: the trader handler's order slot, the adapter's routing, the gateway's
// registered callback (session lease), the order return (maps, activity book under the
// position-key guard), the event bus and the client message. Its floor in the same run is what
// that road cannot avoid: the same event handed over a bare queue to one consumer thread that
// writes the same message with the same serialiser. Log level WARN (as in production); the ratio is printed at
// the end of the run. While the close-freeze migration switches, the same road with 500 resting
// open orders of the account is measured against the same with none.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "adapters/ctp/ctp_trader_handler.h"
#include "bare_queue.h"
#include "bench_ratio.h"
#include "events/event_messages.h"
#include "gateway/gateway_service.h"
#include "gateway/types_orders.h"
#include "gateway_test_peer.h"
#include "infra/logger.h"
#include "sim_trader.h"
#include "trader_handler_peer.h"
#include "websocket/websocket_server.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;

// Resting OPEN orders of the account on the day of the reports, neither of them the reported one.
void addRestingOpens(close_freeze::OrderActivityBook& book, int count, const std::string& day) {
    for (int i = 0; i < count; ++i) {
        close_freeze::OrderActivityUpdate u;
        u.site_id = "sim";
        u.account_id = "u1";
        u.client_order_id = "resting-" + std::to_string(i);
        u.order_ref = std::to_string(100000 + i);
        u.order_sys_id = std::to_string(900000 + i);
        u.front_id = 1;
        u.session_id = 2;
        u.exchange_id = "SHFE";
        u.trading_day = day;
        u.instrument_id = "rb2610";
        u.direction = pt::Direction::BUY;
        u.offset_flag = pt::Offset::OPEN;
        u.hedge_flag = pt::HedgeFlag::SPECULATION;
        u.order_status = pt::OrderStatus::SUBMITTED;
        u.volume = 1;
        u.volume_remaining = 1;
        book.applyOrderUpdate(u);
    }
}

// The road of one report: `switching` leaves the account's close-freeze migration open, so each
// report re-runs its checks over `resting` resting open orders; otherwise it has completed.
void orderReturnToMessage(benchmark::State& state, bool switching, int resting) {
    Logger::instance().init("", "WARN");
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

    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer gateway(service);
    gateway.setSite("sim", "Sim", GatewayService::SiteSessionState::Active);
    gateway.setAccount("u1", "u1");
    close_freeze::CloseFreezeMigrationChecks done{true, true, true, true, true, true, true, true};
    if (!gateway.migrationGate().begin("u1") ||
        (!switching && !gateway.migrationGate().complete("u1", done))) {
        state.SkipWithError("migration did not reach its state");
        return;
    }
    const std::uint64_t generation = gateway.beginLoginGeneration();
    gateway.installAdapters(adapter, nullptr);
    gateway.registerTraderCallbacks(generation, adapter);
    addRestingOpens(gateway.orderActivityBook(), resting, service.getTradingDay());
    WebSocketServer server(0, std::shared_ptr<GatewayService>(&service, [](GatewayService*) {}),
                           "127.0.0.1", true, 10);
    std::atomic<std::uint64_t> seen{0};
    // The server's serialiser, counted once the text has been handed to the broadcast.
    service.setOrderUpdateHandler([&](const gt::OrderUpdateEvent& e) {
        server.onOrderUpdate(e);
        seen.fetch_add(1, std::memory_order_release);
    });
    service.start();

    auto handler = adapter->handler();
    // A resting order of another terminal of the account.
    const CThostFtdcOrderField record = bench_sim::liveOrderReport("7", 9, 99);
    std::uint64_t sent = 0;
    const auto report = [&] {
        {
            std::lock_guard<std::mutex> lock(peer(*handler).callback_mutex);
            peer(*handler).orderCallback(record, false, false, 0);
        }
        ++sent;
        while (seen.load(std::memory_order_acquire) != sent) {
        }
    };
    // Untimed: the first check writes each resting order's line once.
    report();
    for (auto _ : state) report();
    if (switching) {
        state.counters["open_orders_counted"] =
            static_cast<double>(gateway.orderActivityBook()
                                    .unfinishedOpenActivities("sim", "u1", service.getTradingDay())
                                    .size());
    }
    service.setOrderUpdateHandler(nullptr);
    service.stop();
    gateway.installAdapters(nullptr, nullptr);
    adapter.reset();
    sim.stop();
}

// The steady state of a session: the account's close-freeze migration has completed, so a
// report does not re-run its checks.
void BM_OrderReturnToMessage(benchmark::State& state) { orderReturnToMessage(state, false, 0); }

// While the migration switches: the same report with N resting open orders of the account.
void BM_OrderReturnWhileSwitching(benchmark::State& state) {
    orderReturnToMessage(state, true, static_cast<int>(state.range(0)));
}

void BM_FloorHandOverAndWrite(benchmark::State& state) {
    gt::OrderUpdateEvent event;
    event.provider_id = "ctp";
    event.account_id = "u1";
    event.client_order_id = "7";
    event.instrument_id = "rb2610";
    event.exchange_id = "SHFE";
    event.price = 3300;
    event.volume_total_original = 1;
    event.volume_remaining = 1;
    event.status_msg = "queueing";
    event.order_ref = "7";
    event.order_sys_id = "      100001";
    event.front_id = 9;
    event.session_id = 99;
    event.insert_time = "09:01:02";
    event.insert_date = "20261214";
    event.trading_day = "20261214";
    event.order_lifecycle = "ACTIVE";
    std::atomic<std::uint64_t> seen{0};
    std::size_t bytes = 0;
    bench_floor::BareQueue<gt::OrderUpdateEvent> queue([&](const gt::OrderUpdateEvent& e) {
        bytes += ws_events::orderUpdateMessage(e, InfoRateEngine::InstrumentStat{}).size();
        seen.fetch_add(1, std::memory_order_release);
    });
    std::uint64_t sent = 0;
    for (auto _ : state) {
        queue.push(std::make_shared<gt::OrderUpdateEvent>(event));
        ++sent;
        while (seen.load(std::memory_order_acquire) != sent) {
        }
    }
    benchmark::DoNotOptimize(bytes);
}

BENCHMARK(BM_OrderReturnToMessage)->UseRealTime();
BENCHMARK(BM_OrderReturnWhileSwitching)->Arg(0)->Arg(500)->UseRealTime();
BENCHMARK(BM_FloorHandOverAndWrite)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::runWithRatios(
        argc, argv,
        {{"BM_OrderReturnToMessage/real_time", "BM_FloorHandOverAndWrite/real_time"},
         // 500 resting open orders against none, the migration switching in both.
         {"BM_OrderReturnWhileSwitching/500/real_time", "BM_OrderReturnWhileSwitching/0/real_time"}});
}
