// An ended day's last words for a client that was away at a live day switch, through the real
// binary, the simulated front (demo fixture on 20261214) and a real client: the client closes
// its WebSocket, the broker moves the day under the logged-in gateway, and the client comes
// back by a new connection (the session still stands) or, after the idle logout, by a login.
// The words the switch made meanwhile (an order ended with the day, a fired stop's end, a
// declaration the settlement executed and its two trades) follow the client's next order
// answer, once; the client connected through the switch has them live.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>

#include "orvex_demo_requests.h"
#include "orvex_sim_login.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The fixture starts on 20261214 (see adjustFixture), so this is the next day. It goes both to
// advanceTradingDayLive and into the log line that the test waits for.
constexpr const char* kNewDay = "20261215";
// Only the Order rows insert an order under this id. The Stop rows replace it with the id of the
// order that the fired stop sent.
constexpr const char* kOrder = "5a6b7c8d-1111-4e9f-8a0b-1c2d3e4f5a01";
constexpr const char* kExecId = "5a6b7c8d-2222-4e9f-8a0b-1c2d3e4f5a02";
// Compared as a whole with the ended order's status_msg. A declaration that ended unheard carries
// a different text, kEndedUnheard below.
constexpr const char* kEndedText = "交易日已切换，委托失效";

// What the client leaves standing before the switch: a resting order, a stop that has fired and
// whose real order rests, or an exercise declaration still at NO_EXEC.
enum class Subject { Order, Stop, Declaration };
// Connected never closes its WebSocket. The other two close it before the switch and differ in
// whether the session outlives the absence, which the idle timeout passed at start decides.
enum class Back { Connected, Reconnect, LoginAfterIdleLogout };

