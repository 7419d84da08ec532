#pragma once

// A gateway logged in on the simulated front through the real login road with the submission
// gate open: settlement confirmed through the adapter, the start-up facts and the bootstrap
// marked done through the test peer, the instrument facts filled, and the local position book
// fed from the front's own position answer. A second session of the same investor watches the
// order returns the front sends for the gateway's orders.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "forwarding_ports.h"
#include "gateway/types_requests.h"
#include "position_book_sim.h"
#include "site_login_sim.h"
#include "trading_adapter_sim.h"
#include "wait_for.h"

namespace oetest {

namespace pt = ports::trading;
namespace gt = gateway::types;

// A UUID-shaped client order id numbered n.
inline std::string clientOrderId(int n) {
    char text[40];
    std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", n);
    return text;
}

// The position book's account (rb2610 long 5 + 3 today, m2605 short 2 + 1 today, one option),
// every login's order references starting at 101.
inline std::string orderEntryFixture() {
    std::string fixture = pbtest::bookFixture();
    const std::string head = "\"broker_id\": \"9999\",";
    fixture.replace(fixture.find(head), head.size(), head + " \"max_order_ref\": \"100\",");
    return fixture;
}

// A second trader session of investor u1 on the same front.
class InvestorWatcher {
  public:
    bool logIn(const ctpsim::SimFront& front) {
        CTPProviderConfig cfg;
        cfg.broker_id = "9999";
        cfg.user_id = "u1";
        cfg.investor_id = "u1";
        cfg.td_front = front.traderAddress();
        cfg.is_production_mode = false;
        adapter = std::make_unique<adapters::ctp::CTPTradingApiAdapter>(cfg);
        adapter->setRawOrderCallback(orders.sink());
        adapter->setRawPositionCallback(positions.sink());
        if (!adapter->connect(pt::ConnectionConfig()).success) return false;
        if (!testutil::waitFor([&] { return adapter->isConnected(); })) return false;
        if (!adapter->login(pt::LoginRequest{"u1", "pw1"}).success) return false;
        return testutil::waitFor([&] { return adapter->isLoggedIn(); });
    }

    std::vector<pt::PositionUpdate> positionRows() {
        const std::size_t before = positions.size();
        EXPECT_TRUE(adapter->queryPositions(nullptr).success);
        EXPECT_TRUE(positions.waitFor([before](const std::vector<pt::PositionUpdate>& all) {
            for (std::size_t i = before; i < all.size(); ++i) {
                if (all[i].is_last) return true;
            }
            return false;
        }));
        const auto all = positions.items();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }

    // The live returns of one order reference (from any session), in arrival order.
    std::vector<pt::OrderUpdate> returnsOf(const std::string& orderRef, int sessionId) const {
        std::vector<pt::OrderUpdate> found;
        for (const auto& u : orders.items()) {
            if (!u.from_query && u.order_ref == orderRef && u.session_id == sessionId) {
                found.push_back(u);
            }
        }
        return found;
    }
    bool waitForStatus(const std::string& orderRef, int sessionId, const std::string& status) {
        return orders.waitFor([&](const std::vector<pt::OrderUpdate>& all) {
            for (const auto& u : all) {
                if (u.order_ref == orderRef && u.session_id == sessionId && u.status == status) {
                    return true;
                }
            }
            return false;
        });
    }
    // Inserts the front took: each gives one "insert submitted" return (then others).
    std::size_t insertReturns(const std::string& orderRef = std::string()) const {
        std::size_t n = 0;
        for (const auto& u : orders.items()) {
            const bool ref = orderRef.empty() || u.order_ref == orderRef;
            if (!u.from_query && ref && u.submit_status == 0) ++n;
        }
        return n;
    }

    // Outlives the adapter, whose callback thread fills it until it stops.
    adaptersim::Inbox<pt::OrderUpdate> orders;
    adaptersim::Inbox<pt::PositionUpdate> positions;
    std::unique_ptr<adapters::ctp::CTPTradingApiAdapter> adapter;
};

class OrderEntrySim {
  public:
    explicit OrderEntrySim(const gwtest::SimSiteLogin::ConfigChange& change = nullptr,
                           const std::string& fixture = orderEntryFixture())
        : site(change, fixture) {}

    ~OrderEntrySim() { watcher.adapter.reset(); }

