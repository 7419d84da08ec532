// Broker queries from several threads while the site session is released: every query that
// reaches the front does so under its lease, the others are refused with -12, and the release
// waits for the queries that hold a lease, also those still queued at the pacing gate.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway_sim_session.h"

namespace {

namespace gt = gateway::types;
using gwtest::SimQuerySession;
using testutil::waitFor;

TEST(GatewayQueryReleaseConcurrency, ReleaseWaitsForQueriesHoldingALease) {
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    s.peer.beginLoginGeneration();
    std::atomic<bool> releaseDone{false};
    std::atomic<int> gateEntries{0};
    std::atomic<int> violations{0};
    std::atomic<std::int64_t> fakeNow{1};
    // Every paced query passes here, inside the gate.
    s.peer.setQueryClock(
        [&] {
            if (releaseDone.load() || s.peer.inFlightOperations() == 0) ++violations;
            ++gateEntries;
            return fakeNow.fetch_add(2000000000);
        },
        [](std::chrono::nanoseconds) {});

    // One query holds the gate until the test lets it go.
    gwtest::Latch entered, proceed;
    int blockedResult = -100;
    std::thread holder([&] {
        blockedResult = s.peer.sendThrottledCtpQuery("ReqQryOrder", [&] {
            entered.open();
            proceed.wait();
            return 0;
        });
    });
    ASSERT_TRUE(entered.wait());

    // Two more take their leases and queue behind it.
    int ordersResult = -100, accountResult = -100;
    std::thread orders([&] { ordersResult = s.service.queryOrders(gt::QueryOrdersRequest{}); });
    std::thread account([&] { accountResult = s.service.queryAccount(gt::QueryAccountRequest{}); });
    // Each holds the operation's lease and the gate's.
    ASSERT_TRUE(waitFor([&] { return s.peer.inFlightOperations() == 5; }));

    std::thread releaser([&] {
        s.service.releaseCurrentSiteSession();
        releaseDone = true;
    });
    ASSERT_TRUE(waitFor([&] { return s.peer.sessionEnding(); }));

    // Queries that come now are refused at once.
    std::vector<int> late(4, -100);
    std::vector<std::thread> latecomers;
    latecomers.emplace_back([&] { late[0] = s.service.queryTrades(gt::QueryTradesRequest{}); });
    latecomers.emplace_back([&] { late[1] = s.service.queryInstrument(""); });
    latecomers.emplace_back([&] { late[2] = s.service.subscribeMarketData({"rb2610"}); });
    latecomers.emplace_back(
        [&] { late[3] = s.peer.sendThrottledCtpQuery("ReqQryInvestor", [] { return 0; }); });
    for (auto& t : latecomers) t.join();
    EXPECT_EQ(late, std::vector<int>(4, GatewayService::kQueryNoLease));
    EXPECT_FALSE(releaseDone.load()) << "the release went on while leases were held";

    proceed.open();
    holder.join();
    orders.join();
    account.join();
    releaser.join();
    EXPECT_EQ(blockedResult, 0);
    EXPECT_EQ(ordersResult, 0);
    EXPECT_EQ(accountResult, 0);
    EXPECT_EQ(gateEntries.load(), 6);  // three queries, two clock reads each
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(s.peer.inFlightOperations(), 0);
}

// Releases round after round while three threads keep querying: each query either runs under
// its lease or is refused with -12; none runs between a release's quiesce and its end.
TEST(GatewayQueryReleaseConcurrency, QueriesAgainstRepeatedReleases) {
    SimQuerySession s;
    ASSERT_TRUE(s.loggedIn);
    s.peer.beginLoginGeneration();
    std::atomic<bool> quiesced{false};
    std::atomic<int> violations{0};
    std::atomic<std::int64_t> fakeNow{1};
    s.peer.setQueryClock(
        [&] {
            if (quiesced.load() || s.peer.inFlightOperations() == 0) ++violations;
            return fakeNow.fetch_add(2000000000);
        },
        [](std::chrono::nanoseconds) {});

    const std::function<int()> queries[] = {
        [&] { return s.service.queryOrders(gt::QueryOrdersRequest{}); },
        [&] { return s.service.queryAccountDetail("desk"); },
        [&] { return s.service.queryExchange(""); },
    };
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::atomic<int> sent{0}, refused{0};
    std::vector<std::thread> workers;
    for (const auto& query : queries) {
        workers.emplace_back([&] {
            while (!stop.load()) {
                const int r = query();
                if (r == 0) {
                    ++sent;
                } else if (r == GatewayService::kQueryNoLease) {
                    ++refused;
                } else {
                    ++unexpected;
                }
            }
        });
    }
    for (int round = 0; round < 30; ++round) {
        ASSERT_TRUE(waitFor([&] { return sent.load() > round; }));
        s.peer.setSessionEnding(true);
        ASSERT_TRUE(s.service.waitForSessionOperationsToQuiesce());
        quiesced = true;
        for (int i = 0; i < 20; ++i) std::this_thread::yield();
        EXPECT_EQ(s.peer.inFlightOperations(), 0);
        quiesced = false;
        s.peer.setSessionEnding(false);
    }
    stop = true;
    for (auto& t : workers) t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(sent.load(), 30);
}

}  // namespace
