// A trade answer rebuilds the today-open commission pools of the live book, through the real
// binary, the simulated front and a real client. A CZCE open fills while the gateway's trader
// is cut off from the front, and the private flow it logs in to again starts after it: the live
// book never sees the open. The reconnect's trade query is answered without the close that
// fills while its answer is held, so that close is charged yesterday's rate live and corrected
// to today's once the answer is in, after the answer's own events; the position snapshot that
// follows keeps that split, and the commission backfill still waiting for the rate takes it.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class OrvexQueryTrades : public orvextest::OrvexSimLogin {
  protected:
    // demo01 also holds one SR605 long from yesterday; a CZCE close of today's lots costs twice
    // the rate of yesterday's.
    void adjustFixture(json& fixture) override {
        for (auto& rate : fixture["commission_rates"]) {
            if (rate["instrument_id"] == "SR605") rate["close_today_ratio_by_volume"] = 6;
        }
        for (auto& user : fixture["users"]) {
            if (user["user_id"] != "demo01") continue;
            user["positions"].push_back(
                {{"instrument_id", "SR605"}, {"direction", "long"}, {"volume", 1},
                 {"open_price", 5580}});
        }
    }
};

TEST_F(OrvexQueryTrades, ALiveCloseMissingFromAHeldAnswerGetsItsPoolCorrectedAfterIt) {
    // The rate queries of the login's three futures positions fail: no rate is known.
    for (int i = 0; i < 3; ++i) {
        sim_->failNextResponse("ReqQryInstrumentCommissionRate", 90, "查询失败");
    }
    startOrvex();
    login();
    confirmAndAwaitReady();
    // The lookups go out once conditional orders trust the login's positions.
    for (std::size_t at = 0, i = 0; i < 3; ++i, ++at) {
        awaitJson(
            [](const json& m) {
                return m["type"] == "error" &&
                       m["data"]["context"] == "QryInstrumentCommissionRate";
            },
            at, &at);
    }
    const std::string open = restingOrder("o1", "6b0f1c2d-3e4f-4a5b-9c6d-7e8f9a0b1c2d", "SR605",
                                          "BUY", "OPEN", 5550, 2);
    const std::string close = restingOrder("o2", "8d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a",
                                           "SR605", "SELL", "CLOSE", 5650, 1);
    ASSERT_FALSE(open.empty());
    ASSERT_FALSE(close.empty());

    // The trader is cut off; the open fills meanwhile.
    cutOffTrader();
    ASSERT_TRUE(sim_->fillResting(open, 2));

    // It logs in again. The reconnect's trade query is answered without the close. The rate
    // lookups wait until conditional orders trust the positions again, after that answer; the
    // first one's answer (they run one at a time) is held too.
    constexpr const char* kTrades = "ReqQryTrade";
    constexpr const char* kRates = "ReqQryInstrumentCommissionRate";
    sim_->holdNextAnswers(kTrades);
    sim_->holdNextAnswers(kRates);
    const std::size_t from = mark();
    reconnectTrader();
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount(kTrades) > 0; }, 60s));

    // The close fills: charged on the live book, which never saw the open, with no rate known.
    ASSERT_TRUE(sim_->fillResting(close, 1));
    const json live = awaitJson(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["order_sys_id"] == close &&
                   m["data"]["event_source"] == "realtime";
        },
        from);
    const std::string tradeId = live["data"].value("trade_id", "");
    ASSERT_FALSE(tradeId.empty());
    EXPECT_EQ(live["data"]["close_yesterday_volume"], 1) << live.dump();
    EXPECT_TRUE(live["data"]["commission"].is_null()) << live.dump();

    // The answer: its events, then the close's correction, the rate still unknown.
    sim_->releaseHeld(kTrades);
    std::size_t lastAt = 0;
    const json last = awaitJson(
        [](const json& m) {
            return m["type"] == "trade.update" && m["data"]["event_source"] == "query_response" &&
                   m["data"]["is_last"] == true;
        },
        from, &lastAt);
    EXPECT_EQ(last["data"]["order_sys_id"], open) << last.dump();
    EXPECT_EQ(last["data"]["volume"], 2);
    std::size_t correctionAt = 0;
    const json correction = awaitJson(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["trade_id"] == tradeId &&
                   m["data"]["event_source"] == "commission_pool_correction";
        },
        from, &correctionAt);
    EXPECT_GT(correctionAt, lastAt);
    EXPECT_EQ(correction["data"]["is_query_response"], true);
    EXPECT_EQ(correction["data"]["query_generation"], 0);
    EXPECT_EQ(correction["data"]["close_yesterday_volume"], 1);  // the position split stands
    EXPECT_TRUE(correction["data"]["commission"].is_null()) << correction.dump();

    // The rate: the waiting backfill charges the close at today's rate, 6 a lot, not 3.
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount(kRates) > 0; }, 60s));
    sim_->releaseHeld(kRates);
    const json backfill = awaitJson(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["trade_id"] == tradeId &&
                   m["data"]["event_source"] == "commission_backfill";
        },
        from);
    EXPECT_EQ(backfill["data"]["commission"], 6.0) << backfill.dump();
    std::size_t corrections = 0;
    for (std::size_t i = from; i < mark(); ++i) {
        corrections += text(i).find("commission_pool_correction") != std::string::npos;
    }
    EXPECT_EQ(corrections, 1u);
}

}  // namespace
