// What an AUTO parent's cancel did to each leg, through the real binary, the simulated front
// with the demo fixture (demo01 holds rb2605 long 5 from yesterday and m2605 short 3) and a real
// client: a leg whose cancel call the broker API refused is named in a failed answer and keeps
// working; a cancel that was lost, refused by the exchange or failed for a parent kept over a
// logout no longer stands once known; and the parent ends CANCELED only when a leg's cancel took
// effect, whatever route the cancel came by (also one sent while a login recovers the parent).
// An unfinished parent of a trading day that ended gets one last word that follows its legs'.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

constexpr const char* kCancelLostText = "撤单未送达交易服务，委托仍有效，可重新撤单";

class OrvexAutoCancel : public orvextest::OrvexSimLogin {
  protected:
    void adjustFixture(json& fixture) override { fixture["trading_day"] = "20261214"; }
    void SetUp() override {
        OrvexSimLogin::SetUp();
        startOrvex({}, {{"TESK_INSTRUMENT_METADATA_CACHE_DIR", dir_.file("data/instrument-cache")}});
    }
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    static bool isOk(const json& ack) { return ack["data"]["success"] == true; }

    void logout(const std::string& reqId) {
        ASSERT_TRUE(isOk(ask("user.logout", reqId, json::object())));
    }

    // An AUTO limit order; its legs (close legs first, then the open leg when one went out) once
    // all rest at the exchange, as client order id -> exchange number.
    struct Legs {
        std::vector<std::string> ids;
        std::vector<std::string> sysIds;
    };
    Legs restingAuto(const std::string& reqId, const std::string& parent,
                     const std::string& instrument, const std::string& direction, double price,
                     int volume) {
        Legs legs;
        const std::size_t from = log_.size();
        const json order = {{"instrument_id", instrument},
                            {"direction", direction},
                            {"open_close_mode", "AUTO_YESTERDAY_FIRST"},
                            {"parent_client_order_id", parent},
                            {"price", price},
                            {"volume", volume},
                            {"time_in_force", "GFD"}};
        // Right after a fill the position is re-read: until then nothing closes.
        json ack;
        int attempt = 0;
        EXPECT_TRUE(testutil::waitFor([&] {
            ack = ask("order.new", reqId + "-" + std::to_string(++attempt), order);
            const json& error = ack["data"]["error"];
            if (!error.is_object() || error.value("code", "") != "CLOSE_AVAILABILITY_UNAVAILABLE") {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
        }, std::chrono::seconds(30)));
        EXPECT_TRUE(isOk(ack)) << ack.dump();
        const auto first = parentUpdate(parent, [](const json& d) {
            const int rest = d["requested_volume"].get<int>() - d["planned_close_volume"].get<int>();
            return rest == 0 || d["open_item"]["submitted"] == true;
        }, from);
        if (!first) {
            ADD_FAILURE() << "no update of " << parent;
            return legs;
        }
        const json& d = (*first)["data"];
        for (const auto& c : d["close_items"]) legs.ids.push_back(c["client_order_id"]);
        if (d["open_item"]["submitted"] == true) legs.ids.push_back(d["open_item"]["client_order_id"]);
        for (const auto& id : legs.ids) {
            const auto resting = log_.find(
                [&](const json& m) {
                    return m["type"] == "order.update" && m["data"]["client_order_id"] == id &&
                           !m["data"]["order_sys_id"].get<std::string>().empty();
                },
                from);
            EXPECT_TRUE(resting.has_value()) << id;
            legs.sysIds.push_back(resting ? (*resting)["data"]["order_sys_id"].get<std::string>()
                                           : std::string());
        }
        return legs;
    }

    // The first "auto_order.update" of the parent from `from` on that satisfies `pred`.
    std::optional<json> parentUpdate(const std::string& parent,
                                     const std::function<bool(const json&)>& pred,
                                     std::size_t from) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "auto_order.update" && m["data"]["parent_id"] == parent &&
                       pred(m["data"]);
            },
            from);
    }
    static json legOf(const json& parent, const std::string& id) {
        for (const auto& item : parent["close_items"]) {
            if (item["client_order_id"] == id) return item;
        }
        return parent["open_item"]["client_order_id"] == id ? parent["open_item"] : json();
    }
    json queryParent(const std::string& reqId, const std::string& parent) {
        return ask("query.auto_parent", reqId, {{"parent_id", parent}});
    }
    json cancelParent(const std::string& reqId, const std::string& parent) {
        return ask("order.cancel", reqId, {{"client_order_id", parent}});
    }
    // The leg's order ended with that status from `from` on.
    bool legEnded(const std::string& id, const std::string& status, std::size_t from) {
        return log_.find(
                       [&](const json& m) {
                           return m["type"] == "order.update" &&
                                  m["data"]["client_order_id"] == id &&
                                  m["data"]["order_status"] == status;
                       },
                       from)
            .has_value();
    }
    // Fills every leg whole and returns the parent's update once all have ended.
    json fillAll(const std::string& parent, const Legs& legs, const std::vector<int>& volumes) {
        const std::size_t from = log_.size();
        for (std::size_t i = 0; i < legs.sysIds.size(); ++i) {
            EXPECT_TRUE(sim_->fillResting(legs.sysIds[i], volumes[i])) << legs.ids[i];
        }
        // The counts follow the trades, which may come after the order's end.
        const auto done = [](const json& leg) {
            return leg["terminal"] == true && leg["filled_volume"] == leg["volume"];
        };
        const auto ended = parentUpdate(parent, [&](const json& d) {
            for (const auto& c : d["close_items"]) {
                if (!done(c)) return false;
            }
            return d["open_item"]["submitted"] != true || done(d["open_item"]);
        }, from);
        EXPECT_TRUE(ended.has_value()) << "the legs never ended in the parent";
        return ended ? (*ended)["data"] : json();
    }

    // Logs demo01 in again; once the client holds the login's order answer, runs `between`,
    // then waits for a trader ready.
    void loginAround(const std::string& reqId, const std::function<void()>& between) {
        const std::size_t from = log_.size();
        const json ack = ask("user.login", reqId,
                             {{"site_id", "sim_main"}, {"user_id", "demo01"}, {"password", "demo123"}});
        ASSERT_TRUE(isOk(ack)) << ack.dump();
        ASSERT_TRUE(log_.find(
                            [](const json& m) {
                                return m["type"] == "order.update" &&
                                       m["data"]["is_query_response"] == true &&
                                       m["data"]["is_last"] == true;
                            },
                            from, std::chrono::seconds(60))
                        .has_value());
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
            ASSERT_TRUE(client_.sendText(R"({"type":"settlement.confirm","req_id":")" + reqId +
                                         R"(-s"})"));
            ASSERT_TRUE(log_.ofType("bootstrap.complete", from).has_value());
        }
        ASSERT_TRUE(readyStatus(from).has_value());
    }
};

