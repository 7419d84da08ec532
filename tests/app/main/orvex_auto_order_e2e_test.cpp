// AUTO orders through the real binary, the simulated front with the demo fixture (demo01 holds
// rb2605 long 5 from yesterday and m2605 short 3) and a real WebSocket client: the legs an AUTO
// close resolves into, each order message followed by the parent's, the replay, the parent's
// cancel, the open leg refused alone (also after the close leg's reports reached the client),
// a night close fill, a close whose insert threw and never reached the broker, which ends as a
// refused leg and frees its instrument, legs refused by the front, which end as the broker says,
// an open leg's fill, working legs across logouts and restarts, and a leg that ends while a
// login runs.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

bool isOk(const json& ack) { return ack["data"]["success"] == true; }

// The leg of a parent's "auto_order.update" data with that client order id; null when none.
json legOf(const json& parent, const std::string& clientOrderId) {
    for (const auto& item : parent.value("close_items", json::array())) {
        if (item.value("client_order_id", "") == clientOrderId) return item;
    }
    const json open = parent.value("open_item", json::object());
    return open.value("client_order_id", "") == clientOrderId ? open : json();
}


class OrvexAutoOrder : public orvextest::OrvexSimLogin {
  protected:
    void SetUp() override {
        OrvexSimLogin::SetUp();
        startOrvex({}, {{"TESK_INSTRUMENT_METADATA_CACHE_DIR", dir_.file("data/instrument-cache")}});
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& t : log_.texts()) std::cerr << "  < " << t.substr(0, 600) << "\n";
            if (process_) std::cerr << process_->err() << "\n";
        }
        OrvexSimLogin::TearDown();
    }

    void send(const std::string& text) { ASSERT_TRUE(client_.sendText(text)); }
    json replyTo(const std::string& reqId) {
        const auto r = log_.reply(reqId, mark_);
        return r ? *r : json();
    }

    // Logs demo01 in and waits for a trader ready to take orders; the statement is confirmed
    // when the bootstrap asks for it.
    void loginReady(const std::string& reqId) {
        json ready;
        ASSERT_NO_FATAL_FAILURE(loginReadyAs(reqId, &ready));
        tradingDay_ = ready["data"]["trading_day"].get<std::string>();
        mark_ = log_.size();
    }
    void logout(const std::string& reqId) {
        send(R"({"type":"user.logout","req_id":")" + reqId + R"("})");
        const json ack = replyTo(reqId);
        ASSERT_TRUE(isOk(ack)) << ack.dump();
    }

    // An AUTO "order.new" without price_type (the schema lets an AUTO order leave it out);
    // the mark moves to before it. sendAuto also waits for the answer.
    void postAuto(const std::string& reqId, const std::string& parent,
                  const std::string& instrument, const std::string& direction, double price,
                  int volume, const std::string& mode = "AUTO_TODAY_FIRST") {
        mark_ = log_.size();
        json data = {{"instrument_id", instrument}, {"direction", direction},
                     {"open_close_mode", mode},     {"parent_client_order_id", parent},
                     {"price", price},              {"volume", volume},
                     {"time_in_force", "GFD"}};
        client_.sendText(json{{"type", "order.new"}, {"req_id", reqId}, {"data", data}}.dump());
    }
    json sendAuto(const std::string& reqId, const std::string& parent,
                  const std::string& instrument, const std::string& direction, double price,
                  int volume, const std::string& mode = "AUTO_TODAY_FIRST") {
        postAuto(reqId, parent, instrument, direction, price, volume, mode);
        return replyTo(reqId);
    }

    // The next "order.update" of the parent's child with that offset, checked to be followed
    // at once by the parent's "auto_order.update"; returns both.
    std::pair<json, json> childUpdate(const std::string& parent, const std::string& offset,
                                      const std::string& status = std::string()) {
        const auto order = log_.find(
            [&](const json& m) {
                return m["type"] == "order.update" && m["data"]["offset"] == offset &&
                       (status.empty() || m["data"]["order_status"] == status) &&
                       childIds_[parent].count(m["data"]["client_order_id"].get<std::string>());
            },
            mark_);
        if (!order) {
            ADD_FAILURE() << "no order.update " << offset << " " << status;
            return {};
        }
        const std::size_t at = log_.lastIndex();
        const auto next = log_.find([](const json&) { return true; }, at + 1);
        if (!next) {
            ADD_FAILURE() << "nothing after the order.update";
            return {};
        }
        EXPECT_EQ((*next)["type"], "auto_order.update") << next->dump();
        EXPECT_EQ((*next)["data"]["parent_id"], parent);
        return {*order, *next};
    }
    // The parent's children, from the first "auto_order.update" of it after the mark.
    void learnChildren(const std::string& parent) {
        const auto update = log_.find(
            [&](const json& m) {
                return m["type"] == "auto_order.update" && m["data"]["parent_id"] == parent;
            },
            mark_);
        ASSERT_TRUE(update.has_value()) << parent;
        for (const auto& c : (*update)["data"]["close_items"]) {
            childIds_[parent].insert(c["client_order_id"].get<std::string>());
        }
        childIds_[parent].insert((*update)["data"]["open_item"]["client_order_id"].get<std::string>());
    }

    // The first "auto_order.update" of the parent from the mark on that satisfies `pred`.
    std::optional<json> parentUpdate(const std::string& parent,
                                     const std::function<bool(const json&)>& pred) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "auto_order.update" && m["data"]["parent_id"] == parent &&
                       pred(m["data"]);
            },
            mark_);
    }
    // The parent as the gateway holds it now.
    json queryParent(const std::string& reqId, const std::string& parent) {
        send(R"({"type":"query.auto_parent","req_id":")" + reqId +
             R"(","data":{"parent_id":")" + parent + R"("}})");
        return replyTo(reqId);
    }
    // The front's "error" of an order insert under that client order id, with that context.
    std::optional<json> insertError(const std::string& clientOrderId, const std::string& context) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "error" && m["data"]["context"] == context &&
                       m["data"].contains("order_detail") &&
                       m["data"]["order_detail"]["client_order_id"] == clientOrderId;
            },
            mark_);
    }

    // orvex again, on a catalog whose logins have the broker replay the day's private
    // returns, with prices moving.
    void restartReplaying() {
        stopOrvex();
        writeCatalog(true);
        sim_->setTicksPerSecond(5);
        startOrvex({}, {{"TESK_INSTRUMENT_METADATA_CACHE_DIR", dir_.file("data/instrument-cache")}});
    }
    // The client order ids of the parent's legs that went out, close legs first.
    std::vector<std::string> sentLegs(const std::string& parent) {
        std::vector<std::string> legs;
        // The first update may come with the close legs' first reports, before the open leg
        // is sent: the legs are all out once the open leg carries the rest of the volume (or
        // ended unsent) and no close leg waits to be sent.
        const auto allOut = [](const json& d) {
            const json& open = d["open_item"];
            const int rest = d["requested_volume"].get<int>() - d["planned_close_volume"].get<int>();
            if (open["volume"].get<int>() != rest && open["terminal"] != true &&
                d["cancel_requested"] != true) {
                return false;
            }
            for (const auto& c : d["close_items"]) {
                if (c["submitted"] != true && c["terminal"] != true) return false;
            }
            return true;
        };
        const auto update = log_.find(
            [&](const json& m) {
                return m["type"] == "auto_order.update" && m["data"]["parent_id"] == parent &&
                       allOut(m["data"]);
            },
            0);
        if (!update) return legs;
        const json& d = (*update)["data"];
        for (const auto& c : d["close_items"]) {
            if (c["volume"].get<int>() > 0) legs.push_back(c["client_order_id"]);
        }
        if (d["open_item"]["volume"].get<int>() > 0) legs.push_back(d["open_item"]["client_order_id"]);
        return legs;
    }

    // A plain close of 1 m2605 resting at 2940 under that client order id; its first
    // "order.update" (null when refused or never reported).
    json restClose(const std::string& reqId, const std::string& clientOrderId) {
        send(json{{"type", "order.new"},
                  {"req_id", reqId},
                  {"data",
                   {{"client_order_id", clientOrderId}, {"instrument_id", "m2605"},
                    {"direction", "BUY"}, {"offset", "CLOSE"}, {"price_type", "LIMIT"},
                    {"price", 2940}, {"volume", 1}}}}
                 .dump());
        return isOk(replyTo(reqId)) ? firstOrderUpdate(clientOrderId) : json();
    }
    // The first "order.update" of the client order id from the mark on; null when none.
    json firstOrderUpdate(const std::string& clientOrderId) {
        const auto update = log_.find(
            [&](const json& m) {
                return m["type"] == "order.update" && m["data"]["client_order_id"] == clientOrderId;
            },
            mark_);
        return update ? *update : json();
    }
    // The exchange number of the leg once it rests at the broker; "" when it never does.
    std::string restingSysId(const std::string& leg) {
        const auto update = log_.find(
            [&](const json& m) {
                return m["type"] == "order.update" && m["data"]["client_order_id"] == leg &&
                       !m["data"]["order_sys_id"].get<std::string>().empty();
            },
            0);
        return update ? (*update)["data"]["order_sys_id"].get<std::string>() : std::string();
    }
    // Logs demo01 in again; once the client holds the login's order answer, runs `between`
    // (the login's other answers still to come), then waits for a trader ready as loginReady.
    void loginAround(const std::string& reqId, const std::function<void()>& between) {
        const std::size_t from = log_.size();
        send(R"({"type":"user.login","req_id":")" + reqId +
             R"(","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}})");
        const auto ack = log_.reply(reqId, from);
        ASSERT_TRUE(ack && isOk(*ack)) << (ack ? ack->dump() : "no login reply");
        ASSERT_TRUE(orderAnswerEnd(from).has_value()) << "no order answer";
        between();
        const auto rest = log_.find(
            [](const json& m) {
                return (m["type"] == "bootstrap.progress" &&
                        m["data"]["bootstrap_phase"] == "settlement_awaiting_user") ||
                       m["type"] == "bootstrap.complete";
            },
            from, std::chrono::seconds(60));
        ASSERT_TRUE(rest.has_value());
        if ((*rest)["type"] != "bootstrap.complete") {
            send(R"({"type":"settlement.confirm","req_id":")" + reqId + R"(-s"})");
            ASSERT_TRUE(log_.ofType("bootstrap.complete", from).has_value());
        }
        ASSERT_TRUE(readyStatus(from).has_value());
    }
    // The last row of an order answer from `from` on.
    std::optional<json> orderAnswerEnd(std::size_t from) {
        return log_.find(
            [](const json& m) {
                return m["type"] == "order.update" && m["data"]["is_query_response"] == true &&
                       m["data"]["is_last"] == true;
            },
            from, std::chrono::seconds(60));
    }

    std::size_t mark_ = 0;
    std::string tradingDay_;
    std::map<std::string, std::set<std::string>> childIds_;
};

