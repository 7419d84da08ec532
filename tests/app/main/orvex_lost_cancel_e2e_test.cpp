// Cancels answered sent that the broker never got, through the real binary, the simulated front
// with the demo fixture and a real client: the connection is lost with the cancel (or the
// withdrawal of an exercise declaration) still queued, and the broker keeps working the order.
// The first full answer of the next login lists it working: the client is told once, under the
// order's name, that its cancel did not reach the broker, and a cancel sent again works. A
// cancel the front did take, whose answer the drop lost, ends the order as cancelled and is no
// such news.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvex_demo_requests.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

constexpr const char* kCancelLostText = "撤单未送达交易服务，委托仍有效，可重新撤单";
constexpr const char* kWithdrawalLostText =
    "撤销行权委托未送达交易服务，行权委托仍有效，可重新撤销";
constexpr const char* kResting = "3c4d5e6f-1111-4a7b-8c9d-0e1f2a3b4c01";
constexpr const char* kExecId = "3c4d5e6f-2222-4a7b-8c9d-0e1f2a3b4c02";
constexpr const char* kOption = "m2605-C-3000";

class OrvexLostCancel : public orvextest::OrvexSimLogin {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    static bool isOrderOf(const json& m, const std::string& clientOrderId) {
        return m["type"] == "order.update" && m["data"]["client_order_id"] == clientOrderId;
    }
    static bool isDeclarationOf(const json& m, const std::string& id) {
        return m["type"] == "exec_order.update" && m["data"]["client_exec_order_id"] == id;
    }

    // The gateway's word that a cancel was lost, for the messages `pred` picks, from `from` to
    // now.
    template <typename Pred>
    int lostWords(Pred pred, const char* text, std::size_t from) const {
        int n = 0;
        for (std::size_t i = from; i < log_.size(); ++i) {
            const json m = json::parse(log_.texts()[i]);
            if (pred(m) && m["data"]["status_msg"] == text) ++n;
        }
        return n;
    }

    // Everything the client is to be sent by now has come: a round trip after it.
    void roundTrip(const std::string& reqId) {
        const std::size_t at = send(R"({"type":"query.account","req_id":")" + reqId + R"("})");
        ASSERT_TRUE(log_.find([&](const json& m) { return m["req_id"] == reqId; }, at).has_value());
    }

    json cancelOrder(const std::string& reqId, const json& data) {
        return ask("order.cancel", reqId, data);
    }
    json withdraw(const std::string& reqId) {
        return ask("exec_order.action", reqId,
                   {{"client_exec_order_id", kExecId},
                    {"instrument_id", kOption},
                    {"exchange_id", "DCE"}});
    }

    // The status that shows the trader ready again after the drop seen from `from` on.
    void readyAgain(std::size_t from) {
        const std::size_t away = afterTraderSeenAway(from);
        ASSERT_TRUE(readyStatus(away).has_value())
            << "the trader never became ready again";
    }
};

