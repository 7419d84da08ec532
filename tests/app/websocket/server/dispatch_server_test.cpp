// Request dispatch inside the running server, through a real client: the bootstrap gate asks
// the gateway service, and the query worker starts and stops with the server.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "../gateway/gateway_test_peer.h"
#include "dispatch_golden_cases.h"
#include "gateway/gateway_service.h"
#include "gateway/types_status.h"
#include "test_util.h"
#include "wait_for.h"
#include "websocket/websocket_server.h"
#include "ws_test_client.h"

namespace {

using namespace std::chrono_literals;

class DispatchServer : public ::testing::Test {
  protected:
    void SetUp() override {
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        ASSERT_TRUE(gateway->start());
        server = std::make_unique<WebSocketServer>(0, gateway, "127.0.0.1", false, 10);
    }
    void TearDown() override {
        client.close();
        server.reset();
        gateway->stop();
        std::filesystem::current_path(previous);
    }
    // The client sees 101 before the server has registered it for broadcasts: a broadcast
    // in between would miss it, so this waits until the server counts the client.
    void connect() {
        ASSERT_TRUE(server->start());
        ASSERT_EQ(client.connect(server->boundPort(), "/?token=" + server->currentToken()), 101);
        ASSERT_TRUE(testutil::waitFor([&] { return server->connectionCount() == 1; }));
    }
    // The next message that is not a pushed connection status.
    std::optional<std::string> reply() {
        return client.receiveUntil([](const std::string& m) {
            return m.find("\"type\":\"connection.status\"") == std::string::npos;
        });
    }
    // The statuses pushed by the gateway's and the server's start (logged out) may still be
    // queued on the gateway's event bus; the logged-in one goes the same way, so it is
    // delivered after them and none of them can log the server out again.
    void setTraderLoggedIn() {
        auto status = std::make_shared<gateway::types::ConnectionStatus>();
        status->session_generation = gateway->currentSessionGen();
        status->trader_logged_in = true;
        gateway->pushEvent(GatewayService::Event::Type::ConnectionStatus, status);
        ASSERT_TRUE(testutil::waitFor([&] { return server->isTraderLoggedIn(); }));
    }

    testutil::TempDir dir;
    std::filesystem::path previous;
    std::shared_ptr<GatewayService> gateway = std::make_shared<GatewayService>(GatewayConfig{});
    std::unique_ptr<WebSocketServer> server;
    testutil::WsTestClient client;
};

TEST_F(DispatchServer, BootstrapGateFollowsTheGatewayService) {
    connect();
    setTraderLoggedIn();
    GatewayServiceTestPeer peer(*gateway);

    peer.setBootstrapRunning(true);
    client.sendText(R"({"type":"query.orders","req_id":"q1"})");
    EXPECT_EQ(
        reply().value_or(""),
        R"({"data":{"error":{"code":"BOOTSTRAP_IN_PROGRESS","message":"session bootstrap is running"},"success":false},"req_id":"q1","type":"query.orders.ack"})");
    // Not gated: settlement confirmation (refused here by the gateway: no trader logged in).
    client.sendText(R"({"type":"settlement.confirm","req_id":"s1"})");
    EXPECT_EQ(
        reply().value_or(""),
        R"({"data":{"error":{"code":"CONFIRM_FAILED","message":"Failed to confirm settlement"},"success":false},"req_id":"s1","type":"settlement.confirm.ack"})");

    peer.setBootstrapRunning(false);
    // Queued, run by the worker, refused by the gateway without a trader session.
    client.sendText(R"({"type":"query.orders","req_id":"q2"})");
    EXPECT_EQ(
        reply().value_or(""),
        R"({"data":{"error":{"code":"-1","message":"Failed to query orders"},"success":false},"req_id":"q2","type":"query.orders.ack"})");
}

TEST_F(DispatchServer, QueryWorkerRunsWhileTheServerRuns) {
    const nlohmann::json request = {{"type", "query.orders"}, {"req_id", "w1"}};
    EXPECT_FALSE(server->enqueueQueryTask("query.orders", request, "w1"));
    connect();
    ASSERT_TRUE(server->enqueueQueryTask("query.orders", request, "w1"));
    // Answered by broadcast from the worker (the gateway has no trader session).
    EXPECT_EQ(
        reply().value_or(""),
        R"({"data":{"error":{"code":"-1","message":"Failed to query orders"},"success":false},"req_id":"w1","type":"query.orders.ack"})");
    client.close();
    server->stop();
    EXPECT_FALSE(server->enqueueQueryTask("query.orders", request, "w2"));
}

TEST_F(DispatchServer, AckBuilderIsTheProtocolOne) {
    EXPECT_EQ(WebSocketServer::createAckResponse("site.list.ack", "", true, "", ""),
              R"({"data":{"error":null,"success":true},"req_id":"","type":"site.list.ack"})");
    EXPECT_EQ(
        WebSocketServer::createAckResponse("order.new.ack", "r", false, "BAD", "m", "c1",
                                           nlohmann::json{{"x", 1}}),
        R"({"data":{"client_order_id":"c1","error":{"code":"BAD","message":"m"},"success":false,"x":1},"req_id":"r","type":"order.new.ack"})");
}

}  // namespace
