// Orders at the edges of a broker session, through the real binary, the simulated front with
// the demo fixture (demo01 holds rb2605 long 5 from yesterday) and a real client: an order
// answered accepted whose request the connection lost, and a close whose insert threw (also as
// an order.replace's replacement), end once with the gateway's own update and give their close
// volume back; the day's order returns a login replays are not news to the client.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

constexpr const char* kNotAtBrokerText = "订单未送达交易服务，可使用新的订单标识重新下单";
constexpr const char* kLost = "5e0b7a31-1111-4c2d-8e9f-0a1b2c3d4e01";
constexpr const char* kResting = "5e0b7a31-2222-4c2d-8e9f-0a1b2c3d4e02";
constexpr const char* kReplacement = "5e0b7a31-3333-4c2d-8e9f-0a1b2c3d4e03";
constexpr const char* kFilled = "5e0b7a31-4444-4c2d-8e9f-0a1b2c3d4e04";

bool isOrderOf(const json& m, const std::string& clientOrderId) {
    return m["type"] == "order.update" && m["data"]["client_order_id"] == clientOrderId;
}

class OrvexSessionEdgeOrders : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    void send(const std::string& text) { ASSERT_TRUE(client_.sendText(text)); }
    json replyTo(const std::string& reqId, std::size_t from) {
        const auto r = log_.reply(reqId, from);
        return r ? *r : json();
    }

    json sendOrder(const std::string& reqId, const std::string& clientOrderId,
                   const std::string& direction, const std::string& offset, int price,
                   int volume) {
        const std::size_t from = log_.size();
        send(json{{"type", "order.new"},
                  {"req_id", reqId},
                  {"data",
                   {{"client_order_id", clientOrderId},
                    {"instrument_id", "rb2605"},
                    {"direction", direction},
                    {"offset", offset},
                    {"price_type", "LIMIT"},
                    {"time_in_force", "GFD"},
                    {"price", price},
                    {"volume", volume}}}}
                 .dump());
        return replyTo(reqId, from);
    }
    // An AUTO SELL 1 rb2605: accepted only while no reservation holds the position back.
    json sendAuto(const std::string& reqId, const std::string& parent) {
        const std::size_t from = log_.size();
        send(json{{"type", "order.new"},
                  {"req_id", reqId},
                  {"data",
                   {{"instrument_id", "rb2605"},
                    {"direction", "SELL"},
                    {"open_close_mode", "AUTO_TODAY_FIRST"},
                    {"parent_client_order_id", parent},
                    {"price", 3700},
                    {"volume", 5},
                    {"time_in_force", "GFD"}}}}
                 .dump());
        return replyTo(reqId, from);
    }

    // The gateway's own ending of an order that never reached the broker; then the trader is
    // ready again.
    void endsAsNotAtTheBroker(const std::string& clientOrderId, std::size_t from) {
        const auto ended = log_.find(
            [&](const json& m) {
                return isOrderOf(m, clientOrderId) && m["data"]["order_terminal"] == true;
            },
            from, std::chrono::seconds(60));
        ASSERT_TRUE(ended.has_value()) << "no ending of " << clientOrderId;
        const std::size_t at = log_.lastIndex();
        const json& d = (*ended)["data"];
        EXPECT_EQ(d["order_status"], "CANCELED");
        EXPECT_EQ(d["order_submit_status"], "INSERT_REJECTED");
        EXPECT_EQ(d["status_msg"], kNotAtBrokerText);
        EXPECT_EQ(d["is_query_response"], false);
        EXPECT_EQ(d["volume_traded"], 0);
        ASSERT_TRUE(log_.find(
                            [](const json& m) {
                                return m["type"] == "connection.status" &&
                                       m["data"]["trader_ready"] == true &&
                                       m["data"]["startup_reconciliation"] == "COMPLETE";
                            },
                            at, std::chrono::seconds(60))
                        .has_value());
    }
    // The order's updates from `from` to now.
    int updatesOf(const std::string& clientOrderId, std::size_t from) const {
        int updates = 0;
        for (std::size_t i = from; i < log_.size(); ++i) {
            if (isOrderOf(json::parse(log_.texts()[i]), clientOrderId)) ++updates;
        }
        return updates;
    }

    // A cancel of the order by its id is refused and sends nothing.
    void cancelSendsNothing(const std::string& reqId, const std::string& clientOrderId) {
        const auto actions = sim_->handledRequestCount("ReqOrderAction");
        const std::size_t from = log_.size();
        send(json{{"type", "order.cancel"},
                  {"req_id", reqId},
                  {"data", {{"client_order_id", clientOrderId}}}}
                 .dump());
        const json ack = replyTo(reqId, from);
        EXPECT_EQ(ack["data"]["success"], false) << ack.dump();
        EXPECT_EQ(ack["data"]["error"]["code"], "CANCEL_ORDER_FAILED") << ack.dump();
        EXPECT_EQ(sim_->handledRequestCount("ReqOrderAction"), actions);
    }

    // Live order updates (not query rows) from `from` to now.
    std::vector<json> liveOrderUpdates(std::size_t from, std::size_t to) const {
        std::vector<json> out;
        for (std::size_t i = from; i < to; ++i) {
            const json m = json::parse(log_.texts()[i]);
            if (m["type"] == "order.update" && m["data"]["is_query_response"] == false) {
                out.push_back(m);
            }
        }
        return out;
    }
    // The index of the login's bootstrap.complete from `from` on.
    std::size_t completeAt(std::size_t from) {
        EXPECT_TRUE(log_.ofType("bootstrap.complete", from).has_value());
        return log_.lastIndex();
    }
    // A resting order and a filled one; the orders a login's answer is to list.
    void placeTheDaysOrders() {
        ASSERT_EQ(sendOrder("r1", kResting, "BUY", "OPEN", 3400, 1)["data"]["success"], true);
        ASSERT_EQ(sendOrder("f1", kFilled, "BUY", "OPEN", 3700, 1)["data"]["success"], true);
        const std::pair<const char*, const char*> ends[] = {{kResting, "SUBMITTED"},
                                                            {kFilled, "FILLED"}};
        for (const auto& end : ends) {
            ASSERT_TRUE(log_.find([&](const json& m) {
                                return isOrderOf(m, end.first) &&
                                       m["data"]["order_status"] == end.second &&
                                       m["data"]["order_submit_status"] == "ACCEPTED";
                            })
                            .has_value())
                << end.first;
        }
    }
    // After a login from `from`: no live order update before the answer's rows, and none
    // after them that repeats what a row showed.
    void noReplayPublished(std::size_t from) {
        const std::size_t complete = completeAt(from);
        const auto live = liveOrderUpdates(from, complete);
        EXPECT_TRUE(live.empty()) << live.size() << " live, first: " << live.front().dump();
        int rows = 0;
        for (std::size_t i = from; i < complete; ++i) {
            const json m = json::parse(log_.texts()[i]);
            if (m["type"] == "order.update" && m["data"]["is_query_response"] == true &&
                !m["data"]["instrument_id"].get<std::string>().empty()) {
                ++rows;
            }
        }
        EXPECT_GE(rows, 2) << "the day's orders come as the answer's rows";
        // Anything the replay still had in flight arrives before this round trip's answer.
        const std::size_t at = log_.size();
        send(R"({"type":"query.account","req_id":"after-login"})");
        ASSERT_TRUE(log_.find([](const json& m) { return m["req_id"] == "after-login"; }, at)
                        .has_value());
        const auto late = liveOrderUpdates(complete, log_.size());
        EXPECT_TRUE(late.empty()) << late.size() << " live, first: " << late.front().dump();
    }
};

