// The post-bootstrap instrument refresh on the simulated front: a second login publishes the
// catalog from the cache the first one wrote, through a query trader on which the client's
// query then refreshes the catalog (its answer) and the cache; every way the refresh ends, and
// that each ending releases the query trader (the front's trader sessions back to one).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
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
    const std::size_t rowsBefore = s.instrumentRowsCopy().size();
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
    const auto complete = s.latestSnapshot("complete");
    EXPECT_EQ(complete.reason, "complete");
    EXPECT_TRUE(complete.query_trader_prepared);
    EXPECT_FALSE(complete.instrument_loaded_in_bootstrap);
    EXPECT_EQ(complete.instrument_refresh_status, "PENDING");

    // The client's full query starts the refresh on the query trader, outside the pacing gate.
    testutil::LogCapture log;
    const int logoutsBefore = s.sim->logoutCount();
    const int id = s.service->queryInstrumentForClient("");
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
    // The refreshed rows are the client's answer.
    ASSERT_TRUE(testutil::waitFor([&] { return s.instrumentRowsCopy().size() == rowsBefore + 2; }));
    EXPECT_EQ(s.instrumentRowsCopy().back().query_phase, "background");
    EXPECT_TRUE(s.instrumentRowsCopy().back().is_last);
    // The end shows in a connection status.
    EXPECT_TRUE(testutil::waitFor([&] {
        for (const auto& st : s.statusesCopy()) {
            if (st.instrument_refresh_status == "COMPLETE") return true;
        }
        return false;
    }));

    // A later full query goes to the main trader; its rows are the client's answer.
    EXPECT_GT(s.service->queryInstrument(""), 0);
    ASSERT_TRUE(testutil::waitFor([&] { return s.instrumentRowsCopy().size() == rowsBefore + 4; }));
    const auto rows = s.instrumentRowsCopy();
    EXPECT_EQ(rows.back().query_phase, "background");
    EXPECT_TRUE(rows.back().is_last);
    EXPECT_EQ(log.countMessage(LogLevel::INFO, "Routing full instrument query to query TD adapter"),
              1u);
}

// Every way a pending or running refresh ends: its state, its error, and the query trader
// released (logged out and gone from the front).
struct Ending {
    const char* name;
    // Whether the refresh runs (its query answers held) before the ending.
    bool start;
    // Brings the ending about; the refresh's own query result is passed (0 when not started).
    std::function<void(QueryTraderSim&, int)> act;
    const char* status;
    const char* error;
};

// Named in test output by its case name.
void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class RefreshEndings : public ::testing::TestWithParam<Ending> {};

TEST_P(RefreshEndings, EndWithTheirCodeAndReleaseTheQueryTrader) {
    const Ending& c = GetParam();
    QueryTraderSim s;
    ASSERT_TRUE(s.started);
    s.peer->setRefreshLimits(std::chrono::seconds(30), std::chrono::seconds(30));
    ASSERT_TRUE(secondLoginWithPendingRefresh(s));
    ASSERT_EQ(s.sim->traderConnectionCount(), 2u);
    int started = 0;
    if (c.start) {
        s.sim->holdNextAnswers("ReqQryInstrument");
        started = s.service->queryInstrument("");
        ASSERT_GT(started, 0);
        ASSERT_EQ(s.refreshStatus(), "IN_FLIGHT");
        EXPECT_TRUE(s.peer->queryTrader().queryInFlight);
        // A second full query while it runs is refused.
        EXPECT_EQ(s.service->queryInstrument(""), GatewayService::kQueryFactChannelBusy);
    }
    const std::size_t statusesBefore = s.statusCount();
    c.act(s, started);
    ASSERT_TRUE(testutil::waitFor([&] { return s.refreshStatus() == c.status; }))
        << s.refreshStatus();
    EXPECT_EQ(s.peer->refreshError(), c.error);
    EXPECT_TRUE(s.waitTraderSessions(1));
    EXPECT_TRUE(testutil::waitFor([&] { return !s.queryTraderAlive(); }));
    EXPECT_FALSE(s.peer->queryTrader().queryInFlight);
    EXPECT_TRUE(testutil::waitFor([&] {
        for (const auto& st : s.statusesCopy()) {
            if (st.instrument_refresh_status == c.status) return true;
        }
        return false;
    }));
    EXPECT_GT(s.statusCount(), statusesBefore);
    // Order entry stays open: the bootstrap is untouched.
    EXPECT_EQ(s.peer->bootstrap().status, "COMPLETE");
    EXPECT_FALSE(s.peer->instrumentRefreshDeadline().has_value());

    // A late report changes nothing, emits nothing and releases nothing. The statuses are
    // counted once those already on their way are delivered, and again once whatever the late
    // reports pushed would have been.
    ASSERT_TRUE(s.drainEvents());
    const std::size_t statusesAfter = s.statusCount();
    const auto gen = s.peer->queryTrader().generation;
    s.peer->finishInstrumentRefresh(false, "LATE");
    s.peer->finishInstrumentRefresh(true, "");
    if (auto disconnected = s.keptConnection()) disconnected(false, false, false);
    EXPECT_EQ(s.refreshStatus(), c.status);
    EXPECT_EQ(s.peer->refreshError(), c.error);
    EXPECT_EQ(s.peer->queryTrader().generation, gen);
    ASSERT_TRUE(s.drainEvents());
    EXPECT_EQ(s.statusCount(), statusesAfter);
    s.sim->dropHeld();
}

