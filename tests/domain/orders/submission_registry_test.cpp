/*
 * Exercises SubmissionRegistry, which keeps one record per order identity, from the moment a call
 * to the broker starts until its outcome is known. The registry tests open records through
 * beginCalling, mostly by the begin helper, move them with transition, settleNotAccepted or
 * manualRecover, then read them back with find, snapshot or openRecords. No registry is shared
 * between tests, so revisions and global sequences can be checked as exact numbers. Results are
 * VOLATILE unless DURABLE mode is passed, which one test does, with its log in a temporary
 * directory.
 */
#include "orders/submission_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "test_util.h"

using namespace close_freeze;

namespace {

using S = SubmissionResultStatus;
using E = SubmitEvidence;

// Only the client order id varies, so two identities from this helper are equal exactly when their
// client arguments are equal.
SubmissionIdentity identity(const std::string& client = "c1") { return {"S", "A", "20261214", client}; }

// The smallest context the tests treat as valid: activity lifecycle and intent filled in, no
// reservation state and no snapshots. With no snapshot to contradict it, the intent id "c1" is
// also accepted for a record of another client.
DurableSubmissionContext plainContext() {
    DurableSubmissionContext c;
    c.activity_lifecycle = "SUBMITTING";
    c.intent_id = "c1";
    c.intent_state = "CALLING";
    return c;
}

// Opens a record with order reference "7", front 1 and session 99, the values later assertions
// expect. Calling it again for the same client gives a replay if the payload is the same and
// IDEMPOTENCY_CONFLICT if it differs, so a test that needs several records must vary client.
SubmissionResult begin(SubmissionRegistry& r, const std::string& payload = "h1",
                       const SubmissionRegistry::Prepare& prepare = {}, const std::string& client = "c1") {
    DurableSubmissionContext c = plainContext();
    // Keeps the intent id in step with the client, like the activity id built in the call below.
    c.intent_id = client;
    return r.beginCalling(identity(client), payload, "client:" + client, "", "MANUAL", "7", 1, 99, prepare, c);
}

}  // namespace

// The expected digests are fixed text, so a change to the algorithm, to the handling of bytes
// above 0x7f or to the form of 16 lower-case hex digits fails here.
TEST(SubmissionPayloadHash, GoldenValues) {
    EXPECT_EQ(SubmissionRegistry::stablePayloadHash("abc"), "e16801510db89efd");
    EXPECT_EQ(SubmissionRegistry::stablePayloadHash(""), "14650fb0739d0383");
    // UTF-8 bytes of a text with Chinese characters, hashed outside this code base.
    EXPECT_EQ(SubmissionRegistry::stablePayloadHash("\xe4\xbb\xb7\xe6\xa0\xbc rb2605"), "5b1374265a974d52");
}

TEST(SubmissionEvidenceRules, RanksTextsAndMoves) {
    // Values outside the enum, such as 9, must still give printable text and a rank instead of
    // reading past a table.
    EXPECT_STREQ(toString(static_cast<E>(9)), "UNKNOWN");
    EXPECT_STREQ(toString(static_cast<SubmissionDurability>(5)), "UNKNOWN");
    EXPECT_STREQ(toString(SubmissionDurability::VOLATILE), "VOLATILE");
    EXPECT_EQ(SubmissionRegistry::evidenceRank(static_cast<E>(9)), 3);
    EXPECT_EQ(SubmissionRegistry::evidenceRank(E::CALLING), 1);
    EXPECT_TRUE(SubmissionRegistry::validTransition(E::NOT_ATTEMPTED, E::CALLING));
    EXPECT_TRUE(SubmissionRegistry::validTransition(E::CALLING, E::UNKNOWN));
    // validTransition knows nothing of the source of a report, so it is not the whole rule. It
    // allows this move, yet the table below replays it when it comes from order entry. It refuses
    // UNKNOWN to RETURNED_ACCEPTED, yet the table commits that for a broker report.
    EXPECT_TRUE(SubmissionRegistry::validTransition(E::RETURNED_ACCEPTED, E::RETURNED_NOT_ACCEPTED));
    EXPECT_FALSE(SubmissionRegistry::validTransition(E::UNKNOWN, E::RETURNED_ACCEPTED));
    EXPECT_FALSE(SubmissionRegistry::validTransition(E::NOT_ATTEMPTED, E::RETURNED_ACCEPTED));
}

