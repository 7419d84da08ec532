// Work still on its way when the broker's trading day ends under the real binary: an order the
// client was told was accepted but whose returns come only after the day moved (live, or across
// a logout), and trades of the ended day that come after the switch.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

constexpr const char* kOldDay = "20261217";
constexpr const char* kNewDay = "20261218";
constexpr const char* kEndedUnheardText =
    "交易日已切换，委托失效；最后回报后的成交情况未知，请以持仓和结算单为准";
constexpr const char* kEndedText = "交易日已切换，委托失效";
constexpr const char* kCid = "7a1b2c3d-4e5f-4a6b-8c7d-108000000001";

class OrvexLateDayWork : public orvextest::OrvexSimLogin {
  protected:
    void adjustFixture(json& fixture) override {
        fixture["trading_day"] = kOldDay;
        fixture["require_daily_confirm"] = false;
    }

    void readySession() {
        startOrvex();
        login();
        confirmAndAwaitReady();
        ASSERT_TRUE(sim_->setLastPrice("rb2605", 3520));
    }

    json sendOrder(const std::string& reqId, const std::string& cid, const std::string& direction,
                   const std::string& offset, int price, int volume = 1) {
        const std::size_t from = mark();
        EXPECT_TRUE(client_.sendText(
            R"({"type":"order.new","req_id":")" + reqId + R"(","data":{"client_order_id":")" +
            cid + R"(","instrument_id":"rb2605","direction":")" + direction +
            R"(","offset":")" + offset + R"(","price":)" + std::to_string(price) +
            R"(,"volume":)" + std::to_string(volume) +
            R"(,"price_type":"LIMIT","time_in_force":"GFD"}})"));
        return next("order.new.ack", reqId, from);
    }

    // An order whose returns (and trade) the front holds: the client has only the acceptance.
    void sendHeldOrder(int price) {
        sim_->holdNextAnswers("ReqOrderInsert");
        json ack = sendOrder("o1", kCid, "BUY", "OPEN", price);
        ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
        ASSERT_TRUE(testutil::waitFor(
            [&] { return sim_->heldFrameCount("ReqOrderInsert") > 0; }, std::chrono::seconds(30)));
    }

    bool logShows(const std::string& line) {
        return testutil::waitFor(
            [&] {
                return orvextest::logText(dir_.file("data/logs")).find(line) != std::string::npos;
            },
            std::chrono::seconds(90));
    }

    bool switched() {
        return logShows(std::string("trading-day query barrier completed and epoch switched to ") +
                        kNewDay);
    }

    // Moves the day under the live session and waits for orders to pass again.
    void moveDayLive() {
        const std::size_t from = mark();
        std::string error;
        ASSERT_TRUE(sim_->advanceTradingDayLive(kNewDay, &error)) << error;
        ASSERT_TRUE(switched());
        const std::size_t asked = mark();
        ASSERT_TRUE(
            client_.sendText(R"({"type":"settlement.confirm","req_id":"c2"})"));
        EXPECT_EQ(next("settlement.confirm.ack", "c2", asked)["data"]["success"], true);
        ASSERT_TRUE(
            statusWith({"\"trader_ready\":true", std::string("\"trading_day\":\"") + kNewDay}, from)
                .has_value());
    }

    // The order's terminal update from `from` on.
    json terminalOf(std::size_t from) {
        return awaitJson(
            [](const json& m) {
                return m["type"] == "order.update" && m["data"]["client_order_id"] == kCid &&
                       m["data"]["order_terminal"] == true;
            },
            from);
    }

    // The gateway's own rb2605 book, as it splits closes and sizes AUTO legs.
    json rb2605Book() {
        json answer = ask("query.close_freeze_metrics", "m" + std::to_string(mark()),
                                json::object());
        for (const auto& row : answer["data"]["position_book"]) {
            if (row["instrument_id"] == "rb2605") return row;
        }
        return json::object();
    }

    void expectBookHolds(int today, int yesterday) {
        json row = rb2605Book();
        EXPECT_EQ(row["long_today"], today) << row.dump();
        EXPECT_EQ(row["long_yesterday"], yesterday) << row.dump();
    }

    // Every order and trade message of that order reference came under the client's id.
    void expectAllUnderClientId(const std::string& orderRef, std::size_t from) {
        for (std::size_t i = from; i < mark(); ++i) {
            const json m = json::parse(text(i));
            if (m["type"] != "order.update" && m["type"] != "trade.update") continue;
            const std::string ref = m["data"].value("order_ref", "");
            if (ref.find_first_not_of(' ') == std::string::npos) continue;
            if (ref.substr(ref.find_first_not_of(' ')) != orderRef) continue;
            EXPECT_EQ(m["data"]["client_order_id"], kCid) << m.dump();
        }
    }

    std::size_t countFrom(std::size_t from, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t i = from; i < mark(); ++i) {
            if (orvextest::has(text(i), part)) ++n;
        }
        return n;
    }

    void logout() {
        const std::size_t from = mark();
        ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"out"})"));
        EXPECT_EQ(next("user.logout.ack", "out", from)["data"]["success"], true);
        ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from));
    }
};

