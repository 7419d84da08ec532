// Exercise declarations carried to their execution through the real binary, the simulated
// front with the demo fixture (demo01 holds yesterday's m2605-C-3000 long 2) and a real
// WebSocket client: the execution's trades reach the client under the declaration's id and
// leave the session ready, live, at a day move, after a logout and login and after a kill and
// restart; a declaration lost before it left ends as not sent and its resend is refused; one
// sent before a restart is withdrawn by the id it is shown under.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orvex_demo_requests.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

constexpr const char* kOldDay = "20261214";
constexpr const char* kOption = "m2605-C-3000";
constexpr const char* kNewDay = "20261215";
constexpr const char* kExecId = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
constexpr const char* kOrderId = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
constexpr const char* kLaterOrderId = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
constexpr const char* kLostExecId = "8e9f0a1b-2c3d-4e5f-8a6b-7c8d9e0f1a2b";
constexpr const char* kNotAtBrokerText = "行权委托未送达交易服务，可使用新的行权委托标识重新提交";

class OrvexExercise : public orvextest::OrvexSimLogin {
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

    json ask(const std::string& reqId, const json& message) {
        const std::size_t from = log_.size();
        if (!client_.sendText(message.dump())) return json();
        const auto r = log_.reply(reqId, from);
        return r ? *r : json();
    }

    json declare(const std::string& reqId, const std::string& id, int volume = 1) {
        return ask(reqId, {{"type", "exec_order.insert"},
                           {"req_id", reqId},
                           {"data", orvextest::demoExercise(id, volume)}});
    }

