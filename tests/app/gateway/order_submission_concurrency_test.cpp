// Races of sendOrder on a session logged in on the simulated front: one client order id sent
// from two threads at once, and many closes of one position key under enforcement.

#include <gtest/gtest.h>

#include <atomic>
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

    int general = 0;
    int today = 0;
    for (const auto& r : s.peer().closeReservations().snapshot()) {
        if (r.state == ReservationState::RELEASED) continue;
        (r.bucket == close_freeze::CloseBucket::TODAY ? today : general) += r.remaining_volume;
    }
    EXPECT_LE(general + today, 8);  // the long position
    EXPECT_LE(today, 3);            // of which 3 were opened today
    EXPECT_EQ(general + today, 2 * sent.load());
    EXPECT_GE(sent.load(), 3);  // at least 6 of the 8 can always be taken
}

}  // namespace