// The broker API refuses a working leg's cancel call (its flow control, or a throw inside it):
// the answer fails and names the leg, the parent's cancel no longer stands on it, and when the
// leg fills the parent ends as its legs did. One leg on SHFE or DCE, and two legs of which one
// is cancelled and the refused one fills.
TEST_F(OrvexAutoCancel, ALegWhoseCancelCallFailedIsNamedAndEndsTheParentAsItDid) {
    struct Case {
        const char* name;
        const char* instrument;
        const char* direction;
        double price;
        int volume;
        const char* fault;  // "flow", "throw"
        int letThrough;     // leg cancels that go out before the refused one
        const char* ends;   // the parent's end once the refused leg filled
    };
    // rb2605 long 5: 2, 2, then 1 closed and 2 opened; m2605 short 3: 2 closed.
    const Case cases[] = {
        {"one leg, flow control", "rb2605", "SELL", 3525, 2, "flow", 0, "COMPLETED"},
        {"one leg, throw", "rb2605", "SELL", 3525, 2, "throw", 0, "COMPLETED"},
        {"one leg on DCE", "m2605", "BUY", 2900, 2, "flow", 0, "COMPLETED"},
        {"two legs, the open leg's refused", "rb2605", "SELL", 3525, 3, "flow", 1, "CANCELED"},
    };
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l1"));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        const std::string parent = "refused-" + tag;
        const Legs legs = restingAuto("a" + tag, parent, c.instrument, c.direction, c.price, c.volume);
        ASSERT_EQ(legs.ids.size(), static_cast<std::size_t>(c.letThrough + 1));
        if (std::string(c.fault) == "throw") {
            ASSERT_TRUE(sim_->throwNextCall("ReqOrderAction"));
        } else {
            ASSERT_TRUE(sim_->failNextCall("ReqOrderAction", -2, c.letThrough));
        }
        const std::string refused = legs.ids.back();
        const std::size_t from = log_.size();
        const json ack = cancelParent("c" + tag, parent);
        EXPECT_EQ(ack["data"]["success"], false) << ack.dump();
        const json& error = ack["data"]["error"];
        EXPECT_EQ(error.is_object() ? error["code"] : json(), "CANCEL_ORDER_FAILED") << ack.dump();
        EXPECT_EQ(ack["data"]["client_order_id"], parent) << ack.dump();
        EXPECT_EQ(ack["data"].value("working_legs", json()), json::array({refused})) << ack.dump();
        if (c.letThrough > 0) {
            EXPECT_TRUE(legEnded(legs.ids.front(), "CANCELED", from));
        }
        const auto told = parentUpdate(parent, [&](const json& d) {
            return c.letThrough == 0 || legOf(d, legs.ids.front())["terminal"] == true;
        }, from);
        ASSERT_TRUE(told.has_value()) << "the parent's change never reached the client";
        EXPECT_EQ((*told)["data"]["cancel_requested"], c.letThrough > 0) << told->dump();
        EXPECT_EQ(legOf((*told)["data"], refused)["terminal"], false) << told->dump();

        const std::size_t filling = log_.size();
        ASSERT_TRUE(sim_->fillResting(legs.sysIds.back(), c.volume - (c.letThrough > 0 ? 1 : 0)));
        const auto ended = parentUpdate(parent, [&](const json& d) {
            return legOf(d, refused)["terminal"] == true;
        }, filling);
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ((*ended)["data"]["status"], c.ends) << ended->dump();
        EXPECT_EQ(queryParent("q" + tag, parent)["data"]["status"], c.ends);
    }
}

