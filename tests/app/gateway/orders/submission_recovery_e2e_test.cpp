// The submission recovery barrier against the simulated broker front: orders, trades and
// positions queried in this order, replies of another task, generation, request id or state
// dropped, the failures and the explicit retry, and the operator's manual resolution.
// Until the return handlers exist, each answer's last row is reported as the dispatch thread
// will report it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gateway_sim_session.h"
#include "log_capture.h"
#include "orders/close_freeze_migration.h"
#include "orders/submission_registry.h"
#include "test_util.h"

namespace {

namespace cf = close_freeze;
namespace gt = gateway::types;
namespace fs = std::filesystem;
using gwtest::SimQuerySession;
using testutil::LogCapture;
using Kind = GatewayService::FactQueryKind;
using State = GatewayService::FactSequenceState;

// Day of the submissions that the manual resolution tests register. Tests that need a different
// day use its neighbours 20261213 and 20261215.
constexpr const char* kDay = "20261214";

int state(GatewayServiceTestPeer& peer) { return peer.factSequenceState(); }
// The peer hands out the sequence state as an int, so the expected enumerator is cast to int too,
// and a failed comparison prints two numbers.
int st(State s) { return static_cast<int>(s); }

// Site S, account u1, a login generation; the front is logged in and no query waits.
struct Recovery {
    // The generation has to be kept because each reply is matched against it. Site S and account
    // u1 set here are the same pair that the registry lookups, identity() and the journal path
    // further down use, so changing one means changing them all.
    Recovery() {
        s.skipPacingWaits();
        generation = s.peer.beginLoginGeneration();
        s.peer.setSite("S", "site", GatewayService::SiteSessionState::Active);
        s.peer.setAccount("u1", "u1");
    }
    GatewayServiceTestPeer& peer() { return s.peer; }
    GatewayService& service() { return s.service; }
    // Reads the id recorded at the moment of the call. In a running task, 0 means that the query
    // of this kind has not been recorded yet, which is how the tests see that a later query still
    // waits.
    std::uint64_t id(Kind kind) { return s.peer.factQueryId(kind); }
    // Answers with whatever id is recorded now, so the reply belongs to the current task. A test
    // that wants a stale or foreign reply saves the id beforehand and calls the peer directly.
    // Called before the query of this kind was sent, it would pass id 0, and such a reply is
    // dropped.
    void complete(Kind kind) { s.peer.completeFactQuery(kind, generation, id(kind)); }
    // Orders, trades and positions answered, the book rebuilt by the positions answer.
    void completeAll() {
        // The order of these calls matters: the orders answer sends the trades query and records
        // its id, which the next complete() reads, and the trades answer does the same for
        // positions.
        complete(Kind::Orders);
        complete(Kind::Trades);
        // Must come before the positions answer, because that answer runs the fact check. With the
        // book not ready the task ends as Failed with POSITION_NOT_INITIALIZED.
        s.peer.setPositionBookReady(true, false);
        complete(Kind::Positions);
    }

    SimQuerySession s;
    std::uint64_t generation = 0;
};

TEST(SubmissionRecovery, TheBarrierQueriesOrdersTradesAndPositionsInThisOrder) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    LogCapture log;
    // The revision moves once when the barrier goes up and once when it comes down, not for each
    // answer in between. Starting from 5, it would be 6 during the three queries and 7 after the
    // positions answer.
    const auto revision = r.peer().reconciliationRevision();
    r.service().beginSubmissionRecoveryQueries("", false);
    EXPECT_TRUE(log.contains("Submission recovery query barrier started: orders_ret=0"));
    EXPECT_TRUE(r.peer().reconciliationPending());
    EXPECT_EQ(r.peer().reconciliationRevision(), revision + 1);
    EXPECT_EQ(r.peer().reconciliationGeneration(), r.generation);
    // The empty reason passed to the start is replaced by this default. In durable mode the
    // default is DURABLE_SUBMISSION_RECOVERY instead.
    EXPECT_EQ(r.peer().reconciliationReason(), "STARTUP_FACT_RECONSTRUCTION");
    ASSERT_EQ(state(r.peer()), st(State::OrdersQuery));
    ASSERT_NE(r.id(Kind::Orders), 0u);
    EXPECT_EQ(r.id(Kind::Trades), 0u) << "the trades query waits for the orders answer";

