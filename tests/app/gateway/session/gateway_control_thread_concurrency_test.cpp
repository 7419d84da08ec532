#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"

using testutil::waitFor;

// Tasks posted from several threads run one at a time, each poster's tasks in its order.
TEST(GatewayControlThreadConcurrency, PostsFromManyThreadsRunSeriallyInPostingOrder) {
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 500;
    GatewayService service(GatewayConfig{});
    ASSERT_TRUE(service.start());

    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> done{0};
    std::map<int, std::vector<int>> byPoster;  // only touched on the control thread
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i) {
                const auto post =
                    (i % 2) ? &GatewayService::postQueryTask : &GatewayService::postControlTask;
                ASSERT_TRUE((service.*post)([&, p, i] {
                    if (running.fetch_add(1) != 0) ++overlaps;
                    byPoster[p].push_back(i);
                    running.fetch_sub(1);
                    ++done;
                }));
            }
        });
    }
    for (auto& t : posters) t.join();
    ASSERT_TRUE(waitFor([&] { return done.load() == kPosters * kPerPoster; }));
    service.stop();
    EXPECT_EQ(overlaps.load(), 0);
    for (int p = 0; p < kPosters; ++p) {
        ASSERT_EQ(byPoster[p].size(), static_cast<std::size_t>(kPerPoster));
        for (int i = 0; i < kPerPoster; ++i) ASSERT_EQ(byPoster[p][i], i);
    }
}

// Posting races the stop: every task the queue accepted runs; the rest are refused.
TEST(GatewayControlThreadConcurrency, NoAcceptedTaskIsLostWhenStopRacesThePosts) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        GatewayService service(GatewayConfig{});
        ASSERT_TRUE(service.start());
        std::atomic<int> accepted{0};
        std::atomic<int> ran{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> posters;
        for (int p = 0; p < 3; ++p) {
            posters.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 300; ++i) {
                    if (service.postControlTask([&] { ++ran; })) ++accepted;
                }
            });
        }
        go = true;
        service.stop();
        for (auto& t : posters) t.join();
        // The stop drained the queue before the thread ended; later posts were refused.
        EXPECT_EQ(ran.load(), accepted.load());
    }
}
