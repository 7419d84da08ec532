// Returns that come while a login's order (or exercise-order) answer is on its way, through the
// real binary, the simulated front holding the answer and a real client: another terminal's
// order or declaration made meanwhile, and a refusal of a cancel this gateway sent meanwhile,
// each reach the client after the answer, at a client's login and at the API's own re-login
// after a drop.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "orvex_demo_requests.h"
#include "orvex_other_terminal.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

enum class Route { ClientLogin, Relogin };

// A broker reference as the event carries it, without the broker's padding.
std::string refOf(const json& value) {
    std::string text = value.is_string() ? value.get<std::string>() : std::string();
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

const char* routeName(Route r) { return r == Route::ClientLogin ? "ClientLogin" : "Relogin"; }

void PrintTo(Route r, std::ostream* os) { *os << routeName(r); }

class OrvexLoginKeptReturns : public orvextest::OrvexSimLogin,
                              public ::testing::WithParamInterface<Route> {
  protected:
    void TearDown() override {
        printTranscriptOnFailure();
        other_.reset();
        OrvexSimLogin::TearDown();
    }

    // A login whose answer to `held` waits at the front: the client's logout and login, or a
    // drop and the API's own re-login. Returns where the login's messages begin.
    std::size_t loginWithHeldAnswer(const std::string& held) {
        const std::size_t from = mark();
        sim_->holdNextAnswers(held);
        if (GetParam() == Route::ClientLogin) {
            const std::size_t out = send(R"({"type":"user.logout","req_id":"out"})");
            EXPECT_EQ(replyTo("out", out)["data"]["success"], true);
            const std::size_t in = send(
                R"({"type":"user.login","req_id":"in","data":{"site_id":"sim_main",)"
                R"("user_id":"demo01","password":"demo123"}})");
            EXPECT_EQ(replyTo("in", in)["data"]["success"], true);
        } else {
            sim_->dropAllConnections();
        }
        EXPECT_TRUE(testutil::waitFor([&] { return sim_->heldFrameCount(held) > 0; },
                                      std::chrono::seconds(60)))
            << "the login never asked " << held;
        return from;
    }

    // Another terminal of the account, logged in now (after any drop).
    orvextest::OtherTerminal& other() {
        if (!other_) {
            other_ = std::make_unique<orvextest::OtherTerminal>(sim_->traderAddress());
            EXPECT_TRUE(other_->login());
        }
        return *other_;
    }

    // The held answer goes out; the session is ready again.
    void releaseAndAwaitReady(std::size_t from) {
        sim_->releaseHeld();
        ASSERT_TRUE(readyStatus(from).has_value()) << "the trader never became ready again";
    }

    // The last order.update from `from` on of the order the other terminal sent as `ref`.
    std::optional<json> lastWordOnOtherOrder(const std::string& ref, std::size_t from) {
        std::optional<json> last;
        for (std::size_t i = from; i < mark(); ++i) {
            const json m = json::parse(text(i));
            if (m["type"] == "order.update" && refOf(m["data"]["order_ref"]) == ref &&
                m["data"]["session_id"] == other_->sessionId()) {
                last = m;
            }
        }
        return last;
    }

    std::unique_ptr<orvextest::OtherTerminal> other_;
};

// Another terminal's order, resting or filled at once, made while the login's order answer
// waits: it is in no row, and its returns follow the answer, the newest last.
TEST_P(OrvexLoginKeptReturns, AnotherTerminalsOrderDuringTheAnswerReachesTheClient) {
    struct Case {
        const char* name;
        double price;
        const char* lastStatus;
    };
    const Case cases[] = {{"resting", 3300, "SUBMITTED"}, {"filled at once", 3600, "FILLED"}};
    ASSERT_NO_FATAL_FAILURE(startReady());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = loginWithHeldAnswer("ReqQryOrder");
        const auto inserts = sim_->handledRequestCount("ReqOrderInsert");
        const std::string ref = other().insert("rb2605", true, '0', c.price, 1);
        ASSERT_FALSE(ref.empty());
        ASSERT_TRUE(testutil::waitFor(
            [&] { return sim_->handledRequestCount("ReqOrderInsert") > inserts; }));
        ASSERT_NO_FATAL_FAILURE(releaseAndAwaitReady(from));
        ASSERT_TRUE(log_.find(
                            [&](const json& m) {
                                return m["type"] == "order.update" &&
                                       refOf(m["data"]["order_ref"]) == ref &&
                                       m["data"]["order_status"] == c.lastStatus;
                            },
                            from, std::chrono::seconds(30))
                        .has_value())
            << "the other terminal's order never reached the client";
        // Nothing older follows the newest.
        const std::size_t at = send(R"({"type":"query.account","req_id":"rt"})");
        ASSERT_TRUE(log_.find([](const json& m) { return m["req_id"] == "rt"; }, at).has_value());
        const auto last = lastWordOnOtherOrder(ref, from);
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ((*last)["data"]["order_status"], c.lastStatus) << last->dump();
        if (GetParam() == Route::Relogin) other_.reset();  // the next drop ends it
    }
}

