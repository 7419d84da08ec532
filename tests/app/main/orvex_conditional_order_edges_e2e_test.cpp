// Stops at the edges of trust, end to end: the real binary on the simulated front, a real
// WebSocket client. A stop left armed by a market-data drop says it is suspended and fires on
// the first tick after a position answer came, even when the first answer is held or refused;
// a fired stop follows its real order through a restart, a logout or a front drop, also when
// the order ended meanwhile and the login first reads through an earlier day's stops; an
// old tick handed back at the market-data login fires nothing, and the stop fires on the next
// fresh one; a status report opening continuous trading after the crossing tick fires the stop.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "ctp_user_api_datatype.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPlaced = "条件单已预埋";

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

class OrvexConditionalOrderEdges : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        printStopsAndOrdersOnFailure();
        OrvexSimLogin::TearDown();
    }

    // The fields that tell the stops' and orders' states apart, which the transcript cuts off.
    void printStopsAndOrdersOnFailure() {
        if (!HasFailure()) return;
        for (const auto& t : log_.texts()) {
            const json m = json::parse(t);
            const json& d = m["data"];
            if (m["type"] == "conditional_order.update") {
                std::cerr << "  stop " << d.value("status", "") << " " << d.value("status_msg", "")
                          << " traded=" << d.value("volume_traded", 0) << " sys=["
                          << d.value("order_sys_id", "") << "] enabled=" << d.value("enabled", false)
                          << "\n";
            } else if (m["type"] == "order.update") {
                std::cerr << "  order " << d.value("client_order_id", "") << " "
                          << d.value("order_status", "") << " traded="
                          << d.value("volume_traded", 0) << " sys=[" << d.value("order_sys_id", "")
                          << "]\n";
            }
        }
    }

    void behaviour(const std::string& ini) { dir_.write("install/gateway.defaults.ini", ini); }

    // Returns once the client has the tick of `price`: the gateway judged it before the client
    // got it, so a stop made after this never sees that tick as a new one.
    void subscribe(const std::string& instrument, int price) {
        ASSERT_GT(sim_->setInstrumentStatus(instrument, THOST_FTDC_IS_Continous), 0);
        const auto at = send(R"({"type":"md.subscribe","req_id":"m-)" + instrument +
                             R"(","data":{"symbols":[")" + instrument + R"("]}})");
        const auto ack = log_.reply("m-" + instrument, at);
        ASSERT_TRUE(ack && (*ack)["data"]["success"] == true);
        const std::size_t moved = log_.size();
        ASSERT_TRUE(sim_->setLastPrice(instrument, price));
        ASSERT_TRUE(log_.find(
            [&](const json& m) {
                return m["type"] == "md.tick" && m["data"]["instrument_id"] == instrument &&
                       m["data"]["last_price"] == price;
            },
            moved))
            << "the client never got the tick of " << price;
    }

    // A SELL_STP; triggering may still be resuming after the login, so that refusal is asked
    // again. Returns the stop's id.
    std::string sellStop(const std::string& clientId, const std::string& instrument,
                         const std::string& exchange, const std::string& offset, int trigger,
                         int limit, int volume) {
        const std::string text =
            R"({"type":"conditional_order.create","req_id":")" + clientId +
            R"(","data":{"client_conditional_order_id":")" + clientId +
            R"(","instrument_id":")" + instrument + R"(","exchange_id":")" + exchange +
            R"(","side":"SELL_STP","offset":")" + offset +
            R"(","hedge_flag":"SPECULATION","time_in_force":"GFD","trigger_price":)" +
            std::to_string(trigger) + R"(,"limit_price":)" + std::to_string(limit) +
            R"(,"volume":)" + std::to_string(volume) + "}}";
        json ack;
        testutil::waitFor(
            [&] {
                const auto reply = log_.reply(clientId, send(text));
                ack = reply ? *reply : json();
                return ack["data"]["success"] == true ||
                       ack["data"]["error"]["message"] !=
                           "交易状态正在核对，条件单暂不可触发，请稍后重试";
            },
            30s);
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        return ack["data"].value("conditional_order_id", "");
    }

    // The stop's first update from `from` on that `pred` accepts.
    template <typename Pred>
    std::optional<json> stopUpdate(const std::string& id, Pred pred, std::size_t from,
                                   std::chrono::milliseconds timeout = 30s) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "conditional_order.update" &&
                       m["data"]["conditional_order_id"] == id && pred(m["data"]);
            },
            from, timeout);
    }

    json stopInSnapshot(const std::string& id) {
        const auto at = send(R"({"type":"conditional_order.query","req_id":"q"})");
        const auto snapshot = log_.reply("q", at);
        if (!snapshot) return json();
        for (const auto& item : (*snapshot)["data"]["items"]) {
            if (item["conditional_order_id"] == id) return item;
        }
        return json();
    }

    void awaitMarketData(bool loggedIn, std::size_t from) {
        ASSERT_TRUE(log_.find(
            [&](const json& m) {
                return m["type"] == "connection.status" && m["data"]["md_logged_in"] == loggedIn;
            },
            from));
    }
};

