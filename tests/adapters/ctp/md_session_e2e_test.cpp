// The market-data adapter and handler against the simulated front over loopback: login,
// subscriptions and their answers, ticks of one and five levels, a forced disconnect with the
// automatic re-login, refused logins, the password setter and the flow folder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/ctp/ctp_market_data_api_adapter.h"
#include "adapters/ctp/ctp_md_handler.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "ctp_sim/sim_front.h"
#include "infra/logger.h"
#include "log_capture.h"
#include "test_util.h"
#include "wait_for.h"

namespace {

using adapters::ctp::CTPMarketDataApiAdapter;
using ports::trading::MarketData;
using ports::trading::ProviderError;

const char* kFixture = R"({
  "broker_id": "9999",
  "trading_day": "20261214",
  "require_authentication": false,
  "market": {"seed": 11, "ticks_per_second": 0},
  "exchanges": [{"exchange_id": "SHFE"}, {"exchange_id": "DCE"}],
  "instruments": [
    {"instrument_id": "rb2605", "exchange_id": "SHFE", "product_id": "rb", "last_price": 3500,
     "volume_multiple": 10, "price_tick": 1},
    {"instrument_id": "cu2605", "exchange_id": "SHFE", "product_id": "cu", "last_price": 70000,
     "volume_multiple": 5, "price_tick": 10},
    {"instrument_id": "m2609", "exchange_id": "DCE", "product_id": "m", "last_price": 2900,
     "volume_multiple": 10, "price_tick": 1}
  ],
  "users": [{"user_id": "8001", "password": "pw8001"}, {"user_id": "8002", "password": "pw8002"}]
})";

using testutil::waitFor;

template <std::size_t N>
void setText(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text);
}

CThostFtdcDepthMarketDataField tick(const char* instrument, const char* exchange, double last) {
    CThostFtdcDepthMarketDataField d;
    std::memset(&d, 0, sizeof(d));
    setText(d.InstrumentID, instrument);
    setText(d.ExchangeID, exchange);
    setText(d.TradingDay, "20261214");
    setText(d.UpdateTime, "10:15:00");
    d.UpdateMillisec = 500;
    d.LastPrice = last;
    d.Volume = 12;
    d.BidPrice1 = last - 1;
    d.BidVolume1 = 3;
    d.AskPrice1 = last + 1;
    d.AskVolume1 = 4;
    d.BidPrice2 = last - 2;
    d.BidVolume2 = 5;
    d.AskPrice5 = last + 5;
    d.AskVolume5 = 9;
    return d;
}

// Everything the port callbacks deliver, thread-safe.
struct Seen {
    std::mutex mutex;
    std::vector<MarketData> ticks;
    std::vector<MarketData> own;  // ticks of a callable given to subscribe
    std::vector<std::vector<bool>> connections;
    std::vector<ProviderError> errors;

    void attach(CTPMarketDataApiAdapter& a) {
        a.setMarketDataCallback([this](const MarketData& m) {
            std::lock_guard<std::mutex> lock(mutex);
            ticks.push_back(m);
        });
        a.setConnectionCallback([this](bool c, bool l, bool r) {
            std::lock_guard<std::mutex> lock(mutex);
            connections.push_back({c, l, r});
        });
        a.setErrorCallback([this](const ProviderError& e) {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(e);
        });
    }
    std::size_t tickCount(const std::string& instrument) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const auto& t : ticks) n += t.instrument_id == instrument ? 1 : 0;
        return n;
    }
    // Ticks of the instrument at this last price (the front also sends a snapshot on subscribe).
    std::size_t priceCount(const std::string& instrument, double price) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const auto& t : ticks)
            n += (t.instrument_id == instrument && t.last_price == price) ? 1 : 0;
        return n;
    }
    std::size_t errorCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return errors.size();
    }
    std::vector<std::vector<bool>> connectionList() {
        std::lock_guard<std::mutex> lock(mutex);
        return connections;
    }
};

