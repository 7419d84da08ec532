// The market-data API stand-in against the simulated front over a loopback socket.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "support/sim_trader_test.h"
#include "support/spi_recorder.h"

using namespace ctptest;

namespace {

// Tests market data over real loopback connections to a front living in the same process. MdClient
// wraps the API and records its callbacks in spi; tests wait for a recorded count and then look at
// the events. The usual path is to start a front, log in, subscribe, wait for the snapshot tick,
// then move prices through SimFront and compare what arrives. Counts run from the client's
// creation, so each wait must include the earlier events. TraderClient joins in where a test needs
// the trader front as well.
class MdClient {
  public:
    explicit MdClient(const std::string& front) {
        api_ = CThostFtdcMdApi::CreateFtdcMdApi("", false, false, false);
        api_->RegisterSpi(&spi);
        // RegisterFront takes a non-const char*, so it gets a local copy. The recorder and the
        // address are both registered before Init, which starts connecting.
        std::string f = front;
        api_->RegisterFront(f.data());
        api_->Init();
    }
    ~MdClient() {
        // Detach the recorder first: spi is a member and is destroyed after this body, so no
        // callback may reach it by then. The API object is given back with Release, not delete.
        api_->RegisterSpi(nullptr);
        api_->Release();
    }
    CThostFtdcMdApi* api() { return api_; }
    // Logs in and returns the answer's error id.
    int login(const std::string& user = "", const std::string& password = "") {
        EXPECT_TRUE(spi.waitCount("OnFrontConnected", 1));
        CThostFtdcReqUserLoginField r{};
        put(r.BrokerID, "9999");
        put(r.UserID, user);
        put(r.Password, password);
        // A fresh id per login keeps a second login's answer apart from the first one's.
        int id = ++ids_;
        EXPECT_EQ(api_->ReqUserLogin(&r, id), 0);
        EXPECT_TRUE(spi.waitLast("OnRspUserLogin", id));
        auto a = spi.answers("OnRspUserLogin", id);
        return a.empty() ? -1 : a.back().errorId;
    }
    // Taken by value because the API wants mutable char pointers; they point into this copy, which
    // lives until the call returns. The return value only tells whether the request was sent; the
    // answers for the instruments come as callbacks.
    int subscribe(std::vector<std::string> ids) {
        std::vector<char*> ptrs;
        for (auto& s : ids) ptrs.push_back(s.data());
        return api_->SubscribeMarketData(ptrs.data(), static_cast<int>(ptrs.size()));
    }
    // Callers rely on arrival order: the first element is the snapshot of the first subscription,
    // and back() is the newest tick.
    std::vector<CThostFtdcDepthMarketDataField> ticks(const std::string& instrument) {
        std::vector<CThostFtdcDepthMarketDataField> out;
        for (const auto& e : spi.named("OnRtnDepthMarketData")) {
            auto t = e.as<CThostFtdcDepthMarketDataField>();
            if (text(t.InstrumentID) == instrument) out.push_back(t);
        }
        return out;
    }
    // n is the total for the instrument since the client was created, not the number of new ticks.
    // After the snapshot, waiting for the next tick means n = 2.
    bool waitTicks(const std::string& instrument, size_t n) {
        return spi.waitUntil([&](const std::vector<Event>& ev) {
            size_t c = 0;
            for (const auto& e : ev)
                if (e.name == "OnRtnDepthMarketData" &&
                    text(e.as<CThostFtdcDepthMarketDataField>().InstrumentID) == instrument)
                    ++c;
            return c >= n;
        });
    }

    MdRecorder spi;

