// Broker behaviours of the simulated front that later gateway work tests against: held
// answers, answers before the call returns, refused cancels, today's closes in position
// details, night-session dates, a trading day moving under live sessions, and exercise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "support/sim_trader_test.h"
#include "wait_for.h"

using namespace ctptest;

namespace {

class BrokerControlsE2E : public SimTraderTest {
  protected:
    // The records of a query's answers.
    template <class Row>
    static std::vector<Row> records(const std::vector<Event>& answers) {
        std::vector<Row> out;
        for (const auto& e : answers)
            if (e.hasRecord) out.push_back(e.as<Row>());
        return out;
    }
    std::vector<CThostFtdcInvestorPositionField> positions(TraderClient& c,
                                                           const std::string& instrument) {
        CThostFtdcQryInvestorPositionField q{};
        put(q.InstrumentID, instrument);
        return records<CThostFtdcInvestorPositionField>(ask(
            c, [&](int id) { return c.api()->ReqQryInvestorPosition(&q, id); },
            "OnRspQryInvestorPosition"));
    }
    std::vector<CThostFtdcInvestorPositionDetailField> details(TraderClient& c,
                                                               const std::string& instrument) {
        CThostFtdcQryInvestorPositionDetailField q{};
        put(q.InstrumentID, instrument);
        return records<CThostFtdcInvestorPositionDetailField>(ask(
            c, [&](int id) { return c.api()->ReqQryInvestorPositionDetail(&q, id); },
            "OnRspQryInvestorPositionDetail"));
    }
    static int total(const std::vector<CThostFtdcInvestorPositionField>& rows) {
        int n = 0;
        for (const auto& r : rows) n += r.Position;
        return n;
    }
    // Index of the first event matching, or -1.
    static int indexOf(const std::vector<Event>& events,
                       const std::function<bool(const Event&)>& match) {
        for (size_t i = 0; i < events.size(); ++i)
            if (match(events[i])) return static_cast<int>(i);
        return -1;
    }
    // A resting day order (buy m2605 below the market) and its accepted return.
    CThostFtdcOrderField resting(TraderClient& c, int ref) {
        insert(c,
               limitOrder("demo01", "m2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 2940, 1, ref));
        EXPECT_TRUE(waitReturns(c, std::to_string(ref), 2));
        return ordersWithRef(c, std::to_string(ref)).at(1);
    }
    // A buy of one rb2605 lot that crosses the market and fills at once.
    void fillNow(TraderClient& c, int ref, size_t tradesBefore) {
        insert(c,
               limitOrder("demo01", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3530, 1, ref));
        ASSERT_TRUE(c.spi().waitCount("OnRtnTrade", tradesBefore + 1));
    }
};

TEST_F(BrokerControlsE2E, HeldCancelReturnWaitsWhileAnotherFillArrives) {
    auto c = loggedIn();
    auto working = resting(*c, 200);
    sim->holdNextAnswers("ReqOrderAction");
    auto cancel = cancelOf(working);
    ASSERT_EQ(c->api()->ReqOrderAction(&cancel, c->nextId()), 0);
    // The broker cancelled the order at once; only the answers wait.
    fillNow(*c, 201, 0);
    EXPECT_EQ(ordersWithRef(*c, "200").size(), 2u);

    sim->releaseHeld();
    ASSERT_TRUE(waitReturns(*c, "200", 3));
    EXPECT_EQ(ordersWithRef(*c, "200")[2].OrderStatus, THOST_FTDC_OST_Canceled);
    auto events = c->spi().snapshot();
    int trade = indexOf(events, [](const Event& e) { return e.name == "OnRtnTrade"; });
    int cancelled = indexOf(events, [](const Event& e) {
        return e.name == "OnRtnOrder" &&
               e.as<CThostFtdcOrderField>().OrderStatus == THOST_FTDC_OST_Canceled;
    });
    EXPECT_LT(trade, cancelled);
}

TEST_F(BrokerControlsE2E, HeldPositionAnswerDroppedAnswerAndResumeWithoutReplay) {
    auto c = loggedIn("demo01", "demo123", THOST_TERT_RESUME);
    // Held: the answer is the position when the query arrived, before a later fill.
    sim->holdNextAnswers("ReqQryInvestorPosition");
    CThostFtdcQryInvestorPositionField q{};
    put(q.InstrumentID, "rb2605");
    const int held = c->nextId();
    ASSERT_EQ(c->api()->ReqQryInvestorPosition(&q, held), 0);
    fillNow(*c, 300, 0);
    EXPECT_EQ(sim->positionVolume("demo01", "rb2605", THOST_FTDC_PD_Long), 6);
    EXPECT_TRUE(c->spi().answers("OnRspQryInvestorPosition", held).empty());
    sim->releaseHeld();
    ASSERT_TRUE(c->spi().waitLast("OnRspQryInvestorPosition", held));
    int before = 0;
    for (const auto& e : c->spi().answers("OnRspQryInvestorPosition", held))
        before += e.as<CThostFtdcInvestorPositionField>().Position;
    EXPECT_EQ(before, 5);

    // Dropped: nothing of it arrives; the next query is answered as usual.
    sim->holdNextAnswers("ReqQryInvestorPosition");
    const int dropped = c->nextId();
    ASSERT_EQ(c->api()->ReqQryInvestorPosition(&q, dropped), 0);
    sim->dropHeld();
    EXPECT_EQ(total(positions(*c, "rb2605")), 6);
    EXPECT_TRUE(c->spi().answers("OnRspQryInvestorPosition", dropped).empty());

    // A cancel return held behind a later fill: after a reconnect with resume, nothing the
    // client saw is replayed.
    auto working = resting(*c, 301);
    sim->holdNextAnswers("ReqOrderAction");
    auto cancel = cancelOf(working);
    ASSERT_EQ(c->api()->ReqOrderAction(&cancel, c->nextId()), 0);
    fillNow(*c, 302, 1);
    sim->releaseHeld();
    ASSERT_TRUE(waitReturns(*c, "301", 3));
    sim->dropAllConnections(0x1001);
    ASSERT_TRUE(c->spi().waitCount("OnFrontConnected", 2));
    c->login("demo01", "demo123");
    fillNow(*c, 303, 2);  // its returns follow any replay
    ASSERT_TRUE(waitReturns(*c, "303", 3));
    EXPECT_EQ(ordersWithRef(*c, "301").size(), 3u);
    EXPECT_EQ(ordersWithRef(*c, "302").size(), 3u);
    EXPECT_EQ(c->spi().count("OnRtnTrade"), 3u);
}

// A held call return: the calls let through return at once; the held one is handled and its
// returns arrive while the call still waits, or, failed by a fault, it sends nothing and
// returns the fault's code at the release.
TEST_F(BrokerControlsE2E, AHeldCallReturnsOnlyAtTheRelease) {
    auto c = loggedIn();
    sim->holdNextCallReturn("ReqOrderInsert", 1);
    resting(*c, 600);  // let through
    EXPECT_EQ(sim->heldCallCount(), 0u);
    auto o = limitOrder("demo01", "m2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 2940, 1, 601);
    auto held = std::async(std::launch::async, [&] { return c->api()->ReqOrderInsert(&o, 77); });
    ASSERT_TRUE(waitReturns(*c, "601", 2));
    ASSERT_TRUE(testutil::waitFor([&] { return sim->heldCallCount() == 1; }));
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    sim->releaseHeldCalls();
    EXPECT_EQ(held.get(), 0);
    EXPECT_EQ(sim->heldCallCount(), 0u);

    sim->failNextCall("ReqOrderInsert", -3);
    sim->holdNextCallReturn("ReqOrderInsert");
    auto refusedOrder =
        limitOrder("demo01", "m2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 2940, 1, 602);
    auto refused = std::async(std::launch::async,
                              [&] { return c->api()->ReqOrderInsert(&refusedOrder, 78); });
    ASSERT_TRUE(testutil::waitFor([&] { return sim->heldCallCount() == 1; }));
    EXPECT_EQ(refused.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    sim->releaseHeldCalls();
    EXPECT_EQ(refused.get(), -3);
    EXPECT_TRUE(ordersWithRef(*c, "602").empty());
}

TEST_F(BrokerControlsE2E, RefusedCancelKeepsTheOrderWorkingAndALaterCancelWorks) {
    auto c = loggedIn();
    auto working = resting(*c, 400);
    sim->rejectNextCancel("撤单被交易所拒绝");
    auto cancel = cancelOf(working);
    ASSERT_EQ(c->api()->ReqOrderAction(&cancel, c->nextId()), 0);
    ASSERT_TRUE(c->spi().waitCount("OnErrRtnOrderAction", 1));
    auto returns = ordersWithRef(*c, "400");
    ASSERT_EQ(returns.size(), 3u);
    EXPECT_EQ(returns[2].OrderSubmitStatus, THOST_FTDC_OSS_CancelRejected);
    EXPECT_EQ(returns[2].OrderStatus, THOST_FTDC_OST_NoTradeQueueing);
    auto err = c->spi().named("OnErrRtnOrderAction")[0];
    EXPECT_NE(err.errorId, 0);
    EXPECT_EQ(gbkToUtf8(err.errorMsg), "撤单被交易所拒绝");
    EXPECT_EQ(text(err.as<CThostFtdcOrderActionField>().OrderRef), "400");
    auto events = c->spi().snapshot();
    EXPECT_LT(indexOf(events,
                      [](const Event& e) {
                          return e.name == "OnRtnOrder" &&
                                 e.as<CThostFtdcOrderField>().OrderSubmitStatus ==
                                     THOST_FTDC_OSS_CancelRejected;
                      }),
              indexOf(events, [](const Event& e) { return e.name == "OnErrRtnOrderAction"; }));
    EXPECT_EQ(c->spi().count("OnRspOrderAction"), 0u);

    // Still working: a second cancel cancels it.
    ASSERT_EQ(c->api()->ReqOrderAction(&cancel, c->nextId()), 0);
    ASSERT_TRUE(waitReturns(*c, "400", 4));
    EXPECT_EQ(ordersWithRef(*c, "400")[3].OrderStatus, THOST_FTDC_OST_Canceled);
    EXPECT_EQ(ordersWithRef(*c, "400")[3].OrderSubmitStatus, THOST_FTDC_OSS_Accepted);
    EXPECT_EQ(c->spi().count("OnErrRtnOrderAction"), 1u);
}

// A broker may send an exchange order id that is not UTF-8: the next accepted order carries
// the byte in its id, as do its later returns and its trades; the order after it does not.
TEST_F(BrokerControlsE2E, AnOrderSysIdCanCarryAByteThatIsNotUtf8) {
    auto c = loggedIn();
    ASSERT_TRUE(sim->putByteInNextOrderSysId(0xff));
    EXPECT_FALSE(sim->putByteInNextOrderSysId(0));
    const auto marked = resting(*c, 450);
    const std::string id(marked.OrderSysID);
    EXPECT_EQ(id, std::string(10, ' ') + "\xff" "1");
    ASSERT_TRUE(sim->fillResting(id, 1, 2940));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 1));
    EXPECT_EQ(std::string(c->spi().named("OnRtnTrade")[0].as<CThostFtdcTradeField>().OrderSysID),
              id);
    EXPECT_EQ(std::string(ordersWithRef(*c, "450").back().OrderSysID), id);
    EXPECT_EQ(std::string(resting(*c, 451).OrderSysID), std::string(11, ' ') + "2");
}

// The listing writes such a byte as U+FFFD; the fill and exchange-cancel controls also take an
// id as the listing wrote it, so a test can act on what it read there.
TEST_F(BrokerControlsE2E, FillAndExchangeCancelTakeAnIdAsTheListingWritesIt) {
    auto c = loggedIn();
    ASSERT_TRUE(sim->putByteInNextOrderSysId(0x80));
    const std::string first(resting(*c, 460).OrderSysID);
    ASSERT_TRUE(sim->putByteInNextOrderSysId(0xfe));
    const std::string second(resting(*c, 461).OrderSysID);
    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
    const std::string listing = sim->control("listing demo01");
    ASSERT_NE(listing.find(replacement + "1"), std::string::npos) << listing;
    ASSERT_NE(listing.find(replacement + "2"), std::string::npos) << listing;

    EXPECT_FALSE(sim->fillResting(replacement + "3", 1)) << "names no order";
    ASSERT_TRUE(sim->fillResting(replacement + "1", 1));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 1));
    EXPECT_EQ(std::string(c->spi().named("OnRtnTrade")[0].as<CThostFtdcTradeField>().OrderSysID), first);
    ASSERT_TRUE(sim->cancelAtExchange(replacement + "2", "closed"));
    ASSERT_TRUE(waitReturns(*c, "461", 3));
    const auto cancelled = ordersWithRef(*c, "461").back();
    EXPECT_EQ(cancelled.OrderStatus, THOST_FTDC_OST_Canceled);
    EXPECT_EQ(std::string(cancelled.OrderSysID), second);
}

// A settled day's orders and trades stay in the listing as they stood at its settlement, so a
// referee still knows what an old day's order traded after the day moved on.
TEST_F(BrokerControlsE2E, ListingKeepsEachSettledDaysOrdersAndTrades) {
    auto c = loggedIn();
    const std::string oldDay = sim->tradingDay();
    const std::string id(resting(*c, 470).OrderSysID);
    ASSERT_TRUE(sim->fillResting(id, 1));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 1));
    std::string error;
    ASSERT_TRUE(sim->advanceTradingDay("29991231", &error)) << error;

