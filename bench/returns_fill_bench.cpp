// A fill from the adapter's trade callback to its "trade.update" text: the live trade handler
// (the cut-off check, the position-key guard, the close split on the position book, the order
// activity and the reservation ledger, commission, the event queued on the bus), the event taken
// off the bus and the message built by the server's serialiser. Floor of the same run: the same
// payload handed over a mutex-guarded queue and the same JSON written (copied and dumped).

#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_ratio.h"
#include "handover_floor.h"
#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "gateway_test_peer.h"
#include "trade_makers.h"
#include "websocket/websocket_server.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;
using Type = GatewayService::Event::Type;

// An open order of the session on SHFE with room for every fill of the run, and its
// instrument's commission rate known.
struct Gateway {
    Gateway() : peer(service) {
        peer.setSite("sim", "模拟", GatewayService::SiteSessionState::Active);
        peer.setProvider("ctp", "s-1");
        peer.setAccount("u1", "u1");
        peer.setInstrumentReference("rb2610", "SHFE", "rb", pt::ProductClass::FUTURES, 10);
        {
            auto& c = peer.commission();
            std::lock_guard<std::mutex> lock(c.commissionMutex);
            auto& rate = c.commissionRates["rb2610"];
            rate.instrument_id = "rb2610";
            rate.open_ratio_by_money = 0.0001;
        }
        auto a = commtest::openActivity("S1", "7");
        a.volume = 1000000000;
        peer.orderActivityBook().applyOrderUpdate(a);
    }
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer;
};

pt::TradeUpdate fill(std::size_t n) {
    auto t = commtest::makeTrade("rb2610", "SHFE", "T" + std::to_string(n), pt::Direction::BUY,
                                 pt::Offset::OPEN, 1, 3500);
    t.order_ref = "7";
    t.order_sys_id = "S1";
    t.trade_type = "COMMON";
    t.trade_time = "10:15:01";
    t.trade_date = "20261214";
    return t;
}

// A trade.update text of the same members (its numbers do not matter to the writer's cost).
constexpr const char* kTradeUpdateText =
    R"({"data":{"account_id":"u1","client_order_id":"7","close_profit":null,)"
    R"("close_profit_available":false,"close_profit_by_trade":null,)"
    R"("close_profit_by_trade_available":false,"close_split_available":false,)"
    R"("close_today_volume":0,"close_yesterday_volume":0,"commission":3.5,)"
    R"("commission_available":true,"direction":"BUY","event_source":"realtime",)"
    R"("exchange_id":"SHFE","hedge_flag":"SPECULATION","inferred_offset":"OPEN",)"
    R"("inforate":{"cancel_count":0,"cancel_order_ratio":0.0,"info_count":0,"order_count":0,)"
    R"("otr":0.0,"trade_count":0},"instrument_id":"rb2610","is_last":false,)"
    R"("is_query_response":false,"long_position":1,"offset":"OPEN","order_sys_id":"S1",)"
    R"("price":3500.0,"provider_id":"ctp","provider_session_id":"s-1","query_generation":0,)"
    R"("raw_offset":"OPEN","session_generation":0,"short_position":0,)"
    R"("trade_date":"20261214","trade_id":"T1","trade_time":"10:15:01","trade_type":"COMMON",)"
    R"("volume":1},"req_id":null,"type":"trade.update"})";

}  // namespace

static void BM_FillToTradeUpdateText(benchmark::State& state) {
    Gateway g;
    // Not started: the serialiser builds the text and the broadcast finds no client.
    WebSocketServer server(0, nullptr, "127.0.0.1", false, 10);
    std::size_t n = 0;
    for (auto _ : state) {
        g.peer.handleTradeRtn(fill(++n));
        const auto events = g.peer.takeQueuedEvents<gt::TradeUpdateEvent>(Type::TradeUpdate);
        server.onTradeUpdate(*events.front());
    }
    if (g.peer.recoveryRequired()) state.SkipWithError("a fill was not attributed");
}
BENCHMARK(BM_FillToTradeUpdateText);

static void BM_FillFloorHandOverAndWrite(benchmark::State& state) {
    const nlohmann::json message = nlohmann::json::parse(kTradeUpdateText);
    const gt::TradeUpdateEvent model;
    bench_floor::handOverAndWrite(state, model, message);
}
BENCHMARK(BM_FillFloorHandOverAndWrite);

int main(int argc, char** argv) {
    return bench_ratio::runWithRatios(argc, argv,
                                      {{"BM_FillToTradeUpdateText", "BM_FillFloorHandOverAndWrite"}});
}