// Stored evidence x requested evidence x source x order reference -> result.
TEST(SubmissionTransition, Table) {
    // For each row a new registry is brought to the stored evidence, and then the requested move
    // is made. Revisions count commits: begin gives 1, reaching a stored evidence other than
    // CALLING gives 2, and a committed request adds one more. So UNKNOWN settled by the broker
    // ends at 3, while a replay or conflict on it stays at 2.
    struct Row {
        E stored;
        E requested;
        EvidenceSource source;
        std::string orderRef;
        S status;
        std::string error;
        std::uint64_t revision;  // of the record stored afterwards
        bool refReplaced;
    };
    const auto entry = EvidenceSource::ORDER_ENTRY;
    const auto broker = EvidenceSource::BROKER_REPORT;
    // From CALLING each outcome commits, and a request that would go backwards is replayed.
    // Repeating the same evidence commits only if it brings a new order reference: "7" is already
    // stored and replays, "8" commits. Once an outcome is stored, a differing result from order
    // entry is replayed, or is a conflict if UNKNOWN is stored. A broker report may settle UNKNOWN
    // or turn accepted into not accepted, but it conflicts when it would turn a refusal into an
    // acceptance or an acceptance into UNKNOWN.
    const std::vector<Row> rows = {
        {E::CALLING, E::RETURNED_ACCEPTED, entry, "", S::COMMITTED, "", 2, false},
        {E::CALLING, E::UNKNOWN, entry, "", S::COMMITTED, "", 2, false},
        {E::CALLING, E::RETURNED_NOT_ACCEPTED, entry, "8", S::COMMITTED, "", 2, true},
        {E::CALLING, E::NOT_ATTEMPTED, entry, "", S::REPLAYED, "", 1, false},
        {E::CALLING, E::CALLING, entry, "", S::REPLAYED, "", 1, false},
        {E::CALLING, E::CALLING, entry, "7", S::REPLAYED, "", 1, false},
        {E::CALLING, E::CALLING, entry, "8", S::COMMITTED, "", 2, true},
        {E::RETURNED_ACCEPTED, E::CALLING, entry, "", S::REPLAYED, "", 2, false},
        // A call result never overrides what the broker reported: the stored record answers.
        {E::RETURNED_ACCEPTED, E::RETURNED_NOT_ACCEPTED, entry, "", S::REPLAYED, "", 2, false},
        {E::RETURNED_ACCEPTED, E::RETURNED_NOT_ACCEPTED, broker, "", S::COMMITTED, "", 3, false},
        {E::RETURNED_ACCEPTED, E::UNKNOWN, entry, "", S::REPLAYED, "", 2, false},
        {E::RETURNED_ACCEPTED, E::UNKNOWN, broker, "", S::CONFLICT, "SUBMISSION_STATE_CONFLICT", 2, false},
        {E::RETURNED_NOT_ACCEPTED, E::RETURNED_ACCEPTED, entry, "", S::REPLAYED, "", 2, false},
        {E::RETURNED_NOT_ACCEPTED, E::UNKNOWN, entry, "", S::REPLAYED, "", 2, false},
        {E::RETURNED_NOT_ACCEPTED, E::RETURNED_ACCEPTED, broker, "", S::CONFLICT, "SUBMISSION_STATE_CONFLICT", 2, false},
        {E::RETURNED_NOT_ACCEPTED, E::RETURNED_NOT_ACCEPTED, entry, "8", S::COMMITTED, "", 3, true},
        {E::UNKNOWN, E::RETURNED_ACCEPTED, entry, "", S::CONFLICT, "SUBMISSION_STATE_CONFLICT", 2, false},
        {E::UNKNOWN, E::RETURNED_NOT_ACCEPTED, entry, "", S::CONFLICT, "SUBMISSION_STATE_CONFLICT", 2, false},
        {E::UNKNOWN, E::RETURNED_ACCEPTED, broker, "", S::COMMITTED, "", 3, false},
        {E::UNKNOWN, E::RETURNED_NOT_ACCEPTED, broker, "8", S::COMMITTED, "", 3, true},
        {E::UNKNOWN, E::CALLING, broker, "", S::REPLAYED, "", 2, false},
    };
    for (const auto& row : rows) {
        const std::string name = std::string(toString(row.stored)) + " -> " + toString(row.requested) +
                                 (row.source == broker ? " (broker)" : "") + " ref '" + row.orderRef + "'";
        SubmissionRegistry registry("unused.wal");
        ASSERT_EQ(begin(registry).status, S::COMMITTED) << name;
        // begin already leaves the record in CALLING. Asking for CALLING again would be a replay,
        // not a commit, and would stop the test at the assertion below.
        if (row.stored != E::CALLING) {
            // No source is passed here; a call without one behaves like the order entry rows of
            // the table.
            ASSERT_EQ(registry.transition(identity(), row.stored).status, S::COMMITTED) << name;
        }
        // Taken before the move under test, as the base for the sequence and revision checks
        // below. The dereference relies on the assertions above having proved that the record
        // exists.
        const SubmissionRecord before = *registry.find(identity());
        const SubmissionResult r = registry.transition(identity(), row.requested, row.orderRef, 0, 0, row.source);
        EXPECT_EQ(r.status, row.status) << name;
        EXPECT_EQ(r.error_code, row.error) << name;
        const SubmissionRecord after = *registry.find(identity());
        EXPECT_EQ(after.record_revision, row.revision) << name;
        // An empty reference means "keep what is stored", so rows that pass "" still expect the
        // "7" from begin.
        EXPECT_EQ(after.order_ref, row.refReplaced ? row.orderRef : "7") << name;
        EXPECT_EQ(after.front_id, 1) << name;  // 0 keeps the stored front and session
        EXPECT_EQ(after.session_id, 99) << name;
        if (r.status == S::COMMITTED) {
            EXPECT_EQ(r.record.submit_evidence, row.requested) << name;
            EXPECT_EQ(r.record.terminal, SubmissionRegistry::isTerminal(row.requested)) << name;
            // Each commit takes the next global sequence. With one record in the registry, begin
            // takes 1, the move to the stored evidence 2 and the requested move 3.
            EXPECT_EQ(r.record.global_sequence, before.global_sequence + 1) << name;
            EXPECT_EQ(r.durability, SubmissionDurability::VOLATILE) << name;
        } else if (r.status == S::REPLAYED) {
            // A replay carries the stored record unchanged, so the caller learns the evidence that
            // stands, not the evidence it asked for.
            EXPECT_EQ(r.record.record_revision, before.record_revision) << name;
            EXPECT_EQ(r.durability, SubmissionDurability::VOLATILE) << name;
        } else {
            // A conflict comes with an empty record. Stored revisions start at 1, so 0 shows that
            // nothing was filled in, and a caller that wants the standing record has to call find.
            EXPECT_EQ(r.durability, SubmissionDurability::UNKNOWN) << name;
            EXPECT_EQ(r.record.record_revision, 0u) << name;
        }
    }
}

