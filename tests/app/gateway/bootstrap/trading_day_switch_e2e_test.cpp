// The trading-day switch against the simulated front's live next day: orders are refused from
// the minute check that sees the new day until the last rows of the order, trade and position
// re-queries are in; then the new day is the known one and orders pass again without a new
// login. A refused re-query closes nothing for good, and a bootstrap running at the change is
// failed once.

#include <gtest/gtest.h>

#include <string>

#include "bootstrap_sim.h"
#include "gateway_sim_session.h"
#include "log_capture.h"
#include "wait_for.h"

namespace {

using gwtest::BootstrapSim;
using gwtest::bootstrapSimFixture;
using testutil::waitFor;
using K = GatewayService::FactQueryKind;

std::string gateCode(GatewayService& service) {
    std::string code;
    return service.isSubmissionGateOpen(&code) ? std::string("OPEN") : code;
}

// Logged in with the day's statement already confirmed, the bootstrap committed.
::testing::AssertionResult committedSession(BootstrapSim& site) {
    if (!site.started) return ::testing::AssertionFailure() << "no front";
    auto r = site.loginActive();
    if (!r) return r;
    r = site.runToSettlement();
    if (!r) return r;
    if (!site.waitForBootstrapStatus("COMPLETE")) {
        return ::testing::AssertionFailure() << "bootstrap never committed";
    }
    return ::testing::AssertionSuccess();
}

// The front moves to the next day under the live session; the trader session follows.
::testing::AssertionResult nextDayLive(BootstrapSim& site, const std::string& day) {
    std::string error;
    if (!site.sim->advanceTradingDayLive(day, &error)) {
        return ::testing::AssertionFailure() << error;
    }
    if (!waitFor([&] { return site.service->getTradingDay() == day; })) {
        return ::testing::AssertionFailure() << "trader still on " << site.service->getTradingDay();
    }
    return ::testing::AssertionSuccess();
}

TEST(TradingDaySwitch, OrdersWaitForTheThreeReQueriesThenPassWithoutANewLogin) {
    testutil::LogCapture log;
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(committedSession(site));
    auto& gw = *site.service;
    ASSERT_EQ(gateCode(gw), "OPEN");

    // The same day: nothing happens.
    site.peer->checkAndUpdateTradingDay();
    EXPECT_EQ(log.count(LogLevel::INFO, "GatewayService: Trading day changed"), 0u);

    ASSERT_TRUE(nextDayLive(site, "20261215"));
    EXPECT_EQ(gateCode(gw), "OPEN") << "nothing refused before the minute check sees it";
    const auto loginsBefore = site.sim->loginCount();
    // The front answers at once: hold the order answer so the refusal can be seen.
    site.sim->holdNextAnswers("ReqQryOrder");
    site.peer->checkAndUpdateTradingDay();
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "GatewayService: Trading day changed from 20261214 to 20261215"),
              1u);
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "GatewayService: trading-day query barrier started for 20261215"),
              1u)
        << log.all();
    EXPECT_EQ(gateCode(gw), "TRADING_DAY_RECONCILING");
    site.sim->releaseHeld();

    // The last rows of the order, trade and position answers come through the real returns.
    // The switch is logged last, after the day and the gate changed.
    const char* const switched =
        "GatewayService: trading-day query barrier completed and epoch switched to 20261215";
    ASSERT_TRUE(waitFor([&] { return log.countMessage(LogLevel::INFO, switched) >= 1u; }));
    EXPECT_EQ(log.countMessage(LogLevel::INFO, switched), 1u);
    EXPECT_EQ(site.peer->cachedTradingDay(), "20261215");
    EXPECT_EQ(site.peer->tradingDayQueryMask(), K::Orders | K::Trades | K::Positions);
    EXPECT_EQ(gateCode(gw), "OPEN");
    EXPECT_EQ(site.sim->loginCount(), loginsBefore);
    EXPECT_EQ(site.peer->bootstrap().status, "COMPLETE");

    // A late last row of another query changes nothing, and the next minute sees no change.
    site.peer->markTradingDayQueryComplete(K::Positions);
    site.peer->checkAndUpdateTradingDay();
    EXPECT_EQ(log.count(LogLevel::INFO, "GatewayService: Trading day changed"), 1u);
    EXPECT_EQ(log.count(LogLevel::INFO, "barrier completed"), 1u);
}