TEST_F(OrvexAutoOrder, ACloseResolvesIntoLegsReplaysAndCancels) {
    loginReady("l1");

    // SELL 7 with only yesterday's long 5 on SHFE: CLOSEYESTERDAY 5 and OPEN 2, both resting.
    const json ack = sendAuto("a1", "auto-1", "rb2605", "SELL", 3700, 7);
    ASSERT_TRUE(isOk(ack)) << ack.dump();
    EXPECT_EQ(ack["data"]["replayed"], false);
    EXPECT_EQ(ack["data"]["accepted"], true);
    learnChildren("auto-1");
    const auto close = childUpdate("auto-1", "CLOSEYESTERDAY");
    EXPECT_EQ(close.first["data"]["volume_total_original"], 5);
    EXPECT_EQ(close.first["data"]["direction"], "SELL");
    EXPECT_EQ(close.first["data"]["price"], 3700.0);
    const auto open = childUpdate("auto-1", "OPEN");
    EXPECT_EQ(open.first["data"]["volume_total_original"], 2);
    const json& parent = open.second["data"];
    ASSERT_EQ(parent["close_items"].size(), 1u);
    EXPECT_EQ(parent["close_items"][0]["offset"], "YESTERDAY");
    EXPECT_EQ(parent["close_items"][0]["volume"], 5);
    EXPECT_EQ(parent["open_item"]["volume"], 2);
    EXPECT_EQ(parent["requested_volume"], 7);

    // The same request replays: no further order goes out. It is sent once both legs rest at
    // the exchange: an availability captured while a leg's return is applied is deferred.
    for (const char* offset : {"CLOSEYESTERDAY", "OPEN"}) {
        ASSERT_TRUE(log_.find(
            [&](const json& m) {
                return m["type"] == "order.update" && m["data"]["offset"] == offset &&
                       !m["data"]["order_sys_id"].get<std::string>().empty() &&
                       childIds_["auto-1"].count(m["data"]["client_order_id"].get<std::string>());
            },
            mark_))
            << offset;
    }
    const json again = sendAuto("a2", "auto-1", "rb2605", "SELL", 3700, 7);
    ASSERT_TRUE(isOk(again)) << again.dump();
    EXPECT_EQ(again["data"]["replayed"], true);
    send(R"({"type":"query.auto_parent","req_id":"q1","data":{"parent_id":"auto-1"}})");
    const json queried = replyTo("q1");
    ASSERT_TRUE(isOk(queried)) << queried.dump();
    EXPECT_EQ(queried["data"]["parent_id"], "auto-1");
    EXPECT_EQ(queried["data"]["open_submitted_volume"], 2);
    for (std::size_t i = mark_; i < log_.size(); ++i) {
        const json m = json::parse(log_.texts()[i]);
        if (m["type"] != "order.update") continue;
        EXPECT_TRUE(childIds_["auto-1"].count(m["data"]["client_order_id"].get<std::string>()))
            << m.dump();
    }
    send(R"({"type":"query.auto_parent","req_id":"q2","data":{"parent_id":"nobody"}})");
    const json missing = replyTo("q2");
    EXPECT_EQ(missing["data"]["error"]["code"], "AUTO_PARENT_NOT_FOUND") << missing.dump();

    // Cancelling the parent id cancels both resting children.
    send(R"({"type":"order.cancel","req_id":"c1","data":{"client_order_id":"auto-1"}})");
    const json cancelAck = replyTo("c1");
    ASSERT_TRUE(isOk(cancelAck)) << cancelAck.dump();
    childUpdate("auto-1", "CLOSEYESTERDAY", "CANCELED");
    childUpdate("auto-1", "OPEN", "CANCELED");
    const auto ended = log_.find(
        [](const json& m) {
            return m["type"] == "auto_order.update" && m["data"]["cancel_requested"] == true &&
                   m["data"]["close_items"][0]["terminal"] == true &&
                   m["data"]["open_item"]["terminal"] == true;
        },
        mark_);
    EXPECT_TRUE(ended.has_value());
}

