// A day change under a live session: what the book held as today's is yesterday's on the new
// day. A detail answer of the new day that comes before the switch's position answer lists
// those lots as yesterday's, and must not find them a second time in the live book.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "order_entry_sim.h"
#include "position_book_sim.h"
#include "positions/position_book_state.h"
#include "wait_for.h"

namespace {

namespace pt = ports::trading;
using oetest::OrderEntrySim;

constexpr const char* kNextDay = "20261215";
const std::string kRb = "SHFE|rb2610|SPECULATION";

GatewayService::PositionDetail rbOf(OrderEntrySim& s) {
    auto& b = s.peer().positionBook();
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    const auto it = b.localPositionBook.find(kRb);
    return it == b.localPositionBook.end() ? GatewayService::PositionDetail{} : it->second;
}

TEST(PositionBookDayChange, TodaysLotsAreYesterdaysOnTheNewDayAndADetailAnswerCountsThemOnce) {
    OrderEntrySim s;
    ASSERT_TRUE(s.ready());
    s.peer().stopTimerThread();
    const auto before = rbOf(s);
    ASSERT_EQ(before.long_yesterday, 5);
    ASSERT_EQ(before.long_today, 3);

    // The switch's position answer waits at the front: the detail answer comes first.
    s.site.sim->holdNextAnswers("ReqQryInvestorPosition");
    std::string error;
    ASSERT_TRUE(s.site.sim->advanceTradingDayLive(kNextDay, &error)) << error;
    ASSERT_TRUE(testutil::waitFor([&] { return s.service().getTradingDay() == kNextDay; }));
    s.peer().checkAndUpdateTradingDay();

    const auto moved = rbOf(s);
    EXPECT_EQ(moved.long_today, 0);
    EXPECT_EQ(moved.long_yesterday, 8);
    EXPECT_EQ(moved.long_yesterday_lots.size(), before.long_yesterday_lots.size() +
                                                    before.long_today_lots.size());

    // The broker's details of the new day: yesterday's lot and the old day's opens, both from
    // before the day.
    constexpr std::uint64_t kDetails = 9100;
    const std::vector<pt::PositionDetailUpdate> rows = {
        pbtest::detailRow("20261211", "Y1", 5, 0, kDetails, false, kNextDay),
        pbtest::detailRow(pbtest::kTradingDay, "T1", 3, 0, kDetails, true, kNextDay)};
    s.service().resetPositionBookForDetailRefresh(kDetails, 0);
    for (const auto& row : rows)
        ASSERT_TRUE(s.service().applyPositionDetailToBook(row, row.is_last, row.request_id));

    const auto after = rbOf(s);
    EXPECT_EQ(after.long_today, 0);
    EXPECT_EQ(after.long_yesterday, 8);

    // The minute check repeats the notice: nothing moves twice.
    s.peer().checkAndUpdateTradingDay();
    EXPECT_EQ(rbOf(s).long_yesterday, 8);
}

}  // namespace
