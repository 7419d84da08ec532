// "query.inforate", "order.inforate.check" and "inforate.threshold.*": request to reply text,
// against a gateway whose trader is logged in to the simulated front. Rows run in order; each
// sees what the rows before it set.

#include "websocket/inforate_requests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "gateway_sim_session.h"
#include "test_util.h"

namespace {

using nlohmann::json;

// Request and reply are complete JSON texts. The name appears only in failure messages.
struct GoldenCase {
    const char* name;
    const char* request;
    const char* reply;
};

class InfoRateRequestsTest : public ::testing::Test {
  protected:
    // gtest creates a fixture without arguments, which here means logged in. The parameter exists
    // for the derived fixture below, which passes false.
    explicit InfoRateRequestsTest(bool login = true) : sim(login) {}

    // The rules file is named inside this fixture's own temporary directory, and the variable is
    // set before the engine is created. The final 1 makes setenv replace a value inherited from
    // the environment.
    void SetUp() override {
        ::setenv("TESK_THRESHOLD_RULES", dir.file("threshold_rules.json").c_str(), 1);
        // Without a login this block is skipped, so the derived fixture runs with no account set,
        // no engine and no session bound.
        if (sim.loggedIn) {
            // This account comes back as "account_id" in the statistics over all instruments.
            sim.peer.setAccount("u1", "");
            // A fatal failure here ends SetUp, and gtest then skips the test body but still calls
            // TearDown.
            ASSERT_TRUE(sim.peer.createInfoRateEngine());
            sim.peer.bindInfoRateSession("u1", "20261214");
        }
    }
    // Runs before the members are destroyed and also after a failed SetUp, so the variable does
    // not reach the next test in this process.
    void TearDown() override { ::unsetenv("TESK_THRESHOLD_RULES"); }

    // Picks the handler by type and returns its reply unchanged. A request without "type" makes
    // at() throw and fails the test, while a missing "req_id" becomes an empty text.
    std::string send(const std::string& text) {
        const json request = json::parse(text);
        const std::string type = request.at("type").get<std::string>();
        const std::string reqId = request.value("req_id", "");
        // rfind with position 0 can match only at the start, so this is a prefix test.
        // "inforate.threshold.clear" goes to the threshold handler although it is no known type,
        // and "query.inforates" goes to the other one; that is how the UNKNOWN_TYPE rows reach
        // both.
        if (type.rfind("inforate.threshold.", 0) == 0) {
            return requests.handleThresholdRequest(type, request, reqId);
        }
        return requests.handleInfoRateRequest(type, request, reqId);
    }
    // Takes a half-open range, `end` being one past the last row. The rows share one gateway, so
    // their order counts. Because the check is an EXPECT, a wrong reply does not stop the run, and
    // later rows may then fail merely as a result of it.
    void run(const GoldenCase* begin, const GoldenCase* end) {
        for (const GoldenCase* c = begin; c != end; ++c) {
            SCOPED_TRACE(c->name);
            EXPECT_EQ(send(c->request), c->reply);
        }
    }

