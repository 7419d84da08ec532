// Conditional orders end to end: the real binary on the simulated front, a real WebSocket
// client. A stop on rb2605 in continuous trading fires when the price crosses it and its real
// order reaches the client; while market data is away no stop can be created but one can be
// cancelled; after a restart and a new login the stop still armed at the end comes back
// stopped. A stop whose real order the front refuses is published as refused once.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "ctp_user_api_datatype.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

class OrvexConditionalOrders : public orvextest::OrvexSimLogin {
  protected:
    void loginAndConfirm() {
        login();
        confirmAndAwaitReady();
    }
    // A SELL_STP on rb2605; triggering may still be resuming after the login, so a refusal for
    // that reason is asked again until the deadline.
    json createStop(const std::string& reqId, const std::string& clientId, int trigger) {
        const std::string text =
            R"({"type":"conditional_order.create","req_id":")" + reqId +
            R"(","data":{"client_conditional_order_id":")" + clientId +
            R"(","instrument_id":"rb2605","exchange_id":"SHFE","side":"SELL_STP","offset":"OPEN",)"
            R"("hedge_flag":"SPECULATION","time_in_force":"GFD","trigger_price":)" +
            std::to_string(trigger) + R"(,"limit_price":)" + std::to_string(trigger - 10) +
            R"(,"volume":1}})";
        json ack;
        testutil::waitFor(
            [&] {
                ack = replyTo(reqId, send(text));
                return ack["data"]["success"] == true ||
                       ack["data"]["error"]["message"] !=
                           "交易状态正在核对，条件单暂不可触发，请稍后重试";
            },
            std::chrono::seconds(30));
        return ack;
    }
    json query(const std::string& reqId) {
        return replyTo(reqId,
                       send(R"({"type":"conditional_order.query","req_id":")" + reqId + R"("})"));
    }
};

TEST_F(OrvexConditionalOrders, AStopFiresOnATickSurvivesAnOutageAndComesBackStopped) {
    startOrvex();
    loginAndConfirm();
    ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
    auto mark = send(R"({"type":"md.subscribe","req_id":"m1","data":{"symbols":["rb2605"]}})");
    ASSERT_EQ(replyTo("m1", mark)["data"]["success"], true);
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3500));

    // ---- The stop fires on the tick that crosses it; its real order follows.
    const json created = createStop("c1", "stop-1", 3450);
    ASSERT_EQ(created["data"]["success"], true) << created.dump();
    EXPECT_FALSE(created["data"].contains("error"));
    const std::string id = created["data"]["conditional_order_id"];
    mark = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3440));
    const auto triggered = log_.find(
        [&](const json& m) {
            return m["type"] == "conditional_order.update" &&
                   m["data"]["conditional_order_id"] == id && m["data"]["status"] == "TRIGGERED";
        },
        mark);
    ASSERT_TRUE(triggered.has_value());
    EXPECT_EQ((*triggered)["data"]["account_id"], "demo01");
    EXPECT_EQ((*triggered)["data"]["site_id"], "sim_main");
    const std::string realId = (*triggered)["data"]["client_order_id"];
    ASSERT_FALSE(realId.empty());
    const auto real = log_.find(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == realId;
        },
        mark);
    ASSERT_TRUE(real.has_value());
    EXPECT_EQ((*real)["data"]["instrument_id"], "rb2605");
    EXPECT_EQ((*real)["data"]["direction"], "SELL");
    const json snapshot = query("q1");
    EXPECT_EQ(snapshot["type"], "conditional_order.snapshot");
    EXPECT_FALSE(snapshot["data"].contains("success"));
    ASSERT_EQ(snapshot["data"]["items"].size(), 1u);
    EXPECT_EQ(snapshot["data"]["items"][0]["client_order_id"], realId);

    // ---- Market data away: no new stop, but an armed one can still be cancelled.
    const json keep = createStop("c2", "stop-keep", 3000);
    ASSERT_EQ(keep["data"]["success"], true) << keep.dump();
    const json gone = createStop("c3", "stop-gone", 3000);
    ASSERT_EQ(gone["data"]["success"], true) << gone.dump();
    mark = log_.size();
    sim_->dropMarketDataConnectionsFor(std::chrono::milliseconds(4000));
    ASSERT_TRUE(log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"]["md_logged_in"] == false;
        },
        mark));
    mark = send(
        R"({"type":"conditional_order.create","req_id":"c4","data":{"instrument_id":"rb2605","exchange_id":"SHFE","side":"SELL_STP","offset":"OPEN","hedge_flag":"SPECULATION","time_in_force":"GFD","trigger_price":3000,"limit_price":2990,"volume":1}})");
    const json refused = replyTo("c4", mark);
    EXPECT_EQ(refused["data"]["success"], false);
    EXPECT_EQ(refused["data"]["error"]["code"], "CONDITIONAL_ORDER_CREATE_FAILED");
    const std::string goneId = gone["data"]["conditional_order_id"];
    mark = send(R"({"type":"conditional_order.cancel","req_id":"x1","data":{"conditional_order_id":")" +
                goneId + R"("}})");
    const json cancelled = replyTo("x1", mark);
    EXPECT_EQ(cancelled["data"]["success"], true) << cancelled.dump();
    EXPECT_TRUE(log_.find(
        [&](const json& m) {
            return m["type"] == "conditional_order.update" &&
                   m["data"]["conditional_order_id"] == goneId &&
                   m["data"]["status"] == "CANCELED";
        },
        mark));

    // ---- Restart: the armed stop comes back, stopped for a person to start again.
    stopOrvex();
    startOrvex();
    loginAndConfirm();
    const json after = query("q2");
    const std::string keepId = keep["data"]["conditional_order_id"];
    bool found = false;
    for (const auto& item : after["data"]["items"]) {
        if (item["conditional_order_id"] != keepId) continue;
        found = true;
        EXPECT_EQ(item["status"], "WAITING");
        EXPECT_EQ(item["enabled"], false);
    }
    EXPECT_TRUE(found) << after.dump();
}

