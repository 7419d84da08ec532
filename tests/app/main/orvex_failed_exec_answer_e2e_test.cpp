// A login whose exercise-order answer the front refuses while the broker replays the day's
// private returns, through the real binary, the simulated front and a real client: the returns
// the login kept go out once the loading failed, and none of them takes a declaration the
// client last saw withdrawn back to pending.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_demo_requests.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

class OrvexFailedExecAnswer : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }
};

TEST_F(OrvexFailedExecAnswer, AWithdrawnDeclarationIsNeverShownPendingAgain) {
    writeCatalog(true);
    startOrvex();
    login();
    confirmAndAwaitReady();
    std::size_t from = mark();
    ASSERT_EQ(ask("exec_order.insert", "x1", orvextest::demoExercise("x-1"))["data"]["success"], true);
    const auto standing = log_.find(
        [](const json& m) {
            return m["type"] == "exec_order.update" && m["data"]["client_exec_order_id"] == "x-1" &&
                   m["data"]["exec_result"] == "NO_EXEC" &&
                   !m["data"]["exec_order_sys_id"].get<std::string>().empty();
        },
        from, std::chrono::seconds(30));
    ASSERT_TRUE(standing.has_value());
    ASSERT_EQ(ask("exec_order.action", "w1",
                  {{"client_exec_order_id", "x-1"},
                   {"instrument_id", (*standing)["data"]["instrument_id"]},
                   {"exchange_id", (*standing)["data"]["exchange_id"]}})["data"]["success"],
              true);
    ASSERT_TRUE(log_.find(
                        [](const json& m) {
                            return m["type"] == "exec_order.update" &&
                                   m["data"]["client_exec_order_id"] == "x-1" &&
                                   m["data"]["exec_result"] == "CANCELED";
                        },
                        from, std::chrono::seconds(30))
                    .has_value());
    from = mark();
    ASSERT_EQ(ask("user.logout", "out", json::object())["data"]["success"], true);
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":false"}, from).has_value());
    // The login's exercise-order answer waits until the replay is in, then is refused.
    sim_->failNextResponse("ReqQryExecOrder", 90, "refused");
    sim_->holdNextAnswers("ReqQryExecOrder");
    from = mark();
    ASSERT_EQ(ask("user.login", "l2",
                  {{"site_id", "sim_main"}, {"user_id", "demo01"}, {"password", "demo123"}})["data"]["success"],
              true);
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryExecOrder") > 0; },
                                  std::chrono::seconds(60)));
    sim_->releaseHeld();
    const auto failed = log_.find([](const json& m) { return m["type"] == "bootstrap.failed"; }, from,
                                  std::chrono::seconds(60));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["data"]["bootstrap_error"], "QRY_EXEC_ORDER_FAILED") << failed->dump();
    ASSERT_EQ(ask("query.account", "rt", json::object())["req_id"], "rt");
    for (std::size_t i = from; i < mark(); ++i) {
        const json m = json::parse(text(i));
        if (m["type"] != "exec_order.update" || m["data"]["client_exec_order_id"] != "x-1") continue;
        EXPECT_NE(m["data"]["exec_result"], "NO_EXEC") << "shown pending again: " << m.dump();
    }
}

}  // namespace
