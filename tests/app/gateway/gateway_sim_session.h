#pragma once

// A gateway service holding a provider session that CTPProviderSessionFactory built against the
// simulated broker front, trader and market data logged in, put into the service the way the
// site login does. Queries made through the service reach the simulated front over loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "adapters/ctp/ctp_provider_session_factory.h"
#include "ctp_sim/sim_front.h"
#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "ports/trading/provider_session.h"
#include "trading_adapter_sim.h"
#include "wait_for.h"

namespace gwtest {

// The adapter tests' broker: user "u1" (password "pw1"), rb2610 and hc2610 on SHFE, a long
// and a short position.
class SimQuerySession {
  public:
    // Without a login the adapters are built and installed but never connected.
    explicit SimQuerySession(bool login = true,
                             const std::string& fixture = adaptersim::adapterSimFixture())
        : peer(service) {
        ctpsim::SimFrontOptions options;
        options.fixtureJson = fixture;
        options.ticksPerSecond = 0;
        sim = std::make_unique<ctpsim::SimFront>(options);
        std::string error;
        started = sim->start(&error);
        EXPECT_TRUE(started) << error;

        CTPProviderConfig ctp;
        ctp.broker_id = "9999";
        ctp.user_id = "u1";
        ctp.investor_id = "u1";
        ctp.password = "pw1";
        ctp.td_front = sim->traderAddress();
        ctp.md_front = sim->mdAddress();
        ctp.is_production_mode = false;
        session = adapters::ctp::CTPProviderSessionFactory(ctp).create(
            ports::trading::ConnectionConfig());
        if (login) loggedIn = started && logIn(ctp);
        peer.installAdapters(session->trading, session->market_data);
    }

    ~SimQuerySession() {
        peer.installAdapters(nullptr, nullptr);
        session.reset();
        if (sim) sim->stop();
    }

    // Every query finds the previous start 2 s back, so none waits.
    void skipPacingWaits() {
        peer.setQueryClock([this] { return fakeNow.fetch_add(2000000000); },
                           [](std::chrono::nanoseconds) {});
    }

    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer;
    std::unique_ptr<ctpsim::SimFront> sim;
    std::shared_ptr<ports::trading::ProviderSession> session;
    bool started = false;
    bool loggedIn = false;

  private:
    // Waits for each session's logged-in report, not its flag: the handlers raise the flag
    // before they log the login and report after, so the login's lines stay out of any capture
    // a test starts afterwards.
    bool logIn(const CTPProviderConfig& ctp) {
        auto& td = *session->trading;
        auto& md = *session->market_data;
        auto tdReported = std::make_shared<std::atomic<bool>>(false);
        auto mdReported = std::make_shared<std::atomic<bool>>(false);
        td.setConnectionCallback([tdReported](bool, bool loggedIn, bool) {
            if (loggedIn) tdReported->store(true);
        });
        md.setConnectionCallback([mdReported](bool, bool loggedIn, bool) {
            if (loggedIn) mdReported->store(true);
        });
        const bool ok = [&] {
            if (!td.connect(ports::trading::ConnectionConfig()).success) return false;
            if (!testutil::waitFor([&] { return td.isConnected(); })) return false;
            if (!td.login({ctp.user_id, ctp.password}).success) return false;
            if (!testutil::waitFor([&] { return tdReported->load(); })) return false;
            if (!md.login({ctp.user_id, ctp.password}).success) return false;
            if (!md.connect(ports::trading::ConnectionConfig()).success) return false;
            return testutil::waitFor([&] { return mdReported->load(); });
        }();
        td.setConnectionCallback(nullptr);
        md.setConnectionCallback(nullptr);
        return ok;
    }

    std::atomic<std::int64_t> fakeNow{1};
};

}  // namespace gwtest