    // The order of these four members matters. `gateway` points into `sim` and `requests` is built
    // from `gateway`, so they must be declared in this order; destruction runs in reverse, and the
    // directory goes last.
    testutil::TempDir dir;
    gwtest::SimQuerySession sim;
    // The fixture owns the service; the handlers only borrow it.
    std::shared_ptr<GatewayService> gateway{&sim.service, [](GatewayService*) {}};
    // Built once per test, so all rows of a table go through the same handlers.
    InfoRateRequests requests{gateway};
};

// Same helpers and members, but with no trader logged in, to show which requests depend on one.
class InfoRateRequestsWithoutLogin : public InfoRateRequestsTest {
  protected:
    InfoRateRequestsWithoutLogin() : InfoRateRequestsTest(false) {}
};

// The rows up to s5 store nothing, and s6 to s9 then build the rules that t1 lists. The
// order_count rule appears there once, with the operator and threshold of s9 and not the 100 of
// s6. Afterwards r4 removes trade_count, and t2, which has no "data" at all, shows the two that
// remain. A row inserted among these changes the replies expected further down.
TEST_F(InfoRateRequestsTest, RequestToReplyTable) {
    // additional_orders is read only as text: "0", "-1", "1.5" and "2147483648", one above the int
    // limit, are errors, while the number 5 counts as absent and gives the default of 1. A
    // threshold may be a number or text: " 2.5 " is stored as 2.5, and "1e999", too large for a
    // double, is refused. For "enabled", false and the text "false" switch a rule off, but 42
    // leaves it on. Indicator names are matched by case, so "OTR" is unknown.
    const GoldenCase cases[] = {
        {"no statistics yet", R"({"type":"query.inforate","req_id":"q1","data":{}})",
         R"({"data":{"stats":[],"success":true},"req_id":"q1","type":"query.inforate.ack"})"},
        {"check without an instrument", R"({"type":"order.inforate.check","req_id":"c1","data":{}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"instrument_id is empty"},"success":false},"req_id":"c1","type":"order.inforate.check.ack"})"},
        {"additional orders zero",
         R"({"type":"order.inforate.check","req_id":"c2","data":{"instrument_id":"rb2610","additional_orders":"0"}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"additional_orders must be positive integer within int range"},"success":false},"req_id":"c2","type":"order.inforate.check.ack"})"},
        {"additional orders negative",
         R"({"type":"order.inforate.check","req_id":"c3","data":{"instrument_id":"rb2610","additional_orders":"-1"}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"additional_orders must be positive integer within int range"},"success":false},"req_id":"c3","type":"order.inforate.check.ack"})"},
        {"additional orders above the int range",
         R"({"type":"order.inforate.check","req_id":"c4","data":{"instrument_id":"rb2610","additional_orders":"2147483648"}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"additional_orders must be positive integer within int range"},"success":false},"req_id":"c4","type":"order.inforate.check.ack"})"},
        {"additional orders a fraction",
         R"({"type":"order.inforate.check","req_id":"c5","data":{"instrument_id":"rb2610","additional_orders":"1.5"}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"additional_orders must be positive integer within int range"},"success":false},"req_id":"c5","type":"order.inforate.check.ack"})"},
        {"additional orders as a number count as absent",
         R"({"type":"order.inforate.check","req_id":"c6","data":{"instrument_id":"rb2610","additional_orders":5}})",
         R"({"data":{"additional_orders":1,"any_triggered":false,"instrument_id":"rb2610","items":[],"success":true},"req_id":"c6","type":"order.inforate.check.ack"})"},
        {"set without an instrument",
         R"({"type":"inforate.threshold.set","req_id":"s1","data":{"indicator":"otr","threshold":"1"}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"合约、指标和阈值不能为空"},"success":false},"req_id":"s1","type":"inforate.threshold.set.ack"})"},
        {"set with a boolean threshold",
         R"({"type":"inforate.threshold.set","req_id":"s2","data":{"instrument_id":"rb2610","indicator":"otr","threshold":true}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"合约、指标和阈值不能为空"},"success":false},"req_id":"s2","type":"inforate.threshold.set.ack"})"},
        {"set with an unknown indicator",
         R"({"type":"inforate.threshold.set","req_id":"s3","data":{"instrument_id":"rb2610","indicator":"OTR","threshold":"1"}})",
         R"({"data":{"error":{"code":"INVALID_INDICATOR","message":"指标类型无效"},"success":false},"req_id":"s3","type":"inforate.threshold.set.ack"})"},
        {"set with an unknown op",
         R"({"type":"inforate.threshold.set","req_id":"s4","data":{"instrument_id":"rb2610","indicator":"otr","op":"=>","threshold":"1"}})",
         R"({"data":{"error":{"code":"INVALID_OP","message":"阈值操作无效"},"success":false},"req_id":"s4","type":"inforate.threshold.set.ack"})"},
        {"set with a threshold that is no number",
         R"({"type":"inforate.threshold.set","req_id":"s5","data":{"instrument_id":"rb2610","indicator":"otr","threshold":"1e999"}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"阈值必须是有效数字"},"success":false},"req_id":"s5","type":"inforate.threshold.set.ack"})"},
        {"set: threshold a number, no op, enabled no",
         R"({"type":"inforate.threshold.set","req_id":"s6","data":{"instrument_id":"rb2610","indicator":"order_count","threshold":100,"enabled":"no"}})",
         R"({"data":{"error":null,"success":true},"req_id":"s6","type":"inforate.threshold.set.ack"})"},
        {"set: enabled false",
         R"({"type":"inforate.threshold.set","req_id":"s7","data":{"instrument_id":"rb2610","indicator":"cancel_count","op":"<","threshold":"7","enabled":false}})",
         R"({"data":{"error":null,"success":true},"req_id":"s7","type":"inforate.threshold.set.ack"})"},
        {"set: enabled the text false",
         R"({"type":"inforate.threshold.set","req_id":"s8","data":{"instrument_id":"rb2610","indicator":"trade_count","op":"<=","threshold":" 2.5 ","enabled":"false"}})",
         R"({"data":{"error":null,"success":true},"req_id":"s8","type":"inforate.threshold.set.ack"})"},
        {"set: a second set of the same rule replaces it",
         R"({"type":"inforate.threshold.set","req_id":"s9","data":{"instrument_id":"rb2610","indicator":"order_count","op":">","threshold":"3","enabled":42}})",
         R"({"data":{"error":null,"success":true},"req_id":"s9","type":"inforate.threshold.set.ack"})"},
        {"the rules of one instrument",
         R"({"type":"inforate.threshold.query","req_id":"t1","data":{"instrument_id":"rb2610"}})",
         R"({"data":{"rules":[{"enabled":true,"indicator":"order_count","instrument_id":"rb2610","op":">","threshold":3.0},{"enabled":false,"indicator":"cancel_count","instrument_id":"rb2610","op":"<","threshold":7.0},{"enabled":false,"indicator":"trade_count","instrument_id":"rb2610","op":"<=","threshold":2.5}],"success":true},"req_id":"t1","type":"inforate.threshold.query.ack"})"},
        {"remove without an indicator",
         R"({"type":"inforate.threshold.remove","req_id":"r1","data":{"instrument_id":"rb2610"}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"合约和指标不能为空"},"success":false},"req_id":"r1","type":"inforate.threshold.remove.ack"})"},
        {"remove with an unknown indicator",
         R"({"type":"inforate.threshold.remove","req_id":"r2","data":{"instrument_id":"rb2610","indicator":"ratio"}})",
         R"({"data":{"error":{"code":"INVALID_INDICATOR","message":"指标类型无效"},"success":false},"req_id":"r2","type":"inforate.threshold.remove.ack"})"},
        {"remove a rule that does not exist",
         R"({"type":"inforate.threshold.remove","req_id":"r3","data":{"instrument_id":"hc2610","indicator":"otr"}})",
         R"({"data":{"error":{"code":"REMOVE_FAILED","message":"未找到对应的阈值规则"},"success":false},"req_id":"r3","type":"inforate.threshold.remove.ack"})"},
        {"remove", R"({"type":"inforate.threshold.remove","req_id":"r4","data":{"instrument_id":"rb2610","indicator":"trade_count"}})",
         R"({"data":{"error":null,"success":true},"req_id":"r4","type":"inforate.threshold.remove.ack"})"},
        {"all rules of the account", R"({"type":"inforate.threshold.query","req_id":"t2"})",
         R"({"data":{"rules":[{"enabled":true,"indicator":"order_count","instrument_id":"rb2610","op":">","threshold":3.0},{"enabled":false,"indicator":"cancel_count","instrument_id":"rb2610","op":"<","threshold":7.0}],"success":true},"req_id":"t2","type":"inforate.threshold.query.ack"})"},
        {"another type at the threshold handler",
         R"({"type":"inforate.threshold.clear","req_id":"u1"})",
         R"({"data":{"error":{"code":"UNKNOWN_TYPE","message":"Unknown message type: inforate.threshold.clear"},"success":false},"req_id":"u1","type":"error"})"},
        {"another type at the info-rate handler", R"({"type":"query.inforates","req_id":"u2"})",
         R"({"data":{"error":{"code":"UNKNOWN_TYPE","message":"Unknown message type: query.inforates"},"success":false},"req_id":"u2","type":"error"})"},
    };
    run(std::begin(cases), std::end(cases));
}

// Drives the counters directly instead of sending orders. Two orders, one of them counted with
// `true`, and one trade give the numbers that the replies below are computed from.
TEST_F(InfoRateRequestsTest, StatisticsAndChecksFollowTheCounts) {
    auto& gw = sim.service;
    sim.peer.countOrderForInfoRate("rb2610", "s1", false);
    // The `true` adds a cancel to the order. That makes order_count 2, cancel_count 1 and
    // info_count 2 + 1 = 3, with a cancel_order_ratio of 1 / 2 = 0.5.
    sim.peer.countOrderForInfoRate("rb2610", "s2", true);
    sim.peer.countTradeForInfoRate("rb2610", "t1");
    // The rule the two checks at the end of the table turn on. It has to be in place before they
    // run, hence the ASSERT.
    ASSERT_EQ(gw.setThresholdRule("rb2610", InfoRateEngine::IndicatorType::ORDER_COUNT,
                                  ThresholdOp::GE, 4, true, nullptr),
              0);
    // A disabled rule for the same instrument. The checks below list only order_count, so a rule
    // that is switched off is left out of "items" altogether rather than shown as not triggered.
    ASSERT_EQ(gw.setThresholdRule("rb2610", InfoRateEngine::IndicatorType::OTR, ThresholdOp::GT,
                                  9, false, nullptr),
              0);
    // Naming "otr" twice gives one member, and an instrument without counts answers 0 rather than
    // an error. Without an instrument the reply is a list that also names the account. A check
    // adds the extra orders to the current count: 2 + 1 = 3 stays below 4, while 2 + 2 = 4 meets
    // ">=". The second check still starts from 2.0, so a check does not itself count as orders.
    const GoldenCase cases[] = {
        {"one instrument, one indicator",
         R"({"type":"query.inforate","req_id":"q1","data":{"instrument_id":"rb2610","indicators":["otr","otr"]}})",
         R"({"data":{"instrument_id":"rb2610","otr":2.0,"success":true},"req_id":"q1","type":"query.inforate.ack"})"},
        {"one instrument, every indicator",
         R"({"type":"query.inforate","req_id":"q2","data":{"instrument_id":"rb2610"}})",
         R"({"data":{"cancel_count":1,"cancel_order_ratio":0.5,"info_count":3,"instrument_id":"rb2610","order_count":2,"otr":2.0,"success":true,"trade_count":1},"req_id":"q2","type":"query.inforate.ack"})"},
        {"an instrument without counts",
         R"({"type":"query.inforate","req_id":"q3","data":{"instrument_id":"hc2610","indicators":["order_count"]}})",
         R"({"data":{"instrument_id":"hc2610","order_count":0,"success":true},"req_id":"q3","type":"query.inforate.ack"})"},
        {"every instrument",
         R"({"type":"query.inforate","req_id":"q4","data":{"indicators":["info_count"]}})",
         R"({"data":{"stats":[{"account_id":"u1","info_count":3,"instrument_id":"rb2610"}],"success":true},"req_id":"q4","type":"query.inforate.ack"})"},
        {"one more order stays below the rule",
         R"({"type":"order.inforate.check","req_id":"c1","data":{"instrument_id":"rb2610"}})",
         R"({"data":{"additional_orders":1,"any_triggered":false,"instrument_id":"rb2610","items":[{"current_value":2.0,"indicator":"order_count","op":">=","predicted_value":3.0,"threshold":4.0,"triggered":false}],"success":true},"req_id":"c1","type":"order.inforate.check.ack"})"},
        {"two more reach it",
         R"({"type":"order.inforate.check","req_id":"c2","data":{"instrument_id":"rb2610","additional_orders":"2"}})",
         R"({"data":{"additional_orders":2,"any_triggered":true,"instrument_id":"rb2610","items":[{"current_value":2.0,"indicator":"order_count","op":">=","predicted_value":4.0,"threshold":4.0,"triggered":true}],"success":true},"req_id":"c2","type":"order.inforate.check.ack"})"},
    };
    run(std::begin(cases), std::end(cases));
}

// Setting and removing a rule are refused with the login text, whereas the query of rules, the
// check and the statistics succeed with empty or zero results. A client therefore cannot tell from
// a successful check that an account is logged in.
TEST_F(InfoRateRequestsWithoutLogin, RulesNeedALoggedInTraderChecksDoNot) {
    // The codes are the general SET_FAILED and REMOVE_FAILED; only the message tells a missing
    // login from, say, a rule that does not exist. The check still reads its input and returns the
    // 3 additional orders. With no rules it has no items, so nothing is triggered. The statistics
    // of a named instrument answer 0.0 without an engine, in the same form as for an instrument
    // that has no counts.
    const GoldenCase cases[] = {
        {"set", R"({"type":"inforate.threshold.set","req_id":"s1","data":{"instrument_id":"rb2610","indicator":"otr","threshold":"1"}})",
         R"({"data":{"error":{"code":"SET_FAILED","message":"请先登录交易账户"},"success":false},"req_id":"s1","type":"inforate.threshold.set.ack"})"},
        {"remove", R"({"type":"inforate.threshold.remove","req_id":"r1","data":{"instrument_id":"rb2610","indicator":"otr"}})",
         R"({"data":{"error":{"code":"REMOVE_FAILED","message":"请先登录交易账户"},"success":false},"req_id":"r1","type":"inforate.threshold.remove.ack"})"},
        {"query", R"({"type":"inforate.threshold.query","req_id":"t1","data":{}})",
         R"({"data":{"rules":[],"success":true},"req_id":"t1","type":"inforate.threshold.query.ack"})"},
        {"check", R"({"type":"order.inforate.check","req_id":"c1","data":{"instrument_id":"rb2610","additional_orders":"3"}})",
         R"({"data":{"additional_orders":3,"any_triggered":false,"instrument_id":"rb2610","items":[],"success":true},"req_id":"c1","type":"order.inforate.check.ack"})"},
        {"statistics without an engine",
         R"({"type":"query.inforate","req_id":"q1","data":{"instrument_id":"rb2610","indicators":["otr"]}})",
         R"({"data":{"instrument_id":"rb2610","otr":0.0,"success":true},"req_id":"q1","type":"query.inforate.ack"})"},
    };
    run(std::begin(cases), std::end(cases));
}

}  // namespace
