/*
 * Drives a registry that keeps order-submission intents under rising sequence numbers and, in
 * durable mode, also writes its changes to a log from which the intents can be rebuilt. The
 * parameterized tests run the same steps in memory and durably, so the held intents must agree and
 * only the reported outcome, the durability and the file on disk may differ. Some of them finish
 * by replaying the log into a second registry and comparing the encoded records. The remaining
 * tests fix one mode, or no registry at all, to cover restoring, refused appends, text that cannot
 * be encoded, and the record format.
 */
#include "orders/intent_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "log_capture.h"
#include "test_util.h"

using namespace close_freeze;
using ports::trading::HedgeFlag;

namespace {

// Base intent for most tests. Type, state and sequence stay at their defaults, and that default
// type is one the lock methods accept. Instrument, exchange, hedge flag and side equal the
// arguments LockCoverage asks with, so changing one of them takes the intent out of the coverage.
SubmissionIntent lockIntent(const std::string& id, const std::string& client, int planned = 5) {
    SubmissionIntent i;
    i.intent_id = id;
    i.client_order_id = client;
    i.owner_id = "owner";
    i.operation = "LOCK";
    i.protected_position_side = "LONG";
    i.lock_plan_id = "plan-1";
    i.instrument_id = "rb2605";
    i.exchange_id = "SHFE";
    i.hedge_flag = HedgeFlag::SPECULATION;
    i.planned_volume = planned;
    return i;
}

// One registry per test, in memory or durable under a fresh folder.
class IntentRegistryModes : public ::testing::TestWithParam<SubmissionPersistenceMode> {
protected:
    // No restore is run here. Tests prepare intents straight away, so a durable registry must
    // accept changes while its log does not exist yet.
    void SetUp() override {
        registry = std::make_unique<IntentRegistry>(dir.file("ctp-freeze/intents.wal"), GetParam());
    }
    bool durable() const { return GetParam() == SubmissionPersistenceMode::DURABLE; }
    // Success is told by code and status, not by outcome: a durable success has outcome 0, while
    // an in-memory success has outcome 1 because nothing was made durable.
    void expectSuccess(const IntentResult& r, const std::string& what) const {
        EXPECT_EQ(r.code, 0) << what << ": " << r.message;
        EXPECT_EQ(r.status, IntentResultStatus::OK) << what;
        EXPECT_EQ(r.outcome, durable() ? 0 : 1) << what;
        EXPECT_EQ(r.durability, durable() ? SubmissionDurability::DURABLE : SubmissionDurability::VOLATILE) << what;
    }
    // A refusal looks the same in both modes: outcome 1 and durability UNKNOWN, even in memory
    // where a success would say VOLATILE. A failed append may also have outcome 2, so that test
    // checks its fields by hand.
    void expectFailure(const IntentResult& r, int code, const std::string& message, IntentResultStatus status) const {
        EXPECT_EQ(r.code, code) << message;
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.outcome, 1) << message;
        EXPECT_EQ(r.status, status) << message;
        EXPECT_EQ(r.durability, SubmissionDurability::UNKNOWN) << message;
    }
    // Searches a snapshot and returns the match by value, so the result stays valid after the
    // snapshot is gone. A missing id records a failure without stopping the test, and the caller
    // goes on with a default intent.
    SubmissionIntent only(const std::string& id) const {
        for (const auto& i : registry->snapshot()) {
            if (i.intent_id == id) return i;
        }
        ADD_FAILURE() << "no intent " << id;
        return SubmissionIntent();
    }
    // What a restore of the log rebuilds: equal to what is held, in durable mode.
    void expectLogMatches() const {
        // In memory the check turns round: no file may have appeared at the log path.
        if (!durable()) {
            EXPECT_FALSE(std::filesystem::exists(registry->walPath()));
            return;
        }
        // The second registry reads the path while the first is still alive, so records must be in
        // the file when a change returns, not just when the registry is destroyed.
        IntentRegistry again(registry->walPath(), SubmissionPersistenceMode::DURABLE);
        ASSERT_EQ(again.restore().code, 0);
        const auto held = registry->snapshot();
        const auto restored = again.snapshot();
        // A fatal assertion here leaves only this helper, not the calling test. It has to come
        // before the loop, which indexes both lists with one counter.
        ASSERT_EQ(held.size(), restored.size());
        for (std::size_t i = 0; i < held.size(); ++i) {
            // Comparing the encoded text covers the recorded fields without an equality operator,
            // and comparing by index also requires the restored order to be the held order.
            EXPECT_EQ(IntentRegistry::encode(held[i]), IntentRegistry::encode(restored[i]));
        }
    }

