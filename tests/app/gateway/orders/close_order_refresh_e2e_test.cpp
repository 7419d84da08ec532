// The close-order position refresh on the simulated front: ends folded into one follow-up, the
// revision the rows of each answer carry, one retry then the recovery mark, an answer that
// beats its send's return, and nothing promised while recovery is required. The service is
// not started: the test runs the posted control tasks itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "orders/close_freeze_migration.h"
#include "returns_sim.h"

namespace {

namespace gt = gateway::types;
using rettest::ReturnsSim;
using rettest::Type;
using testutil::LogCapture;

constexpr const char* kQry = "ReqQryInvestorPosition";

class CloseOrderRefresh : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s.ready());
        s.sim.adapter->setRawErrorCallback(
            [this](const ports::trading::ErrorUpdate& e) { s.peer.handleError(e); });
    }

    GatewayServiceTestPeer& peer() { return s.peer; }
    ctpsim::SimFront& front() { return *s.sim.sim; }
    std::uint64_t scheduleEnd() { return peer().scheduleCloseOrderPositionRefresh(false, true); }

    // The revisions the position rows of one answer carried, in order.
    std::vector<std::uint64_t> rowRevisions(std::uint64_t requestId) {
        for (const auto& e : s.take<gt::PositionSnapshot>(Type::Position)) {
            taken.push_back(*e);
        }
        std::vector<std::uint64_t> revisions;
        for (const auto& e : taken) {
            if (e.query_generation == requestId) revisions.push_back(e.close_order_refresh_revision);
        }
        return revisions;
    }
    static bool allEqual(const std::vector<std::uint64_t>& v, std::uint64_t value) {
        if (v.empty()) return false;
        for (auto x : v) {
            if (x != value) return false;
        }
        return true;
    }
    bool recoveryMarked() {
        return peer().migrationStatus("u1").state ==
               close_freeze::CloseFreezeMigrationState::RECOVERY_REQUIRED;
    }

    ReturnsSim s;
    std::vector<gt::PositionSnapshot> taken;
};

