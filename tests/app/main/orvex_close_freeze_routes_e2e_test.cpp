// Closes working across a logout and login, a restart or a front drop, and a position answer
// held across a day change, through the real binary, the simulated front and a real client.
// A close first seen in a login's answers gets the lots it froze from the login's position
// answer, so a declaration moved while it works holds the lots the broker holds and the
// close's fill is split and charged as the broker's; where the answer cannot tell which close
// froze which lots (also where the gateway's guess is the wrong way round), the live split is
// not told as certain and a correction follows. A close the login's position answer counted
// frees its freeze when it fills or ends, so an AUTO order on the cleared position is admitted
// at once. A position answer asked on the old day and
// released after the day moved changes nothing of the new day's book.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "orvex_demo_requests.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOldDay = "20261214";
constexpr const char* kNewDay = "20261215";
constexpr const char* kOption = "m2605-C-3000";

enum class Route { Relogin, Restart, FrontDrop };

const char* routeName(Route r) {
    switch (r) {
        case Route::Relogin: return "Relogin";
        case Route::Restart: return "Restart";
        case Route::FrontDrop: return "FrontDrop";
    }
    return "";
}

class OrvexCloseFreezeRoutes : public orvextest::OrvexSimLogin {
  protected:
    void adjustFixture(json& fixture) override {
        fixture["trading_day"] = kOldDay;
        // The option's close-today rate apart from its close rate, so a split shows in the fee.
        for (auto& rate : fixture["option_commission_rates"]) {
            if (rate["instrument_id"] == kOption) rate["close_today_ratio_by_volume"] = 4.0;
        }
    }
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    json request(const std::string& type, const std::string& reqId, const json& data) {
        return ask(type, reqId, data);
    }

