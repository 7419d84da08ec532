// Reconnects and new trading days through the real binary on the simulated front: the API's own
// re-login replays nothing the client was already told, a drop after a live day move leaves a
// session that trades, a confirmation of one day never readies another, old-day working orders
// get their final word whatever the route into the new day, and a password change whose verdict
// a drop took is answered.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using orvextest::has;
using namespace std::chrono_literals;

constexpr const char* kOldDay = "20261214";
constexpr const char* kNewDay = "20261215";
// The gateway was away when the day ended: fills after the last report are not known.
constexpr const char* kEndedText =
    "交易日已切换，委托失效；最后回报后的成交情况未知，请以持仓和结算单为准";

class OrvexReconnectDay : public orvextest::OrvexSimLogin {
  protected:
    void adjustFixture(json& fixture) override {
        fixture["trading_day"] = kOldDay;
        fixture["require_daily_confirm"] = requireDailyConfirm_;
    }

    void readySession() {
        ASSERT_NO_FATAL_FAILURE(startOrvex());
        ASSERT_NO_FATAL_FAILURE(login());
        ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    }

    void moveDayLive() {
        std::string error;
        ASSERT_TRUE(sim_->advanceTradingDayLive(kNewDay, &error)) << error;
    }
    void moveDayQuietly() {
        std::string error;
        ASSERT_TRUE(sim_->advanceTradingDay(kNewDay, &error)) << error;
    }

    bool logged(const std::string& line, std::chrono::seconds timeout = 90s) {
        return testutil::waitFor(
            [&] {
                return orvextest::logText(dir_.file("data/logs")).find(line) != std::string::npos;
            },
            timeout);
    }
    bool switched() {
        return logged(std::string("trading-day query barrier completed and epoch switched to ") +
                      kNewDay);
    }

    json orderNew(const std::string& reqId, const std::string& clientOrderId,
                  const std::string& instrument, const std::string& direction,
                  const std::string& offset, double price, int volume) {
        const std::size_t from = mark();
        EXPECT_TRUE(client_.sendText(
            R"({"type":"order.new","req_id":")" + reqId + R"(","data":{"client_order_id":")" +
            clientOrderId + R"(","instrument_id":")" + instrument + R"(","direction":")" +
            direction + R"(","offset":")" + offset + R"(","price":)" + json(price).dump() +
            R"(,"volume":)" + std::to_string(volume) +
            R"(,"price_type":"LIMIT","time_in_force":"GFD"}})"));
        return next("order.new.ack", reqId, from);
    }

    json confirmSettlement(const std::string& reqId) {
        const std::size_t from = mark();
        EXPECT_TRUE(
            client_.sendText(R"({"type":"settlement.confirm","req_id":")" + reqId + R"("})"));
        return next("settlement.confirm.ack", reqId, from);
    }

    void logout() {
        const std::size_t from = mark();
        ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"out"})"));
        EXPECT_EQ(next("user.logout.ack", "out", from)["data"]["success"], true);
        ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from));
    }

    std::vector<json> messagesFrom(std::size_t from) {
        std::vector<json> out;
        for (std::size_t i = from; i < mark(); ++i) out.push_back(json::parse(text(i)));
        return out;
    }
    static bool isOrderOf(const json& m, const std::string& clientOrderId) {
        return m["type"] == "order.update" && m["data"]["client_order_id"] == clientOrderId;
    }

    // A close of two of demo01's rb2605 longs offered above the market rests; its client id.
    std::string restingCloseOnTheOldDay() {
        const std::string cid = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
        const std::string sysId = restingOrder("w1", cid, "rb2605", "SELL", "CLOSE", 3600, 2);
        EXPECT_FALSE(sysId.empty());
        return cid;
    }

    // The one final word on the old day's working order, from `from` on.
    void expectEndedOnce(const std::string& cid, std::size_t from) {
        const json ended = awaitJson(
            [&](const json& m) { return isOrderOf(m, cid) && m["data"]["order_terminal"] == true; },
            from);
        ASSERT_TRUE(ended.contains("data")) << "the old day's order never ended";
        EXPECT_EQ(ended["data"]["order_status"], "UNKNOWN") << ended.dump();
        EXPECT_EQ(ended["data"]["status_msg"], kEndedText);
        EXPECT_EQ(ended["data"]["trading_day"], kOldDay);
        EXPECT_EQ(ended["data"]["volume_remaining"], 2);
        int finals = 0;
        for (const json& m : messagesFrom(from)) {
            if (isOrderOf(m, cid) && m["data"]["status_msg"] == kEndedText) ++finals;
        }
        EXPECT_EQ(finals, 1);
    }

    void TearDown() override {
        if (HasFailure() && getenv("ORVEX_TEST_DUMP_LOG")) {
            std::cerr << orvextest::logText(dir_.file("data/logs")) << "\n";
        }
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    bool requireDailyConfirm_ = false;
};

// ---- The API's own re-login after a drop ------------------------------------------------------

