// Stops and refusals that send nothing, end to end: the real binary on the simulated front, a
// real WebSocket client. A stop whose real order the API's flow control refused waits again and
// fires on a later crossing; one refused for a lost connection says its order was not sent. A
// refusal for the trading phase while continuous trading is reported holds the instrument's
// stops a few seconds only (two stops one tick fired and both refused as well), a person's
// start, change or new stop re-arms them at once, and a second refusal soon after holds them
// until the next report. With the phase filter off, a refusal under a closed report still holds
// until continuous trading is reported.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "ctp_user_api_datatype.h"
#include "orvex_sim_login.h"
#include "orvex_stop_waits.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kFlowControlWait = "交易服务请求过多，真实委托未发出，等待下一次触发";
constexpr const char* kBriefHold = "非交易时段报单被拒，数秒后再触发";
constexpr const char* kRepeatedHold = "非交易时段报单再次被拒，等待交易所报告连续交易后再触发";
constexpr const char* kClosedHold = "非交易时段报单被拒，等待连续交易后再触发";
// A brief hold and a margin for a loaded machine.
constexpr auto kPastBriefHold = 3500ms;

class OrvexStopSendRefusal : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    void behaviour(const std::string& ini) { dir_.write("install/gateway.defaults.ini", ini); }

    // rb2605 subscribed at `price`, continuous trading reported (`status` 0: none reported).
    void subscribe(int price, char status = THOST_FTDC_IS_Continous) {
        if (status != 0) ASSERT_GT(sim_->setInstrumentStatus("rb2605", status), 0);
        const json ack = ask("md.subscribe", "m-rb", {{"symbols", {"rb2605"}}});
        ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
        ASSERT_TRUE(moveTo(price));
    }

    json stopData(int trigger, int limit) {
        return {{"instrument_id", "rb2605"}, {"exchange_id", "SHFE"}, {"side", "SELL_STP"},
                {"offset", "OPEN"},          {"hedge_flag", "SPECULATION"},
                {"time_in_force", "GFD"},    {"trigger_price", trigger},
                {"limit_price", limit},      {"volume", 1}};
    }

    // A SELL_STP on rb2605; asked again while triggering resumes after a login.
    std::string sellStop(const std::string& clientId, int trigger, int limit) {
        json data = stopData(trigger, limit);
        data["client_conditional_order_id"] = clientId;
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

    // Moves the front's price and waits until the client has its tick: the gateway judged it.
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

    // The gateway has the report of continuous trading before the stop's first crossing: an
    // uncrossed tick at `price` judged while it still waits for the report shows the new stop
    // waiting for the phase, and the report, once it came, places it again.
    bool continuousKnown(const std::string& id, int price) {
        const std::size_t from = log_.size();
        if (!moveTo(price)) return false;
        if (!orvextest::shownBetween(log_, id, orvextest::kPhaseUnknownText, from, log_.size())) {
            return true;  // the stop's update comes before the tick's
        }
        return orvextest::reopenedByTheReport(log_, id, from);
    }

    template <typename Pred>
    std::optional<json> stopUpdate(const std::string& id, Pred pred, std::size_t from,
                                   std::chrono::milliseconds timeout = 15s) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "conditional_order.update" &&
                       m["data"]["conditional_order_id"] == id && pred(m["data"]);
            },
            from, timeout);
    }
    std::optional<json> waitingWith(const std::string& id, const std::string& text,
                                    std::size_t from) {
        return stopUpdate(
            id, [&](const json& d) { return d["status"] == "WAITING" && d["status_msg"] == text; },
            from);
    }
    std::optional<json> fired(const std::string& id, std::size_t from,
                              std::chrono::milliseconds timeout = 15s) {
        return stopUpdate(
            id, [](const json& d) { return d["status"] != "WAITING"; }, from, timeout);
    }

    // The real order reached the exchange's book.
    bool acceptedAtTheExchange(const std::string& clientOrderId, std::size_t from) {
        return log_
            .find(
                [&](const json& m) {
                    return m["type"] == "order.update" &&
                           m["data"]["client_order_id"] == clientOrderId &&
                           m["data"]["order_submit_status"] == "ACCEPTED";
                },
                from, 15s)
            .has_value();
    }

    // The stop fires on a crossing tick at `price` and its order reaches the exchange.
    void firesAndTrades(const std::string& id, int price) {
        const std::size_t from = log_.size();
        ASSERT_TRUE(sim_->setLastPrice("rb2605", price));
        const auto sent = orvextest::sentOrderOf(log_, id, from);
        ASSERT_TRUE(sent.has_value()) << "the stop did not fire at " << price;
        EXPECT_TRUE(acceptedAtTheExchange((*sent)["data"].value("client_order_id", ""), from));
    }

    // Three crossing ticks, the last `span` after the first, fire nothing and send nothing.
    void crossingsSendNothing(const std::string& id, int firstPrice,
                              std::chrono::milliseconds span) {
        const auto inserts = sim_->handledRequestCount("ReqOrderInsert");
        const std::size_t from = log_.size();
        for (int i = 0; i < 3; ++i) {
            if (i != 0) std::this_thread::sleep_for(span / 2);
            ASSERT_TRUE(moveTo(firstPrice - i));
        }
        const auto early = fired(id, from, 1000ms);
        EXPECT_FALSE(early.has_value()) << "fired: " << early->dump();
        EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), inserts);
    }

    // The stop fires at 3495 and the exchange refuses it for the phase (`broker`: the broker
    // refuses the insert instead); it waits again with `text`.
    void refusedForThePhase(const std::string& id, const std::string& text, bool broker = false) {
        if (broker) {
            sim_->failNextResponse("ReqOrderInsert", 15, "CTP:非交易时段");
        } else {
            sim_->rejectNextInsert("CTP:非交易时段");
        }
        const std::size_t from = log_.size();
        ASSERT_TRUE(sim_->setLastPrice("rb2605", 3495));
        ASSERT_TRUE(orvextest::sentOrderOf(log_, id, from).has_value())
            << "the stop did not fire";
        const auto waiting = waitingWith(id, text, from);
        ASSERT_TRUE(waiting.has_value()) << "the refused stop does not wait with " << text;
        EXPECT_EQ((*waiting)["data"]["client_order_id"], "");
        EXPECT_EQ((*waiting)["data"]["enabled"], true);
    }
};