// rb2605 (SHFE): long 5 from yesterday, every lot held by a resting plain close sent after the
// login's position answer (a plain close holds the whole position, not a day's part of it). An
// AUTO sell of 1 has nothing free to close: it opens 1, rather than planning a close of
// yesterday's lots that the reservation then refuses, failing the whole order.
TEST_F(OrvexAutoOrder, VolumeAWorkingCloseHoldsIsOpenedNotClosedAgain) {
    loginReady("l1");
    send(json{{"type", "order.new"},
              {"req_id", "c1"},
              {"data",
               {{"client_order_id", "held-close"}, {"instrument_id", "rb2605"}, {"direction", "SELL"},
                {"offset", "CLOSE"}, {"price_type", "LIMIT"}, {"price", 3700}, {"volume", 5}}}}
             .dump());
    ASSERT_TRUE(isOk(replyTo("c1")));
    ASSERT_FALSE(firstOrderUpdate("held-close").is_null());
    const json ack = sendAuto("a1", "auto-held", "rb2605", "SELL", 3700, 1);
    ASSERT_TRUE(isOk(ack)) << ack.dump();
    const json parent = queryParent("q1", "auto-held");
    ASSERT_TRUE(isOk(parent)) << parent.dump();
    EXPECT_EQ(parent["data"]["planned_close_volume"], 0) << parent.dump();
    EXPECT_EQ(parent["data"]["open_item"]["volume"], 1) << parent.dump();
    EXPECT_EQ(parent["data"]["open_item"]["submitted"], true) << parent.dump();
}

TEST_F(OrvexAutoOrder, TheOpenLegRefusedAloneEndsInTheParent) {
    loginReady("l1");
    sim_->failNextCall("ReqOrderInsert", -3, 1);  // the close goes out, the open leg is refused
    const json ack = sendAuto("a1", "auto-2", "rb2605", "SELL", 3700, 7);
    ASSERT_TRUE(isOk(ack)) << ack.dump();
    EXPECT_EQ(ack["data"]["accepted"], true);
    learnChildren("auto-2");
    childUpdate("auto-2", "CLOSEYESTERDAY");
    // The refusal ended the open leg without a report of its own; the close leg's reports may
    // come before or after it, so the parent is read back once the send has answered.
    send(R"({"type":"query.auto_parent","req_id":"q1","data":{"parent_id":"auto-2"}})");
    const json parent = replyTo("q1");
    ASSERT_TRUE(isOk(parent)) << parent.dump();
    EXPECT_EQ(parent["data"]["open_item"]["terminal"], true) << parent.dump();
    EXPECT_EQ(parent["data"]["open_item"]["filled_volume"], 0);
    EXPECT_EQ(parent["data"]["close_items"][0]["terminal"], false);
    EXPECT_EQ(parent["data"]["close_items"][0]["submitted"], true);
}

// The open leg refused by the broker call once every report of the close leg has reached the
// client: no report of a leg carries the refusal, so the parent's own update does.
TEST_F(OrvexAutoOrder, AnOpenLegRefusedAfterTheCloseReportsReachesTheClient) {
    loginReady("l1");
    sim_->failNextCall("ReqOrderInsert", -3, 1);
    sim_->holdNextCallReturn("ReqOrderInsert", 1);  // the open leg's call returns on release
    postAuto("a1", "auto-3", "rb2605", "SELL", 3700, 7);
    // The held call holds the server's io thread, so the client reads the close leg's reports
    // only after the release; the refusal waits until the server has built them (it logs each
    // broadcast as it makes it): the resting report, then the parent's update after it.
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldCallCount() == 1; }));
    const auto builtInTheLog = [this] {
        using orvextest::has;
        const std::string log = orvextest::logText(dir_.file("data/logs"));
        std::size_t at = 0;
        for (std::size_t end = 0; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = log.substr(at, end - at);
            if (has(line, "Broadcast: ") && has(line, "\"offset\":\"CLOSEYESTERDAY\"") &&
                has(line, "\"order_submit_status\":\"ACCEPTED\"")) {
                return has(log.substr(end), "Broadcast: {\"data\":{\"cancel_requested\"");
            }
        }
        return false;
    };
    ASSERT_TRUE(testutil::waitFor(builtInTheLog));
    sim_->releaseHeldCalls();
    learnChildren("auto-3");
    const auto resting = log_.find(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["offset"] == "CLOSEYESTERDAY" &&
                   !m["data"]["order_sys_id"].get<std::string>().empty() &&
                   childIds_["auto-3"].count(m["data"]["client_order_id"].get<std::string>());
        },
        mark_);
    ASSERT_TRUE(resting.has_value());
    const auto after = log_.find([](const json&) { return true; }, log_.lastIndex() + 1);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ((*after)["type"], "auto_order.update");
    EXPECT_EQ((*after)["data"]["open_item"]["terminal"], false);

    const json ack = replyTo("a1");
    ASSERT_TRUE(isOk(ack)) << ack.dump();
    const auto ended = log_.find(
        [](const json& m) {
            return m["type"] == "auto_order.update" && m["data"]["parent_id"] == "auto-3" &&
                   m["data"]["open_item"]["terminal"] == true;
        },
        mark_);
    ASSERT_TRUE(ended.has_value()) << "the refusal never reached the client";
    EXPECT_EQ((*ended)["data"]["open_item"]["filled_volume"], 0);
    EXPECT_EQ((*ended)["data"]["open_item"]["submission_unknown"], false);
    EXPECT_EQ((*ended)["data"]["close_items"][0]["terminal"], false);
}

// A night close's trade date is the calendar day before its trading day: the parent counts the
// fill once, and the next AUTO order closes only what the resting close leaves unreserved.
TEST_F(OrvexAutoOrder, ANightCloseFillIsCountedOnce) {
    sim_->setNightSession(true);
    loginReady("l1");
    ASSERT_TRUE(isOk(sendAuto("a1", "night-1", "rb2605", "SELL", 3700, 3)));
    learnChildren("night-1");
    childUpdate("night-1", "CLOSEYESTERDAY");
    const auto resting = log_.find(
        [](const json& m) {
            return m["type"] == "order.update" && m["data"]["offset"] == "CLOSEYESTERDAY" &&
                   !m["data"]["order_sys_id"].get<std::string>().empty();
        },
        mark_);
    ASSERT_TRUE(resting.has_value());
    ASSERT_TRUE(sim_->fillResting((*resting)["data"]["order_sys_id"].get<std::string>(), 1));
    const auto trade = log_.find(
        [](const json& m) { return m["type"] == "trade.update"; }, mark_);
    ASSERT_TRUE(trade.has_value());
    EXPECT_NE((*trade)["data"]["trade_date"], tradingDay_);
    const auto after = log_.find([](const json&) { return true; }, log_.lastIndex() + 1);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ((*after)["type"], "auto_order.update");
    EXPECT_EQ((*after)["data"]["close_filled_volume"], 1);

    // The position rows still hold the login's 5 (no position query since); the fill took 1
    // of them and the resting close holds its unfilled 2: 2 to close, 3 to open (a close of 3
    // would be refused by the broker).
    ASSERT_TRUE(isOk(sendAuto("a2", "night-2", "rb2605", "SELL", 3700, 5)));
    learnChildren("night-2");
    const auto second = childUpdate("night-2", "OPEN");
    ASSERT_EQ(second.second["data"]["close_items"].size(), 1u);
    EXPECT_EQ(second.second["data"]["close_items"][0]["volume"], 2);
    EXPECT_EQ(second.second["data"]["open_item"]["volume"], 3);
}

