// Trade queries end to end: the simulated front, the real gateway service and WebSocket server,
// and a real client logged in with "user.login". The day's trades come back as "query_response"
// trade events in exchange order with splits from the start-of-day book; the next position
// query agrees with the live closes and corrects nothing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway/types_requests.h"
#include "position_book_sim.h"
#include "sim_server_session.h"
#include "trading_adapter_sim.h"

namespace {

namespace pt = ports::trading;
using json = nlohmann::json;

class QueryTradesE2E : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(s.login()); }

    // Trade events up to the end of the next position refresh (its last detail row).
    std::vector<json> tradesUntilDetailsEnd() {
        std::vector<json> trades;
        for (;;) {
            const auto m = s.client.receive(std::chrono::seconds(10));
            if (!m) {
                ADD_FAILURE() << "position refresh never ended";
                return trades;
            }
            const json message = json::parse(*m);
            if (message["type"] == "trade.update") trades.push_back(message["data"]);
            if (message["type"] == "position_detail.update" && message["data"]["is_last"]) {
                return trades;
            }
        }
    }

    // "query_response" trade events up to the one flagged last.
    std::vector<json> queryAnswer() {
        std::vector<json> answer;
        for (;;) {
            const auto m = s.next("trade.update");
            if (!m) {
                ADD_FAILURE() << "trade query answer never ended";
                return answer;
            }
            const json data = json::parse(*m)["data"];
            if (data["event_source"] != "query_response") continue;
            answer.push_back(data);
            if (data["is_last"]) return answer;
        }
    }

    wstest::SimServerSession s{pbtest::bookFixture()};
};

TEST_F(QueryTradesE2E, DayTradesComeBackInOrderWithStartOfDaySplitsAndNoCorrection) {
    // No trades yet: one empty event ends the answer.
    ASSERT_EQ(s.site.service->queryTrades(gateway::types::QueryTradesRequest{}), 0);
    const auto empty = queryAnswer();
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0]["instrument_id"], "");
    EXPECT_EQ(empty[0]["volume"], 0);

    ASSERT_EQ(s.site.service->queryPositions(gateway::types::QueryPositionsRequest{}), 0);
    tradesUntilDetailsEnd();

    // Another terminal buys back two of the three m2605 shorts (2 yesterday, 1 today), one at
    // a time.
    auto other = adaptersim::otherTerminal(s.otherTerminalConfig(), "pw1");
    ASSERT_TRUE(other);
    for (const char* id : {"c-1", "c-2"}) {
        auto order = adaptersim::limitOrder(id, 3000, pt::Direction::BUY, "m2605");
        order.offset = pt::Offset::CLOSE;
        ASSERT_EQ(other->submitOrder(order, nullptr).submit_code, 0);
        const auto live = s.next("trade.update");
        ASSERT_TRUE(live);
        EXPECT_EQ(json::parse(*live)["data"]["event_source"], "realtime");
    }

    ASSERT_EQ(s.site.service->queryTrades(gateway::types::QueryTradesRequest{}), 0);
    const auto answer = queryAnswer();
    ASSERT_EQ(answer.size(), 2u);
    for (std::size_t i = 0; i < answer.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answer[i]["instrument_id"], "m2605");
        EXPECT_TRUE(answer[i]["is_query_response"].get<bool>());
        EXPECT_EQ(answer[i]["is_last"].get<bool>(), i + 1 == answer.size());
        EXPECT_GT(answer[i]["query_generation"].get<std::uint64_t>(), 0u);
        // Both came out of yesterday's two shorts.
        EXPECT_EQ(answer[i]["close_yesterday_volume"], 1);
        EXPECT_EQ(answer[i]["close_today_volume"], 0);
        EXPECT_TRUE(answer[i]["close_split_available"].get<bool>());
    }
    const auto key = [](const json& t) {
        return t["trade_date"].get<std::string>() + " " + t["trade_time"].get<std::string>() +
               " " + t["trade_id"].get<std::string>();
    };
    EXPECT_LT(key(answer[0]), key(answer[1]));

    // The snapshot agrees with the live closes: nothing to correct.
    ASSERT_EQ(s.site.service->queryPositions(gateway::types::QueryPositionsRequest{}), 0);
    for (const json& t : tradesUntilDetailsEnd()) {
        EXPECT_NE(t["event_source"], "close_split_correction") << t.dump();
    }
}

}  // namespace