// ---- An order first heard after a live switch -------------------------------------------------

struct LateOrderRow {
    const char* name;
    int price;              // 3530 crosses the last price (filled at once), 3300 rests
    bool newDayOrderFirst;  // a new day's order goes out before the old one's returns come
};

class OrvexLateOrder : public OrvexLateDayWork,
                       public ::testing::WithParamInterface<LateOrderRow> {};

TEST_P(OrvexLateOrder, AnOrderHeardOnlyAfterTheSwitchIsNeverEndedAsCanceled) {
    const LateOrderRow param = GetParam();
    const bool fills = param.price == 3530;
    readySession();
    sendHeldOrder(param.price);
    const std::size_t from = mark();
    moveDayLive();

    // Nothing of the order was heard: its day's end claims no outcome.
    json ended = terminalOf(from);
    EXPECT_EQ(ended["data"]["order_status"], "UNKNOWN") << ended.dump();
    EXPECT_EQ(ended["data"]["status_msg"], kEndedUnheardText);
    EXPECT_EQ(ended["data"]["trading_day"], kOldDay);
    const std::string orderRef = ended["data"].value("order_ref", "");

    if (param.newDayOrderFirst) {
        EXPECT_FALSE(restingOrder("o2", "7a1b2c3d-4e5f-4a6b-8c7d-108000000002", "rb2605", "BUY",
                                  "OPEN", 3300, 1)
                         .empty());
    }
    const std::size_t released = mark();
    sim_->releaseHeld("ReqOrderInsert");
    if (fills) {
        // The real end follows, and the trade: both under the client's id.
        json filled = terminalOf(released);
        EXPECT_EQ(filled["data"]["order_status"], "FILLED") << filled.dump();
        EXPECT_EQ(filled["data"]["volume_traded"], 1);
        json trade = awaitJson(
            [](const json& m) {
                return m["type"] == "trade.update" && m["data"]["event_source"] == "realtime";
            },
            released);
        EXPECT_EQ(trade["data"]["client_order_id"], kCid) << trade.dump();
        EXPECT_EQ(trade["data"]["inferred_offset"], "OPEN");
        // The new day's position answer counts the lot: it is yesterday's, as at the broker.
        expectBookHolds(0, 6);
    } else {
        ASSERT_TRUE(logShows("Return of an order ended with its day kept from the client"));
        expectBookHolds(0, 5);
    }
    EXPECT_EQ(countFrom(from, std::string("\"status_msg\":\"") + kEndedText + "\""), 0u);
    EXPECT_EQ(countFrom(released, "\"order_status\":\"SUBMITTED\""), 0u);
    expectAllUnderClientId(orderRef, from);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OrvexLateOrder,
    ::testing::Values(LateOrderRow{"Filled", 3530, false},
                      LateOrderRow{"FilledAfterANewDayOrder", 3530, true},
                      LateOrderRow{"Resting", 3300, false}),
    [](const ::testing::TestParamInfo<LateOrderRow>& info) { return info.param.name; });

