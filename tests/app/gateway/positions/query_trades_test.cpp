// The answer of a trade query: its exchange order, the start-of-day book it is replayed on,
// its "query_response" events and the commission pools it rebuilds, on a service that is not
// started (events stay queued). A login's answer, which comes before any position answer,
// waits for it and starts each key from the broker's own yesterday figure.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway/types_orders.h"
#include "gateway_test_peer.h"
#include "positions/query_trade_order.h"
#include "trade_makers.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;
using Type = GatewayService::Event::Type;
using Detail = GatewayService::PositionDetail;

// Feeds trades of a broker query to the gateway and checks what comes out: queued trade events,
// the rebuilt start-of-day book and the commission pools. A test seeds the position books under
// positionBookMutex, then either sends rows through the fixture's answer helper or calls
// buildQueryPositionBook directly. The answer helper opens a buffered query under an id, passes
// its rows to handleTradeRtn and lets the row flagged is_last complete it. The login tests add a
// hold, so the trade answer stays back until the position answer arrives or its staging ends. The
// comparison test at the start covers the ordering that the later replays depend on.
pt::TradeUpdate timed(const std::string& date, const std::string& time, const std::string& id,
                      const std::string& sysId) {
    auto t = commtest::makeTrade("m2609", "DCE", id, pt::Direction::BUY, pt::Offset::OPEN, 1, 1);
    t.trade_date = date;
    t.trade_time = time;
    t.order_sys_id = sysId;
    return t;
}