// ---- A late or refused position answer after a disturbance ---------------------------------

struct LateAnswerCase {
    const char* name;
    const char* fault;  // "hold", "refuse" or "" (the control)
};

class StopsAfterADisturbance : public OrvexConditionalOrderEdges,
                               public ::testing::WithParamInterface<LateAnswerCase> {};

TEST_P(StopsAfterADisturbance, ShowTheSuspensionAndFireOnTheFirstTickOnceTrustReturns) {
    const std::string fault = GetParam().fault;
    // A short deadline, so the first answer is overdue within the test.
    behaviour("[Recovery]\nrecovery_deadline_ms=2000\n");
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribe("rb2605", 3520));
    const std::string id = sellStop("stop-late", "rb2605", "SHFE", "CLOSE", 3500, 3490, 1);
    ASSERT_FALSE(id.empty());

    if (fault == "hold") sim_->holdNextAnswers("ReqQryInvestorPosition");
    if (fault == "refuse") sim_->failNextResponse("ReqQryInvestorPosition", 90, "busy");
    const std::size_t dropped = log_.size();
    sim_->dropMarketDataConnectionsFor(1000ms);
    ASSERT_NO_FATAL_FAILURE(awaitMarketData(false, dropped));

    // While it cannot fire, the armed stop says so.
    const auto suspended = stopUpdate(
        id,
        [](const json& d) {
            return d["status"] == "WAITING" && d["enabled"] == true && d["status_msg"] != kPlaced;
        },
        dropped, 10s);
    EXPECT_TRUE(suspended.has_value()) << "the stop never showed its suspension";
    ASSERT_NO_FATAL_FAILURE(awaitMarketData(true, dropped));

    // The gateway keeps asking until an answer comes; then the stop is placed again.
    const auto placed = stopUpdate(
        id, [](const json& d) { return d["status"] == "WAITING" && d["status_msg"] == kPlaced; },
        dropped, 20s);
    EXPECT_TRUE(placed.has_value()) << "triggering never resumed";

    // The held first answer arrives late and changes nothing.
    if (fault == "hold") sim_->releaseHeld();
    const std::size_t crossing = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3490));
    const auto fired = stopUpdate(
        id, [](const json& d) { return d["status"] == "TRIGGERED"; }, crossing, 15s);
    ASSERT_TRUE(fired.has_value()) << "the stop did not fire";
    EXPECT_EQ((*fired)["data"]["triggered_price"], 3490.0);
    EXPECT_EQ(sim_->heldFrameCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    , StopsAfterADisturbance,
    ::testing::Values(LateAnswerCase{"PositionAnswerHeld", "hold"},
                      LateAnswerCase{"PositionAnswerRefused", "refuse"},
                      LateAnswerCase{"PositionAnswered", ""}),
    [](const ::testing::TestParamInfo<LateAnswerCase>& info) { return info.param.name; });

