// A failed position answer through the real binary, the simulated front and a real client.
// After a reconnect the session's facts are rebuilt; their position query parks live trades
// until its snapshot is in. When the front answers it, held, with an error, the trade that
// filled meanwhile has gone out as pending, then comes the "error", then the trade again with
// its split, applied to the book the failed query left as it was.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

class OrvexErrorReturns : public orvextest::OrvexSimLogin {};

TEST_F(OrvexErrorReturns, AHeldThenFailedPositionAnswerReplaysTheParkedFillAfterTheError) {
    startOrvex();
    login();
    confirmAndAwaitReady();
    // One of demo01's five rb2605 longs, offered above the market.
    const std::string close = restingOrder("o1", "2e4f6a8c-1b3d-4e5f-8a7b-9c0d1e2f3a4b",
                                           "rb2605", "SELL", "CLOSE", 3600, 1);
    ASSERT_FALSE(close.empty());

    cutOffTrader();
    constexpr const char* kPositions = "ReqQryInvestorPosition";
    sim_->failNextResponse(kPositions, 90, "持仓查询失败");
    sim_->holdNextAnswers(kPositions);
    const std::size_t from = mark();
    reconnectTrader();
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount(kPositions) > 0; },
                                  std::chrono::seconds(60)));

    ASSERT_TRUE(sim_->fillResting(close, 1));
    const auto isFill = [&](const json& m) {
        return m["type"] == "trade.update" && m["data"]["order_sys_id"] == close;
    };
    std::size_t pendingAt = 0;
    const json pending = awaitJson(isFill, from, &pendingAt);
    EXPECT_EQ(pending["data"]["inferred_offset"], "PENDING_POSITION_CUTOFF") << pending.dump();
    EXPECT_EQ(pending["data"]["close_yesterday_volume"], 0);
    EXPECT_EQ(pending["data"]["close_today_volume"], 0);

    sim_->releaseHeld();
    std::size_t errorAt = 0;
    const json error = awaitJson(
        [](const json& m) {
            return m["type"] == "error" && m["data"]["context"] == "QryInvestorPosition";
        },
        from, &errorAt);
    EXPECT_GT(errorAt, pendingAt);
    EXPECT_EQ(error["data"]["code"], "CTP_ERROR_90") << error.dump();
    EXPECT_EQ(error["data"]["message"], "持仓查询失败");
    EXPECT_TRUE(error["req_id"].is_number()) << error.dump();  // the failed query's id

    std::size_t replayedAt = 0;
    const json replayed = awaitJson(
        [&](const json& m) {
            return isFill(m) && m["data"]["inferred_offset"] != "PENDING_POSITION_CUTOFF";
        },
        from, &replayedAt);
    EXPECT_GT(replayedAt, errorAt);
    EXPECT_EQ(replayed["data"]["trade_id"], pending["data"]["trade_id"]);
    EXPECT_EQ(replayed["data"]["inferred_offset"], "CLOSEYESTERDAY") << replayed.dump();
    EXPECT_EQ(replayed["data"]["close_yesterday_volume"], 1);
    EXPECT_EQ(replayed["data"]["close_split_available"], true);
    EXPECT_EQ(replayed["data"]["long_position"], 4);  // five before the close
}

}  // namespace
