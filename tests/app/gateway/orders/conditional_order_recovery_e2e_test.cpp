// Conditional-order triggering recovery on a session logged in to the simulated front, the
// timer thread stopped so each test drives the once-a-second step itself: one own position
// query and its answer, a refused query or answer tried again, a passed deadline asking again,
// the direct resume on a snapshot of this session, and pictures older than the latest
// suspension resuming nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "orders/conditional_order_state.h"
#include "infra/logger.h"
#include "log_capture.h"
#include "order_entry_sim.h"

namespace {

const char* const kReason = "行情连接断开，条件单暂停触发";
const char* const kOwnDone = "Conditional order recovery completed after own position snapshot";
const char* const kOtherDone =
    "Conditional order recovery completed via submission recovery position snapshot";

class ConditionalRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(o.ready());
        o.peer().stopTimerThread();
        o.peer().endFactReconstruction();
        // A fact query that was already waiting for its turn at the pacing gate goes out within
        // one pacing interval of the previous start; once that much has passed, none is left.
        ASSERT_TRUE(testutil::waitFor([&] {
            const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
            return now - o.peer().lastQueryStartNs() > 1300000000;
        }));
        // The login's own recovery (its connection reports start one) ends before the tests.
        ASSERT_TRUE(testutil::waitFor([&] { return !o.peer().conditionalRecoveryQuerySent(); }));
        o.peer().settleConditionalRecovery();
        log = std::make_unique<testutil::LogCapture>();
    }
    GatewayServiceTestPeer& peer() { return o.peer(); }
    ConditionalOrderEngine& engine() { return o.peer().conditionalEngine(); }
    // Position queries sent since the latest suspension.
    std::size_t stampedQueries() {
        std::lock_guard<std::mutex> lock(peer().recoveryMutex());
        return peer().conditional().positionQueryEpochs.size();
    }

    oetest::OrderEntrySim o;
    std::unique_ptr<testutil::LogCapture> log;  // from the end of SetUp on
};

TEST_F(ConditionalRecovery, OneOwnQueryAndItsLastRowResumeTriggering) {
    peer().suspendConditionalTriggering(kReason);
    EXPECT_FALSE(engine().isTriggeringEnabled());
    EXPECT_FALSE(peer().conditionalRecoveryAllowsQueryDrains());
    o.site.sim->holdNextAnswers("ReqQryInvestorPosition");
    peer().beginConditionalRecovery();
    EXPECT_TRUE(peer().conditionalRecoveryQuerySent());
    peer().beginConditionalRecovery();  // waits for the answer, sends nothing more
    EXPECT_EQ(stampedQueries(), 1u);
    EXPECT_FALSE(engine().isTriggeringEnabled());
    o.site.sim->releaseHeld();
    // The completion is logged after the state changes: wait for the line, not the state.
    ASSERT_TRUE(testutil::waitFor(
        [&] { return log->countMessage(LogLevel::INFO, kOwnDone) == 1u; }));
    EXPECT_FALSE(peer().conditionalRecoveryPending());
    EXPECT_TRUE(engine().isTriggeringEnabled());
    EXPECT_TRUE(peer().conditionalRecoveryAllowsQueryDrains());
}

TEST_F(ConditionalRecovery, ARefusedQueryIsLoggedAndTriedAgainAtTheNextStep) {
    peer().suspendConditionalTriggering(kReason);
    o.site.sim->failNextCall("ReqQryInvestorPosition", -3);
    peer().beginConditionalRecovery();
    EXPECT_FALSE(peer().conditionalRecoveryQuerySent());
    EXPECT_EQ(log->countMessage(LogLevel::WARN,
                               "Conditional order recovery position query was not accepted"),
              1u);
    EXPECT_TRUE(peer().conditionalRecoveryPending());
    peer().beginConditionalRecovery();
    // The retried query's answer, or another part's sent after the suspension, resumes it.
    const auto completions = [&] {
        return log->countMessage(LogLevel::INFO, kOwnDone) +
               log->countMessage(LogLevel::INFO, kOtherDone);
    };
    ASSERT_TRUE(testutil::waitFor([&] { return completions() >= 1u; }));
    EXPECT_EQ(completions(), 1u);
    EXPECT_FALSE(peer().conditionalRecoveryPending());
    EXPECT_TRUE(engine().isTriggeringEnabled());
}

