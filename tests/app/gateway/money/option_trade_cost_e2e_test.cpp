// The option trade cost worker against the simulated front: the margin of a sold option from
// the broker's trade cost (royalty from the price asked about), the underlying price override
// and the price-source marks, a missing trader, an empty answer, the worker's timeout, stop and
// session release answering every request, answers before the call returns, and a preview
// past its deadline taking back its queued legs.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "log_capture.h"
#include "order_margin_sim.h"

namespace {

using margintest::leg;
using margintest::OrderMarginSim;
namespace pt = ports::trading;
namespace gt = gateway::types;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A wait past ten seconds is recorded as a failure. get() takes the result out of the future, so a
// future can go through here only once.
gt::OrderMarginPreviewLeg answerOf(std::future<gt::OrderMarginPreviewLeg>& f) {
    EXPECT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
    return f.get();
}

// The margin is the larger of royalty plus fixed margin and the minimum. C-3000 gives max(120 +
// 2000, 1500) = 2120, and C-3100 gives max(120 + 0, 1500) = 1500. Adding the royalty on top of the
// minimum would give 1620 and fail.
TEST(OptionTradeCostE2E, RoyaltyPlusFixedMarginAtLeastTheMinimum) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    // Price 12 with multiple 10: royalty 120. C-3000: fixed 2000, minimum 1500; exchange fixed
    // 1800, minimum 1400. C-3100: fixed 0, minimum 1500; exchange 0 and 1350.
    auto c3000 = s.queueOption(leg("a", "m2605-C-3000", "SHORT", 12, 3));
    auto c3100 = s.queueOption(leg("b", "m2605-C-3100", "SHORT", 12, 3));
    const auto a = answerOf(c3000);
    EXPECT_TRUE(a.available);
    EXPECT_EQ(a.source, "option_trade_cost");
    EXPECT_EQ(a.note, "underlying_price_ctp_default");
    EXPECT_EQ(a.leg_id, "a");
    EXPECT_EQ(a.instrument_id, "m2605-C-3000");
    EXPECT_EQ(a.exchange_id, "DCE");
    EXPECT_EQ(a.direction, pt::Direction::SELL);
    EXPECT_EQ(a.offset, pt::Offset::OPEN);
    EXPECT_DOUBLE_EQ(a.option_royalty, 120);
    EXPECT_DOUBLE_EQ(a.per_unit_margin, 2120);
    // Only the totals scale with the volume: 2120 x 3 lots = 6360, and on the exchange side 1920 x
    // 3 = 5760.
    EXPECT_DOUBLE_EQ(a.total_margin, 6360);
    EXPECT_TRUE(a.exchange_margin_available);
    EXPECT_DOUBLE_EQ(a.exchange_per_unit_margin, 1920);
    EXPECT_DOUBLE_EQ(a.exchange_total_margin, 5760);
    const auto b = answerOf(c3100);
    EXPECT_DOUBLE_EQ(b.per_unit_margin, 1500);
    EXPECT_DOUBLE_EQ(b.total_margin, 4500);
    // The exchange side follows the same rule with its own figures: 120 + 0 stays below the
    // minimum, so 1350 stands.
    EXPECT_DOUBLE_EQ(b.exchange_per_unit_margin, 1350);
}

TEST(OptionTradeCostE2E, TheBrokerUnderlyingPriceIsUsedAndThePriceSourceSaysSo) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    testutil::LogCapture log;
    struct Case {
        double underlying;
        std::string source;
        std::string marked;
    };
    // The three rows cover how the mark joins the source: alone when the source is empty, after a
    // semicolon when there is one, and not a second time when it is already there.
    const Case cases[] = {
        {25.0, "", "server_underlying=ctp_default_zero"},
        {0.0, "ui_last", "ui_last;server_underlying=ctp_default_zero"},
        {3010.5, "ui;server_underlying=ctp_default_zero", "ui;server_underlying=ctp_default_zero"},
    };
    for (const auto& c : cases) {
        auto q = leg("u", "m2605-C-3000", "SHORT", 12, 1);
        q.underlying_price = c.underlying;
        q.price_source = c.source;
        auto f = s.queueOption(q);
        const auto answer = answerOf(f);
        // Whatever price the leg came with, the answer reports 0, the value the broker was really
        // asked with.
        EXPECT_DOUBLE_EQ(answer.underlying_price, 0) << c.source;
        EXPECT_EQ(answer.note, "underlying_price_ctp_default") << c.source;
        // The text on both sides of the mark pins the whole price_source value, so a doubled mark
        // or a stray separator would not match.
        EXPECT_TRUE(log.contains(" UnderlyingPrice=0 price_source=" + c.marked + " price_debug="))
            << c.source;
    }
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "[OrderMarginPreview][PriceOverride] instrument=m2605-C-3000 "
                               "reason=force_ctp_default_underlying_price old_underlying_price=25 "
                               "new_underlying_price=0"),
              1u);
    EXPECT_EQ(log.count(LogLevel::INFO, "old_underlying_price=3010.5 new_underlying_price=0"), 1u);
    // The override is logged only when it changes something: 25 and 3010.5 give one line each,
    // while the leg that already had 0 gives none.
    EXPECT_EQ(log.count(LogLevel::INFO, "[OrderMarginPreview][PriceOverride]"), 2u);
    // The broker was asked with underlying price 0.
    EXPECT_EQ(log.count(LogLevel::INFO, "underlying_price=3010.5 request_id="), 0u);
}