// ---- A fired stop's real order across a restart -------------------------------------------

// How the gateway is away while the order rests, and whether the order ends meanwhile.
enum class Gap { Restart, FrontDrop, EndedWhileDown, EndedWhileLoggedOut, EndedWhileCutOff };

struct FollowCase {
    const char* name;
    Gap gap;
    // The data folder also holds an earlier day's file of ended stops, which the login reads
    // through before it takes today's: the login's order answer may come meanwhile.
    bool earlierDay = false;
};

class AFiredStop : public OrvexConditionalOrderEdges,
                   public ::testing::WithParamInterface<FollowCase> {
  protected:
    // An earlier day's file beside today's, holding `count` ended stops made from today's
    // first one (a busy trader's yesterday).
    void writeEarlierDayOfStops(int count) {
        namespace fs = std::filesystem;
        const fs::path folder = dir_.file("data/conditional_orders/sim_5Fmain");
        fs::path today;
        for (const auto& entry : fs::directory_iterator(folder)) today = entry.path();
        ASSERT_FALSE(today.empty()) << "no stops file";
        const json stops = json::parse(testutil::readFile(today.string()));
        ASSERT_TRUE(stops.is_array() && !stops.empty()) << stops.dump();
        json earlier = json::array();
        for (int i = 0; i < count; ++i) {
            json stop = stops[0];
            stop["conditional_order_id"] = "co-earlier-" + std::to_string(i);
            stop["client_conditional_order_id"] = "earlier-" + std::to_string(i);
            stop["status"] = "CANCELED";
            stop["enabled"] = false;
            earlier.push_back(std::move(stop));
        }
        std::ofstream((folder / "demo01_20200102.json").string()) << earlier.dump();
    }

    void logout() {
        const std::size_t from = log_.size();
        const json ack = ask("user.logout", "out", json::object());
        ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
        ASSERT_TRUE(statusWith({"\"trader_logged_in\":false"}, from).has_value());
    }
};

TEST_P(AFiredStop, FollowsItsRealOrderToItsEnd) {
    const Gap gap = GetParam().gap;
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribe("cu2603", 72300));
    const std::string id = sellStop("stop-follow", "cu2603", "SHFE", "OPEN", 72200, 72250, 2);
    ASSERT_FALSE(id.empty());

    // Fires below its trigger; its limit is above the market, so the real order rests.
    std::size_t at = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("cu2603", 72190));
    const auto resting = stopUpdate(
        id,
        [](const json& d) {
            return d["status"] == "TRIGGERED" && !trimmed(d.value("order_sys_id", "")).empty();
        },
        at);
    ASSERT_TRUE(resting.has_value());
    const std::string sysId = trimmed((*resting)["data"]["order_sys_id"]);
    // One of two lots filled, the rest cancelled at the exchange: the broker reports the order
    // part traded and no longer queueing.
    const auto partFilled = [](const json& d) {
        return d["status"] == "PART_FILLED" && d["volume_traded"] == 1;
    };

    const bool endedAway =
        gap == Gap::EndedWhileDown || gap == Gap::EndedWhileLoggedOut || gap == Gap::EndedWhileCutOff;
    const auto endAtTheExchange = [&] {
        ASSERT_TRUE(sim_->fillResting(sysId, 1));
        ASSERT_TRUE(sim_->cancelAtExchange(sysId));
    };
    if (gap == Gap::FrontDrop || gap == Gap::EndedWhileCutOff) {
        at = log_.size();
        ASSERT_NO_FATAL_FAILURE(cutOffTrader());
        at = afterTraderSeenAway(at);
        if (endedAway) {
            ASSERT_NO_FATAL_FAILURE(endAtTheExchange());
        }
        reconnectTrader();
        ASSERT_TRUE(log_.find(
            [](const json& m) {
                return m["type"] == "connection.status" && m["data"]["trader_ready"] == true &&
                       m["data"]["startup_reconciliation"] == "COMPLETE";
            },
            at, 60s));
    } else {
        if (gap == Gap::EndedWhileLoggedOut) {
            ASSERT_NO_FATAL_FAILURE(logout());
        } else {
            killOrvex();
        }
        if (endedAway) {
            ASSERT_NO_FATAL_FAILURE(endAtTheExchange());
        }
        if (GetParam().earlierDay) {
            ASSERT_NO_FATAL_FAILURE(writeEarlierDayOfStops(300));
        }
        if (gap != Gap::EndedWhileLoggedOut) {
            ASSERT_NO_FATAL_FAILURE(startOrvex());
        }
        at = log_.size();
        ASSERT_NO_FATAL_FAILURE(login());
        ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    }

    if (endedAway) {
        // The login's order answer tells the stop how its order ended.
        EXPECT_TRUE(stopUpdate(id, partFilled, at, 15s).has_value())
            << "the login's order answer did not reach the stop";
    } else {
        const json before = stopInSnapshot(id);
        EXPECT_EQ(before.value("status", ""), "TRIGGERED") << before.dump();
        at = log_.size();
        ASSERT_TRUE(sim_->fillResting(sysId, 1));
        ASSERT_TRUE(stopUpdate(id, partFilled, at, 15s).has_value())
            << "the fill did not reach the stop";
        at = log_.size();
        ASSERT_TRUE(sim_->cancelAtExchange(sysId));
        ASSERT_TRUE(stopUpdate(id, partFilled, at, 15s).has_value())
            << "the cancel did not reach the stop";
    }
    const json after = stopInSnapshot(id);
    EXPECT_EQ(after.value("status", ""), "PART_FILLED") << after.dump();
    EXPECT_EQ(after.value("volume_traded", 0), 1);
    EXPECT_EQ(after.value("client_order_id", ""), (*resting)["data"].value("client_order_id", ""));
}

