// Event messages, enum texts, connection-status and bootstrap events, and the idle logout
// against a real gateway service.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "events/event_messages.h"
#include "gateway/gateway_service.h"
#include "gateway/types_status.h"
#include "log_capture.h"
#include "test_util.h"
#include "wait_for.h"
#include "websocket/websocket_server.h"
#include "ws_test_client.h"

namespace {

using testutil::waitFor;

using namespace std::chrono_literals;
namespace pt = ports::trading;

TEST(WsEventMessage, EnvelopeIsCompactSortedWithNullReqIdAndRawUtf8) {
    nlohmann::json body = {{"z", 1}, {"a", "交易"}, {"m", {{"y", true}, {"b", nullptr}}}};
    EXPECT_EQ(
        ws_events::eventMessage("order.update", body),
        R"({"data":{"a":"交易","m":{"b":null,"y":true},"z":1},"req_id":null,"type":"order.update"})");
    EXPECT_EQ(ws_events::eventMessage("x", nlohmann::json::array({1, 2})),
              R"({"data":[1,2],"req_id":null,"type":"x"})");
}

// A broker id copied byte for byte may hold a byte that is not UTF-8: each such byte goes out
// as U+FFFD and the rest of the text is kept, so the event is never lost.
TEST(WsEventMessage, BytesThatAreNotUtf8AreReplacedAndTheRestKept) {
    nlohmann::json body = {{"order_sys_id", std::string("  12\xff" "3")}, {"n", "交\xfe易"}};
    EXPECT_EQ(ws_events::eventMessage("order.update", body),
              "{\"data\":{\"n\":\"交\xef\xbf\xbd易\",\"order_sys_id\":\"  12\xef\xbf\xbd" "3\"},"
              "\"req_id\":null,\"type\":\"order.update\"}");
}

template <typename E>
std::vector<std::string> texts(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(ws_events::enumText(static_cast<E>(i)));
    return out;
}

TEST(WsEnumText, EveryTableAndItsCatchAll) {
    using V = std::vector<std::string>;
    EXPECT_EQ(texts<pt::OrderStatus>(10),
              (V{"FILLED", "PART_FILLED", "PART_FILLED", "SUBMITTED", "SUBMITTED", "CANCELED",
                 "NOT_TOUCHED", "TOUCHED", "UNKNOWN", "UNKNOWN"}));
    EXPECT_EQ(texts<pt::ExecOrderResult>(13),
              (V{"NO_EXEC", "CANCELED", "OK", "NO_POSITION", "NO_DEPOSIT", "NO_PARTICIPANT",
                 "NO_CLIENT", "NO_INSTRUMENT", "NO_RIGHT", "INVALID_VOLUME",
                 "NO_ENOUGH_HISTORY_TRADE", "UNKNOWN", "UNKNOWN"}));
    EXPECT_EQ(texts<pt::OrderSubmitStatus>(9),
              (V{"INSERT_SUBMITTED", "CANCEL_SUBMITTED", "MODIFY_SUBMITTED", "ACCEPTED",
                 "INSERT_REJECTED", "CANCEL_REJECTED", "MODIFY_REJECTED", "UNKNOWN", "UNKNOWN"}));
    EXPECT_EQ(texts<pt::Direction>(4), (V{"BUY", "SELL", "UNKNOWN", "UNKNOWN"}));
    EXPECT_EQ(texts<pt::PriceType>(5), (V{"LIMIT", "MARKET", "BEST", "UNKNOWN", "UNKNOWN"}));
    EXPECT_EQ(texts<pt::TimeInForce>(5), (V{"GFD", "IOC", "GTC", "UNKNOWN", "UNKNOWN"}));
    EXPECT_EQ(texts<pt::VolumeCondition>(5), (V{"ANY", "MIN", "ALL", "UNKNOWN", "UNKNOWN"}));
    EXPECT_EQ(texts<pt::Offset>(6),
              (V{"OPEN", "CLOSE", "CLOSETODAY", "CLOSEYESTERDAY", "UNKNOWN", "UNKNOWN"}));
    EXPECT_EQ(texts<pt::HedgeFlag>(5),
              (V{"SPECULATION", "ARBITRAGE", "HEDGE", "UNKNOWN", "UNKNOWN"}));
    EXPECT_EQ(texts<pt::ExecActionType>(4), (V{"EXEC", "ABANDON", "UNKNOWN", "UNKNOWN"}));
    EXPECT_EQ(texts<pt::PositionDirection>(5), (V{"LONG", "SHORT", "NET", "UNKNOWN", "UNKNOWN"}));
    EXPECT_EQ(texts<pt::ReservePositionFlag>(4), (V{"RESERVE", "UNRESERVE", "UNKNOWN", "UNKNOWN"}));
    EXPECT_EQ(texts<pt::ExecCloseFlag>(4), (V{"NOT_TO_CLOSE", "AUTO_CLOSE", "UNKNOWN", "UNKNOWN"}));
    EXPECT_STREQ(ws_events::enumText(static_cast<pt::Direction>(-1)), "UNKNOWN");
    EXPECT_STREQ(ws_events::enumText(static_cast<pt::OrderStatus>(-7)), "UNKNOWN");
}

// Returns once every event `service` queued before the call has reached its handler: events go
// out in push order, so a sentinel pushed now is delivered after them.
bool deliverQueuedEvents(GatewayService& service) {
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    service.setPasswordUpdateHandler(
        [delivered](const gateway::types::PasswordUpdateEvent&) { *delivered = true; });
    service.pushEvent(GatewayService::Event::Type::PasswordUpdate,
                      std::make_shared<gateway::types::PasswordUpdateEvent>());
    return waitFor([&] { return delivered->load(); });
}

class WsEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override { std::filesystem::current_path(previous_); }