TEST(OptionTradeCostE2E, WithoutALoggedInTraderEveryLegFailsAtOnce) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    // Taking the adapters away after the login leaves the worker running but with no trader to
    // send through, so each leg must be answered without a query.
    s.peer.installAdapters(nullptr, nullptr);
    auto first = s.queueOption(leg("a", "m2605-C-3000", "SHORT", 12, 1));
    auto second = s.queueOption(leg("b", "m2605-C-3100", "SHORT", 12, 1));
    // Futures cannot be copied, so the loop goes over pointers to them.
    for (auto* f : {&first, &second}) {
        const auto answer = answerOf(*f);
        EXPECT_FALSE(answer.available);
        EXPECT_EQ(answer.source, "unavailable");
        EXPECT_EQ(answer.note, "option trade cost query failed");
        // A failed query still echoes the leg's direction and price, unlike a session reset, which
        // blanks them.
        EXPECT_EQ(answer.direction, pt::Direction::SELL);
        EXPECT_DOUBLE_EQ(answer.price, 12);
    }
}

TEST(OptionTradeCostE2E, AnEmptyAnswerAndARefusedSend) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    // This query is sent and comes back without a trade cost, which gets a different note from the
    // send that is refused below.
    auto none = s.queueOption(leg("p", "m2605-P-2900", "SHORT", 12, 1));
    EXPECT_EQ(answerOf(none).note, "option trade cost unavailable");
    s.sim->failNextCall("ReqQryOptionInstrTradeCost", -2);
    auto refused = s.queueOption(leg("c", "m2605-C-3000", "SHORT", 12, 1));
    EXPECT_EQ(answerOf(refused).note, "option trade cost query failed");
    // The worker goes on with the next request.
    auto next = s.queueOption(leg("d", "m2605-C-3000", "SHORT", 12, 1));
    EXPECT_TRUE(answerOf(next).available);
}

TEST(OptionTradeCostE2E, AnAnswerBeforeTheCallReturnsIsTaken) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    // The first wait is the worker's limit for one query. At 5 seconds it is below the 10 that
    // answerOf allows, so a missed early answer would show up as a note on a failed leg.
    s.setWaits(milliseconds(5000), milliseconds(4000), milliseconds(1500));
    // The answer comes while the request call is still running, so the worker has to recognise it
    // without relying on anything the call returns.
    s.sim->answerBeforeReturn("ReqQryOptionInstrTradeCost");
    auto f = s.queueOption(leg("a", "m2605-C-3000", "SHORT", 12, 1));
    const auto answer = answerOf(f);
    EXPECT_TRUE(answer.available) << answer.note;
    EXPECT_DOUBLE_EQ(answer.per_unit_margin, 2120);
}

TEST(OptionTradeCostE2E, AHeldAnswerTimesOutAndItsLateRowsAreIgnored) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    testutil::LogCapture log;
    // With 200 ms for the query and the answer held, it is the worker's own limit that ends this
    // request.
    s.setWaits(milliseconds(200), milliseconds(4000), milliseconds(1500));
    s.sim->holdNextAnswers("ReqQryOptionInstrTradeCost");
    auto f = s.queueOption(leg("a", "m2605-C-3000", "SHORT", 12, 1));
    const auto answer = answerOf(f);
    EXPECT_EQ(answer.note, "timeout");
    EXPECT_EQ(log.countMessage(LogLevel::WARN, "GatewayService: option trade cost query timed "
                                               "out, instrument=m2605-C-3000"),
              1u);
    // The late answer finds nothing in flight; the next request is served normally.
    s.sim->releaseHeld();
    // The other strike is asked on purpose: a late C-3000 row taken for this request would give
    // 2120 instead of 1500.
    auto next = s.queueOption(leg("b", "m2605-C-3100", "SHORT", 12, 1));
    EXPECT_DOUBLE_EQ(answerOf(next).per_unit_margin, 1500);
}

