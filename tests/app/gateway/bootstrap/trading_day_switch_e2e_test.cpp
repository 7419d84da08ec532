// The trading-day switch against the simulated front's live next day: the first timer tick
// after the move starts it; orders are refused until the last rows of the order, trade and
// position re-queries and of the new day's settlement confirmation are in; then the new day is
// the known one and orders pass again without a new login, once the new day is confirmed. A
// refused re-query closes nothing for good, a bootstrap running at the change is failed once,
// and a release leaves no switch behind.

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
    // From here the test ticks the timer itself.
    site.peer->stopTimerThread();
    return ::testing::AssertionSuccess();
}

// The statement chunks that came with is_last.
std::size_t lastChunks(BootstrapSim& site) {
    std::size_t n = 0;
    for (const auto& c : site.chunksCopy()) n += c.is_last ? 1 : 0;
    return n;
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
    // Before the timer sees the move, the trader already counts the new day unconfirmed: no
    // order leaves on the old day's confirmation.
    EXPECT_EQ(gateCode(gw), "TRADER_NOT_READY");
    const auto loginsBefore = site.sim->loginCount();
    const auto statementsBefore = lastChunks(site);
    // The front answers at once: hold the order answer so the refusal can be seen, and the
    // new day's confirmation answer, whose unconfirmed day lowers the trader's readiness, which
    // the gate names first.
    site.sim->holdNextAnswers("ReqQryOrder");
    site.sim->holdNextAnswers("ReqQrySettlementInfoConfirm");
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
    EXPECT_EQ(site.peer->tradingDayQueryMask(), K::Orders | K::Trades | K::Positions | 8);

    // The front has no confirmation of the new day: orders wait for the client's, and the
    // client is shown the statement to confirm.
    EXPECT_EQ(gateCode(gw), "TRADER_NOT_READY");
    ASSERT_TRUE(waitFor([&] { return lastChunks(site) == statementsBefore + 1; }));
    EXPECT_FALSE(site.statusesCopy().back().trader_settlement_confirmed);
    ASSERT_EQ(gw.confirmSettlement(), 0);
    ASSERT_TRUE(waitFor([&] { return gateCode(gw) == "OPEN"; }));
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
    // The client confirms the new day before the switch: the broker's answer raises a logged-in
    // report on a day the gateway has not switched to, which is no re-login.
    const auto statementsBefore = lastChunks(site);
    ASSERT_EQ(site.service->confirmSettlement(), 0);
    ASSERT_TRUE(waitFor([&] {
        for (const auto& c : site.confirmsCopy()) {
            if (!c.is_query_response && c.confirm_date == "20261215") return true;
        }
        return false;
    }));
    ASSERT_TRUE(site.peer->drainControlTasks());
    EXPECT_FALSE(site.hasError(-1004, "SessionRecovery"));
    EXPECT_EQ(site.state(), GatewayService::SiteSessionState::Active);
    EXPECT_EQ(site.peer->cachedTradingDay(), "20261214") << "the day is the switch's to move";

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
    // The gate opens just after the day is stored: the day was confirmed, no statement shown.
    ASSERT_TRUE(waitFor([&] {
        return site.peer->cachedTradingDay() == "20261215" && gateCode(*site.service) == "OPEN";
    }));
    EXPECT_EQ(lastChunks(site), statementsBefore);
    EXPECT_EQ(site.service->currentSessionGen(), 1u);
}

TEST(TradingDaySwitch, TheFirstTickAfterTheMoveStartsTheSwitch) {
    testutil::LogCapture log;
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(committedSession(site));
    ASSERT_TRUE(nextDayLive(site, "20261215"));
    site.sim->holdNextAnswers("ReqQryOrder");
    // The new day's unconfirmed statement would lower the trader's readiness, which the gate
    // names first.
    site.sim->holdNextAnswers("ReqQrySettlementInfoConfirm");
    const auto statusesBefore = site.statusCount();

    // An ordinary second, far from the minute check.
    site.peer->runTimerTick(0);
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "GatewayService: Trading day changed from 20261214 to 20261215"),
              1u);
    EXPECT_EQ(gateCode(*site.service), "TRADING_DAY_RECONCILING");
    // The client is told at once that orders stopped.
    ASSERT_TRUE(waitFor([&] { return site.statusCount() > statusesBefore; }));
    const auto started = site.statusesCopy().at(statusesBefore);
    EXPECT_FALSE(started.trader_ready);
    EXPECT_EQ(started.trading_day, "20261215");

    // Later seconds leave the running switch alone; the minute check starts it again.
    site.peer->runTimerTick(1);
    EXPECT_EQ(log.count(LogLevel::INFO, "GatewayService: Trading day changed"), 1u);
    site.peer->runTimerTick(59);
    EXPECT_EQ(log.count(LogLevel::INFO, "GatewayService: Trading day changed"), 2u);
    EXPECT_EQ(log.count(LogLevel::INFO, "trading-day query barrier started"), 1u);

    site.sim->releaseHeld();
    ASSERT_TRUE(waitFor([&] { return site.peer->cachedTradingDay() == "20261215"; }));
    // The completion is published too.
    ASSERT_TRUE(waitFor([&] {
        const auto statuses = site.statusesCopy();
        return !statuses.empty() && statuses.back().trading_day == "20261215" &&
               !site.peer->tradingDaySwitchInProgress();
    }));
    site.peer->runTimerTick(2);
    EXPECT_EQ(log.count(LogLevel::INFO, "GatewayService: Trading day changed"), 2u);
}

TEST(TradingDaySwitch, AReleaseDuringASwitchLeavesNoneForTheNextLogin) {
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(committedSession(site));
    ASSERT_TRUE(nextDayLive(site, "20261215"));
    site.sim->holdNextAnswers("ReqQryOrder");
    // The new day's unconfirmed statement would lower the trader's readiness, which the gate
    // names first.
    site.sim->holdNextAnswers("ReqQrySettlementInfoConfirm");
    site.peer->checkAndUpdateTradingDay();
    ASSERT_EQ(gateCode(*site.service), "TRADING_DAY_RECONCILING");

    site.service->releaseCurrentSiteSession();
    EXPECT_FALSE(site.peer->tradingDaySwitchInProgress());
    EXPECT_FALSE(site.peer->tradingDayQueriesRunning());
    site.sim->dropHeld();

    // The next login of the new day confirms it in its bootstrap and opens the gate.
    ASSERT_TRUE(site.loginActive());
    ASSERT_TRUE(site.runToSettlement());
    ASSERT_TRUE(waitFor([&] { return site.peer->bootstrap().step == "settlement.awaiting_user"; }));
    ASSERT_EQ(site.service->confirmSettlement(), 0);
    ASSERT_TRUE(waitFor([&] { return gateCode(*site.service) == "OPEN"; }))
        << gateCode(*site.service);
    EXPECT_EQ(site.peer->cachedTradingDay(), "20261215");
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
    site.peer->stopTimerThread();  // the test's own checks only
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
