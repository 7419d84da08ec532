// Stops and trading phases, end to end: the real binary on the simulated front, a real
// WebSocket client. A stop whose trigger the price crosses while its instrument is out of
// continuous trading waits, and fires once continuous trading is back, on a tick still fresh.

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

class OrvexTradingPhase : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    void subscribe(const std::string& instrument, int price) {
        ASSERT_GT(sim_->setInstrumentStatus(instrument, THOST_FTDC_IS_Continous), 0);
        const json ack = ask("md.subscribe", "m-" + instrument, {{"symbols", {instrument}}});
        ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
        ASSERT_TRUE(sim_->setLastPrice(instrument, price));
    }

    std::string sellStop(const std::string& clientId, int trigger, int limit) {
        json ack;
        testutil::waitFor(
            [&] {
                ack = ask("conditional_order.create", clientId,
                          {{"client_conditional_order_id", clientId},
                           {"instrument_id", "rb2605"},
                           {"exchange_id", "SHFE"},
                           {"side", "SELL_STP"},
                           {"offset", "OPEN"},
                           {"hedge_flag", "SPECULATION"},
                           {"time_in_force", "GFD"},
                           {"trigger_price", trigger},
                           {"limit_price", limit},
                           {"volume", 1}});
                return ack["data"]["success"] == true ||
                       ack["data"]["error"]["message"] !=
                           "交易状态正在核对，条件单暂不可触发，请稍后重试";
            },
            30s);
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        return ack["data"].value("conditional_order_id", "");
    }

    // Moves the front's price and waits until the client has its tick: every earlier tick of
    // the instrument has been judged by then, as they reach the gateway in order.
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

    // Status reports and ticks come over separate connections: ticks that leave the trigger
    // uncrossed move until the stop shows it waits for the phase, so the gateway has the
    // report before the price crosses.
    bool showsPhaseWait(const std::string& id) {
        int step = 0;
        return testutil::waitFor(
            [&] {
                const std::size_t from = log_.size();
                if (!moveTo(3495 + (step++ % 2))) return false;
                return log_
                    .find(
                        [&](const json& m) {
                            return m["type"] == "conditional_order.update" &&
                                   m["data"]["conditional_order_id"] == id &&
                                   m["data"]["status_msg"] == "非连续交易阶段，暂不触发";
                        },
                        from, 300ms)
                    .has_value();
            },
            15s);
    }

    // The stop's first update from `from` on that leaves WAITING (`until`: that reaches it).
    std::optional<json> fired(const std::string& id, std::size_t from,
                              std::chrono::milliseconds timeout, const std::string& until = "") {
        return log_.find(
            [&](const json& m) {
                if (m["type"] != "conditional_order.update" ||
                    m["data"]["conditional_order_id"] != id)
                    return false;
                return until.empty() ? m["data"]["status"] != "WAITING"
                                     : m["data"]["status"] == until;
            },
            from, timeout);
    }
};

// Each phase in turn, on one login: the instrument (or its whole exchange) leaves continuous
// trading, the price crosses an armed stop's trigger, and continuous trading comes back.
TEST_F(OrvexTradingPhase, AStopCrossedOutOfContinuousTradingWaitsThenFiresOnAFreshTick) {
    struct Case {
        const char* name;
        const char* target;  // the instrument or its exchange
        char status;
    };
    const Case cases[] = {{"no trading", "rb2605", THOST_FTDC_IS_NoTrading},
                          {"auction ordering", "rb2605", THOST_FTDC_IS_AuctionOrdering},
                          {"exchange closed", "SHFE", THOST_FTDC_IS_Closed}};
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribe("rb2605", 3500));
    int n = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(moveTo(3500)) << c.name;
        const std::string id = sellStop("phase-stop-" + std::to_string(n++), 3490, 3480);
        ASSERT_FALSE(id.empty()) << c.name;

        ASSERT_GT(sim_->setInstrumentStatus(c.target, c.status), 0) << c.name;
        // The armed stop says why it waits.
        ASSERT_TRUE(showsPhaseWait(id))
            << c.name << ": the stop did not say it waits for the phase";
        const std::size_t crossed = log_.size();
        ASSERT_TRUE(moveTo(3489)) << c.name;
        const auto early = fired(id, crossed, 1500ms);
        EXPECT_FALSE(early.has_value())
            << c.name << ": fired out of continuous trading: " << early->dump();

        // Back in continuous trading the stop fires on the report, judged on the crossing tick
        // while it is fresh, or on the next tick, whichever reaches the gateway first.
        const std::size_t back = log_.size();
        ASSERT_GT(sim_->setInstrumentStatus(c.target, THOST_FTDC_IS_Continous), 0) << c.name;
        ASSERT_TRUE(sim_->setLastPrice("rb2605", 3488)) << c.name;
        EXPECT_TRUE(fired(id, back, 15s, "TRIGGERED").has_value())
            << c.name << ": never fired once continuous trading was back";
    }
}

}  // namespace