TEST(TradingDaySwitch, ARefusedReQueryKeepsOrdersRefusedAndTheNextMinuteStartsOver) {
    testutil::LogCapture log;
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(committedSession(site));
    ASSERT_TRUE(nextDayLive(site, "20261215"));

    // The startup fact reconstruction owns the query channel.
    site.peer->setBarrierClosed(true);
    site.peer->checkAndUpdateTradingDay();
    EXPECT_EQ(log.countMessage(LogLevel::WARN,
                               "GatewayService: trading-day query barrier remains closed: "
                               "orders=-11, trades=-11, positions=-11"),
              1u)
        << log.all();
    site.peer->setBarrierClosed(false);
    std::string code;
    EXPECT_FALSE(site.service->isSubmissionGateOpen(&code));
    EXPECT_EQ(code, "TRADING_DAY_RECONCILING");
    EXPECT_EQ(site.peer->cachedTradingDay(), "20261214");

    site.peer->checkAndUpdateTradingDay();
    EXPECT_EQ(log.count(LogLevel::INFO, "GatewayService: Trading day changed from 20261214"), 2u);
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "GatewayService: trading-day query barrier started for 20261215"),
              1u);
    // The gate opens just after the day is stored.
    ASSERT_TRUE(waitFor([&] {
        return site.peer->cachedTradingDay() == "20261215" && gateCode(*site.service) == "OPEN";
    }));
}

TEST(TradingDaySwitch, ABootstrapRunningAtTheChangeFailsOnce) {
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(site.started);
    // The trade answer is held, so the reconstruction cannot finish before the change.
    site.sim->holdNextAnswers("ReqQryTrade");
    ASSERT_TRUE(site.loginActive());
    // The bootstrap waits in its fact step: the reconstruction's orders query is out.
    ASSERT_TRUE(waitFor([&] { return site.peer->factQueryId(K::Orders) != 0; }));
    ASSERT_TRUE(site.peer->bootstrap().running);
    ASSERT_TRUE(nextDayLive(site, "20261215"));

    site.peer->checkAndUpdateTradingDay();
    site.peer->checkAndUpdateTradingDay();  // the next minute: still switching
    ASSERT_TRUE(waitFor([&] { return site.sawSnapshot("failed", "query.orders"); }))
        << ::testing::PrintToString(site.snapshotSteps());
    int failed = 0;
    for (const auto& s : site.snapshotsCopy()) {
        if (s.reason == "failed") {
            ++failed;
            EXPECT_EQ(s.bootstrap_error, "TRADING_DAY_CHANGED");
        }
    }
    EXPECT_EQ(failed, 1);
    EXPECT_FALSE(site.peer->bootstrap().running);
}

TEST(TradingDaySwitch, TheFirstCheckWithoutAKnownDayOnlyLearnsIt) {
    testutil::LogCapture log;
    gwtest::SimQuerySession sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.peer.checkAndUpdateTradingDay();
    EXPECT_EQ(log.countMessage(LogLevel::INFO, "GatewayService: Initial trading day set to 20261214"),
              1u);
    EXPECT_EQ(sim.peer.cachedTradingDay(), "20261214");
    std::string code;
    sim.service.isSubmissionGateOpen(&code);
    EXPECT_NE(code, "TRADING_DAY_RECONCILING");
    // Without a trader nothing is asked.
    sim.peer.installAdapters(nullptr, nullptr);
    sim.peer.checkAndUpdateTradingDay();
    EXPECT_EQ(log.count(LogLevel::INFO, "GatewayService: Initial trading day"), 1u);
    EXPECT_EQ(log.count(LogLevel::INFO, "GatewayService: Trading day changed"), 0u);
}

}  // namespace
