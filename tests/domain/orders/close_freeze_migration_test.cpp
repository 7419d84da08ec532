/*
 * Checks the per-account gate that moves from LEGACY through SWITCHING to READY, with
 * RECOVERY_REQUIRED as a blocking state, and the counters kept beside it. The checks struct
 * reports its first unmet condition, and the gate shows that text as its status reason while
 * switching. The transition test drives one gate through a fixed sequence, so its rows depend on
 * the rows before them. The metrics object is a process-wide singleton, which is why its test
 * resets it before and after use.
 */
#include "orders/close_freeze_migration.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace close_freeze;

namespace {

// Gives a fully satisfied set, so a test can clear single flags and know that nothing else is
// missing.
CloseFreezeMigrationChecks allChecks() {
    CloseFreezeMigrationChecks c;
    c.legacy_lock_entry_disabled = c.legacy_confirmations_expired = c.pending_new_acks_clear = true;
    c.reconciliation_ready = c.no_nonterminal_open_orders = c.no_unknown_submissions = true;
    c.no_unknown_legacy_locks = c.client_version_ok = true;
    return c;
}

}  // namespace

// Pairs each flag, through a pointer to member, with the text expected when it is unmet. The table
// order is the priority order under test, so a new check has to be inserted here at the same place
// as in firstMissing.
TEST(CloseFreezeMigrationChecksTest, FirstMissingInDeclaredOrder) {
    using Field = bool CloseFreezeMigrationChecks::*;
    const std::vector<std::pair<Field, std::string>> order = {
        {&CloseFreezeMigrationChecks::legacy_lock_entry_disabled, "LEGACY_LOCK_ENTRY_ACTIVE"},
        {&CloseFreezeMigrationChecks::legacy_confirmations_expired, "LEGACY_CONFIRMATION_ACTIVE"},
        {&CloseFreezeMigrationChecks::pending_new_acks_clear, "PENDING_NEW_ACK"},
        {&CloseFreezeMigrationChecks::reconciliation_ready, "RECONCILIATION_NOT_READY"},
        {&CloseFreezeMigrationChecks::no_nonterminal_open_orders, "NONTERMINAL_OPEN_ORDER"},
        {&CloseFreezeMigrationChecks::no_unknown_submissions, "UNKNOWN_SUBMISSION"},
        {&CloseFreezeMigrationChecks::no_unknown_legacy_locks, "UNKNOWN_LEGACY_LOCK"},
        {&CloseFreezeMigrationChecks::client_version_ok, "CLIENT_VERSION_UNSUPPORTED"},
    };
    EXPECT_EQ(allChecks().firstMissing(), "");
    EXPECT_TRUE(allChecks().allSatisfied());
    // A default-constructed set reports the first entry, which shows that the first flag starts
    // out false and that a new account is not taken as ready.
    EXPECT_EQ(CloseFreezeMigrationChecks().firstMissing(), "LEGACY_LOCK_ENTRY_ACTIVE");
    // Each pass clears flag i alone and expects its text, then clears flag i-1 as well and expects
    // that one instead. For i = 1 the answer changes from LEGACY_CONFIRMATION_ACTIVE to
    // LEGACY_LOCK_ENTRY_ACTIVE.
    for (std::size_t i = 0; i < order.size(); ++i) {
        CloseFreezeMigrationChecks c = allChecks();
        c.*(order[i].first) = false;
        EXPECT_EQ(c.firstMissing(), order[i].second);
        EXPECT_FALSE(c.allSatisfied());
        // An earlier missing check wins over this one.
        if (i > 0) {
            c.*(order[i - 1].first) = false;
            EXPECT_EQ(c.firstMissing(), order[i - 1].second);
        }
    }
}