  private:
    CThostFtdcMdApi* api_ = nullptr;
    int ids_ = 0;
};

std::unique_ptr<ctpsim::SimFront> startSim(double ticksPerSecond) {
    ctpsim::SimFrontOptions o;
    o.fixturePath = demoFixturePath();
    o.ticksPerSecond = ticksPerSecond;
    auto sim = std::make_unique<ctpsim::SimFront>(o);
    std::string error;
    // EXPECT and not ASSERT, because ASSERT macros return without a value and so cannot be used in
    // a function that returns one.
    EXPECT_TRUE(sim->start(&error)) << error;
    return sim;
}

TEST(MarketE2E, LoginWithOrWithoutCredentials) {
    auto sim = startSim(0);
    MdClient broker(sim->mdAddress());
    // Market data accepts a login with blank user and password; when a user is named, the password
    // is checked, as the next client shows.
    EXPECT_EQ(broker.login(), 0);
    EXPECT_EQ(std::string(broker.api()->GetTradingDay()), sim->tradingDay());
    MdClient wrong(sim->mdAddress());
    EXPECT_EQ(wrong.login("demo01", "bad"), 3);
    MdClient user(sim->mdAddress());
    EXPECT_EQ(user.login("demo01", "demo123"), 0);
}

// The front keeps its own count of the logins of a known user it refused for a wrong password,
// per front (a referee for a client that must stop trying); an unknown user is not counted.
TEST(MarketE2E, TheFrontCountsWrongPasswordLoginsOnEachFront) {
    auto sim = startSim(0);
    MdClient md(sim->mdAddress());
    EXPECT_EQ(md.login("demo01", "bad"), 3);
    EXPECT_EQ(md.login("nobody", "bad"), 3);
    EXPECT_EQ(md.login("demo01", "bad"), 3);
    // Three logins were refused with the same error 3, but only the two for demo01 count. The
    // argument picks the front: true for market data, false for trader.
    EXPECT_EQ(sim->wrongPasswordLogins(true), 2);
    EXPECT_EQ(sim->wrongPasswordLogins(false), 0);

    TraderClient trader(sim->traderAddress());
    ASSERT_TRUE(trader.waitConnected());
    // Filled in by hand so that the refusal can be read from the answer's error id.
    CThostFtdcReqUserLoginField req{};
    put(req.BrokerID, "9999");
    put(req.UserID, "demo01");
    put(req.Password, "bad");
    const int id = trader.nextId();
    ASSERT_EQ(trader.api()->ReqUserLogin(&req, id), 0);
    ASSERT_TRUE(trader.spi().waitLast("OnRspUserLogin", id));
    EXPECT_EQ(trader.spi().answers("OnRspUserLogin", id).back().errorId, 3);
    EXPECT_EQ(sim->wrongPasswordLogins(false), 1);
    EXPECT_EQ(sim->wrongPasswordLogins(true), 2);
    const std::string info = sim->control("info");
    // The leading space matters: without it the trader's key would also match inside
    // md_wrong_password_logins.
    EXPECT_NE(info.find(" wrong_password_logins=1"), std::string::npos) << info;
    EXPECT_NE(info.find(" md_wrong_password_logins=2"), std::string::npos) << info;
}

// An instrument's trading status as the exchange last set it, read back.
TEST(MarketE2E, TheFrontTellsAnInstrumentsTradingStatus) {
    auto sim = startSim(0);
    EXPECT_EQ(sim->instrumentStatus("rb2605"), THOST_FTDC_IS_Continous);
    EXPECT_EQ(sim->control("status rb2605 " + std::string(1, THOST_FTDC_IS_NoTrading)), "OK 1");
    EXPECT_EQ(sim->instrumentStatus("rb2605"), THOST_FTDC_IS_NoTrading);
    EXPECT_EQ(sim->control("instrument-status rb2605"), "OK " + std::string(1, THOST_FTDC_IS_NoTrading));
    // The change above touched rb2605 alone; m2605 keeps its status.
    EXPECT_EQ(sim->control("instrument-status m2605"), "OK " + std::string(1, THOST_FTDC_IS_Continous));
    // The direct call reports an unknown instrument as a zero character, the control command as an
    // ERR line.
    EXPECT_EQ(sim->instrumentStatus("nope"), '\0');
    EXPECT_EQ(sim->control("instrument-status nope"), "ERR no such instrument");
}

TEST(MarketE2E, SubscribeAnswersEachInstrumentAndRefusesUnknownOnes) {
    auto sim = startSim(0);
    MdClient c(sim->mdAddress());
    ASSERT_TRUE(c.spi.waitCount("OnFrontConnected", 1));
    // Before login every instrument is refused.
    ASSERT_EQ(c.subscribe({"rb2605"}), 0);
    ASSERT_TRUE(c.spi.waitCount("OnRspSubMarketData", 1));
    // The call itself returned 0 because the request was sent; the refusal, error 24, shows only
    // in the answer.
    EXPECT_EQ(c.spi.named("OnRspSubMarketData")[0].errorId, 24);

    ASSERT_EQ(c.login(), 0);
    ASSERT_EQ(c.subscribe({"rb2605", "zz0000", "IF2603"}), 0);
    // One answer from the refused attempt before login plus three from this request.
    ASSERT_TRUE(c.spi.waitCount("OnRspSubMarketData", 4));
    auto all = c.spi.named("OnRspSubMarketData");
    // Skips the answer from before login.
    std::vector<Event> answers(all.begin() + 1, all.end());
    ASSERT_EQ(answers.size(), 3u);
    // One call is one request: its answers share a request id and come in the order asked, and
    // only the final one is marked last, even though the middle one is an error.
    EXPECT_EQ(answers[0].requestId, answers[2].requestId);
    EXPECT_EQ(text(answers[1].as<CThostFtdcSpecificInstrumentField>().InstrumentID), "zz0000");
    EXPECT_EQ(answers[0].errorId, 0);
    EXPECT_EQ(answers[1].errorId, 16);
    EXPECT_EQ(answers[2].errorId, 0);
    EXPECT_FALSE(answers[0].isLast);
    EXPECT_TRUE(answers[2].isLast);
    // Each new subscription starts with a snapshot.
    ASSERT_TRUE(c.waitTicks("rb2605", 1));
    ASSERT_TRUE(c.waitTicks("IF2603", 1));
    EXPECT_EQ(c.ticks("rb2605")[0].LastPrice, 3520);
    // The front lists what it sends ticks of: the refused id is not among them.
    EXPECT_EQ(sim->mdSubscribed(), (std::set<std::string>{"IF2603", "rb2605"}));
    EXPECT_EQ(sim->control("md-subscriptions"), "OK IF2603 rb2605");

    // Unsubscribed instruments get no more ticks.
    char rb[] = "rb2605";
    char* ids[] = {rb};
    ASSERT_EQ(c.api()->UnSubscribeMarketData(ids, 1), 0);
    ASSERT_TRUE(c.spi.waitCount("OnRspUnSubMarketData", 1));
    size_t before = c.ticks("rb2605").size();
    // IF2603 is moved second on purpose. Once its second tick is in, after its snapshot, an rb2605
    // tick sent earlier on the same connection would be in as well, so the unchanged count below
    // is not just a matter of looking too soon.
    ASSERT_TRUE(sim->setLastPrice("rb2605", 3525));
    ASSERT_TRUE(sim->setLastPrice("IF2603", 3901));
    ASSERT_TRUE(c.waitTicks("IF2603", 2));
    EXPECT_EQ(c.ticks("rb2605").size(), before);
    EXPECT_EQ(sim->control("md-subscriptions"), "OK IF2603");
}

TEST(MarketE2E, FiveLevelsForShfeAndIneOneLevelOtherwise) {
    auto sim = startSim(0);
    MdClient c(sim->mdAddress());
    ASSERT_EQ(c.login(), 0);
    ASSERT_EQ(c.subscribe({"rb2605", "sc2604", "cu2603", "m2605", "IF2603"}), 0);
    for (const char* id : {"rb2605", "sc2604", "cu2603", "m2605", "IF2603"})
        ASSERT_TRUE(c.waitTicks(id, 1)) << id;
    struct Case {
        const char* instrument;
        const char* exchange;
        bool deep;
    } cases[] = {{"rb2605", "SHFE", true},
                 {"sc2604", "INE", true},
                 {"cu2603", "", true},  // the exchange field is blank for this one
                 {"m2605", "DCE", false},
                 {"IF2603", "CFFEX", false}};
    for (const auto& k : cases) {
        auto t = c.ticks(k.instrument)[0];
        EXPECT_EQ(text(t.ExchangeID), k.exchange) << k.instrument;
        EXPECT_GT(t.BidPrice1, 0) << k.instrument;
        EXPECT_GT(t.AskPrice1, t.BidPrice1) << k.instrument;
        // Compared for equality, so the shallow instruments must also have nothing positive at
        // level 5, nor at level 2 below.
        EXPECT_EQ(t.BidPrice5 > 0, k.deep) << k.instrument;
        EXPECT_EQ(t.AskVolume2 > 0, k.deep) << k.instrument;
        EXPECT_GT(t.UpperLimitPrice, t.LastPrice) << k.instrument;
    }
}

TEST(MarketE2E, RandomWalkTicksStayOnTheGridAndWithinLimits) {
    // At 50 ticks a second the 30 ticks waited for take well under a second.
    auto sim = startSim(50);
    MdClient c(sim->mdAddress());
    ASSERT_EQ(c.login(), 0);
    ASSERT_EQ(c.subscribe({"i2605"}), 0);
    ASSERT_TRUE(c.waitTicks("i2605", 30));
    for (const auto& t : c.ticks("i2605")) {
        // The price step is 0.5, so price / 0.5 must be whole: 780.5 gives 1561, while 780.7 would
        // give 1561.4 and fail. The small tolerance takes up floating-point rounding.
        double steps = t.LastPrice / 0.5;
        EXPECT_NEAR(steps, std::round(steps), 1e-6);
        EXPECT_LE(t.LastPrice, t.UpperLimitPrice);
        EXPECT_GE(t.LastPrice, t.LowerLimitPrice);
    }
    auto all = c.ticks("i2605");
    // Volume is the running total for the day, so it may stand still but not fall.
    EXPECT_GE(all.back().Volume, all.front().Volume);
}

// A receiver takes a tick stamped like the one before it as a repeat and drops it, so every
// tick of an instrument, a new subscription's snapshot included, is stamped later than the
// last, also when prices move faster than the clock's millisecond.
TEST(MarketE2E, EachTickOfAnInstrumentIsStampedLaterThanTheOneBefore) {
    auto sim = startSim(0);
    MdClient c(sim->mdAddress());
    ASSERT_EQ(c.login(), 0);
    ASSERT_EQ(c.subscribe({"cu2603"}), 0);
    ASSERT_TRUE(c.waitTicks("cu2603", 1));
    constexpr int kMoves = 200;
    // Flips between 72300 and 72310, so each call is a real change of price, made as fast as the
    // loop can run.
    for (int i = 0; i < kMoves; ++i) ASSERT_TRUE(sim->setLastPrice("cu2603", 72300 + 10 * (i % 2)));
    // A second session's snapshot comes from the same state, after the moves.
    MdClient late(sim->mdAddress());
    ASSERT_EQ(late.login(), 0);
    ASSERT_EQ(late.subscribe({"cu2603"}), 0);
    ASSERT_TRUE(late.waitTicks("cu2603", 1));
    // The snapshot plus one tick for each move, 201 in all.
    ASSERT_TRUE(c.waitTicks("cu2603", kMoves + 1));

    auto ticks = c.ticks("cu2603");
    // Added at the end because the late snapshot was taken after the last move; the loop then
    // checks it against that move's tick.
    ticks.push_back(late.ticks("cu2603").front());
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        // Adding 1000 makes the milliseconds four digits wide, so comparing text compares time: 9
        // and 10 become 1009 and 1010, where plain "9" would sort after "10".
        const std::string before = text(ticks[i - 1].UpdateTime) + "." +
                                   std::to_string(1000 + ticks[i - 1].UpdateMillisec);
        const std::string now =
            text(ticks[i].UpdateTime) + "." + std::to_string(1000 + ticks[i].UpdateMillisec);
        // The stamp has no date, so across midnight a later time is smaller as text. Only the step
        // from the last second of the day to the first is let through.
        const bool pastMidnight = before.rfind("23:59:59", 0) == 0 && now.rfind("00:00:00", 0) == 0;
        ASSERT_TRUE(now > before || pastMidnight)
            << "tick " << i << ": " << before << " then " << now;
    }
}

