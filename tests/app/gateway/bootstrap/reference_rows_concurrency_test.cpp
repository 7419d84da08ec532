// Instrument rows from the two trader sessions at once: the main trader's answers to the
// commission lookup's instrument queries (on the adapter's callback thread, stepped by a
// timer-like thread) while the query trader's catalogue rows arrive on another thread and a
// third reads the reference tables as order entry and the prewarm do.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commission_sim.h"

namespace {

namespace pt = ports::trading;
using commtest::CommissionSim;

pt::InstrumentInfo catalogueRow(int n, bool last) {
    pt::InstrumentInfo row;
    row.instrument_id = "q" + std::to_string(n);
    row.instrument_name = row.instrument_id;
    row.exchange_id = "SHFE";
    row.product_id = "q";
    row.product_class = pt::ProductClass::FUTURES;
    row.volume_multiple = 5 + n % 3;
    row.price_tick = 1;
    row.is_trading = true;
    row.is_last = last;
    return row;
}

TEST(ReferenceRowsConcurrency, LookupAnswersAndTheCatalogueFillOneSetOfTables) {
    CommissionSim s(false, true);
    ASSERT_TRUE(s.loggedIn);
    std::atomic<int> refreshes{0};
    s.peer.setQueryHookProbe([&](const gateway_detail::QueryHookCall& c) {
        if (c.hook == "finishInstrumentRefresh:ok") refreshes.fetch_add(1);
    });
    const std::vector<std::string> ids = {"rb2610", "hc2610", "m2605-C-3000", "m2605-C-3100",
                                          "m2605-P-2900"};
    for (const auto& id : ids) ASSERT_EQ(s.peer.enqueueCommissionRateQuery(id), 0);
    constexpr int kRows = 300;
    std::atomic<bool> catalogueDone{false};
    std::atomic<bool> lookupsDone{false};

    std::thread timer([&] {
        for (int tick = 0; tick < 200; ++tick) {
            s.peer.drainPendingCommissionRateQueries();
            testutil::waitFor([&] { return !s.lookupActive(); });
            bool any = false;
            for (const auto& id : ids) any = any || s.pending(id);
            if (!any) break;
        }
        lookupsDone = true;
    });
    std::thread queryTrader([&] {
        for (int n = 0; n < kRows; ++n) {
            s.peer.handleInstrumentInfo(catalogueRow(n, n + 1 == kRows), 9, true);
        }
        catalogueDone = true;
    });
    std::thread reader([&] {
        while (!catalogueDone || !lookupsDone) {
            (void)s.service.cachedVolumeMultiple("q7");
            (void)s.peer.resolveCommissionRateForTrade("rb2610", nullptr, nullptr);
            (void)s.service.queryInstrumentCommissionRate("q11");
        }
    });
    timer.join();
    queryTrader.join();
    reader.join();

    EXPECT_FALSE(s.lookupActive());
    for (const auto& id : ids) EXPECT_EQ(s.service.cachedVolumeMultiple(id), 10) << id;
    // The fixture has rates for these two only; the others' lookups end without one.
    EXPECT_TRUE(s.service.hasCommissionRate("rb2610"));
    EXPECT_TRUE(s.service.hasCommissionRate("m2605-C-3000"));
    for (int n = 0; n < kRows; ++n) {
        ASSERT_EQ(s.service.cachedVolumeMultiple("q" + std::to_string(n)), 5 + n % 3) << n;
    }
    EXPECT_EQ(refreshes.load(), 1);
    std::lock_guard<std::mutex> lock(s.peer.commission().commissionMutex);
    EXPECT_TRUE(s.peer.commission().commissionInstrumentQueryIds.empty());
    EXPECT_EQ(s.peer.commission().instrumentMetadata.size(), ids.size() + kRows);
}

}  // namespace
