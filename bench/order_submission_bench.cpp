// The gateway's share of a new order: sendOrder's lease, gate, client order id, instrument facts,
// close-freeze admission, submission registry and pre-submit hook (CALLING record and route maps)
// around the trading adapter's own submitOrder. Its floor in the same run is that adapter call
// with a trivial hook, the work no send can avoid. Both run over the no-op vendor API of the
// trader benchmark, so no loopback round trip hides the work. Two orders: an open, and a close
// with the close-freeze shadow on (capture, reservation, shadow record) against a position of
// its size, of which a handful stay live (older ones are cancelled, untimed, as the exchange
// would). Every iteration uses a fresh client order id. The log level is WARN (the order
// path's INFO lines are not formatted); the ratio lines are printed at the end of the run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "bench_ratio.h"
#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "infra/client_order_id.h"
#include "infra/logger.h"
#include "noop_trader_api.h"
#include "ports/trading/market_data_api.h"
#include "trader_handler_peer.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using adapters::ctp::CTPTradingApiAdapter;

constexpr const char* kTradingDay = "20261214";
constexpr int kIterations = 20000;  // every order stays in the registry: bounded runs
constexpr std::size_t kLiveCloses = 8;

// Market data that is always up; the gate asks only whether it is connected and logged in.
class ReadyMarketData : public pt::IMarketDataApi {
  public:
    pt::RequestResult connect(const pt::ConnectionConfig&) override { return {}; }
    void disconnect() override {}
    pt::RequestResult login(const pt::LoginRequest&) override { return {}; }
    pt::RequestResult retryLogin() override { return {}; }
    void onSessionEnd() override {}
    bool isConnected() override { return true; }
    bool isLoggedIn() override { return true; }
    bool isReady() override { return true; }
    bool setPassword(const std::string&) override { return true; }
    pt::RequestResult subscribe(const std::vector<std::string>&, pt::MarketDataCallback) override {
        return {};
    }
    pt::RequestResult unsubscribe(const std::vector<std::string>&) override { return {}; }
    void setMarketDataCallback(pt::MarketDataCallback) override {}
    void setConnectionCallback(pt::ConnectionCallback) override {}
    void setErrorCallback(pt::ProviderErrorCallback) override {}
};

CTPProviderConfig benchConfig() {
    CTPProviderConfig config;
    config.broker_id = "9999";
    config.user_id = "u1";
    config.investor_id = "u1";
    return config;
}

// A trading adapter logged in over the no-op API.
std::shared_ptr<CTPTradingApiAdapter> loggedInAdapter(NoopTraderApi& api) {
    auto adapter = std::make_shared<CTPTradingApiAdapter>(benchConfig());
    CTPTraderHandlerTestPeer h(*adapter->handler());
    h.trader_api.store(&api);
    h.connected.store(true);
    h.logged_in.store(true);
    h.settlement_confirmed.store(true);
    h.trading_day = kTradingDay;
    h.front_id.store(1);
    h.session_id.store(12345);
    return adapter;
}

// Random version-4 ids, as the client sends them, made before the timed loop.
std::vector<std::string> freshIds(int count) {
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ids.push_back(generateClientOrderId());
    return ids;
}

gt::NewOrderRequest limitOrder(pt::Offset offset, pt::Direction direction) {
    gt::NewOrderRequest r;
    r.instrument_id = "rb2610";
    r.direction = direction;
    r.offset = offset;
    r.price = 3300;
    r.volume = 1;
    r.price_type = pt::PriceType::LIMIT;
    r.time_in_force = pt::TimeInForce::GFD;
    r.volume_condition = pt::VolumeCondition::ANY;
    r.hedge_flag = pt::HedgeFlag::SPECULATION;
    return r;
}

// A position row of the login account: long rb2610, big enough for every close of the run.
pt::PositionUpdate longPosition(int volume) {
    pt::PositionUpdate row;
    row.instrument_id = "rb2610";
    row.exchange_id = "SHFE";
    row.posi_direction = pt::PositionDirection::LONG;
    row.hedge_flag = pt::HedgeFlag::SPECULATION;
    row.position_date = pt::PositionDate::HISTORY;
    row.position = volume;
    row.yd_position = volume;
    row.request_id = 1;
    row.is_last = true;
    return row;
}

// A service whose gate is open: a session generation, site and account, ready ports, facts and
// bootstrap done, the instrument known, the position book filled.
struct OpenGateService {
    NoopTraderApi api;
    std::shared_ptr<CTPTradingApiAdapter> adapter = loggedInAdapter(api);
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer{service};

