// Non-SHFE closes kept until the next position snapshot and corrected from it, on a service that
// is not started (events stay queued).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway/types_orders.h"
#include "gateway_test_peer.h"
#include "trade_makers.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;
using Type = GatewayService::Event::Type;
using Detail = GatewayService::PositionDetail;
using Book = std::map<std::string, Detail>;

// The book key that sell() reaches with its default instrument and exchange. A snapshot filed
// under another key would leave those closes compared with zeros.
const std::string kDce = "DCE|m2609|SPECULATION";

// Builds a long-only entry whose lots add up to its counts: longs(2, 5) gets two one-unit today
// lots and five one-unit yesterday lots. The pool is set on its own and has no lots behind it.
Detail longs(int today, int yesterday, int pool = 0) {
    Detail d;
    d.long_today = today;
    d.long_yesterday = yesterday;
    d.long_today_open_pool = pool;
    for (int i = 0; i < today; ++i) d.long_today_lots.push_back({1, 3000, true});
    for (int i = 0; i < yesterday; ++i) d.long_yesterday_lots.push_back({1, 3000, true});
    return d;
}

// The date and time are fixed, so two calls with the same arguments describe the same trade. The
// tests use this to send duplicates and to rebuild a dedup key.
pt::TradeUpdate sell(const std::string& id, int volume, const std::string& instrument = "m2609",
                     const std::string& exchange = "DCE") {
    auto t = commtest::makeTrade(instrument, exchange, id, pt::Direction::SELL, pt::Offset::CLOSE,
                                 volume, 3100);
    t.trade_date = "20261214";
    t.trade_time = "10:00:00";
    return t;
}

class CloseSplitReconcileTest : public ::testing::Test {
  protected:
    // Marks the book ready, because closes are kept only on an initialised book.
    // LoginOrderGivesNoCorrection switches this off again.
    CloseSplitReconcileTest() : peer(service) {
        peer.setSite("sim", "模拟", GatewayService::SiteSessionState::Active);
        peer.setAccount("u1", "u1");
        peer.setPositionBookReady(true, false);
    }

    void setLive(const std::string& key, const Detail& d) {
        auto& b = peer.positionBook();
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        b.localPositionBook[key] = d;
    }

    // What the live trade handler does with a close: track it, then apply it.
    GatewayService::CloseSplit liveClose(const pt::TradeUpdate& t) {
        // Tracking comes first, while the book still shows the position before the close. The
        // corrected splits are the drop from that earlier position to the snapshot; after
        // applying, the close's own volume would already be missing from it.
        peer.trackCloseSplit(t);
        return peer.inferCloseSplitAndApplyPosition(t);
    }

    // Taking empties the queue, so a bare trades() call in a test throws away earlier events and
    // the next call shows only what followed.
    std::vector<std::shared_ptr<gt::TradeUpdateEvent>> trades() {
        return peer.takeQueuedEvents<gt::TradeUpdateEvent>(Type::TradeUpdate);
    }

    // Must stay above peer: members are initialised in declaration order and peer is built from
    // service.
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer;
};

