// The tries after a refused market-data login: growing waits up to the maximum, one try per
// wait, and nothing left once the login succeeds or the session ends; a wrong password three
// times in a row ends the tries.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "session/md_login_retry_state.h"

namespace {

using gateway_detail::MarketDataLoginRetry;
using std::chrono::seconds;

constexpr int kWrongPassword = 3;
constexpr int kOther = 63;  // any refusal but a wrong password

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

    EXPECT_FALSE(retry.noteRefusal(kOther, "refused", t0));
    EXPECT_EQ(retry.refusal(), "refused");
    EXPECT_EQ(retry.retrySeconds(), 1);
    EXPECT_FALSE(retry.takeDue(t0));
    EXPECT_TRUE(retry.takeDue(t0 + seconds(1)));
    EXPECT_FALSE(retry.takeDue(t0 + seconds(1)));  // the next one a wait further on
    EXPECT_TRUE(retry.takeDue(t0 + seconds(2)));

    EXPECT_FALSE(retry.noteRefusal(kOther, "again", t0 + seconds(2)));
    EXPECT_EQ(retry.refusal(), "again");
    EXPECT_EQ(retry.retrySeconds(), 2);
    EXPECT_FALSE(retry.takeDue(t0 + seconds(3)));
    EXPECT_TRUE(retry.takeDue(t0 + seconds(4)));

    retry.forget();
    EXPECT_FALSE(retry.takeDue(t0 + seconds(100)));
    EXPECT_EQ(retry.refusal(), "");
    EXPECT_EQ(retry.retrySeconds(), 0);
    EXPECT_FALSE(retry.noteRefusal(kOther, "after", t0 + seconds(100)));  // counted from one again
    EXPECT_EQ(retry.retrySeconds(), 1);
}

TEST(MarketDataLoginRetry, AWrongPasswordThreeTimesInARowEndsTheTries) {
    const auto t0 = MarketDataLoginRetry::Clock::time_point{} + seconds(1000);
    struct Case {
        const char* name;
        std::vector<int> refusals;  // error ids in order; 0 is a login that succeeded
        bool ends;                  // the last one ends the session
    };
    const Case cases[] = {
        {"three in a row", {kWrongPassword, kWrongPassword, kWrongPassword}, true},
        {"two", {kWrongPassword, kWrongPassword}, false},
        {"another refusal between", {kWrongPassword, kWrongPassword, kOther, kWrongPassword},
         false},
        {"a login between", {kWrongPassword, kWrongPassword, 0, kWrongPassword}, false},
        {"never for others", {kOther, kOther, kOther, kOther, kOther}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarketDataLoginRetry retry;
        bool ends = false;
        for (std::size_t i = 0; i < c.refusals.size(); ++i) {
            if (c.refusals[i] == 0) {
                retry.forget();
                continue;
            }
            ends = retry.noteRefusal(c.refusals[i], "refused", t0 + seconds(i));
            if (i + 1 < c.refusals.size()) EXPECT_FALSE(ends);
        }
        EXPECT_EQ(ends, c.ends);
        // Once ended, nothing is tried again.
        EXPECT_EQ(retry.takeDue(t0 + seconds(1000)), !c.ends);
    }
}

}  // namespace
