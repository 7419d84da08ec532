// The local position book fed with the rows the simulated front answers through the trading
// adapter: snapshot refreshes, lot merges after a detail refresh, cancels, the empty answer
// and the broker's frozen volumes per close-freeze key and position date.

#include <gtest/gtest.h>

#include "log_capture.h"
#include "position_book_sim.h"

namespace {

namespace pt = ports::trading;
using close_freeze::PositionSide;
using pbtest::BookSim;
using pbtest::sum;
using Lot = GatewayService::PositionDetail::Lot;

// Keys of the live book join exchange, instrument and hedge flag with bars. The side is not part
// of the key, as one bucket holds both long and short volumes. The close-freeze tables are looked
// up through s.key() instead, which does take a side.
const std::string kRb = "SHFE|rb2610|SPECULATION";
const std::string kM = "DCE|m2605|SPECULATION";

// Keeps the deque's order, so one comparison checks the number of lots, their sizes and their
// sequence: {3, 2} and {2, 3} are different results.
std::vector<int> volumes(const std::deque<Lot>& lots) {
    std::vector<int> out;
    for (const auto& lot : lots) out.push_back(lot.volume);
    return out;
}

// Matches volumes() index by index, so the two results together tell which lot carries an exact
// open price.
std::vector<bool> exactness(const std::deque<Lot>& lots) {
    std::vector<bool> out;
    for (const auto& lot : lots) out.push_back(lot.open_price_exact);
    return out;
}

// Gives the first match or null. The pointer refers into the caller's vector, so it must not
// outlive that vector or be used after the vector is refilled. The side is not compared, so an
// instrument held both long and short on one date would give whichever row comes first.
const pt::PositionUpdate* findRow(const std::vector<pt::PositionUpdate>& rows,
                                  const std::string& instrument, pt::PositionDate date) {
    for (const auto& r : rows) {
        if (r.instrument_id == instrument && r.position_date == date) return &r;
    }
    return nullptr;
}

pt::OrderRequest order(const std::string& id, const std::string& instrument, pt::Direction side,
                       pt::Offset offset, double price, int volume) {
    pt::OrderRequest r = adaptersim::limitOrder(id, price, side, instrument);
    r.offset = offset;
    r.volume = volume;
    return r;
}

TEST(PositionBookSnapshot, FrontRowsFillBucketsLotsAndCloseFreezeRowsPerDate) {
    BookSim s;
    ASSERT_TRUE(s.ready());
    // These rows are a real answer of the front. They are kept because the checks below look at
    // the raw rows first and then at what the book made of them.
    const auto rows = s.positionRows();
    // SHFE answers today's and yesterday's long rb apart; DCE answers one row per side.
    ASSERT_NE(findRow(rows, "rb2610", pt::PositionDate::TODAY), nullptr);
    ASSERT_NE(findRow(rows, "rb2610", pt::PositionDate::HISTORY), nullptr);
    ASSERT_TRUE(s.applySnapshot(rows));

    const auto book = s.liveBook();
    // Checked before at(), which would throw on a missing key and hide the reason for the failure.
    ASSERT_EQ(book.count(kRb), 1u);
    const auto& rb = book.at(kRb);
    EXPECT_EQ(rb.long_today, 3);
    EXPECT_EQ(rb.long_yesterday, 5);
    EXPECT_EQ(rb.short_today + rb.short_yesterday, 0);
    EXPECT_EQ(volumes(rb.long_today_lots), (std::vector<int>{3}));
    EXPECT_EQ(volumes(rb.long_yesterday_lots), (std::vector<int>{5}));
    // No volume multiple is known yet: the average price cannot be derived.
    EXPECT_EQ(rb.long_yesterday_lots.front().open_price, 0.0);
    // A lot built from a position row stands for the whole row, possibly several trades, so its
    // price is marked as not exact. Lots from a detail refresh carry the flag as true.
    EXPECT_FALSE(rb.long_yesterday_lots.front().open_price_exact);
    EXPECT_TRUE(rb.long_yesterday_lots.front().last_settlement_price_valid);
    EXPECT_EQ(rb.long_yesterday_lots.front().last_settlement_price, 3450.0);
    EXPECT_TRUE(rb.long_yesterday_lots.front().open_date.empty());

    const auto& m = book.at(kM);
    EXPECT_EQ(m.short_today, 1);
    EXPECT_EQ(m.short_yesterday, 2);
    // Adds both deques, 1 + 2 = 3, so the check holds however the lots are cut within the two
    // dates.
    EXPECT_EQ(sum(m.short_today_lots) + sum(m.short_yesterday_lots), 3);

    const auto facts = s.closeFreezeRows();
    const auto& rbRows = facts.at(s.key("SHFE", "rb2610", PositionSide::LONG));
    ASSERT_EQ(rbRows.size(), 2u);
    // A dated row fills only the column of its own date: today's row gives 3 and 0, yesterday's
    // gives 0 and 5. A volume showing in both would be counted twice by anyone adding the rows.
    EXPECT_EQ(rbRows.at(pt::PositionDate::TODAY).today_volume, 3);
    EXPECT_EQ(rbRows.at(pt::PositionDate::TODAY).history_volume, 0);
    EXPECT_EQ(rbRows.at(pt::PositionDate::HISTORY).history_volume, 5);
    EXPECT_EQ(rbRows.at(pt::PositionDate::HISTORY).today_volume, 0);
    // A one-row exchange reports the whole position under today's date.
    const auto& mRows = facts.at(s.key("DCE", "m2605", PositionSide::SHORT));
    ASSERT_EQ(mRows.size(), 1u);
    EXPECT_EQ(mRows.begin()->second.today_volume + mRows.begin()->second.history_volume, 3);

    auto& b = s.peer.positionBook();
    // The fields are read directly from here on, so the mutex is held until the test ends.
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    EXPECT_TRUE(b.positionBookInitialized);
    EXPECT_FALSE(b.positionBookRefreshActive);
    // The first applied snapshot moves the epoch and the revisions of the keys it holds to 1. The
    // empty-answer test below sees both go on to 2.
    EXPECT_EQ(b.positionSnapshotEpoch, 1u);
    EXPECT_EQ(b.positionKeyRevisions.at(s.key("SHFE", "rb2610", PositionSide::LONG)), 1u);
    EXPECT_TRUE(b.stagingPositionBook.empty());
}

TEST(PositionBookSnapshot, TodayVolumeNeverExceedsThePosition) {
    // (position, today_position) -> (today, yesterday) for a row without a position date.
    struct Case {
        int position, today, wantToday, wantYesterday;
    };
    // The position is floored at 0 and today's part is held between 0 and that position; yesterday
    // gets the rest. So 7/9 gives 7 and 0, 7/4 gives 4 and 3, 5/-2 gives 0 and 5, and -3/2 gives 0
    // and 0.
    const Case cases[] = {{7, 9, 7, 0}, {7, 4, 4, 3}, {5, -2, 0, 5}, {-3, 2, 0, 0}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        const auto split = gateway_detail::splitPositionVolumes(c.position, c.today);
        EXPECT_EQ(split.today, c.wantToday) << c.position << "/" << c.today;
        EXPECT_EQ(split.yesterday, c.wantYesterday) << c.position << "/" << c.today;
    }

    BookSim s;
    ASSERT_TRUE(s.ready());
    auto rows = s.positionRows();
    pt::PositionUpdate row = *findRow(rows, "rb2610", pt::PositionDate::TODAY);
    // With an unknown date the split has to come from today_position. 9 is more than the position
    // of 7, so the book must show 7 today and 0 yesterday, the first case of the table above.
    row.position_date = pt::PositionDate::UNKNOWN;
    row.position = 7;
    row.today_position = 9;
    row.is_last = true;
    ASSERT_TRUE(s.applySnapshot({row}));
    const auto rb = s.liveBook().at(kRb);
    EXPECT_EQ(rb.long_today, 7);
    EXPECT_EQ(rb.long_yesterday, 0);
    EXPECT_EQ(sum(rb.long_today_lots), 7);
    const auto facts = s.closeFreezeRows().at(s.key("SHFE", "rb2610", PositionSide::LONG));
    // The row stays filed under the unknown date it came with, although its whole volume counts as
    // today's.
    EXPECT_EQ(facts.at(pt::PositionDate::UNKNOWN).today_volume, 7);
    EXPECT_EQ(facts.at(pt::PositionDate::UNKNOWN).history_volume, 0);
}

TEST(PositionBookSnapshot, ExactLotsOfADetailRefreshSurviveLaterSnapshots) {
    // rb long from Friday in two trades, 3 and 2.
    std::string fixture = pbtest::bookFixture();
    const std::string y1 = R"({"instrument_id": "rb2610", "direction": "long", "volume": 5, "open_price": 3400,
            "open_date": "20261211", "trade_id": "Y1"})";
    const std::string split = R"({"instrument_id": "rb2610", "direction": "long", "volume": 3, "open_price": 3400,
            "open_date": "20261211", "trade_id": "Y1"},
           {"instrument_id": "rb2610", "direction": "long", "volume": 2, "open_price": 3410,
            "open_date": "20261211", "trade_id": "Y1b"})";
    // The text must match the fixture exactly, including the indent of its second line. Without a
    // match replace() would get npos as its position and throw, so a changed fixture is reported
    // here first.
    ASSERT_NE(fixture.find(y1), std::string::npos);
    fixture.replace(fixture.find(y1), y1.size(), split);

    BookSim s(fixture);
    ASSERT_TRUE(s.ready());
    // The snapshot comes first and leaves one inexact lot of 5 for yesterday. The detail refresh
    // then puts the two real trades, 3 and 2, in its place.
    ASSERT_TRUE(s.applySnapshot(s.positionRows()));
    ASSERT_TRUE(s.applyDetails(s.detailRows()));
    auto rb = s.liveBook().at(kRb);
    EXPECT_EQ(volumes(rb.long_yesterday_lots), (std::vector<int>{3, 2}));
    EXPECT_EQ(exactness(rb.long_yesterday_lots), (std::vector<bool>{true, true}));
    EXPECT_EQ(rb.long_yesterday_lots[1].open_price, 3410.0);
    EXPECT_EQ(rb.long_yesterday_lots[1].trade_id, "Y1b");

    // A snapshot larger than the exact lots: they stay, the snapshot's lot fills the rest.
    auto rows = s.positionRows();
    for (auto& row : rows) {
        if (row.position_date == pt::PositionDate::HISTORY) row.position = 7;
    }
    ASSERT_TRUE(s.applySnapshot(rows));
    rb = s.liveBook().at(kRb);
    EXPECT_EQ(rb.long_yesterday, 7);
    // The exact lots cover 3 + 2 = 5 of the 7, so one inexact lot of 2 is appended behind them.
    EXPECT_EQ(volumes(rb.long_yesterday_lots), (std::vector<int>{3, 2, 2}));
    EXPECT_EQ(exactness(rb.long_yesterday_lots), (std::vector<bool>{true, true, false}));

    // Back to the exact lots, then one yesterday lot closed at the front: 3 and 1 remain.
    ASSERT_TRUE(s.applyDetails(s.detailRows()));
    ASSERT_TRUE(s.sim.adapter
                    ->submitOrder(order("c1", "rb2610", pt::Direction::SELL, pt::Offset::CLOSE,
                                        3300, 1),
                                  nullptr)
                    .submit_code == 0);
    // A submit code of 0 only says the order was accepted. The total of 3 + 5 = 8 falls to 7 once
    // the close has filled, and asking for the rows earlier could still return the old position.
    ASSERT_TRUE(testutil::waitFor(
        [&] { return s.sim.sim->positionVolume("u1", "rb2610", '2') == 7; }));
    ASSERT_TRUE(s.applySnapshot(s.positionRows()));
    rb = s.liveBook().at(kRb);
    EXPECT_EQ(rb.long_yesterday, 4);
    // No detail refresh follows the close, so the snapshot itself has to shrink the exact lots
    // from 5 to 4. The cut comes off the last lot, which gives {3, 1} and not {2, 2}, and both
    // keep their exact prices.
    EXPECT_EQ(volumes(rb.long_yesterday_lots), (std::vector<int>{3, 1}));
    EXPECT_EQ(exactness(rb.long_yesterday_lots), (std::vector<bool>{true, true}));
    EXPECT_EQ(volumes(rb.long_today_lots), (std::vector<int>{3}));
}