    // An order; its exchange number once the exchange took it.
    std::string order(const std::string& reqId, const std::string& id,
                      const std::string& instrument, const std::string& direction,
                      const std::string& offset, double price, int volume) {
        const std::size_t from = mark();
        const json ack = request("order.new", reqId,
                                 {{"client_order_id", id},
                                  {"instrument_id", instrument},
                                  {"direction", direction},
                                  {"offset", offset},
                                  {"price", price},
                                  {"volume", volume},
                                  {"price_type", "LIMIT"},
                                  {"time_in_force", "GFD"}});
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        const json taken = awaitJson(
            [&](const json& m) {
                return m["type"] == "order.update" && m["data"]["client_order_id"] == id &&
                       !m["data"]["order_sys_id"].get<std::string>().empty();
            },
            from);
        return taken["data"].value("order_sys_id", "");
    }
    // The completed live trade event of that order from `from` on.
    json fillOf(const std::string& orderSysId, std::size_t from) {
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" && m["data"]["order_sys_id"] == orderSysId &&
                       m["data"]["event_source"] == "realtime" &&
                       m["data"]["inferred_offset"] != "PENDING_POSITION_CUTOFF";
            },
            from);
    }

    // A declaration of the option accepted; its exchange number.
    std::string declared(const std::string& reqId, const std::string& id, int volume) {
        const std::size_t from = mark();
        const json ack = request("exec_order.insert", reqId, orvextest::demoExercise(id, volume));
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        const json accepted = awaitJson(
            [&](const json& m) {
                return m["type"] == "exec_order.update" &&
                       m["data"]["client_exec_order_id"] == id &&
                       m["data"]["exec_result"] == "NO_EXEC" &&
                       !m["data"]["exec_order_sys_id"].get<std::string>().empty();
            },
            from);
        return accepted["data"].value("exec_order_sys_id", "");
    }
    // The id the declaration with that exchange number is shown under now.
    std::string shownAs(const std::string& execSysId) {
        std::string id;
        for (std::size_t i = 0; i < mark(); ++i) {
            const json m = json::parse(text(i));
            if (m["type"] == "exec_order.update" &&
                m["data"]["exec_order_sys_id"] == execSysId) {
                id = m["data"].value("client_exec_order_id", "");
            }
        }
        return id;
    }
    void withdraw(const std::string& reqId, const std::string& id) {
        const std::size_t from = mark();
        const json ack = request("exec_order.action", reqId,
                                 {{"client_exec_order_id", id},
                                  {"instrument_id", kOption},
                                  {"exchange_id", "DCE"}});
        ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
        awaitJson(
            [&](const json& m) {
                return m["type"] == "exec_order.update" &&
                       m["data"]["client_exec_order_id"] == id &&
                       m["data"]["exec_result"] == "CANCELED";
            },
            from);
    }

    void logout() {
        const std::size_t from = mark();
        ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"out"})"));
        const json ack = next("user.logout.ack", "out", from);
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from));
    }
    // The session goes and comes back by that route, ready again.
    void goThrough(Route route) {
        if (route == Route::Relogin) {
            ASSERT_NO_FATAL_FAILURE(logout());
            ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
        } else if (route == Route::Restart) {
            killOrvex();
            ASSERT_NO_FATAL_FAILURE(startOrvex());
            ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
        } else {
            const std::size_t from = mark();
            ASSERT_NO_FATAL_FAILURE(cutOffTrader());
            const std::size_t away = afterTraderSeenAway(from);
            reconnectTrader();
            ASSERT_TRUE(readyStatus(away).has_value());
        }
    }

    // The broker's record of a trade.
    json brokerTrade(const std::string& tradeId) {
        const json listing = json::parse(sim_->listing("demo01"));
        for (const auto& t : listing["trades"]) {
            if (t["trade_id"] == tradeId) return t;
        }
        return json();
    }

    // AUTO SELL of rb2605 at a price that crosses the market; its acknowledgement.
    json autoSell(const std::string& reqId, const std::string& parent, int volume,
                  const std::string& mode = "AUTO_YESTERDAY_FIRST") {
        return request("order.new", reqId,
                       {{"instrument_id", "rb2605"},
                        {"direction", "SELL"},
                        {"open_close_mode", mode},
                        {"parent_client_order_id", parent},
                        {"price", 3500},
                        {"volume", volume},
                        {"time_in_force", "GFD"}});
    }
    json autoEnd(const std::string& parent, std::size_t from) {
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "auto_order.update" && m["data"]["parent_id"] == parent &&
                       (m["data"]["status"] == "COMPLETED" || m["data"]["status"] == "FAILED");
            },
            from);
    }

    // Yesterday 2 and today 1 of the option left, all free once `declaration` is withdrawn:
    // a close of 3 takes both of yesterday's lots and today's last, 2 x 1.5 + 4.0.
    void expectTheBooksLots(const std::string& declaration) {
        ASSERT_NO_FATAL_FAILURE(withdraw("w-last", declaration));
        const std::size_t from = mark();
        const std::string last = order("s-last", "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f", kOption,
                                       "SELL", "CLOSE", 45, 3);
        const json closed = fillOf(last, from);
        EXPECT_EQ(closed["data"]["close_yesterday_volume"], 2) << closed.dump();
        EXPECT_EQ(closed["data"]["close_today_volume"], 1) << closed.dump();
        EXPECT_DOUBLE_EQ(commissionOf(closed, from), 7.0);
    }
};

// ---- A close from before the login, a declaration moved while it works ----------------------

class OrvexCloseFreezeAcrossLogin : public OrvexCloseFreezeRoutes,
                                    public ::testing::WithParamInterface<Route> {};

