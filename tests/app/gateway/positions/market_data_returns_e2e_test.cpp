// Market-data returns on a service whose sessions are logged in to the simulated front (or not
// logged in at all): a tick's depth follows the exchange the gateway knows, instruments held
// are subscribed once (a total of 0 never), the flush sends every one again, and without
// market data everything waits in the pending set.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "gateway/types_events.h"
#include "gateway_sim_session.h"
#include "log_capture.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;
using Type = GatewayService::Event::Type;

pt::PositionUpdate held(const std::string& instrument, pt::PositionDirection side, int position) {
    pt::PositionUpdate r;
    r.instrument_id = instrument;
    r.exchange_id = "SHFE";
    r.posi_direction = side;
    r.position = position;
    return r;
}

TEST(MarketDataReturnsE2E, TickDepthFollowsTheExchangeTheGatewayKnows) {
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer(service);
    peer.setInstrumentReference("m2605", "DCE", "m", pt::ProductClass::FUTURES, 10);
    peer.setInstrumentReference("sc2612", "INE", "sc", pt::ProductClass::FUTURES, 1000);
    struct Case {
        std::string instrument, exchange;
        int depth;
        std::string expectExchange;
        int expectDepth;
    };
    for (const Case& c : {Case{"m2605", "", 5, "DCE", 1}, Case{"sc2612", "", 5, "INE", 5},
                          Case{"zz9999", "", 5, "", 5}, Case{"m2605", "", 1, "", 1},
                          Case{"rb2610", "SHFE", 5, "SHFE", 5}}) {
        SCOPED_TRACE(c.instrument + "/" + std::to_string(c.depth));
        pt::MarketData tick;
        tick.instrument_id = c.instrument;
        tick.exchange_id = c.exchange;
        tick.depth_levels = c.depth;
        tick.bid_price2 = 10;
        peer.handleMarketData(tick);
        const auto events = peer.takeQueuedEvents<gt::MarketDataEvent>(Type::MarketData);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->exchange_id, c.expectExchange);
        EXPECT_EQ(events[0]->depth_levels, c.expectDepth);
        EXPECT_EQ(events[0]->bid_price2, 10);
    }
}

TEST(MarketDataReturnsE2E, HeldInstrumentsAreSubscribedOnceAndTheFlushSendsAll) {
    gwtest::SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    testutil::LogCapture log;
    const std::string submitted = "Position-driven market data subscription submitted, count=1";

    s.peer.beginPositionMarketDataRefresh();
    s.peer.collectPositionMarketDataCandidate(held("rb2610", pt::PositionDirection::LONG, 2));
    s.peer.collectPositionMarketDataCandidate(held("rb2610", pt::PositionDirection::SHORT, 1));
    s.peer.collectPositionMarketDataCandidate(held("hc2610", pt::PositionDirection::LONG, 0));
    s.peer.finalizePositionMarketDataRefresh();
    EXPECT_EQ(s.peer.autoSubscribed(), (std::set<std::string>{"rb2610"}));
    EXPECT_EQ(log.countMessage(LogLevel::INFO, submitted), 1u);

    // The next query: rb2610 is not sent twice, hc2610 now is.
    s.peer.beginPositionMarketDataRefresh();
    s.peer.collectPositionMarketDataCandidate(held("rb2610", pt::PositionDirection::LONG, 3));
    s.peer.collectPositionMarketDataCandidate(held("hc2610", pt::PositionDirection::SHORT, 1));
    s.peer.finalizePositionMarketDataRefresh();
    EXPECT_EQ(log.countMessage(LogLevel::INFO, submitted), 2u);
    EXPECT_EQ(s.peer.autoSubscribed(), (std::set<std::string>{"hc2610", "rb2610"}));
    EXPECT_EQ(s.peer.subscribedInstruments(), (std::set<std::string>{"hc2610", "rb2610"}));

    // A trade of a subscribed instrument asks nothing.
    s.peer.ensureTradeMarketDataSubscription(" rb2610\t");
    EXPECT_FALSE(log.contains("Trade-driven"));

    s.peer.flushPendingPositionMarketDataSubscriptions();
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "Flushed position-driven market data subscriptions, count=2"),
              1u);
    EXPECT_TRUE(s.peer.autoPending().empty());
}