    const std::string reply = sim->control("listing demo01");
    ASSERT_EQ(reply.rfind("OK ", 0), 0u) << reply;
    const auto listing = nlohmann::json::parse(reply.substr(3));
    EXPECT_TRUE(listing["orders"].empty());
    const auto earlier = listing.value("earlier_days", nlohmann::json::array());
    ASSERT_EQ(earlier.size(), 1u) << reply;
    const auto& day = earlier[0];
    EXPECT_EQ(day["trading_day"], oldDay);
    ASSERT_EQ(day["orders"].size(), 1u);
    EXPECT_EQ(day["orders"][0]["order_ref"], "470");
    EXPECT_EQ(day["orders"][0]["volume_traded"], 1);
    EXPECT_EQ(day["trades"].size(), 1u);
}

TEST_F(BrokerControlsE2E, PositionDetailsKeepTodaysClosesUntilSettlement) {
    auto c = loggedIn();
    // Two of the three yesterday's m2605 short lots bought back at the market (2950).
    insert(*c, limitOrder("demo01", "m2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Close, 2960, 2, 500));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 1));
    // An rb2605 lot opened and closed today (both at 3520).
    fillNow(*c, 501, 1);
    insert(*c, limitOrder("demo01", "rb2605", THOST_FTDC_D_Sell, THOST_FTDC_OF_CloseToday, 3500, 1,
                          502));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 3));

    auto m = details(*c, "m2605");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].Volume, 1);
    EXPECT_EQ(m[0].CloseVolume, 2);
    EXPECT_DOUBLE_EQ(m[0].CloseAmount, 2950 * 10 * 2);
    EXPECT_DOUBLE_EQ(m[0].CloseProfitByDate, (2980 - 2950) * 10 * 2);   // short, from settlement
    EXPECT_DOUBLE_EQ(m[0].CloseProfitByTrade, (3010 - 2950) * 10 * 2);  // short, from open

    auto rb = details(*c, "rb2605");
    ASSERT_EQ(rb.size(), 2u);
    auto closedOut =
        std::find_if(rb.begin(), rb.end(), [](const auto& r) { return r.Volume == 0; });
    ASSERT_NE(closedOut, rb.end());
    EXPECT_EQ(closedOut->CloseVolume, 1);
    EXPECT_EQ(text(closedOut->OpenDate), sim->tradingDay());
    EXPECT_EQ(total(positions(*c, "rb2605")), 5);  // rows count only what is open

    std::string error;
    ASSERT_TRUE(sim->advanceTradingDay("29991231", &error)) << error;
    auto next = loggedIn();
    m = details(*next, "m2605");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].Volume, 1);
    EXPECT_EQ(m[0].CloseVolume, 0);
    rb = details(*next, "rb2605");
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(rb[0].Volume, 5);
}

