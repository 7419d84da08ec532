// Session callbacks of the trader handler driven directly (no front): what each answer stores,
// logs and reports.

#include <gtest/gtest.h>

#include "adapters/ctp/ctp_trader_handler.h"
#include "log_capture.h"
#include "trader_handler_fixture.h"
#include "trader_handler_peer.h"

using namespace traderfix;

namespace {

// Builds the record of an accepted login; only the day, the two ids and the order reference vary.
// The reference goes in as raw text, so a test can feed blanks, signs or trailing letters.
// Starting from a zeroed record leaves every field not set here as empty text or zero.
CThostFtdcRspUserLoginField loginRecord(const std::string& day, int front, int session,
                                        const std::string& max_ref) {
    auto r = zeroed<CThostFtdcRspUserLoginField>();
    setText(r.TradingDay, day);
    setText(r.LoginTime, "09:00:01");
    setText(r.BrokerID, "9999");
    setText(r.UserID, "u1");
    setText(r.SystemName, "SIM");
    r.FrontID = front;
    r.SessionID = session;
    setText(r.MaxOrderRef, max_ref);
    setText(r.SHFETime, "09:00:02");
    return r;
}

// An empty name falls back to "main-td". Only the exact name "query-td" gives up the primary role:
// "query-td2" and "Query-td" stay primary, so the match covers the whole name and respects case.
TEST(TraderHandlerConstruction, NamesPrefixesAndPrimaryFlag) {
    struct Case {
        std::string name, instance;
        bool primary;
    } cases[] = {{"", "main-td", true},
                 {"main-td", "main-td", true},
                 {"query-td", "query-td", false},
                 {"query-td2", "query-td2", true},
                 {"Query-td", "Query-td", true}};
    for (const auto& c : cases) {
        CTPTraderHandler h(baseConfig(), c.name);
        EXPECT_EQ(peer(h).instance_name, c.instance);
        EXPECT_EQ(peer(h).log_prefix, "[" + c.instance + "] ");
        EXPECT_EQ(peer(h).is_primary, c.primary) << c.name;
        // The notice is dropped exactly when the handler is not primary, so the two answers must
        // stay opposites for each name in the table.
        EXPECT_EQ(h.dropQueryTraderBankNotice(), !c.primary);
        EXPECT_EQ(peer(h).trader_api.load(), nullptr);
        EXPECT_FALSE(peer(h).connected.load());
        EXPECT_EQ(peer(h).request_id.load(), 0);
        // No trading day is known until a login record supplies one.
        EXPECT_EQ(h.tradingDay(), "");
    }
}

TEST(TraderHandlerConstruction, ConstructionLogsNothing) {
    // The capture opens before the handler exists, and the handler lives in an inner scope, so its
    // destructor has already logged by the time the lines are read.
    testutil::LogCapture logs;
    { CTPTraderHandler h(baseConfig(), "main-td"); }
    // Only the destructor's Stop writes lines.
    const auto handlerLines = logs.linesStartingWith("[main-td] ");
    EXPECT_FALSE(handlerLines.empty());
    // The pattern matches both "[main-td] Stop called" and "[main-td] Stop completed", and would
    // catch any line the constructor wrote under the same prefix.
    for (const auto& l : handlerLines) EXPECT_NE(l.second.find("] Stop "), std::string::npos);
    // Equal counts mean that the handler's sources wrote no line without the instance prefix.
    EXPECT_EQ(logs.count(testutil::fromSource("ctp_")), handlerLines.size()) << logs.all();
}

// One star stands for each byte, followed by the byte length, so the three raw bytes of the third
// case mask just like "abc". An empty secret stays empty, with no length suffix, which keeps "not
// set" visible in a log.
TEST(TraderHandlerSecrets, MaskSecretForLog) {
    EXPECT_EQ(CTPTraderHandler::maskSecretForLog(""), "");
    EXPECT_EQ(CTPTraderHandler::maskSecretForLog("abc"), "*** (len=3)");
    EXPECT_EQ(CTPTraderHandler::maskSecretForLog("\xe5\xaf\x86"), "*** (len=3)");
    EXPECT_EQ(CTPTraderHandler::maskSecretForLog(std::string(12, 'x')),
              std::string(12, '*') + " (len=12)");
}

TEST(TraderHandlerStop, BeforeInitAndTwice) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    // The flags are raised by hand, as no front exists, so that the first Stop has something to
    // clear.
    peer(h).connected = true;
    peer(h).auto_login = true;
    h.Stop();
    h.Stop();
    EXPECT_FALSE(peer(h).connected.load());
    EXPECT_FALSE(peer(h).auto_login.load());
    // Just one match is expected from two calls: the opening line prints the state before it is
    // cleared, so the first Stop logs connected=true and only the second logs connected=false.
    // Both calls run through to the completion line, which carries no flags and so appears twice.
    EXPECT_EQ(logs.count(LogLevel::INFO,
                         "[main-td] Stop called: api=null, connected=false, authenticated=false, "
                         "logged_in=false, settlement_confirmed=false"),
              1u);
    EXPECT_EQ(logs.count(LogLevel::INFO, "[main-td] Stop completed: api=null"), 2u);
}

