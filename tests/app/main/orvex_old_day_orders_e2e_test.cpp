// The last word on an order of a trading day that ended, and the order gate while a day switch
// runs, through the real binary, the simulated front (demo fixture on 20261214) and a real
// client. The final word never claims more than the gateway heard: its fill is the largest the
// client was shown, and an order the broker may have filled while the gateway was away (logged
// out, or the front down) ends with its outcome unknown, not as cancelled. While the switch
// runs, and while a refused re-query holds it, orders are refused TRADING_DAY_RECONCILING.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOldDay = "20261214";
constexpr const char* kNewDay = "20261215";
constexpr const char* kUnheardText =
    "交易日已切换，委托失效；最后回报后的成交情况未知，请以持仓和结算单为准";

class OrvexOldDayOrders : public orvextest::OrvexSimLogin {
  protected:
    void adjustFixture(json& fixture) override { fixture["trading_day"] = kOldDay; }
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    static bool isOrderOf(const json& m, const std::string& clientOrderId) {
        return m["type"] == "order.update" && m["data"]["client_order_id"] == clientOrderId;
    }

    bool logged(const std::string& line, std::chrono::seconds timeout = 90s) {
        return testutil::waitFor(
            [&] {
                return orvextest::logText(dir_.file("data/logs")).find(line) != std::string::npos;
            },
            timeout);
    }

    void logout() {
        const std::size_t from = mark();
        ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"out"})"));
        EXPECT_EQ(next("user.logout.ack", "out", from)["data"]["success"], true);
        ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from));
    }
    void moveDayQuietly() {
        std::string error;
        ASSERT_TRUE(sim_->advanceTradingDay(kNewDay, &error)) << error;
    }

    // The acknowledgement of a buy of one m2605 below the market.
    json buyBelowMarket(const std::string& reqId, const std::string& clientOrderId) {
        return ask("order.new", reqId,
                   {{"client_order_id", clientOrderId},
                    {"instrument_id", "m2605"},
                    {"direction", "BUY"},
                    {"offset", "OPEN"},
                    {"price", 2900},
                    {"volume", 1},
                    {"price_type", "LIMIT"},
                    {"time_in_force", "GFD"}});
    }
    static std::string codeOf(const json& ack) {
        return ack["data"]["error"].is_object() ? ack["data"]["error"].value("code", "") : "";
    }

    // The order's updates from `from` to now that end it.
    std::vector<json> endingsOf(const std::string& cid, std::size_t from) const {
        std::vector<json> out;
        for (std::size_t i = from; i < log_.size(); ++i) {
            const json m = json::parse(log_.texts()[i]);
            if (isOrderOf(m, cid) && m["data"]["order_terminal"] == true) out.push_back(m);
        }
        return out;
    }
    // The old day's final word on the order, from `from` on, once the new day's login is ready.
    json finalWord(const std::string& cid, const std::string& day, std::size_t from) {
        const auto ended = log_.find(
            [&](const json& m) {
                return isOrderOf(m, cid) && m["data"]["order_terminal"] == true &&
                       m["data"]["trading_day"] == day;
            },
            from, std::chrono::seconds(60));
        EXPECT_TRUE(ended.has_value()) << "the old day's order never ended";
        return ended ? *ended : json::object();
    }
};

// A row of a client's order query taken before a part fill lands after the fill's return. The
// day moves while the client is logged out; the new day's login ends the order with the fill.
TEST_F(OrvexOldDayOrders, TheFinalWordKeepsTheFillAnAnswerRowBehindItDidNotShow) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::string cid = "4e5f6a7b-1111-4c8d-9e0f-1a2b3c4d5e01";
    const std::string sysId = restingOrder("r1", cid, "rb2605", "BUY", "OPEN", 3300, 2);
    ASSERT_FALSE(sysId.empty());

    sim_->holdNextAnswers("ReqQryOrder");
    std::size_t from = send(R"({"type":"query.orders","req_id":"q1"})");
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryOrder") > 0; }));
    ASSERT_TRUE(sim_->fillResting(sysId, 1));
    ASSERT_TRUE(log_.find(
                        [&](const json& m) {
                            return isOrderOf(m, cid) && m["data"]["is_query_response"] == false &&
                                   m["data"]["volume_traded"] == 1;
                        },
                        from)
                    .has_value());
    sim_->releaseHeld();
    ASSERT_TRUE(log_.find(
                        [&](const json& m) {
                            return isOrderOf(m, cid) && m["data"]["is_query_response"] == true &&
                                   m["data"]["volume_traded"] == 0;
                        },
                        from)
                    .has_value())
        << "no answer row behind the fill";

    ASSERT_NO_FATAL_FAILURE(logout());
    ASSERT_NO_FATAL_FAILURE(moveDayQuietly());
    from = mark();
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    const json ended = finalWord(cid, kOldDay, from);
    EXPECT_EQ(ended["data"]["volume_traded"], 1) << ended.dump();
    EXPECT_EQ(ended["data"]["volume_remaining"], 1) << ended.dump();
    EXPECT_EQ(ended["data"]["order_sys_id"], sysId) << ended.dump();
    EXPECT_EQ(endingsOf(cid, from).size(), 1u);
}

