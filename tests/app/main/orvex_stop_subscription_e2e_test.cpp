// Stops and the market-data subscriptions behind them, end to end: the real binary on the
// simulated front, a real WebSocket client. A stop's subscription the broker refused is sent
// again by the next stop on the instrument (also when the refusal arrives while the call is on
// its way), and both stops fire; the stops a session end for a market-data password stopped say
// so, not that the trader connection dropped.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ctp_user_api_datatype.h"
#include "orvex_other_terminal.h"
#include "orvex_sim_login.h"
#include "orvex_stop_waits.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class OrvexStopSubscription : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    void readyAs(const std::string& user, const std::string& password) {
        ASSERT_NO_FATAL_FAILURE(startOrvex());
        ASSERT_NO_FATAL_FAILURE(login(user, password));
        ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    }

    // A SELL_STP; asked again while triggering resumes after a login.
    std::string sellStop(const std::string& clientId, const std::string& instrument, int trigger,
                         int limit) {
        const json data = {{"client_conditional_order_id", clientId},
                           {"instrument_id", instrument},
                           {"exchange_id", "SHFE"},
                           {"side", "SELL_STP"},
                           {"offset", "OPEN"},
                           {"hedge_flag", "SPECULATION"},
                           {"time_in_force", "GFD"},
                           {"trigger_price", trigger},
                           {"limit_price", limit},
                           {"volume", 1}};
        json ack;
        testutil::waitFor(
            [&] {
                ack = ask("conditional_order.create", clientId, data);
                return ack["data"]["success"] == true ||
                       ack["data"]["error"]["message"] !=
                           "交易状态正在核对，条件单暂不可触发，请稍后重试";
            },
            30s);
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        return ack["data"].value("conditional_order_id", "");
    }

    std::optional<json> refusalOf(const std::string& instrument, std::size_t from) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "error" && m["data"]["context"] == "Subscribe" &&
                       m["data"]["error_id"] == 16 &&
                       m["data"].value("instrument_id", "") == instrument;
            },
            from);
    }
};

// ---- A stop's subscription the broker refused ---------------------------------------------

enum class RefusalTiming { AfterTheCall, BeforeTheCallReturns };

class ARefusedStopSubscription : public OrvexStopSubscription,
                                 public ::testing::WithParamInterface<RefusalTiming> {};

// demo02 holds nothing and the client subscribes nothing: only the gateway's own set brings
// cu2603's ticks. The first stop's subscription is refused; the second stop's creation sends it
// again, and the crossing tick fires both.
TEST_P(ARefusedStopSubscription, IsSentAgainByTheNextStopAndBothFire) {
    ASSERT_NO_FATAL_FAILURE(readyAs("demo02", "demo456"));
    ASSERT_GT(sim_->setInstrumentStatus("cu2603", THOST_FTDC_IS_Continous), 0);
    ASSERT_TRUE(sim_->setLastPrice("cu2603", 72300));
    sim_->failNextResponse("SubscribeMarketData", 16, "refused-subscription");
    if (GetParam() == RefusalTiming::BeforeTheCallReturns) {
        ASSERT_TRUE(sim_->answerBeforeReturn("SubscribeMarketData"));
    }
    const std::size_t from = log_.size();
    const std::string first = sellStop("sub-refused-1", "cu2603", 72200, 72190);
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(refusalOf("cu2603", from).has_value()) << "the subscription was not refused";
    if (GetParam() == RefusalTiming::BeforeTheCallReturns) {
        // The gateway's record of the call: the refusal was taken while the call was on its
        // way, before the call's outcome was recorded (else this is the other row's route).
        constexpr const char* kRefused =
            "Market data subscription refused by the broker, instrument=cu2603";
        constexpr const char* kRecorded =
            "Stop-driven market data subscription submitted, instrument=cu2603";
        std::string log;
        ASSERT_TRUE(testutil::waitFor(
            [&] {
                log = orvextest::logText(dir_.file("data/logs"));
                return log.find(kRecorded) != std::string::npos;
            },
            30s))
            << "the gateway never recorded the call";
        ASSERT_LT(log.find(kRefused), log.find(kRecorded))
            << "the refusal came after the call returned";
    }

    const std::string second = sellStop("sub-refused-2", "cu2603", 72200, 72190);
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->mdSubscribed().count("cu2603") != 0; }, 15s))
        << "the second stop did not subscribe cu2603 again";
    const std::size_t crossed = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("cu2603", 72150));
    EXPECT_TRUE(orvextest::sentOrderOf(log_, first, crossed).has_value()) << "the first stop";
    EXPECT_TRUE(orvextest::sentOrderOf(log_, second, crossed).has_value()) << "the second stop";
}

INSTANTIATE_TEST_SUITE_P(, ARefusedStopSubscription,
                         ::testing::Values(RefusalTiming::AfterTheCall,
                                           RefusalTiming::BeforeTheCallReturns),
                         [](const ::testing::TestParamInfo<RefusalTiming>& info) {
                             return info.param == RefusalTiming::AfterTheCall
                                        ? "AfterTheCall"
                                        : "BeforeTheCallReturns";
                         });

// ---- The client's subscriptions at their edges ----------------------------------------------

