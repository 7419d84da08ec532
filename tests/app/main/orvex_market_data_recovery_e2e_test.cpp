// Market data comes back whole, through the real binary on the simulated front. After the
// market-data front drops, and after the whole front drops, the client's subscriptions are
// sent again at the new market-data login: their ticks reach the client and a stop on them
// fires, while an instrument the client unsubscribed stays quiet. A refused market-data login,
// after a reconnection or at the user's login, is tried again until the broker accepts; the
// client sees the refusal and the recovery in "connection.status", and trading resumes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ctp_user_api_datatype.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using std::chrono::seconds;

class OrvexMarketDataRecovery : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    json md(const std::string& type, const std::string& reqId, const std::string& symbol) {
        return replyTo(reqId, send(R"({"type":")" + type + R"(","req_id":")" + reqId +
                                   R"(","data":{"symbols":[")" + symbol + R"("]}})"));
    }

    // The user logged in and ready to trade, SHFE in continuous trading.
    void readyAs(const std::string& user, const std::string& password) {
        ASSERT_NO_FATAL_FAILURE(startOrvex());
        ASSERT_NO_FATAL_FAILURE(login(user, password));
        ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
        ASSERT_GT(sim_->setInstrumentStatus("SHFE", THOST_FTDC_IS_Continous), 0);
    }

    // demo02 (no positions, so the gateway subscribes nothing of its own) ready to trade,
    // subscribed to cu2603 and no longer to au2606, cu2603 in continuous trading at 72300.
    void readyWithClientSubscriptions() {
        ASSERT_NO_FATAL_FAILURE(readyAs("demo02", "demo456"));
        ASSERT_EQ(md("md.subscribe", "m1", "cu2603")["data"]["success"], true);
        ASSERT_EQ(md("md.subscribe", "m2", "au2606")["data"]["success"], true);
        ASSERT_EQ(md("md.unsubscribe", "m3", "au2606")["data"]["success"], true);
        const std::size_t from = log_.size();
        ASSERT_TRUE(sim_->setLastPrice("cu2603", 72300));
        ASSERT_TRUE(tick("cu2603", 72300, from).has_value());
    }

    std::optional<json> tick(const std::string& instrument, double price, std::size_t from,
                             std::chrono::milliseconds timeout = seconds(10)) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "md.tick" && m["data"]["instrument_id"] == instrument &&
                       m["data"]["last_price"] == price;
            },
            from, timeout);
    }

    // A SELL_STP on cu2603; triggering may still be resuming after a login or a reconnection,
    // so a refusal for that reason is asked again until the deadline.
    json createStop(const std::string& reqId, const std::string& clientId,
                    const std::string& instrument = "cu2603", double trigger = 72200,
                    double limit = 72190) {
        const std::string text =
            json{{"type", "conditional_order.create"},
                 {"req_id", reqId},
                 {"data",
                  {{"client_conditional_order_id", clientId}, {"instrument_id", instrument},
                   {"exchange_id", "SHFE"}, {"side", "SELL_STP"}, {"offset", "OPEN"},
                   {"hedge_flag", "SPECULATION"}, {"time_in_force", "GFD"},
                   {"trigger_price", trigger}, {"limit_price", limit}, {"volume", 1}}}}
                .dump();
        json ack;
        testutil::waitFor(
            [&] {
                ack = replyTo(reqId, send(text));
                return ack["data"]["success"] == true ||
                       ack["data"]["error"]["message"] !=
                           "交易状态正在核对，条件单暂不可触发，请稍后重试";
            },
            seconds(30));
        return ack;
    }

    // Starts the stop (again); refused while triggering resumes, so asked until the deadline.
    json enableStop(const std::string& reqId, const std::string& stopId) {
        const std::string text = R"({"type":"conditional_order.set_enabled","req_id":")" + reqId +
                                 R"(","data":{"conditional_order_id":")" + stopId +
                                 R"(","enabled":true}})";
        json ack;
        testutil::waitFor(
            [&] {
                ack = replyTo(reqId, send(text));
                return ack["data"]["success"] == true;
            },
            seconds(30));
        return ack;
    }

    // After a reconnection: the client's instrument ticks again, the unsubscribed one does
    // not (its price moves first; the subscribed tick behind it is the sentinel), and the stop
    // fires with its real order at the broker.
    // The stop's latest conditional_order.update, to tell why it did not fire.
    std::string lastWordOf(const std::string& stopId) {
        std::string last = "none";
        for (const auto& text : log_.texts()) {
            const json m = json::parse(text, nullptr, false);
            if (m.is_object() && m["type"] == "conditional_order.update" &&
                m["data"]["conditional_order_id"] == stopId)
                last = text;
        }
        return last;
    }

    void ticksComeBackAndTheStopFires(const std::string& stopId, double movedPrice) {
        std::size_t from = log_.size();
        ASSERT_TRUE(sim_->setLastPrice("au2606", 560));
        ASSERT_TRUE(sim_->setLastPrice("cu2603", movedPrice));
        const auto back = tick("cu2603", movedPrice, from);
        ASSERT_TRUE(back.has_value()) << "no md.tick of cu2603 after the reconnection";
        for (std::size_t i = from; i < log_.size(); ++i) {
            const json m = json::parse(log_.texts()[i]);
            EXPECT_FALSE(m["type"] == "md.tick" && m["data"]["instrument_id"] == "au2606")
                << "unsubscribed instrument ticks again: " << log_.texts()[i];
        }

        from = log_.size();
        ASSERT_TRUE(sim_->setLastPrice("cu2603", 72190));
        const auto triggered = log_.find(
            [&](const json& m) {
                return m["type"] == "conditional_order.update" &&
                       m["data"]["conditional_order_id"] == stopId &&
                       m["data"]["status"] == "TRIGGERED";
            },
            from, seconds(15));
        ASSERT_TRUE(triggered.has_value()) << "the stop did not fire; its last word: " << lastWordOf(stopId);
        const std::string realId = (*triggered)["data"]["client_order_id"];
        ASSERT_FALSE(realId.empty());
        const auto real = log_.find(
            [&](const json& m) {
                return m["type"] == "order.update" && m["data"]["client_order_id"] == realId &&
                       !m["data"]["order_sys_id"].get<std::string>().empty();
            },
            from);
        ASSERT_TRUE(real.has_value()) << "the stop's order did not reach the broker";
        EXPECT_EQ((*real)["data"]["instrument_id"], "cu2603");
    }

    // The stop fires once the front's price of its instrument reaches `price`.
    void firesAt(const json& stop, const std::string& instrument, double price) {
        const std::size_t from = log_.size();
        ASSERT_TRUE(sim_->setLastPrice(instrument, price));
        const auto triggered = log_.find(
            [&](const json& m) {
                return m["type"] == "conditional_order.update" &&
                       m["data"]["conditional_order_id"] == stop["data"]["conditional_order_id"] &&
                       m["data"]["status"] == "TRIGGERED";
            },
            from, seconds(15));
        EXPECT_TRUE(triggered.has_value()) << "the stop on " << instrument << " did not fire";
    }

    // The broker's refusal of an instrument's subscription, as the client is told of it.
    std::optional<json> refusalOf(const std::string& instrument, std::size_t from) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "error" && m["data"]["context"] == "Subscribe" &&
                       m["data"]["error_id"] == 16 && m["data"].value("instrument_id", "") == instrument;
            },
            from);
    }
    std::size_t refusalsOf(const std::string& instrument, std::size_t from) {
        std::size_t n = 0;
        for (std::size_t i = from; i < log_.size(); ++i) {
            const json m = json::parse(log_.texts()[i]);
            if (m["type"] == "error" && m["data"]["context"] == "Subscribe" &&
                m["data"].value("instrument_id", "") == instrument) {
                ++n;
            }
        }
        return n;
    }
    // The stop's first update from `from` on that shows `text`.
    std::optional<json> stopShows(const std::string& stopId, const std::string& text,
                                  std::size_t from) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "conditional_order.update" &&
                       m["data"]["conditional_order_id"] == stopId &&
                       m["data"]["status"] == "WAITING" && m["data"]["status_msg"] == text;
            },
            from);
    }

    // After a drop of the whole front: both sessions seen down, then both up again. A status
    // sent before the gateway heard of the drop still shows them up, so "up" counts only after
    // both were seen down.
    void bothSessionsBackAfter(std::size_t from) {
        ASSERT_TRUE(statusFrom(from, false).has_value());
        std::size_t down = log_.lastIndex() + 1;
        ASSERT_TRUE(log_.find(
            [](const json& m) { return m["type"] == "connection.status" && m["data"]["trader_ready"] == false; },
            from, seconds(30)));
        down = std::max(down, log_.lastIndex() + 1);
        ASSERT_TRUE(log_.find(
            [](const json& m) {
                return m["type"] == "connection.status" && m["data"]["md_logged_in"] == true &&
                       m["data"]["trader_ready"] == true;
            },
            down, seconds(60)));
    }

    std::optional<json> statusFrom(std::size_t from, bool mdLoggedIn,
                                   std::chrono::milliseconds timeout = seconds(30)) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "connection.status" && m["data"]["md_logged_in"] == mdLoggedIn;
            },
            from, timeout);
    }
};