// The connection is lost with the insert still queued: answered accepted, never at the broker.
// The login that follows finds it missing and ends it; its close volume is free again.
TEST_F(OrvexSessionEdgeOrders, AnInsertLostWithTheConnectionEndsOnce) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const auto inserts = sim_->handledRequestCount("ReqOrderInsert");
    ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqOrderInsert"));
    const std::size_t from = log_.size();
    const json ack = sendOrder("o1", kLost, "SELL", "CLOSE", 3700, 5);
    ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
    EXPECT_EQ(ack["data"]["accepted"], true) << ack.dump();

    ASSERT_NO_FATAL_FAILURE(endsAsNotAtTheBroker(kLost, from));
    EXPECT_EQ(sim_->handledRequestCount("ReqOrderInsert"), inserts);
    cancelSendsNothing("c1", kLost);
    const json again = sendOrder("o2", kLost, "SELL", "CLOSE", 3700, 5);
    EXPECT_EQ(again["data"]["error"]["code"], "SUBMISSION_NOT_AT_BROKER") << again.dump();
    const json autoOrder = sendAuto("a1", "after-lost");
    EXPECT_EQ(autoOrder["data"]["success"], true) << autoOrder.dump();
    EXPECT_EQ(updatesOf(kLost, from), 1);
}

// A close insert that threw inside the API, sent alone or as a replacement: the recovery finds
// it never reached the broker, and its reservation goes back.
TEST_F(OrvexSessionEdgeOrders, AThrownCloseInsertGivesItsVolumeBack) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    struct Route {
        const char* name;
        const char* clientOrderId;
        bool replace;
    };
    const Route routes[] = {{"order.new", kLost, false}, {"order.replace", kReplacement, true}};
    int n = 0;
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        const std::string tag = std::to_string(++n);
        std::size_t from = log_.size();
        if (route.replace) {
            ASSERT_EQ(sendOrder("w" + tag, kResting, "SELL", "CLOSE", 3700, 3)["data"]["success"],
                      true);
            ASSERT_TRUE(log_.find([](const json& m) {
                                return isOrderOf(m, kResting) &&
                                       m["data"]["order_submit_status"] == "ACCEPTED";
                            },
                                  from)
                            .has_value());
            ASSERT_TRUE(sim_->throwNextCall("ReqOrderInsert"));
            from = log_.size();
            send(std::string(R"({"type":"order.replace","req_id":"p1","data":{"replace_intent_id":"reprice-1","auto_select_active_close_orders":true,"new_order":{"client_order_id":")") +
                 kReplacement +
                 R"(","instrument_id":"rb2605","exchange_id":"SHFE","direction":"SELL","offset":"CLOSE","price_type":"LIMIT","price":3650,"volume":3}}})");
            const auto notSent = log_.find(
                [](const json& m) {
                    return m["type"] == "order.replace.update" &&
                           m["data"]["phase"] == "REPLACEMENT_NOT_SENT";
                },
                from, std::chrono::seconds(60));
            ASSERT_TRUE(notSent.has_value());
            EXPECT_EQ((*notSent)["data"]["error"]["code"], "ORDER_SUBMISSION_UNKNOWN")
                << notSent->dump();
        } else {
            ASSERT_TRUE(sim_->throwNextCall("ReqOrderInsert"));
            const json ack = sendOrder("t" + tag, route.clientOrderId, "SELL", "CLOSE", 3700, 5);
            EXPECT_EQ(ack["data"]["error"]["code"], "ORDER_SUBMISSION_UNKNOWN") << ack.dump();
        }
        ASSERT_NO_FATAL_FAILURE(endsAsNotAtTheBroker(route.clientOrderId, from));
        const json autoOrder = sendAuto("a" + tag, "after-throw-" + tag);
        EXPECT_EQ(autoOrder["data"]["success"], true) << autoOrder.dump();
        // The AUTO order's legs rest; cancelled so the next route starts from the position.
        const std::size_t at = log_.size();
        send(R"({"type":"order.cancel","req_id":"ac)" + tag + R"(","data":{"client_order_id":"after-throw-)" +
             tag + R"("}})");
        ASSERT_TRUE(log_.find([&](const json& m) {
                            return m["type"] == "auto_order.update" &&
                                   m["data"]["parent_id"] == "after-throw-" + tag &&
                                   m["data"]["close_items"][0]["terminal"] == true;
                        },
                              at)
                        .has_value());
        EXPECT_EQ(updatesOf(route.clientOrderId, from), 1);
    }
}

