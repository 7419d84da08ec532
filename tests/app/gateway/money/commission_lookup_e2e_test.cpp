// Commission lookups against the simulated front through the trading adapter: the queue, the
// rate rows that fill the cache and go out as events, the option product's shared rate, the
// generic fallback, the timeout, the client's re-push, rates keyed by product, and answers
// that arrive before the request call returns.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "commission_sim.h"
#include "trade_makers.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using commtest::CommissionSim;
using Type = GatewayService::Event::Type;

// Takes what is queued at this moment without waiting. It suits checks that nothing was pushed,
// and places where an earlier step has already waited for the event.
std::vector<std::shared_ptr<gt::InstrumentCommissionRateEvent>> rateEvents(CommissionSim& s) {
    return s.peer.takeQueuedEvents<gt::InstrumentCommissionRateEvent>(Type::CommissionRateInfo);
}

// Rates and backfilled trades are pushed after their lock is released, so a test that sees the
// cached rate or the emptied park waits for the events as well.
template <class T>
std::vector<std::shared_ptr<T>> waitQueued(CommissionSim& s, Type type, std::size_t n) {
    // Events are gathered across polls because each take empties the queue: two events seen in
    // different polls would otherwise never count as two. The result of the wait is ignored, so
    // after a timeout the caller gets what has arrived so far and has to check the size itself.
    // More than n may come back.
    std::vector<std::shared_ptr<T>> taken;
    testutil::waitFor([&] {
        for (auto& e : s.peer.takeQueuedEvents<T>(type)) taken.push_back(std::move(e));
        return taken.size() >= n;
    });
    return taken;
}

std::vector<std::shared_ptr<gt::InstrumentCommissionRateEvent>> waitRateEvents(CommissionSim& s,
                                                                               std::size_t n) {
    return waitQueued<gt::InstrumentCommissionRateEvent>(s, Type::CommissionRateInfo, n);
}

pt::TradeUpdate openTrade(const std::string& instrument, const std::string& exchange,
                          const std::string& id, int volume = 3, double price = 3500) {
    return commtest::makeTrade(instrument, exchange, id, pt::Direction::BUY, pt::Offset::OPEN,
                               volume, price);
}

// Walks through the return codes: 0 for a newly queued lookup, 2 while one for the same instrument
// is already waiting, 1 once its rate is cached, and 3 when nothing can be asked, for an empty id
// or without adapters.
TEST(CommissionLookupE2E, EnqueueOutcomes) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    EXPECT_EQ(s.peer.enqueueCommissionRateQuery("rb2610"), 0);
    EXPECT_EQ(s.peer.enqueueCommissionRateQuery("rb2610"), 2);
    EXPECT_EQ(s.peer.enqueueCommissionRateQuery(""), 3);
    {
        std::lock_guard<std::mutex> lock(s.peer.commission().commissionMutex);
        // The refused repeat and the empty id must leave the queue as it was, with the one entry
        // from the first call.
        EXPECT_EQ(s.peer.commission().commissionQueryQueue.size(), 1u);
    }
    ASSERT_TRUE(s.drainAndSettle());
    ASSERT_TRUE(testutil::waitFor([&] { return s.service.hasCommissionRate("rb2610"); }));
    EXPECT_EQ(s.peer.enqueueCommissionRateQuery("rb2610"), 1);

    CommissionSim notLoggedIn;
    notLoggedIn.peer.installAdapters(nullptr, nullptr);
    EXPECT_EQ(notLoggedIn.peer.enqueueCommissionRateQuery("rb2610"), 3);
    // The public call reports the missing adapter as -1, not as the queue's own code 3.
    EXPECT_EQ(notLoggedIn.service.queryInstrumentCommissionRate("rb2610"), -1);
}