    testutil::TempDir dir_;
    std::filesystem::path previous_;
    testutil::LogCapture logs_;
};

TEST_F(WsEventsTest, ConnectionStatusCarriesEveryFieldAndIsStored) {
    WebSocketServer server(0, nullptr, "127.0.0.1", false, 10);
    gateway::types::ConnectionStatus s;
    s.provider_id = "ctp";
    s.account_id = "8001";
    s.site_id = "sim_a";
    s.site_name = "模拟";
    s.session_generation = 7;
    s.site_connected = true;
    s.trader_connected = true;
    s.trading_day = "20261119";
    s.bootstrap_revision = 4;
    server.onConnectionStatus(s);
    const auto j = nlohmann::json::parse(server.lastConnectionStatus());
    EXPECT_EQ(j["type"], "connection.status");
    EXPECT_TRUE(j["req_id"].is_null());
    const auto& d = j["data"];
    EXPECT_EQ(d.size(), 33u);
    for (const char* key : {"provider_id",
                            "provider_session_id",
                            "account_id",
                            "site_id",
                            "site_name",
                            "session_generation",
                            "site_connected",
                            "trader_connected",
                            "trader_logged_in",
                            "trader_settlement_confirmed",
                            "trader_ready",
                            "md_connected",
                            "md_logged_in",
                            "md_login_error",
                            "md_login_retry_seconds",
                            "trading_day",
                            "persistence_readiness",
                            "persistence_error",
                            "session_lifecycle",
                            "startup_reconciliation",
                            "startup_reconciliation_revision",
                            "startup_reconciliation_session_generation",
                            "startup_reconciliation_reason",
                            "startup_reconciliation_error",
                            "bootstrap_status",
                            "bootstrap_revision",
                            "bootstrap_phase",
                            "bootstrap_step",
                            "bootstrap_error",
                            "query_trader_prepared",
                            "instrument_loaded_in_bootstrap",
                            "instrument_refresh_status",
                            "instrument_refresh_error"}) {
        EXPECT_TRUE(d.contains(key)) << key;
    }
    EXPECT_EQ(d["site_name"], "模拟");
    EXPECT_EQ(d["session_generation"], 7u);
    EXPECT_TRUE(d["session_generation"].is_number_unsigned());
    EXPECT_EQ(d["trader_connected"], true);
    EXPECT_EQ(d["trader_logged_in"], false);
    EXPECT_EQ(d["persistence_readiness"], "READY");
    EXPECT_EQ(d["session_lifecycle"], "LOGIN_REQUIRED");
    EXPECT_EQ(d["instrument_refresh_status"], "NOT_REQUIRED");
    EXPECT_EQ(d["provider_session_id"], "");
    EXPECT_FALSE(server.isTraderLoggedIn());
    s.trader_logged_in = true;
    server.onConnectionStatus(s);
    EXPECT_TRUE(server.isTraderLoggedIn());
}