// The same for a declaration another terminal makes while the exercise-order answer waits.
TEST_P(OrvexLoginKeptReturns, AnotherTerminalsDeclarationDuringTheAnswerReachesTheClient) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::size_t from = loginWithHeldAnswer("ReqQryExecOrder");
    const auto inserts = sim_->handledRequestCount("ReqExecOrderInsert");
    const std::string ref = other().exercise("m2605-C-3000", "DCE", 1);
    ASSERT_FALSE(ref.empty());
    ASSERT_TRUE(testutil::waitFor(
        [&] { return sim_->handledRequestCount("ReqExecOrderInsert") > inserts; }));
    ASSERT_NO_FATAL_FAILURE(releaseAndAwaitReady(from));
    const auto word = log_.find(
        [&](const json& m) {
            return m["type"] == "exec_order.update" && refOf(m["data"]["exec_order_ref"]) == ref &&
                   m["data"]["session_id"] == other_->sessionId();
        },
        from, std::chrono::seconds(30));
    ASSERT_TRUE(word.has_value()) << "the other terminal's declaration never reached the client";
    EXPECT_EQ((*word)["data"]["exec_result"], "NO_EXEC") << word->dump();
    EXPECT_EQ((*word)["data"]["is_query_response"], false) << word->dump();
}

// A cancel sent while the login's order answer waits, refused by the exchange: the refusal
// follows the order's row.
TEST_P(OrvexLoginKeptReturns, ACancelRefusedDuringTheAnswerFollowsTheOrdersRow) {
    constexpr const char* kOrder = "6b7c8d9e-1111-4a7b-8c9d-0e1f2a3b4c01";
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::string sysId = restingOrder("r1", kOrder, "rb2605", "BUY", "OPEN", 3300, 1);
    ASSERT_FALSE(sysId.empty());
    const std::size_t from = loginWithHeldAnswer("ReqQryOrder");
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":true"}, from).has_value());
    sim_->rejectNextCancel();
    const auto actions = sim_->handledRequestCount("ReqOrderAction");
    const json ack = ask("order.cancel", "c1", {{"client_order_id", kOrder}});
    ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
    ASSERT_TRUE(testutil::waitFor(
        [&] { return sim_->handledRequestCount("ReqOrderAction") > actions; }));
    ASSERT_NO_FATAL_FAILURE(releaseAndAwaitReady(from));

    std::size_t rowAt = 0;
    const json row = awaitJson(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == kOrder &&
                   m["data"]["is_query_response"] == true;
        },
        from, &rowAt);
    EXPECT_EQ(row["data"]["order_status"], "SUBMITTED") << row.dump();
    const auto refusal = log_.find(
        [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == kOrder &&
                   m["data"]["order_submit_status"] == "CANCEL_REJECTED";
        },
        rowAt + 1, std::chrono::seconds(30));
    ASSERT_TRUE(refusal.has_value()) << "the refusal never followed the order's row";
    EXPECT_EQ((*refusal)["data"]["order_status"], "SUBMITTED") << refusal->dump();
    EXPECT_EQ((*refusal)["data"]["is_query_response"], false) << refusal->dump();
}

