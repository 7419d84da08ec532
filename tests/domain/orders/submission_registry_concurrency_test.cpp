#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "orders/submission_registry.h"
#include "wait_for.h"

using namespace close_freeze;
using testutil::waitFor;

namespace {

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
            if (firstThrows) throw std::runtime_error("prepare failed");
        });
    });
    EXPECT_TRUE(waitFor([&] { return inPrepare.load(); }));
    std::thread second([&] { out.second = begin(registry, {}); });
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
    EXPECT_EQ(calls.second.record.global_sequence, calls.first.record.global_sequence);
}

TEST(SubmissionRegistryConcurrency, SecondCallWritesItsOwnWhenTheFirstStoredNothing) {
    const TwoCalls calls = raceWithHeldPrepare(true);
    EXPECT_EQ(calls.first.error_code, "SUBMISSION_PREPARE_FAILED");
    EXPECT_EQ(calls.second.status, SubmissionResultStatus::COMMITTED);
    EXPECT_EQ(calls.second.record.submit_evidence, SubmitEvidence::CALLING);
}
