// The position-detail refresh: exact lots from the front's detail rows, the start-of-day
// detail book with the lots closed today in date order, empty answers keeping the live book,
// and the held-back position events a refresh start releases.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "position_book_sim.h"
#include "wait_for.h"

namespace {

namespace pt = ports::trading;
using pbtest::BookSim;
using pbtest::detailRow;
using pbtest::sum;
using Lot = GatewayService::PositionDetail::Lot;

const std::string kRb = "SHFE|rb2610|SPECULATION";

struct LotView {
    std::string open_date;
    std::string trade_id;
    int volume;
    bool closed_today;
    bool operator==(const LotView& o) const {
        return open_date == o.open_date && trade_id == o.trade_id && volume == o.volume &&
               closed_today == o.closed_today;
    }
};

std::vector<LotView> view(const std::deque<Lot>& lots) {
    std::vector<LotView> out;
    for (const auto& l : lots) out.push_back({l.open_date, l.trade_id, l.volume, l.closed_today});
    return out;
}

std::ostream& operator<<(std::ostream& os, const LotView& l) {
    return os << "(" << l.open_date << "," << l.trade_id << "," << l.volume
              << (l.closed_today ? ",closed" : "") << ")";
}

class DetailRefresh : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s.ready());
        ASSERT_TRUE(s.applySnapshot(s.positionRows()));
    }
    // Applies hand rows as one detail answer of request id 700; the last one ends it.
    void apply(std::vector<pt::PositionDetailUpdate> rows) {
        for (auto& r : rows) r.request_id = 700;
        rows.back().is_last = true;
        ASSERT_TRUE(s.applyDetails(rows));
    }
    BookSim s;
};

TEST_F(DetailRefresh, PartlyClosedRowAddsRemainingToBookAndStartOfDayToDetailBook) {
    apply({detailRow("20261211", "Y1", 2, 3, 0)});
    const auto rb = s.liveBook().at(kRb);
    EXPECT_EQ(rb.long_yesterday, 2);
    EXPECT_EQ(view(rb.long_yesterday_lots), (std::vector<LotView>{{"20261211", "Y1", 2, false}}));
    EXPECT_TRUE(rb.long_yesterday_lots.front().open_price_exact);
    EXPECT_EQ(rb.long_yesterday_lots.front().open_price, 3400.0);
    const auto start = s.detailBook().at(kRb);
    EXPECT_EQ(start.long_yesterday, 5);
    EXPECT_EQ(view(start.long_yesterday_lots),
              (std::vector<LotView>{{"20261211", "Y1", 3, true}, {"20261211", "Y1", 2, false}}));
}

TEST_F(DetailRefresh, FullyClosedRowReachesOnlyTheDetailBook) {
    apply({detailRow("20261211", "Y9", 0, 4, 0), detailRow("20261211", "Y1", 5, 0, 0)});
    const auto rb = s.liveBook().at(kRb);
    EXPECT_EQ(view(rb.long_yesterday_lots), (std::vector<LotView>{{"20261211", "Y1", 5, false}}));
    const auto start = s.detailBook().at(kRb);
    EXPECT_EQ(start.long_yesterday, 9);
    EXPECT_EQ(view(start.long_yesterday_lots),
              (std::vector<LotView>{{"20261211", "Y9", 4, true}, {"20261211", "Y1", 5, false}}));
}

TEST_F(DetailRefresh, ClosedLotsOrderByDateAndTradeIdFromAnyArrivalOrder) {
    const std::vector<LotView> want = {{"20261210", "7", 1, true},
                                       {"20261210", "9", 2, true},
                                       {"20261211", "9", 3, true},
                                       {"20261210", "5", 4, false}};
    std::vector<int> order = {0, 1, 2};
    do {
        std::vector<pt::PositionDetailUpdate> rows;
        for (int i : order) {
            rows.push_back(detailRow(want[static_cast<std::size_t>(i)].open_date,
                                     want[static_cast<std::size_t>(i)].trade_id, 0,
                                     want[static_cast<std::size_t>(i)].volume, 0));
        }
        // An open lot in the middle of the answer still ends up behind every closed one.
        rows.insert(rows.begin() + 1, detailRow("20261210", "5", 4, 0, 0));
        apply(rows);
        EXPECT_EQ(view(s.detailBook().at(kRb).long_yesterday_lots), want)
            << order[0] << order[1] << order[2];
    } while (std::next_permutation(order.begin(), order.end()));

    // Equal keys keep their arrival order.
    apply({detailRow("20261210", "7", 0, 1, 0), detailRow("20261210", "7", 0, 2, 0)});
    EXPECT_EQ(view(s.detailBook().at(kRb).long_yesterday_lots),
              (std::vector<LotView>{{"20261210", "7", 1, true}, {"20261210", "7", 2, true}}));
}