TEST(MarketE2E, InjectedTickArrivesExactlyAndFillsARestingOrder) {
    auto sim = startSim(0);
    TraderClient trader(sim->traderAddress());
    trader.login("demo01", "demo123");
    // A buy at 3510 lies below the demo fixture's last price of 3520, so it rests and does not
    // trade at once.
    auto o = limitOrder("demo01", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3510, 1, 700);
    ASSERT_EQ(trader.api()->ReqOrderInsert(&o, trader.nextId()), 0);
    ASSERT_TRUE(trader.spi().waitCount("OnRtnOrder", 2));
    EXPECT_EQ(trader.spi().count("OnRtnTrade"), 0u);

    MdClient c(sim->mdAddress());
    ASSERT_EQ(c.login(), 0);
    ASSERT_EQ(c.subscribe({"rb2605"}), 0);
    // Wait for the snapshot first, so that the injected tick is surely the second one.
    ASSERT_TRUE(c.waitTicks("rb2605", 1));
    CThostFtdcDepthMarketDataField tick{};
    put(tick.TradingDay, sim->tradingDay());
    put(tick.InstrumentID, "rb2605");
    put(tick.ExchangeID, "SHFE");
    put(tick.UpdateTime, "10:15:30");
    tick.UpdateMillisec = 500;
    // Below the resting buy's 3510, so this tick also sets off the fill checked at the end.
    tick.LastPrice = 3505;
    tick.Volume = 12345;
    tick.BidPrice1 = 3504;
    tick.BidVolume1 = 7;
    tick.AskPrice1 = 3506;
    tick.AskVolume1 = 9;
    // Level 3 is set while level 2 stays zero, so the comparison below also shows that the front
    // does not tidy the book.
    tick.BidPrice3 = 3502;
    ASSERT_TRUE(sim->injectTick(tick));
    ASSERT_TRUE(c.waitTicks("rb2605", 2));
    auto got = c.ticks("rb2605").back();
    // Compares the whole struct, so fields left at zero must arrive as zero too.
    EXPECT_EQ(std::memcmp(&got, &tick, sizeof(tick)), 0);
    // The price crossed the resting buy: it fills at its own price.
    ASSERT_TRUE(trader.spi().waitCount("OnRtnTrade", 1));
    EXPECT_EQ(trader.spi().named("OnRtnTrade")[0].as<CThostFtdcTradeField>().Price, 3510);
}