// The front resends every return of the day the gateway had already seen, as a broker resuming
// from an older sequence does: none of them reaches the client live, and a filled order never
// goes back.
TEST_F(OrvexReconnectDay, TheReLoginsReplayIsNotPublishedLive) {
    writeCatalog(true);
    ASSERT_NO_FATAL_FAILURE(readySession());
    const std::string filled = "7b8c9d0e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";
    std::size_t from = mark();
    ASSERT_EQ(orderNew("f1", filled, "IF2603", "BUY", "OPEN", 3901, 1)["data"]["success"], true);
    ASSERT_TRUE(awaitJson(
                    [&](const json& m) {
                        return isOrderOf(m, filled) && m["data"]["order_status"] == "FILLED";
                    },
                    from)
                    .contains("data"));
    const std::string resting = "8c9d0e1f-2a3b-4c4d-8e5f-6a7b8c9d0e1f";
    ASSERT_FALSE(restingOrder("r1", resting, "rb2605", "BUY", "OPEN", 3400, 1).empty());

    sim_->rewindNextPrivateResume(0);
    from = mark();
    sim_->dropAllConnections();
    // The re-login's recovery bootstrap has answered the day's orders and completed.
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":false"}, from).has_value());
    ASSERT_TRUE(log_.ofType("bootstrap.complete", from).has_value());
    std::this_thread::sleep_for(1s);  // anything the replay still sends

    for (const std::string& cid : {filled, resting}) {
        SCOPED_TRACE(cid);
        int rows = 0;
        for (const json& m : messagesFrom(from)) {
            if (!isOrderOf(m, cid)) continue;
            if (m["data"]["is_query_response"] == true) {
                ++rows;
                continue;
            }
            ADD_FAILURE() << "a replayed return went out live: " << m.dump();
        }
        EXPECT_GE(rows, 1) << "the re-login's answer did not list the order";
    }
}

// ---- A drop after a live day move ---------------------------------------------------------------

// While the front is away the API only knows the login's day: the gateway neither takes it for
// the broker's nor starts a switch back to it, and the session trades again after the re-login.
TEST_F(OrvexReconnectDay, ADropAfterALiveDayMoveLeavesASessionThatTrades) {
    ASSERT_NO_FATAL_FAILURE(readySession());
    std::size_t from = mark();
    const auto movedAt = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(moveDayLive());
    ASSERT_TRUE(statusWith({std::string("\"trading_day\":\"") + kNewDay}, from).has_value());
    // A figure, not a goal: how long the gateway took to show the broker's new day.
    std::cout << "new day shown after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - movedAt).count()
              << " s\n";
    ASSERT_TRUE(switched());
    EXPECT_EQ(confirmSettlement("c2")["data"]["success"], true);
    ASSERT_TRUE(
        statusWith({"\"trader_ready\":true", std::string("\"trading_day\":\"") + kNewDay}, from)
            .has_value());

    from = mark();
    ASSERT_NO_FATAL_FAILURE(cutOffTrader());
    from = afterTraderSeenAway(from);
    std::this_thread::sleep_for(3s);  // several of the timer's day readings while away
    reconnectTrader();
    ASSERT_TRUE(
        statusWith({"\"trader_ready\":true", std::string("\"trading_day\":\"") + kNewDay}, from)
            .has_value())
        << "the session never became ready again";
    const json ack =
        orderNew("o1", "9d0e1f2a-3b4c-4d5e-9f6a-7b8c9d0e1f2a", "m2605", "BUY", "OPEN", 2900, 1);
    EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
    EXPECT_EQ(orvextest::logText(dir_.file("data/logs"))
                  .find(std::string("Trading day changed from ") + kNewDay + " to " + kOldDay),
              std::string::npos);
}

// ---- Old-day working orders, whatever the route into the new day -------------------------------

TEST_F(OrvexReconnectDay, AnOldDayWorkingOrderEndsAcrossALogoutAndALogin) {
    ASSERT_NO_FATAL_FAILURE(readySession());
    const std::string cid = restingCloseOnTheOldDay();
    ASSERT_NO_FATAL_FAILURE(logout());
    ASSERT_NO_FATAL_FAILURE(moveDayQuietly());
    const std::size_t from = mark();
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    expectEndedOnce(cid, from);
}

TEST_F(OrvexReconnectDay, AnOldDayWorkingOrderEndsAcrossADropOverTheDayChange) {
    ASSERT_NO_FATAL_FAILURE(readySession());
    const std::string cid = restingCloseOnTheOldDay();
    ASSERT_NO_FATAL_FAILURE(cutOffTrader());
    ASSERT_NO_FATAL_FAILURE(moveDayQuietly());
    std::size_t from = mark();
    reconnectTrader();
    // The re-login finds another day: the session is given up, and a new login starts the day.
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from));
    from = mark();
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    expectEndedOnce(cid, from);
}

// ---- A confirmation of one day never readies another -------------------------------------------

