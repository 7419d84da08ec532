// How far a client has read, from its pongs: pings every so many bytes handed over, the window
// closes only for a client that answers and lags both in bytes and in time.

#include "server/client_read_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Clock = ClientReadWindow::Clock;
using namespace std::chrono_literals;

TEST(ClientReadWindow, PingsEverySoManyBytesAndClosesOnlyForALaggingClientThatAnswers) {
    ClientReadWindow w(100, 30, 50ms);
    const Clock::time_point t0{};
    std::vector<std::string> pings;
    std::string ping;
    for (int i = 0; i < 12; ++i) {
        if (w.handedOver(10, t0, &ping)) pings.push_back(ping);
    }
    ASSERT_EQ(pings.size(), 4u);  // after 30, 60, 90 and 120 bytes
    // No pong yet: a client that may never answer is not held back.
    EXPECT_FALSE(w.full(t0 + 1s));
    EXPECT_TRUE(w.pong(pings[0]));  // read the first 30
    EXPECT_EQ(w.unconfirmed(), 90u);
    EXPECT_FALSE(w.full(t0 + 1s));  // less than the window unconfirmed
    for (int i = 0; i < 2; ++i) w.handedOver(10, t0, &ping);
    EXPECT_EQ(w.unconfirmed(), 110u);
    EXPECT_FALSE(w.full(t0 + 49ms));  // the oldest ping has not waited the grace yet
    EXPECT_TRUE(w.full(t0 + 50ms));
    // A later pong confirms the earlier pings too.
    EXPECT_TRUE(w.pong(pings[2]));
    EXPECT_EQ(w.unconfirmed(), 50u);
    EXPECT_FALSE(w.full(t0 + 1s));
}

TEST(ClientReadWindow, APongOfNoWaitingPingChangesNothing) {
    ClientReadWindow w(10, 10, 0ms);
    std::string ping;
    ASSERT_TRUE(w.handedOver(20, Clock::time_point{}, &ping));
    for (const std::string other : {"", "hello", "orvex-read-", "orvex-read-x", "orvex-read-7",
                                    "orvex-read-99999999999999999999"}) {
        EXPECT_FALSE(w.pong(other)) << other;
    }
    EXPECT_FALSE(w.answering());
    EXPECT_TRUE(w.pong(ping));
    EXPECT_FALSE(w.pong(ping));  // answered already
    EXPECT_TRUE(w.answering());
}

TEST(ClientReadWindow, PingsWaitingAreBounded) {
    ClientReadWindow w(1u << 30, 1, 0ms);
    std::string ping;
    std::size_t sent = 0;
    for (int i = 0; i < 1000; ++i) sent += w.handedOver(1, Clock::time_point{}, &ping) ? 1 : 0;
    EXPECT_EQ(sent, ClientReadWindow::kMaxPingsWaiting);
}

}  // namespace
