// The order margin preview through the real binary, the simulated front with the demo fixture
// and a real WebSocket client, user demo01: after subscribing rb2605 its margin rate is fetched
// in the background; a preview prices a future from it, a sold option from the broker's trade
// cost, a bought option as needing nothing, and reports a future whose rate is not cached yet,
// which a later preview prices; with three jobs waiting for the broker a fourth is refused.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json legOf(const std::string& id, const std::string& instrument, const std::string& exchange,
           const std::string& direction, double price, int volume) {
    return {{"leg_id", id},         {"instrument_id", instrument}, {"exchange_id", exchange},
            {"direction", direction}, {"offset_flag", "OPEN"},      {"hedge_flag", "SPECULATION"},
            {"price", price},        {"volume", volume}};
}

class OrvexMarginPreview : public orvextest::OrvexSimLogin {
  protected:
    bool send(const std::string& reqId, const json& legs) {
        return client_.sendText(json{{"type", "query.order_margin_preview"},
                                     {"req_id", reqId},
                                     {"data", {{"legs", legs}}}}
                                    .dump());
    }
    // The preview's answer, broadcast by its job.
    json preview(const std::string& reqId, const json& legs) {
        EXPECT_TRUE(send(reqId, legs));
        return next("query.order_margin_preview.ack", reqId);
    }
    // Previews the one leg until it is priced: its rate arrives with a later timer tick.
    json previewUntilPriced(const std::string& name, const json& leg) {
        json answer;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
            answer = preview(name + std::to_string(i), json::array({leg}));
            if (answer["data"]["available"] == true) break;
        }
        return answer;
    }
};

TEST_F(OrvexMarginPreview, FuturesOptionsAMissingRateAndABusyPool) {
    startOrvex();
    login();
    confirmAndAwaitReady();
    ASSERT_TRUE(client_.sendText(
        R"({"type":"md.subscribe","req_id":"m1","data":{"symbols":["rb2605"]}})"));
    EXPECT_EQ(next("md.subscribe.ack", "m1")["data"]["success"], true);

    // rb2605 LONG OPEN 3500 x 2: 3500 x 10 x 0.1 a lot.
    const json rb = legOf("rb", "rb2605", "SHFE", "LONG", 3500, 2);
    const json warm = previewUntilPriced("w", rb);
    ASSERT_EQ(warm["data"]["available"], true) << warm.dump();

    const json answer = preview(
        "p1", json::array({rb, legOf("sold", "m2605-C-3000", "DCE", "SHORT", 48.5, 3),
                           legOf("bought", "m2605-C-3000", "DCE", "LONG", 48.5, 1),
                           legOf("iron", "i2605", "DCE", "LONG", 780, 1)}));
    const json& data = answer["data"];
    EXPECT_EQ(data["success"], true);
    EXPECT_EQ(data["error"], nullptr);
    ASSERT_EQ(data["legs"].size(), 4u) << answer.dump();
    const json& future = data["legs"][0];
    EXPECT_EQ(future["source"], "future_margin_rate");
    EXPECT_EQ(future["per_unit_margin"], 3500.0);
    EXPECT_EQ(future["total_margin"], 7000.0);
    // Royalty 48.5 x 10 = 485 plus the fixed 3400; the exchange's fixed margin is 3060.
    const json& sold = data["legs"][1];
    EXPECT_EQ(sold["source"], "option_trade_cost") << sold.dump();
    EXPECT_EQ(sold["option_royalty"], 485.0);
    EXPECT_EQ(sold["per_unit_margin"], 3885.0);
    EXPECT_EQ(sold["total_margin"], 11655.0);
    EXPECT_EQ(sold["exchange_margin_available"], true);
    EXPECT_EQ(sold["exchange_per_unit_margin"], 3545.0);
    EXPECT_EQ(sold["exchange_total_margin"], 10635.0);
    const json& bought = data["legs"][2];
    EXPECT_EQ(bought["source"], "shortcut");
    EXPECT_EQ(bought["available"], true);
    EXPECT_EQ(bought["note"], "无需新增保证金");
    const json& iron = data["legs"][3];
    EXPECT_EQ(iron["available"], false);
    EXPECT_EQ(iron["note"], "margin rate cache missing");
    EXPECT_EQ(data["partial"], true);
    EXPECT_EQ(data["available"], false);
    EXPECT_EQ(data["note"], "partial");
    EXPECT_EQ(data["total_margin"], 7000.0 + 11655.0);

    // The preview queued i2605's rate; a later one prices it: 780 x 100 x 0.1.
    const json later = previewUntilPriced("i", legOf("iron", "i2605", "DCE", "LONG", 780, 1));
    ASSERT_EQ(later["data"]["available"], true) << later.dump();
    EXPECT_EQ(later["data"]["legs"][0]["per_unit_margin"], 7800.0);

    // Three jobs wait for an option answer the front holds; a fourth request is refused at
    // once, nothing started for it.
    sim_->holdNextAnswers("ReqQryOptionInstrTradeCost");
    const json option = json::array({legOf("o", "m2605-C-2900", "DCE", "SHORT", 95, 1)});
    const std::size_t sent = mark();
    for (const char* id : {"b1", "b2", "b3"}) ASSERT_TRUE(send(id, option));
    ASSERT_TRUE(send("b4", option));
    const json busy = next("query.order_margin_preview.ack", "b4", 3s);
    EXPECT_EQ(busy.dump(),
              R"({"data":{"available":false,"error":{"code":"SERVER_BUSY","message":)"
              R"("Order margin preview is busy, please retry"},"exchange_margin_available":false,)"
              R"("exchange_total_margin":0.0,"legs":[],"note":)"
              R"("Order margin preview is busy, please retry","partial":false,"success":false,)"
              R"("total_margin":0.0},"req_id":"b4","type":"query.order_margin_preview.ack"})");
    // Each of the three answers, in any order, its leg out of time.
    for (const char* id : {"b1", "b2", "b3"}) {
        const json waited = next("query.order_margin_preview.ack", id, sent, 15s);
        const json& legs = waited["data"]["legs"];
        ASSERT_EQ(legs.size(), 1u) << id << " " << waited.dump();
        EXPECT_EQ(legs[0]["note"], "timeout") << waited.dump();
    }
    sim_->releaseHeld();
    // The pool has room again.
    const json after = preview("b5", option);
    EXPECT_EQ(after["data"]["legs"][0]["source"], "option_trade_cost") << after.dump();
}

}  // namespace