TEST(CommissionLookupE2E, ARateRowIsCachedPushedAndFlushesParkedTrades) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    // A trade before its rate goes out without commission, is parked and asks for the rate.
    const auto first = s.peer.makeTradeUpdateEvent(openTrade("rb2610", "SHFE", "T1"), {});
    EXPECT_FALSE(first->commission_available);
    s.peer.trackPendingCommissionBackfill(openTrade("rb2610", "SHFE", "T1"), {});  // same key
    // The same trade was offered twice but is parked once. A second entry would send the client
    // two backfills for T1.
    EXPECT_EQ(s.peer.parkedTrades("rb2610"), 1u);
    EXPECT_TRUE(s.pending("rb2610"));

    ASSERT_TRUE(s.drainAndSettle());
    ASSERT_TRUE(testutil::waitFor([&] { return s.peer.parkedTrades("rb2610") == 0; }));
    EXPECT_FALSE(s.pending("rb2610"));
    const auto rates = rateEvents(s);
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates[0]->instrument_id, "rb2610");
    EXPECT_EQ(rates[0]->volume_multiple, 10);
    EXPECT_DOUBLE_EQ(rates[0]->open_ratio_by_volume, 3);

    const auto trades = waitQueued<gt::TradeUpdateEvent>(s, Type::TradeUpdate, 1);
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0]->event_source, "commission_backfill");
    EXPECT_TRUE(trades[0]->is_query_response);
    EXPECT_TRUE(trades[0]->commission_available);
    // By money 3500 x 3 x 10 x 0.0001 gives 10.5, and by volume 3 lots at 3 each give 9, together
    // 19.5.
    EXPECT_DOUBLE_EQ(trades[0]->commission, 19.5);  // fma(3500*3*10, 0.0001, 3*3)
}

TEST(CommissionLookupE2E, WhichTradesAskForARateAndWhichAreParked) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    // The end marker of an empty trade answer asks for nothing.
    s.peer.makeTradeUpdateEvent(pt::TradeUpdate{}, {}, true, true, "", 3);
    {
        std::lock_guard<std::mutex> lock(s.peer.commission().commissionMutex);
        EXPECT_TRUE(s.peer.commission().pendingCommissionInstruments.empty());
    }
    // A plain Close without a split: no commission class, so asked for but never parked.
    pt::TradeUpdate close = openTrade("rb2610", "SHFE", "C1");
    // With no split, a plain close does not say whether it closed today's or an earlier position,
    // and these may have different rates. Even with the rate in hand it could not be priced, so
    // parking it would leave it waiting for nothing.
    close.offset = pt::Offset::CLOSE;
    close.direction = pt::Direction::SELL;
    const auto event = s.peer.makeTradeUpdateEvent(close, {});
    EXPECT_FALSE(event->commission_available);
    EXPECT_TRUE(s.pending("rb2610"));
    EXPECT_EQ(s.peer.parkedTrades("rb2610"), 0u);
}

// An empty answer to the option query puts the instrument back in the queue once, marked for a
// generic query. The mark is what ends the cycle: when the generic answer is empty too, the lookup
// is given up instead of being queued again.
TEST(CommissionLookupE2E, EmptyOptionAnswerGetsOneGenericQueryThenIsDropped) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    ASSERT_EQ(s.peer.enqueueCommissionRateQuery("m2605-P-2900"), 0);
    ASSERT_TRUE(s.drainAndSettle());
    {
        std::lock_guard<std::mutex> lock(s.peer.commission().commissionMutex);
        EXPECT_EQ(s.peer.commission().genericCommissionFallbacks.count("m2605-P-2900"), 1u);
        EXPECT_EQ(s.peer.commission().commissionQueryQueue.size(), 1u);
    }
    // The instrument stays pending between the two queries, although no request is out at this
    // point.
    EXPECT_TRUE(s.pending("m2605-P-2900"));
    const auto before = s.peer.lastQueryStartNs();
    ASSERT_TRUE(s.drainAndSettle());  // the generic query, also empty
    // A changed start time is the evidence that the second drain really sent a request and did not
    // just discard the entry.
    EXPECT_NE(s.peer.lastQueryStartNs(), before);
    EXPECT_FALSE(s.pending("m2605-P-2900"));
    std::lock_guard<std::mutex> lock(s.peer.commission().commissionMutex);
    EXPECT_TRUE(s.peer.commission().genericCommissionFallbacks.empty());
    EXPECT_TRUE(s.peer.commission().commissionQueryQueue.empty());
}

