// A close order reserves before it is sent. The ledger keeps every reservation of the session,
// so a reserve must not pay for reservations on other keys. Floor, in the same run: the same
// reserve on an empty ledger (each measured with the trade that settles it).

#include <benchmark/benchmark.h>

#include <string>

#include "bench_ratio.h"
#include "orders/close_freeze_migration.h"
#include "orders/close_reservation_ledger.h"

using namespace close_freeze;

namespace {

PositionAvailability readyOn(const std::string& instrument) {
    PositionAvailability a;
    a.key.site_id = "site";
    a.key.account_id = "acct";
    a.key.exchange_id = "SHFE";
    a.key.instrument_id = instrument;
    a.key.hedge_flag = ports::trading::HedgeFlag::SPECULATION;
    a.trading_day = "20261214";
    a.position = 1000000;
    a.readiness = AvailabilityReadiness::READY;
    return a;
}

void fillSettled(CloseReservationLedger& ledger, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string client = "settled-" + std::to_string(i);
        ledger.reserve(readyOn("other" + std::to_string(i % 100)), CloseBucket::GENERAL, 1, {"MANUAL", "o"},
                       "20261214", client);
        ledger.markTradeApplied(client, "t-" + client, 1);
    }
}

// Each iteration reserves for a new close order on the target key, then settles it with its
// trade so the key's own holding stays the same from one iteration to the next.
void reserveNew(benchmark::State& state, int settledOnOtherKeys) {
    CloseReservationLedger ledger(true);
    fillSettled(ledger, settledOnOtherKeys);
    const PositionAvailability target = readyOn("rb2605");
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string client = "c-" + std::to_string(n++);
        benchmark::DoNotOptimize(ledger.reserve(target, CloseBucket::GENERAL, 1, {"MANUAL", "o"}, "20261214", client));
        ledger.markTradeApplied(client, "t", 1);
    }
    CloseFreezeMetrics::instance().resetForTest();
}

}  // namespace

static void BM_ReserveOnLedgerWithSettledOthers(benchmark::State& state) {
    reserveNew(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ReserveOnLedgerWithSettledOthers)->Arg(10)->Arg(10000);

static void BM_FloorReserveOnEmptyLedger(benchmark::State& state) { reserveNew(state, 0); }
BENCHMARK(BM_FloorReserveOnEmptyLedger);

int main(int argc, char** argv) {
    return bench_ratio::runWithRatios(
        argc, argv,
        {{"BM_ReserveOnLedgerWithSettledOthers/10", "BM_FloorReserveOnEmptyLedger"},
         {"BM_ReserveOnLedgerWithSettledOthers/10000", "BM_FloorReserveOnEmptyLedger"}});
}