    // Declared before the registry because members are destroyed in reverse order: the registry
    // goes first, while its folder still exists.
    testutil::TempDir dir;
    std::unique_ptr<IntentRegistry> registry;
};

}  // namespace

TEST_P(IntentRegistryModes, PrepareReplaysById) {
    testutil::LogCapture log;
    expectSuccess(registry->prepare(lockIntent("i1", "c1")), "first");
    // Same id but another client order id, volume and state. prepare looks at the id alone, so
    // this counts as a repeat: it reports success, keeps the first intent and raises no conflict
    // over the differences.
    SubmissionIntent other = lockIntent("i1", "c2", 9);
    other.state = "RETURNED_ACCEPTED";
    expectSuccess(registry->prepare(other), "replay");
    // The logged state is the held one, PREPARED, and not the RETURNED_ACCEPTED that came with the
    // repeat.
    EXPECT_EQ(log.count(LogLevel::INFO, "IntentRegistry idempotent prepare replay: intent_id=i1, state=PREPARED"), 1u);
    EXPECT_EQ(only("i1").client_order_id, "c1");
    EXPECT_EQ(only("i1").global_sequence, 1u);
    expectSuccess(registry->prepare(lockIntent("i2", "c2")), "second");
    EXPECT_EQ(only("i2").global_sequence, 2u);  // the replay took no number
    expectFailure(registry->prepare(lockIntent("", "c3")), 1, "intent id is empty", IntentResultStatus::INVALID_ARGUMENT);
    expectLogMatches();
}

