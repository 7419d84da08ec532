/*
 * Races calls for one submission identity against a registry and checks what the later ones are
 * answered. Each race parks the first call inside a callback, a prepare or the writer's stage
 * hook, and waits until the registry itself counts a second call as waiting before it releases or
 * invalidates. The atomic flags carry that handshake between the threads; the plain result objects
 * are read after the thread that writes them has been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "orders/submission_registry.h"
#include "test_util.h"
#include "wait_for.h"

using namespace close_freeze;
using testutil::waitFor;

namespace {

// One fixed identity, so that the calls in a test contend for the same record.
SubmissionIdentity identity() { return {"S", "A", "20261214", "c1"}; }

SubmissionResult begin(SubmissionRegistry& r, const SubmissionRegistry::Prepare& prepare) {
    DurableSubmissionContext c;
    c.activity_lifecycle = "SUBMITTING";
    return r.beginCalling(identity(), "h1", "client:c1", "", "MANUAL", "7", 1, 99, prepare, c);
}

// The first call's prepare holds until a second call of the same identity waits for it.
struct TwoCalls {
    SubmissionResult first;
    SubmissionResult second;
};

TwoCalls raceWithHeldPrepare(bool firstThrows) {
    SubmissionRegistry registry("unused.wal");
    std::atomic<bool> inPrepare{false};
    std::atomic<bool> release{false};
    TwoCalls out;
    std::thread first([&] {
        out.first = begin(registry, [&] {
            inPrepare = true;
            EXPECT_TRUE(waitFor([&] { return release.load(); }));
            // The throw must come back as an error code in the result: an exception that left the
            // thread function would end the process.
            if (firstThrows) throw std::runtime_error("prepare failed");
        });
    });
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this
    // function has to return one.
    EXPECT_TRUE(waitFor([&] { return inPrepare.load(); }));
    std::thread second([&] { out.second = begin(registry, {}); });
    // Releasing sooner could let the first call finish before the second arrives, and nothing
    // would have waited.
    EXPECT_TRUE(waitFor([&] { return registry.waitingCalls() == 1; }));
    release = true;
    first.join();
    second.join();
    return out;
}

}  // namespace

TEST(SubmissionRegistryConcurrency, SecondCallWaitsThenReplays) {
    const TwoCalls calls = raceWithHeldPrepare(false);
    EXPECT_EQ(calls.first.status, SubmissionResultStatus::COMMITTED);
    EXPECT_EQ(calls.second.status, SubmissionResultStatus::REPLAYED);
    // An equal number shows that the replay handed back the first call's record rather than a new
    // one.
    EXPECT_EQ(calls.second.record.global_sequence, calls.first.record.global_sequence);
}

TEST(SubmissionRegistryConcurrency, SecondCallWritesItsOwnWhenTheFirstStoredNothing) {
    const TwoCalls calls = raceWithHeldPrepare(true);
    EXPECT_EQ(calls.first.error_code, "SUBMISSION_PREPARE_FAILED");
    EXPECT_EQ(calls.second.status, SubmissionResultStatus::COMMITTED);
    EXPECT_EQ(calls.second.record.submit_evidence, SubmitEvidence::CALLING);
}

TEST(SubmissionRegistryConcurrency, InvalidationWakesTheWaiterWithSessionReset) {
    SubmissionRegistry registry("unused.wal");
    std::atomic<bool> inPrepare{false};
    std::atomic<bool> release{false};
    SubmissionResult first;
    SubmissionResult second;
    std::thread a([&] {
        first = begin(registry, [&] {
            inPrepare = true;
            EXPECT_TRUE(waitFor([&] { return release.load(); }));
        });
    });
    ASSERT_TRUE(waitFor([&] { return inPrepare.load(); }));
    std::thread b([&] { second = begin(registry, {}); });
    ASSERT_TRUE(waitFor([&] { return registry.waitingCalls() == 1; }));
    const std::uint64_t token = registry.invalidateSession();
    // Joined while the first call is still held, so it is the invalidation and not the end of that
    // call that wakes the waiter.
    b.join();
    EXPECT_EQ(second.error_code, "SESSION_RESET");
    release = true;
    a.join();
    // The held prepare returned normally, but the session was invalidated meanwhile, so its call
    // is refused and stores nothing.
    EXPECT_EQ(first.error_code, "SESSION_RESET");
    EXPECT_FALSE(registry.find(identity()).has_value());
    EXPECT_EQ(registry.resetForSession(token).status, SubmissionResultStatus::COMMITTED);
}

TEST(SubmissionRegistryConcurrency, ManualRecoveryIsBusyWhileATransitionWrites) {
    testutil::TempDir dir;
    std::atomic<bool> pause{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> release{false};
    durable_storage::DurableWriter writer([&](durable_storage::Stage) {
        // The exchange stops one stage per arming; the later stages and the second transition's
        // write pass through without a pause.
        if (pause.exchange(false)) {
            paused = true;
            EXPECT_TRUE(waitFor([&] { return release.load(); }));
        }
        return true;
    });
    SubmissionRegistry registry(dir.file("s.wal"), writer, SubmissionPersistenceMode::DURABLE);
    ASSERT_EQ(begin(registry, {}).status, SubmissionResultStatus::COMMITTED);
    // Armed after the first begin, which writes through the same hook and would otherwise hold up
    // this thread.
    pause = true;
    SubmissionResult accepted;
    std::thread a([&] {
        accepted = registry.transition(identity(), SubmitEvidence::RETURNED_ACCEPTED, "", 0, 0,
                                       EvidenceSource::BROKER_REPORT);
    });
    ASSERT_TRUE(waitFor([&] { return paused.load(); }));
    // Called on the test's own thread, which also sets release: the recovery has to answer at
    // once, where a transition would queue behind the held write.
    const auto busy = registry.manualRecover(identity(), SubmitEvidence::RETURNED_NOT_ACCEPTED, "ops", "operator", "a1",
                                             "checked");
    EXPECT_EQ(busy.error_code, "SUBMISSION_BUSY");
    SubmissionResult rejected;
    // The exchange's later rejection (a broker report) still moves an accepted record.
    std::thread b([&] {
        rejected = registry.transition(identity(), SubmitEvidence::RETURNED_NOT_ACCEPTED, "", 0, 0,
                                       EvidenceSource::BROKER_REPORT);
    });
    ASSERT_TRUE(waitFor([&] { return registry.waitingCalls() == 1; }));
    release = true;
    a.join();
    b.join();
    EXPECT_EQ(accepted.status, SubmissionResultStatus::COMMITTED);
    EXPECT_EQ(rejected.status, SubmissionResultStatus::COMMITTED);
    // Revisions count the stored steps: begin 1, accepted 2, rejected 3.
    EXPECT_EQ(rejected.record.record_revision, 3u);
    // The audit id was never used: the refused recovery left nothing behind.
    EXPECT_EQ(registry.manualRecover(identity(), SubmitEvidence::RETURNED_NOT_ACCEPTED, "ops", "operator", "a1",
                                     "checked")
                  .error_code,
              "SUBMISSION_NOT_RECOVERABLE");
}
