// The position question a market-data drop makes the gateway ask before stops may fire again,
// end to end: the real binary on the simulated front, a real WebSocket client. An answer left
// unanswered is asked again once the recovery deadline passes, not only when the position
// cut-off (15 s) ends it; a refused answer is asked again at once, not at the deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ctp_user_api_datatype.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPlaced = "条件单已预埋";

struct QuestionCase {
    const char* name;
    const char* fault;           // "hold" or "refuse": what happens to the first answer
    int deadlineMs;              // recovery_deadline_ms
    std::chrono::seconds bound;  // the stop is placed again within this after market data
};

class AStopsPositionQuestion : public orvextest::OrvexSimLogin,
                               public ::testing::WithParamInterface<QuestionCase> {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    std::optional<json> stopUpdate(const std::string& id, const std::string& statusMsg,
                                   std::size_t from, std::chrono::milliseconds timeout) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "conditional_order.update" &&
                       m["data"]["conditional_order_id"] == id &&
                       m["data"]["status"] == "WAITING" && m["data"]["status_msg"] == statusMsg;
            },
            from, timeout);
    }
};

TEST_P(AStopsPositionQuestion, IsAskedAgainAndTheStopFires) {
    const QuestionCase& c = GetParam();
    dir_.write("install/gateway.defaults.ini",
               "[Recovery]\nrecovery_deadline_ms=" + std::to_string(c.deadlineMs) + "\n");
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
    ASSERT_EQ(ask("md.subscribe", "m1", {{"symbols", {"rb2605"}}})["data"]["success"], true);
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3520));
    json ack;
    testutil::waitFor(
        [&] {
            ack = ask("conditional_order.create", "c1",
                      {{"client_conditional_order_id", "stop-q"},
                       {"instrument_id", "rb2605"},
                       {"exchange_id", "SHFE"},
                       {"side", "SELL_STP"},
                       {"offset", "OPEN"},
                       {"hedge_flag", "SPECULATION"},
                       {"time_in_force", "GFD"},
                       {"trigger_price", 3500},
                       {"limit_price", 3490},
                       {"volume", 1}});
            return ack["data"]["success"] == true ||
                   ack["data"]["error"]["message"] !=
                       "交易状态正在核对，条件单暂不可触发，请稍后重试";
        },
        30s);
    ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
    const std::string id = ack["data"].value("conditional_order_id", "");

    const std::string fault = c.fault;
    if (fault == "hold") sim_->holdNextAnswers("ReqQryInvestorPosition");
    if (fault == "refuse") sim_->failNextResponse("ReqQryInvestorPosition", 90, "busy");
    const std::size_t dropped = log_.size();
    sim_->dropMarketDataConnectionsFor(1000ms);
    ASSERT_TRUE(stopUpdate(id, "行情连接断开，条件单暂停触发", dropped, 15s).has_value())
        << "the stop never showed the suspension";
    const auto back = log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"]["md_logged_in"] == true;
        },
        dropped, 30s);
    ASSERT_TRUE(back.has_value());
    const std::size_t from = log_.size();

    // The first answer never comes (or is refused): the question is asked again in time.
    EXPECT_TRUE(stopUpdate(id, kPlaced, from, c.bound).has_value())
        << "not placed again within " << c.bound.count() << " s of market data";
    if (fault == "hold") {
        EXPECT_EQ(sim_->heldFrameCount("ReqQryInvestorPosition") > 0, true)
            << "the first answer was not still held";
        sim_->releaseHeld();
    }
    const std::size_t crossing = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3495));
    EXPECT_TRUE(log_.find(
                        [&](const json& m) {
                            return m["type"] == "conditional_order.update" &&
                                   m["data"]["conditional_order_id"] == id &&
                                   m["data"]["status"] == "TRIGGERED";
                        },
                        crossing, 15s)
                    .has_value())
        << "the stop did not fire";
}

// The cut-off would end a held answer only at 15 s; the deadline is 2 s. A refused answer is
// asked again at once; the deadline (60 s) is far beyond the wait.
INSTANTIATE_TEST_SUITE_P(
    , AStopsPositionQuestion,
    ::testing::Values(QuestionCase{"UnansweredIsAskedAgainAtTheDeadline", "hold", 2000, 8s},
                      QuestionCase{"RefusedIsAskedAgainAtOnce", "refuse", 60000, 8s}),
    [](const ::testing::TestParamInfo<QuestionCase>& info) { return info.param.name; });

}  // namespace