// The broker's refusal, or a recovery that found no order: not accepted, with the reason.
TEST(SubmissionTransition, SettledNotAcceptedKeepsTheFirstReason) {
    // The evidence in stored is reached through transition with storedBy as its source. The status
    // and code columns then describe the first settleNotAccepted call.
    struct Row {
        const char* name;
        E stored;
        EvidenceSource storedBy;
        S status;
        E after;
        const char* code;  // on the record afterwards
    };
    const auto entry = EvidenceSource::ORDER_ENTRY;
    const auto broker = EvidenceSource::BROKER_REPORT;
    // The last row is the special one: the refusal came from the call itself and has no code.
    // Settling it afterwards is a replay, so the code stays empty and the later reason is not
    // filled in.
    const Row rows[] = {
        {"calling", E::CALLING, entry, S::COMMITTED, E::RETURNED_NOT_ACCEPTED, "CTP_ERROR_31"},
        {"unknown after a throw", E::UNKNOWN, entry, S::COMMITTED, E::RETURNED_NOT_ACCEPTED, "CTP_ERROR_31"},
        {"accepted, then refused", E::RETURNED_ACCEPTED, broker, S::COMMITTED, E::RETURNED_NOT_ACCEPTED,
         "CTP_ERROR_31"},
        {"already refused by the call", E::RETURNED_NOT_ACCEPTED, entry, S::REPLAYED, E::RETURNED_NOT_ACCEPTED, ""},
    };
    for (const auto& row : rows) {
        SubmissionRegistry registry("unused.wal");
        ASSERT_EQ(begin(registry).status, S::COMMITTED) << row.name;
        if (row.stored != E::CALLING) {
            ASSERT_EQ(registry.transition(identity(), row.stored, "", 0, 0, row.storedBy).status, S::COMMITTED)
                << row.name;
        }
        // Settling has the weight of a broker report: it commits on UNKNOWN and on
        // RETURNED_ACCEPTED, where the same move from order entry would be a conflict or a replay.
        const auto r = registry.settleNotAccepted(identity(), "CTP_ERROR_31", "CTP:资金不足");
        EXPECT_EQ(r.status, row.status) << row.name;
        const auto stored = *registry.find(identity());
        EXPECT_EQ(stored.submit_evidence, row.after) << row.name;
        EXPECT_EQ(stored.refusal_code, row.code) << row.name;
        // The second report of the same refusal (or another reason) changes nothing.
        EXPECT_EQ(registry.settleNotAccepted(identity(), "SUBMISSION_NOT_AT_BROKER", "").status, S::REPLAYED)
            << row.name;
        EXPECT_EQ(registry.find(identity())->refusal_code, row.code) << row.name;
        // A late call result cannot turn it around.
        EXPECT_EQ(registry.transition(identity(), E::UNKNOWN).status, S::REPLAYED) << row.name;
        EXPECT_EQ(registry.find(identity())->submit_evidence, E::RETURNED_NOT_ACCEPTED) << row.name;
    }
}

// Records are open while their evidence is CALLING or UNKNOWN. The mark lets a reader tell records
// that have not moved since it was taken from those that have, by comparing their global sequence
// with it.
TEST(SubmissionTransition, OpenRecordsAndTheSequenceMark) {
    SubmissionRegistry registry("unused.wal");
    EXPECT_TRUE(registry.openRecords().empty());
    const auto first = registry.sequenceMark();
    ASSERT_EQ(begin(registry, "h1", {}, "c1").status, S::COMMITTED);
    ASSERT_EQ(begin(registry, "h1", {}, "c2").status, S::COMMITTED);
    ASSERT_EQ(begin(registry, "h1", {}, "c3").status, S::COMMITTED);
    const auto mark = registry.sequenceMark();
    EXPECT_EQ(mark, first + 3);
    // The three begins took sequences 1 to 3, so this commit takes 4. That puts c2 at or above the
    // mark, while c1 stays below it with 1.
    ASSERT_EQ(registry.transition(identity("c2"), E::UNKNOWN).status, S::COMMITTED);
    ASSERT_EQ(registry.transition(identity("c3"), E::RETURNED_ACCEPTED, "", 0, 0, EvidenceSource::BROKER_REPORT).status,
              S::COMMITTED);
    // c3 is accepted and drops out. c2 stays although its call has ended, because UNKNOWN does not
    // say whether the broker has the order.
    const auto open = registry.openRecords();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].identity.client_order_id, "c1");
    EXPECT_LT(open[0].global_sequence, mark);
    EXPECT_EQ(open[1].identity.client_order_id, "c2");
    EXPECT_EQ(open[1].submit_evidence, E::UNKNOWN);
    EXPECT_GE(open[1].global_sequence, mark);  // moved after the mark
}

