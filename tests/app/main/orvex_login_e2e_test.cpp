// A client logs in through the real binary to the simulated broker front with the demo
// fixture, and out again: by request, and by leaving with the idle logout armed. A login whose
// trader front drops while the gateway is still inside its login calls ends at once.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The trader connection is lost with the authentication request, while the market-data login
// call has not returned yet: the login ends with -1004 at once (not after the held call), the
// session is released once the call returns, and a new login gets a ready session.
TEST_F(OrvexLogin, ATraderDropInsideTheLoginCallsEndsTheLogin) {
    using nlohmann::json;
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"o1"})"));
    EXPECT_EQ(replyTo("o1", from)["data"]["success"], true);
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from));

    ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqAuthenticate"));
    ASSERT_TRUE(sim_->holdNextCallReturn("MdReqUserLogin"));
    from = mark();
    ASSERT_TRUE(client_.sendText(
        R"({"type":"user.login","req_id":"l2","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}})"));
    EXPECT_EQ(replyTo("l2", from)["data"]["success"], true);
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldCallCount() == 1; }));

    const auto ended = await(
        [](const std::string& text) {
            const json m = json::parse(text);
            return m["type"] == "error" && m["data"]["context"] == "Login" &&
                   m["data"]["message"] == "交易柜台在登录完成前断开";
        },
        from);
    sim_->releaseHeldCalls();
    ASSERT_TRUE(ended.has_value()) << "the login never ended";
    // Released once the call returned.
    ASSERT_TRUE(log_.find(
                        [](const json& m) {
                            return m["type"] == "connection.status" &&
                                   m["data"]["site_id"] == "" &&
                                   m["data"]["trader_logged_in"] == false &&
                                   m["data"]["session_lifecycle"] == "LOGIN_REQUIRED";
                        },
                        *ended, std::chrono::seconds(60))
                    .has_value());

    // Nothing is left of it: the next login is accepted and the session becomes ready.
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l3"));
}

}  // namespace
