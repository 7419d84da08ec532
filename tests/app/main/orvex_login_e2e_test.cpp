// A client logs in through the real binary to the simulated broker front with the demo
// fixture, and out again: by request, and by leaving with the idle logout armed.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvex_sim_login.h"

namespace {

using namespace std::chrono_literals;
using orvextest::OrvexProcess;

using orvextest::has;

class OrvexLogin : public orvextest::OrvexSimLogin {};

TEST_F(OrvexLogin, LoginSubscribeAndLogout) {
    startOrvex();
    login();
    EXPECT_EQ(sim_->loginCount(), 1);

    ASSERT_TRUE(client_.sendText(
        R"({"type":"user.login","req_id":"l2","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}})"));
    auto again = reply();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(
        *again,
        R"({"data":{"error":{"code":"ALREADY_LOGGED_IN","message":"Already logged in or login in progress"},"success":false},"req_id":"l2","type":"user.login.ack"})");

    ASSERT_TRUE(client_.sendText(
        R"({"type":"md.subscribe","req_id":"m1","data":{"symbols":["rb2605"]}})"));
    auto subscribed = reply();
    ASSERT_TRUE(subscribed.has_value());
    EXPECT_EQ(*subscribed,
              R"({"data":{"error":null,"success":true},"req_id":"m1","type":"md.subscribe.ack"})");

    ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"o1"})"));
    auto loggedOut = reply();
    ASSERT_TRUE(loggedOut.has_value());
    EXPECT_EQ(*loggedOut,
              R"({"data":{"error":null,"success":true},"req_id":"o1","type":"user.logout.ack"})");
    EXPECT_EQ(sim_->logoutCount(), 1);
    const auto released = statusWith({"\"site_id\":\"\"", "\"site_connected\":false",
                                      "\"trader_logged_in\":false", "\"session_generation\":2"});
    ASSERT_TRUE(released.has_value());

    // Logged out: the login gate is closed again.
    ASSERT_TRUE(client_.sendText(
        R"({"type":"md.subscribe","req_id":"m2","data":{"symbols":["rb2605"]}})"));
    auto gated = reply();
    ASSERT_TRUE(gated.has_value());
    EXPECT_TRUE(has(*gated, "\"code\":\"NOT_LOGGED_IN\"")) << *gated;

    // The password reached neither the log nor the front's counters beyond the one login.
    EXPECT_EQ(orvextest::logText(dir_.file("data/logs")).find("demo123"), std::string::npos);
}

TEST_F(OrvexLogin, LeavingClientIsLoggedOutAfterTheIdleTimeout) {
    startOrvex({"--idle-logout-timeout", "1"});
    login();
    client_.close();
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->logoutCount() == 1; }));
    EXPECT_TRUE(testutil::waitFor([&] {
        return orvextest::logText(dir_.file("data/logs"))
                   .find("CTP logout request sent after WebSocket idle timeout") !=
               std::string::npos;
    }));
}

}  // namespace