// A cancel refused while the login's order answer waits, and a part fill of the order in either
// order: the refusal reaches the client once, as the order's update, and the client's last word
// on the order has the fill.
TEST_P(OrvexLoginKeptReturns, ACancelRefusedBesideAFillDuringTheAnswerReachesTheClientOnce) {
    struct Case {
        const char* name;
        bool refusalFirst;
    };
    const Case cases[] = {{"refusal then fill", true}, {"fill then refusal", false}};
    ASSERT_NO_FATAL_FAILURE(startReady());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string order = "6b7c8d9e-3333-4a7b-8c9d-0e1f2a3b4c0" + std::to_string(++n);
        const std::string sysId =
            restingOrder("r" + std::to_string(n), order, "rb2605", "BUY", "OPEN", 3300, 3);
        ASSERT_FALSE(sysId.empty());
        const std::size_t from = loginWithHeldAnswer("ReqQryOrder");
        ASSERT_TRUE(statusWith({"\"trader_logged_in\":true"}, from).has_value());
        const auto refuse = [&] {
            sim_->rejectNextCancel("refused-in-login");
            const auto actions = sim_->handledRequestCount("ReqOrderAction");
            const json ack = ask("order.cancel", "c" + std::to_string(n),
                                 {{"client_order_id", order}});
            ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
            ASSERT_TRUE(testutil::waitFor(
                [&] { return sim_->handledRequestCount("ReqOrderAction") > actions; }));
        };
        // The front sends each return before the held answer: the gateway has both kept.
        if (c.refusalFirst) {
            ASSERT_NO_FATAL_FAILURE(refuse());
        }
        ASSERT_TRUE(sim_->fillResting(sysId, 1));
        if (!c.refusalFirst) {
            ASSERT_NO_FATAL_FAILURE(refuse());
        }
        ASSERT_NO_FATAL_FAILURE(releaseAndAwaitReady(from));

        const auto isRefusal = [&](const json& m) {
            return m["type"] == "order.update" && m["data"]["client_order_id"] == order &&
                   m["data"]["order_submit_status"] == "CANCEL_REJECTED" &&
                   m["data"]["is_query_response"] == false;
        };
        ASSERT_TRUE(log_.find(isRefusal, from, std::chrono::seconds(30)).has_value())
            << "the refusal never reached the client as the order's update";
        const std::size_t at = send(R"({"type":"query.account","req_id":"rt"})");
        ASSERT_TRUE(log_.find([](const json& m) { return m["req_id"] == "rt"; }, at).has_value());
        int refusals = 0;
        json last;
        for (std::size_t i = from; i < mark(); ++i) {
            const json m = json::parse(text(i));
            if (isRefusal(m)) ++refusals;
            if (m["type"] == "order.update" && m["data"]["client_order_id"] == order) last = m;
        }
        EXPECT_EQ(refusals, 1);
        EXPECT_EQ(last["data"]["volume_traded"], 1) << last.dump();
        EXPECT_EQ(last["data"]["order_status"], "PART_FILLED") << last.dump();
    }
}

// The same for a withdrawal of a declaration, sent while the login's exercise-order answer
// waits: the exchange's refusal follows the declaration's row.
TEST_P(OrvexLoginKeptReturns, AWithdrawalRefusedDuringTheAnswerFollowsTheDeclarationsRow) {
    constexpr const char* kExec = "6b7c8d9e-2222-4a7b-8c9d-0e1f2a3b4c02";
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::size_t placed = mark();
    ASSERT_EQ(ask("exec_order.insert", "x1", orvextest::demoExercise(kExec))["data"]["success"],
              true);
    ASSERT_TRUE(log_.find(
                        [&](const json& m) {
                            return m["type"] == "exec_order.update" &&
                                   m["data"]["client_exec_order_id"] == kExec &&
                                   m["data"]["exec_result"] == "NO_EXEC";
                        },
                        placed, std::chrono::seconds(30))
                    .has_value());
    const std::size_t from = loginWithHeldAnswer("ReqQryExecOrder");
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":true"}, from).has_value());
    sim_->rejectNextCancel();
    const auto actions = sim_->handledRequestCount("ReqExecOrderAction");
    const json ack = ask("exec_order.action", "w1",
                         {{"client_exec_order_id", kExec},
                          {"instrument_id", "m2605-C-3000"},
                          {"exchange_id", "DCE"}});
    ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
    ASSERT_TRUE(testutil::waitFor(
        [&] { return sim_->handledRequestCount("ReqExecOrderAction") > actions; }));
    ASSERT_NO_FATAL_FAILURE(releaseAndAwaitReady(from));

    std::size_t rowAt = 0;
    const json row = awaitJson(
        [&](const json& m) {
            return m["type"] == "exec_order.update" && m["data"]["client_exec_order_id"] == kExec &&
                   m["data"]["is_query_response"] == true;
        },
        from, &rowAt);
    EXPECT_EQ(row["data"]["exec_result"], "NO_EXEC") << row.dump();
    const auto refusal = log_.find(
        [&](const json& m) {
            return m["type"] == "exec_order.update" && m["data"]["client_exec_order_id"] == kExec &&
                   m["data"]["submit_status"] == "CANCEL_REJECTED";
        },
        rowAt + 1, std::chrono::seconds(30));
    ASSERT_TRUE(refusal.has_value()) << "the refusal never followed the declaration's row";
    EXPECT_EQ((*refusal)["data"]["exec_result"], "NO_EXEC") << refusal->dump();
    EXPECT_EQ((*refusal)["data"]["is_query_response"], false) << refusal->dump();
}