    // A positions or trades answer ahead of its turn is dropped.
    r.peer().completeFactQuery(Kind::Positions, r.generation, r.id(Kind::Orders));
    // Like the positions reply before it, this one carries the live orders id and the right
    // generation, so only its kind can be the cause of the drop.
    r.peer().completeFactQuery(Kind::Trades, r.generation, r.id(Kind::Orders));
    EXPECT_EQ(state(r.peer()), st(State::OrdersQuery));

    r.complete(Kind::Orders);
    ASSERT_EQ(state(r.peer()), st(State::TradesQuery));
    ASSERT_NE(r.id(Kind::Trades), 0u);
    r.peer().completeFactQuery(Kind::Positions, r.generation, r.id(Kind::Trades));
    EXPECT_EQ(state(r.peer()), st(State::TradesQuery)) << "positions while trades are awaited";

    r.complete(Kind::Trades);
    ASSERT_EQ(state(r.peer()), st(State::PositionsQuery));
    ASSERT_NE(r.id(Kind::Positions), 0u);
    r.peer().setPositionBookReady(true, false);
    r.complete(Kind::Positions);
    EXPECT_EQ(state(r.peer()), st(State::Complete));
    EXPECT_FALSE(r.peer().reconciliationPending());
    EXPECT_TRUE(r.peer().factsReady());
    EXPECT_FALSE(r.peer().recoveryRequired());
    EXPECT_EQ(r.peer().reconciliationRevision(), revision + 2);
}

TEST(SubmissionRecovery, RepliesOfAnotherGenerationRequestIdOrStateAreDropped) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    r.service().beginSubmissionRecoveryQueries("", false);
    const auto orders = r.id(Kind::Orders);
    ASSERT_NE(orders, 0u);
    struct Reply {
        const char* what;
        int kind;
        std::uint64_t generation;
        std::uint64_t requestId;
    };
    // Each row is wrong in exactly one of kind, generation and request id, with the other two
    // taken from the awaited orders query, so a row that gets through points at the one comparison
    // that failed.
    const std::vector<Reply> dropped = {
        {"request id 0", Kind::Orders, r.generation, 0},
        {"another request id", Kind::Orders, r.generation, orders + 100},
        {"an older generation", Kind::Orders, r.generation - 1, orders},
        {"a newer generation", Kind::Orders, r.generation + 1, orders},
        {"trades out of turn", Kind::Trades, r.generation, orders},
        {"positions out of turn", Kind::Positions, r.generation, orders},
    };
    // All rows share one session: a reply wrongly taken would move the state to TradesQuery and
    // send the trades query, and both show up at the row that caused it.
    for (const auto& reply : dropped) {
        r.peer().completeFactQuery(reply.kind, reply.generation, reply.requestId);
        EXPECT_EQ(state(r.peer()), st(State::OrdersQuery)) << reply.what;
        EXPECT_EQ(r.id(Kind::Trades), 0u) << reply.what;
    }
    // The right reply still counts after six dropped ones, so dropping a reply neither uses up the
    // awaited query nor ends the task.
    r.complete(Kind::Orders);
    EXPECT_EQ(state(r.peer()), st(State::TradesQuery));
}

