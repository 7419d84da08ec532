// The position chain against the simulated front: a snapshot's rows are held until its last
// row and go out together with fresh revisions, followed by a detail query; rows of a refresh
// that no longer runs go out at once; a position cut-off whose snapshot never comes (a refused
// query, a refresh discarded by a detail refresh) replays its parked trade; account rows of a
// detail query answer their requester only.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/types_requests.h"
#include "returns_sim.h"
#include "trade_makers.h"
#include "wait_for.h"

namespace {

using namespace rettest;

// A live close of one rb2610 long, as a trade return would bring it.
pt::TradeUpdate liveClose(const std::string& tradeId) {
    auto t = commtest::makeTrade("rb2610", "SHFE", tradeId, pt::Direction::SELL,
                                 pt::Offset::CLOSE, 1, 3490);
    t.order_sys_id = "X" + tradeId;
    t.order_ref = "99";
    return t;
}

class PositionReturnsE2E : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(s.ready()); }

    // A whole snapshot and its detail refresh, so the book is initialized and idle.
    void settleBook() {
        ASSERT_EQ(s.service.queryPositions(gt::QueryPositionsRequest{}), 0);
        ASSERT_TRUE(ReturnsSim::waitLast(s.positions, 0));
        ASSERT_TRUE(ReturnsSim::waitLast(s.details, 0));
        s.take<gt::PositionSnapshot>(Type::Position);
        s.take<gt::PositionDetailStatusEvent>(Type::PositionDetail);
    }

    ReturnsSim s;
};

TEST_F(PositionReturnsE2E, SnapshotRowsGoOutTogetherAtTheLastRowThenDetailsAreAsked) {
    std::size_t heldBack = 99;
    s.beforeLastPosition = [&](const pt::PositionUpdate&) {
        heldBack = s.peer.takeQueuedEvents<gt::PositionSnapshot>(Type::Position).size();
    };
    ASSERT_EQ(s.service.queryPositions(gt::QueryPositionsRequest{}), 0);
    ASSERT_TRUE(ReturnsSim::waitLast(s.positions, 0));
    EXPECT_EQ(heldBack, 0u);  // nothing before the last row

    const auto rows = s.positions.items();
    ASSERT_GE(rows.size(), 3u);
    const auto events = s.take<gt::PositionSnapshot>(Type::Position);
    ASSERT_EQ(events.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]->instrument_id, rows[i].instrument_id);
        EXPECT_EQ(events[i]->pos_direction, rows[i].posi_direction);
        EXPECT_EQ(events[i]->query_generation, rows[i].request_id);
        EXPECT_GE(events[i]->position_revision, 1u);  // captured on the new book
        EXPECT_EQ(events[i]->is_last, i + 1 == rows.size());
    }

    // Then the position details of that snapshot, on their own request.
    ASSERT_TRUE(ReturnsSim::waitLast(s.details, 0));
    EXPECT_NE(s.details.items().back().request_id, rows.back().request_id);
    const auto detailEvents = s.take<gt::PositionDetailStatusEvent>(Type::PositionDetail);
    ASSERT_FALSE(detailEvents.empty());
    EXPECT_TRUE(detailEvents.back()->is_last);
}

TEST_F(PositionReturnsE2E, RowsOfACancelledRefreshGoOutAtOnceWithoutRevisions) {
    s.sim.sim->holdNextAnswers("ReqQryInvestorPosition");
    ASSERT_EQ(s.service.queryPositions(gt::QueryPositionsRequest{}), 0);
    std::uint64_t requestId = 0;
    {
        auto& book = s.peer.positionBook();
        std::lock_guard<std::mutex> lock(book.positionBookMutex);
        requestId = book.positionBookRefreshGeneration;
    }
    ASSERT_TRUE(s.service.cancelLocalPositionBookRefresh(requestId));
    s.sim.sim->releaseHeld();
    ASSERT_TRUE(ReturnsSim::waitLast(s.positions, requestId));

    const auto events = s.take<gt::PositionSnapshot>(Type::Position);
    ASSERT_EQ(events.size(), s.positions.size());
    for (const auto& e : events) {
        EXPECT_EQ(e->position_revision, 0u);
        EXPECT_EQ(e->login_generation, 0u);
    }
    EXPECT_TRUE(events.back()->is_last);
    EXPECT_TRUE(s.details.items().empty());  // no follow-up chain
}