class OrvexReconnectDailyConfirm : public OrvexReconnectDay {
  protected:
    OrvexReconnectDailyConfirm() { requireDailyConfirm_ = true; }
};

// The client's confirmation of the old day is answered only after the day moved: from the first
// status of the new day until its own confirmation, nothing shows ready and no order leaves.
TEST_F(OrvexReconnectDailyConfirm, TheOldDaysConfirmationDoesNotReadyTheNewDay) {
    ASSERT_NO_FATAL_FAILURE(readySession());
    sim_->holdNextAnswers("ReqSettlementInfoConfirm");
    const std::size_t from = mark();
    EXPECT_TRUE(client_.sendText(R"({"type":"settlement.confirm","req_id":"c2"})"));
    std::this_thread::sleep_for(500ms);
    ASSERT_NO_FATAL_FAILURE(moveDayLive());
    // An order sent before the gateway heard of the move goes out on the old day, and the
    // broker refuses it: the promise starts at the first status of the new day.
    ASSERT_TRUE(statusWith({std::string("\"trading_day\":\"") + kNewDay}, from).has_value());

    // Orders 50 ms apart while the old day's answer waits and after it lands.
    const auto releaseAt = std::chrono::steady_clock::now() + 2000ms;
    bool released = false;
    std::vector<std::string> reqIds;
    for (int i = 0; i < 80; ++i) {
        if (!released && std::chrono::steady_clock::now() >= releaseAt) {
            sim_->releaseHeld();
            released = true;
        }
        const std::string reqId = "n" + std::to_string(i);
        char cid[64];
        std::snprintf(cid, sizeof(cid), "0e1f2a3b-4c5d-4e6f-8a7b-%012d", i);
        EXPECT_TRUE(client_.sendText(
            R"({"type":"order.new","req_id":")" + reqId + R"(","data":{"client_order_id":")" +
            cid +
            R"(","instrument_id":"m2605","direction":"BUY","offset":"OPEN","price":2900,)"
            R"("volume":1,"price_type":"LIMIT","time_in_force":"GFD"}})"));
        reqIds.push_back(reqId);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(released);
    for (const std::string& reqId : reqIds) {
        const json ack = next("order.new.ack", reqId, from);
        const std::string code = ack["data"]["error"].is_object()
                                     ? ack["data"]["error"].value("code", "")
                                     : std::string();
        EXPECT_TRUE(code == "TRADER_NOT_READY" || code == "TRADING_DAY_RECONCILING")
            << ack.dump();
    }

    bool seenNewDay = false;
    for (const json& m : messagesFrom(from)) {
        if (m["type"] != "connection.status" || m["data"]["trading_day"] != kNewDay) continue;
        seenNewDay = true;
        EXPECT_EQ(m["data"]["trader_ready"], false) << m.dump();
        EXPECT_EQ(m["data"]["trader_settlement_confirmed"], false) << m.dump();
    }
    EXPECT_TRUE(seenNewDay);
    for (const json& m : messagesFrom(from)) {
        EXPECT_FALSE(m["type"] == "error" && has(m.dump(), "CTP_ERROR_42")) << m.dump();
    }

    // The new day's own confirmation opens the gate.
    ASSERT_TRUE(switched());
    const std::size_t confirmedFrom = mark();
    EXPECT_EQ(confirmSettlement("c3")["data"]["success"], true);
    ASSERT_TRUE(statusWith({"\"trader_settlement_confirmed\":true", "\"trader_ready\":true",
                            std::string("\"trading_day\":\"") + kNewDay},
                           confirmedFrom)
                    .has_value());
}

// ---- A password change whose verdict a drop took -------------------------------------------------

TEST_F(OrvexReconnectDay, APasswordChangeLostInADropIsAnsweredOnce) {
    ASSERT_NO_FATAL_FAILURE(readySession());
    sim_->holdNextAnswers("ReqUserPasswordUpdate");
    const std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(
        R"({"type":"user.change_password","req_id":"p1","data":{"user_id":"demo01",)"
        R"("old_password":"demo123","new_password":"newpw789"}})"));
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->password("demo01") == "newpw789"; }, 10s));
    std::this_thread::sleep_for(1s);
    sim_->dropAllConnections();

    const json ack = awaitJson(
        [](const json& m) { return m["type"] == "user.change_password.ack"; }, from, nullptr, 15s);
    ASSERT_TRUE(ack.contains("data"));
    EXPECT_EQ(ack["data"]["success"], false) << ack.dump();
    EXPECT_EQ(ack["data"]["error_id"], -1008) << ack.dump();
    EXPECT_TRUE(has(ack["data"].value("error_msg", ""), "新密码可能已生效")) << ack.dump();
    // The automatic re-login with the password the gateway holds is refused, and the session
    // ends: the broker holds the new one.
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from));
    int answers = 0;
    for (const json& m : messagesFrom(from)) {
        if (m["type"] == "user.change_password.ack") ++answers;
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(orvextest::logText(dir_.file("data/logs")).find("newpw789"), std::string::npos);
}

}  // namespace