TEST(TraderHandlerLogin, AcceptedLoginStoresIdentityAndFires) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    // The login answer reports the connected flag but does not raise it, so it is set here to make
    // the first value of the report true.
    peer(h).connected = true;
    auto r = loginRecord("20261214", 3, 77, "  12ab");
    h.OnRspUserLogin(&r, nullptr, 5, true);
    EXPECT_TRUE(peer(h).logged_in.load());
    // An accepted login also arms automatic login; while that flag is down, OnFrontConnected only
    // waits for a manual login.
    EXPECT_TRUE(peer(h).auto_login.load());
    EXPECT_EQ(h.tradingDay(), "20261214");
    EXPECT_EQ(peer(h).front_id.load(), 3);
    EXPECT_EQ(peer(h).session_id.load(), 77);
    // The text "  12ab" yields 12: leading blanks are skipped and reading stops at the first
    // letter. The same number seeds last_order_ref.
    EXPECT_EQ(peer(h).max_order_ref.load(), 12);
    EXPECT_EQ(peer(h).last_order_ref, 12);
    ASSERT_EQ(rec.connections.size(), 1u);
    // The three values are connected, logged in and settlement confirmed, in that order; a fresh
    // login leaves the last one false.
    EXPECT_TRUE((rec.connections[0] == Connection{true, true, false}));
    EXPECT_TRUE(logs.contains("[main-td] OnRspUserLogin: RequestID=5, bIsLast=1"));
    EXPECT_TRUE(logs.contains("[main-td] === TD Login Success ==="));
    EXPECT_TRUE(logs.contains("[main-td] TradingDay: 20261214"));
    // The log shows the parsed number, not the raw text of the record.
    EXPECT_TRUE(logs.contains("[main-td] MaxOrderRef: 12"));
    EXPECT_TRUE(logs.contains("[main-td] SHFETime: 09:00:02"));
    // The stored day was empty before this login, and going from no day to a first day does not
    // count as a change.
    EXPECT_FALSE(logs.contains("Trading day changed"));
}

// Parsing never refuses a login: text without leading digits gives 0, a sign is honoured, leading
// zeros are dropped ("000100" gives 100), and a number too large for 32 bits stops at INT32_MAX
// instead of wrapping. Connected stays false here, and the reference is stored all the same.
TEST(TraderHandlerLogin, MaxOrderRefParsing) {
    struct Case {
        std::string text;
        int32_t value;
    } cases[] = {{"", 0},   {"  12ab", 12}, {"41", 41},      {"-5", -5},
                 {"+7", 7}, {"abc", 0},     {"000100", 100}, {"99999999999", INT32_MAX}};
    for (const auto& c : cases) {
        CTPTraderHandler h(baseConfig(), "main-td");
        auto r = loginRecord("20261214", 1, 1, c.text);
        h.OnRspUserLogin(&r, nullptr, 1, true);
        EXPECT_EQ(peer(h).max_order_ref.load(), c.value) << "'" << c.text << "'";
    }
}

