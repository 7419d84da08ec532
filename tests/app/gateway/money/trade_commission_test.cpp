// The commission formula, rate resolution (own rate, option product's shared rate), close
// profit in money, and the fields of a trade event.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "gateway_test_peer.h"
#include "trade_makers.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;

// Every ratio differs from the others, so picking the wrong pair changes the amount. The
// instrument, exchange and multiple are left unset for the tests that need them.
gt::InstrumentCommissionRateEvent rate() {
    gt::InstrumentCommissionRateEvent r;
    r.open_ratio_by_money = 0.0001;
    r.open_ratio_by_volume = 3;
    r.close_ratio_by_money = 0.0002;
    r.close_ratio_by_volume = 5;
    r.close_today_ratio_by_money = 0.0003;
    r.close_today_ratio_by_volume = 7;
    r.strike_ratio_by_money = 0.0004;
    r.strike_ratio_by_volume = 11;
    return r;
}

// Turnover times the money ratio plus a fixed amount per lot. fma rounds once, at the end, so the
// expected values carry no extra rounding error from a separate product.
double part(double price, double n, double multiple, double byMoney, double byVolume) {
    return std::fma(price * n * multiple, byMoney, byVolume * n);
}

TEST(TradeCommission, Formula) {
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer{service};
    const auto r = rate();
    const double P = 3500;
    // A row holds two independent splits of the closed lots into today and yesterday, one from the
    // position and one for the commission, so that a row can make them disagree.
    struct Case {
        const char* name;
        pt::Offset offset;
        std::string tradeType;
        int volume;
        bool closeSplit;
        int closeToday, closeYesterday;
        bool commSplit;
        int commToday, commYesterday;
        double expected;
    };
    // The commission split wins over the position split: with 0 today and 2 yesterday by position
    // but 2 today by commission, the close-today ratios apply, 70000 x 0.0003 + 14 = 35. Without a
    // commission split the position split is priced part by part, 12 + 17.5 = 29.5. With neither,
    // the offset alone decides. An exercise ignores both splits and pays 70000 x 0.0004 + 22 = 50.
    const Case cases[] = {
        {"open 3 lots", pt::Offset::OPEN, "", 3, true, 0, 0, false, 0, 0, part(P, 3, 10, 0.0001, 3)},
        {"commission split 2 today", pt::Offset::CLOSE, "", 2, true, 0, 2, true, 2, 0,
         part(P, 2, 10, 0.0003, 7)},
        {"commission split 2 yesterday", pt::Offset::CLOSE, "", 2, true, 2, 0, true, 0, 2,
         part(P, 2, 10, 0.0002, 5)},
        {"position split 1 today 1 yesterday", pt::Offset::CLOSE, "", 2, true, 1, 1, false, 0, 0,
         part(P, 1, 10, 0.0002, 5) + part(P, 1, 10, 0.0003, 7)},
        {"plain close without split", pt::Offset::CLOSE, "", 2, false, 0, 0, false, 0, 0,
         part(P, 2, 10, 0.0002, 5)},
        {"close today without split", pt::Offset::CLOSE_TODAY, "", 2, false, 0, 0, false, 0, 0,
         part(P, 2, 10, 0.0003, 7)},
        {"exercise at strike ratios only", pt::Offset::CLOSE, "OPTIONS_EXECUTION", 2, true, 1, 1,
         true, 2, 0, part(P, 2, 10, 0.0004, 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gt::TradeUpdateEvent e;
        e.price = P;
        e.volume = c.volume;
        e.offset = c.offset;
        e.trade_type = c.tradeType;
        e.close_split_available = c.closeSplit;
        e.close_today_volume = c.closeToday;
        e.close_yesterday_volume = c.closeYesterday;
        e.comm_split_available = c.commSplit;
        e.comm_close_today = c.commToday;
        e.comm_close_yesterday = c.commYesterday;
        EXPECT_DOUBLE_EQ(peer.calculateTradeCommissionWithRate(e, r, 10), c.expected);
    }
    // The worked example: fma(3500 x 3 x 10, 0.0001, 3 x 3).
    gt::TradeUpdateEvent open;
    open.price = 3500;
    open.volume = 3;
    open.offset = pt::Offset::OPEN;
    EXPECT_DOUBLE_EQ(peer.calculateTradeCommissionWithRate(open, rate(), 10), 19.5);
    gt::TradeUpdateEvent closeToday;
    closeToday.price = 4000;
    closeToday.volume = 2;
    closeToday.offset = pt::Offset::CLOSE_TODAY;
    // Turnover 4000 x 2 x 10 = 80000, so 80000 x 0.0003 = 24 plus 7 x 2 = 14 makes 38.
    EXPECT_DOUBLE_EQ(peer.calculateTradeCommissionWithRate(closeToday, rate(), 10), 38.0);
}

TEST(TradeCommission, ResolutionNeedsTheMultipleAndFallsBackToTheProductsSharedRate) {
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer{service};
    peer.setInstrumentReference("rb2610", "SHFE", "rb", pt::ProductClass::FUTURES, 0);
    {
        std::lock_guard<std::mutex> lock(peer.commission().commissionMutex);
        peer.commission().commissionRates["rb2610"] = rate();
    }
    // The rate is stored, but with a multiple of 0 no turnover can be computed, so the lookup
    // fails as a whole. Both outputs may be null.
    EXPECT_FALSE(peer.resolveCommissionRateForTrade("rb2610", nullptr, nullptr));
    peer.setInstrumentReference("rb2610", "SHFE", "rb", pt::ProductClass::FUTURES, 10);
    int multiple = 0;
    EXPECT_TRUE(peer.resolveCommissionRateForTrade("rb2610", nullptr, &multiple));
    EXPECT_EQ(multiple, 10);

    peer.setInstrumentReference("m2605-C-3100", "DCE", "m_o", pt::ProductClass::OPTIONS, 10);
    // The option has its multiple but neither a rate of its own nor one shared by its product yet.
    EXPECT_FALSE(peer.resolveCommissionRateForTrade("m2605-C-3100", nullptr, nullptr));
    {
        std::lock_guard<std::mutex> lock(peer.commission().commissionMutex);
        auto shared = rate();
        // The shared rate carries a sibling's id and an empty exchange, so the checks below can
        // tell whether the copy handed out was rewritten for the option asked about.
        shared.instrument_id = "m2605-C-3000";
        shared.exchange_id = "";
        // Shared option rates are keyed by exchange and product, joined with a bar, and not by
        // instrument.
        peer.commission().optionCommissionRatesByProduct["DCE|m_o"] = shared;
    }
    gt::InstrumentCommissionRateEvent out;
    ASSERT_TRUE(peer.resolveCommissionRateForTrade("m2605-C-3100", &out, nullptr));
    EXPECT_EQ(out.instrument_id, "m2605-C-3100");
    EXPECT_EQ(out.exchange_id, "DCE");
    // The multiple comes from the instrument reference, since the shared rate was stored without
    // one.
    EXPECT_EQ(out.volume_multiple, 10);
    EXPECT_FALSE(service.hasCommissionRate("m2605-C-3100"));  // not stored under it
}

class TradeEventTest : public ::testing::Test {
  protected:
    pt::TradeUpdate closeTrade() {
        auto t = commtest::makeTrade("m2605", "DCE", "T5", pt::Direction::SELL, pt::Offset::CLOSE,
                                     2, 3000);
        t.order_ref = "42";
        // The spaces are deliberate: the id is later recorded as 77 without them, and the lookup
        // must still find it.
        t.order_sys_id = " 77 ";
        return t;
    }
    // The profit sums are still without the volume multiple: at a multiple of 10, 120 becomes 1200
    // in money and the by-trade sum 80 becomes 800.
    GatewayServiceTestPeer::CloseSplit profitSplit() {
        GatewayServiceTestPeer::CloseSplit split;
        split.close_split_available = true;
        split.close_yesterday_volume = 2;
        split.inferred_offset = "CLOSEYESTERDAY";
        split.close_profit_available = true;
        split.close_profit_sum = 120;
        split.close_profit_by_trade_available = true;
        split.close_profit_by_trade_sum = 80;
        return split;
    }
    // Today and yesterday are added up per side, so the event should show long 1 + 2 = 3 and short
    // 4.
    void putBookEntry() {
        std::lock_guard<std::mutex> lock(peer.positionBook().positionBookMutex);
        auto& e = peer.positionBook().localPositionBook[GatewayService::makePositionBookKey(
            "DCE", "m2605", pt::HedgeFlag::SPECULATION)];
        e.long_today = 1;
        e.long_yesterday = 2;
        e.short_yesterday = 4;
    }

    // The peer is built from the service, and members are constructed in the order they are
    // declared, so the service has to come first.
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer{service};
};

TEST_F(TradeEventTest, FieldsFromTheTradeTheSplitAndTheMaps) {
    putBookEntry();
    auto t = closeTrade();
    t.trade_date = "";
    auto e = peer.makeTradeUpdateEvent(t, profitSplit());
    // With no entry for the order system id, the order reference serves as the client order id.
    EXPECT_EQ(e->client_order_id, "42");  // no order-system-id entry
    EXPECT_EQ(e->trade_date, "20261214");
    EXPECT_EQ(e->event_source, "realtime");
    EXPECT_EQ(e->long_position, 3);
    EXPECT_EQ(e->short_position, 4);
    EXPECT_EQ(e->inferred_offset, "CLOSEYESTERDAY");
    EXPECT_FALSE(e->close_profit_available);  // no volume multiple yet
    EXPECT_FALSE(e->commission_available);

    // From here on the identity and the multiple are known, so the second event built from the
    // same trade takes the other branch for the client order id and the close profit.
    peer.orderIdentities().recordOrderSysId("DCE", "77", "c0ffee00-0000-4000-8000-000000000001");
    peer.setInstrumentReference("m2605", "DCE", "m", pt::ProductClass::FUTURES, 10);
    t.trade_date = "20261213";
    // With an empty source text the event is labelled as a query response, and the 9 travels
    // through as its query generation.
    e = peer.makeTradeUpdateEvent(t, profitSplit(), true, true, "", 9);
    EXPECT_EQ(e->client_order_id, "c0ffee00-0000-4000-8000-000000000001");
    EXPECT_EQ(e->trade_date, "20261213");
    EXPECT_EQ(e->event_source, "query_response");
    EXPECT_EQ(e->query_generation, 9u);
    EXPECT_TRUE(e->close_profit_available);
    EXPECT_DOUBLE_EQ(e->close_profit, 1200.0);
    EXPECT_TRUE(e->close_profit_by_trade_available);
    EXPECT_DOUBLE_EQ(e->close_profit_by_trade, 800.0);
}

// Both ways the book can be locked are covered, by the calling thread and by another one. In
// either case the event is still built, with -1 for the positions.
TEST_F(TradeEventTest, PositionsStayUnknownWhileTheBookIsLocked) {
    putBookEntry();
    {
        // The calling thread itself holds the lock (the snapshot reconciliation's case).
        std::lock_guard<std::mutex> lock(peer.positionBook().positionBookMutex);
        // The last argument is set only in this call, where the thread already owns the mutex. A
        // std::mutex must not be locked or even tried again by its owner.
        const auto e = peer.makeTradeUpdateEvent(closeTrade(), profitSplit(), false, true,
                                                 "close_split_correction", 0, true);
        EXPECT_EQ(e->long_position, -1);
        EXPECT_EQ(e->short_position, -1);
        EXPECT_EQ(e->event_source, "close_split_correction");
    }
    // The first latch reports that the other thread really has the lock, and the second keeps it
    // there until the event has been built.
    gwtest::Latch held, release;
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(peer.positionBook().positionBookMutex);
        held.open();
        release.wait();
    });
    ASSERT_TRUE(held.wait());
    // The lock is released only after this call, so an event that waited for the book would never
    // return.
    const auto e = peer.makeTradeUpdateEvent(closeTrade(), profitSplit());
    // The holder waits on this latch, so it must open before the join or the join would not end.
    release.open();
    holder.join();
    EXPECT_EQ(e->long_position, -1);
    EXPECT_EQ(e->short_position, -1);
}

TEST_F(TradeEventTest, EmittedTradesGoOnTheBus) {
    peer.emitTradeUpdate(closeTrade(), profitSplit());
    const auto queued = peer.takeQueuedEvents<gt::TradeUpdateEvent>(
        GatewayService::Event::Type::TradeUpdate);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->trade_id, "T5");
    // Without further arguments a trade is labelled realtime.
    EXPECT_EQ(queued[0]->event_source, "realtime");
}

// A query that finds no trades still produces an event: the blank trade keeps its empty id and
// unknown enums, and nothing is parked under the empty key.
TEST_F(TradeEventTest, TheEmptyTradeOfAnEmptyAnswer) {
    const auto e = peer.makeTradeUpdateEvent(pt::TradeUpdate{}, {}, true, true, "", 5);
    EXPECT_TRUE(e->instrument_id.empty());
    EXPECT_EQ(e->direction, pt::Direction::UNKNOWN);
    EXPECT_EQ(e->offset, pt::Offset::UNKNOWN);
    EXPECT_EQ(e->hedge_flag, pt::HedgeFlag::UNKNOWN);
    EXPECT_EQ(e->event_source, "query_response");
    EXPECT_EQ(peer.parkedTrades(""), 0u);
}

}  // namespace