// A close whose insert threw may have reached the broker: AUTO on its instrument waits for the
// recovery, which finds it never did. The leg ends as a refused one and frees the instrument, in
// the same session or after a logout and login, and on the next trading day.
TEST_F(OrvexAutoOrder, ACloseThatNeverReachedTheBrokerFreesItsInstrument) {
    loginReady("l1");
    sim_->throwNextCall("ReqOrderInsert");
    const json ack = sendAuto("a1", "lost-1", "rb2605", "SELL", 3700, 2);
    ASSERT_TRUE(isOk(ack)) << ack.dump();
    EXPECT_EQ(ack["data"]["recovery_state"], "RECOVERY_REQUIRED");
    const auto ended = parentUpdate("lost-1", [](const json& d) {
        return d["close_items"][0]["terminal"] == true &&
               d["close_items"][0]["submission_unknown"] == false;
    });
    ASSERT_TRUE(ended.has_value()) << "the lost leg never ended";
    EXPECT_EQ((*ended)["data"]["close_items"][0]["filled_volume"], 0);
    EXPECT_NE((*ended)["data"]["status"], "RECOVERY_REQUIRED");
    logout("o1");

    loginReady("l2");
    const json freed = sendAuto("a2", "lost-2", "rb2605", "SELL", 3700, 1);
    EXPECT_TRUE(isOk(freed)) << freed.dump();
    const json other = sendAuto("a3", "other-1", "m2605", "BUY", 2900, 1);
    EXPECT_TRUE(isOk(other)) << other.dump();
    logout("o2");

    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDay(testutil::adjacentWeekday(tradingDay_, 1), &error)) << error;
    loginReady("l3");
    const json nextDay = sendAuto("a4", "lost-3", "rb2605", "SELL", 3700, 1);
    EXPECT_TRUE(isOk(nextDay)) << nextDay.dump();
}

// A close leg thrown just before a logout: the next login's recovery finds it never reached the
// broker, and the parent kept for recovery no longer holds the instrument.
TEST_F(OrvexAutoOrder, ALostLegOfAKeptParentFreesItsInstrumentAtTheNextLogin) {
    loginReady("l1");
    sim_->throwNextCall("ReqOrderInsert");
    const json ack = sendAuto("a1", "lost-1", "rb2605", "SELL", 3700, 2);
    ASSERT_TRUE(isOk(ack)) << ack.dump();
    learnChildren("lost-1");
    // Out before the session's own recovery has run its three queries.
    logout("o1");
    loginReady("l2");
    const json freed = sendAuto("a2", "lost-2", "rb2605", "SELL", 3700, 1);
    EXPECT_TRUE(isOk(freed)) << freed.dump();
    const auto ended = log_.find(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["order_terminal"] == true &&
                   m["data"]["status_msg"] == "订单未送达交易服务，可使用新的订单标识重新下单" &&
                   childIds_["lost-1"].count(m["data"]["client_order_id"].get<std::string>());
        },
        0);
    EXPECT_TRUE(ended.has_value()) << "the lost leg's end never reached the client";
}

// The front refuses the close leg (more than the position): the refusal is that leg's end with
// nothing filled, the open leg goes on as after an exchange refusal, and nothing is left to
// recover, so AUTO on the instrument is free again after a logout and login.
TEST_F(OrvexAutoOrder, ACloseLegRefusedByTheFrontEndsAndLeavesNothingToRecover) {
    loginReady("l1");
    sim_->failNextResponse("ReqOrderInsert", 30, "close more than position");
    const json ack = sendAuto("a1", "refused-close", "rb2605", "SELL", 3700, 7);
    ASSERT_TRUE(isOk(ack)) << ack.dump();
    learnChildren("refused-close");
    const auto first = parentUpdate("refused-close", [](const json&) { return true; });
    ASSERT_TRUE(first.has_value());
    const std::string closeLeg = (*first)["data"]["close_items"][0]["client_order_id"];
    ASSERT_TRUE(insertError(closeLeg, "OrderInsert").has_value());
    ASSERT_TRUE(insertError(closeLeg, "ErrRtnOrderInsert").has_value());

    const auto ended = parentUpdate("refused-close", [](const json& d) {
        return d["close_items"][0]["terminal"] == true;
    });
    ASSERT_TRUE(ended.has_value()) << "the close leg's end never reached the client";
    const json& close = (*ended)["data"]["close_items"][0];
    EXPECT_EQ(close["submitted"], true);
    EXPECT_EQ(close["filled_volume"], 0);
    EXPECT_EQ(close["submission_unknown"], false);
    // The open leg went out as planned and rests.
    const auto open = childUpdate("refused-close", "OPEN");
    EXPECT_EQ(open.first["data"]["volume_total_original"], 2);
    const json parent = queryParent("q1", "refused-close");
    ASSERT_TRUE(isOk(parent)) << parent.dump();
    EXPECT_EQ(parent["data"]["status"], "OPENING");
    EXPECT_EQ(parent["data"]["close_items"][0]["terminal"], true);
    EXPECT_EQ(parent["data"]["open_item"]["terminal"], false);

    // The resting open leg is shown by the next login's order query; the refused close has
    // nothing to show and needs nothing.
    logout("o1");
    loginReady("l2");
    const json next = sendAuto("a2", "after-refused-close", "rb2605", "SELL", 3700, 1);
    EXPECT_TRUE(isOk(next)) << next.dump();
}

// The front refuses the open leg once the close leg is out: the open leg ends, the parent
// completes, and AUTO on the instrument is free after a logout and login.
TEST_F(OrvexAutoOrder, AnOpenLegRefusedByTheFrontEndsTheParent) {
    loginReady("l1");
    const auto insertsBefore = sim_->handledRequestCount("ReqOrderInsert");
    sim_->holdNextCallReturn("ReqOrderInsert");  // the close leg's call returns on release
    postAuto("a1", "refused-open", "rb2605", "SELL", 3700, 7);
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldCallCount() == 1; }));
    // The held call's frame is on its way: the refusal is for the next insert once the front
    // has taken this one.
    ASSERT_TRUE(testutil::waitFor(
        [&] { return sim_->handledRequestCount("ReqOrderInsert") == insertsBefore + 1; }));
    sim_->failNextResponse("ReqOrderInsert", 31, "not enough funds");
    sim_->releaseHeldCalls();
    const json ack = replyTo("a1");
    ASSERT_TRUE(isOk(ack)) << ack.dump();
    learnChildren("refused-open");
    const auto first = parentUpdate("refused-open", [](const json&) { return true; });
    ASSERT_TRUE(first.has_value());
    const std::string openLeg = (*first)["data"]["open_item"]["client_order_id"];
    ASSERT_TRUE(insertError(openLeg, "OrderInsert").has_value());
    ASSERT_TRUE(insertError(openLeg, "ErrRtnOrderInsert").has_value());

    const auto ended = parentUpdate("refused-open", [](const json& d) {
        return d["open_item"]["terminal"] == true;
    });
    ASSERT_TRUE(ended.has_value()) << "the open leg's end never reached the client";
    EXPECT_EQ((*ended)["data"]["open_item"]["submitted"], true);
    EXPECT_EQ((*ended)["data"]["open_item"]["filled_volume"], 0);
    EXPECT_EQ((*ended)["data"]["open_item"]["submission_unknown"], false);
    // The close leg still rests: the parent goes on closing until it ends.
    EXPECT_EQ((*ended)["data"]["status"], "CLOSING");
    childUpdate("refused-open", "CLOSEYESTERDAY");  // the close leg rests

    logout("o1");
    loginReady("l2");
    const json next = sendAuto("a2", "after-refused-open", "rb2605", "SELL", 3700, 1);
    EXPECT_TRUE(isOk(next)) << next.dump();
}