// Where a case tests a leading key, its later keys often point the other way. The earlier date,
// for instance, carries time 14:00:00 and ids of 9 against 09:00:00 and ids of 1, so a comparison
// that skipped the date would give the opposite result.
TEST(CompareTradeByExchangeTime, OrdersByDateNightTimeTradeIdAndSysIdAsBytes) {
    struct Case {
        const char* name;
        pt::TradeUpdate a, b;
        // Expected results of compare(a, b) and compare(b, a). Both false means the two trades are
        // equivalent.
        bool aFirst, bFirst;
    };
    // Has no trade_date, so its trading_day of 20261213 must place it before a trade dated
    // 20261214, even though its time of 09:00:00 is later than that trade's 08:00:00.
    auto noDate = timed("", "09:00:00", "1", "1");
    noDate.trading_day = "20261213";
    // Ids compare as text, not as numbers: "10" sorts before "9" because '1' is below '9'. The
    // byte 0xE6 must count as 230 and follow 'z' (122); compared as a signed char it would be
    // negative and come first.
    const Case cases[] = {
        {"earlier date", timed("20261213", "14:00:00", "9", "9"),
         timed("20261214", "09:00:00", "1", "1"), true, false},
        {"empty trade_date uses trading_day", noDate, timed("20261214", "08:00:00", "1", "1"),
         true, false},
        {"earlier time", timed("20261214", "09:00:01", "2", "2"),
         timed("20261214", "09:00:02", "1", "1"), true, false},
        {"night before day within a date", timed("20261214", "21:00:00", "9", "9"),
         timed("20261214", "09:00:00", "1", "1"), true, false},
        {"two night times keep time order", timed("20261214", "21:00:00", "1", "1"),
         timed("20261214", "23:59:00", "1", "1"), true, false},
        {"trade id as bytes", timed("20261214", "09:00:00", "10", "1"),
         timed("20261214", "09:00:00", "9", "1"), true, false},
        {"shorter prefix first", timed("20261214", "09:00:00", "1", "1"),
         timed("20261214", "09:00:00", "12", "1"), true, false},
        {"high byte after ascii", timed("20261214", "09:00:00", "\xE6", "1"),
         timed("20261214", "09:00:00", "z", "1"), false, true},
        {"sys id decides last", timed("20261214", "09:00:00", "1", "A"),
         timed("20261214", "09:00:00", "1", "B"), true, false},
        {"full tie", timed("20261214", "09:00:00", "1", "1"),
         timed("20261214", "09:00:00", "1", "1"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gateway_detail::compareTradeByExchangeTime(c.a, c.b), c.aFirst);
        // The swapped call checks that the comparison is strict. Sorting needs that: two trades
        // that each claim to precede the other, or a full tie that returns true, would break
        // std::sort's precondition.
        EXPECT_EQ(gateway_detail::compareTradeByExchangeTime(c.b, c.a), c.bFirst);
    }
}

class QueryTradesTest : public ::testing::Test {
  protected:
    // The book counts as ready by default, so an answer is processed as soon as its last row
    // arrives. The login tests switch this off before they begin their hold.
    QueryTradesTest() : peer(service) {
        peer.setSite("sim", "模拟", GatewayService::SiteSessionState::Active);
        peer.setAccount("u1", "u1");
        peer.setPositionBookReady(true, false);
    }

    // Takes the events out of the queue, so a second call returns just what was published since
    // the first. Tests that send several answers rely on this to tell them apart.
    std::vector<std::shared_ptr<gt::TradeUpdateEvent>> trades() {
        return peer.takeQueuedEvents<gt::TradeUpdateEvent>(Type::TradeUpdate);
    }

    // Makes one lot per volume, in the given order, with an exact open price and a valid
    // settlement price. A lot the replay has to invent can then be told apart by its inexact price
    // of 0.
    static std::deque<Detail::Lot> lots(std::vector<int> volumes) {
        std::deque<Detail::Lot> out;
        for (int v : volumes) {
            Detail::Lot lot;
            lot.volume = v;
            lot.open_price = 3000;
            lot.open_price_exact = true;
            lot.last_settlement_price = 3000;
            lot.last_settlement_price_valid = true;
            out.push_back(lot);
        }
        return out;
    }

    // The rows of one answer through the trade-return handler, the last one flagged.
    void answer(std::uint64_t requestId, std::vector<pt::TradeUpdate> rows) {
        // The query has to be opened under the same id the rows carry, before the first row: rows
        // with another request id are dropped.
        peer.beginBufferedQueryTrades(requestId);
        // Stands for an answer without trades: a closing row with no instrument and no volume.
        // Without it an empty answer would never be completed, since no other row could carry
        // is_last.
        pt::TradeUpdate end;
        end.from_query = true;
        end.request_id = requestId;
        end.is_last = true;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].from_query = true;
            rows[i].request_id = requestId;
            // The flag goes by arrival, not by trade time. The row that completes the answer may
            // therefore end up in the middle once the answer is sorted.
            rows[i].is_last = i + 1 == rows.size();
            peer.handleTradeRtn(rows[i]);
        }
        if (rows.empty()) peer.handleTradeRtn(end);
    }

    // Puts the trades on one date, so within a test their order comes from the time alone, with
    // night times ahead of day times.
    static pt::TradeUpdate trade(const std::string& instrument, const std::string& exchange,
                                 const std::string& id, pt::Direction d, pt::Offset o, int v,
                                 const std::string& time) {
        auto t = commtest::makeTrade(instrument, exchange, id, d, o, v, 3100);
        t.trade_date = "20261214";
        t.trade_time = time;
        return t;
    }

    // position is what is held now, today the part of it opened today, and yesterdayAtStart the
    // volume before the day's trades. For i2605 below, 2 at the start, plus 1 opened, less 1
    // closed, gives the position of 2.
    static pt::PositionUpdate positionRow(const std::string& instrument,
                                          const std::string& exchange,
                                          pt::PositionDirection side, pt::PositionDate date,
                                          int position, int today, int yesterdayAtStart) {
        pt::PositionUpdate r;
        r.instrument_id = instrument;
        r.exchange_id = exchange;
        r.posi_direction = side;
        r.position_date = date;
        r.hedge_flag = pt::HedgeFlag::SPECULATION;
        r.position = position;
        r.today_position = today;
        r.yd_position = yesterdayAtStart;
        return r;
    }

    // The rows of one position answer through the position handler, the last one flagged.
    void positions(std::uint64_t requestId, std::vector<pt::PositionUpdate> rows) {
        // Opens the refresh under the id that the rows are then stamped with. Unlike the trade
        // helper, an empty list sends no closing row here, so the position answer would stay open.
        service.beginLocalPositionBookRefresh(requestId);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].request_id = requestId;
            rows[i].is_last = i + 1 == rows.size();
            peer.handlePositionRsp(rows[i]);
        }
    }

    // A login's day: an open and a close on i2605 (DCE) and cu2603 (SHFE, a plain close), a
    // close on m2605 (DCE short); each close took one of yesterday's lots.
    static std::vector<pt::TradeUpdate> loginDay() {
        using D = pt::Direction;
        using O = pt::Offset;
        // Times rise in list order, so sorting leaves the rows where they are and a test can match
        // events to these trades by index. T5 buys to close, which is why it reduces a short
        // position.
        return {trade("i2605", "DCE", "T1", D::BUY, O::OPEN, 1, "09:01:00"),
                trade("i2605", "DCE", "T2", D::SELL, O::CLOSE, 1, "09:02:00"),
                trade("cu2603", "SHFE", "T3", D::BUY, O::OPEN, 1, "09:03:00"),
                trade("cu2603", "SHFE", "T4", D::SELL, O::CLOSE, 1, "09:04:00"),
                trade("m2605", "DCE", "T5", D::BUY, O::CLOSE, 1, "09:05:00")};
    }

    // Must stay declared before peer: members are initialised in declaration order, and peer's
    // constructor is given this object.
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer;
    // Exchange, instrument and hedge flag joined by bars. The side is not part of the key, since
    // one detail record holds both long and short volumes.
    const std::string dceKey = "DCE|m2609|SPECULATION";
};

