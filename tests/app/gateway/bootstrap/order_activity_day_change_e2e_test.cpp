// What the gateway holds per order across day changes on the simulated front: the finished
// orders of an ended day leave the order activity book at the switch, so what it holds does not
// grow with the orders of ended days; nor do the newest returns kept for answers behind them.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