    // The declaration's update with that result, from `from` on.
    json declarationUpdate(const std::string& id, const std::string& result, std::size_t from) {
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "exec_order.update" &&
                       m["data"]["client_exec_order_id"] == id &&
                       m["data"]["exec_result"] == result;
            },
            from);
    }

    // A buy of one m2605 below the market (it rests).
    json buyBelowMarket(const std::string& reqId, const std::string& clientOrderId) {
        return ask(reqId, {{"type", "order.new"},
                           {"req_id", reqId},
                           {"data",
                            {{"client_order_id", clientOrderId},
                             {"instrument_id", "m2605"},
                             {"direction", "BUY"},
                             {"offset", "OPEN"},
                             {"price", 2900},
                             {"volume", 1},
                             {"price_type", "LIMIT"},
                             {"time_in_force", "GFD"}}}});
    }

    // The realtime trade event of the execution's leg on `instrument`, under `id`.
    json executionTrade(const std::string& id, const std::string& instrument, std::size_t from) {
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" &&
                       m["data"]["trade_type"] == "OPTIONS_EXECUTION" &&
                       m["data"]["event_source"] == "realtime" &&
                       m["data"]["inferred_offset"] != "PENDING_POSITION_CUTOFF" &&
                       m["data"]["instrument_id"] == instrument &&
                       m["data"]["client_order_id"] == id;
            },
            from, nullptr, std::chrono::seconds(30));
    }

    // No status from `from` on says the reconciliation failed.
    void expectNoFailedReconciliation(std::size_t from) {
        for (std::size_t i = from; i < mark(); ++i) {
            const auto m = json::parse(text(i));
            if (m["type"] != "connection.status") continue;
            EXPECT_NE(m["data"]["startup_reconciliation"], "FAILED") << m.dump();
        }
    }

    void logout() {
        const std::size_t from = mark();
        ASSERT_TRUE(client_.sendText(R"({"type":"user.logout","req_id":"out"})"));
        json ack = next("user.logout.ack", "out", from);
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, from));
    }

    // An order of the option at a price that crosses its last price (48.5): it fills at once.
    json optionOrder(const std::string& reqId, const std::string& id, const std::string& direction,
                     const std::string& offset, int volume) {
        return ask(reqId, {{"type", "order.new"},
                           {"req_id", reqId},
                           {"data",
                            {{"client_order_id", id},
                             {"instrument_id", kOption},
                             {"direction", direction},
                             {"offset", offset},
                             {"price", direction == "BUY" ? 50 : 45},
                             {"volume", volume},
                             {"price_type", "LIMIT"},
                             {"time_in_force", "GFD"}}}});
    }
    // A close of the option resting above the market (60), once the exchange took it.
    json restingOptionClose(const std::string& reqId, const std::string& id, int volume, std::size_t from) {
        const json sent = ask(reqId, {{"type", "order.new"},
                                      {"req_id", reqId},
                                      {"data",
                                       {{"client_order_id", id},
                                        {"instrument_id", kOption},
                                        {"direction", "SELL"},
                                        {"offset", "CLOSE"},
                                        {"price", 60},
                                        {"volume", volume},
                                        {"price_type", "LIMIT"},
                                        {"time_in_force", "GFD"}}}});
        EXPECT_EQ(sent["data"]["success"], true) << sent.dump();
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "order.update" && m["data"]["client_order_id"] == id &&
                       !m["data"]["order_sys_id"].get<std::string>().empty();
            },
            from);
    }
    // The realtime trade event of an order's fill, from `from` on.
    json fillOf(const std::string& id, std::size_t from) {
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "trade.update" && m["data"]["client_order_id"] == id &&
                       m["data"]["event_source"] == "realtime" &&
                       m["data"]["inferred_offset"] != "PENDING_POSITION_CUTOFF";
            },
            from);
    }
    // The AUTO parent's last update once it is terminal.
    json autoSell(const std::string& reqId, const std::string& parent, int volume) {
        const std::size_t from = mark();
        json ack = ask(reqId, {{"type", "order.new"},
                                     {"req_id", reqId},
                                     {"data",
                                      {{"instrument_id", kOption},
                                       {"direction", "SELL"},
                                       {"open_close_mode", "AUTO_TODAY_FIRST"},
                                       {"parent_client_order_id", parent},
                                       {"price", 45},
                                       {"volume", volume},
                                       {"time_in_force", "GFD"}}}});
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        return awaitJson(
            [&](const json& m) {
                return m["type"] == "auto_order.update" && m["data"]["parent_id"] == parent &&
                       (m["data"]["status"] == "COMPLETED" || m["data"]["status"] == "FAILED");
            },
            from);
    }
    // The volume of the AUTO parent's close legs and what they filled.
    static std::pair<int, int> closeLegs(const json& parent) {
        int volume = 0, filled = 0;
        for (const auto& item : parent["data"]["close_items"]) {
            volume += item["volume"].get<int>();
            filled += item["filled_volume"].get<int>();
        }
        return {volume, filled};
    }
    json listing() {
        const std::string text = sim_->listing("demo01");
        return json::parse(text);
    }
    // The broker's long or short option position.
    int brokerOption(char direction) const {
        return sim_->positionVolume("demo01", kOption, direction);
    }

    // Yesterday 2, 1 declared; then a restart or a logout, and a login that replays the day's
    // private returns. The declaration is withdrawn by the id it is shown under; AUTO SELL 2
    // before and after the withdrawal.
    void withdrawalAfterALoginFreesItsLot(bool restart) {
        writeCatalog(true);
        ASSERT_NO_FATAL_FAILURE(startReady());
        std::size_t from = mark();
        ASSERT_EQ(declare("x1", kExecId, 1)["data"]["success"], true);
        const json sent = declarationUpdate(kExecId, "NO_EXEC", from);
        const std::string ref = sent["data"]["exec_order_ref"].get<std::string>();
        ASSERT_FALSE(ref.empty()) << sent.dump();
        if (restart) {
            killOrvex();
            ASSERT_NO_FATAL_FAILURE(startOrvex());
        } else {
            ASSERT_NO_FATAL_FAILURE(logout());
        }
        // The replay comes after the login's own work has started.
        sim_->delayNextPrivateReplay(std::chrono::milliseconds(500));
        ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
        const std::string shownId = restart ? ref : kExecId;
        // 1 free: SELL 2 closes it and opens 1.
        json first = autoSell("a1", "auto-login-1", 2);
        EXPECT_EQ(first["data"]["status"], "COMPLETED") << first.dump();
        EXPECT_EQ(closeLegs(first), std::make_pair(1, 1)) << first.dump();
        EXPECT_EQ(first["data"]["open_item"]["volume"], 1) << first.dump();

        from = mark();
        json withdrawn = ask("x2", {{"type", "exec_order.action"},
                                    {"req_id", "x2"},
                                    {"data",
                                     {{"client_exec_order_id", shownId},
                                      {"instrument_id", kOption},
                                      {"exchange_id", "DCE"}}}});
        ASSERT_EQ(withdrawn["data"]["success"], true) << withdrawn.dump();
        declarationUpdate(shownId, "CANCELED", from);
        // The freed lot closes at once: SELL 2 closes 1 and opens 1.
        json second = autoSell("a2", "auto-login-2", 2);
        EXPECT_EQ(second["data"]["status"], "COMPLETED") << second.dump();
        EXPECT_EQ(closeLegs(second), std::make_pair(1, 1)) << second.dump();
        EXPECT_EQ(second["data"]["open_item"]["volume"], 1) << second.dump();
        EXPECT_EQ(brokerOption('2'), 0);
        EXPECT_EQ(brokerOption('3'), 2);
    }

    // The option's long and the future's long at the broker.
    int optionLong() const { return sim_->positionVolume("demo01", "m2605-C-3000", '2'); }
    int futureLong() const { return sim_->positionVolume("demo01", "m2605", '2'); }
};

TEST_F(OrvexExercise, AnExecutedDeclarationLeavesTheSessionReadyAcrossReloginAndRestart) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const int futureBefore = futureLong();
    std::size_t from = mark();
    ASSERT_EQ(declare("x1", kExecId)["data"]["success"], true);
    declarationUpdate(kExecId, "NO_EXEC", from);

    from = mark();
    ASSERT_EQ(sim_->executeExerciseOrders(), 1);
    declarationUpdate(kExecId, "OK", from);
    json optionLeg = executionTrade(kExecId, "m2605-C-3000", from);
    EXPECT_EQ(optionLeg["data"]["offset"], "CLOSE") << optionLeg.dump();
    EXPECT_EQ(optionLeg["data"]["direction"], "SELL") << optionLeg.dump();
    EXPECT_EQ(optionLeg["data"]["volume"], 1) << optionLeg.dump();
    EXPECT_EQ(optionLeg["data"]["close_yesterday_volume"], 1) << optionLeg.dump();
    // Charged at the strike rate only (1.0 a lot), as the broker does.
    EXPECT_DOUBLE_EQ(commissionOf(optionLeg, from), 1.0);
    json futureLeg = executionTrade(kExecId, "m2605", from);
    EXPECT_EQ(futureLeg["data"]["offset"], "OPEN") << futureLeg.dump();
    EXPECT_EQ(futureLeg["data"]["direction"], "BUY") << futureLeg.dump();
    EXPECT_EQ(optionLong(), 1);
    EXPECT_EQ(futureLong(), futureBefore + 1);

    // The session stays ready: an order is admitted.
    EXPECT_EQ(buyBelowMarket("o1", kOrderId)["data"]["success"], true);
    expectNoFailedReconciliation(from);

    // A logout and login: the day's trade answer lists the execution's trades.
    ASSERT_NO_FATAL_FAILURE(logout());
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));

    // A kill and restart: the declaration is known only from the login's answers.
    killOrvex();
    ASSERT_NO_FATAL_FAILURE(startOrvex());
    from = mark();
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l3"));
    expectNoFailedReconciliation(from);
    EXPECT_EQ(buyBelowMarket("o2", kLaterOrderId)["data"]["success"], true);
}