// ---- The API's flow control, and a lost connection -------------------------------------------

struct ApiRefusalCase {
    const char* name;
    int code;
};

class AStopRefusedByTheApi : public OrvexStopSendRefusal,
                             public ::testing::WithParamInterface<ApiRefusalCase> {};

// -2 (too many requests in flight) and -3 (too many a second): nothing left, so the stop waits
// again and fires on a crossing once the API's window passed; -1 (not connected): the stop says
// its order was not sent, not that its parameters were wrong.
TEST_P(AStopRefusedByTheApi, WaitsAgainOrSaysItWasNotSent) {
    const ApiRefusalCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribe(3520));
    const std::string id = sellStop("api-refused", 3500, 3490);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(continuousKnown(id, 3519)) << "the report never reached the gateway";
    const auto inserts = sim_->handledRequestCount("ReqOrderInsert");
    ASSERT_TRUE(sim_->failNextCall("ReqOrderInsert", c.code));

    const std::size_t from = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3495));
    const auto refused = stopUpdate(
        id,
        [](const json& d) {
            return d["status"] == "WAITING" || d["status"] == "REJECTED" ||
                   d["status"] == "CANCELED";
        },
        from);
    ASSERT_TRUE(refused.has_value()) << "the stop never took the refusal";
    const json& d = (*refused)["data"];
    EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), inserts);
    if (c.code == -1) {
        EXPECT_EQ(d["status"], "CANCELED") << d.dump();
        EXPECT_EQ(d["error_code"], "ORDER_NOT_SENT") << d.dump();
        EXPECT_EQ(d["status_msg"], "真实委托未送达交易服务，未报出") << d.dump();
        EXPECT_EQ(d["error_msg"], "交易连接未就绪，真实委托未发出") << d.dump();
        return;
    }
    EXPECT_EQ(d["status"], "WAITING") << d.dump();
    EXPECT_EQ(d["status_msg"], kFlowControlWait) << d.dump();
    EXPECT_EQ(d["client_order_id"], "") << d.dump();
    EXPECT_EQ(d["enabled"], true) << d.dump();
    std::this_thread::sleep_for(1200ms);  // the API's one-second window
    ASSERT_NO_FATAL_FAILURE(firesAndTrades(id, 3494));
}