// The trade answer is complete first but publishes nothing. The last position row releases it, and
// the replay then starts from the yesterday volumes in those rows.
TEST_F(QueryTradesTest, ALoginsAnswerWaitsForThePositionAnswerAndStartsFromItsYesterdayFigure) {
    peer.setPositionBookReady(false, false);
    peer.beginLoginTradeHold();
    answer(5, loginDay());
    EXPECT_TRUE(trades().empty());

    using S = pt::PositionDirection;
    using P = pt::PositionDate;
    // The figures after the day: cu2603's today row names no yesterday volume (a stray one is
    // not read), its history row one left of two; the other rows their start of day.
    positions(6, {positionRow("cu2603", "SHFE", S::LONG, P::TODAY, 1, 1, 9),
                  positionRow("cu2603", "SHFE", S::LONG, P::HISTORY, 1, 0, 2),
                  positionRow("i2605", "DCE", S::LONG, P::TODAY, 2, 1, 2),
                  positionRow("m2605", "DCE", S::SHORT, P::TODAY, 2, 0, 3)});

    const auto events = trades();
    ASSERT_EQ(events.size(), 5u);
    // The closes were sent as plain CLOSE, so these values come from the replay. With 2 lots of
    // i2605 at the start, T2 takes one of yesterday's, although T1 opened a lot a minute earlier.
    const char* offsets[] = {"OPEN", "CLOSEYESTERDAY", "OPEN", "CLOSEYESTERDAY",
                             "CLOSEYESTERDAY"};
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(events[i]->trade_id);
        EXPECT_EQ(events[i]->event_source, "query_response");
        EXPECT_EQ(events[i]->query_generation, 5u);
        EXPECT_EQ(events[i]->is_last, i + 1 == events.size());
        EXPECT_EQ(events[i]->inferred_offset, offsets[i]);
        EXPECT_TRUE(events[i]->close_split_available);
        EXPECT_EQ(events[i]->close_today_volume, 0);
    }
}

// Position staging is opened before the trade answer and ended without a single row, so the held
// trades must still go out, worked out without any broker figure.
TEST_F(QueryTradesTest, ALoginsAnswerGoesOutWhenItsPositionAnswerNeverComes) {
    peer.setPositionBookReady(false, false);
    peer.beginLoginTradeHold();
    bool started = false;
    ASSERT_EQ(peer.beginPositionStagingForQuery(false, &started), 0);
    answer(5, loginDay());
    EXPECT_TRUE(trades().empty());

    // Ended as a refused query ends: the split the day's own trades give.
    peer.endPositionStagingForQuery();
    const auto events = trades();
    ASSERT_EQ(events.size(), 5u);
    // T1 opened 1 and T2 closed 1, which implies a start of 0, so T2 can only have closed today's
    // lot. With the broker's figure of 2 the same trade is CLOSEYESTERDAY in the test above.
    EXPECT_EQ(events[1]->trade_id, "T2");
    EXPECT_EQ(events[1]->inferred_offset, "CLOSETODAY");
    EXPECT_TRUE(events[4]->is_last);
    // Nothing was opened on m2605 that day, so the lot T5 closed must have been there at the
    // start.
    EXPECT_EQ(events[4]->inferred_offset, "CLOSEYESTERDAY");
}