TEST_F(DetailRefresh, AllZeroRowsKeepTheLiveBookAndStillInitialise) {
    const auto before = s.liveBook();
    {
        auto& b = s.peer.positionBook();
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        b.positionBookInitialized = false;  // as after a reset
    }
    apply({detailRow("20261211", "Y1", 0, 0, 0), detailRow("20261215", "L1", 3, 0, 0),
           detailRow("", "E1", 3, 0, 0)});
    const auto after = s.liveBook();
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(view(after.at(kRb).long_yesterday_lots), view(before.at(kRb).long_yesterday_lots));
    auto& b = s.peer.positionBook();
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    EXPECT_TRUE(b.positionBookInitialized);
    EXPECT_FALSE(b.positionBookRefreshActive);
    EXPECT_EQ(b.positionSnapshotEpoch, 1u);  // a detail refresh is no snapshot swap
}

TEST_F(DetailRefresh, FrontRowsAfterPartOfAYesterdayLotIsClosed) {
    pt::OrderRequest close = adaptersim::limitOrder("c1", 3300, pt::Direction::SELL, "rb2610");
    close.offset = pt::Offset::CLOSE;
    close.volume = 2;
    ASSERT_EQ(s.sim.adapter->submitOrder(close, nullptr).submit_code, 0);
    ASSERT_TRUE(testutil::waitFor([&] { return s.sim.sim->positionVolume("u1", "rb2610", '2') == 6; }));

    const auto rows = s.detailRows();
    ASSERT_TRUE(s.applyDetails(rows));
    const auto rb = s.liveBook().at(kRb);
    EXPECT_EQ(rb.long_yesterday, 3);
    EXPECT_EQ(view(rb.long_yesterday_lots), (std::vector<LotView>{{"20261211", "Y1", 3, false}}));
    EXPECT_EQ(rb.long_today, 3);
    EXPECT_EQ(view(rb.long_today_lots), (std::vector<LotView>{{pbtest::kTradingDay, "T1", 3, false}}));
    const auto start = s.detailBook().at(kRb);
    EXPECT_EQ(start.long_yesterday, 5);
    EXPECT_EQ(view(start.long_yesterday_lots),
              (std::vector<LotView>{{"20261211", "Y1", 2, true}, {"20261211", "Y1", 3, false}}));
    EXPECT_EQ(start.long_today, 0);  // today's lots are not start-of-day lots
    // The short m key the rows also report, and the call, are exact now too.
    EXPECT_EQ(sum(s.liveBook().at("DCE|m2605|SPECULATION").short_yesterday_lots), 2);
}

TEST_F(DetailRefresh, KeysAndBucketsTheDetailsDoNotReportKeepTheirSnapshotLots) {
    apply({detailRow("20261211", "Y1", 5, 0, 0)});
    const auto book = s.liveBook();
    const auto& rb = book.at(kRb);
    EXPECT_TRUE(rb.long_yesterday_lots.front().open_price_exact);
    // The today bucket of the reported key and the unreported keys are the snapshot's.
    EXPECT_EQ(rb.long_today, 3);
    EXPECT_FALSE(rb.long_today_lots.front().open_price_exact);
    EXPECT_EQ(book.at("DCE|m2605|SPECULATION").short_yesterday, 2);
    EXPECT_FALSE(book.at("DCE|m2605|SPECULATION").short_yesterday_lots.front().open_price_exact);
    EXPECT_EQ(book.count("DCE|m2605-C-3000|SPECULATION"), 1u);
}

