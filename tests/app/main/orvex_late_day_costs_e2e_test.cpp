// A trade whose commission or close split the gateway is still working out when the broker's
// trading day moves under the live session, through the real binary: its word keeps the ended
// day's split and its commission follows, whether or not the new day is confirmed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

constexpr const char* kOldDay = "20261217";
constexpr const char* kNewDay = "20261218";

class OrvexLateDayCosts : public orvextest::OrvexSimLogin {
  protected:
    void adjustFixture(json& fixture) override { fixture["trading_day"] = kOldDay; }

    json sendOrder(const std::string& reqId, const std::string& cid,
                   const std::string& instrument, const std::string& direction,
                   const std::string& offset, double price, int volume) {
        const std::size_t from = mark();
        EXPECT_TRUE(client_.sendText(
            R"({"type":"order.new","req_id":")" + reqId + R"(","data":{"client_order_id":")" +
            cid + R"(","instrument_id":")" + instrument + R"(","direction":")" + direction +
            R"(","offset":")" + offset + R"(","price":)" + json(price).dump() +
            R"(,"volume":)" + std::to_string(volume) +
            R"(,"price_type":"LIMIT","time_in_force":"GFD"}})"));
        return next("order.new.ack", reqId, from);
    }

    // An order that crosses, and its completed live trade.
    json tradedOrder(const std::string& reqId, const std::string& cid,
                     const std::string& instrument, const std::string& direction,
                     const std::string& offset, double price, int volume) {
        const std::size_t from = mark();
        const json ack = sendOrder(reqId, cid, instrument, direction, offset, price, volume);
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" && m["data"]["client_order_id"] == cid &&
                       m["data"]["event_source"] == "realtime" &&
                       m["data"]["inferred_offset"] != "PENDING_POSITION_CUTOFF";
            },
            from);
    }

    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    void moveDayLive() {
        std::string error;
        ASSERT_TRUE(sim_->advanceTradingDayLive(kNewDay, &error)) << error;
    }

    bool switched() {
        return testutil::waitFor(
            [&] {
                return orvextest::logText(dir_.file("data/logs"))
                           .find(std::string("trading-day query barrier completed and epoch "
                                             "switched to ") +
                                 kNewDay) != std::string::npos;
            },
            std::chrono::seconds(90));
    }

    // Every message of the order's trades from `from` on.
    std::vector<json> tradeWordsOf(const std::string& cid, std::size_t from) {
        std::vector<json> words;
        for (std::size_t i = from; i < mark(); ++i) {
            json m = json::parse(text(i));
            if (m["type"] == "trade.update" && m["data"]["client_order_id"] == cid) {
                words.push_back(std::move(m));
            }
        }
        return words;
    }
};

// ---- A commission still being looked up when the day moves ------------------------------------

struct PendingCostRow {
    const char* name;
    const char* direction;
    const char* offset;
    double commission;  // the broker's: 3520 * 10 * 0.0001 either way
};

class OrvexPendingCommission : public OrvexLateDayCosts,
                               public ::testing::WithParamInterface<PendingCostRow> {};

// The session's first rb2605 trade waits for its rate; the day then moves live and the client
// does not confirm it: the recovery of the stops cannot start, and the lookup goes all the same.
TEST_P(OrvexPendingCommission, TheBackfillComesAfterALiveDayMoveNotYetConfirmed) {
    const PendingCostRow row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3520));
    const std::string cid = "7a1b2c3d-4e5f-4a6b-8c7d-108000000021";
    const std::size_t from = mark();
    const json trade = tradedOrder("o1", cid, "rb2605", row.direction, row.offset,
                                   std::string(row.direction) == "BUY" ? 3530 : 3510, 1);
    ASSERT_TRUE(trade["data"]["commission"].is_null()) << trade.dump();
    ASSERT_NO_FATAL_FAILURE(moveDayLive());
    const std::string tradeId = trade["data"].value("trade_id", "");
    json backfill = awaitJson(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["trade_id"] == tradeId &&
                   m["data"]["event_source"] == "commission_backfill";
        },
        from);
    ASSERT_TRUE(backfill["data"]["commission"].is_number()) << "no commission came";
    EXPECT_NEAR(backfill["data"]["commission"].get<double>(), row.commission, 1e-6)
        << backfill.dump();
    EXPECT_EQ(backfill["data"]["inferred_offset"], trade["data"]["inferred_offset"]);
    // Under the id the order was sent with, not the broker's reference.
    EXPECT_EQ(backfill["data"]["client_order_id"], cid) << backfill.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OrvexPendingCommission,
    ::testing::Values(PendingCostRow{"Open", "BUY", "OPEN", 3.52},
                      PendingCostRow{"CloseYesterday", "SELL", "CLOSE", 3.52}),
    [](const ::testing::TestParamInfo<PendingCostRow>& info) { return info.param.name; });

// ---- A close's split across the day --------------------------------------------------------------

// m2605-C-3000 (DCE, yesterday's lots first) closes today's lots at 4.0 a lot, older at 1.5; the
// fixture holds long 2 of it from before the day.
class OrvexSplitAcrossTheDay : public OrvexLateDayCosts {
  protected:
    void adjustFixture(json& fixture) override {
        OrvexLateDayCosts::adjustFixture(fixture);
        for (auto& rate : fixture["option_commission_rates"]) {
            if (rate["instrument_id"] == "m2605-C-3000") rate["close_today_ratio_by_volume"] = 4.0;
        }
    }

