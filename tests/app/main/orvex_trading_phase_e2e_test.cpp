// Stops and trading phases, end to end: the real binary on the simulated front, a real
// WebSocket client. A stop whose trigger the price crosses while its instrument is out of
// continuous trading waits, and fires once continuous trading is back, on a tick still fresh.
// A stop fired before a late status report reached the gateway is not used up by the
// exchange's refusal: it waits again and fires once continuous trading is reported. A phase
// learnt before a logout, a front drop or a session the market-data password ended is not
// trusted after the next login.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "ctp_user_api_datatype.h"
#include "orvex_sim_login.h"
#include "orvex_stop_waits.h"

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

    // The first update of the stop from `from` on whose status text is `text`.
    std::optional<json> showing(const std::string& id, const std::string& text, std::size_t from,
                                std::chrono::milliseconds timeout = 15s) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "conditional_order.update" &&
                       m["data"]["conditional_order_id"] == id &&
                       m["data"]["status_msg"] == text;
            },
            from, timeout);
    }

    // The real orders the stop named from `from` on.
    std::set<std::string> realOrdersOf(const std::string& id, std::size_t from) {
        std::set<std::string> ids;
        for (std::size_t i = from; i < log_.size(); ++i) {
            const json m = json::parse(log_.texts()[i]);
            if (m["type"] != "conditional_order.update" || m["data"]["conditional_order_id"] != id)
                continue;
            const std::string cid = m["data"].value("client_order_id", "");
            if (!cid.empty()) ids.insert(cid);
        }
        return ids;
    }

    // The real order reached the exchange's book: an update of it carries an exchange number.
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

    // The gateway knows the instrument is in continuous trading: a probe stop a closed phase
    // held shows itself placed again once the report of continuous trading came.
    void awaitContinuousKnown(const std::string& probeClientId) {
        const std::string probe = sellStop(probeClientId, 3000, 2990);
        ASSERT_FALSE(probe.empty());
        ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_NoTrading), 0);
        ASSERT_TRUE(showsPhaseWait(probe));
        const std::size_t from = log_.size();
        ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
        ASSERT_TRUE(showing(probe, "条件单已预埋", from).has_value())
            << "the report of continuous trading never reached the gateway";
    }

    // The gateway's own password change, its verdict lost at the front; the market-data
    // re-login after a drop meets the new password and the session ends (-1009), while the
    // trader connection never dropped and no one logged out.
    void endForTheMarketDataPassword(const std::string& newPassword) {
        const std::size_t from = log_.size();
        sim_->holdNextAnswers("ReqUserPasswordUpdate");
        const json change = {
            {"type", "user.change_password"},
            {"req_id", "pw"},
            {"data",
             {{"user_id", "demo01"}, {"old_password", "demo123"}, {"new_password", newPassword}}}};
        send(change.dump());
        ASSERT_TRUE(testutil::waitFor([&] { return sim_->password("demo01") == newPassword; }));
        sim_->dropMarketDataConnectionsFor(1000ms);
        sim_->dropHeld();
        ASSERT_TRUE(log_.find(
            [](const json& m) { return m["type"] == "error" && m["data"]["error_id"] == -1009; },
            from, 60s))
            << "the session did not end";
        ASSERT_TRUE(log_.find(
            [](const json& m) {
                return m["type"] == "connection.status" &&
                       m["data"]["session_lifecycle"] == "LOGIN_REQUIRED" &&
                       m["data"]["site_id"] == "";
            },
            from, 60s))
            << "the session was not released";
    }

    void logout() {
        const std::size_t from = log_.size();
        const json ack = ask("user.logout", "out", json::object());
        ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
        ASSERT_TRUE(statusWith({"\"trader_logged_in\":false"}, from).has_value());
    }

    // The stop's first update from `from` on that leaves WAITING.
    std::optional<json> fired(const std::string& id, std::size_t from,
                              std::chrono::milliseconds timeout) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "conditional_order.update" &&
                       m["data"]["conditional_order_id"] == id && m["data"]["status"] != "WAITING";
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
        // while it is fresh, or on the next tick.
        const std::size_t back = log_.size();
        ASSERT_GT(sim_->setInstrumentStatus(c.target, THOST_FTDC_IS_Continous), 0) << c.name;
        ASSERT_TRUE(orvextest::reopenedByTheReport(log_, id, back))
            << c.name << ": the report never reached the gateway";
        ASSERT_TRUE(moveTo(3488)) << c.name;
        const auto sent = orvextest::sentOrderOf(log_, id, back);
        ASSERT_TRUE(sent.has_value()) << c.name << ": never fired once continuous trading was back";
        EXPECT_TRUE(acceptedAtTheExchange((*sent)["data"].value("client_order_id", ""), back))
            << c.name;
    }
}