// The front answers a refused insert twice (the insert's response and its error return); the
// stop's refusal is one change and reaches the client once.
TEST_F(OrvexConditionalOrders, ARefusedRealOrderIsPublishedOnce) {
    startOrvex();
    loginAndConfirm();
    ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
    auto mark = send(R"({"type":"md.subscribe","req_id":"m1","data":{"symbols":["rb2605"]}})");
    ASSERT_EQ(replyTo("m1", mark)["data"]["success"], true);
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3500));
    const json created = createStop("c1", "stop-refused", 3450);
    ASSERT_EQ(created["data"]["success"], true) << created.dump();
    const std::string id = created["data"]["conditional_order_id"];

    sim_->failNextResponse("ReqOrderInsert", 31, "not enough funds");
    mark = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3440));
    const auto isRejected = [&](const json& m) {
        return m["type"] == "conditional_order.update" &&
               m["data"]["conditional_order_id"] == id && m["data"]["status"] == "REJECTED";
    };
    const auto rejected = log_.find(isRejected, mark);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_EQ((*rejected)["data"]["error_code"], "31");
    const std::string realId = (*rejected)["data"]["client_order_id"];
    ASSERT_FALSE(realId.empty());
    // Sentinels: the crossing tick, sent once the send that it triggered has returned, and
    // both error messages of the refusal, each published after what its report changed.
    ASSERT_TRUE(log_.find(
        [](const json& m) {
            return m["type"] == "md.tick" && m["data"]["instrument_id"] == "rb2605" &&
                   m["data"]["last_price"] == 3440.0;
        },
        mark));
    for (const char* context : {"OrderInsert", "ErrRtnOrderInsert"}) {
        ASSERT_TRUE(log_.find(
            [&](const json& m) {
                return m["type"] == "error" && m["data"]["context"] == context &&
                       m["data"].contains("order_detail") &&
                       m["data"]["order_detail"]["client_order_id"] == realId;
            },
            mark))
            << context;
    }
    int updates = 0;
    std::string seen;
    for (std::size_t i = mark; i < log_.size(); ++i) {
        if (!isRejected(json::parse(log_.texts()[i]))) continue;
        ++updates;
        seen += log_.texts()[i] + "\n";
    }
    EXPECT_EQ(updates, 1) << seen;
}

}  // namespace