// The routes into the next login: the API's own re-login after the drop, or the client's logout
// and login while the front refuses the API; the order named by its client id or by the
// exchange's number.
TEST_F(OrvexLostCancel, ACancelLostBeforeItLeftIsToldOnceAndTheOrderStillWorks) {
    struct Case {
        const char* name;
        bool bySysId;
        bool clientLogin;
    };
    const Case cases[] = {{"client id, automatic re-login", false, false},
                          {"exchange number, logout and login", true, true}};
    ASSERT_NO_FATAL_FAILURE(startReady());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        const std::string cid = std::string(kResting).substr(0, 34) + "0" + tag;
        const std::string sysId = restingOrder("r" + tag, cid, "rb2605", "BUY", "OPEN", 3300, 1);
        ASSERT_FALSE(sysId.empty());
        const json byName = c.bySysId ? json{{"order_sys_id", sysId},
                                             {"exchange_id", "SHFE"},
                                             {"instrument_id", "rb2605"}}
                                      : json{{"client_order_id", cid}};

        const auto actions = sim_->handledRequestCount("ReqOrderAction");
        if (c.clientLogin) sim_->refuseConnectionsFor(std::chrono::minutes(10));
        ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqOrderAction"));
        std::size_t from = log_.size();
        const json ack = cancelOrder("c" + tag, byName);
        ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
        if (c.clientLogin) {
            ASSERT_TRUE(testutil::waitFor([&] { return sim_->traderConnectionCount() == 0; }));
            const std::size_t out = send(R"({"type":"user.logout","req_id":"out)" + tag + R"("})");
            ASSERT_EQ(replyTo("out" + tag, out)["data"]["success"], true);
            reconnectTrader();
            ASSERT_NO_FATAL_FAILURE(loginReadyAs("l" + tag));
        } else {
            ASSERT_NO_FATAL_FAILURE(readyAgain(from));
        }

        const auto word = log_.find(
            [&](const json& m) {
                return isOrderOf(m, cid) && m["data"]["status_msg"] == kCancelLostText;
            },
            from, std::chrono::seconds(30));
        ASSERT_TRUE(word.has_value()) << "the client was never told the cancel was lost";
        const json& d = (*word)["data"];
        EXPECT_EQ(d["order_submit_status"], "CANCEL_REJECTED") << word->dump();
        EXPECT_EQ(d["order_status"], "SUBMITTED") << word->dump();
        EXPECT_EQ(d["order_terminal"], false) << word->dump();
        EXPECT_EQ(d["is_query_response"], false) << word->dump();
        EXPECT_EQ(d["order_sys_id"], sysId) << word->dump();
        EXPECT_EQ(d["volume_remaining"], 1) << word->dump();
        EXPECT_EQ(sim_->handledRequestCount("ReqOrderAction"), actions);
        ASSERT_NO_FATAL_FAILURE(roundTrip("rt" + tag));
        EXPECT_EQ(lostWords([&](const json& m) { return isOrderOf(m, cid); }, kCancelLostText,
                            from),
                  1);
        // The client has it: neither the next order answer nor the next login tells it again.
        const std::size_t asked =
            send(R"({"type":"query.orders","req_id":"q)" + tag + R"("})");
        ASSERT_EQ(replyTo("q" + tag, asked)["data"]["success"], true);
        ASSERT_TRUE(log_.find(
                            [&](const json& m) {
                                return isOrderOf(m, cid) && m["data"]["is_query_response"] == true;
                            },
                            asked, std::chrono::seconds(30))
                        .has_value());
        const std::size_t out = send(R"({"type":"user.logout","req_id":"lo)" + tag + R"("})");
        ASSERT_EQ(replyTo("lo" + tag, out)["data"]["success"], true);
        ASSERT_NO_FATAL_FAILURE(loginReadyAs("li" + tag));
        ASSERT_NO_FATAL_FAILURE(roundTrip("rt2" + tag));
        EXPECT_EQ(lostWords([&](const json& m) { return isOrderOf(m, cid); }, kCancelLostText,
                            from),
                  1);

        // The order still works at the broker, and a cancel sent again takes it.
        from = log_.size();
        EXPECT_EQ(cancelOrder("k" + tag, byName)["data"]["success"], true);
        ASSERT_TRUE(log_.find(
                            [&](const json& m) {
                                return isOrderOf(m, cid) && m["data"]["order_status"] == "CANCELED";
                            },
                            from, std::chrono::seconds(30))
                        .has_value());
        EXPECT_EQ(sim_->handledRequestCount("ReqOrderAction"), actions + 1);
    }
}

// An order answer of the login the cancel went out in may have been computed before the cancel
// reached the broker: it never judges the cancel. The answer of a query sent before the cancel
// comes after it; the cancel's own answer follows. Nothing says the cancel was lost, the order
// ends cancelled, and a replacement waiting on that cancel is still placed.
TEST_F(OrvexLostCancel, AnAnswerOfTheCancelsOwnLoginNeverJudgesIt) {
    constexpr const char* kReplacement = "3c4d5e6f-3333-4a7b-8c9d-0e1f2a3b4c03";
    struct Case {
        const char* name;
        bool replace;
    };
    const Case cases[] = {{"order.cancel", false}, {"order.replace", true}};
    ASSERT_NO_FATAL_FAILURE(startReady());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        const std::string cid = std::string(kResting).substr(0, 34) + "1" + tag;
        // A close above the market rests (the demo account holds rb2605 long).
        const std::string sysId = c.replace
                                      ? restingOrder("r" + tag, cid, "rb2605", "SELL", "CLOSE", 3700, 1)
                                      : restingOrder("r" + tag, cid, "rb2605", "BUY", "OPEN", 3300, 1);
        ASSERT_FALSE(sysId.empty());

        std::size_t from = log_.size();
        sim_->holdNextAnswers("ReqQryOrder");
        const json queried = ask("query.orders", "q" + tag, json::object());
        ASSERT_EQ(queried["data"]["success"], true) << queried.dump();
        ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqQryOrder") > 0; }));
        sim_->holdNextAnswers("ReqOrderAction");
        if (c.replace) {
            const json ack = ask("order.replace", "p" + tag,
                                 {{"replace_intent_id", "lost-" + tag},
                                  {"cancel_order_ids", json::array({cid})},
                                  {"new_order",
                                   {{"client_order_id", kReplacement},
                                    {"instrument_id", "rb2605"},
                                    {"exchange_id", "SHFE"},
                                    {"direction", "SELL"},
                                    {"offset", "CLOSE"},
                                    {"price_type", "LIMIT"},
                                    {"price", 3650},
                                    {"volume", 1}}}});
            ASSERT_EQ(ack["data"]["phase"], "CANCEL_REQUESTED") << ack.dump();
        } else {
            ASSERT_EQ(cancelOrder("c" + tag, {{"client_order_id", cid}})["data"]["success"], true);
        }
        ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqOrderAction") > 0; }));
        sim_->releaseHeld("ReqQryOrder");
        ASSERT_TRUE(log_.find(
                            [&](const json& m) {
                                return m["type"] == "order.update" &&
                                       m["data"]["is_query_response"] == true &&
                                       m["data"]["is_last"] == true;
                            },
                            from, std::chrono::seconds(30))
                        .has_value());
        sim_->releaseHeld("ReqOrderAction");
        ASSERT_TRUE(log_.find(
                            [&](const json& m) {
                                return isOrderOf(m, cid) && m["data"]["order_status"] == "CANCELED";
                            },
                            from, std::chrono::seconds(30))
                        .has_value());
        if (c.replace) {
            const auto placed = log_.find(
                [&](const json& m) {
                    return m["type"] == "order.replace.update" && m["req_id"] == "p" + tag;
                },
                from, std::chrono::seconds(30));
            ASSERT_TRUE(placed.has_value());
            EXPECT_EQ((*placed)["data"]["phase"], "SUBMITTED") << placed->dump();
            EXPECT_EQ((*placed)["data"]["accepted"], true) << placed->dump();
        }
        ASSERT_NO_FATAL_FAILURE(roundTrip("rt" + tag));
        EXPECT_EQ(lostWords([&](const json& m) { return isOrderOf(m, cid); }, kCancelLostText,
                            from),
                  0);
    }
}

