// Margin-rate lookups against the simulated front through the trading adapter: the queue's
// outcomes, the prewarm, rows that cache a rate or end the lookup, answers that arrive before
// the request call returns, the timeout, a stale answer, failures, and option work holding the
// queue.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "log_capture.h"
#include "test_util.h"
#include "order_margin_sim.h"

namespace {

using margintest::OrderMarginSim;
namespace pt = ports::trading;
using std::chrono::seconds;

TEST(MarginRatesE2E, EnqueueGivesQueuedPendingThenCached) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    EXPECT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::SPECULATION), 0);
    EXPECT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::SPECULATION), 2);
    // The catch-all hedge asks for speculation: the same key.
    EXPECT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::UNKNOWN), 2);
    EXPECT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::HEDGE), 0);
    EXPECT_EQ(s.peer.enqueueMarginRateQuery("", pt::HedgeFlag::SPECULATION), 3);
    EXPECT_EQ(s.marginQueue(), (std::deque<std::string>{"rb2610|SPECULATION", "rb2610|HEDGE"}));

    ASSERT_TRUE(s.drainAndSettle());
    ASSERT_TRUE(s.cached("rb2610|SPECULATION"));
    EXPECT_FALSE(s.pending("rb2610|SPECULATION"));
    EXPECT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::UNKNOWN), 1);

    pt::MarginRateUpdate rate;
    std::int32_t multiple = 0;
    ASSERT_TRUE(s.peer.resolveMarginRateForOrder("rb2610", pt::HedgeFlag::UNKNOWN, &rate, &multiple));
    EXPECT_EQ(rate.instrument_id, "rb2610");
    EXPECT_EQ(rate.hedge_flag, pt::HedgeFlag::SPECULATION);
    EXPECT_DOUBLE_EQ(rate.long_margin_ratio_by_money, 0.12);
    EXPECT_DOUBLE_EQ(rate.short_margin_ratio_by_volume, 5);
    EXPECT_EQ(multiple, 10);

    OrderMarginSim notLoggedIn;
    notLoggedIn.peer.installAdapters(nullptr, nullptr);
    EXPECT_EQ(notLoggedIn.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::SPECULATION), 3);
}

TEST(MarginRatesE2E, ResolveNeedsTheVolumeMultipleButCopiesTheRate) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    s.peer.setInstrumentReference("rb2611", "SHFE", "rb", pt::ProductClass::FUTURES, 0);
    pt::MarginRateUpdate row;
    row.instrument_id = "rb2611";
    row.hedge_flag = pt::HedgeFlag::SPECULATION;
    row.long_margin_ratio_by_money = 0.2;
    {
        std::lock_guard<std::mutex> lock(s.state().orderMarginMutex);
        s.state().marginRateCache["rb2611|SPECULATION"] = row;
    }
    pt::MarginRateUpdate rate;
    std::int32_t multiple = -7;
    EXPECT_FALSE(s.peer.resolveMarginRateForOrder("rb2611", pt::HedgeFlag::SPECULATION, &rate,
                                                  &multiple));
    EXPECT_DOUBLE_EQ(rate.long_margin_ratio_by_money, 0.2);
    EXPECT_EQ(multiple, -7);
    EXPECT_FALSE(s.peer.resolveMarginRateForOrder("hc2610", pt::HedgeFlag::SPECULATION, nullptr,
                                                  nullptr));
}

TEST(MarginRatesE2E, PrewarmQueuesPlainFuturesOnly) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    s.peer.setInstrumentReference("m2605&m2609", "DCE", "m", pt::ProductClass::COMBINATION, 1);
    testutil::TempDir logs;
    testutil::LogCapture log;
    Logger::instance().init(logs.path(), "DEBUG");
    s.peer.prewarmMarginRates({" rb2610\t", "", "m2605-C-3000", "m2605&m2609", "zz9999"});
    Logger::instance().init(logs.path(), "INFO");

    EXPECT_EQ(s.marginQueue(), (std::deque<std::string>{"rb2610|SPECULATION"}));
    EXPECT_EQ(log.countMessage(LogLevel::INFO, "Margin prewarm requested: instrument=rb2610"), 1u);
    EXPECT_EQ(log.countMessage(LogLevel::DEBUG,
                               "Margin prewarm skipped: option instrument, instrument=m2605-C-3000"),
              1u);
    EXPECT_EQ(log.countMessage(
                  LogLevel::DEBUG,
                  "Margin prewarm skipped: combination instrument, instrument=m2605&m2609"),
              1u);
    EXPECT_EQ(log.countMessage(LogLevel::DEBUG,
                               "Margin prewarm skipped: product class unknown, instrument=zz9999"),
              1u);
    EXPECT_EQ(log.countMessage(LogLevel::WARN,
                               "Margin prewarm skipped: product class unknown, count=1, sample=zz9999"),
              1u);
    EXPECT_EQ(log.countMessage(LogLevel::INFO, "Margin prewarm skipped: option instruments, count=1"),
              1u);

    // Without a logged-in trader nothing is queued.
    OrderMarginSim notLoggedIn;
    notLoggedIn.peer.installAdapters(nullptr, nullptr);
    notLoggedIn.peer.prewarmMarginRates({"rb2610"});
    EXPECT_TRUE(notLoggedIn.marginQueue().empty());
}