// The status report that takes the instrument out of continuous trading waits on the trader
// callback thread behind the follow-up query a position answer starts (held here, as the query
// pacing's sleep holds it); a tick crossing the stop 300 ms after the report fires it on the
// phase the gateway still knows, and the exchange refuses its order. The stop is not used up:
// it waits again, no second order follows while the market stays closed, and it fires an order
// the exchange takes once continuous trading is reported.
TEST_F(OrvexTradingPhase, AStopRefusedForThePhaseWaitsAgainAndFiresOnceContinuousTradingIsReported) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribe("rb2605", 3520));
    ASSERT_TRUE(moveTo(3520));
    const std::string id = sellStop("late-report", 3500, 3490);
    ASSERT_FALSE(id.empty());
    const std::size_t start = log_.size();
    const auto insertsBefore = sim_->handledRequestCount("ReqOrderInsert");

    ASSERT_TRUE(sim_->holdNextCallReturn("ReqQryInvestorPositionDetail"));
    send(R"({"type":"query.positions","req_id":"p1"})");
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldCallCount() == 1; }, 30s))
        << "no follow-up query of the position answer";
    ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Closed), 0);
    std::this_thread::sleep_for(300ms);  // the scenario's gap between the report and the tick
    const std::size_t crossed = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3495));
    ASSERT_TRUE(orvextest::sentOrderOf(log_, id, crossed).has_value())
        << "the stop did not fire on the phase the gateway still knew";
    sim_->releaseHeldCalls();

    // The refusal leaves it waiting, unfired, and says why.
    const auto waiting = showing(id, "非交易时段报单被拒，等待连续交易后再触发", crossed);
    ASSERT_TRUE(waiting.has_value()) << "the refused stop did not wait again";
    EXPECT_EQ((*waiting)["data"]["status"], "WAITING");
    EXPECT_EQ((*waiting)["data"]["client_order_id"], "");
    const auto refusedIds = realOrdersOf(id, start);
    ASSERT_EQ(refusedIds.size(), 1u);

    // Ticks crossing it while the market stays closed send nothing.
    const std::size_t closed = log_.size();
    ASSERT_TRUE(moveTo(3494));
    ASSERT_TRUE(moveTo(3493));
    const auto again = fired(id, closed, 1500ms);
    EXPECT_FALSE(again.has_value()) << "fired again while closed: " << again->dump();
    EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), insertsBefore + 1);

    // Continuous trading reported: it fires, and the exchange takes the order.
    const std::size_t back = log_.size();
    ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
    ASSERT_TRUE(orvextest::reopenedByTheReport(log_, id, back))
        << "the report never reached the gateway";
    ASSERT_TRUE(moveTo(3492));
    const auto refired = orvextest::sentOrderOf(log_, id, back);
    ASSERT_TRUE(refired.has_value()) << "never fired once continuous trading was reported";
    const std::string orderId = (*refired)["data"].value("client_order_id", "");
    EXPECT_EQ(refusedIds.count(orderId), 0u) << "the refused order's id was used again";
    EXPECT_TRUE(acceptedAtTheExchange(orderId, back)) << "the exchange did not take " << orderId;
    EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), insertsBefore + 2);
}

// On a site without the public topic, no report tells a login the phases: a phase learnt
// before a logout, a front drop or a session the market-data password ended is not trusted
// after the next login. The market closed while the gateway was away; a new stop crossed after
// the login waits for a report, then fires.
enum class Away { Logout, FrontDrop, MarketDataPasswordEnd };

class APhaseBeforeTheLogin : public OrvexTradingPhase,
                             public ::testing::WithParamInterface<Away> {};