TEST_F(OrvexMarketDataRecovery, ClientSubscriptionsComeBackAfterAMarketDataDrop) {
    ASSERT_NO_FATAL_FAILURE(readyWithClientSubscriptions());
    const json stop = createStop("c1", "stop-md-drop");
    ASSERT_EQ(stop["data"]["success"], true) << stop.dump();

    const std::size_t from = log_.size();
    sim_->dropMarketDataConnectionsFor(std::chrono::milliseconds(1500));
    ASSERT_TRUE(statusFrom(from, false).has_value());
    ASSERT_TRUE(statusFrom(log_.lastIndex() + 1, true).has_value());
    ASSERT_NO_FATAL_FAILURE(
        ticksComeBackAndTheStopFires(stop["data"]["conditional_order_id"], 72310));
}

// Nothing of the gateway's own covers cu2603 (demo02 holds and trades nothing, no stop
// watches it): its ticks come back only because the client's set is sent again.
TEST_F(OrvexMarketDataRecovery, ClientSubscriptionAloneComesBackAfterAMarketDataDrop) {
    ASSERT_NO_FATAL_FAILURE(readyWithClientSubscriptions());
    const std::size_t from = log_.size();
    sim_->dropMarketDataConnectionsFor(std::chrono::milliseconds(1000));
    ASSERT_TRUE(statusFrom(from, false).has_value());
    ASSERT_TRUE(statusFrom(log_.lastIndex() + 1, true).has_value());
    const std::size_t mark = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("au2606", 561));
    ASSERT_TRUE(sim_->setLastPrice("cu2603", 72340));
    ASSERT_TRUE(tick("cu2603", 72340, mark).has_value())
        << "the client's own subscription did not come back";
    for (std::size_t i = mark; i < log_.size(); ++i) {
        const json m = json::parse(log_.texts()[i]);
        EXPECT_FALSE(m["type"] == "md.tick" && m["data"]["instrument_id"] == "au2606")
            << "unsubscribed instrument ticks again: " << log_.texts()[i];
    }
}