    // Logged in, gate open, instrument facts known, position book fed.
    ::testing::AssertionResult ready() {
        if (!site.started) return ::testing::AssertionFailure() << "front not started";
        const auto login = site.loginActive();
        if (!login) return login;
        auto trader = site.service->tradingApi();
        // The handler raises the ready flag before it logs the confirmation; its last line
        // shows it done.
        testutil::LogCapture confirmLines;
        if (!trader || !trader->confirmSettlement().success) {
            return ::testing::AssertionFailure() << "settlement not confirmed";
        }
        if (!testutil::waitFor([&] { return trader->isReady(); })) {
            return ::testing::AssertionFailure() << "trader never ready";
        }
        if (Logger::instance().enabled(LogLevel::INFO) &&
            !confirmLines.waitForLine(testutil::fromSource("ctp_trader_handler") &&
                                      testutil::withText("=== Trader is now READY for trading"))) {
            return ::testing::AssertionFailure() << "settlement confirmation never logged";
        }
        if (!testutil::waitFor([&] { return site.service->isMdReady(); })) {
            return ::testing::AssertionFailure() << "market data never ready";
        }
        site.peer->markFactsAndBootstrapComplete();
        site.peer->setInstrumentReference("rb2610", "SHFE", "rb", pt::ProductClass::FUTURES, 10);
        site.peer->setInstrumentReference("m2605", "DCE", "m", pt::ProductClass::FUTURES, 10);
        if (!watcher.logIn(*site.sim)) return ::testing::AssertionFailure() << "watcher login";
        if (!feedPositionBook()) return ::testing::AssertionFailure() << "position book";
        if (site.service->submissionGateRejectCode(nullptr, nullptr) != 0) {
            return ::testing::AssertionFailure() << "gate closed";
        }
        return ::testing::AssertionSuccess();
    }

    bool feedPositionBook() {
        return pbtest::applyPositionSnapshot(*site.service, watcher.positionRows());
    }

    // The gateway has taken the order's last return (resting or ended). An availability
    // captured while a return lands is deferred by design, so an order whose capture must be
    // READY waits for this.
    bool settled(const std::string& cid) {
        return testutil::waitFor([&] {
            for (const auto& a : site.peer->orderActivityBook().snapshot()) {
                if (a.update.client_order_id != cid) continue;
                const auto st = a.update.order_status;
                if (st == pt::OrderStatus::SUBMITTED || pt::isTerminalOrderStatus(st)) return true;
            }
            return false;
        });
    }

    GatewayService& service() { return *site.service; }
    GatewayServiceTestPeer& peer() { return *site.peer; }
    int sessionId() { return site.service->getSessionID(); }

    // A day limit order of one contract on rb2610; a buy at 3300 and a sell at 3700 rest.
    static gt::NewOrderRequest order(const std::string& clientOrderId,
                                     pt::Offset offset = pt::Offset::OPEN,
                                     pt::Direction direction = pt::Direction::BUY,
                                     double price = 3300, int volume = 1) {
        gt::NewOrderRequest r;
        r.client_order_id = clientOrderId;
        r.instrument_id = "rb2610";
        r.direction = direction;
        r.offset = offset;
        r.price = price;
        r.volume = volume;
        r.price_type = pt::PriceType::LIMIT;
        r.time_in_force = pt::TimeInForce::GFD;
        r.volume_condition = pt::VolumeCondition::ANY;
        r.hedge_flag = pt::HedgeFlag::SPECULATION;
        return r;
    }
    // A close of the long rb2610 position that rests (sell above the market).
    static gt::NewOrderRequest closeLong(const std::string& clientOrderId, int volume,
                                        pt::Offset offset = pt::Offset::CLOSE,
                                        double price = 3700) {
        return order(clientOrderId, offset, pt::Direction::SELL, price, volume);
    }

    gwtest::SimSiteLogin site;
    InvestorWatcher watcher;
};

// The real trader, except that asking whether it is logged in raises the gateway's recovery
// flag: the flag rises after a gate already passed, before the next one is asked.
class RaisesRecoveryOnLoginCheck : public gwtest::ForwardingTradingApi {
  public:
    RaisesRecoveryOnLoginCheck(std::shared_ptr<pt::ITradingApi> real, GatewayServiceTestPeer& p)
        : ForwardingTradingApi(std::move(real)), peer(p) {}
    bool isLoggedIn() override {
        peer.setRecoveryRequired(true);
        return inner->isLoggedIn();
    }
    GatewayServiceTestPeer& peer;
};

// Enforcement (and its shadow) on for the session.
inline void enforce(GatewayConfig& config, const testutil::TempDir&) {
    config.enforcement_enabled = true;
}

}  // namespace oetest