// One route through the test. The name becomes the suffix of the test's name, so it has to be
// unique and made of letters, digits or underscores, as GoogleTest demands.
struct Row {
    const char* name;
    Subject subject;
    Back back;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages;
// otherwise a Row would be shown as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The helpers take mark() before the step that provokes a message and then search log_ from that
// place. A message that comes before the search starts still counts, and one left from an earlier
// step does not. The two helpers that set up a subject return an empty string on failure, so
// callers must check it before going on.
class OrvexDayEndWords : public orvextest::OrvexSimLogin,
                         public ::testing::WithParamInterface<Row> {
  protected:
    // Pins the start day, so that the later dates used in both tests really lie after it.
    void adjustFixture(json& fixture) override { fixture["trading_day"] = "20261214"; }
    // The transcript is printed first, before the base class takes its own state down.
    void TearDown() override {
        printTranscriptOnFailure();
        OrvexSimLogin::TearDown();
    }

    // Polls for up to 90 s. It searches the whole log text and not just what is new, so a line
    // written before the call counts as well; use it for lines that a run has not written earlier
    // for another reason.
    bool logged(const std::string& line) {
        return testutil::waitFor(
            [&] {
                return orvextest::logText(dir_.file("data/logs")).find(line) != std::string::npos;
            },
            90s);
    }

    // Repeats a request while the refusal is one of four codes that can pass as the session
    // changes state. With 120 attempts and 500 ms pauses it holds on for at least a minute. Any
    // other code ends the loop at once, and the last refusal is returned, so the caller still has
    // to check `success`.
    json askUntilTaken(const std::string& type, const std::string& reqId, const json& data) {
        json answer;
        for (int attempt = 0; attempt < 120; ++attempt) {
            // Each attempt has its own id (q1-0, q1-1, ...), so an answer can't be mistaken for
            // that of an earlier attempt.
            answer = ask(type, reqId + "-" + std::to_string(attempt), data);
            if (answer["data"]["success"] == true) return answer;
            // Read only after the success case has returned: value() works on an object and throws
            // on a JSON null.
            const std::string code = answer["data"]["error"].value("code", "");
            if (code != "ALREADY_LOGGED_IN" && code != "BOOTSTRAP_IN_PROGRESS" &&
                code != "NOT_LOGGED_IN" && code != "LOGIN_FAILED") {
                break;
            }
            std::this_thread::sleep_for(500ms);
        }
        return answer;
    }

    // A fired sell stop whose real order rests; its id, and the real order's into `realId`.
    std::string firedStop(std::string* realId) {
        // The price is set to 3500, above the stop's trigger of 3450, before the stop is created,
        // so the sell stop has no reason to fire until the price is moved on purpose.
        EXPECT_GT(sim_->setInstrumentStatus("rb2605", THOST_FTDC_IS_Continous), 0);
        EXPECT_EQ(ask("md.subscribe", "m1", {{"symbols", {"rb2605"}}})["data"]["success"], true);
        EXPECT_TRUE(sim_->setLastPrice("rb2605", 3500));
        // The numbers make the stop fire without trading: at 3440 the price is through the 3450
        // trigger, while the sell limit of 3600 lies far above the market, so the real order
        // rests.
        const json stop = {{"client_conditional_order_id", "stop-away"},
                           {"instrument_id", "rb2605"}, {"exchange_id", "SHFE"},
                           {"side", "SELL_STP"},        {"offset", "OPEN"},
                           {"hedge_flag", "SPECULATION"}, {"time_in_force", "GFD"},
                           {"trigger_price", 3450},     {"limit_price", 3600},
                           {"volume", 1}};
        // Kept outside the lambda so that the last refusal can be printed if the wait fails.
        json created;
        int attempt = 0;
        EXPECT_TRUE(testutil::waitFor(
            [&] {
                // The request id changes with each try (c1, c2, ...), while the stop's own client
                // id stays the same.
                created = ask("conditional_order.create", "c" + std::to_string(++attempt), stop);
                return created["data"]["success"] == true;
            },
            30s))
            << created.dump();
        const std::string id = created["data"].value("conditional_order_id", "");
        // Taken before the price moves, because the updates can arrive before the search below
        // begins.
        const std::size_t from = mark();
        EXPECT_TRUE(sim_->setLastPrice("rb2605", 3440));
        // The TRIGGERED update is what names the real order: its client_order_id links the stop to
        // the order that the test follows later.
        const auto triggered = log_.find(
            [&](const json& m) {
                return m["type"] == "conditional_order.update" &&
                       m["data"]["conditional_order_id"] == id &&
                       m["data"]["status"] == "TRIGGERED";
            },
            from);
        // `realId` is left untouched when the trigger never comes. If the trigger comes but the
        // order does not rest, `realId` is set and the returned id is still empty, so the return
        // value is the one to test.
        if (!triggered) return std::string();
        *realId = (*triggered)["data"]["client_order_id"];
        // Searches from the same mark as the trigger, since the order's update may come before the
        // stop's. A non-empty order_sys_id is required, which passes over updates sent before the
        // order had its exchange number.
        const auto rests = log_.find(
            [&](const json& m) {
                return m["type"] == "order.update" && m["data"]["client_order_id"] == *realId &&
                       !m["data"]["order_sys_id"].get<std::string>().empty();
            },
            from);
        return rests ? id : std::string();
    }

    // The declaration standing NO_EXEC; its exchange number.
    std::string standingDeclaration(const std::string& id = kExecId) {
        // Marked before the insert, as the declaration's update may overtake the answer to the
        // request.
        const std::size_t from = mark();
        EXPECT_EQ(ask("exec_order.insert", "x-" + id, orvextest::demoExercise(id))["data"]["success"],
                  true);
        // NO_EXEC alone is not enough: updates that carry no exchange number yet are skipped,
        // because callers match later messages by that number.
        const auto standing = log_.find(
            [&](const json& m) {
                return m["type"] == "exec_order.update" &&
                       m["data"]["client_exec_order_id"] == id &&
                       m["data"]["exec_result"] == "NO_EXEC" &&
                       !m["data"]["exec_order_sys_id"].get<std::string>().empty();
            },
            from, 30s);
        return standing ? (*standing)["data"]["exec_order_sys_id"].get<std::string>() : "";
    }

    // The messages from `from` to now that match.
    template <typename Pred>
    std::vector<json> all(Pred pred, std::size_t from) const {
        // Does not wait: it parses what log_ holds at this moment. To show that nothing more came,
        // the caller first makes a round trip and then counts.
        std::vector<json> out;
        for (std::size_t i = from; i < log_.size(); ++i) {
            const json m = json::parse(log_.texts()[i]);
            if (pred(m)) out.push_back(m);
        }
        return out;
    }
};

TEST_P(OrvexDayEndWords, TheSwitchsWordsReachAClientThatWasAway) {
    const Row& row = GetParam();
    // 20 s lets the idle logout come well within the 90 s wait for it. 300 s is longer than the
    // two log waits of up to 90 s each that a closed client passes before it reconnects, so the
    // session is still there for the Reconnect rows.
    const char* idle = row.back == Back::LoginAfterIdleLogout ? "20" : "300";
    // An ASSERT inside a helper only leaves that helper. The wrapper makes its failure end the
    // test here too.
    ASSERT_NO_FATAL_FAILURE(startOrvex({"--idle-logout-timeout", idle}));
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());

