// The broker's trading day moves under a live session of the real binary (the simulated
// front's live next day): the session stays, the new day's statement is asked for when the
// broker has no confirmation of it, and the old day's working orders end.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using orvextest::has;

constexpr const char* kOldDay = "20261214";
constexpr const char* kNewDay = "20261215";

class OrvexTradingDay : public orvextest::OrvexSimLogin {
  protected:
    void adjustFixture(json& fixture) override {
        fixture["trading_day"] = kOldDay;
        fixture["require_daily_confirm"] = requireDailyConfirm_;
    }

    // Logged in, the old day confirmed and orders admitted.
    void readySession() {
        startOrvex();
        login();
        confirmAndAwaitReady();
    }

    void moveDay() {
        std::string error;
        ASSERT_TRUE(sim_->advanceTradingDayLive(kNewDay, &error)) << error;
    }

    // The switch into the new day has completed (its last log line).
    bool switched() {
        const std::string line =
            std::string("trading-day query barrier completed and epoch switched to ") + kNewDay;
        return testutil::waitFor(
            [&] {
                return orvextest::logText(dir_.file("data/logs")).find(line) != std::string::npos;
            },
            std::chrono::seconds(90));
    }

    // The acknowledgement of a buy of one m2605 below the market (it would rest).
    json buyBelowMarket(const std::string& reqId, const std::string& clientOrderId) {
        const std::size_t from = mark();
        EXPECT_TRUE(client_.sendText(
            R"({"type":"order.new","req_id":")" + reqId + R"(","data":{"client_order_id":")" +
            clientOrderId +
            R"(","instrument_id":"m2605","direction":"BUY","offset":"OPEN","price":2900,)"
            R"("volume":1,"price_type":"LIMIT","time_in_force":"GFD"}})"));
        return next("order.new.ack", reqId, from);
    }

    json confirmSettlement(const std::string& reqId) {
        const std::size_t from = mark();
        EXPECT_TRUE(
            client_.sendText(R"({"type":"settlement.confirm","req_id":")" + reqId + R"("})"));
        return next("settlement.confirm.ack", reqId, from);
    }

    // Messages from `from` on that mention `part`.
    std::size_t countFrom(std::size_t from, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t i = from; i < mark(); ++i) {
            if (has(text(i), part)) ++n;
        }
        return n;
    }

    bool requireDailyConfirm_ = false;
};

TEST_F(OrvexTradingDay, AConfirmationBeforeTheSwitchCompletesKeepsTheSession) {
    readySession();
    // The switch cannot complete while its position answer waits.
    sim_->holdNextAnswers("ReqQryInvestorPosition");
    const int logins = sim_->loginCount();
    const std::size_t from = mark();
    moveDay();

    // The new day's statement confirmed under the live session: the broker's answer raises a
    // logged-in report on a day the gateway has not switched to yet.
    EXPECT_EQ(confirmSettlement("c2")["data"]["success"], true);
    const json answer = awaitJson(
        [](const json& m) {
            return m["type"] == "settlement.confirm" && m["data"]["is_query_response"] == false;
        },
        from);
    EXPECT_EQ(answer["data"]["confirm_date"], kNewDay) << answer.dump();
    // The report's own publication: a status, no session recovery error and release.
    const json reaction = awaitJson(
        [](const json& m) { return m["type"] == "error" || m["type"] == "connection.status"; },
        from);
    ASSERT_EQ(reaction["type"], "connection.status") << reaction.dump();

    ASSERT_TRUE(
        testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryInvestorPosition") > 0; },
                          std::chrono::seconds(60)))
        << "the switch never asked for positions";
    sim_->releaseHeld();
    ASSERT_TRUE(switched());

    // The broker already has the day's confirmation: the gate opens with the switch.
    ASSERT_TRUE(
        statusWith({"\"trader_ready\":true", std::string("\"trading_day\":\"") + kNewDay}, from)
            .has_value());
    const json ack = buyBelowMarket("o1", "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
    EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
    EXPECT_EQ(countFrom(from, "SessionRecovery"), 0u);
    EXPECT_EQ(countFrom(from, "\"session_lifecycle\":\"ENDING\""), 0u);
    EXPECT_EQ(sim_->loginCount(), logins);
}

class OrvexDailyConfirm : public OrvexTradingDay {
  protected:
    OrvexDailyConfirm() { requireDailyConfirm_ = true; }
};