TEST(SubmissionTransition, FrontSessionAndMissingRecords) {
    SubmissionRegistry registry("unused.wal");
    // A move on an unknown identity is refused and creates nothing: the begin that follows commits
    // as a first write, not as a replay.
    EXPECT_EQ(registry.transition(identity(), E::RETURNED_ACCEPTED).error_code, "SUBMISSION_NOT_FOUND");
    ASSERT_EQ(begin(registry).status, S::COMMITTED);
    // Front and session are judged separately: 3 replaces the stored front 1, while 0 keeps the
    // stored session 99.
    const auto r = registry.transition(identity(), E::RETURNED_ACCEPTED, "", 3, 0);
    EXPECT_EQ(r.record.front_id, 3);
    EXPECT_EQ(r.record.session_id, 99);
}

TEST(SubmissionTransition, BrokerReportSettlesUnknownAndEndsRecovery) {
    SubmissionRegistry registry("unused.wal");
    ASSERT_EQ(begin(registry).status, S::COMMITTED);
    EXPECT_TRUE(registry.recoveryRequired());
    ASSERT_EQ(registry.transition(identity(), E::UNKNOWN).status, S::COMMITTED);
    EXPECT_TRUE(registry.recoveryRequired());
    // The conflict must leave the record as it was, so recovery stays required and the revision
    // does not move. That is why the settled record has revision 3: begin, UNKNOWN, broker report.
    EXPECT_EQ(registry.transition(identity(), E::RETURNED_ACCEPTED).error_code, "SUBMISSION_STATE_CONFLICT");
    EXPECT_TRUE(registry.recoveryRequired());
    const auto settled =
        registry.transition(identity(), E::RETURNED_ACCEPTED, "", 0, 0, EvidenceSource::BROKER_REPORT);
    EXPECT_EQ(settled.status, S::COMMITTED);
    EXPECT_EQ(settled.record.record_revision, 3u);
    EXPECT_FALSE(registry.recoveryRequired());
}

