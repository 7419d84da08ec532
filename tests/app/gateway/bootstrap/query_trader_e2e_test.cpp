// Preparing the query trader on the simulated front, after a first login whose bootstrap wrote
// the site's instrument cache: each way a preparation ends, with its user text, and what it
// leaves behind (a query trader logged in at the front, or none).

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

namespace imc = instrument_metadata_cache;
using gwtest::QueryTraderSim;

// Expected in the table and again in the reuse test: a cache that cannot be loaded gives this text
// whether or not a query trader is already logged in.
const char* const kUnavailable = "合约信息暂不可用，请稍后重试";

// One ending of a preparation. The `prepared` flag is expected of the return value and of the
// query trader's `present` and `ready` alike, so a failing row also demands that no half-made
// query trader stays behind.
struct Preparation {
    const char* name;
    // Arranges the front or the gateway before the preparation.
    std::function<void(QueryTraderSim&)> arrange;
    bool prepared;
    const char* message;  // the user text of a failure
    // Counts the main trader's session too: 1 means it is alone at the front, 2 means the query
    // trader stands beside it.
    std::size_t traderSessionsAfter;
};

// Named in test output by its case name.
void PrintTo(const Preparation& c, std::ostream* os) { *os << c.name; }

class Preparations : public ::testing::TestWithParam<Preparation> {};

TEST_P(Preparations, EndWithTheirTextAndKeepOnlyAPreparedQueryTrader) {
    const Preparation& c = GetParam();
    QueryTraderSim s;
    ASSERT_TRUE(s.started);
    // FrontNeverConnects and LoginAnswerLate end by running out of these limits, so 400 ms keeps
    // those rows quick.
    s.peer->setQueryTraderLimits(std::chrono::milliseconds(400), std::chrono::milliseconds(400),
                                 std::chrono::milliseconds(400));
    ASSERT_TRUE(s.loginToCommit());
    ASSERT_TRUE(s.waitTraderSessions(1));
    // This has to follow the main login: `failNextResponse`, `failNextCall` and `holdNextAnswers`
    // act on the next ReqUserLogin, and before `loginToCommit` that would be the main trader's
    // own.
    if (c.arrange) c.arrange(s);
    // The marker shows whether the text was written: a success must leave the caller's string as
    // it was, a failure must replace it.
    std::string message = "untouched";
    EXPECT_EQ(s.service->prepareQueryTraderForInstrumentCatalog(&message), c.prepared);
    EXPECT_EQ(message, c.prepared ? "untouched" : c.message);
    EXPECT_TRUE(s.waitTraderSessions(c.traderSessionsAfter)) << s.sim->traderConnectionCount();
    EXPECT_EQ(s.peer->queryTrader().present, c.prepared);
    EXPECT_EQ(s.peer->queryTrader().ready, c.prepared);
    // LoginAnswerLate leaves its login answer held at the front; it is discarded here, before the
    // simulation is torn down.
    s.sim->dropHeld();
}

// The failing rows cover the cache, the account data, the connection and the login. A login the
// broker refuses passes on the broker's own words after "Login failed: ", while a request call
// that fails with -2 gives a fixed text without the code.
const Preparation kPreparations[] = {
    {"Prepared", nullptr, true, "", 2},
    {"NoCacheFile",
     [](QueryTraderSim& s) { s.setCacheDir(s.dir.file("empty-cache")); }, false, kUnavailable, 1},
    {"MissingPassword", [](QueryTraderSim& s) { s.peer->setActivePassword(""); }, false,
     "交易账户信息不完整，请重新登录", 1},
    {"FrontNeverConnects",
     [](QueryTraderSim& s) { s.sim->refuseConnectionsFor(std::chrono::seconds(30)); }, false,
     "Query TD front connection timed out", 1},
    {"BrokerRefusesTheLogin",
     [](QueryTraderSim& s) { s.sim->failNextResponse("ReqUserLogin", 3, "不合法的登录"); }, false,
     "Login failed: 不合法的登录", 1},
    {"LoginRequestRefused", [](QueryTraderSim& s) { s.sim->failNextCall("ReqUserLogin", -2); },
     false, "Query TD login request failed", 1},
    {"LoginAnswerLate", [](QueryTraderSim& s) { s.sim->holdNextAnswers("ReqUserLogin"); }, false,
     "获取合约信息超时，请稍后重试", 1},
};

INSTANTIATE_TEST_SUITE_P(All, Preparations, ::testing::ValuesIn(kPreparations),
                         [](const ::testing::TestParamInfo<Preparation>& info) {
                             // The case name becomes part of the test's name, so googletest needs
                             // it unique within the table and made of letters, digits or
                             // underscores.
                             return std::string(info.param.name);
                         });

// The gateway is started but `loginToCommit` is not called. The refusal comes before a query
// trader is created, as the empty name list shows.
TEST(QueryTraderE2E, WithoutALoggedInTraderNothingIsPrepared) {
    QueryTraderSim s;
    ASSERT_TRUE(s.started);
    std::string message;
    EXPECT_FALSE(s.service->prepareQueryTraderForInstrumentCatalog(&message));
    EXPECT_EQ(message, "交易服务尚未登录，请先登录");
    EXPECT_TRUE(s.queryTraderNames().empty());
}