TEST_F(PositionReturnsE2E, RefusedPositionQueryReplaysTheParkedFillWithItsSplit) {
    settleBook();
    auto other = s.otherSession();
    // Recovery required: the position query arms the cut-off at its staging check; the fill
    // of another session arrives while the query waits for its turn, and the front refuses
    // the query itself.
    s.peer.setSubmissionRecoveryRequired(true);
    s.onNextPacingWait([&] {
        auto close = adaptersim::limitOrder("o-1", 3400, pt::Direction::SELL);
        close.offset = pt::Offset::CLOSE;
        const auto sent = other->submitOrder(close, nullptr);
        EXPECT_EQ(sent.submit_code, 0) << sent.submit_reason;
        EXPECT_TRUE(s.trades.waitForCount(1));
        EXPECT_EQ(s.peer.parkedCutoffTrades(), 1u);
        s.sim.sim->failNextCall("ReqQryInvestorPosition", -2);
    });
    EXPECT_EQ(s.service.queryPositions(gt::QueryPositionsRequest{}), -2);

    EXPECT_FALSE(s.peer.positionCutoffActive());
    EXPECT_EQ(s.peer.parkedCutoffTrades(), 0u);
    const auto events = s.take<gt::TradeUpdateEvent>(Type::TradeUpdate);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->inferred_offset, "PENDING_POSITION_CUTOFF");
    EXPECT_EQ(events[0]->close_yesterday_volume, 0);
    EXPECT_EQ(events[1]->trade_id, events[0]->trade_id);
    EXPECT_TRUE(events[1]->close_split_available);
    EXPECT_EQ(events[1]->close_today_volume + events[1]->close_yesterday_volume, 1);
    EXPECT_NE(events[1]->inferred_offset, "PENDING_POSITION_CUTOFF");
    // Applied to the book the snapshot left: 8 long before, 7 after.
    EXPECT_EQ(events[1]->long_position, 7);
}

TEST_F(PositionReturnsE2E, DetailRefreshBetweenRowsStillDeliversEveryRowOnce) {
    settleBook();
    const auto templateRows = s.positions.items();
    s.peer.setSubmissionRecoveryRequired(true);
    s.sim.sim->holdNextAnswers("ReqQryInvestorPosition");
    ASSERT_EQ(s.service.queryPositions(gt::QueryPositionsRequest{}), 0);
    s.sim.sim->dropHeld();
    const std::uint64_t armed = s.peer.positionCutoffQueryId();
    ASSERT_NE(armed, 0u);
    s.peer.handleTradeRtn(liveClose("L1"));  // parked
    ASSERT_EQ(s.peer.parkedCutoffTrades(), 1u);

    // The snapshot's answer, with a detail refresh starting after its first row.
    std::vector<pt::PositionUpdate> rows;
    for (const auto& r : templateRows) {
        if (r.request_id != templateRows.front().request_id) break;
        rows.push_back(r);
        rows.back().request_id = armed;
    }
    ASSERT_GE(rows.size(), 2u);
    s.peer.handlePositionRsp(rows[0]);
    s.service.resetPositionBookForDetailRefresh(armed + 100, 0);
    for (std::size_t i = 1; i < rows.size(); ++i) s.peer.handlePositionRsp(rows[i]);

    const auto events = s.take<gt::PositionSnapshot>(Type::Position);
    ASSERT_EQ(events.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(events[i]->instrument_id, rows[i].instrument_id);
        EXPECT_EQ(events[i]->is_last, i + 1 == rows.size());
    }
    EXPECT_FALSE(s.peer.positionCutoffActive());
    const auto trades = s.take<gt::TradeUpdateEvent>(Type::TradeUpdate);
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_EQ(trades[0]->inferred_offset, "PENDING_POSITION_CUTOFF");
    EXPECT_TRUE(trades[1]->close_split_available);
}

TEST_F(PositionReturnsE2E, AccountDetailRowsAnswerTheirRequesterOnly) {
    ASSERT_EQ(s.service.queryAccountDetail("desk-7"), 0);
    ASSERT_TRUE(ReturnsSim::waitLast(s.accountDetails, 0));
    EXPECT_TRUE(s.take<gt::AccountSnapshot>(Type::Account).empty());
    const auto details = s.take<gt::AccountDetailEvent>(Type::AccountDetail);
    ASSERT_EQ(details.size(), s.accountDetails.size());
    EXPECT_EQ(details.back()->req_id, "desk-7");
    EXPECT_TRUE(details.back()->is_last);
    EXPECT_GT(details.back()->balance, 0.0);
    EXPECT_TRUE(s.peer.accountDetailRequesters().empty());  // the last row ends it

    // A plain account query is an account update, not a detail.
    const std::size_t accountRows = s.accounts.size();
    const std::size_t detailRows = s.accountDetails.size();
    ASSERT_EQ(s.service.queryAccount(gt::QueryAccountRequest{}), 0);
    ASSERT_TRUE(s.accounts.waitForCount(accountRows + 1));
    ASSERT_TRUE(s.accountDetails.waitForCount(detailRows + 1));  // seen by the detail handler
    const auto accounts = s.take<gt::AccountSnapshot>(Type::Account);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]->account_id, "u1");
    EXPECT_TRUE(s.take<gt::AccountDetailEvent>(Type::AccountDetail).empty());
}

}  // namespace