// An AUTO order none of whose legs reached the market ends FAILED, not COMPLETED: a close leg
// the broker API refused, an open leg the front refused. After a logout and login the same
// parent id keeps its answer and sends nothing again.
TEST_F(OrvexAutoOrder, AnOrderWhoseEveryLegIsRefusedFails) {
    loginReady("l1");
    sim_->failNextCall("ReqOrderInsert", -3);
    const json closeOnly = sendAuto("a1", "refused-all-close", "rb2605", "SELL", 3700, 3);
    EXPECT_FALSE(isOk(closeOnly)) << closeOnly.dump();
    EXPECT_EQ(closeOnly["data"]["error"]["code"], "CLOSE_SUBMISSION_REJECTED");
    const auto closeEnded = parentUpdate("refused-all-close", [](const json& d) {
        return d["close_items"][0]["terminal"] == true;
    });
    ASSERT_TRUE(closeEnded.has_value());
    EXPECT_EQ((*closeEnded)["data"]["status"], "FAILED") << closeEnded->dump();

    // BUY rb2605 has no short to close: one open leg, which the front refuses.
    sim_->failNextResponse("ReqOrderInsert", 31, "not enough funds");
    const json openOnly = sendAuto("a2", "refused-all-open", "rb2605", "BUY", 3500, 1);
    ASSERT_TRUE(isOk(openOnly)) << openOnly.dump();
    const auto openEnded = parentUpdate("refused-all-open", [](const json& d) {
        return d["open_item"]["terminal"] == true;
    });
    ASSERT_TRUE(openEnded.has_value()) << "the open leg's end never reached the client";
    EXPECT_EQ((*openEnded)["data"]["status"], "FAILED") << openEnded->dump();
    EXPECT_EQ(queryParent("q1", "refused-all-open")["data"]["status"], "FAILED");

    logout("o1");
    loginReady("l2");
    const auto insertsBefore = sim_->handledRequestCount("ReqOrderInsert");
    const json again = sendAuto("a3", "refused-all-open", "rb2605", "BUY", 3500, 1);
    EXPECT_FALSE(isOk(again)) << again.dump();
    EXPECT_EQ(again["data"]["error"]["code"], "OPEN_SUBMISSION_REJECTED");
    EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), insertsBefore);
}

// A leg the broker API refused at its call never left this machine: the parent shows it ended
// and not sent (no order of it exists at the broker, no order.update names it), while a leg the
// front refused after taking it shows sent. The refusal still counts as the leg's end for the
// parent's status.
TEST_F(OrvexAutoOrder, ALegRefusedAtItsCallIsShownNeverSent) {
    loginReady("l1");
    struct Case {
        const char* parent;
        int volume;        // SELL of rb2605, 5 held: up to 5 closes only, 7 adds an open leg of 2
        int letThrough;    // inserts that pass before the refused call
        bool refusedIsOpen;
        const char* status;
    };
    const Case cases[] = {{"unsent-close", 3, 0, false, "FAILED"}, {"unsent-open", 7, 1, true, "CLOSING"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parent);
        sim_->failNextCall("ReqOrderInsert", -3, c.letThrough);
        sendAuto(std::string("a-") + c.parent, c.parent, "rb2605", "SELL", 3700, c.volume);
        const auto ended = parentUpdate(c.parent, [&](const json& d) {
            return (c.refusedIsOpen ? d["open_item"] : d["close_items"][0])["terminal"] == true;
        });
        ASSERT_TRUE(ended.has_value()) << "the refused leg's end never reached the client";
        const json parent = queryParent(std::string("q-") + c.parent, c.parent);
        ASSERT_TRUE(isOk(parent)) << parent.dump();
        for (const json& d : {(*ended)["data"], parent["data"]}) {
            const json& refused = c.refusedIsOpen ? d["open_item"] : d["close_items"][0];
            EXPECT_EQ(refused["submitted"], false) << d.dump();
            EXPECT_EQ(refused["terminal"], true) << d.dump();
            EXPECT_EQ(refused["submission_unknown"], false) << d.dump();
            if (c.refusedIsOpen) {
                EXPECT_EQ(d["open_submitted_volume"], 0) << d.dump();
                EXPECT_EQ(d["close_items"][0]["submitted"], true) << d.dump();
            }
        }
        EXPECT_EQ(parent["data"]["status"], c.status) << parent.dump();
    }
    // Nothing of either refused leg is at the broker: only the second parent's close is there.
    const json listing = json::parse(sim_->listing("demo01"));
    ASSERT_EQ(listing["orders"].size(), 1u) << listing.dump();
    EXPECT_EQ(listing["orders"][0]["working"], true);
}

// A filled open leg carries its fill: a terminal leg with nothing filled would read as refused.
TEST_F(OrvexAutoOrder, AFilledOpenLegCarriesItsFill) {
    loginReady("l1");
    ASSERT_TRUE(isOk(sendAuto("a1", "open-fill", "rb2605", "SELL", 3700, 7)));
    learnChildren("open-fill");
    const auto resting = log_.find(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["offset"] == "OPEN" &&
                   !m["data"]["order_sys_id"].get<std::string>().empty() &&
                   childIds_["open-fill"].count(m["data"]["client_order_id"].get<std::string>());
        },
        mark_);
    ASSERT_TRUE(resting.has_value());
    ASSERT_TRUE(sim_->fillResting((*resting)["data"]["order_sys_id"].get<std::string>(), 2));

    const auto trade = log_.find(
        [&](const json& m) {
            return m["type"] == "trade.update" &&
                   m["data"]["client_order_id"] == (*resting)["data"]["client_order_id"];
        },
        mark_);
    ASSERT_TRUE(trade.has_value());
    const auto after = log_.find([](const json&) { return true; }, log_.lastIndex() + 1);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ((*after)["type"], "auto_order.update") << after->dump();
    const json& parent = (*after)["data"];
    EXPECT_EQ(parent["open_filled_volume"], 2);
    EXPECT_EQ(parent["open_item"]["terminal"], true);
    EXPECT_EQ(parent["open_item"]["filled_volume"], 2);
    // The close leg still rests: the parent is not done until it ends.
    ASSERT_EQ(parent["close_items"].size(), 1u) << after->dump();
    EXPECT_EQ(parent["close_items"][0]["terminal"], false) << after->dump();
    EXPECT_EQ(parent["status"], "CLOSING");

    const std::string closeLeg = parent["close_items"][0]["client_order_id"];
    const auto closeResting = log_.find(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == closeLeg &&
                   !m["data"]["order_sys_id"].get<std::string>().empty();
        },
        mark_);
    ASSERT_TRUE(closeResting.has_value());
    const std::size_t from = log_.size();
    ASSERT_TRUE(sim_->cancelAtExchange((*closeResting)["data"]["order_sys_id"].get<std::string>(), "test"));
    const auto ended = log_.find(
        [](const json& m) {
            return m["type"] == "auto_order.update" && m["data"]["parent_id"] == "open-fill" &&
                   m["data"]["close_items"][0]["terminal"] == true;
        },
        from);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ((*ended)["data"]["status"], "COMPLETED") << ended->dump();
}