    // firedStop overwrites orderId, so the checks on the ended order serve both the Order and the
    // Stop rows.
    std::string orderId = kOrder, stopId, sysId;
    if (row.subject == Subject::Order) {
        ASSERT_FALSE(restingOrder("r1", kOrder, "rb2605", "BUY", "OPEN", 3300, 1).empty());
    } else if (row.subject == Subject::Stop) {
        stopId = firedStop(&orderId);
        ASSERT_FALSE(stopId.empty()) << "the stop never fired a resting order";
    } else {
        sysId = standingDeclaration();
        ASSERT_FALSE(sysId.empty()) << "the declaration never stood";
    }

    // Read before the client goes away, so that only a logout after this point raises the count
    // above it.
    const int logouts = sim_->logoutCount();
    // The Connected rows keep this mark, which lies before the switch, so words that arrive live
    // are found. The other rows move it to just before their new connection.
    std::size_t from = mark();
    if (row.back != Back::Connected) {
        client_.close();
        // Waits until the gateway itself has noticed the close. Otherwise the switch could run
        // while the old connection still counted, and the client would not have been away.
        ASSERT_TRUE(logged("WebSocket client disconnected, total: 0"));
    }
    std::string error;
    ASSERT_TRUE(sim_->advanceTradingDayLive(kNewDay, &error)) << error;
    // advanceTradingDayLive returning does not prove that the gateway has finished its side.
    // Coming back before this line could put the client in the middle of the switch.
    ASSERT_TRUE(logged(std::string("trading-day query barrier completed and epoch switched to ") +
                       kNewDay));

    const std::string token = orvextest::readToken(dir_.file("data"));
    if (row.back == Back::Reconnect) {
        // Marked before connecting, so messages pushed right after the handshake are included.
        from = mark();
        ASSERT_EQ(client_.connect(port_, "/?token=" + token), 101);
        ASSERT_EQ(askUntilTaken("query.orders", "q1", json::object())["data"]["success"], true);
    } else if (row.back == Back::LoginAfterIdleLogout) {
        // Waits on the front's own count, which shows that a logout has arrived there.
        ASSERT_TRUE(testutil::waitFor([&] { return sim_->logoutCount() > logouts; }, 90s))
            << "the idle logout never came";
        // The main session's own logout (the count includes the query session's).
        ASSERT_TRUE(logged("CTP logout request sent after WebSocket idle timeout"));
        from = mark();
        ASSERT_EQ(client_.connect(port_, "/?token=" + token), 101);
        // A login can be refused for a while after the logout, with codes that askUntilTaken
        // retries, so one refusal is not yet a failure.
        const json in = askUntilTaken(
            "user.login", "l2",
            {{"site_id", "sim_main"}, {"user_id", "demo01"}, {"password", "demo123"}});
        ASSERT_EQ(in["data"]["success"], true) << in.dump();
        // The loading comes to rest in one of two ways: it stops for the settlement to be
        // confirmed, or it runs through to bootstrap.complete. Either ends the wait, and only the
        // first needs the confirmation below.
        const auto rest = log_.find(
            [](const json& m) {
                return (m["type"] == "bootstrap.progress" &&
                        m["data"]["bootstrap_phase"] == "settlement_awaiting_user") ||
                       m["type"] == "bootstrap.complete";
            },
            from, 60s);
        ASSERT_TRUE(rest.has_value()) << "the login's loading never settled";
        if ((*rest)["type"] != "bootstrap.complete") {
            ASSERT_EQ(ask("settlement.confirm", "s2", json::object())["data"]["success"], true);
        }
    } else {
        // The connected client asks as well, so a word it has already had live would show up in
        // the counts below if the answer brought it again.
        ASSERT_EQ(askUntilTaken("query.orders", "q1", json::object())["data"]["success"], true);
    }