class MdSessionE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::instance().init(logs_.path(), "DEBUG");
        ctpsim::SimFrontOptions options;
        options.fixtureJson = kFixture;
        options.ticksPerSecond = 0;
        sim_ = std::make_unique<ctpsim::SimFront>(options);
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
    }
    void TearDown() override {
        adapter_.reset();
        if (sim_) sim_->stop();
    }

    CTPProviderConfig config(const std::string& user = "8001",
                             const std::string& password = "pw8001") {
        CTPProviderConfig c;
        c.broker_id = "9999";
        c.user_id = user;
        c.investor_id = user;
        c.password = password;
        c.md_front = sim_->mdAddress();
        return c;
    }

    CTPMarketDataApiAdapter& make(const CTPProviderConfig& c) {
        adapter_ = std::make_unique<CTPMarketDataApiAdapter>(c);
        seen_.attach(*adapter_);
        return *adapter_;
    }

    // Connected and logged in through the port, the login asked for before the front connects.
    // Waits for the ready status, which the handler reports after its login lines (the ready
    // flag is up before them).
    CTPMarketDataApiAdapter& loggedIn(const CTPProviderConfig& c) {
        const std::size_t before = seen_.connectionList().size();
        auto& a = make(c);
        EXPECT_TRUE(a.login({c.user_id, c.password}).success);
        EXPECT_TRUE(a.connect({}).success);
        EXPECT_TRUE(readyReportedAfter(before));
        return a;
    }

    // Waits for a ready status among those reported after the first `before`.
    bool readyReportedAfter(std::size_t before) {
        return waitFor([&] {
            const auto states = seen_.connectionList();
            for (std::size_t i = before; i < states.size(); ++i) {
                if (states[i] == std::vector<bool>{true, true, true}) return true;
            }
            return false;
        });
    }

    testutil::TempDir logs_;
    testutil::LogCapture log_;
    std::unique_ptr<ctpsim::SimFront> sim_;
    std::unique_ptr<CTPMarketDataApiAdapter> adapter_;
    Seen seen_;
};

TEST_F(MdSessionE2E, LoginSubscribeAndTicksOfOneAndFiveLevels) {
    auto& a = loggedIn(config());
    const std::vector<std::vector<bool>> expected = {{true, false, false}, {true, true, true}};
    EXPECT_TRUE(waitFor([&] { return seen_.connectionList().size() >= 2; }));
    EXPECT_EQ(seen_.connectionList(), expected);
    // The request is logged once its call returns, which can be after its answer.
    EXPECT_TRUE(waitFor([&] {
        return log_.count(LogLevel::INFO,
                          "MD Request login, broker=9999, credentials=user, ret: 0") == 1u;
    }));
    EXPECT_FALSE(log_.contains("pw8001"));
    EXPECT_TRUE(log_.contains("MD API created in TEST mode, flow=(memory)"));

    Seen* seen = &seen_;
    const auto r = a.subscribe({"rb2605", "m2609", "rb2605", ""}, [seen](const MarketData& m) {
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->own.push_back(m);
    });
    ASSERT_TRUE(r.success) << r.error.message;
    EXPECT_TRUE(waitFor([&] { return log_.contains("MD subscribe result: request_id="); }));
    EXPECT_TRUE(log_.contains(", success=2, failed=0"));
    EXPECT_EQ(log_.count(LogLevel::DEBUG, "Subscribing: rb2605"), 1u);

    // The same ids again: nothing new goes out.
    EXPECT_TRUE(a.subscribe({"m2609", "rb2605"}, nullptr).success);
    EXPECT_EQ(log_.count(LogLevel::DEBUG, "Subscribe skipped: all instruments already subscribed"),
              1u);

    ASSERT_TRUE(sim_->injectTick(tick("rb2605", "SHFE", 3510)));
    ASSERT_TRUE(sim_->injectTick(tick("m2609", "DCE", 2910)));
    MarketData shfe;
    MarketData dce;
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        for (const auto& m : seen_.own) {
            if (m.instrument_id == "rb2605" && m.last_price == 3510) shfe = m;
            if (m.instrument_id == "m2609" && m.last_price == 2910) dce = m;
        }
        return !shfe.instrument_id.empty() && !dce.instrument_id.empty();
    }));
    EXPECT_EQ(seen_.tickCount("rb2605"), 0u);  // subscribe's callable replaced the earlier one
    EXPECT_EQ(shfe.depth_levels, 5);
    EXPECT_EQ(shfe.exchange_id, "SHFE");
    EXPECT_EQ(shfe.bid_price2, 3508);
    EXPECT_EQ(shfe.ask_volume5, 9);
    EXPECT_EQ(shfe.update_millisec, 500);
    EXPECT_EQ(shfe.volume, 12);
    EXPECT_EQ(dce.depth_levels, 1);
    EXPECT_EQ(dce.exchange_id, "");
    EXPECT_EQ(dce.bid_price2, 0);  // the record carried it; one-level ticks leave it 0
    EXPECT_EQ(dce.ask_volume5, 0);
    EXPECT_EQ(dce.bid_price1, 2909);
}