INSTANTIATE_TEST_SUITE_P(, AFiredStop,
                         ::testing::Values(FollowCase{"AfterARestart", Gap::Restart},
                                           FollowCase{"AfterAFrontDrop", Gap::FrontDrop},
                                           FollowCase{"EndedWhileTheGatewayWasDown",
                                                      Gap::EndedWhileDown},
                                           FollowCase{"EndedWhileDownWithAnEarlierDayOfStops",
                                                      Gap::EndedWhileDown, true},
                                           FollowCase{"EndedWhileLoggedOutWithAnEarlierDayOfStops",
                                                      Gap::EndedWhileLoggedOut, true},
                                           FollowCase{"EndedWhileTheFrontWasAway",
                                                      Gap::EndedWhileCutOff}),
                         [](const ::testing::TestParamInfo<FollowCase>& info) {
                             return info.param.name;
                         });

// ---- An old tick handed back at the market-data login --------------------------------------

TEST_F(OrvexConditionalOrderEdges, AStaleReplayedTickFiresNothingAndTheNextFreshTickFires) {
    behaviour("[ConditionalOrder]\nmarket_data_stale_after_seconds=1\n");
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribe("rb2605", 3500));
    // Armed with the price already through its trigger: it waits for the next tick.
    const std::string id = sellStop("stop-stale", "rb2605", "SHFE", "CLOSE", 3510, 3490, 1);
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(1500ms);  // the last tick is now older than the bound

    // The subscription's answers wait, so the replay at the market-data login comes first.
    sim_->holdNextAnswers("SubscribeMarketData");
    const std::size_t dropped = log_.size();
    sim_->dropMarketDataConnectionsFor(1500ms);
    ASSERT_NO_FATAL_FAILURE(awaitMarketData(false, dropped));
    ASSERT_NO_FATAL_FAILURE(awaitMarketData(true, dropped));
    const auto isRejected = [](const json& d) { return d["status"] == "REJECTED"; };
    const auto resumedOrRejected = stopUpdate(
        id,
        [](const json& d) {
            return d["status"] == "REJECTED" ||
                   (d["status"] == "WAITING" && d["status_msg"] == kPlaced);
        },
        dropped, 20s);
    ASSERT_TRUE(resumedOrRejected.has_value()) << "triggering never resumed";
    EXPECT_EQ((*resumedOrRejected)["data"]["status"], "WAITING")
        << (*resumedOrRejected)["data"].dump();

    // The subscription's answer brings a fresh tick (the price still through the trigger),
    // and so does a price move: the stop fires once, on a fresh tick. (Another subscription
    // of the market-data login, not held, may bring one sooner.)
    sim_->releaseHeld();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3505));
    const auto fired = stopUpdate(
        id, [](const json& d) { return d["status"] == "TRIGGERED"; }, dropped, 15s);
    ASSERT_TRUE(fired.has_value()) << "the stop did not fire on a fresh tick";
    EXPECT_FALSE(stopUpdate(id, isRejected, dropped, 0ms).has_value());
}

