// The session bootstrap of a login on the simulated front: its steps, phases and revisions in
// order, each step's refused send and error answer, the settlement confirmation (confirmed day,
// the client's confirmation, its refusal and a declined statement), the commit's checks in
// order, and a same-day reconnect that runs the bootstrap again.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bootstrap_sim.h"
#include "log_capture.h"
#include "metadata/InstrumentMetadataCache.h"
#include "ports/trading/market_data_api.h"
#include "ports/trading/trading_api.h"
#include "wait_for.h"

namespace {

namespace gt = gateway::types;
using gwtest::BootstrapSim;
using gwtest::bootstrapSimFixture;
using Phase = GatewayService::BootstrapPhase;
using K = GatewayService::FactQueryKind;
using testutil::waitFor;

const std::vector<std::string> kStepsToAwaitingUser = {
    "query.orders",         "fact.ready",
    "query.exchange",       "query.product",
    "query.investor",       "query.broker_trading_params",
    "query.account",        "query.positions_detail",
    "query.position_combine", "query.exec_orders",
    "query_trader.prepare", "query.instrument",
    "settlement.query_confirm", "settlement.query_info",
    "settlement.awaiting_user"};

std::string phaseOf(const std::string& step) {
    if (step == "query.orders" || step == "fact.ready") return "fact_reconciliation";
    if (step == "query.positions_detail" || step == "query.position_combine" ||
        step == "query.exec_orders") {
        return "trading_supplement";
    }
    if (step == "query_trader.prepare" || step == "query.instrument") return "instrument_gate";
    if (step == "settlement.awaiting_user") return "settlement_awaiting_user";
    if (step.rfind("settlement.", 0) == 0 || step == "bootstrap.complete") return "settlement";
    return "metadata";
}

std::string statementOf(BootstrapSim& site) {
    std::string text;
    for (const auto& chunk : site.chunksCopy()) text += chunk.content;
    return text;
}

TEST(SessionBootstrap, StepsPhasesAndRevisionsRunInOrderToTheUsersConfirmation) {
    BootstrapSim site;
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    ASSERT_TRUE(site.runToSettlement());
    ASSERT_TRUE(waitFor([&] { return site.peer->bootstrap().step == "settlement.awaiting_user"; }));
    ASSERT_TRUE(waitFor([&] { return site.snapshotsCopy().size() >= kStepsToAwaitingUser.size(); }));

    const auto snapshots = site.snapshotsByRevision();
    ASSERT_EQ(site.snapshotSteps(), kStepsToAwaitingUser);
    const std::uint64_t g = site.service->currentSessionGen();
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const auto& s = snapshots[i];
        SCOPED_TRACE(s.bootstrap_step);
        EXPECT_EQ(s.reason, "progress");
        EXPECT_EQ(s.bootstrap_status, "RUNNING");
        EXPECT_EQ(s.bootstrap_phase, phaseOf(s.bootstrap_step));
        EXPECT_EQ(s.session_generation, g);
        EXPECT_EQ(s.instrument_refresh_status, "NOT_REQUIRED");
        EXPECT_FALSE(s.query_trader_prepared);
        // The embedded status shows the snapshot's own view.
        EXPECT_EQ(s.connection_status.bootstrap_step, s.bootstrap_step);
        EXPECT_EQ(s.connection_status.bootstrap_revision, s.bootstrap_revision);
        if (i > 0) EXPECT_EQ(s.bootstrap_revision, snapshots[i - 1].bootstrap_revision + 1);
    }

    // While the client reads the statement: external queries wait, orders are refused.
    EXPECT_TRUE(site.service->bootstrapBlocksExternalQuery());
    std::string code;
    EXPECT_FALSE(site.service->isSubmissionGateOpen(&code));
    EXPECT_EQ(code, "TRADER_NOT_READY");  // the day is not confirmed yet

    // The statement came chunk by chunk, the last one flagged, joining to the whole text.
    const auto chunks = site.chunksCopy();
    ASSERT_GE(chunks.size(), 3u);
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_FALSE(chunks[i].is_last);
    EXPECT_TRUE(chunks.back().is_last);
    EXPECT_EQ(statementOf(site), std::string(1200, 'S') + "结算单 end");
    const auto confirms = site.confirmsCopy();
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_FALSE(confirms[0].is_confirmed);
    EXPECT_TRUE(confirms[0].is_query_response);
    EXPECT_TRUE(confirms[0].is_last);

