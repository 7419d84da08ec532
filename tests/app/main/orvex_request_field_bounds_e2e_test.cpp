// Free-text broker fields through the real binary on the simulated front: an `instrument_id` of a
// threshold rule or an exercise declaration, the `user_id` of a password change, a market-data
// symbol, a margin preview leg's ids and the ids of the broker queries, beyond the broker
// field's width are refused INVALID_PARAMS before anything is saved, sent or logged in full;
// the width itself is taken, with blanks around it.

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvex_demo_requests.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

std::string widthRefusal(const std::string& field, int width) {
    return "'" + field + "' must be at most " + std::to_string(width) +
           " characters besides blanks around it";
}
// Blanks around a short id beyond the 64 the bound allows.
std::string wholeRefusal(const std::string& field, int width) {
    return "'" + field + "' must be at most " + std::to_string(width + 64) + " characters in all";
}

// n copies of a three-byte character: a long non-ASCII id.
std::string hanzi(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "合";
    return out;
}

class OrvexRequestFieldBounds : public orvextest::OrvexSimLogin {
  protected:
    void SetUp() override {
        OrvexSimLogin::SetUp();
        startOrvex();
        login();
        confirmAndAwaitReady();
    }


    std::string rulesFile() const { return dir_.file("data/threshold_rules.json"); }
    std::string rulesText() const {
        return std::filesystem::exists(rulesFile()) ? testutil::readFile(rulesFile()) : "";
    }
    std::size_t logSize() const { return orvextest::logText(dir_.file("data/logs")).size(); }

    static json rule(const std::string& instrument) {
        return {{"instrument_id", instrument}, {"indicator", "order_count"}, {"threshold", 3}};
    }
    static json passwordChange(const std::string& userId) {
        return {{"user_id", userId}, {"old_password", "demo123"}, {"new_password", "newpw789"}};
    }
    static json exercise(const std::string& instrument) {
        json e = orvextest::demoExercise("");
        e["instrument_id"] = instrument;
        return e;
    }
    static json stop(const std::string& key, const std::string& value) {
        json d = {{"instrument_id", "rb2605"}, {"exchange_id", "SHFE"},   {"side", "SELL_STP"},
                  {"offset", "OPEN"},          {"hedge_flag", "SPECULATION"},
                  {"time_in_force", "GFD"},    {"trigger_price", 3450}, {"limit_price", 3440},
                  {"volume", 1}};
        d[key] = value;
        return d;
    }
    static json symbols(const std::string& second) { return {{"symbols", {"rb2605", second}}}; }
    static json previewLeg(const std::string& key, const std::string& value) {
        json leg = {{"leg_id", "rb"},       {"instrument_id", "rb2605"}, {"exchange_id", "SHFE"},
                    {"direction", "LONG"},  {"offset_flag", "OPEN"},    {"hedge_flag", "SPECULATION"},
                    {"price", 3500},        {"volume", 1}};
        leg[key] = value;
        return {{"legs", {leg}}};
    }
};