TEST_F(OrvexMarketDataRecovery, ClientSubscriptionsComeBackAfterTheWholeFrontDrops) {
    ASSERT_NO_FATAL_FAILURE(readyWithClientSubscriptions());
    const json stop = createStop("c1", "stop-front-drop");
    ASSERT_EQ(stop["data"]["success"], true) << stop.dump();

    const std::size_t from = log_.size();
    sim_->dropAllConnections();
    // The gateway logs both sessions in again by itself; orders are admitted again.
    ASSERT_NO_FATAL_FAILURE(bothSessionsBackAfter(from));
    // The site has no public topic: the login hears no trading phase, and the one known
    // before the drop is forgotten with it. The exchange's next report comes.
    ASSERT_GT(sim_->setInstrumentStatus("cu2603", THOST_FTDC_IS_Continous), 0);
    // A lost trader connection stops the stop for a person to start again.
    const std::string stopId = stop["data"]["conditional_order_id"];
    const json enabled = enableStop("e1", stopId);
    ASSERT_EQ(enabled["data"]["success"], true) << enabled.dump();
    ASSERT_NO_FATAL_FAILURE(ticksComeBackAndTheStopFires(stopId, 72330));
}

// A stop is judged on ticks, so the gateway subscribes its instrument itself: a stop on an
// instrument the client never subscribed fires, also after a market-data drop.
TEST_F(OrvexMarketDataRecovery, AStopOnAnInstrumentNoOneSubscribedFires) {
    ASSERT_NO_FATAL_FAILURE(readyAs("demo02", "demo456"));
    const json first = createStop("c1", "stop-unsubscribed-1");
    ASSERT_EQ(first["data"]["success"], true) << first.dump();
    ASSERT_NO_FATAL_FAILURE(firesAt(first, "cu2603", 72190));

    ASSERT_TRUE(sim_->setLastPrice("cu2603", 72300));
    const json second = createStop("c2", "stop-unsubscribed-2");
    ASSERT_EQ(second["data"]["success"], true) << second.dump();
    const std::size_t from = log_.size();
    sim_->dropMarketDataConnectionsFor(std::chrono::milliseconds(1000));
    ASSERT_TRUE(statusFrom(from, false).has_value());
    ASSERT_TRUE(statusFrom(log_.lastIndex() + 1, true).has_value());
    ASSERT_NO_FATAL_FAILURE(firesAt(second, "cu2603", 72180));
}