TEST(CommissionLookupE2E, AnOptionProductsSharedRateServesItsOtherOptionsWithoutAQuery) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    ASSERT_EQ(s.peer.enqueueCommissionRateQuery("m2605-C-3000"), 0);
    ASSERT_TRUE(s.drainAndSettle());
    ASSERT_TRUE(testutil::waitFor([&] { return s.service.hasCommissionRate("m2605-C-3000"); }));
    ASSERT_EQ(waitRateEvents(s, 1).size(), 1u);

    // A trade of the other option is priced from the shared rate before it has its own.
    pt::TradeUpdate exercise = openTrade("m2605-C-3100", "DCE", "E1", 2, 3100);
    // The trade type selects the strike rate instead of the opening one. It is charged by volume,
    // so 2 lots at 1.5 give 3.0 and the price of 3100 does not enter.
    exercise.trade_type = "OPTIONS_EXECUTION";
    const auto event = s.peer.makeTradeUpdateEvent(exercise, {});
    EXPECT_TRUE(event->commission_available);
    EXPECT_DOUBLE_EQ(event->commission, 3.0);  // strike 1.5 by volume x 2

    EXPECT_FALSE(s.pending("m2605-C-3100"));  // priced: no lookup asked
    // This still returns 0 and not 1, because the option has no cache entry of its own yet. The
    // shared rate is applied in the drain below.
    ASSERT_EQ(s.peer.enqueueCommissionRateQuery("m2605-C-3100"), 0);
    const auto before = s.peer.lastQueryStartNs();
    s.peer.drainPendingCommissionRateQueries();
    // An unchanged start time shows that no request was sent: the drain copied the product's rate
    // under this option's own id.
    EXPECT_EQ(s.peer.lastQueryStartNs(), before);
    EXPECT_FALSE(s.lookupActive());
    EXPECT_TRUE(s.service.hasCommissionRate("m2605-C-3100"));
    // A rate filled in from the shared one is not announced. The client gets events for rows that
    // came from the front or that it asked for.
    EXPECT_TRUE(rateEvents(s).empty());
    gt::InstrumentCommissionRateEvent rate;
    ASSERT_TRUE(s.peer.resolveCommissionRateForTrade("m2605-C-3100", &rate, nullptr));
    // The copy must name the option asked for, not m2605-C-3000, whose query brought the rate in.
    EXPECT_EQ(rate.instrument_id, "m2605-C-3100");
    EXPECT_EQ(rate.exchange_id, "DCE");
}

TEST(CommissionLookupE2E, ALookupTimesOutOnlyAfterFifteenSeconds) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    std::atomic<std::int64_t> now{1000};
    // The lookup's clock is replaced by a variable, so fifteen seconds pass without waiting. It is
    // atomic because the service may read it from another thread than the one setting it.
    s.peer.commission().nowNs = [&] { return now.load(); };
    s.sim->holdNextAnswers("ReqQryInstrumentCommissionRate");
    ASSERT_EQ(s.peer.enqueueCommissionRateQuery("rb2610"), 0);
    s.peer.drainPendingCommissionRateQueries();
    ASSERT_TRUE(s.lookupActive());
    // The held answer is thrown away, so nothing but the timeout can end this lookup.
    s.sim->dropHeld();

    // The lookup started at 1000, so exactly fifteen seconds have passed here and it must still be
    // in flight. The limit itself does not count as exceeded; the step to sixteen seconds does.
    now = 1000 + 15000000000LL;
    s.peer.drainPendingCommissionRateQueries();
    EXPECT_TRUE(s.lookupActive());
    EXPECT_TRUE(s.pending("rb2610"));
    now = 1000 + 16000000000LL;
    s.peer.drainPendingCommissionRateQueries();
    EXPECT_FALSE(s.lookupActive());
    EXPECT_FALSE(s.pending("rb2610"));
}

