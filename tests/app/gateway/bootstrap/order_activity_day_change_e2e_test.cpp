// What the gateway holds per order across day changes on the simulated front: the finished
// orders of an ended day leave the order activity book at the switch, so what it holds does not
// grow with the orders of ended days; nor do the newest returns kept for answers behind them,
// the order ids' routes, the adapter's exchange order numbers, the settled close splits or the
// published trades.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "log_capture.h"
#include "order_entry_sim.h"
#include "wait_for.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using oetest::OrderEntrySim;

// Sends `n` buy opens that rest, then cancels each; returns once all are cancelled.
::testing::AssertionResult cancelledOrders(OrderEntrySim& s, int first, int n) {
    for (int i = first; i < first + n; ++i) {
        const std::string cid = oetest::clientOrderId(i);
        gt::OrderSubmissionResult r;
        if (s.service().sendOrder(OrderEntrySim::order(cid), nullptr, nullptr, &r) != 0) {
            return ::testing::AssertionFailure() << "order " << i << " refused";
        }
        if (!s.watcher.waitForStatus(r.order_ref, s.sessionId(), "SUBMITTED")) {
            return ::testing::AssertionFailure() << "order " << i << " never rested";
        }
        gt::CancelOrderRequest cancel;
        cancel.client_order_id = cid;
        std::string message;
        if (s.service().cancelOrder(cancel, &message) != 0) {
            return ::testing::AssertionFailure() << "cancel " << i << ": " << message;
        }
        if (!s.watcher.waitForStatus(r.order_ref, s.sessionId(), "CANCELED")) {
            return ::testing::AssertionFailure() << "order " << i << " never cancelled";
        }
    }
    return ::testing::AssertionSuccess();
}

// A buy open and a sell close (of yesterday's long) that rest, each then filled by the front;
// returns once the gateway has published both trades.
::testing::AssertionResult filledOrders(OrderEntrySim& s, int first) {
    auto& trades = s.peer().tradeReturns();
    const auto published = [&] {
        std::lock_guard<std::mutex> lock(trades.publishedLiveTradesMutex);
        return trades.publishedLiveTrades.size();
    };
    const std::size_t before = published();
    const gt::NewOrderRequest orders[] = {
        OrderEntrySim::order(oetest::clientOrderId(first)),
        OrderEntrySim::closeLong(oetest::clientOrderId(first + 1), 1)};
    for (const auto& order : orders) {
        gt::OrderSubmissionResult r;
        if (s.service().sendOrder(order, nullptr, nullptr, &r) != 0) {
            return ::testing::AssertionFailure() << order.client_order_id << " refused";
        }
        if (!s.watcher.waitForStatus(r.order_ref, s.sessionId(), "SUBMITTED")) {
            return ::testing::AssertionFailure() << order.client_order_id << " never rested";
        }
        std::string sysId;
        for (const auto& u : s.watcher.returnsOf(r.order_ref, s.sessionId())) {
            if (!u.order_sys_id.empty()) sysId = u.order_sys_id;
        }
        if (sysId.empty() || !s.site.sim->fillResting(sysId, 1)) {
            return ::testing::AssertionFailure() << order.client_order_id << " not filled";
        }
    }
    if (!testutil::waitFor([&] { return published() >= before + 2; })) {
        return ::testing::AssertionFailure() << "trades never published: " << published();
    }
    return ::testing::AssertionSuccess();
}

// What the gateway and its adapter hold per order, by holder.
struct Held {
    std::size_t activities = 0;
    std::size_t returns = 0;
    std::size_t ids = 0;
    std::size_t exchangeNumbers = 0;
    std::size_t closeSplits = 0;
    std::size_t trades = 0;
};

Held heldBy(OrderEntrySim& s, const adapters::ctp::CTPTradingApiAdapter& adapter) {
    Held h;
    h.activities = s.peer().orderActivityBook().size();
    h.returns = s.peer().latestOrderReportCount();
    h.ids = s.peer().orderIdentities().clientEntryCount();
    h.exchangeNumbers = adapter.exchangeOrderMappingCount();
    {
        auto& book = s.peer().positionBook();
        std::lock_guard<std::mutex> lock(book.positionBookMutex);
        h.closeSplits = book.keptCloseSplits.size();
    }
    auto& trades = s.peer().tradeReturns();
    std::lock_guard<std::mutex> lock(trades.publishedLiveTradesMutex);
    h.trades = trades.publishedLiveTrades.size();
    return h;
}

// The front moves to `day` under the live session; the gateway's switch completes.
::testing::AssertionResult dayChanged(OrderEntrySim& s, testutil::LogCapture& log,
                                      const std::string& day) {
    std::string error;
    if (!s.site.sim->advanceTradingDayLive(day, &error)) {
        return ::testing::AssertionFailure() << error;
    }
    const std::string switched =
        "GatewayService: trading-day query barrier completed and epoch switched to " + day;
    if (!testutil::waitFor([&] { return log.countMessage(LogLevel::INFO, switched) >= 1u; },
                           std::chrono::seconds(60))) {
        return ::testing::AssertionFailure() << "no switch to " << day;
    }
    return ::testing::AssertionSuccess();
}

