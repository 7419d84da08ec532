// Releases of a logged-in site session racing the broker callbacks that are running for it,
// and a release racing a login worker that waits for the trader front.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "site_login_sim.h"
#include "wait_for.h"

using gwtest::SimSiteLogin;
using State = GatewayService::SiteSessionState;
using testutil::waitFor;

TEST(GatewaySiteReleaseConcurrency, ReleaseWaitsForRunningCallbacksAndStopsThem) {
    SimSiteLogin site;
    site.keepMdCallbacks();
    ASSERT_TRUE(site.loginActive());
    ASSERT_TRUE(waitFor([&] { return site.keptMdAdapter() != nullptr; }));
    const auto report = site.keptMdAdapter()->keptConnectionCallback();
    ASSERT_TRUE(report);

    // Callback threads report over and over, each report under its own lease.
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<std::thread> callbacks;
    for (int t = 0; t < 3; ++t) {
        callbacks.emplace_back([&] {
            while (!stop.load()) {
                report(true, true, false);
                ++calls;
            }
        });
    }
    ASSERT_TRUE(waitFor([&] { return calls.load() > 50; }));

    // The logout loses the race (-12) when the release has already marked the session ending.
    std::thread logout([&] {
        const int rc = site.service->logout(nullptr);
        EXPECT_TRUE(rc == 0 || rc == -12) << rc;
    });
    std::thread release([&] { site.service->releaseCurrentSiteSession(); });
    logout.join();
    release.join();
    EXPECT_EQ(site.state(), State::Idle);
    EXPECT_EQ(site.service->tradingApi(), nullptr);
    const auto generation = site.service->currentSessionGen();
    EXPECT_GE(generation, 2u);

    // From now on the reports reach nothing: the statuses stop growing.
    const auto afterRelease = calls.load();
    ASSERT_TRUE(waitFor([&] { return calls.load() > afterRelease + 50; }));
    stop = true;
    for (auto& t : callbacks) t.join();
    EXPECT_EQ(site.peer->inFlightOperations(), 0);
    // Statuses the release itself queued are delivered first, so the count is taken after them.
    site.service->pushGatewayError(-9998, "sentinel", "test");
    ASSERT_TRUE(waitFor([&] { return site.hasError(-9998, "test"); }));
    const auto statuses = site.statusCount();
    report(true, true, false);
    site.service->pushGatewayError(-9999, "sentinel", "test");
    ASSERT_TRUE(waitFor([&] { return site.hasError(-9999, "test"); }));
    EXPECT_EQ(site.statusCount(), statuses);
    EXPECT_EQ(site.service->currentSessionGen(), generation);
}

TEST(GatewaySiteReleaseConcurrency, ReleasesRacingAWaitingLoginWorkerEndIt) {
    SimSiteLogin site;
    site.sim->refuseConnectionsFor(std::chrono::minutes(5));
    std::string error;
    ASSERT_EQ(site.service->login("sim", "u1", "pw1", &error, false), 0);
    ASSERT_TRUE(waitFor([&] {
        return site.state() == State::LoginRequested && site.service->tradingApi() != nullptr;
    }));

    std::vector<std::thread> releasers;
    for (int r = 0; r < 3; ++r) {
        releasers.emplace_back([&] {
            site.service->releaseCurrentSiteSession();
            site.service->postReleaseCurrentSiteSession();
        });
    }
    for (auto& t : releasers) t.join();
    // The posted releases run before this task.
    std::atomic<bool> drained{false};
    ASSERT_TRUE(site.service->postControlTask([&] { drained = true; }));
    ASSERT_TRUE(waitFor([&] { return drained.load(); }));
    EXPECT_EQ(site.state(), State::Idle);
    // One login generation and one release; later releases found nothing.
    EXPECT_EQ(site.service->currentSessionGen(), 2u);
    EXPECT_EQ(site.service->tradingApi(), nullptr);
    EXPECT_EQ(site.sim->loginCount(), 0);
    EXPECT_EQ(site.peer->inFlightOperations(), 0);
    // The service takes the next login.
    EXPECT_EQ(site.service->login("sim", "u1", "pw1", &error, false), 0) << error;
}
