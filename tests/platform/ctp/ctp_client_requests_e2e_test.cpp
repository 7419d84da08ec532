// Request calls of the API stand-in over real sockets: a call hands its frame to the library
// and returns (0 queued, -1 not connected) without waiting for the front; call faults armed
// at the front hit exactly the next call of their kind, on whichever library makes it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ctp_wire.h"
#include "support/sim_trader_test.h"
#include "wait_for.h"

using namespace ctptest;

namespace {

// A trader front that takes the handshake and then does not read until told to: whatever
// a call returns, it returned before the front saw its frame.
class HoldingFront {
  public:
    HoldingFront() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small window: a few frames fill it, the rest wait in the client library.
        const int small = 4096;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(listenFd_, 1) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HoldingFront() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
            if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
        }
        cv_.notify_all();
        thread_.join();
        ::close(listenFd_);
    }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    void startReading() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            reading_ = true;
        }
        cv_.notify_all();
    }
    size_t framesRead() {
        std::lock_guard<std::mutex> lock(mu_);
        return frames_.size();
    }
    // The request frames read so far, once there are at least n.
    std::vector<ctpwire::Frame> waitFrames(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_.size() >= n || done_; });
        return frames_;
    }

  private:
    void serve() {
        int fd = -1;
        while (fd < 0) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) {
                if (fd >= 0) ::close(fd);
                return;
            }
        }
        ctpwire::Frame hello;
        if (ctpwire::readFrame(fd, hello) && hello.msg() == ctpwire::Msg::Hello) {
            auto ok =
                ctpwire::encode(ctpwire::Msg::HelloOk, 0, 0, 0, true, 0, nullptr, 0, nullptr, 0);
            ctpwire::sendAll(fd, ok.data(), ok.size());
        }
        {
            std::unique_lock<std::mutex> lock(mu_);
            connFd_ = fd;
            cv_.wait(lock, [&] { return reading_ || stop_; });
        }
        ctpwire::Frame f;
        while (ctpwire::readFrame(fd, f)) {
            std::lock_guard<std::mutex> lock(mu_);
            frames_.push_back(f);
            cv_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
        connFd_ = -1;
        ::close(fd);
        cv_.notify_all();
    }

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    bool stop_ = false;
    bool reading_ = false;
    bool done_ = false;
    int connFd_ = -1;
    std::vector<ctpwire::Frame> frames_;
};

// Far more bytes than the socket buffers hold while the front does not read.
constexpr int kQueuedOrders = 30000;

TEST(ClientRequestsE2E, CallsReturnBeforeTheFrontReadsAndArriveInOrderLater) {
    HoldingFront front;
    TraderClient c(front.address());
    ASSERT_TRUE(c.waitConnected());
    auto calls = std::async(std::launch::async, [&] {
        for (int i = 1; i <= kQueuedOrders; ++i) {
            auto o =
                limitOrder("demo01", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3500, 1, i);
            const int rc = c.api()->ReqOrderInsert(&o, i);
            if (rc != 0) return rc;
        }
        return 0;
    });
    // A deadline only to end a hanging run: a call that waits for the front never returns.
    ASSERT_EQ(calls.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a call waited for the front";
    EXPECT_EQ(calls.get(), 0);
    EXPECT_EQ(front.framesRead(), 0u);

    front.startReading();
    const auto frames = front.waitFrames(kQueuedOrders);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kQueuedOrders));
    for (int i = 0; i < kQueuedOrders; ++i) {
        const auto& f = frames[static_cast<size_t>(i)];
        ASSERT_EQ(f.msg(), ctpwire::Msg::ReqOrderInsert) << i;
        ASSERT_EQ(f.h.requestId, i + 1) << i;
        ASSERT_EQ(f.body.size(), sizeof(CThostFtdcInputOrderField)) << i;
        CThostFtdcInputOrderField o{};
        std::memcpy(&o, f.body.data(), sizeof(o));
        ASSERT_EQ(text(o.OrderRef), std::to_string(i + 1)) << i;
    }
}

class ClientFaultsE2E : public SimTraderTest {
  protected:
    // A query call of ReqQryInvestor, the kind the faults below are armed for.
    static int queryInvestor(TraderClient& c, int id) {
        CThostFtdcQryInvestorField q{};
        return c.api()->ReqQryInvestor(&q, id);
    }
    // Asks for the account and waits for the answer: everything the front sent the library
    // before it has been read.
    void roundTrip(TraderClient& c) {
        CThostFtdcQryTradingAccountField q{};
        ask(
            c, [&](int id) { return c.api()->ReqQryTradingAccount(&q, id); },
            "OnRspQryTradingAccount");
    }
    static bool answered(TraderClient& c, int id) {
        return !c.spi().answers("OnRspQryInvestor", id).empty();
    }
};