// The connection is lost with the close leg's cancel queued, and the open leg's cancel call is
// refused while the trader is away: the answer names the open leg; after the re-login the close
// leg's lost cancel is told, the parent's cancel no longer stands, and both legs fill whole: the
// parent ends as a filled parent ends.
TEST_F(OrvexAutoCancel, CancelsLostWithTheConnectionLeaveTheParentFilled) {
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l1"));
    const Legs legs = restingAuto("a1", "lost-1", "rb2605", "SELL", 3525, 7);
    ASSERT_EQ(legs.ids.size(), 2u);
    ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqOrderAction"));
    const std::size_t from = log_.size();
    const json ack = cancelParent("c1", "lost-1");
    EXPECT_EQ(ack["data"]["success"], false) << ack.dump();
    EXPECT_EQ(ack["data"].value("working_legs", json()), json::array({legs.ids[1]})) << ack.dump();

    const std::size_t away = afterTraderSeenAway(from);
    ASSERT_TRUE(readyStatus(away).has_value());
    const auto lost = log_.find(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == legs.ids[0] &&
                   m["data"]["status_msg"] == kCancelLostText;
        },
        from);
    ASSERT_TRUE(lost.has_value()) << "the lost cancel was never told";
    const auto after = log_.find([](const json&) { return true; }, log_.lastIndex() + 1);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ((*after)["type"], "auto_order.update") << after->dump();
    EXPECT_EQ((*after)["data"]["cancel_requested"], false) << after->dump();

    const json ended = fillAll("lost-1", legs, {5, 2});
    EXPECT_EQ(ended["status"], "COMPLETED") << ended.dump();
    EXPECT_EQ(ended["cancel_requested"], false) << ended.dump();
    EXPECT_EQ(ended["close_filled_volume"], 5);
}