    EXPECT_EQ(site.service->confirmSettlement(), 0);
    ASSERT_TRUE(site.waitForBootstrapStatus("COMPLETE"));
    ASSERT_TRUE(waitFor([&] { return site.sawSnapshot("complete", "bootstrap.complete"); }));
    const auto last = site.latestSnapshot("complete");
    EXPECT_EQ(last.reason, "complete");
    EXPECT_EQ(last.bootstrap_status, "COMPLETE");
    EXPECT_EQ(last.bootstrap_phase, "settlement");
    EXPECT_TRUE(last.instrument_loaded_in_bootstrap);
    EXPECT_EQ(last.instrument_refresh_status, "NOT_REQUIRED");
    EXPECT_TRUE(site.sawSnapshot("progress", "bootstrap.complete"));
    EXPECT_FALSE(site.service->bootstrapBlocksExternalQuery());
    EXPECT_TRUE(site.service->isSubmissionGateOpen(nullptr));
    // The broker's answer to the confirmation went out as a confirmation event too.
    ASSERT_TRUE(waitFor([&] { return site.confirmsCopy().size() == 2u; }));
    EXPECT_TRUE(site.confirmsCopy()[1].is_confirmed);
    EXPECT_FALSE(site.confirmsCopy()[1].is_query_response);
}

TEST(SessionBootstrap, AConfirmedDayCommitsWithoutTheStatement) {
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    ASSERT_TRUE(site.runToSettlement());
    ASSERT_TRUE(site.waitForBootstrapStatus("COMPLETE"));
    ASSERT_TRUE(waitFor([&] { return site.sawSnapshot("complete", "bootstrap.complete"); }));
    const auto steps = site.snapshotSteps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "settlement.query_info"), 0);
    EXPECT_TRUE(site.chunksCopy().empty());
    ASSERT_EQ(site.confirmsCopy().size(), 1u);
    EXPECT_TRUE(site.confirmsCopy()[0].is_confirmed);
    EXPECT_TRUE(site.service->isSubmissionGateOpen(nullptr));
    EXPECT_EQ(site.peer->bootstrap().error, "");
}

TEST(SessionBootstrap, TheUsersDeclineFailsItAndOnlyWhileItWaits) {
    BootstrapSim site;
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    EXPECT_FALSE(site.service->declineBootstrapSettlement());  // not waiting yet
    ASSERT_TRUE(site.runToSettlement());
    ASSERT_TRUE(waitFor([&] { return site.peer->bootstrap().step == "settlement.awaiting_user"; }));

    EXPECT_TRUE(site.service->declineBootstrapSettlement());
    EXPECT_FALSE(site.service->declineBootstrapSettlement());
    ASSERT_TRUE(waitFor([&] { return site.sawSnapshot("failed", "settlement.awaiting_user"); }));
    const auto failed = site.latestSnapshot("failed");
    EXPECT_EQ(failed.bootstrap_status, "FAILED");
    EXPECT_EQ(failed.bootstrap_phase, "failed");
    EXPECT_EQ(failed.bootstrap_error, "SETTLEMENT_CONFIRM_CANCELLED");
    EXPECT_FALSE(failed.instrument_loaded_in_bootstrap);
    EXPECT_FALSE(site.service->bootstrapBlocksExternalQuery());
    // A confirmation now reaches the broker but no longer the bootstrap.
    EXPECT_EQ(site.service->confirmSettlement(), 0);
    ASSERT_TRUE(waitFor([&] { return site.service->tradingApi()->isReady(); }));
    std::string code;
    EXPECT_FALSE(site.service->isSubmissionGateOpen(&code));
    EXPECT_EQ(code, "RECOVERY_REQUIRED");
    EXPECT_EQ(site.peer->bootstrap().status, "FAILED");
}

TEST(SessionBootstrap, ARefusedConfirmationFailsIt) {
    BootstrapSim site;
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    ASSERT_TRUE(site.runToSettlement());
    ASSERT_TRUE(waitFor([&] { return site.peer->bootstrap().step == "settlement.awaiting_user"; }));
    site.sim->failNextCall("ReqSettlementInfoConfirm", -3);
    EXPECT_EQ(site.service->confirmSettlement(), -3);
    const auto b = site.peer->bootstrap();
    EXPECT_EQ(b.status, "FAILED");
    EXPECT_EQ(b.error, "SETTLEMENT_CONFIRM_FAILED");
    EXPECT_EQ(b.step, "settlement.awaiting_user");
}