TEST(CommissionLookupE2E, TheClientsQueryOfACachedRateGetsItAgain) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    ASSERT_EQ(s.service.queryInstrumentCommissionRateForClient("rb2610"), 0);
    ASSERT_TRUE(s.drainAndSettle());
    ASSERT_TRUE(testutil::waitFor([&] { return s.service.hasCommissionRate("rb2610"); }));
    ASSERT_EQ(waitRateEvents(s, 1).size(), 1u);

    // Both calls return 0 for a cached rate and differ in the push. The trade path must stay
    // silent, or trades would flood the client with rates it already has.
    EXPECT_EQ(s.service.queryInstrumentCommissionRate("rb2610"), 0);  // trade path: nothing
    EXPECT_TRUE(rateEvents(s).empty());
    EXPECT_EQ(s.service.queryInstrumentCommissionRateForClient("rb2610"), 0);
    // There was no drain since the call, so this event can only have come from the cache.
    const auto again = rateEvents(s);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->instrument_id, "rb2610");
    EXPECT_TRUE(again[0]->is_last);
}

TEST(CommissionLookupE2E, ARateKeyedByTheProductServesTheInstrumentAskedFor) {
    CommissionSim s(true);
    ASSERT_TRUE(s.loggedIn);
    // The trade is parked under hc2610 while the rate will arrive under "hc". It is released only
    // if the answer is tied back to the instrument that was asked for.
    s.peer.trackPendingCommissionBackfill(openTrade("hc2610", "SHFE", "H1", 1, 3300), {});
    ASSERT_EQ(s.peer.enqueueCommissionRateQuery("hc2610"), 0);
    ASSERT_TRUE(s.drainAndSettle());
    ASSERT_TRUE(testutil::waitFor([&] { return s.peer.parkedTrades("hc2610") == 0; }));
    // The rate is kept under both keys: the product as received, and the instrument, so that a
    // later check for hc2610 finds it directly.
    EXPECT_TRUE(s.service.hasCommissionRate("hc"));
    EXPECT_TRUE(s.service.hasCommissionRate("hc2610"));
    EXPECT_FALSE(s.pending("hc2610"));
    const auto rates = rateEvents(s);
    // One answer gives two events. The second is the copy for hc2610, with the exchange filled in,
    // which a client waiting for that instrument can match.
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_EQ(rates[1]->instrument_id, "hc2610");
    EXPECT_EQ(rates[1]->exchange_id, "SHFE");
    const auto trades = waitQueued<gt::TradeUpdateEvent>(s, Type::TradeUpdate, 1);
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0]->event_source, "commission_backfill");
}

TEST(CommissionLookupE2E, ARowForAnotherInstrumentLeavesTheLookupInFlight) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    // Holding the real answer keeps the hc2610 lookup open while the foreign row is handled.
    s.sim->holdNextAnswers("ReqQryInstrumentCommissionRate");
    ASSERT_EQ(s.peer.enqueueCommissionRateQuery("hc2610"), 0);
    s.peer.drainPendingCommissionRateQueries();
    pt::CommissionRateUpdate other;
    other.instrument_id = "rb2610";
    // The row is marked last on purpose. If that flag alone ended a lookup, this one would be
    // closed by a row for rb2610 and the real answer would find nothing waiting.
    other.is_last = true;
    s.service.handleCommissionRate(other);
    EXPECT_TRUE(s.service.hasCommissionRate("rb2610"));
    EXPECT_TRUE(s.lookupActive());
    s.sim->releaseHeld();  // hc2610 has no rate: the empty answer ends it
    ASSERT_TRUE(testutil::waitFor([&] { return !s.lookupActive(); }));
    EXPECT_FALSE(s.pending("hc2610"));
}