TEST_P(IntentRegistryModes, TransitionsAndLockProgress) {
    expectSuccess(registry->prepare(lockIntent("i1", "c1")), "prepare");
    expectFailure(registry->transition("nope", "RETURNED_ACCEPTED", 0), 1, "intent not found",
                  IntentResultStatus::NOT_FOUND);
    // A rejection also ends the order: order_terminal becomes true without being asked for, and
    // the last argument is stored as the reconciliation revision.
    expectSuccess(registry->transition("i1", "RETURNED_NOT_ACCEPTED", 4), "reject");
    EXPECT_TRUE(only("i1").order_terminal);
    EXPECT_EQ(only("i1").reconciliation_revision, 4u);
    // Leaving the rejected state is allowed, but order_terminal does not fall back to false with
    // it.
    expectSuccess(registry->transition("i1", "RETURNED_ACCEPTED", 0), "accept");
    EXPECT_TRUE(only("i1").order_terminal);
    EXPECT_EQ(only("i1").state, "RETURNED_ACCEPTED");

    expectSuccess(registry->prepare(lockIntent("i2", "c2")), "prepare 2");
    // A negative volume is no error. The call succeeds and the observed volume stays at 0.
    expectSuccess(registry->updateLockOrderProgress("c2", -1, false), "negative");
    EXPECT_EQ(only("i2").observed_trade_volume, 0);
    expectSuccess(registry->updateLockOrderProgress("c2", 3, false), "three");
    // Observed volume only rises: after 3, a report of 2 leaves 3. The terminal flag of that same
    // late report is still taken.
    expectSuccess(registry->updateLockOrderProgress("c2", 2, true), "lower");
    EXPECT_EQ(only("i2").observed_trade_volume, 3);
    EXPECT_TRUE(only("i2").order_terminal);
    // Remembered so the trade calls below can be counted. The refused update for c9 and the
    // repeated trade take no number, so the one applied trade leaves the intent at sequence + 1.
    const std::uint64_t sequence = only("i2").global_sequence;
    expectFailure(registry->updateLockOrderProgress("c9", 1, false), 1, "lock intent not found",
                  IntentResultStatus::NOT_FOUND);

    expectSuccess(registry->markLockTradeApplied("c2", "t1", 2), "trade");
    // Trades are told apart by id. Repeating t1 succeeds but adds nothing, so the applied volume
    // is 2 and not 4.
    expectSuccess(registry->markLockTradeApplied("c2", "t1", 2), "same trade");
    EXPECT_EQ(only("i2").applied_trade_volume, 2);
    EXPECT_EQ(only("i2").global_sequence, sequence + 1);
    // Arguments are checked before the lookup: c9 is unknown, yet a volume of 0 gives
    // INVALID_ARGUMENT and not NOT_FOUND.
    expectFailure(registry->markLockTradeApplied("c9", "t1", 0), 1, "invalid lock trade",
                  IntentResultStatus::INVALID_ARGUMENT);
    expectFailure(registry->markLockTradeApplied("c2", "", 1), 1, "invalid lock trade",
                  IntentResultStatus::INVALID_ARGUMENT);
    expectSuccess(registry->rejectLockOrder("c2"), "reject lock");
    EXPECT_EQ(only("i2").state, "RETURNED_NOT_ACCEPTED");

    // A cancel intent is not a lock intent.
    SubmissionIntent cancel;
    cancel.intent_id = "x1";
    cancel.intent_type = IntentType::CANCEL;
    cancel.client_order_id = "c3";
    expectSuccess(registry->prepare(cancel), "cancel");
    expectFailure(registry->updateLockOrderProgress("c3", 1, false), 1, "lock intent not found",
                  IntentResultStatus::NOT_FOUND);
    expectLogMatches();
}

// Intents are unique by intent id, not by client order id, so both are kept under c1. Progress
// reaches just the one prepared first, and the second stays at 0.
TEST_P(IntentRegistryModes, FirstLockIntentOfAClientOrderAnswers) {
    expectSuccess(registry->prepare(lockIntent("i1", "c1")), "first");
    expectSuccess(registry->prepare(lockIntent("i2", "c1")), "second");
    expectSuccess(registry->updateLockOrderProgress("c1", 4, false), "progress");
    EXPECT_EQ(only("i1").observed_trade_volume, 4);
    EXPECT_EQ(only("i2").observed_trade_volume, 0);
}