// The broker refused the client's subscription of cu2603 and the client unsubscribed it: after a
// market-data drop the client's set is sent again without it (demo02 holds nothing and no stop
// watches it), while au2606, still subscribed, comes back.
TEST_F(OrvexStopSubscription, ARefusedThenUnsubscribedInstrumentIsNotSentAgainAfterADrop) {
    ASSERT_NO_FATAL_FAILURE(readyAs("demo02", "demo456"));
    ASSERT_EQ(ask("md.subscribe", "m1", {{"symbols", {"au2606"}}})["data"]["success"], true);
    // The answer comes before the front has the call: the refusal is for cu2603's alone.
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->mdSubscribed().count("au2606") != 0; }, 15s));
    sim_->failNextResponse("SubscribeMarketData", 16, "refused-subscription");
    std::size_t from = log_.size();
    ASSERT_EQ(ask("md.subscribe", "m2", {{"symbols", {"cu2603"}}})["data"]["success"], true);
    ASSERT_TRUE(refusalOf("cu2603", from).has_value());
    ASSERT_EQ(ask("md.unsubscribe", "m3", {{"symbols", {"cu2603"}}})["data"]["success"], true);

    from = log_.size();
    sim_->dropMarketDataConnectionsFor(1000ms);
    ASSERT_TRUE(log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"]["md_logged_in"] == false;
        },
        from, 30s));
    ASSERT_TRUE(log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"]["md_logged_in"] == true;
        },
        from, 30s));
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->mdSubscribed().count("au2606") != 0; }, 15s))
        << "the client's set did not come back";
    // Anything else of the market-data login has been sent by the time a new request is answered.
    ASSERT_EQ(ask("md.subscribe", "m4", {{"symbols", {"rb2605"}}})["data"]["success"], true);
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->mdSubscribed().count("rb2605") != 0; }, 15s));
    EXPECT_EQ(sim_->mdSubscribed().count("cu2603"), 0u) << "the unsubscribed instrument came back";
}

// An md.subscribe answered SUBSCRIBE_FAILED while market data was down subscribes nothing, then
// or when market data is back.
TEST_F(OrvexStopSubscription, ASubscriptionRefusedWhileMarketDataIsDownIsNotSentLater) {
    ASSERT_NO_FATAL_FAILURE(readyAs("demo02", "demo456"));
    std::size_t from = log_.size();
    sim_->dropMarketDataConnectionsFor(3000ms);
    ASSERT_TRUE(log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"]["md_logged_in"] == false;
        },
        from, 30s));
    const json refused = ask("md.subscribe", "m1", {{"symbols", {"cu2603"}}});
    ASSERT_EQ(refused["data"]["success"], false) << refused.dump();
    EXPECT_EQ(refused["data"]["error"]["code"], "SUBSCRIBE_FAILED");
    ASSERT_TRUE(log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"]["md_logged_in"] == true;
        },
        from, 30s));
    ASSERT_EQ(ask("md.subscribe", "m2", {{"symbols", {"au2606"}}})["data"]["success"], true);
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->mdSubscribed().count("au2606") != 0; }, 15s));
    EXPECT_EQ(sim_->mdSubscribed().count("cu2603"), 0u)
        << "a subscription answered failed was made at the broker";
}

// ---- A session ended by the market-data password -------------------------------------------

// The password was changed by another terminal; the market-data re-login after a drop is
// refused three times and the session ends, while the trader connection never dropped. The
// armed stop is stopped with a text that names the session's end, also as the next login shows.
TEST_F(OrvexStopSubscription, AStopStoppedByAMarketDataPasswordEndSaysSo) {
    constexpr const char* kText = "行情登录密码错误，会话已结束，请手动启动";
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3520));
    const std::string id = sellStop("md-password", "rb2605", 3000, 2990);
    ASSERT_FALSE(id.empty());
    orvextest::OtherTerminal other(sim_->traderAddress());
    ASSERT_TRUE(other.login("demo123"));
    ASSERT_TRUE(other.changePassword("demo123", "other789"));

    const std::size_t from = mark();
    sim_->dropMarketDataConnectionsFor(1000ms);
    const auto stopped = log_.find(
        [&](const json& m) {
            return m["type"] == "conditional_order.update" &&
                   m["data"]["conditional_order_id"] == id && m["data"]["enabled"] == false;
        },
        from, 60s);
    ASSERT_TRUE(stopped.has_value()) << "the stop was not stopped";
    EXPECT_EQ((*stopped)["data"]["status_msg"], kText) << stopped->dump();
    ASSERT_TRUE(log_.find(
        [](const json& m) {
            return m["type"] == "error" && m["data"]["error_id"] == -1009;
        },
        from, 60s));
    // A login is taken once the session is released, which follows the error.
    ASSERT_TRUE(log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" &&
                   m["data"]["session_lifecycle"] == "LOGIN_REQUIRED" && m["data"]["site_id"] == "";
        },
        from, 60s))
        << "the session was not released";

    taken_ = mark();
    ASSERT_NO_FATAL_FAILURE(login("demo01", "other789"));
    ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    const json snapshot = ask("conditional_order.query", "q", json::object());
    bool found = false;
    for (const auto& item : snapshot["data"]["items"]) {
        if (item["conditional_order_id"] != id) continue;
        found = true;
        EXPECT_EQ(item["enabled"], false) << item.dump();
        EXPECT_EQ(item["status_msg"], kText) << item.dump();
    }
    EXPECT_TRUE(found) << snapshot.dump();
}

}  // namespace
