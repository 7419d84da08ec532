// Another account's login in between, through the real binary, the simulated front with the demo
// fixture and a real client: demo01 leaves orders working, logs out, demo02 (who holds nothing)
// logs in and out, and demo01 logs in again. demo01's working orders never fail demo02's login
// nor size demo02's orders, and what the gateway keeps for demo01's next login (the client's ids
// behind the broker's routes, an old day's working orders, unanswered cancels and withdrawals,
// AUTO parents and their legs) is still there when demo01 comes back.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvex_demo_requests.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

constexpr const char* kUnheardText =
    "交易日已切换，委托失效；最后回报后的成交情况未知，请以持仓和结算单为准";
constexpr const char* kCancelLostText = "撤单未送达交易服务，委托仍有效，可重新撤单";
constexpr const char* kWithdrawalLostText =
    "撤销行权委托未送达交易服务，行权委托仍有效，可重新撤销";

bool isOrderOf(const json& m, const std::string& clientOrderId) {
    return m["type"] == "order.update" && m["data"]["client_order_id"] == clientOrderId;
}

class OrvexOtherAccount : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    void start(std::vector<std::string> extra = {}) {
        ASSERT_NO_FATAL_FAILURE(startOrvex(
            std::move(extra),
            {{"TESK_INSTRUMENT_METADATA_CACHE_DIR", dir_.file("data/instrument-cache")}}));
    }

    // Logs the user in and waits for a trader that takes orders (the statement confirmed when
    // the loading asks); a failed loading fails the test at once. Returns where the login's
    // messages begin.
    std::size_t loginReady(const std::string& user, const std::string& reqId) {
        const std::size_t from = mark();
        const std::string password = user == "demo02" ? "demo456" : "demo123";
        EXPECT_TRUE(client_.sendText(
            json{{"type", "user.login"},
                 {"req_id", reqId},
                 {"data", {{"site_id", "sim_main"}, {"user_id", user}, {"password", password}}}}
                .dump()));
        const json ack = replyTo(reqId, from);
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        const auto rest = log_.find(
            [](const json& m) {
                return (m["type"] == "bootstrap.progress" &&
                        m["data"]["bootstrap_phase"] == "settlement_awaiting_user") ||
                       m["type"] == "bootstrap.complete" || m["type"] == "bootstrap.failed";
            },
            from, std::chrono::seconds(60));
        if (!rest || (*rest)["type"] == "bootstrap.failed") {
            ADD_FAILURE() << user << "'s loading failed: " << (rest ? rest->dump() : "no end");
            return from;
        }
        if ((*rest)["type"] != "bootstrap.complete") {
            send(R"({"type":"settlement.confirm","req_id":")" + reqId + R"(-s"})");
            const auto ended = log_.find(
                [](const json& m) {
                    return m["type"] == "bootstrap.complete" || m["type"] == "bootstrap.failed";
                },
                from, std::chrono::seconds(60));
            if (!ended || (*ended)["type"] != "bootstrap.complete") {
                ADD_FAILURE() << user << "'s loading failed: " << (ended ? ended->dump() : "");
                return from;
            }
        }
        const auto ready = log_.find(
            [&](const json& m) {
                return m["type"] == "connection.status" && m["data"]["trader_ready"] == true &&
                       m["data"]["account_id"] == user &&
                       m["data"]["startup_reconciliation"] == "COMPLETE";
            },
            from, std::chrono::seconds(60));
        EXPECT_TRUE(ready.has_value()) << user << " never became ready";
        return from;
    }

    void logout(const std::string& reqId) {
        const std::size_t from = send(R"({"type":"user.logout","req_id":")" + reqId + R"("})");
        EXPECT_EQ(replyTo(reqId, from)["data"]["success"], true);
        ASSERT_TRUE(log_.find(
                            [](const json& m) {
                                return m["type"] == "connection.status" &&
                                       m["data"]["site_id"] == "" &&
                                       m["data"]["session_lifecycle"] == "LOGIN_REQUIRED";
                            },
                            from, std::chrono::seconds(30))
                        .has_value());
    }

    // demo02 logs in, is ready, and logs out.
    void otherAccountInAndOut(const std::string& tag) {
        loginReady("demo02", "b" + tag);
        ASSERT_FALSE(HasFailure());
        ASSERT_NO_FATAL_FAILURE(logout("bo" + tag));
    }

    // An AUTO order; its acknowledgement.
    json sendAuto(const std::string& reqId, const std::string& parent, const std::string& direction,
                  int price, int volume) {
        return ask("order.new", reqId,
                   {{"instrument_id", "rb2605"},
                    {"direction", direction},
                    {"open_close_mode", "AUTO_TODAY_FIRST"},
                    {"parent_client_order_id", parent},
                    {"price", price},
                    {"volume", volume},
                    {"time_in_force", "GFD"}});
    }
    // The first "auto_order.update" of the parent from `from` on that satisfies `pred`.
    std::optional<json> parentUpdate(const std::string& parent, std::size_t from,
                                     const std::function<bool(const json&)>& pred) {
        return log_.find(
            [&](const json& m) {
                return m["type"] == "auto_order.update" && m["data"]["parent_id"] == parent &&
                       pred(m["data"]);
            },
            from);
    }
    // The exchange number of a leg once its order rests; "" when it never did.
    std::string restingLeg(const std::string& legId, std::size_t from) {
        const auto resting = log_.find(
            [&](const json& m) {
                return isOrderOf(m, legId) && !m["data"]["order_sys_id"].get<std::string>().empty();
            },
            from);
        return resting ? (*resting)["data"]["order_sys_id"].get<std::string>() : std::string();
    }

    // Cancels by client id (an order's, or an AUTO parent's) and waits for the order ended.
    void cancelEnds(const std::string& reqId, const std::string& id, const std::string& orderId) {
        const std::size_t from = mark();
        const json ack = ask("order.cancel", reqId, {{"client_order_id", id}});
        EXPECT_EQ(ack["data"]["success"], true) << ack.dump();
        EXPECT_TRUE(log_.find(
                            [&](const json& m) {
                                return isOrderOf(m, orderId) &&
                                       m["data"]["order_status"] == "CANCELED";
                            },
                            from, std::chrono::seconds(30))
                        .has_value())
            << orderId << " was never cancelled";
    }

    // Everything the client is to be sent by now has come: a round trip after it.
    void roundTrip(const std::string& reqId) {
        const std::size_t at = send(R"({"type":"query.account","req_id":")" + reqId + R"("})");
        ASSERT_TRUE(log_.find([&](const json& m) { return m["req_id"] == reqId; }, at).has_value());
    }
    // The messages from `from` to now that `pred` picks.
    template <typename Pred>
    int count(Pred pred, std::size_t from) const {
        int n = 0;
        for (std::size_t i = from; i < log_.size(); ++i) {
            if (pred(json::parse(log_.texts()[i]))) ++n;
        }
        return n;
    }
};

