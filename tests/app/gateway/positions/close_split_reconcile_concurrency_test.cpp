// Close-split corrections built and queued under the position book lock while the timer thread
// steps commission lookups (an option rate shared by its product) and flushes parked trades,
// and another thread builds trade events: no lock-order inversion, nothing lost.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "commission_sim.h"
#include "gateway/types_orders.h"
#include "trade_makers.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using commtest::CommissionSim;
using Detail = GatewayService::PositionDetail;

// Each reconciler round resets its key to 5 yesterday and 5 today, tracks a sell of 2 and
// reconciles with a snapshot of 4 and 4, so each round must give one correction of 1 yesterday
// plus 1 today. An open from the builder may raise long_today on the same key in between. The
// result holds, because yesterday is filled first and takes 1, leaving 1 for today.
TEST(CloseSplitReconcileConcurrency, CorrectionsUnderTheBookLockBesideLookupsAndFlushes) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    s.peer.setPositionBookReady(true, false);
    const std::vector<std::string> options = {"m2605-C-3000", "m2605-C-3100", "m2605-P-2900"};
    constexpr int kRounds = 30;
    std::atomic<bool> done{false};
    std::atomic<int> corrections{0};

    std::thread timer([&] {
        while (!done.load()) {
            s.peer.drainPendingCommissionRateQueries();
            for (const auto& id : options) s.peer.flushPendingCommissionBackfills(id);
        }
    });
    std::thread builder([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto t = commtest::makeTrade(options[i % options.size()], "DCE",
                                         "B" + std::to_string(i), pt::Direction::BUY,
                                         pt::Offset::OPEN, 1, 10);
            s.peer.emitTradeUpdate(t, s.peer.inferCloseSplitAndApplyPosition(t));
        }
    });
    std::thread reconciler([&] {
        for (int i = 0; i < kRounds; ++i) {
            const auto& id = options[i % options.size()];
            const std::string key = "DCE|" + id + "|SPECULATION";
            {
                // The block ends before trackCloseSplit and reconcileCloseSplits, so neither is
                // entered with this non-recursive mutex held.
                auto& b = s.peer.positionBook();
                std::lock_guard<std::mutex> lock(b.positionBookMutex);
                Detail d;
                d.long_yesterday = 5;
                d.long_today = 5;
                b.localPositionBook[key] = d;
            }
            auto close = commtest::makeTrade(id, "DCE", "C" + std::to_string(i),
                                             pt::Direction::SELL, pt::Offset::CLOSE, 2, 12);
            s.peer.trackCloseSplit(close);
            Detail snap;
            snap.long_yesterday = 4;
            snap.long_today = 4;
            s.peer.reconcileCloseSplits({{key, snap}});
        }
    });
    reconciler.join();
    builder.join();
    // Set only after both workers have joined, so the timer keeps stepping beside all their work.
    // Without it timer.join() would never return.
    done = true;
    timer.join();

    for (const auto& e : s.peer.takeQueuedEvents<gt::TradeUpdateEvent>(
             GatewayService::Event::Type::TradeUpdate)) {
        // The builder's own trade events share this queue, so anything but a correction is skipped
        // before counting.
        if (e->event_source != "close_split_correction") continue;
        ++corrections;
        EXPECT_EQ(e->close_yesterday_volume, 1);
        EXPECT_EQ(e->close_today_volume, 1);
        EXPECT_EQ(e->long_position, -1);
    }
    // Trade ids "C0" to "C29" are all different, so no round can be merged with another and the
    // count must equal kRounds.
    EXPECT_EQ(corrections.load(), kRounds);
    EXPECT_EQ(s.peer.pendingCloseTrades(), 0u);
}

}  // namespace
