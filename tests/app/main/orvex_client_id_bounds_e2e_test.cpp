// Client-chosen ids through the real binary on the simulated front: `client_order_id`,
// `client_exec_order_id` and `client_conditional_order_id` longer than 64 characters are
// refused before the gateway with INVALID_PARAMS; 64 characters are taken. Every request that
// names an order by id refuses an id of another JSON kind, or one beyond its form, before
// anything reaches the broker or is kept (order.cancel with CANCEL_ORDER_FAILED). The broker
// API's flow-control results are told apart from a bad id or a bad order.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>

#include "ctp_user_api_datatype.h"
#include "orvex_demo_requests.h"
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
        return orvextest::demoExercise(clientExecOrderId);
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

// Requests x bad id forms: an id of another kind is refused, never replaced by a generated
// one; one beyond its form is refused; nothing reaches the broker.
TEST_F(OrvexClientIdBounds, EveryRequestRefusesAnIdOfAnotherKindOrBeyondItsForm) {
    const std::string huge(200000, '7');
    const json kinds[] = {12345678, json::object(), json::array(), true};
    struct Request {
        const char* type;
        const char* field;
        std::function<json(const json&)> data;
        const char* code;
        bool formChecked;  // also refuses an over-long id
    };
    const auto replaceWith = [](const json& id) {
        json o = order("");
        o["client_order_id"] = id;
        o["offset"] = "CLOSE";
        o["exchange_id"] = "SHFE";
        return json{{"replace_intent_id", "intent-2"}, {"new_order", o}};
    };
    const std::vector<Request> requests = {
        {"order.new", "client_order_id",
         [](const json& id) { json o = order(""); o["client_order_id"] = id; return o; },
         "INVALID_PARAMS", true},
        {"order.replace", "client_order_id", replaceWith, "INVALID_PARAMS", true},
        {"exec_order.insert", "client_exec_order_id",
         [](const json& id) { json e = exercise(""); e["client_exec_order_id"] = id; return e; },
         "INVALID_PARAMS", true},
        {"exec_order.action", "client_exec_order_id",
         [](const json& id) {
             return json{{"client_exec_order_id", id}, {"instrument_id", "m2605-C-3000"},
                         {"exchange_id", "DCE"}};
         },
         "INVALID_PARAMS", true},
        {"conditional_order.create", "client_conditional_order_id",
         [](const json& id) { json c = stop(""); c["client_conditional_order_id"] = id; return c; },
         "INVALID_PARAMS", true},
        {"recovery.resolve", "client_order_id",
         [](const json& id) {
             return json{{"client_order_id", id}, {"trading_day", "20261214"},
                         {"resolution", "REJECTED"}, {"actor", "demo01"}, {"role", "operator"},
                         {"audit_id", "audit-1"}, {"reason", "test"}};
         },
         "INVALID_PARAMS", false},
        {"order.cancel", "client_order_id",
         [](const json& id) { return json{{"client_order_id", id}, {"instrument_id", "rb2605"}}; },
         "CANCEL_ORDER_FAILED", true},
    };
    const char* const calls[] = {"ReqOrderInsert", "ReqOrderAction", "ReqExecOrderInsert",
                                 "ReqExecOrderAction"};
    std::map<std::string, std::size_t> before;
    for (const char* call : calls) before[call] = sim_->handledRequestCount(call);

    int n = 0;
    for (const auto& request : requests) {
        for (const json& id : kinds) {
            SCOPED_TRACE(std::string(request.type) + " " + id.dump());
            const json reply = ask(request.type, "k" + std::to_string(++n), request.data(id));
            EXPECT_EQ(reply["data"]["success"], false) << reply.dump();
            EXPECT_EQ(reply["data"]["error"]["code"], request.code);
            EXPECT_EQ(reply["data"]["error"]["message"],
                      std::string("'") + request.field + "' must be a string");
        }
        if (!request.formChecked) continue;
        SCOPED_TRACE(std::string(request.type) + " over-long");
        const json reply = ask(request.type, "k" + std::to_string(++n), request.data(huge));
        EXPECT_EQ(reply["data"]["error"]["code"], request.code);
        EXPECT_EQ(reply["data"]["error"]["message"], refusal(request.field));
        EXPECT_FALSE(reply["data"].contains("client_order_id"));
    }

    // The broker's own ids in a cancel are bounded by the broker's fields.
    const struct {
        const char* field;
        std::string id;
        const char* message;
    } brokerIds[] = {
        {"order_sys_id", std::string(21, '1'),
         "'order_sys_id' must be at most 20 characters besides blanks around it"},
        {"order_ref", std::string(13, '1'),
         "'order_ref' must be at most 12 characters besides blanks around it"},
        {"exchange_id", "SHFE12345", "'exchange_id' must be at most 8 characters besides blanks around it"},
    };
    for (const auto& b : brokerIds) {
        SCOPED_TRACE(b.field);
        json data = {{"order_sys_id", "1"}, {"exchange_id", "SHFE"}};
        data[b.field] = b.id;
        const json reply = ask("order.cancel", "b" + std::to_string(++n), data);
        EXPECT_EQ(reply["data"]["error"]["code"], "CANCEL_ORDER_FAILED") << reply.dump();
        EXPECT_EQ(reply["data"]["error"]["message"], b.message);
    }
    // order.replace's cancel targets: an id of another kind or beyond every id's form.
    for (const json& ids : {json{12}, json{huge}, json("not-an-array")}) {
        json data = replaceWith("3c2b1a09-8f7e-4d6c-9b5a-4a3b2c1d0e02");
        data["cancel_order_ids"] = ids;
        const json reply = ask("order.replace", "p" + std::to_string(++n), data);
        EXPECT_EQ(reply["data"]["error"]["code"], "INVALID_PARAMS") << reply.dump().substr(0, 300);
        EXPECT_EQ(reply["data"]["error"]["message"],
                  "'cancel_order_ids' must be an array of order ids of 1-64 chars of "
                  "[A-Za-z0-9_.:-] or broker order ids of at most 20 characters");
    }

    for (const char* call : calls) EXPECT_EQ(sim_->handledRequestCount(call), before[call]) << call;
    const json snapshot = ask("conditional_order.query", "q1", json::object());
    EXPECT_TRUE(snapshot["data"]["items"].empty()) << snapshot.dump();
}

