// The last rows of the four re-queries and of a client's own query arriving together on
// different callback threads complete a trading-day switch exactly once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gateway_sim_session.h"
#include "log_capture.h"

namespace {

using K = GatewayService::FactQueryKind;

TEST(TradingDaySwitchConcurrency, LastRowsArrivingTogetherCompleteTheSwitchOnce) {
    testutil::LogCapture log;
    gwtest::SimQuerySession sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.peer.setSite("sim", "Simulated", GatewayService::SiteSessionState::Active);
    sim.peer.setAccount("u1", "");
    const std::string completed =
        "GatewayService: trading-day query barrier completed and epoch switched to 20261214";

    for (int round = 1; round <= 20; ++round) {
        // A switch from the day before whose four re-queries were all accepted.
        sim.peer.setKnownTradingDay("20261213");
        sim.peer.armTradingDaySwitch();
        std::atomic<bool> go{false};
        std::vector<std::thread> callbacks;
        for (const K kind : {K::Orders, K::Trades, K::Positions, K::Orders, K::Positions}) {
            callbacks.emplace_back([&, kind] {
                while (!go.load()) std::this_thread::yield();
                sim.peer.markTradingDayQueryComplete(kind);
            });
        }
        callbacks.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            sim.peer.markTradingDaySettlementAnswer();
        });
        go = true;
        for (auto& t : callbacks) t.join();
        ASSERT_EQ(log.countMessage(LogLevel::INFO, completed), static_cast<std::size_t>(round));
        EXPECT_FALSE(sim.peer.tradingDaySwitchInProgress());
        EXPECT_EQ(sim.peer.cachedTradingDay(), "20261214");
    }
}

}  // namespace