// After a restart a declaration of the earlier process is shown under its reference as its id:
// withdrawn by that id it is the one withdrawn, although this session's own declaration drew
// the same reference.
TEST_F(OrvexExercise, ADeclarationShownUnderItsReferenceIsWithdrawnByThatId) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    ASSERT_EQ(declare("x1", kExecId)["data"]["success"], true);
    const json sent = declarationUpdate(kExecId, "NO_EXEC", from);
    const std::string ref = sent["data"]["exec_order_ref"].get<std::string>();
    ASSERT_FALSE(ref.empty()) << sent.dump();

    killOrvex();
    ASSERT_NO_FATAL_FAILURE(startOrvex());
    from = mark();
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
    const json shown = declarationUpdate(ref, "NO_EXEC", from);
    EXPECT_EQ(shown["data"]["session_id"], sent["data"]["session_id"]) << shown.dump();
    ASSERT_EQ(declare("x2", kLostExecId)["data"]["success"], true);
    const json own = declarationUpdate(kLostExecId, "NO_EXEC", from);
    ASSERT_EQ(own["data"]["exec_order_ref"], ref) << own.dump();

    from = mark();
    json withdrawn = ask("x3", {{"type", "exec_order.action"},
                                {"req_id", "x3"},
                                {"data",
                                 {{"client_exec_order_id", ref},
                                  {"instrument_id", kOption},
                                  {"exchange_id", "DCE"}}}});
    ASSERT_EQ(withdrawn["data"]["success"], true) << withdrawn.dump();
    const json canceled = declarationUpdate(ref, "CANCELED", from);
    EXPECT_EQ(canceled["data"]["session_id"], sent["data"]["session_id"]) << canceled.dump();
    // At the broker only this session's declaration still waits.
    const json declarations = listing()["exec_orders"];
    std::vector<json> pending;
    for (const auto& d : declarations) {
        if (d["pending"] == true) pending.push_back(d);
    }
    ASSERT_EQ(pending.size(), 1u) << declarations.dump();
    EXPECT_EQ(pending[0]["session_id"], own["data"]["session_id"]) << declarations.dump();
}

TEST_F(OrvexExercise, ADeclarationExecutedAtTheDayMoveLeavesTheNewDayReady) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    ASSERT_EQ(declare("x1", kExecId)["data"]["success"], true);
    declarationUpdate(kExecId, "NO_EXEC", from);

    from = mark();
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDayLive(kNewDay, &error)) << error;
    const std::string line =
        std::string("trading-day query barrier completed and epoch switched to ") + kNewDay;
    EXPECT_TRUE(testutil::waitFor(
        [&] { return orvextest::logText(dir_.file("data/logs")).find(line) != std::string::npos; },
        std::chrono::seconds(90)))
        << "the day switch never completed";
    // The broker has no confirmation of the new day yet: the client confirms it.
    json confirmed = ask("c2", {{"type", "settlement.confirm"}, {"req_id", "c2"}});
    EXPECT_EQ(confirmed["data"]["success"], true) << confirmed.dump();
    ASSERT_TRUE(
        statusWith({"\"trader_ready\":true", std::string("\"trading_day\":\"") + kNewDay}, from)
            .has_value());
    EXPECT_EQ(buyBelowMarket("o1", kOrderId)["data"]["success"], true);
    expectNoFailedReconciliation(from);
}

// The declaration's request is lost with the connection: answered sent, never at the broker.
// The reconnect's exercise-order answer does not list it: it ends once, and a resend of its id
// is refused, also after a logout and login.
TEST_F(OrvexExercise, ADeclarationLostBeforeItLeftEndsOnceAndItsResendIsRefused) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const auto inserts = sim_->handledRequestCount("ReqExecOrderInsert");
    ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqExecOrderInsert"));
    const std::size_t from = mark();
    ASSERT_EQ(declare("x1", kLostExecId)["data"]["success"], true);

    json ended = awaitJson(
        [&](const json& m) {
            return m["type"] == "exec_order.update" &&
                   m["data"]["client_exec_order_id"] == kLostExecId;
        },
        from, nullptr, std::chrono::seconds(90));
    EXPECT_EQ(ended["data"]["submit_status"], "INSERT_REJECTED") << ended.dump();
    EXPECT_EQ(ended["data"]["exec_result"], "CANCELED") << ended.dump();
    EXPECT_EQ(ended["data"]["status_msg"], kNotAtBrokerText) << ended.dump();
    EXPECT_EQ(ended["data"]["is_query_response"], false) << ended.dump();
    EXPECT_EQ(ended["data"]["volume"], 1) << ended.dump();
    ASSERT_TRUE(statusWith({"\"trader_ready\":true"}, from).has_value());

    json again = declare("x2", kLostExecId);
    EXPECT_EQ(again["data"]["success"], false) << again.dump();
    EXPECT_EQ(again["data"]["error"]["code"], "SUBMISSION_NOT_AT_BROKER") << again.dump();
    EXPECT_EQ(again["data"]["error"]["message"], kNotAtBrokerText) << again.dump();

    ASSERT_NO_FATAL_FAILURE(logout());
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
    json afterLogin = declare("x3", kLostExecId);
    EXPECT_EQ(afterLogin["data"]["error"]["code"], "SUBMISSION_NOT_AT_BROKER")
        << afterLogin.dump();
    EXPECT_EQ(sim_->handledRequestCount("ReqExecOrderInsert"), inserts);

    // It ended once: no other update under its id.
    int updates = 0;
    for (std::size_t i = from; i < mark(); ++i) {
        const auto m = json::parse(text(i));
        if (m["type"] == "exec_order.update" &&
            m["data"]["client_exec_order_id"] == kLostExecId) {
            ++updates;
        }
    }
    EXPECT_EQ(updates, 1);
}