// demo01's working close (a plain one, or an AUTO order's close leg), left by a logout or by the
// idle logout, or filled at the broker while logged out: demo02 loads and trades, its AUTO sell
// sized from its own (empty) positions; demo01 comes back and cancels its close by the id it
// sent it under.
enum class Route { Logout, IdleLogout, FilledWhileAway };
struct CloseCase {
    const char* name;
    bool autoLeg;
    Route route;
    bool otherAccountAuto;  // demo02 sends an AUTO sell
};

class OrvexOtherAccountClose : public OrvexOtherAccount {
  protected:
    void run(const std::vector<CloseCase>& cases) {
        ASSERT_NO_FATAL_FAILURE(start({"--idle-logout-timeout", "1"}));
        int n = 0;
        for (const CloseCase& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_NO_FATAL_FAILURE(runCase(c, std::to_string(++n)));
        }
    }

    void runCase(const CloseCase& c, const std::string& tag) {
        loginReady("demo01", "a" + tag);
        ASSERT_FALSE(HasFailure());
        std::string closeId = "5d6e7f80-1111-4a2b-8c3d-4e5f6a7b8c0" + tag;
        std::string cancelId = closeId;
        std::string sysId;
        if (c.autoLeg) {
            cancelId = "close-parent-" + tag;
            const std::size_t from = mark();
            const json ack = sendAuto("p" + tag, cancelId, "SELL", 3700, 2);
            ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
            const auto update = parentUpdate(cancelId, from, [](const json& d) {
                return !d["close_items"].empty() && d["close_items"][0]["submitted"] == true;
            });
            ASSERT_TRUE(update.has_value());
            ASSERT_EQ((*update)["data"]["close_items"][0]["volume"], 2) << update->dump();
            closeId = (*update)["data"]["close_items"][0]["client_order_id"];
            sysId = restingLeg(closeId, from);
        } else {
            sysId = restingOrder("o" + tag, closeId, "rb2605", "SELL", "CLOSE", 3525, 2);
        }
        ASSERT_FALSE(sysId.empty());

        if (c.route == Route::IdleLogout) {
            const auto logouts = sim_->logoutCount();
            client_.close();
            ASSERT_TRUE(testutil::waitFor([&] { return sim_->logoutCount() == logouts + 1; }));
            ASSERT_TRUE(testutil::waitFor([&] { return sim_->traderConnectionCount() == 0; }));
            const std::size_t at = mark();
            ASSERT_EQ(client_.connect(port_, "/?token=" + orvextest::readToken(dir_.file("data"))),
                      101);
            // The idle logout's release has ended.
            ASSERT_TRUE(log_.find(
                                [](const json& m) {
                                    return m["type"] == "connection.status" &&
                                           m["data"]["site_id"] == "" &&
                                           m["data"]["session_lifecycle"] == "LOGIN_REQUIRED";
                                },
                                at, std::chrono::seconds(30))
                            .has_value());
        } else {
            ASSERT_NO_FATAL_FAILURE(logout("out" + tag));
        }
        if (c.route == Route::FilledWhileAway) ASSERT_TRUE(sim_->fillResting(sysId, 2));

        // demo02 loads, whatever demo01 left working.
        loginReady("demo02", "b" + tag);
        ASSERT_FALSE(HasFailure());
        if (c.otherAccountAuto) {
            // Sized from demo02's own positions: nothing to close, one open leg.
            const std::size_t from = mark();
            const json ack = sendAuto("q" + tag, "other-open-" + tag, "SELL", 3700, 1);
            ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
            const auto update = parentUpdate("other-open-" + tag, from, [](const json& d) {
                return d["open_item"]["submitted"] == true;
            });
            ASSERT_TRUE(update.has_value());
            const json& d = (*update)["data"];
            EXPECT_EQ(d["planned_close_volume"], 0) << update->dump();
            EXPECT_TRUE(d["close_items"].empty()) << update->dump();
            EXPECT_EQ(d["open_item"]["volume"], 1) << update->dump();
            const std::string openLeg = d["open_item"]["client_order_id"];
            EXPECT_FALSE(restingLeg(openLeg, from).empty());
            cancelEnds("qc" + tag, "other-open-" + tag, openLeg);
        }
        ASSERT_NO_FATAL_FAILURE(logout("bo" + tag));

        // demo01 comes back; its close still works under the id it was sent under, or its
        // fill shows.
        const std::size_t back = loginReady("demo01", "c" + tag);
        ASSERT_FALSE(HasFailure());
        if (c.route == Route::FilledWhileAway) {
            EXPECT_TRUE(log_.find(
                                [&](const json& m) {
                                    return isOrderOf(m, closeId) &&
                                           m["data"]["order_status"] == "FILLED";
                                },
                                back)
                            .has_value());
        } else {
            cancelEnds("k" + tag, cancelId, closeId);
        }
        ASSERT_NO_FATAL_FAILURE(logout("co" + tag));
    }
};

