#pragma once

// The real WebSocket server over a gateway that logs in to the simulated broker front, and a
// real client that logs in with "user.login": the road every client message takes.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "site_login_sim.h"
#include "wait_for.h"
#include "websocket/websocket_server.h"
#include "ws_test_client.h"

namespace wstest {

class SimServerSession {
  public:
    explicit SimServerSession(const std::string& fixture)
        : site(nullptr, fixture), previous(std::filesystem::current_path()) {
        std::filesystem::current_path(site.dir.path());  // the token file goes here
        server = std::make_unique<WebSocketServer>(0, site.service, "127.0.0.1", false, 10);
        started = server->start() &&
                  client.connect(server->boundPort(), "/?token=" + server->currentToken()) == 101;
    }
    ~SimServerSession() {
        client.close();
        server->stop();
        site.service->stop();
        std::filesystem::current_path(previous);
    }

    // "user.login" through the client, until the session is Active with market data logged in.
    ::testing::AssertionResult login() {
        if (!started) return ::testing::AssertionFailure() << "server or client not up";
        client.sendText(
            R"({"type":"user.login","req_id":"l1","data":{"site_id":"sim","user_id":"u1","password":"pw1"}})");
        const auto ack = next("user.login.ack");
        if (!ack || ack->find("\"success\":true") == std::string::npos) {
            return ::testing::AssertionFailure() << "login ack: " << ack.value_or("<none>");
        }
        const bool up = testutil::waitFor([&] {
            const auto md = site.service->marketDataApi();
            return site.state() == GatewayService::SiteSessionState::Active &&
                   server->isTraderLoggedIn() && md && md->isLoggedIn();
        });
        if (!up) return ::testing::AssertionFailure() << "session never became Active";
        // Fixed texts for the identity every event begins with.
        site.peer->setProvider("ctp", "s-1");
        return settleBootstrap();
    }

    // The session bootstrap's fact reconstruction: its trade step ends with the trade query's
    // answer (reported here as well when the front has not answered yet), the reconstruction's
    // position query runs through the return handlers to the client, and the bootstrap, then
    // waiting for reference-data returns, is taken out of the way.
    ::testing::AssertionResult settleBootstrap() {
        using K = GatewayService::FactQueryKind;
        auto& peer = *site.peer;
        const auto tradeStep = static_cast<int>(GatewayService::FactSequenceState::TradesQuery);
        if (!testutil::waitFor([&] {
                const int now = peer.factSequenceState();
                return (now == tradeStep && peer.factQueryId(K::Trades) != 0) || now > tradeStep;
            })) {
            return ::testing::AssertionFailure() << "no fact trade query";
        }
        if (peer.factSequenceState() == tradeStep) {
            peer.completeFactQuery(K::Trades, site.service->currentSessionGen(),
                                   peer.factQueryId(K::Trades));
        }
        const auto burstEnd = client.receiveUntil([](const std::string& m) {
            return m.find(R"("type":"position.update")") != std::string::npos &&
                   m.find(R"("is_last":true)") != std::string::npos;
        });
        if (!burstEnd) return ::testing::AssertionFailure() << "no fact position answer";
        if (!testutil::waitFor([&] { return peer.factsReady(); })) {
            return ::testing::AssertionFailure() << "facts never ready";
        }
        peer.setBootstrapRunning(false);
        return ::testing::AssertionSuccess();
    }

    // The next message of that type; others in between are skipped.
    std::optional<std::string> next(const std::string& type,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::string tag = "\"type\":\"" + type + "\"";
        return client.receiveUntil(
            [&](const std::string& m) { return m.find(tag) != std::string::npos; }, timeout);
    }

    // Another terminal of u1 on the same front, for fills the gateway did not send.
    CTPProviderConfig otherTerminalConfig() const {
        CTPProviderConfig c;
        c.broker_id = "9999";
        c.user_id = c.investor_id = "u1";
        c.td_front = site.sim->traderAddress();
        c.is_production_mode = false;
        return c;
    }

    gwtest::SimSiteLogin site;
    std::unique_ptr<WebSocketServer> server;
    testutil::WsTestClient client;
    bool started = false;

  private:
    std::filesystem::path previous;
};

}  // namespace wstest
