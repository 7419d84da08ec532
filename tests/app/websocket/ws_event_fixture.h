#pragma once

// A real gateway service with a real WebSocket server and one connected client: events pushed
// on the gateway's bus come out as the client's messages.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "gateway/gateway_service.h"
#include "log_capture.h"
#include "test_util.h"
#include "wait_for.h"
#include "websocket/websocket_server.h"
#include "ws_test_client.h"

namespace testutil {

// An event record of provider "ctp", session "s1", account "u1".
template <typename T>
T identified() {
    T e;
    e.provider_id = "ctp";
    e.provider_session_id = "s1";
    e.account_id = "u1";
    return e;
}

class WsEventFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        gateway_ = std::make_shared<GatewayService>(GatewayConfig());
        ASSERT_TRUE(gateway_->start());
        server_ = std::make_unique<WebSocketServer>(0, gateway_, "127.0.0.1", false, 10);
        ASSERT_TRUE(server_->start());
        ASSERT_TRUE(waitFor([&] { return !server_->lastConnectionStatus().empty(); }));
        ASSERT_EQ(client_.connect(server_->boundPort(), "/?token=" + server_->currentToken()), 101);
        ASSERT_TRUE(waitFor([&] { return server_->connectionCount() == 1; }));
    }
    void TearDown() override {
        client_.close();
        server_->stop();
        gateway_->stop();
        std::filesystem::current_path(previous_);
    }

    template <typename T>
    void push(GatewayService::Event::Type type, const T& record) {
        gateway_->pushEvent(type, std::make_shared<T>(record));
    }

    // The next message that is not a connection status.
    std::string next() {
        for (;;) {
            auto got = client_.receive();
            if (!got) return "<nothing>";
            if (got->find("\"type\":\"connection.status\"") == std::string::npos) return *got;
        }
    }

    TempDir dir_;
    std::filesystem::path previous_;
    LogCapture logs_;
    std::shared_ptr<GatewayService> gateway_;
    std::unique_ptr<WebSocketServer> server_;
    WsTestClient client_;
};

}  // namespace testutil