// A failed reconciliation does not hold the day switch: the switch runs a new one on the new
// day's facts and orders come back.
TEST_F(OrvexExercise, AFailedReconciliationDoesNotHoldTheDaySwitch) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    // An insert whose fate is unknown starts a reconciliation whose trade query is refused.
    sim_->failNextCall("ReqQryTrade", -2);
    sim_->throwNextCall("ReqOrderInsert");
    std::size_t from = mark();
    EXPECT_EQ(buyBelowMarket("o1", kOrderId)["data"]["success"], false);
    json failed = awaitJson(
        [](const json& m) {
            return m["type"] == "connection.status" &&
                   m["data"]["startup_reconciliation"] == "FAILED";
        },
        from);
    ASSERT_EQ(failed["data"]["startup_reconciliation_error"], "QRY_TRADE_FAILED") << failed.dump();

    from = mark();
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDayLive(kNewDay, &error)) << error;
    const std::string line =
        std::string("trading-day query barrier completed and epoch switched to ") + kNewDay;
    EXPECT_TRUE(testutil::waitFor(
        [&] { return orvextest::logText(dir_.file("data/logs")).find(line) != std::string::npos; },
        std::chrono::seconds(90)))
        << "the day switch never completed";
    json confirmed = ask("c2", {{"type", "settlement.confirm"}, {"req_id", "c2"}});
    EXPECT_EQ(confirmed["data"]["success"], true) << confirmed.dump();
    json ready = awaitJson(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"]["trader_ready"] == true &&
                   m["data"]["trading_day"] == kNewDay &&
                   m["data"]["startup_reconciliation"] == "COMPLETE";
        },
        from, nullptr, std::chrono::seconds(60));
    EXPECT_EQ(buyBelowMarket("o2", kLaterOrderId)["data"]["success"], true);
}

// AUTO on the option while declarations hold its lots: the close leg asks only for what the
// broker lets close, including a lot bought since the last position answer; the rest opens.
TEST_F(OrvexExercise, AnAutoCloseLegLeavesTheLotsADeclarationHolds) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    // Yesterday 2 plus today 1, 2 declared: SELL 3 closes 1 and opens 2.
    std::size_t from = mark();
    ASSERT_EQ(optionOrder("b1", kOrderId, "BUY", "OPEN", 1)["data"]["success"], true);
    fillOf(kOrderId, from);
    ASSERT_EQ(declare("x1", kExecId, 2)["data"]["success"], true);
    declarationUpdate(kExecId, "NO_EXEC", from);
    json first = autoSell("a1", "auto-declared-1", 3);
    EXPECT_EQ(first["data"]["status"], "COMPLETED") << first.dump();
    EXPECT_EQ(closeLegs(first), std::make_pair(1, 1)) << first.dump();
    EXPECT_EQ(first["data"]["open_item"]["volume"], 2) << first.dump();
    EXPECT_EQ(brokerOption('2'), 2);
    EXPECT_EQ(brokerOption('3'), 2);

    // Withdrawn, and 1 declared again: yesterday 2, 1 held; SELL 2 closes 1 and opens 1.
    from = mark();
    json withdrawn = ask("x2", {{"type", "exec_order.action"},
                                      {"req_id", "x2"},
                                      {"data",
                                       {{"client_exec_order_id", kExecId},
                                        {"instrument_id", kOption},
                                        {"exchange_id", "DCE"}}}});
    ASSERT_EQ(withdrawn["data"]["success"], true) << withdrawn.dump();
    declarationUpdate(kExecId, "CANCELED", from);
    ASSERT_EQ(declare("x3", kLostExecId, 1)["data"]["success"], true);
    declarationUpdate(kLostExecId, "NO_EXEC", from);
    json second = autoSell("a2", "auto-declared-2", 2);
    EXPECT_EQ(second["data"]["status"], "COMPLETED") << second.dump();
    EXPECT_EQ(closeLegs(second), std::make_pair(1, 1)) << second.dump();
    EXPECT_EQ(second["data"]["open_item"]["volume"], 1) << second.dump();
    EXPECT_EQ(brokerOption('2'), 1);  // the declared lot
    EXPECT_EQ(brokerOption('3'), 3);
}