// Logins that replay the day's private returns while prices move, with AUTO legs working at
// each logout: both legs, a close leg alone, an open leg alone, a partly filled close leg. Every
// login completes and lists the legs under their own ids; the parent can be cancelled, and AUTO
// on the instruments is free again once the login's queries have shown the legs.
TEST_F(OrvexAutoOrder, WorkingLegsAtALogoutDoNotStopTheNextLogins) {
    ASSERT_NO_FATAL_FAILURE(restartReplaying());
    loginReady("l1");
    ASSERT_TRUE(isOk(sendAuto("a1", "both-1", "rb2605", "SELL", 3600, 7)));
    learnChildren("both-1");
    ASSERT_TRUE(isOk(sendAuto("a2", "close-1", "m2605", "BUY", 2940, 1)));
    learnChildren("close-1");
    ASSERT_TRUE(isOk(sendAuto("a3", "open-1", "rb2605", "BUY", 3440, 1)));
    learnChildren("open-1");
    std::map<std::string, std::string> resting;  // client order id -> exchange number
    for (const char* parent : {"both-1", "close-1", "open-1"}) {
        for (const std::string& leg : sentLegs(parent)) {
            const auto update = log_.find(
                [&](const json& m) {
                    return m["type"] == "order.update" && m["data"]["client_order_id"] == leg &&
                           !m["data"]["order_sys_id"].get<std::string>().empty();
                },
                0);
            ASSERT_TRUE(update.has_value()) << leg;
            resting[leg] = (*update)["data"]["order_sys_id"];
        }
    }
    ASSERT_EQ(resting.size(), 4u);
    ASSERT_TRUE(sim_->fillResting(resting[sentLegs("both-1").front()], 2));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("login " + std::to_string(round + 2));
        logout("o" + std::to_string(round));
        const std::size_t from = log_.size();
        ASSERT_NO_FATAL_FAILURE(loginReady("l" + std::to_string(round + 2)));
        for (const auto& leg : resting) {
            EXPECT_TRUE(log_.find(
                                [&](const json& m) {
                                    return m["type"] == "order.update" &&
                                           m["data"]["is_query_response"] == true &&
                                           m["data"]["client_order_id"] == leg.first;
                                },
                                from)
                            .has_value())
                << leg.first;
        }
    }
    const json again = sendAuto("a4", "after-1", "m2605", "BUY", 2940, 1);
    EXPECT_TRUE(isOk(again)) << again.dump();

    mark_ = log_.size();
    send(R"({"type":"order.cancel","req_id":"c1","data":{"client_order_id":"both-1"}})");
    const json cancelled = replyTo("c1");
    EXPECT_TRUE(isOk(cancelled)) << cancelled.dump();
    for (const auto& child : childIds_["both-1"]) {
        EXPECT_TRUE(log_.find(
                            [&](const json& m) {
                                return m["type"] == "order.update" &&
                                       m["data"]["client_order_id"] == child &&
                                       m["data"]["order_status"] == "CANCELED";
                            },
                            mark_)
                        .has_value())
            << child;
    }
}

// A replacement of the working close orders of an instrument cancels an AUTO parent's close leg
// among them: the parent's next word has the leg ended by the broker and the parent ended with
// it, whether the parent was sent in this session or kept over a logout and recovered.
TEST_F(OrvexAutoOrder, AReplacementThatCancelsACloseLegEndsItInTheParent) {
    struct Case {
        const char* name;
        bool relogin;
        const char* instrument;
        const char* exchange;
        const char* direction;
        double price;
    };
    // demo01 holds rb2605 long (a SELL closes) and m2605 short (a BUY closes).
    const Case cases[] = {{"sent in this session", false, "rb2605", "SHFE", "SELL", 3700},
                          {"kept over a logout", true, "m2605", "DCE", "BUY", 2940}};
    loginReady("l1");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string parent = std::string("replaced-") + std::to_string(++n);
        const json ack = sendAuto("a" + std::to_string(n), parent, c.instrument, c.direction,
                                  c.price, 1);
        ASSERT_TRUE(isOk(ack)) << ack.dump();
        learnChildren(parent);
        const std::vector<std::string> legs = sentLegs(parent);
        ASSERT_EQ(legs.size(), 1u);
        ASSERT_FALSE(restingSysId(legs.front()).empty());
        if (c.relogin) {
            logout("o" + std::to_string(n));
            loginReady("l" + std::to_string(n + 1));
        }

        mark_ = log_.size();
        const std::string reqId = "r" + std::to_string(n);
        const std::string replacementId = "6a1f0c2a-3333-4a5e-8c3d-5e6f7a8b9c0";
        send(json{{"type", "order.replace"},
                  {"req_id", reqId},
                  {"data",
                   {{"replace_intent_id", parent + "-r"},
                    {"auto_select_active_close_orders", true},
                    {"new_order",
                     {{"client_order_id", replacementId + std::to_string(n)},
                      {"instrument_id", c.instrument}, {"exchange_id", c.exchange},
                      {"direction", c.direction}, {"offset", "CLOSE"}, {"price_type", "LIMIT"},
                      {"price", c.price}, {"volume", 1}}}}}}
                 .dump());
        const json replaced = replyTo(reqId);
        // A refusal carries no phase: read it without assuming one, so the reply is shown.
        const json phase = replaced.is_object()
                               ? replaced.value("data", json::object()).value("phase", json())
                               : json();
        ASSERT_EQ(phase, "CANCEL_REQUESTED") << replaced.dump();
        const std::string leg = legs.front();
        const auto ended = parentUpdate(parent, [&](const json& d) {
            return legOf(d, leg).value("terminal", false);
        });
        ASSERT_TRUE(ended.has_value()) << "the parent never heard of its leg's end";
        EXPECT_EQ(legOf((*ended)["data"], leg)["filled_volume"], 0);
        EXPECT_EQ((*ended)["data"]["status"], "COMPLETED");
        EXPECT_EQ(queryParent("q" + std::to_string(n), parent)["data"]["status"], "COMPLETED");
    }
}

// A parent whose legs work at a logout is recovered at the next login and still followed: the
// client hears it is working again, then of its close leg's fill and, after a cancel of the
// parent, of its open leg's end, and the parent ends CANCELED with the fill counted once, also
// after a further logout and login that answer the same orders again.
TEST_F(OrvexAutoOrder, AParentKeptOverALogoutFollowsItsLegsToTheEnd) {
    ASSERT_NO_FATAL_FAILURE(restartReplaying());
    loginReady("l1");
    // SELL 7 with yesterday's long 5: CLOSEYESTERDAY 5 and OPEN 2, both resting.
    ASSERT_TRUE(isOk(sendAuto("a1", "kept-1", "rb2605", "SELL", 3700, 7)));
    learnChildren("kept-1");
    const std::vector<std::string> legs = sentLegs("kept-1");
    ASSERT_EQ(legs.size(), 2u);
    const std::string closeSysId = restingSysId(legs[0]);
    ASSERT_FALSE(closeSysId.empty());
    ASSERT_FALSE(restingSysId(legs[1]).empty());
    logout("o1");
    const std::size_t relogin = log_.size();
    loginReady("l2");

    mark_ = relogin;
    const auto working =
        parentUpdate("kept-1", [](const json& d) { return d["status"] == "OPENING"; });
    ASSERT_TRUE(working.has_value()) << "the recovered parent was never shown working again";
    EXPECT_EQ(legOf((*working)["data"], legs[0])["terminal"], false);

    ASSERT_TRUE(sim_->fillResting(closeSysId, 5));
    const auto filled = parentUpdate("kept-1", [&](const json& d) {
        return legOf(d, legs[0]).value("terminal", false);
    });
    ASSERT_TRUE(filled.has_value()) << "the close leg's fill never reached the parent";
    EXPECT_EQ(legOf((*filled)["data"], legs[0])["filled_volume"], 5);
    EXPECT_EQ((*filled)["data"]["close_filled_volume"], 5);
    EXPECT_EQ((*filled)["data"]["status"], "OPENING");

    mark_ = log_.size();
    send(R"({"type":"order.cancel","req_id":"c1","data":{"client_order_id":"kept-1"}})");
    ASSERT_TRUE(isOk(replyTo("c1")));
    const auto cancelled =
        parentUpdate("kept-1", [](const json& d) { return d["status"] == "CANCELED"; });
    ASSERT_TRUE(cancelled.has_value()) << "the parent never ended";
    EXPECT_EQ((*cancelled)["data"]["open_item"]["terminal"], true);
    EXPECT_EQ((*cancelled)["data"]["open_item"]["filled_volume"], 0);
    EXPECT_EQ((*cancelled)["data"]["close_filled_volume"], 5);

    logout("o2");
    loginReady("l3");
    const json again = queryParent("q1", "kept-1");
    EXPECT_EQ(again["data"]["status"], "CANCELED") << again.dump();
    EXPECT_EQ(again["data"]["close_filled_volume"], 5) << again.dump();
}

