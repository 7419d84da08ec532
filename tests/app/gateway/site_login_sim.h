#pragma once

// A gateway service with one site on the simulated broker front, logged in through the real
// road (login task, worker, CTPProviderSessionFactory, trader and market-data logins), and the
// events it pushes collected for the test.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/ctp/ctp_provider_session_factory.h"
#include "ctp_makers.h"
#include "ctp_sim/sim_front.h"
#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "infra/logger.h"
#include "log_capture.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/provider_session.h"
#include "test_util.h"
#include "wait_for.h"

namespace gwtest {

namespace pt = ports::trading;

inline std::string simLoginFixture() {
    return R"({"trading_day": "20261214", "broker_id": "9999",
        "require_authentication": false, "market": {"ticks_per_second": 0},
        "users": [{"user_id": "u1", "password": "pw1"}]})";
}

// The real market-data adapter, passed through, keeping the callbacks the gateway installs so a
// test can call them again at a moment of its choosing (after a release, while ending).
class KeptMdCallbacks : public pt::IMarketDataApi {
  public:
    explicit KeptMdCallbacks(std::shared_ptr<pt::IMarketDataApi> inner) : in(std::move(inner)) {}

    pt::RequestResult connect(const pt::ConnectionConfig& c) override { return in->connect(c); }
    void disconnect() override { in->disconnect(); }
    pt::RequestResult login(const pt::LoginRequest& r) override { return in->login(r); }
    pt::RequestResult retryLogin() override { return in->retryLogin(); }
    void onSessionEnd() override { in->onSessionEnd(); }
    bool isConnected() override { return in->isConnected(); }
    bool isLoggedIn() override { return in->isLoggedIn(); }
    bool isReady() override { return in->isReady(); }
    bool setPassword(const std::string& password) override { return in->setPassword(password); }
    pt::RequestResult subscribe(const std::vector<std::string>& ids,
                                pt::MarketDataCallback onTick) override {
        return in->subscribe(ids, std::move(onTick));
    }
    pt::RequestResult unsubscribe(const std::vector<std::string>& ids) override {
        return in->unsubscribe(ids);
    }
    void setMarketDataCallback(pt::MarketDataCallback cb) override { in->setMarketDataCallback(cb); }
    void setConnectionCallback(pt::ConnectionCallback cb) override {
        {
            std::lock_guard<std::mutex> lock(m);
            connection = cb;
        }
        in->setConnectionCallback(std::move(cb));
    }
    void setErrorCallback(pt::ProviderErrorCallback cb) override { in->setErrorCallback(cb); }

    pt::ConnectionCallback keptConnectionCallback() {
        std::lock_guard<std::mutex> lock(m);
        return connection;
    }

  private:
    std::shared_ptr<pt::IMarketDataApi> in;
    std::mutex m;
    pt::ConnectionCallback connection;
};

class SimSiteLogin {
  public:
    using ConfigChange = std::function<void(GatewayConfig&, const testutil::TempDir&)>;

    // The site "sim" on a fresh simulated front; the service started with the CTP makers.
    explicit SimSiteLogin(const ConfigChange& change = nullptr,
                          const std::string& fixture = simLoginFixture()) {
        ctpsim::SimFrontOptions options;
        options.fixtureJson = fixture;
        options.ticksPerSecond = 0;
        sim = std::make_unique<ctpsim::SimFront>(options);
        std::string error;
        started = sim->start(&error);
        EXPECT_TRUE(started) << error;

        GatewayConfig config;
        config.log_folder = dir.file("logs");
        config.flow_path = dir.file("flow") + "/";
        config.data_root = dir.file("data");
        SiteDefinition site;
        site.site_id = "sim";
        site.site_name = "Simulated";
        site.broker_id = "9999";
        site.node_type = "site";
        site.ctp.broker_id = "9999";
        site.ctp.td_front = sim->traderAddress();
        site.ctp.md_front = sim->mdAddress();
        config.sites.push_back(site.node());
        config.site_definitions.push_back(site);
        if (change) change(config, dir);

        service = std::make_shared<GatewayService>(config);
        peer = std::make_unique<GatewayServiceTestPeer>(*service);
        installCtpMakers(*service);
        service->setConnectionStatusHandler([this](const gateway::types::ConnectionStatus& s) {
            std::lock_guard<std::mutex> lock(m);
            statuses.push_back(s);
        });
        service->setErrorHandler([this](const gateway::types::ErrorEvent& e) {
            std::lock_guard<std::mutex> lock(m);
            errors.push_back(e);
        });
        EXPECT_TRUE(service->start());
    }