// A passed deadline gives nothing up: the awaited answer is taken as lost and asked for again,
// the armed stops say so, and the next answer resumes triggering.
TEST_F(ConditionalRecovery, APassedDeadlineAsksAgainUntilAnAnswerComes) {
    // An instrument the front knows, trading: the stop's own subscription of it is taken, and
    // its ticks find the phase open.
    engine().updateInstrumentMetadata("rb2610", {1.0});
    engine().setInstrumentTradingPhase("rb2610", "CONTINUOUS");
    ConditionalOrderEngine::Draft d;
    d.instrument_id = "rb2610";
    d.exchange_id = "SHFE";
    d.side = "SELL_STP";
    d.trigger_price = 3000;
    d.limit_price = 2990;
    d.volume = 1;
    ConditionalOrderEngine::Order stop;
    std::string error;
    ASSERT_EQ(o.service().createConditionalOrder(d, &stop, &error), 0) << error;

    peer().setRecoveryDeadlineMs(0);
    peer().suspendConditionalTriggering(kReason);
    o.site.sim->holdNextAnswers("ReqQryInvestorPosition");
    peer().beginConditionalRecovery();
    EXPECT_TRUE(peer().conditionalRecoveryPending());
    EXPECT_TRUE(peer().conditionalRecoveryQuerySent());
    EXPECT_EQ(stampedQueries(), 1u);
    EXPECT_EQ(log->count(LogLevel::ERROR, "Conditional order recovery deadline exceeded"), 1u);
    const auto shown = [&] {
        for (const auto& item : engine().list()) {
            if (item.conditional_order_id == stop.conditional_order_id) return item.status_msg;
        }
        return std::string();
    };
    EXPECT_EQ(shown(), "持仓同步超时，正在重新查询，条件单暂不触发");

    peer().beginConditionalRecovery();  // overdue again: a second query, answered
    ASSERT_TRUE(testutil::waitFor(
        [&] { return log->countMessage(LogLevel::INFO, kOwnDone) == 1u; }));
    EXPECT_FALSE(peer().conditionalRecoveryPending());
    EXPECT_TRUE(engine().isTriggeringEnabled());
    EXPECT_EQ(log->count(LogLevel::ERROR, "Conditional order recovery deadline exceeded"), 2u);
    EXPECT_EQ(shown(), "条件单已预埋");
    o.site.sim->releaseHeld();  // the first answer, late
    o.service().cancelConditionalOrder(stop.conditional_order_id, nullptr, nullptr);
}

// The broker refuses the own query's answer: the next step asks again, before any deadline.
TEST_F(ConditionalRecovery, ARefusedAnswerIsAskedForAgainAtTheNextStep) {
    peer().suspendConditionalTriggering(kReason);
    o.site.sim->failNextResponse("ReqQryInvestorPosition", 90, "busy");
    peer().beginConditionalRecovery();
    EXPECT_TRUE(peer().conditionalRecoveryQuerySent());
    ASSERT_TRUE(testutil::waitFor([&] { return !peer().conditionalRecoveryQuerySent(); }));
    EXPECT_TRUE(peer().conditionalRecoveryPending());
    EXPECT_FALSE(engine().isTriggeringEnabled());
    peer().beginConditionalRecovery();
    ASSERT_TRUE(testutil::waitFor(
        [&] { return log->countMessage(LogLevel::INFO, kOwnDone) == 1u; }));
    EXPECT_TRUE(engine().isTriggeringEnabled());
}

TEST_F(ConditionalRecovery, TheDirectResumeTakesOnlyASnapshotOfThisSession) {
    const std::uint64_t g = o.service().currentSessionGen();
    peer().suspendConditionalTriggering(kReason);
    peer().setConditionalRecovery(true, true, g + 7, 42);  // another session's snapshot
    o.site.sim->holdNextAnswers("ReqQryInvestorPosition");
    peer().beginConditionalRecovery();
    EXPECT_TRUE(peer().conditionalRecoveryQuerySent());
    o.site.sim->releaseHeld();
    ASSERT_TRUE(testutil::waitFor([&] { return !peer().conditionalRecoveryPending(); }));

    peer().suspendConditionalTriggering(kReason);
    peer().noteConditionalPositionQuery(4242);  // its query left after the suspension
    peer().markConditionalSnapshotReady(g, 4242);
    peer().beginConditionalRecovery();
    EXPECT_FALSE(peer().conditionalRecoveryPending());
    EXPECT_FALSE(peer().conditionalRecoveryQuerySent());
    EXPECT_TRUE(engine().isTriggeringEnabled());
}

// A position answer to a query sent before the suspension says nothing about what happened
// after it: neither its last row nor its snapshot-ready mark resumes triggering.
TEST_F(ConditionalRecovery, APictureOlderThanTheSuspensionResumesNothing) {
    const std::uint64_t g = o.service().currentSessionGen();
    peer().noteConditionalPositionQuery(500);
    peer().suspendConditionalTriggering(kReason);
    peer().completeConditionalRecovery(500);
    EXPECT_TRUE(peer().conditionalRecoveryPending());
    EXPECT_FALSE(engine().isTriggeringEnabled());

    peer().markConditionalSnapshotReady(g, 500);
    peer().noteConditionalPositionQuery(501);
    peer().completeConditionalRecovery(501);  // one sent after: another part's answer counts
    EXPECT_FALSE(peer().conditionalRecoveryPending());
    EXPECT_TRUE(engine().isTriggeringEnabled());
    EXPECT_EQ(log->countMessage(LogLevel::INFO, kOtherDone), 1u);

    peer().suspendConditionalTriggering(kReason);
    o.site.sim->holdNextAnswers("ReqQryInvestorPosition");
    peer().beginConditionalRecovery();  // the old mark is not taken: an own query goes out
    EXPECT_TRUE(peer().conditionalRecoveryQuerySent());
    o.site.sim->releaseHeld();
    ASSERT_TRUE(testutil::waitFor(
        [&] { return log->countMessage(LogLevel::INFO, kOwnDone) == 1u; }));
    EXPECT_FALSE(peer().conditionalRecoveryPending());
}

TEST_F(ConditionalRecovery, ACompletionWithNothingPendingChangesNothing) {
    engine().setTriggeringEnabled(false, "off by hand");
    peer().noteConditionalPositionQuery(77);
    peer().completeConditionalRecovery(77);
    EXPECT_FALSE(engine().isTriggeringEnabled());
    EXPECT_FALSE(peer().conditionalRecoveryAllowsQueryDrains());  // triggering is off
}

}  // namespace