TEST(PositionBookSnapshot, EmptyAnswerSwapsInAnEmptyBookAndRaisesEveryKnownRevision) {
    BookSim s;
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(s.applySnapshot(s.positionRows()));
    const auto rbKey = s.key("SHFE", "rb2610", PositionSide::LONG);

    pt::PositionUpdate end;  // the end-only row of an empty answer
    end.is_last = true;
    end.request_id = 900;
    // The row names no instrument, so it adds nothing to the staging book and only completes the
    // refresh. An empty staging book must still replace the live one, or closed positions would
    // stay visible.
    ASSERT_TRUE(s.applySnapshot({end}));
    EXPECT_TRUE(s.liveBook().empty());
    EXPECT_TRUE(s.closeFreezeRows().empty());
    auto& b = s.peer.positionBook();
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    EXPECT_TRUE(b.positionBookInitialized);
    EXPECT_EQ(b.positionSnapshotEpoch, 2u);
    // The key is gone from the book, yet its revision still rises from 1 to 2. Whoever remembered
    // revision 1 can thus tell that the position changed.
    EXPECT_EQ(b.positionKeyRevisions.at(rbKey), 2u);
    EXPECT_EQ(b.positionKeyRevisions.size(), 3u);  // rb long, m short, the call long
    for (const auto& kv : b.positionKeyRevisions) EXPECT_EQ(kv.second, 2u);
}