TEST_F(OrvexOtherAccountClose, AnotherAccountsWorkingCloseNeverFailsALoginNorSizesItsOrders) {
    run({{"plain close, logout", false, Route::Logout, true},
         {"AUTO close leg, logout", true, Route::Logout, false}});
}

TEST_F(OrvexOtherAccountClose, AnotherAccountsCloseLeftByTheIdleLogoutOrFilledNeverFailsALogin) {
    run({{"plain close, idle logout", false, Route::IdleLogout, false},
         {"plain close filled while logged out", false, Route::FilledWhileAway, false}});
}

// The day moves while demo01's buy and close rest and nobody is logged in; demo02 logs in and out
// on the new day. demo02's login is not failed by demo01's close, and is not told of demo01's
// orders; demo01's next login gives each its old day's final word, under its own id.
TEST_F(OrvexOtherAccount, TheOldDaysFinalWordWaitsForItsOwnAccount) {
    ASSERT_NO_FATAL_FAILURE(start());
    loginReady("demo01", "a1");
    ASSERT_FALSE(HasFailure());
    const std::string day = sim_->tradingDay();
    const std::string buyId = "6e7f8091-2222-4b3c-9d4e-5f6a7b8c9d01";
    const std::string closeId = "6e7f8091-2222-4b3c-9d4e-5f6a7b8c9d02";
    const std::string buySys = restingOrder("o1", buyId, "rb2605", "BUY", "OPEN", 3300, 1);
    const std::string closeSys = restingOrder("o2", closeId, "rb2605", "SELL", "CLOSE", 3700, 2);
    ASSERT_FALSE(buySys.empty());
    ASSERT_FALSE(closeSys.empty());
    ASSERT_NO_FATAL_FAILURE(logout("out1"));
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDay(testutil::adjacentWeekday(day, 1), &error)) << error;

    const std::size_t other = mark();
    ASSERT_NO_FATAL_FAILURE(otherAccountInAndOut("1"));
    EXPECT_EQ(count([&](const json& m) { return isOrderOf(m, buyId) || isOrderOf(m, closeId); },
                    other),
              0)
        << "demo02's session was told of demo01's orders";

    const std::size_t back = loginReady("demo01", "a2");
    ASSERT_FALSE(HasFailure());
    for (const auto& [id, sys] : {std::pair{buyId, buySys}, std::pair{closeId, closeSys}}) {
        SCOPED_TRACE(id);
        const auto ended = log_.find(
            [&](const json& m) {
                return isOrderOf(m, id) && m["data"]["order_terminal"] == true &&
                       m["data"]["trading_day"] == day;
            },
            back, std::chrono::seconds(30));
        ASSERT_TRUE(ended.has_value()) << "the old day's order never ended";
        const json& d = (*ended)["data"];
        EXPECT_EQ(d["order_status"], "UNKNOWN") << ended->dump();
        EXPECT_EQ(d["status_msg"], kUnheardText) << ended->dump();
        EXPECT_EQ(d["order_sys_id"], sys) << ended->dump();
    }
    ASSERT_NO_FATAL_FAILURE(roundTrip("rt"));
    EXPECT_EQ(count(
                  [&](const json& m) {
                      return (isOrderOf(m, buyId) || isOrderOf(m, closeId)) &&
                             m["data"]["order_terminal"] == true;
                  },
                  back),
              2);
}

