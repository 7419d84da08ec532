/*
 * Checks the leases that keep a session alive while an operation uses it. The service grants one
 * when its generation is the current one, is not 0 and no release is under way, and counts it
 * until it is given back. A release raises the ending flag, which shuts out new leases, then waits
 * for that count to reach zero, and gives up after a limit. The earlier tests set the flag and
 * step the generation through the peer with no service threads running, so each state can be
 * examined at rest; the last two start the service and run the real release.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "log_capture.h"

namespace gt = gateway::types;
using Lease = GatewayService::SessionOperationLease;
using testutil::waitFor;

TEST(GatewaySessionLease, QuiesceTimeoutIsThirtySeconds) {
    // The tests that need the wait to run out replace this limit with 100 ms through the peer.
    EXPECT_EQ(GatewayService::kSessionQuiesceTimeout, std::chrono::seconds(30));
}

TEST(GatewaySessionLease, RefusalTable) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    // Before the first login generation 0 is current, but never leasable.
    EXPECT_TRUE(service.isCurrentSession(0));
    EXPECT_FALSE(service.acquireSessionOperationLease(0).has_value());

    // Two logins, so that g1 is a generation that was once current and g2 is the current one.
    const auto g1 = peer.beginLoginGeneration();
    const auto g2 = peer.beginLoginGeneration();
    struct Case {
        const char* what;
        std::uint64_t generation;
        bool ending;
        bool granted;
    };
    const std::vector<Case> cases = {
        {"generation 0", 0, false, false},
        {"older generation", g1, false, false},
        {"future generation", g2 + 1, false, false},
        {"current generation", g2, false, true},
        {"current generation while ending", g2, true, false},
        {"older generation while ending", g1, true, false},
    };
    for (const auto& c : cases) {
        peer.setSessionEnding(c.ending);
        // Lives for one pass of the loop, so it is given back before the next case. Otherwise the
        // refused cases, which expect a count of 0, would still see the lease granted to g2.
        auto lease = service.acquireSessionOperationLease(c.generation);
        EXPECT_EQ(lease.has_value(), c.granted) << c.what;
        EXPECT_EQ(peer.inFlightOperations(), c.granted ? 1 : 0) << c.what;
        if (lease) {
            EXPECT_TRUE(lease->held());
            EXPECT_TRUE(lease->valid());
            EXPECT_EQ(lease->leaseGeneration(), g2);
        }
    }
    EXPECT_EQ(peer.inFlightOperations(), 0);
}

TEST(GatewaySessionLease, WhileEndingNoGenerationIsCurrentUntilTheNextLogin) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    const auto g = peer.beginLoginGeneration();
    EXPECT_TRUE(service.isCurrentSession(g));
    peer.setSessionEnding(true);
    // From 0 to g + 1 covers the initial value, the generation that was current a moment ago and
    // one not yet reached.
    for (std::uint64_t gen = 0; gen <= g + 1; ++gen) EXPECT_FALSE(service.isCurrentSession(gen));
    // The next login task clears the flag together with the generation step.
    const auto next = peer.beginLoginGeneration();
    EXPECT_GT(next, g);
    EXPECT_TRUE(service.isCurrentSession(next));
    EXPECT_FALSE(service.isCurrentSession(g));
    EXPECT_TRUE(service.acquireSessionOperationLease(next).has_value());
}

TEST(GatewaySessionLease, LoginGenerationsAreNeverReused) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    std::uint64_t last = service.currentSessionGen();
    for (int i = 0; i < 5; ++i) {
        const auto g = peer.beginLoginGeneration();
        EXPECT_GT(g, last);
        EXPECT_EQ(service.currentSessionGen(), g);
        // Because a release takes a number too, a lease from before it cannot match any later
        // session, even if no login has followed yet.
        peer.advanceGenerationForRelease();  // a release moves it on as well
        EXPECT_GT(service.currentSessionGen(), g);
        // Taken after the release step, so the next login has to exceed the release's number and
        // not just the previous login's.
        last = service.currentSessionGen();
    }
}

TEST(GatewaySessionLease, AHeldLeaseOfAnOldGenerationIsNoLongerValid) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    const auto g = peer.beginLoginGeneration();
    auto lease = service.acquireSessionOperationLease(g);
    ASSERT_TRUE(lease);
    peer.setSessionEnding(true);
    // held() says that the lease still has to be given back, valid() that its session may still be
    // used. The ending flag alone ends the second.
    EXPECT_FALSE(lease->valid());
    EXPECT_TRUE(lease->held());
    peer.advanceGenerationForRelease();
    peer.setSessionEnding(false);
    // The flag is down again, so now it is the changed generation that makes the lease invalid.
    EXPECT_FALSE(lease->valid());
    // A stale lease stays in the count until it is given back, since its holder may still be
    // working.
    EXPECT_EQ(peer.inFlightOperations(), 1);
    lease.reset();
    EXPECT_EQ(peer.inFlightOperations(), 0);
}

TEST(GatewaySessionLease, MovesHandTheLeaseOverAndGiveBackWhatTheTargetHeld) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    const auto g = peer.beginLoginGeneration();
    auto a = service.acquireSessionOperationLease(g);
    auto b = service.acquireSessionOperationLease(g);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(peer.inFlightOperations(), 2);

    // Self-move changes nothing.
    Lease& self = *a;
    *a = std::move(self);
    EXPECT_TRUE(a->held());
    EXPECT_EQ(peer.inFlightOperations(), 2);

    // Moving onto a holding lease gives the target's lease back first.
    *a = std::move(*b);
    EXPECT_TRUE(a->held());
    EXPECT_FALSE(b->held());
    EXPECT_EQ(b->leaseGeneration(), 0u);
    EXPECT_EQ(peer.inFlightOperations(), 1);

    // Construction has no earlier lease to give back, so the count stays at 1.
    Lease moved(std::move(*a));
    EXPECT_FALSE(a->held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(moved.leaseGeneration(), g);
    EXPECT_EQ(peer.inFlightOperations(), 1);

    moved.reset();
    moved.reset();  // a second reset gives nothing back
    // These destroy the moved-from leases inside the optionals. They hold nothing, so the count
    // must stay at 0 and not go below it.
    a.reset();
    b.reset();
    EXPECT_EQ(peer.inFlightOperations(), 0);

    Lease empty;
    EXPECT_FALSE(empty.held());
    EXPECT_FALSE(empty.valid());
}

TEST(GatewaySessionLease, QuiesceReturnsAtOnceWithoutLeases) {
    GatewayService service(GatewayConfig{});
    EXPECT_TRUE(service.waitForSessionOperationsToQuiesce());
}

TEST(GatewaySessionLease, QuiesceContinuesAsSoonAsTheLastLeaseIsGivenBack) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    const auto g = peer.beginLoginGeneration();
    auto lease = service.acquireSessionOperationLease(g);
    ASSERT_TRUE(lease);
    peer.setSessionEnding(true);
    // The wait blocks while the lease is out, so it runs on another thread and leaves this one
    // free to give the lease back.
    auto waiter =
        std::async(std::launch::async, [&] { return service.waitForSessionOperationsToQuiesce(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Refusing new leases during the wait means the count can only fall; otherwise a steady flow
    // of operations could hold up a release.
    EXPECT_FALSE(service.acquireSessionOperationLease(g).has_value());
    lease.reset();
    // Ten seconds is well below the thirty-second limit, so a result within it comes from the
    // returned lease and not from the wait running out.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(GatewaySessionLease, QuiesceGivesUpAfterItsLimitWithOneErrorLine) {
    testutil::LogCapture log;
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    peer.setQuiesceTimeout(std::chrono::milliseconds(100));
    const auto g = peer.beginLoginGeneration();
    auto lease = service.acquireSessionOperationLease(g);
    ASSERT_TRUE(lease);
    peer.advanceGenerationForRelease();  // a lease of an old generation still counts
    EXPECT_FALSE(service.waitForSessionOperationsToQuiesce());
    EXPECT_EQ(log.count(LogLevel::ERROR,
                        "Session release blocked: active session operations did not quiesce"),
              1u);
    lease.reset();
    // A wait that ran out leaves nothing behind: with the count at zero the next one succeeds.
    EXPECT_TRUE(service.waitForSessionOperationsToQuiesce());
}

TEST(GatewaySessionLease, ReleaseWithNothingToReleasePushesNothingAndKeepsTheGeneration) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    std::atomic<int> statuses{0};
    std::atomic<int> accounts{0};
    service.setConnectionStatusHandler([&](const gt::ConnectionStatus&) { ++statuses; });
    service.setAccountHandler([&](const gt::AccountSnapshot&) { ++accounts; });
    // Makes a generation current without any provider APIs behind it, so a release finds nothing
    // to take down.
    const auto g = peer.beginLoginGeneration();
    ASSERT_TRUE(service.start());
    // The start's own status is the baseline; the count must still be 1 at the end.
    ASSERT_TRUE(waitFor([&] { return statuses.load() == 1; }));

    service.releaseCurrentSiteSession();  // from another thread: runs on the control thread
    std::atomic<bool> posted{false};
    ASSERT_TRUE(service.postControlTask([&] {
        // Queuing this and waiting for it would deadlock, because the thread that has to run it is
        // the one waiting.
        service.releaseCurrentSiteSession();  // from the control thread: inline
        posted = true;
    }));
    ASSERT_TRUE(waitFor([&] { return posted.load(); }));
    service.postReleaseCurrentSiteSession();
    std::atomic<bool> afterPostedRelease{false};
    // Control tasks run in posting order, so once this one has run the posted release before it is
    // done.
    ASSERT_TRUE(service.postControlTask([&] { afterPostedRelease = true; }));
    ASSERT_TRUE(waitFor([&] { return afterPostedRelease.load(); }));

    // Serves as an end marker: by the time it arrives, a status queued by the releases ahead of it
    // would have been delivered and counted.
    service.pushEvent(GatewayService::Event::Type::Account,
                      std::make_shared<gt::AccountSnapshot>());
    ASSERT_TRUE(waitFor([&] { return accounts.load() == 1; }));
    EXPECT_EQ(statuses.load(), 1);
    EXPECT_EQ(service.currentSessionGen(), g);
    EXPECT_TRUE(service.isCurrentSession(g));  // the ending flag was cleared again
    service.stop();
}

TEST(GatewaySessionLease, ABlockedReleaseKeepsTheSessionEndingAndReportsIt) {
    testutil::LogCapture log;
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    peer.setQuiesceTimeout(std::chrono::milliseconds(100));
    std::mutex m;
    std::vector<gt::ConnectionStatus> statuses;
    service.setConnectionStatusHandler([&](const gt::ConnectionStatus& s) {
        std::lock_guard<std::mutex> lock(m);
        statuses.push_back(s);
    });
    const auto g = peer.beginLoginGeneration();
    ASSERT_TRUE(service.start());
    auto stuck = service.acquireSessionOperationLease(g);  // a callback that never returns
    ASSERT_TRUE(stuck);

    // Returns after the 100 ms wait has run out, so the checks below need no polling.
    service.releaseCurrentSiteSession();
    EXPECT_EQ(peer.factSequenceState(), 5);
    EXPECT_EQ(log.count(LogLevel::ERROR,
                        "Session release blocked: active session operations did not quiesce"),
              1u);
    // The generation has not moved, but the ending flag stays up after the failed wait and keeps
    // the session closed to new work and to logout.
    EXPECT_FALSE(service.isCurrentSession(g));
    EXPECT_FALSE(service.acquireSessionOperationLease(g).has_value());
    std::string error;
    EXPECT_EQ(service.logout(&error), -12);
    EXPECT_EQ(error, "交易会话正在切换，请稍后重试");
    // The first status comes from start(), the second from the blocked release.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return statuses.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> lock(m);
        const auto& s = statuses.back();
        EXPECT_EQ(s.session_lifecycle, "ENDING");
        EXPECT_EQ(s.startup_reconciliation, "FAILED");
        EXPECT_EQ(s.startup_reconciliation_reason, "SESSION_RELEASE_BLOCKED");
        EXPECT_EQ(s.startup_reconciliation_error, "active session operations did not quiesce");
        EXPECT_EQ(s.startup_reconciliation_revision, 1u);
    }

    // Once the callback returns, the next release (here: the stop) completes.
    stuck.reset();
    service.stop();
    // The completed release lowered the flag and, having nothing to take down, left the generation
    // at g.
    EXPECT_TRUE(service.isCurrentSession(g));
}
