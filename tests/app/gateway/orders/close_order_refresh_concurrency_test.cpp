// Close orders ending on callback threads while the refresh's task sends its query on the
// control thread and the front's answers settle it on the adapter's callback thread: every end
// is covered by a refresh whose rows reach its revision, and the refresh comes to rest.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "returns_sim.h"

namespace {

namespace gt = gateway::types;
using rettest::ReturnsSim;
using rettest::Type;

TEST(CloseOrderRefreshConcurrency, EndsDuringRefreshesAreAllCoveredByTheLastAnswer) {
    ReturnsSim s;
    ASSERT_TRUE(s.ready());
    constexpr int kEnders = 3;
    constexpr int kEndsEach = 40;

    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> seen[kEnders];
    std::vector<std::thread> enders;
    for (int t = 0; t < kEnders; ++t) {
        enders.emplace_back([&, t] {
            for (int i = 0; i < kEndsEach; ++i) {
                seen[t].push_back(s.peer.scheduleCloseOrderPositionRefresh(false, true));
                std::this_thread::yield();
            }
        });
    }
    // The test thread is the control thread: it runs every task the ends and settlements post.
    std::thread control([&] {
        while (!stop.load()) {
            if (s.peer.runQueuedControlTasks() == 0) std::this_thread::yield();
        }
    });
    for (auto& e : enders) e.join();
    const std::uint64_t last = static_cast<std::uint64_t>(kEnders * kEndsEach);
    ASSERT_TRUE(testutil::waitFor(
        [&] {
            const auto v = s.peer.closeOrderRefresh();
            return !v.queued && !v.inFlight && !v.pending && s.peer.queuedControlTasks() == 0;
        },
        std::chrono::seconds(60)));
    stop = true;
    control.join();

    // Each end got its own revision, and the counter counted every one.
    std::vector<std::uint64_t> all;
    for (const auto& v : seen) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), last);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
    EXPECT_EQ(s.peer.closeOrderRefresh().revision, last);

    // The last answer's rows carry the last revision: no end is left uncovered.
    ASSERT_TRUE(ReturnsSim::waitLast(s.positions, s.lastPositionRequestId()));
    std::uint64_t highest = 0;
    for (const auto& e : s.take<gt::PositionSnapshot>(Type::Position)) {
        if (e->is_last) highest = std::max(highest, e->close_order_refresh_revision);
    }
    EXPECT_EQ(highest, last);
    EXPECT_FALSE(s.peer.recoveryRequired());
}

}  // namespace