TEST(SubmissionBeginCalling, ContextCheck) {
    // Each edit starts from a valid set of arguments and changes just what its name says. It works
    // on references, as the activity id and reservation id are passed beside the context and not
    // inside it.
    struct Row {
        const char* name;
        std::function<void(std::string& activity, std::string& reservation, DurableSubmissionContext&)> edit;
        bool valid;
    };
    auto activity = [] {
        OrderActivityUpdate u;
        u.client_order_id = "c1";
        return u;
    };
    // The first argument is the client order id and the second the reservation's own id. Both are
    // strings, so swapping them would compile; the intent builder below takes the same order.
    auto reservation = [](const std::string& client, const std::string& id) {
        CloseReservation r;
        r.client_order_id = client;
        r.reservation_id = id;
        return r;
    };
    auto intent = [](const std::string& client, const std::string& id) {
        SubmissionIntent i;
        i.client_order_id = client;
        i.intent_id = id;
        return i;
    };
    using Ctx = DurableSubmissionContext;
    // The rules the rows pin down: activity id and lifecycle are required, a reservation id and
    // its state come together or not at all, and an intent id needs a state, though both may be
    // absent. Snapshots must agree with the ids beside them and with each other. If there is an
    // activity snapshot but no intent snapshot, the intent id has to be the snapshot's client
    // order id.
    const std::vector<Row> rows = {
        {"plain", [](std::string&, std::string&, Ctx&) {}, true},
        {"no activity id", [](std::string& a, std::string&, Ctx&) { a.clear(); }, false},
        {"no lifecycle", [](std::string&, std::string&, Ctx& c) { c.activity_lifecycle.clear(); }, false},
        {"reservation without state", [](std::string&, std::string& r, Ctx&) { r = "shadow-reservation-1"; }, false},
        {"reservation with state",
         [](std::string&, std::string& r, Ctx& c) {
             r = "shadow-reservation-1";
             c.reservation_state = "SUBMITTING";
         },
         true},
        {"state without reservation", [](std::string&, std::string&, Ctx& c) { c.reservation_state = "SUBMITTING"; },
         false},
        {"intent id without state", [](std::string&, std::string&, Ctx& c) { c.intent_state.clear(); }, false},
        {"no intent at all",
         [](std::string&, std::string&, Ctx& c) {
             c.intent_id.clear();
             c.intent_state.clear();
         },
         true},
        {"activity snapshot, intent id is its client order id",
         [activity](std::string&, std::string&, Ctx& c) { c.activity_snapshot = activity(); }, true},
        {"activity snapshot, other intent id",
         [activity](std::string&, std::string&, Ctx& c) {
             c.activity_snapshot = activity();
             c.intent_id = "i9";
         },
         false},
        {"reservation snapshot of another client",
         [activity, reservation](std::string&, std::string& r, Ctx& c) {
             // validDurableContext is given no SubmissionIdentity, so the activity snapshot for c1
             // is here for the reservation's c2 to disagree with. The reservation id itself
             // matches.
             r = "shadow-reservation-1";
             c.reservation_state = "SUBMITTING";
             c.activity_snapshot = activity();
             c.reservation_snapshot = reservation("c2", "shadow-reservation-1");
         },
         false},
        {"reservation snapshot of another reservation",
         [reservation](std::string&, std::string& r, Ctx& c) {
             r = "shadow-reservation-1";
             c.reservation_state = "SUBMITTING";
             c.reservation_snapshot = reservation("c1", "shadow-reservation-2");
         },
         false},
        {"intent snapshot names the intent",
         [intent](std::string&, std::string&, Ctx& c) {
             // The intent id may differ from the client order id when the intent snapshot carries
             // the same id. The next row leaves the intent id at "c1" and is refused for the same
             // snapshot.
             c.intent_id = "lock-1";
             c.intent_snapshot = intent("c1", "lock-1");
         },
         true},
        {"intent snapshot of another intent",
         [intent](std::string&, std::string&, Ctx& c) { c.intent_snapshot = intent("c1", "lock-1"); }, false},
    };
    for (const auto& row : rows) {
        // Built anew for each row, since the edits change them in place.
        std::string activityId = "client:c1";
        std::string reservationId;
        DurableSubmissionContext c = plainContext();
        row.edit(activityId, reservationId, c);
        EXPECT_EQ(SubmissionRegistry::validDurableContext(activityId, reservationId, c), row.valid) << row.name;
        SubmissionRegistry registry("unused.wal");
        // The static check and beginCalling must give the same verdict, so a caller can test a
        // context beforehand without opening a record.
        const auto r = registry.beginCalling(identity(), "h1", activityId, reservationId, "MANUAL", "7", 1, 99, {}, c);
        EXPECT_EQ(r.status, row.valid ? S::COMMITTED : S::FAILED) << row.name;
        EXPECT_EQ(r.error_code, row.valid ? "" : "INVALID_DURABLE_SUBMISSION_CONTEXT") << row.name;
    }
}

TEST(SubmissionBeginCalling, IdentityAndReplays) {
    SubmissionRegistry registry("unused.wal");
    // An empty order reference, an empty identity field and an empty payload hash all give the
    // same error. None of these refusals uses up a sequence: the first good begin below still gets
    // 1.
    EXPECT_EQ(registry.beginCalling(identity(), "h1", "client:c1", "", "MANUAL", "", 1, 99, {}, plainContext()).error_code,
              "INVALID_SUBMISSION_IDENTITY");
    EXPECT_EQ(registry.beginCalling({"S", "", "20261214", "c1"}, "h1", "client:c1", "", "MANUAL", "7", 1, 99, {},
                                    plainContext())
                  .error_code,
              "INVALID_SUBMISSION_IDENTITY");
    EXPECT_EQ(begin(registry, "").error_code, "INVALID_SUBMISSION_IDENTITY");

    const auto first = begin(registry);
    ASSERT_EQ(first.status, S::COMMITTED);
    EXPECT_EQ(first.durability, SubmissionDurability::VOLATILE);
    EXPECT_EQ(first.record.submit_evidence, E::CALLING);
    EXPECT_EQ(first.record.record_revision, 1u);
    EXPECT_EQ(first.record.global_sequence, 1u);
    EXPECT_EQ(first.record.activity_lifecycle, "SUBMITTING");
    EXPECT_EQ(first.record.intent_state, "CALLING");
    EXPECT_FALSE(first.record.terminal);

    ASSERT_EQ(registry.transition(identity(), E::RETURNED_NOT_ACCEPTED).status, S::COMMITTED);
    const auto replay = begin(registry);  // whatever the stored evidence
    EXPECT_EQ(replay.status, S::REPLAYED);
    EXPECT_EQ(replay.durability, SubmissionDurability::VOLATILE);
    EXPECT_EQ(replay.record.submit_evidence, E::RETURNED_NOT_ACCEPTED);
    // Same identity with another payload. The conflict comes even though the record is already
    // settled, so an identity is not free for reuse once its order has been refused.
    const auto conflict = begin(registry, "h2");
    EXPECT_EQ(conflict.status, S::CONFLICT);
    EXPECT_EQ(conflict.error_code, "IDEMPOTENCY_CONFLICT");
    EXPECT_EQ(conflict.durability, SubmissionDurability::UNKNOWN);
}