// Coverage is the lock volume still to be expected from matching intents. A live order counts its
// planned volume; a terminal one counts what was observed to trade less what was already applied.
// A settled or rejected intent counts nothing, while an UNKNOWN one still counts in full, since
// its order may exist.
TEST_P(IntentRegistryModes, LockCoverage) {
    struct Row {
        const char* name;
        std::function<SubmissionIntent()> intent;
        // Runs after prepare to bring the intent into the row's state. Results of the calls inside
        // are not checked, so a step that fails shows up only as a wrong coverage.
        std::function<void(IntentRegistry&)> after;
        int coverage;
    };
    auto none = [](IntentRegistry&) {};
    const std::vector<Row> rows = {
        {"planned", [] { return lockIntent("i", "c", 5); }, none, 5},
        {"terminal with observed 3 and applied 1",
         [] { return lockIntent("i", "c", 5); },
         [](IntentRegistry& r) {
             // Of 5 planned, 3 traded before the order ended, so the open 2 no longer count. One
             // of the 3 is already applied, which leaves 3 - 1 = 2.
             r.updateLockOrderProgress("c", 3, true);
             r.markLockTradeApplied("c", "t", 1);
         },
         2},
        {"applied above planned", [] { return lockIntent("i", "c", 5); },
         [](IntentRegistry& r) { r.markLockTradeApplied("c", "t", 7); }, 0},
        {"the order being sent", [] { return lockIntent("i", "sending", 5); }, none, 0},
        {"settled", [] { return lockIntent("i", "c", 5); }, [](IntentRegistry& r) { r.transition("i", "SETTLED", 0); },
         0},
        {"rejected", [] { return lockIntent("i", "c", 5); },
         [](IntentRegistry& r) { r.transition("i", "RETURNED_NOT_ACCEPTED", 0); }, 0},
        {"unknown counts", [] { return lockIntent("i", "c", 5); },
         [](IntentRegistry& r) { r.transition("i", "UNKNOWN", 0); }, 5},
        {"other hedge",
         [] {
             // This row and the two after it change a single field of the base intent, so a
             // coverage of 0 can be put down to that field.
             auto i = lockIntent("i", "c", 5);
             i.hedge_flag = HedgeFlag::HEDGE;
             return i;
         },
         none, 0},
        {"other side",
         [] {
             auto i = lockIntent("i", "c", 5);
             i.protected_position_side = "SHORT";
             return i;
         },
         none, 0},
        {"not a lock",
         [] {
             auto i = lockIntent("i", "c", 5);
             i.operation = "OPEN";
             return i;
         },
         none, 0},
    };
    for (const auto& row : rows) {
        // The rows share the intent id "i". In a common registry the later ones would be taken as
        // repeats of the first and never be kept, so each row gets its own folder and registry.
        testutil::TempDir rowDir;
        IntentRegistry r(rowDir.file("i.wal"), GetParam());
        ASSERT_EQ(r.prepare(row.intent()).code, 0) << row.name;
        row.after(r);
        // The last argument names a client order id to leave out. It matters only to the row whose
        // intent uses "sending"; the others use "c".
        EXPECT_EQ(r.lockCoverage("rb2605", "SHFE", HedgeFlag::SPECULATION, "LONG", "sending"), row.coverage) << row.name;
    }
}

// A reset takes two steps: invalidateSession closes the registry to changes and hands out a token,
// and resetForSession clears the intents only for that token.
TEST_P(IntentRegistryModes, SessionReset) {
    expectSuccess(registry->prepare(lockIntent("i1", "c1")), "prepare");
    expectFailure(registry->resetForSession(1), 1, "session reset token conflict", IntentResultStatus::TOKEN_CONFLICT);
    const std::uint64_t token = registry->invalidateSession();
    // Asking again while a reset is pending gives the same token, so a second caller does not make
    // the first one's token stale.
    EXPECT_EQ(registry->invalidateSession(), token);
    EXPECT_NE(token, 0u);
    expectFailure(registry->prepare(lockIntent("i2", "c2")), 1, "session is resetting",
                  IntentResultStatus::SESSION_RESETTING);
    // Token 0 is refused as well, and a real token is checked above to be nonzero, so an unset
    // value cannot clear the registry.
    expectFailure(registry->resetForSession(0), 1, "session reset token conflict", IntentResultStatus::TOKEN_CONFLICT);
    expectFailure(registry->resetForSession(token + 1), 1, "session reset token conflict",
                  IntentResultStatus::TOKEN_CONFLICT);
    // The refused resets left the intent in place.
    EXPECT_EQ(registry->snapshot().size(), 1u);
    expectSuccess(registry->resetForSession(token), "reset");
    EXPECT_TRUE(registry->snapshot().empty());
    // The token works once. The registry also stays closed after a successful reset: prepare and
    // restore are still answered with SESSION_RESETTING.
    expectFailure(registry->resetForSession(token), 1, "session reset token conflict", IntentResultStatus::TOKEN_CONFLICT);
    expectFailure(registry->prepare(lockIntent("i2", "c2")), 1, "session is resetting",
                  IntentResultStatus::SESSION_RESETTING);
    expectFailure(registry->restore(), 1, "session is resetting", IntentResultStatus::SESSION_RESETTING);
    EXPECT_EQ(registry->lockCoverage("rb2605", "SHFE", HedgeFlag::SPECULATION, "LONG", ""), 0);
}

