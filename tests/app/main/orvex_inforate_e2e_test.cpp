// A client sets, lists, checks and removes threshold rules through the real binary logged in to
// the simulated front; a rule set before a stop is there again after a restart and login.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using orvextest::has;

class OrvexInfoRate : public orvextest::OrvexSimLogin {
  protected:
    // The rule file is the data root's own unless this names another.
    void SetUp() override {
        ::unsetenv("TESK_THRESHOLD_RULES");
        OrvexSimLogin::SetUp();
    }
};

TEST_F(OrvexInfoRate, RulesAreSetListedCheckedRemovedAndKeptAcrossARestart) {
    startOrvex();
    login();

    EXPECT_EQ(
        request(R"({"type":"inforate.threshold.set","req_id":"s1","data":{"instrument_id":"rb2605","indicator":"order_count","op":">=","threshold":3}})"),
        R"({"data":{"error":null,"success":true},"req_id":"s1","type":"inforate.threshold.set.ack"})");
    EXPECT_EQ(
        request(R"({"type":"inforate.threshold.set","req_id":"s2","data":{"instrument_id":"rb2605","indicator":"otr","threshold":"2.5","enabled":false}})"),
        R"({"data":{"error":null,"success":true},"req_id":"s2","type":"inforate.threshold.set.ack"})");
    EXPECT_EQ(
        request(R"({"type":"inforate.threshold.query","req_id":"q1","data":{"instrument_id":"rb2605"}})"),
        R"({"data":{"rules":[{"enabled":true,"indicator":"order_count","instrument_id":"rb2605","op":">=","threshold":3.0},{"enabled":false,"indicator":"otr","instrument_id":"rb2605","op":">=","threshold":2.5}],"success":true},"req_id":"q1","type":"inforate.threshold.query.ack"})");
    // No order yet: three more reach the rule, the disabled one is not compared.
    EXPECT_EQ(
        request(R"({"type":"order.inforate.check","req_id":"c1","data":{"instrument_id":"rb2605","additional_orders":"3"}})"),
        R"({"data":{"additional_orders":3,"any_triggered":true,"instrument_id":"rb2605","items":[{"current_value":0.0,"indicator":"order_count","op":">=","predicted_value":3.0,"threshold":3.0,"triggered":true}],"success":true},"req_id":"c1","type":"order.inforate.check.ack"})");
    EXPECT_EQ(
        request(R"({"type":"query.inforate","req_id":"i1","data":{"instrument_id":"rb2605","indicators":["order_count","otr"]}})"),
        R"({"data":{"instrument_id":"rb2605","order_count":0,"otr":0.0,"success":true},"req_id":"i1","type":"query.inforate.ack"})");
    EXPECT_EQ(
        request(R"({"type":"inforate.threshold.remove","req_id":"r1","data":{"instrument_id":"rb2605","indicator":"otr"}})"),
        R"({"data":{"error":null,"success":true},"req_id":"r1","type":"inforate.threshold.remove.ack"})");
    EXPECT_EQ(
        request(R"({"type":"inforate.threshold.remove","req_id":"r2","data":{"instrument_id":"rb2605","indicator":"otr"}})"),
        R"({"data":{"error":{"code":"REMOVE_FAILED","message":"未找到对应的阈值规则"},"success":false},"req_id":"r2","type":"inforate.threshold.remove.ack"})");

    // The stop writes the changed rules into the data root's rule file.
    stopOrvex();
    const auto file = nlohmann::json::parse(testutil::readFile(dir_.file("data/threshold_rules.json")));
    ASSERT_EQ(file.at("rules").size(), 1u) << file.dump();
    EXPECT_EQ(file.at("rules")[0].at("account_id"), "demo01");
    EXPECT_EQ(file.at("rules")[0].at("broker_id"), "9999");

    startOrvex();
    EXPECT_TRUE(has(orvextest::logText(dir_.file("data/logs")),
                    "GatewayService::dbLoadThresholdRules: restored 1 rule(s) from file"));
    // Before the login the gate refuses; after it the account's rule is back.
    EXPECT_TRUE(has(request(R"({"type":"inforate.threshold.query","req_id":"q2"})"),
                    "\"code\":\"NOT_LOGGED_IN\""));
    login();
    EXPECT_EQ(
        request(R"({"type":"inforate.threshold.query","req_id":"q3"})"),
        R"({"data":{"rules":[{"enabled":true,"indicator":"order_count","instrument_id":"rb2605","op":">=","threshold":3.0}],"success":true},"req_id":"q3","type":"inforate.threshold.query.ack"})");
}