// Each step whose query the broker refuses, and each one it answers with an error, fails the
// bootstrap with the step's code. `request` is the front's name for the refused call, `label`
// the broker error's context the error handler reports.
struct StepRow {
    const char* step;
    const char* request;
    const char* label;
    const char* code;
};

const StepRow kStepRows[] = {
    {"query.exchange", "ReqQryExchange", "QryExchange", "QRY_EXCHANGE_FAILED"},
    {"query.product", "ReqQryProduct", "QryProduct", "QRY_PRODUCT_FAILED"},
    {"query.investor", "ReqQryInvestor", "QueryInvestor", "QRY_INVESTOR_FAILED"},
    {"query.broker_trading_params", "ReqQryBrokerTradingParams", "QryBrokerTradingParams",
     "QRY_BROKER_TRADING_PARAMS_FAILED"},
    {"query.account", "ReqQryTradingAccount", "QryTradingAccount", "QRY_ACCOUNT_FAILED"},
    {"query.positions_detail", "ReqQryInvestorPositionDetail", "QryInvestorPositionDetail",
     "QRY_POSITION_DETAIL_FAILED"},
    {"query.exec_orders", "ReqQryExecOrder", "QryExecOrder", "QRY_EXEC_ORDER_FAILED"},
    {"query.instrument", "ReqQryInstrument", "QryInstrument", "QRY_INSTRUMENT_FAILED"},
    {"settlement.query_confirm", "ReqQrySettlementInfoConfirm", "QrySettlementInfoConfirm",
     "QRY_SETTLEMENT_CONFIRM_FAILED"},
    {"settlement.query_info", "ReqQrySettlementInfo", "QrySettlementInfo",
     "QRY_SETTLEMENT_INFO_FAILED"},
};