// Yesterday's lot closed to nothing since the snapshot: the bucket the details report is empty,
// not unreported, so the snapshot's 5 do not come back; the today bucket they do not report
// keeps the snapshot's lots.
TEST_F(DetailRefresh, ABucketTheDetailsCloseToNothingIsEmptied) {
    apply({detailRow("20261211", "Y1", 0, 5, 0)});
    const auto rb = s.liveBook().at(kRb);
    EXPECT_EQ(rb.long_yesterday, 0);
    EXPECT_TRUE(rb.long_yesterday_lots.empty());
    EXPECT_EQ(rb.long_today, 3);
    EXPECT_EQ(s.detailBook().at(kRb).long_yesterday, 5);
    EXPECT_EQ(s.liveBook().at("DCE|m2605|SPECULATION").short_yesterday, 2);
}

// The position events of a running snapshot refresh, held back as the position handler holds
// them, go out as not applied when another refresh starts, instead of being dropped.
TEST(PositionEventsHeldBack, ReleasedInArrivalOrderWhenARefreshStarts) {
    // Made before the sim: its handler may still be called while the sim ends.
    std::mutex m;
    std::vector<gateway::types::PositionSnapshot> seen;
    BookSim s;
    ASSERT_TRUE(s.ready());
    s.service.setPositionHandler([&](const gateway::types::PositionSnapshot& e) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(e);
    });
    ASSERT_TRUE(s.service.start());

    struct Start {
        const char* name;
        std::function<void(GatewayService&)> run;
    };
    const Start starts[] = {
        {"detail", [](GatewayService& g) { g.resetPositionBookForDetailRefresh(801, 0); }},
        {"snapshot", [](GatewayService& g) { g.beginLocalPositionBookRefresh(802); }},
    };
    for (const auto& start : starts) {
        {
            std::lock_guard<std::mutex> lock(m);
            seen.clear();
        }
        const auto rows = s.positionRows();
        const std::uint64_t id = rows.front().request_id;
        s.service.beginLocalPositionBookRefresh(id);
        for (const auto& row : rows) {
            if (row.is_last) break;  // the answer is still running
            ASSERT_TRUE(s.service.applyPositionSnapshotToBook(row, false, id));
            auto event = std::make_shared<gateway::types::PositionSnapshot>();
            event->instrument_id = row.instrument_id;
            event->position = row.position;
            event->query_generation = row.request_id;
            event->position_revision = 7;  // must not survive the release
            s.service.bufferPositionSnapshotEvent(event);
        }
        const std::size_t held = rows.size() - 1;
        ASSERT_GE(held, 2u);

        start.run(s.service);

        ASSERT_TRUE(testutil::waitFor([&] {
            std::lock_guard<std::mutex> lock(m);
            return seen.size() == held;
        })) << start.name;
        std::lock_guard<std::mutex> lock(m);
        for (std::size_t i = 0; i < held; ++i) {
            EXPECT_EQ(seen[i].instrument_id, rows[i].instrument_id) << start.name << i;
            EXPECT_EQ(seen[i].position, rows[i].position) << start.name << i;
            EXPECT_EQ(seen[i].query_generation, id);
            EXPECT_EQ(seen[i].position_revision, 0u);
            EXPECT_EQ(seen[i].login_generation, 0u);
        }
        EXPECT_TRUE(s.service.takeBufferedPositionSnapshots(id).empty()) << start.name;
    }
    s.service.stop();
}

TEST(PositionEventsHeldBack, OnlyTheirOwnRefreshTakesThem) {
    GatewayService service{GatewayConfig{}};
    auto event = [](std::uint64_t id) {
        auto e = std::make_shared<gateway::types::PositionSnapshot>();
        e->query_generation = id;
        return e;
    };
    service.bufferPositionSnapshotEvent(event(5));
    service.bufferPositionSnapshotEvent(event(5));
    EXPECT_TRUE(service.takeBufferedPositionSnapshots(6).empty());
    service.bufferPositionSnapshotEvent(event(6));  // a newer refresh drops the older events
    EXPECT_TRUE(service.takeBufferedPositionSnapshots(5).empty());
    const auto taken = service.takeBufferedPositionSnapshots(6);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken.front()->query_generation, 6u);
    EXPECT_TRUE(service.takeBufferedPositionSnapshots(6).empty());
}

}  // namespace