TEST_P(IntentRegistryModes, RestoreFromSubmission) {
    expectSuccess(registry->prepare(lockIntent("i1", "c1")), "prepare");
    // Only durable mode has a file, and file_size throws when the path does not exist.
    const std::uintmax_t logSize = durable() ? std::filesystem::file_size(registry->walPath()) : 0;
    expectSuccess(registry->restoreFromSubmission(lockIntent("i2", "c2")), "new");
    // The intent takes the next number although no record is written for it. Held and logged
    // intents therefore differ from here on, and expectLogMatches would not hold in this test.
    EXPECT_EQ(only("i2").global_sequence, 2u);
    if (durable()) {
        EXPECT_EQ(std::filesystem::file_size(registry->walPath()), logSize);  // nothing written
    }

    // Planned volume 6 against the held 5. Unlike prepare, this call compares contents, and it
    // answers with code 7 in memory too.
    expectFailure(registry->restoreFromSubmission(lockIntent("i1", "c1", 6)), 7,
                  "submission intent conflicts with intent WAL", IntentResultStatus::PERSISTENCE_FAILED);
    ASSERT_EQ(registry->transition("i1", "RETURNED_NOT_ACCEPTED", 0).code, 0);
    // The contents agree this time, but the held intent is rejected while the incoming one is
    // still PREPARED. The same intent carrying the rejected state is accepted below.
    expectFailure(registry->restoreFromSubmission(lockIntent("i1", "c1")), 7,
                  "submission intent contradicts rejected intent WAL state", IntentResultStatus::PERSISTENCE_FAILED);
    SubmissionIntent rejected = lockIntent("i1", "c1");
    rejected.state = "RETURNED_NOT_ACCEPTED";
    expectSuccess(registry->restoreFromSubmission(rejected), "agreeing");
    expectFailure(registry->restoreFromSubmission(lockIntent("", "c1")), 1, "intent id is empty",
                  IntentResultStatus::INVALID_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(BothModes, IntentRegistryModes,
                         ::testing::Values(SubmissionPersistenceMode::IN_MEMORY, SubmissionPersistenceMode::DURABLE),
                         [](const ::testing::TestParamInfo<SubmissionPersistenceMode>& info) {
                             // These names become part of the test names, where GoogleTest allows
                             // only letters, digits and underscores, and they must be unique.
                             return info.param == SubmissionPersistenceMode::DURABLE ? "Durable" : "InMemory";
                         });

// Leaving out the mode gives an in-memory registry. Its restore succeeds without touching
// anything: the intent stays and no file is created.
TEST(IntentRegistryMemory, RestoreLeavesIntentsAndWritesNothing) {
    testutil::TempDir dir;
    IntentRegistry registry(dir.file("i.wal"));
    ASSERT_EQ(registry.prepare(lockIntent("i1", "c1")).code, 0);
    const IntentResult r = registry.restore();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.outcome, 1);
    EXPECT_EQ(r.durability, SubmissionDurability::VOLATILE);
    EXPECT_EQ(registry.snapshot().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("i.wal")));
    EXPECT_EQ(registry.mode(), SubmissionPersistenceMode::IN_MEMORY);
}