// A withdrawal refused while the login's exercise-order answer waits, then the declaration's
// execution: the refusal reaches the client once, and the client's last word on the declaration
// is its execution.
TEST_P(OrvexLoginKeptReturns, AWithdrawalRefusedBeforeTheExecutionDuringTheAnswerReachesTheClientOnce) {
    constexpr const char* kExec = "6b7c8d9e-4444-4a7b-8c9d-0e1f2a3b4c04";
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::size_t placed = mark();
    ASSERT_EQ(ask("exec_order.insert", "x1", orvextest::demoExercise(kExec))["data"]["success"],
              true);
    ASSERT_TRUE(log_.find(
                        [&](const json& m) {
                            return m["type"] == "exec_order.update" &&
                                   m["data"]["client_exec_order_id"] == kExec &&
                                   m["data"]["exec_result"] == "NO_EXEC";
                        },
                        placed, std::chrono::seconds(30))
                    .has_value());
    const std::size_t from = loginWithHeldAnswer("ReqQryExecOrder");
    ASSERT_TRUE(statusWith({"\"trader_logged_in\":true"}, from).has_value());
    sim_->rejectNextCancel();
    const auto actions = sim_->handledRequestCount("ReqExecOrderAction");
    const json ack = ask("exec_order.action", "w1",
                         {{"client_exec_order_id", kExec},
                          {"instrument_id", "m2605-C-3000"},
                          {"exchange_id", "DCE"}});
    ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
    ASSERT_TRUE(testutil::waitFor(
        [&] { return sim_->handledRequestCount("ReqExecOrderAction") > actions; }));
    ASSERT_EQ(sim_->executeExerciseOrders(), 1);
    ASSERT_NO_FATAL_FAILURE(releaseAndAwaitReady(from));

    const auto ofDeclaration = [&](const json& m) {
        return m["type"] == "exec_order.update" && m["data"]["client_exec_order_id"] == kExec &&
               m["data"]["is_query_response"] == false;
    };
    const auto isRefusal = [&](const json& m) {
        return ofDeclaration(m) && m["data"]["submit_status"] == "CANCEL_REJECTED";
    };
    ASSERT_TRUE(log_.find(isRefusal, from, std::chrono::seconds(30)).has_value())
        << "the refusal never reached the client as the declaration's update";
    const std::size_t at = send(R"({"type":"query.account","req_id":"rt"})");
    ASSERT_TRUE(log_.find([](const json& m) { return m["req_id"] == "rt"; }, at).has_value());
    int refusals = 0;
    json last;
    for (std::size_t i = from; i < mark(); ++i) {
        const json m = json::parse(text(i));
        if (isRefusal(m)) ++refusals;
        if (ofDeclaration(m)) last = m;
    }
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(last["data"]["exec_result"], "OK") << last.dump();
}

// The login's order query call fails (it throws inside the API, nothing is sent): the loading
// ends failed and no order answer will come, so nothing is kept back for one: another terminal's
// order made afterwards reaches the client at once.
TEST_P(OrvexLoginKeptReturns, AnOrderAfterAFailedOrderQueryCallReachesTheClient) {
    ASSERT_NO_FATAL_FAILURE(startReady());
    const std::size_t from = mark();
    ASSERT_TRUE(sim_->throwNextCall("ReqQryOrder"));
    if (GetParam() == Route::ClientLogin) {
        const std::size_t out = send(R"({"type":"user.logout","req_id":"out"})");
        ASSERT_EQ(replyTo("out", out)["data"]["success"], true);
        const std::size_t in = send(
            R"({"type":"user.login","req_id":"in","data":{"site_id":"sim_main",)"
            R"("user_id":"demo01","password":"demo123"}})");
        ASSERT_EQ(replyTo("in", in)["data"]["success"], true);
    } else {
        sim_->dropAllConnections();
    }
    const auto failed = log_.find([](const json& m) { return m["type"] == "bootstrap.failed"; },
                                  from, std::chrono::seconds(60));
    ASSERT_TRUE(failed.has_value()) << "the loading never failed";
    EXPECT_EQ((*failed)["data"]["bootstrap_error"], "QRY_ORDER_FAILED") << failed->dump();
    const std::string ref = other().insert("rb2605", true, '0', 3300, 1);
    ASSERT_FALSE(ref.empty());
    EXPECT_TRUE(log_.find(
                        [&](const json& m) {
                            return m["type"] == "order.update" &&
                                   refOf(m["data"]["order_ref"]) == ref &&
                                   m["data"]["order_status"] == "SUBMITTED";
                        },
                        from, std::chrono::seconds(15))
                    .has_value())
        << "the other terminal's order never reached the client";
}

INSTANTIATE_TEST_SUITE_P(Routes, OrvexLoginKeptReturns,
                         ::testing::Values(Route::ClientLogin, Route::Relogin),
                         [](const ::testing::TestParamInfo<Route>& info) {
                             return std::string(routeName(info.param));
                         });

}  // namespace