// A cancel lost before it left, and an order with no cancel: after demo02's session both are
// still known by the ids they were sent under. The lost cancel is told once under its order's
// id; the other order is cancelled by its id.
TEST_F(OrvexOtherAccount, OrderIdsAndALostCancelOutliveAnotherAccountsSession) {
    ASSERT_NO_FATAL_FAILURE(start());
    loginReady("demo01", "a1");
    ASSERT_FALSE(HasFailure());
    const std::string lostId = "7f8091a2-3333-4c4d-8e5f-6a7b8c9d0e01";
    const std::string plainId = "7f8091a2-3333-4c4d-8e5f-6a7b8c9d0e02";
    ASSERT_FALSE(restingOrder("o1", lostId, "rb2605", "BUY", "OPEN", 3300, 1).empty());
    ASSERT_FALSE(restingOrder("o2", plainId, "rb2605", "BUY", "OPEN", 3310, 1).empty());
    const auto actions = sim_->handledRequestCount("ReqOrderAction");
    ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqOrderAction"));
    const json ack = ask("order.cancel", "c1", {{"client_order_id", lostId}});
    ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
    ASSERT_NO_FATAL_FAILURE(logout("out1"));
    ASSERT_NO_FATAL_FAILURE(otherAccountInAndOut("1"));

    const std::size_t back = loginReady("demo01", "a2");
    ASSERT_FALSE(HasFailure());
    const auto word = log_.find(
        [&](const json& m) { return m["type"] == "order.update" &&
                                    m["data"]["status_msg"] == kCancelLostText; },
        back, std::chrono::seconds(30));
    ASSERT_TRUE(word.has_value()) << "the client was never told the cancel was lost";
    EXPECT_EQ((*word)["data"]["client_order_id"], lostId) << word->dump();
    EXPECT_EQ(sim_->handledRequestCount("ReqOrderAction"), actions);
    ASSERT_NO_FATAL_FAILURE(roundTrip("rt"));
    // Every report of demo01's orders names them by their own ids.
    EXPECT_EQ(count(
                  [&](const json& m) {
                      return m["type"] == "order.update" && !isOrderOf(m, lostId) &&
                             !isOrderOf(m, plainId);
                  },
                  back),
              0);
    cancelEnds("k1", plainId, plainId);
    cancelEnds("k2", lostId, lostId);
}