// Drives a fresh login's bootstrap up to the step's query.
::testing::AssertionResult runUntilStep(BootstrapSim& site, const std::string& step) {
    auto r = site.completeFacts();
    if (!r) return r;
    for (const char* s : {"query.exchange", "query.product", "query.investor",
                          "query.broker_trading_params", "query.account",
                          "query.positions_detail", "query.exec_orders", "query.instrument"}) {
        if (step == s) return ::testing::AssertionSuccess();
        r = site.reportStepLast(s);
        if (!r) {
            // The front's own answer can finish an earlier step first; reaching the wanted
            // step (and failing there) is what the caller waits for.
            const auto b = site.peer->bootstrap();
            if (!b.running && b.step == step) return ::testing::AssertionSuccess();
            return r;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(SessionBootstrap, ARefusedSendFailsTheStepWithItsCode) {
    for (const auto& row : kStepRows) {
        SCOPED_TRACE(row.step);
        BootstrapSim site;
        ASSERT_TRUE(site.started);
        site.sim->failNextCall(row.request, -3);
        ASSERT_TRUE(site.loginActive());
        ASSERT_TRUE(runUntilStep(site, row.step));
        ASSERT_TRUE(site.waitForBootstrapStatus("FAILED"));
        const auto b = site.peer->bootstrap();
        EXPECT_EQ(b.error, row.code);
        EXPECT_EQ(b.step, row.step);
        EXPECT_EQ(b.phase, "failed");
        EXPECT_FALSE(b.running);
        ASSERT_TRUE(waitFor([&] { return site.sawSnapshot("failed", row.step); }));
        // Exactly one failed snapshot.
        int failed = 0;
        for (const auto& s : site.snapshotsCopy()) failed += s.reason == "failed";
        EXPECT_EQ(failed, 1);
    }
}

TEST(SessionBootstrap, AnErrorAnswerOfEachStepFailsWithItsCode) {
    for (const auto& row : kStepRows) {
        SCOPED_TRACE(row.step);
        BootstrapSim site;
        ASSERT_TRUE(site.started);
        // The answer is held, so the step still waits when the error is reported.
        site.sim->holdNextAnswers(row.request);
        ASSERT_TRUE(site.loginActive());
        ASSERT_TRUE(runUntilStep(site, row.step));
        std::uint64_t id = 0;
        ASSERT_TRUE(waitFor([&] {
            const auto b = site.peer->bootstrap();
            id = b.preparedRequestId;
            return b.step == row.step && id != 0;
        }));
        // Another request's error, another label, request id 0: nothing.
        site.peer->failBootstrapQueryOnError(row.label, id + 100);
        site.peer->failBootstrapQueryOnError("QryOrder", id);
        site.peer->failBootstrapQueryOnError(row.label, 0);
        EXPECT_TRUE(site.peer->bootstrap().running);
        site.peer->failBootstrapQueryOnError(row.label, id);
        const auto b = site.peer->bootstrap();
        EXPECT_EQ(b.status, "FAILED");
        EXPECT_EQ(b.error, row.code);
        site.sim->dropHeld();
    }
}

TEST(SessionBootstrap, UnmatchedReportsChangeNothing) {
    BootstrapSim site;
    ASSERT_TRUE(site.started);
    // Held, so the exchange handler's own last row does not close the step first.
    site.sim->holdNextAnswers("ReqQryExchange");
    ASSERT_TRUE(site.loginActive());
    ASSERT_TRUE(site.completeFacts());
    std::uint64_t id = 0;
    ASSERT_TRUE(waitFor([&] {
        const auto b = site.peer->bootstrap();
        id = b.preparedRequestId;
        return b.step == "query.exchange" && id != 0;
    }));
    const auto before = site.peer->bootstrap();
    site.peer->onBootstrapQueryLast("query.exchange", 0);
    site.peer->onBootstrapQueryLast("query.exchange", id + 1);
    site.peer->onBootstrapQueryLast("query.product", id);
    site.peer->continueBootstrapAfterPositionCombine(0);
    // A begin while it runs starts nothing.
    site.peer->beginSessionBootstrap();
    const auto after = site.peer->bootstrap();
    EXPECT_EQ(after.step, "query.exchange");
    EXPECT_EQ(after.epoch, before.epoch);
    EXPECT_EQ(after.preparedRequestId, id);
    // A failure of an older epoch is dropped.
    site.peer->failBootstrap("SESSION_ENDING", after.generation, after.epoch - 1);
    EXPECT_TRUE(site.peer->bootstrap().running);
}

// The commit's checks fail in a fixed order; each case breaks the checks from its own onwards.
TEST(SessionBootstrap, TheCommitChecksFactsPersistenceTraderThenConditionalRecovery) {
    struct Case {
        const char* name;
        bool factsBroken;
        bool persistenceBroken;
        bool dayUnconfirmed;
        bool recoveryBroken;
        const char* code;
    };
    const Case cases[] = {
        {"facts first", true, true, true, true, "FACT_NOT_READY"},
        {"persistence", false, true, true, true, "PERSISTENCE_NOT_READY"},
        {"trader", false, false, true, true, "TRADER_NOT_READY"},
        {"conditional recovery", false, false, false, true, "CONDITIONAL_RECOVERY_FAILED"},
        {"all pass", false, false, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootstrapSim site(bootstrapSimFixture(c.dayUnconfirmed ? "" : "current"));
        ASSERT_TRUE(site.started);
        ASSERT_TRUE(site.loginActive());
        ASSERT_TRUE(site.runToInstrumentStep());
        const std::uint64_t g = site.service->currentSessionGen();
        if (c.factsBroken) site.peer->setRecoveryRequired(true);
        if (c.persistenceBroken) site.peer->setPersistenceReadiness("FAILED");
        // Pending with the fact step's snapshot of another generation, or of this one.
        site.peer->setConditionalRecovery(true, true, c.recoveryBroken ? g + 7 : g, 42);
        if (c.dayUnconfirmed) {
            // Straight to the commit, the day still unconfirmed at the broker.
            ASSERT_TRUE(site.reportStepLast("query.instrument"));
            ASSERT_TRUE(waitFor(
                [&] { return site.peer->bootstrap().step == "settlement.awaiting_user"; }));
            const auto b = site.peer->bootstrap();
            site.peer->setBootstrapStep("bootstrap.complete", Phase::Settlement);
            site.peer->commitSessionBootstrap(b.generation, b.epoch);
        } else {
            ASSERT_TRUE(site.reportStepLast("query.instrument"));
        }
        ASSERT_TRUE(waitFor([&] { return !site.peer->bootstrap().running; }));
        const auto b = site.peer->bootstrap();
        if (*c.code == '\0') {
            EXPECT_EQ(b.status, "COMPLETE");
            EXPECT_FALSE(site.peer->conditionalRecoveryPending());  // counted as completed
        } else {
            EXPECT_EQ(b.status, "FAILED");
            EXPECT_EQ(b.error, c.code);
            EXPECT_EQ(b.step, "bootstrap.complete");
        }
    }
}

TEST(SessionBootstrap, ASameDayReconnectRunsTheBootstrapAgain) {
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    ASSERT_TRUE(site.runToSettlement());
    ASSERT_TRUE(site.waitForBootstrapStatus("COMPLETE"));
    const auto first = site.peer->bootstrap();
    ASSERT_TRUE(site.service->isSubmissionGateOpen(nullptr));

    site.sim->dropAllConnections();
    // The trader logs in again by itself; the recovery starts a new bootstrap of the same
    // session generation.
    ASSERT_TRUE(waitFor([&] {
        const auto b = site.peer->bootstrap();
        return b.running && b.epoch > first.epoch;
    }));
    EXPECT_EQ(site.peer->bootstrap().generation, first.generation);
    EXPECT_FALSE(site.service->isSubmissionGateOpen(nullptr));
    ASSERT_TRUE(site.runToSettlement());
    ASSERT_TRUE(site.waitForBootstrapStatus("COMPLETE"));
    ASSERT_TRUE(waitFor([&] { return site.service->isSubmissionGateOpen(nullptr); }));
    // The snapshot is delivered after the state changed: wait for it.
    const auto completes = [&] {
        int n = 0;
        for (const auto& s : site.snapshotsCopy()) n += s.reason == "complete";
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return completes() == 2; })) << completes();
    // Revisions go on across the two bootstraps: none is taken twice, and the second one
    // starts above the first one's completion.
    const auto all = site.snapshotsByRevision();
    std::vector<std::size_t> starts;
    std::vector<std::size_t> completions;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i > 0) EXPECT_GT(all[i].bootstrap_revision, all[i - 1].bootstrap_revision);
        if (all[i].reason == "progress" && all[i].bootstrap_step == "query.orders") {
            starts.push_back(i);
        }
        if (all[i].reason == "complete") completions.push_back(i);
    }
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_LT(completions[0], starts[1]);
}

