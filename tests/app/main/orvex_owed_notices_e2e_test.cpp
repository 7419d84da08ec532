// The gateway's own word on an order made while no client is connected, through the real
// binary, the simulated front and a real client that leaves: a cancel (or an exercise
// withdrawal) that never reached the broker, and an order that never did. The client that comes
// back has the word in its next picture of the order: after the order's row in the next login's
// answer, or in a query's answer while the session still stands.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>

#include "orvex_demo_requests.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;

constexpr const char* kCancelLostText = "撤单未送达交易服务，委托仍有效，可重新撤单";
constexpr const char* kWithdrawalLostText =
    "撤销行权委托未送达交易服务，行权委托仍有效，可重新撤销";
constexpr const char* kInsertLostText = "订单未送达交易服务，可使用新的订单标识重新下单";
constexpr const char* kOrder = "7c8d9e0f-1111-4a7b-8c9d-0e1f2a3b4c01";
constexpr const char* kExecId = "7c8d9e0f-2222-4a7b-8c9d-0e1f2a3b4c02";

enum class Lost { Cancel, Insert, Withdrawal };
enum class Back { LoginAfterIdleLogout, QueryWhileLoggedIn };
// What the broker does while the client is away, after the gateway made its word.
enum class Meanwhile { Nothing, FillOne, NextDay };

constexpr const char* kNextDay = "20261215";
constexpr const char* kOrderEndedUnheardText =
    "交易日已切换，委托失效；最后回报后的成交情况未知，请以持仓和结算单为准";
constexpr const char* kDeclarationEndedUnheardText =
    "交易日已切换，行权委托不再有效；其执行结果未知，请以持仓和结算单为准";