TEST(OrderActivityDayChange, FinishedOrdersOfEndedDaysAreNotHeld) {
    testutil::LogCapture log;
    OrderEntrySim s;
    ASSERT_TRUE(s.ready());
    auto& book = s.peer().orderActivityBook();
    const std::size_t atStart = book.size();
    const std::size_t returnsAtStart = s.peer().latestOrderReportCount();

    constexpr int kPerDay = 12;
    const char* const days[] = {"20261215", "20261216", "20261217"};
    std::size_t held[3] = {};
    std::size_t returnsHeld[3] = {};
    for (int d = 0; d < 3; ++d) {
        ASSERT_TRUE(cancelledOrders(s, 1 + d * kPerDay, kPerDay));
        // The book takes the returns on the gateway's own thread, after the test saw them.
        EXPECT_TRUE(testutil::waitFor([&] { return book.size() >= atStart + kPerDay; }))
            << book.size();
        ASSERT_TRUE(dayChanged(s, log, days[d]));
        ASSERT_EQ(s.service().confirmSettlement(), 0);
        ASSERT_TRUE(testutil::waitFor([&] { return s.service().isSubmissionGateOpen(nullptr); }));
        held[d] = book.size();
        returnsHeld[d] = s.peer().latestOrderReportCount();
    }
    // After each day change the book holds what it held at the start, whatever the ended days
    // saw.
    for (std::size_t h : held) EXPECT_LE(h, atStart) << "held " << h;
    EXPECT_EQ(held[2], held[0]);
    EXPECT_LE(book.aliasCount(), book.size());
    // The newest returns kept for answers behind them go with their finished orders too.
    for (std::size_t h : returnsHeld) EXPECT_LE(h, returnsAtStart) << "returns held " << h;
    EXPECT_GE(log.count(LogLevel::INFO, "finished orders of days before"), 3u) << log.all();
}

// Every per-order record of the gateway and its adapter, after each of three live day changes
// with cancelled and filled orders (opens and closes), holds no more than one order of the new
// day: the orders of the ended days are gone. One order is sent on the new day first, whose
// return is the adapter's sign of the new day.
TEST(OrderActivityDayChange, NoPerOrderRecordGrowsWithTheOrdersOfEndedDays) {
    testutil::LogCapture log;
    OrderEntrySim s;
    ASSERT_TRUE(s.ready());
    const auto adapter =
        std::dynamic_pointer_cast<adapters::ctp::CTPTradingApiAdapter>(s.service().tradingApi());
    ASSERT_TRUE(adapter);
    const Held atStart = heldBy(s, *adapter);

    constexpr int kCancelled = 6;
    constexpr int kPerDay = kCancelled + 2 + 1;
    const char* const days[] = {"20261215", "20261216", "20261217"};
    Held held[3];
    for (int d = 0; d < 3; ++d) {
        const int first = 1 + d * kPerDay;
        ASSERT_TRUE(cancelledOrders(s, first, kCancelled));
        ASSERT_TRUE(filledOrders(s, first + kCancelled));
        const Held dayEnd = heldBy(s, *adapter);
        // The day's records are there before the switch: the counts below can show growth.
        EXPECT_GE(dayEnd.ids, atStart.ids + kCancelled + 2);
        EXPECT_GE(dayEnd.exchangeNumbers, atStart.exchangeNumbers + kCancelled + 2);
        EXPECT_GE(dayEnd.closeSplits, atStart.closeSplits + 1);
        EXPECT_GE(dayEnd.trades, atStart.trades + 2);

        ASSERT_TRUE(dayChanged(s, log, days[d]));
        ASSERT_EQ(s.service().confirmSettlement(), 0);
        ASSERT_TRUE(testutil::waitFor([&] { return s.service().isSubmissionGateOpen(nullptr); }));
        ASSERT_TRUE(cancelledOrders(s, first + kCancelled + 2, 1));
        // The probe's return reaches the adapter and the gateway after the watcher: wait for
        // the probe's own entries, not only for the ended days' to go, or a loaded machine
        // samples a day before its probe is in.
        (void)testutil::waitFor([&] {
            return s.peer().orderIdentities().clientEntryCount() == atStart.ids + 1 &&
                   adapter->exchangeOrderMappingCount() == atStart.exchangeNumbers + 1;
        });
        held[d] = heldBy(s, *adapter);
    }
    for (int d = 0; d < 3; ++d) {
        const Held& h = held[d];
        EXPECT_LE(h.activities, atStart.activities + 1) << "day " << d;
        EXPECT_LE(h.returns, atStart.returns + 1) << "day " << d;
        EXPECT_LE(h.ids, atStart.ids + 1) << "day " << d;
        EXPECT_LE(h.exchangeNumbers, atStart.exchangeNumbers + 1) << "day " << d;
        EXPECT_LE(h.closeSplits, atStart.closeSplits) << "day " << d;
        EXPECT_LE(h.trades, atStart.trades) << "day " << d;
    }
    EXPECT_EQ(held[2].ids, held[0].ids);
    EXPECT_EQ(held[2].exchangeNumbers, held[0].exchangeNumbers);
    EXPECT_GE(log.count(LogLevel::INFO, "published trades of days before"), 3u) << log.all();
}

}  // namespace
