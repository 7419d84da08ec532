// Every order return goes through the activity book and every close order captures its
// availability. Both must cost the same whatever else the book holds. Floor, in the same run:
// building the report's stable identity text and one lookup in an ordered map of the same size.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "orders/close_freeze_migration.h"
#include "orders/order_activity_book.h"

using namespace close_freeze;
using ports::trading::Direction;
using ports::trading::HedgeFlag;
using ports::trading::Offset;
using ports::trading::OrderStatus;

namespace {

// Builds a working SELL CLOSE with nothing traded yet. The number n goes into the client id, order
// reference and exchange number, while front and session stay fixed, so different n give different
// orders: instrument "other7" with n = 7 gets "c-other7-7", "1007" and 500007 behind six spaces.
OrderActivityUpdate liveClose(const std::string& instrument, int n) {
    OrderActivityUpdate u;
    u.site_id = "site";
    u.account_id = "acct";
    u.client_order_id = "c-" + instrument + "-" + std::to_string(n);
    u.order_ref = std::to_string(1000 + n);
    u.front_id = 1;
    u.session_id = 77;
    u.exchange_id = "SHFE";
    u.order_sys_id = "      " + std::to_string(500000 + n);
    u.trading_day = "20261214";
    u.instrument_id = instrument;
    u.direction = Direction::SELL;
    u.offset_flag = Offset::CLOSE;
    u.hedge_flag = HedgeFlag::SPECULATION;
    u.volume = 3;
    u.volume_remaining = 3;
    u.order_status = OrderStatus::SUBMITTED;
    u.ctp_order_report_observed = true;
    return u;
}

// Spreads the orders over 50 instruments, none of them rb2605: 100 orders put 2 on each and 10000
// put 200. The measured instrument's own load therefore stays one order at both sizes.
void fill(OrderActivityBook& book, int others) {
    for (int i = 0; i < others; ++i) book.applyOrderUpdate(liveClose("other" + std::to_string(i % 50), i));
}

}  // namespace

static void BM_ApplyLiveReport(benchmark::State& state) {
    OrderActivityBook book;
    fill(book, static_cast<int>(state.range(0)));
    // 999999 lies far above the filler's highest n of 9999, so the measured order shares no id or
    // reference with the others.
    const OrderActivityUpdate report = liveClose("rb2605", 999999);
    // Applied once before timing, so the timed calls all repeat a report the book has already been
    // given, not a first arrival.
    book.applyOrderUpdate(report);
    for (auto _ : state) benchmark::DoNotOptimize(book.applyOrderUpdate(report));
}
BENCHMARK(BM_ApplyLiveReport)->Arg(100)->Arg(10000);

static void BM_CaptureAvailability(benchmark::State& state) {
    OrderActivityBook book;
    fill(book, static_cast<int>(state.range(0)));
    book.applyOrderUpdate(liveClose("rb2605", 999999));
    PositionSnapshotView view;
    view.key.site_id = "site";
    view.key.account_id = "acct";
    view.key.exchange_id = "SHFE";
    view.key.instrument_id = "rb2605";
    view.key.hedge_flag = HedgeFlag::SPECULATION;
    // A SELL close reduces a long holding, so the view must be the LONG side to concern the order
    // applied above.
    view.key.position_side = PositionSide::LONG;
    view.trading_day = "20261214";
    view.position_initialized = true;
    view.position = 10;
    // Matches the 3 lots still open on the one rb2605 close, so the snapshot and the book tell the
    // same story.
    view.short_frozen = 3;
    for (auto _ : state) benchmark::DoNotOptimize(book.captureAvailability(view));
    // The metrics are reached through a shared instance, so they are reset once timing is over.
    CloseFreezeMetrics::instance().resetForTest();
}
BENCHMARK(BM_CaptureAvailability)->Arg(100)->Arg(10000);

static void BM_FloorIdentityAndLookup(benchmark::State& state) {
    std::map<std::string, int> index;
    for (int i = 0; i < state.range(0); ++i) {
        index.emplace(OrderActivityBook::stableIdentity(liveClose("other" + std::to_string(i % 50), i)), i);
    }
    const OrderActivityUpdate report = liveClose("rb2605", 999999);
    index.emplace(OrderActivityBook::stableIdentity(report), -1);
    for (auto _ : state) {
        // Built anew in each iteration because the floor includes the cost of the text; the lookup
        // then hits the entry added last.
        const std::string identity = OrderActivityBook::stableIdentity(report);
        benchmark::DoNotOptimize(index.find(identity));
    }
}
BENCHMARK(BM_FloorIdentityAndLookup)->Arg(100)->Arg(10000);

int main(int argc, char** argv) {
    std::vector<bench_ratio::Pair> pairs;
    // Each suffix must equal an Arg registered above, since the library appends it to the run
    // name. A pair whose name matches no run is skipped without a message.
    for (const char* held : {"/100", "/10000"}) {
        pairs.push_back({std::string("BM_ApplyLiveReport") + held, std::string("BM_FloorIdentityAndLookup") + held});
        pairs.push_back({std::string("BM_CaptureAvailability") + held, std::string("BM_FloorIdentityAndLookup") + held});
    }
    return bench_ratio::runWithRatios(argc, argv, pairs);
}