TEST(MarginRatesE2E, AnEmptyLastRowDropsTheKeyAndTheNextTickSendsTheNext) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    testutil::LogCapture log;
    ASSERT_EQ(s.peer.enqueueMarginRateQuery("hc2610", pt::HedgeFlag::SPECULATION), 0);
    ASSERT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::SPECULATION), 0);
    ASSERT_TRUE(s.drainAndSettle());
    EXPECT_FALSE(s.cached("hc2610|SPECULATION"));
    EXPECT_FALSE(s.pending("hc2610|SPECULATION"));
    EXPECT_EQ(log.count(LogLevel::WARN, "handleMarginRate: empty response for hc2610|SPECULATION"),
              1u);
    ASSERT_TRUE(s.drainAndSettle());
    EXPECT_TRUE(s.cached("rb2610|SPECULATION"));
    // It may be asked again.
    EXPECT_EQ(s.peer.enqueueMarginRateQuery("hc2610", pt::HedgeFlag::SPECULATION), 0);
}

// The front answers before the request call returns: the id was registered before the query
// left, so the rate is cached instead of waiting for the timeout.
TEST(MarginRatesE2E, AnAnswerBeforeTheCallReturnsIsCached) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    testutil::LogCapture log;
    s.sim->answerBeforeReturn("ReqQryInstrumentMarginRate");
    ASSERT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::SPECULATION), 0);
    s.peer.drainPendingMarginRateQueries();
    EXPECT_TRUE(s.cached("rb2610|SPECULATION"));
    EXPECT_FALSE(s.marginInFlight());
    EXPECT_EQ(log.count(LogLevel::WARN, "before request id registered"), 0u);
}

TEST(MarginRatesE2E, AHeldAnswerTimesOutTheNextKeyGoesInThatTickAndTheLateRowIsStale) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    testutil::LogCapture log;
    s.sim->holdNextAnswers("ReqQryInstrumentMarginRate");
    ASSERT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::SPECULATION), 0);
    ASSERT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::HEDGE), 0);
    s.peer.drainPendingMarginRateQueries();
    ASSERT_TRUE(s.marginInFlight());
    const std::int32_t heldId = s.inFlightRequestId();
    ASSERT_GT(heldId, 0);

    // Within the wait nothing moves; at the first tick after it the key goes and the next one
    // is sent in the same tick.
    s.advance(seconds(15));
    s.peer.drainPendingMarginRateQueries();
    EXPECT_EQ(s.inFlightKey(), "rb2610|SPECULATION");
    s.advance(std::chrono::nanoseconds(1));
    s.sim->holdNextAnswers("ReqQryInstrumentMarginRate");
    s.peer.drainPendingMarginRateQueries();
    EXPECT_EQ(log.countMessage(LogLevel::WARN,
                               "GatewayService: margin rate query timed out, key=rb2610|SPECULATION"),
              1u);
    EXPECT_FALSE(s.pending("rb2610|SPECULATION"));
    EXPECT_EQ(s.inFlightKey(), "rb2610|HEDGE");
    const std::int32_t currentId = s.inFlightRequestId();
    ASSERT_GT(currentId, heldId);

    // The first query's answer comes late: ignored, the second lookup still waits.
    s.sim->releaseHeld();
    const std::string stale = "GatewayService: ignored stale margin rate callback, request_id=" +
                              std::to_string(heldId) + ", expected=" + std::to_string(currentId);
    ASSERT_TRUE(testutil::waitFor([&] { return log.countMessage(LogLevel::WARN, stale) == 1; }));
    EXPECT_FALSE(s.cached("rb2610|SPECULATION"));
    // The fixture has no hedge rate: the second answer is empty and ends its lookup.
    ASSERT_TRUE(testutil::waitFor([&] { return !s.marginInFlight(); }));
    EXPECT_FALSE(s.pending("rb2610|HEDGE"));
}