// The broker's yesterday figure decides a key's start of day, whatever the live book or the
// details hold; without it the day's trades and the book work it out as before.
TEST_F(QueryTradesTest, TheQueryBookStartsFromTheBrokersFigureWhenItIsKnown) {
    struct Case {
        const char* name;
        int live;    // long yesterday the live book holds
        int detail;  // its detail book's start (-1: no details)
        int broker;  // the broker's figure (-1: not known)
        // Expected long yesterday volume before the day's trades, not after them.
        int start;
    };
    // Order of precedence: the broker's figure, then the details, then the live book. In the last
    // case the live book would give 0 + 1 closed - 1 opened = 0, yet the details' 4 wins.
    const Case cases[] = {
        {"broker figure over an empty book", 0, -1, 2, 2},
        {"broker figure over the details", 1, 1, 3, 3},
        {"broker figure with the live book", 1, -1, 2, 2},
        {"no figure: closed less opened on the book", 0, -1, -1, 0},
        {"no figure: the details", 0, 4, -1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block ends the lock before the peer is called again. std::mutex is not
            // recursive, so a call that took it on this thread would be undefined.
            auto& b = peer.positionBook();
            std::lock_guard<std::mutex> lock(b.positionBookMutex);
            // The cases share one service, so leftovers would decide the next one: the broker
            // figure of 2 from the third case would still be there for the fourth, which expects
            // none.
            b.localPositionBook.clear();
            b.detailPositionBook.clear();
            b.startOfDay.clear();
            Detail live;
            live.long_yesterday = c.live;
            if (c.live > 0) live.long_yesterday_lots = lots({c.live});
            b.localPositionBook[dceKey] = live;
            // A value of -1 leaves the key out altogether, which is not the same as an entry
            // holding 0. The broker figure below follows the same rule.
            if (c.detail >= 0) {
                Detail d;
                d.long_yesterday = c.detail;
                d.long_yesterday_lots = lots({c.detail});
                b.detailPositionBook[dceKey] = d;
            }
            if (c.broker >= 0) b.startOfDay[dceKey].long_volume = c.broker;
        }
        const auto book = peer.buildQueryPositionBook(
            {trade("m2609", "DCE", "T1", pt::Direction::BUY, pt::Offset::OPEN, 1, "09:00:00"),
             trade("m2609", "DCE", "T2", pt::Direction::SELL, pt::Offset::CLOSE, 1, "10:00:00")});
        const Detail& e = book.at(dceKey);
        EXPECT_EQ(e.long_yesterday, c.start);
        // The lots must add up to the total as well, because a start volume taken from the broker
        // can be larger than the lots the live book holds.
        int total = 0;
        for (const auto& lot : e.long_yesterday_lots) total += lot.volume;
        EXPECT_EQ(total, c.start);
    }
}

// The details start at 5 and the live book already shows 5 - 3 = 2. Replaying the close of 3 on
// the live book would count it twice and find too few of yesterday's lots, so it would spill into
// today's.
TEST_F(QueryTradesTest, DceCloseReplaysOnTheDetailBookWhateverTodayLotsTheLiveBookHolds) {
    {
        auto& b = peer.positionBook();
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        Detail detail;
        detail.long_yesterday = 5;
        detail.long_yesterday_lots = lots({5});
        b.detailPositionBook[dceKey] = detail;
        Detail live;  // the close already applied live, and today lots of later opens
        live.long_yesterday = 2;
        live.long_yesterday_lots = lots({2});
        live.long_today = 4;
        live.long_today_lots = lots({4});
        b.localPositionBook[dceKey] = live;
    }
    answer(7, {trade("m2609", "DCE", "T1", pt::Direction::SELL, pt::Offset::CLOSE, 3, "10:00:00")});
    const auto events = trades();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->close_yesterday_volume, 3);
    EXPECT_EQ(events[0]->close_today_volume, 0);
    EXPECT_TRUE(events[0]->close_split_available);
    EXPECT_EQ(events[0]->inferred_offset, "CLOSEYESTERDAY");
    EXPECT_EQ(events[0]->event_source, "query_response");
    // The replay works on its own book: the live book is as it was.
    auto& b = peer.positionBook();
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    EXPECT_EQ(b.localPositionBook[dceKey].long_yesterday, 2);
    EXPECT_EQ(b.localPositionBook[dceKey].long_today, 4);
}

