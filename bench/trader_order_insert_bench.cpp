// The trader handler's own share of an order send: the next order reference, the session's
// identity, the pending evidence entry, the submit hook and the result record, around the API's
// order-insert call. The API here is a no-op object so that the handler's work is what is
// measured (against the simulated front the loopback round trip of several hundred
// microseconds would hide it). Its floor in the same run is the work no send can avoid: writing
// a reference and the identity into the record and calling the API. The ratio is printed at
// the end of the run.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/ctp/ctp_trader_handler.h"
#include "infra/logger.h"
#include "noop_trader_api.h"
#include "trader_handler_fixture.h"
#include "trader_handler_peer.h"

namespace {

// Times in the benchmarks' unit (nanoseconds).
double g_handler_ns = 0;
double g_floor_ns = 0;

// Below the market: the order rests.
CThostFtdcInputOrderField restingOrder() { return traderfix::makeOrder(3300); }

CTPProviderConfig benchConfig() {
    CTPProviderConfig config;
    config.broker_id = "9999";
    config.user_id = "u1";
    config.investor_id = "u1";
    return config;
}

void BM_HandlerOrderInsertWithEvidence(benchmark::State& state) {
    NoopTraderApi api;
    CTPTraderHandler handler(benchConfig(), "main-td");
    peer(handler).trader_api.store(&api);
    peer(handler).logged_in.store(true);
    std::size_t seen = 0;
    // Like the adapter's hook: it reads the finished record's reference.
    const CTPTraderHandler::OrderSubmitHook hook = [&seen](const CThostFtdcInputOrderField& f) {
        seen += std::strlen(f.OrderRef);
        return CTPTraderHandler::OrderSubmitHookResult{0, std::string()};
    };
    for (auto _ : state) {
        CThostFtdcInputOrderField order = restingOrder();
        auto result = handler.ReqOrderInsertWithEvidence(&order, hook);
        benchmark::DoNotOptimize(result);
    }
    benchmark::DoNotOptimize(seen);
    peer(handler).trader_api.store(nullptr);
}

void BM_FloorRecordAndApiCall(benchmark::State& state) {
    NoopTraderApi api;
    CThostFtdcTraderApi* base = &api;
    const CTPProviderConfig config = benchConfig();
    int ref = 0;
    int request_id = 0;
    for (auto _ : state) {
        CThostFtdcInputOrderField order = restingOrder();
        std::snprintf(order.OrderRef, sizeof(order.OrderRef), "%d", ++ref);
        std::strncpy(order.BrokerID, config.broker_id.c_str(), sizeof(order.BrokerID) - 1);
        std::strncpy(order.InvestorID, config.investor_id.c_str(), sizeof(order.InvestorID) - 1);
        std::strncpy(order.UserID, config.user_id.c_str(), sizeof(order.UserID) - 1);
        benchmark::DoNotOptimize(base->ReqOrderInsert(&order, ++request_id));
    }
}

BENCHMARK(BM_HandlerOrderInsertWithEvidence)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_FloorRecordAndApiCall)->Unit(benchmark::kNanosecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const double ns = run.GetAdjustedRealTime();
            if (run.benchmark_name().find("BM_HandlerOrderInsertWithEvidence") == 0) {
                g_handler_ns = ns;
            }
            if (run.benchmark_name().find("BM_FloorRecordAndApiCall") == 0) g_floor_ns = ns;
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
    if (g_floor_ns > 0 && g_handler_ns > 0) {
        std::printf("handler order send: %.0f ns, floor %.0f ns, ratio %.2f\n", g_handler_ns,
                    g_floor_ns, g_handler_ns / g_floor_ns);
    }
    return 0;
}
