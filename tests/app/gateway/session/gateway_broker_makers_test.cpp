// The gateway builds its broker objects only through the makers installed on it: without one,
// or with one that fails, the set-up fails with the user text and an ERROR line; with the CTP
// makers it gets adapters that reach the broker front named in the site's settings.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "ctp_makers.h"
#include "ctp_sim/sim_front.h"
#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "log_capture.h"
#include "ports/trading/provider_session.h"

namespace pt = ports::trading;
using testutil::waitFor;

namespace {

// A maker that hands back what the row says.
enum class MakerKind { None, Throws, ThrowsNonStd, Null, NoMarketData, NoTrading };

// A null `logged` means the row checks only the returned session and the user text, not the log.
struct FailingMakerCase {
    const char* name;
    MakerKind kind;
    const char* logged;  // the ERROR line's text
};

// Builds the maker for one row. `None` gives an empty maker, so installing it is the same as
// installing nothing; the other kinds fail only when the gateway calls the maker, not when it is
// installed.
GatewayService::ProviderSessionMaker makerFor(MakerKind kind) {
    if (kind == MakerKind::None) return nullptr;
    return [kind](const CTPProviderConfig& ctp, const pt::ConnectionConfig&) {
        if (kind == MakerKind::Throws) throw std::runtime_error("no front library");
        // An int does not derive from std::exception, so a handler for that type alone would let
        // it through. The row expects it to end as "unknown exception".
        if (kind == MakerKind::ThrowsNonStd) throw 7;
        // The lambda names no return type, so its returns must all deduce the same one. A bare
        // nullptr here would not match `full` below and would not compile.
        if (kind == MakerKind::Null) return std::shared_ptr<pt::ProviderSession>();
        // A real half session: the adapters are built, one is left out.
        auto full = adapters::ctp::CTPProviderSessionFactory(ctp).create(pt::ConnectionConfig());
        // Dropping one port leaves the session pointer itself non-null, so the set-up passes these
        // two rows only if it also looks at the ports inside.
        if (kind == MakerKind::NoMarketData) full->market_data.reset();
        if (kind == MakerKind::NoTrading) full->trading.reset();
        return full;
    };
}

TEST(GatewayBrokerMakers, ProviderSessionSetUpFailsWithoutAWorkingMaker) {
    const FailingMakerCase cases[] = {
        {"no maker", MakerKind::None,
         "Trading service initialization failed: no provider session maker installed"},
        {"maker throws", MakerKind::Throws,
         "Trading service initialization failed: no front library"},
        {"maker throws a non-std value", MakerKind::ThrowsNonStd,
         "Trading service initialization failed: unknown exception"},
        {"maker returns nothing", MakerKind::Null, nullptr},
        {"session without market data", MakerKind::NoMarketData, nullptr},
        {"session without trading", MakerKind::NoTrading, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::LogCapture log;
        // Service, capture and peer are made anew for each row, so no maker carries over from the
        // row before.
        GatewayService service{GatewayConfig{}};
        service.setProviderSessionMaker(makerFor(c.kind));
        GatewayServiceTestPeer peer(service);
        // The non-empty start value shows in the failure message when the set-up returned without
        // writing the error at all.
        std::string error = "untouched";
        EXPECT_EQ(peer.makeProviderSession(CTPProviderConfig{}, pt::ConnectionConfig{}, &error),
                  nullptr);
        EXPECT_EQ(error, "交易服务初始化失败");
        if (c.logged != nullptr) {
            EXPECT_EQ(log.count(LogLevel::ERROR, c.logged), 1u);
        }
    }
}

// Unlike the provider session, a failed query trader has no error text to fill in: the caller gets
// an adapter with both pointers null, and the reason goes to the log.
TEST(GatewayBrokerMakers, QueryTraderIsEmptyWithoutAMaker) {
    testutil::LogCapture log;
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer(service);
    const auto adapter = peer.makeQueryTrader(CTPProviderConfig{});
    EXPECT_EQ(adapter.api, nullptr);
    EXPECT_EQ(adapter.callbacks, nullptr);
    EXPECT_EQ(
        log.count(LogLevel::ERROR, "Query TD creation failed: no trading adapter maker installed"),
        1u);

    // Removing an installed maker leaves none.
    gwtest::installCtpMakers(service);
    // If setting null were ignored, the CTP maker installed just above would still build an
    // adapter and the check below would fail.
    service.setQueryTraderMaker(nullptr);
    EXPECT_EQ(peer.makeQueryTrader(CTPProviderConfig{}).api, nullptr);
}

// Runs a simulated front for each test and points the provider config at it. The broker and user
// ids in the config have to match those in the fixture JSON.
class GatewayCtpMakers : public ::testing::Test {
  protected:
    void SetUp() override {
        ctpsim::SimFrontOptions options;
        options.fixtureJson = R"({"trading_day": "20261214", "broker_id": "9999",
            "require_authentication": false, "market": {"ticks_per_second": 0},
            "users": [{"user_id": "u1", "password": "pw1"}]})";
        options.ticksPerSecond = 0;
        sim = std::make_unique<ctpsim::SimFront>(options);
        std::string error;
        // A fatal failure here skips the test body, but gtest still calls TearDown.
        ASSERT_TRUE(sim->start(&error)) << error;
        ctp.broker_id = "9999";
        ctp.user_id = "u1";
        ctp.investor_id = "u1";
        // The addresses are asked of the started front, so the test depends on no fixed port.
        ctp.td_front = sim->traderAddress();
        ctp.md_front = sim->mdAddress();
        gwtest::installCtpMakers(service);
    }
    // Sessions and adapters made in a test body are its locals, so they are released before the
    // front stops. The service and the peer are members and go later.
    void TearDown() override {
        if (sim) sim->stop();
    }