// Operation rows applied in order on one gate: result, error, and the status afterwards.
TEST(CloseFreezeMigrationGateTest, Transitions) {
    // Two partial sets at opposite ends of the priority order. With firstAndLast the reason is the
    // legacy lock entry, with lastMissing it is the client version, so a change of reason shows
    // which set the gate holds.
    CloseFreezeMigrationChecks lastMissing = allChecks();
    lastMissing.client_version_ok = false;
    CloseFreezeMigrationChecks firstAndLast = lastMissing;
    firstAndLast.legacy_lock_entry_disabled = false;
    // result and error describe the call itself, while state and reason are read from the gate
    // afterwards. They can differ: a refused complete returns MIGRATION_BARRIER_NOT_READY, yet the
    // status names the check that is missing.
    struct Step {
        const char* name;
        std::function<bool(CloseFreezeMigrationGate&, std::string*)> op;
        bool result;
        std::string error;
        CloseFreezeMigrationState state;
        std::string reason;
    };
    const std::string acct = "A";
    using G = CloseFreezeMigrationGate;
    // Order matters, since every row starts from the state the previous one left. The refused
    // complete still replaces the stored checks: the reason moves from LEGACY_LOCK_ENTRY_ACTIVE to
    // CLIENT_VERSION_UNSUPPORTED. The first completeRecovery succeeds because the earlier complete
    // stored a full set. After reset that set is gone, so the last completeRecovery fails on the
    // first check and the account keeps its recovery reason X.
    const std::vector<Step> steps = {
        {"untouched status", [](G&, std::string*) { return true; }, true, "", CloseFreezeMigrationState::LEGACY,
         "CLOSE_FREEZE_MIGRATION_REQUIRED"},
        {"update before begin", [&](G& g, std::string* e) { return g.updateChecks(acct, allChecks(), e); }, false,
         "MIGRATION_NOT_SWITCHING", CloseFreezeMigrationState::LEGACY, "CLOSE_FREEZE_MIGRATION_REQUIRED"},
        {"complete before begin", [&](G& g, std::string* e) { return g.complete(acct, allChecks(), e); }, false,
         "MIGRATION_NOT_SWITCHING", CloseFreezeMigrationState::LEGACY, "CLOSE_FREEZE_MIGRATION_REQUIRED"},
        {"enforce before begin", [&](G& g, std::string* e) { return g.canEnforce(acct, e); }, false,
         "CLOSE_FREEZE_MIGRATION_REQUIRED", CloseFreezeMigrationState::LEGACY, "CLOSE_FREEZE_MIGRATION_REQUIRED"},
        {"begin", [&](G& g, std::string* e) { return g.begin(acct, e); }, true, "", CloseFreezeMigrationState::SWITCHING,
         ""},
        {"begin again", [&](G& g, std::string* e) { return g.begin(acct, e); }, false, "MIGRATION_ALREADY_IN_PROGRESS",
         CloseFreezeMigrationState::SWITCHING, ""},
        {"recovery not required", [&](G& g, std::string* e) { return g.completeRecovery(acct, e); }, false,
         "RECOVERY_NOT_REQUIRED", CloseFreezeMigrationState::SWITCHING, ""},
        {"update", [&](G& g, std::string* e) { return g.updateChecks(acct, firstAndLast, e); }, true, "",
         CloseFreezeMigrationState::SWITCHING, "LEGACY_LOCK_ENTRY_ACTIVE"},
        {"complete, last missing", [&](G& g, std::string* e) { return g.complete(acct, lastMissing, e); }, false,
         "MIGRATION_BARRIER_NOT_READY", CloseFreezeMigrationState::SWITCHING, "CLIENT_VERSION_UNSUPPORTED"},
        {"complete", [&](G& g, std::string* e) { return g.complete(acct, allChecks(), e); }, true, "",
         CloseFreezeMigrationState::READY, ""},
        {"begin when ready", [&](G& g, std::string* e) { return g.begin(acct, e); }, true, "",
         CloseFreezeMigrationState::READY, ""},
        {"enforce", [&](G& g, std::string* e) { return g.canEnforce(acct, e); }, true, "",
         CloseFreezeMigrationState::READY, ""},
        {"recovery, empty reason", [&](G& g, std::string*) { return g.markRecoveryRequired(acct, ""); }, true, "",
         CloseFreezeMigrationState::RECOVERY_REQUIRED, "RECOVERY_REQUIRED"},
        {"begin in recovery", [&](G& g, std::string* e) { return g.begin(acct, e); }, false, "RECOVERY_REQUIRED",
         CloseFreezeMigrationState::RECOVERY_REQUIRED, "RECOVERY_REQUIRED"},
        {"enforce in recovery", [&](G& g, std::string* e) { return g.canEnforce(acct, e); }, false,
         "RECOVERY_REQUIRED", CloseFreezeMigrationState::RECOVERY_REQUIRED, "RECOVERY_REQUIRED"},
        {"complete recovery", [&](G& g, std::string* e) { return g.completeRecovery(acct, e); }, true, "",
         CloseFreezeMigrationState::READY, ""},
        {"recovery with reason", [&](G& g, std::string*) { return g.markRecoveryRequired(acct, "TRADE_GAP"); }, true,
         "", CloseFreezeMigrationState::RECOVERY_REQUIRED, "TRADE_GAP"},
        {"reset", [](G& g, std::string*) { g.reset(); return true; }, true, "", CloseFreezeMigrationState::LEGACY,
         "CLOSE_FREEZE_MIGRATION_REQUIRED"},
        {"recovery without entry", [&](G& g, std::string*) { return g.markRecoveryRequired(acct, "X"); }, true, "",
         CloseFreezeMigrationState::RECOVERY_REQUIRED, "X"},
        {"complete recovery with checks missing", [&](G& g, std::string* e) { return g.completeRecovery(acct, e); },
         false, "LEGACY_LOCK_ENTRY_ACTIVE", CloseFreezeMigrationState::RECOVERY_REQUIRED, "X"},
    };
    CloseFreezeMigrationGate gate;
    for (const auto& step : steps) {
        // A fresh string for every step means an expected empty error proves that the call wrote
        // nothing, not that an older text was cleared.
        std::string error;
        EXPECT_EQ(step.op(gate, &error), step.result) << step.name;
        EXPECT_EQ(error, step.error) << step.name;
        const auto status = gate.status(acct);
        EXPECT_EQ(status.account_id, acct) << step.name;
        EXPECT_EQ(status.state, step.state) << step.name;
        EXPECT_EQ(status.reason, step.reason) << step.name;
    }
    // Recovery was marked on an account without an entry after the reset, so the checks from the
    // earlier successful complete must not reappear here.
    EXPECT_TRUE(gate.status(acct).checks.allSatisfied() == false);
}