// The log is written by hand as A, B, A. On restore the last A record supplies the contents, but A
// keeps the place of its first record, ahead of B.
TEST(IntentRegistryDurable, RestoreKeepsFirstPlaceAndLastRecord) {
    testutil::TempDir dir;
    const std::string wal = dir.file("i.wal");
    durable_storage::DurableWriter writer;
    SubmissionIntent a = lockIntent("A", "ca");
    a.global_sequence = 4;
    SubmissionIntent b = lockIntent("B", "cb");
    b.global_sequence = 5;
    SubmissionIntent a2 = a;
    a2.state = "RETURNED_ACCEPTED";
    // The numbers have gaps on purpose: numbering must go on from the highest one seen, 9, so the
    // next intent gets 10. Counting records would give 4, and counting intents 3.
    a2.global_sequence = 9;
    for (const auto& i : {a, b, a2}) ASSERT_EQ(writer.appendWal(wal, IntentRegistry::encode(i)).code, 0);
    IntentRegistry registry(wal, SubmissionPersistenceMode::DURABLE);
    const IntentResult r = registry.restore();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.outcome, 0);
    EXPECT_EQ(r.durability, SubmissionDurability::DURABLE);
    const auto intents = registry.snapshot();
    ASSERT_EQ(intents.size(), 2u);
    EXPECT_EQ(intents[0].intent_id, "A");
    EXPECT_EQ(intents[0].state, "RETURNED_ACCEPTED");
    EXPECT_EQ(intents[1].intent_id, "B");
    ASSERT_EQ(registry.prepare(lockIntent("C", "cc")).code, 0);
    EXPECT_EQ(registry.snapshot()[2].global_sequence, 10u);
}

// A missing log is not an error. restore creates the folders and an empty file, and numbering
// starts at 1.
TEST(IntentRegistryDurable, MissingLogIsCreatedEmpty) {
    testutil::TempDir dir;
    const std::string wal = dir.file("deep/er/i.wal");
    IntentRegistry registry(wal, SubmissionPersistenceMode::DURABLE);
    EXPECT_EQ(registry.restore().code, 0);
    EXPECT_TRUE(std::filesystem::exists(wal));
    EXPECT_TRUE(registry.snapshot().empty());
    ASSERT_EQ(registry.prepare(lockIntent("A", "ca")).code, 0);
    EXPECT_EQ(registry.snapshot()[0].global_sequence, 1u);
}

// Three kinds of bad record: an intent type of UNKNOWN, a missing intent id, and text that is no
// JSON. One of them fails the whole restore, even with a good record before it.
TEST(IntentRegistryDurable, UndecodableRecordLeavesTheRegistryUnchanged) {
    for (const std::string& bad : {std::string("{\"record_type\":\"intent\",\"intent_type\":\"UNKNOWN\",\"intent_id\":\"X\"}"),
                                  std::string("{\"record_type\":\"intent\",\"intent_type\":\"CANCEL\"}"),
                                  std::string("not json")}) {
        testutil::TempDir dir;
        const std::string wal = dir.file("i.wal");
        IntentRegistry registry(wal, SubmissionPersistenceMode::DURABLE);
        ASSERT_EQ(registry.prepare(lockIntent("A", "ca")).code, 0);
        // Written through the regular writer, so the log itself is well formed and the refusal
        // comes from decoding the record's contents.
        ASSERT_EQ(durable_storage::DurableWriter().appendWal(wal, bad).code, 0);
        const IntentResult r = registry.restore();
        EXPECT_EQ(r.code, 7) << bad;
        EXPECT_EQ(r.message, "invalid intent WAL record") << bad;
        EXPECT_EQ(r.status, IntentResultStatus::PERSISTENCE_FAILED);
        // The held intent survives because a failed restore must not leave a cleared or
        // half-filled registry.
        ASSERT_EQ(registry.snapshot().size(), 1u);
        EXPECT_EQ(registry.snapshot()[0].intent_id, "A");
    }
}

