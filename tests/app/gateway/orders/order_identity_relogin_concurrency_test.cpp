// Resends of one client order id racing a logout and a login of the same site, account and
// trading day, on the simulated front: the day's submission record outlives the session, so
// every resend that reaches the order entry replays the first order (or is refused while no
// session takes orders) and the front receives one insert.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "order_entry_sim.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using oetest::OrderEntrySim;

constexpr const char* kId = "77777777-7777-4777-8777-777777777777";

// The login road again, and the gate opened as the first login's was.
::testing::AssertionResult loginAgain(OrderEntrySim& s) {
    const auto login = s.site.loginActive();
    if (!login) return login;
    auto trader = s.service().tradingApi();
    if (!trader || !trader->confirmSettlement().success) {
        return ::testing::AssertionFailure() << "settlement not confirmed";
    }
    if (!testutil::waitFor([&] { return trader->isReady() && s.service().isMdReady(); })) {
        return ::testing::AssertionFailure() << "trader or market data never ready";
    }
    s.peer().markFactsAndBootstrapComplete();
    s.peer().setInstrumentReference("rb2610", "SHFE", "rb", pt::ProductClass::FUTURES, 10);
    return ::testing::AssertionSuccess();
}

TEST(OrderIdentityRelogin, ResendsRacingALogoutAndLoginSendOneOrder) {
    OrderEntrySim s;
    ASSERT_TRUE(s.ready());
    gt::OrderSubmissionResult first;
    ASSERT_EQ(s.service().sendOrder(OrderEntrySim::order(kId), nullptr, nullptr, &first), 0);
    ASSERT_FALSE(first.replayed);
    const std::string ref = first.order_ref;
    ASSERT_TRUE(s.watcher.waitForStatus(ref, s.sessionId(), "SUBMITTED"));

    std::atomic<bool> stop{false};
    std::atomic<bool> relogged{false};
    std::atomic<int> replaysAfterLogin{0};
    std::mutex badMutex;
    std::vector<std::string> bad;
    std::vector<std::thread> resenders;
    for (int t = 0; t < 3; ++t) {
        resenders.emplace_back([&] {
            while (!stop.load()) {
                gt::OrderSubmissionResult r;
                const int rc =
                    s.service().sendOrder(OrderEntrySim::order(kId), nullptr, nullptr, &r);
                std::string wrong;
                if (r.attempted) wrong = "a broker call for the id";
                if (rc == 0 && !r.replayed) wrong = "answered 0 without a replay";
                if (r.replayed && r.order_ref != ref) wrong = "replayed another reference";
                if (!wrong.empty()) {
                    std::lock_guard<std::mutex> lock(badMutex);
                    bad.push_back(wrong + ": rc=" + std::to_string(rc) + " ref=" + r.order_ref +
                                  " code=" + r.error_code);
                }
                if (rc == 0 && relogged.load()) replaysAfterLogin.fetch_add(1);
            }
        });
    }

    std::string error;
    EXPECT_EQ(s.service().logout(&error), 0) << error;
    EXPECT_TRUE(loginAgain(s));
    relogged.store(true);
    EXPECT_TRUE(testutil::waitFor([&] { return replaysAfterLogin.load() > 0; }));
    stop.store(true);
    for (auto& t : resenders) t.join();

    {
        std::lock_guard<std::mutex> lock(badMutex);
        EXPECT_TRUE(bad.empty()) << bad.size() << " wrong answers, first: " << bad.front();
    }
    // After the race, once more on this thread: the first order's answer.
    gt::OrderSubmissionResult last;
    EXPECT_EQ(s.service().sendOrder(OrderEntrySim::order(kId), nullptr, nullptr, &last), 0);
    EXPECT_TRUE(last.replayed);
    EXPECT_EQ(last.order_ref, ref);
    // An order sent last: every earlier insert of this session reached the front before it.
    gt::OrderSubmissionResult barrier;
    ASSERT_EQ(
        s.service().sendOrder(OrderEntrySim::order("77777777-7777-4777-8777-777777777778",
                                                   pt::Offset::OPEN, pt::Direction::BUY, 3301),
                              nullptr, nullptr, &barrier),
        0);
    ASSERT_TRUE(s.watcher.waitForStatus(barrier.order_ref, s.sessionId(), "SUBMITTED"));
    EXPECT_EQ(s.watcher.insertReturns(), 2u);  // the first order and the barrier
}

}  // namespace