TEST(TraderHandlerLogin, TradingDayChangeClearsSettlementSameDayKeepsIt) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    peer(h).connected = true;
    auto first = loginRecord("20261214", 1, 1, "1");
    h.OnRspUserLogin(&first, nullptr, 1, true);
    // Set directly in place of a broker's confirmation, so the two logins that follow differ only
    // in their trading day.
    peer(h).settlement_confirmed = true;

    h.OnRspUserLogin(&first, nullptr, 2, true);  // same day: stays ready
    EXPECT_TRUE(peer(h).settlement_confirmed.load());
    EXPECT_TRUE((rec.connections.back() == Connection{true, true, true}));

    auto next = loginRecord("20261215", 1, 1, "1");
    // The new day is compared with the stored one, and a confirmation holds only for the day it
    // was given. The flag must drop before the connection report goes out, because that report
    // carries it; otherwise listeners would see {true, true, true} for a day not yet confirmed.
    h.OnRspUserLogin(&next, nullptr, 3, true);
    EXPECT_FALSE(peer(h).settlement_confirmed.load());
    EXPECT_TRUE(
        logs.contains("[main-td] Trading day changed from 20261214 to 20261215; reset "
                      "settlement confirmation state"));
    EXPECT_TRUE((rec.connections.back() == Connection{true, true, false}));
}

TEST(TraderHandlerLogin, RefusedLoginReportsErrorAndKeepsFlags) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    peer(h).connected = true;
    auto info = rspError(3, "bad password");
    // A non-zero ErrorID makes the answer a refusal. It goes to the error callback with the label,
    // request number and error code, and no connection report is fired, since no state has
    // changed.
    h.OnRspUserLogin(nullptr, &info, 9, true);
    EXPECT_FALSE(peer(h).logged_in.load());
    EXPECT_FALSE(peer(h).auto_login.load());
    EXPECT_TRUE(rec.connections.empty());
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].label, "Login");
    EXPECT_EQ(rec.errors[0].request_id, 9);
    EXPECT_EQ(rec.errors[0].error_id, 3);
    // The record pointer was null, and the error report says so instead of offering an empty
    // record.
    EXPECT_FALSE(rec.errors[0].has_record);
    EXPECT_EQ(logs.count(LogLevel::ERROR, "[main-td] === Login Failed ==="), 1u);
    EXPECT_EQ(logs.count(LogLevel::ERROR, "[main-td] ErrorID: 3"), 1u);
    EXPECT_EQ(logs.count(LogLevel::ERROR, "[main-td] ErrorMsg: bad password"), 1u);
}

TEST(TraderHandlerLogin, LoginWithoutRecordKeepsIdsAndFires) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    auto r = loginRecord("20261214", 4, 8, "30");
    h.OnRspUserLogin(&r, nullptr, 1, true);
    // Lowered by hand so that the second answer can be seen to raise it again.
    peer(h).logged_in = false;
    // With neither a record nor an error the answer still counts as accepted. Nothing is there to
    // copy, so the ids of the first login stay, yet the flag goes up and the connection report
    // fires a second time.
    h.OnRspUserLogin(nullptr, nullptr, 2, true);
    EXPECT_TRUE(peer(h).logged_in.load());
    EXPECT_EQ(peer(h).front_id.load(), 4);
    EXPECT_EQ(peer(h).session_id.load(), 8);
    EXPECT_EQ(peer(h).max_order_ref.load(), 30);
    EXPECT_EQ(rec.connections.size(), 2u);
    // The banner belongs to an answer with a record: two accepted answers give two connection
    // reports but only one banner.
    EXPECT_EQ(logs.count(LogLevel::INFO, "=== TD Login Success ==="), 1u);
}