// demo01 holds the option long 2 from yesterday. Today 2 bought; both of yesterday's declared;
// a close of 1 rests behind them (the broker freezes a today lot). Through the route, the
// declaration is withdrawn and 2 declared again (yesterday's 2 once more); the close fills:
// today's lot at the close-today rate, live and in the trade answer, as the broker has it.
TEST_P(OrvexCloseFreezeAcrossLogin, ACloseFromBeforeKeepsTheLotItFroze) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    const std::string bought =
        order("b1", "1f2e3d4c-5b6a-4978-8a6b-5c4d3e2f1a0b", kOption, "BUY", "OPEN", 50, 2);
    fillOf(bought, from);
    const std::string firstDeclaration = declared("x1", "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a", 2);
    ASSERT_FALSE(firstDeclaration.empty());
    const std::string close =
        order("s1", "8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e", kOption, "SELL", "CLOSE", 60, 1);
    ASSERT_FALSE(close.empty());

    ASSERT_NO_FATAL_FAILURE(goThrough(GetParam()));
    ASSERT_NO_FATAL_FAILURE(withdraw("x2", shownAs(firstDeclaration)));
    constexpr const char* kSecond = "8e9f0a1b-2c3d-4e5f-8a6b-7c8d9e0f1a2b";
    ASSERT_FALSE(declared("x3", kSecond, 2).empty());

    from = mark();
    ASSERT_TRUE(sim_->fillResting(close, 1));
    const json closed = fillOf(close, from);
    EXPECT_EQ(closed["data"]["close_today_volume"], 1) << closed.dump();
    EXPECT_EQ(closed["data"]["close_yesterday_volume"], 0) << closed.dump();
    EXPECT_EQ(closed["data"]["close_split_available"], true) << closed.dump();
    EXPECT_DOUBLE_EQ(commissionOf(closed, from), 4.0);
    const std::string tradeId = closed["data"]["trade_id"];
    const json broker = brokerTrade(tradeId);
    EXPECT_EQ(broker["close_today_volume"], 1) << broker.dump();
    EXPECT_DOUBLE_EQ(broker["commission"].get<double>(), 4.0) << broker.dump();

    from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.trades","req_id":"q1"})"));
    const json answered = awaitJson(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["is_query_response"] == true &&
                   m["data"]["trade_id"] == tradeId;
        },
        from);
    EXPECT_EQ(answered["data"]["close_today_volume"], 1) << answered.dump();
    EXPECT_EQ(answered["data"]["close_yesterday_volume"], 0) << answered.dump();

    ASSERT_NO_FATAL_FAILURE(expectTheBooksLots(kSecond));
}

INSTANTIATE_TEST_SUITE_P(Routes, OrvexCloseFreezeAcrossLogin,
                         ::testing::Values(Route::Relogin, Route::Restart, Route::FrontDrop),
                         [](const auto& info) { return std::string(routeName(info.param)); });

// Two closes from before the login: 2 (yesterday's 2) and 1 (a today lot). The login's
// position answer shows 3 frozen of 2 and 2 free, which does not say which close froze what.
// The first is cancelled, 2 declared (yesterday's 2 at the broker), the second fills: its live
// split is not told as certain unless it is the broker's, and the last word is the broker's.
TEST_F(OrvexCloseFreezeRoutes, TwoClosesFromBeforeALoginEndWithTheBrokersSplit) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    const std::string bought =
        order("b1", "1f2e3d4c-5b6a-4978-8a6b-5c4d3e2f1a0b", kOption, "BUY", "OPEN", 50, 2);
    fillOf(bought, from);
    const std::string first =
        order("s1", "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d", kOption, "SELL", "CLOSE", 60, 2);
    const std::string second =
        order("s2", "3b4c5d6e-7f8a-4b9c-8d0e-2f3a4b5c6d7e", kOption, "SELL", "CLOSE", 60, 1);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());

    ASSERT_NO_FATAL_FAILURE(goThrough(Route::Relogin));
    from = mark();
    ASSERT_TRUE(sim_->cancelAtExchange(first));
    awaitJson(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["order_sys_id"] == first &&
                   m["data"]["order_status"] == "CANCELED";
        },
        from);
    constexpr const char* kDeclaration = "8e9f0a1b-2c3d-4e5f-8a6b-7c8d9e0f1a2b";
    ASSERT_FALSE(declared("x1", kDeclaration, 2).empty());

    from = mark();
    ASSERT_TRUE(sim_->fillResting(second, 1));
    const json live = fillOf(second, from);
    const std::string tradeId = live["data"]["trade_id"];
    if (live["data"]["close_split_available"] == true) {
        EXPECT_EQ(live["data"]["close_today_volume"], 1) << live.dump();
        EXPECT_EQ(live["data"]["close_yesterday_volume"], 0) << live.dump();
    }
    // The last word on the trade: the live event when certain, else the correction.
    json last = live;
    if (live["data"]["close_split_available"] != true) {
        last = awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" && m["data"]["trade_id"] == tradeId &&
                       m["data"]["event_source"] == "close_split_correction";
            },
            from);
    }
    EXPECT_EQ(last["data"]["close_split_available"], true) << last.dump();
    EXPECT_EQ(last["data"]["close_today_volume"], 1) << last.dump();
    EXPECT_EQ(last["data"]["close_yesterday_volume"], 0) << last.dump();
    EXPECT_DOUBLE_EQ(commissionOf(last, from), 4.0);
    EXPECT_EQ(brokerTrade(tradeId)["close_today_volume"], 1);

    ASSERT_NO_FATAL_FAILURE(expectTheBooksLots(kDeclaration));
}