// Refuse the n-th durable stage of a kept change: nothing is kept, the number is used up.
TEST(IntentRegistryDurable, FailedAppendKeepsNothingButUsesTheSequence) {
    for (int failAt = 0; failAt < 5; ++failAt) {
        testutil::TempDir dir;
        int stages = 0;
        bool armed = false;
        // The counter moves only while armed, since && stops early, so the stages of preparing A
        // are not counted. With failAt 2, the first two stages of B's write pass and the third is
        // refused.
        durable_storage::DurableWriter writer([&](durable_storage::Stage) { return !(armed && stages++ == failAt); });
        IntentRegistry registry(dir.file("i.wal"), writer, SubmissionPersistenceMode::DURABLE);
        ASSERT_EQ(registry.prepare(lockIntent("A", "ca")).code, 0);
        armed = true;
        const IntentResult r = registry.prepare(lockIntent("B", "cb"));
        armed = false;
        if (r.code == 0) {
            EXPECT_GT(failAt, 0) << "the first stage is always asked";
            break;  // fewer stages than failAt: the write went through
        }
        EXPECT_EQ(r.code, 8) << failAt;
        EXPECT_EQ(r.status, IntentResultStatus::PERSISTENCE_FAILED) << failAt;
        EXPECT_EQ(r.durability, SubmissionDurability::UNKNOWN) << failAt;
        // Both values are accepted, as the refusal can come early or late in the write. Callers
        // must not count on outcome 1 after a failed append.
        EXPECT_TRUE(r.outcome == 1 || r.outcome == 2) << failAt;
        EXPECT_EQ(registry.snapshot().size(), 1u) << failAt;
        ASSERT_EQ(registry.prepare(lockIntent("C", "cc")).code, 0) << failAt;
        // A took 1 and the refused B used up 2, so C gets 3. The number of a failed write is not
        // handed out again.
        EXPECT_EQ(registry.snapshot()[1].global_sequence, 3u) << failAt;
    }
}

// The byte 0xff cannot occur in UTF-8, so the record has no JSON text and encode returns an empty
// string. The refusal has code 1 rather than the 8 of a failed write, but it still uses up a
// number: B gets 2.
TEST(IntentRegistryDurable, TextThatCannotBeEncodedKeepsNothing) {
    testutil::TempDir dir;
    IntentRegistry registry(dir.file("i.wal"), SubmissionPersistenceMode::DURABLE);
    SubmissionIntent bad = lockIntent("A", "c\xff");
    const IntentResult r = registry.prepare(bad);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, "intent record cannot be encoded");
    EXPECT_EQ(r.outcome, 1);
    EXPECT_EQ(r.status, IntentResultStatus::PERSISTENCE_FAILED);
    EXPECT_EQ(r.durability, SubmissionDurability::UNKNOWN);
    EXPECT_TRUE(registry.snapshot().empty());
    ASSERT_EQ(registry.prepare(lockIntent("B", "cb")).code, 0);
    EXPECT_EQ(registry.snapshot()[0].global_sequence, 2u);
    EXPECT_EQ(IntentRegistry::encode(bad), "");
}

TEST(IntentRecord, EncodeDecodeRoundTrip) {
    SubmissionIntent i = lockIntent("A", "ca");
    // The fields below get values other than their defaults, so one lost in encoding or decoding
    // shows up in the text.
    i.intent_type = IntentType::TPSL_TRIGGER;
    i.global_sequence = 12;
    i.reconciliation_revision = 3;
    i.long_position_revision = 4;
    i.short_position_revision = 5;
    i.login_generation = 6;
    i.observed_trade_volume = 2;
    i.applied_trade_volume = 1;
    i.order_terminal = true;
    // Given out of order; the text must list them sorted as t1, t2. Its keys are in alphabetical
    // order too, so equal intents give equal text.
    i.applied_trade_ids = {"t2", "t1"};
    const std::string text = IntentRegistry::encode(i);
    EXPECT_EQ(text,
              "{\"applied_trade_ids\":[\"t1\",\"t2\"],\"applied_trade_volume\":1,\"client_order_id\":\"ca\","
              "\"exchange_id\":\"SHFE\",\"global_sequence\":12,\"hedge_flag\":\"SPECULATION\",\"instrument_id\":"
              "\"rb2605\",\"intent_id\":\"A\",\"intent_type\":\"TPSL_TRIGGER\",\"lock_plan_id\":\"plan-1\","
              "\"login_generation\":6,\"long_position_revision\":4,\"observed_trade_volume\":2,\"operation\":\"LOCK\","
              "\"order_terminal\":true,\"owner_id\":\"owner\",\"planned_volume\":5,\"protected_position_side\":\"LONG\","
              "\"reconciliation_revision\":3,\"record_type\":\"intent\",\"schema_version\":1,"
              "\"short_position_revision\":5,\"state\":\"PREPARED\"}");
    SubmissionIntent back;
    ASSERT_TRUE(IntentRegistry::decode(text, &back));
    // Encoding the decoded intent again checks the recorded fields at once. The null output below
    // must give false rather than be written to.
    EXPECT_EQ(IntentRegistry::encode(back), text);
    EXPECT_FALSE(IntentRegistry::decode(text, nullptr));
}