// The lots a declaration holds stay held after every answer of position details, a client's
// and a login's (after a logout, and after a restart): an AUTO close never asks for them.
TEST_F(OrvexExercise, TheLotsADeclarationHoldsStayHeldAfterEveryDetailAnswer) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    // Yesterday 2, 1 declared: 1 free.
    std::size_t from = mark();
    ASSERT_EQ(declare("x1", kExecId, 1)["data"]["success"], true);
    declarationUpdate(kExecId, "NO_EXEC", from);

    // A client's detail query: SELL 2 closes the free lot and opens 1.
    from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.positions_detail","req_id":"d1"})"));
    awaitJson([](const json& m) { return m["type"] == "position_detail.update" && m["data"]["is_last"] == true; },
              from);
    json first = autoSell("a1", "auto-held-1", 2);
    EXPECT_EQ(first["data"]["status"], "COMPLETED") << first.dump();
    EXPECT_EQ(closeLegs(first), std::make_pair(1, 1)) << first.dump();
    EXPECT_EQ(brokerOption('2'), 1);  // the declared lot

    // After a logout and login, and after a restart, nothing is free to close: SELL 1 opens.
    const auto nothingClosed = [&](const std::string& reqId, const std::string& parent) {
        json p = autoSell(reqId, parent, 1);
        EXPECT_EQ(p["data"]["status"], "COMPLETED") << p.dump();
        EXPECT_EQ(closeLegs(p), std::make_pair(0, 0)) << p.dump();
        EXPECT_EQ(p["data"]["open_item"]["volume"], 1) << p.dump();
        EXPECT_EQ(brokerOption('2'), 1);
    };
    ASSERT_NO_FATAL_FAILURE(logout());
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
    nothingClosed("a2", "auto-held-2");
    killOrvex();
    ASSERT_NO_FATAL_FAILURE(startOrvex());
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l3"));
    nothingClosed("a3", "auto-held-3");
}

// Closes while a declaration holds yesterday's lots take today's: the live split, its fee, the
// next trade answer and a re-login's all say so; after the withdrawal yesterday's go again.
TEST_F(OrvexExercise, ACloseWhileADeclarationHoldsYesterdaysLotsTakesTodays) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    ASSERT_EQ(optionOrder("b1", kOrderId, "BUY", "OPEN", 1)["data"]["success"], true);
    fillOf(kOrderId, from);
    ASSERT_EQ(declare("x1", kExecId, 2)["data"]["success"], true);
    declarationUpdate(kExecId, "NO_EXEC", from);

    // Yesterday 2 (both declared) and today 1: the close takes today's lot at 4.0.
    constexpr const char* kFirstClose = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
    from = mark();
    ASSERT_EQ(optionOrder("s1", kFirstClose, "SELL", "CLOSE", 1)["data"]["success"], true);
    json firstClose = fillOf(kFirstClose, from);
    EXPECT_EQ(firstClose["data"]["inferred_offset"], "CLOSETODAY") << firstClose.dump();
    EXPECT_DOUBLE_EQ(commissionOf(firstClose, from), 4.0);

    // Withdrawn: the next close takes yesterday's lots at 1.5 each.
    from = mark();
    json withdrawn = ask("x2", {{"type", "exec_order.action"},
                                      {"req_id", "x2"},
                                      {"data",
                                       {{"client_exec_order_id", kExecId},
                                        {"instrument_id", kOption},
                                        {"exchange_id", "DCE"}}}});
    ASSERT_EQ(withdrawn["data"]["success"], true) << withdrawn.dump();
    declarationUpdate(kExecId, "CANCELED", from);
    constexpr const char* kSecondClose = "4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f7a";
    ASSERT_EQ(optionOrder("s2", kSecondClose, "SELL", "CLOSE", 2)["data"]["success"], true);
    json secondClose = fillOf(kSecondClose, from);
    EXPECT_EQ(secondClose["data"]["inferred_offset"], "CLOSEYESTERDAY") << secondClose.dump();
    EXPECT_DOUBLE_EQ(commissionOf(secondClose, from), 3.0);

    // The broker agrees.
    double brokerFees = 0;
    json broker = listing();
    for (const auto& t : broker["trades"]) {
        if (t["instrument_id"] == kOption && t["offset"] != "OPEN") {
            brokerFees += t["commission"].get<double>();
        }
    }
    EXPECT_DOUBLE_EQ(brokerFees, 7.0);

    // The trade answer, then a re-login's, keep the splits.
    const auto answeredSplit = [&](const std::string& reqPrefix, std::size_t at) {
        std::map<std::string, std::string> out;
        for (std::size_t i = at; i < mark(); ++i) {
            const auto m = json::parse(text(i));
            if (m["type"] == "trade.update" && m["data"]["is_query_response"] == true &&
                m["data"]["instrument_id"] == kOption && m["data"]["offset"] != "OPEN") {
                out[m["data"]["trade_id"].get<std::string>()] =
                    m["data"]["inferred_offset"].get<std::string>();
            }
        }
        (void)reqPrefix;
        return out;
    };
    const std::string firstTrade = firstClose["data"]["trade_id"];
    const std::string secondTrade = secondClose["data"]["trade_id"];
    from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.trades","req_id":"q1"})"));
    awaitJson(
        [](const json& m) {
            return m["type"] == "trade.update" && m["data"]["is_query_response"] == true &&
                   m["data"]["is_last"] == true;
        },
        from);
    auto answered = answeredSplit("q1", from);
    EXPECT_EQ(answered[firstTrade], "CLOSETODAY");
    EXPECT_EQ(answered[secondTrade], "CLOSEYESTERDAY");

    ASSERT_NO_FATAL_FAILURE(logout());
    from = mark();
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
    answered = answeredSplit("l2", from);
    EXPECT_EQ(answered[firstTrade], "CLOSETODAY");
    EXPECT_EQ(answered[secondTrade], "CLOSEYESTERDAY");
}