// A parent's cancel that never took effect: lost before it left, refused by the exchange, or
// failed at the call for a parent kept over a logout. The parent's cancel no longer stands once
// that is known, and when its leg fills whole the parent ends COMPLETED, not CANCELED.
class OrvexAutoCancelMissed : public OrvexAutoCancel {
  protected:
    void run(const std::string& route) {
        ASSERT_NO_FATAL_FAILURE(loginReadyAs("l1"));
        const std::string parent = "missed-" + route;
        const Legs legs = restingAuto("a1", parent, "rb2605", "SELL", 3525, 1);
        ASSERT_EQ(legs.ids.size(), 1u);
        if (route == "kept") {
            logout("o1");
            ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
            ASSERT_TRUE(sim_->failNextCall("ReqOrderAction", -2));
        } else if (route == "lost") {
            ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqOrderAction"));
        } else {
            sim_->rejectNextCancel();
        }
        const std::size_t from = log_.size();
        const json ack = cancelParent("c1", parent);
        EXPECT_EQ(ack["data"]["success"], route != "kept") << ack.dump();
        if (route == "lost") {
            ASSERT_TRUE(readyStatus(afterTraderSeenAway(from)).has_value());
        }
        if (route != "kept") {
            // The leg's own word that its cancel did not take, then the parent's.
            const auto word = log_.find(
                [&](const json& m) {
                    return m["type"] == "order.update" &&
                           m["data"]["client_order_id"] == legs.ids[0] &&
                           m["data"]["order_submit_status"] == "CANCEL_REJECTED";
                },
                from);
            ASSERT_TRUE(word.has_value()) << "the leg's cancel was never answered";
            const auto after = log_.find([](const json&) { return true; }, log_.lastIndex() + 1);
            ASSERT_TRUE(after.has_value());
            ASSERT_EQ((*after)["type"], "auto_order.update") << after->dump();
            EXPECT_EQ((*after)["data"]["cancel_requested"], false) << after->dump();
        } else {
            EXPECT_EQ(ack["data"].value("working_legs", json()), json::array({legs.ids[0]})) << ack.dump();
        }
        const json ended = fillAll(parent, legs, {1});
        EXPECT_EQ(ended["status"], "COMPLETED") << ended.dump();
        EXPECT_EQ(ended["cancel_requested"], false) << ended.dump();
        EXPECT_EQ(ended["close_filled_volume"], 1);
        const json now = queryParent("q1", parent);
        EXPECT_EQ(now["data"]["status"], "COMPLETED") << now.dump();
    }
};

TEST_F(OrvexAutoCancelMissed, LostBeforeItLeft) { run("lost"); }
TEST_F(OrvexAutoCancelMissed, RefusedByTheExchange) { run("refused"); }
TEST_F(OrvexAutoCancelMissed, FailedForAParentKeptOverALogout) { run("kept"); }

// A parent kept over a logout is cancelled while the next login recovers it (its trade answer
// held at the front): the leg is cancelled, and once the login is done the parent has ended
// CANCELED with its cancel standing, as the same cancel after the login ends it.
TEST_F(OrvexAutoCancel, AKeptParentCancelledDuringTheLoginEndsCanceled) {
    struct Case {
        const char* name;
        bool duringLogin;
    };
    const Case cases[] = {{"during the login", true}, {"after the login", false}};
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l1"));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        const std::string parent = "kept-" + tag;
        const Legs legs = restingAuto("a" + tag, parent, "rb2605", "SELL", 3525, 2);
        ASSERT_EQ(legs.ids.size(), 1u);
        logout("o" + tag);
        const std::size_t from = log_.size();
        const auto cancel = [&] {
            const json ack = cancelParent("c" + tag, parent);
            EXPECT_TRUE(isOk(ack)) << ack.dump();
            EXPECT_TRUE(legEnded(legs.ids[0], "CANCELED", from));
        };
        if (c.duringLogin) {
            sim_->holdNextAnswers("ReqQryTrade");
            ASSERT_NO_FATAL_FAILURE(loginAround("l" + tag + "b", [&] {
                cancel();
                ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryTrade") > 0; },
                                              std::chrono::seconds(60)));
                sim_->releaseHeld("ReqQryTrade");
            }));
        } else {
            ASSERT_NO_FATAL_FAILURE(loginReadyAs("l" + tag + "b"));
            cancel();
        }
        const auto ended = parentUpdate(parent, [&](const json& d) {
            return legOf(d, legs.ids[0])["terminal"] == true && d["status"] != "RECOVERY_REQUIRED";
        }, from);
        ASSERT_TRUE(ended.has_value()) << "the parent never ended";
        EXPECT_EQ((*ended)["data"]["status"], "CANCELED") << ended->dump();
        EXPECT_EQ((*ended)["data"]["cancel_requested"], true) << ended->dump();
        const json now = queryParent("q" + tag, parent);
        EXPECT_EQ(now["data"]["status"], "CANCELED") << now.dump();
        EXPECT_EQ(now["data"]["cancel_requested"], true) << now.dump();
        EXPECT_EQ(now["data"]["close_filled_volume"], 0) << now.dump();
    }
}

