// Broker calls that break down inside the vendor API, through the real binary, the simulated
// front and a real client, for the requests and lookups the send-request test does not cover:
// each is answered in its own terms (its acknowledgement and failure code, or the lookup's
// `error` naming the instrument), an ERROR line names the call, nothing of it is kept, and the
// same request afterwards goes through.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using nlohmann::json;
using orvextest::has;

class OrvexBrokerCallThrow : public orvextest::OrvexSimLogin {
  protected:
    std::string logs() const { return orvextest::logText(dir_.file("data/logs")); }
    bool loggedThrow(const std::string& brokerRequest) {
        return testutil::waitFor([&] {
            return has(logs(), brokerRequest + " threw inside the broker API");
        });
    }
    // Ready, and the gateway's own broker calls after the login are done: market data for
    // the positions held (rb2605, m2605 and an option) and the rate lookups it starts, so an
    // armed fault meets the test's own call.
    void readyAndSettled() {
        ASSERT_NO_FATAL_FAILURE(startReady());
        ASSERT_TRUE(testutil::waitFor(
            [&] {
                const std::string text = logs();
                return has(text, "Position-driven market data subscription submitted") &&
                       has(text, "CommissionRate cached: rb2605") &&
                       has(text, "CommissionRate cached: m2605") &&
                       has(text, "MarginRate cached: rb2605") &&
                       has(text, "MarginRate cached: m2605");
            },
            std::chrono::seconds(60)))
            << logs();
    }
    static std::string ack(const std::string& type, const std::string& reqId,
                           const std::string& error) {
        return R"({"data":{"error":)" + error + R"(,"success":)" +
               (error == "null" ? "true" : "false") + R"(},"req_id":")" + reqId +
               R"(","type":")" + type + R"(.ack"})";
    }
    static std::string commissionQuery(const std::string& reqId, const std::string& id) {
        return R"({"type":"query.instrument_commission_rate","req_id":")" + reqId +
               R"(","data":{"instrument_id":")" + id + R"("}})";
    }
    // The lookup's answer to the client from `from` on: the rate, or the error naming it.
    json commissionAnswer(const std::string& id, std::size_t from) {
        return awaitJson(
            [&](const json& m) {
                return (m["type"] == "instrument_commission_rate.info" ||
                        m["type"] == "error") &&
                       m["data"].value("instrument_id", "") == id;
            },
            from, nullptr, std::chrono::seconds(40));
    }
};

TEST_F(OrvexBrokerCallThrow, RequestsAnswerTheirOwnAcksAndTheRetryGoesThrough) {
    ASSERT_NO_FATAL_FAILURE(readyAndSettled());

    struct Case {
        const char* brokerRequest;
        const char* type;
        const char* data;
        const char* failed;  // the acknowledgement's error when the call throws
    };
    const Case cases[] = {
        {"SubscribeMarketData", "md.subscribe", R"({"symbols":["SR605"]})",
         R"({"code":"SUBSCRIBE_FAILED","message":"Failed to subscribe market data"})"},
        {"UnSubscribeMarketData", "md.unsubscribe", R"({"symbols":["SR605"]})",
         R"({"code":"UNSUBSCRIBE_FAILED","message":"Failed to unsubscribe market data"})"},
        {"ReqSettlementInfoConfirm", "settlement.confirm", "{}",
         R"({"code":"CONFIRM_FAILED","message":"Failed to confirm settlement"})"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.brokerRequest);
        const auto text = [&](const std::string& reqId) {
            return std::string(R"({"type":")") + c.type + R"(","req_id":")" + reqId +
                   R"(","data":)" + c.data + "}";
        };
        const std::string thrown = "t" + std::to_string(++n);
        ASSERT_TRUE(sim_->throwNextCall(c.brokerRequest));
        EXPECT_EQ(request(text(thrown)), ack(c.type, thrown, c.failed));
        EXPECT_TRUE(loggedThrow(c.brokerRequest));
        const std::string again = "t" + std::to_string(++n);
        EXPECT_EQ(request(text(again)), ack(c.type, again, "null"));
    }

    // A broker query: its own refusal, then answered.
    ASSERT_TRUE(sim_->throwNextCall("ReqQryInvestor"));
    std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.investor","req_id":"i1"})"));
    json refused = next("query.investor.ack", "i1", from);
    EXPECT_EQ(refused["data"]["success"], false) << refused.dump();
    EXPECT_EQ(refused["data"]["error"]["code"], "-15");
    EXPECT_EQ(refused["data"]["error"]["message"], "Failed to query investor info");
    EXPECT_TRUE(loggedThrow("ReqQryInvestor"));
    from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.investor","req_id":"i2"})"));
    EXPECT_EQ(next("query.investor.ack", "i2", from)["data"]["success"], true);

    // A bank query: its own refusal, the request id mapping undone.
    ASSERT_TRUE(sim_->throwNextCall("ReqQryContractBank"));
    from = mark();
    ASSERT_TRUE(
        client_.sendText(R"({"type":"bank_transfer.contract_banks.query","req_id":"b1"})"));
    const json bank = next("bank_transfer.contract_banks.query.ack", "b1", from);
    EXPECT_EQ(bank["data"]["error"]["code"], "CTP_REJECTED") << bank.dump();
    EXPECT_EQ(bank["data"]["error"]["message"], "CTP rejected the bank query");
    EXPECT_TRUE(loggedThrow("ReqQryContractBank"));
    EXPECT_FALSE(has(logs(), "Exception processing request"));
}