TEST(PositionBookSnapshot, RowsOfAnotherRequestAreNotAppliedEvenTheLast) {
    BookSim s;
    ASSERT_TRUE(s.ready());
    const auto rows = s.positionRows();
    ASSERT_TRUE(s.applySnapshot(rows));
    const auto before = s.liveBook();

    // The refresh now waits for an id that none of the rows carry.
    s.service.beginLocalPositionBookRefresh(rows.front().request_id + 100);
    for (const auto& row : rows) {
        // Each row is passed as the last one, so even the call that would normally swap the books
        // has to fail on the id.
        EXPECT_FALSE(s.service.applyPositionSnapshotToBook(row, true, row.request_id));
    }
    const auto after = s.liveBook();
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.at(kRb).long_yesterday, before.at(kRb).long_yesterday);
    auto& b = s.peer.positionBook();
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    // The refresh stays open for its own rows, and the epoch remains at 1 because nothing was
    // swapped.
    EXPECT_TRUE(b.positionBookRefreshActive);
    EXPECT_TRUE(b.stagingPositionBook.empty());
    EXPECT_EQ(b.positionSnapshotEpoch, 1u);
}

TEST(PositionBookSnapshot, CancelEndsOnlyTheRefreshOfItsRequest) {
    BookSim s;
    ASSERT_TRUE(s.ready());
    const auto rows = s.positionRows();
    const std::uint64_t id = rows.front().request_id;
    s.service.beginLocalPositionBookRefresh(id);
    // Stages one row without ending the refresh, so the cancel below has something to drop.
    ASSERT_TRUE(s.service.applyPositionSnapshotToBook(rows.front(), false, id));

    {
        // The inner scope ends this capture before the next one starts, so the count of 1 further
        // down belongs to the matching cancel alone.
        testutil::LogCapture logs;
        EXPECT_FALSE(s.service.cancelLocalPositionBookRefresh(id + 1));
        EXPECT_FALSE(logs.contains("staging refresh cancelled"));
    }
    testutil::LogCapture logs;
    EXPECT_TRUE(s.service.cancelLocalPositionBookRefresh(id));
    EXPECT_EQ(logs.countMessage(LogLevel::WARN,
                                "GatewayService: local position book staging refresh cancelled, "
                                "generation=" +
                                    std::to_string(id)),
              1u);
    // Rows after the cancel change nothing; the book never initialised.
    EXPECT_FALSE(s.service.applyPositionSnapshotToBook(rows.back(), true, id));
    // The first cancel already closed the refresh, so a repeat with the same id finds nothing to
    // end.
    EXPECT_FALSE(s.service.cancelLocalPositionBookRefresh(id));
    EXPECT_TRUE(s.liveBook().empty());
    auto& b = s.peer.positionBook();
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    EXPECT_FALSE(b.positionBookInitialized);
    EXPECT_TRUE(b.stagingPositionBook.empty());
    EXPECT_TRUE(b.stagingCloseFreezePositionRows.empty());
}

