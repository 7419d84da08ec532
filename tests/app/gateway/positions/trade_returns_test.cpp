// Live trade returns from port records on a service that is not started (events stay queued,
// control tasks stay posted): invalid trades, unstable identities, attribution failures and
// their two roads, attributed trades, and the rows of a trade query.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "gateway_test_peer.h"
#include "log_capture.h"
#include "orders/order_activity_book.h"
#include "trade_makers.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;
using Type = GatewayService::Event::Type;

class TradeReturnsTest : public ::testing::Test {
  protected:
    TradeReturnsTest() : peer(service) {
        peer.setSite("sim", "模拟", GatewayService::SiteSessionState::Active);
        peer.setAccount("u1", "u1");
    }

    std::vector<std::shared_ptr<gt::TradeUpdateEvent>> trades() {
        return peer.takeQueuedEvents<gt::TradeUpdateEvent>(Type::TradeUpdate);
    }

    void addActivity(const std::string& sysId, const std::string& ref, int session) {
        ASSERT_TRUE(peer.orderActivityBook().applyOrderUpdate(
            commtest::openActivity(sysId, ref, session)));
    }

    static pt::TradeUpdate openTrade(const std::string& tradeId, const std::string& sysId,
                                     const std::string& ref) {
        auto t = commtest::makeTrade("rb2610", "SHFE", tradeId, pt::Direction::BUY,
                                     pt::Offset::OPEN, 1, 3500);
        t.order_sys_id = sysId;
        t.order_ref = ref;
        return t;
    }

    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer;
};

TEST_F(TradeReturnsTest, InvalidTradesArePublishedWithoutAnyBookWork) {
    struct Case {
        const char* name;
        std::string instrument;
        int volume;
    };
    for (const Case& c : {Case{"no instrument", "", 1}, Case{"zero volume", "rb2610", 0},
                          Case{"negative volume", "rb2610", -2}}) {
        SCOPED_TRACE(c.name);
        auto t = openTrade("T1", "S1", "7");
        t.instrument_id = c.instrument;
        t.volume = c.volume;
        testutil::LogCapture log;
        peer.handleTradeRtn(t);
        const auto events = trades();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->event_source, "realtime");
        EXPECT_EQ(events[0]->volume, c.volume);
        EXPECT_FALSE(log.contains("live trade activity apply"));
        EXPECT_FALSE(peer.recoveryRequired());
        EXPECT_EQ(peer.queuedControlTasks(), 0u);
    }
}

TEST_F(TradeReturnsTest, TradeIdOfSpacesIsUnstableAndStartsRecoveryQueries) {
    peer.setPositionBookReady(true, false);
    const auto before = peer.positionBook().localPositionBook.size();
    peer.handleTradeRtn(openTrade(" \t ", "S1", "7"));
    const auto events = trades();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->inferred_offset, "UNSTABLE_TRADE_IDENTITY");
    EXPECT_EQ(events[0]->close_today_volume + events[0]->close_yesterday_volume, 0);
    EXPECT_EQ(peer.positionBook().localPositionBook.size(), before);  // book untouched
    EXPECT_TRUE(peer.recoveryRequired());
    EXPECT_EQ(peer.queuedControlTasks(), 1u);  // the recovery queries, on the control thread
}

TEST_F(TradeReturnsTest, UnattributedTradeFailsARunningReconciliationInstead) {
    struct Case {
        const char* name;
        std::string sysId;
        std::string ref;
        std::string expected;
        std::string tradeType = "COMMON";
    };
    for (const Case& c :
         {Case{"no activity", "S9", "8", "LIVE_TRADE_ACTIVITY_NO_MATCH"},
          Case{"two activities", "", "7", "LIVE_TRADE_ACTIVITY_IDENTITY_CONFLICT"},
          // An exercise's trade is its declaration's; none is known, and the order that
          // bears the same exchange number does not explain it.
          Case{"execution without a declaration", "S1", "", "LIVE_TRADE_ACTIVITY_NO_MATCH",
               "OPTIONS_EXECUTION"}}) {
        SCOPED_TRACE(c.name);
        GatewayService svc{GatewayConfig{}};
        GatewayServiceTestPeer p(svc);
        p.setSite("sim", "模拟", GatewayService::SiteSessionState::Active);
        p.setAccount("u1", "u1");
        // One order reference under two sessions: a trade naming only the reference fits both.
        for (int session : {1, 2}) {
            ASSERT_TRUE(p.orderActivityBook().applyOrderUpdate(
                commtest::openActivity("", "7", session)));
        }
        ASSERT_TRUE(p.orderActivityBook().applyOrderUpdate(commtest::openActivity("S1", "9", 1)));
        p.startFactTask(4, 11, 12, 13);
        auto trade = openTrade("T1", c.sysId, c.ref);
        trade.trade_type = c.tradeType;
        p.handleTradeRtn(trade);
        EXPECT_EQ(p.reconciliationError(), c.expected);
        EXPECT_TRUE(p.recoveryRequired());
        EXPECT_EQ(p.queuedControlTasks(), 0u);
        // Still published, once.
        EXPECT_EQ(p.takeQueuedEvents<gt::TradeUpdateEvent>(Type::TradeUpdate).size(), 1u);
    }
}

TEST_F(TradeReturnsTest, AttributedTradeIsAppliedOnceAndDuplicateLeavesTheMigrationAlone) {
    addActivity("S1", "7", 1);
    testutil::LogCapture log;
    peer.handleTradeRtn(openTrade("T1", "S1", "7"));
    peer.handleTradeRtn(openTrade("T1", "S1", "7"));
    EXPECT_TRUE(log.contains("activity_result=APPLIED"));
    EXPECT_TRUE(log.contains("activity_result=DUPLICATE"));
    EXPECT_TRUE(log.contains("client_order_id=7, exchange=SHFE, order_sys_id=[S1], "
                             "stable_trade_id=20261214|SHFE|T1"));
    EXPECT_FALSE(peer.recoveryRequired());
    // The duplicate return is not published again.
    const auto events = trades();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->inferred_offset, "OPEN");
    EXPECT_EQ(events[0]->client_order_id, "7");
}

TEST_F(TradeReturnsTest, QueryRowsOfAnotherQueryAreDroppedLastRowIncluded) {
    peer.beginBufferedQueryTrades(5);
    auto row = openTrade("T1", "S1", "7");
    row.from_query = true;
    row.request_id = 5;
    peer.handleTradeRtn(row);
    auto blank = row;
    blank.instrument_id.clear();  // not kept, but its query goes on
    peer.handleTradeRtn(blank);
    auto stale = row;
    stale.request_id = 4;
    stale.is_last = true;
    peer.handleTradeRtn(stale);
    EXPECT_EQ(peer.bufferedQueryTrades(), std::make_pair(std::uint64_t{5}, std::size_t{1}));

    auto last = row;
    last.is_last = true;
    peer.handleTradeRtn(last);
    // The answer is taken out; its generation stays until the next query.
    EXPECT_EQ(peer.bufferedQueryTrades(), std::make_pair(std::uint64_t{5}, std::size_t{0}));
    const auto events = trades();  // the kept row and the last one, neither of query 4
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e->event_source, "query_response");
        EXPECT_EQ(e->query_generation, 5u);
    }
    EXPECT_TRUE(events[1]->is_last);
}

}  // namespace