TEST(SubmissionRecovery, AStartWhileTheBarrierIsUpNeedsForceAndDiscardsTheOldTask) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    r.service().beginSubmissionRecoveryQueries("", false);
    // The epoch numbers the tasks: it stays the same when a start is ignored and grows by one when
    // a new task replaces the old one. Together with the saved orders id it tells the two apart.
    const auto task = r.peer().factEpoch();
    const auto oldOrders = r.id(Kind::Orders);
    const auto revision = r.peer().reconciliationRevision();

    r.service().beginSubmissionRecoveryQueries("AGAIN", false);
    EXPECT_EQ(r.peer().factEpoch(), task) << "without force nothing starts";
    EXPECT_EQ(r.id(Kind::Orders), oldOrders);

    r.service().beginSubmissionRecoveryQueries("RUNTIME_SUBMISSION_UNKNOWN", true);
    EXPECT_EQ(r.peer().factEpoch(), task + 1);
    EXPECT_EQ(r.peer().reconciliationReason(), "RUNTIME_SUBMISSION_UNKNOWN");
    // A forced restart replaces the task, its reason and its query id, but the barrier goes from
    // up to up, so the revision does not move. A caller holding the revision from before the
    // restart still has the current one.
    EXPECT_EQ(r.peer().reconciliationRevision(), revision) << "the barrier was already up";
    const auto newOrders = r.id(Kind::Orders);
    ASSERT_NE(newOrders, 0u);
    ASSERT_NE(newOrders, oldOrders);

    r.peer().completeFactQuery(Kind::Orders, r.generation, oldOrders);
    EXPECT_EQ(state(r.peer()), st(State::OrdersQuery)) << "the old task's answer";
    // Also before the new query has recorded its id, the old answer is not the new task's.
    r.peer().setFactQueryId(Kind::Orders, 0);
    // With the recorded id at 0 there is nothing to compare the old id with, so this covers the
    // gap between sending the new query and storing its id. The old answer must not be taken as
    // the first one to arrive.
    r.peer().completeFactQuery(Kind::Orders, r.generation, oldOrders);
    EXPECT_EQ(state(r.peer()), st(State::OrdersQuery)) << "an answer before the id is recorded";
    // The real id has to be put back first, since complete() sends the recorded one and would
    // otherwise pass 0.
    r.peer().setFactQueryId(Kind::Orders, newOrders);
    r.complete(Kind::Orders);
    EXPECT_EQ(state(r.peer()), st(State::TradesQuery));
}

TEST(SubmissionRecovery, WithFactsReadyAStartWithoutForceNeedsRecoveryRequired) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    // Facts that are ready leave an unforced start nothing to rebuild, whatever reason it gives.
    // Only the recovery flag set further down makes the same call start a task.
    r.peer().setFactsReady(true);
    const auto task = r.peer().factEpoch();
    r.service().beginSubmissionRecoveryQueries("RUNTIME_SUBMISSION_UNKNOWN", false);
    EXPECT_EQ(r.peer().factEpoch(), task);
    EXPECT_FALSE(r.peer().reconciliationPending());

    r.peer().setRecoveryRequired(true);
    r.service().beginSubmissionRecoveryQueries("RUNTIME_SUBMISSION_UNKNOWN", false);
    EXPECT_EQ(r.peer().factEpoch(), task + 1);
    EXPECT_TRUE(r.peer().reconciliationPending());
}