// The front drops the connection and the close leg fills while the gateway is away: after the
// automatic re-login the parent shows the leg's fill and end, as the broker holds them.
TEST_F(OrvexAutoOrder, ALegFilledWhileTheFrontWasAwayEndsInTheParent) {
    loginReady("l1");
    ASSERT_TRUE(isOk(sendAuto("a1", "away-1", "rb2605", "SELL", 3700, 7)));
    learnChildren("away-1");
    const std::vector<std::string> legs = sentLegs("away-1");
    ASSERT_EQ(legs.size(), 2u);
    const std::string closeSysId = restingSysId(legs[0]);
    ASSERT_FALSE(restingSysId(legs[1]).empty());

    mark_ = log_.size();
    sim_->dropAllConnections();
    ASSERT_TRUE(sim_->fillResting(closeSysId, 5));
    // The answer's order row ends the leg, its trade row brings the fill.
    const auto filled = parentUpdate("away-1", [&](const json& d) {
        return legOf(d, legs[0]).value("filled_volume", 0) > 0;
    });
    ASSERT_TRUE(filled.has_value()) << "the close leg's fill never reached the parent";
    EXPECT_EQ(legOf((*filled)["data"], legs[0])["filled_volume"], 5);
    EXPECT_EQ(legOf((*filled)["data"], legs[0])["terminal"], true);
    EXPECT_EQ((*filled)["data"]["close_filled_volume"], 5);
    EXPECT_EQ((*filled)["data"]["status"], "OPENING");
    ASSERT_TRUE(log_.ofType("bootstrap.complete", mark_).has_value());
    json now = queryParent("q1", "away-1");
    EXPECT_EQ(now["data"]["close_filled_volume"], 5) << now.dump();
}

// An order of an earlier process filled under the same order reference as an AUTO leg: the
// trade answers show both, and only the leg's own rows move the parent, while it runs (a
// client's trade query) and once kept over a logout (the next login's answers).
TEST_F(OrvexAutoOrder, AParentTakesNoFillOfAnotherOrderOfTheSameReference) {
    loginReady("l1");
    const std::string other = "6a1f0c2a-4444-4a5e-8c3d-5e6f7a8b9c01";
    mark_ = log_.size();
    const json otherOrder = restClose("n1", other);
    ASSERT_FALSE(otherOrder.is_null());
    const std::string otherSysId = restingSysId(other);
    ASSERT_FALSE(otherSysId.empty());
    ASSERT_TRUE(sim_->fillResting(otherSysId, 1));

    killOrvex();
    startOrvex({}, {{"TESK_INSTRUMENT_METADATA_CACHE_DIR", dir_.file("data/instrument-cache")}});
    loginReady("l2");
    ASSERT_TRUE(isOk(sendAuto("a1", "same-ref", "m2605", "BUY", 2940, 1)));
    learnChildren("same-ref");
    const std::vector<std::string> legs = sentLegs("same-ref");
    ASSERT_EQ(legs.size(), 1u);
    const json legOrder = firstOrderUpdate(legs[0]);
    ASSERT_FALSE(legOrder.is_null());
    // The new process's first session numbers its orders from the same reference.
    ASSERT_EQ(legOrder["data"]["order_ref"], otherOrder["data"]["order_ref"]);

    mark_ = log_.size();
    send(R"({"type":"query.trades","req_id":"t1"})");
    ASSERT_TRUE(log_.find(
                        [](const json& m) {
                            return m["type"] == "trade.update" &&
                                   m["data"]["is_query_response"] == true &&
                                   m["data"]["is_last"] == true;
                        },
                        mark_)
                    .has_value());
    EXPECT_EQ(queryParent("q0", "same-ref")["data"]["close_filled_volume"], 0);

    logout("o1");
    const std::size_t relogin = log_.size();
    loginReady("l3");
    mark_ = relogin;
    const auto recovered =
        parentUpdate("same-ref", [](const json& d) { return d["status"] == "CLOSING"; });
    ASSERT_TRUE(recovered.has_value()) << "the recovered parent was never shown working";
    EXPECT_EQ(legOf((*recovered)["data"], legs[0])["filled_volume"], 0);
    EXPECT_EQ((*recovered)["data"]["close_filled_volume"], 0);
    EXPECT_EQ(queryParent("q1", "same-ref")["data"]["close_filled_volume"], 0);
}

// An order of an earlier process still resting when a new process's AUTO leg draws its order
// reference fills live: the trade names the leg's reference but another exchange number, and
// the parent takes none of it.
TEST_F(OrvexAutoOrder, AParentTakesNoLiveFillOfAnEarlierOrderOfTheSameReference) {
    loginReady("l1");
    const std::string other = "6a1f0c2a-4444-4a5e-8c3d-5e6f7a8b9c02";
    const json otherOrder = restClose("n1", other);
    ASSERT_FALSE(otherOrder.is_null());
    const std::string otherSysId = restingSysId(other);
    ASSERT_FALSE(otherSysId.empty());

    killOrvex();
    startOrvex({}, {{"TESK_INSTRUMENT_METADATA_CACHE_DIR", dir_.file("data/instrument-cache")}});
    loginReady("l2");
    ASSERT_TRUE(isOk(sendAuto("a1", "live-same-ref", "m2605", "BUY", 2940, 1)));
    learnChildren("live-same-ref");
    const std::vector<std::string> legs = sentLegs("live-same-ref");
    ASSERT_EQ(legs.size(), 1u);
    const std::string legSysId = restingSysId(legs[0]);
    ASSERT_FALSE(legSysId.empty());
    ASSERT_NE(legSysId, otherSysId);
    const json legOrder = firstOrderUpdate(legs[0]);
    ASSERT_FALSE(legOrder.is_null());
    ASSERT_EQ(legOrder["data"]["order_ref"], otherOrder["data"]["order_ref"]);

    mark_ = log_.size();
    ASSERT_TRUE(sim_->fillResting(otherSysId, 1));
    ASSERT_TRUE(log_.find(
                        [&](const json& m) {
                            return m["type"] == "trade.update" &&
                                   m["data"]["order_sys_id"] == otherSysId;
                        },
                        mark_)
                    .has_value())
        << "the earlier order's fill never reached the client";
    const json parent = queryParent("q0", "live-same-ref");
    EXPECT_EQ(parent["data"]["close_filled_volume"], 0) << parent.dump();
    EXPECT_EQ(parent["data"]["open_filled_volume"], 0) << parent.dump();
    EXPECT_EQ(legOf(parent["data"], legs[0])["filled_volume"], 0) << parent.dump();

    // The leg's own fill still reaches the parent.
    mark_ = log_.size();
    ASSERT_TRUE(sim_->fillResting(legSysId, 1));
    const auto filled = parentUpdate("live-same-ref", [&](const json& d) {
        return legOf(d, legs[0]).value("filled_volume", 0) > 0;
    });
    ASSERT_TRUE(filled.has_value()) << "the leg's own fill never reached the parent";
    EXPECT_EQ(legOf((*filled)["data"], legs[0])["filled_volume"], 1);
}