TEST_F(ClientFaultsE2E, MinusOneWhileNotConnected) {
    // Never connected: nothing listens at the front's address.
    TraderClient nowhere("tcp://127.0.0.1:1");
    EXPECT_EQ(queryInvestor(nowhere, 1), -1);

    auto c = loggedIn();
    EXPECT_EQ(queryInvestor(*c, c->nextId()), 0);
    sim->refuseConnectionsFor(std::chrono::seconds(3));
    sim->dropAllConnections(0x1001);
    ASSERT_TRUE(c->spi().waitCount("OnFrontDisconnected", 1));
    EXPECT_EQ(queryInvestor(*c, c->nextId()), -1);
    ASSERT_TRUE(c->spi().waitCount("OnFrontConnected", 2, std::chrono::seconds(15)));
    const int back = c->nextId();
    EXPECT_EQ(queryInvestor(*c, back), 0);
    ASSERT_TRUE(c->spi().waitLast("OnRspQryInvestor", back));
}

// Each fault: armed, then a call of another kind (untouched), then the call it hits, then
// the next call of the kind, which goes as usual and returns at once (its answers are held
// at the front, so it cannot have waited for them).
TEST_F(ClientFaultsE2E, EachArmedFaultHitsOnlyTheNextCallOfItsKind) {
    auto c = loggedIn();
    struct Case {
        const char* control;
        // Makes the hit call and checks it; the request id is that call's.
        std::function<void(TraderClient&, int)> hit;
    };
    const Case cases[] = {
        {"fail-call ReqQryInvestor -2",
         [&](TraderClient& t, int id) { EXPECT_EQ(queryInvestor(t, id), -2); }},
        {"fail-call ReqQryInvestor -3",
         [&](TraderClient& t, int id) { EXPECT_EQ(queryInvestor(t, id), -3); }},
        {"throw ReqQryInvestor",
         [&](TraderClient& t, int id) { EXPECT_THROW(queryInvestor(t, id), std::exception); }},
        {"hold-call ReqQryInvestor",
         [&](TraderClient& t, int id) {
             auto held = std::async(std::launch::async, [&] { return queryInvestor(t, id); });
             // A failed check below still lets the call return.
             std::shared_ptr<void> release(nullptr, [&](void*) { sim->releaseHeldCalls(); });
             // Sent and answered while the call still waits.
             ASSERT_TRUE(t.spi().waitLast("OnRspQryInvestor", id));
             ASSERT_TRUE(testutil::waitFor([&] { return sim->heldCallCount() == 1; }));
             EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
             sim->releaseHeldCalls();
             EXPECT_EQ(held.get(), 0);
             EXPECT_EQ(sim->heldCallCount(), 0u);
         }},
        {"answer-before-return ReqQryInvestor",
         [&](TraderClient& t, int id) {
             sim->setAnswerDelay(std::chrono::milliseconds(300));
             EXPECT_EQ(queryInvestor(t, id), 0);
             const auto rows = t.spi().answers("OnRspQryInvestor", id);
             sim->setAnswerDelay(std::chrono::milliseconds(0));
             ASSERT_FALSE(rows.empty());
             EXPECT_TRUE(rows.back().isLast);
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.control);
        ASSERT_EQ(sim->control(k.control), "OK");
        roundTrip(*c);  // another kind: not hit
        const int hit = c->nextId();
        k.hit(*c, hit);
        const bool sent = std::string(k.control).rfind("fail-call", 0) != 0 &&
                          std::string(k.control).rfind("throw", 0) != 0;

        sim->holdNextAnswers("ReqQryInvestor");
        const int next = c->nextId();
        EXPECT_EQ(queryInvestor(*c, next), 0);
        EXPECT_FALSE(answered(*c, next));
        ASSERT_TRUE(testutil::waitFor([&] { return sim->heldFrameCount("ReqQryInvestor") > 0; }));
        sim->releaseHeld();
        ASSERT_TRUE(c->spi().waitLast("OnRspQryInvestor", next));
        // A refused call sent nothing: its id was never answered.
        EXPECT_EQ(answered(*c, hit), sent);
    }
}

// A held call does not outlive its connection: it returns when the connection is lost.
TEST_F(ClientFaultsE2E, AHeldCallReturnsWhenTheConnectionIsLost) {
    auto c = loggedIn();
    ASSERT_EQ(sim->control("hold-call ReqQryInvestor"), "OK");
    const int id = c->nextId();
    auto held = std::async(std::launch::async, [&] { return queryInvestor(*c, id); });
    std::shared_ptr<void> release(nullptr, [&](void*) { sim->releaseHeldCalls(); });
    ASSERT_TRUE(testutil::waitFor([&] { return sim->heldCallCount() == 1; }));
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    sim->dropAllConnections(0x1001);
    EXPECT_EQ(held.get(), 0);
}

// A library that connects after the arming gets the arm with the handshake: its first call
// of the kind, right after OnFrontConnected, takes it.
TEST_F(ClientFaultsE2E, ALibraryConnectingAfterTheArmingTakesIt) {
    ASSERT_EQ(sim->control("fail-call ReqAuthenticate -7"), "OK");
    TraderClient c(sim->traderAddress());
    ASSERT_TRUE(c.waitConnected());
    CThostFtdcReqAuthenticateField auth{};
    put(auth.BrokerID, "9999");
    put(auth.UserID, "demo01");
    put(auth.AppID, "orvex_demo_1.0");
    put(auth.AuthCode, "0000000000000000");
    EXPECT_EQ(c.api()->ReqAuthenticate(&auth, c.nextId()), -7);
    c.login("demo01", "demo123");  // the next one goes through
}

// Two libraries hold the arm: the first call on either takes it and the other lets it go;
// an arm naming a session stays with that session's library.
TEST_F(ClientFaultsE2E, TheFirstCallOnAnyLibraryTakesTheArmAndANamedSessionKeepsIt) {
    auto a = loggedIn();
    auto b = std::make_unique<TraderClient>(sim->traderAddress());
    const auto bLogin = b->login("demo02", "demo456");

    sim->failNextCall("ReqQryInvestor", -3);
    EXPECT_EQ(queryInvestor(*b, b->nextId()), -3);
    roundTrip(*b);  // the front has heard of it and told the other library
    roundTrip(*a);  // which has read that
    const int free = a->nextId();
    EXPECT_EQ(queryInvestor(*a, free), 0);
    ASSERT_TRUE(a->spi().waitLast("OnRspQryInvestor", free));

    std::string error;
    ASSERT_TRUE(sim->failNextCall("ReqQryInvestor", -2, 0, bLogin.SessionID, &error)) << error;
    const int other = a->nextId();
    EXPECT_EQ(queryInvestor(*a, other), 0);
    ASSERT_TRUE(a->spi().waitLast("OnRspQryInvestor", other));
    EXPECT_EQ(queryInvestor(*b, b->nextId()), -2);
}

TEST_F(ClientFaultsE2E, MarketDataCallsTakeMarketDataArms) {
    ASSERT_EQ(sim->control("fail-call SubscribeMarketData -2"), "OK");
    CThostFtdcMdApi* md = CThostFtdcMdApi::CreateFtdcMdApi("", false, false, false);
    MdRecorder spi;
    md->RegisterSpi(&spi);
    std::string front = sim->mdAddress();
    md->RegisterFront(front.data());
    md->Init();
    ASSERT_TRUE(spi.waitCount("OnFrontConnected", 1));
    char rb[] = "rb2605";
    char* ids[] = {rb};
    EXPECT_EQ(md->SubscribeMarketData(ids, 1), -2);
    EXPECT_EQ(md->SubscribeMarketData(ids, 1), 0);
    EXPECT_TRUE(spi.waitCount("OnRspSubMarketData", 1));
    md->RegisterSpi(nullptr);
    md->Release();
}

TEST_F(ClientFaultsE2E, CallFaultControlsRefuseWhatTheyCannotArm) {
    EXPECT_EQ(sim->control("fail-call ReqNoSuchThing -2"), "ERR unknown request ReqNoSuchThing");
    EXPECT_EQ(sim->control("throw ReqQryOrder session=424242"), "ERR no session 424242");
    EXPECT_EQ(sim->control("hold-call ReqQryOrder session=x").rfind("ERR unknown or malformed", 0),
              0u);
    EXPECT_EQ(sim->control("answer-before-return ReqQryOrder session=0").rfind("ERR", 0), 0u);
    std::string error;
    EXPECT_FALSE(sim->holdNextCallReturn("ReqQryOrder", 0, 424242, &error));
    EXPECT_EQ(error, "no session 424242");
}

}  // namespace