// A parent's cancel sent while the login's order answer waits at the front, refused by the
// exchange: after the answer the leg's refusal follows its row, and the parent's word that its
// cancel no longer stands follows the refusal.
TEST_F(OrvexAutoCancel, ALegsCancelRefusedDuringTheLoginIsFollowedByTheParentsWord) {
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l1"));
    const std::string parent = "refused-in-login";
    const Legs legs = restingAuto("a1", parent, "rb2605", "SELL", 3525, 1);
    ASSERT_EQ(legs.ids.size(), 1u);
    logout("o1");
    const std::size_t from = log_.size();
    sim_->holdNextAnswers("ReqQryOrder");
    ASSERT_TRUE(isOk(ask("user.login", "l2",
                         {{"site_id", "sim_main"}, {"user_id", "demo01"}, {"password", "demo123"}})));
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryOrder") > 0; },
                                  std::chrono::seconds(60)));
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":true"}, from).has_value());
    sim_->rejectNextCancel();
    const auto actions = sim_->handledRequestCount("ReqOrderAction");
    const json ack = cancelParent("c1", parent);
    ASSERT_TRUE(isOk(ack)) << ack.dump();
    ASSERT_TRUE(testutil::waitFor(
        [&] { return sim_->handledRequestCount("ReqOrderAction") > actions; }));
    sim_->releaseHeld();

    const auto row = log_.find(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == legs.ids[0] &&
                   m["data"]["is_query_response"] == true;
        },
        from, std::chrono::seconds(60));
    ASSERT_TRUE(row.has_value()) << "the leg's row never came";
    const auto refusal = log_.find(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == legs.ids[0] &&
                   m["data"]["order_submit_status"] == "CANCEL_REJECTED";
        },
        log_.lastIndex() + 1, std::chrono::seconds(30));
    ASSERT_TRUE(refusal.has_value()) << "the leg's refusal never followed its row";
    const std::size_t refusalAt = log_.lastIndex();
    const auto word = log_.find([](const json&) { return true; }, refusalAt + 1);
    ASSERT_TRUE(word.has_value()) << "nothing followed the refusal";
    ASSERT_EQ((*word)["type"], "auto_order.update") << word->dump();
    EXPECT_EQ((*word)["data"]["parent_id"], parent) << word->dump();
    EXPECT_EQ((*word)["data"]["cancel_requested"], false) << word->dump();
    EXPECT_EQ(legOf((*word)["data"], legs.ids[0])["terminal"], false) << word->dump();
    ASSERT_TRUE(readyStatus(from).has_value());

    const json ended = fillAll(parent, legs, {1});
    EXPECT_EQ(ended["status"], "COMPLETED") << ended.dump();
    EXPECT_EQ(queryParent("q1", parent)["data"]["cancel_requested"], false);
}