TEST_F(OrvexBrokerCallThrow, TimerLookupsAnswerAThrowAndATimeoutAndTheQueueMovesOn) {
    ASSERT_NO_FATAL_FAILURE(readyAndSettled());

    // A commission lookup whose call throws: the client's error names the instrument, at once.
    ASSERT_TRUE(sim_->throwNextCall("ReqQryInstrumentCommissionRate"));
    std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(commissionQuery("r1", "T2603")));
    json answer = commissionAnswer("T2603", from);
    EXPECT_EQ(answer["type"], "error") << answer.dump();
    EXPECT_EQ(answer["data"]["code"], "-15");
    EXPECT_EQ(answer["data"]["message"], "Failed to query commission rate");
    EXPECT_EQ(answer["data"]["context"], "QryInstrumentCommissionRate");
    EXPECT_TRUE(loggedThrow("ReqQryInstrumentCommissionRate"));
    from = mark();
    ASSERT_TRUE(client_.sendText(commissionQuery("r2", "T2603")));
    EXPECT_EQ(commissionAnswer("T2603", from)["type"], "instrument_commission_rate.info");

    // A commission lookup whose answer never comes: the error after the lookup's timeout.
    sim_->holdNextAnswers("ReqQryInstrumentCommissionRate");
    from = mark();
    ASSERT_TRUE(client_.sendText(commissionQuery("r3", "TA605")));
    ASSERT_TRUE(testutil::waitFor(
        [&] { return sim_->heldFrameCount("ReqQryInstrumentCommissionRate") > 0; },
        std::chrono::seconds(30)));
    sim_->dropHeld();
    answer = commissionAnswer("TA605", from);
    EXPECT_EQ(answer["type"], "error") << answer.dump();
    EXPECT_EQ(answer["data"]["code"], "-16");
    EXPECT_EQ(answer["data"]["message"], "Failed to query commission rate");
    from = mark();
    ASSERT_TRUE(client_.sendText(commissionQuery("r4", "TA605")));
    EXPECT_EQ(commissionAnswer("TA605", from)["type"], "instrument_commission_rate.info");

    // A margin lookup (the subscription's own) whose call throws ends; the next one is sent.
    ASSERT_TRUE(sim_->throwNextCall("ReqQryInstrumentMarginRate"));
    EXPECT_EQ(request(R"({"type":"md.subscribe","req_id":"m1","data":{"symbols":["cu2603"]}})"),
              ack("md.subscribe", "m1", "null"));
    EXPECT_TRUE(loggedThrow("ReqQryInstrumentMarginRate"));
    EXPECT_EQ(request(R"({"type":"md.subscribe","req_id":"m2","data":{"symbols":["au2606"]}})"),
              ack("md.subscribe", "m2", "null"));
    EXPECT_TRUE(testutil::waitFor([&] { return has(logs(), "MarginRate cached: au2606"); },
                                  std::chrono::seconds(30)));
    EXPECT_FALSE(has(logs(), "MarginRate cached: cu2603"));
    EXPECT_FALSE(has(logs(), "Exception in GatewayService timer tick"));
}

// The settlement confirmation the session's loading waits for, and the logout: a throw in
// either is a refused send, and the session can be logged out and in again.
TEST_F(OrvexBrokerCallThrow, AConfirmationWaitedForAndALogoutThatThrow) {
    ASSERT_NO_FATAL_FAILURE(startOrvex());
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_TRUE(await([](const std::string& m) {
                    return has(m, "\"bootstrap_phase\":\"settlement_awaiting_user\"");
                },
                loginMark_, std::chrono::seconds(60))
                    .has_value());
    ASSERT_TRUE(sim_->throwNextCall("ReqSettlementInfoConfirm"));
    std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"settlement.confirm","req_id":"c1"})"));
    EXPECT_EQ(next("settlement.confirm.ack", "c1", from)["data"]["error"]["code"],
              "CONFIRM_FAILED");
    EXPECT_EQ(next("bootstrap.failed", "", from)["data"]["bootstrap_error"],
              "SETTLEMENT_CONFIRM_FAILED");

    // The logout throws while market data runs: the session ends all the same.
    ASSERT_TRUE(sim_->throwNextCall("ReqUserLogout"));
    from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"o1"})"));
    EXPECT_EQ(next("user.logout.ack", "o1", from)["data"]["success"], true);
    EXPECT_TRUE(loggedThrow("ReqUserLogout"));
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from).has_value());

    // Logged in again, the confirmation goes through; then a logout without market data
    // that throws is refused with its text, and the session ends all the same.
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    EXPECT_EQ(request(R"({"type":"user.logout","req_id":"o2"})"), ack("user.logout", "o2", "null"));
    from = mark();
    ASSERT_TRUE(client_.sendText(
        R"({"type":"user.login","req_id":"l3","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123","start_md":false}})"));
    EXPECT_EQ(next("user.login.ack", "l3", from)["data"]["success"], true);
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":true"}, from).has_value());
    ASSERT_TRUE(sim_->throwNextCall("ReqUserLogout"));
    from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"o3"})"));
    EXPECT_EQ(next("user.logout.ack", "o3", from).dump(),
              ack("user.logout", "o3",
                  R"({"code":"LOGOUT_FAILED","message":"退出登录请求发送失败：Trader logout ret=-15; "})"));
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from).has_value());
    ASSERT_NO_FATAL_FAILURE(login());
}

}  // namespace