TEST(SubmissionRecovery, AQueryNotAcceptedFailsTheReconciliationWithItsCode) {
    struct Row {
        const char* request;
        int answeredBefore;  // queries answered before the refused one
        const char* error;
    };
    const std::vector<Row> rows = {
        {"ReqQryOrder", 0, "QRY_ORDER_FAILED"},
        {"ReqQryTrade", 1, "QRY_TRADE_FAILED"},
        {"ReqQryInvestorPosition", 2, "QRY_POSITION_FAILED"},
    };
    for (const auto& row : rows) {
        Recovery r;
        ASSERT_TRUE(r.s.loggedIn);
        LogCapture log;
        // The refusal is armed just before the step that sends the query: the start sends orders,
        // the orders answer sends trades, and the trades answer sends positions. For the row with
        // answeredBefore 2, the start and the orders answer run undisturbed, then the refusal is
        // armed and the trades answer meets it.
        if (row.answeredBefore == 0) r.s.sim->failNextCall(row.request, -2);
        r.service().beginSubmissionRecoveryQueries("", false);
        if (row.answeredBefore >= 1) {
            if (row.answeredBefore == 1) r.s.sim->failNextCall(row.request, -2);
            r.complete(Kind::Orders);
        }
        if (row.answeredBefore >= 2) {
            r.s.sim->failNextCall(row.request, -2);
            r.complete(Kind::Trades);
        }
        EXPECT_EQ(state(r.peer()), st(State::Failed)) << row.request;
        EXPECT_EQ(r.peer().reconciliationError(), row.error);
        EXPECT_TRUE(r.peer().recoveryRequired()) << row.request;
        // The task is over, so nothing is pending, yet recovery stays required and the facts stay
        // not ready. That combination keeps submissions closed until a later reconciliation
        // succeeds.
        EXPECT_FALSE(r.peer().reconciliationPending()) << row.request;
        EXPECT_FALSE(r.peer().factsReady()) << row.request;
        // Only the orders query is sent by the start itself, so only its return code appears in
        // the start's log line.
        if (row.answeredBefore == 0) {
            EXPECT_TRUE(log.contains("Submission recovery query barrier started: orders_ret=-2"));
            EXPECT_TRUE(log.contains("Submission recovery barrier remains closed because orders "
                                     "query was not accepted"));
        }
    }
}

TEST(SubmissionRecovery, AFailingFactCheckGivesItsText) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    r.service().beginSubmissionRecoveryQueries("", false);
    r.complete(Kind::Orders);
    r.complete(Kind::Trades);
    // All three queries are accepted and answered here, so the failure comes from the check of the
    // rebuilt facts and not from a query.
    r.peer().setPositionBookReady(false, false);
    r.complete(Kind::Positions);
    EXPECT_EQ(state(r.peer()), st(State::Failed));
    EXPECT_EQ(r.peer().reconciliationError(), "POSITION_NOT_INITIALIZED");
    EXPECT_TRUE(r.peer().recoveryRequired());
}