TEST_F(WsEventsTest, BootstrapSnapshotSendsStatusThenItsOwnMessage) {
    WebSocketServer server(0, nullptr, "127.0.0.1", false, 10);
    ASSERT_TRUE(server.start());
    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(server.boundPort(), "/?token=" + server.currentToken()), 101);
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));

    const std::pair<std::string, std::string> cases[] = {{"failed", "bootstrap.failed"},
                                                         {"complete", "bootstrap.complete"},
                                                         {"progress", "bootstrap.progress"},
                                                         {"anything", "bootstrap.progress"}};
    for (const auto& c : cases) {
        gateway::types::BootstrapSnapshot snap;
        snap.session_generation = 2;
        snap.bootstrap_revision = 9;
        snap.bootstrap_status = "RUNNING";
        snap.bootstrap_step = "query.orders";
        snap.reason = c.first;
        snap.connection_status.site_id = "sim_a";
        server.onBootstrapSnapshot(snap);
        auto first = client.receive();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(nlohmann::json::parse(*first)["type"], "connection.status");
        auto second = client.receive();
        ASSERT_TRUE(second.has_value());
        // A client whose open is still being handled also gets the new status as its replay.
        if (&c == &cases[0] && nlohmann::json::parse(*second)["type"] == "connection.status") {
            second = client.receive();
            ASSERT_TRUE(second.has_value());
        }
        const auto j = nlohmann::json::parse(*second);
        EXPECT_EQ(j["type"], c.second) << c.first;
        EXPECT_EQ(j["data"].size(), 10u);
        EXPECT_FALSE(j["data"].contains("reason"));
        EXPECT_EQ(j["data"]["bootstrap_revision"], 9u);
        EXPECT_EQ(j["data"]["bootstrap_step"], "query.orders");
    }
}

// A text with a byte that is not UTF-8 goes out with U+FFFD in its place: the status is sent
// and kept for the next client, and the flags follow it.
TEST_F(WsEventsTest, AStatusWithABrokenByteIsSentReplacedAndTheFlagsFollow) {
    WebSocketServer server(0, nullptr, "127.0.0.1", false, 10);
    gateway::types::ConnectionStatus bad;
    bad.trader_logged_in = true;
    bad.site_name = std::string("\xc3\x28 broken");
    EXPECT_NO_THROW(server.onConnectionStatus(bad));
    EXPECT_TRUE(server.isTraderLoggedIn());
    EXPECT_NE(server.lastConnectionStatus().find("\"site_name\":\"\xef\xbf\xbd( broken\""),
              std::string::npos)
        << server.lastConnectionStatus();
    EXPECT_EQ(logs_.count(LogLevel::ERROR, "Dropped connection.status event: "), 0u);
}

TEST_F(WsEventsTest, GatewayStatusReachesTheFirstClient) {
    auto gateway = std::make_shared<GatewayService>(GatewayConfig());
    ASSERT_TRUE(gateway->start());
    {
        WebSocketServer server(0, gateway, "127.0.0.1", false, 10);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(waitFor([&] { return !server.lastConnectionStatus().empty(); }));
        testutil::WsTestClient client;
        ASSERT_EQ(client.connect(server.boundPort(), "/?token=" + server.currentToken()), 101);
        auto got = client.receive();
        ASSERT_TRUE(got.has_value());
        const auto j = nlohmann::json::parse(*got);
        EXPECT_EQ(j["type"], "connection.status");
        EXPECT_EQ(j["data"]["trader_logged_in"], false);
        EXPECT_EQ(j["data"]["bootstrap_status"], "IDLE");
        client.close();
        server.stop();
    }
    gateway->stop();
}