// The same over-long id cancelled again and again: refused before any cancel intent exists
// (no replay of one), and each refusal adds a few KB of log, not the id.
TEST_F(OrvexClientIdBounds, ARepeatedOverLongCancelKeepsNothingAndLogsLittle) {
    const std::string huge(200000, 'c');
    const std::string logs = dir_.file("data/logs");
    const std::size_t before = orvextest::logText(logs).size();
    constexpr int kRepeats = 5;
    for (int i = 0; i < kRepeats; ++i) {
        const json reply = ask("order.cancel", "c" + std::to_string(i),
                               {{"client_order_id", huge}, {"instrument_id", "rb2605"}});
        EXPECT_EQ(reply["data"]["error"]["code"], "CANCEL_ORDER_FAILED");
        EXPECT_EQ(reply["data"]["error"]["message"], refusal("client_order_id"));
    }
    const std::string text = orvextest::logText(logs);
    EXPECT_LT(text.size() - before, kRepeats * 8192u);
    EXPECT_EQ(text.find("idempotent prepare replay"), std::string::npos);
    EXPECT_EQ(text.find(huge.substr(0, 8192)), std::string::npos);
}

// The vendor's in-flight limit (-2) is not the gateway's bad-id result: an exercise refused by
// it is a failed send, and an order refused by it says flow control, not bad parameters.
TEST_F(OrvexClientIdBounds, FlowControlIsToldApartFromABadIdOrABadOrder) {
    sim_->failNextCall("ReqExecOrderInsert", -2);
    const json exec = ask("exec_order.insert", "x1", exercise(kId64));
    EXPECT_EQ(exec["data"]["error"]["code"], "SEND_EXEC_ORDER_FAILED") << exec.dump();
    EXPECT_EQ(exec["data"]["error"]["message"], "交易服务请求过多，行权委托未发出，请稍后重试");
    EXPECT_EQ(exec["data"]["client_exec_order_id"], kId64);

    for (const int code : {-2, -3}) {
        SCOPED_TRACE(code);
        sim_->failNextCall("ReqOrderInsert", code);
        const json ack = ask("order.new", "o" + std::to_string(-code),
                             order("flow-" + std::to_string(-code)));
        EXPECT_EQ(ack["data"]["error"]["code"], "CTP_API_REJECTED") << ack.dump();
        EXPECT_EQ(ack["data"]["error"]["message"],
                  "交易服务请求过多，订单未发出，请稍后使用新的订单标识重新下单");
        EXPECT_EQ(ack["data"]["submit_evidence"], "RETURNED_NOT_ACCEPTED");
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
