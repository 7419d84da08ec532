// Client-chosen ids through the real binary on the simulated front: `client_order_id`,
// `client_exec_order_id` and `client_conditional_order_id` longer than 64 characters are
// refused before the gateway with INVALID_PARAMS; 64 characters are taken.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "ctp_user_api_datatype.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

const std::string kId64 = "0123456789abcdef0123456789abcdef0123456789ABCDEF0123456789_.:-xy";

std::string refusal(const std::string& field) {
    return "'" + field + "' must use 1-64 chars of [A-Za-z0-9_.:-]";
}

class OrvexClientIdBounds : public orvextest::OrvexSimLogin {
  protected:
    void SetUp() override {
        OrvexSimLogin::SetUp();
        startOrvex();
        login();
        confirmAndAwaitReady();
    }

    json ask(const std::string& type, const std::string& reqId, const json& data) {
        const std::size_t from = log_.size();
        EXPECT_TRUE(client_.sendText(json{{"type", type}, {"req_id", reqId}, {"data", data}}.dump()));
        const auto reply = log_.reply(reqId, from);
        EXPECT_TRUE(reply.has_value()) << "no reply to " << reqId;
        return reply ? *reply : json();
    }
    void expectRefused(json reply, const std::string& field) {
        EXPECT_EQ(reply["data"]["success"], false) << reply.dump().substr(0, 400);
        EXPECT_EQ(reply["data"]["error"]["code"], "INVALID_PARAMS");
        EXPECT_EQ(reply["data"]["error"]["message"], refusal(field));
    }

    static json order(const std::string& clientOrderId) {
        return {{"client_order_id", clientOrderId}, {"instrument_id", "rb2605"},
                {"direction", "BUY"},              {"offset", "OPEN"},
                {"price_type", "LIMIT"},           {"time_in_force", "GFD"},
                {"price", 3500},                   {"volume", 1}};
    }
    static json exercise(const std::string& clientExecOrderId) {
        return {{"client_exec_order_id", clientExecOrderId},
                {"instrument_id", "m2605-C-3000"},
                {"exchange_id", "DCE"},
                {"volume", 1},
                {"offset", "CLOSE"},
                {"hedge_flag", "SPECULATION"},
                {"action_type", "EXEC"},
                {"posi_direction", "LONG"},
                {"reserve_position_flag", "UNRESERVE"},
                {"close_flag", "AUTO_CLOSE"}};
    }
    static json stop(const std::string& clientId) {
        return {{"client_conditional_order_id", clientId},
                {"instrument_id", "rb2605"},
                {"exchange_id", "SHFE"},
                {"side", "SELL_STP"},
                {"offset", "OPEN"},
                {"hedge_flag", "SPECULATION"},
                {"time_in_force", "GFD"},
                {"trigger_price", 3000},
                {"limit_price", 2990},
                {"volume", 1}};
    }
};

TEST_F(OrvexClientIdBounds, OrderIdsLongerThan64AreRefusedAnd64IsTaken) {
    for (const std::string& id : {kId64 + "x", std::string(200000, 'a')}) {
        SCOPED_TRACE(id.size());
        expectRefused(ask("order.new", "o1", order(id)), "client_order_id");
        const json replace = {{"replace_intent_id", "intent-1"},
                              {"new_order", [&] {
                                   json o = order(id);
                                   o["offset"] = "CLOSE";
                                   o["exchange_id"] = "SHFE";
                                   return o;
                               }()}};
        expectRefused(ask("order.replace", "r1", replace), "client_order_id");
    }
    const json taken = ask("order.new", "o2", order(kId64));
    EXPECT_EQ(taken["data"]["success"], true) << taken.dump();
    EXPECT_EQ(taken["data"]["client_order_id"], kId64);
    ASSERT_TRUE(log_.find(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == kId64;
        },
        0));
    // The refused ids never reached the broker: the only order is the taken one (the login's
    // empty order query answers with one row of no order).
    for (const auto& text : log_.texts()) {
        const json m = json::parse(text);
        if (m["type"] != "order.update" || m["data"]["instrument_id"] == "") continue;
        EXPECT_EQ(m["data"]["client_order_id"], kId64) << text.substr(0, 300);
    }
}

TEST_F(OrvexClientIdBounds, ExerciseIdsLongerThan64AreRefusedAnd64IsTaken) {
    expectRefused(ask("exec_order.insert", "x1", exercise(kId64 + "x")), "client_exec_order_id");
    const json taken = ask("exec_order.insert", "x2", exercise(kId64));
    EXPECT_EQ(taken["data"]["success"], true) << taken.dump();
    EXPECT_EQ(taken["data"]["client_exec_order_id"], kId64);
}

TEST_F(OrvexClientIdBounds, ConditionalIdsLongerThan64AreRefusedAnd64IsTaken) {
    ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
    ASSERT_EQ(ask("md.subscribe", "m1", {{"symbols", {"rb2605"}}})["data"]["success"], true);
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3500));

    expectRefused(ask("conditional_order.create", "c1", stop(std::string(100000, 'c'))),
                  "client_conditional_order_id");
    // Triggering may still be resuming after the login: asked again until the deadline.
    json taken;
    testutil::waitFor(
        [&] {
            taken = ask("conditional_order.create", "c2", stop(kId64));
            return taken["data"]["success"] == true ||
                   taken["data"]["error"]["message"] !=
                       "交易状态正在核对，条件单暂不可触发，请稍后重试";
        },
        std::chrono::seconds(30));
    EXPECT_EQ(taken["data"]["success"], true) << taken.dump();
    EXPECT_EQ(taken["data"]["client_conditional_order_id"], kId64);
    const json snapshot = ask("conditional_order.query", "q1", json::object());
    ASSERT_EQ(snapshot["data"]["items"].size(), 1u) << snapshot.dump();
    EXPECT_EQ(snapshot["data"]["items"][0]["client_conditional_order_id"], kId64);
}

}  // namespace
