// Commission lookups under their real threads: lookup steps on a timer-like thread, rate rows on
// the adapter's callback thread, enqueues and trade events from a third, and trade events built
// while a fourth holds the position book lock (the snapshot reconciliation's order:
// positionBookMutex, then the commission locks).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commission_sim.h"
#include "trade_makers.h"

namespace {

namespace pt = ports::trading;
using commtest::CommissionSim;

pt::TradeUpdate trade(const std::string& instrument, const std::string& exchange, int n,
                      pt::Offset offset) {
    return commtest::makeTrade(instrument, exchange, "T" + std::to_string(n),
                               offset == pt::Offset::OPEN ? pt::Direction::BUY : pt::Direction::SELL,
                               offset, 1, 3000 + n);
}

TEST(CommissionConcurrency, LookupsRowsEnqueuesAndEventsUnderTheBookLock) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    {
        std::lock_guard<std::mutex> lock(s.peer.positionBook().positionBookMutex);
        s.peer.positionBook().positionBookInitialized = true;
    }
    const std::vector<std::string> ids = {"rb2610", "hc2610", "m2605-C-3000", "m2605-C-3100",
                                          "m2605-P-2900"};
    constexpr int kRounds = 40;
    std::atomic<bool> enqueuesDone{false};

    std::thread timer([&] {
        while (!enqueuesDone.load()) s.peer.drainPendingCommissionRateQueries();
        for (int i = 0; i < 20; ++i) s.peer.drainPendingCommissionRateQueries();
    });
    std::thread enqueuer([&] {
        for (int i = 0; i < kRounds; ++i) {
            const auto& id = ids[i % ids.size()];
            s.service.queryInstrumentCommissionRateForClient(id);
            const auto exchange = id.rfind("m2605", 0) == 0 ? "DCE" : "SHFE";
            auto t = trade(id, exchange, i, i % 2 == 0 ? pt::Offset::OPEN : pt::Offset::CLOSE);
            s.peer.emitTradeUpdate(t, s.peer.inferCloseSplitAndApplyPosition(t));
        }
        enqueuesDone = true;
    });
    std::thread reconciler([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard<std::mutex> lock(s.peer.positionBook().positionBookMutex);
            auto t = trade(ids[i % ids.size()], "SHFE", 1000 + i, pt::Offset::CLOSE_TODAY);
            GatewayServiceTestPeer::CloseSplit split;
            split.close_split_available = true;
            split.close_today_volume = 1;
            s.peer.makeTradeUpdateEvent(t, split, false, true, "close_split_correction", 0, true);
        }
    });
    std::thread rows([&] {
        // Rows of instruments nobody asked for, beside the front's own answers.
        for (int i = 0; i < kRounds; ++i) {
            pt::CommissionRateUpdate row;
            row.instrument_id = "x" + std::to_string(i % 7);
            row.is_last = true;
            s.service.handleCommissionRate(row);
        }
    });
    enqueuer.join();
    reconciler.join();
    rows.join();
    timer.join();

    ASSERT_TRUE(testutil::waitFor([&] { return !s.lookupActive(); }));
    EXPECT_TRUE(s.service.hasCommissionRate("rb2610"));
    EXPECT_TRUE(s.service.hasCommissionRate("x3"));
}

}  // namespace