// An order sent just before the day moved: its returns come late, after the switch. The broker
// forgot it with its day and no answer of the new day lists it; nothing of it was heard, so the
// switch ends it claiming no outcome (a fill among its late returns cannot be ruled out), and
// its later returns, which show it working, are stale.
TEST_F(OrvexOldDayOrders, AnOldDaysOrderWhoseReturnsCameAfterTheSwitchEndsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::string cid = "4e5f6a7b-7777-4c8d-9e0f-1a2b3c4d5e07";
    sim_->holdNextAnswers("ReqOrderInsert");
    const std::size_t from = mark();
    const json ack = buyBelowMarket("o1", cid);
    ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqOrderInsert") > 0; }));
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDayLive(kNewDay, &error)) << error;
    ASSERT_TRUE(statusWith({std::string("\"trading_day\":\"") + kNewDay}, from).has_value());
    const json confirmed = ask("settlement.confirm", "c1", json::object());
    ASSERT_EQ(confirmed["data"]["success"], true) << confirmed.dump();
    ASSERT_TRUE(logged(std::string("trading-day query barrier completed and epoch switched to ") +
                       kNewDay));
    ASSERT_TRUE(
        statusWith({"\"trader_ready\":true", std::string("\"trading_day\":\"") + kNewDay}, from)
            .has_value());

    const json ended = finalWord(cid, kOldDay, from);
    EXPECT_EQ(ended["data"]["order_status"], "UNKNOWN") << ended.dump();
    EXPECT_EQ(ended["data"]["status_msg"],
              "交易日已切换，委托失效；最后回报后的成交情况未知，请以持仓和结算单为准")
        << ended.dump();
    sim_->releaseHeld();
    ASSERT_TRUE(logged("Return of an order ended with its day kept from the client"))
        << "the late return never came";
    EXPECT_EQ(ended["data"]["is_query_response"], false) << ended.dump();
    EXPECT_EQ(endingsOf(cid, from).size(), 1u);
    // The order's later returns (its acceptance came after its insert's) are stale now: a
    // query after them shows the final word is still the last.
    ASSERT_EQ(ask("query.orders", "q1", json::object())["data"]["success"], true);
    json last;
    for (std::size_t i = from; i < log_.size(); ++i) {
        const json m = json::parse(log_.texts()[i]);
        if (isOrderOf(m, cid) && m["data"]["is_query_response"] == false) last = m;
    }
    EXPECT_EQ(last["data"]["order_terminal"], true) << last.dump();
}