TEST_F(OrvexDailyConfirm, AnUnconfirmedNewDayClosesTheGateUntilTheClientConfirms) {
    readySession();
    const std::size_t from = mark();
    moveDay();

    // The statement is published as at login, and the status shows the day unconfirmed.
    const json last = awaitJson(
        [](const json& m) {
            return m["type"] == "settlement.info" && m["data"]["is_last"] == true;
        },
        from);
    std::string statement;
    for (std::size_t i = from; i < mark(); ++i) {
        const json m = json::parse(text(i));
        if (m["type"] == "settlement.info") statement += m["data"]["content"].get<std::string>();
    }
    EXPECT_TRUE(has(statement, std::string("for trading day ") + kOldDay)) << statement;
    ASSERT_TRUE(switched());
    EXPECT_TRUE(statusWith({"\"trader_settlement_confirmed\":false", "\"trader_ready\":false",
                            std::string("\"trading_day\":\"") + kNewDay},
                           from)
                    .has_value());

    // Refused at the gate, not at the broker.
    json ack = buyBelowMarket("o1", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f");
    EXPECT_EQ(ack["data"]["error"]["code"], "TRADER_NOT_READY") << ack.dump();
    if (ack["data"]["success"] == true) {
        const json refused = awaitJson(
            [](const json& m) { return m["type"] == "error" && m["req_id"].is_number(); }, from);
        ADD_FAILURE() << "the order went out and the broker refused it: " << refused.dump();
    }

    // Declining is a bootstrap's answer only; the gate stays closed.
    EXPECT_EQ(request(R"({"type":"bootstrap.settlement.decline","req_id":"d1"})"),
              R"({"data":{"error":{"code":"SETTLEMENT_DECLINE_REJECTED","message":"Settlement )"
              R"(decline is only accepted while awaiting user confirmation"},"success":false},)"
              R"("req_id":"d1","type":"bootstrap.settlement.decline.ack"})");
    ack = buyBelowMarket("o2", "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f6a");
    EXPECT_EQ(ack["data"]["error"]["code"], "TRADER_NOT_READY") << ack.dump();

    // The client's confirmation reopens the gate, and the broker takes the order.
    const std::size_t confirmedFrom = mark();
    EXPECT_EQ(confirmSettlement("c2")["data"]["success"], true);
    ASSERT_TRUE(
        statusWith({"\"trader_settlement_confirmed\":true", "\"trader_ready\":true"}, confirmedFrom)
            .has_value());
    const std::string cid = "3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a7b";
    ack = buyBelowMarket("o3", cid);
    EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
    const json resting = awaitJson(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == cid &&
                   !m["data"]["order_sys_id"].get<std::string>().empty();
        },
        confirmedFrom);
    EXPECT_EQ(resting["data"]["trading_day"], kNewDay);
    EXPECT_EQ(countFrom(from, "CTP_ERROR_42"), 0u);
}

TEST_F(OrvexTradingDay, AnOldDayRestingOrderGetsItsFinalUpdate) {
    readySession();
    // Two of demo01's five rb2605 longs offered above the market: a close holds them.
    const std::string cid = "4f5a6b7c-8d9e-4f0a-9b1c-2d3e4f5a6b7c";
    const std::size_t placed = mark();
    const std::string sysId = restingOrder("o1", cid, "rb2605", "SELL", "CLOSE", 3600, 2);
    ASSERT_FALSE(sysId.empty());
    const json working = awaitJson(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["order_sys_id"] == sysId;
        },
        placed);

    const std::size_t from = mark();
    moveDay();
    const json ended = awaitJson(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == cid &&
                   m["data"]["order_terminal"] == true;
        },
        from);
    ASSERT_TRUE(ended.contains("data"));
    EXPECT_EQ(ended["data"]["order_status"], "CANCELED") << ended.dump();
    EXPECT_EQ(ended["data"]["status_msg"], "交易日已切换，委托失效");
    EXPECT_EQ(ended["data"]["order_submit_status"], working["data"]["order_submit_status"]);
    EXPECT_EQ(ended["data"]["order_sys_id"], sysId);
    EXPECT_EQ(ended["data"]["trading_day"], kOldDay);
    EXPECT_EQ(ended["data"]["price"], 3600.0);
    EXPECT_EQ(ended["data"]["volume_remaining"], 2);
    EXPECT_EQ(ended["data"]["is_query_response"], false);

    // The new day confirmed: all five longs can be offered again, nothing still held.
    ASSERT_TRUE(switched());
    EXPECT_EQ(confirmSettlement("c2")["data"]["success"], true);
    ASSERT_TRUE(
        statusWith({"\"trader_ready\":true", std::string("\"trading_day\":\"") + kNewDay}, from)
            .has_value());
    const std::string again = restingOrder("o2", "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d", "rb2605",
                                           "SELL", "CLOSE", 3600, 5);
    EXPECT_FALSE(again.empty());
    EXPECT_EQ(countFrom(from, "交易日已切换，委托失效"), 1u);
}

