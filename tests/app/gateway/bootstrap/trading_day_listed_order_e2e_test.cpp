// The trading-day switch's own order answer decides which of the old day's working orders end
// with the day: one the answer still lists keeps working and keeps its close reservation; one
// it does not list ends "交易日已切换，委托失效" and gives its reservation back. The answer's row
// is delivered in process, as the broker would send it, while the front has moved to the next
// day under the live session.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Every order update the service publishes, read from the test's thread. The updates are shared
// with the handler: the service's dispatch thread may deliver one more while the recorder, made
// after the service, is gone before it.
class UpdateRecorder {
public:
    explicit UpdateRecorder(OrderEntrySim& s) : state_(std::make_shared<State>()) {
        s.service().setOrderUpdateHandler([state = state_](const gt::OrderUpdateEvent& e) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->updates.push_back(e);
        });
    }
    template <typename Pred>
    std::optional<gt::OrderUpdateEvent> first(Pred pred) const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const auto it = std::find_if(state_->updates.begin(), state_->updates.end(), pred);
        if (it == state_->updates.end()) return std::nullopt;
        return *it;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<gt::OrderUpdateEvent> updates;
    };
    std::shared_ptr<State> state_;
};

// Sends a buy open of `volume` lots that rests at the broker; its last return so far.
pt::OrderUpdate restingOpen(OrderEntrySim& s, const std::string& cid, int volume,
                            gt::OrderSubmissionResult& r) {
    EXPECT_EQ(s.service().sendOrder(
                  OrderEntrySim::order(cid, pt::Offset::OPEN, pt::Direction::BUY, 3300, volume),
                  nullptr, nullptr, &r),
              0);
    EXPECT_TRUE(s.watcher.waitForStatus(r.order_ref, s.sessionId(), "SUBMITTED"));
    EXPECT_TRUE(s.settled(cid));
    const auto returns = s.watcher.returnsOf(r.order_ref, s.sessionId());
    return returns.empty() ? pt::OrderUpdate{} : returns.back();
}

// A trading-day switch under way whose order answer lists nothing.
void switchAnswerListingNothing(OrderEntrySim& s, std::uint64_t requestId) {
    s.peer().armTradingDaySwitch();
    s.peer().orderActivityBook().beginQuery(requestId);
    pt::OrderUpdate none;
    none.from_query = true;
    none.request_id = requestId;
    none.is_last = true;
    s.peer().handleOrderRtn(none);
}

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

// A row of an answer taken before a part fill can land after the fill's return (the client is
// then sent the return again). The day's final word on the order still carries its fill.
TEST(TradingDayListedOrder, AnOldDayOrderEndsWithTheFillAnAnswerRowBehindItDidNotShow) {
    OrderEntrySim s;
    ASSERT_TRUE(s.ready());
    s.peer().stopTimerThread();
    UpdateRecorder recorded(s);
    const auto tradedShown = [&](const std::string& ref) {
        return recorded.first([&](const gt::OrderUpdateEvent& e) {
            return e.order_ref == ref && e.volume_traded == 1 && !e.is_query_response;
        }).has_value();
    };

    const std::string cid = oetest::clientOrderId(1);
    gt::OrderSubmissionResult r;
    pt::OrderUpdate behind = restingOpen(s, cid, 2, r);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(behind.volume_traded, 0);
    ASSERT_TRUE(s.site.sim->fillResting(behind.order_sys_id, 1));
    ASSERT_TRUE(testutil::waitFor([&] { return tradedShown(r.order_ref); }));

    constexpr std::uint64_t kEarlierAnswer = 9001;
    s.peer().orderActivityBook().beginQuery(kEarlierAnswer);
    behind.from_query = true;
    behind.request_id = kEarlierAnswer;
    behind.is_last = true;
    s.peer().handleOrderRtn(behind);

    std::string error;
    ASSERT_TRUE(s.site.sim->advanceTradingDayLive(kNextDay, &error)) << error;
    ASSERT_TRUE(testutil::waitFor([&] { return s.service().getTradingDay() == kNextDay; }));
    switchAnswerListingNothing(s, 9002);
    ASSERT_TRUE(s.site.drainEvents());

    const auto ended = recorded.first([&](const gt::OrderUpdateEvent& e) {
        return e.order_ref == r.order_ref && e.status_msg == "交易日已切换，委托失效";
    });
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->order_terminal);
    EXPECT_EQ(ended->volume_traded, 1);
    EXPECT_EQ(ended->volume_remaining, 1);
}

// What the gateway keeps of the orders it ended with their day lasts until a later day's orders
// end: a process that runs for weeks does not keep every day's.
TEST(TradingDayListedOrder, TheOrdersEndedWithADayAreForgottenWhenALaterDaysEnd) {
    OrderEntrySim s;
    ASSERT_TRUE(s.ready());
    s.peer().stopTimerThread();
    const auto moveDay = [&](const std::string& day) {
        std::string error;
        EXPECT_TRUE(s.site.sim->advanceTradingDayLive(day, &error)) << error;
        EXPECT_TRUE(testutil::waitFor([&] { return s.service().getTradingDay() == day; }));
    };

    gt::OrderSubmissionResult first;
    gt::OrderSubmissionResult second;
    restingOpen(s, oetest::clientOrderId(1), 1, first);
    const pt::OrderUpdate placed = restingOpen(s, oetest::clientOrderId(2), 1, second);
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_EQ(s.peer().endedWithDayCount(), 0u);

    moveDay(kNextDay);
    switchAnswerListingNothing(s, 9001);
    EXPECT_EQ(s.peer().endedWithDayCount(), 2u);

    // An order another terminal placed on the next day works on into it.
    pt::OrderUpdate later = placed;
    later.order_ref = "55";
    later.front_id = 9;
    later.session_id = 99;
    later.order_sys_id = "  9055";
    later.trading_day = kNextDay;
    later.insert_date = kNextDay;
    s.peer().handleOrderRtn(later);
    ASSERT_EQ(s.peer().workingOrderCount(), 1u);

    moveDay("20261216");
    switchAnswerListingNothing(s, 9002);
    EXPECT_EQ(s.peer().workingOrderCount(), 0u);
    EXPECT_EQ(s.peer().endedWithDayCount(), 1u) << "only the next day's order is kept";
}

// The broker's day can move while an order is on its way: the gateway sends it under the day it
// knew, and the broker takes it on the new one. Its returns name the new day; they are still
// this session's order, reported under the id it was sent with. (The return is delivered in
// process with the new day, as the broker would send it: the front's own day notice races the
// order over the wire.)
TEST(TradingDayListedOrder, AnOrderTheBrokerTookOnTheNextDayIsReportedUnderItsClientId) {
    OrderEntrySim s;
    ASSERT_TRUE(s.ready());
    s.peer().stopTimerThread();
    UpdateRecorder recorded(s);

    const std::string cid = oetest::clientOrderId(1);
    gt::OrderSubmissionResult r;
    pt::OrderUpdate taken = restingOpen(s, cid, 1, r);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_NE(taken.trading_day, kNextDay);
    taken.trading_day = kNextDay;
    taken.insert_date = kNextDay;
    s.peer().handleOrderRtn(taken);
    ASSERT_TRUE(s.site.drainEvents());

    const auto onTheNextDay = recorded.first([&](const gt::OrderUpdateEvent& e) {
        return e.order_ref == r.order_ref && e.trading_day == kNextDay;
    });
    ASSERT_TRUE(onTheNextDay);
    EXPECT_EQ(onTheNextDay->client_order_id, cid);
}

}  // namespace