TEST_F(OrvexRequestFieldBounds, FieldsBeyondTheBrokerWidthAreRefusedBeforeAnythingIsKept) {
    const std::string huge(200000, 'x');
    const std::string padded = "rb2605" + std::string(200, ' ');
    const struct {
        const char* type;
        json data;
        const char* field;
        int width;
        bool whole = false;  // refused for the blanks around it
    } cases[] = {
        {"inforate.threshold.set", rule(huge), "instrument_id", 79},
        {"inforate.threshold.set", rule(std::string(80, 'r')), "instrument_id", 79},
        {"inforate.threshold.set", rule(hanzi(27)), "instrument_id", 79},
        {"inforate.threshold.set", rule(padded), "instrument_id", 79, true},
        {"user.change_password", passwordChange(huge), "user_id", 15},
        {"user.change_password", passwordChange("demo01demo01demo"), "user_id", 15},
        {"exec_order.insert", exercise(hanzi(70000)), "instrument_id", 79},
        {"exec_order.insert", exercise(hanzi(27)), "instrument_id", 79},
        {"md.subscribe", symbols(huge), "symbols[1]", 79},
        {"md.subscribe", symbols(std::string(80, 'c')), "symbols[1]", 79},
        {"md.subscribe", symbols(padded), "symbols[1]", 79, true},
        {"md.unsubscribe", symbols(huge), "symbols[1]", 79},
        {"query.order_margin_preview", previewLeg("instrument_id", huge), "instrument_id", 79},
        {"query.order_margin_preview", previewLeg("exchange_id", "SHFE12345"), "exchange_id", 8},
        {"query.order_margin_preview", previewLeg("leg_id", huge), "leg_id", 64},
        {"query.exchange", {{"exchange_id", huge}}, "exchange_id", 8},
        {"query.exchange", {{"exchange_id", "SHFE12345"}}, "exchange_id", 8},
        {"query.product", {{"product_id", huge}}, "product_id", 79},
        {"query.instrument", {{"instrument_id", huge}}, "instrument_id", 79},
        {"query.instrument_commission_rate", {{"instrument_id", huge}}, "instrument_id", 79},
        {"query.exec_orders", {{"exec_order_sys_id", huge}}, "exec_order_sys_id", 20},
        {"conditional_order.create", stop("instrument_id", huge), "instrument_id", 79},
        {"conditional_order.create", stop("exchange_id", "SHFE12345"), "exchange_id", 8},
    };
    const std::string rulesBefore = rulesText();
    const std::size_t logBefore = logSize();
    // Calls the gateway never makes by itself once ready (its own subscriptions and rate
    // lookups may run meanwhile; the log's size shows those refused here were not sent).
    const char* const brokerCalls[] = {"ReqUserPasswordUpdate", "ReqExecOrderInsert",
                                       "UnSubscribeMarketData", "ReqQryExchange",
                                       "ReqQryProduct",         "ReqQryExecOrder"};
    std::vector<std::size_t> callsBefore;
    for (const char* call : brokerCalls) callsBefore.push_back(sim_->handledRequestCount(call));

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(n));
        const json reply = ask(c.type, "f" + std::to_string(++n), c.data);
        EXPECT_EQ(reply["type"], std::string(c.type) + ".ack");
        EXPECT_EQ(reply["data"]["success"], false) << reply.dump().substr(0, 300);
        EXPECT_EQ(reply["data"]["error"]["code"], "INVALID_PARAMS");
        EXPECT_EQ(reply["data"]["error"]["message"],
                  c.whole ? wholeRefusal(c.field, c.width) : widthRefusal(c.field, c.width));
    }

    EXPECT_EQ(rulesText(), rulesBefore);
    const json rules = ask("inforate.threshold.query", "q1", json::object());
    EXPECT_TRUE(rules["data"]["rules"].empty()) << rules.dump().substr(0, 300);
    const json stops = ask("conditional_order.query", "q2", json::object());
    EXPECT_TRUE(stops["data"]["items"].empty()) << stops.dump().substr(0, 300);
    for (std::size_t i = 0; i < callsBefore.size(); ++i) {
        EXPECT_EQ(sim_->handledRequestCount(brokerCalls[i]), callsBefore[i]) << brokerCalls[i];
    }
    // A few lines a request at most (the received line is cut short), never the field itself.
    const std::string grown = orvextest::logText(dir_.file("data/logs")).substr(logBefore);
    EXPECT_LT(grown.size(), (std::size(cases) + 1) * 3u * 1024u) << grown.substr(0, 4000);

    // The width itself is taken, with blanks around it, as are blanks around a shorter id.
    for (const std::string& id : {std::string(79, 'r'), "  " + std::string(79, 's') + "  ",
                                  std::string(30, ' ') + std::string(60, 'q') + std::string(30, ' ')}) {
        const json set = ask("inforate.threshold.set", "s" + std::to_string(id.size()), rule(id));
        EXPECT_EQ(set["data"]["success"], true) << set.dump().substr(0, 300);
    }
    EXPECT_NE(rulesText().find(std::string(79, 'r')), std::string::npos);
    EXPECT_NE(rulesText().find(std::string(79, 's')), std::string::npos);
    EXPECT_NE(rulesText().find(std::string(60, 'q')), std::string::npos);
}

}  // namespace