TEST(SessionBootstrap, StatementChunksAnsweredBeforeTheCallReturnsAreKept) {
    BootstrapSim site;
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    // Only the statement: its last chunk sends nothing further, while a step that sends the
    // next query from the answer would wait for the pacing gate this very call holds.
    site.sim->answerBeforeReturn("ReqQrySettlementInfo");
    ASSERT_TRUE(site.runToSettlement());
    ASSERT_TRUE(waitFor([&] { return site.peer->bootstrap().step == "settlement.awaiting_user"; }));
    // The chunks travel as events and may still be on their way when the step has moved.
    const std::string statement = std::string(1200, 'S') + "结算单 end";
    EXPECT_TRUE(waitFor([&] { return statementOf(site) == statement; })) << statementOf(site);
    EXPECT_EQ(site.peer->settlementQueriesInFlight(), 0u);
}

// The gate after a commit: open; the bootstrap's own states close it with their codes; a
// session without market data is not held back by check 4.
TEST(SessionBootstrap, TheGateFollowsTheBootstrapOfTheCurrentSession) {
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    std::string code;
    EXPECT_FALSE(site.service->isSubmissionGateOpen(&code));
    EXPECT_EQ(code, "TRADER_NOT_READY");  // the day is confirmed by the bootstrap
    ASSERT_TRUE(site.runToSettlement());
    ASSERT_TRUE(site.waitForBootstrapStatus("COMPLETE"));
    EXPECT_TRUE(site.service->isSubmissionGateOpen(&code));

    // The market-data session drops: check 4.
    site.service->marketDataApi()->disconnect();
    EXPECT_FALSE(site.service->isSubmissionGateOpen(&code));
    EXPECT_EQ(code, "MD_NOT_READY");

    site.peer->clearBootstrapContext();
    EXPECT_FALSE(site.service->isSubmissionGateOpen(&code));
    EXPECT_EQ(code, "MD_NOT_READY");
}

