// The last trade-query answer attributed to order activities once a position refresh is in:
// the two reasons an authoritative reconciliation fails, the warning outside it, and trades
// without a client order id, which reach the activity but not the reservation ledger.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "log_capture.h"
#include "orders/order_activity_book.h"
#include "trade_makers.h"

namespace {

namespace pt = ports::trading;

class QueryTradeAttributionTest : public ::testing::Test {
  protected:
    QueryTradeAttributionTest() : peer(service) {
        peer.setSite("sim", "模拟", GatewayService::SiteSessionState::Active);
        peer.setAccount("u1", "u1");
        EXPECT_TRUE(peer.orderActivityBook().applyOrderUpdate(commtest::openActivity("S1", "7")));
    }

    static pt::TradeUpdate queryTrade(const std::string& sysId) {
        auto t = commtest::makeTrade("rb2610", "SHFE", "T1", pt::Direction::BUY,
                                     pt::Offset::OPEN, 2, 3500);
        t.order_sys_id = sysId;
        t.order_ref = "7";
        t.from_query = true;
        return t;
    }

    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer;
};

TEST_F(QueryTradeAttributionTest, AuthoritativeReconciliationFailsForEitherReason) {
    struct Case {
        const char* name;
        std::uint64_t generation;  // the answer's trade query; the reconciliation's is 12
        std::string sysId;
        std::string reason;
        bool attempted;  // whether the trade reached the activity book
    };
    for (const Case& c :
         {Case{"another trade query", 9, "S1", "STALE_PENDING_QUERY_TRADES", false},
          Case{"blank order system id", 12, "  ", "UNEXPLAINED_QUERY_TRADE_IDENTITY", false},
          Case{"no activity", 12, "S9", "UNEXPLAINED_QUERY_TRADE_IDENTITY", true}}) {
        SCOPED_TRACE(c.name);
        GatewayService svc{GatewayConfig{}};
        GatewayServiceTestPeer p(svc);
        p.setSite("sim", "模拟", GatewayService::SiteSessionState::Active);
        p.setAccount("u1", "u1");
        p.startFactTask(4, 11, 12, 13);
        p.setPendingQueryTrades(c.generation, {queryTrade(c.sysId)});
        testutil::LogCapture log;
        p.applyPendingQueryTradesAfterPositionRefresh();
        EXPECT_EQ(p.reconciliationError(), c.reason);
        EXPECT_EQ(log.contains("query trade apply"), c.attempted);
        // Consumed whatever the outcome: a second pass finds nothing.
        testutil::LogCapture again;
        p.applyPendingQueryTradesAfterPositionRefresh();
        EXPECT_FALSE(again.contains("query trade"));
    }
}

TEST_F(QueryTradeAttributionTest, UnexplainedTradeOutsideReconciliationOnlyWarns) {
    peer.setPendingQueryTrades(3, {queryTrade("  ")});
    testutil::LogCapture log;
    peer.applyPendingQueryTradesAfterPositionRefresh();
    EXPECT_EQ(log.count(LogLevel::WARN,
                        "[CloseFreezeTrace] query trade skipped: generation=3, instrument=rb2610, "
                        "exchange=SHFE, order_sys_id=[  ], order_ref=[7], trade_day=20261214, "
                        "trade_id=[T1], close_trade=false, stable_trade_identity=true, "
                        "stable_order_identity=false"),
              1u);
    EXPECT_EQ(log.countMessage(LogLevel::WARN,
                               "Ignoring query trade without a unique stable activity outside "
                               "authoritative reconciliation"),
              1u);
    EXPECT_EQ(peer.reconciliationError(), "");
}

TEST_F(QueryTradeAttributionTest, TradeWithoutClientOrderIdReachesTheActivityNotTheLedger) {
    // The system id is in no order map, so the trade has no client order id.
    peer.setPendingQueryTrades(3, {queryTrade("S1"), queryTrade("S1")});
    testutil::LogCapture log;
    peer.applyPendingQueryTradesAfterPositionRefresh();
    EXPECT_EQ(log.count(LogLevel::INFO,
                        "client_order_id=, trade_day=20261214, trade_id=[T1], offset=0, volume=2, "
                        "activity_result=APPLIED, ledger_applied=false"),
              1u);
    EXPECT_EQ(log.count(LogLevel::INFO, "activity_result=DUPLICATE, ledger_applied=false"), 1u);
    EXPECT_FALSE(log.contains("Ignoring query trade"));
    EXPECT_EQ(log.count(LogLevel::INFO, "query trade apply: generation=3, instrument=rb2610"), 2u);
}

}  // namespace
