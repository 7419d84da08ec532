// Exercise declarations carried to their execution through the real binary, the simulated
// front with the demo fixture (demo01 holds yesterday's m2605-C-3000 long 2) and a real
// WebSocket client: the execution's trades reach the client under the declaration's id and
// leave the session ready, live, at a day move, after a logout and login and after a kill and
// restart; a declaration lost before it left ends as not sent and its resend is refused.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_demo_requests.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

constexpr const char* kOldDay = "20261214";
constexpr const char* kNewDay = "20261215";
constexpr const char* kExecId = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
constexpr const char* kOrderId = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
constexpr const char* kLaterOrderId = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
constexpr const char* kLostExecId = "8e9f0a1b-2c3d-4e5f-8a6b-7c8d9e0f1a2b";
constexpr const char* kNotAtBrokerText = "行权委托未送达交易服务，可使用新的行权委托标识重新提交";

class OrvexExercise : public orvextest::OrvexSimLogin {
  protected:
    void adjustFixture(json& fixture) override {
        fixture["trading_day"] = kOldDay;
    }
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    json ask(const std::string& reqId, const json& message) {
        const std::size_t from = log_.size();
        if (!client_.sendText(message.dump())) return json();
        const auto r = log_.reply(reqId, from);
        return r ? *r : json();
    }

    json declare(const std::string& reqId, const std::string& id, int volume = 1) {
        return ask(reqId, {{"type", "exec_order.insert"},
                           {"req_id", reqId},
                           {"data", orvextest::demoExercise(id, volume)}});
    }

    // The declaration's update with that result, from `from` on.
    json declarationUpdate(const std::string& id, const std::string& result, std::size_t from) {
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "exec_order.update" &&
                       m["data"]["client_exec_order_id"] == id &&
                       m["data"]["exec_result"] == result;
            },
            from);
    }

    // A buy of one m2605 below the market (it rests).
    json buyBelowMarket(const std::string& reqId, const std::string& clientOrderId) {
        return ask(reqId, {{"type", "order.new"},
                           {"req_id", reqId},
                           {"data",
                            {{"client_order_id", clientOrderId},
                             {"instrument_id", "m2605"},
                             {"direction", "BUY"},
                             {"offset", "OPEN"},
                             {"price", 2900},
                             {"volume", 1},
                             {"price_type", "LIMIT"},
                             {"time_in_force", "GFD"}}}});
    }

    // The realtime trade event of the execution's leg on `instrument`, under `id`.
    json executionTrade(const std::string& id, const std::string& instrument, std::size_t from) {
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" &&
                       m["data"]["trade_type"] == "OPTIONS_EXECUTION" &&
                       m["data"]["event_source"] == "realtime" &&
                       m["data"]["inferred_offset"] != "PENDING_POSITION_CUTOFF" &&
                       m["data"]["instrument_id"] == instrument &&
                       m["data"]["client_order_id"] == id;
            },
            from, nullptr, std::chrono::seconds(30));
    }

    // No status from `from` on says the reconciliation failed.
    void expectNoFailedReconciliation(std::size_t from) {
        for (std::size_t i = from; i < mark(); ++i) {
            const auto m = json::parse(text(i));
            if (m["type"] != "connection.status") continue;
            EXPECT_NE(m["data"]["startup_reconciliation"], "FAILED") << m.dump();
        }
    }

    void logout() {
        const std::size_t from = mark();
        ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"out"})"));
        const json ack = next("user.logout.ack", "out", from);
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from));
    }

    // The option's long and the future's long at the broker.
    int optionLong() const { return sim_->positionVolume("demo01", "m2605-C-3000", '2'); }
    int futureLong() const { return sim_->positionVolume("demo01", "m2605", '2'); }
};