TEST(SubmissionBeginCalling, AStatusOnlyAnswerLeavesTheRecordOutOfACommit) {
    SubmissionRegistry registry("unused.wal");
    // With STATUS_ONLY a commit reports status and durability but leaves the record empty, so a
    // caller must not read the order reference or revision from it.
    const auto statusOnly = SubmissionRegistry::CommitAnswer::STATUS_ONLY;
    const auto first = registry.beginCalling(identity(), "h1", "client:c1", "", "MANUAL", "7", 1, 99, {},
                                             plainContext(), statusOnly);
    ASSERT_EQ(first.status, S::COMMITTED);
    EXPECT_EQ(first.durability, SubmissionDurability::VOLATILE);
    EXPECT_TRUE(first.record.identity.client_order_id.empty());
    EXPECT_EQ(first.record.record_revision, 0u);
    // Stored all the same; a replay answers with the stored record.
    const auto stored = registry.find(identity());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->order_ref, "7");
    EXPECT_EQ(stored->submit_evidence, E::CALLING);
    // Passes order reference "8" on purpose. The payload is the same, so this is a replay that
    // returns the stored "7" and does not overwrite it.
    const auto replay = registry.beginCalling(identity(), "h1", "client:c1", "", "MANUAL", "8", 1, 99, {},
                                              plainContext(), statusOnly);
    EXPECT_EQ(replay.status, S::REPLAYED);
    EXPECT_EQ(replay.record.order_ref, "7");
    EXPECT_EQ(replay.record.identity.client_order_id, "c1");
}

TEST(SubmissionBeginCalling, ConflictWhileTheFirstWriteIsInFlight) {
    SubmissionRegistry registry("unused.wal");
    SubmissionResult during;
    // prepare runs while the first write is pending, on the same thread, so the registry must not
    // hold a plain mutex around it or the inner begin would deadlock. The inner call uses "h2"
    // because a begin with the same payload waits for the pending entry, and here it would wait
    // for its own caller.
    const auto first = begin(registry, "h1", [&] { during = begin(registry, "h2"); });
    EXPECT_EQ(first.status, S::COMMITTED);
    EXPECT_EQ(during.status, S::CONFLICT);
    EXPECT_EQ(during.error_code, "IDEMPOTENCY_CONFLICT");
}

TEST(SubmissionBeginCalling, ThrowingPrepareLeavesNothingBehind) {
    SubmissionRegistry registry("unused.wal");
    // The exception is turned into a FAILED result and does not reach the caller of beginCalling.
    const auto failed = begin(registry, "h1", [] { throw std::runtime_error("no"); });
    EXPECT_EQ(failed.status, S::FAILED);
    EXPECT_EQ(failed.error_code, "SUBMISSION_PREPARE_FAILED");
    EXPECT_FALSE(registry.find(identity()).has_value());
    const auto second = begin(registry);  // would wait forever on a leftover pending entry
    EXPECT_EQ(second.status, S::COMMITTED);
    EXPECT_EQ(second.record.global_sequence, 1u);  // the failed prepare took no number
}

TEST(SubmissionBeginCalling, DurableModeWritesTheRecordFirst) {
    testutil::TempDir dir;
    const std::string wal = dir.file("ctp-freeze/s.wal");
    SubmissionRegistry registry(wal, SubmissionPersistenceMode::DURABLE);
    const auto r = begin(registry);
    EXPECT_EQ(r.status, S::COMMITTED);
    EXPECT_EQ(r.durability, SubmissionDurability::DURABLE);
    // The replay reports the durability of the stored record and appends nothing, which is why the
    // log below holds one payload after two begins.
    EXPECT_EQ(begin(registry).durability, SubmissionDurability::DURABLE);  // replay
    std::vector<std::string> payloads;
    // The log is read while the registry is still alive, so the record has to be in the file by
    // the time beginCalling returns, not only when the registry is destroyed.
    ASSERT_EQ(durable_storage::DurableWriter().readWal(wal, &payloads).code, 0);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], SubmissionRegistry::encodeRecord(r.record));
    // The audit path is derived from the log path: an "audit" directory beside the log, with the
    // same base name and the extension jsonl.
    EXPECT_EQ(registry.auditPath(), dir.file("ctp-freeze/audit/s.jsonl"));
}

// The two questions differ for an accepted order. recoveryRequired is about records whose outcome
// is open, while recoveryQueriesRequired also stays true for an accepted record that carries an
// activity snapshot, until it is refused.
TEST(SubmissionRecoveryQueries, WithAndWithoutSnapshots) {
    SubmissionRegistry plain("unused.wal");
    ASSERT_EQ(begin(plain).status, S::COMMITTED);
    EXPECT_TRUE(plain.recoveryQueriesRequired());
    ASSERT_EQ(plain.transition(identity(), E::RETURNED_ACCEPTED).status, S::COMMITTED);
    EXPECT_FALSE(plain.recoveryQueriesRequired());
    EXPECT_FALSE(plain.recoveryRequired());

    SubmissionRegistry carried("unused.wal");
    DurableSubmissionContext c = plainContext();
    // The optional must hold a value before the next line writes through it.
    c.activity_snapshot = OrderActivityUpdate();
    c.activity_snapshot->client_order_id = "c1";
    ASSERT_EQ(carried.beginCalling(identity(), "h1", "client:c1", "", "MANUAL", "7", 1, 99, {}, c).status, S::COMMITTED);
    ASSERT_EQ(carried.transition(identity(), E::RETURNED_ACCEPTED).status, S::COMMITTED);
    EXPECT_TRUE(carried.recoveryQueriesRequired());
    EXPECT_FALSE(carried.recoveryRequired());
    ASSERT_EQ(carried.transition(identity(), E::RETURNED_NOT_ACCEPTED, "", 0, 0, EvidenceSource::BROKER_REPORT).status,
              S::COMMITTED);
    EXPECT_FALSE(carried.recoveryQueriesRequired());
    // Settling a record does not remove it; it is still listed.
    EXPECT_EQ(carried.snapshot().size(), 1u);
}