TEST(SubmissionRecovery, RetryReconciliationCodesThenASuccessfulRetry) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    // A refused orders query is the shortest way to a failed reconciliation, which is the state an
    // explicit retry can start from.
    r.s.sim->failNextCall("ReqQryOrder", -2);
    r.service().beginSubmissionRecoveryQueries("", false);
    ASSERT_EQ(state(r.peer()), st(State::Failed));
    const auto revision = r.peer().reconciliationRevision();

    // Builds a request that would be accepted, so each row below spoils a single field and its
    // code can only come from that field.
    const auto request = [&] {
        gt::ReconciliationRetryRequest q;
        q.account_id = "u1";
        q.session_generation = r.generation;
        q.expected_revision = revision;
        q.reason = "checked by hand";
        q.actor = "ops";
        q.request_id = "req-1";
        return q;
    };
    struct Row {
        const char* what;
        std::function<void(gt::ReconciliationRetryRequest&)> change;
        int code;
        const char* text;
    };
    // The stale row needs a revision of at least 2. With 2 it sends 1 and gets -4, but with 1 it
    // would send 0, which counts as an invalid parameter and gives -1.
    const std::vector<Row> refused = {
        {"no account", [](auto& q) { q.account_id.clear(); }, -1, "核对重试参数无效"},
        {"no reason", [](auto& q) { q.reason.clear(); }, -1, "核对重试参数无效"},
        {"no actor", [](auto& q) { q.actor.clear(); }, -1, "核对重试参数无效"},
        {"no request id", [](auto& q) { q.request_id.clear(); }, -1, "核对重试参数无效"},
        {"generation 0", [](auto& q) { q.session_generation = 0; }, -1, "核对重试参数无效"},
        {"revision 0", [](auto& q) { q.expected_revision = 0; }, -1, "核对重试参数无效"},
        {"another account", [](auto& q) { q.account_id = "u2"; }, -2, "核对账户不匹配"},
        {"another generation", [](auto& q) { q.session_generation += 1; }, -3,
         "核对会话已变化，请刷新后重试"},
        {"stale revision", [](auto& q) { q.expected_revision -= 1; }, -4,
         "核对版本已过期，请刷新后重试"},
    };
    for (const auto& row : refused) {
        auto q = request();
        row.change(q);
        std::string text;
        EXPECT_EQ(r.service().retryReconciliation(q, &text), row.code) << row.what;
        EXPECT_EQ(text, row.text) << row.what;
    }
    EXPECT_EQ(state(r.peer()), st(State::Failed)) << "a refused retry changes nothing";

    LogCapture log;
    std::string text;
    ASSERT_EQ(r.service().retryReconciliation(request(), &text), 0) << text;
    EXPECT_TRUE(log.contains("Starting explicit reconciliation retry: account=u1, session_generation=" +
                             std::to_string(r.generation) +
                             ", expected_revision=" + std::to_string(revision) +
                             ", actor=ops, request_id=req-1"));
    EXPECT_TRUE(r.peer().reconciliationPending());
    EXPECT_EQ(state(r.peer()), st(State::OrdersQuery));
    EXPECT_EQ(r.peer().reconciliationReason(), "EXPLICIT_RECONCILIATION_RETRY");
    EXPECT_EQ(r.peer().reconciliationError(), "");

    // The accepted retry raised the barrier again and so changed the revision. Taking the current
    // one makes sure that -11 is about the running task and not about an outdated revision.
    auto again = request();
    again.expected_revision = r.peer().reconciliationRevision();
    EXPECT_EQ(r.service().retryReconciliation(again, &text), -11);
    EXPECT_EQ(text, "核对正在进行中，请稍后重试");

    r.completeAll();
    ASSERT_EQ(state(r.peer()), st(State::Complete));
    EXPECT_FALSE(r.peer().recoveryRequired());
    again.expected_revision = r.peer().reconciliationRevision();
    EXPECT_EQ(r.service().retryReconciliation(again, &text), -5);
    EXPECT_EQ(text, "当前没有可重试的核对任务");

    // The same request got -5 a moment ago, so an ending session is reported ahead of the missing
    // retryable task.
    r.peer().setSessionEnding(true);
    EXPECT_EQ(r.service().retryReconciliation(again, &text), -3) << "the session is ending";
    r.peer().setSessionEnding(false);
}

// Decision: a volatile reconstruction that succeeds starts the migration barrier again, so a
// gate put into recovery by an uncertain send does not stay closed all session.
TEST(SubmissionRecovery, ASuccessfulVolatileReconstructionLetsTheMigrationGateBeginAgain) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    // This setting decides the outcome: with it the restarted gate passes its checks and becomes
    // READY, and without it the gate stops in SWITCHING at the first missing check, as the next
    // test shows.
    r.peer().setFreshInstallMode(true);
    ASSERT_NE(r.service().submissionRegistryForCurrentSession("S", "u1", r.service().getTradingDay()),
              nullptr);
    r.peer().migrationGate().markRecoveryRequired("u1", "SUBMISSION_RECOVERY_REQUIRED");
    r.service().beginSubmissionRecoveryQueries("RUNTIME_SUBMISSION_UNKNOWN", true);
    r.completeAll();
    ASSERT_EQ(state(r.peer()), st(State::Complete));
    EXPECT_EQ(r.peer().migrationStatus("u1").state, cf::CloseFreezeMigrationState::READY);
}

