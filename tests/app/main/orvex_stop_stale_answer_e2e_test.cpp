// A fired stop follows its real order to its end and never back: the real binary on the
// simulated front, a real WebSocket client. A client's order query whose answer the front held
// while the real order filled brings the order's older row (working, nothing traded) after the
// fill; the stop stays FILLED.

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

class OrvexStopStaleAnswer : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    bool moveTo(int price) {
        const std::size_t from = log_.size();
        if (!sim_->setLastPrice("rb2605", price)) return false;
        return log_
            .find(
                [&](const json& m) {
                    return m["type"] == "md.tick" && m["data"]["instrument_id"] == "rb2605" &&
                           m["data"]["last_price"] == price;
                },
                from)
            .has_value();
    }

    std::optional<json> stopUpdate(const std::string& id, const std::string& status, std::size_t from) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "conditional_order.update" &&
                       m["data"]["conditional_order_id"] == id && m["data"]["status"] == status;
            },
            from, 15s);
    }
};

TEST_F(OrvexStopStaleAnswer, AnOlderAnswerRowAfterTheFillLeavesTheStopFilled) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
    ASSERT_EQ(ask("md.subscribe", "m-rb", {{"symbols", {"rb2605"}}})["data"]["success"], true);
    ASSERT_TRUE(moveTo(3520));
    // Its limit above the market: the real order rests.
    const json created = ask("conditional_order.create", "c1",
                             {{"instrument_id", "rb2605"}, {"exchange_id", "SHFE"},
                              {"side", "SELL_STP"},        {"offset", "OPEN"},
                              {"hedge_flag", "SPECULATION"}, {"time_in_force", "GFD"},
                              {"trigger_price", 3500},     {"limit_price", 3510},
                              {"volume", 1}});
    ASSERT_EQ(created["data"]["success"], true) << created.dump();
    const std::string id = created["data"]["conditional_order_id"];

    const std::size_t fire = mark();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3495));
    const auto triggered = stopUpdate(id, "TRIGGERED", fire);
    ASSERT_TRUE(triggered.has_value()) << "the stop did not fire";
    const std::string cid = (*triggered)["data"]["client_order_id"];
    const auto accepted = log_.find(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == cid &&
                   m["data"]["order_submit_status"] == "ACCEPTED";
        },
        fire, 15s);
    ASSERT_TRUE(accepted.has_value());
    const std::string sysId = (*accepted)["data"]["order_sys_id"];

    // The client's order query leaves; its answer (the order working, nothing traded) waits at
    // the front while the exchange fills the order.
    sim_->holdNextAnswers("ReqQryOrder");
    const std::size_t asked = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.orders","req_id":"q1","data":{}})"));
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryOrder") > 0; }, 15s));
    ASSERT_TRUE(sim_->fillResting(sysId, 1));
    ASSERT_TRUE(stopUpdate(id, "FILLED", asked).has_value()) << "the stop never showed its fill";

    const std::size_t released = mark();
    sim_->releaseHeld();
    ASSERT_TRUE(log_.find(
                        [&](const json& m) {
                            return m["type"] == "order.update" && m["data"]["client_order_id"] == cid &&
                                   m["data"].value("is_query_response", false);
                        },
                        released, 15s)
                    .has_value());
    std::this_thread::sleep_for(500ms);
    const auto back = log_.find(
        [&](const json& m) {
            return m["type"] == "conditional_order.update" && m["data"]["conditional_order_id"] == id &&
                   m["data"]["status"] != "FILLED";
        },
        released, 1s);
    EXPECT_FALSE(back.has_value()) << "the stop went back from FILLED: " << back->dump();
    const json listed = ask("conditional_order.query", "l1", json::object());
    ASSERT_EQ(listed["data"]["items"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["data"]["items"][0]["status"], "FILLED") << listed.dump();
}

}  // namespace
