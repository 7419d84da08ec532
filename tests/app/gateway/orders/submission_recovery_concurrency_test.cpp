// The submission recovery barrier under racing threads, against the simulated broker front:
// starts from several threads make one task with one orders query, and an answer racing a
// forced restart counts at most for the task it belongs to.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gateway_sim_session.h"
#include "log_capture.h"

namespace {

using gwtest::SimQuerySession;
using testutil::LogCapture;
using Kind = GatewayService::FactQueryKind;

constexpr int kThreads = 6;

struct Racing {
    Racing() {
        s.skipPacingWaits();
        generation = s.peer.beginLoginGeneration();
        s.peer.setSite("S", "site", GatewayService::SiteSessionState::Active);
        s.peer.setAccount("u1", "u1");
    }
    SimQuerySession s;
    std::uint64_t generation = 0;
};

// Runs each body on its own thread, all released together.
void runTogether(const std::vector<std::function<void()>>& bodies) {
    gwtest::Latch go;
    std::vector<std::thread> threads;
    for (const auto& body : bodies) {
        threads.emplace_back([&go, &body] {
            go.wait();
            body();
        });
    }
    go.open();
    for (auto& t : threads) t.join();
}

TEST(SubmissionRecoveryConcurrency, StartsFromSeveralThreadsMakeOneTaskAndOneOrdersQuery) {
    Racing r;
    ASSERT_TRUE(r.s.loggedIn);
    LogCapture log;
    const auto task = r.s.peer.factEpoch();
    std::vector<std::function<void()>> bodies(
        kThreads, [&] { r.s.service.beginSubmissionRecoveryQueries("", false); });
    runTogether(bodies);
    EXPECT_EQ(r.s.peer.factEpoch(), task + 1);
    EXPECT_EQ(log.count(LogLevel::INFO, "Submission recovery query barrier started: orders_ret=0"), 1u);
    EXPECT_EQ(r.s.peer.factSequenceState(), 1);
    EXPECT_NE(r.s.peer.factQueryId(Kind::Orders), 0u);
}

TEST(SubmissionRecoveryConcurrency, ACompletionRacingAForcedRestartCountsOnlyForItsTask) {
    for (int round = 0; round < 20; ++round) {
        Racing r;
        ASSERT_TRUE(r.s.loggedIn);
        r.s.service.beginSubmissionRecoveryQueries("", false);
        const auto task = r.s.peer.factEpoch();
        const auto oldOrders = r.s.peer.factQueryId(Kind::Orders);
        ASSERT_NE(oldOrders, 0u);
        runTogether({
            [&] { r.s.peer.completeFactQuery(Kind::Orders, r.generation, oldOrders); },
            [&] { r.s.service.beginSubmissionRecoveryQueries("RESTART", true); },
        });
        // Whichever came first, the new task waits for its own orders answer.
        ASSERT_EQ(r.s.peer.factEpoch(), task + 1) << round;
        ASSERT_EQ(r.s.peer.factSequenceState(), 1) << round;
        ASSERT_EQ(r.s.peer.completionMask(), 0) << round;
        ASSERT_TRUE(r.s.peer.reconciliationPending()) << round;
        const auto newOrders = r.s.peer.factQueryId(Kind::Orders);
        ASSERT_NE(newOrders, 0u) << round;
        ASSERT_NE(newOrders, oldOrders) << round;
        r.s.peer.completeFactQuery(Kind::Orders, r.generation, oldOrders);
        EXPECT_EQ(r.s.peer.factSequenceState(), 1) << round;
        r.s.peer.completeFactQuery(Kind::Orders, r.generation, newOrders);
        EXPECT_EQ(r.s.peer.factSequenceState(), 2) << round;
    }
}

}  // namespace