// ---- The status report that opens the phase after the crossing tick ----------------------------

// The report comes over the trader's connection and the ticks over market data's, so a crossing
// tick can be judged before the report; the price may not move again for a long time.
TEST_F(OrvexConditionalOrderEdges, AStopShutByThePhaseIsJudgedOnTheLatestTickWhenTheReportOpensIt) {
    struct Case {
        const char* instrument;
        const char* exchange;
        char before;  // the status the front reports before the tick; 0: none (phase unknown)
        int last, trigger, limit;
        int price;  // the tick after the stop is placed
        bool fires;
    };
    const Case cases[] = {
        {"rb2605", "SHFE", 0, 3520, 3500, 3490, 3498, true},
        {"cu2603", "SHFE", THOST_FTDC_IS_NoTrading, 72300, 72200, 72100, 72190, true},
        {"m2605", "DCE", 0, 2960, 2940, 2930, 2950, false},
    };
    // A started (or restarted) gateway knows no phase until the front reports one.
    ASSERT_NO_FATAL_FAILURE(startReady());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instrument);
        const std::string instrument = c.instrument;
        if (c.before != 0) {
            ASSERT_GT(sim_->setInstrumentStatus(instrument, c.before), 0);
        }
        std::size_t at = send(R"({"type":"md.subscribe","req_id":"m-)" + instrument +
                              R"(","data":{"symbols":[")" + instrument + R"("]}})");
        ASSERT_TRUE(log_.reply("m-" + instrument, at));
        ASSERT_TRUE(sim_->setLastPrice(instrument, c.last));
        // A stop placed after the closed phase's report says shut from its creation on; the
        // report may as well still be on its way: either text says shut.
        at = log_.size();
        const std::string id =
            sellStop("stop-" + instrument, instrument, c.exchange, "OPEN", c.trigger, c.limit, 1);
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(sim_->setLastPrice(instrument, c.price));
        const auto shut = [&](const json& d) {
            return d["status_msg"] == "等待交易阶段确认，暂不触发" ||
                   (c.before != 0 && d["status_msg"] == "非连续交易阶段，暂不触发");
        };
        ASSERT_TRUE(stopUpdate(id, shut, at, 10s)) << "the tick did not find the stop shut";

        // Continuous trading reported; no tick follows.
        at = log_.size();
        ASSERT_GT(sim_->setInstrumentStatus(instrument, THOST_FTDC_IS_Continous), 0);
        const auto placed = stopUpdate(
            id, [](const json& d) { return d["status_msg"] == kPlaced; }, at, 10s);
        EXPECT_TRUE(placed.has_value()) << "the stop still shows the phase it no longer waits for";
        const auto fired = stopUpdate(
            id, [](const json& d) { return d["status"] == "TRIGGERED"; }, at, c.fires ? 10s : 1s);
        EXPECT_EQ(fired.has_value(), c.fires);
        if (fired) {
            EXPECT_EQ((*fired)["data"]["triggered_price"], double(c.price));
        } else {
            EXPECT_EQ(stopInSnapshot(id).value("status", ""), "WAITING");
        }
    }
}

}  // namespace