    void readyWithTodayLots() {
        ASSERT_NO_FATAL_FAILURE(startReady());
        ASSERT_TRUE(sim_->setLastPrice("m2605-C-3000", 45));
        // Long today 2, yesterday 2.
        tradedOrder("o1", "7a1b2c3d-4e5f-4a6b-8c7d-108000000011", "m2605-C-3000", "BUY", "OPEN",
                    50, 2);
    }

    // Every split the close was told with is the old day's, and its commission, once known, is
    // the one of that split.
    void expectToldWith(const std::string& cid, std::size_t from, int today, int yesterday,
                        double commission) {
        json backfill = awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" && m["data"]["client_order_id"] == cid &&
                       m["data"]["commission"].is_number();
            },
            from);
        ASSERT_TRUE(backfill["data"]["commission"].is_number()) << "no commission came";
        EXPECT_NEAR(backfill["data"]["commission"].get<double>(), commission, 1e-6)
            << backfill.dump();
        bool split = false;
        for (const json& m : tradeWordsOf(cid, from)) {
            if (m["data"]["commission"].is_number()) {
                EXPECT_NEAR(m["data"]["commission"].get<double>(), commission, 1e-6) << m.dump();
            }
            if (m["data"]["close_split_available"] != true) continue;
            split = true;
            EXPECT_EQ(m["data"]["close_today_volume"], today) << m.dump();
            EXPECT_EQ(m["data"]["close_yesterday_volume"], yesterday) << m.dump();
        }
        EXPECT_TRUE(split) << "the close was never told with a split";
    }
};

// The close is parked while a position answer asked on the old day is on its way; the day moves
// live before that answer comes.
TEST_F(OrvexSplitAcrossTheDay, ACloseTradedWhileAPositionAnswerIsOnItsWayKeepsTheOldDaysSplit) {
    ASSERT_NO_FATAL_FAILURE(readyWithTodayLots());
    sim_->holdNextAnswers("ReqQryInvestorPosition");
    const std::size_t asked = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.positions","req_id":"qp"})"));
    ASSERT_TRUE(testutil::waitFor(
        [&] { return sim_->heldFrameCount("ReqQryInvestorPosition") > 0; },
        std::chrono::seconds(30)));
    const std::string closeId = "7a1b2c3d-4e5f-4a6b-8c7d-108000000012";
    const std::size_t from = mark();
    ASSERT_EQ(sendOrder("o2", closeId, "m2605-C-3000", "SELL", "CLOSE", 45, 3)["data"]["success"],
              true);
    ASSERT_TRUE(awaitJson(
                    [&](const json& m) {
                        return m["type"] == "trade.update" &&
                               m["data"]["client_order_id"] == closeId;
                    },
                    from)
                    .is_object());
    ASSERT_NO_FATAL_FAILURE(moveDayLive());
    ASSERT_TRUE(statusWith({std::string("\"trading_day\":\"") + kNewDay}, asked).has_value());
    sim_->releaseHeld("ReqQryInvestorPosition");
    ASSERT_TRUE(switched());
    // The broker booked today 1, yesterday 2: 4.0 + 2 * 1.5.
    expectToldWith(closeId, from, 1, 2, 7.0);
}

// The close was told live on the old day; a fill the gateway has not heard of yet makes the new
// day's position answer differ from its book: that answer, taken after the day moved, tells
// nothing of what the old day's close took.
TEST_F(OrvexSplitAcrossTheDay, ACloseToldOnTheOldDayIsNotCorrectedFromTheNewDaysPositions) {
    ASSERT_NO_FATAL_FAILURE(readyWithTodayLots());
    const std::string closeId = "7a1b2c3d-4e5f-4a6b-8c7d-108000000013";
    const std::size_t from = mark();
    const json close = tradedOrder("o2", closeId, "m2605-C-3000", "SELL", "CLOSE", 45, 1);
    ASSERT_EQ(close["data"]["inferred_offset"], "CLOSEYESTERDAY") << close.dump();
    sim_->holdNextAnswers("ReqOrderInsert");
    ASSERT_EQ(sendOrder("o3", "7a1b2c3d-4e5f-4a6b-8c7d-108000000014", "m2605-C-3000", "BUY",
                        "OPEN", 50, 1)["data"]["success"],
              true);
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqOrderInsert") > 0; },
                                  std::chrono::seconds(30)));
    const std::size_t moved = mark();
    ASSERT_NO_FATAL_FAILURE(moveDayLive());
    // The new day's answer, with the fill: a correction it made would have come before its rows.
    const json row = awaitJson(
        [](const json& m) {
            return m["type"] == "position.update" &&
                   m["data"]["instrument_id"] == "m2605-C-3000" && m["data"]["position"] == 4;
        },
        moved);
    ASSERT_EQ(row["data"]["yd_position"], 4) << row.dump();
    expectToldWith(closeId, from, 0, 1, 1.5);
}

}  // namespace