TEST_F(CloseSplitReconcileTest, SnapshotCorrectsADifferingKeyAndDropsAnAgreeingOne) {
    struct Case {
        const char* name;
        Detail snapshot;
        bool corrected;
    };
    for (const Case& c : {Case{"broker closed 2 yesterday and 1 today", longs(1, 3), true},
                          Case{"broker agrees", longs(2, 2), false}}) {
        SCOPED_TRACE(c.name);
        // A service for each case, since both cases reuse trade T1 and the split stored for it in
        // the first would answer the second.
        GatewayService service{GatewayConfig{}};
        GatewayServiceTestPeer peer(service);
        peer.setPositionBookReady(true, false);
        {
            auto& b = peer.positionBook();
            std::lock_guard<std::mutex> lock(b.positionBookMutex);
            b.localPositionBook[kDce] = longs(2, 5);
        }
        const auto t = sell("T1", 3);
        peer.trackCloseSplit(t);
        // Yesterday first, the sell of 3 comes wholly from the 5 yesterday lots, so the live book
        // now holds 2 today and 2 yesterday. That is exactly the second case's snapshot, which
        // therefore gives no event.
        const auto live = peer.inferCloseSplitAndApplyPosition(t);
        EXPECT_EQ(live.close_yesterday_volume, 3);
        EXPECT_EQ(peer.pendingCloseTrades(), 1u);
        peer.takeQueuedEvents<gt::TradeUpdateEvent>(Type::TradeUpdate);

        // For the first case the drop is measured from the book before the close: yesterday 5 to 3
        // gives 2, today 2 to 1 gives 1, together the 3 closed.
        peer.reconcileCloseSplits({{kDce, c.snapshot}});
        EXPECT_EQ(peer.pendingCloseTrades(), 0u);
        const auto events = peer.takeQueuedEvents<gt::TradeUpdateEvent>(Type::TradeUpdate);
        // A later duplicate report of the trade reuses whatever split is stored.
        const auto again = peer.inferCloseSplitAndApplyPosition(t);
        if (!c.corrected) {
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(again.close_yesterday_volume, 3);
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        const auto& e = *events[0];
        EXPECT_EQ(e.trade_id, "T1");
        EXPECT_EQ(e.event_source, "close_split_correction");
        EXPECT_TRUE(e.is_query_response);
        EXPECT_FALSE(e.is_last);
        EXPECT_EQ(e.query_generation, 0u);
        EXPECT_EQ(e.close_yesterday_volume, 2);
        EXPECT_EQ(e.close_today_volume, 1);
        EXPECT_TRUE(e.close_split_available);
        EXPECT_EQ(e.inferred_offset, "MIXED");
        EXPECT_EQ(e.long_position, -1);
        EXPECT_EQ(e.short_position, -1);
        // The correction replaced the split stored under the trade's key, so a repeated report
        // returns 2 and 1 instead of the live 3 and 0.
        EXPECT_EQ(again.close_yesterday_volume, 2);
        EXPECT_EQ(again.close_today_volume, 1);
        EXPECT_EQ(again.inferred_offset, "MIXED");
    }
}

TEST_F(CloseSplitReconcileTest, CapacitiesAreSharedInTrackingOrderAgainstAKeyGoneFromTheSnapshot) {
    // The whole position may be consumed: 1 yesterday and 3 today. T1 is tracked first and takes
    // the 1 yesterday and 1 today; T2 finds no yesterday left and takes the remaining 2 today.
    setLive(kDce, longs(3, 1));
    peer.trackCloseSplit(sell("T1", 2));
    peer.trackCloseSplit(sell("T2", 2));
    peer.trackCloseSplit(sell("T1", 2));  // held once
    EXPECT_EQ(peer.pendingCloseTrades(), 2u);

    peer.reconcileCloseSplits({});  // fully closed: compared with zeros
    const auto events = trades();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->trade_id, "T1");
    EXPECT_EQ(events[0]->close_yesterday_volume, 1);
    EXPECT_EQ(events[0]->close_today_volume, 1);
    EXPECT_EQ(events[1]->trade_id, "T2");
    EXPECT_EQ(events[1]->close_yesterday_volume, 0);
    EXPECT_EQ(events[1]->close_today_volume, 2);
    EXPECT_EQ(events[1]->inferred_offset, "CLOSETODAY");
}

// The snapshot was computed before the close: the key differs, but it shows nothing closed.
TEST_F(CloseSplitReconcileTest, AnUnknownCorrectionNeverReplacesAKnownSplit) {
    setLive(kDce, longs(0, 3));
    const auto close = sell("T1", 1);
    const auto live = liveClose(close);
    ASSERT_TRUE(live.close_split_available);
    ASSERT_EQ(live.close_yesterday_volume, 1);
    trades();

    // The live book is down to 2 yesterday while the snapshot still has 3, so the key is examined.
    // Against the 3 held before the close nothing has dropped, so the volume of 1 cannot be placed
    // and the known split stays.
    peer.reconcileCloseSplits({{kDce, longs(0, 3)}});
    EXPECT_TRUE(trades().empty());
    EXPECT_EQ(peer.pendingCloseTrades(), 0u);
    auto& b = peer.positionBook();
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    // makeTradeDedupKey is called with the book mutex held, so it must not lock that mutex itself.
    const auto& stored = b.appliedCloseSplits.at(peer.makeTradeDedupKey(close));
    EXPECT_TRUE(stored.close_split_available);
    EXPECT_EQ(stored.close_yesterday_volume, 1);
    EXPECT_EQ(stored.inferred_offset, "CLOSEYESTERDAY");
}

TEST_F(CloseSplitReconcileTest, UnplacedVolumeIsStillEmittedUnavailableWithThePoolSplit) {
    const std::string key = "CZCE|SR609|SPECULATION";
    // One yesterday lot and a pool of 1 face a close of 3. The drop to zero places 1 as yesterday
    // and leaves 2 unplaced, so the split is unavailable. The commission split is worked out
    // separately: 1 from the pool at today's rate, the other 2 at yesterday's.
    setLive(key, longs(0, 1, 1));
    peer.trackCloseSplit(sell("T1", 3, "SR609", "CZCE"));
    peer.reconcileCloseSplits({{key, longs(0, 0)}});
    const auto events = trades();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0]->close_split_available);
    EXPECT_EQ(events[0]->close_yesterday_volume, 1);
    EXPECT_EQ(events[0]->inferred_offset, "CLOSEYESTERDAY");
    EXPECT_TRUE(events[0]->comm_split_available);
    EXPECT_EQ(events[0]->comm_close_today, 1);
    EXPECT_EQ(events[0]->comm_close_yesterday, 2);
    auto& b = peer.positionBook();
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    // This trade was only tracked, never applied, so there was no known split to protect and the
    // unavailable one is stored.
    EXPECT_FALSE(b.appliedCloseSplits.at(peer.makeTradeDedupKey(sell("T1", 3, "SR609", "CZCE")))
                     .close_split_available);
}

