// Close splits on the position book: yesterday-first outside SHFE/INE, the exchange's own
// offset on SHFE/INE, the today-open commission pool on CZCE/GFEX/CFFEX, close profit of the
// consumed lots, one application per trade key, and the snapshot row split.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "gateway/ctp_date.h"
#include "gateway_test_peer.h"
#include "log_capture.h"
#include "trade_makers.h"

namespace {

namespace pt = ports::trading;
using Book = std::map<std::string, GatewayService::PositionDetail>;
using Lot = GatewayService::PositionDetail::Lot;

// The instrument is fixed to x2610 because longBook and entryOf build their keys from it. The
// default id suits tests that call inferCloseSplitWithBook directly; where keys are remembered,
// the same id means the same trade.
pt::TradeUpdate trade(const std::string& exchange, pt::Direction dir, pt::Offset offset,
                      int volume, double price = 3600.0, const std::string& id = "T9") {
    return commtest::makeTrade("x2610", exchange, id, dir, offset, volume, price);
}

// The two flags decide which profits can be computed. By-trade profit needs an exact open price;
// by-date profit needs the settlement price for a yesterday lot and the open price for a today
// lot.
Lot lot(int volume, double openPrice, bool exact, double settlement, bool settlementValid) {
    Lot l;
    l.volume = volume;
    l.open_price = openPrice;
    l.open_price_exact = exact;
    l.last_settlement_price = settlement;
    l.last_settlement_price_valid = settlementValid;
    return l;
}

// Long 3 yesterday (opened 3300, settled 3400) and 4 today (opened 3500).
Book longBook(const std::string& exchange) {
    Book book;
    auto& e = book[GatewayService::makePositionBookKey(exchange, "x2610",
                                                       pt::HedgeFlag::SPECULATION)];
    e.long_yesterday = 3;
    e.long_yesterday_lots.push_back(lot(3, 3300, true, 3400, true));
    e.long_today = 4;
    e.long_today_lots.push_back(lot(4, 3500, true, 0, false));
    return book;
}

// Takes a non-const book because operator[] inserts a missing key. An entry that was never created
// therefore reads as zeros instead of failing.
const GatewayService::PositionDetail& entryOf(Book& book, const std::string& exchange) {
    return book[GatewayService::makePositionBookKey(exchange, "x2610", pt::HedgeFlag::SPECULATION)];
}

class CloseSplitTest : public ::testing::Test {
  protected:
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer{service};
};

TEST_F(CloseSplitTest, ClosesOfFiveOnThreeYesterdayAndFourToday) {
    struct Case {
        const char* name;
        std::string exchange;
        pt::Offset offset;
        int today, yesterday;
        bool available;
        const char* inferred;
        int todayLeft, yesterdayLeft;
    };
    // Five lots are closed against 3 yesterday and 4 today. Yesterday first gives 3 + 2 and leaves
    // 2 today. On SHFE only the side named by the offset is used: a plain close finds 3 and leaves
    // 2 unplaced, CloseToday finds 4 and leaves 1 unplaced. Such a shortfall makes the split
    // unavailable, yet the lots that were found are still consumed.
    const Case cases[] = {
        {"DCE plain close, yesterday first", "DCE", pt::Offset::CLOSE, 2, 3, true, "MIXED", 2, 0},
        {"DCE CloseToday is split yesterday first", "DCE", pt::Offset::CLOSE_TODAY, 2, 3, true,
         "MIXED", 2, 0},
        {"SHFE plain close takes yesterday only", "SHFE", pt::Offset::CLOSE, 0, 3, false,
         "CLOSEYESTERDAY", 4, 0},
        {"SHFE CloseToday takes today only", "SHFE", pt::Offset::CLOSE_TODAY, 4, 0, false,
         "CLOSETODAY", 0, 3},
        {"empty exchange, yesterday first", "", pt::Offset::CLOSE, 2, 3, true, "MIXED", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call consumes lots from the book it is given, so each case needs a full one.
        Book book = longBook(c.exchange);
        // The last argument says whether the book is initialised; with false a close is left
        // unsplit, as NothingToPlaceOrNoBook shows.
        const auto split = peer.inferCloseSplitWithBook(
            trade(c.exchange, pt::Direction::SELL, c.offset, 5), book, true);
        EXPECT_EQ(split.close_today_volume, c.today);
        EXPECT_EQ(split.close_yesterday_volume, c.yesterday);
        EXPECT_EQ(split.close_split_available, c.available);
        EXPECT_EQ(split.inferred_offset, c.inferred);
        // None of these exchanges uses the today-open pool, so there is no separate commission
        // split.
        EXPECT_FALSE(split.commission_split_available);
        EXPECT_EQ(entryOf(book, c.exchange).long_today, c.todayLeft);
        EXPECT_EQ(entryOf(book, c.exchange).long_yesterday, c.yesterdayLeft);
    }
}

TEST_F(CloseSplitTest, ShfeShortfallIsLoggedWithTheUnplacedVolume) {
    // Created before the call so that the warning falls within the capture.
    testutil::LogCapture log;
    Book book = longBook("SHFE");
    peer.inferCloseSplitWithBook(trade("SHFE", pt::Direction::SELL, pt::Offset::CLOSE, 5), book,
                                 true);
    EXPECT_EQ(log.count(LogLevel::WARN, "insufficient local position for close split"), 1u);
    // 5 asked for minus the 3 yesterday lots held.
    EXPECT_TRUE(log.contains("unknown_volume=2"));
    EXPECT_TRUE(log.contains("treating as CloseYesterday"));
}

TEST_F(CloseSplitTest, CzceChargesTodaysOpensAtTheCloseTodayRate) {
    Book book;
    // The reference is read again after later calls on the same book. That is valid because
    // inserting into a std::map never moves existing entries.
    auto& e = book[GatewayService::makePositionBookKey("CZCE", "x2610", pt::HedgeFlag::SPECULATION)];
    e.long_yesterday = 5;
    e.long_yesterday_lots.push_back(lot(5, 0, false, 5000, true));
    const auto open =
        peer.inferCloseSplitWithBook(trade("CZCE", pt::Direction::BUY, pt::Offset::OPEN, 2), book, true);
    EXPECT_EQ(open.inferred_offset, "OPEN");
    // The open adds to the pool as well as to long_today, which is what lets the following close
    // be charged differently from how it is placed.
    EXPECT_EQ(e.long_today_open_pool, 2);

    // The same 3 lots are split twice. By position they all come from the 5 yesterday lots,
    // leaving 2. For commission they use up the pool of 2 first, and only the last 1 pays
    // yesterday's rate. The 2 lots opened today stay in the position although their pool is now
    // empty.
    const auto close = peer.inferCloseSplitWithBook(
        trade("CZCE", pt::Direction::SELL, pt::Offset::CLOSE, 3), book, true);
    EXPECT_EQ(close.close_yesterday_volume, 3);
    EXPECT_EQ(close.close_today_volume, 0);
    EXPECT_TRUE(close.commission_split_available);
    EXPECT_EQ(close.commission_close_today_volume, 2);
    EXPECT_EQ(close.commission_close_yesterday_volume, 1);
    EXPECT_EQ(e.long_today_open_pool, 0);
    EXPECT_EQ(e.long_today, 2);
    EXPECT_EQ(e.long_yesterday, 2);
}

TEST_F(CloseSplitTest, CloseProfitByDateAndByTrade) {
    Book book = longBook("DCE");
    const auto split = peer.inferCloseSplitWithBook(
        trade("DCE", pt::Direction::SELL, pt::Offset::CLOSE, 5, 3600), book, true);
    // By date: (3600-3400)*3 + (3600-3500)*2; by trade: (3600-3300)*3 + (3600-3500)*2.
    EXPECT_TRUE(split.close_profit_available);
    // 600 from yesterday's lots plus 200 from today's. The by-trade figure has 900 for yesterday's
    // lots and the same 200, since a today lot is measured from its open price in both.
    EXPECT_DOUBLE_EQ(split.close_profit, 800.0);
    EXPECT_TRUE(split.close_profit_by_trade_available);
    EXPECT_DOUBLE_EQ(split.close_profit_by_trade, 1100.0);

    // A BUY closes the short side and earns reference minus price.
    Book shortBook;
    auto& e = shortBook[GatewayService::makePositionBookKey("DCE", "x2610", pt::HedgeFlag::SPECULATION)];
    e.short_today = 2;
    e.short_today_lots.push_back(lot(2, 3700, true, 0, false));
    const auto cover = peer.inferCloseSplitWithBook(
        trade("DCE", pt::Direction::BUY, pt::Offset::CLOSE, 2, 3600), shortBook, true);
    // (3700 - 3600) * 2; with the sign of a long close it would be -200.
    EXPECT_DOUBLE_EQ(cover.close_profit, 200.0);
    EXPECT_EQ(cover.inferred_offset, "CLOSETODAY");
}

TEST_F(CloseSplitTest, OpenWithoutAUsablePriceLeavesTheByTradeProfitUnavailable) {
    // Neither zero nor NaN can serve as an open price. The lot is still added, so its volume can
    // be closed, but it is marked as not exact.
    for (double price : {0.0, std::numeric_limits<double>::quiet_NaN()}) {
        Book book;
        peer.inferCloseSplitWithBook(trade("DCE", pt::Direction::BUY, pt::Offset::OPEN, 1, price),
                                     book, true);
        const auto& lots = entryOf(book, "DCE").long_today_lots;
        ASSERT_EQ(lots.size(), 1u);
        EXPECT_FALSE(lots.front().open_price_exact);
        const auto close = peer.inferCloseSplitWithBook(
            trade("DCE", pt::Direction::SELL, pt::Offset::CLOSE, 1), book, true);
        EXPECT_TRUE(close.close_split_available);
        EXPECT_FALSE(close.close_profit_by_trade_available);
        // A lot opened today has no settlement price to fall back on, so the by-date profit is
        // missing as well.
        EXPECT_FALSE(close.close_profit_available);
    }
}

TEST_F(CloseSplitTest, NothingToPlaceOrNoBook) {
    Book book = longBook("DCE");
    // With a volume of 0 nothing is left unplaced, so the split counts as available, but no side
    // was used and the offset stays UNKNOWN.
    const auto none = peer.inferCloseSplitWithBook(
        trade("DCE", pt::Direction::SELL, pt::Offset::CLOSE, 0), book, true);
    EXPECT_TRUE(none.close_split_available);
    EXPECT_EQ(none.inferred_offset, "UNKNOWN");
    EXPECT_EQ(entryOf(book, "DCE").long_yesterday, 3);

    Book empty;
    const auto early = peer.inferCloseSplitWithBook(
        trade("DCE", pt::Direction::SELL, pt::Offset::CLOSE, 2), empty, false);
    EXPECT_FALSE(early.close_split_available);
    EXPECT_EQ(early.inferred_offset, "UNKNOWN");
    // A close on an uninitialised book must not create an entry, not even one holding zeros.
    EXPECT_TRUE(empty.empty());

    // Without a known offset the trade cannot be taken as an open or a close, so even an
    // initialised book is left alone.
    const auto unknown = peer.inferCloseSplitWithBook(
        trade("DCE", pt::Direction::SELL, pt::Offset::UNKNOWN, 2), book, true);
    EXPECT_FALSE(unknown.close_split_available);
    EXPECT_EQ(entryOf(book, "DCE").long_yesterday, 3);
}

TEST_F(CloseSplitTest, LiveTradesApplyOncePerKey) {
    {
        std::lock_guard<std::mutex> lock(peer.positionBook().positionBookMutex);
        peer.positionBook().localPositionBook = longBook("DCE");
        peer.positionBook().positionBookInitialized = true;
    }
    const auto close = trade("DCE", pt::Direction::SELL, pt::Offset::CLOSE, 5);
    const auto first = peer.inferCloseSplitAndApplyPosition(close);
    // The second report gets the stored split back. Applied again, it would find only 2 today
    // lots, report a different split and empty the position.
    const auto again = peer.inferCloseSplitAndApplyPosition(close);
    EXPECT_EQ(again.close_today_volume, first.close_today_volume);
    EXPECT_EQ(again.close_yesterday_volume, first.close_yesterday_volume);
    // Taken only after the last call into the service, since that call works on the same book and
    // the mutex is not recursive.
    std::lock_guard<std::mutex> lock(peer.positionBook().positionBookMutex);
    EXPECT_EQ(entryOf(peer.positionBook().localPositionBook, "DCE").long_today, 2);
    EXPECT_EQ(peer.positionBook().appliedTrades.size(), 1u);
}

TEST_F(CloseSplitTest, ACloseBeforeTheBookIsInitialisedIsNotRemembered) {
    const auto close = trade("DCE", pt::Direction::SELL, pt::Offset::CLOSE, 2);
    EXPECT_EQ(peer.inferCloseSplitAndApplyPosition(close).inferred_offset, "UNKNOWN");
    {
        std::lock_guard<std::mutex> lock(peer.positionBook().positionBookMutex);
        // If the UNKNOWN split were remembered here, the next report of the same trade would get
        // it back and its volume would never leave the book.
        EXPECT_TRUE(peer.positionBook().appliedCloseSplits.empty());
        peer.positionBook().localPositionBook = longBook("DCE");
        peer.positionBook().positionBookInitialized = true;
    }
    EXPECT_EQ(peer.inferCloseSplitAndApplyPosition(close).close_yesterday_volume, 2);
}

// A close that takes yesterday's lots other working closes froze leaves their freeze on
// today's, earliest close first, as the broker moves it.
TEST_F(CloseSplitTest, ACloseTakingFrozenYesterdayLotsMovesOtherClosesFreezeToToday) {
    using Rule = gateway_detail::CloseOrderFreezes::Rule;
    const std::string key =
        GatewayService::makePositionBookKey("DCE", "x2610", pt::HedgeFlag::SPECULATION);
    {
        std::lock_guard<std::mutex> lock(peer.positionBook().positionBookMutex);
        peer.positionBook().localPositionBook = longBook("DCE");  // yesterday 3, today 4
        peer.positionBook().positionBookInitialized = true;
        // The freeze bookkeeping belongs to the position book, so it is filled under the same
        // lock, and under the same key as the lots it refers to.
        auto& freezes = peer.positionBook().closeOrderFreezes;
        freezes.noteWorking("o1", key, Rule::YESTERDAY_FIRST, 2, 0, 3, true);  // yesterday 2
        freezes.noteWorking("o2", key, Rule::YESTERDAY_FIRST, 1, 0, 1, true);  // yesterday 1
    }
    // A third close fills 2 from yesterday's 3: one yesterday lot is left for 3 frozen.
    const auto split =
        peer.inferCloseSplitAndApplyPosition(trade("DCE", pt::Direction::SELL, pt::Offset::CLOSE, 2));
    EXPECT_EQ(split.close_yesterday_volume, 2);
    std::lock_guard<std::mutex> lock(peer.positionBook().positionBookMutex);
    const auto frozen = peer.positionBook().closeOrderFreezes.frozen(key);
    // Before the fill, 3 lots were frozen on 3 yesterday lots. With 1 yesterday lot left only 1
    // can stay there, so 2 move to today and the total remains 3. Just the totals per key are
    // checked, not which order holds them.
    EXPECT_EQ(frozen.yesterday, 1);
    EXPECT_EQ(frozen.today, 2);
}

TEST_F(CloseSplitTest, SnapshotRowSplit) {
    struct Case {
        pt::PositionDirection dir;
        int position, today;
        int longToday, longYesterday, shortToday, shortYesterday;
    };
    // Yesterday is the position minus the today part: 7 - 2 = 5 and 5 - 2 = 3. Capping today at
    // the position, 9 down to 7, keeps yesterday from becoming negative. A NET row names no side
    // and fills neither.
    const Case cases[] = {
        {pt::PositionDirection::LONG, 7, 9, 7, 0, 0, 0},  // today capped by the position
        {pt::PositionDirection::LONG, 7, 2, 2, 5, 0, 0},
        {pt::PositionDirection::SHORT, 5, 2, 0, 0, 2, 3},
        {pt::PositionDirection::NET, 5, 2, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        pt::PositionUpdate row;
        row.posi_direction = c.dir;
        row.position = c.position;
        row.today_position = c.today;
        row.yd_position = 100;  // never read
        const auto e = peer.derivePositionSplitFromSnapshot(row);
        EXPECT_EQ(e.long_today, c.longToday);
        EXPECT_EQ(e.long_yesterday, c.longYesterday);
        EXPECT_EQ(e.short_today, c.shortToday);
        EXPECT_EQ(e.short_yesterday, c.shortYesterday);
    }
}

TEST_F(CloseSplitTest, DedupKeyAndDates) {
    // The spaces around the id must survive: the key uses the trade id exactly as received.
    auto t = trade("DCE", pt::Direction::BUY, pt::Offset::OPEN, 1, 1, " T1 ");
    EXPECT_EQ(peer.makeTradeDedupKey(t), "20261214|DCE|x2610| T1 ");
    // An empty day keeps its separator, so the remaining parts stay in their places.
    t.trading_day.clear();  // no trader: the gateway's day is empty too
    EXPECT_EQ(peer.makeTradeDedupKey(t), "|DCE|x2610| T1 ");

    // Eight digits pass with or without dashes. Another separator, a missing day or a letter gives
    // an empty string, never a partly converted date.
    const std::pair<const char*, const char*> dates[] = {
        {"2026-12-14", "20261214"}, {"20261214", "20261214"}, {"2026/12/14", ""},
        {"202612", ""},             {"", ""},                 {"2026121a", ""}};
    for (const auto& d : dates) EXPECT_EQ(gateway::normalizeCtpDate(d.first), d.second) << d.first;
}

}  // namespace
