// Blocking settlement-history queries from several threads against the simulated front: they
// take the one wait slot in turn, each gets its own statement, and a session release in the
// middle of a burst lets every waiter go at once without leaving a statement entry behind.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap_sim.h"
#include "wait_for.h"

namespace {

using gwtest::BootstrapSim;
using gwtest::bootstrapSimFixture;
using testutil::waitFor;

// Brings a simulated site to a completed bootstrap, then has four threads ask for the same day's
// settlement statement through the blocking history call. One test lets the front answer and
// compares each result with the whole text below; the other holds the answers, logs out and
// expects each call to return with an error. Both end by checking that no query is still counted
// as in flight.
const std::string kStatement = std::string(1200, 'S') + "结算单 end";

::testing::AssertionResult committed(BootstrapSim& site) {
    auto r = site.loginActive();
    if (!r) return r;
    r = site.runToSettlement();
    if (!r) return r;
    if (!site.waitForBootstrapStatus("COMPLETE")) return ::testing::AssertionFailure();
    return ::testing::AssertionSuccess();
}

// Each thread writes only its own element of contents and errors, and both vectors keep their
// size, so no lock is needed; the joins come before the results are read.
TEST(SettlementHistoryConcurrency, QueriesFromSeveralThreadsEachGetTheWholeStatement) {
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(committed(site));
    constexpr int kThreads = 4;
    std::vector<std::string> contents(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            site.service->querySettlementHistoryFromCTP("20261211", &contents[i], &errors[i],
                                                        10000);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(contents[i], kStatement) << errors[i];
    }
    EXPECT_EQ(site.peer->settlementQueriesInFlight(), 0u);
    EXPECT_EQ(site.peer->settlementHistoryRequestId(), -1);
}

TEST(SettlementHistoryConcurrency, AReleaseInABurstLetsEveryWaiterGo) {
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(committed(site));
    site.sim->holdNextAnswers("ReqQrySettlementInfo");
    constexpr int kThreads = 4;
    std::atomic<int> finished{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            std::string content;
            site.service->querySettlementHistoryFromCTP("20261211", &content, &errors[i], 60000);
            ++finished;
        });
    }
    // A positive request id shows that one query is out while its answer is held. The other
    // threads may still be queued or not yet begun when the logout starts; they are expected to
    // end with the same error.
    ASSERT_TRUE(waitFor([&] { return site.peer->settlementHistoryRequestId() > 0; }));
    std::thread release([&] { site.service->logout(); });
    release.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(finished.load(), kThreads);
    for (const auto& e : errors) EXPECT_EQ(e, "结算信息查询失败，请稍后重试");
    EXPECT_EQ(site.peer->settlementQueriesInFlight(), 0u);
    site.sim->dropHeld();
}

}  // namespace
