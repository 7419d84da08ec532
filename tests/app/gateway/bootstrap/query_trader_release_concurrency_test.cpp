// The query trader's release races its own reports: instrument rows and disconnection reports
// arriving through the gateway's closures on other threads, and the real adapter's answer rows
// on its own callback thread, while the control thread releases it. The adapter must die on the
// control thread, never inside one of its callbacks, and every ending must leave no query
// trader behind at the front.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "query_trader_sim.h"
#include "wait_for.h"

namespace {

namespace pt = ports::trading;
using gwtest::QueryTraderSim;

pt::InstrumentInfo row(int n, bool last) {
    pt::InstrumentInfo r;
    r.instrument_id = "rb" + std::to_string(2600 + n % 50);
    r.instrument_name = r.instrument_id;
    r.exchange_id = "SHFE";
    r.product_id = "rb";
    r.product_class = pt::ProductClass::FUTURES;
    r.volume_multiple = 10;
    r.price_tick = 1;
    r.is_trading = true;
    r.is_last = last;
    return r;
}

TEST(QueryTraderReleaseConcurrency, ReleaseRacesRowsAndDisconnectReports) {
    QueryTraderSim s;
    ASSERT_TRUE(s.started);
    ASSERT_TRUE(s.loginToCommit());
    for (int round = 0; round < 4; ++round) {
        s.peer->setRefresh("PENDING", "",
                           std::chrono::steady_clock::now() + std::chrono::minutes(5));
        ASSERT_TRUE(s.service->prepareQueryTraderForInstrumentCatalog(nullptr)) << round;
        ASSERT_EQ(s.sim->traderConnectionCount(), 2u);
        const auto rows = s.keptInstrument();
        const auto connection = s.keptConnection();
        ASSERT_TRUE(rows && connection);

        std::atomic<bool> go{false};
        std::thread rowsThread([&] {
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; n < 200; ++n) rows(row(n, n % 67 == 66), 900 + round);
        });
        std::thread reportsThread([&] {
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; n < 50; ++n) connection(n % 2 == 0, false, false);
        });
        go = true;
        // The real answer's rows arrive on the adapter's own thread meanwhile.
        s.service->queryInstrument("");
        s.peer->releaseQueryTrader();
        rowsThread.join();
        reportsThread.join();

        EXPECT_TRUE(testutil::waitFor([&] { return !s.queryTraderAlive(); })) << round;
        EXPECT_FALSE(s.peer->queryTrader().present) << round;
        EXPECT_TRUE(s.waitTraderSessions(1)) << round;
        // A release that cut the answer off leaves a running refresh to its deadline.
        const std::string refresh = s.refreshStatus();
        EXPECT_TRUE(refresh == "FAILED" || refresh == "COMPLETE" || refresh == "PENDING" ||
                    refresh == "IN_FLIGHT")
            << refresh;
        // Reports of the released adapter change nothing.
        const auto gen = s.peer->queryTrader().generation;
        connection(false, false, false);
        rows(row(1, true), 1);
        EXPECT_EQ(s.peer->queryTrader().generation, gen);
    }
}

}  // namespace
