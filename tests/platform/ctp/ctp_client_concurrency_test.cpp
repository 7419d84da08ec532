// Threads around the API stand-in: concurrent requests, the trading day read while it
// moves, and the promise that no callback runs once RegisterSpi(nullptr) and Release()
// have returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "support/spi_recorder.h"
#include "wait_for.h"

using namespace ctptest;

namespace {

std::unique_ptr<ctpsim::SimFront> startSim(double ticksPerSecond) {
    ctpsim::SimFrontOptions o;
    o.fixturePath = demoFixturePath();
    o.ticksPerSecond = ticksPerSecond;
    auto sim = std::make_unique<ctpsim::SimFront>(o);
    std::string error;
    EXPECT_TRUE(sim->start(&error)) << error;
    return sim;
}

TEST(CtpClientConcurrency, OrdersFromSeveralThreadsWithInterleavedReferences) {
    auto sim = startSim(0);
    TraderClient c(sim->traderAddress());
    c.login("demo01", "demo123");
    constexpr int kThreads = 4, kPerThread = 20;
    std::atomic<int> nextId{1000};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // References reach the front out of order across threads; that is allowed.
                auto o = limitOrder("demo01", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3500,
                                    1, 2000 + i * kThreads + t);
                if (c.api()->ReqOrderInsert(&o, ++nextId) != 0) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const size_t total = kThreads * kPerThread;
    ASSERT_TRUE(c.spi().waitCount("OnRtnOrder", 2 * total));
    EXPECT_EQ(c.spi().count("OnRspOrderInsert"), 0u);
    std::set<std::string> refs, sysIds;
    for (const auto& e : c.spi().named("OnRtnOrder")) {
        auto o = e.as<CThostFtdcOrderField>();
        refs.insert(text(o.OrderRef));
        if (o.OrderSubmitStatus == THOST_FTDC_OSS_Accepted) sysIds.insert(text(o.OrderSysID));
    }
    EXPECT_EQ(refs.size(), total);
    EXPECT_EQ(sysIds.size(), total);
}

// Calls of one kind from four threads while the test arms that kind again and again: each
// arm is taken by exactly one call, whichever thread makes it, and every other call goes.
TEST(CtpClientConcurrency, EachArmIsTakenByOneCallAmongSeveralThreads) {
    auto sim = startSim(0);
    TraderClient c(sim->traderAddress());
    c.login("demo01", "demo123");
    constexpr int kThreads = 4, kArms = 20;
    std::atomic<bool> stop{false};
    std::atomic<int> hit{0}, sent{0}, other{0};
    std::atomic<int> nextId{5000};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            CThostFtdcQryInvestorField q{};
            while (!stop) {
                const int rc = c.api()->ReqQryInvestor(&q, ++nextId);
                if (rc == -2) {
                    ++hit;
                } else if (rc == 0) {
                    ++sent;
                } else {
                    ++other;
                }
                // Paced: a front flooded faster than it answers reads the arming's
                // confirmation only behind the flood.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    const auto joinAll = [&] {
        stop = true;
        for (auto& th : threads)
            if (th.joinable()) th.join();
    };
    for (int i = 1; i <= kArms; ++i) {
        std::string error;
        const bool armed = sim->failNextCall("ReqQryInvestor", -2, 0, 0, &error);
        const bool taken = armed && testutil::waitFor([&] { return hit.load() >= i; });
        if (!taken) joinAll();
        ASSERT_TRUE(armed) << error;
        ASSERT_TRUE(taken) << i;
    }
    joinAll();
    EXPECT_EQ(hit.load(), kArms);
    EXPECT_EQ(other.load(), 0);
    // Every call that went out is answered.
    ASSERT_TRUE(testutil::waitFor(
        [&] { return c.spi().count("OnRspQryInvestor") == static_cast<size_t>(sent.load()); }));
}

// The trading day changes under a live session while another thread reads it: every read
// is one whole day, the old or the new.
TEST(CtpClientConcurrency, TradingDayReadWhileALiveMoveArrives) {
    auto sim = startSim(0);
    TraderClient c(sim->traderAddress());
    c.login("demo01", "demo123");
    const std::string old = sim->tradingDay(), next = "29991231";
    std::atomic<bool> seenNew{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!seenNew) {
            std::string day = c.api()->GetTradingDay();
            if (day == next)
                seenNew = true;
            else if (day != old)
                ++torn;
        }
    });
    std::string error;
    const bool moved = sim->advanceTradingDayLive(next, &error);
    EXPECT_TRUE(moved) << error;
    if (moved) EXPECT_TRUE(testutil::waitFor([&] { return seenNew.load(); }));
    seenNew = true;  // ends the reader either way
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// Counts callbacks that arrive after the test said "released".
class GuardedMdSpi : public CThostFtdcMdSpi {
  public:
    std::atomic<bool> released{false};
    std::atomic<int> late{0};
    std::atomic<int> ticks{0};
    std::atomic<bool> loggedIn{false};
    void OnRspUserLogin(CThostFtdcRspUserLoginField*, CThostFtdcRspInfoField*, int, bool) override {
        check();
        loggedIn = true;
    }
    void OnRtnDepthMarketData(CThostFtdcDepthMarketDataField*) override {
        check();
        ++ticks;
        std::this_thread::yield();
    }
    void OnRspSubMarketData(CThostFtdcSpecificInstrumentField*, CThostFtdcRspInfoField*, int,
                            bool) override {
        check();
    }
    void OnFrontConnected() override { check(); }
    void OnFrontDisconnected(int) override { check(); }

