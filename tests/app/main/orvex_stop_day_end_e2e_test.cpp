// A fired stop whose real order still works when its trading day ends, through the real binary,
// the simulated front (demo fixture on 20261214) and a real client: the day moves while the
// client is logged out, the next login ends the real order with its outcome unknown, and the
// stop's last word follows it instead of staying TRIGGERED.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

// Compared whole with the stop's status_msg, so a change of wording in the gateway must be made
// here too. It says the day has switched, the real order is void and fills after the last report
// are unknown.
constexpr const char* kUnheardStopText =
    "交易日已切换，真实委托失效；最后回报后的成交情况未知，请以持仓和结算单为准";

class OrvexStopDayEnd : public orvextest::OrvexSimLogin {
  protected:
    // Pins the starting day, so that the later move to 20261215 is one day forward.
    void adjustFixture(json& fixture) override { fixture["trading_day"] = "20261214"; }
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }
};

TEST_F(OrvexStopDayEnd, AStopWhoseRealOrderEndedUnheardGetsItsLastWord) {
    ASSERT_NO_FATAL_FAILURE(startOrvex());
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l1"));
    ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
    ASSERT_EQ(ask("md.subscribe", "m1", {{"symbols", {"rb2605"}}})["data"]["success"], true);
    // 3500 is above the 3450 trigger, so the sell stop is not yet crossed when it is created.
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3500));

    // A sell stop at 3450 whose real order asks 3600: it rests once fired.
    const json stop = {{"client_conditional_order_id", "stop-day"}, {"instrument_id", "rb2605"},
                       {"exchange_id", "SHFE"},  {"side", "SELL_STP"},
                       {"offset", "OPEN"},       {"hedge_flag", "SPECULATION"},
                       {"time_in_force", "GFD"}, {"trigger_price", 3450},
                       {"limit_price", 3600},    {"volume", 1}};
    json created;
    int attempt = 0;
    // Any refusal is retried for up to 30 s. Each attempt has its own request id (c1, c2, ...) but
    // the same client_conditional_order_id.
    ASSERT_TRUE(testutil::waitFor([&] {
        created = ask("conditional_order.create", "c" + std::to_string(++attempt), stop);
        return created["data"]["success"] == true;
    }, std::chrono::seconds(30))) << created.dump();
    const std::string id = created["data"]["conditional_order_id"];
    // Marked before the price moves, so an update that arrives before the search begins is still
    // found.
    std::size_t from = log_.size();
    // 3440 crosses the 3450 trigger. The real order then asks 3600, 160 above the market, so it
    // stays unfilled.
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3440));
    const auto triggered = log_.find(
        [&](const json& m) {
            return m["type"] == "conditional_order.update" &&
                   m["data"]["conditional_order_id"] == id && m["data"]["status"] == "TRIGGERED";
        },
        from);
    ASSERT_TRUE(triggered.has_value());
    const std::string realId = (*triggered)["data"]["client_order_id"];
    // A non-empty order_sys_id is taken as proof that the order rests. The search reuses the
    // earlier mark because this update may come before the TRIGGERED one.
    ASSERT_TRUE(log_.find(
                        [&](const json& m) {
                            return m["type"] == "order.update" &&
                                   m["data"]["client_order_id"] == realId &&
                                   !m["data"]["order_sys_id"].get<std::string>().empty();
                        },
                        from)
                    .has_value())
        << "the real order never rested";

    ASSERT_EQ(ask("user.logout", "o1", json::object())["data"]["success"], true);
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDay("20261215", &error)) << error;
    // Marked after the day has moved and before the second login, so updates from the first
    // session cannot match.
    from = log_.size();
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));

    const auto ended = log_.find(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == realId &&
                   m["data"]["order_terminal"] == true;
        },
        from, std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value()) << "the real order never got its last word";
    EXPECT_EQ((*ended)["data"]["order_status"], "UNKNOWN") << ended->dump();
    // Matches whatever status follows TRIGGERED, so a wrong ending fails below with its dump
    // instead of as a timeout. It shares the order search's mark, so the order of the two updates
    // is not checked.
    const auto word = log_.find(
        [&](const json& m) {
            return m["type"] == "conditional_order.update" &&
                   m["data"]["conditional_order_id"] == id && m["data"]["status"] != "TRIGGERED";
        },
        from);
    ASSERT_TRUE(word.has_value()) << "the stop never got its last word";
    const json& d = (*word)["data"];
    EXPECT_EQ(d["status"], "EXPIRED") << word->dump();
    EXPECT_EQ(d["status_msg"], kUnheardStopText) << word->dump();
    EXPECT_EQ(d["client_order_id"], realId) << word->dump();
    // Zero is the last reported volume; the text above warns that later fills are unknown.
    EXPECT_EQ(d["volume_traded"], 0) << word->dump();
    EXPECT_EQ(d["enabled"], false) << word->dump();
}

}  // namespace