TEST(MarginRatesE2E, FailuresDropTheLookup) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    testutil::LogCapture log;

    // A send that fails at once: dropped, not retried.
    s.sim->failNextCall("ReqQryInstrumentMarginRate", -3);
    ASSERT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::SPECULATION), 0);
    s.peer.drainPendingMarginRateQueries();
    EXPECT_FALSE(s.marginInFlight());
    EXPECT_FALSE(s.pending("rb2610|SPECULATION"));
    EXPECT_EQ(log.countMessage(LogLevel::WARN,
                               "queryInstrumentMarginRate: CTP query failed sync, ret=-3, "
                               "instrument=rb2610"),
              1u);

    // A broker error ends the lookup it belongs to; a late error of another request does not.
    s.sim->holdNextAnswers("ReqQryInstrumentMarginRate");
    ASSERT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::SPECULATION), 0);
    s.peer.drainPendingMarginRateQueries();
    const auto id = static_cast<std::uint64_t>(s.inFlightRequestId());
    ASSERT_GT(id, 0u);
    s.peer.clearMarginRateQueryOnError(id + 100);
    EXPECT_TRUE(s.marginInFlight());
    s.peer.clearMarginRateQueryOnError(id);
    EXPECT_FALSE(s.marginInFlight());
    EXPECT_FALSE(s.pending("rb2610|SPECULATION"));
    EXPECT_EQ(log.countMessage(LogLevel::WARN, "GatewayService: margin rate query failed and was "
                                               "cleared, key=rb2610|SPECULATION"),
              1u);
    // Its answer, released now, finds nothing in flight and changes nothing.
    s.sim->releaseHeld();
    s.sim->dropHeld();
}

TEST(MarginRatesE2E, QueuedOrInFlightOptionWorkHoldsTheQueue) {
    OrderMarginSim s(/*startWorker=*/false);
    ASSERT_TRUE(s.loggedIn);
    ASSERT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::SPECULATION), 0);
    auto answer = s.queueOption(margintest::leg("o1", "m2605-C-3000", "SHORT", 12, 1));
    s.peer.drainPendingMarginRateQueries();
    EXPECT_FALSE(s.marginInFlight());
    EXPECT_EQ(s.marginQueue().size(), 1u);

    // The worker takes it; while its query is out the queue still waits.
    s.sim->holdNextAnswers("ReqQryOptionInstrTradeCost");
    s.peer.startOptionTradeCostWorker();
    ASSERT_TRUE(testutil::waitFor([&] { return s.optionSent(); }));
    s.peer.drainPendingMarginRateQueries();
    EXPECT_FALSE(s.marginInFlight());
    s.sim->releaseHeld();
    ASSERT_EQ(answer.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_TRUE(answer.get().available);
    ASSERT_TRUE(testutil::waitFor([&] { return s.optionIdle(); }));
    ASSERT_TRUE(s.drainAndSettle());
    EXPECT_TRUE(s.cached("rb2610|SPECULATION"));
}

// A session release empties the cache, the pending keys, the queue and the lookup in flight.
TEST(MarginRatesE2E, TheSessionReleaseClearsEverything) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    ASSERT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::SPECULATION), 0);
    ASSERT_TRUE(s.drainAndSettle());
    s.sim->holdNextAnswers("ReqQryInstrumentMarginRate");
    ASSERT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::HEDGE), 0);
    ASSERT_EQ(s.peer.enqueueMarginRateQuery("hc2610", pt::HedgeFlag::SPECULATION), 0);
    s.peer.drainPendingMarginRateQueries();
    ASSERT_TRUE(s.marginInFlight());

    s.peer.clearRuntimeTradingState();
    EXPECT_FALSE(s.marginInFlight());
    EXPECT_FALSE(s.cached("rb2610|SPECULATION"));
    EXPECT_TRUE(s.marginQueue().empty());
    EXPECT_FALSE(s.pending("hc2610|SPECULATION"));
    s.sim->dropHeld();
}

}  // namespace