// The front took the cancel and the drop lost only its answer: the re-login's answer shows the
// order cancelled, and nothing says the cancel was lost.
TEST_F(OrvexLostCancel, ACancelWhoseAnswerTheDropLostEndsCancelled) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::string sysId = restingOrder("r1", kResting, "rb2605", "BUY", "OPEN", 3300, 1);
    ASSERT_FALSE(sysId.empty());
    sim_->holdNextAnswers("ReqOrderAction");
    const std::size_t from = log_.size();
    ASSERT_EQ(cancelOrder("c1", {{"client_order_id", kResting}})["data"]["success"], true);
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount("ReqOrderAction") > 0; }));
    sim_->dropAllConnections();
    sim_->dropHeld();
    ASSERT_NO_FATAL_FAILURE(readyAgain(from));
    ASSERT_TRUE(log_.find(
                        [](const json& m) {
                            return isOrderOf(m, kResting) &&
                                   m["data"]["order_status"] == "CANCELED";
                        },
                        from, std::chrono::seconds(30))
                    .has_value());
    ASSERT_NO_FATAL_FAILURE(roundTrip("rt"));
    EXPECT_EQ(lostWords([](const json& m) { return isOrderOf(m, kResting); }, kCancelLostText,
                        from),
              0);
}

// The same for the withdrawal of a standing exercise declaration: told once after the
// re-login's exercise-order answer, and the declaration is withdrawn by a second one.
TEST_F(OrvexLostCancel, AWithdrawalLostBeforeItLeftIsToldOnceAndTheDeclarationStands) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    std::size_t from = log_.size();
    ASSERT_EQ(ask("exec_order.insert", "x1", orvextest::demoExercise(kExecId))["data"]["success"],
              true);
    ASSERT_TRUE(log_.find(
                        [](const json& m) {
                            return isDeclarationOf(m, kExecId) &&
                                   m["data"]["exec_result"] == "NO_EXEC";
                        },
                        from, std::chrono::seconds(30))
                    .has_value());

    const auto actions = sim_->handledRequestCount("ReqExecOrderAction");
    ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqExecOrderAction"));
    from = log_.size();
    const json ack = withdraw("w1");
    ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
    ASSERT_NO_FATAL_FAILURE(readyAgain(from));

    const auto word = log_.find(
        [](const json& m) {
            return isDeclarationOf(m, kExecId) && m["data"]["status_msg"] == kWithdrawalLostText;
        },
        from, std::chrono::seconds(30));
    ASSERT_TRUE(word.has_value()) << "the client was never told the withdrawal was lost";
    const json& d = (*word)["data"];
    EXPECT_EQ(d["submit_status"], "CANCEL_REJECTED") << word->dump();
    EXPECT_EQ(d["exec_result"], "NO_EXEC") << word->dump();
    EXPECT_EQ(d["is_query_response"], false) << word->dump();
    EXPECT_FALSE(d["exec_order_sys_id"].get<std::string>().empty()) << word->dump();
    EXPECT_EQ(sim_->handledRequestCount("ReqExecOrderAction"), actions);
    ASSERT_NO_FATAL_FAILURE(roundTrip("rt1"));
    EXPECT_EQ(lostWords([](const json& m) { return isDeclarationOf(m, kExecId); },
                        kWithdrawalLostText, from),
              1);

    from = log_.size();
    EXPECT_EQ(withdraw("w2")["data"]["success"], true);
    ASSERT_TRUE(log_.find(
                        [](const json& m) {
                            return isDeclarationOf(m, kExecId) &&
                                   m["data"]["exec_result"] == "CANCELED";
                        },
                        from, std::chrono::seconds(30))
                    .has_value());
    EXPECT_EQ(sim_->executeExerciseOrders(), 0) << "the declaration still stood";
}

}  // namespace