// An empty account id can neither begin, enforce nor be put into recovery, and asking for its
// status still answers LEGACY.
TEST(CloseFreezeMigrationGateTest, EmptyAccountIsRefused) {
    CloseFreezeMigrationGate gate;
    std::string error;
    EXPECT_FALSE(gate.begin("", &error));
    EXPECT_EQ(error, "ACCOUNT_NOT_READY");
    // Cleared so that the second ACCOUNT_NOT_READY must come from canEnforce and not be left over
    // from begin.
    error.clear();
    EXPECT_FALSE(gate.canEnforce("", &error));
    EXPECT_EQ(error, "ACCOUNT_NOT_READY");
    EXPECT_FALSE(gate.markRecoveryRequired("", "X"));
    EXPECT_FALSE(gate.begin(""));  // no error text requested
    EXPECT_EQ(gate.status("").state, CloseFreezeMigrationState::LEGACY);
    // The cast value 8 prints as RECOVERY_REQUIRED, the blocking state, instead of looking like
    // one that permits enforcement.
    EXPECT_STREQ(toString(static_cast<CloseFreezeMigrationState>(8)), "RECOVERY_REQUIRED");
}

// begin refuses an account in recovery, so dropping its entry is another way back to LEGACY
// besides completeRecovery and a reset of the whole gate. Account B is there to show that the
// removal is limited to the id passed in.
TEST(CloseFreezeMigrationGateTest, ForgettingAnAccountLetsItsBarrierBeginAgain) {
    CloseFreezeMigrationGate gate;
    EXPECT_FALSE(gate.forgetAccount("A")) << "no entry yet";
    // No begin is needed first: marking recovery creates the entry for an account the gate has not
    // seen.
    ASSERT_TRUE(gate.markRecoveryRequired("A", "SUBMISSION_RECOVERY_REQUIRED"));
    ASSERT_TRUE(gate.markRecoveryRequired("B", "X"));
    std::string error;
    EXPECT_FALSE(gate.begin("A", &error)) << "recovery blocks a new begin";
    EXPECT_TRUE(gate.forgetAccount("A"));
    EXPECT_EQ(gate.status("A").state, CloseFreezeMigrationState::LEGACY);
    EXPECT_EQ(gate.status("B").state, CloseFreezeMigrationState::RECOVERY_REQUIRED) << "only A";
    EXPECT_TRUE(gate.begin("A", &error)) << error;
    EXPECT_EQ(gate.status("A").state, CloseFreezeMigrationState::SWITCHING);
}

TEST(CloseFreezeMetricsTest, Keys) {
    auto& metrics = CloseFreezeMetrics::instance();
    // Other tests in the same process also count into this singleton, so the exact maps below hold
    // only from a clean start.
    metrics.resetForTest();
    // A rejection without a reason is filed under rejected:UNKNOWN. For an accepted call the
    // reason is dropped, so "ignored" and the empty text both land in the one accepted key, giving
    // 2.
    metrics.recordReservation(false, "");
    metrics.recordReservation(false, "FREEZE_UNCERTAIN");
    metrics.recordReservation(true, "ignored");
    metrics.recordReservation(true, "");
    // A null readiness counts as UNKNOWN, and a null source adds no alert. Three calls therefore
    // give three readiness entries but a single alert, for CTP_CLOSE.
    metrics.recordAvailability(nullptr, nullptr);
    metrics.recordAvailability("READY", nullptr);
    metrics.recordAvailability("FREEZE_UNCERTAIN", "CTP_CLOSE");
    const auto s = metrics.snapshot();
    using Counts = std::map<std::string, std::uint64_t>;
    EXPECT_EQ(s.reservation_by_outcome,
              (Counts{{"rejected:UNKNOWN", 1}, {"rejected:FREEZE_UNCERTAIN", 1}, {"accepted", 2}}));
    EXPECT_EQ(s.availability_by_readiness, (Counts{{"UNKNOWN", 1}, {"READY", 1}, {"FREEZE_UNCERTAIN", 1}}));
    EXPECT_EQ(s.availability_alert_by_source, (Counts{{"CTP_CLOSE", 1}}));
    metrics.resetForTest();
    EXPECT_TRUE(metrics.snapshot().reservation_by_outcome.empty());
}