TEST_P(APhaseBeforeTheLogin, IsNotTrustedAfterIt) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribe("rb2605", 3520));
    ASSERT_TRUE(moveTo(3520));
    ASSERT_NO_FATAL_FAILURE(awaitContinuousKnown("probe"));

    std::size_t at = log_.size();
    if (GetParam() == Away::Logout) {
        ASSERT_NO_FATAL_FAILURE(logout());
        ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Closed), 0);
        ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
    } else if (GetParam() == Away::MarketDataPasswordEnd) {
        // Neither a logout nor a drop of the trader: the session ends by itself.
        ASSERT_NO_FATAL_FAILURE(endForTheMarketDataPassword("phase789"));
        ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Closed), 0);
        taken_ = mark();
        ASSERT_NO_FATAL_FAILURE(login("demo01", "phase789"));
        ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
        const json ack = ask("md.subscribe", "m-again", {{"symbols", {"rb2605"}}});
        ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
    } else {
        ASSERT_NO_FATAL_FAILURE(cutOffTrader());
        at = afterTraderSeenAway(at);
        ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Closed), 0);
        reconnectTrader();
        ASSERT_TRUE(log_.find(
            [](const json& m) {
                return m["type"] == "connection.status" && m["data"]["trader_ready"] == true &&
                       m["data"]["startup_reconciliation"] == "COMPLETE";
            },
            at, 60s));
        // Market data comes back by itself; its ticks are needed below.
        ASSERT_TRUE(statusWith({"\"md_logged_in\":true"}, at).has_value());
    }
    const auto insertsBefore = sim_->handledRequestCount("ReqOrderInsert");
    const std::string id = sellStop("after-login", 3500, 3490);
    ASSERT_FALSE(id.empty());

    const std::size_t crossed = log_.size();
    ASSERT_TRUE(moveTo(3495));
    const auto early = fired(id, crossed, 1500ms);
    EXPECT_FALSE(early.has_value()) << "fired on the phase from before: " << early->dump();
    EXPECT_TRUE(showing(id, "等待交易阶段确认，暂不触发", crossed).has_value());
    EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), insertsBefore);

    const std::size_t back = log_.size();
    ASSERT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
    ASSERT_TRUE(orvextest::reopenedByTheReport(log_, id, back))
        << "the report never reached the gateway";
    ASSERT_TRUE(moveTo(3494));
    const auto sent = orvextest::sentOrderOf(log_, id, back);
    ASSERT_TRUE(sent.has_value()) << "never fired once continuous trading was reported";
    EXPECT_TRUE(acceptedAtTheExchange((*sent)["data"].value("client_order_id", ""), back));
}

INSTANTIATE_TEST_SUITE_P(, APhaseBeforeTheLogin,
                         ::testing::Values(Away::Logout, Away::FrontDrop,
                                           Away::MarketDataPasswordEnd),
                         [](const ::testing::TestParamInfo<Away>& info) {
                             switch (info.param) {
                                 case Away::Logout: return "Logout";
                                 case Away::FrontDrop: return "FrontDrop";
                                 case Away::MarketDataPasswordEnd: return "MarketDataPasswordEnd";
                             }
                             return "";
                         });

// The stop's real order never left: the connection went with its insert still queued, or the
// insert threw inside the API. The recovery that follows finds no such order at the broker;
// the stop says its order was not sent.
TEST_F(OrvexTradingPhase, AStopWhoseOrderNeverLeftSaysItWasNotSent) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(subscribe("rb2605", 3520));
    // The drop last: the phase known before it is forgotten with the session.
    const char* const faults[] = {"throw", "drop-after-queue"};
    int n = 0;
    for (const std::string fault : faults) {
        SCOPED_TRACE(fault);
        ASSERT_TRUE(moveTo(3520));
        const std::string id = sellStop("lost-insert-" + std::to_string(++n), 3500, 3490);
        ASSERT_FALSE(id.empty());
        const auto insertsBefore = sim_->handledRequestCount("ReqOrderInsert");
        if (fault == "throw") {
            ASSERT_TRUE(sim_->throwNextCall("ReqOrderInsert"));
        } else {
            ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqOrderInsert"));
        }
        const std::size_t crossed = log_.size();
        ASSERT_TRUE(sim_->setLastPrice("rb2605", 3495));
        const auto sent = log_.find(
            [&](const json& m) {
                return m["type"] == "conditional_order.update" &&
                       m["data"]["conditional_order_id"] == id &&
                       !m["data"].value("client_order_id", "").empty();
            },
            crossed, 15s);
        ASSERT_TRUE(sent.has_value()) << "the stop did not fire";
        const std::string orderId = (*sent)["data"].value("client_order_id", "");

        const auto ended = log_.find(
            [&](const json& m) {
                if (m["type"] != "conditional_order.update" ||
                    m["data"]["conditional_order_id"] != id)
                    return false;
                const std::string status = m["data"]["status"];
                return status == "CANCELED" || status == "REJECTED" || status == "WAITING";
            },
            crossed, 60s);
        ASSERT_TRUE(ended.has_value()) << "the stop never learnt its order's end";
        const json& d = (*ended)["data"];
        EXPECT_EQ(d["status_msg"], "真实委托未送达交易服务，未报出") << d.dump();
        EXPECT_EQ(d["status"], "CANCELED") << d.dump();
        EXPECT_EQ(d["error_code"], "ORDER_NOT_SENT") << d.dump();
        EXPECT_EQ(d["client_order_id"], orderId);
        EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), insertsBefore);
    }
}

}  // namespace
