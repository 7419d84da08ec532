/*
 * Checks what a registry stores, answers and logs as submissions begin, move on, are recovered by
 * hand, restored and reset. The parameterized suite runs the same checks in memory and with a
 * durable log; the later tests use durable registries whose writer refuses a stage, or logs
 * written record by record, to reach failures. A submission starts with begin, which stores it as
 * CALLING, and a transition or a recovery then moves it. Revisions count the stored steps of one
 * record, while the global sequence runs across the identities of a registry and also advances on
 * failed writes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "orders/submission_registry.h"
#include "test_util.h"

using namespace close_freeze;

namespace {

using S = SubmissionResultStatus;
using E = SubmitEvidence;

// The client is the one part that varies, so two clients give two independent records in the same
// registry.
SubmissionIdentity identity(const std::string& client = "c1") { return {"S", "A", "20261214", client}; }

// Passes an empty prepare and fixed arguments, so a second call with the same client and payload
// counts as a repeat of the first.
SubmissionResult begin(SubmissionRegistry& r, const std::string& client = "c1", const std::string& payload = "h1") {
    DurableSubmissionContext c;
    c.activity_lifecycle = "SUBMITTING";
    return r.beginCalling(identity(client), payload, "client:" + client, "", "MANUAL", "7", 1, 99, {}, c);
}

// Actor, role and reason are fixed and not empty, since an empty actor or reason is refused; cases
// differ in evidence, audit id and client.
SubmissionResult recover(SubmissionRegistry& r, E evidence, const std::string& audit, const std::string& client = "c1") {
    return r.manualRecover(identity(client), evidence, "ops", "operator", audit, "checked with the broker");
}

// One check set for both persistence modes.
class SubmissionRegistryModes : public ::testing::TestWithParam<SubmissionPersistenceMode> {
protected:
    void SetUp() override {
        registry = std::make_unique<SubmissionRegistry>(dir.file("ctp-freeze/S_A_20261214.wal"), GetParam());
    }
    // The durability expected on a committed or replayed result. Failed results are checked
    // against UNKNOWN instead, in both modes.
    SubmissionDurability okDurability() const {
        return GetParam() == SubmissionPersistenceMode::DURABLE ? SubmissionDurability::DURABLE
                                                                : SubmissionDurability::VOLATILE;
    }
    // In durable mode a registry restored from the log holds what this one holds.
    void expectLogMatches() const {
        // In memory there is no log to compare, so the check becomes that none was created.
        if (GetParam() == SubmissionPersistenceMode::IN_MEMORY) {
            EXPECT_FALSE(std::filesystem::exists(registry->walPath()));
            return;
        }
        // Reads the log through a second registry while the first is still alive, so a record
        // counts as logged only if it has already reached the file.
        SubmissionRegistry again(registry->walPath(), SubmissionPersistenceMode::DURABLE);
        ASSERT_EQ(again.restore().code, 0);
        const auto held = registry->snapshot();
        const auto restored = again.snapshot();
        ASSERT_EQ(held.size(), restored.size());
        // Compares by position, which relies on both snapshots listing their records in the same
        // order. The encoded text covers every encoded field in one comparison.
        for (std::size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(SubmissionRegistry::encodeRecord(held[i]), SubmissionRegistry::encodeRecord(restored[i]));
        }
    }

    // Declared before the registry, so that it is destroyed after it and the directory outlives
    // the object that uses paths in it.
    testutil::TempDir dir;
    std::unique_ptr<SubmissionRegistry> registry;
};

}  // namespace

TEST_P(SubmissionRegistryModes, ResetWithTheReturnedToken) {
    ASSERT_EQ(begin(*registry).status, S::COMMITTED);
    // The generation is still 1 here, as one move takes it to 2 below; even the current number is
    // no token until an invalidation hands one out.
    EXPECT_EQ(registry->resetForSession(1).error_code, "SESSION_RESET_CONFLICT");  // before any invalidation
    const std::uint64_t token = registry->invalidateSession();
    // A repeated invalidation with the reset still pending returns the same token, so two callers
    // that both invalidate can both hold a valid one.
    EXPECT_EQ(registry->invalidateSession(), token);
    EXPECT_EQ(token, 2u);  // the generation moved once
    EXPECT_EQ(registry->snapshot().size(), 1u);  // still there until the reset
    // With token 2 these are 0 and 3, one below and one above. Refusing them must not use up the
    // pending reset, because the right token has to work straight afterwards.
    for (std::uint64_t wrong : {std::uint64_t(0), token + 1}) {
        const auto r = registry->resetForSession(wrong);
        EXPECT_EQ(r.status, S::FAILED);
        EXPECT_EQ(r.error_code, "SESSION_RESET_CONFLICT");
        EXPECT_EQ(r.durability, SubmissionDurability::UNKNOWN);
    }
    const auto reset = registry->resetForSession(token);
    EXPECT_EQ(reset.status, S::COMMITTED);
    EXPECT_EQ(reset.durability, okDurability());
    EXPECT_TRUE(registry->snapshot().empty());
    EXPECT_FALSE(registry->recoveryRequired());
    // A token works once: the completed reset has spent it.
    EXPECT_EQ(registry->resetForSession(token).error_code, "SESSION_RESET_CONFLICT");
    // The reset empties the registry but does not reopen it. Begin, transition and recovery keep
    // answering SESSION_RESET, as does a restore in durable mode.
    EXPECT_EQ(begin(*registry).error_code, "SESSION_RESET");
    EXPECT_EQ(registry->transition(identity(), E::RETURNED_ACCEPTED).error_code, "SESSION_RESET");
    EXPECT_EQ(recover(*registry, E::UNKNOWN, "a1").error_code, "SESSION_RESET");
    if (GetParam() == SubmissionPersistenceMode::DURABLE) {
        EXPECT_EQ(registry->restore().message, "SESSION_RESET");
    }
}

// The registry keeps counts for the questions asked after every order return; a walk over the
// records must give the same answers after each kind of write, a restore and a reset.
TEST_P(SubmissionRegistryModes, CallAnswersMatchAWalkOverTheRecords) {
    // Recomputes both answers from a snapshot. CALLING and UNKNOWN records require recovery; of
    // those, the ones not marked terminal are unfinished calls, so the second answer can be false
    // while the first is true. The step name tells which write made the counts drift.
    const auto expectMatchesWalk = [](const SubmissionRegistry& r, const char* step) {
        bool open = false;
        bool unfinished = false;
        for (const auto& record : r.snapshot()) {
            const bool calling = record.submit_evidence == E::CALLING || record.submit_evidence == E::UNKNOWN;
            open = open || calling;
            unfinished = unfinished || (calling && !record.terminal);
        }
        EXPECT_EQ(r.recoveryRequired(), open) << step;
        EXPECT_EQ(r.hasUnfinishedCall(), unfinished) << step;
    };
    expectMatchesWalk(*registry, "empty");
    for (const char* client : {"c1", "c2", "c3"}) ASSERT_EQ(begin(*registry, client).status, S::COMMITTED);
    expectMatchesWalk(*registry, "three calling");
    ASSERT_EQ(registry->transition(identity("c1"), E::RETURNED_ACCEPTED).status, S::COMMITTED);
    ASSERT_EQ(registry->transition(identity("c2"), E::UNKNOWN).status, S::COMMITTED);
    expectMatchesWalk(*registry, "accepted and unknown");
    ASSERT_EQ(registry->transition(identity("c3"), E::RETURNED_NOT_ACCEPTED).status, S::COMMITTED);
    // Now c1 is accepted, c3 is rejected and c2 is UNKNOWN. An UNKNOWN record is terminal, so it
    // still asks for recovery but is no longer an unfinished call.
    EXPECT_TRUE(registry->recoveryRequired());
    EXPECT_FALSE(registry->hasUnfinishedCall());
    expectMatchesWalk(*registry, "one unknown left");
    if (GetParam() == SubmissionPersistenceMode::DURABLE) {
        // A restored registry has to rebuild its counts from the log, since it saw none of the
        // writes that produced them.
        SubmissionRegistry again(registry->walPath(), SubmissionPersistenceMode::DURABLE);
        ASSERT_EQ(again.restore().code, 0);
        EXPECT_TRUE(again.recoveryRequired());
        expectMatchesWalk(again, "restored");
    }
    // Closes c2, the last open record, which brings the recovery answer back to false.
    ASSERT_EQ(recover(*registry, E::RETURNED_NOT_ACCEPTED, "a1", "c2").status, S::COMMITTED);
    EXPECT_FALSE(registry->recoveryRequired());
    expectMatchesWalk(*registry, "recovered");
    ASSERT_EQ(begin(*registry, "c4").status, S::COMMITTED);
    EXPECT_TRUE(registry->hasUnfinishedCall());
    // The argument is evaluated first, so the invalidation supplies the token the reset needs. The
    // open call c4 goes with the records, and the counts must drop with it.
    ASSERT_EQ(registry->resetForSession(registry->invalidateSession()).status, S::COMMITTED);
    EXPECT_FALSE(registry->recoveryRequired());
    EXPECT_FALSE(registry->hasUnfinishedCall());
}

TEST_P(SubmissionRegistryModes, ResetWithoutTokenInvalidatesFirst) {
    ASSERT_EQ(begin(*registry).status, S::COMMITTED);
    // Does both steps of the token form in one call and leaves the registry closed in the same
    // way.
    registry->resetForSession();
    EXPECT_TRUE(registry->snapshot().empty());
    EXPECT_EQ(begin(*registry).error_code, "SESSION_RESET");
}

TEST_P(SubmissionRegistryModes, ManualRecoverTable) {
    // One recovery case. Before setup runs, c1 has been stored as CALLING; setup brings it to the
    // starting state and call is the step under test. The field storedAfter is the evidence of c1
    // afterwards, even in the row whose call names another client.
    struct Row {
        const char* name;
        std::function<void(SubmissionRegistry&)> setup;
        std::function<SubmissionResult(SubmissionRegistry&)> call;
        S status;
        std::string error;
        E storedAfter;
    };
    auto none = [](SubmissionRegistry&) {};
    auto accepted = [](SubmissionRegistry& r) { r.transition(identity(), E::RETURNED_ACCEPTED); };
    // Uses up audit id a1 on c1 with accepted evidence, for the rows that present the same id
    // again.
    auto recovered = [](SubmissionRegistry& r) { recover(r, E::RETURNED_ACCEPTED, "a1"); };
    const std::vector<Row> rows = {
        {"from CALLING", none, [](SubmissionRegistry& r) { return recover(r, E::RETURNED_ACCEPTED, "a1"); },
         S::COMMITTED, "", E::RETURNED_ACCEPTED},
        {"from UNKNOWN, outcome stays open",
         [](SubmissionRegistry& r) { r.transition(identity(), E::UNKNOWN); },
         [](SubmissionRegistry& r) { return recover(r, E::UNKNOWN, "a1"); }, S::COMMITTED, "", E::UNKNOWN},
        {"evidence CALLING", none, [](SubmissionRegistry& r) { return recover(r, E::CALLING, "a1"); }, S::FAILED,
         "INVALID_MANUAL_RECOVERY", E::CALLING},
        {"empty reason", none,
         [](SubmissionRegistry& r) {
             // Calls the registry directly, because the recover helper fills in a reason.
             return r.manualRecover(identity(), E::RETURNED_ACCEPTED, "ops", "operator", "a1", "");
         },
         S::FAILED, "INVALID_MANUAL_RECOVERY", E::CALLING},
        {"empty actor", none,
         [](SubmissionRegistry& r) { return r.manualRecover(identity(), E::RETURNED_ACCEPTED, "", "operator", "a1", "x"); },
         S::FAILED, "INVALID_MANUAL_RECOVERY", E::CALLING},
        {"no record", none, [](SubmissionRegistry& r) { return recover(r, E::RETURNED_ACCEPTED, "a1", "c9"); },
         S::FAILED, "SUBMISSION_NOT_FOUND", E::CALLING},
        {"already returned", accepted, [](SubmissionRegistry& r) { return recover(r, E::RETURNED_NOT_ACCEPTED, "a1"); },
         S::FAILED, "SUBMISSION_NOT_RECOVERABLE", E::RETURNED_ACCEPTED},
        {"replay with the same audit id", recovered,
         [](SubmissionRegistry& r) { return recover(r, E::RETURNED_ACCEPTED, "a1"); }, S::REPLAYED, "",
         E::RETURNED_ACCEPTED},
        {"audit id for another evidence", recovered,
         [](SubmissionRegistry& r) { return recover(r, E::RETURNED_NOT_ACCEPTED, "a1"); }, S::FAILED,
         "AUDIT_ID_REUSED", E::RETURNED_ACCEPTED},
        {"audit id for another identity",
         [](SubmissionRegistry& r) {
             // Here a1 is spent on c2 first. The later recovery of c1 with a1 is refused although
             // c1 itself is still open, so audit ids are unique across identities and not per
             // record.
             begin(r, "c2");
             recover(r, E::RETURNED_ACCEPTED, "a1", "c2");
         },
         [](SubmissionRegistry& r) { return recover(r, E::RETURNED_ACCEPTED, "a1"); }, S::FAILED, "AUDIT_ID_REUSED",
         E::CALLING},
    };
    for (const auto& row : rows) {
        // A new directory and registry for each row, as an audit id used in one row would
        // otherwise change the answer in the next.
        testutil::TempDir rowDir;
        SubmissionRegistry r(rowDir.file("s.wal"), GetParam());
        ASSERT_EQ(begin(r).status, S::COMMITTED) << row.name;
        row.setup(r);
        const SubmissionResult result = row.call(r);
        EXPECT_EQ(result.status, row.status) << row.name;
        EXPECT_EQ(result.error_code, row.error) << row.name;
        EXPECT_EQ(r.find(identity())->submit_evidence, row.storedAfter) << row.name;
        // A replay has to return the stored recovery details just as the original commit did, so
        // both share these checks. Terminal holds even where the recovered evidence is UNKNOWN.
        if (result.status == S::COMMITTED || result.status == S::REPLAYED) {
            EXPECT_EQ(result.durability, okDurability()) << row.name;
            EXPECT_TRUE(result.record.terminal) << row.name;
            EXPECT_EQ(result.record.recovery_audit_id, "a1") << row.name;
            EXPECT_EQ(result.record.recovery_actor, "ops") << row.name;
            EXPECT_EQ(result.record.recovery_role, "operator") << row.name;
            EXPECT_EQ(result.record.recovery_reason, "checked with the broker") << row.name;
        } else {
            EXPECT_EQ(result.durability, SubmissionDurability::UNKNOWN) << row.name;
        }
    }
    // A recovered record moves on like any other of its evidence.
    ASSERT_EQ(begin(*registry).status, S::COMMITTED);
    ASSERT_EQ(recover(*registry, E::RETURNED_ACCEPTED, "a1").status, S::COMMITTED);
    EXPECT_EQ(registry->find(identity())->record_revision, 2u);
    // A broker report may still turn an accepted record into a rejected one, where a manual
    // recovery from the same state is refused as not recoverable.
    EXPECT_EQ(registry->transition(identity(), E::RETURNED_NOT_ACCEPTED, "", 0, 0, EvidenceSource::BROKER_REPORT).status,
              S::COMMITTED);
    EXPECT_FALSE(registry->recoveryRequired());
    expectLogMatches();
}

TEST_P(SubmissionRegistryModes, RestoreInMemoryKeepsWhatItHolds) {
    ASSERT_EQ(begin(*registry).status, S::COMMITTED);
    const durable_storage::Result r = registry->restore();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "");
    // Code 0 in both modes, so the outcome alone tells them apart: 0 when the log was read, 1 in
    // memory. A nonzero outcome is therefore not a failure by itself.
    EXPECT_EQ(r.outcome, GetParam() == SubmissionPersistenceMode::DURABLE ? 0 : 1);
    // In durable mode the record is both held already and present in the log; restoring over it
    // must leave one and not two.
    EXPECT_EQ(registry->snapshot().size(), 1u);
    expectLogMatches();
}

INSTANTIATE_TEST_SUITE_P(BothModes, SubmissionRegistryModes,
                         ::testing::Values(SubmissionPersistenceMode::IN_MEMORY, SubmissionPersistenceMode::DURABLE),
                         [](const ::testing::TestParamInfo<SubmissionPersistenceMode>& info) {
                             // Becomes part of the test name, where GoogleTest accepts letters and
                             // digits.
                             return info.param == SubmissionPersistenceMode::DURABLE ? "Durable" : "InMemory";
                         });

namespace {

// A durable registry whose writer refuses a chosen stage of the next write.
struct FailingDurable {
    // The writer's hook captures this object's address, so it must stay where it was built: a copy
    // or a move would leave the hook reading the flags of the old object.
    explicit FailingDurable(const std::string& wal)
        : registry(wal,
                   durable_storage::DurableWriter([this](durable_storage::Stage stage) {
                       if (!armed) return true;
                       // Disarmed before the comparison, so an arming lasts for one stage. If the
                       // first stage asked is not the chosen one, the whole write goes through.
                       armed = false;
                       return stage != failStage;
                   }),
                   SubmissionPersistenceMode::DURABLE) {}
    // Arms a failure for the first stage asked of the next write when it is `stage`.
    void failNext(durable_storage::Stage stage) {
        failStage = stage;
        armed = true;
    }
    bool armed = false;
    durable_storage::Stage failStage = durable_storage::Stage::Open;
    // Declared last, so that the flags its hook reads are initialized before the registry is
    // constructed.
    SubmissionRegistry registry;
};

// Fails the n-th stage of the next write (0 = the first asked).
struct NthStage {
    // A negative value switches the hook off, and the short circuit in the call operator then
    // leaves seen unchanged. With failAt 2, the stages counted 0 and 1 pass, the next is refused
    // and those after it pass again.
    int failAt = -1;
    int seen = 0;
    bool operator()(durable_storage::Stage) { return failAt < 0 || seen++ != failAt; }
};

}  // namespace

TEST(SubmissionRegistryDurable, WriteFailuresByOutcome) {
    // Refuse each stage of the first write in turn: the answer follows the writer's outcome.
    int notCommitted = 0;
    int uncertain = 0;
    for (int n = 0; n < 4; ++n) {
        testutil::TempDir dir;
        // Shared with the writer's hook, so that changing failAt here reaches it; a hook stored by
        // value would keep its own copy.
        auto hook = std::make_shared<NthStage>();
        SubmissionRegistry registry(dir.file("s.wal"),
                                    durable_storage::DurableWriter([hook](durable_storage::Stage s) { return (*hook)(s); }),
                                    SubmissionPersistenceMode::DURABLE);
        hook->failAt = n;
        const SubmissionResult r = begin(registry);
        // Switched off before the answer is examined, because the checks below write again and
        // those writes have to succeed.
        hook->failAt = -1;
        if (r.status == S::COMMITTED) break;  // fewer stages than n
        EXPECT_EQ(r.status, S::FAILED) << n;
        const auto stored = registry.find(identity());
        // Nothing of the record counts as written: the identity is free, no recovery is asked for
        // and a plain retry commits.
        if (r.error_code == "SUBMISSION_NOT_COMMITTED") {
            ++notCommitted;
            EXPECT_FALSE(stored.has_value()) << n;
            EXPECT_FALSE(registry.recoveryRequired()) << n;
            const auto again = begin(registry);
            EXPECT_EQ(again.status, S::COMMITTED) << n;
            EXPECT_EQ(again.record.global_sequence, 2u) << n;  // the failed attempt used one
            continue;
        }
        ASSERT_EQ(r.error_code, "SUBMISSION_DURABILITY_UNKNOWN") << n;
        // The record may or may not have reached the log, so the registry keeps it as CALLING and
        // blocks the identity. Begin and transition are refused until a manual recovery settles
        // it; that write takes number 2, after the 1 of the uncertain begin.
        ++uncertain;
        ASSERT_TRUE(stored.has_value()) << n;
        EXPECT_EQ(stored->submit_evidence, E::CALLING) << n;
        EXPECT_EQ(r.record.global_sequence, 1u) << n;
        EXPECT_TRUE(registry.recoveryRequired()) << n;
        EXPECT_EQ(begin(registry).error_code, "SUBMISSION_RECOVERY_REQUIRED") << n;
        EXPECT_EQ(registry.transition(identity(), E::RETURNED_ACCEPTED).error_code, "SUBMISSION_RECOVERY_REQUIRED") << n;
        const auto recovered = recover(registry, E::RETURNED_ACCEPTED, "a1");
        EXPECT_EQ(recovered.status, S::COMMITTED) << n;
        EXPECT_EQ(recovered.record.global_sequence, 2u) << n;
        EXPECT_FALSE(registry.recoveryRequired()) << n;
        EXPECT_EQ(registry.transition(identity(), E::RETURNED_NOT_ACCEPTED, "", 0, 0, EvidenceSource::BROKER_REPORT)
                      .status,
                  S::COMMITTED)
            << n;
    }
    // Without these two checks the loop could pass while one kind of failure never occurred.
    EXPECT_GT(notCommitted, 0);
    EXPECT_GT(uncertain, 0);
}

TEST(SubmissionRegistryDurable, OutcomeOneAndTwoExplicitly) {
    testutil::TempDir dir;
    FailingDurable d(dir.file("s.wal"));
    d.failNext(durable_storage::Stage::Open);  // nothing written
    EXPECT_EQ(begin(d.registry).error_code, "SUBMISSION_NOT_COMMITTED");
    EXPECT_FALSE(d.registry.find(identity()).has_value());
    ASSERT_EQ(begin(d.registry).status, S::COMMITTED);
    EXPECT_EQ(d.registry.find(identity())->global_sequence, 2u);

    // A failed transition write leaves the stored record and no recovery.
    d.failNext(durable_storage::Stage::Open);
    const auto failed = d.registry.transition(identity(), E::RETURNED_ACCEPTED);
    EXPECT_EQ(failed.error_code, "SUBMISSION_DURABLE_WRITE_FAILED");
    EXPECT_EQ(d.registry.find(identity())->submit_evidence, E::CALLING);
    // A failed write leaves the revision alone, although it uses up a global sequence number.
    EXPECT_EQ(d.registry.find(identity())->record_revision, 1u);
    const auto moved = d.registry.transition(identity(), E::RETURNED_ACCEPTED);
    EXPECT_EQ(moved.status, S::COMMITTED);
    // Numbers spent so far: failed begin 1, begin 2, failed transition 3, this transition 4. Gaps
    // in the log's sequence are therefore normal.
    EXPECT_EQ(moved.record.global_sequence, 4u);

    // A manual recovery whose write fails leaves the record; with an uncertain write the identity waits.
    ASSERT_EQ(begin(d.registry, "c2").status, S::COMMITTED);
    d.failNext(durable_storage::Stage::Open);
    // The refused write leaves c2 as CALLING under its own error code, distinct from those of a
    // failed begin or transition.
    EXPECT_EQ(recover(d.registry, E::RETURNED_ACCEPTED, "a2", "c2").error_code, "MANUAL_RECOVERY_NOT_COMMITTED");
    EXPECT_EQ(d.registry.find(identity("c2"))->submit_evidence, E::CALLING);
    EXPECT_EQ(recover(d.registry, E::RETURNED_ACCEPTED, "a2", "c2").status, S::COMMITTED);  // audit id not used up
}

TEST(SubmissionRegistryDurable, RecordThatCannotBeEncodedIsNotWritten) {
    testutil::TempDir dir;
    const std::string wal = dir.file("s.wal");
    SubmissionRegistry registry(wal, SubmissionPersistenceMode::DURABLE);
    SubmissionRecord bad;
    bad.identity = identity();
    bad.payload_hash = "h1";
    // The byte c3 opens a two-byte UTF-8 character that never follows, so the text is not valid
    // UTF-8 and the record cannot be encoded.
    bad.source = "MAN\xc3";
    const durable_storage::Result r = registry.appendRecord(bad);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, "submission record cannot be encoded");
    EXPECT_EQ(r.outcome, 1);
    // Encoding comes before any file access: a record that fails there does not even create the
    // log.
    EXPECT_FALSE(std::filesystem::exists(wal));
    DurableSubmissionContext c;
    c.activity_lifecycle = "SUBMITTING";
    EXPECT_EQ(registry.beginCalling(identity(), "h1", "client:c1", "", "MAN\xc3", "7", 1, 99, {}, c).error_code,
              "SUBMISSION_NOT_COMMITTED");
    ASSERT_EQ(begin(registry).status, S::COMMITTED);
    // The bad text is passed as the order reference. The transition fails as a write does, and the
    // stored record keeps its earlier reference 7.
    EXPECT_EQ(registry.transition(identity(), E::RETURNED_ACCEPTED, "\xff").error_code, "SUBMISSION_DURABLE_WRITE_FAILED");
    EXPECT_EQ(registry.find(identity())->order_ref, "7");
}

namespace {

// Builds a record with the same payload, activity, source and order reference that begin uses, so
// a restored one is treated as a repeat of the same submission. Terminal is derived from the
// evidence to keep the two consistent.
SubmissionRecord recordAt(std::uint64_t revision, std::uint64_t sequence, E evidence = E::CALLING,
                          const std::string& client = "c1") {
    SubmissionRecord r;
    r.identity = identity(client);
    r.payload_hash = "h1";
    r.activity_id = "client:" + client;
    r.source = "MANUAL";
    r.order_ref = "7";
    r.submit_evidence = evidence;
    r.terminal = SubmissionRegistry::isTerminal(evidence);
    r.record_revision = revision;
    r.global_sequence = sequence;
    return r;
}

// Writes past the registry, which lets a log hold orders and conflicts chosen by the test. A
// failing ASSERT leaves this helper alone and not the calling test, and an empty list creates no
// file.
void writeLog(const std::string& wal, const std::vector<SubmissionRecord>& records) {
    durable_storage::DurableWriter writer;
    for (const auto& r : records) ASSERT_EQ(writer.appendWal(wal, SubmissionRegistry::encodeRecord(r)).code, 0);
}

}  // namespace

TEST(SubmissionRegistryRestore, LogCases) {
    // Restore keeps the highest revision of an identity wherever it stands in the log, and accepts
    // an exact duplicate. It refuses with code 7 when two records share a revision but differ, as
    // with sequences 3 and 4, when payload hashes differ, or when two identities carry one audit
    // id.
    struct Row {
        const char* name;
        std::function<std::vector<SubmissionRecord>()> records;
        int code;
        std::string message;
        std::size_t held;
    };
    auto withHash = [](SubmissionRecord r, const std::string& h) {
        r.payload_hash = h;
        return r;
    };
    auto audited = [](SubmissionRecord r, const std::string& audit) {
        r.recovery_audit_id = audit;
        r.recovery_actor = "ops";
        return r;
    };
    const std::vector<Row> rows = {
        {"revisions 1 and 2", [] { return std::vector<SubmissionRecord>{recordAt(1, 3), recordAt(2, 8, E::RETURNED_ACCEPTED)}; },
         0, "", 1},
        {"an older revision after a newer one",
         [] { return std::vector<SubmissionRecord>{recordAt(2, 8, E::RETURNED_ACCEPTED), recordAt(1, 3)}; }, 0, "", 1},
        {"the same record twice", [] { return std::vector<SubmissionRecord>{recordAt(1, 3), recordAt(1, 3)}; }, 0, "", 1},
        {"two records at one revision", [] { return std::vector<SubmissionRecord>{recordAt(1, 3), recordAt(1, 4)}; }, 7,
         "submission WAL has conflicting records at the same revision", 0},
        {"conflicting payload hashes",
         [withHash] { return std::vector<SubmissionRecord>{recordAt(1, 3), withHash(recordAt(2, 4), "h2")}; }, 7,
         "submission identity has conflicting payload hashes", 0},
        {"audit id reused across identities",
         [audited] {
             return std::vector<SubmissionRecord>{audited(recordAt(2, 3, E::RETURNED_ACCEPTED, "c1"), "a1"),
                                                  audited(recordAt(2, 4, E::RETURNED_ACCEPTED, "c2"), "a1")};
         },
         7, "recovery audit_id is reused for conflicting submissions", 2},
        {"empty log", [] { return std::vector<SubmissionRecord>{}; }, 0, "", 0},
    };
    for (const auto& row : rows) {
        testutil::TempDir dir;
        const std::string wal = dir.file("s.wal");
        writeLog(wal, row.records());
        // With no records the helper has not touched the path, so the log is created here to tell
        // an empty log from an absent one.
        if (row.records().empty()) durable_storage::DurableWriter().ensureWal(wal);
        SubmissionRegistry registry(wal, SubmissionPersistenceMode::DURABLE);
        const durable_storage::Result r = registry.restore();
        EXPECT_EQ(r.code, row.code) << row.name;
        EXPECT_EQ(r.message, row.message) << row.name;
        EXPECT_EQ(r.outcome, row.code == 0 ? 0 : 1) << row.name;
        // The number of records held is compared for successful restores alone.
        if (row.code != 0) continue;
        EXPECT_EQ(registry.snapshot().size(), row.held) << row.name;
    }
}

TEST(SubmissionRegistryRestore, NumberingAuditIdsAndAMissingLog) {
    testutil::TempDir dir;
    const std::string wal = dir.file("s.wal");
    SubmissionRecord recovered = recordAt(2, 9, E::RETURNED_ACCEPTED);
    // Only the audit id is set, without actor, role or reason. The recovery below supplies all
    // three and is still answered as a replay, so differences in them do not refuse it.
    recovered.recovery_audit_id = "a1";
    writeLog(wal, {recordAt(1, 3), recovered});
    SubmissionRegistry registry(wal, SubmissionPersistenceMode::DURABLE);
    ASSERT_EQ(registry.restore().code, 0);
    EXPECT_EQ(registry.find(identity())->record_revision, 2u);
    // Numbering continues after the highest sequence in the log: it holds 3 and 9, so c2 gets 10.
    EXPECT_EQ(begin(registry, "c2").record.global_sequence, 10u);
    EXPECT_EQ(recover(registry, E::RETURNED_ACCEPTED, "a1").status, S::REPLAYED);  // audit id known again

    testutil::TempDir empty;
    SubmissionRegistry fresh(empty.file("new/s.wal"), SubmissionPersistenceMode::DURABLE);
    ASSERT_EQ(fresh.restore().code, 0);
    // A missing log is no error: restore creates it together with its directory, and numbering
    // starts at 1.
    EXPECT_TRUE(std::filesystem::exists(empty.file("new/s.wal")));
    EXPECT_TRUE(fresh.snapshot().empty());
    EXPECT_EQ(begin(fresh).record.global_sequence, 1u);
}

TEST(SubmissionRegistryRestore, TornTailAndUndecodableRecord) {
    testutil::TempDir dir;
    const std::string wal = dir.file("s.wal");
    writeLog(wal, {recordAt(1, 3)});
    {
        // The inner scope closes the stream, so the bytes are in the file before the registry
        // reads it.
        std::ofstream out(wal, std::ios::binary | std::ios::app);
        out << "TWAL\x10";  // a record cut short
    }
    SubmissionRegistry registry(wal, SubmissionPersistenceMode::DURABLE);
    const durable_storage::Result r = registry.restore();
    EXPECT_EQ(r.code, 0);
    // Success with a message: the complete record is kept and the cut one is dropped, so callers
    // must look at the code and not at whether the message is empty.
    EXPECT_EQ(r.message, "partial WAL tail truncated during restore");
    EXPECT_EQ(registry.snapshot().size(), 1u);

    // This append relies on the torn tail being gone, otherwise the new record would follow the
    // leftover bytes. It is complete as a log record but its content is unsupported, which fails
    // the whole restore instead of being skipped.
    ASSERT_EQ(durable_storage::DurableWriter().appendWal(wal, "{\"record_type\":\"intent\",\"schema_version\":2}").code, 0);
    SubmissionRegistry broken(wal, SubmissionPersistenceMode::DURABLE);
    const durable_storage::Result bad = broken.restore();
    EXPECT_EQ(bad.code, 7);
    EXPECT_EQ(bad.message, "unsupported submission WAL record");
}

TEST(SubmissionRegistryRestore, FromAnEarlierRegistrysLog) {
    testutil::TempDir dir;
    const std::string wal = dir.file("s.wal");
    {
        // Destroyed at the end of the scope, so the second registry can learn of these submissions
        // through the log alone.
        SubmissionRegistry first(wal, SubmissionPersistenceMode::DURABLE);
        ASSERT_EQ(begin(first).status, S::COMMITTED);
        ASSERT_EQ(first.transition(identity(), E::RETURNED_ACCEPTED).status, S::COMMITTED);
        ASSERT_EQ(begin(first, "c2").status, S::COMMITTED);
    }
    SubmissionRegistry second(wal, SubmissionPersistenceMode::DURABLE);
    ASSERT_EQ(second.restore().code, 0);
    // Three log records for two identities: c1 appears as CALLING and then as accepted, and the
    // later revision replaces the earlier.
    ASSERT_EQ(second.snapshot().size(), 2u);
    EXPECT_EQ(second.find(identity())->submit_evidence, E::RETURNED_ACCEPTED);
    EXPECT_EQ(second.find(identity("c2"))->submit_evidence, E::CALLING);
    EXPECT_TRUE(second.recoveryRequired());
    // The open call c2 makes the registry ask for recovery, yet c1 is still answered: an open
    // record does not block other identities.
    EXPECT_EQ(begin(second).status, S::REPLAYED);
}

TEST(SubmissionRegistryAudit, ReconcileAfterQueries) {
    testutil::TempDir dir;
    SubmissionRegistry durable(dir.file("ctp-freeze/s.wal"), SubmissionPersistenceMode::DURABLE);
    EXPECT_EQ(durable.reconcileAfterQueries(), 0u);
    EXPECT_FALSE(std::filesystem::exists(durable.auditPath()));  // nothing unresolved, nothing written
    ASSERT_EQ(begin(durable, "c1").status, S::COMMITTED);
    ASSERT_EQ(begin(durable, "c2").status, S::COMMITTED);
    ASSERT_EQ(begin(durable, "c3").status, S::COMMITTED);
    ASSERT_EQ(durable.transition(identity("c3"), E::UNKNOWN).status, S::COMMITTED);
    // Returns 0 and resolves nothing, so c1 remains CALLING; its effect is the one audit line.
    EXPECT_EQ(durable.reconcileAfterQueries(), 0u);
    // Three records are open, but c3 is UNKNOWN and so terminal, which leaves c1 and c2 as the 2
    // unresolved. The single line also shows that the first call, with nothing pending, added
    // none.
    EXPECT_EQ(testutil::readFile(dir.file("ctp-freeze/audit/s.jsonl")),
              "{\"event\":\"submission_recovery_pending\",\"unresolved\":2}\n");
    EXPECT_EQ(durable.find(identity("c1"))->submit_evidence, E::CALLING);

    // Without a mode argument the registry works in memory. Even with an unresolved call it writes
    // no audit line and does not create the directory.
    SubmissionRegistry memory(dir.file("mem/s.wal"));
    ASSERT_EQ(begin(memory).status, S::COMMITTED);
    EXPECT_EQ(memory.reconcileAfterQueries(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("mem")));
}

TEST(SubmissionRegistryAudit, SnapshotMarkerAndManifest) {
    testutil::TempDir dir;
    SubmissionRegistry registry(dir.file("s.wal"), SubmissionPersistenceMode::DURABLE);
    // Begun in the order c2, c1 on purpose: the snapshot below lists c1 first, so records are
    // ordered by identity and not by when they arrived.
    ASSERT_EQ(begin(registry, "c2").status, S::COMMITTED);
    ASSERT_EQ(begin(registry, "c1").status, S::COMMITTED);
    const auto r1 = *registry.find(identity("c1"));
    const auto r2 = *registry.find(identity("c2"));
    ASSERT_EQ(registry.writeSnapshot(dir.file("snap.json"), dir.file("manifest.json")).code, 0);
    EXPECT_EQ(testutil::readFile(dir.file("snap.json")),
              "{\"global_sequence\":2,\"record_type\":\"submission_snapshot\",\"records\":[" +
                  SubmissionRegistry::encodeRecord(r1) + "," + SubmissionRegistry::encodeRecord(r2) +
                  "],\"schema_version\":1}");
    // The offset of 2 is not a byte position, as the log holds two whole records at this point.
    EXPECT_EQ(testutil::readFile(dir.file("manifest.json")),
              "{\"schema_version\":1,\"snapshot_path\":\"" + dir.file("snap.json") + "\",\"wal_offset\":2}");

    EXPECT_EQ(registry.compactWalAfterSnapshot("snap.json", "").message, "manifest path is empty");
    // The snapshot path is given without its directory and appears in the marker and the manifest
    // exactly as passed.
    ASSERT_EQ(registry.compactWalAfterSnapshot("snap.json", dir.file("manifest2.json")).code, 0);
    std::vector<std::string> payloads;
    ASSERT_EQ(durable_storage::DurableWriter().readWal(dir.file("s.wal"), &payloads).code, 0);
    // Compaction replaces both records in the log with one marker that names the snapshot.
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], "{\"record_type\":\"snapshot_marker\",\"snapshot\":\"snap.json\"}");
    EXPECT_EQ(testutil::readFile(dir.file("manifest2.json")),
              "{\"schema_version\":1,\"snapshot_path\":\"snap.json\",\"wal_offset\":2}");

    SubmissionRegistry memory(dir.file("mem.wal"));
    // In memory both calls report outcome 1, and the snapshot file is not created.
    EXPECT_EQ(memory.writeSnapshot(dir.file("m.json"), dir.file("mm.json")).outcome, 1);
    EXPECT_EQ(memory.compactWalAfterSnapshot("m.json", dir.file("mm.json")).outcome, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.file("m.json")));
}
