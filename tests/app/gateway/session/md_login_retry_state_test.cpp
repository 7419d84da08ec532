// The tries after a refused market-data login: growing waits up to the maximum, one try per
// wait, and nothing left once the login succeeds or the session ends.

#include <gtest/gtest.h>

#include <chrono>

#include "session/md_login_retry_state.h"

namespace {

using gateway_detail::MarketDataLoginRetry;
using std::chrono::seconds;

TEST(MarketDataLoginRetry, WaitsGrowToTheMaximum) {
    const struct {
        int refusals;
        int seconds;
    } cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {7, 30}, {100, 30}};
    for (const auto& c : cases) {
        EXPECT_EQ(MarketDataLoginRetry::delayAfter(c.refusals), seconds(c.seconds)) << c.refusals;
    }
}

TEST(MarketDataLoginRetry, OneTryPerWaitAndTheStatusShowsTheRefusal) {
    MarketDataLoginRetry retry;
    const auto t0 = MarketDataLoginRetry::Clock::time_point{} + seconds(1000);
    EXPECT_FALSE(retry.takeDue(t0 + seconds(100)));  // nothing refused
    EXPECT_EQ(retry.refusal(), "");
    EXPECT_EQ(retry.retrySeconds(), 0);

    retry.noteRefusal("refused", t0);
    EXPECT_EQ(retry.refusal(), "refused");
    EXPECT_EQ(retry.retrySeconds(), 1);
    EXPECT_FALSE(retry.takeDue(t0));
    EXPECT_TRUE(retry.takeDue(t0 + seconds(1)));
    EXPECT_FALSE(retry.takeDue(t0 + seconds(1)));  // the next one a wait further on
    EXPECT_TRUE(retry.takeDue(t0 + seconds(2)));

    retry.noteRefusal("again", t0 + seconds(2));
    EXPECT_EQ(retry.refusal(), "again");
    EXPECT_EQ(retry.retrySeconds(), 2);
    EXPECT_FALSE(retry.takeDue(t0 + seconds(3)));
    EXPECT_TRUE(retry.takeDue(t0 + seconds(4)));

    retry.forget();
    EXPECT_FALSE(retry.takeDue(t0 + seconds(100)));
    EXPECT_EQ(retry.refusal(), "");
    EXPECT_EQ(retry.retrySeconds(), 0);
    retry.noteRefusal("after", t0 + seconds(100));  // counted from one again
    EXPECT_EQ(retry.retrySeconds(), 1);
}

}  // namespace
