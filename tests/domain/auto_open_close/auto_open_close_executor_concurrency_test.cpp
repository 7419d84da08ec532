/*
 * Holds execute inside the submit callback of its first close leg while other threads cancel the
 * parent, report a trade or repeat the request. Two atomics steer the order: entered tells the
 * test that the call has begun, released lets it answer. The test acts between start and finish,
 * and reads the result after finish has joined the runner.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "auto_executor_fixture.h"
#include "wait_for.h"

using namespace autotest;

namespace {

// The first of two close legs (plus an open remainder) blocks in the submit callback until the
// test lets it answer; meanwhile other threads cancel the parent and report a trade.
class BlockedFirstLeg : public ExecutorFixture {
protected:
    // The input closes 2 today and 2 yesterday lots of the 5 asked and opens 1, so an undisturbed
    // run makes three submit calls. By the time this returns, the parent is stored and its first
    // leg is on its way.
    void start(SubmitResult firstAnswer) {
        make();
        Step first(firstAnswer);
        first.before = [this] {
            entered = true;
            EXPECT_TRUE(testutil::waitFor([this] { return released.load(); }));
        };
        script = {first, SubmitResult::ACCEPTED, SubmitResult::ACCEPTED};
        runner = std::thread([this] { result = executor->execute(input("P", 5, availability(4, 2, 2), true)); });
        ASSERT_TRUE(testutil::waitFor([this] { return entered.load(); }));
    }
    void finish() {
        released = true;
        runner.join();
    }
    // A failed ASSERT can leave a test before finish. Destroying a joinable std::thread would
    // terminate the process, so the runner is released and joined here.
    void TearDown() override {
        if (runner.joinable()) finish();
    }

    std::atomic<bool> entered{false};   // the first submit call has begun
    std::atomic<bool> released{false};  // the first submit call may answer
    std::thread runner;
    // Written by the runner without a lock, so it may be read only after the join.
    ExecuteResult result;
};

TEST_F(BlockedFirstLeg, CancelDuringAnAcceptedLegCancelsItAndSendsNothingMore) {
    start(SubmitResult::ACCEPTED);
    const std::string first = parent("P").close_items.at(0).child_id;
    std::atomic<int> applied{0};
    std::thread canceller([this] { EXPECT_TRUE(executor->cancel("P")); });
    std::thread reporter([&] {
        // Reports one trade id twice; only one report may count, hence applied is 1 and the fill
        // is 1.
        for (int i = 0; i < 2; ++i) applied += executor->onCloseTrade("P", first, "20261214|SHFE|T1", 1) ? 1 : 0;
    });
    canceller.join();
    reporter.join();
    EXPECT_TRUE(cancelledCopy().empty());  // the child in flight is left to the running execute
    finish();

    EXPECT_TRUE(result.ok);
    const auto sent = submittedCopy();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].child.child_id, first);
    const auto cancels = cancelledCopy();
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].child.child_id, first);

    const ParentRecord p = parent("P");
    EXPECT_TRUE(p.cancel_requested);
    EXPECT_EQ(p.open_submitted_volume, 0);
    EXPECT_FALSE(p.open_item.submitted);
    EXPECT_FALSE(p.close_items[1].submitted);
    EXPECT_TRUE(p.close_items[1].terminal);
    EXPECT_EQ(reservation(p.close_items[1]).state, ReservationState::RELEASED);
    EXPECT_EQ(reservation(p.close_items[1]).remaining_volume, 0);

    EXPECT_EQ(applied.load(), 1);
    EXPECT_EQ(p.close_items[0].filled_volume, 1);
    EXPECT_EQ(reservation(p.close_items[0]).applied_trade_volume, 1);
}

TEST_F(BlockedFirstLeg, CancelDuringARejectedLegSendsNoSecondLeg) {
    start(SubmitResult::REJECTED);
    std::thread canceller([this] { EXPECT_TRUE(executor->cancel("P")); });
    canceller.join();
    finish();

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "CLOSE_SUBMISSION_REJECTED");
    EXPECT_EQ(submittedCopy().size(), 1u);
    // The refused leg has nothing working at the broker, so no cancel call follows.
    EXPECT_TRUE(cancelledCopy().empty());
    const ParentRecord p = parent("P");
    EXPECT_EQ(p.status, ParentStatus::CANCELED);
    EXPECT_FALSE(p.close_items[1].submitted);
    EXPECT_FALSE(p.open_item.submitted);
    for (const ChildRecord& c : p.close_items) {
        EXPECT_TRUE(c.terminal);
        EXPECT_EQ(reservation(c).state, ReservationState::RELEASED);
    }
}

TEST_F(BlockedFirstLeg, RepeatFromAnotherThreadWhileTheFirstLegIsSentAnswersSuccess) {
    start(SubmitResult::ACCEPTED);
    ExecuteResult repeat;
    std::thread repeater([&] { repeat = executor->execute(input("P", 5, availability(4, 2, 2), true)); });
    // Joined while the first leg is still blocked, so the repeat has to answer without waiting for
    // the first run.
    repeater.join();
    finish();
    EXPECT_TRUE(repeat.ok);
    EXPECT_TRUE(repeat.replayed);
    EXPECT_EQ(repeat.parent.status, ParentStatus::CLOSING);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(submittedCopy().size(), 3u);
}

}  // namespace