// A restart: the day's order returns the private flow replays (the catalog asks for them) reach
// the books, not the client, which gets the day's orders as the login's answer rows.
TEST_F(OrvexSessionEdgeOrders, ARestartDoesNotReplayTheDayAsLive) {
    writeCatalog(true);
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(placeTheDaysOrders());
    killOrvex();
    ASSERT_NO_FATAL_FAILURE(startOrvex());
    const std::size_t from = log_.size();
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
    noReplayPublished(from);
}

// A logout and a login in one process: the same, and the orders keep their client ids.
TEST_F(OrvexSessionEdgeOrders, ALoginAfterALogoutDoesNotReplayTheDayAsLive) {
    writeCatalog(true);
    ASSERT_NO_FATAL_FAILURE(startReady());
    ASSERT_NO_FATAL_FAILURE(placeTheDaysOrders());
    std::size_t from = log_.size();
    send(R"({"type":"user.logout","req_id":"o1"})");
    ASSERT_EQ(replyTo("o1", from)["data"]["success"], true);
    from = log_.size();
    ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
    noReplayPublished(from);
    for (const char* id : {kResting, kFilled}) {
        EXPECT_TRUE(log_.find(
                            [&](const json& m) {
                                return isOrderOf(m, id) && m["data"]["is_query_response"] == true;
                            },
                            from)
                        .has_value())
            << id;
    }
}