    std::unique_ptr<ctpsim::SimFront> sim;
    CTPProviderConfig ctp;
    GatewayService service{GatewayConfig{}};
    // Must stay below `service`: members are initialised in declaration order, and the peer is
    // built from the service.
    GatewayServiceTestPeer peer{service};
};

// The provider and session id given in the connection config must come back on the session.
// Building the session is separate from connecting it: the test calls connect on each port itself.
TEST_F(GatewayCtpMakers, ProviderSessionReachesTheSiteFronts) {
    pt::ConnectionConfig connection;
    connection.provider = "ctp";
    connection.session_id = "site-a:u1";
    connection.user_id = "u1";
    std::string error;
    const auto session = peer.makeProviderSession(ctp, connection, &error);
    ASSERT_NE(session, nullptr) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(session->provider, "ctp");
    EXPECT_EQ(session->session_id, "site-a:u1");
    ASSERT_NE(session->callbacks, nullptr);
    ASSERT_NE(session->market_data, nullptr);

    // A successful connect() does not yet mean the link is up, so isConnected() is polled
    // afterwards.
    ASSERT_TRUE(session->trading->connect(connection).success);
    ASSERT_TRUE(session->market_data->connect(connection).success);
    EXPECT_TRUE(waitFor([&] { return session->trading->isConnected(); }));
    EXPECT_TRUE(waitFor([&] { return session->market_data->isConnected(); }));
    // The exact count also shows that the market data link is not counted as a trader connection.
    EXPECT_TRUE(waitFor([&] { return sim->traderConnectionCount() == 1; }));
}

// The two pointers refer to different base parts of the adapter and cannot be compared directly.
// dynamic_cast to void* gives the address of the whole object from either base, so equal results
// prove there is one adapter.
TEST_F(GatewayCtpMakers, QueryTraderIsOneAdapterReachingTheTraderFront) {
    const auto adapter = peer.makeQueryTrader(ctp);
    ASSERT_NE(adapter.api, nullptr);
    ASSERT_NE(adapter.callbacks, nullptr);
    // Both interfaces lead to the same object.
    EXPECT_EQ(dynamic_cast<void*>(adapter.api.get()), dynamic_cast<void*>(adapter.callbacks.get()));
    // The connection config is empty, so the front address can only come from the provider config
    // given to the maker.
    ASSERT_TRUE(adapter.api->connect(pt::ConnectionConfig()).success);
    EXPECT_TRUE(waitFor([&] { return adapter.api->isConnected(); }));
}

}  // namespace