// A refused authentication takes the same error path as a refused login, under its own label, and
// leaves authenticated down.
TEST(TraderHandlerLogin, AuthenticationRefusedReportsError) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    auto info = rspError(63, "auth");
    h.OnRspAuthenticate(nullptr, &info, 2, true);
    EXPECT_FALSE(peer(h).authenticated.load());
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].label, "Authentication");
    EXPECT_TRUE(logs.contains("[main-td] OnRspAuthenticate: RequestID=2, bIsLast=1"));
    EXPECT_EQ(logs.count(LogLevel::ERROR, "=== Authentication Failed ==="), 1u);
}

// The connection check comes before any side effect: the user id stays "u1" from the configuration
// rather than becoming "u2", and no request number is used up.
TEST(TraderHandlerLogin, ManualLoginRefusedWithoutConnectionOrCredentials) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    EXPECT_EQ(h.ReqUserLogin("u2", "pw"), -1);
    EXPECT_EQ(logs.count(LogLevel::ERROR, "[main-td] Cannot login: not connected"), 1u);
    EXPECT_EQ(h.userId(), "u1");  // nothing stored
    EXPECT_EQ(peer(h).request_id.load(), 0);
}

// Each listed reason code has its own text, and a code outside the list, here 1, falls back to
// "Unknown" while its number is still logged.
TEST(TraderHandlerConnection, DisconnectReasonsAndFlags) {
    struct Case {
        int reason;
        std::string text;
    } cases[] = {{4097, "Network read failed"},    {4098, "Network write failed"},
                 {8193, "Heartbeat timeout"},      {8194, "Send heartbeat failed"},
                 {8195, "Received error message"}, {1, "Unknown"}};
    for (const auto& c : cases) {
        // The capture, handler and recorder are new for each reason, so one case cannot satisfy
        // the expectations of the next.
        testutil::LogCapture logs;
        CTPTraderHandler h(baseConfig(), "query-td");
        Recorder rec;
        rec.install(h);
        peer(h).connected = true;
        peer(h).authenticated = true;
        peer(h).logged_in = true;
        peer(h).settlement_confirmed = true;
        peer(h).auto_login = true;
        h.OnFrontDisconnected(c.reason);
        EXPECT_FALSE(peer(h).connected.load());
        EXPECT_FALSE(peer(h).authenticated.load());
        EXPECT_FALSE(peer(h).logged_in.load());
        // Losing the front ends the session but not the day's confirmation or the wish to log in
        // again. A later login on the same day therefore keeps the confirmation, and a login on a
        // new day clears it.
        EXPECT_TRUE(peer(h).settlement_confirmed.load());
        EXPECT_TRUE(peer(h).auto_login.load());
        EXPECT_TRUE(logs.contains("[query-td] === Trader Front Disconnected, Reason: " +
                                  std::to_string(c.reason) + " (" + c.text + ") ==="))
            << c.reason;
        ASSERT_EQ(rec.connections.size(), 1u);
        // The third value can be true while the first two are false, so a listener must not take
        // it alone as proof of a usable session.
        EXPECT_TRUE((rec.connections[0] == Connection{false, false, true}));
    }
}

TEST(TraderHandlerConnection, FrontConnectedWithoutAutoLoginWaits) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    h.OnFrontConnected();
    EXPECT_TRUE(peer(h).connected.load());
    EXPECT_TRUE(logs.contains("[main-td] === Trader Front Connected ==="));
    EXPECT_TRUE(logs.contains("[main-td] Waiting for manual login..."));
    ASSERT_EQ(rec.connections.size(), 1u);
    EXPECT_TRUE((rec.connections[0] == Connection{true, false, false}));
    // No authentication or login request was numbered: without auto_login the handler reports the
    // connection and then waits.
    EXPECT_EQ(peer(h).request_id.load(), 0);
}

TEST(TraderHandlerConnection, HeartbeatWarning) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    h.OnHeartBeatWarning(30);
    EXPECT_EQ(logs.count(LogLevel::WARN, "[main-td] === Heartbeat Warning, TimeLapse: 30 ==="), 1u);
}