TEST(OptionTradeCostE2E, StopAnswersThreeQueuedAndTheOneInFlight) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    testutil::LogCapture log;
    s.sim->holdNextAnswers("ReqQryOptionInstrTradeCost");
    std::vector<std::future<gt::OrderMarginPreviewLeg>> answers;
    answers.push_back(s.queueOption(leg("0", "m2605-C-3000", "SHORT", 12, 1)));
    // Waiting for the send makes sure leg 0 has left the queue. Otherwise the count of three below
    // could come out as four.
    ASSERT_TRUE(testutil::waitFor([&] { return s.optionSent(); }));
    for (const char* id : {"1", "2", "3"}) {
        answers.push_back(s.queueOption(leg(id, "m2605-C-3100", "SHORT", 12, 1)));
    }
    EXPECT_EQ(s.optionQueued(), 3u);
    s.peer.stopOptionTradeCostWorker();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // A zero wait demands that the answers are already there when the stop returns, both for
        // the queued legs and for the one in flight.
        ASSERT_EQ(answers[i].wait_for(milliseconds(0)), std::future_status::ready);
        const auto answer = answers[i].get();
        // The legs were given the ids 0 to 3 in the order they were queued, so the index shows
        // that every future got its own leg back.
        EXPECT_EQ(answer.leg_id, std::to_string(i));
        EXPECT_EQ(answer.note, "stopped");
        EXPECT_EQ(answer.source, "unavailable");
    }
    EXPECT_TRUE(s.optionIdle());
    EXPECT_EQ(log.countMessage(LogLevel::INFO, "GatewayService option trade cost worker stopped"),
              1u);
    s.sim->dropHeld();

    // A start after the stop serves again.
    s.peer.startOptionTradeCostWorker();
    auto again = s.queueOption(leg("4", "m2605-C-3000", "SHORT", 12, 1));
    EXPECT_TRUE(answerOf(again).available);
}

TEST(OptionTradeCostE2E, TheSessionReleaseAnswersSessionReset) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    s.sim->holdNextAnswers("ReqQryOptionInstrTradeCost");
    // One leg is in flight and one is queued when the session goes, so both places a request can
    // wait in are covered.
    auto inFlight = s.queueOption(leg("0", "m2605-C-3000", "SHORT", 12, 2));
    ASSERT_TRUE(testutil::waitFor([&] { return s.optionSent(); }));
    auto queued = s.queueOption(leg("1", "m2605-C-3100", "SHORT", 12, 2));
    s.peer.clearRuntimeTradingState();
    for (auto* f : {&inFlight, &queued}) {
        // The release must answer before it returns, hence the zero wait.
        ASSERT_EQ(f->wait_for(milliseconds(0)), std::future_status::ready);
        const auto answer = f->get();
        EXPECT_EQ(answer.note, "session reset");
        EXPECT_EQ(answer.source, "unavailable");
        EXPECT_EQ(answer.exchange_id, "DCE");
        // Only the leg's identity is kept.
        EXPECT_EQ(answer.volume, 0);
        EXPECT_DOUBLE_EQ(answer.price, 0);
        EXPECT_EQ(answer.direction, pt::Direction::UNKNOWN);
    }
    EXPECT_TRUE(s.optionIdle());
    // The held answer, delivered now, belongs to no request.
    s.sim->releaseHeld();
    // No new start is needed: unlike a stop, the release leaves the worker able to take the next
    // request.
    auto next = s.queueOption(leg("2", "m2605-C-3000", "SHORT", 12, 1));
    EXPECT_TRUE(answerOf(next).available);
}

// A preview past its deadline leaves none of its legs queued, so the margin queue moves once
// the leg in flight is done.
TEST(OptionTradeCostE2E, PastThePreviewDeadlineItsQueuedLegsAreTakenBack) {
    OrderMarginSim s;
    ASSERT_TRUE(s.loggedIn);
    // The preview gives up within a few hundred milliseconds while the worker would wait 10
    // seconds for the query, so leg a is still in flight when the preview returns.
    s.setWaits(milliseconds(10000), milliseconds(300), milliseconds(100));
    s.sim->holdNextAnswers("ReqQryOptionInstrTradeCost");
    // This key only waits in the queue for now. It is sent by a drain, and the first drain comes
    // after the preview.
    ASSERT_EQ(s.peer.enqueueMarginRateQuery("rb2610", pt::HedgeFlag::SPECULATION), 0);

    const auto preview = s.service.queryOrderMarginPreview(
        {leg("a", "m2605-C-3000", "SHORT", 12, 1), leg("b", "m2605-C-3100", "SHORT", 12, 1),
         leg("c", "m2605-C-3000", "SHORT", 14, 1)});
    ASSERT_EQ(preview.legs.size(), 3u);
    for (const auto& l : preview.legs) {
        EXPECT_FALSE(l.available);
        // All three legs read the same to the caller, although the first was sent and the other
        // two never left the queue.
        EXPECT_EQ(l.note, "timeout");
        EXPECT_EQ(l.source, "unavailable");
    }
    EXPECT_FALSE(preview.available);
    // Partial stays false because no leg at all has a margin.
    EXPECT_FALSE(preview.partial);
    EXPECT_EQ(preview.note, "unavailable");
    EXPECT_EQ(s.optionQueued(), 0u);

    // The first is still in flight and holds the margin queue until its answer.
    s.peer.drainPendingMarginRateQueries();
    EXPECT_FALSE(s.marginInFlight());
    // The release has to come before the worker's 10 seconds run out, so that the answer, not the
    // timeout, frees the worker.
    s.sim->releaseHeld();
    ASSERT_TRUE(testutil::waitFor([&] { return s.optionIdle(); }));
    ASSERT_TRUE(s.drainAndSettle());
    EXPECT_TRUE(s.cached("rb2610|SPECULATION"));
}

}  // namespace