// A rule change is in the rule file once it is answered: a kill right after the answer loses
// neither a set nor a remove.
TEST_F(OrvexInfoRate, AnAnsweredRuleChangeSurvivesAKill) {
    startOrvex();
    login();
    EXPECT_EQ(
        request(R"({"type":"inforate.threshold.set","req_id":"s1","data":{"instrument_id":"rb2605","indicator":"order_count","op":">","threshold":4}})"),
        R"({"data":{"error":null,"success":true},"req_id":"s1","type":"inforate.threshold.set.ack"})");
    EXPECT_EQ(
        request(R"({"type":"inforate.threshold.set","req_id":"s2","data":{"instrument_id":"m2605","indicator":"otr","threshold":2}})"),
        R"({"data":{"error":null,"success":true},"req_id":"s2","type":"inforate.threshold.set.ack"})");
    EXPECT_EQ(
        request(R"({"type":"inforate.threshold.remove","req_id":"r1","data":{"instrument_id":"m2605","indicator":"otr"}})"),
        R"({"data":{"error":null,"success":true},"req_id":"r1","type":"inforate.threshold.remove.ack"})");

    // No stop and no logout: nothing but the answered changes can have written the file.
    process_->signal(SIGKILL);
    ASSERT_EQ(process_->wait(), -SIGKILL);
    process_.reset();
    client_.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_.file("data/logs"), ec);

    startOrvex();
    EXPECT_TRUE(has(orvextest::logText(dir_.file("data/logs")),
                    "GatewayService::dbLoadThresholdRules: restored 1 rule(s) from file"));
    login();
    EXPECT_EQ(
        request(R"({"type":"inforate.threshold.query","req_id":"q1"})"),
        R"({"data":{"rules":[{"enabled":true,"indicator":"order_count","instrument_id":"rb2605","op":">","threshold":4.0}],"success":true},"req_id":"q1","type":"inforate.threshold.query.ack"})");
}

// An order that reaches the exchange counts for its instrument: the count is taken before its
// "order.update" goes out, so a query after that update sees it.
TEST_F(OrvexInfoRate, AnOrderIsCountedOnceItReachesTheExchange) {
    startOrvex();
    login();
    confirmAndAwaitReady();
    EXPECT_EQ(
        request(R"({"type":"inforate.threshold.set","req_id":"s1","data":{"instrument_id":"rb2605","indicator":"order_count","threshold":3}})"),
        R"({"data":{"error":null,"success":true},"req_id":"s1","type":"inforate.threshold.set.ack"})");

    // A buy below the market rests at the exchange.
    const char* order = "3c9d2e1f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
    const std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(
        std::string(R"({"type":"order.new","req_id":"o1","data":{"client_order_id":")") + order +
        R"(","instrument_id":"rb2605","direction":"BUY","offset":"OPEN","price":3300,"volume":1,"price_type":"LIMIT","time_in_force":"GFD"}})"));
    const auto ack = next("order.new.ack", "o1", from);
    EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
    const auto resting = await(
        [&](const std::string& m) {
            if (!isMessage(m, "order.update", "")) return false;
            const auto d = nlohmann::json::parse(m)["data"];
            return d["client_order_id"] == order && !d["order_sys_id"].get<std::string>().empty();
        },
        from);
    ASSERT_TRUE(resting.has_value());

    EXPECT_EQ(
        request(R"({"type":"query.inforate","req_id":"i1","data":{"instrument_id":"rb2605","indicators":["order_count","trade_count","otr"]}})"),
        R"({"data":{"instrument_id":"rb2605","order_count":1,"otr":1.0,"success":true,"trade_count":0},"req_id":"i1","type":"query.inforate.ack"})");
    // Two more reach the rule.
    EXPECT_EQ(
        request(R"({"type":"order.inforate.check","req_id":"c1","data":{"instrument_id":"rb2605","additional_orders":"2"}})"),
        R"({"data":{"additional_orders":2,"any_triggered":true,"instrument_id":"rb2605","items":[{"current_value":1.0,"indicator":"order_count","op":">=","predicted_value":3.0,"threshold":3.0,"triggered":true}],"success":true},"req_id":"c1","type":"order.inforate.check.ack"})");
}

}  // namespace