// The demo broker in a night session of a Monday trading day; DCE reports the trading day.
class NightDatesE2E : public SimTraderTest {
  protected:
    void SetUp() override {
        std::ifstream in(demoFixturePath());
        auto fixture = nlohmann::json::parse(in);
        fixture["trading_day"] = "20260105";  // a Monday: its night session is on Friday
        fixture["night_session"] = true;
        fixture["night_session_trading_day_exchanges"] = {"DCE"};
        startSim("", fixture.dump());
    }
};

TEST_F(NightDatesE2E, OrdersAndTradesCarryTheNightDateExceptOnListedExchanges) {
    auto c = loggedIn();
    struct Case {
        const char* instrument;
        char direction;
        double price;
        const char* date;
    };
    const Case cases[] = {{"rb2605", THOST_FTDC_D_Buy, 3530, "20260102"},
                          {"i2605", THOST_FTDC_D_Sell, 780, "20260105"}};
    int ref = 600;
    for (const auto& k : cases) {
        insert(*c, limitOrder("demo01", k.instrument, k.direction, THOST_FTDC_OF_Open, k.price, 1,
                              ++ref));
        ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", static_cast<size_t>(ref - 600)));
        auto order = ordersWithRef(*c, std::to_string(ref)).back();
        auto trade = c->spi().named("OnRtnTrade").back().as<CThostFtdcTradeField>();
        EXPECT_EQ(text(order.InsertDate), k.date) << k.instrument;
        EXPECT_EQ(text(order.TradingDay), "20260105") << k.instrument;
        EXPECT_EQ(text(trade.TradeDate), k.date) << k.instrument;
        EXPECT_EQ(text(trade.TradingDay), "20260105") << k.instrument;
    }
    // The query answers keep the dates as recorded, also after the day session starts.
    sim->setNightSession(false);
    insert(*c, limitOrder("demo01", "rb2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3530, 1, 610));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 3));
    CThostFtdcQryTradeField qt{};
    auto trades = ask(
        *c, [&](int id) { return c->api()->ReqQryTrade(&qt, id); }, "OnRspQryTrade");
    CThostFtdcQryOrderField qo{};
    auto orders = ask(
        *c, [&](int id) { return c->api()->ReqQryOrder(&qo, id); }, "OnRspQryOrder");
    ASSERT_EQ(trades.size(), 3u);
    ASSERT_EQ(orders.size(), 3u);
    const char* expected[] = {"20260102", "20260105", "20260105"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(text(trades[i].as<CThostFtdcTradeField>().TradeDate), expected[i]) << i;
        EXPECT_EQ(text(orders[i].as<CThostFtdcOrderField>().InsertDate), expected[i]) << i;
    }
}

TEST_F(BrokerControlsE2E, TradingDayMovesUnderALiveSession) {
    auto c = loggedIn();
    const std::string old = sim->tradingDay();
    ASSERT_EQ(std::string(c->api()->GetTradingDay()), old);
    std::string error;
    ASSERT_TRUE(sim->advanceTradingDayLive("29991231", &error)) << error;
    EXPECT_FALSE(sim->advanceTradingDayLive(old, &error));

    // The notice is the session's next frame: once a later answer is handled, the day moved.
    CThostFtdcQryInvestorField qi{};
    auto investor = ask(
        *c, [&](int id) { return c->api()->ReqQryInvestor(&qi, id); }, "OnRspQryInvestor");
    ASSERT_EQ(investor.size(), 1u);
    EXPECT_EQ(investor[0].errorId, 0);  // still logged in
    EXPECT_EQ(std::string(c->api()->GetTradingDay()), "29991231");
    EXPECT_EQ(c->spi().count("OnFrontConnected"), 1u);

    fillNow(*c, 700, 0);
    EXPECT_EQ(text(c->spi().named("OnRtnTrade")[0].as<CThostFtdcTradeField>().TradingDay),
              "29991231");
    EXPECT_EQ(text(ordersWithRef(*c, "700").back().TradingDay), "29991231");
}

// A broker that wants every day's statement confirmed before orders: with
// require_daily_confirm, an insert of a day the user has not confirmed is refused with an error
// answer, also when the day moved under the live session; the confirmation lets the next through.
class DailyConfirmE2E : public BrokerControlsE2E {
  protected:
    void SetUp() override {
        std::ifstream in(demoFixturePath());
        auto fixture = nlohmann::json::parse(in);
        fixture["trading_day"] = "20261214";
        fixture["require_daily_confirm"] = true;
        for (auto& u : fixture["users"]) u["settlement"]["confirmed_trading_day"] = "current";
        startSim("", fixture.dump());
    }
    // The insert's answers: error id of the response (0 when none came) and whether an
    // error return followed.
    int refusal(TraderClient& c, int ref) {
        const int id = insert(c, limitOrder("demo01", "m2605", THOST_FTDC_D_Buy,
                                            THOST_FTDC_OF_Open, 2940, 1, ref));
        if (!c.spi().waitUntil([&](const std::vector<Event>& ev) {
                return !ordersWithRef(ev, std::to_string(ref)).empty() ||
                       indexOf(ev, [&](const Event& e) {
                           return e.name == "OnRspOrderInsert" && e.requestId == id;
                       }) >= 0;
            })) {
            return -1;
        }
        const auto answers = c.spi().answers("OnRspOrderInsert", id);
        return answers.empty() ? 0 : answers[0].errorId;
    }
};

TEST_F(DailyConfirmE2E, InsertsOfAnUnconfirmedDayAreRefusedUntilTheConfirmation) {
    auto c = loggedIn();
    EXPECT_EQ(refusal(*c, 801), 0);  // the fixture's day is confirmed
    ASSERT_TRUE(waitReturns(*c, "801", 2));

    std::string error;
    ASSERT_TRUE(sim->advanceTradingDayLive("20261215", &error)) << error;
    EXPECT_EQ(refusal(*c, 802), 42);
    ASSERT_TRUE(c->spi().waitCount("OnErrRtnOrderInsert", 1));
    EXPECT_EQ(c->spi().named("OnErrRtnOrderInsert")[0].errorId, 42);
    EXPECT_TRUE(ordersWithRef(*c, "802").empty());

    CThostFtdcSettlementInfoConfirmField confirm{};
    put(confirm.BrokerID, "9999");
    put(confirm.InvestorID, "demo01");
    auto confirmed = ask(
        *c, [&](int id) { return c->api()->ReqSettlementInfoConfirm(&confirm, id); },
        "OnRspSettlementInfoConfirm");
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(text(confirmed[0].as<CThostFtdcSettlementInfoConfirmField>().ConfirmDate),
              "20261215");
    EXPECT_EQ(refusal(*c, 803), 0);
    EXPECT_TRUE(waitReturns(*c, "803", 2));
}

TEST_F(BrokerControlsE2E, AnswersArriveBeforeTheRequestCallReturns) {
    auto c = loggedIn();
    // Answers leave late, so without the control the call would return first.
    sim->setAnswerDelay(std::chrono::milliseconds(200));
    struct Case {
        const char* request;
        const char* answer;
        std::function<int(CThostFtdcTraderApi*, int)> send;
    };
    const Case cases[] = {
        {"ReqQryInvestorPosition", "OnRspQryInvestorPosition",
         [](CThostFtdcTraderApi* api, int id) {
             CThostFtdcQryInvestorPositionField q{};
             return api->ReqQryInvestorPosition(&q, id);
         }},
        {"ReqQrySettlementInfo", "OnRspQrySettlementInfo",
         [](CThostFtdcTraderApi* api, int id) {
             CThostFtdcQrySettlementInfoField q{};
             return api->ReqQrySettlementInfo(&q, id);
         }},
        {"ReqQryTradingAccount", "OnRspQryTradingAccount",
         [](CThostFtdcTraderApi* api, int id) {
             CThostFtdcQryTradingAccountField q{};
             return api->ReqQryTradingAccount(&q, id);
         }},
    };
    for (const auto& k : cases) {
        sim->answerBeforeReturn(k.request);
        int id = c->nextId();
        ASSERT_EQ(k.send(c->api(), id), 0) << k.request;
        auto rows = c->spi().answers(k.answer, id);
        ASSERT_FALSE(rows.empty()) << k.request;
        EXPECT_TRUE(rows.back().isLast) << k.request;
    }
}

TEST_F(BrokerControlsE2E, ExerciseFreezesTheOptionThenExecutesIntoTheUnderlying) {
    auto c = loggedIn();
    const char* option = "m2605-C-3000";  // demo01 holds 2 yesterday's lots
    insert(*c, limitOrder("demo01", option, THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 48.5, 1, 800));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 1));
    auto declare = [&](const char* instrument, int volume, char action, int ref) {
        CThostFtdcInputExecOrderField e{};
        put(e.BrokerID, "9999");
        put(e.InvestorID, "demo01");
        put(e.UserID, "demo01");
        put(e.InstrumentID, instrument);
        put(e.ExecOrderRef, std::to_string(ref));
        e.Volume = volume;
        e.OffsetFlag = THOST_FTDC_OF_Close;
        e.HedgeFlag = THOST_FTDC_HF_Speculation;
        e.ActionType = action;
        e.PosiDirection = THOST_FTDC_PD_Long;
        return c->api()->ReqExecOrderInsert(&e, c->nextId());
    };
    ASSERT_EQ(declare(option, 3, THOST_FTDC_ACTP_Exec, 801), 0);
    ASSERT_TRUE(c->spi().waitCount("OnRtnExecOrder", 1));
    auto rows = positions(*c, option);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].StrikeFrozen, 1);    // today's lot
    EXPECT_EQ(rows[0].YdStrikeFrozen, 2);  // yesterday's lots
    const auto listed = nlohmann::json::parse(sim->control("listing demo01").substr(3));
    ASSERT_EQ(listed["exec_orders"].size(), 1u) << listed.dump();
    const auto& declared = listed["exec_orders"][0];
    EXPECT_EQ(declared["exec_order_ref"], "801");
    EXPECT_EQ(declared["instrument_id"], option);
    EXPECT_EQ(declared["action_type"], "EXEC");
    EXPECT_EQ(declared["volume"], 3);
    EXPECT_EQ(declared["pending"], true);
    EXPECT_NE(declared["exec_order_sys_id"], "");
    // The listing's position holds the declared lots apart, today's and yesterday's.
    bool listedLong = false;
    for (const auto& p : listed["positions"]) {
        if (p["instrument_id"] != option || p["direction"] != "LONG") continue;
        listedLong = true;
        EXPECT_EQ(p["exercise_frozen_today"], 1) << p.dump();
        EXPECT_EQ(p["exercise_frozen_yesterday"], 2) << p.dump();
    }
    EXPECT_TRUE(listedLong) << listed.dump();

    // The declared volume cannot be closed.
    int refused = insert(
        *c, limitOrder("demo01", option, THOST_FTDC_D_Sell, THOST_FTDC_OF_Close, 48.5, 1, 802));
    ASSERT_TRUE(c->spi().waitLast("OnRspOrderInsert", refused));
    EXPECT_EQ(c->spi().answers("OnRspOrderInsert", refused)[0].errorId, 30);

    EXPECT_EQ(sim->executeExerciseOrders(), 1);
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 3));
    auto executed = c->spi().named("OnRtnExecOrder").back().as<CThostFtdcExecOrderField>();
    EXPECT_EQ(executed.ExecResult, THOST_FTDC_OER_OK);
    auto trades = c->spi().named("OnRtnTrade");
    auto optionSide = trades[1].as<CThostFtdcTradeField>();
    auto underlyingSide = trades[2].as<CThostFtdcTradeField>();
    EXPECT_EQ(text(optionSide.InstrumentID), option);
    EXPECT_EQ(optionSide.Direction, THOST_FTDC_D_Sell);
    EXPECT_EQ(optionSide.OffsetFlag, THOST_FTDC_OF_Close);
    EXPECT_EQ(optionSide.Volume, 3);
    EXPECT_EQ(text(underlyingSide.InstrumentID), "m2605");
    EXPECT_EQ(underlyingSide.Direction, THOST_FTDC_D_Buy);  // a call opens long
    EXPECT_EQ(underlyingSide.OffsetFlag, THOST_FTDC_OF_Open);
    EXPECT_EQ(underlyingSide.Price, 3000);
    EXPECT_EQ(underlyingSide.Volume, 3);
    for (const auto& t : {optionSide, underlyingSide})
        EXPECT_EQ(t.TradeType, THOST_FTDC_TRDT_OptionsExecution);
    EXPECT_EQ(sim->positionVolume("demo01", option, THOST_FTDC_PD_Long), 0);
    EXPECT_EQ(sim->positionVolume("demo01", "m2605", THOST_FTDC_PD_Long), 3);

    // Settlement executes what is pending and drops abandon declarations without a trade.
    const char* put2900 = "m2605-P-2900";
    insert(*c, limitOrder("demo01", put2900, THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 40, 2, 803));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 4));
    ASSERT_EQ(declare(put2900, 1, THOST_FTDC_ACTP_Exec, 804), 0);
    ASSERT_EQ(declare(put2900, 1, THOST_FTDC_ACTP_Abandon, 805), 0);
    ASSERT_TRUE(c->spi().waitCount("OnRtnExecOrder", 4));
    std::string error;
    ASSERT_TRUE(sim->advanceTradingDay("29991231", &error)) << error;
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 6));
    EXPECT_EQ(c->spi().count("OnRtnExecOrder"), 5u);  // only the exercise was executed
    EXPECT_EQ(sim->positionVolume("demo01", "m2605", THOST_FTDC_PD_Short), 3 + 1);  // a put: short
    EXPECT_EQ(sim->positionVolume("demo01", put2900, THOST_FTDC_PD_Long), 1);
    auto next = loggedIn();
    CThostFtdcQryExecOrderField qe{};
    auto declarations = ask(
        *next, [&](int id) { return next->api()->ReqQryExecOrder(&qe, id); }, "OnRspQryExecOrder");
    ASSERT_EQ(declarations.size(), 1u);
    EXPECT_FALSE(declarations[0].hasRecord);
}

}  // namespace