// After a restart the legs are orders of an earlier process: the first login and every later
// one in the new process complete.
TEST_F(OrvexAutoOrder, WorkingLegsAtARestartDoNotStopTheLogins) {
    ASSERT_NO_FATAL_FAILURE(restartReplaying());
    loginReady("l1");
    ASSERT_TRUE(isOk(sendAuto("a1", "both-1", "rb2605", "SELL", 3600, 7)));
    learnChildren("both-1");
    childUpdate("both-1", "OPEN");
    killOrvex();
    startOrvex({}, {{"TESK_INSTRUMENT_METADATA_CACHE_DIR", dir_.file("data/instrument-cache")}});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("login " + std::to_string(round + 2));
        ASSERT_NO_FATAL_FAILURE(loginReady("l" + std::to_string(round + 2)));
        logout("o" + std::to_string(round));
    }
}

// After any failed session loading, a cancel of an order the gateway holds a route for still
// reaches the broker: by client id, by AUTO parent id, and by order reference with its session.
TEST_F(OrvexAutoOrder, CancelsGoOutAfterAFailedLogin) {
    loginReady("l1");
    ASSERT_TRUE(isOk(sendAuto("a1", "kept-1", "rb2605", "SELL", 3600, 7)));
    learnChildren("kept-1");
    childUpdate("kept-1", "OPEN");
    const std::string plain = "6a1f0c2a-1111-4a5e-8c3d-5e6f7a8b9c01";
    const std::string byRef = "6a1f0c2a-2222-4a5e-8c3d-5e6f7a8b9c02";
    json refOrder;
    for (const std::string& id : {plain, byRef}) {
        mark_ = log_.size();
        send(json{{"type", "order.new"},
                  {"req_id", "n-" + id},
                  {"data",
                   {{"client_order_id", id}, {"instrument_id", "m2605"}, {"direction", "BUY"},
                    {"offset", "OPEN"}, {"price_type", "LIMIT"}, {"price", 2940}, {"volume", 1}}}}
                 .dump());
        ASSERT_TRUE(isOk(replyTo("n-" + id)));
        const auto rests = log_.find(
            [&](const json& m) {
                return m["type"] == "order.update" && m["data"]["client_order_id"] == id &&
                       !m["data"]["order_sys_id"].get<std::string>().empty();
            },
            mark_);
        ASSERT_TRUE(rests.has_value()) << id;
        refOrder = (*rests)["data"];
    }
    logout("o1");
    sim_->failNextResponse("ReqQryInvestorPosition", 90, "query busy");
    mark_ = log_.size();
    send(R"({"type":"user.login","req_id":"l2","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}})");
    ASSERT_TRUE(log_.ofType("bootstrap.failed", mark_).has_value());

    const auto actions = sim_->handledRequestCount("ReqOrderAction");
    const json byClient = json{{"client_order_id", plain}};
    const json byParent = json{{"client_order_id", "kept-1"}};
    const json byOrderRef = json{{"order_ref", refOrder["order_ref"]},
                                 {"front_id", refOrder["front_id"]},
                                 {"session_id", refOrder["session_id"]},
                                 {"instrument_id", "m2605"}};
    int n = 0;
    for (const json& data : {byClient, byParent, byOrderRef}) {
        const std::string reqId = "c" + std::to_string(++n);
        mark_ = log_.size();
        send(json{{"type", "order.cancel"}, {"req_id", reqId}, {"data", data}}.dump());
        const json ack = replyTo(reqId);
        EXPECT_TRUE(isOk(ack)) << ack.dump();
    }
    // Both legs of the parent, the plain order and the one named by its reference.
    EXPECT_TRUE(testutil::waitFor(
        [&] { return sim_->handledRequestCount("ReqOrderAction") == actions + 4; }))
        << sim_->handledRequestCount("ReqOrderAction") - actions;
}

// A parent's only leg fills while a login of the gateway is under way, once the client holds
// that login's order answer: its order return and trade come live before the login has
// recovered the parent kept over the logout (with the login's trade answer held at the front
// until after the fill, and without any hold), or with the parent still running across a front
// drop and the automatic re-login. A close leg and an open leg; every route ends the parent
// COMPLETED with the leg's fill, as the broker holds it.
TEST_F(OrvexAutoOrder, ALegThatEndsDuringALoginEndsItsParent) {
    struct Case {
        const char* name;
        const char* direction;
        double price;  // rests
        int volume;
        const char* route;  // "logout-held", "logout", "drop"
    };
    // Yesterday's long 5 closes 2, 2 and 1; a buy opens (nothing is short).
    const Case cases[] = {
        {"close leg, trade answer held", "SELL", 3700, 2, "logout-held"},
        {"close leg", "SELL", 3700, 2, "logout"},
        {"close leg, front drop", "SELL", 3700, 1, "drop"},
        {"open leg", "BUY", 3300, 2, "logout"},
        {"open leg, trade answer held", "BUY", 3300, 2, "logout-held"},
    };
    loginReady("l1");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(++n);
        const std::string parent = "login-leg-" + id;
        const json ack = sendAuto("a" + id, parent, "rb2605", c.direction, c.price, c.volume,
                                  "AUTO_YESTERDAY_FIRST");
        ASSERT_TRUE(ack.is_object() && isOk(ack)) << ack.dump();
        learnChildren(parent);
        const std::vector<std::string> legs = sentLegs(parent);
        ASSERT_EQ(legs.size(), 1u);
        const std::string sysId = restingSysId(legs[0]);
        ASSERT_FALSE(sysId.empty());
        const std::string route = c.route;
        mark_ = log_.size();
        if (route == "drop") {
            sim_->dropAllConnections();
            const std::size_t away = afterTraderSeenAway(mark_);
            ASSERT_TRUE(orderAnswerEnd(away).has_value()) << "no re-login order answer";
            ASSERT_TRUE(sim_->fillResting(sysId, c.volume));
            ASSERT_TRUE(readyStatus(away).has_value());
        } else {
            logout("o" + id);
            if (route == "logout-held") sim_->holdNextAnswers("ReqQryTrade");
            loginAround("l" + id + "b", [&] {
                ASSERT_TRUE(sim_->fillResting(sysId, c.volume));
                if (route != "logout-held") return;
                ASSERT_TRUE(testutil::waitFor(
                    [&] { return sim_->heldFrameCount("ReqQryTrade") > 0; },
                    std::chrono::seconds(60)));
                sim_->releaseHeld("ReqQryTrade");
            });
            if (HasFatalFailure()) return;
        }
        const auto completed = parentUpdate(
            parent, [](const json& d) { return d["status"] == "COMPLETED"; });
        EXPECT_TRUE(completed.has_value()) << "the parent never completed";
        json now = queryParent("q" + id, parent);
        EXPECT_EQ(now["data"]["status"], "COMPLETED") << now.dump();
        json leg = legOf(now["data"], legs[0]);
        EXPECT_EQ(leg["filled_volume"], c.volume) << now.dump();
        EXPECT_EQ(leg["terminal"], true) << now.dump();
        const bool close = std::string(c.direction) == "SELL";
        EXPECT_EQ(now["data"][close ? "close_filled_volume" : "open_filled_volume"], c.volume)
            << now.dump();
    }
}

}  // namespace