// The migration's pending-acks check: a record still in its call counts until an outcome, an
// UNKNOWN outcome included, makes it terminal.
TEST(SubmissionUnfinishedCall, OnlyARecordStillCalling) {
    SubmissionRegistry registry("unused.wal");
    EXPECT_FALSE(registry.hasUnfinishedCall());
    ASSERT_EQ(begin(registry).status, S::COMMITTED);
    // Another client, so the different payload opens a second record and does not conflict with
    // the first.
    ASSERT_EQ(begin(registry, "h2", {}, "c2").status, S::COMMITTED);
    EXPECT_TRUE(registry.hasUnfinishedCall());
    ASSERT_EQ(registry.transition(identity(), E::RETURNED_ACCEPTED).status, S::COMMITTED);
    EXPECT_TRUE(registry.hasUnfinishedCall());
    ASSERT_EQ(registry.transition(identity("c2"), E::UNKNOWN).status, S::COMMITTED);
    EXPECT_FALSE(registry.hasUnfinishedCall());
    // UNKNOWN ends the call but not the doubt: the record is terminal and still requires recovery.
    // terminal must therefore not be read as "settled".
    EXPECT_TRUE(registry.recoveryRequired());
    for (const auto& record : registry.snapshot()) EXPECT_TRUE(record.terminal) << record.identity.client_order_id;
}

// Records are looked up by a hash; what is listed comes out in identity order all the same.
TEST(SubmissionRegistryListing, SnapshotAndOpenRecordsInIdentityOrder) {
    SubmissionRegistry r("unused.wal");
    std::vector<std::string> clients;
    // Runs from c140 down to c101, so a listing in insertion order would fail. Starting above 100
    // keeps the ids equally long, which makes text order and number order the same.
    for (int i = 40; i > 0; --i) clients.push_back("c" + std::to_string(100 + i));
    for (const std::string& client : clients) ASSERT_EQ(begin(r, "h1", {}, client).status, S::COMMITTED);
    ASSERT_EQ(r.transition(identity("c120"), E::RETURNED_ACCEPTED).status, S::COMMITTED);

    std::vector<std::string> sorted = clients;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> listed;
    for (const SubmissionRecord& record : r.snapshot()) listed.push_back(record.identity.client_order_id);
    EXPECT_EQ(listed, sorted);

    // The accepted c120 is no longer open, and the other 39 must keep their order.
    sorted.erase(std::find(sorted.begin(), sorted.end(), "c120"));
    listed.clear();
    for (const SubmissionRecord& record : r.openRecords()) listed.push_back(record.identity.client_order_id);
    EXPECT_EQ(listed, sorted);
}

