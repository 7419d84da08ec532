#pragma once

// The real orvex binary on a simulated broker front with the demo fixture, a WebSocket client
// holding its token, and the login of the demo user.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctp_sim/sim_front.h"
#include "orvex_process.h"
#include "test_util.h"
#include "wait_for.h"
#include "ws_test_client.h"

namespace orvextest {

inline bool isStatus(const std::string& m) {
    return m.find("\"type\":\"connection.status\"") != std::string::npos;
}
inline bool has(const std::string& m, const std::string& part) {
    return m.find(part) != std::string::npos;
}

class OrvexSimLogin : public ::testing::Test {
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

    // Starts orvex on a fresh port with the data root "data" and connects the client.
    void startOrvex(std::vector<std::string> extra = {},
                    std::vector<std::pair<std::string, std::string>> env = {}) {
        port_ = freePort();
        std::vector<std::string> args{"--install-root", "install", "--data-root", "data", "-p",
                                      std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<OrvexProcess>(args, dir_.path(), std::move(env));
        ASSERT_TRUE(waitServing(dir_.file("data"))) << process_->err();
        const std::string token = readToken(dir_.file("data"));
        ASSERT_EQ(client_.connect(port_, "/?token=" + token), 101);
    }

    // Stops orvex with a signal (exit status 0) and forgets its log, so the next start's
    // banner is waited for anew.
    void stopOrvex() {
        client_.close();
        if (!process_) return;
        process_->signal(SIGTERM);
        EXPECT_EQ(process_->wait(), 0);
        process_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_.file("data/logs"), ec);
    }

    // The next reply: pushed events (connection statuses, the session bootstrap's progress)
    // carry a null req_id.
    std::optional<std::string> reply() {
        return client_.receiveUntil(
            [](const std::string& m) { return !has(m, "\"req_id\":null"); },
            std::chrono::seconds(10));
    }
    // The reply to one request.
    std::string request(const std::string& text) {
        if (!client_.sendText(text)) return "<not sent>";
        const auto r = reply();
        return r ? *r : "<no reply>";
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
            std::chrono::seconds(30));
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
        stopOrvex();
        if (sim_) sim_->stop();
    }

    testutil::TempDir dir_;
    std::unique_ptr<ctpsim::SimFront> sim_;
    std::uint16_t port_ = 0;
    std::unique_ptr<OrvexProcess> process_;
    testutil::WsTestClient client_;
};

}  // namespace orvextest