// The front drops and the order fills while the gateway is out: the gateway logs in again on
// its own, and the fill reaches the client under the order's id.
TEST_F(OrvexSessionEdgeOrders, AnOrderFilledWhileOutReachesTheClient) {
    writeCatalog(true);
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::string sysId = restingOrder("r1", kResting, "rb2605", "BUY", "OPEN", 3400, 1);
    ASSERT_FALSE(sysId.empty());
    const std::size_t from = log_.size();
    ASSERT_NO_FATAL_FAILURE(cutOffTrader());
    ASSERT_TRUE(sim_->fillResting(sysId, 1));
    reconnectTrader();
    const auto filled = log_.find(
        [](const json& m) {
            return isOrderOf(m, kResting) && m["data"]["order_status"] == "FILLED";
        },
        from, std::chrono::seconds(60));
    ASSERT_TRUE(filled.has_value()) << "the fill never reached the client";
}


// Cancels the exchange refuses of an order placed before the last login: each refusal is news
// at the answer's status and fill (the second as much as the first), and reaches the client as
// CANCEL_REJECTED, whichever way the session began again (a logout and login, a restart, a front
// drop the gateway logs in after).
class OrvexRefusedCancelAfterLogin : public OrvexSessionEdgeOrders {
  protected:
    enum class Route { Relogin, Restart, Reconnect };

    void refusedCancelReachesTheClient(Route route) {
        writeCatalog(true);
        ASSERT_NO_FATAL_FAILURE(startReady());
        const std::string sysId = restingOrder("r1", kResting, "rb2605", "BUY", "OPEN", 3400, 1);
        ASSERT_FALSE(sysId.empty());
        std::size_t from = log_.size();
        if (route == Route::Relogin) {
            send(R"({"type":"user.logout","req_id":"o1"})");
            ASSERT_EQ(replyTo("o1", from)["data"]["success"], true);
            from = log_.size();
            ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
        } else if (route == Route::Restart) {
            killOrvex();
            ASSERT_NO_FATAL_FAILURE(startOrvex());
            from = log_.size();
            ASSERT_NO_FATAL_FAILURE(loginReadyAs("l2"));
        } else {
            ASSERT_NO_FATAL_FAILURE(cutOffTrader());
            const auto readyIs = [](bool ready) {
                return [ready](const json& m) {
                    return m["type"] == "connection.status" &&
                           m["data"]["trader_ready"] == ready &&
                           (!ready || m["data"]["startup_reconciliation"] == "COMPLETE");
                };
            };
            ASSERT_TRUE(log_.find(readyIs(false), from, std::chrono::seconds(30)).has_value());
            const std::size_t down = log_.lastIndex();
            reconnectTrader();
            ASSERT_TRUE(log_.find(readyIs(true), down, std::chrono::seconds(60)).has_value());
        }
        // Each refusal is news of its own, the second at the same status and fill as the first.
        for (const std::string reqId : {"x1", "x2"}) {
            sim_->rejectNextCancel("refused");
            from = log_.size();
            send(json{{"type", "order.cancel"},
                      {"req_id", reqId},
                      {"data",
                       {{"order_sys_id", sysId},
                        {"exchange_id", "SHFE"},
                        {"instrument_id", "rb2605"}}}}
                     .dump());
            ASSERT_EQ(replyTo(reqId, from)["data"]["success"], true);
            const auto refused = log_.find(
                [&](const json& m) {
                    return m["type"] == "order.update" && m["data"]["order_sys_id"] == sysId &&
                           m["data"]["order_submit_status"] == "CANCEL_REJECTED";
                },
                from, std::chrono::seconds(30));
            ASSERT_TRUE(refused.has_value())
                << "the refused cancel " << reqId << " never reached the client";
            EXPECT_EQ((*refused)["data"]["order_status"], "SUBMITTED") << refused->dump();
            EXPECT_EQ((*refused)["data"]["order_terminal"], false) << refused->dump();
            EXPECT_EQ((*refused)["data"]["is_query_response"], false) << refused->dump();
        }
    }
};

TEST_F(OrvexRefusedCancelAfterLogin, AfterALogoutAndLogin) {
    refusedCancelReachesTheClient(Route::Relogin);
}
TEST_F(OrvexRefusedCancelAfterLogin, AfterARestart) { refusedCancelReachesTheClient(Route::Restart); }
TEST_F(OrvexRefusedCancelAfterLogin, AfterAFrontDrop) {
    refusedCancelReachesTheClient(Route::Reconnect);
}

}  // namespace