// A withdrawal lost before it left, then a logout: after demo02's session the declaration is
// still known by its id, the client is told once that the withdrawal was lost, and a second
// withdrawal takes it, so it is not executed at settlement.
TEST_F(OrvexOtherAccount, ALostWithdrawalOutlivesAnotherAccountsSession) {
    constexpr const char* kExecId = "8091a2b3-4444-4d5e-9f60-7b8c9d0e1f01";
    ASSERT_NO_FATAL_FAILURE(start());
    loginReady("demo01", "a1");
    ASSERT_FALSE(HasFailure());
    std::size_t from = mark();
    ASSERT_EQ(ask("exec_order.insert", "x1", orvextest::demoExercise(kExecId))["data"]["success"],
              true);
    ASSERT_TRUE(log_.find(
                        [&](const json& m) {
                            return m["type"] == "exec_order.update" &&
                                   m["data"]["client_exec_order_id"] == kExecId &&
                                   m["data"]["exec_result"] == "NO_EXEC";
                        },
                        from, std::chrono::seconds(30))
                    .has_value());
    const auto actions = sim_->handledRequestCount("ReqExecOrderAction");
    ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqExecOrderAction"));
    const json withdrawal = {
        {"client_exec_order_id", kExecId}, {"instrument_id", "m2605-C-3000"}, {"exchange_id", "DCE"}};
    ASSERT_EQ(ask("exec_order.action", "w1", withdrawal)["data"]["success"], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_NO_FATAL_FAILURE(logout("out1"));
    ASSERT_NO_FATAL_FAILURE(otherAccountInAndOut("1"));

    const std::size_t back = loginReady("demo01", "a2");
    ASSERT_FALSE(HasFailure());
    const auto word = log_.find(
        [&](const json& m) {
            return m["type"] == "exec_order.update" &&
                   m["data"]["status_msg"] == kWithdrawalLostText;
        },
        back, std::chrono::seconds(30));
    ASSERT_TRUE(word.has_value()) << "the client was never told the withdrawal was lost";
    EXPECT_EQ((*word)["data"]["client_exec_order_id"], kExecId) << word->dump();
    EXPECT_EQ(sim_->handledRequestCount("ReqExecOrderAction"), actions);
    ASSERT_NO_FATAL_FAILURE(roundTrip("rt"));
    EXPECT_EQ(count(
                  [&](const json& m) {
                      return m["type"] == "exec_order.update" &&
                             m["data"]["client_exec_order_id"] != kExecId;
                  },
                  back),
              0);

    from = mark();
    EXPECT_EQ(ask("exec_order.action", "w2", withdrawal)["data"]["success"], true);
    ASSERT_TRUE(log_.find(
                        [&](const json& m) {
                            return m["type"] == "exec_order.update" &&
                                   m["data"]["client_exec_order_id"] == kExecId &&
                                   m["data"]["exec_result"] == "CANCELED";
                        },
                        from, std::chrono::seconds(30))
                    .has_value());
    EXPECT_EQ(sim_->executeExerciseOrders(), 0) << "the declaration still stood";
}

// An AUTO buy's open leg rests; demo01 logs out, demo02 comes and goes, demo01 logs in. The
// leg's fill reaches the parent, which ends filled.
TEST_F(OrvexOtherAccount, AnAutoParentOutlivesAnotherAccountsSession) {
    ASSERT_NO_FATAL_FAILURE(start());
    loginReady("demo01", "a1");
    ASSERT_FALSE(HasFailure());
    std::size_t from = mark();
    const json ack = sendAuto("p1", "kept-1", "BUY", 3300, 2);
    ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
    const auto update = parentUpdate("kept-1", from, [](const json& d) {
        return d["open_item"]["submitted"] == true;
    });
    ASSERT_TRUE(update.has_value());
    ASSERT_TRUE((*update)["data"]["close_items"].empty()) << update->dump();
    const std::string leg = (*update)["data"]["open_item"]["client_order_id"];
    const std::string sysId = restingLeg(leg, from);
    ASSERT_FALSE(sysId.empty());
    ASSERT_NO_FATAL_FAILURE(logout("out1"));
    ASSERT_NO_FATAL_FAILURE(otherAccountInAndOut("1"));
    loginReady("demo01", "a2");
    ASSERT_FALSE(HasFailure());

    from = mark();
    ASSERT_TRUE(sim_->fillResting(sysId, 2));
    const auto filled = log_.find(
        [&](const json& m) { return isOrderOf(m, leg) && m["data"]["order_status"] == "FILLED"; },
        from, std::chrono::seconds(30));
    ASSERT_TRUE(filled.has_value()) << "the leg's fill never came under its id";
    const auto done = parentUpdate("kept-1", from, [](const json& d) {
        return d["open_filled_volume"] == 2 && d["open_item"]["terminal"] == true;
    });
    ASSERT_TRUE(done.has_value()) << "the parent never took the leg's fill";
    const json parent = ask("query.auto_parent", "q1", {{"parent_id", "kept-1"}});
    EXPECT_EQ(parent["data"]["success"], true) << parent.dump();
    EXPECT_NE(parent["data"]["status"], "OPENING") << parent.dump();
    EXPECT_EQ(parent["data"]["open_filled_volume"], 2) << parent.dump();
}

// AUTO parent ids are the client's, per account. demo01's AUTO buy "auto-1" leaves its open leg
// resting over a logout; demo02 logs in the same day: demo02 neither finds nor cancels demo01's
// parent by that id, nor hears of it, and its own "auto-1" is taken. Back in, demo01 finds its
// own parent under the id (demo02's, left working, stays demo02's) and cancels it.
TEST_F(OrvexOtherAccount, AnAutoParentIdBelongsToItsAccount) {
    ASSERT_NO_FATAL_FAILURE(start());
    loginReady("demo01", "a1");
    ASSERT_FALSE(HasFailure());
    std::size_t from = mark();
    ASSERT_EQ(sendAuto("p1", "auto-1", "BUY", 3300, 2)["data"]["success"], true);
    const auto update = parentUpdate("auto-1", from, [](const json& d) {
        return d["open_item"]["submitted"] == true;
    });
    ASSERT_TRUE(update.has_value());
    const std::string leg = (*update)["data"]["open_item"]["client_order_id"];
    ASSERT_FALSE(restingLeg(leg, from).empty());
    ASSERT_NO_FATAL_FAILURE(logout("out1"));

    const std::size_t other = loginReady("demo02", "b1");
    ASSERT_FALSE(HasFailure());
    const json query = ask("query.auto_parent", "q1", {{"parent_id", "auto-1"}});
    EXPECT_EQ(query["data"]["success"], false) << "demo02 was answered demo01's parent: " << query.dump();
    const json cancel = ask("order.cancel", "c1", {{"client_order_id", "auto-1"}});
    EXPECT_FALSE(cancel["data"].contains("working_legs")) << cancel.dump();
    ASSERT_NO_FATAL_FAILURE(roundTrip("rt1"));
    EXPECT_EQ(count([](const json& m) { return m["type"] == "auto_order.update"; }, other), 0)
        << "demo02's client was told of demo01's parent";
    from = mark();
    const json own = sendAuto("p2", "auto-1", "BUY", 3300, 1);
    EXPECT_EQ(own["data"]["success"], true) << "demo02's own auto-1 was refused: " << own.dump();
    const auto mine = parentUpdate("auto-1", from, [](const json& d) {
        return d["open_item"]["submitted"] == true;
    });
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ((*mine)["data"]["requested_volume"], 1) << mine->dump();
    ASSERT_FALSE(restingLeg(leg, from).empty());
    ASSERT_NO_FATAL_FAILURE(logout("bo1"));  // demo02's auto-1 left working

    loginReady("demo01", "a2");
    ASSERT_FALSE(HasFailure());
    const json back = ask("query.auto_parent", "q2", {{"parent_id", "auto-1"}});
    EXPECT_EQ(back["data"]["success"], true) << back.dump();
    EXPECT_EQ(back["data"]["requested_volume"], 2) << "demo01 was answered demo02's parent: " << back.dump();
    ASSERT_NO_FATAL_FAILURE(cancelEnds("c2", "auto-1", leg));
}

// demo01's AUTO buy's open leg rests over a logout and the day ends; demo02 logs in and out on
// the new day without a word of demo01's parent; demo01 logs in: its leg gets the old day's last
// word, and then its parent its own.
TEST_F(OrvexOtherAccount, AnEndedDaysAutoParentGetsItsLastWordInItsOwnAccountsSession) {
    ASSERT_NO_FATAL_FAILURE(start());
    loginReady("demo01", "a1");
    ASSERT_FALSE(HasFailure());
    const std::string day = sim_->tradingDay();
    std::size_t from = mark();
    ASSERT_EQ(sendAuto("p1", "auto-1", "BUY", 3300, 2)["data"]["success"], true);
    const auto update = parentUpdate("auto-1", from, [](const json& d) {
        return d["open_item"]["submitted"] == true;
    });
    ASSERT_TRUE(update.has_value());
    const std::string leg = (*update)["data"]["open_item"]["client_order_id"];
    ASSERT_FALSE(restingLeg(leg, from).empty());
    ASSERT_NO_FATAL_FAILURE(logout("out1"));
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDay(testutil::adjacentWeekday(day, 1), &error)) << error;

    const std::size_t other = loginReady("demo02", "b1");
    ASSERT_FALSE(HasFailure());
    const json query = ask("query.auto_parent", "q1", {{"parent_id", "auto-1"}});
    EXPECT_EQ(query["data"]["success"], false) << query.dump();
    ASSERT_NO_FATAL_FAILURE(roundTrip("rt1"));
    EXPECT_EQ(count([](const json& m) { return m["type"] == "auto_order.update"; }, other), 0)
        << "demo02's client was told of demo01's parent";
    ASSERT_NO_FATAL_FAILURE(logout("bo1"));

    const std::size_t back = loginReady("demo01", "a2");
    ASSERT_FALSE(HasFailure());
    const auto last = log_.find(
        [&](const json& m) { return isOrderOf(m, leg) && m["data"]["order_terminal"] == true; },
        back, std::chrono::seconds(30));
    ASSERT_TRUE(last.has_value()) << "the leg never got its last word";
    const std::size_t legAt = log_.lastIndex();
    const auto word = parentUpdate("auto-1", legAt, [](const json& d) {
        return d["status"] != "OPENING" && d["status"] != "RECOVERY_REQUIRED";
    });
    ASSERT_TRUE(word.has_value()) << "the parent never got its last word";
    EXPECT_EQ((*word)["data"]["status"], "UNKNOWN") << word->dump();
    EXPECT_EQ((*word)["data"]["open_item"]["terminal"], true) << word->dump();
}

}  // namespace
