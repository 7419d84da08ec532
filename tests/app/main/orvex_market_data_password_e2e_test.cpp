// A password the broker no longer takes, found by the market-data re-login after a market-data
// drop, through the real binary on the simulated front: the trader stays logged in, so only
// the market-data login learns it. After three wrong-password refusals in a row the session
// ends as a refused trader re-login ends it, and a login with the new password trades. The
// password is changed by another session of the account, or by the gateway's own change whose
// verdict the broker lost.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "orvex_other_terminal.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using std::chrono::seconds;

class OrvexMarketDataPassword : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    // After the market-data drop from `from` on: the market-data login refused for the wrong
    // password three times, then the session ended; a new login with `password` trades.
    void theSessionEndsAndTheNewPasswordTrades(std::size_t from, const std::string& password) {
        const auto ended = log_.find(
            [](const json& m) {
                return m["type"] == "error" && m["data"]["context"] == "Login" &&
                       m["data"]["error_id"] == -1009;
            },
            from, seconds(60));
        ASSERT_TRUE(ended.has_value()) << "the session was not ended";
        EXPECT_EQ((*ended)["data"]["code"], "CTP_ERROR_-1009");
        ASSERT_TRUE(log_.find(
            [](const json& m) {
                return m["type"] == "connection.status" &&
                       m["data"]["session_lifecycle"] == "LOGIN_REQUIRED" &&
                       m["data"]["trader_logged_in"] == false && m["data"]["site_id"] == "";
            },
            from))
            << "no status shows the session ended";
        // Three wrong-password logins at the broker, no more.
        std::size_t refusals = 0;
        for (std::size_t i = from; i < log_.size(); ++i) {
            const json m = json::parse(log_.texts()[i]);
            if (m["type"] == "error" && m["data"]["context"] == "MD Login") {
                EXPECT_EQ(m["data"]["error_id"], 3) << m.dump();
                ++refusals;
            }
        }
        EXPECT_EQ(refusals, 3u);

        taken_ = mark();  // the replies waited for so far are behind
        ASSERT_NO_FATAL_FAILURE(login("demo01", password));
        ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
        const std::string sysId = restingOrder("o1", "after-new-password", "rb2605", "BUY",
                                               "OPEN", 3400, 1);
        EXPECT_FALSE(sysId.empty()) << "the order did not reach the exchange";
    }
};

TEST_F(OrvexMarketDataPassword, APasswordChangedByAnotherSessionEndsTheSessionAfterAMarketDataDrop) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    orvextest::OtherTerminal other(sim_->traderAddress());
    ASSERT_TRUE(other.login("demo123"));
    ASSERT_TRUE(other.changePassword("demo123", "other789"));
    ASSERT_EQ(sim_->password("demo01"), "other789");

    const std::size_t from = mark();
    sim_->dropMarketDataConnectionsFor(std::chrono::milliseconds(1000));
    ASSERT_NO_FATAL_FAILURE(theSessionEndsAndTheNewPasswordTrades(from, "other789"));
}

TEST_F(OrvexMarketDataPassword, APasswordChangeWhoseVerdictWasLostEndsTheSessionAfterAMarketDataDrop) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    sim_->holdNextAnswers("ReqUserPasswordUpdate");
    const std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(
        R"({"type":"user.change_password","req_id":"p1","data":{"user_id":"demo01",)"
        R"("old_password":"demo123","new_password":"lost789"}})"));
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->password("demo01") == "lost789"; }));
    sim_->dropMarketDataConnectionsFor(std::chrono::milliseconds(1000));
    sim_->dropHeld();

    // The verdict the broker lost is answered unknown when the session ends.
    const auto unknown = log_.find(
        [](const json& m) { return m["type"] == "user.change_password.ack"; }, from, seconds(60));
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ((*unknown)["data"]["error_id"], -1008) << unknown->dump();
    ASSERT_NO_FATAL_FAILURE(theSessionEndsAndTheNewPasswordTrades(from, "lost789"));
    EXPECT_EQ(orvextest::logText(dir_.file("data/logs")).find("lost789"), std::string::npos);
}

}  // namespace