// Two closes of 1 from before the login: the first placed while a declaration held both of
// yesterday's lots (the broker froze a today lot), the second once it was withdrawn (a
// yesterday lot); a declaration of 2 then held the free lot of each date. The login's answer,
// 2 frozen and one free lot of each date, fits the closes one way in total but cannot say which
// froze which: the gateway's guess, yesterday's for the earlier close, is the wrong way round.
// The first close is cancelled, the declaration withdrawn and 2 declared again (the broker holds
// the free yesterday lot and a today lot); the second close fills a yesterday lot. Its live
// split is not told as certain, and the correction gives the broker's.
TEST_F(OrvexCloseFreezeRoutes, AGuessedFreezeTheWrongWayRoundLeavesTheSplitToTheBroker) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    const std::string bought =
        order("b1", "1f2e3d4c-5b6a-4978-8a6b-5c4d3e2f1a0b", kOption, "BUY", "OPEN", 50, 2);
    fillOf(bought, from);
    constexpr const char* kHeldYesterday = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
    ASSERT_FALSE(declared("x1", kHeldYesterday, 2).empty());
    const std::string first =
        order("s1", "2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d", kOption, "SELL", "CLOSE", 60, 1);
    ASSERT_NO_FATAL_FAILURE(withdraw("x2", kHeldYesterday));
    const std::string second =
        order("s2", "3b4c5d6e-7f8a-4b9c-8d0e-2f3a4b5c6d7e", kOption, "SELL", "CLOSE", 60, 1);
    const std::string bothDates = declared("x3", "6e5d4c3b-2a1f-4e0d-9c8b-7a6f5e4d3c2b", 2);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_FALSE(bothDates.empty());

    ASSERT_NO_FATAL_FAILURE(goThrough(Route::Relogin));
    from = mark();
    ASSERT_TRUE(sim_->cancelAtExchange(first));
    awaitJson(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["order_sys_id"] == first &&
                   m["data"]["order_status"] == "CANCELED";
        },
        from);
    ASSERT_NO_FATAL_FAILURE(withdraw("x4", shownAs(bothDates)));
    ASSERT_FALSE(declared("x5", "8e9f0a1b-2c3d-4e5f-8a6b-7c8d9e0f1a2b", 2).empty());

    from = mark();
    ASSERT_TRUE(sim_->fillResting(second, 1));
    const json live = fillOf(second, from);
    const std::string tradeId = live["data"]["trade_id"];
    ASSERT_EQ(brokerTrade(tradeId)["close_yesterday_volume"], 1) << "the route is not the broker's";
    EXPECT_EQ(live["data"]["close_split_available"], false) << live.dump();
    EXPECT_EQ(live["data"]["inferred_offset"], "UNKNOWN") << live.dump();
    const json corrected = awaitJson(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["trade_id"] == tradeId &&
                   m["data"]["event_source"] == "close_split_correction";
        },
        from);
    EXPECT_EQ(corrected["data"]["close_split_available"], true) << corrected.dump();
    EXPECT_EQ(corrected["data"]["close_yesterday_volume"], 1) << corrected.dump();
    EXPECT_EQ(corrected["data"]["close_today_volume"], 0) << corrected.dump();
    EXPECT_DOUBLE_EQ(commissionOf(corrected, from), 1.5);
}

// ---- A close the login's position answer counted, then filled ------------------------------

class OrvexCloseFreezeCounted : public OrvexCloseFreezeRoutes,
                                public ::testing::WithParamInterface<std::tuple<Route, bool>> {};

