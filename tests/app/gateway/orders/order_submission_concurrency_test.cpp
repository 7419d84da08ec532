// Races of sendOrder on a session logged in on the simulated front: one client order id sent
// from two threads at once, many closes of one position key under enforcement, and orders and
// cancels sent while the session is logged out and released.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway_test_peer.h"
#include "order_entry_sim.h"

namespace {

namespace pt = ports::trading;
namespace gt = gateway::types;
using close_freeze::ReservationState;
using oetest::OrderEntrySim;

std::string id(int n) { return oetest::clientOrderId(n); }

// Runs body(i) on n threads released together.
template <typename Body>
void race(int n, Body body) {
    gwtest::Latch start;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            start.wait();
            body(i);
        });
    }
    start.open();
    for (auto& t : threads) t.join();
}

TEST(OrderSubmissionRace, OneClientOrderIdFromTwoThreadsGivesOneInsert) {
    OrderEntrySim s;
    ASSERT_TRUE(s.ready());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string cid = id(round + 1);
        gt::OrderSubmissionResult results[2];
        int values[2] = {-99, -99};
        race(2, [&](int i) {
            values[i] = s.service().sendOrder(OrderEntrySim::order(cid), nullptr, nullptr,
                                              &results[i]);
        });
        EXPECT_EQ(values[0], 0);
        EXPECT_EQ(values[1], 0);
        EXPECT_TRUE(results[0].accepted && results[1].accepted);
        EXPECT_EQ(results[0].replayed + results[1].replayed, 1);
        EXPECT_EQ(results[0].order_ref, results[1].order_ref);
        ASSERT_TRUE(s.watcher.waitForStatus(results[0].order_ref, s.sessionId(), "SUBMITTED"));
    }
    // A last order's return is in only after every earlier one's: three inserts, no more.
    gt::OrderSubmissionResult last;
    ASSERT_EQ(s.service().sendOrder(OrderEntrySim::order(id(99)), nullptr, nullptr, &last), 0);
    ASSERT_TRUE(s.watcher.waitForStatus(last.order_ref, s.sessionId(), "SUBMITTED"));
    EXPECT_EQ(s.watcher.insertReturns(), 4u);
    EXPECT_EQ(s.service().submissionGateRejectCode(nullptr, nullptr), 0);
}

// Eight closes of 2 at once on a long position of 8 (3 of it opened today), two of them
// close-today: whatever the interleaving, no bucket is ever reserved beyond what it holds.
TEST(OrderSubmissionRace, ClosesOfOneKeyNeverOverReserve) {
    OrderEntrySim s(oetest::enforce);
    ASSERT_TRUE(s.ready());
    constexpr int kThreads = 8;
    std::atomic<int> sent{0};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    race(kThreads, [&](int i) {
        const auto offset = i % 4 == 3 ? pt::Offset::CLOSE_TODAY : pt::Offset::CLOSE;
        gt::OrderSubmissionResult r;
        const int value =
            s.service().sendOrder(OrderEntrySim::closeLong(id(100 + i), 2, offset), nullptr,
                                  nullptr, &r);
        if (value == 0) {
            ++sent;
        } else if (value == -8 && r.error_code == "INSUFFICIENT_CLOSE_AVAILABLE") {
            ++refused;
        } else {
            ++other;
        }
    });
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(sent.load() + refused.load(), kThreads);

    // Every order sent took one reservation of 2. The exchange may still refuse a plain close
    // beyond yesterday's 5 and so give its reservation back, whenever its return comes.
    int general = 0;
    int today = 0;
    int taken = 0;
    for (const auto& r : s.peer().closeReservations().snapshot()) {
        taken += r.requested_volume;
        if (r.state == ReservationState::RELEASED) continue;
        (r.bucket == close_freeze::CloseBucket::TODAY ? today : general) += r.remaining_volume;
    }
    EXPECT_LE(general + today, 8);  // the long position
    EXPECT_LE(today, 3);            // of which 3 were opened today
    EXPECT_EQ(taken, 2 * sent.load());
    EXPECT_GE(sent.load(), 3);  // at least 6 of the 8 can always be taken
}

// The release waits for every order call that holds a lease; calls that come later are
// refused cleanly. Whatever the interleaving: no crash, no deadlock, only the answers of a
// session that ends.
TEST(OrderSubmissionRace, OrdersAndCancelsDuringARelease) {
    OrderEntrySim s;
    ASSERT_TRUE(s.ready());
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::mutex m;
    std::set<int> answers;
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            for (int n = 0; !stop.load(); ++n) {
                const std::string cid = id(1000 * (t + 1) + n);
                const auto request = n % 2 == 0 ? OrderEntrySim::order(cid)
                                                : OrderEntrySim::closeLong(cid, 1);
                const int value = s.service().sendOrder(request);
                gt::CancelOrderRequest cancel;
                cancel.client_order_id = cid;
                const int canceled = s.service().cancelOrder(cancel);
                if (value == 0) ++sent;
                std::lock_guard<std::mutex> lock(m);
                answers.insert(value);
                answers.insert(canceled);
            }
        });
    }
    ASSERT_TRUE(testutil::waitFor([&] { return sent.load() >= 6; }));
    EXPECT_EQ(s.service().logout(), 0);
    stop.store(true);
    for (auto& t : senders) t.join();
    // 0 sent; -1 trader or gate not ready (or a cancel the broker refused); -12 no lease or
    // reset mid-call; -13 the gate before the next bootstrap.
    for (const int value : answers) {
        EXPECT_TRUE(value == 0 || value == -1 || value == -12 || value == -13) << value;
    }
    EXPECT_EQ(s.peer().inFlightOperations(), 0);
    EXPECT_EQ(s.service().sendOrder(OrderEntrySim::order(id(1))), -1);
}

}  // namespace