// Works back from the live book: 4 held now, plus 3 closed, less 2 opened, gives 5 at the start of
// the day. The live book has lots for just 2 of yesterday's volume, so a filler lot of 3 makes up
// the rest.
TEST_F(QueryTradesTest, KeyWithoutDetailRowsStartsFromLiveLotsAndAFiller) {
    {
        auto& b = peer.positionBook();
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        Detail live;
        live.long_yesterday = 2;
        live.long_yesterday_lots = lots({1, 1});
        live.long_today = 2;
        live.long_today_lots = lots({2});
        live.long_today_open_pool = 2;
        b.localPositionBook[dceKey] = live;
    }
    const auto book = peer.buildQueryPositionBook(
        {trade("m2609", "DCE", "T1", pt::Direction::BUY, pt::Offset::OPEN, 2, "09:00:00"),
         trade("m2609", "DCE", "T2", pt::Direction::SELL, pt::Offset::CLOSE, 3, "10:00:00")});
    ASSERT_EQ(book.count(dceKey), 1u);
    const Detail& e = book.at(dceKey);
    EXPECT_EQ(e.long_yesterday, 5);
    // The returned book is the state before the first trade, so today's volume, lots and open pool
    // are empty although the live book holds 2 of each.
    EXPECT_EQ(e.long_today, 0);
    EXPECT_TRUE(e.long_today_lots.empty());
    EXPECT_EQ(e.long_today_open_pool, 0);
    ASSERT_EQ(e.long_yesterday_lots.size(), 3u);
    EXPECT_EQ(e.long_yesterday_lots[0].volume, 1);
    EXPECT_TRUE(e.long_yesterday_lots[0].open_price_exact);
    EXPECT_EQ(e.long_yesterday_lots[1].volume, 1);
    EXPECT_EQ(e.long_yesterday_lots[2].volume, 3);
    // The filler's open price is unknown, so it is marked inexact and left at 0; its settlement
    // price is still marked valid. The two live lots ahead of it keep their own prices.
    EXPECT_FALSE(e.long_yesterday_lots[2].open_price_exact);
    EXPECT_EQ(e.long_yesterday_lots[2].open_price, 0.0);
    EXPECT_TRUE(e.long_yesterday_lots[2].last_settlement_price_valid);
}

// The rows arrive as T3, T2, T1 and leave as T2, T1, T3, because the 21:05 trade belongs to the
// night session that precedes the day's trades.
TEST_F(QueryTradesTest, AnswerGoesOutInExchangeOrderAndBecomesThePendingQueryTrades) {
    answer(9, {trade("m2609", "DCE", "T3", pt::Direction::BUY, pt::Offset::OPEN, 1, "10:00:00"),
               trade("m2609", "DCE", "T2", pt::Direction::BUY, pt::Offset::OPEN, 1, "21:05:00"),
               trade("m2609", "DCE", "T1", pt::Direction::BUY, pt::Offset::OPEN, 1, "09:30:00")});
    const auto events = trades();
    ASSERT_EQ(events.size(), 3u);
    const char* order[] = {"T2", "T1", "T3"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]->trade_id, order[i]);
        // The flag is set anew after sorting: T1 carried it on arrival, but T3 goes out last and
        // must have it, or a reader would stop one trade early.
        EXPECT_EQ(events[i]->is_last, i == 2);
        EXPECT_TRUE(events[i]->is_query_response);
        EXPECT_EQ(events[i]->event_source, "query_response");
        EXPECT_EQ(events[i]->query_generation, 9u);
        EXPECT_EQ(events[i]->inferred_offset, "OPEN");
    }
    // A pair of the query's id and its sorted trades, kept after the events have gone out.
    auto pending = peer.pendingQueryTrades();
    EXPECT_EQ(pending.first, 9u);
    ASSERT_EQ(pending.second.size(), 3u);
    EXPECT_EQ(pending.second[0].trade_id, "T2");

    // An empty answer: one event, the pending trades stay.
    answer(10, {});
    const auto empty = trades();
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty[0]->is_last);
    EXPECT_EQ(empty[0]->volume, 0);
    EXPECT_EQ(empty[0]->instrument_id, "");
    // The event carries the new id 10, while the pending trades below keep id 9 and their three
    // rows.
    EXPECT_EQ(empty[0]->query_generation, 10u);
    EXPECT_TRUE(empty[0]->close_split_available);
    EXPECT_EQ(empty[0]->event_source, "query_response");
    pending = peer.pendingQueryTrades();
    EXPECT_EQ(pending.first, 9u);
    EXPECT_EQ(pending.second.size(), 3u);

    // A later answer replaces them.
    answer(11, {trade("m2609", "DCE", "T4", pt::Direction::BUY, pt::Offset::OPEN, 1, "11:00:00")});
    // Empties the queue; the events of this answer are not what is checked here.
    trades();
    pending = peer.pendingQueryTrades();
    EXPECT_EQ(pending.first, 11u);
    ASSERT_EQ(pending.second.size(), 1u);
    EXPECT_EQ(pending.second[0].trade_id, "T4");
}

