// The trading-day switch's own order answer decides which of the old day's working orders end
// with the day: one the answer still lists keeps working and keeps its close reservation; one
// it does not list ends "交易日已切换，委托失效" and gives its reservation back. The answer's row
// is delivered in process, as the broker would send it, while the front has moved to the next
// day under the live session.

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "order_entry_sim.h"
#include "orders/close_reservation_ledger.h"
#include "wait_for.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using close_freeze::ReservationState;
using oetest::OrderEntrySim;

constexpr const char* kNextDay = "20261215";

TEST(TradingDayListedOrder, AnOldDayOrderTheAnswerListsKeepsWorkingAndItsReservation) {
    OrderEntrySim s;
    ASSERT_TRUE(s.ready());
    // The test starts the switch itself: the timer's own check would query the front.
    s.peer().stopTimerThread();

    const std::string listed = oetest::clientOrderId(1);
    const std::string unlisted = oetest::clientOrderId(2);
    std::string listedRef;
    std::string unlistedRef;
    for (const auto& [cid, ref] : {std::pair{listed, &listedRef}, std::pair{unlisted, &unlistedRef}}) {
        gt::OrderSubmissionResult r;
        ASSERT_EQ(s.service().sendOrder(OrderEntrySim::closeLong(cid, 1), nullptr, nullptr, &r), 0);
        ASSERT_TRUE(s.watcher.waitForStatus(r.order_ref, s.sessionId(), "SUBMITTED"));
        ASSERT_TRUE(s.settled(cid));
        *ref = r.order_ref;
    }
    const auto returns = s.watcher.returnsOf(listedRef, s.sessionId());
    ASSERT_FALSE(returns.empty());
    const std::string oldDay = returns.back().trading_day;
    ASSERT_FALSE(oldDay.empty());
    ASSERT_NE(oldDay, kNextDay);

    std::string error;
    ASSERT_TRUE(s.site.sim->advanceTradingDayLive(kNextDay, &error)) << error;
    ASSERT_TRUE(testutil::waitFor([&] { return s.service().getTradingDay() == kNextDay; }));

    // The switch's order answer: one row, the listed order as the broker still holds it.
    testutil::LogCapture log;
    s.peer().armTradingDaySwitch();
    constexpr std::uint64_t kAnswer = 9001;
    s.peer().orderActivityBook().beginQuery(kAnswer);
    pt::OrderUpdate row = returns.back();
    row.from_query = true;
    row.request_id = kAnswer;
    row.is_last = true;
    s.peer().handleOrderRtn(row);

    const std::string ended = "ended with the day: order_ref=";
    EXPECT_EQ(log.count(LogLevel::INFO, ended + listedRef + ","), 0u) << log.all();
    EXPECT_EQ(log.count(LogLevel::INFO, ended + unlistedRef + ","), 1u) << log.all();
    EXPECT_EQ(s.peer().workingOrderCount(), 1u);

    const auto kept = s.peer().closeReservations().findByClientOrderId(listed);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->state, ReservationState::ACTIVE) << close_freeze::toString(kept->state);
    EXPECT_EQ(kept->remaining_volume, 1);
    const auto released = s.peer().closeReservations().findByClientOrderId(unlisted);
    ASSERT_TRUE(released);
    EXPECT_NE(released->state, ReservationState::ACTIVE) << close_freeze::toString(released->state);
}

}  // namespace
