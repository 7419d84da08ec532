#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"

using testutil::waitFor;

// Leases taken and given back on several threads while a releaser runs the release steps
// (ending flag, quiesce wait, generation step, flag cleared) round after round: no lease is
// granted while the flag is set, and the wait ends only when every lease is back.
TEST(GatewaySessionLeaseConcurrency, LeasesAgainstRepeatedReleases) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    peer.beginLoginGeneration();

    std::atomic<bool> stop{false};
    std::atomic<bool> endingMarker{false};
    std::atomic<int> round{0};
    std::atomic<int> violations{0};
    std::atomic<long> granted{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            while (!stop.load()) {
                const auto generation = service.currentSessionGen();
                const int r0 = round.load();
                const bool ending = endingMarker.load();
                auto lease = service.acquireSessionOperationLease(generation);
                const int r1 = round.load();
                if (lease) {
                    ++granted;
                    if (ending && r0 == r1) ++violations;  // granted inside a release
                    if (lease->leaseGeneration() != generation) ++violations;
                    std::this_thread::yield();  // hold it for a moment
                    lease.reset();
                }
            }
        });
    }

    for (int r = 0; r < 200; ++r) {
        peer.setSessionEnding(true);
        endingMarker = true;
        if (!service.waitForSessionOperationsToQuiesce()) {
            ADD_FAILURE() << "leases did not drain in round " << r;
            break;
        }
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(peer.inFlightOperations(), 0);  // nobody gets in while ending
            std::this_thread::yield();
        }
        endingMarker = false;
        round.fetch_add(1);
        peer.advanceGenerationForRelease();
        peer.setSessionEnding(false);
        // Let the workers take some leases of the new generation.
        const long before = granted.load();
        if (!waitFor([&] { return granted.load() > before; })) {
            ADD_FAILURE() << "no lease granted after round " << r;
            break;
        }
    }
    stop = true;
    for (auto& t : workers) t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(peer.inFlightOperations(), 0);
}

// The real release, requested from several threads while leases come and go.
TEST(GatewaySessionLeaseConcurrency, ConcurrentReleasesThroughTheControlThread) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    const auto g = peer.beginLoginGeneration();
    ASSERT_TRUE(service.start());

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                auto lease = service.acquireSessionOperationLease(g);
                if (lease) std::this_thread::yield();
            }
        });
    }
    std::vector<std::thread> releasers;
    for (int r = 0; r < 3; ++r) {
        releasers.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                service.releaseCurrentSiteSession();
                service.postReleaseCurrentSiteSession();
            }
        });
    }
    for (auto& t : releasers) t.join();
    stop = true;
    for (auto& t : threads) t.join();
    service.stop();
    EXPECT_EQ(peer.inFlightOperations(), 0);
    EXPECT_TRUE(service.isCurrentSession(g));  // nothing was there to release
}
