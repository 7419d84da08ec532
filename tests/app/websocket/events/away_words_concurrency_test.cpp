// Stops' words are kept on the conditional-order handler's thread while orders' are kept and
// the next answer takes them on the event dispatch thread: every word kept is taken exactly once.

#include "events/away_words.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using ws_events::AwayWords;

TEST(AwayWordsConcurrency, EveryWordKeptIsTakenOnce) {
    AwayWords words;
    constexpr int kEach = 500;
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    const auto keeper = [&](AwayWords::Kind kind, const std::string& prefix) {
        for (int i = 0; i < kEach; ++i) {
            words.keep({"sim_main|demo01", kind, prefix + std::to_string(i), "20261214", "", "m"});
        }
    };
    std::thread stops(keeper, AwayWords::Kind::Stop, "s");
    std::thread orders(keeper, AwayWords::Kind::Order, "o");
    std::thread answers([&] {
        while (!done.load()) {
            taken += static_cast<int>(words.takeEnded("sim_main|demo01", "20261215").size());
        }
    });
    stops.join();
    orders.join();
    done.store(true);
    answers.join();
    taken += static_cast<int>(words.takeEnded("sim_main|demo01", "20261215").size());
    EXPECT_EQ(taken.load(), 2 * kEach);
    EXPECT_EQ(words.size(), 0u);
}

}  // namespace
