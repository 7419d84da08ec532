// user.login inside the running server, through a real client and the gateway service: the
// server keeps the login's user id while the login runs and drops it, with the in-flight
// flag, when the session ends without ever logging in.

#include <gtest/gtest.h>

#include <filesystem>

#include "../gateway/gateway_test_peer.h"
#include "gateway/gateway_service.h"
#include "ports/trading/provider_session.h"
#include "test_util.h"
#include "wait_for.h"
#include "websocket/websocket_server.h"
#include "ws_test_client.h"

namespace {

GatewayConfig oneSite(const testutil::TempDir& dir) {
    GatewayConfig config;
    config.log_folder = dir.file("logs");
    SiteDefinition site;
    site.site_id = "sim";
    site.site_name = "Simulated";
    site.node_type = "site";
    config.sites.push_back(site.node());
    config.site_definitions.push_back(site);
    return config;
}

TEST(UserRequestsServer, LoginIdentityLivesWhileTheLoginRuns) {
    testutil::TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto gateway = std::make_shared<GatewayService>(oneSite(dir));
    // The provider session set-up waits for the test, then fails.
    gwtest::Latch setUp;
    std::atomic<bool> makerEntered{false};
    gateway->setProviderSessionMaker(
        [&](const CTPProviderConfig&, const ports::trading::ConnectionConfig&) {
            makerEntered = true;
            setUp.wait();
            return std::shared_ptr<ports::trading::ProviderSession>();
        });
    ASSERT_TRUE(gateway->start());
    auto server = std::make_unique<WebSocketServer>(0, gateway, "127.0.0.1", false, 10);
    ASSERT_TRUE(server->start());
    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(server->boundPort(), "/?token=" + server->currentToken()), 101);
    // The next reply: statuses and the failed login's "error" event are passed over.
    const auto reply = [&] {
        return client
            .receiveUntil([](const std::string& m) {
                return m.find("\"type\":\"connection.status\"") == std::string::npos &&
                       m.find("\"type\":\"error\"") == std::string::npos;
            })
            .value_or("");
    };

    client.sendText(
        R"({"type":"user.login","req_id":"l1","data":{"site_id":"sim","user_id":"u1","password":"pw1"}})");
    EXPECT_EQ(reply(),
              R"({"data":{"error":null,"success":true},"req_id":"l1","type":"user.login.ack"})");
    ASSERT_TRUE(testutil::waitFor([&] { return makerEntered.load(); }));
    EXPECT_EQ(server->currentLoginIdentity(), "u1");
    EXPECT_TRUE(server->isLoginInFlight());

    setUp.open();
    // The session ends (-1001, release); its status without a site clears both.
    ASSERT_TRUE(testutil::waitFor([&] {
        return !server->isLoginInFlight() && server->currentLoginIdentity().empty();
    }));
    // The server hears the status while the release is still finishing; a login before it
    // ends is refused as switching.
    GatewayServiceTestPeer peer(*gateway);
    ASSERT_TRUE(testutil::waitFor([&] {
        return peer.siteSessionState() == GatewayService::SiteSessionState::Idle;
    }));
    EXPECT_EQ(gateway->currentSessionGen(), 2u);

    // And the next login is taken.
    client.sendText(
        R"({"type":"user.login","req_id":"l2","data":{"site_id":"sim","user_id":"u2","password":"pw2"}})");
    EXPECT_EQ(reply(),
              R"({"data":{"error":null,"success":true},"req_id":"l2","type":"user.login.ack"})");

    client.close();
    server->stop();
    gateway->stop();
    std::filesystem::current_path(previous);
}

}  // namespace
