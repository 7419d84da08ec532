#pragma once

// A gateway service whose main trader is a trading adapter logged in to the simulated front
// (user "u1" of the position book fixture), with the trader's position, detail, trade, account
// and account-detail rows delivered to the service's own return handlers on the adapter's
// callback thread, as the registered callbacks deliver them. The service is not started: its
// events stay queued for the test, its control tasks stay posted. Each row is also kept in an
// inbox after its handler returned.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "gateway_test_peer.h"
#include "position_book_sim.h"
#include "trading_adapter_sim.h"

namespace rettest {

namespace pt = ports::trading;
namespace gt = gateway::types;
using Type = GatewayService::Event::Type;

class ReturnsSim {
  public:
    explicit ReturnsSim(const std::string& fixture = pbtest::bookFixture())
        : peer(service), sim(fixture) {}

    // The adapter's callback thread ends before the service it calls goes.
    ~ReturnsSim() {
        sim.adapter.reset();
        peer.installAdapters(nullptr, nullptr);
    }

    bool ready() {
        if (!sim.started || !sim.ready()) return false;
        auto& a = *sim.adapter;
        a.setRawPositionCallback([this](const pt::PositionUpdate& r) {
            if (r.is_last && beforeLastPosition) beforeLastPosition(r);
            peer.handlePositionRsp(r);
            positions.push(r);
        });
        a.setRawPositionDetailCallback([this](const pt::PositionDetailUpdate& r) {
            peer.handlePositionDetailRsp(r);
            details.push(r);
        });
        a.setRawTradeCallback([this](const pt::TradeUpdate& t) {
            peer.handleTradeRtn(t);
            trades.push(t);
        });
        a.setRawAccountCallback([this](const pt::AccountUpdate& r) {
            peer.handleAccountRsp(r);
            accounts.push(r);
        });
        a.setRawAccountDetailCallback([this](const pt::AccountDetailUpdate& r) {
            peer.handleAccountDetail(r);
            accountDetails.push(r);
        });
        peer.installAdapters(
            std::shared_ptr<pt::ITradingApi>(sim.adapter.get(), [](pt::ITradingApi*) {}), nullptr);
        peer.setSite("sim", "模拟", GatewayService::SiteSessionState::Active);
        peer.setAccount("u1", "u1");
        // Every query finds a start 2 s back, unless the test asks to see a pacing wait.
        peer.setQueryClock(
            [this] { return pacedClock ? std::int64_t{5} : fakeNow.fetch_add(2000000000); },
            [this](std::chrono::nanoseconds) {
                std::function<void()> hook;
                {
                    std::lock_guard<std::mutex> lock(m);
                    hook.swap(onPacingWait);
                }
                if (hook) hook();
            });
        return true;
    }

    // The next paced query waits, and runs `hook` in its wait (after the staging check).
    void onNextPacingWait(std::function<void()> hook) {
        peer.sendThrottledCtpQuery("prime", [] { return 0; });
        pacedClock = true;
        std::lock_guard<std::mutex> lock(m);
        onPacingWait = std::move(hook);
    }

    // Waits until a last row of that request has been handled.
    template <typename Row>
    static bool waitLast(adaptersim::Inbox<Row>& inbox, std::uint64_t requestId) {
        return inbox.waitFor([requestId](const std::vector<Row>& all) {
            for (const auto& r : all) {
                if (r.is_last && (requestId == 0 || r.request_id == requestId)) return true;
            }
            return false;
        });
    }
    // The request id of the last position answer seen.
    std::uint64_t lastPositionRequestId() {
        const auto all = positions.items();
        return all.empty() ? 0 : all.back().request_id;
    }

    // A second session of u1 on the same front; its orders' trades reach this one too.
    std::unique_ptr<adapters::ctp::CTPTradingApiAdapter> otherSession() {
        auto other = adaptersim::otherTerminal(sim.config(), "pw1");
        EXPECT_TRUE(other);
        return other;
    }

    template <typename Payload>
    std::vector<std::shared_ptr<Payload>> take(Type type) {
        return peer.takeQueuedEvents<Payload>(type);
    }

    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer;
    adaptersim::Inbox<pt::PositionUpdate> positions;
    adaptersim::Inbox<pt::PositionDetailUpdate> details;
    adaptersim::Inbox<pt::TradeUpdate> trades;
    adaptersim::Inbox<pt::AccountUpdate> accounts;
    adaptersim::Inbox<pt::AccountDetailUpdate> accountDetails;
    // Runs on the callback thread just before the last position row is handled.
    std::function<void(const pt::PositionUpdate&)> beforeLastPosition;
    adaptersim::SimAdapter sim;  // last: destroyed (callback thread stopped) first

  private:
    std::mutex m;
    std::function<void()> onPacingWait;
    std::atomic<bool> pacedClock{false};
    std::atomic<std::int64_t> fakeNow{1};
};

}  // namespace rettest
