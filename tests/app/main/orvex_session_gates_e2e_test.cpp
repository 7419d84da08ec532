// What a client meets at the edges of a session, through the real binary, the simulated front
// and a real client: after "bootstrap.failed" the session stays logged in, so a new
// "user.login" answers ALREADY_LOGGED_IN until "user.logout"; while the trader front is away
// and the gateway logs in again by itself, requests answer NOT_LOGGED_IN.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using nlohmann::json;
using orvextest::has;

constexpr const char* kLogin =
    R"({"type":"user.login","req_id":"l2","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}})";

class OrvexSessionGates : public orvextest::OrvexSimLogin {};

TEST_F(OrvexSessionGates, AfterAFailedBootstrapALoginWaitsForTheLogout) {
    startOrvex();
    login();
    ASSERT_TRUE(await([](const std::string& m) {
                    return has(m, "\"bootstrap_phase\":\"settlement_awaiting_user\"");
                },
                      loginMark_, std::chrono::seconds(60))
                    .has_value());
    const std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"bootstrap.settlement.decline","req_id":"d1"})"));
    json failed = next("bootstrap.failed", "", from, std::chrono::seconds(60));
    EXPECT_EQ(failed["data"]["bootstrap_status"], "FAILED") << failed.dump();

    // Still logged in: a login is refused, the session's requests are served.
    EXPECT_EQ(
        request(kLogin),
        R"({"data":{"error":{"code":"ALREADY_LOGGED_IN","message":"Already logged in or login in progress"},"success":false},"req_id":"l2","type":"user.login.ack"})");
    EXPECT_EQ(
        request(R"({"type":"inforate.threshold.query","req_id":"q1"})"),
        R"({"data":{"rules":[],"success":true},"req_id":"q1","type":"inforate.threshold.query.ack"})");

    // The logout ends it; then a login starts a new session.
    EXPECT_EQ(request(R"({"type":"user.logout","req_id":"o1"})"),
              R"({"data":{"error":null,"success":true},"req_id":"o1","type":"user.logout.ack"})");
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->traderConnectionCount() == 0; }));
    login();
}

TEST_F(OrvexSessionGates, WhileTheGatewayLogsInAgainRequestsAreNotLoggedIn) {
    startOrvex();
    login();
    confirmAndAwaitReady();

    std::size_t from = mark();
    cutOffTrader();
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":false"}, from).has_value());
    for (const char* request :
         {R"({"type":"query.orders","req_id":"r1"})",
          R"({"type":"order.new","req_id":"r2","data":{"client_order_id":"4a3b2c1d-1111-4a5e-8c3d-5e6f7a8b9c01","instrument_id":"rb2605","direction":"BUY","offset":"OPEN","price":3400,"volume":1,"price_type":"LIMIT","time_in_force":"GFD"}})",
          R"({"type":"inforate.threshold.query","req_id":"r3"})"}) {
        const std::string reqId = json::parse(request)["req_id"];
        EXPECT_EQ(this->request(request),
                  R"({"data":{"error":{"code":"NOT_LOGGED_IN","message":"Please login first"},"success":false},"req_id":")" +
                      reqId + R"(","type":"error"})");
    }

    // Back at the front, it logs in by itself and the requests are served again.
    from = mark();
    reconnectTrader();
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":true"}, from).has_value());
    EXPECT_EQ(
        request(R"({"type":"inforate.threshold.query","req_id":"r4"})"),
        R"({"data":{"rules":[],"success":true},"req_id":"r4","type":"inforate.threshold.query.ack"})");
}

// A release that gave up waiting for a held broker call leaves the session ENDING; the call's
// return finishes it, and the client can log in again.
TEST_F(OrvexSessionGates, AReleaseThatGaveUpFinishesWhenTheHeldCallReturns) {
    startReady();
    EXPECT_EQ(request(R"({"type":"user.logout","req_id":"o1"})"),
              R"({"data":{"error":null,"success":true},"req_id":"o1","type":"user.logout.ack"})");
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->traderConnectionCount() == 0; }));

    std::string error;
    ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqAuthenticate", 0, &error)) << error;
    ASSERT_TRUE(sim_->holdNextCallReturn("MdReqUserLogin", 0, 0, &error)) << error;
    const std::size_t from = mark();
    ASSERT_TRUE(client_.sendText(kLogin));
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldCallCount() == 1; },
                                  std::chrono::seconds(20)));
    // The release waits for the held call, then gives up with the session still ending.
    const auto blocked = log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" &&
                   m["data"]["session_lifecycle"] == "ENDING" &&
                   m["data"]["startup_reconciliation_reason"] == "SESSION_RELEASE_BLOCKED";
        },
        from, std::chrono::seconds(60));
    ASSERT_TRUE(blocked.has_value());

    const std::size_t released = mark();
    sim_->releaseHeldCalls();
    const auto idle = log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" &&
                   m["data"]["session_lifecycle"] == "LOGIN_REQUIRED" &&
                   m["data"]["site_connected"] == false;
        },
        released, std::chrono::seconds(20));
    ASSERT_TRUE(idle.has_value());

    // Nothing is left of the session: the next login loads, and its orders are taken.
    taken_ = mark();
    login();
    confirmAndAwaitReady();
    printTranscriptOnFailure();
}

}  // namespace