// The client unsubscribes the instrument of an armed stop: one only it subscribed (then the
// market data drops), and one the account holds. Its stop still fires.
TEST_F(OrvexMarketDataRecovery, AStopKeepsItsTicksWhenTheClientUnsubscribes) {
    ASSERT_NO_FATAL_FAILURE(readyWithClientSubscriptions());
    const json stop = createStop("c1", "stop-client-unsubscribed");
    ASSERT_EQ(stop["data"]["success"], true) << stop.dump();
    ASSERT_EQ(md("md.unsubscribe", "m4", "cu2603")["data"]["success"], true);
    const std::size_t from = log_.size();
    sim_->dropMarketDataConnectionsFor(std::chrono::milliseconds(1000));
    ASSERT_TRUE(statusFrom(from, false).has_value());
    ASSERT_TRUE(statusFrom(log_.lastIndex() + 1, true).has_value());
    ASSERT_NO_FATAL_FAILURE(firesAt(stop, "cu2603", 72190));
}

TEST_F(OrvexMarketDataRecovery, AStopOnAHeldInstrumentKeepsItsTicksWhenTheClientUnsubscribes) {
    ASSERT_NO_FATAL_FAILURE(readyAs("demo01", "demo123"));
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3500));
    const json stop = createStop("c1", "stop-held", "rb2605", 3450, 3440);
    ASSERT_EQ(stop["data"]["success"], true) << stop.dump();
    ASSERT_EQ(md("md.subscribe", "m1", "rb2605")["data"]["success"], true);
    ASSERT_EQ(md("md.unsubscribe", "m2", "rb2605")["data"]["success"], true);
    ASSERT_NO_FATAL_FAILURE(firesAt(stop, "rb2605", 3440));
}

// The broker library refuses the subscription sent again: the client is told, nothing is
// forgotten, and the next market-data login sends it.
TEST_F(OrvexMarketDataRecovery, ARefusedResubscriptionIsReportedAndSentAtTheNextLogin) {
    ASSERT_NO_FATAL_FAILURE(readyWithClientSubscriptions());
    ASSERT_TRUE(sim_->failNextCall("SubscribeMarketData", -2));
    std::size_t from = log_.size();
    sim_->dropMarketDataConnectionsFor(std::chrono::milliseconds(1000));
    const auto refused = log_.find(
        [](const json& m) { return m["type"] == "error" && m["data"]["context"] == "MarketData"; },
        from);
    ASSERT_TRUE(refused.has_value()) << "the client is not told";
    EXPECT_EQ((*refused)["data"]["error_id"], -1007);
    ASSERT_TRUE(statusFrom(from, true).has_value());
    std::size_t mark = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("cu2603", 72310));
    EXPECT_FALSE(tick("cu2603", 72310, mark, seconds(2)).has_value());

    from = log_.size();
    sim_->dropMarketDataConnectionsFor(std::chrono::milliseconds(1000));
    ASSERT_TRUE(statusFrom(from, false).has_value());
    ASSERT_TRUE(statusFrom(log_.lastIndex() + 1, true).has_value());
    mark = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("cu2603", 72320));
    EXPECT_TRUE(tick("cu2603", 72320, mark).has_value());
}