TEST(PositionBookSnapshot, FrozenVolumesStayPerKeyAndPositionDate) {
    BookSim s;
    ASSERT_TRUE(s.ready());
    // A resting close of 2 yesterday rb and an exercise declaration of 1 call.
    const auto close = s.sim.adapter->submitOrder(
        order("c1", "rb2610", pt::Direction::SELL, pt::Offset::CLOSE, 3700, 2), nullptr);
    // At 3700 the sell rests, whereas 3300 filled in the test above. It has to stay open, since a
    // fill would reduce the position instead of freezing 2 lots of it.
    ASSERT_EQ(close.submit_code, 0);
    pt::ExecOrderRequest exec;
    exec.instrument_id = "m2605-C-3000";
    exec.exchange_id = "DCE";
    exec.volume = 1;
    exec.action_type = pt::ExecActionType::EXEC;
    exec.offset = pt::Offset::CLOSE;
    exec.hedge_flag = pt::HedgeFlag::SPECULATION;
    exec.posi_direction = pt::PositionDirection::LONG;
    ASSERT_TRUE(s.sim.adapter->submitExecOrder(exec, nullptr).success);

    std::vector<pt::PositionUpdate> rows;
    // Both freezes may show up later than the accepted requests, so each round asks the front
    // again. When the wait succeeds, rows still holds the answer that met both conditions, and
    // that one is applied.
    ASSERT_TRUE(testutil::waitFor([&] {
        rows = s.positionRows();
        const auto* call = findRow(rows, "m2605-C-3000", pt::PositionDate::TODAY);
        const auto* rbYd = findRow(rows, "rb2610", pt::PositionDate::HISTORY);
        return call && call->yd_strike_frozen == 1 && rbYd && rbYd->short_frozen == 2;
    }));
    ASSERT_TRUE(s.applySnapshot(rows));

    const auto facts = s.closeFreezeRows();
    const auto& rbRows = facts.at(s.key("SHFE", "rb2610", PositionSide::LONG));
    // The close of a long position freezes it on the sell side.
    EXPECT_EQ(rbRows.at(pt::PositionDate::HISTORY).short_frozen, 2);
    EXPECT_EQ(rbRows.at(pt::PositionDate::HISTORY).long_frozen, 0);
    EXPECT_EQ(rbRows.at(pt::PositionDate::TODAY).short_frozen, 0);
    const auto& callRows = facts.at(s.key("DCE", "m2605-C-3000", PositionSide::LONG));
    // DCE reports the call in a single row under today's date, so the freeze of yesterday's lot is
    // found there in yd_strike_frozen and not under HISTORY.
    EXPECT_EQ(callRows.at(pt::PositionDate::TODAY).yd_strike_frozen, 1);
    EXPECT_EQ(callRows.at(pt::PositionDate::TODAY).strike_frozen, 0);
    // Freezing does not lower the volume: the row still counts 2 lots with 1 of them frozen.
    EXPECT_EQ(callRows.at(pt::PositionDate::TODAY).history_volume +
                  callRows.at(pt::PositionDate::TODAY).today_volume,
              2);

    const auto book = s.liveBook();
    // The bucket's frozen record is kept per side without a date: today's row has 0 and
    // yesterday's 2, and the long side shows 2.
    EXPECT_EQ(book.at(kRb).long_row_frozen.short_frozen, 2);
    EXPECT_EQ(book.at("DCE|m2605-C-3000|SPECULATION").long_row_frozen.yd_strike_frozen, 1);
}

}  // namespace