// The switch's trade re-query is refused: orders stay refused with TRADING_DAY_RECONCILING,
// also while the next minute's switch waits for its answers, though the client confirmed the
// new day; they pass once the switch completes.
TEST_F(OrvexOldDayOrders, OrdersAreRefusedWhileTheSwitchRunsAndWhileARefusedReQueryHoldsIt) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_TRUE(sim_->failNextCall("ReqQryTrade", -3));
    std::size_t from = mark();
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDayLive(kNewDay, &error)) << error;
    ASSERT_TRUE(statusWith({std::string("\"trading_day\":\"") + kNewDay}, from).has_value());
    // The broker has the new day confirmed: only the switch holds orders.
    const json confirmed = ask("settlement.confirm", "c2", json::object());
    ASSERT_EQ(confirmed["data"]["success"], true) << confirmed.dump();
    ASSERT_TRUE(log_.find(
                        [](const json& m) {
                            return m["type"] == "settlement.confirm" &&
                                   m["data"]["is_query_response"] == false &&
                                   m["data"]["confirm_date"] == kNewDay;
                        },
                        from)
                    .has_value());
    ASSERT_TRUE(logged("trading-day query barrier remains closed: orders=0, trades=-3, "
                       "positions=0"));
    EXPECT_EQ(codeOf(buyBelowMarket("o1", "4e5f6a7b-2222-4c8d-9e0f-1a2b3c4d5e02")),
              "TRADING_DAY_RECONCILING");

    // The next minute starts the switch again; its position answer waits.
    sim_->holdNextAnswers("ReqQryInvestorPosition");
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryInvestorPosition") > 0; },
                                  90s))
        << "the switch never started again";
    EXPECT_EQ(codeOf(buyBelowMarket("o2", "4e5f6a7b-3333-4c8d-9e0f-1a2b3c4d5e03")),
              "TRADING_DAY_RECONCILING");
    sim_->releaseHeld();
    ASSERT_TRUE(logged(std::string("trading-day query barrier completed and epoch switched to ") +
                       kNewDay));
    ASSERT_TRUE(
        statusWith({"\"trader_ready\":true", std::string("\"trading_day\":\"") + kNewDay}, from)
            .has_value());
    const json passed = buyBelowMarket("o3", "4e5f6a7b-4444-4c8d-9e0f-1a2b3c4d5e04");
    EXPECT_EQ(passed["data"]["success"], true) << passed.dump();
}

// A resting order fills at the broker while the gateway is away, and the day moves before it
// is back: the new day's answers no longer show the order or its trades. Its final word claims
// no outcome: UNKNOWN, ended, with the figures last reported and the text that sends the trader
// to positions and the settlement statement. Whole and part fills, after a logout and across a
// front outage the re-login gives the session up over.
TEST_F(OrvexOldDayOrders, AnOrderFilledWhileTheGatewayWasAwayEndsWithItsOutcomeUnknown) {
    struct Case {
        const char* name;
        int filled;
        bool outage;
        const char* orderDay;
        const char* nextDay;
    };
    const Case cases[] = {{"whole fill, logged out", 2, false, kOldDay, kNewDay},
                          {"part fill, front outage", 1, true, kNewDay, "20261216"}};
    ASSERT_NO_FATAL_FAILURE(startReady());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cid = "4e5f6a7b-5555-4c8d-9e0f-1a2b3c4d5e0" + std::to_string(++n);
        const int longBefore = sim_->positionVolume("demo01", "rb2605", '2');
        const std::string sysId =
            restingOrder("r" + std::to_string(n), cid, "rb2605", "BUY", "OPEN", 3300, 2);
        ASSERT_FALSE(sysId.empty());

        if (c.outage) {
            ASSERT_NO_FATAL_FAILURE(cutOffTrader());
        } else {
            ASSERT_NO_FATAL_FAILURE(logout());
        }
        ASSERT_TRUE(sim_->fillResting(sysId, c.filled));
        std::string error;
        ASSERT_TRUE(sim_->advanceTradingDay(c.nextDay, &error)) << error;
        if (c.outage) {
            // The re-login finds another day and gives the session up.
            const std::size_t at = mark();
            reconnectTrader();
            ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, at));
        }
        const std::size_t from = mark();
        ASSERT_NO_FATAL_FAILURE(login());
        ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());

        const json ended = finalWord(cid, c.orderDay, from);
        const json& d = ended["data"];
        EXPECT_EQ(d["order_status"], "UNKNOWN") << ended.dump();
        EXPECT_EQ(d["status_msg"], kUnheardText) << ended.dump();
        EXPECT_EQ(d["is_query_response"], false) << ended.dump();
        EXPECT_EQ(d["volume_traded"], 0) << ended.dump();
        EXPECT_EQ(d["volume_remaining"], 2) << ended.dump();
        EXPECT_EQ(d["order_sys_id"], sysId) << ended.dump();
        EXPECT_EQ(endingsOf(cid, from).size(), 1u);
        // The broker did fill it: the lots are there.
        EXPECT_EQ(sim_->positionVolume("demo01", "rb2605", '2'), longBefore + c.filled);
    }
}

}  // namespace