// Closing the day's own opens costs ten times the close rate on IF2603 (CFFEX, 300 a lot) and
// twice on SR605 (CZCE, 10 a lot, set here).
class OrvexDayPools : public OrvexTradingDay {
  protected:
    void adjustFixture(json& fixture) override {
        OrvexTradingDay::adjustFixture(fixture);
        for (auto& rate : fixture["commission_rates"]) {
            if (rate["instrument_id"] == "SR605") rate["close_today_ratio_by_volume"] = 6;
        }
    }

    // One instrument's orders, with the close's commission worked out by hand at either rate
    // from the last price it fills at.
    struct Key {
        const char* instrument;
        double buyPrice;
        double sellPrice;
        double closeToday;
        double closeYesterday;
    };
    static std::vector<Key> keys() {
        return {{"IF2603", 3901, 3899, 3900.0 * 300 * 0.00023, 3900.0 * 300 * 0.000023},
                {"SR605", 5610, 5590, 6.0, 3.0}};
    }

    // An order that crosses the last price; the commission of its trade (from its event or
    // the backfill that follows it).
    double fill(const std::string& reqId, const std::string& clientOrderId, const Key& key,
                const std::string& direction, const std::string& offset, int volume) {
        const std::size_t from = mark();
        EXPECT_TRUE(client_.sendText(
            R"({"type":"order.new","req_id":")" + reqId + R"(","data":{"client_order_id":")" +
            clientOrderId + R"(","instrument_id":")" + key.instrument + R"(","direction":")" +
            direction + R"(","offset":")" + offset + R"(","price":)" +
            json(direction == "BUY" ? key.buyPrice : key.sellPrice).dump() +
            R"(,"volume":)" + std::to_string(volume) +
            R"(,"price_type":"LIMIT","time_in_force":"GFD"}})"));
        const json trade = awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" &&
                       m["data"]["client_order_id"] == clientOrderId &&
                       m["data"]["event_source"] == "realtime";
            },
            from);
        return commissionOf(trade, from);
    }

    // Three lots of each opened, one closed the same day at the close-today rate.
    void openOnTheOldDay() {
        int n = 0;
        for (const auto& key : keys()) {
            SCOPED_TRACE(key.instrument);
            ++n;
            fill("o" + std::to_string(n), "4a5b6c7d-8e9f-4a0b-9c1d-00000000000" + std::to_string(n),
                 key, "BUY", "OPEN", 3);
            EXPECT_NEAR(fill("t" + std::to_string(n),
                             "5b6c7d8e-9f0a-4b1c-8d2e-00000000000" + std::to_string(n), key, "SELL",
                             "CLOSE", 1),
                        key.closeToday, 1e-6);
        }
    }

    // On the new day a close of the old day's lots is charged the close rate.
    void expectClosesAtTheCloseRate() {
        int n = 0;
        for (const auto& key : keys()) {
            SCOPED_TRACE(key.instrument);
            ++n;
            EXPECT_NEAR(fill("y" + std::to_string(n),
                             "6c7d8e9f-0a1b-4c2d-9e3f-00000000000" + std::to_string(n), key, "SELL",
                             "CLOSE", 1),
                        key.closeYesterday, 1e-6);
        }
    }

    void logout() {
        const std::size_t from = mark();
        ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"out"})"));
        EXPECT_EQ(next("user.logout.ack", "out", from)["data"]["success"], true);
        ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from));
    }
};

TEST_F(OrvexDayPools, TheDaySwitchUnderALiveSessionEndsTodaysOpens) {
    readySession();
    openOnTheOldDay();
    const std::size_t from = mark();
    moveDay();
    ASSERT_TRUE(switched());
    EXPECT_EQ(confirmSettlement("c2")["data"]["success"], true);
    ASSERT_TRUE(
        statusWith({"\"trader_ready\":true", std::string("\"trading_day\":\"") + kNewDay}, from)
            .has_value());
    expectClosesAtTheCloseRate();
}

TEST_F(OrvexDayPools, ADayMovedWhileLoggedOutStartsWithoutTodaysOpens) {
    readySession();
    openOnTheOldDay();
    logout();
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDay(kNewDay, &error)) << error;
    login();
    confirmAndAwaitReady();
    expectClosesAtTheCloseRate();
}

TEST_F(OrvexDayPools, ADayChangeSeenAtTheReLoginAfterADropStartsWithoutTodaysOpens) {
    readySession();
    openOnTheOldDay();
    cutOffTrader();
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDay(kNewDay, &error)) << error;
    // The automatic re-login finds another day and gives the session up.
    const std::size_t from = mark();
    reconnectTrader();
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from));
    login();
    confirmAndAwaitReady();
    expectClosesAtTheCloseRate();
}

}  // namespace