    if (row.subject == Subject::Declaration) {
        // NO_EXEC updates for the same id may lie in the log too, so the search asks for the
        // result OK.
        const auto ok = log_.find(
            [](const json& m) {
                return m["type"] == "exec_order.update" &&
                       m["data"]["client_exec_order_id"] == kExecId &&
                       m["data"]["exec_result"] == "OK";
            },
            from, 60s);
        ASSERT_TRUE(ok.has_value()) << "the declaration's execution never reached the client";
        // The word has to come as a push and not as a row of a query answer.
        EXPECT_EQ((*ok)["data"]["is_query_response"], false) << ok->dump();
        // The trades carry the declaration's exchange number in order_sys_id, which ties them to
        // it. Asking for `realtime` leaves out trades from another source, which would spoil the
        // count of two.
        const auto isTrade = [&](const json& m) {
            return m["type"] == "trade.update" && m["data"]["order_sys_id"] == sysId &&
                   m["data"]["event_source"] == "realtime";
        };
        // Both trades, read as they come.
        std::size_t at = from;
        // await returns the index of the match and the next search starts one behind it: if the
        // first trade is at index 7, the second is looked for from 8. Without that step one trade
        // would be found twice.
        for (int seen = 0; seen < 2; ++seen) {
            const auto i = await([&](const std::string& t) { return isTrade(json::parse(t)); }, at,
                                 60s);
            ASSERT_TRUE(i.has_value()) << "the execution's two trades never reached the client";
            at = *i + 1;
        }
        // Once: a round trip later no second one came.
        ASSERT_EQ(ask("query.account", "rt", json::object())["req_id"], "rt");
        EXPECT_EQ(all(isTrade, from).size(), 2u);
        EXPECT_EQ(all(
                      [](const json& m) {
                          return m["type"] == "exec_order.update" &&
                                 m["data"]["client_exec_order_id"] == kExecId &&
                                 m["data"]["exec_result"] == "OK";
                      },
                      from)
                      .size(),
                  1u);
        // The checks below are about an ended order. In these rows orderId still holds kOrder,
        // which was never inserted.
        return;
    }

    // Tests the terminal flag and not a status, so a second ending with a different status would
    // be counted as well.
    const auto isEnding = [&](const json& m) {
        return m["type"] == "order.update" && m["data"]["client_order_id"] == orderId &&
               m["data"]["order_terminal"] == true;
    };
    const auto ended = log_.find(isEnding, from, 60s);
    ASSERT_TRUE(ended.has_value()) << "the order's last word never reached the client";
    EXPECT_EQ((*ended)["data"]["order_status"], "CANCELED") << ended->dump();
    EXPECT_EQ((*ended)["data"]["status_msg"], kEndedText) << ended->dump();
    EXPECT_EQ((*ended)["data"]["is_query_response"], false) << ended->dump();
    // Takes any status but TRIGGERED, so that a wrong last word is found and shown by the check on
    // CANCELED instead of timing out, and a second word of another kind is counted.
    const auto stopEnded = [&](const json& m) {
        return m["type"] == "conditional_order.update" &&
               m["data"]["conditional_order_id"] == stopId && m["data"]["status"] != "TRIGGERED";
    };
    if (row.subject == Subject::Stop) {
        const auto word = log_.find(stopEnded, from, 30s);
        ASSERT_TRUE(word.has_value()) << "the stop's last word never reached the client";
        EXPECT_EQ((*word)["data"]["status"], "CANCELED") << word->dump();
    }
    // The answer to a fresh request comes after what was sent before it on this connection, so a
    // repeated word sent earlier is already in the log when it is counted.
    ASSERT_EQ(ask("query.account", "rt", json::object())["req_id"], "rt");
    EXPECT_EQ(all(isEnding, from).size(), 1u);
    if (row.subject == Subject::Stop) {
        EXPECT_EQ(all(stopEnded, from).size(), 1u);
    }
}

// A declaration still standing when its day ends while the gateway is away (logged out, or the
// front down across the day change, whose re-login gives the session up): the settlement
// executes it unheard, and the new day's exercise-order answer no longer lists it. The next
// login gives it one last word that claims no outcome and sends the trader to positions and the
// statement.
class OrvexDeclarationDayEnd : public OrvexDayEndWords {};