TEST(MarketE2E, ReconnectsAfterADropAndTheFrontForgetsTheSession) {
    auto sim = startSim(0);
    MdClient c(sim->mdAddress());
    ASSERT_EQ(c.login(), 0);
    sim->dropAllConnections(0x2001);
    ASSERT_TRUE(c.spi.waitCount("OnFrontDisconnected", 1));
    EXPECT_EQ(c.spi.named("OnFrontDisconnected")[0].reason, 0x2001);
    // The API reconnects by itself but does not log in again, so the new session starts without a
    // login.
    ASSERT_TRUE(c.spi.waitCount("OnFrontConnected", 2));
    ASSERT_EQ(c.subscribe({"rb2605"}), 0);
    ASSERT_TRUE(c.spi.waitCount("OnRspSubMarketData", 1));
    EXPECT_EQ(c.spi.named("OnRspSubMarketData")[0].errorId, 24);  // log in again first
}

}  // namespace

namespace {

class MarketDataOutage : public SimTraderTest {};

// Market data alone goes away for a while: its client is told and closed, its reconnects are
// refused until the time is up, and then it comes back; the trader session never notices.
TEST_F(MarketDataOutage, DropsAndRefusesMarketDataAloneForAWhile) {
    auto trader = loggedIn();
    MdClient md(sim->mdAddress());
    ASSERT_EQ(md.login(), 0);

    // Taken before the drop, so the time measured below cannot come out shorter than the outage
    // itself.
    const auto start = std::chrono::steady_clock::now();
    sim->dropMarketDataConnectionsFor(std::chrono::milliseconds(2000), 0x1002);
    ASSERT_TRUE(md.spi.waitCount("OnFrontDisconnected", 1));
    EXPECT_EQ(md.spi.named("OnFrontDisconnected")[0].reason, 0x1002);
    // The long limit leaves room for the 2 seconds of refusals and for the client's wait before
    // its next try.
    ASSERT_TRUE(md.spi.waitCount("OnFrontConnected", 2, std::chrono::seconds(15)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    // At least one, since how many tries fall within the outage depends on the client's retry
    // timing.
    EXPECT_GE(sim->refusedMdConnectionCount(), 1u);

    // Checked only after market data is back, so the whole outage is covered for the trader
    // session.
    EXPECT_EQ(trader->spi().named("OnFrontDisconnected").size(), 0u);
    EXPECT_EQ(sim->refusedTraderConnectionCount(), 0u);
    EXPECT_EQ(sim->control("md-drop 10"), "OK");
    EXPECT_EQ(sim->control("md-drop x").rfind("ERR", 0), 0u);
}

}  // namespace
