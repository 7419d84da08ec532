// A client logs in through the real binary to the simulated broker front with the demo
// fixture, and out again: by request, and by leaving with the idle logout armed.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ctp_sim/sim_front.h"
#include "orvex_process.h"
#include "test_util.h"
#include "wait_for.h"
#include "ws_test_client.h"

namespace {

using namespace std::chrono_literals;
using orvextest::OrvexProcess;

bool isStatus(const std::string& m) {
    return m.find("\"type\":\"connection.status\"") != std::string::npos;
}
bool has(const std::string& m, const std::string& part) {
    return m.find(part) != std::string::npos;
}

class OrvexLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        ctpsim::SimFrontOptions options;
        options.fixturePath = std::string(ORVEX_SOURCE_DIR) + "/platform/ctp/fixtures/demo.json";
        options.ticksPerSecond = 0;
        sim_ = std::make_unique<ctpsim::SimFront>(options);
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
        dir_.write("install/sites.catalog.json",
                   std::string(R"({"version":1,"sites":[{"site_id":"sim_main","site_name":"Sim",)") +
                       R"("ctp":{"broker_id":"9999","td_front":")" + sim_->traderAddress() +
                       R"(","md_front":")" + sim_->mdAddress() +
                       R"(","app_id":"orvex_demo_1.0","auth_code":"0000000000000000"}}]})");
    }

    void startOrvex(std::vector<std::string> extra = {}) {
        port_ = orvextest::freePort();
        std::vector<std::string> args{"--install-root", "install", "--data-root", "data", "-p",
                                      std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<OrvexProcess>(args, dir_.path());
        ASSERT_TRUE(orvextest::waitServing(dir_.file("data"))) << process_->err();
        const std::string token = orvextest::readToken(dir_.file("data"));
        ASSERT_EQ(client_.connect(port_, "/?token=" + token), 101);
    }

    // The next reply: pushed events (connection statuses, the session bootstrap's progress)
    // carry a null req_id.
    std::optional<std::string> reply() {
        return client_.receiveUntil(
            [](const std::string& m) { return !has(m, "\"req_id\":null"); }, 10s);
    }
    // The next status with every part.
    std::optional<std::string> statusWith(const std::vector<std::string>& parts) {
        return client_.receiveUntil(
            [&](const std::string& m) {
                if (!isStatus(m)) return false;
                for (const auto& p : parts) {
                    if (!has(m, p)) return false;
                }
                return true;
            },
            30s);
    }

    void login() {
        ASSERT_TRUE(client_.sendText(
            R"({"type":"user.login","req_id":"l1","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}})"));
        const auto ack = reply();
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(*ack,
                  R"({"data":{"error":null,"success":true},"req_id":"l1","type":"user.login.ack"})");
        // Whichever session logs in last publishes a status showing both.
        const auto status = statusWith({"\"trader_logged_in\":true", "\"md_logged_in\":true",
                                        "\"site_id\":\"sim_main\""});
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(has(*status, "\"account_id\":\"demo01\"")) << *status;
        EXPECT_TRUE(has(*status, "\"provider_session_id\":\"sim_main:demo01\"")) << *status;
    }

    void TearDown() override {
        client_.close();
        if (process_) {
            process_->signal(SIGTERM);
            EXPECT_EQ(process_->wait(), 0);
        }
        if (sim_) sim_->stop();
    }

    testutil::TempDir dir_;
    std::unique_ptr<ctpsim::SimFront> sim_;
    std::uint16_t port_ = 0;
    std::unique_ptr<OrvexProcess> process_;
    testutil::WsTestClient client_;
};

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