pt::ErrorUpdate errorOf(const char* label, std::int64_t requestId) {
    pt::ErrorUpdate e;
    e.context = label;
    e.request_id = requestId;
    e.error_id = 16;
    e.error_msg = "refused";
    return e;
}

const Ending kEndings[] = {
    {"NotStarted", false,
     [](QueryTraderSim& s, int) {
         s.peer->setRefreshLimits(std::chrono::milliseconds(1), std::chrono::seconds(30));
         s.peer->setRefreshDeadline(std::chrono::steady_clock::now());
         s.peer->wakeControlThread();
     },
     "FAILED", "REFRESH_NOT_STARTED"},
    {"TimedOut", true,
     [](QueryTraderSim& s, int) {
         s.peer->setRefreshDeadline(std::chrono::steady_clock::now());
         s.peer->wakeControlThread();
     },
     "FAILED", "REFRESH_TIMEOUT"},
    {"DisconnectedWhilePending", false,
     [](QueryTraderSim& s, int) { s.keptConnection()(false, false, false); }, "FAILED",
     "QUERY_TRADER_DISCONNECTED"},
    {"DisconnectedWhileRunning", true,
     [](QueryTraderSim& s, int) { s.keptConnection()(false, false, false); }, "FAILED",
     "QUERY_TRADER_DISCONNECTED"},
    {"QueryTraderAnswersAnError", true,
     [](QueryTraderSim& s, int id) { s.keptError()(errorOf("QryInstrument", id)); }, "FAILED",
     "QRY_INSTRUMENT_FAILED"},
    {"MainTraderAnswersAnError", false,
     [](QueryTraderSim& s, int) { s.peer->handleError(errorOf("QryInstrument", 77)); },
     "FAILED", "INSTRUMENT_REFRESH_FAILED"},
    {"SendRefusedOnTheQueryTrader", false,
     [](QueryTraderSim& s, int) {
         s.sim->failNextCall("ReqQryInstrument", -3);
         EXPECT_EQ(s.service->queryInstrument(""), -3);
     },
     "FAILED", "INSTRUMENT_REFRESH_FAILED"},
    {"NoUsableQueryTrader", false,
     [](QueryTraderSim& s, int) {
         s.peer->releaseQueryTrader();
         EXPECT_EQ(s.service->queryInstrument(""), GatewayService::kQueryTraderNotReady);
     },
     "FAILED", "QUERY_TRADER_UNAVAILABLE"},
    {"LastRow", true, [](QueryTraderSim& s, int) { s.sim->releaseHeld(); }, "COMPLETE", ""},
};

INSTANTIATE_TEST_SUITE_P(All, RefreshEndings, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             return std::string(info.param.name);
                         });

TEST(InstrumentRefreshE2E, NotArmedWhenTheCatalogWasNotDelivered) {
    QueryTraderSim s;
    ASSERT_TRUE(s.started);
    ASSERT_TRUE(s.loginToCommit());
    ASSERT_EQ(s.service->logout(), 0);
    s.setPublishAnswer(gt::CatalogPublishStatus::NoClient);
    testutil::LogCapture log;
    ASSERT_TRUE(s.loginToCommit());
    // The gate fell back to the main trader and let the query trader go.
    EXPECT_EQ(log.countMessage(LogLevel::WARN,
                               "Instrument catalog was not delivered, falling back to main TD "
                               "query.instrument: status=NoClient"),
              1u);
    EXPECT_EQ(s.refreshStatus(), "NOT_REQUIRED");
    EXPECT_TRUE(s.waitTraderSessions(1));
    EXPECT_FALSE(s.peer->queryTrader().present);
    const auto last = s.latestSnapshot("complete");
    EXPECT_EQ(last.reason, "complete");
    EXPECT_FALSE(last.query_trader_prepared);
    EXPECT_TRUE(last.instrument_loaded_in_bootstrap);
    // Without a refresh nothing changes it.
    s.peer->finishInstrumentRefresh(false, "QUERY_TRADER_DISCONNECTED");
    EXPECT_EQ(s.refreshStatus(), "NOT_REQUIRED");
}

}  // namespace