// The refused login comes after a market-data reconnection; the front then stays connected.
TEST_F(OrvexMarketDataRecovery, ARefusedLoginAfterAReconnectionIsTriedAgain) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    sim_->failNextResponse("MdReqUserLogin", 3, "refused-once");
    const std::size_t from = log_.size();
    sim_->dropMarketDataConnectionsFor(std::chrono::milliseconds(1000));

    const auto refusal = log_.find(
        [](const json& m) { return m["type"] == "error" && m["data"]["context"] == "MD Login"; },
        from);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ((*refusal)["data"]["error_id"], 3);
    const auto refused = log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"]["md_connected"] == true &&
                   m["data"]["md_logged_in"] == false &&
                   m["data"]["md_login_error"] == "refused-once";
        },
        from);
    ASSERT_TRUE(refused.has_value()) << "the refusal is not in connection.status";
    EXPECT_GE((*refused)["data"]["md_login_retry_seconds"], 1);
    EXPECT_EQ((*refused)["data"]["trader_ready"], false);

    const auto recovered = log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"]["md_logged_in"] == true &&
                   m["data"]["trader_ready"] == true;
        },
        from, seconds(20));
    ASSERT_TRUE(recovered.has_value()) << "market data did not log in again";
    EXPECT_EQ((*recovered)["data"]["md_login_error"], "");
    EXPECT_EQ((*recovered)["data"]["md_login_retry_seconds"], 0);

    ASSERT_EQ(md("md.subscribe", "m1", "rb2605")["data"]["success"], true);
    const std::size_t mark = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3520));
    EXPECT_TRUE(tick("rb2605", 3520, mark).has_value());
    const json ack = replyTo(
        "o1", send(R"({"type":"order.new","req_id":"o1","data":{"client_order_id":"after-md",)"
                   R"("instrument_id":"rb2605","direction":"BUY","offset":"OPEN","price":3400,)"
                   R"("volume":1,"price_type":"LIMIT","time_in_force":"GFD"}})"));
    EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
}

TEST_F(OrvexMarketDataRecovery, ARefusedLoginAtTheUserLoginIsTriedAgain) {
    ASSERT_NO_FATAL_FAILURE(startOrvex());
    sim_->failNextResponse("MdReqUserLogin", 3, "refused-at-login");
    const std::size_t from = log_.size();
    ASSERT_TRUE(client_.sendText(
        R"({"type":"user.login","req_id":"l1","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}})"));
    const json ack = replyTo("l1", from);
    ASSERT_EQ(ack["data"]["success"], true) << ack.dump();

    ASSERT_TRUE(log_.find(
        [](const json& m) { return m["type"] == "error" && m["data"]["context"] == "MD Login"; },
        from));
    ASSERT_TRUE(log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"]["md_logged_in"] == false &&
                   m["data"]["md_login_error"] == "refused-at-login";
        },
        from));
    ASSERT_TRUE(log_.find(
        [](const json& m) {
            return m["type"] == "connection.status" && m["data"]["trader_logged_in"] == true &&
                   m["data"]["md_logged_in"] == true && m["data"]["md_login_error"] == "";
        },
        from, seconds(20)))
        << "market data did not log in again";
    loginMark_ = from;
    ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    ASSERT_EQ(md("md.subscribe", "m1", "rb2605")["data"]["success"], true);
    const std::size_t mark = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("rb2605", 3520));
    EXPECT_TRUE(tick("rb2605", 3520, mark).has_value());
}

// ---- A subscription the broker refuses -------------------------------------------------------

constexpr const char* kNoSubscription = "行情订阅被拒绝，条件单暂不触发";
constexpr const char* kPlaced = "条件单已预埋";

// The broker refuses the client's first subscription of cu2603. The instrument does not count
// as subscribed: the client's next md.subscribe sends it, and a stop created on it says that no
// tick comes until its own subscription brings them, then fires.
TEST_F(OrvexMarketDataRecovery, AFirstSubscriptionRefusedIsSentAgainAndTheStopFires) {
    ASSERT_NO_FATAL_FAILURE(readyAs("demo02", "demo456"));
    sim_->failNextResponse("SubscribeMarketData", 16, "refused-subscription");
    std::size_t from = log_.size();
    ASSERT_EQ(md("md.subscribe", "m1", "cu2603")["data"]["success"], true);
    ASSERT_TRUE(refusalOf("cu2603", from).has_value()) << "the client is not told which";
    std::size_t mark = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("cu2603", 72300));
    EXPECT_FALSE(tick("cu2603", 72300, mark, seconds(2)).has_value());

    // A stop created now says so, and its creation subscribes the instrument.
    mark = log_.size();
    const json stop = createStop("c1", "stop-first-refused");
    ASSERT_EQ(stop["data"]["success"], true) << stop.dump();
    const std::string stopId = stop["data"]["conditional_order_id"];
    EXPECT_TRUE(stopShows(stopId, kNoSubscription, mark).has_value())
        << "the new stop does not say that no tick comes";
    ASSERT_TRUE(stopShows(stopId, kPlaced, mark).has_value()) << "the stop never shows armed";
    ASSERT_NO_FATAL_FAILURE(firesAt(stop, "cu2603", 72190));
    EXPECT_EQ(refusalsOf("cu2603", from), 1u);

    // The client's own subscription, refused again, is sent by its next md.subscribe.
    sim_->failNextResponse("SubscribeMarketData", 16, "refused-subscription");
    from = log_.size();
    ASSERT_EQ(md("md.subscribe", "m3", "au2606")["data"]["success"], true);
    ASSERT_TRUE(refusalOf("au2606", from).has_value());
    ASSERT_EQ(md("md.subscribe", "m4", "au2606")["data"]["success"], true);
    mark = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("au2606", 562));
    EXPECT_TRUE(tick("au2606", 562, mark).has_value()) << "the second md.subscribe sent nothing";
}