struct Row {
    const char* name;
    Lost lost;
    Back back;
    const char* idleSeconds;
    bool foundWhileAway = true;  // the gateway finds the loss before the client is back
    Meanwhile meanwhile = Meanwhile::Nothing;  // after the idle logout
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class OrvexOwedNotices : public orvextest::OrvexSimLogin,
                         public ::testing::WithParamInterface<Row> {
  protected:
    void adjustFixture(json& fixture) override { fixture["trading_day"] = "20261214"; }
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    bool logged(const std::string& line) {
        return testutil::waitFor(
            [&] {
                return orvextest::logText(dir_.file("data/logs")).find(line) != std::string::npos;
            },
            std::chrono::seconds(60));
    }

    // The request whose loss the row is about, answered sent; the client leaves at once.
    void loseAndLeave(Lost lost) {
        if (lost == Lost::Cancel) {
            sysId_ = restingOrder("r1", kOrder, "rb2605", "BUY", "OPEN", 3300, 3);
            ASSERT_FALSE(sysId_.empty());
            ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqOrderAction"));
            const json ack = ask("order.cancel", "c1", {{"client_order_id", kOrder}});
            ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
        } else if (lost == Lost::Insert) {
            ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqOrderInsert"));
            const json ack = ask("order.new", "o1",
                                 {{"client_order_id", kOrder},
                                  {"instrument_id", "rb2605"},
                                  {"direction", "BUY"},
                                  {"offset", "OPEN"},
                                  {"price", 3300},
                                  {"volume", 1},
                                  {"price_type", "LIMIT"},
                                  {"time_in_force", "GFD"}});
            ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
        } else {
            const std::size_t from = mark();
            ASSERT_EQ(ask("exec_order.insert", "x1",
                          orvextest::demoExercise(kExecId))["data"]["success"],
                      true);
            ASSERT_TRUE(log_.find(
                                [](const json& m) {
                                    return m["type"] == "exec_order.update" &&
                                           m["data"]["client_exec_order_id"] == kExecId &&
                                           m["data"]["exec_result"] == "NO_EXEC";
                                },
                                from, std::chrono::seconds(30))
                            .has_value());
            ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqExecOrderAction"));
            const json ack = ask("exec_order.action", "w1",
                                 {{"client_exec_order_id", kExecId},
                                  {"instrument_id", "m2605-C-3000"},
                                  {"exchange_id", "DCE"}});
            ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
        }
        client_.close();
    }

    // Asks until the gateway takes the request: a login once the idle logout's release is
    // over, a query once the session's loading is. The accepted answer.
    json askUntilTaken(const std::string& type, const std::string& reqId, const json& data) {
        json answer;
        for (int attempt = 0; attempt < 120; ++attempt) {
            answer = ask(type, reqId + "-" + std::to_string(attempt), data);
            if (answer["data"]["success"] == true) return answer;
            const std::string code = answer["data"]["error"].value("code", "");
            // A release or a loading still under way; "LOGIN_FAILED" while the session switches.
            if (code != "ALREADY_LOGGED_IN" && code != "BOOTSTRAP_IN_PROGRESS" &&
                code != "NOT_LOGGED_IN" && code != "LOGIN_FAILED") {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return answer;
    }

    // The gateway's log line when it finds the loss.
    static const char* foundLine(Lost lost) {
        switch (lost) {
            case Lost::Cancel: return "Cancel never reached the broker, the order still works";
            case Lost::Insert: return "Submission settled as not at the broker after recovery";
            default: return "Exercise withdrawal never reached the broker";
        }
    }

    static bool isWord(Lost lost, const json& m) {
        if (lost == Lost::Withdrawal) {
            return m["type"] == "exec_order.update" &&
                   m["data"]["client_exec_order_id"] == kExecId &&
                   m["data"]["status_msg"] == kWithdrawalLostText;
        }
        if (m["type"] != "order.update" || m["data"]["client_order_id"] != kOrder) return false;
        return m["data"]["status_msg"] == (lost == Lost::Cancel ? kCancelLostText : kInsertLostText);
    }

    // The login's loading settled, the new day's statement confirmed when it asks.
    void awaitLoadingSettled(std::size_t from) {
        const auto rest = log_.find(
            [](const json& m) {
                return (m["type"] == "bootstrap.progress" &&
                        m["data"]["bootstrap_phase"] == "settlement_awaiting_user") ||
                       m["type"] == "bootstrap.complete";
            },
            from, std::chrono::seconds(60));
        ASSERT_TRUE(rest.has_value()) << "the login's loading never settled";
        if ((*rest)["type"] != "bootstrap.complete") {
            ASSERT_EQ(ask("settlement.confirm", "s2", json::object())["data"]["success"], true);
        }
    }

    std::string sysId_;  // the resting order's exchange number
};

TEST_P(OrvexOwedNotices, AWordMadeWhileNoClientIsConnectedReachesTheReturningClient) {
    const Row& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startOrvex({"--idle-logout-timeout", row.idleSeconds}));
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    const int logouts = sim_->logoutCount();
    ASSERT_NO_FATAL_FAILURE(loseAndLeave(row.lost));
    if (row.foundWhileAway) {
        ASSERT_TRUE(logged(foundLine(row.lost))) << "the gateway never found the loss";
    }

    const std::string token = orvextest::readToken(dir_.file("data"));
    const std::size_t from = mark();
    if (row.back == Back::LoginAfterIdleLogout) {
        ASSERT_TRUE(testutil::waitFor([&] { return sim_->logoutCount() > logouts; },
                                      std::chrono::seconds(60)))
            << "the idle logout never came";
        if (row.meanwhile != Meanwhile::Nothing) {
            // The main session's own logout (the count includes the query session's).
            ASSERT_TRUE(logged("CTP logout request sent after WebSocket idle timeout"));
        }
        if (row.meanwhile == Meanwhile::FillOne) {
            ASSERT_TRUE(sim_->fillResting(sysId_, 1));
        } else if (row.meanwhile == Meanwhile::NextDay) {
            std::string error;
            ASSERT_TRUE(sim_->advanceTradingDay(kNextDay, &error)) << error;
        }
        ASSERT_EQ(client_.connect(port_, "/?token=" + token), 101);
        const json ack = askUntilTaken(
            "user.login", "l2",
            {{"site_id", "sim_main"}, {"user_id", "demo01"}, {"password", "demo123"}});
        ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
        ASSERT_NO_FATAL_FAILURE(awaitLoadingSettled(from));
        ASSERT_TRUE(readyStatus(from).has_value()) << "the session never became ready";
    } else {
        // Back a few seconds later, while the session still stands: the word has gone out by
        // then (the log line comes before the event's dispatch, which may wait behind the
        // loading's).
        std::this_thread::sleep_for(std::chrono::seconds(5));
        ASSERT_EQ(client_.connect(port_, "/?token=" + token), 101);
        const char* query = row.lost == Lost::Withdrawal ? "query.exec_orders" : "query.orders";
        const json ack = askUntilTaken(query, "q1", json::object());
        ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
    }
    if (row.meanwhile == Meanwhile::NextDay) {
        // The notice lapsed with its day: the subject's last word is the day's end, claiming
        // no outcome, and the notice never comes.
        const bool declaration = row.lost == Lost::Withdrawal;
        const auto ended = log_.find(
            [&](const json& m) {
                if (declaration) {
                    return m["type"] == "exec_order.update" &&
                           m["data"]["client_exec_order_id"] == kExecId &&
                           m["data"]["status_msg"] == kDeclarationEndedUnheardText;
                }
                return m["type"] == "order.update" && m["data"]["client_order_id"] == kOrder &&
                       m["data"]["status_msg"] == kOrderEndedUnheardText;
            },
            from, std::chrono::seconds(30));
        ASSERT_TRUE(ended.has_value()) << "the subject never had its day's last word";
        EXPECT_EQ((*ended)["data"][declaration ? "exec_result" : "order_status"], "UNKNOWN")
            << ended->dump();
        EXPECT_EQ((*ended)["data"]["is_query_response"], false) << ended->dump();
        const std::size_t at = send(R"({"type":"query.account","req_id":"rt"})");
        ASSERT_TRUE(log_.find([](const json& m) { return m["req_id"] == "rt"; }, at).has_value());
        for (std::size_t i = from; i < mark(); ++i) {
            EXPECT_FALSE(isWord(row.lost, json::parse(text(i)))) << text(i);
        }
        return;
    }
    const auto word = log_.find([&](const json& m) { return isWord(row.lost, m); }, from,
                                std::chrono::seconds(30));
    ASSERT_TRUE(word.has_value()) << "the returning client never had the gateway's word";
    const json& d = (*word)["data"];
    EXPECT_EQ(d["is_query_response"], false) << word->dump();
    if (row.lost == Lost::Cancel) {
        EXPECT_EQ(d["order_submit_status"], "CANCEL_REJECTED") << word->dump();
        // As the login's row shows the order: the broker's fill meanwhile included.
        const bool filled = row.meanwhile == Meanwhile::FillOne;
        EXPECT_EQ(d["order_status"], filled ? "PART_FILLED" : "SUBMITTED") << word->dump();
        EXPECT_EQ(d["volume_traded"], filled ? 1 : 0) << word->dump();
        EXPECT_EQ(d["volume_remaining"], filled ? 2 : 3) << word->dump();
    } else if (row.lost == Lost::Insert) {
        EXPECT_EQ(d["order_submit_status"], "INSERT_REJECTED") << word->dump();
        EXPECT_EQ(d["order_status"], "CANCELED") << word->dump();
        EXPECT_EQ(d["order_terminal"], true) << word->dump();
    } else {
        EXPECT_EQ(d["submit_status"], "CANCEL_REJECTED") << word->dump();
        EXPECT_EQ(d["exec_result"], "NO_EXEC") << word->dump();
    }

    // Once: a round trip later there is no second one, and it is the last word on the order.
    const std::size_t at = send(R"({"type":"query.account","req_id":"rt"})");
    ASSERT_TRUE(log_.find([](const json& m) { return m["req_id"] == "rt"; }, at).has_value());
    int words = 0;
    std::optional<json> last;
    for (std::size_t i = from; i < mark(); ++i) {
        const json m = json::parse(text(i));
        if (isWord(row.lost, m)) ++words;
        const bool ofOrder =
            row.lost == Lost::Withdrawal
                ? m["type"] == "exec_order.update" && m["data"]["client_exec_order_id"] == kExecId
                : m["type"] == "order.update" && m["data"]["client_order_id"] == kOrder;
        if (ofOrder) last = m;
    }
    EXPECT_EQ(words, 1);
    ASSERT_TRUE(last.has_value());
    // A query's answer after the word (the client came back during the session's loading,
    // whose answer carried it) shows the order as the broker lists it.
    if (row.back == Back::LoginAfterIdleLogout) {
        EXPECT_TRUE(isWord(row.lost, *last)) << last->dump();
    }
}

// An AUTO parent whose only leg's insert was lost ends FAILED while no client is connected, and
// the idle logout then ends the session that ran it: the returning client's login carries the
// parent's last word right after its leg's, and `query.auto_parent` still finds it.
class OrvexOwedAutoParent : public OrvexOwedNotices {};

TEST_F(OrvexOwedAutoParent, AParentsLastWordMadeWhileNoClientIsConnectedIsCarried) {
    constexpr const char* kParent = "auto-lost-1";
    ASSERT_NO_FATAL_FAILURE(startOrvex({"--idle-logout-timeout", "10"}));
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
    const int logouts = sim_->logoutCount();
    ASSERT_TRUE(sim_->dropAfterQueueNextCall("ReqOrderInsert"));
    const json ack = ask("order.new", "a1",
                         {{"instrument_id", "rb2605"},
                          {"direction", "SELL"},
                          {"open_close_mode", "AUTO_YESTERDAY_FIRST"},
                          {"parent_client_order_id", kParent},
                          {"price", 3525},
                          {"volume", 1},
                          {"time_in_force", "GFD"}});
    ASSERT_EQ(ack["data"]["success"], true) << ack.dump();
    client_.close();
    ASSERT_TRUE(logged(foundLine(Lost::Insert))) << "the gateway never found the loss";
    ASSERT_TRUE(testutil::waitFor([&] { return sim_->logoutCount() > logouts; },
                                  std::chrono::seconds(60)))
        << "the idle logout never came";

    const std::string token = orvextest::readToken(dir_.file("data"));
    const std::size_t from = mark();
    ASSERT_EQ(client_.connect(port_, "/?token=" + token), 101);
    const json in = askUntilTaken(
        "user.login", "l2", {{"site_id", "sim_main"}, {"user_id", "demo01"}, {"password", "demo123"}});
    ASSERT_EQ(in["data"]["success"], true) << in.dump();
    ASSERT_TRUE(readyStatus(from).has_value()) << "the session never became ready";

    const auto leg = log_.find(
        [](const json& m) {
            return m["type"] == "order.update" && m["data"]["status_msg"] == kInsertLostText;
        },
        from, std::chrono::seconds(30));
    ASSERT_TRUE(leg.has_value()) << "the leg's word never reached the client";
    const auto word = log_.find([](const json&) { return true; }, log_.lastIndex() + 1);
    ASSERT_TRUE(word.has_value()) << "nothing followed the leg's word";
    ASSERT_EQ((*word)["type"], "auto_order.update") << word->dump();
    EXPECT_EQ((*word)["data"]["parent_id"], kParent) << word->dump();
    EXPECT_EQ((*word)["data"]["status"], "FAILED") << word->dump();
    EXPECT_EQ((*word)["data"]["close_items"][0]["client_order_id"],
              (*leg)["data"]["client_order_id"])
        << word->dump();

    const json found = askUntilTaken("query.auto_parent", "q", {{"parent_id", kParent}});
    EXPECT_EQ(found["data"]["success"], true) << found.dump();
    EXPECT_EQ(found["data"]["status"], "FAILED") << found.dump();
    EXPECT_EQ(found["data"]["cancel_requested"], false) << found.dump();
}

// The idle logout comes after the gateway found the loss (its re-login takes a few seconds);
// the withdrawal's is found after the exercise-order answer of the re-login (about 11 s), so
// its query row waits longer, and its default-timing row finds it at the client's login.
INSTANTIATE_TEST_SUITE_P(
    Routes, OrvexOwedNotices,
    ::testing::Values(Row{"CancelLoginAfterIdleLogout", Lost::Cancel, Back::LoginAfterIdleLogout, "10"},
                      Row{"CancelQueryWhileLoggedIn", Lost::Cancel, Back::QueryWhileLoggedIn, "60"},
                      Row{"InsertLoginAfterIdleLogout", Lost::Insert, Back::LoginAfterIdleLogout, "10"},
                      Row{"InsertQueryWhileLoggedIn", Lost::Insert, Back::QueryWhileLoggedIn, "60"},
                      Row{"WithdrawalQueryWhileLoggedIn", Lost::Withdrawal,
                          Back::QueryWhileLoggedIn, "60"},
                      Row{"WithdrawalDefaultTiming", Lost::Withdrawal, Back::LoginAfterIdleLogout,
                          "10", false},
                      Row{"CancelFillWhileAway", Lost::Cancel, Back::LoginAfterIdleLogout, "10",
                          true, Meanwhile::FillOne},
                      Row{"CancelNextDayWhileAway", Lost::Cancel, Back::LoginAfterIdleLogout, "10",
                          true, Meanwhile::NextDay},
                      Row{"WithdrawalNextDayWhileAway", Lost::Withdrawal,
                          Back::LoginAfterIdleLogout, "20", true, Meanwhile::NextDay}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