// A position detail answer after the declaration carries no exercise figures: the lots the
// declaration holds stay held, and the next close still takes today's lot.
TEST_F(OrvexExercise, ADetailAnswerAfterADeclarationKeepsItsLotsHeld) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    ASSERT_EQ(optionOrder("b1", kOrderId, "BUY", "OPEN", 1)["data"]["success"], true);
    fillOf(kOrderId, from);
    ASSERT_EQ(declare("x1", kExecId, 2)["data"]["success"], true);
    declarationUpdate(kExecId, "NO_EXEC", from);

    from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.positions_detail","req_id":"d1"})"));
    awaitJson(
        [](const json& m) {
            return m["type"] == "position_detail.update" && m["data"]["is_last"] == true;
        },
        from);

    constexpr const char* kClose = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
    from = mark();
    ASSERT_EQ(optionOrder("s1", kClose, "SELL", "CLOSE", 1)["data"]["success"], true);
    json close = fillOf(kClose, from);
    EXPECT_EQ(close["data"]["inferred_offset"], "CLOSETODAY") << close.dump();
    EXPECT_EQ(close["data"]["close_today_volume"], 1) << close.dump();
    EXPECT_DOUBLE_EQ(commissionOf(close, from), 4.0);
    const json broker = listing();
    for (const auto& t : broker["trades"]) {
        if (t["instrument_id"] == kOption && t["offset"] != "OPEN") {
            EXPECT_EQ(t["close_today_volume"], 1) << t.dump();
        }
    }
}

// A position answer the broker computed before a declaration, delivered after it, knows
// nothing of it: the lots the declaration holds stay held, and the next close takes today's.
TEST_F(OrvexExercise, APositionAnswerOlderThanADeclarationKeepsItsLotsHeld) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    ASSERT_EQ(optionOrder("b1", kOrderId, "BUY", "OPEN", 1)["data"]["success"], true);
    fillOf(kOrderId, from);

    sim_->holdNextAnswers("ReqQryInvestorPosition");
    ASSERT_TRUE(client_.sendText(R"({"type":"query.positions","req_id":"p1"})"));
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryInvestorPosition") > 0; }));
    ASSERT_EQ(declare("x1", kExecId, 2)["data"]["success"], true);
    declarationUpdate(kExecId, "NO_EXEC", from);
    from = mark();
    sim_->releaseHeld();
    awaitJson([](const json& m) { return m["type"] == "position.update" && m["data"]["is_last"] == true; },
              from);

    constexpr const char* kClose = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
    from = mark();
    ASSERT_EQ(optionOrder("s1", kClose, "SELL", "CLOSE", 1)["data"]["success"], true);
    json close = fillOf(kClose, from);
    EXPECT_EQ(close["data"]["inferred_offset"], "CLOSETODAY") << close.dump();
    EXPECT_DOUBLE_EQ(commissionOf(close, from), 4.0);
}

// A declaration made while a resting close has frozen yesterday's lots holds today's, as the
// broker does: the close, once it trades, takes yesterday's lots and pays the close rate.
TEST_F(OrvexExercise, ADeclarationBehindARestingCloseHoldsTodaysLots) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    ASSERT_EQ(optionOrder("b1", kOrderId, "BUY", "OPEN", 1)["data"]["success"], true);
    fillOf(kOrderId, from);

    // Yesterday 2 frozen by a close resting above the market, today 1.
    constexpr const char* kRestingClose = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
    from = mark();
    json resting = restingOptionClose("s1", kRestingClose, 2, from);

    ASSERT_EQ(declare("x1", kExecId, 1)["data"]["success"], true);
    declarationUpdate(kExecId, "NO_EXEC", from);
    json broker = listing();
    bool seen = false;
    for (const auto& p : broker["positions"]) {
        if (p["instrument_id"] != kOption || p["direction"] != "LONG") continue;
        seen = true;
        EXPECT_EQ(p["exercise_frozen_today"], 1) << p.dump();
        EXPECT_EQ(p["exercise_frozen_yesterday"], 0) << p.dump();
    }
    EXPECT_TRUE(seen) << broker.dump();

    from = mark();
    ASSERT_TRUE(sim_->fillResting(resting["data"]["order_sys_id"].get<std::string>(), 2));
    json close = fillOf(kRestingClose, from);
    EXPECT_EQ(close["data"]["inferred_offset"], "CLOSEYESTERDAY") << close.dump();
    EXPECT_DOUBLE_EQ(commissionOf(close, from), 3.0);
}