// A null pointer and ErrorID 0 both mean no error. The check is not silent: an error is logged on
// the spot, so calling it twice on the same answer would log twice.
TEST(TraderHandlerErrors, IsErrorRspInfo) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    auto ok = rspError(0, "fine");
    auto bad = rspError(22, "bad");
    EXPECT_FALSE(h.IsErrorRspInfo(nullptr));
    EXPECT_FALSE(h.IsErrorRspInfo(&ok));
    EXPECT_TRUE(h.IsErrorRspInfo(&bad));
    // The handler is still alive here, so its destructor's lines are not in the count; the single
    // line comes from the third call.
    EXPECT_EQ(logs.count(testutil::fromSource("ctp_")), 1u) << logs.all();
    EXPECT_EQ(logs.count(LogLevel::ERROR, "[main-td] ErrorID: 22, ErrorMsg: bad"), 1u);
}

TEST(TraderHandlerErrors, OnRspErrorReportsOnlyErrors) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    auto ok = rspError(0);
    h.OnRspError(&ok, 4, true);
    EXPECT_TRUE(rec.errors.empty());
    auto bad = rspError(90, "busy");
    // The error is reported at once although bIsLast is false; it does not wait for a closing
    // answer. The flag is logged as 0 or 1, not as a word.
    h.OnRspError(&bad, 5, false);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].label, "OnRspError");
    EXPECT_EQ(rec.errors[0].request_id, 5);
    EXPECT_TRUE(logs.contains("[main-td] OnRspError: RequestID=5, bIsLast=0"));
    EXPECT_EQ(logs.count(LogLevel::ERROR, "[main-td] Request ID: 5"), 1u);
}

// The call fails with -1 as there is no session to end, but it still turns automatic login off, so
// asking to log out counts even while logged out.
TEST(TraderHandlerLogout, LogoutWhileLoggedOutDisablesAutoLogin) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    peer(h).auto_login = true;
    EXPECT_EQ(h.ReqUserLogout(), -1);
    EXPECT_FALSE(peer(h).auto_login.load());
    EXPECT_EQ(logs.count(LogLevel::WARN, "[main-td] Cannot logout: logged_in=false, api=null"), 1u);
    EXPECT_TRUE(
        logs.contains("[main-td] ReqUserLogout called: api=null, connected=false, "
                      "authenticated=false, logged_in=false, settlement_confirmed=false, "
                      "broker_id=9999, user_id=u1"));
}

TEST(TraderHandlerLogout, AnswersAcceptedAndRefused) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    peer(h).connected = true;
    peer(h).authenticated = true;
    peer(h).logged_in = true;
    peer(h).settlement_confirmed = true;

    auto bad = rspError(1, "no");
    // A refused logout leaves the session as it was and fires no connection report; the log line
    // prints the flags to show they still stand.
    h.OnRspUserLogout(nullptr, &bad, 6, true);
    EXPECT_TRUE(peer(h).logged_in.load());
    EXPECT_TRUE(rec.connections.empty());
    EXPECT_TRUE(
        logs.contains("[main-td] Logout failed: RequestID=6, bIsLast=1, connected=true, "
                      "logged_in=true"));

    auto rec_out = zeroed<CThostFtdcUserLogoutField>();
    setText(rec_out.BrokerID, "9999");
    setText(rec_out.UserID, "u1");
    // An accepted logout lowers all four flags, connected among them. Unlike a lost front, it also
    // clears the settlement confirmation, so the report is {false, false, false}.
    h.OnRspUserLogout(&rec_out, nullptr, 7, true);
    EXPECT_FALSE(peer(h).connected.load());
    EXPECT_FALSE(peer(h).authenticated.load());
    EXPECT_FALSE(peer(h).logged_in.load());
    EXPECT_FALSE(peer(h).settlement_confirmed.load());
    ASSERT_EQ(rec.connections.size(), 1u);
    EXPECT_TRUE((rec.connections[0] == Connection{false, false, false}));
    EXPECT_TRUE(logs.contains("[main-td] === Logout Success ==="));
    EXPECT_TRUE(logs.contains("[main-td] UserID: u1"));
    // Not connected any more: a manual login is refused until the front reports again.
    EXPECT_EQ(h.ReqUserLogin("u1", "pw"), -1);
}