// Both cases run in turn on one gateway. The second starts on the day on which the first ended,
// and each has its own declaration id, so the order of the cases matters.
TEST_F(OrvexDeclarationDayEnd, ADeclarationStandingAtItsDaysEndGetsALastWord) {
    constexpr const char* kEndedUnheard =
        "交易日已切换，行权委托不再有效；其执行结果未知，请以持仓和结算单为准";
    struct Case {
        const char* name;
        bool outage;
        const char* id;
        const char* nextDay;
    };
    // The dates must rise from case to case: the fixture's 20261214, then 20261215, then 20261216.
    const Case cases[] = {{"logged out", false, "5a6b7c8d-3333-4e9f-8a0b-1c2d3e4f5a03", "20261215"},
                          {"front outage", true, "5a6b7c8d-4444-4e9f-8a0b-1c2d3e4f5a04",
                           "20261216"}};
    ASSERT_NO_FATAL_FAILURE(startReady());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sysId = standingDeclaration(c.id);
        ASSERT_FALSE(sysId.empty()) << "the declaration never stood";
        if (c.outage) {
            ASSERT_NO_FATAL_FAILURE(cutOffTrader());
        } else {
            // The place that send returns serves both searches, so the status is found even if it
            // comes before the logout's answer.
            const std::size_t out = send(R"({"type":"user.logout","req_id":"out"})");
            ASSERT_EQ(replyTo("out", out)["data"]["success"], true);
            // An empty site_id together with the false login flag shows that the session was given
            // up; a trader that is merely cut off would not be told apart by the flag alone.
            ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, out));
        }
        std::string error;
        ASSERT_TRUE(sim_->advanceTradingDay(c.nextDay, &error)) << error;
        if (c.outage) {
            // In the outage case the session is given up only once the front is back, so the
            // status is awaited after the reconnect and from a mark taken before it.
            const std::size_t at = mark();
            reconnectTrader();
            ASSERT_TRUE(statusWith({"\"trader_logged_in\":false", "\"site_id\":\"\""}, at));
        }
        // Taken before the login, because the last word may be pushed at any point while the
        // session loads.
        const std::size_t from = mark();
        ASSERT_NO_FATAL_FAILURE(login());
        ASSERT_NO_FATAL_FAILURE(confirmAndAwaitReady());
        // Matches by this case's id and leaves out rows of query answers, so what is counted is
        // the pushed word alone.
        const auto isLastWord = [&](const json& m) {
            return m["type"] == "exec_order.update" && m["data"]["client_exec_order_id"] == c.id &&
                   m["data"]["is_query_response"] == false;
        };
        const auto word = log_.find(isLastWord, from, 30s);
        ASSERT_TRUE(word.has_value()) << "the declaration never had its last word";
        const json& d = (*word)["data"];
        EXPECT_EQ(d["exec_result"], "UNKNOWN") << word->dump();
        EXPECT_EQ(d["status_msg"], kEndedUnheard) << word->dump();
        // The exchange number from before the day change has to survive into the last word,
        // although the session in which it was learned is gone.
        EXPECT_EQ(d["exec_order_sys_id"], sysId) << word->dump();
        // The id contains the mark, which differs in each pass. A plain "rt" could match the
        // answer left in the log by the first case.
        ASSERT_EQ(ask("query.account", "rt-" + std::to_string(from), json::object())["req_id"],
                  "rt-" + std::to_string(from));
        EXPECT_EQ(all(isLastWord, from).size(), 1u);
    }
}

// The full product of three subjects and three ways back, nine rows. A new value in either enum
// needs its own rows here, as nothing derives them.
INSTANTIATE_TEST_SUITE_P(
    Routes, OrvexDayEndWords,
    ::testing::Values(Row{"OrderConnected", Subject::Order, Back::Connected},
                      Row{"OrderReconnect", Subject::Order, Back::Reconnect},
                      Row{"OrderLoginAfterIdleLogout", Subject::Order, Back::LoginAfterIdleLogout},
                      Row{"StopConnected", Subject::Stop, Back::Connected},
                      Row{"StopReconnect", Subject::Stop, Back::Reconnect},
                      Row{"StopLoginAfterIdleLogout", Subject::Stop, Back::LoginAfterIdleLogout},
                      Row{"DeclarationConnected", Subject::Declaration, Back::Connected},
                      Row{"DeclarationReconnect", Subject::Declaration, Back::Reconnect},
                      Row{"DeclarationLoginAfterIdleLogout", Subject::Declaration,
                          Back::LoginAfterIdleLogout}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