// The listing, the referee of soak runs: what the broker holds for a user as one JSON object,
// each trade with the commission the broker charged and the yesterday's and today's volumes
// its close took, and the frames a hold keeps.
TEST_F(BrokerControlsE2E, TheListingShowsWhatTheBrokerHoldsForAUser) {
    using nlohmann::json;
    auto c = loggedIn();
    // Two of yesterday's three m2605 shorts bought back, crossing: 1.5 a lot by volume.
    insert(*c, limitOrder("demo01", "m2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Close, 2960, 2, 300));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 1));
    resting(*c, 301);
    sim->holdNextAnswers("ReqQryInvestorPosition");
    CThostFtdcQryInvestorPositionField q{};
    ASSERT_EQ(c->api()->ReqQryInvestorPosition(&q, c->nextId()), 0);
    ASSERT_TRUE(testutil::waitFor([&] { return sim->heldFrameCount() > 0; }));

    const std::string reply = sim->control("listing demo01");
    ASSERT_EQ(reply.rfind("OK ", 0), 0u) << reply;
    const json listing = json::parse(reply.substr(3));
    EXPECT_EQ(listing["trading_day"], sim->tradingDay());
    ASSERT_EQ(listing["orders"].size(), 2u) << reply;
    const json& filled = listing["orders"][0];
    EXPECT_EQ(filled["order_ref"], "300");
    EXPECT_EQ(filled["offset"], "CLOSE");
    EXPECT_EQ(filled["order_status"], std::string(1, THOST_FTDC_OST_AllTraded));
    EXPECT_EQ(filled["volume_traded"], 2);
    EXPECT_EQ(filled["working"], false);
    const json& working = listing["orders"][1];
    EXPECT_EQ(working["working"], true);
    EXPECT_EQ(working["volume_remaining"], 1);
    EXPECT_NE(working["order_sys_id"], "");
    ASSERT_EQ(listing["trades"].size(), 1u) << reply;
    const json& trade = listing["trades"][0];
    EXPECT_EQ(trade["order_sys_id"], filled["order_sys_id"]);
    EXPECT_EQ(trade["price"], 2950.0);
    EXPECT_EQ(trade["close_yesterday_volume"], 2);
    EXPECT_EQ(trade["close_today_volume"], 0);
    EXPECT_DOUBLE_EQ(trade["commission"].get<double>(), 3.0);
    const auto shortM = std::find_if(
        listing["positions"].begin(), listing["positions"].end(), [](const json& p) {
            return p["instrument_id"] == "m2605" && p["direction"] == "SHORT";
        });
    ASSERT_NE(shortM, listing["positions"].end()) << reply;
    EXPECT_EQ((*shortM)["position"], 1);
    EXPECT_EQ((*shortM)["yesterday"], 1);
    EXPECT_EQ((*shortM)["yesterday_at_start"], 3);
    EXPECT_GT(listing["held"].value("ReqQryInvestorPosition", 0), 0) << reply;
    sim->dropHeld();

    EXPECT_EQ(sim->control("listing nobody"), "ERR unknown user");
    EXPECT_EQ(sim->control("listing"), "ERR unknown or malformed command (try: help)");
}

// The listing names the user's logged-in trader sessions and whether the day is confirmed; an
// armed error answered is counted.
TEST_F(BrokerControlsE2E, TheListingShowsTheUsersSessionsAndTheDaysConfirmation) {
    using nlohmann::json;
    const auto listed = [&] { return json::parse(sim->control("listing demo01").substr(3)); };
    EXPECT_TRUE(listed()["trader_sessions"].empty());
    auto c = loggedIn();
    const json one = listed();
    ASSERT_EQ(one["trader_sessions"].size(), 1u) << one.dump();
    EXPECT_GT(one["trader_sessions"][0].get<int>(), 0);
    const bool confirmed = one["settlement_confirmed"].get<bool>();
    CThostFtdcSettlementInfoConfirmField confirm{};
    put(confirm.BrokerID, "9999");
    put(confirm.InvestorID, "demo01");
    ask(*c, [&](int id) { return c->api()->ReqSettlementInfoConfirm(&confirm, id); }, "OnRspSettlementInfoConfirm");
    EXPECT_TRUE(listed()["settlement_confirmed"].get<bool>()) << "was " << confirmed;
    EXPECT_EQ(sim->faultsAnswered(), 0);
    sim->failNextResponse("ReqQryTradingAccount", 90);
    CThostFtdcQryTradingAccountField q{};
    ask(*c, [&](int id) { return c->api()->ReqQryTradingAccount(&q, id); }, "OnRspQryTradingAccount");
    EXPECT_EQ(sim->faultsAnswered(), 1);
    c.reset();
    EXPECT_TRUE(testutil::waitFor([&] { return listed()["trader_sessions"].empty(); }));
}

// m2605 with a close-today rate twice its close rate.
class MixedCloseE2E : public BrokerControlsE2E {
  protected:
    void SetUp() override {
        std::ifstream in(demoFixturePath());
        auto fixture = nlohmann::json::parse(in);
        for (auto& r : fixture["commission_rates"])
            if (r["instrument_id"] == "m2605") r["close_today_ratio_by_volume"] = 3.0;
        startSim("", fixture.dump());
    }
};

// A close that takes yesterday's lots and today's pays each part at its own rate: 3 of
// yesterday's m2605 shorts at 1.5 and the one opened today at 3.0.
TEST_F(MixedCloseE2E, ACloseOfYesterdaysAndTodaysLotsPaysEachPartAtItsRate) {
    using nlohmann::json;
    auto c = loggedIn();
    insert(*c, limitOrder("demo01", "m2605", THOST_FTDC_D_Sell, THOST_FTDC_OF_Open, 2940, 1, 300));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 1));
    insert(*c, limitOrder("demo01", "m2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Close, 2960, 4, 301));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 2));
    const json listing = json::parse(sim->control("listing demo01").substr(3));
    ASSERT_EQ(listing["trades"].size(), 2u);
    const json& close = listing["trades"][1];
    EXPECT_EQ(close["close_yesterday_volume"], 3);
    EXPECT_EQ(close["close_today_volume"], 1);
    EXPECT_DOUBLE_EQ(close["commission"].get<double>(), 3 * 1.5 + 1 * 3.0);
}

// Yesterday's IF2603 long 2: CFFEX closes take yesterday's lots first, but the day's opens pay
// the close-today rate first (0.00023 of the money, against 0.000023 for the close rate).
class TodayOpensFirstE2E : public BrokerControlsE2E {
  protected:
    void SetUp() override {
        std::ifstream in(demoFixturePath());
        auto fixture = nlohmann::json::parse(in);
        fixture["users"][0]["positions"].push_back(
            {{"instrument_id", "IF2603"}, {"direction", "long"}, {"volume", 2},
             {"open_price", 3890}, {"trade_id", "9"}});
        startSim("", fixture.dump());
    }
};

TEST_F(TodayOpensFirstE2E, ACffexClosePaysTheCloseTodayRateOnTheDaysOpensFirst) {
    using nlohmann::json;
    const double money = 3900.0 * 300;  // one lot at the last price
    const struct {
        int opened;  // bought today before the close
        int closed;
        double commission;
        int closedAgain = 0;  // a second close after the first, of this many lots
        double againCommission = 0;
    } cases[] = {
        {0, 1, money * 0.000023},                      // no open today: the close rate
        {1, 1, money * 0.00023},                       // yesterday's lot, paid as today's
        {1, 2, money * 0.00023 + money * 0.000023},    // one of each
        {2, 1, money * 0.00023},                       // two opens, one close: today's rate
        // The day's open was paid for by the first close: the second pays the close rate.
        {1, 1, money * 0.00023, 1, money * 0.000023},
        // Two opens, the first close paid for one: the second pays today's rate once more.
        {2, 1, money * 0.00023, 1, money * 0.00023},
    };
    int ref = 700;
    for (const auto& k : cases) {
        SCOPED_TRACE("opened " + std::to_string(k.opened) + " closed " + std::to_string(k.closed));
        TearDown();
        SetUp();
        auto c = loggedIn();
        int trades = 0;
        if (k.opened > 0) {
            insert(*c, limitOrder("demo01", "IF2603", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3901,
                                  k.opened, ++ref));
            ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", ++trades));
        }
        insert(*c, limitOrder("demo01", "IF2603", THOST_FTDC_D_Sell, THOST_FTDC_OF_Close, 3899,
                              k.closed, ++ref));
        ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", ++trades));
        json listing = json::parse(sim->control("listing demo01").substr(3));
        const json close = listing["trades"].back();
        EXPECT_EQ(close["close_yesterday_volume"], std::min(k.closed, 2));
        EXPECT_NEAR(close["commission"].get<double>(), k.commission, 1e-6) << listing.dump();
        if (k.closedAgain == 0) continue;
        insert(*c, limitOrder("demo01", "IF2603", THOST_FTDC_D_Sell, THOST_FTDC_OF_Close, 3899,
                              k.closedAgain, ++ref));
        ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", ++trades));
        listing = json::parse(sim->control("listing demo01").substr(3));
        EXPECT_NEAR(listing["trades"].back()["commission"].get<double>(), k.againCommission, 1e-6)
            << listing.dump();
    }
}

// Outside SHFE and INE the exchange takes a plain close from yesterday's lots when it trades,
// also those a resting close froze: yesterday's m2605 short 3 all held by a resting close, a
// short opened today, and a crossing close of 2 takes yesterday's lots; the resting close's
// freeze moves to today's, and its cancel gives every lot back.
TEST_F(BrokerControlsE2E, ACloseTradesYesterdaysLotsFirstOutsideShfe) {
    using nlohmann::json;
    auto c = loggedIn();
    insert(*c, limitOrder("demo01", "m2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Close, 2900, 3, 800));
    ASSERT_TRUE(waitReturns(*c, "800", 2));
    insert(*c, limitOrder("demo01", "m2605", THOST_FTDC_D_Sell, THOST_FTDC_OF_Open, 2940, 2, 801));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 1));
    insert(*c, limitOrder("demo01", "m2605", THOST_FTDC_D_Buy, THOST_FTDC_OF_Close, 2960, 2, 802));
    ASSERT_TRUE(c->spi().waitCount("OnRtnTrade", 2));
    const auto shortM = [&] {
        const json listing = json::parse(sim->control("listing demo01").substr(3));
        for (const auto& p : listing["positions"])
            if (p["instrument_id"] == "m2605" && p["direction"] == "SHORT") return p;
        return json();
    };
    const json listing = json::parse(sim->control("listing demo01").substr(3));
    const json& close = listing["trades"].back();
    EXPECT_EQ(close["close_yesterday_volume"], 2);
    EXPECT_EQ(close["close_today_volume"], 0);
    json p = shortM();
    EXPECT_EQ(p["yesterday"], 1);
    EXPECT_EQ(p["today"], 2);
    EXPECT_EQ(p["frozen_yesterday"], 1);
    EXPECT_EQ(p["frozen_today"], 2);

    const auto rest = ordersWithRef(*c, "800");
    ASSERT_FALSE(rest.empty());
    auto cancel = cancelOf(rest.back());
    ASSERT_EQ(c->api()->ReqOrderAction(&cancel, c->nextId()), 0);
    ASSERT_TRUE(waitReturns(*c, "800", 3));
    p = shortM();
    EXPECT_EQ(p["frozen_yesterday"], 0);
    EXPECT_EQ(p["frozen_today"], 0);
}