// rb2605 long 5 from yesterday: a close rests (1, or 2 of which 1 fills); through the route the
// login's position answer counts its freeze; it fills. An AUTO sell right after is admitted:
// the freeze the answer showed went with the fill.
TEST_P(OrvexCloseFreezeCounted, AnAutoOrderAfterTheFillIsAdmitted) {
    const Route route = std::get<0>(GetParam());
    const bool partFill = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::string close = order("s1", "4c5d6e7f-8a9b-4c0d-9e1f-3a4b5c6d7e8f", "rb2605",
                                    "SELL", "CLOSE", 3530, partFill ? 2 : 1);
    ASSERT_FALSE(close.empty());
    ASSERT_NO_FATAL_FAILURE(goThrough(route));

    std::size_t from = mark();
    ASSERT_TRUE(sim_->fillResting(close, 1));
    fillOf(close, from);
    from = mark();
    const json ack = autoSell("a1", "auto-after-fill", 1);
    EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
    if (ack["data"]["success"] == true) {
        EXPECT_EQ(autoEnd("auto-after-fill", from)["data"]["status"], "COMPLETED");
    }
    // 5, less the close's fill and the AUTO sell.
    EXPECT_EQ(sim_->positionVolume("demo01", "rb2605", '2'), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, OrvexCloseFreezeCounted,
    ::testing::Combine(::testing::Values(Route::Relogin, Route::Restart, Route::FrontDrop),
                       ::testing::Bool()),
    [](const auto& info) {
        return std::string(routeName(std::get<0>(info.param))) +
               (std::get<1>(info.param) ? "PartFill" : "Fill");
    });

// ---- A position answer of the old day held across the day change ---------------------------

class OrvexOldDayAnswer : public OrvexCloseFreezeRoutes,
                          public ::testing::WithParamInterface<std::tuple<const char*, int>> {};

// rb2605 long 5 from yesterday and 3 bought today. The client's position query (or its
// details) is held at the front; the day moves and, once the gateway shows it, the answer is
// released after the given time. The new day holds 8 from yesterday: AUTO_TODAY_FIRST SELL 3
// closes yesterday's, as the broker takes it.
TEST_P(OrvexOldDayAnswer, LeavesTheNewDaysBookAlone) {
    const char* held = std::get<0>(GetParam());
    const auto releaseAfter = std::chrono::milliseconds(std::get<1>(GetParam()));
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    const std::string bought = order("b1", "5d6e7f8a-9b0c-4d1e-8f2a-4b5c6d7e8f9a", "rb2605",
                                     "BUY", "OPEN", 3530, 3);
    fillOf(bought, from);

    sim_->holdNextAnswers(held);
    from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.positions","req_id":"q1"})"));
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount(held) > 0; }, 30s));
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDayLive(kNewDay, &error)) << error;
    ASSERT_TRUE(statusWith({std::string("\"trading_day\":\"") + kNewDay}, from).has_value());
    std::this_thread::sleep_for(releaseAfter);
    // The switch's own position answer is slow: the old one is released before it.
    constexpr const char* kPositions = "ReqQryInvestorPosition";
    sim_->releaseHeld(held);
    sim_->holdNextAnswers(kPositions);

    // The new day's statement confirmed, as the broker asks; orders are taken once the switch
    // is done (the switch's answer is let through when it waits for it).
    const json confirmed = request("settlement.confirm", "c2", json::object());
    EXPECT_EQ(confirmed["data"]["success"], true) << confirmed.dump();
    const std::vector<std::string> ready{"\"trader_ready\":true",
                                         std::string("\"trading_day\":\"") + kNewDay};
    if (!await([&](const std::string& m) {
             return orvextest::isStatus(m) && orvextest::has(m, ready[0]) &&
                    orvextest::has(m, ready[1]);
         },
         from, 15s)) {
        sim_->releaseHeld(kPositions);
        ASSERT_TRUE(statusWith(ready, from).has_value());
    }

    from = mark();
    const json ack = autoSell("a1", "auto-new-day", 3, "AUTO_TODAY_FIRST");
    ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
    const json ended = autoEnd("auto-new-day", from);
    EXPECT_EQ(ended["data"]["status"], "COMPLETED") << ended.dump();
    EXPECT_EQ(sim_->positionVolume("demo01", "rb2605", '2'), 5);
    sim_->releaseHeld();
}

INSTANTIATE_TEST_SUITE_P(
    Releases, OrvexOldDayAnswer,
    ::testing::Values(std::make_tuple("ReqQryInvestorPosition", 0),
                      std::make_tuple("ReqQryInvestorPosition", 500),
                      std::make_tuple("ReqQryInvestorPosition", 2000),
                      std::make_tuple("ReqQryInvestorPositionDetail", 500)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param) == std::string("ReqQryInvestorPosition")
                               ? "Positions"
                               : "Details") +
               "After" + std::to_string(std::get<1>(info.param)) + "ms";
    });

}  // namespace
