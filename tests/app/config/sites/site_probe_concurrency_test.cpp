/*
 * Drives probeSiteFronts with injected hooks instead of sockets, to pin how its threads are
 * batched and what happens when one cannot be started. The hooks share counters in each test's
 * stack frame by reference, so probe threads must have ended before the test returns. A mutex
 * guards the counters that probe threads touch, and a condition variable holds those threads until
 * the expected number of starts is reached.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/site_probe.h"

namespace {

using std::chrono::seconds;

// Packs the fronts two to a site with consecutive ports from 1000. An odd count leaves the last md
// side as "none": 17 gives nine sites, the last with td port 1016.
std::vector<SiteProbeInput> sitesWithFronts(int fronts) {
    std::vector<SiteProbeInput> inputs;
    for (int i = 0; i < fronts; i += 2) {
        SiteProbeInput in;
        in.site_id = "s" + std::to_string(i / 2);
        in.td_front = "tcp://10.0.0.1:" + std::to_string(1000 + i);
        in.md_front = i + 1 < fronts ? "tcp://10.0.0.1:" + std::to_string(1000 + i + 1) : "none";
        inputs.push_back(in);
    }
    return inputs;
}

// Each injected probe waits until every job of its batch has started, so a probe that ran fewer
// than 8 at a time would stall here (and fail after the generous wait), and one that ran more
// would show in the peak count.
TEST(SiteProbeConcurrency, SeventeenFrontsRunInBatchesOfEightEightAndOne) {
    constexpr int kFronts = 17;
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    int active = 0;
    int finished = 0;
    int peak = 0;
    bool stalled = false;
    std::vector<int> finishedAtStart;
    int threadStarts = 0;

    SiteProbeHooks hooks;
    hooks.before_thread_start = [&] { ++threadStarts; };  // caller's thread only
    hooks.probe_front = [&](const ParsedTcpFront& f) {
        std::unique_lock<std::mutex> lock(m);
        finishedAtStart.push_back(finished);
        // The number of starts that completes this probe's batch: finished 0 gives 8, finished 8
        // gives 16, and finished 16 gives 17, because min caps 24 at the total.
        const int batchEnd = std::min(kFronts, (finished / 8 + 1) * 8);
        ++started;
        ++active;
        peak = std::max(peak, active);
        cv.notify_all();
        // Waiting releases the mutex, which lets the rest of the batch enter and raise started.
        if (!cv.wait_for(lock, seconds(10), [&] { return started >= batchEnd; })) stalled = true;
        --active;
        ++finished;
        // Returning the port as latency ties each result to its front, so row i must show 1000 + 2
        // * i on its td side.
        return FrontProbeResult{"", "ok", static_cast<double>(f.port)};
    };

    const auto inputs = sitesWithFronts(kFronts);
    const auto rows = probeSiteFronts(inputs, hooks);

    EXPECT_FALSE(stalled);
    EXPECT_EQ(started, kFronts);
    EXPECT_EQ(threadStarts, kFronts);
    EXPECT_EQ(peak, 8);
    std::sort(finishedAtStart.begin(), finishedAtStart.end());
    std::vector<int> expected(8, 0);
    expected.insert(expected.end(), 8, 8);
    expected.push_back(16);
    EXPECT_EQ(finishedAtStart, expected);

    ASSERT_EQ(rows.size(), inputs.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].site_id, inputs[i].site_id);
        EXPECT_DOUBLE_EQ(rows[i].td.latency_ms.value_or(-1), 1000.0 + 2 * i);
    }
    EXPECT_EQ(rows.back().md.status, "failed");  // "none" never became a job
}

// Six fronts fit in one batch, but the third start throws, so exactly two probes are running when
// the exception begins to travel.
TEST(SiteProbeConcurrency, ThreadStartFailureJoinsTheStartedThreadsFirst) {
    std::mutex m;
    std::condition_variable cv;
    int startAttempts = 0;
    int finished = 0;

    SiteProbeHooks hooks;
    hooks.before_thread_start = [&] {
        std::lock_guard<std::mutex> lock(m);
        if (++startAttempts == 3) {
            cv.notify_all();
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "cannot start probe thread");
        }
    };
    hooks.probe_front = [&](const ParsedTcpFront&) {
        {
            // The inner scope frees the mutex before the sleep; otherwise the catch block could
            // block on it and hide a missing join.
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, seconds(10), [&] { return startAttempts >= 3; });
        }
        // Still busy when the failure happens: only a join makes the count below complete.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(m);
        ++finished;
        return FrontProbeResult{"", "ok", 1.0};
    };

    bool threw = false;
    try {
        probeSiteFronts(sitesWithFronts(6), hooks);
    } catch (const std::system_error& e) {
        threw = true;
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(finished, 2);
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    EXPECT_TRUE(threw);
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(startAttempts, 3);  // no later thread was attempted
}

}  // namespace