// An AUTO parent still working when its trading day ends: its leg gets the day's last word, and
// the parent one last update that follows it: UNKNOWN when the day moved while the gateway was
// logged out (the leg may have filled meanwhile; in one case it did), its legs' end when the
// gateway heard the day move live. It is still found for the new day.
TEST_F(OrvexAutoCancel, AParentOfAnEndedDayGetsALastWordFromItsLegs) {
    struct Case {
        const char* name;
        const char* route;  // "logout", "logout-filled", "live"
        const char* day;
        const char* legStatus;
        const char* ends;
    };
    const Case cases[] = {
        {"logged out", "logout", "20261215", "UNKNOWN", "UNKNOWN"},
        {"logged out, the leg filled meanwhile", "logout-filled", "20261216", "UNKNOWN", "UNKNOWN"},
        {"live day move", "live", "20261217", "CANCELED", "COMPLETED"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        const std::string parent = "day-" + tag;
        const std::string route = c.route;
        ASSERT_NO_FATAL_FAILURE(loginReadyAs("l" + tag));
        const Legs legs = restingAuto("a" + tag, parent, "rb2605", "SELL", 3525, 2);
        ASSERT_EQ(legs.ids.size(), 1u);
        std::size_t from = log_.size();
        std::string error;
        if (route == "live") {
            ASSERT_TRUE(sim_->advanceTradingDayLive(c.day, &error)) << error;
        } else {
            logout("o" + tag);
            if (route == "logout-filled") ASSERT_TRUE(sim_->fillResting(legs.sysIds[0], 2));
            ASSERT_TRUE(sim_->advanceTradingDay(c.day, &error)) << error;
            from = log_.size();
            ASSERT_NO_FATAL_FAILURE(loginReadyAs("l" + tag + "b"));
        }
        const auto last = log_.find(
            [&](const json& m) {
                return m["type"] == "order.update" && m["data"]["client_order_id"] == legs.ids[0] &&
                       m["data"]["order_terminal"] == true;
            },
            from, std::chrono::seconds(60));
        ASSERT_TRUE(last.has_value()) << "the leg never got its last word";
        EXPECT_EQ((*last)["data"]["order_status"], c.legStatus) << last->dump();
        const auto word = parentUpdate(parent, [](const json& d) {
            return d["status"] != "RECOVERY_REQUIRED" && d["status"] != "CLOSING";
        }, from);
        ASSERT_TRUE(word.has_value()) << "the parent never got its last word";
        const json& d = (*word)["data"];
        EXPECT_EQ(d["status"], c.ends) << word->dump();
        EXPECT_EQ(legOf(d, legs.ids[0])["terminal"], true) << word->dump();
        EXPECT_EQ(d["close_filled_volume"], 0) << word->dump();
        EXPECT_EQ(d["cancel_requested"], false) << word->dump();
        const json now = queryParent("q" + tag, parent);
        EXPECT_EQ(now["data"]["status"], c.ends) << now.dump();
        logout("e" + tag);  // the next case logs in on its own day
    }
}

// Two cancels of a parent back to back on a slow link (a double click): the exchange refuses
// the first and takes the second, or the second's call fails while the first is on its way.
// The leg ends cancelled with nothing traded, so the parent ends CANCELED with its cancel
// standing, and no answer names the leg as left working. Also for a parent kept over a logout;
// the same two cancels with no fault are the control.
TEST_F(OrvexAutoCancel, ADoubleCancelEndsTheParentCanceledWhateverBecameOfEachCancel) {
    struct Case {
        const char* name;
        const char* fault;  // "", "refuse-first", "fail-second"
        bool kept;
    };
    const Case cases[] = {
        {"no fault", "", false},
        {"the exchange refuses the first", "refuse-first", false},
        {"the second's call fails", "fail-second", false},
        {"kept over a logout, the second's call fails", "fail-second", true},
    };
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l1"));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        const std::string parent = "double-" + tag;
        const Legs legs = restingAuto("a" + tag, parent, "rb2605", "SELL", 3525, 2);
        ASSERT_EQ(legs.ids.size(), 1u);
        if (c.kept) {
            logout("o" + tag);
            ASSERT_NO_FATAL_FAILURE(loginReadyAs("l" + tag + "b"));
        }
        const std::string fault = c.fault;
        if (fault == "refuse-first") sim_->rejectNextCancel();
        if (fault == "fail-second") {
            ASSERT_TRUE(sim_->failNextCall("ReqOrderAction", -2, 1));
        }
        sim_->setAnswerDelay(std::chrono::milliseconds(1500));
        const std::size_t from = log_.size();
        const std::string first = "c" + tag + "a";
        const std::string second = "c" + tag + "b";
        for (const auto& reqId : {first, second}) {
            ASSERT_TRUE(client_.sendText(
                json{{"type", "order.cancel"}, {"req_id", reqId}, {"data", {{"client_order_id", parent}}}}
                    .dump()));
        }
        const auto firstAck = log_.reply(first, from);
        const auto secondAck = log_.reply(second, from);
        sim_->setAnswerDelay(std::chrono::milliseconds(0));
        ASSERT_TRUE(firstAck && secondAck);
        for (const json& ack : {*firstAck, *secondAck}) {
            EXPECT_FALSE(ack["data"].contains("working_legs")) << ack.dump();
        }
        EXPECT_TRUE(isOk(*firstAck)) << firstAck->dump();
        ASSERT_TRUE(log_.find([&](const json& m) {
                        return m["type"] == "order.update" && m["data"]["client_order_id"] == legs.ids[0] &&
                               m["data"]["order_status"] == "CANCELED";
                    }, from, std::chrono::seconds(30)).has_value())
            << "the leg was never cancelled";
        const auto ended = parentUpdate(parent, [&](const json& d) {
            return legOf(d, legs.ids[0])["terminal"] == true && d["status"] != "RECOVERY_REQUIRED";
        }, from);
        ASSERT_TRUE(ended.has_value()) << "the parent never ended";
        EXPECT_EQ((*ended)["data"]["status"], "CANCELED") << ended->dump();
        EXPECT_EQ((*ended)["data"]["cancel_requested"], true) << ended->dump();
        EXPECT_EQ((*ended)["data"]["close_filled_volume"], 0) << ended->dump();
        const json now = queryParent("q" + tag, parent);
        EXPECT_EQ(now["data"]["status"], "CANCELED") << now.dump();
    }
}