TEST_F(WsEventsTest, IdleTimeoutLogsTheGatewayOutOnce) {
    auto gateway = std::make_shared<GatewayService>(GatewayConfig());
    ASSERT_TRUE(gateway->start());
    {
        WebSocketServer server(0, gateway, "127.0.0.1", false, 1);
        ASSERT_TRUE(server.start());
        // The logged-out statuses of both starts are delivered before the test's own: one
        // arriving later would log the server's trader out again.
        ASSERT_TRUE(deliverQueuedEvents(*gateway));
        ASSERT_FALSE(server.lastConnectionStatus().empty());
        gateway::types::ConnectionStatus in;
        in.site_connected = true;
        in.trader_logged_in = true;
        server.onConnectionStatus(in);
        EXPECT_TRUE(server.isIdleLogoutArmed());
        EXPECT_TRUE(waitFor([&] {
            return logs_.contains("CTP logout request sent after WebSocket idle timeout");
        }));
        EXPECT_FALSE(server.isIdleLogoutArmed());
        // Sentinel: a second deadline armed now fires after anything the first could still
        // do, so two lines in all mean the first deadline fired exactly once.
        server.scheduleIdleLogout();
        EXPECT_TRUE(waitFor([&] {
            return logs_.count(LogLevel::INFO,
                               "CTP logout request sent after WebSocket idle timeout") >= 2;
        }));
        server.stop();
        EXPECT_EQ(
            logs_.count(LogLevel::INFO, "CTP logout request sent after WebSocket idle timeout"),
            2u);
    }
    gateway->stop();
}

TEST_F(WsEventsTest, IdleTimeoutDoesNothingOnceTheTraderIsOut) {
    auto gateway = std::make_shared<GatewayService>(GatewayConfig());
    ASSERT_TRUE(gateway->start());
    {
        WebSocketServer server(0, gateway, "127.0.0.1", false, 1);
        ASSERT_TRUE(server.start());
        // The logged-out statuses of both starts are delivered before the test's own: one
        // arriving later would log the server's trader out again.
        ASSERT_TRUE(deliverQueuedEvents(*gateway));
        ASSERT_FALSE(server.lastConnectionStatus().empty());
        gateway::types::ConnectionStatus in;
        in.site_connected = true;
        in.trader_logged_in = true;
        server.onConnectionStatus(in);
        server.onConnectionStatus(gateway::types::ConnectionStatus());
        EXPECT_TRUE(waitFor([&] { return !server.isIdleLogoutArmed(); }));
        // Sentinel: logged in again, a fresh deadline is armed (the old one is gone, not
        // kept) and fires once, after the old deadline would have.
        server.onConnectionStatus(in);
        EXPECT_TRUE(waitFor([&] {
            return logs_.contains("CTP logout request sent after WebSocket idle timeout");
        }));
        server.stop();
        EXPECT_FALSE(logs_.contains("CTP idle logout already scheduled"));
        EXPECT_EQ(
            logs_.count(LogLevel::INFO, "CTP logout request sent after WebSocket idle timeout"),
            1u);
    }
    gateway->stop();
}

}  // namespace

namespace {

TEST_F(WsEventsTest, AGatewayThatOutlivesTheServerNoLongerCallsIt) {
    auto gateway = std::make_shared<GatewayService>(GatewayConfig());
    ASSERT_TRUE(gateway->start());
    {
        WebSocketServer server(0, gateway, "127.0.0.1", false, 10);
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(waitFor([&] { return !server.lastConnectionStatus().empty(); }));
    }
    // The statuses of the gateway's and the server's start may or may not have been
    // broadcast before the server went; nothing may be added once it is gone.
    const std::size_t broadcastsWhileAlive = logs_.count(LogLevel::INFO, "Broadcast: ");
    // Delivered after the server is gone: without the handler removal this would run a
    // destroyed server's handler (AddressSanitizer reports it).
    gateway->emitConnectionStatusSnapshot();
    // Once the queue is delivered, the snapshot has been dealt with.
    EXPECT_TRUE(deliverQueuedEvents(*gateway));
    gateway->stop();
    EXPECT_EQ(logs_.count(LogLevel::INFO, "Broadcast: "), broadcastsWhileAlive);
}

}  // namespace