TEST(SubmissionRecovery, WithoutFreshChecksTheRestartedGateWaitsSwitching) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    ASSERT_NE(r.service().submissionRegistryForCurrentSession("S", "u1", r.service().getTradingDay()),
              nullptr);
    r.peer().migrationGate().markRecoveryRequired("u1", "SUBMISSION_RECOVERY_REQUIRED");
    r.service().beginSubmissionRecoveryQueries("", true);
    r.completeAll();
    const auto status = r.peer().migrationStatus("u1");
    EXPECT_EQ(status.state, cf::CloseFreezeMigrationState::SWITCHING);
    // The gate has left RECOVERY_REQUIRED even here. It waits for an ordinary migration check, not
    // for another recovery.
    EXPECT_EQ(status.checks.firstMissing(), "LEGACY_LOCK_ENTRY_ACTIVE");
}

// ---- Manual resolution ----

cf::SubmissionIdentity identity(const std::string& day, const std::string& order) {
    return cf::SubmissionIdentity{"S", "u1", day, order};
}

// An IN_MEMORY registry of the session holding one UNKNOWN submission and one in flight.
std::shared_ptr<cf::SubmissionRegistry> openWithUnknownAndCalling(Recovery& r) {
    auto registry = r.service().submissionRegistryForCurrentSession("S", "u1", kDay);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded, the
    // null pointer goes back, and each caller asserts on it.
    EXPECT_NE(registry, nullptr);
    if (!registry) return registry;
    cf::DurableSubmissionContext context;
    context.activity_lifecycle = "SUBMITTING";
    const auto begin = [&](const std::string& order, const std::string& ref) {
        return registry->beginCalling(identity(kDay, order), "h-" + order, "client:" + order, "",
                                      "MANUAL", ref, 1, 2, {}, context);
    };
    EXPECT_TRUE(begin("c-unknown", "11").succeeded());
    // Only c-unknown is moved on to UNKNOWN. c-calling stays as beginCalling left it, which gives
    // the registry one submission to resolve by hand and one still in flight.
    EXPECT_TRUE(
        registry->transition(identity(kDay, "c-unknown"), cf::SubmitEvidence::UNKNOWN).succeeded());
    EXPECT_TRUE(begin("c-calling", "12").succeeded());
    return registry;
}

// Returns a complete request that resolves the order as ACCEPTED. The audit id is a parameter
// because repeating it for the same order replays the earlier resolution, while using it for
// another order is refused.
gt::ManualRecoveryRequest manual(const std::string& order, const std::string& audit) {
    gt::ManualRecoveryRequest q;
    q.client_order_id = order;
    q.trading_day = kDay;
    q.resolution = "ACCEPTED";
    q.actor = "ops";
    q.role = "admin";
    q.audit_id = audit;
    q.reason = "seen at the broker";
    return q;
}

