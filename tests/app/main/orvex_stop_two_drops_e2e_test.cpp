// Two market-data drops close together, end to end: the real binary on the simulated front, a
// real WebSocket client. Whatever was asked or refused between them, the first complete position
// answer asked after the second drop places the stops again; a question left from the first
// drop's recovery does not hold them for the whole recovery deadline (30 s here).

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "ctp_user_api_datatype.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A WAITING status alone does not show that the stop was placed again; stopUpdate also needs this
// exact text in status_msg, so a WAITING update that gives another reason does not pass.
constexpr const char* kPlaced = "条件单已预埋";

// One way to disturb the first recovery. The two flags are independent and can be combined; the
// name becomes the end of the test's name, so it must be unique and hold only characters gtest
// accepts there.
struct TwoDropsCase {
    const char* name;
    bool holdFirstAnswer;        // the first recovery's position answer is held over the second drop
    bool refuseResubscription;   // the first reconnect's subscription of the stop's instrument is refused
    // Counted from when the client saw market data logged in again, not from the start of the
    // first drop; 0 drops it again at once.
    std::chrono::milliseconds gap;  // from market data back to the second drop
};

class TwoMarketDataDrops : public orvextest::OrvexSimLogin,
                           public ::testing::WithParamInterface<TwoDropsCase> {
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

    // Returns true only once the client has seen both the loss and the return, so two calls in a
    // row make two separate drops. The mark is taken before the drop, or a status sent right away
    // could be missed. A false comes after 15 s without the loss or 30 s without the return.
    bool dropAndComeBack(std::chrono::milliseconds downFor) {
        const std::size_t dropped = log_.size();
        sim_->dropMarketDataConnectionsFor(downFor);
        const auto gone = log_.find(
            [](const json& m) {
                return m["type"] == "connection.status" && m["data"]["md_logged_in"] == false;
            },
            dropped, 15s);
        if (!gone) return false;
        return log_.find(
                   [](const json& m) {
                       return m["type"] == "connection.status" &&
                              m["data"]["md_logged_in"] == true;
                   },
                   dropped, 30s)
            .has_value();
    }
};

TEST_P(TwoMarketDataDrops, TheStopIsPlacedAgainByAnAnswerAskedAfterTheSecond) {
    const TwoDropsCase& c = GetParam();
    // Written before the gateway starts. At 30 s the deadline lies well beyond the 10 s allowed
    // below, so a stop that only the deadline frees fails the test.
    dir_.write("install/gateway.defaults.ini", "[Recovery]\nrecovery_deadline_ms=30000\n");
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
    ASSERT_EQ(ask("md.subscribe", "m1", {{"symbols", {"rb2605"}}})["data"]["success"], true);
    // Above the trigger of 3500, so the stop waits; the later 3495 is the first price set that
    // crosses it.
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3520));
    json ack;
    // Only the answer that triggering is still being checked is asked again. Another refusal ends
    // the wait at once and fails the assertion below with its text.
    testutil::waitFor(
        [&] {
            ack = ask("conditional_order.create", "c1",
                      {{"client_conditional_order_id", "stop-2d"},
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

    // Both disturbances are armed after the stop exists and before the first drop, so the queries
    // and subscriptions of the login and the creation cannot use them up.
    if (c.holdFirstAnswer) sim_->holdNextAnswers("ReqQryInvestorPosition");
    if (c.refuseResubscription) {
        sim_->failNextResponse("SubscribeMarketData", 16, "refused-subscription");
    }
    ASSERT_TRUE(dropAndComeBack(500ms)) << "market data did not come back after the first drop";
    std::this_thread::sleep_for(c.gap);
    ASSERT_TRUE(dropAndComeBack(300ms)) << "market data did not come back after the second drop";
    // Taken after the second return, so a placement that the first recovery reported between the
    // drops does not count. The held answer is let go only after this mark and reaches the gateway
    // as the answer to a question from before the second drop.
    const std::size_t back = log_.size();
    if (c.holdFirstAnswer) sim_->releaseHeld("ReqQryInvestorPosition");

    // The soak's bound: placed again well inside the 30 s deadline.
    EXPECT_TRUE(stopUpdate(id, kPlaced, back, 10s).has_value())
        << "not placed again within 10 s of the second drop";
    // The price must not move before the front has the subscription again, or the crossing tick
    // would not reach the gateway.
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->mdSubscribed().count("rb2605") != 0; }, 15s))
        << "the stop's ticks never came back";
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

// The two refusal rows differ only in the gap: 0 ms puts the second drop right behind the login,
// 700 ms leaves the first recovery time to go on after it. The last row has both disturbances at
// once.
INSTANTIATE_TEST_SUITE_P(
    , TwoMarketDataDrops,
    ::testing::Values(TwoDropsCase{"Quick", false, false, 0ms},
                      TwoDropsCase{"RefusedSubscriptionBetween", false, true, 0ms},
                      TwoDropsCase{"RefusedSubscriptionBetweenLater", false, true, 700ms},
                      TwoDropsCase{"HeldAnswerOverTheSecond", true, false, 0ms},
                      TwoDropsCase{"HeldAnswerAndRefusedSubscription", true, true, 300ms}),
    [](const ::testing::TestParamInfo<TwoDropsCase>& info) { return info.param.name; });

}  // namespace