// A withdrawal gives back the lots its own acceptance held: the one behind a resting close held
// today's lot, the later one yesterday's; withdrawing the first leaves yesterday's lot held, so
// a close of 2 takes 1 yesterday and 1 today lot, as the broker does.
TEST_F(OrvexExercise, AWithdrawalGivesBackTheLotsItsDeclarationHeld) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    ASSERT_EQ(optionOrder("b1", kOrderId, "BUY", "OPEN", 1)["data"]["success"], true);
    fillOf(kOrderId, from);
    constexpr const char* kRestingClose = "6f7a8b9c-0d1e-4f2a-9b3c-4d5e6f7a8b9c";
    restingOptionClose("s1", kRestingClose, 2, from);
    ASSERT_EQ(declare("x1", kExecId, 1)["data"]["success"], true);  // holds today's lot
    declarationUpdate(kExecId, "NO_EXEC", from);
    ASSERT_TRUE(client_.sendText(
        json{{"type", "order.cancel"}, {"req_id", "c1"}, {"data", {{"client_order_id", kRestingClose}}}}
            .dump()));
    awaitJson(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == kRestingClose &&
                   m["data"]["order_status"] == "CANCELED";
        },
        from);
    ASSERT_EQ(declare("x2", kLostExecId, 1)["data"]["success"], true);  // holds yesterday's
    declarationUpdate(kLostExecId, "NO_EXEC", from);
    json withdrawn = ask("x3", {{"type", "exec_order.action"},
                                {"req_id", "x3"},
                                {"data",
                                 {{"client_exec_order_id", kExecId},
                                  {"instrument_id", kOption},
                                  {"exchange_id", "DCE"}}}});
    ASSERT_EQ(withdrawn["data"]["success"], true) << withdrawn.dump();
    declarationUpdate(kExecId, "CANCELED", from);

    constexpr const char* kClose = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
    from = mark();
    ASSERT_EQ(optionOrder("s2", kClose, "SELL", "CLOSE", 2)["data"]["success"], true);
    json close = fillOf(kClose, from);
    EXPECT_EQ(close["data"]["inferred_offset"], "MIXED") << close.dump();
    EXPECT_DOUBLE_EQ(commissionOf(close, from), 5.5);
}

// ---- Declarations across a login ---------------------------------------------------------------

// Two declarations withdrawn and one executed, then the session begins again with the broker
// replaying the day's private returns. The replay is no news: each declaration reaches the
// client only as the login's answer rows, its last word the same as before; the execution's
// trades carry the id the answer shows the declaration under, also after a restart.
class OrvexExerciseAcrossLogin : public OrvexExercise {
  protected:
    enum class Route { Relogin, Restart, RewoundReconnect };

    struct Declared {
        std::string sysId;
        std::string result;
    };

    // Declares one lot under `id` and returns its exchange id once accepted.
    std::string accepted(const std::string& reqId, const std::string& id) {
        const std::size_t from = mark();
        EXPECT_EQ(declare(reqId, id)["data"]["success"], true);
        return declarationUpdate(id, "NO_EXEC", from)["data"].value("exec_order_sys_id", "");
    }
    void withdraw(const std::string& reqId, const std::string& id) {
        const std::size_t from = mark();
        const json ack = ask(reqId, {{"type", "exec_order.action"},
                                     {"req_id", reqId},
                                     {"data",
                                      {{"client_exec_order_id", id},
                                       {"instrument_id", kOption},
                                       {"exchange_id", "DCE"}}}});
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        declarationUpdate(id, "CANCELED", from);
    }

    void declarationsStayPut(Route route) {
        writeCatalog(true);
        ASSERT_NO_FATAL_FAILURE(startReady());
        constexpr const char* kFirst = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
        constexpr const char* kSecond = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6f";
        std::vector<Declared> declared;
        declared.push_back({accepted("d1", kFirst), "CANCELED"});
        withdraw("w1", kFirst);
        declared.push_back({accepted("d2", kSecond), "CANCELED"});
        withdraw("w2", kSecond);
        declared.push_back({accepted("d3", kExecId), "OK"});
        std::size_t from = mark();
        ASSERT_EQ(sim_->executeExerciseOrders(), 1);
        declarationUpdate(kExecId, "OK", from);
        executionTrade(kExecId, kOption, from);
        for (const auto& d : declared) ASSERT_FALSE(d.sysId.empty());

        if (route == Route::Relogin) {
            ASSERT_NO_FATAL_FAILURE(logout());
            from = mark();
            ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
        } else if (route == Route::Restart) {
            killOrvex();
            ASSERT_NO_FATAL_FAILURE(startOrvex());
            from = mark();
            ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
        } else {
            // The re-login resumes the private flow from its start: the day's returns again.
            sim_->rewindNextPrivateResume(0);
            from = mark();
            ASSERT_NO_FATAL_FAILURE(cutOffTrader());
            const std::size_t away = afterTraderSeenAway(from);
            reconnectTrader();
            ASSERT_TRUE(readyStatus(away).has_value());
        }

        // The replay comes right behind the login, ahead of every answer: by the session's
        // readiness all of it has been judged.
        std::map<std::string, std::string> shownAs;  // exchange id -> id the answer shows
        for (const auto& d : declared) {
            SCOPED_TRACE(d.sysId);
            std::vector<json> updates;
            for (std::size_t i = from; i < mark(); ++i) {
                const json m = json::parse(text(i));
                if (m["type"] == "exec_order.update" && m["data"]["exec_order_sys_id"] == d.sysId) {
                    updates.push_back(m);
                }
            }
            ASSERT_FALSE(updates.empty()) << "the login's answer did not list the declaration";
            for (const auto& m : updates) {
                EXPECT_EQ(m["data"]["is_query_response"], true)
                    << "a replayed return went out live: " << m.dump();
            }
            EXPECT_EQ(updates.back()["data"]["exec_result"], d.result) << updates.back().dump();
            shownAs[d.sysId] = updates.back()["data"].value("client_exec_order_id", "");
        }

        // The execution's trades the login reports, under the id the declaration is shown by.
        const std::string executedAs = shownAs[declared.back().sysId];
        EXPECT_FALSE(executedAs.empty());
        int trades = 0;
        for (std::size_t i = from; i < mark(); ++i) {
            const json m = json::parse(text(i));
            if (m["type"] != "trade.update" || m["data"]["trade_type"] != "OPTIONS_EXECUTION") {
                continue;
            }
            ++trades;
            EXPECT_EQ(m["data"]["client_order_id"], executedAs) << m.dump();
        }
        EXPECT_GE(trades, 2) << "the login did not report the execution's trades";
    }
};