TEST(CommissionLookupE2E, AnswersBeforeTheCallReturns) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    // The instrument query reports its request id before any row.
    std::vector<std::string> order;
    // The callbacks may run on the adapter's thread, so the list is guarded both there and in the
    // checks.
    std::mutex orderMutex;
    s.sim->answerBeforeReturn("ReqQryInstrument");
    const auto result = s.session->trading->queryInstrument(
        "rb2610",
        [&](const pt::InstrumentInfo&) {
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back("row");
        },
        [&](std::uint64_t) {
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back("id");
        });
    ASSERT_TRUE(result.success);
    {
        std::lock_guard<std::mutex> lock(orderMutex);
        ASSERT_GE(order.size(), 2u);
        // A caller that matches rows by request id must know the id before the first row, or it
        // would take that row for a stranger's.
        EXPECT_EQ(order.front(), "id");
    }

    // Stage 1 records its request id although the answer came first.
    s.peer.setInstrumentReference("rb2701", "SHFE", "rb", pt::ProductClass::FUTURES, 0);
    // rb2701 was registered with a volume multiple of 0, so the lookup has to query the instrument
    // before it can ask for a rate. This is stage 1, and its answer is again made to overtake the
    // call.
    s.sim->answerBeforeReturn("ReqQryInstrument");
    ASSERT_EQ(s.peer.enqueueCommissionRateQuery("rb2701"), 0);
    s.peer.drainPendingCommissionRateQueries();
    {
        std::lock_guard<std::mutex> lock(s.peer.commission().commissionMutex);
        EXPECT_EQ(s.peer.commission().commissionInstrumentQueryIds.size(), 1u);
        // The id is known only from the request itself. It must be recorded even when the answer
        // was handled first, and one drain still leaves the lookup in stage 1.
        EXPECT_GT(s.peer.commission().commissionQueryRequestId, 0);
        EXPECT_EQ(s.peer.commission().commissionQueryStage, 1);
    }

    // An empty option answer before the send returns still gets its generic query.
    CommissionSim o;
    ASSERT_TRUE(o.loggedIn);
    o.sim->answerBeforeReturn("ReqQryOptionInstrCommRate");
    ASSERT_EQ(o.peer.enqueueCommissionRateQuery("m2605-P-2900"), 0);
    o.peer.drainPendingCommissionRateQueries();
    // The empty answer closed the lookup while the send was still running. The code after the send
    // must not mark it active again, or it would wait for an answer that has already come.
    EXPECT_FALSE(o.lookupActive());
    std::lock_guard<std::mutex> lock(o.peer.commission().commissionMutex);
    EXPECT_EQ(o.peer.commission().genericCommissionFallbacks.count("m2605-P-2900"), 1u);
    EXPECT_EQ(o.peer.commission().commissionQueryQueue.size(), 1u);
}

}  // namespace

namespace {

TEST(CommissionLookupE2E, SubscribingPrewarmsFuturesOnly) {
    CommissionSim s;
    ASSERT_TRUE(s.loggedIn);
    s.peer.setInstrumentReference("SR609", "CZCE", "SR", pt::ProductClass::COMBINATION, 10);
    // Of the five entries one is queued: the others are an option, a combination, an instrument
    // without metadata and a blank. The padded id shows that names are trimmed before they are
    // looked up.
    ASSERT_EQ(s.service.subscribeMarketData({" rb2610\t", "m2605-C-3000", "SR609", "zz999", " "}),
              0);
    std::lock_guard<std::mutex> lock(s.peer.commission().commissionMutex);
    const auto& queue = s.peer.commission().commissionQueryQueue;
    ASSERT_EQ(queue.size(), 1u);
    // The queue holds the trimmed id. With the padding left on, the rate would be cached under a
    // key that no trade uses.
    EXPECT_EQ(queue.front(), "rb2610");
}

}  // namespace