TEST(TraderHandlerSettlement, RequestsWithoutApiRefuse) {
    CTPTraderHandler h(baseConfig(), "main-td");
    // The odd starting value makes any write visible: a refused request must leave the caller's id
    // alone, not call the callback and not use up a request number.
    int id = -5;
    bool called = false;
    EXPECT_EQ(h.ReqQrySettlementInfoConfirm([&](int) { called = true; }), -1);
    EXPECT_EQ(h.ReqQrySettlementInfo("20261214", &id, [&](int) { called = true; }), -1);
    EXPECT_EQ(h.ReqSettlementInfoConfirm(&id), -1);
    EXPECT_EQ(h.ReqUserPasswordUpdate("u1", "a", "b"), -1);
    EXPECT_FALSE(called);
    EXPECT_EQ(id, -5);
    EXPECT_EQ(peer(h).request_id.load(), 0);
}

TEST(TraderHandlerSettlement, ConfirmAnswer) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    peer(h).connected = true;
    peer(h).logged_in = true;

    auto bad = rspError(12, "x");
    // A refusal goes to the error callback only: the flag stays down and neither a confirmation
    // row nor a connection report follows.
    h.OnRspSettlementInfoConfirm(nullptr, &bad, 3, true);
    EXPECT_FALSE(peer(h).settlement_confirmed.load());
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].label, "SettlementInfoConfirm");
    EXPECT_TRUE(rec.connections.empty());

    // Without a record and not last: ready, but no confirmation row.
    h.OnRspSettlementInfoConfirm(nullptr, nullptr, 4, false);
    EXPECT_TRUE(peer(h).settlement_confirmed.load());
    EXPECT_TRUE(rec.settlement_confirms.empty());
    ASSERT_EQ(rec.connections.size(), 1u);
    EXPECT_TRUE((rec.connections[0] == Connection{true, true, true}));

    // The last answer has no record, so an all-zero row goes out in its place; the receiver still
    // learns that the reply is complete. The from_query value tells this answer to a confirm
    // request from one to a confirmation query.
    h.OnRspSettlementInfoConfirm(nullptr, nullptr, 5, true);
    ASSERT_EQ(rec.settlement_confirms.size(), 1u);
    EXPECT_TRUE(isAllZero(rec.settlement_confirms[0].record));
    EXPECT_TRUE(rec.settlement_confirms[0].is_last);
    EXPECT_FALSE(rec.settlement_confirms[0].from_query);
    EXPECT_EQ(rec.settlement_confirms[0].request_id, 5);

    auto row = zeroed<CThostFtdcSettlementInfoConfirmField>();
    // This handler has had no login and so knows no trading day; the date is passed on and logged
    // as the broker sent it.
    setText(row.ConfirmDate, "20200101");
    setText(row.ConfirmTime, "08:00:00");
    h.OnRspSettlementInfoConfirm(&row, nullptr, 6, true);
    ASSERT_EQ(rec.settlement_confirms.size(), 2u);
    EXPECT_STREQ(rec.settlement_confirms[1].record.ConfirmDate, "20200101");
    EXPECT_TRUE(logs.contains("[main-td] ConfirmDate: 20200101"));
    EXPECT_TRUE(logs.contains("[main-td] === Trader is now READY for trading ==="));
}