// Left-out optional fields take defaults, but a field of the wrong JSON type refuses the whole
// record. The hedge flag may be a name or one of the strings "1" to "3"; an unlisted string such
// as "9" is accepted as UNKNOWN, whereas the bare number 2 is refused.
TEST(IntentRecord, DecoderCases) {
    struct Row {
        std::string text;
        bool ok;
        HedgeFlag hedge;
        std::string state;
    };
    // The smallest accepted record, without its closing brace so that the rows can add fields.
    const std::string head = "{\"record_type\":\"intent\",\"intent_id\":\"A\",\"intent_type\":\"CANCEL\"";
    const std::vector<Row> rows = {
        {head + "}", true, HedgeFlag::UNKNOWN, "PREPARED"},
        {head + ",\"hedge_flag\":\"1\"}", true, HedgeFlag::SPECULATION, "PREPARED"},
        {head + ",\"hedge_flag\":\"2\"}", true, HedgeFlag::ARBITRAGE, "PREPARED"},
        {head + ",\"hedge_flag\":\"3\"}", true, HedgeFlag::HEDGE, "PREPARED"},
        {head + ",\"hedge_flag\":\"HEDGE\",\"state\":\"UNKNOWN\"}", true, HedgeFlag::HEDGE, "UNKNOWN"},
        {head + ",\"hedge_flag\":\"9\"}", true, HedgeFlag::UNKNOWN, "PREPARED"},
        {head + ",\"hedge_flag\":2}", false, HedgeFlag::UNKNOWN, ""},
        {head + ",\"planned_volume\":\"5\"}", false, HedgeFlag::UNKNOWN, ""},
        {head + ",\"global_sequence\":-1}", false, HedgeFlag::UNKNOWN, ""},
        {head + ",\"applied_trade_ids\":\"t1\"}", false, HedgeFlag::UNKNOWN, ""},
        {head + ",\"applied_trade_ids\":[1]}", false, HedgeFlag::UNKNOWN, ""},
        {"{\"intent_id\":\"A\",\"intent_type\":\"CANCEL\"}", false, HedgeFlag::UNKNOWN, ""},
        {"{\"record_type\":\"submission\",\"intent_id\":\"A\",\"intent_type\":\"CANCEL\"}", false, HedgeFlag::UNKNOWN, ""},
        {"{\"record_type\":\"intent\",\"intent_id\":\"\",\"intent_type\":\"CANCEL\"}", false, HedgeFlag::UNKNOWN, ""},
        {"[1]", false, HedgeFlag::UNKNOWN, ""},
    };
    for (const auto& row : rows) {
        // A fresh output for each row, so a value left from the row before cannot pass for a
        // default.
        SubmissionIntent out;
        EXPECT_EQ(IntentRegistry::decode(row.text, &out), row.ok) << row.text;
        // For refused rows the hedge and state columns are only fillers; what decode leaves in the
        // output then is not tested.
        if (!row.ok) continue;
        EXPECT_EQ(out.hedge_flag, row.hedge) << row.text;
        EXPECT_EQ(out.state, row.state) << row.text;
        EXPECT_EQ(out.intent_type, IntentType::CANCEL) << row.text;
    }
}
