// The broker refuses the order query of the gateway's own re-login after a front drop, through
// the real binary, the simulated front and a real client: the loading always ends
// bootstrap.failed QRY_ORDER_FAILED and stays so, orders refused, until the client logs out and
// in, as after a user.login; it never starts again by itself.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

class OrvexReloginRefusedQuery : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }
};

// How the refusal meets the re-login: answered after the call returned, answered before it
// returns (inside the loading's start), or followed by a statement confirmation, whose answer
// reports the trader logged in once more. Each ends the same.
struct RefusalRoute {
    const char* name;
    bool beforeTheCallReturns;
    bool confirmAfter;
    int runs;
};

class ReloginRefusalRoutes : public OrvexReloginRefusedQuery,
                             public ::testing::WithParamInterface<RefusalRoute> {};

// Run more than once: the refusal may come before or after the re-login's loading has
// settled its start, and both must end the same.
TEST_P(ReloginRefusalRoutes, ARefusedOrderQueryEndsTheReloginsLoadingFailed) {
    const RefusalRoute route = GetParam();
    ASSERT_NO_FATAL_FAILURE(startReady());
    for (int run = 1; run <= route.runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string tag = std::to_string(run);
        const std::size_t from = mark();
        sim_->failNextResponse("ReqQryOrder", 90, "query refused");
        if (route.beforeTheCallReturns) {
            ASSERT_TRUE(sim_->answerBeforeReturn("ReqQryOrder"));
        }
        sim_->dropAllConnections();
        const auto failed = log_.find([](const json& m) { return m["type"] == "bootstrap.failed"; },
                                      from, std::chrono::seconds(60));
        ASSERT_TRUE(failed.has_value()) << "the re-login's loading never failed";
        EXPECT_EQ((*failed)["data"]["bootstrap_error"], "QRY_ORDER_FAILED") << failed->dump();
        const std::size_t failedAt = log_.lastIndex();
        if (route.confirmAfter) {
            EXPECT_EQ(ask("settlement.confirm", "c" + tag, json::object())["data"]["success"], true);
            ASSERT_TRUE(log_.find([](const json& m) {
                return m["type"] == "settlement.confirm" && m["data"]["is_query_response"] == false;
            }, failedAt + 1, std::chrono::seconds(10)).has_value()) << "the broker never answered the confirmation";
        }
        // No loading starts again by itself.
        const auto again = log_.find(
            [](const json& m) {
                return m["type"] == "bootstrap.complete" ||
                       (m["type"] == "bootstrap.progress" &&
                        m["data"]["bootstrap_status"] == "RUNNING");
            },
            failedAt + 1, std::chrono::seconds(8));
        EXPECT_FALSE(again.has_value()) << again->dump();
        const json refused = ask("order.new", "o" + tag,
                                 {{"client_order_id", "7d8e9f00-3333-4a7b-8c9d-0e1f2a3b4c0" + tag},
                                  {"instrument_id", "rb2605"},
                                  {"direction", "BUY"},
                                  {"offset", "OPEN"},
                                  {"price", 3300},
                                  {"volume", 1},
                                  {"price_type", "LIMIT"},
                                  {"time_in_force", "GFD"}});
        EXPECT_EQ(refused["data"]["success"], false) << refused.dump();
        // Logged out and in, the session loads again.
        EXPECT_EQ(ask("user.logout", "out" + tag, json::object())["data"]["success"], true);
        ASSERT_NO_FATAL_FAILURE(loginReadyAs("in" + tag));
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, ReloginRefusalRoutes,
                         ::testing::Values(RefusalRoute{"AfterTheCallReturns", false, false, 3},
                                           RefusalRoute{"BeforeTheCallReturns", true, false, 2},
                                           RefusalRoute{"ThenAConfirmation", false, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