TEST(QueryTraderE2E, AMissingCacheIsLoggedWithTheLoadersReason) {
    QueryTraderSim s;
    ASSERT_TRUE(s.started);
    ASSERT_TRUE(s.loginToCommit());
    s.setCacheDir(s.dir.file("empty-cache"));
    // Capturing starts after the login and the cache switch, so the single warning belongs to this
    // preparation. The null message pointer below is accepted, and the reason still reaches the
    // log.
    testutil::LogCapture log;
    EXPECT_FALSE(s.service->prepareQueryTraderForInstrumentCatalog(nullptr));
    EXPECT_EQ(log.countMessage(LogLevel::WARN,
                               "Skipping query TD prepare because full instrument metadata cache "
                               "is unavailable: site=sim, broker=9999, reason=cache file not "
                               "found"),
              1u);
}

TEST(QueryTraderE2E, AReadyQueryTraderIsReusedUntilTheCacheIsGone) {
    QueryTraderSim s;
    ASSERT_TRUE(s.started);
    ASSERT_TRUE(s.loginToCommit());
    ASSERT_TRUE(s.service->prepareQueryTraderForInstrumentCatalog(nullptr));
    const auto first = s.peer->queryTrader();
    // The baseline already includes the logins of the main trader and of the query trader, so an
    // unchanged count means the second preparation logged nobody in.
    const int logins = s.sim->loginCount();
    testutil::LogCapture log;
    EXPECT_TRUE(s.service->prepareQueryTraderForInstrumentCatalog(nullptr));
    EXPECT_EQ(log.countMessage(LogLevel::INFO, "Query TD already prepared"), 1u);
    EXPECT_EQ(s.sim->loginCount(), logins);
    EXPECT_EQ(s.peer->queryTrader().generation, first.generation);
    EXPECT_EQ(s.queryTraderNames().size(), 1u);

    // The cache is checked first: without it even the ready query trader goes.
    s.setCacheDir(s.dir.file("empty-cache"));
    // This query trader is logged in, so its release must add exactly one logout at the front.
    const int logouts = s.sim->logoutCount();
    std::string message;
    EXPECT_FALSE(s.service->prepareQueryTraderForInstrumentCatalog(&message));
    EXPECT_EQ(message, kUnavailable);
    EXPECT_TRUE(s.waitTraderSessions(1));
    EXPECT_FALSE(s.peer->queryTrader().present);
    EXPECT_EQ(s.sim->logoutCount(), logouts + 1);
    // The release itself advances the generation, although no new query trader was made.
    EXPECT_GT(s.peer->queryTrader().generation, first.generation);
    // A disconnection report of the released query trader changes nothing.
    const auto gen = s.peer->queryTrader().generation;
    s.keptConnection()(false, false, false);
    EXPECT_EQ(s.peer->queryTrader().generation, gen);
}

TEST(QueryTraderE2E, TheCacheIsAppliedOnlyWhenNoInstrumentIsKnown) {
    QueryTraderSim s;
    ASSERT_TRUE(s.started);
    ASSERT_TRUE(s.loginToCommit());
    // The expected table size and creation time are read from the file that the login's bootstrap
    // wrote for this site and broker.
    imc::File file;
    ASSERT_TRUE(imc::load("sim", "9999", &file));

    // Instruments known: the cache's creation time is not taken over.
    s.peer->setInstrumentCacheCreatedAt(0);
    ASSERT_TRUE(s.service->prepareQueryTraderForInstrumentCatalog(nullptr));
    // The zero set above is a marker: applying the cache would have replaced it with the file's
    // `created_at`.
    EXPECT_EQ(s.peer->instrumentCacheCreatedAt(), 0);

    // None known: the cache fills the tables and gives its creation time.
    s.peer->clearInstrumentReferenceData();
    ASSERT_TRUE(s.peer->instrumentMetadata().empty());
    // The first preparation's query trader is already there; the emptied tables must be filled
    // even so.
    ASSERT_TRUE(s.service->prepareQueryTraderForInstrumentCatalog(nullptr));
    EXPECT_EQ(s.peer->instrumentMetadata().size(), file.instruments.size());
    EXPECT_EQ(s.peer->instrumentCacheCreatedAt(), file.created_at);
}

TEST(QueryTraderE2E, ReleasingAQueryTraderThatIsNotLoggedInSkipsTheLogout) {
    QueryTraderSim s;
    ASSERT_TRUE(s.started);
    s.peer->setQueryTraderLimits(std::chrono::milliseconds(400), std::chrono::milliseconds(400),
                                 std::chrono::milliseconds(400));
    ASSERT_TRUE(s.loginToCommit());
    // The held answer leaves the query trader connected but not logged in until the 400 ms limit
    // runs out.
    s.sim->holdNextAnswers("ReqUserLogin");
    testutil::LogCapture log;
    const int logouts = s.sim->logoutCount();
    EXPECT_FALSE(s.service->prepareQueryTraderForInstrumentCatalog(nullptr));
    EXPECT_EQ(log.countMessage(LogLevel::WARN, "Query TD prepare timed out; releasing query TD"),
              1u);
    EXPECT_EQ(log.count(LogLevel::WARN,
                        "[query-td-release] Query TD is not logged in before release"),
              1u);
    // A login that was not answered gets no logout, yet the session must still disappear from the
    // front, which the next check waits for.
    EXPECT_EQ(s.sim->logoutCount(), logouts);
    EXPECT_TRUE(s.waitTraderSessions(1));
    s.sim->dropHeld();
}

}  // namespace