    OpenGateService() {
        peer.beginLoginGeneration();
        peer.setSite("sim", "bench", GatewayService::SiteSessionState::Active);
        peer.setAccount("u1", "u1");
        peer.installAdapters(adapter, std::make_shared<ReadyMarketData>());
        peer.markFactsAndBootstrapComplete();
        peer.setInstrumentReference("rb2610", "SHFE", "rb", pt::ProductClass::FUTURES, 10);
        service.beginLocalPositionBookRefresh(1);
        service.applyPositionSnapshotToBook(longPosition(10 * kIterations), true, 1);
    }
    ~OpenGateService() { peer.installAdapters(nullptr, nullptr); }
};

void runSendOrder(benchmark::State& state, pt::Offset offset, pt::Direction direction) {
    OpenGateService s;
    if (s.service.submissionGateRejectCode(nullptr, nullptr) != 0) {
        state.SkipWithError("gate closed");
        return;
    }
    const auto ids = freshIds(kIterations);
    gt::NewOrderRequest request = limitOrder(offset, direction);
    gt::OrderSubmissionResult result;
    auto& ledger = s.peer.closeReservations();
    std::size_t i = 0;
    for (auto _ : state) {
        request.client_order_id = ids[i++];
        const int value = s.service.sendOrder(request, nullptr, nullptr, &result);
        if (value != 0) {
            state.SkipWithError(("sendOrder refused: " + result.error_code).c_str());
            break;
        }
        if (offset != pt::Offset::OPEN && i % kLiveCloses == 0) {
            // The exchange cancels the oldest closes: a busy key keeps a handful of live ones,
            // not the whole run's.
            state.PauseTiming();
            for (std::size_t k = i - kLiveCloses; k < i; ++k) {
                ledger.onOrderUpdate(ids[k], pt::OrderStatus::CANCELED, 1, 0, 0, std::string());
            }
            state.ResumeTiming();
        }
    }
}

void BM_SendOrderOpen(benchmark::State& state) {
    runSendOrder(state, pt::Offset::OPEN, pt::Direction::BUY);
}

void BM_SendOrderShadowClose(benchmark::State& state) {
    runSendOrder(state, pt::Offset::CLOSE, pt::Direction::SELL);
}

// The floor: the adapter's own send with a hook that only says "send".
void runAdapterSubmit(benchmark::State& state, pt::Offset offset, pt::Direction direction) {
    NoopTraderApi api;
    auto adapter = loggedInAdapter(api);
    const auto ids = freshIds(kIterations);
    pt::OrderRequest order;
    const gt::NewOrderRequest r = limitOrder(offset, direction);
    order.instrument_id = r.instrument_id;
    order.direction = r.direction;
    order.offset = r.offset;
    order.hedge_flag = r.hedge_flag;
    order.price_type = r.price_type;
    order.time_condition = r.time_in_force;
    order.volume_condition = r.volume_condition;
    order.limit_price = r.price;
    order.volume = r.volume;
    std::size_t seen = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        order.order_id = ids[i++];
        auto sent = adapter->submitOrder(order, pt::OrderUpdateCallback(),
                                         [&seen](const std::string& ref) {
                                             seen += ref.size();
                                             return pt::OrderSubmitHookResult{};
                                         });
        benchmark::DoNotOptimize(sent);
    }
    benchmark::DoNotOptimize(seen);
}

void BM_FloorAdapterSubmitOpen(benchmark::State& state) {
    runAdapterSubmit(state, pt::Offset::OPEN, pt::Direction::BUY);
}

void BM_FloorAdapterSubmitClose(benchmark::State& state) {
    runAdapterSubmit(state, pt::Offset::CLOSE, pt::Direction::SELL);
}

BENCHMARK(BM_SendOrderOpen)->Unit(benchmark::kNanosecond)->Iterations(kIterations);
BENCHMARK(BM_FloorAdapterSubmitOpen)->Unit(benchmark::kNanosecond)->Iterations(kIterations);
BENCHMARK(BM_SendOrderShadowClose)->Unit(benchmark::kNanosecond)->Iterations(kIterations);
BENCHMARK(BM_FloorAdapterSubmitClose)->Unit(benchmark::kNanosecond)->Iterations(kIterations);

}  // namespace

int main(int argc, char** argv) {
    const auto logs = std::filesystem::temp_directory_path() / "orvex_order_submission_bench";
    Logger::instance().init(logs.string(), "WARN");
    std::printf("log level: WARN\n");
    const std::string suffix = "/iterations:" + std::to_string(kIterations);
    return bench_ratio::runWithRatios(
        argc, argv,
        {{"BM_SendOrderOpen" + suffix, "BM_FloorAdapterSubmitOpen" + suffix},
         {"BM_SendOrderShadowClose" + suffix, "BM_FloorAdapterSubmitClose" + suffix}});
}