// Records are kept compact in memory; whatever is read back is the record as written, whether its
// texts repeat its client order id or not.
TEST(SubmissionRecordStorage, ReadsBackEveryFieldAsWritten) {
    SubmissionRegistry registry("unused.wal");
    // First shape: activity id, intent id and snapshot all repeat the client order id, so every
    // one of them could be stored in shortened form.
    DurableSubmissionContext repeating = plainContext();  // intent id "c1"
    OrderActivityUpdate activity;
    activity.site_id = "S";
    activity.client_order_id = "c1";
    activity.order_ref = "7";
    activity.volume = 2;
    repeating.activity_snapshot = activity;
    ASSERT_EQ(registry.beginCalling(identity("c1"), "h1", "client:c1", "", "MANUAL", "7", 1, 99, {}, repeating).status,
              S::COMMITTED);

    DurableSubmissionContext own;
    own.activity_lifecycle = "SUBMITTING";
    own.intent_id = "lock:p1";
    own.intent_state = "CALLING";
    // "client:c2x" is the usual "client:c2" with one more character, and further down "client:c"
    // is one character short for c3. A compact form that checked only a prefix would read these
    // near misses back wrongly.
    ASSERT_EQ(registry.beginCalling(identity("c2"), "h2", "client:c2x", "", "CONDITIONAL", "8", 1, 99, {}, own).status,
              S::COMMITTED);
    ASSERT_EQ(registry.settleNotAccepted(identity("c2"), "CTP_ERROR_31", "CTP:资金不足").status, S::COMMITTED);
    ASSERT_EQ(registry.beginCalling(identity("c3"), "h3", "client:c", "", "MANUAL", "9", 1, 99, {}, plainContext()).status,
              S::COMMITTED);
    // Manual recovery moves a record that is still CALLING to an outcome and stores who did it, in
    // which role, under which audit id and why. The four texts are checked one by one below, so a
    // swapped pair would show.
    ASSERT_EQ(registry.manualRecover(identity("c3"), E::RETURNED_ACCEPTED, "ops", "operator", "a1", "checked").status,
              S::COMMITTED);

    const auto c1 = registry.find(identity("c1"));
    ASSERT_TRUE(c1);
    EXPECT_EQ(c1->identity, identity("c1"));
    EXPECT_EQ(c1->activity_id, "client:c1");
    EXPECT_EQ(c1->intent_id, "c1");
    ASSERT_TRUE(c1->activity_snapshot);
    EXPECT_EQ(c1->activity_snapshot->client_order_id, "c1");
    EXPECT_EQ(c1->activity_snapshot->site_id, "S");
    EXPECT_EQ(c1->activity_snapshot->volume, 2);
    // Texts that were never set must read back empty and not pick up the client order id or a
    // neighbour's value.
    EXPECT_TRUE(c1->refusal_code.empty());
    EXPECT_TRUE(c1->recovery_audit_id.empty());

    const auto c2 = registry.find(identity("c2"));
    ASSERT_TRUE(c2);
    EXPECT_EQ(c2->activity_id, "client:c2x");
    EXPECT_EQ(c2->intent_id, "lock:p1");
    EXPECT_EQ(c2->source, "CONDITIONAL");
    EXPECT_EQ(c2->submit_evidence, E::RETURNED_NOT_ACCEPTED);
    EXPECT_EQ(c2->refusal_code, "CTP_ERROR_31");
    EXPECT_EQ(c2->refusal_message, "CTP:资金不足");
    EXPECT_FALSE(c2->activity_snapshot);

    const auto c3 = registry.find(identity("c3"));
    ASSERT_TRUE(c3);
    EXPECT_EQ(c3->activity_id, "client:c");
    EXPECT_EQ(c3->intent_id, "c1");  // plainContext's, not this record's client order id
    EXPECT_EQ(c3->recovery_actor, "ops");
    EXPECT_EQ(c3->recovery_role, "operator");
    EXPECT_EQ(c3->recovery_audit_id, "a1");
    EXPECT_EQ(c3->recovery_reason, "checked");
    EXPECT_TRUE(c3->terminal);

    // A close's reservation: owned by the order itself, and by another owner.
    for (const char* owner : {"c4", "owner-9"}) {
        // Comparing with a std::string compares the text, not the pointers. The first round has
        // owner and client both "c4"; the second has "owner-9" as owner and c5 as client, so the
        // owner must be stored in its own right.
        const std::string client = owner == std::string("c4") ? "c4" : "c5";
        CloseReservation reservation;
        reservation.reservation_id = "shadow-reservation-" + client;
        reservation.owner_type = "MANUAL";
        reservation.owner_id = owner;
        reservation.client_order_id = client;
        reservation.requested_volume = 3;
        DurableSubmissionContext close = plainContext();
        close.intent_id = client;
        close.reservation_state = "SUBMITTING";
        close.reservation_snapshot = reservation;
        ASSERT_EQ(registry.beginCalling(identity(client), "h4", "client:" + client, reservation.reservation_id,
                                        "MANUAL", "10", 1, 99, {}, close)
                      .status,
                  S::COMMITTED);
        const auto stored = registry.find(identity(client));
        ASSERT_TRUE(stored && stored->reservation_snapshot);
        EXPECT_EQ(stored->reservation_snapshot->owner_id, owner);
        EXPECT_EQ(stored->reservation_snapshot->client_order_id, client);
        EXPECT_EQ(stored->reservation_snapshot->reservation_id, reservation.reservation_id);
        EXPECT_EQ(stored->reservation_snapshot->requested_volume, 3);
        EXPECT_EQ(stored->intent_id, client);
    }

    // The listing reads the same records, byte for byte.
    const auto listed = registry.snapshot();
    // Five records, c1 to c5, listed in identity order, so the first three can be matched by index
    // with the copies found above.
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(SubmissionRegistry::encodeRecord(listed[0]), SubmissionRegistry::encodeRecord(*c1));
    EXPECT_EQ(SubmissionRegistry::encodeRecord(listed[1]), SubmissionRegistry::encodeRecord(*c2));
    EXPECT_EQ(SubmissionRegistry::encodeRecord(listed[2]), SubmissionRegistry::encodeRecord(*c3));
    // A replay answers with the whole record too.
    const auto replay =
        registry.beginCalling(identity("c1"), "h1", "client:c1", "", "MANUAL", "7", 1, 99, {}, repeating);
    ASSERT_EQ(replay.status, S::REPLAYED);
    // c1 has not moved since it was found, so the replay must encode to the same bytes, revision,
    // sequence and activity snapshot included.
    EXPECT_EQ(SubmissionRegistry::encodeRecord(replay.record), SubmissionRegistry::encodeRecord(*c1));
}