TEST(SubmissionRecovery, RecoverSubmissionAnswers) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    auto registry = openWithUnknownAndCalling(r);
    ASSERT_NE(registry, nullptr);
    struct Row {
        const char* what;
        std::function<void(gt::ManualRecoveryRequest&)> change;
        int code;
        std::string text;
    };
    // The order of the rows matters: the last one repeats the request that the row before it
    // settled. The refused rows carry audit-1 as well, so a refused request does not use up its
    // audit id.
    const std::vector<Row> rows = {
        {"no order id", [](auto& q) { q.client_order_id.clear(); }, -1, "恢复请求参数无效"},
        {"no day", [](auto& q) { q.trading_day.clear(); }, -1, "恢复请求参数无效"},
        {"no actor", [](auto& q) { q.actor.clear(); }, -1, "恢复请求参数无效"},
        {"no role", [](auto& q) { q.role.clear(); }, -1, "恢复请求参数无效"},
        {"no audit id", [](auto& q) { q.audit_id.clear(); }, -1, "恢复请求参数无效"},
        {"no reason", [](auto& q) { q.reason.clear(); }, -1, "恢复请求参数无效"},
        {"another day, volatile", [](auto& q) { q.trading_day = "20261213"; }, -1,
         "当前会话无法恢复，请先核对委托状态"},
        {"resolution UNKNOWN", [](auto& q) { q.resolution = "UNKNOWN"; }, -1, "恢复请求参数无效"},
        {"accepted", [](auto&) {}, 0, ""},
        {"the same audit id again", [](auto&) {}, 0, ""},
    };
    for (const auto& row : rows) {
        auto q = manual("c-unknown", "audit-1");
        row.change(q);
        std::string text = "unchanged";
        EXPECT_EQ(r.service().recoverSubmission(q, &text), row.code) << row.what;
        if (row.code != 0) EXPECT_EQ(text, row.text) << row.what;
    }
    const auto settled = registry->find(identity(kDay, "c-unknown"));
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(settled->submit_evidence, cf::SubmitEvidence::RETURNED_ACCEPTED);

    // The audit id names one resolution: reused for another order it is refused by its code.
    std::string text;
    EXPECT_EQ(r.service().recoverSubmission(manual("c-calling", "audit-1"), &text), -1);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "恢复请求参数无效");

    // This request was answered with 0 above, so the refusal now comes from the removed adapters
    // alone, even for a resolution that is already recorded.
    r.peer().installAdapters(nullptr, nullptr);
    EXPECT_EQ(r.service().recoverSubmission(manual("c-unknown", "audit-1"), &text), -1);
    EXPECT_EQ(text, "交易服务尚未就绪，请稍后重试");
}

// Decision: in memory, an order merely in flight keeps the registry's recoveryRequired true;
// the manual resolution must not turn that into a closed gate no barrier ever reopens.
TEST(SubmissionRecovery, AVolatileManualResolutionLeavesTheFlagToTheBarrier) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    auto registry = openWithUnknownAndCalling(r);
    ASSERT_NE(registry, nullptr);
    ASSERT_TRUE(registry->recoveryRequired());
    // The service's own flag is cleared by hand while the registry still reports true, so a
    // resolution that copied the registry's value into it would be seen. After c-unknown is
    // settled, c-calling alone keeps the registry's value true.
    r.peer().setRecoveryRequired(false);
    std::string text;
    ASSERT_EQ(r.service().recoverSubmission(manual("c-unknown", "audit-9"), &text), 0) << text;
    EXPECT_FALSE(r.peer().recoveryRequired());
    EXPECT_NE(r.peer().migrationStatus("u1").state, cf::CloseFreezeMigrationState::RECOVERY_REQUIRED);
}

// Decision: a durable manual resolution for a day without a journal creates nothing.
TEST(SubmissionRecovery, ADurableResolutionOpensOnlyAnExistingJournalOfAnEightDigitDay) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    testutil::TempDir root;
    r.peer().setDurableSubmissionRecovery(true, root.path());
    // The first day is well formed but has no journal. The others have seven digits, nine digits,
    // a letter in the last place, and eight characters that form a relative path, so a check of
    // the length alone would let the last two through.
    const std::vector<std::string> days = {"20261213", "2026121", "202612131", "2026121x",
                                           "../../x1"};
    for (const auto& day : days) {
        auto q = manual("c-1", "audit-" + day);
        q.trading_day = day;
        std::string text;
        EXPECT_EQ(r.service().recoverSubmission(q, &text), -1) << day;
        EXPECT_EQ(text, "当前会话无法恢复，请先核对委托状态") << day;
    }
    EXPECT_TRUE(fs::is_empty(root.path())) << "nothing created under the data root";
    EXPECT_FALSE(fs::exists(fs::path(root.path()).parent_path() / "x1"));
}

}  // namespace

// ---- Durable mode (login refuses it; the members still serve it) ----