TEST_F(OrvexExercise, AnExecutedDeclarationLeavesTheSessionReadyAcrossReloginAndRestart) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const int futureBefore = futureLong();
    std::size_t from = mark();
    ASSERT_EQ(declare("x1", kExecId)["data"]["success"], true);
    declarationUpdate(kExecId, "NO_EXEC", from);

    from = mark();
    ASSERT_EQ(sim_->executeExerciseOrders(), 1);
    declarationUpdate(kExecId, "OK", from);
    const json optionLeg = executionTrade(kExecId, "m2605-C-3000", from);
    EXPECT_EQ(optionLeg["data"]["offset"], "CLOSE") << optionLeg.dump();
    EXPECT_EQ(optionLeg["data"]["direction"], "SELL") << optionLeg.dump();
    EXPECT_EQ(optionLeg["data"]["volume"], 1) << optionLeg.dump();
    EXPECT_EQ(optionLeg["data"]["close_yesterday_volume"], 1) << optionLeg.dump();
    const json futureLeg = executionTrade(kExecId, "m2605", from);
    EXPECT_EQ(futureLeg["data"]["offset"], "OPEN") << futureLeg.dump();
    EXPECT_EQ(futureLeg["data"]["direction"], "BUY") << futureLeg.dump();
    EXPECT_EQ(optionLong(), 1);
    EXPECT_EQ(futureLong(), futureBefore + 1);

    // The session stays ready: an order is admitted.
    EXPECT_EQ(buyBelowMarket("o1", kOrderId)["data"]["success"], true);
    expectNoFailedReconciliation(from);

    // A logout and login: the day's trade answer lists the execution's trades.
    ASSERT_NO_FATAL_FAILURE(logout());
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));

    // A kill and restart: the declaration is known only from the login's answers.
    killOrvex();
    ASSERT_NO_FATAL_FAILURE(startOrvex());
    from = mark();
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l3"));
    expectNoFailedReconciliation(from);
    EXPECT_EQ(buyBelowMarket("o2", kLaterOrderId)["data"]["success"], true);
}

TEST_F(OrvexExercise, ADeclarationExecutedAtTheDayMoveLeavesTheNewDayReady) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    ASSERT_EQ(declare("x1", kExecId)["data"]["success"], true);
    declarationUpdate(kExecId, "NO_EXEC", from);

    from = mark();
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDayLive(kNewDay, &error)) << error;
    const std::string line =
        std::string("trading-day query barrier completed and epoch switched to ") + kNewDay;
    EXPECT_TRUE(testutil::waitFor(
        [&] { return orvextest::logText(dir_.file("data/logs")).find(line) != std::string::npos; },
        std::chrono::seconds(90)))
        << "the day switch never completed";
    // The broker has no confirmation of the new day yet: the client confirms it.
    const json confirmed = ask("c2", {{"type", "settlement.confirm"}, {"req_id", "c2"}});
    EXPECT_EQ(confirmed["data"]["success"], true) << confirmed.dump();
    ASSERT_TRUE(
        statusWith({"\"trader_ready\":true", std::string("\"trading_day\":\"") + kNewDay}, from)
            .has_value());
    EXPECT_EQ(buyBelowMarket("o1", kOrderId)["data"]["success"], true);
    expectNoFailedReconciliation(from);
}

// The declaration's request is lost with the connection: answered sent, never at the broker.
// The reconnect's exercise-order answer does not list it: it ends once, and a resend of its id
// is refused, also after a logout and login.
TEST_F(OrvexExercise, ADeclarationLostBeforeItLeftEndsOnceAndItsResendIsRefused) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const auto inserts = sim_->handledRequestCount("ReqExecOrderInsert");
    ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqExecOrderInsert"));
    const std::size_t from = mark();
    ASSERT_EQ(declare("x1", kLostExecId)["data"]["success"], true);

    const json ended = awaitJson(
        [&](const json& m) {
            return m["type"] == "exec_order.update" &&
                   m["data"]["client_exec_order_id"] == kLostExecId;
        },
        from, nullptr, std::chrono::seconds(90));
    EXPECT_EQ(ended["data"]["submit_status"], "INSERT_REJECTED") << ended.dump();
    EXPECT_EQ(ended["data"]["exec_result"], "CANCELED") << ended.dump();
    EXPECT_EQ(ended["data"]["status_msg"], kNotAtBrokerText) << ended.dump();
    EXPECT_EQ(ended["data"]["is_query_response"], false) << ended.dump();
    EXPECT_EQ(ended["data"]["volume"], 1) << ended.dump();
    ASSERT_TRUE(statusWith({"\"trader_ready\":true"}, from).has_value());

    const json again = declare("x2", kLostExecId);
    EXPECT_EQ(again["data"]["success"], false) << again.dump();
    EXPECT_EQ(again["data"]["error"]["code"], "SUBMISSION_NOT_AT_BROKER") << again.dump();
    EXPECT_EQ(again["data"]["error"]["message"], kNotAtBrokerText) << again.dump();

    ASSERT_NO_FATAL_FAILURE(logout());
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
    const json afterLogin = declare("x3", kLostExecId);
    EXPECT_EQ(afterLogin["data"]["error"]["code"], "SUBMISSION_NOT_AT_BROKER")
        << afterLogin.dump();
    EXPECT_EQ(sim_->handledRequestCount("ReqExecOrderInsert"), inserts);

    // It ended once: no other update under its id.
    int updates = 0;
    for (std::size_t i = from; i < mark(); ++i) {
        const auto m = json::parse(text(i));
        if (m["type"] == "exec_order.update" &&
            m["data"]["client_exec_order_id"] == kLostExecId) {
            ++updates;
        }
    }
    EXPECT_EQ(updates, 1);
}

}  // namespace
