/*
 * Checks how the gateway service turns its internal state into the connection status a client
 * sees, and into the related answers on order submission, external queries and the instrument
 * refresh deadline. Most tests put state into the service through the test peer and read the
 * answer back at once, with no service thread needed. The tests about delivery attach a collector,
 * start the service and wait for events, because handlers run only once it is started. Starting
 * the service pushes one status of its own, so those that count statuses wait for that one first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "log_capture.h"

namespace gt = gateway::types;
using testutil::waitFor;

namespace {

// Collects the connection statuses and errors a started service delivers.
struct Collector {
    // The handlers keep `this`. The tests declare the collector after the service, so it is
    // destroyed first, and the service has to be stopped before that happens.
    explicit Collector(GatewayService& service) {
        service.setConnectionStatusHandler([this](const gt::ConnectionStatus& s) {
            std::lock_guard<std::mutex> lock(m);
            statuses.push_back(s);
        });
        service.setErrorHandler([this](const gt::ErrorEvent& e) {
            std::lock_guard<std::mutex> lock(m);
            errors.push_back(e);
        });
    }
    // Takes the lock on each call because waitFor polls it while events may still be arriving.
    std::size_t statusCount() {
        std::lock_guard<std::mutex> lock(m);
        return statuses.size();
    }
    std::size_t errorCount() {
        std::lock_guard<std::mutex> lock(m);
        return errors.size();
    }
    // Guards both vectors: the handlers fill them during delivery while the test reads them.
    std::mutex m;
    std::vector<gt::ConnectionStatus> statuses;
    std::vector<gt::ErrorEvent> errors;
};

// Reads the status straight from the service's present state, so it works whether or not the
// service is started and does not depend on an event having been delivered.
gt::ConnectionStatus statusOf(const GatewayService& service) {
    gt::ConnectionStatus s;
    service.fillConnectionStatus(s);
    return s;
}

}  // namespace

TEST(GatewayConnectionStatus, WithNoSiteEverythingIsDownAndTheDefaultsShow) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    // Each login attempt raises the generation by one, so two calls give 2 below. Beginning a
    // generation does not change the lifecycle, which stays LOGIN_REQUIRED.
    peer.beginLoginGeneration();
    peer.beginLoginGeneration();
    const auto s = statusOf(service);
    EXPECT_EQ(s.session_generation, 2u);
    EXPECT_EQ(s.session_lifecycle, "LOGIN_REQUIRED");
    EXPECT_EQ(s.persistence_readiness, "READY");
    EXPECT_EQ(s.persistence_error, "");
    EXPECT_EQ(s.startup_reconciliation, "IDLE");
    EXPECT_EQ(s.bootstrap_status, "IDLE");
    EXPECT_EQ(s.bootstrap_phase, "idle");
    EXPECT_EQ(s.instrument_refresh_status, "NOT_REQUIRED");
    EXPECT_EQ(s.trading_day, "");
    EXPECT_EQ(s.account_id, "");
    // One check covers all the flags: any single one being true fails it, though the message will
    // not tell the values apart.
    EXPECT_FALSE(s.site_connected || s.trader_connected || s.trader_logged_in ||
                 s.trader_settlement_confirmed || s.trader_ready || s.md_connected ||
                 s.md_logged_in);
}

TEST(GatewayConnectionStatus, LifecycleFollowsTheEndingFlagFirstThenTheSiteState) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    using State = GatewayService::SiteSessionState;
    // One row gives the two inputs, site state and ending flag, and the two outputs expected from
    // them.
    struct Case {
        State state;
        bool ending;
        const char* lifecycle;
        bool siteConnected;
    };
    // The lifecycle and the connected flag are separate answers. With LoginSent and no ending flag
    // the site already counts as connected, yet the lifecycle is still LOGIN_REQUIRED; with the
    // flag set, the same state reads ENDING.
    const std::vector<Case> cases = {
        {State::Idle, false, "LOGIN_REQUIRED", false},
        {State::LoginRequested, false, "LOGIN_REQUIRED", true},
        {State::LoginSent, false, "LOGIN_REQUIRED", true},
        {State::Active, false, "ACTIVE", true},
        {State::Releasing, false, "ENDING", true},
        {State::Active, true, "ENDING", true},  // a release under way, before state 4
        {State::LoginSent, true, "ENDING", true},
    };
    // Every row sets both the state and the ending flag, so nothing is left over from the previous
    // row although the service is shared.
    for (const auto& c : cases) {
        peer.setSite("s1", "Site One", c.state);
        peer.setSessionEnding(c.ending);
        const auto s = statusOf(service);
        EXPECT_EQ(s.session_lifecycle, c.lifecycle) << static_cast<int>(c.state) << c.ending;
        EXPECT_EQ(s.site_connected, c.siteConnected) << static_cast<int>(c.state);
        EXPECT_EQ(s.site_id, "s1");
        EXPECT_EQ(s.site_name, "Site One");
    }
    // A state other than Idle without a site id is not a connected site.
    peer.setSessionEnding(false);
    // Active passes the state test, so only the empty site id can make the result false.
    peer.setSite("", "", State::Active);
    EXPECT_FALSE(statusOf(service).site_connected);
}

TEST(GatewayConnectionStatus, AccountShowsTheLoginUserUntilTheTraderAccountIsKnown) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    peer.setProvider("ctp", "ctp:u1001");
    // The first argument is the trader account, the second the login user. With the first empty,
    // account_id falls back to "u1001"; once it is "8800123", that value wins over the same login
    // user.
    peer.setAccount("", "u1001");
    auto s = statusOf(service);
    EXPECT_EQ(s.account_id, "u1001");
    EXPECT_EQ(s.provider_id, "ctp");
    EXPECT_EQ(s.provider_session_id, "ctp:u1001");
    peer.setAccount("8800123", "u1001");
    s = statusOf(service);
    EXPECT_EQ(s.account_id, "8800123");

    // Events are stamped through this separate call, which must agree with the status snapshot on
    // which account to show.
    std::string provider, session, account;
    service.populateEventSessionIdentity(provider, session, account);
    EXPECT_EQ(provider, "ctp");
    EXPECT_EQ(session, "ctp:u1001");
    EXPECT_EQ(account, "8800123");
}

// The flag is derived from two inputs: status COMPLETE and no query trader prepared. COMPLETE with
// one prepared gives false, because the instruments are then left to the later refresh. The
// refresh status is passed through unchanged in every row.
TEST(GatewayConnectionStatus,
     InstrumentLoadedInBootstrapOnlyForACompleteBootstrapWithoutQueryTrader) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    struct Case {
        const char* status;
        bool prepared;
        bool loadedInBootstrap;
    };
    const std::vector<Case> cases = {
        {"COMPLETE", true, false}, {"COMPLETE", false, true}, {"FAILED", false, false},
        {"RUNNING", false, false}, {"IDLE", false, false},
    };
    for (const auto& c : cases) {
        peer.setBootstrap(c.status, c.prepared, "PENDING");
        const auto s = statusOf(service);
        EXPECT_EQ(s.bootstrap_status, c.status);
        EXPECT_EQ(s.query_trader_prepared, c.prepared);
        EXPECT_EQ(s.instrument_loaded_in_bootstrap, c.loadedInBootstrap) << c.status << c.prepared;
        EXPECT_EQ(s.instrument_refresh_status, "PENDING");
    }
}

TEST(GatewayConnectionStatus, EmittingPushesOneStatusAndLogsTheTraderAndMdState) {
    testutil::LogCapture log;
    GatewayService service(GatewayConfig{});
    Collector collector(service);
    ASSERT_TRUE(service.start());
    // This is the status that start() pushes. Waiting for it first means the second one can only
    // come from the explicit call below.
    ASSERT_TRUE(waitFor([&] { return collector.statusCount() == 1; }));
    service.emitConnectionStatusSnapshot();
    ASSERT_TRUE(waitFor([&] { return collector.statusCount() == 2; }));
    service.stop();
    // Two lines, one for the status pushed at start and one for the explicit call. Both say NO
    // because no adapter was ever installed.
    EXPECT_EQ(log.count(LogLevel::INFO, "Connection status snapshot pushed: Trader=NO, MD=NO"), 2u);
}

TEST(GatewayConnectionStatus, PersistenceFailureIsSticky) {
    GatewayService service(GatewayConfig{});
    // An empty reason is replaced by a default code, so a FAILED readiness does not appear without
    // an explanation. A later call with a real reason replaces the text, while the readiness stays
    // FAILED.
    service.markPersistenceFailure("");
    auto s = statusOf(service);
    EXPECT_EQ(s.persistence_readiness, "FAILED");
    EXPECT_EQ(s.persistence_error, "PERSISTENCE_INITIALIZATION_FAILED");
    service.markPersistenceFailure("submission journal unavailable");
    s = statusOf(service);
    EXPECT_EQ(s.persistence_readiness, "FAILED");
    EXPECT_EQ(s.persistence_error, "submission journal unavailable");
}

TEST(GatewayConnectionStatus, GatewayErrorsReachTheClientWithIdentityAndOutliveTheirSession) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    Collector collector(service);
    peer.beginLoginGeneration();
    peer.setProvider("ctp", "ctp:u7");
    peer.setAccount("", "u7");
    // The service is not started yet, so the error waits in the queue. That lets the generation
    // move on before delivery, which would make a session-scoped event stale.
    service.pushGatewayError(-1002, "Timed out waiting for Trader connection", "Login");
    // The session is gone before the error is delivered; errors are not session-scoped.
    peer.advanceGenerationForRelease();
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitFor([&] { return collector.errorCount() == 1; }));
    service.stop();
    // The lock is kept for the read even after stop(), in line with the rule that the vectors are
    // touched only under it.
    std::lock_guard<std::mutex> lock(collector.m);
    const auto& e = collector.errors[0];
    EXPECT_EQ(e.error_id, -1002);
    EXPECT_EQ(e.message, "Timed out waiting for Trader connection");
    EXPECT_EQ(e.context, "Login");
    // Zero because this error comes from the gateway itself and answers no request.
    EXPECT_EQ(e.req_id, 0u);
    EXPECT_EQ(e.provider_id, "ctp");
    EXPECT_EQ(e.provider_session_id, "ctp:u7");
    // No trader account was set, so the login user stands in, as it does in the status snapshot.
    EXPECT_EQ(e.account_id, "u7");
    EXPECT_FALSE(e.has_order_detail || e.has_exec_order_detail || e.has_order_action_detail);
}

TEST(GatewayConnectionStatus, StartupReconciliationFailureAppliesOnlyToTheCurrentFactTask) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    Collector collector(service);
    // The generation is kept because a failure report must name the login it belongs to as well as
    // the task.
    const auto g = peer.beginLoginGeneration();
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitFor([&] { return collector.statusCount() == 1; }));
    // Starts task 5 with its three query request ids. A failure report counts only if it matches
    // the generation, the task number and, when not zero, one of these ids.
    peer.startFactTask(5, 101, 102, 103);
    EXPECT_EQ(statusOf(service).startup_reconciliation, "PENDING");

    // Ignored: an unrelated request id, an old task, an old generation.
    service.failStartupReconciliation("QRY_TRADE_FAILED", g, 5, 999);
    // Each of the three reports is wrong in exactly one respect, so each check is tested alone:
    // 999 is not one of the ids, 4 is not the current task, and g + 1 is not the current
    // generation.
    service.failStartupReconciliation("QRY_TRADE_FAILED", g, 4, 0);
    service.failStartupReconciliation("QRY_TRADE_FAILED", g + 1, 5, 0);
    auto s = statusOf(service);
    EXPECT_EQ(s.startup_reconciliation, "PENDING");
    EXPECT_EQ(s.startup_reconciliation_revision, 0u);
    EXPECT_EQ(peer.factEpoch(), 5u);

    // One of the reconciliation's own queries fails.
    service.failStartupReconciliation("QRY_TRADE_FAILED", g, 5, 102);
    s = statusOf(service);
    EXPECT_EQ(s.startup_reconciliation, "FAILED");
    EXPECT_EQ(s.startup_reconciliation_error, "QRY_TRADE_FAILED");
    EXPECT_EQ(s.startup_reconciliation_revision, 1u);
    EXPECT_EQ(peer.factSequenceState(), 5);
    EXPECT_EQ(peer.factEpoch(), 6u);  // the running fact task is no longer current
    EXPECT_FALSE(service.startupFactTaskCurrent(g, 5));
    // The accepted failure also pushes a status by itself. The total of 2 shows that the three
    // ignored reports pushed none.
    ASSERT_TRUE(waitFor([&] { return collector.statusCount() == 2; }));
    {
        std::lock_guard<std::mutex> lock(collector.m);
        EXPECT_EQ(collector.statuses.back().startup_reconciliation, "FAILED");
    }

    // A second report for the same task is now stale.
    service.failStartupReconciliation("OTHER", g, 5, 0);
    EXPECT_EQ(statusOf(service).startup_reconciliation_error, "QRY_TRADE_FAILED");
    service.stop();
}

TEST(GatewayConnectionStatus, StartupReconciliationFailureWithRequestIdZero) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    const auto g = peer.beginLoginGeneration();
    // None of the ids is 0, so the report accepted below does not pass by matching a query. Zero
    // means the failure belongs to the task as a whole, and the id check is skipped.
    peer.startFactTask(9, 1, 2, 3);
    EXPECT_TRUE(service.startupFactTaskCurrent(g, 9));
    // The generation and the epoch still match here; the ending flag alone makes the task not
    // current.
    peer.setSessionEnding(true);
    EXPECT_FALSE(service.startupFactTaskCurrent(g, 9));
    service.failStartupReconciliation("FACT_INVARIANT_FAILED", g, 9, 0);
    EXPECT_EQ(statusOf(service).startup_reconciliation, "PENDING");  // ending: not current
    peer.setSessionEnding(false);
    // The same report is accepted once the flag is cleared, so the refused one did not use up the
    // task.
    service.failStartupReconciliation("FACT_INVARIANT_FAILED", g, 9, 0);
    const auto s = statusOf(service);
    EXPECT_EQ(s.startup_reconciliation, "FAILED");
    EXPECT_EQ(s.startup_reconciliation_error, "FACT_INVARIANT_FAILED");
}

// The gate gives one reason code at a time, and the steps below show their order. The code pointer
// is optional: with null the answer is still given.
TEST(GatewayConnectionStatus, SubmissionGateIsClosedWithoutAnActiveSession) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    std::string code;
    EXPECT_FALSE(service.isSubmissionGateOpen(&code));
    EXPECT_EQ(code, "TRADER_NOT_READY");
    EXPECT_FALSE(service.isSubmissionGateOpen(nullptr));

    peer.beginLoginGeneration();
    // An active site is not enough to open the gate, since no trader adapter is installed.
    peer.setSite("s1", "Site", GatewayService::SiteSessionState::Active);
    EXPECT_FALSE(service.isSubmissionGateOpen(&code));
    EXPECT_EQ(code, "TRADER_NOT_READY");  // no trader session

    // There is still no trader, yet the code changes, so the ending check comes before the trader
    // check.
    peer.setSessionEnding(true);
    EXPECT_FALSE(service.isSubmissionGateOpen(&code));
    EXPECT_EQ(code, "SESSION_ENDING");
    EXPECT_FALSE(statusOf(service).trader_ready);
}

TEST(GatewayConnectionStatus, BootstrapBlocksExternalQueriesOnlyWhileItRuns) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    // A service that has never run a bootstrap blocks nothing. After that the answer follows the
    // running flag both ways.
    EXPECT_FALSE(service.bootstrapBlocksExternalQuery());
    peer.setBootstrapRunning(true);
    EXPECT_TRUE(service.bootstrapBlocksExternalQuery());
    peer.setBootstrapRunning(false);
    EXPECT_FALSE(service.bootstrapBlocksExternalQuery());
}

TEST(GatewayConnectionStatus, InstrumentRefreshDeadlineOnlyWhilePendingOrInFlight) {
    GatewayService service(GatewayConfig{});
    GatewayServiceTestPeer peer(service);
    // Only compared, never waited for: 30 seconds ahead just makes it a plausible future time.
    const auto at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline is stored once and stays set through both loops. The refresh status alone
    // decides whether it is reported, so a finished or failed refresh hides it without clearing
    // it.
    peer.setRefreshDeadline(at);
    for (const char* status : {"NOT_REQUIRED", "COMPLETE", "FAILED"}) {
        peer.setBootstrap("COMPLETE", true, status);
        EXPECT_FALSE(service.instrumentRefreshDeadline().has_value()) << status;
    }
    for (const char* status : {"PENDING", "IN_FLIGHT"}) {
        peer.setBootstrap("COMPLETE", true, status);
        // Fatal on purpose: the next line dereferences the optional, which is undefined when it is
        // empty.
        ASSERT_TRUE(service.instrumentRefreshDeadline().has_value()) << status;
        EXPECT_EQ(*service.instrumentRefreshDeadline(), at);
    }
}