// The last row of the facts' positions query can be reported twice at once (the live return
// and a replay racing it): only the first completion moves the bootstrap through its fact step.
TEST(SessionBootstrap, AFactCompletionReportedAgainChangesNothing) {
    BootstrapSim site;
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    ASSERT_TRUE(site.runToSettlement());
    // At rest, waiting for the user, with every snapshot built so far delivered.
    ASSERT_TRUE(waitFor([&] {
        const auto b = site.peer->bootstrap();
        return b.step == "settlement.awaiting_user" && site.snapshotsCopy().size() == b.revision;
    }));
    const auto before = site.peer->bootstrap();

    site.peer->finishFactReconstruction(site.service->currentSessionGen(), site.peer->factEpoch(),
                                        site.peer->factQueryId(K::Positions));
    const auto after = site.peer->bootstrap();
    EXPECT_EQ(after.revision, before.revision) << "no snapshot built";
    EXPECT_EQ(after.step, "settlement.awaiting_user");
    EXPECT_TRUE(site.peer->factsReady());
    const auto steps = site.snapshotSteps();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "fact.ready"), 1);
}

TEST(SessionBootstrap, TheGateClosesAfterAFailureAndAClear) {
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    ASSERT_TRUE(site.runToInstrumentStep());
    const auto b = site.peer->bootstrap();
    site.peer->failBootstrap("QRY_INSTRUMENT_FAILED", b.generation, b.epoch);
    ASSERT_TRUE(site.service->tradingApi()->confirmSettlement().success);
    ASSERT_TRUE(waitFor([&] { return site.service->tradingApi()->isReady(); }));
    std::string code;
    EXPECT_FALSE(site.service->isSubmissionGateOpen(&code));
    EXPECT_EQ(code, "RECOVERY_REQUIRED");
    site.peer->clearBootstrapContext();
    EXPECT_FALSE(site.service->isSubmissionGateOpen(&code));
    EXPECT_EQ(code, "BOOTSTRAP_IN_PROGRESS");
}

TEST(SessionBootstrap, ASessionWithoutMarketDataOpensTheGate) {
    BootstrapSim site(bootstrapSimFixture("current"));
    ASSERT_TRUE(site.started);
    std::string error;
    ASSERT_EQ(site.service->login("sim", "u1", "pw1", &error, false), 0) << error;
    ASSERT_TRUE(waitFor([&] { return site.state() == GatewayService::SiteSessionState::Active; }));
    EXPECT_FALSE(site.service->marketDataApi());
    ASSERT_TRUE(site.runToSettlement());
    ASSERT_TRUE(site.waitForBootstrapStatus("COMPLETE"));
    std::string code;
    EXPECT_TRUE(site.service->isSubmissionGateOpen(&code)) << code;
}

// The main trader's full instrument answer is written to the site's cache before the step
// moves on; a cache folder that is a file fails the step.
TEST(SessionBootstrap, TheInstrumentStepWritesTheSitesCacheOrFailsWhenItCannot) {
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "folder is a file" : "written");
        BootstrapSim site;
        ASSERT_TRUE(site.started);
        if (blocked) site.setCacheDir(site.dir.write("blocker", "not a folder"));
        ASSERT_TRUE(site.loginActive());
        ASSERT_TRUE(site.runToInstrumentStep());
        if (blocked) {
            ASSERT_TRUE(site.waitForBootstrapStatus("FAILED"));
            const auto b = site.peer->bootstrap();
            EXPECT_EQ(b.error, "INSTRUMENT_CACHE_SAVE_FAILED");
            EXPECT_EQ(b.step, "query.instrument");
            continue;
        }
        ASSERT_TRUE(waitFor(
            [&] { return site.peer->bootstrap().step == "settlement.awaiting_user"; }));
        instrument_metadata_cache::File file;
        ASSERT_TRUE(instrument_metadata_cache::load("sim", "9999", &file));
        ASSERT_EQ(file.instruments.size(), 2u);
        std::vector<std::string> ids{file.instruments[0].instrument_id,
                                     file.instruments[1].instrument_id};
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::string>{"rb2610", "rb2701"}));
        EXPECT_EQ(file.trading_day, "20261214");
    }
}

TEST(SessionBootstrap, ADurableModeSessionRefusesToStart) {
    testutil::LogCapture log;
    BootstrapSim site;
    ASSERT_TRUE(site.started);
    site.peer->setDurableSubmissionRecovery(true);
    const auto before = site.snapshotsCopy().size();
    site.peer->beginSessionBootstrap();
    EXPECT_EQ(site.peer->bootstrap().status, "IDLE");
    EXPECT_EQ(log.countMessage(LogLevel::ERROR,
                               "Session bootstrap refused: this build only supports "
                               "durable_submission_recovery_enabled=false"),
              1u);
    EXPECT_EQ(site.snapshotsCopy().size(), before);
}

}  // namespace