INSTANTIATE_TEST_SUITE_P(, AStopRefusedByTheApi,
                         ::testing::Values(ApiRefusalCase{"InFlightLimit", -2},
                                           ApiRefusalCase{"PerSecondLimit", -3},
                                           ApiRefusalCase{"NotConnected", -1}),
                         [](const ::testing::TestParamInfo<ApiRefusalCase>& info) {
                             return info.param.name;
                         });

// ---- A refusal for the phase while continuous trading is reported ----------------------------

enum class Rearm { Time, BrokerRefusalThenTime, StopAndStart, NewStop, Modify };

class AStopRefusedUnderAContinuousReport : public OrvexStopSendRefusal,
                                           public ::testing::WithParamInterface<Rearm> {};

TEST_P(AStopRefusedUnderAContinuousReport, IsHeldBrieflyOrReArmedByAPerson) {
    const Rearm how = GetParam();
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribe(3520));
    const std::string id = sellStop("phase-refused", 3500, 3490);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(continuousKnown(id, 3519)) << "the report never reached the gateway";
    ASSERT_NO_FATAL_FAILURE(
        refusedForThePhase(id, kBriefHold, how == Rearm::BrokerRefusalThenTime));

    std::string fires = id;
    switch (how) {
        case Rearm::Time:
        case Rearm::BrokerRefusalThenTime:
            std::this_thread::sleep_for(kPastBriefHold);
            break;
        case Rearm::StopAndStart: {
            for (const bool enabled : {false, true}) {
                const json ack = ask("conditional_order.set_enabled", enabled ? "on" : "off",
                                     {{"conditional_order_id", id}, {"enabled", enabled}});
                ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
            }
            break;
        }
        case Rearm::NewStop:
            fires = sellStop("phase-refused-new", 3500, 3490);
            ASSERT_FALSE(fires.empty());
            break;
        case Rearm::Modify: {
            json data = stopData(3499, 3489);
            data["conditional_order_id"] = id;
            const json ack = ask("conditional_order.modify", "mod", data);
            ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
            break;
        }
    }
    ASSERT_NO_FATAL_FAILURE(firesAndTrades(fires, 3494));
}

INSTANTIATE_TEST_SUITE_P(, AStopRefusedUnderAContinuousReport,
                         ::testing::Values(Rearm::Time, Rearm::BrokerRefusalThenTime,
                                           Rearm::StopAndStart, Rearm::NewStop, Rearm::Modify),
                         [](const ::testing::TestParamInfo<Rearm>& info) {
                             switch (info.param) {
                                 case Rearm::Time: return "AfterAFewSeconds";
                                 case Rearm::BrokerRefusalThenTime:
                                     return "BrokerRefusalAfterAFewSeconds";
                                 case Rearm::StopAndStart: return "StopAndStart";
                                 case Rearm::NewStop: return "NewStop";
                                 case Rearm::Modify: return "Modify";
                             }
                             return "";
                         });

// Refused again on the re-fire: a halt the reports do not show. The instrument stays shut past
// the brief hold, until the next report of continuous trading.
TEST_F(OrvexStopSendRefusal, ASecondPhaseRefusalSoonAfterHoldsUntilTheNextReport) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribe(3520));
    const std::string id = sellStop("phase-refused-twice", 3500, 3490);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(continuousKnown(id, 3519)) << "the report never reached the gateway";
    ASSERT_NO_FATAL_FAILURE(refusedForThePhase(id, kBriefHold));
    std::this_thread::sleep_for(kPastBriefHold);
    ASSERT_NO_FATAL_FAILURE(moveTo(3520));
    ASSERT_NO_FATAL_FAILURE(refusedForThePhase(id, kRepeatedHold));

    ASSERT_NO_FATAL_FAILURE(crossingsSendNothing(id, 3494, kPastBriefHold));

    const std::size_t back = log_.size();
    ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
    ASSERT_TRUE(orvextest::reopenedByTheReport(log_, id, back))
        << "the report never reached the gateway";
    ASSERT_TRUE(moveTo(3490));
    const auto sent = orvextest::sentOrderOf(log_, id, back);
    ASSERT_TRUE(sent.has_value()) << "never fired once continuous trading was reported";
    EXPECT_TRUE(acceptedAtTheExchange((*sent)["data"].value("client_order_id", ""), back));
}