// A CZCE open the live book never saw: the close is charged yesterday's rate live, a trade
// answer holding the open corrects that, and the snapshot (which knows no pools) keeps it.
TEST_F(CloseSplitReconcileTest, APoolCorrectionAfterTrackingStandsAtTheSnapshot) {
    const std::string key = "CZCE|SR609|SPECULATION";
    setLive(key, longs(0, 1));
    const auto close = sell("T2", 1, "SR609", "CZCE");
    // The live pool is 0 at this point, so none of the close is charged as today's.
    EXPECT_EQ(liveClose(close).commission_close_today_volume, 0);

    auto open = commtest::makeTrade("SR609", "CZCE", "T1", pt::Direction::BUY, pt::Offset::OPEN,
                                    2, 3000);
    open.trade_date = "20261214";
    open.trade_time = "09:00:00";
    open.from_query = true;
    open.request_id = 5;
    open.is_last = true;
    // The id matches the request_id of the row, and that row's is_last completes the answer.
    peer.beginBufferedQueryTrades(5);
    peer.handleTradeRtn(open);
    const auto corrected = trades();
    ASSERT_EQ(corrected.size(), 2u);
    EXPECT_EQ(corrected[1]->event_source, "commission_pool_correction");
    // The open of 2 in the answer supplies the pool, and the close of 1 is now fully covered by
    // it.
    EXPECT_EQ(corrected[1]->comm_close_today, 1);

    // Position and commission splits differ here on purpose: yesterday falls from 1 to 0, so the
    // close is placed as yesterday, while its commission stays at the today rate. longs(2, 0)
    // carries a pool of 0, which must not undo the earlier correction.
    peer.reconcileCloseSplits({{key, longs(2, 0)}});
    const auto events = trades();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->event_source, "close_split_correction");
    EXPECT_EQ(events[0]->close_yesterday_volume, 1);
    EXPECT_TRUE(events[0]->comm_split_available);
    EXPECT_EQ(events[0]->comm_close_today, 1);
    EXPECT_EQ(events[0]->comm_close_yesterday, 0);
    auto& b = peer.positionBook();
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    EXPECT_EQ(b.appliedCloseSplits.at(peer.makeTradeDedupKey(close)).commission_close_today_volume,
              1);
}

TEST_F(CloseSplitReconcileTest, ShfeAndIneAreNeverTrackedNorExamined) {
    for (const char* exchange : {"SHFE", "INE"}) {
        SCOPED_TRACE(exchange);
        const std::string key = std::string(exchange) + "|rb2610|SPECULATION";
        setLive(key, longs(2, 5));
        peer.trackCloseSplit(sell("T1", 3, "rb2610", exchange));
        EXPECT_EQ(peer.pendingCloseTrades(), 0u);
        // Zeros against a live 2 and 5 would surely give a correction if the close had been kept.
        peer.reconcileCloseSplits({{key, longs(0, 0)}});
        EXPECT_TRUE(trades().empty());
    }
}

// At login the trade query answers before the first snapshot: neither its closes nor a live
// close on the uninitialised book are kept, so the snapshot corrects nothing.
TEST_F(CloseSplitReconcileTest, LoginOrderGivesNoCorrection) {
    peer.setPositionBookReady(false, false);
    peer.beginBufferedQueryTrades(3);
    auto row = sell("Q1", 2);
    row.from_query = true;
    row.request_id = 3;
    row.is_last = true;
    peer.handleTradeRtn(row);
    liveClose(sell("L1", 1));
    EXPECT_EQ(peer.pendingCloseTrades(), 0u);
    trades();
    peer.reconcileCloseSplits({{kDce, longs(0, 2)}});
    EXPECT_TRUE(trades().empty());
}

// The answer repeats L1, which the live path has already tracked and applied, and adds Q2, known
// only from the query. One pending close afterwards shows that the repeat was not kept twice and
// that Q2 was not kept at all.
TEST_F(CloseSplitReconcileTest, MidDayQueryLeavesOnlyLiveClosesToCorrect) {
    setLive(kDce, longs(2, 5));
    liveClose(sell("L1", 3));
    peer.beginBufferedQueryTrades(4);
    for (auto row : {sell("L1", 3), sell("Q2", 1)}) {
        row.from_query = true;
        row.request_id = 4;
        row.is_last = row.trade_id == "Q2";
        peer.handleTradeRtn(row);
    }
    EXPECT_EQ(peer.pendingCloseTrades(), 1u);
    trades();
    // Measured from 2 today and 5 yesterday, this snapshot moves L1 from 3 yesterday to 2
    // yesterday and 1 today.
    peer.reconcileCloseSplits({{kDce, longs(1, 3)}});
    const auto events = trades();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->trade_id, "L1");
    EXPECT_EQ(events[0]->event_source, "close_split_correction");
}

// Clearing the query buffers must empty the kept closes too, or a later snapshot would be compared
// with closes from before the release.
TEST_F(CloseSplitReconcileTest, ReleaseDropsKeptCloses) {
    setLive(kDce, longs(2, 5));
    peer.trackCloseSplit(sell("T1", 1));
    ASSERT_EQ(peer.pendingCloseTrades(), 1u);
    peer.clearTradeQueryBuffers();
    EXPECT_EQ(peer.pendingCloseTrades(), 0u);
}

}  // namespace