// The flag follows the broker's last word on the trading day: a row of the day raises it, a
// last row of another day (or none) lowers it, each change reported once.
TEST(TraderHandlerSettlement, ConfirmQueryRowsMarkReadyOnlyForTradingDay) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    peer(h).connected = true;
    auto login = loginRecord("20261214", 1, 1, "1");
    h.OnRspUserLogin(&login, nullptr, 1, true);
    // The login has already fired a report, so the counts below are taken relative to this point.
    const std::size_t base = rec.connections.size();

    // The counts are running totals. Rows one and two leave the flag down (0), row three raises it
    // (1), row four repeats the day and changes nothing (1), row five lowers it (2), row six finds
    // it already down (2), and row seven raises it again (3).
    struct Case {
        std::string date;
        bool ready_after;
        std::size_t extra_connection_calls;
    } cases[] = {{"", false, 0},        {"20261213", false, 0}, {"20261214", true, 1},
                 {"20261214", true, 1}, {"20261213", false, 2}, {"", false, 2},
                 {"20261214", true, 3}};
    for (const auto& c : cases) {
        auto row = zeroed<CThostFtdcSettlementInfoConfirmField>();
        setText(row.ConfirmDate, c.date);
        // Each row is sent as the last of its answer, which is what allows a row of another day to
        // lower the flag.
        h.OnRspQrySettlementInfoConfirm(&row, nullptr, 2, true);
        EXPECT_EQ(peer(h).settlement_confirmed.load(), c.ready_after) << c.date;
        EXPECT_EQ(rec.connections.size() - base, c.extra_connection_calls) << c.date;
    }
    // All seven rows are passed on, whatever their date; the date decides only the flag.
    EXPECT_EQ(rec.settlement_confirms.size(), 7u);
    EXPECT_TRUE(rec.settlement_confirms[0].from_query);
    // Logged for rows three and seven, where the flag goes up, and not for row four, where it was
    // up already.
    EXPECT_EQ(
        logs.count(LogLevel::INFO,
                   "[main-td] Settlement already confirmed for trading day; trader is now READY"),
        2u);
    // Only row five lowers a raised flag; rows one, two and six find it down and log no such line.
    EXPECT_EQ(logs.countMessage(LogLevel::INFO,
                                "[main-td] Settlement not confirmed for trading day 20261214; "
                                "trader is no longer READY"),
              1u);
    EXPECT_TRUE(rec.lastConnectionIs({true, true, true}));

    // An answer without rows: nothing until its last, which lowers the flag.
    h.OnRspQrySettlementInfoConfirm(nullptr, nullptr, 3, false);
    EXPECT_EQ(rec.settlement_confirms.size(), 7u);
    EXPECT_TRUE(peer(h).settlement_confirmed.load());
    h.OnRspQrySettlementInfoConfirm(nullptr, nullptr, 3, true);
    EXPECT_FALSE(peer(h).settlement_confirmed.load());
    // Three changes came from the table and the fourth from this empty last answer.
    EXPECT_EQ(rec.connections.size() - base, 4u);
    ASSERT_EQ(rec.settlement_confirms.size(), 8u);
    EXPECT_TRUE(isAllZero(rec.settlement_confirms[7].record));
    EXPECT_TRUE(rec.settlement_confirms[7].is_last);
    EXPECT_TRUE(rec.settlement_confirms[7].from_query);
    EXPECT_TRUE(logs.contains("No settlement confirm data, sending empty is_last message"));

    auto bad = rspError(5);
    // An error is no statement about the day: it is reported under its own label and adds no row,
    // so the count stays at eight.
    h.OnRspQrySettlementInfoConfirm(nullptr, &bad, 4, true);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].label, "QrySettlementInfoConfirm");
    EXPECT_EQ(rec.settlement_confirms.size(), 8u);
}