    ~SimSiteLogin() {
        service->stop();
        if (sim) sim->stop();
    }

    // Replaces the CTP provider-session maker with one that keeps the md callbacks.
    void keepMdCallbacks() {
        service->setProviderSessionMaker(
            [this](const CTPProviderConfig& ctp, const pt::ConnectionConfig& connection) {
                auto session = adapters::ctp::CTPProviderSessionFactory(ctp).create(connection);
                auto kept = std::make_shared<KeptMdCallbacks>(session->market_data);
                {
                    std::lock_guard<std::mutex> lock(m);
                    keptMd = kept;
                }
                session->market_data = kept;
                return session;
            });
    }
    std::shared_ptr<KeptMdCallbacks> keptMdAdapter() {
        std::lock_guard<std::mutex> lock(m);
        return keptMd;
    }

    GatewayService::SiteSessionState state() { return peer->siteSessionState(); }

    // Login on the real road until the trader reports itself logged in and the session is
    // Active.
    ::testing::AssertionResult loginActive(const std::string& user = "u1",
                                           const std::string& password = "pw1") {
        // The market-data handler raises its flag before it logs the login: its last login
        // line is what shows the login done, so none of them lands in a later capture.
        testutil::LogCapture loginLines;
        std::string error;
        const int rc = service->login("sim", user, password, &error, true);
        if (rc != 0) return ::testing::AssertionFailure() << "login: " << rc << " " << error;
        if (!testutil::waitFor(
                [&] { return state() == GatewayService::SiteSessionState::Active; })) {
            return ::testing::AssertionFailure() << "session never became Active";
        }
        // The trader's answer can make the session Active before the worker's login call has
        // returned; the worker logs market data in only after that call, so a test that drops
        // the connection next must not do so before then.
        if (!testutil::waitFor([&] {
                const auto md = service->marketDataApi();
                return !md || md->isLoggedIn();
            })) {
            return ::testing::AssertionFailure() << "market data never logged in";
        }
        if (service->marketDataApi() && Logger::instance().enabled(LogLevel::INFO) &&
            !loginLines.waitForLine(testutil::fromSource("ctp_md_handler") &&
                                    testutil::withText("] MaxOrderRef: "))) {
            return ::testing::AssertionFailure() << "market-data login never logged";
        }
        return ::testing::AssertionSuccess();
    }

    // Returns once every event pushed before the call has reached the handlers: the dispatch
    // thread delivers in order, so a sentinel error pushed now comes after all of them.
    bool drainEvents() {
        const std::size_t before = errorsCopy().size();
        service->pushGatewayError(-9999, "sentinel", "drain");
        return testutil::waitFor([&] { return errorsCopy().size() > before; });
    }

    std::vector<gateway::types::ConnectionStatus> statusesCopy() {
        std::lock_guard<std::mutex> lock(m);
        return statuses;
    }
    std::size_t statusCount() {
        std::lock_guard<std::mutex> lock(m);
        return statuses.size();
    }
    std::vector<gateway::types::ErrorEvent> errorsCopy() {
        std::lock_guard<std::mutex> lock(m);
        return errors;
    }
    bool hasError(int code, const std::string& context) {
        std::lock_guard<std::mutex> lock(m);
        for (const auto& e : errors) {
            if (e.error_id == code && e.context == context) return true;
        }
        return false;
    }

    testutil::TempDir dir;
    std::unique_ptr<ctpsim::SimFront> sim;
    bool started = false;
    std::shared_ptr<GatewayService> service;
    std::unique_ptr<GatewayServiceTestPeer> peer;

  private:
    std::mutex m;
    std::vector<gateway::types::ConnectionStatus> statuses;
    std::vector<gateway::types::ErrorEvent> errors;
    std::shared_ptr<KeptMdCallbacks> keptMd;
};

}  // namespace gwtest
