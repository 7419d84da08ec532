// Positions and trades end to end: the simulated front, the real gateway service and WebSocket
// server, and a real client logged in with "user.login". A position query is one burst of
// "position.update" followed by the position details; another terminal's fill is a
// "trade.update" with its split and the positions after it; a fill while the answer of a
// position query that armed the cut-off is held goes out at once as pending, and again with its
// split once the answer is released.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway/types_requests.h"
#include "position_book_sim.h"
#include "sim_server_session.h"
#include "trading_adapter_sim.h"
#include "wait_for.h"

namespace {

namespace pt = ports::trading;
using json = nlohmann::json;

std::string typeOf(const std::string& text) { return json::parse(text).at("type"); }

class TradePositionReturnsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(s.login());
        s.site.peer->setInstrumentReference("rb2610", "SHFE", "rb", pt::ProductClass::FUTURES,
                                            10);
    }

    // Messages up to and including the last position-detail notice of a refresh; the types
    // that matter here only.
    std::vector<std::string> untilDetailsEnd() {
        std::vector<std::string> seen;
        for (;;) {
            const auto m = s.client.receive(std::chrono::seconds(10));
            if (!m) return seen;
            const std::string type = typeOf(*m);
            if (type != "position.update" && type != "position_detail.update" &&
                type != "trade.update") {
                continue;
            }
            seen.push_back(*m);
            if (type == "position_detail.update" && json::parse(*m)["data"]["is_last"]) return seen;
        }
    }

    // A sell that closes one of u1's rb2610 longs, sent by another terminal; it fills at once.
    void closeOneFromAnotherTerminal() {
        auto order = adaptersim::limitOrder("o-1", 3400, pt::Direction::SELL);
        order.offset = pt::Offset::CLOSE;
        EXPECT_EQ(other->submitOrder(order, nullptr).submit_code, 0);
    }

    json nextTrade() {
        const auto m = s.next("trade.update");
        return m ? json::parse(*m)["data"] : json();
    }

    wstest::SimServerSession s{pbtest::bookFixture()};
    std::unique_ptr<adapters::ctp::CTPTradingApiAdapter> other;
};

TEST_F(TradePositionReturnsE2E, PositionQueryIsOneBurstThenDetails) {
    ASSERT_EQ(s.site.service->queryPositions(gateway::types::QueryPositionsRequest{}), 0);
    const auto seen = untilDetailsEnd();
    ASSERT_FALSE(seen.empty());
    std::size_t positions = 0;
    bool detailsStarted = false;
    for (const auto& m : seen) {
        const json message = json::parse(m);
        if (message["type"] == "position.update") {
            EXPECT_FALSE(detailsStarted) << "a position row after the details began";
            EXPECT_GE(message["data"]["position_revision"].get<int>(), 1);
            ++positions;
        } else {
            detailsStarted = true;
        }
    }
    EXPECT_GE(positions, 3u);
    EXPECT_TRUE(json::parse(seen[positions - 1])["data"]["is_last"].get<bool>());
    EXPECT_TRUE(detailsStarted);
}

TEST_F(TradePositionReturnsE2E, AnotherTerminalsFillIsATradeUpdateWithSplitAndPositions) {
    ASSERT_EQ(s.site.service->queryPositions(gateway::types::QueryPositionsRequest{}), 0);
    untilDetailsEnd();
    other = adaptersim::otherTerminal(s.otherTerminalConfig(), "pw1");
    ASSERT_TRUE(other);
    closeOneFromAnotherTerminal();
    const json trade = nextTrade();
    ASSERT_FALSE(trade.is_null());
    EXPECT_EQ(trade["event_source"], "realtime");
    EXPECT_EQ(trade["instrument_id"], "rb2610");
    EXPECT_TRUE(trade["close_split_available"].get<bool>());
    EXPECT_EQ(trade["close_today_volume"].get<int>() + trade["close_yesterday_volume"].get<int>(),
              1);
    EXPECT_EQ(trade["long_position"], 7);  // 8 long before the close
}

TEST_F(TradePositionReturnsE2E, FillWhileTheCutoffIsHeldIsPendingThenSplitAfterTheBurst) {
    ASSERT_EQ(s.site.service->queryPositions(gateway::types::QueryPositionsRequest{}), 0);
    untilDetailsEnd();
    other = adaptersim::otherTerminal(s.otherTerminalConfig(), "pw1");
    ASSERT_TRUE(other);

    // Recovery required: the next position query arms the cut-off; its answer is held.
    s.site.peer->setSubmissionRecoveryRequired(true);
    s.site.sim->holdNextAnswers("ReqQryInvestorPosition");
    ASSERT_EQ(s.site.service->queryPositions(gateway::types::QueryPositionsRequest{}), 0);
    // The call returns before the front has the query: its snapshot is taken on arrival.
    ASSERT_TRUE(testutil::waitFor(
        [&] { return s.site.sim->heldFrameCount("ReqQryInvestorPosition") > 0; }));
    closeOneFromAnotherTerminal();
    const json pending = nextTrade();
    ASSERT_FALSE(pending.is_null());
    EXPECT_EQ(pending["inferred_offset"], "PENDING_POSITION_CUTOFF");
    EXPECT_EQ(pending["close_today_volume"], 0);
    EXPECT_EQ(pending["close_yesterday_volume"], 0);

    s.site.sim->releaseHeld();
    std::size_t positions = 0;
    json replayed;
    for (const auto& m : untilDetailsEnd()) {
        const json message = json::parse(m);
        if (message["type"] == "position.update") ++positions;
        if (message["type"] == "trade.update") replayed = message["data"];
    }
    EXPECT_GE(positions, 3u);
    ASSERT_FALSE(replayed.is_null());
    EXPECT_EQ(replayed["trade_id"], pending["trade_id"]);
    EXPECT_NE(replayed["inferred_offset"], "PENDING_POSITION_CUTOFF");
    EXPECT_TRUE(replayed["close_split_available"].get<bool>());
    EXPECT_EQ(replayed["close_today_volume"].get<int>() +
                  replayed["close_yesterday_volume"].get<int>(),
              1);
    // The held snapshot (8) was taken before the close: the close is applied after it and its
    // event carries the broker's position right after it.
    EXPECT_EQ(replayed["long_position"], 7);
    auto& book = s.site.peer->positionBook();
    std::lock_guard<std::mutex> lock(book.positionBookMutex);
    const auto rb = book.localPositionBook.find("SHFE|rb2610|SPECULATION");
    ASSERT_NE(rb, book.localPositionBook.end());
    EXPECT_EQ(rb->second.long_today + rb->second.long_yesterday, 7);
}

}  // namespace