// A parent kept over a logout whose leg's cancelled return comes before the cancel call
// returns: during the login (its order answer held at the front) and after it. The leg ended
// with a cancel on its way: the parent ends CANCELED.
TEST_F(OrvexAutoCancel, AKeptParentsLegEndingBeforeItsCancelCallReturnsEndsItCanceled) {
    struct Case {
        const char* name;
        bool duringLogin;
    };
    const Case cases[] = {{"during the login", true}, {"after the login", false}};
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l1"));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        const std::string parent = "early-" + tag;
        const Legs legs = restingAuto("a" + tag, parent, "rb2605", "SELL", 3525, 2);
        ASSERT_EQ(legs.ids.size(), 1u);
        logout("o" + tag);
        const std::size_t from = log_.size();
        if (c.duringLogin) {
            sim_->holdNextAnswers("ReqQryOrder");
            ASSERT_TRUE(isOk(ask("user.login", "l" + tag + "b",
                                 {{"site_id", "sim_main"}, {"user_id", "demo01"}, {"password", "demo123"}})));
            ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryOrder") > 0; },
                                          std::chrono::seconds(60)));
            ASSERT_TRUE(statusWith({"\"trader_logged_in\":true"}, from).has_value());
        } else {
            ASSERT_NO_FATAL_FAILURE(loginReadyAs("l" + tag + "b"));
        }
        ASSERT_TRUE(sim_->answerBeforeReturn("ReqOrderAction"));
        const json ack = cancelParent("c" + tag, parent);
        EXPECT_TRUE(isOk(ack)) << ack.dump();
        if (c.duringLogin) {
            sim_->releaseHeld();
            ASSERT_TRUE(readyStatus(from).has_value());
        }
        EXPECT_TRUE(log_.find([&](const json& m) {
                        return m["type"] == "order.update" && m["data"]["client_order_id"] == legs.ids[0] &&
                               m["data"]["order_status"] == "CANCELED";
                    }, from, std::chrono::seconds(30)).has_value());
        const auto ended = parentUpdate(parent, [&](const json& d) {
            return legOf(d, legs.ids[0])["terminal"] == true && d["status"] != "RECOVERY_REQUIRED";
        }, from);
        ASSERT_TRUE(ended.has_value()) << "the parent never ended";
        EXPECT_EQ((*ended)["data"]["status"], "CANCELED") << ended->dump();
        EXPECT_EQ((*ended)["data"]["cancel_requested"], true) << ended->dump();
        const json now = queryParent("q" + tag, parent);
        EXPECT_EQ(now["data"]["status"], "CANCELED") << now.dump();
        EXPECT_EQ(now["data"]["cancel_requested"], true) << now.dump();
    }
}

// A parent that had ended before its session ended is still found by the query, as it ended,
// for the rest of its trading day (its word may have been owed to a client that never took it).
TEST_F(OrvexAutoCancel, AParentEndedBeforeALogoutIsFoundForItsDay) {
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l1"));
    const Legs legs = restingAuto("a1", "done-1", "rb2605", "SELL", 3525, 2);
    ASSERT_EQ(legs.ids.size(), 1u);
    const std::size_t from = log_.size();
    ASSERT_TRUE(isOk(cancelParent("c1", "done-1")));
    ASSERT_TRUE(parentUpdate("done-1", [](const json& d) { return d["status"] == "CANCELED"; }, from)
                    .has_value());
    logout("o1");
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
    const json now = queryParent("q1", "done-1");
    EXPECT_TRUE(isOk(now)) << now.dump();
    EXPECT_EQ(now["data"]["status"], "CANCELED") << now.dump();
    EXPECT_EQ(now["data"]["cancel_requested"], true) << now.dump();
}

}  // namespace