TEST_F(CloseOrderRefresh, EndsDuringARefreshFoldIntoOneFollowUpCarryingTheLastRevision) {
    const std::uint64_t r = scheduleEnd();
    ASSERT_GE(r, 1u);
    ASSERT_EQ(peer().queuedControlTasks(), 1u);
    front().holdNextAnswers(kQry);
    ASSERT_EQ(peer().runQueuedControlTasks(), 1u);
    const auto inFlight = peer().closeOrderRefresh();
    ASSERT_TRUE(inFlight.inFlight);
    EXPECT_EQ(inFlight.attachedRevision, r);
    const std::uint64_t first = inFlight.requestId;

    for (std::uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(scheduleEnd(), r + i);
    EXPECT_EQ(peer().queuedControlTasks(), 0u) << "the running refresh covers them";
    EXPECT_TRUE(peer().closeOrderRefresh().pending);

    front().releaseHeld();
    ASSERT_TRUE(ReturnsSim::waitLast(s.positions, first));
    EXPECT_TRUE(allEqual(rowRevisions(first), r));
    const auto followUp = peer().closeOrderRefresh();
    EXPECT_TRUE(followUp.queued);
    EXPECT_FALSE(followUp.inFlight);
    EXPECT_EQ(peer().queuedControlTasks(), 1u);

    front().holdNextAnswers(kQry);  // the answer waits until the test has read its id
    peer().runQueuedControlTasks();
    const std::uint64_t second = peer().closeOrderRefresh().requestId;
    ASSERT_NE(second, 0u);
    ASSERT_NE(second, first);
    front().releaseHeld();
    ASSERT_TRUE(ReturnsSim::waitLast(s.positions, second));
    EXPECT_TRUE(allEqual(rowRevisions(second), r + 3));
    const auto idle = peer().closeOrderRefresh();
    EXPECT_FALSE(idle.queued || idle.inFlight || idle.pending);
    EXPECT_EQ(idle.revision, r + 3);
}

TEST_F(CloseOrderRefresh, AQueryRefusedTwiceRetriesOnceThenMarksRecovery) {
    LogCapture logs;
    scheduleEnd();
    front().failNextCall(kQry, -2);
    ASSERT_EQ(peer().runQueuedControlTasks(), 1u);
    EXPECT_EQ(logs.count(LogLevel::WARN,
                         "Close order terminal refresh: position query was not accepted, ret=-2"),
              1u);
    EXPECT_EQ(peer().queuedControlTasks(), 1u) << "one retry";
    EXPECT_FALSE(recoveryMarked());

    front().failNextCall(kQry, -2);
    ASSERT_EQ(peer().runQueuedControlTasks(), 1u);
    EXPECT_EQ(logs.count(LogLevel::WARN,
                         "Close order terminal refresh: position query was not accepted, ret=-2"),
              2u);
    EXPECT_EQ(logs.count(LogLevel::ERROR,
                         "Close order terminal refresh: retry quota exhausted; account entered "
                         "recovery-required state"),
              1u);
    EXPECT_EQ(peer().queuedControlTasks(), 0u);
    EXPECT_TRUE(recoveryMarked());
    EXPECT_EQ(peer().migrationStatus("u1").reason, "CLOSE_ORDER_POSITION_REFRESH_RETRY_EXHAUSTED");
    EXPECT_TRUE(peer().closeOrderRefresh().pending) << "the chain ends with its end uncovered";
}

TEST_F(CloseOrderRefresh, AFailedAnswerRetriesOnceThenMarksRecoveryWithoutTheErrorLine) {
    LogCapture logs;
    scheduleEnd();
    for (int attempt = 0; attempt < 2; ++attempt) {
        front().failNextResponse(kQry, 90, "查询失败");
        ASSERT_EQ(peer().runQueuedControlTasks(), 1u);
        // The failed answer comes after the send returned: wait for what it leaves, the retry
        // queued, then the recovery mark.
        ASSERT_TRUE(testutil::waitFor(
            [&] { return attempt == 0 ? peer().queuedControlTasks() == 1u : recoveryMarked(); }));
    }
    // The refresh goes idle just before its line is written.
    EXPECT_TRUE(logs.contains("failed; retrying position refresh once"));
    EXPECT_TRUE(testutil::waitFor(
        [&] { return logs.contains("failed and retry quota exhausted; recovery required"); }));
    EXPECT_EQ(logs.count(LogLevel::ERROR, "Close order terminal refresh"), 0u);
    EXPECT_TRUE(recoveryMarked());
    EXPECT_EQ(peer().queuedControlTasks(), 0u);
}

TEST_F(CloseOrderRefresh, RowsOfAnotherQueryCarryZero) {
    // A position query of another origin is on its way when the refresh sends its own; both
    // answers wait until the test has seen which one the refresh rides on.
    front().holdNextAnswers(kQry);
    ASSERT_EQ(s.service.queryPositions(gt::QueryPositionsRequest{}), 0);
    EXPECT_EQ(peer().closeOrderRefresh().requestId, 0u) << "not attached: nothing was waiting";
    const std::uint64_t r = scheduleEnd();
    front().holdNextAnswers(kQry);
    ASSERT_EQ(peer().runQueuedControlTasks(), 1u);
    const auto attached = peer().closeOrderRefresh();
    ASSERT_TRUE(attached.inFlight);
    const std::uint64_t own = attached.requestId;

    front().releaseHeld();
    ASSERT_TRUE(ReturnsSim::waitLast(s.positions, own));
    std::uint64_t other = 0;
    for (const auto& p : s.positions.items()) {
        if (p.request_id != own) other = p.request_id;
    }
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(ReturnsSim::waitLast(s.positions, other));
    EXPECT_TRUE(allEqual(rowRevisions(other), 0));
    EXPECT_TRUE(allEqual(rowRevisions(own), r));
}

TEST_F(CloseOrderRefresh, AnAnswerBeforeTheSendReturnsSettlesOnceWithoutRetry) {
    LogCapture logs;
    // While a bootstrap runs, the snapshot's detail follow-up waits for it instead of for the
    // pacing gate, which the send still holds when the answer arrives inside it.
    peer().setBootstrapRunning(true);
    const std::uint64_t r = scheduleEnd();
    front().answerBeforeReturn(kQry);
    ASSERT_EQ(peer().runQueuedControlTasks(), 1u);
    const auto idle = peer().closeOrderRefresh();
    EXPECT_FALSE(idle.queued || idle.inFlight || idle.pending);
    EXPECT_EQ(peer().queuedControlTasks(), 0u) << "no retry";
    EXPECT_FALSE(recoveryMarked());
    EXPECT_EQ(logs.count(LogLevel::WARN, "Close order terminal refresh"), 0u);
    EXPECT_TRUE(allEqual(rowRevisions(s.lastPositionRequestId()), r));
}

TEST_F(CloseOrderRefresh, NothingIsScheduledWhileRecoveryIsRequired) {
    peer().setRecoveryRequired(true);
    EXPECT_EQ(scheduleEnd(), 0u);
    EXPECT_EQ(peer().queuedControlTasks(), 0u);
    peer().setRecoveryRequired(false);
    peer().setBarrierClosed(true);  // the recovery barrier's queries are running
    EXPECT_EQ(scheduleEnd(), 0u);
    EXPECT_EQ(peer().queuedControlTasks(), 0u);
    peer().setBarrierClosed(false);
    EXPECT_EQ(scheduleEnd(), 1u);
}

// Clients wait for a row whose revision reaches their order update's: a reset or a refused
// post never takes the counter back.
TEST_F(CloseOrderRefresh, TheRevisionNeverGoesBack) {
    const std::uint64_t r = scheduleEnd();
    peer().resetCloseOrderPositionRefresh(false);
    const auto cleared = peer().closeOrderRefresh();
    EXPECT_FALSE(cleared.queued || cleared.pending);
    EXPECT_EQ(cleared.revision, r);
    EXPECT_EQ(scheduleEnd(), r + 1);

    peer().runQueuedControlTasks();  // the first task finds nothing queued; the second sends
    ASSERT_TRUE(testutil::waitFor([&] { return !peer().closeOrderRefresh().inFlight; }));
    peer().setControlStopping(true);
    LogCapture logs;
    EXPECT_EQ(scheduleEnd(), r + 2);
    EXPECT_TRUE(logs.contains("Close order terminal refresh: failed to queue position query"));
    const auto refused = peer().closeOrderRefresh();
    EXPECT_FALSE(refused.queued);
    EXPECT_TRUE(refused.pending);
    EXPECT_EQ(refused.revision, r + 2);
    EXPECT_EQ(scheduleEnd(), r + 3);
}

}  // namespace