// The subscription sent again after a market-data drop is refused: the stop on it says so
// instead of looking armed, and fires once the client's md.subscribe brought its ticks.
TEST_F(OrvexMarketDataRecovery, AResubscriptionRefusedAfterAMarketDataDropShowsOnTheStop) {
    ASSERT_NO_FATAL_FAILURE(readyAs("demo02", "demo456"));
    ASSERT_TRUE(sim_->setLastPrice("cu2603", 72300));
    const std::size_t created = log_.size();
    const json stop = createStop("c1", "stop-resubscribe-refused");
    ASSERT_EQ(stop["data"]["success"], true) << stop.dump();
    const std::string stopId = stop["data"]["conditional_order_id"];
    // The stop's own subscription is answered (its first tick came) before the fault is armed.
    ASSERT_TRUE(tick("cu2603", 72300, created).has_value());

    sim_->failNextResponse("SubscribeMarketData", 16, "refused-subscription");
    const std::size_t from = log_.size();
    sim_->dropMarketDataConnectionsFor(std::chrono::milliseconds(1000));
    ASSERT_TRUE(statusFrom(from, false).has_value());
    ASSERT_TRUE(statusFrom(log_.lastIndex() + 1, true).has_value());
    ASSERT_TRUE(refusalOf("cu2603", from).has_value());
    ASSERT_TRUE(stopShows(stopId, kNoSubscription, from).has_value())
        << "the stop does not say that no tick comes";
    std::size_t mark = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("cu2603", 72190));
    EXPECT_FALSE(tick("cu2603", 72190, mark, seconds(2)).has_value());

    mark = log_.size();
    ASSERT_EQ(md("md.subscribe", "m1", "cu2603")["data"]["success"], true);
    ASSERT_TRUE(stopShows(stopId, kPlaced, mark).has_value()) << "the stop never shows armed";
    ASSERT_NO_FATAL_FAILURE(firesAt(stop, "cu2603", 72180));
    EXPECT_EQ(refusalsOf("cu2603", from), 1u);
}

// The whole front drops, the gateway's own subscription sent again at the new logins is
// refused, and the client starts the stop the lost trader connection stopped: starting it
// subscribes its instrument, and it fires.
TEST_F(OrvexMarketDataRecovery, AStopStartedAfterARefusedResubscriptionSubscribesAndFires) {
    ASSERT_NO_FATAL_FAILURE(readyAs("demo02", "demo456"));
    ASSERT_TRUE(sim_->setLastPrice("cu2603", 72300));
    const std::size_t created = log_.size();
    const json stop = createStop("c1", "stop-front-refused");
    ASSERT_EQ(stop["data"]["success"], true) << stop.dump();
    const std::string stopId = stop["data"]["conditional_order_id"];
    // The stop's own subscription is answered (its first tick came) before the fault is armed.
    ASSERT_TRUE(tick("cu2603", 72300, created).has_value());

    sim_->failNextResponse("SubscribeMarketData", 16, "refused-subscription");
    const std::size_t from = log_.size();
    sim_->dropAllConnections();
    ASSERT_NO_FATAL_FAILURE(bothSessionsBackAfter(from));
    ASSERT_TRUE(refusalOf("cu2603", from).has_value());
    // The site has no public topic: the phase known before the drop is forgotten with it. The
    // exchange's next report comes.
    ASSERT_GT(sim_->setInstrumentStatus("cu2603", THOST_FTDC_IS_Continous), 0);

    const json enabled = enableStop("e1", stopId);
    ASSERT_EQ(enabled["data"]["success"], true) << enabled.dump();
    const std::size_t mark = log_.size();
    ASSERT_TRUE(sim_->setLastPrice("cu2603", 72310));
    ASSERT_TRUE(tick("cu2603", 72310, mark).has_value()) << "starting the stop subscribed nothing";
    ASSERT_NO_FATAL_FAILURE(firesAt(stop, "cu2603", 72190));
    EXPECT_EQ(refusalsOf("cu2603", from), 1u);
}

}  // namespace
