// Position rows as port records: a negative last row no longer stops the refresh (it ends as on
// an empty answer), and NET and UNKNOWN rows split today and yesterday by the book's capped
// rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "gateway_test_peer.h"
#include "log_capture.h"
#include "trade_makers.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;
using Type = GatewayService::Event::Type;

// The exchange and hedge flag are fixed, so a row for rb2610 belongs to the book key
// "SHFE|rb2610|SPECULATION". The quantities go in unchecked: callers pass a negative one, or a
// today part larger than the whole, on purpose.
pt::PositionUpdate row(const std::string& instrument, pt::PositionDirection direction,
                       int position, int today, std::uint64_t requestId, bool last = false) {
    pt::PositionUpdate r;
    r.instrument_id = instrument;
    r.exchange_id = "SHFE";
    r.posi_direction = direction;
    r.hedge_flag = pt::HedgeFlag::SPECULATION;
    r.position = position;
    r.today_position = today;
    r.request_id = requestId;
    r.is_last = last;
    return r;
}

class PositionReturnsTest : public ::testing::Test {
  protected:
    PositionReturnsTest() : peer(service) {
        peer.setSite("sim", "模拟", GatewayService::SiteSessionState::Active);
        peer.setAccount("u1", "u1");
    }

    // The cut-off armed for position query `id`, as its staging check and request id leave it.
    void armCutoff(std::uint64_t id) {
        // Must come back true: this call has to start the cut-off itself, not find one already
        // running. A failed ASSERT here leaves only this helper, and the test body carries on.
        bool started = false;
        ASSERT_EQ(peer.beginPositionStagingForQuery(false, &started), 0);
        ASSERT_TRUE(started);
        auto& t = peer.tradeReturns();
        // The query id is shared cut-off state, so it is written under its mutex.
        std::lock_guard<std::mutex> lock(t.positionCutoffMutex);
        t.positionCutoffQueryId = id;
    }

    // Declared before peer, which is constructed from it; members are built in this order and
    // destroyed in reverse.
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer;
};

TEST_F(PositionReturnsTest, NegativeLastRowEndsTheRefreshWithAnEmptyEndRow) {
    // The id 77 ties together the task, the cut-off, the refresh and both rows. A row with another
    // id would belong to no running refresh and go out at once instead of being held.
    peer.startFactTask(4, 11, 12, 77);
    armCutoff(77);
    service.beginLocalPositionBookRefresh(77);
    // An opening buy of 1 that arrives while the cut-off is armed, so it is parked until the
    // answer ends.
    auto trade = commtest::makeTrade("rb2610", "SHFE", "L1", pt::Direction::BUY,
                                     pt::Offset::OPEN, 1, 3500);
    peer.handleTradeRtn(trade);
    ASSERT_EQ(peer.parkedCutoffTrades(), 1u);

    // Created before the rows are handled, since the error is logged during the second call.
    testutil::LogCapture log;
    peer.handlePositionRsp(row("rb2610", pt::PositionDirection::LONG, 3, 1, 77));
    // Only the today part is negative, the position itself is 2; that alone makes the row bad. It
    // is also the last row, so the refresh has to end on it.
    peer.handlePositionRsp(row("hc2610", pt::PositionDirection::SHORT, 2, -1, 77, true));

    EXPECT_EQ(log.countMessage(LogLevel::ERROR,
                               "Ignoring position snapshot with negative quantity: instrument=hc2610"),
              1u);
    EXPECT_EQ(peer.reconciliationError(), "NEGATIVE_POSITION_QUANTITY");
    const auto events = peer.takeQueuedEvents<gt::PositionSnapshot>(Type::Position);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->instrument_id, "rb2610");
    EXPECT_FALSE(events[0]->is_last);
    EXPECT_EQ(events[1]->instrument_id, "");  // the empty end row in the bad row's place
    EXPECT_TRUE(events[1]->is_last);
    EXPECT_EQ(events[1]->query_generation, 77u);

    // The refresh swapped in without the bad row; the parked trade was replayed onto it
    // without moving its volumes, which the snapshot states.
    {
        // The inner block releases the book mutex before the peer is called again below.
        auto& b = peer.positionBook();
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        EXPECT_FALSE(b.positionBookRefreshActive);
        EXPECT_TRUE(b.positionBookInitialized);
        EXPECT_EQ(b.localPositionBook.count("SHFE|hc2610|SPECULATION"), 0u);
        const auto rb = b.localPositionBook.find("SHFE|rb2610|SPECULATION");
        ASSERT_NE(rb, b.localPositionBook.end());
        // Still 3, not 3 + 1: the replayed buy is not counted on top of the snapshot.
        EXPECT_EQ(rb->second.long_today + rb->second.long_yesterday, 3);
    }
    EXPECT_FALSE(peer.positionCutoffActive());
    // One event from when the trade was parked, one from its replay.
    EXPECT_EQ(peer.takeQueuedEvents<gt::TradeUpdateEvent>(Type::TradeUpdate).size(), 2u);
}

TEST_F(PositionReturnsTest, NegativeMiddleRowIsDroppedAlone) {
    service.beginLocalPositionBookRefresh(5);
    // Here the position is negative and the row is not the last, so the refresh keeps running and
    // no end row takes its place.
    peer.handlePositionRsp(row("hc2610", pt::PositionDirection::SHORT, -2, 0, 5));
    EXPECT_TRUE(peer.takeQueuedEvents<gt::PositionSnapshot>(Type::Position).empty());
    peer.handlePositionRsp(row("rb2610", pt::PositionDirection::LONG, 3, 1, 5, true));
    const auto events = peer.takeQueuedEvents<gt::PositionSnapshot>(Type::Position);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->instrument_id, "rb2610");
}

TEST_F(PositionReturnsTest, EveryDirectionSplitsTodayAndYesterdayByTheCappedRule) {
    struct Case {
        pt::PositionDirection direction;
        int position, today, expectToday, expectYesterday;
    };
    // Today is capped at the position and yesterday is the rest: 7 with 9 today gives 7 and 0, 6
    // with 1 today gives 1 and 5.
    for (const Case& c : {Case{pt::PositionDirection::LONG, 7, 9, 7, 0},
                          Case{pt::PositionDirection::SHORT, 5, 2, 2, 3},
                          Case{pt::PositionDirection::NET, 4, 9, 4, 0},
                          Case{pt::PositionDirection::NET, 6, 1, 1, 5},
                          Case{pt::PositionDirection::UNKNOWN, 3, 8, 3, 0}}) {
        SCOPED_TRACE(std::to_string(c.position) + "/" + std::to_string(c.today));
        // A row of no running refresh goes out at once.
        peer.handlePositionRsp(row("rb2610", c.direction, c.position, c.today, 9));
        // Taking the events empties the queue, so each case counts only its own row.
        const auto events = peer.takeQueuedEvents<gt::PositionSnapshot>(Type::Position);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->today_position, c.expectToday);
        EXPECT_EQ(events[0]->yd_position, c.expectYesterday);
    }
}

}  // namespace