// A manual login made while the library thread is still inside its front-connected callback
// (the gateway logs in as soon as connect returns) goes out once, not twice.
TEST_F(MdSessionE2E, LoginRightAfterTheFrontConnectsGoesOutOnce) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    auto& a = make(config());
    // Hold the library thread inside the connection callback until the manual login is out.
    a.setConnectionCallback([gate](bool connected, bool logged_in, bool) {
        if (!connected || logged_in) return;
        std::unique_lock<std::mutex> lock(gate->m);
        gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
    });
    ASSERT_TRUE(a.connect({}).success);
    ASSERT_TRUE(a.isConnected());
    EXPECT_TRUE(a.login({"8001", "pw8001"}).success);
    {
        std::lock_guard<std::mutex> lock(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(waitFor([&] { return a.isReady(); }));
    // Answers come in order: once the subscription is answered, a second login would have been.
    ASSERT_TRUE(a.subscribe({"rb2605"}, nullptr).success);
    ASSERT_TRUE(waitFor([&] { return log_.contains("MD subscribe result"); }));
    EXPECT_EQ(log_.count(LogLevel::INFO, "MD Request login"), 1u);
    EXPECT_EQ(log_.count(LogLevel::INFO, "=== MD Login Success ==="), 1u);
    EXPECT_EQ(log_.count(LogLevel::INFO, "MD login already in flight"), 1u);
    EXPECT_EQ(seen_.errorCount(), 0u);
}

TEST_F(MdSessionE2E, UnknownInstrumentReachesTheErrorCallback) {
    auto& a = loggedIn(config());
    ASSERT_TRUE(a.subscribe({"zz0000", "cu2605"}, nullptr).success);
    ASSERT_TRUE(waitFor([&] { return seen_.errorCount() == 1; }));
    {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        EXPECT_EQ(seen_.errors[0].source, "Subscribe");
        EXPECT_NE(seen_.errors[0].code, 0);
        EXPECT_FALSE(seen_.errors[0].message.empty());
        EXPECT_GT(seen_.errors[0].request_id, 0u);
    }
    EXPECT_TRUE(waitFor([&] { return log_.contains(", success=1, failed=1"); })) << log_.all();
    EXPECT_EQ(log_.count(LogLevel::ERROR, "Failed to subscribe: zz0000"), 1u);
}

// A refused instrument does not count as subscribed: each refusal is reported once with its
// instrument, and the next subscribe that names it sends it again. The broker refuses one
// instrument of a call, a whole call, and a whole call whose answer comes before it returned.
TEST_F(MdSessionE2E, ARefusedSubscriptionIsSentAgain) {
    auto& a = loggedIn(config());
    const auto refusedOf = [&](std::size_t i) {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        return seen_.errors.size() > i ? seen_.errors[i].instrument_id : std::string("<none>");
    };
    ASSERT_TRUE(a.subscribe({"zz0000", "cu2605"}, nullptr).success);
    ASSERT_TRUE(waitFor([&] { return seen_.errorCount() == 1; }));
    EXPECT_EQ(refusedOf(0), "zz0000");
    EXPECT_TRUE(adapter_->handler()->isSubscribed("cu2605"));
    EXPECT_FALSE(adapter_->handler()->isSubscribed("zz0000"));

    sim_->failNextResponse("SubscribeMarketData", 16, "refused");
    ASSERT_TRUE(a.subscribe({"rb2605", "m2609", "cu2605"}, nullptr).success);
    ASSERT_TRUE(waitFor([&] { return seen_.errorCount() == 3; }));
    EXPECT_EQ(refusedOf(1), "rb2605");
    EXPECT_EQ(refusedOf(2), "m2609");
    EXPECT_FALSE(adapter_->handler()->isSubscribed("rb2605"));
    EXPECT_TRUE(adapter_->handler()->isSubscribed("cu2605"));

    std::string error;
    ASSERT_TRUE(sim_->answerBeforeReturn("SubscribeMarketData", 0, &error)) << error;
    sim_->failNextResponse("SubscribeMarketData", 16, "refused");
    ASSERT_TRUE(a.subscribe({"rb2605"}, nullptr).success);
    ASSERT_TRUE(waitFor([&] { return seen_.errorCount() == 4; }));
    EXPECT_EQ(refusedOf(3), "rb2605");
    EXPECT_FALSE(adapter_->handler()->isSubscribed("rb2605"));

    // Sent again, taken this time: its ticks come.
    ASSERT_TRUE(a.subscribe({"rb2605", "cu2605"}, nullptr).success);
    EXPECT_TRUE(adapter_->handler()->isSubscribed("rb2605"));
    sim_->injectTick(tick("rb2605", "SHFE", 3540));
    ASSERT_TRUE(waitFor([&] { return seen_.priceCount("rb2605", 3540) == 1; }));
    EXPECT_EQ(seen_.errorCount(), 4u);
}

TEST_F(MdSessionE2E, UnsubscribeStopsTicks) {
    auto& a = loggedIn(config());
    ASSERT_TRUE(a.subscribe({"rb2605", "cu2605"}, nullptr).success);
    ASSERT_TRUE(waitFor([&] { return log_.contains("MD subscribe result"); }));
    ASSERT_TRUE(a.unsubscribe({"rb2605", "rb2605"}).success);
    EXPECT_TRUE(waitFor([&] { return log_.contains("MD unsubscribe result"); }));
    sim_->injectTick(tick("rb2605", "SHFE", 3520));
    sim_->injectTick(tick("cu2605", "SHFE", 70100));
    ASSERT_TRUE(waitFor([&] { return seen_.priceCount("cu2605", 70100) == 1; }));
    EXPECT_EQ(seen_.priceCount("rb2605", 3520), 0u);
    // Unsubscribed ids are sent again by a later subscribe.
    ASSERT_TRUE(a.subscribe({"rb2605"}, nullptr).success);
    EXPECT_EQ(log_.count(LogLevel::DEBUG, "Subscribing: rb2605"), 2u);
}

TEST_F(MdSessionE2E, ForcedDisconnectLogsInAgainAndNeedsANewSubscription) {
    auto& a = loggedIn(config());
    ASSERT_TRUE(a.subscribe({"rb2605"}, nullptr).success);
    ASSERT_TRUE(waitFor([&] { return log_.contains("MD subscribe result"); }));

    sim_->dropAllConnections(0x2001);
    ASSERT_TRUE(waitFor([&] { return log_.contains("(Heartbeat timeout) ==="); })) << log_.all();
    ASSERT_TRUE(
        waitFor([&] { return log_.count(LogLevel::INFO, "=== MD Login Success ===") == 2; }));
    ASSERT_TRUE(waitFor([&] { return a.isReady(); }));
    const std::vector<std::vector<bool>> expected = {{true, false, false},
                                                     {true, true, true},
                                                     {false, false, false},
                                                     {true, false, false},
                                                     {true, true, true}};
    // The status callback follows the login flag and its log line on the callback thread.
    ASSERT_TRUE(waitFor([&] { return seen_.connectionList().size() >= expected.size(); }))
        << seen_.connectionList().size();
    EXPECT_EQ(seen_.connectionList(), expected);

    // The handler forgot the subscription; the same id goes out again.
    ASSERT_TRUE(a.subscribe({"rb2605"}, nullptr).success);
    EXPECT_EQ(log_.count(LogLevel::DEBUG, "Subscribing: rb2605"), 2u);
    ASSERT_TRUE(waitFor([&] { return log_.count(LogLevel::INFO, "MD subscribe result") == 2; }));
    sim_->injectTick(tick("rb2605", "SHFE", 3530));
    ASSERT_TRUE(waitFor([&] { return seen_.priceCount("rb2605", 3530) == 1; }));
}

TEST_F(MdSessionE2E, RefusedLoginIsTriedAgainAfterReconnectionAndOnRequest) {
    auto& a = make(config("8001", "wrong"));
    ASSERT_TRUE(a.connect({}).success);
    ASSERT_TRUE(a.isConnected());
    // The connected flag is up before the handler has decided about a login: the manual login
    // goes out once the handler waits for it.
    ASSERT_TRUE(log_.waitForLine("MD connected; waiting for manual login credentials"));
    ASSERT_TRUE(a.login({"8001", "wrong"}).success);
    ASSERT_TRUE(waitFor([&] { return seen_.errorCount() == 1; }));
    {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        EXPECT_EQ(seen_.errors[0].source, "MD Login");
        EXPECT_NE(seen_.errors[0].code, 0);
        EXPECT_EQ(seen_.errors[0].request_id, 1u);
    }
    EXPECT_FALSE(a.isLoggedIn());
    EXPECT_EQ(log_.count(LogLevel::ERROR, "=== MD Login Failed ==="), 1u);

    // The next front connection logs in again with the same credentials.
    sim_->dropAllConnections(0x1001);
    ASSERT_TRUE(
        waitFor([&] { return log_.count(LogLevel::INFO, "=== MD Front Connected ===") == 2; }));
    ASSERT_TRUE(waitFor([&] { return seen_.errorCount() == 2; }));
    EXPECT_EQ(log_.count(LogLevel::INFO, "MD Request login"), 2u);
    EXPECT_EQ(log_.count(LogLevel::INFO, "waiting for manual login credentials"), 1u);
    EXPECT_FALSE(a.isLoggedIn());

    // So does a request while the front stays connected; the password is never logged.
    ASSERT_TRUE(a.retryLogin().success);
    ASSERT_TRUE(waitFor([&] { return seen_.errorCount() == 3; }));
    EXPECT_EQ(log_.count(LogLevel::INFO, "MD login tried again"), 1u);
    EXPECT_EQ(log_.count(LogLevel::INFO, "MD Request login"), 3u);
    EXPECT_FALSE(log_.contains("wrong"));

    // After the session's end nothing is tried again.
    a.onSessionEnd();
    EXPECT_FALSE(a.retryLogin().success);
    EXPECT_EQ(log_.count(LogLevel::INFO, "MD Request login"), 3u);
}

// After a password change the handler must log in again with the new password.
TEST_F(MdSessionE2E, PasswordSetterKeepsTheAutomaticReloginWorking) {
    for (const bool use_setter : {true, false}) {
        SCOPED_TRACE(use_setter ? "with setter" : "without setter");
        const std::string old_pw = use_setter ? "pw8001" : "pw-new";
        const std::string new_pw = use_setter ? "pw-new" : "pw-newer";
        auto& a = loggedIn(config("8001", old_pw));
        const std::size_t logins = log_.count(LogLevel::INFO, "=== MD Login Success ===");
        const std::size_t failures = log_.count(LogLevel::ERROR, "=== MD Login Failed ===");

        // The trader session changes the broker password.
        CTPProviderConfig td = config("8001", old_pw);
        td.td_front = sim_->traderAddress();
        adapters::ctp::CTPTradingApiAdapter trader(td);
        ASSERT_TRUE(trader.connect({}).success);
        ASSERT_TRUE(waitFor([&] { return trader.isConnected(); }));
        ASSERT_TRUE(trader.login({"8001", old_pw}).success);
        ASSERT_TRUE(waitFor([&] { return trader.isLoggedIn(); }));
        ASSERT_TRUE(trader.changePassword("8001", old_pw, new_pw).success);
        ASSERT_TRUE(waitFor([&] { return sim_->password("8001") == new_pw; }));
        trader.onSessionEnd();
        trader.disconnect();

        if (use_setter) {
            ASSERT_TRUE(a.setPassword(new_pw));
        }
        const std::size_t statesBeforeDrop = seen_.connectionList().size();
        sim_->dropAllConnections(0x1001);
        if (use_setter) {
            ASSERT_TRUE(waitFor([&] {
                return log_.count(LogLevel::INFO, "=== MD Login Success ===") == logins + 1;
            })) << log_.all();
            EXPECT_TRUE(readyReportedAfter(statesBeforeDrop));
        } else {
            // The stale password is refused (and tried again at the next front connection).
            ASSERT_TRUE(waitFor([&] {
                return log_.count(LogLevel::ERROR, "=== MD Login Failed ===") == failures + 1;
            }));
            EXPECT_FALSE(a.isLoggedIn());
        }
        EXPECT_FALSE(log_.contains(new_pw));
    }
}

TEST_F(MdSessionE2E, BrokerOnlyLogin) {
    CTPProviderConfig c = config("", "");
    c.md_login_with_credentials = false;
    auto& a = make(c);
    ASSERT_TRUE(a.connect({}).success);
    ASSERT_TRUE(a.login({}).success);
    ASSERT_TRUE(waitFor([&] { return a.isReady(); })) << log_.all();
    EXPECT_TRUE(waitFor([&] {
        return log_.count(LogLevel::INFO,
                          "MD Request login, broker=9999, credentials=broker_only") == 1u;
    }));
}

TEST_F(MdSessionE2E, FrontFromTheConnectCallAndProductionFlowFolder) {
    testutil::TempDir flow;
    CTPProviderConfig c = config();
    c.md_front.clear();
    c.is_production_mode = true;
    c.flow_path = flow.path();
    auto& a = make(c);
    ASSERT_TRUE(a.login({"8001", "pw8001"}).success);
    ASSERT_TRUE(a.connect({"ctp", "", "8001", sim_->mdAddress()}).success);
    ASSERT_TRUE(waitFor([&] { return a.isReady(); }));
    EXPECT_TRUE(std::filesystem::is_directory(flow.path() + "/md_8001"));
    EXPECT_TRUE(
        log_.contains("MD API created in PRODUCTION mode, flow=" + flow.path() + "/md_8001/"));
    a.disconnect();
    EXPECT_FALSE(a.isConnected());
    EXPECT_FALSE(a.isReady());
}

TEST_F(MdSessionE2E, UnsafeUserIdIsRefusedAtConnect) {
    testutil::TempDir flow;
    CTPProviderConfig c = config("../8001");
    c.is_production_mode = true;
    c.flow_path = flow.path();
    auto& a = make(c);
    const auto r = a.connect({});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.message, "CTP_MD_CONNECT_FAILED");
    EXPECT_EQ(r.error.source, "ctp");
    EXPECT_TRUE(std::filesystem::is_empty(flow.path()));
    EXPECT_EQ(sim_->mdConnectionCount(), 0u);
}

}  // namespace
