// Every broker tick passes the conditional order engine on the market-data thread, and nearly
// every tick changes nothing. Measured with 200 waiting orders over 20 instruments, against the
// floor of the same run: forming the tick key and one hash-map lookup under a mutex, which any
// engine that drops repeated ticks must pay.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_ratio.h"
#include "conditional_orders/ConditionalOrderEngine.h"

using Engine = ConditionalOrderEngine;

namespace {

const char* const kProducts[] = {"rb", "hc", "i",  "j",  "jm", "cu", "al", "zn", "ni", "sn",
                                 "au", "ag", "ru", "bu", "fu", "sc", "IF", "IH", "IC", "T"};
constexpr int kInstruments = 20;
constexpr int kOrders = 200;

std::string instrumentOf(int n) { return std::string(kProducts[n % kInstruments]) + "2410"; }

// Ticks that cross no trigger, each with a key its instrument did not have just before.
std::vector<Engine::MarketData> quietTicks() {
    std::vector<Engine::MarketData> ticks;
    for (int i = 0; i < kInstruments * 1000; ++i) {
        Engine::MarketData t;
        t.instrument_id = instrumentOf(i);
        t.last_price = 100;
        t.bid_price1 = 99;
        t.ask_price1 = 101;
        t.update_time = "09:30:00";
        t.update_millisec = (i / kInstruments) % 1000;
        ticks.push_back(t);
    }
    return ticks;
}

// In memory (no file): a tick that changes nothing never saves anyway.
std::unique_ptr<Engine> engineWithWaitingOrders() {
    auto engine = std::make_unique<Engine>();
    engine->setTradingPhaseFilterEnabled(true);
    for (int n = 0; n < kInstruments; ++n) {
        engine->updateInstrumentMetadata(instrumentOf(n), {1.0});
        engine->setInstrumentTradingPhase(kProducts[n], "CONTINUOUS");
    }
    for (int n = 0; n < kOrders; ++n) {
        Engine::Draft d;
        d.account_id = "acct-1";
        d.instrument_id = instrumentOf(n);
        d.exchange_id = "SHFE";
        d.side = n % 2 == 0 ? "BUY_STP" : "SELL_STP";
        d.trigger_price = n % 2 == 0 ? 200 + n : 50 - n % 40;
        d.limit_price = d.trigger_price;
        d.volume = 1;
        if (!engine->upsert(d, nullptr, nullptr)) std::abort();
    }
    engine->setTriggeringEnabled(true, "");
    return engine;
}

}  // namespace

static void BM_ConditionalTickChangesNothing(benchmark::State& state) {
    auto engine = engineWithWaitingOrders();
    const auto ticks = quietTicks();
    std::size_t i = 0;
    for (auto _ : state) {
        engine->onMarketData(ticks[i]);
        if (++i == ticks.size()) i = 0;
    }
    if (engine->list().front().status != "WAITING") state.SkipWithError("an order triggered");
}
BENCHMARK(BM_ConditionalTickChangesNothing);

static void BM_ConditionalTickRepeated(benchmark::State& state) {
    auto engine = engineWithWaitingOrders();
    const auto tick = quietTicks().front();
    engine->onMarketData(tick);
    for (auto _ : state) engine->onMarketData(tick);
}
BENCHMARK(BM_ConditionalTickRepeated);

static void BM_FloorTickKeyLookup(benchmark::State& state) {
    const auto ticks = quietTicks();
    std::mutex mutex;
    std::unordered_map<std::string, std::string> last_keys;
    for (int n = 0; n < kInstruments; ++n) last_keys[instrumentOf(n)] = "09:30:00.999";
    std::size_t i = 0;
    for (auto _ : state) {
        const Engine::MarketData& t = ticks[i];
        std::string key = t.update_time;
        key += '.';
        key += std::to_string(t.update_millisec);
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = last_keys.find(t.instrument_id);
            bool repeated = it != last_keys.end() && it->second == key;
            benchmark::DoNotOptimize(repeated);
        }
        if (++i == ticks.size()) i = 0;
    }
}
BENCHMARK(BM_FloorTickKeyLookup);

int main(int argc, char** argv) {
    return bench_ratio::runWithRatios(
        argc, argv,
        {{"BM_ConditionalTickChangesNothing", "BM_FloorTickKeyLookup"},
         {"BM_ConditionalTickRepeated", "BM_FloorTickKeyLookup"}});
}