// A sell of today's lots first now closes yesterday's: the late open made no today lot.
TEST_F(OrvexLateDayWork, AfterALateFillAnAutoOrderClosesYesterdaysLot) {
    readySession();
    sendHeldOrder(3530);
    const std::size_t from = mark();
    moveDayLive();
    const std::size_t released = mark();
    sim_->releaseHeld("ReqOrderInsert");
    awaitJson(
        [](const json& m) {
            return m["type"] == "trade.update" && m["data"]["event_source"] == "realtime";
        },
        released);

    const std::size_t sent = mark();
    ASSERT_TRUE(client_.sendText(
        R"({"type":"order.new","req_id":"a1","data":{"instrument_id":"rb2605","direction":"SELL",)"
        R"("open_close_mode":"AUTO_TODAY_FIRST","parent_client_order_id":"auto-1","price":3500,)"
        R"("volume":1,"time_in_force":"GFD"}})"));
    EXPECT_EQ(next("order.new.ack", "a1", sent)["data"]["success"], true);
    json close = awaitJson(
        [](const json& m) {
            return m["type"] == "trade.update" && m["data"]["event_source"] == "realtime" &&
                   m["data"]["direction"] == "SELL";
        },
        sent);
    EXPECT_EQ(close["data"]["offset"], "CLOSEYESTERDAY") << close.dump();
    EXPECT_EQ(countFrom(from, "CTP_ERROR_30"), 0u);
}

// Control: the returns come while the switch still waits for its order answer.
TEST_F(OrvexLateDayWork, ReturnsBeforeTheSwitchsAnswersTellTheFill) {
    readySession();
    sendHeldOrder(3530);
    sim_->holdNextAnswers("ReqQryOrder");
    const std::size_t from = mark();
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDayLive(kNewDay, &error)) << error;
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryOrder") > 0; },
                                  std::chrono::seconds(60)));
    sim_->releaseHeld("ReqOrderInsert");
    json filled = terminalOf(from);
    EXPECT_EQ(filled["data"]["order_status"], "FILLED") << filled.dump();
    sim_->releaseHeld("ReqQryOrder");
    ASSERT_TRUE(switched());
    expectBookHolds(0, 6);
    EXPECT_EQ(countFrom(from, "交易日已切换"), 0u);
}

// The held returns of a crossing open come as the day moves, before the gateway has switched:
// its first return is heard after the day ended, its fill right after. That late return ends
// the order claiming no outcome (more returns may follow it), never CANCELED; the fill follows
// as its real end, and its trade reaches the client under its id.
TEST_F(OrvexLateDayWork, ReturnsLetGoAsTheDayMovesEndTheOrderFilled) {
    readySession();
    sendHeldOrder(3530);
    const std::size_t from = mark();
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDayLive(kNewDay, &error)) << error;
    sim_->releaseHeld("ReqOrderInsert");
    ASSERT_TRUE(switched());
    // The day's end came before the fill's returns: it claims no outcome, and the fill follows.
    const json ended = terminalOf(from);
    EXPECT_EQ(ended["data"]["order_status"], "UNKNOWN") << ended.dump();
    EXPECT_EQ(ended["data"]["status_msg"], kEndedUnheardText);
    const auto filled = log_.find(
        [](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == kCid &&
                   m["data"]["order_terminal"] == true && m["data"]["order_status"] == "FILLED";
        },
        from, std::chrono::seconds(30));
    ASSERT_TRUE(filled.has_value()) << "the fill never followed the day's end";
    EXPECT_EQ((*filled)["data"]["volume_traded"], 1) << filled->dump();
    json trade = awaitJson(
        [](const json& m) {
            return m["type"] == "trade.update" && m["data"]["client_order_id"] == kCid;
        },
        from);
    EXPECT_EQ(trade["data"]["volume"], 1) << trade.dump();
    EXPECT_EQ(countFrom(from, std::string("\"status_msg\":\"") + kEndedText + "\""), 0u);
}

// ---- An order accepted but never answered before a logout, the day moved meanwhile ----------

class OrvexUnansweredAcrossLogout : public OrvexLateDayWork,
                                    public ::testing::WithParamInterface<int> {};

TEST_P(OrvexUnansweredAcrossLogout, TheNextDaysLoginGivesItsLastWord) {
    readySession();
    sendHeldOrder(GetParam());
    logout();
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDay(kNewDay, &error)) << error;
    const std::size_t from = mark();
    login();
    json ended = terminalOf(from);
    EXPECT_EQ(ended["data"]["order_status"], "UNKNOWN") << ended.dump();
    EXPECT_EQ(ended["data"]["status_msg"], kEndedUnheardText);
    EXPECT_EQ(ended["data"]["trading_day"], kOldDay);
    EXPECT_EQ(ended["data"]["volume_traded"], 0);
}

INSTANTIATE_TEST_SUITE_P(RestingOrFilled, OrvexUnansweredAcrossLogout,
                         ::testing::Values(3300, 3530));

}  // namespace