  private:
    void check() {
        if (released) ++late;
    }
};

// A market-data session logged in and subscribed to three instruments that tick.
CThostFtdcMdApi* subscribedMd(ctpsim::SimFront& sim, GuardedMdSpi& spi) {
    CThostFtdcMdApi* md = CThostFtdcMdApi::CreateFtdcMdApi("", false, false, false);
    md->RegisterSpi(&spi);
    std::string front = sim.mdAddress();
    md->RegisterFront(front.data());
    md->Init();
    CThostFtdcReqUserLoginField login{};
    // Login goes out once the front is connected.
    EXPECT_TRUE(testutil::waitFor([&] { return md->ReqUserLogin(&login, 1) == 0; }));
    EXPECT_TRUE(testutil::waitFor([&] { return spi.loggedIn.load(); }));
    char a[] = "rb2605", b[] = "m2605", c[] = "IF2603";
    char* ids[] = {a, b, c};
    EXPECT_EQ(md->SubscribeMarketData(ids, 3), 0);
    return md;
}

TEST(CtpClientConcurrency, NoCallbackAfterDetachAndRelease) {
    auto sim = startSim(1000);
    // A second session on the same front: while it sees new ticks, the front keeps sending
    // them to the detached session as well.
    GuardedMdSpi witnessSpi;
    CThostFtdcMdApi* witness = subscribedMd(*sim, witnessSpi);
    for (int round = 0; round < 3; ++round) {
        GuardedMdSpi spi;
        CThostFtdcMdApi* md = subscribedMd(*sim, spi);
        ASSERT_TRUE(testutil::waitFor([&] { return spi.ticks.load() >= 50; }));
        md->RegisterSpi(nullptr);
        spi.released = true;  // from here on no callback may run
        const int seen = witnessSpi.ticks.load();
        ASSERT_TRUE(testutil::waitFor([&] { return witnessSpi.ticks.load() >= seen + 50; }));
        md->Release();
        EXPECT_EQ(spi.late.load(), 0);
    }
    witness->RegisterSpi(nullptr);
    witness->Release();
}

TEST(CtpClientConcurrency, ReleaseWhileRequestsAndAnswersAreInFlight) {
    auto sim = startSim(0);
    for (int round = 0; round < 3; ++round) {
        TraderClient c(sim->traderAddress());
        c.login("demo01", "demo123");
        std::atomic<bool> stop{false};
        std::thread asker([&] {
            CThostFtdcQryInstrumentField q{};
            int id = 100;
            while (!stop) c.api()->ReqQryInstrument(&q, ++id);  // may fail once released: no crash
        });
        ASSERT_TRUE(c.spi().waitCount("OnRspQryInstrument", 30));
        stop = true;
        asker.join();
        c.release();
        size_t after = c.spi().count("OnRspQryInstrument");
        // Once the front has seen the connection end, nothing more can arrive for it.
        ASSERT_TRUE(testutil::waitFor([&] { return sim->traderConnectionCount() == 0; }));
        EXPECT_EQ(c.spi().count("OnRspQryInstrument"), after);
    }
}

}  // namespace