TEST_F(QueryTradesTest, StaleRequestIdEmitsNothing) {
    peer.beginBufferedQueryTrades(12);
    auto row = trade("m2609", "DCE", "T1", pt::Direction::BUY, pt::Offset::OPEN, 1, "09:00:00");
    row.from_query = true;
    row.request_id = 12;
    peer.handleTradeRtn(row);
    // Asks for query 11 while 12 is being collected. The mismatch must neither publish nor discard
    // anything: the one row stays buffered under 12, and the pending id is still 0 because no
    // answer has been completed.
    peer.processBufferedQueryTrades(11);
    EXPECT_TRUE(trades().empty());
    EXPECT_EQ(peer.bufferedQueryTrades(), std::make_pair(std::uint64_t{12}, std::size_t{1}));
    EXPECT_EQ(peer.pendingQueryTrades().first, 0u);
}

TEST_F(QueryTradesTest, LiveCzceCloseMissingFromTheAnswerGetsOnePoolCorrection) {
    const std::string key = "CZCE|SR609|SPECULATION";
    {
        auto& b = peer.positionBook();
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        // Yesterday's volume is seeded without any open pool, which is what makes the live close
        // of 1 count as 0 of today's for commission.
        Detail live;
        live.long_yesterday = 3;
        live.long_yesterday_lots = lots({3});
        b.localPositionBook[key] = live;
    }
    // Opened before the gateway saw it: the live pool is 0, so the close charges yesterday's
    // rate.
    const auto open = trade("SR609", "CZCE", "T1", pt::Direction::BUY, pt::Offset::OPEN, 2,
                            "09:00:00");
    const auto close = trade("SR609", "CZCE", "T2", pt::Direction::SELL, pt::Offset::CLOSE, 1,
                             "09:10:00");
    const auto liveSplit = peer.inferCloseSplitAndApplyPosition(close);
    EXPECT_EQ(liveSplit.commission_close_today_volume, 0);
    // Registers the close with its live split, so that a later answer has an entry to correct.
    peer.trackPendingCommissionBackfill(close, liveSplit);

    // The answer has the open of 2 but not the close. The rebuilt pool is therefore 2, and
    // replaying the known close on it takes 1 of today's, leaving 1.
    answer(20, {open});
    const auto events = trades();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->trade_id, "T1");
    // The correction is an extra event after the answer. The last flag stays on the answer's own
    // row, and the correction carries generation 0 so it is not counted among that query's rows.
    EXPECT_TRUE(events[0]->is_last);
    EXPECT_EQ(events[1]->trade_id, "T2");
    EXPECT_EQ(events[1]->event_source, "commission_pool_correction");
    EXPECT_FALSE(events[1]->is_last);
    EXPECT_EQ(events[1]->query_generation, 0u);
    EXPECT_EQ(events[1]->comm_close_today, 1);
    EXPECT_EQ(events[1]->comm_close_yesterday, 0);
    EXPECT_TRUE(events[1]->comm_split_available);
    {
        auto& c = peer.commission();
        std::lock_guard<std::mutex> lock(c.commissionBackfillMutex);
        // The corrected split has to reach the parked entry, the live pool and the applied splits
        // as well as the event; otherwise later work on this close would still use the old figure
        // of 0.
        const auto& parked = c.pendingCommissionBackfills["SR609"];
        ASSERT_EQ(parked.count(peer.makeTradeDedupKey(close)), 1u);
        EXPECT_EQ(parked.at(peer.makeTradeDedupKey(close)).split.commission_close_today_volume, 1);
    }
    {
        auto& b = peer.positionBook();
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        EXPECT_EQ(b.localPositionBook[key].long_today_open_pool, 1);
        EXPECT_EQ(b.appliedCloseSplits[peer.makeTradeDedupKey(close)].commission_close_today_volume,
                  1);
    }

    // Once the answer holds the close too, it is not replayed and nothing is corrected.
    answer(21, {open, close});
    const auto again = trades();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1]->trade_id, "T2");
    EXPECT_EQ(again[1]->event_source, "query_response");
    // Now the answer's own replay yields the 1, from a pool of 2 opened by T1, so T2 appears once,
    // as a query row, with no correction behind it.
    EXPECT_EQ(again[1]->comm_close_today, 1);
}

}  // namespace
