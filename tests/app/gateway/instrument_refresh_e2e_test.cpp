// The post-bootstrap instrument refresh on the simulated front: a second login publishes the
// catalog from the cache the first one wrote, through a query trader that then refreshes the
// catalog and the cache; every way the refresh ends, and that each ending releases the query
// trader (the front's trader sessions back to one).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "log_capture.h"
#include "metadata/InstrumentMetadataCache.h"
#include "query_trader_sim.h"
#include "wait_for.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;
namespace imc = instrument_metadata_cache;
using gwtest::QueryTraderSim;

// First login writes the cache through the main trader; the second one's gate publishes it
// and leaves the query trader logged in, with the refresh armed.
::testing::AssertionResult secondLoginWithPendingRefresh(QueryTraderSim& s) {
    auto r = s.loginToCommit();
    if (!r) return r;
    if (s.refreshStatus() != "NOT_REQUIRED") {
        return ::testing::AssertionFailure() << "first refresh " << s.refreshStatus();
    }
    if (s.service->logout() != 0) return ::testing::AssertionFailure() << "logout";
    r = s.loginToCommit();
    if (!r) return r;
    if (s.refreshStatus() != "PENDING") {
        return ::testing::AssertionFailure() << "second refresh " << s.refreshStatus();
    }
    return ::testing::AssertionSuccess();
}

TEST(InstrumentRefreshE2E, ACachedCatalogIsPublishedThenRefreshedOnTheQueryTrader) {
    QueryTraderSim s;
    ASSERT_TRUE(s.started);
    ASSERT_TRUE(secondLoginWithPendingRefresh(s));
    imc::File before;
    ASSERT_TRUE(imc::load("sim", "9999", &before));

    // The gate published the cache's catalog once, through a query trader of its own.
    const auto catalogs = s.publishedCatalogs();
    ASSERT_EQ(catalogs.size(), 1u);
    ASSERT_EQ(catalogs[0].size(), 2u);
    EXPECT_EQ(catalogs[0][0].source, "cache");
    EXPECT_TRUE(s.peer->bootstrap().queryTraderPrepared);
    ASSERT_EQ(s.queryTraderNames().size(), 1u);
    EXPECT_EQ(s.queryTraderNames()[0], "query-td");
    const CTPProviderConfig ctp = s.queryTraderConfigs()[0];
    EXPECT_EQ(ctp.flow_suffix, "_query");
    EXPECT_FALSE(ctp.subscribe_private_topic);
    EXPECT_FALSE(ctp.subscribe_public_topic);
    EXPECT_EQ(ctp.user_id, "u1");
    EXPECT_EQ(s.sim->traderConnectionCount(), 2u);
    EXPECT_TRUE(s.peer->queryTrader().ready);
    const auto snaps = s.snapshotsCopy();
    EXPECT_EQ(snaps.back().reason, "complete");
    EXPECT_TRUE(snaps.back().query_trader_prepared);
    EXPECT_FALSE(snaps.back().instrument_loaded_in_bootstrap);
    EXPECT_EQ(snaps.back().instrument_refresh_status, "PENDING");

    // The client's full query starts the refresh on the query trader, outside the pacing gate.
    testutil::LogCapture log;
    const int logoutsBefore = s.sim->logoutCount();
    const int id = s.service->queryInstrument("");
    EXPECT_GT(id, 0);
    ASSERT_TRUE(testutil::waitFor([&] { return s.refreshStatus() == "COMPLETE"; }));
    EXPECT_EQ(log.countMessage(LogLevel::INFO, "Routing full instrument query to query TD adapter"),
              1u);
    // Released: logged out at the front, its session gone.
    ASSERT_TRUE(s.waitTraderSessions(1));
    EXPECT_TRUE(testutil::waitFor([&] { return !s.peer->queryTrader().present; }));
    EXPECT_EQ(s.sim->logoutCount(), logoutsBefore + 1);
    EXPECT_TRUE(testutil::waitFor(
        [&] { return log.contains("[query-td-release] Query TD adapter disconnect completed"); }));
    // The cache was written anew, keeping its creation time.
    ASSERT_TRUE(testutil::waitFor([&] {
        imc::File now;
        return imc::load("sim", "9999", &now) && now.updated_at > before.updated_at;
    }));
    imc::File after;
    ASSERT_TRUE(imc::load("sim", "9999", &after));
    EXPECT_EQ(after.created_at, before.created_at);
    EXPECT_EQ(after.instruments.size(), 2u);
    // Nothing of the refresh reached the client as a list: the cache serves the next login.
    EXPECT_TRUE(
        s.peer->takeQueuedEvents<gt::InstrumentInfoEvent>(GatewayService::Event::Type::InstrumentInfo)
            .empty());
    // The end shows in a connection status.
    EXPECT_TRUE(testutil::waitFor([&] {
        for (const auto& st : s.statusesCopy()) {
            if (st.instrument_refresh_status == "COMPLETE") return true;
        }
        return false;
    }));
}

}  // namespace
