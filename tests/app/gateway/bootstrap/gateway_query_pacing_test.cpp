// The pacing gate on a test clock: how long each query waits for the previous start, what
// moves the start, and what a query meets while its session ends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "log_capture.h"
#include "test_util.h"

namespace {

constexpr std::int64_t kSecond = 1000000000;

// A clock that stands still unless the test or a sleep moves it.
struct TestClock {
    std::int64_t now = 0;
    std::vector<std::int64_t> sleeps;

    void install(GatewayServiceTestPeer& peer) {
        peer.setQueryClock([this] { return now; },
                           [this](std::chrono::nanoseconds wait) {
                               sleeps.push_back(wait.count());
                               now += wait.count();
                           });
    }
};

class GatewayQueryPacing : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::instance().init(logs.path(), "DEBUG");
        clock.install(peer);
    }
    void TearDown() override { Logger::instance().init(logs.path(), "INFO"); }

    int query(const char* name, int result = 0) {
        return peer.sendThrottledCtpQuery(name, [result] { return result; });
    }

    testutil::TempDir logs;
    testutil::LogCapture log;
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer{service};
    TestClock clock;
};

TEST_F(GatewayQueryPacing, WaitIsWhatRemainsOfThePacingSinceThePreviousStart) {
    struct Case {
        const char* name;
        std::int64_t sincePrevious;  // from the previous start to this query's arrival
        std::int64_t wait;           // 0: no sleep, no wait line
        const char* waitLine;
    };
    const Case cases[] = {
        {"back to back", 1, 1099999999, "CTP query throttle: waiting 1099ms before ReqQryTrade"},
        {"half way", kSecond / 2, 600000000,
         "CTP query throttle: waiting 600ms before ReqQryTrade"},
        {"one nanosecond short", 1099999999, 1,
         "CTP query throttle: waiting 0ms before ReqQryTrade"},
        {"exactly the pacing", 1100000000, 0, nullptr},
        {"two seconds later", 2 * kSecond, 0, nullptr},
    };
    clock.now = 50 * kSecond;
    ASSERT_EQ(query("ReqQryOrder"), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.sleeps.clear();
        clock.now = peer.lastQueryStartNs() + c.sincePrevious;
        const std::size_t waitLines = log.count(LogLevel::DEBUG, "CTP query throttle: waiting");
        const std::int64_t arrival = clock.now;
        ASSERT_EQ(query("ReqQryTrade"), 0);
        if (c.wait == 0) {
            EXPECT_TRUE(clock.sleeps.empty());
            EXPECT_EQ(log.count(LogLevel::DEBUG, "CTP query throttle: waiting"), waitLines);
        } else {
            EXPECT_EQ(clock.sleeps, std::vector<std::int64_t>{c.wait});
            EXPECT_EQ(log.count(LogLevel::DEBUG, c.waitLine), 1u);
        }
        // The start is read after the wait: arrival plus the wait.
        EXPECT_EQ(peer.lastQueryStartNs(), arrival + c.wait);
    }
}

TEST_F(GatewayQueryPacing, FirstQueryAfterStartDoesNotWait) {
    clock.now = 3;  // the steady clock can be small: only a start of 0 means none yet
    EXPECT_EQ(query("ReqQryOrder", -7), -7);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(peer.lastQueryStartNs(), 3);
    EXPECT_EQ(log.count(LogLevel::DEBUG, "CTP query sent: ReqQryOrder, ret=-7"), 1u);
}

// A skip, a refusal and a throw each count as a start; the throw leaves the gate usable.
TEST_F(GatewayQueryPacing, EveryStartCountsWhateverTheClosureDoes) {
    struct Case {
        const char* name;
        std::function<int()> closure;
        int result;  // for the closures that return
        bool throws;
    };
    const Case cases[] = {
        {"skip", [] { return GatewayService::kQuerySkipped; }, -14, false},
        {"refusal", [] { return -3; }, -3, false},
        {"throw", []() -> int { throw std::runtime_error("port failed"); }, 0, true},
        {"empty closure", nullptr, 0, true},
    };
    peer.beginLoginGeneration();
    clock.now = 10 * kSecond;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.now += 5 * kSecond;
        const std::int64_t start = clock.now;
        if (c.throws) {
            EXPECT_ANY_THROW(peer.sendThrottledCtpQuery("ReqQryOrder", c.closure));
        } else {
            EXPECT_EQ(peer.sendThrottledCtpQuery("ReqQryOrder", c.closure), c.result);
        }
        EXPECT_EQ(peer.lastQueryStartNs(), start);
        EXPECT_EQ(peer.inFlightOperations(), 0);  // the lease went back
        clock.sleeps.clear();
        clock.now = start + kSecond / 2;
        EXPECT_EQ(query("ReqQryTrade"), 0);
        EXPECT_EQ(clock.sleeps, std::vector<std::int64_t>{600000000});
    }
}

TEST_F(GatewayQueryPacing, EndingSessionRefusesWithoutTouchingTheStart) {
    peer.beginLoginGeneration();
    clock.now = 7 * kSecond;
    ASSERT_EQ(query("ReqQryOrder"), 0);
    peer.setSessionEnding(true);
    clock.now += 1;
    bool called = false;
    EXPECT_EQ(peer.sendThrottledCtpQuery("ReqQryTrade",
                                         [&] {
                                             called = true;
                                             return 0;
                                         }),
              GatewayService::kQueryNoLease);
    EXPECT_FALSE(called);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(peer.lastQueryStartNs(), 7 * kSecond);
    EXPECT_EQ(log.count(LogLevel::WARN, "CTP query rejected while session is ending: ReqQryTrade"),
              1u);
    EXPECT_EQ(log.count(LogLevel::DEBUG, "CTP query sent: ReqQryTrade"), 0u);
}

// Before the first login there is nothing to release: no lease, but the same pacing. After
// it, the closure runs under a lease of the current generation.
TEST_F(GatewayQueryPacing, LeaseOnlyOnceASessionExists) {
    int inFlight = -1;
    const auto probe = [&] {
        inFlight = peer.inFlightOperations();
        return 0;
    };
    clock.now = kSecond;
    EXPECT_EQ(peer.sendThrottledCtpQuery("ReqQryOrder", probe), 0);
    EXPECT_EQ(inFlight, 0);
    EXPECT_EQ(peer.sendThrottledCtpQuery("ReqQryOrder", probe), 0);
    EXPECT_EQ(clock.sleeps, std::vector<std::int64_t>{1100000000});

    peer.beginLoginGeneration();
    EXPECT_EQ(peer.sendThrottledCtpQuery("ReqQryOrder", probe), 0);
    EXPECT_EQ(inFlight, 1);
    EXPECT_EQ(peer.inFlightOperations(), 0);
}

}  // namespace