TEST(MarketDataReturnsE2E, WithoutMarketDataEverythingWaitsForTheFlush) {
    gwtest::SimQuerySession s(false);  // adapters built, never logged in
    testutil::LogCapture log;
    s.peer.beginPositionMarketDataRefresh();
    s.peer.collectPositionMarketDataCandidate(held("rb2610", pt::PositionDirection::LONG, 2));
    s.peer.finalizePositionMarketDataRefresh();
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "Position-driven market data subscription deferred: MD or trader "
                               "not logged in, count=1"),
              1u);
    s.peer.ensureTradeMarketDataSubscription("hc2610");
    s.peer.ensureTradeMarketDataSubscription("hc2610");  // already pending: nothing, no log
    EXPECT_EQ(log.count(LogLevel::INFO, "Trade-driven market data subscription deferred"), 1u);
    s.peer.flushPendingPositionMarketDataSubscriptions();  // not ready: nothing sent
    EXPECT_FALSE(log.contains("Flushed"));
    EXPECT_EQ(s.peer.autoPending(), (std::set<std::string>{"hc2610", "rb2610"}));
    EXPECT_TRUE(s.peer.autoSubscribed().empty());
}

// The broker refused an instrument the gateway subscribed on its own: it waits as pending, and
// the next position answer, a trade of it and the flush send it again.
TEST(MarketDataReturnsE2E, AnInstrumentTheBrokerRefusedIsSentAgain) {
    gwtest::SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    testutil::LogCapture log;
    const std::string submitted = "Position-driven market data subscription submitted, count=1";
    const auto positionAnswer = [&] {
        s.peer.beginPositionMarketDataRefresh();
        s.peer.collectPositionMarketDataCandidate(held("rb2610", pt::PositionDirection::LONG, 1));
        s.peer.finalizePositionMarketDataRefresh();
    };
    positionAnswer();
    ASSERT_EQ(s.peer.autoSubscribed(), (std::set<std::string>{"rb2610"}));

    s.peer.noteMarketDataSubscriptionRefused("rb2610");
    EXPECT_TRUE(s.peer.autoSubscribed().empty());
    EXPECT_EQ(s.peer.autoPending(), (std::set<std::string>{"rb2610"}));
    positionAnswer();
    EXPECT_EQ(log.countMessage(LogLevel::INFO, submitted), 2u);
    EXPECT_EQ(s.peer.autoSubscribed(), (std::set<std::string>{"rb2610"}));
    EXPECT_TRUE(s.peer.autoPending().empty());

    s.peer.noteMarketDataSubscriptionRefused("rb2610");
    s.peer.ensureTradeMarketDataSubscription("rb2610");
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "Trade-driven market data subscription submitted, instrument=rb2610"),
              1u);
    EXPECT_EQ(s.peer.autoSubscribed(), (std::set<std::string>{"rb2610"}));

    s.peer.noteMarketDataSubscriptionRefused("rb2610");
    s.peer.flushPendingPositionMarketDataSubscriptions();
    EXPECT_EQ(s.peer.autoSubscribed(), (std::set<std::string>{"rb2610"}));
    EXPECT_TRUE(s.peer.autoPending().empty());
}

// A position answer whose refresh was overtaken (its rows are not the book's) still sends again
// what the broker refused: the next answer may be overtaken too, and the instrument's ticks,
// and its stops, would wait for the next login.
TEST(MarketDataReturnsE2E, AnOvertakenPositionAnswerSendsARefusedInstrumentAgain) {
    gwtest::SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    s.peer.beginPositionMarketDataRefresh();
    s.peer.collectPositionMarketDataCandidate(held("rb2610", pt::PositionDirection::LONG, 1));
    s.peer.finalizePositionMarketDataRefresh();
    ASSERT_EQ(s.peer.autoSubscribed(), (std::set<std::string>{"rb2610"}));
    s.peer.noteMarketDataSubscriptionRefused("rb2610");
    ASSERT_EQ(s.peer.autoPending(), (std::set<std::string>{"rb2610"}));

    testutil::LogCapture log;
    pt::PositionUpdate last = held("rb2610", pt::PositionDirection::LONG, 1);
    last.is_last = true;
    last.request_id = 4242;  // no refresh of the book waits for it
    s.peer.handlePositionRsp(last);
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "Refused market data subscriptions sent again with a position "
                               "answer, count=1"),
              1u);
    EXPECT_EQ(s.peer.autoSubscribed(), (std::set<std::string>{"rb2610"}));
    EXPECT_TRUE(s.peer.autoPending().empty());
}

}  // namespace