// The row of a day already confirmed may complete the session bootstrap, whose commit asks
// whether the trader is ready: the flag is up before the row goes on, and the connection
// report before it too.
TEST(TraderHandlerSettlement, ConfirmQueryRowOfTheDayRaisesTheFlagBeforeTheRowGoesOn) {
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    peer(h).connected = true;
    auto login = loginRecord("20261214", 1, 1, "1");
    h.OnRspUserLogin(&login, nullptr, 1, true);
    // Both start at values that fail the expectations below, so the test cannot pass if the
    // callback never runs.
    bool confirmedAtRow = false;
    std::size_t connectionsAtRow = 0;
    {
        // The slot is replaced under its mutex, after the recorder has filled the slots, so this
        // function receives the row while the recorder keeps counting connection reports. The
        // scope ends the lock before the answer is delivered.
        std::lock_guard<std::mutex> slots(peer(h).callback_mutex);
        peer(h).settlementInfoConfirmCallback = [&](const CThostFtdcSettlementInfoConfirmField&,
                                                    bool, bool, int) {
            confirmedAtRow = h.isSettlementConfirmed();
            connectionsAtRow = rec.connections.size();
        };
    }
    const std::size_t base = rec.connections.size();
    auto row = zeroed<CThostFtdcSettlementInfoConfirmField>();
    setText(row.ConfirmDate, "20261214");
    h.OnRspQrySettlementInfoConfirm(&row, nullptr, 2, true);
    EXPECT_TRUE(confirmedAtRow);
    // The extra report was already recorded when the row arrived. Passing the row on first would
    // leave this at base and confirmedAtRow at false.
    EXPECT_EQ(connectionsAtRow, base + 1);
}

// Each chunk is forwarded on its own as it arrives, not joined with the others, and the receiver
// finds the end by is_last. The logged length is that of the single chunk: 8 for "part one" and 3
// for "two".
TEST(TraderHandlerSettlement, StatementChunksPassInOrder) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    auto a = zeroed<CThostFtdcSettlementInfoField>();
    setText(a.Content, "part one");
    auto b = zeroed<CThostFtdcSettlementInfoField>();
    setText(b.Content, "two");
    h.OnRspQrySettlementInfo(&a, nullptr, 8, false);
    h.OnRspQrySettlementInfo(&b, nullptr, 8, true);
    ASSERT_EQ(rec.settlement_infos.size(), 2u);
    EXPECT_STREQ(rec.settlement_infos[0].record.Content, "part one");
    EXPECT_FALSE(rec.settlement_infos[0].is_last);
    EXPECT_TRUE(rec.settlement_infos[1].is_last);
    EXPECT_TRUE(logs.contains("[main-td] Settlement content received, length: 8"));
    EXPECT_TRUE(logs.contains("[main-td] Settlement content received, length: 3"));

    // A statement without any data still ends with one all-zero row marked last, so a receiver
    // waiting for the end is not left hanging.
    h.OnRspQrySettlementInfo(nullptr, nullptr, 9, true);
    ASSERT_EQ(rec.settlement_infos.size(), 3u);
    EXPECT_TRUE(isAllZero(rec.settlement_infos[2].record));
    EXPECT_TRUE(logs.contains("No settlement info data, sending empty is_last message"));

    auto bad = rspError(7);
    h.OnRspQrySettlementInfo(nullptr, &bad, 10, true);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].label, "QrySettlementInfo");
}

// Both outcomes reach the same password callback as a pair of success flag and error code: (false,
// 131) for the refusal and (true, 0) for the accepted change.
TEST(TraderHandlerPassword, AnswerReportsSuccessAndFailure) {
    testutil::LogCapture logs;
    CTPTraderHandler h(baseConfig(), "main-td");
    Recorder rec;
    rec.install(h);
    auto bad = rspError(131, "weak");
    h.OnRspUserPasswordUpdate(nullptr, &bad, 2, true);
    auto rec_ok = zeroed<CThostFtdcUserPasswordUpdateField>();
    setText(rec_ok.UserID, "u1");
    h.OnRspUserPasswordUpdate(&rec_ok, nullptr, 3, true);
    ASSERT_EQ(rec.password_updates.size(), 2u);
    EXPECT_EQ(rec.password_updates[0], std::make_pair(false, 131));
    EXPECT_EQ(rec.password_updates[1], std::make_pair(true, 0));
    EXPECT_EQ(logs.count(LogLevel::ERROR, "=== Password Update Failed ==="), 1u);
    EXPECT_EQ(logs.count(LogLevel::INFO, "=== Password Update Success ==="), 1u);
}

}  // namespace