TEST(SubmissionRecoveryDurable, TheThirdAnswerReconcilesTheRegistry) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    testutil::TempDir root;
    r.peer().setDurableSubmissionRecovery(true, root.path());
    // Opens the registry that the third answer will reconcile. Without this call the same sequence
    // ends as Failed, as the next test shows.
    ASSERT_NE(r.service().submissionRegistryForCurrentSession("S", "u1", kDay), nullptr);
    LogCapture log;
    r.service().beginSubmissionRecoveryQueries("", false);
    EXPECT_EQ(r.peer().reconciliationReason(), "DURABLE_SUBMISSION_RECOVERY");
    r.complete(Kind::Orders);
    r.complete(Kind::Trades);
    r.complete(Kind::Positions);  // no fact check: the registry decides
    EXPECT_EQ(state(r.peer()), st(State::Complete));
    EXPECT_FALSE(r.peer().reconciliationPending());
    EXPECT_FALSE(r.peer().recoveryRequired());
    // Nothing was submitted in the fresh journal, so there is nothing to resolve and no reason to
    // keep recovery required.
    EXPECT_TRUE(log.contains(
        "Submission recovery three-query barrier completed: resolved=0, recovery_required=false"));
}

TEST(SubmissionRecoveryDurable, WithoutARegistryTheReconciliationFails) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    testutil::TempDir root;
    r.peer().setDurableSubmissionRecovery(true, root.path());
    // The start itself does not need the registry: all three queries run, and its absence is found
    // only when the positions answer is handled.
    r.service().beginSubmissionRecoveryQueries("", false);
    r.complete(Kind::Orders);
    r.complete(Kind::Trades);
    r.complete(Kind::Positions);
    EXPECT_EQ(state(r.peer()), st(State::Failed));
    EXPECT_EQ(r.peer().reconciliationError(), "PERSISTENCE_INITIALIZATION_FAILED");
    EXPECT_TRUE(r.peer().recoveryRequired());
}

TEST(SubmissionRecoveryDurable, AnotherDaysExistingJournalServesOneResolution) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    testutil::TempDir root;
    r.peer().setDurableSubmissionRecovery(true, root.path());
    {
        // The block ends this test's hold on the registry of kDay, whose submissions are by then
        // in the journal. Opening 20261215 next makes that the session's day, so the resolution of
        // c-unknown has to go through the journal of the earlier day.
        auto earlier = openWithUnknownAndCalling(r);
        ASSERT_NE(earlier, nullptr);
    }
    ASSERT_NE(r.service().submissionRegistryForCurrentSession("S", "u1", "20261215"), nullptr);
    LogCapture log;
    std::string text;
    ASSERT_EQ(r.service().recoverSubmission(manual("c-unknown", "audit-d"), &text), 0) << text;
    EXPECT_TRUE(log.contains("Manual submission recovery completed: client_order_id=c-unknown "
                             "actor=ops role=admin audit_id=audit-d resolution=ACCEPTED"));
    // The journal kept the resolution: the same audit id replays.
    EXPECT_EQ(r.service().recoverSubmission(manual("c-unknown", "audit-d"), &text), 0) << text;
}

TEST(SubmissionRecoveryDurable, AJournalThatDoesNotRestoreNeedsAManualCheck) {
    Recovery r;
    ASSERT_TRUE(r.s.loggedIn);
    testutil::TempDir root;
    r.peer().setDurableSubmissionRecovery(true, root.path());
    // The path is built from the site, the account and the day, and must match the request's
    // trading day below for the file to be found. Its text cannot be read as records, so the
    // answer differs from the one for a day with no journal at all.
    root.write("ctp-freeze/site/S/account/u1/journal/20261213.wal",
               "not a journal record\nnor this one\n");
    LogCapture log;
    auto q = manual("c-unknown", "audit-x");
    q.trading_day = "20261213";
    std::string text;
    EXPECT_EQ(r.service().recoverSubmission(q, &text), -1);
    EXPECT_EQ(text, "提交状态需要人工核对");
    EXPECT_TRUE(log.contains("Manual submission recovery WAL restore failed: scope=S|u1|20261213, error="));
}