// One tick fires two stops of the instrument and the exchange (or the broker) refuses both for
// the phase, both orders on their way before either refusal came back: the second refusal is
// the same as the first, not a repeat, so both wait the brief hold only and fire again at the
// next crossing after it, not after a report that may never come.
TEST_F(OrvexStopSendRefusal, TwoStopsFiredByOneTickAndBothRefusedAreHeldBriefly) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribe(3520));
    const std::string first = sellStop("one-tick-1", 3500, 3490);
    const std::string second = sellStop("one-tick-2", 3500, 3490);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(continuousKnown(first, 3519)) << "the report never reached the gateway";
    const auto inserts = sim_->handledRequestCount("ReqOrderInsert");
    sim_->failNextResponse("ReqOrderInsert", 15, "CTP:非交易时段");
    sim_->rejectNextInsert("CTP:非交易时段");
    sim_->setAnswerDelay(500ms);

    const std::size_t from = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3495));
    for (const std::string& id : {first, second}) {
        const auto waiting = waitingWith(id, kBriefHold, from);
        ASSERT_TRUE(waiting.has_value()) << id << " does not wait the brief hold";
        EXPECT_EQ((*waiting)["data"]["client_order_id"], "");
    }
    sim_->setAnswerDelay(0ms);
    EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), inserts + 2);

    std::this_thread::sleep_for(kPastBriefHold);
    const std::size_t again = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3494));
    for (const std::string& id : {first, second}) {
        const auto sent = orvextest::sentOrderOf(log_, id, again);
        ASSERT_TRUE(sent.has_value()) << id << " did not fire after the brief hold";
        EXPECT_TRUE(acceptedAtTheExchange((*sent)["data"].value("client_order_id", ""), again));
    }
}

// A site without the public topic, after a front drop, hears no phase until the next change,
// and with the filter off its stops fire meanwhile: a phase refusal then holds them briefly,
// not until a report that may be hours away.
TEST_F(OrvexStopSendRefusal, APhaseRefusalWithNoReportAfterADropHoldsBriefly) {
    behaviour("[ConditionalOrder]\ntrading_phase_filter_enabled=false\n");
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribe(3520));
    std::size_t at = log_.size();
    ASSERT_NO_FATAL_FAILURE(cutOffTrader());
    at = afterTraderSeenAway(at);
    reconnectTrader();
    ASSERT_TRUE(readyStatus(at).has_value());
    ASSERT_TRUE(statusWith({"\"md_logged_in\":true"}, at).has_value());
    ASSERT_TRUE(moveTo(3520));

    const std::string id = sellStop("no-report", 3500, 3490);
    ASSERT_FALSE(id.empty());
    ASSERT_NO_FATAL_FAILURE(refusedForThePhase(id, kBriefHold));
    std::this_thread::sleep_for(kPastBriefHold);
    ASSERT_NO_FATAL_FAILURE(firesAndTrades(id, 3494));
}

// With the filter off a stop fires whatever the phase; refused under a closed report, it is
// held until continuous trading is reported, past the brief hold.
TEST_F(OrvexStopSendRefusal, WithTheFilterOffARefusalUnderAClosedReportHoldsUntilTheReport) {
    behaviour("[ConditionalOrder]\ntrading_phase_filter_enabled=false\n");
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribe(3520, THOST_FTDC_IS_NoTrading));
    const std::string id = sellStop("filter-off", 3500, 3490);
    ASSERT_FALSE(id.empty());
    const auto inserts = sim_->handledRequestCount("ReqOrderInsert");

    // The front refuses an insert out of continuous trading by itself.
    const std::size_t from = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3495));
    ASSERT_TRUE(waitingWith(id, kClosedHold, from).has_value()) << "the refused stop does not wait";
    EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), inserts + 1);
    ASSERT_NO_FATAL_FAILURE(crossingsSendNothing(id, 3494, kPastBriefHold));

    // The report fires it on the latest tick, still fresh, or on the next one.
    const std::size_t back = log_.size();
    ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
    ASSERT_TRUE(orvextest::reopenedByTheReport(log_, id, back))
        << "the report never reached the gateway";
    ASSERT_TRUE(moveTo(3480));
    const auto sent = orvextest::sentOrderOf(log_, id, back);
    ASSERT_TRUE(sent.has_value()) << "never fired once continuous trading was reported";
    EXPECT_TRUE(acceptedAtTheExchange((*sent)["data"].value("client_order_id", ""), back));
}

}  // namespace