TEST_F(OrvexExerciseAcrossLogin, AfterALogoutAndLogin) {
    declarationsStayPut(Route::Relogin);
}
TEST_F(OrvexExerciseAcrossLogin, AfterARestart) { declarationsStayPut(Route::Restart); }
TEST_F(OrvexExerciseAcrossLogin, AfterAFrontDropWithTheFlowRewound) {
    declarationsStayPut(Route::RewoundReconnect);
}

// A close resting behind a declaration froze a today lot, as the broker does; a withdrawal and a
// new declaration of both yesterday lots while it works leave that freeze where it is: the close
// takes today's lot at the close-today rate, live, in the trade answer, and the book keeps
// yesterday's 2, so a later close of 3 takes both of them and today's last lot.
TEST_F(OrvexExercise, AWorkingCloseKeepsTheLotsItFrozeAcrossDeclarations) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = mark();
    ASSERT_EQ(optionOrder("b1", kOrderId, "BUY", "OPEN", 2)["data"]["success"], true);
    fillOf(kOrderId, from);
    ASSERT_EQ(declare("x1", kExecId, 2)["data"]["success"], true);  // yesterday's 2
    declarationUpdate(kExecId, "NO_EXEC", from);
    constexpr const char* kRestingClose = "8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e";
    const json resting = restingOptionClose("s1", kRestingClose, 1, from);  // a today lot
    const auto withdraw = [&](const std::string& reqId, const std::string& id) {
        const std::size_t at = mark();
        json withdrawn = ask(reqId, {{"type", "exec_order.action"},
                                     {"req_id", reqId},
                                     {"data",
                                      {{"client_exec_order_id", id},
                                       {"instrument_id", kOption},
                                       {"exchange_id", "DCE"}}}});
        ASSERT_EQ(withdrawn["data"]["success"], true) << withdrawn.dump();
        declarationUpdate(id, "CANCELED", at);
    };
    ASSERT_NO_FATAL_FAILURE(withdraw("x2", kExecId));
    ASSERT_EQ(declare("x3", kLostExecId, 2)["data"]["success"], true);  // yesterday's 2 again
    declarationUpdate(kLostExecId, "NO_EXEC", from);

    from = mark();
    ASSERT_TRUE(sim_->fillResting(resting["data"]["order_sys_id"].get<std::string>(), 1));
    const json close = fillOf(kRestingClose, from);
    EXPECT_EQ(close["data"]["close_today_volume"], 1) << close.dump();
    EXPECT_EQ(close["data"]["close_yesterday_volume"], 0) << close.dump();
    EXPECT_DOUBLE_EQ(commissionOf(close, from), 4.0);
    const std::string closeTrade = close["data"]["trade_id"];
    const json broker = listing();
    for (const auto& t : broker["trades"]) {
        if (t["trade_id"] != closeTrade) continue;
        EXPECT_EQ(t["close_today_volume"], 1) << t.dump();
        EXPECT_DOUBLE_EQ(t["commission"].get<double>(), 4.0) << t.dump();
    }
    from = mark();
    ASSERT_TRUE(client_.sendText(R"({"type":"query.trades","req_id":"q1"})"));
    const json answered = awaitJson(
        [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["is_query_response"] == true &&
                   m["data"]["trade_id"] == closeTrade;
        },
        from);
    EXPECT_EQ(answered["data"]["close_today_volume"], 1) << answered.dump();
    EXPECT_EQ(answered["data"]["close_yesterday_volume"], 0) << answered.dump();

    // Yesterday 2 and today 1 left, all free once withdrawn: a close of 3 takes them all.
    ASSERT_NO_FATAL_FAILURE(withdraw("x4", kLostExecId));
    constexpr const char* kLastClose = "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
    from = mark();
    ASSERT_EQ(optionOrder("s2", kLastClose, "SELL", "CLOSE", 3)["data"]["success"], true);
    const json last = fillOf(kLastClose, from);
    EXPECT_EQ(last["data"]["close_yesterday_volume"], 2) << last.dump();
    EXPECT_EQ(last["data"]["close_today_volume"], 1) << last.dump();
    EXPECT_DOUBLE_EQ(commissionOf(last, from), 7.0);
}

// A login whose private flow replays the day (the declaration's acceptance comes again before
// the login's position answer) and whose answers alone name the declaration: its withdrawal
// frees its lot at once, so the next AUTO sell closes that lot instead of opening a short.
TEST_F(OrvexExercise, AWithdrawalAfterARestartFreesItsLotAtOnce) {
    withdrawalAfterALoginFreesItsLot(true);
}
TEST_F(OrvexExercise, AWithdrawalAfterAReLoginFreesItsLotAtOnce) {
    withdrawalAfterALoginFreesItsLot(false);
}

}  // namespace
