// The broker refuses the statement confirmation the session's loading waits for, through the
// real binary and the simulated front: the loading ends failed whether the refusal comes after
// the confirm call returned or before, and orders are not taken on an unconfirmed day.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using orvextest::has;

// Runs login, wait for the settlement phase, confirmation, failure and order attempt as two rounds
// against one orvex process, the rounds differing in when the simulated front answers. Both rounds
// share one growing transcript, so each wait starts from an index taken just before the request it
// belongs to; otherwise round two could match round one's messages. Request ids carry the round
// number for the same reason.
class OrvexSettlementRefusal : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        // Must come before the base teardown, which resets process_ and with it the access to
        // orvex's standard error.
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }
};

TEST_F(OrvexSettlementRefusal, ARefusedConfirmationEndsTheLoadingFailed) {
    struct Case {
        const char* name;
        bool answerBeforeReturn;
    };
    const Case cases[] = {{"refusal after the call returned", false},
                          {"refusal before the call returned", true}};
    ASSERT_NO_FATAL_FAILURE(startOrvex());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        // The process still holds the first round's login, so the second round logs out before
        // logging in again.
        if (n > 1) {
            const std::size_t out = send(R"({"type":"user.logout","req_id":"out)" + tag + R"("})");
            ASSERT_EQ(replyTo("out" + tag, out)["data"]["success"], true);
        }
        const std::size_t in = send(R"({"type":"user.login","req_id":"l)" + tag +
                                    R"(","data":{"site_id":"sim_main","user_id":"demo01",)"
                                    R"("password":"demo123"}})");
        ASSERT_EQ(replyTo("l" + tag, in)["data"]["success"], true);
        ASSERT_TRUE(await([](const std::string& m) {
                        return has(m, "\"bootstrap_phase\":\"settlement_awaiting_user\"");
                    },
                    in, std::chrono::seconds(60))
                        .has_value());
        if (c.answerBeforeReturn) {
            ASSERT_TRUE(sim_->answerBeforeReturn("ReqSettlementInfoConfirm"));
        }
        // Armed before the confirmation is sent, since the answer may come while that call is
        // still running.
        sim_->failNextResponse("ReqSettlementInfoConfirm", 90, "结算单确认失败");
        // Taken before the request, so a bootstrap.failed that arrives ahead of the ack is still
        // found.
        const std::size_t from = mark();
        const json ack = ask("settlement.confirm", "c" + tag, json::object());
        // The ack succeeds even though the broker refuses; the refusal shows only in the
        // bootstrap.failed event.
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        const json failed = next("bootstrap.failed", "", from, std::chrono::seconds(30));
        EXPECT_EQ(failed["data"]["bootstrap_error"], "SETTLEMENT_CONFIRM_FAILED")
            << failed.dump();
        const json refused = ask("order.new", "o" + tag,
                                 {{"client_order_id", "5a6b7c8d-1111-4a7b-8c9d-0e1f2a3b4c0" + tag},
                                  {"instrument_id", "rb2605"},
                                  {"direction", "BUY"},
                                  {"offset", "OPEN"},
                                  {"price", 3300},
                                  {"volume", 1},
                                  {"price_type", "LIMIT"},
                                  {"time_in_force", "GFD"}});
        EXPECT_EQ(refused["data"]["success"], false) << refused.dump();
    }
}

}  // namespace
