// Armed stops when the session ends, end to end: the real binary on the simulated front, a real
// WebSocket client. Each stop comes back stopped for a person to start again, and says what
// ended its session: the idle logout the gateway made itself because no client was connected,
// or the user's logout and the gateway's stop, which keep the lost connection's text.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kIdleLogoutText = "无客户端连接超时，已自动退出登录，请手动启动";
constexpr const char* kConnectionText = "交易连接已断开，请手动启动";

enum class End { IdleLogout, IdleLogoutThenRestart, UserLogout, ServiceStop };

struct Case {
    const char* name;
    End end;
    const char* text;
};

class AStopArmedWhenTheSessionEnds : public orvextest::OrvexSimLogin,
                                     public ::testing::WithParamInterface<Case> {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    // A SELL_STP far below the market; asked again while triggering resumes after a login.
    std::string armedStop(const std::string& clientId) {
        const json data = {{"client_conditional_order_id", clientId},
                           {"instrument_id", "rb2605"},
                           {"exchange_id", "SHFE"},
                           {"side", "SELL_STP"},
                           {"offset", "OPEN"},
                           {"hedge_flag", "SPECULATION"},
                           {"time_in_force", "GFD"},
                           {"trigger_price", 3000},
                           {"limit_price", 2990},
                           {"volume", 1}};
        json ack;
        testutil::waitFor(
            [&] {
                ack = ask("conditional_order.create", clientId, data);
                return ack["data"]["success"] == true ||
                       ack["data"]["error"]["message"] !=
                           "交易状态正在核对，条件单暂不可触发，请稍后重试";
            },
            30s);
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        return ack["data"].value("conditional_order_id", "");
    }

    // The status that shows the session released, from `from` on.
    bool releasedAfter(std::size_t from) {
        return log_
            .find(
                [](const json& m) {
                    return m["type"] == "connection.status" &&
                           m["data"]["session_lifecycle"] == "LOGIN_REQUIRED" &&
                           m["data"]["trader_logged_in"] == false && m["data"]["site_id"] == "";
                },
                from, 60s)
            .has_value();
    }

    // The client leaves; the gateway logs the session out once the idle timeout passed, and
    // the client comes back to a released session.
    void leaveUntilTheIdleLogout() {
        const int logouts = sim_->logoutCount();
        client_.close();
        ASSERT_TRUE(testutil::waitFor([&] { return sim_->logoutCount() > logouts; }, 60s))
            << "the idle logout never came";
        const std::size_t from = mark();
        ASSERT_EQ(client_.connect(port_, "/?token=" + orvextest::readToken(dir_.file("data"))),
                  101);
        ASSERT_TRUE(releasedAfter(from)) << "the session was not released";
    }
};

TEST_P(AStopArmedWhenTheSessionEnds, ComesBackStoppedSayingWhatEndedIt) {
    const Case& c = GetParam();
    const bool idle = c.end == End::IdleLogout || c.end == End::IdleLogoutThenRestart;
    ASSERT_NO_FATAL_FAILURE(startOrvex({"--idle-logout-timeout", idle ? "1" : "600"}));
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    const std::string id = armedStop("armed-at-end");
    ASSERT_FALSE(id.empty());

    switch (c.end) {
        case End::IdleLogout:
            ASSERT_NO_FATAL_FAILURE(leaveUntilTheIdleLogout());
            break;
        case End::IdleLogoutThenRestart:
            // The text is saved with the stop: a restart reads it back as it was.
            ASSERT_NO_FATAL_FAILURE(leaveUntilTheIdleLogout());
            stopOrvex();
            ASSERT_NO_FATAL_FAILURE(startOrvex({"--idle-logout-timeout", "600"}));
            break;
        case End::UserLogout: {
            const std::size_t from = mark();
            const json ack = ask("user.logout", "out", json::object());
            ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
            ASSERT_TRUE(releasedAfter(from));
            break;
        }
        case End::ServiceStop:
            stopOrvex();
            ASSERT_NO_FATAL_FAILURE(startOrvex({"--idle-logout-timeout", "600"}));
            break;
    }

    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
    const json snapshot = ask("conditional_order.query", "q", json::object());
    std::optional<json> stop;
    for (const auto& item : snapshot["data"]["items"]) {
        if (item["conditional_order_id"] == id) stop = item;
    }
    ASSERT_TRUE(stop.has_value()) << snapshot.dump();
    EXPECT_EQ((*stop)["status"], "WAITING") << stop->dump();
    EXPECT_EQ((*stop)["enabled"], false) << stop->dump();
    EXPECT_EQ((*stop)["status_msg"], c.text) << stop->dump();
}

INSTANTIATE_TEST_SUITE_P(
    , AStopArmedWhenTheSessionEnds,
    ::testing::Values(Case{"IdleLogout", End::IdleLogout, kIdleLogoutText},
                      Case{"IdleLogoutThenRestart", End::IdleLogoutThenRestart, kIdleLogoutText},
                      Case{"UserLogout", End::UserLogout, kConnectionText},
                      Case{"ServiceStop", End::ServiceStop, kConnectionText}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
