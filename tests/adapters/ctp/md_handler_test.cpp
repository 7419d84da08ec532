// CTPMdHandler without a front: flow folder rules, login state machine, answer tallies and
// depth logging, driven through the vendor callbacks the library would call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "adapters/ctp/ctp_md_handler.h"
#include "log_capture.h"
#include "test_util.h"

namespace {

// Copies text into a fixed record field, cut to fit and closed with a zero byte.
template <std::size_t N>
void setText(char (&field)[N], const char* text) {
    // The size N includes the closing zero byte, so at most N - 1 characters are kept and a longer
    // text loses its tail silently. Passing the text through "%s" keeps a percent sign in it from
    // being read as a format.
    std::snprintf(field, N, "%s", text);
}

// Leaves the run mode and the flow path at their defaults, so a test that needs a flow folder sets
// both itself before it builds the handler.
CTPProviderConfig baseConfig() {
    CTPProviderConfig c;
    c.broker_id = "9999";
    c.user_id = "u1";
    c.password = "secret-pw";
    c.investor_id = "u1";
    c.md_front = "tcp://127.0.0.1:1";
    return c;
}

// An id of 0 stands for "no error" and is handled like a null pointer. The callbacks take a
// non-const pointer, so callers keep the result in a named variable.
CThostFtdcRspInfoField rspInfo(int id, const char* msg) {
    CThostFtdcRspInfoField info;
    std::memset(&info, 0, sizeof(info));
    info.ErrorID = id;
    setText(info.ErrorMsg, msg);
    return info;
}

CThostFtdcSpecificInstrumentField instrument(const char* id) {
    CThostFtdcSpecificInstrumentField f;
    std::memset(&f, 0, sizeof(f));
    setText(f.InstrumentID, id);
    return f;
}

// Zeroing the record leaves levels two to five at 0, which the handler takes as no depth. A test
// that wants the deeper-level log line therefore has to set one of those fields after this call.
CThostFtdcDepthMarketDataField depth(const char* instrument_id, const char* exchange) {
    CThostFtdcDepthMarketDataField d;
    std::memset(&d, 0, sizeof(d));
    setText(d.InstrumentID, instrument_id);
    setText(d.ExchangeID, exchange);
    setText(d.UpdateTime, "09:30:01");
    d.UpdateMillisec = 500;
    d.LastPrice = 100.5;
    d.BidPrice1 = 100;
    d.AskPrice1 = 101;
    return d;
}

// Has no lock of its own because these tests call the vendor callbacks directly, so the lists are
// filled and read on the same thread.
struct Recorder {
    std::vector<std::pair<bool, bool>> connections;
    std::vector<std::tuple<int, int, std::string>> errors;  // request id, error id, label
    std::vector<std::string> refusedInstruments;            // of each error, "" when none
    std::vector<std::string> ticks;

    // The callbacks capture this object's address, so a recorder must not be moved or copied to
    // another place once it is attached.
    void attach(CTPMdHandler& h) {
        // The three assignments share one lock, so another holder of the mutex finds either none
        // or all of them replaced.
        std::lock_guard<std::mutex> lock(h.callback_mutex);
        h.connectionCallback = [this](bool c, bool l) { connections.emplace_back(c, l); };
        // Both lists grow by one entry per error, so the same index in errors and
        // refusedInstruments describes the same report.
        h.errorCallback = [this](int id, const CThostFtdcRspInfoField& info,
                                 const std::string& label, const std::string& instrument) {
            errors.emplace_back(id, info.ErrorID, label);
            refusedInstruments.push_back(instrument);
        };
        h.marketDataCallback = [this](const CThostFtdcDepthMarketDataField& d) {
            ticks.emplace_back(d.InstrumentID);
        };
    }
};

TEST(MdHandlerFlow, SanitizeFlowComponent) {
    // The last input is split into two literals because a hex escape takes in all hex digits that
    // follow it, and the letter b would be read as one of them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" tcp://a.b:17 ", "tcp_a_b_17"},
        {"://..//", ""},
        {"", ""},
        {"__abc", "abc"},
        {"abc__", "abc"},
        {"9999", "9999"},
        {"a\xe4\xb8\xad"
         "b",
         "a_b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CTPMdHandler::sanitizeFlowComponent(c.first), c.second) << c.first;
    }
}

// The user id names the folder when there is one, even if a broker and a front are set too.
// Without it the name is built from the broker, the market-data broker winning over the general
// one, and the front. With none of these it falls back to md_anonymous.
TEST(MdHandlerFlow, FolderNames) {
    struct Case {
        const char* name;
        std::string user, broker, md_broker, front, flow;
        bool production;
        // Unset means the general production flag decides; a value here wins over that flag in
        // both directions.
        std::optional<bool> md_production;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"user", "u1", "9999", "", "tcp://x:1", "./flow", true, std::nullopt, "./flow/md_u1/"},
        {"broker and front", "", "9999", "", " tcp://a.b:17 ", "./flow", true, std::nullopt,
         "./flow/md_9999_tcp_a_b_17/"},
        {"md broker wins", "", "9999", "8888", "", "./flow/", true, std::nullopt,
         "./flow/md_8888/"},
        {"front only", "", "", "", "tcp://h:2", "f", true, std::nullopt, "f/md_tcp_h_2/"},
        {"anonymous", "", "", "", "", "./flow", true, std::nullopt, "./flow/md_anonymous/"},
        {"empty base", "u1", "", "", "", "", true, std::nullopt, "md_u1/"},
        {"md test mode overrides", "u1", "9999", "", "", "./flow", true, false, ""},
        {"md production overrides", "u1", "9999", "", "", "./flow", false, true, "./flow/md_u1/"},
        {"test mode", "u1", "9999", "", "", "./flow", false, std::nullopt, ""},
    };
    // An empty result means no folder, which is the answer in test mode. A base of "./flow" or
    // "./flow/" gives the same single slash, and an empty base gives "md_u1/" without a leading
    // slash, so the path stays relative instead of starting at the root.
    for (const auto& c : cases) {
        CTPProviderConfig cfg;
        cfg.user_id = c.user;
        cfg.broker_id = c.broker;
        cfg.md_broker_id = c.md_broker;
        cfg.md_front = c.front;
        cfg.flow_path = c.flow;
        cfg.is_production_mode = c.production;
        cfg.md_is_production_mode = c.md_production;
        CTPMdHandler h(cfg);
        EXPECT_EQ(h.flowDirectory(), c.expected) << c.name;
    }
}

// The rule covers characters and length: letters, digits, dash and underscore pass, 15 characters
// are accepted and 16 are not, and the empty id fails. Dots, slashes, backslashes, blanks and
// non-ASCII bytes are refused, not replaced as sanitizeFlowComponent does.
TEST(MdHandlerFlow, SafeUserIds) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"u1", true},
        {"A-b_9", true},
        {"123456789012345", true},
        {"1234567890123456", false},
        {"../x", false},
        {"a/b", false},
        {"a b", false},
        {"..", false},
        {"a\\b", false},
        {"\xe7\x94\xa8", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CTPMdHandler::isSafeFlowUserId(c.first), c.second) << c.first;
    }
}

// The check has to come before the folder and the API object are made. The untouched directory and
// the absent creation line together show that Init stopped that early.
TEST(MdHandlerFlow, InitRefusesUnsafeUserIdAndCreatesNothing) {
    for (const std::string user : {"../escape", "a/b", "1234567890123456"}) {
        testutil::TempDir dir;
        testutil::LogCapture log;
        CTPProviderConfig cfg = baseConfig();
        cfg.is_production_mode = true;
        cfg.flow_path = dir.path();
        cfg.user_id = user;
        CTPMdHandler h(cfg);
        EXPECT_FALSE(h.Init()) << user;
        EXPECT_EQ(log.count(LogLevel::ERROR, "Refusing unsafe user id for MD flow directory"), 1u)
            << user;
        EXPECT_FALSE(log.contains("MD API created")) << user;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << user;
        EXPECT_FALSE(h.isConnected());
    }
}

// A regular file serves as the flow base, so making md_u1 below it must fail: a file cannot be a
// parent directory.
TEST(MdHandlerFlow, InitReportsFolderThatCannotBeCreated) {
    testutil::TempDir dir;
    const std::string blocker = dir.write("not-a-folder", "x");
    testutil::LogCapture log;
    CTPProviderConfig cfg = baseConfig();
    cfg.is_production_mode = true;
    cfg.flow_path = blocker;
    CTPMdHandler h(cfg);
    EXPECT_FALSE(h.Init());
    // The expected text ends at the colon, which leaves the wording of the cause after it open.
    EXPECT_EQ(
        log.count(LogLevel::ERROR, "Failed to create MD flow directory " + blocker + "/md_u1/: "),
        1u)
        << log.all();
    EXPECT_FALSE(log.contains("MD API created"));
}

// A refused call must not raise login_requested, because that flag would make the next front
// connection send a login with incomplete credentials.
TEST(MdHandlerLogin, EmptyCredentialsRefusedInCredentialsMode) {
    testutil::LogCapture log;
    CTPMdHandler h(baseConfig());
    EXPECT_EQ(h.ReqUserLogin("", "pw"), -1);
    EXPECT_EQ(h.ReqUserLogin("u2", ""), -1);
    EXPECT_EQ(log.count(LogLevel::WARN, "Cannot login MD: user_id or password is empty"), 2u);
    EXPECT_FALSE(h.login_requested.load());
}

// The flow folder serves as a window on the stored user id: it changes to md_u2 when the handler
// took the new credentials and stays md_u1 when it ignored them.
TEST(MdHandlerLogin, ManualLoginStoresCredentialsOnlyInCredentialsMode) {
    CTPProviderConfig cfg = baseConfig();
    cfg.is_production_mode = true;
    cfg.flow_path = "f";
    {
        CTPMdHandler h(cfg);
        EXPECT_EQ(h.ReqUserLogin("u2", "pw2"), 0);
        EXPECT_TRUE(h.login_requested.load());
        EXPECT_EQ(h.flowDirectory(), "f/md_u2/");
    }
    // Without credentials in the login, empty values are accepted and given ones are neither
    // stored nor logged, so the folder still follows the configured user.
    cfg.md_login_with_credentials = false;
    {
        testutil::LogCapture log;
        CTPMdHandler h(cfg);
        EXPECT_EQ(h.ReqUserLogin("", ""), 0);
        EXPECT_EQ(h.ReqUserLogin("u3", "pw3"), 0);
        EXPECT_EQ(h.flowDirectory(), "f/md_u1/");
        EXPECT_TRUE(log.contains("credentials=broker_only"));
        EXPECT_FALSE(log.contains("u3"));
    }
}

// Before the front is connected, ReqUserLogin returns 0 and just records the wish;
// OnFrontConnected then makes the request. A return of 0 here therefore does not mean that
// something was sent.
TEST(MdHandlerLogin, DeferredLoginGoesOutAtFrontConnection) {
    testutil::LogCapture log;
    CTPMdHandler h(baseConfig());
    Recorder rec;
    rec.attach(h);
    EXPECT_EQ(h.ReqUserLogin("u1", "secret-pw"), 0);
    EXPECT_FALSE(log.contains("MD Request login"));
    h.OnFrontConnected();
    EXPECT_TRUE(h.isConnected());
    EXPECT_EQ(log.count(LogLevel::INFO, "=== MD Front Connected ==="), 1u);
    // The value after "ret: " is left open, since without an API object there is no real return
    // code to expect.
    EXPECT_EQ(log.count(LogLevel::INFO, "MD Request login, broker=9999, credentials=user, ret: "),
              1u);
    EXPECT_EQ(h.request_id.load(), 1);
    EXPECT_FALSE(h.login_in_flight.load());  // nothing went out without an API object
    ASSERT_EQ(rec.connections.size(), 1u);
    EXPECT_EQ(rec.connections[0], std::make_pair(true, false));
    EXPECT_FALSE(log.contains("secret-pw"));
}

// The configuration already holds a full user id and password, yet these alone do not start a
// login. It takes an earlier request or an earlier success.
TEST(MdHandlerLogin, NoLoginAtConnectionWithoutRequest) {
    testutil::LogCapture log;
    CTPMdHandler h(baseConfig());
    h.OnFrontConnected();
    EXPECT_EQ(log.count(LogLevel::INFO, "MD connected; waiting for manual login credentials"), 1u);
    EXPECT_FALSE(log.contains("MD Request login"));
}

// Success swaps one flag for another: login_requested goes down and auto_login goes up. A
// disconnect clears the connected and logged-in states but leaves auto_login, and that is what
// makes the next OnFrontConnected log in unasked.
TEST(MdHandlerLogin, SuccessThenDisconnectKeepsAutoLogin) {
    testutil::LogCapture log;
    CTPMdHandler h(baseConfig());
    Recorder rec;
    rec.attach(h);
    h.OnFrontConnected();
    CThostFtdcRspUserLoginField login;
    std::memset(&login, 0, sizeof(login));
    setText(login.TradingDay, "20261214");
    setText(login.UserID, "u1");
    login.FrontID = 3;
    login.SessionID = 77;
    // No login was sent before this answer, yet the handler accepts it. Other tests rely on this
    // to open a session with this one call.
    h.OnRspUserLogin(&login, nullptr, 1, true);
    EXPECT_TRUE(h.isLoggedIn());
    EXPECT_TRUE(h.auto_login.load());
    EXPECT_FALSE(h.login_requested.load());
    EXPECT_TRUE(log.contains("=== MD Login Success ==="));
    EXPECT_TRUE(log.contains("TradingDay: 20261214"));
    EXPECT_TRUE(log.contains("SessionID: 77"));

    // The reason is logged in decimal: 0x2001 is 2 * 4096 + 1 = 8193.
    h.OnFrontDisconnected(0x2001);
    EXPECT_FALSE(h.isConnected());
    EXPECT_FALSE(h.isLoggedIn());
    EXPECT_TRUE(h.auto_login.load());
    EXPECT_TRUE(log.contains("=== MD Front Disconnected, Reason: 8193 (Heartbeat timeout) ==="));

    h.OnFrontConnected();  // the library reconnected: log in again by itself
    // The first connection had no request to send, so the single line counted here comes from the
    // reconnection.
    EXPECT_EQ(log.count(LogLevel::INFO, "MD Request login"), 1u);
    const std::vector<std::pair<bool, bool>> expected = {
        {true, false}, {true, true}, {false, false}, {true, false}};
    EXPECT_EQ(rec.connections, expected);
}

// The codes are passed in hex and expected in decimal, for example 0x1001 as 4097. A code outside
// the known ones, here 7, still gets a line, with Unknown as its text. The handler was not
// connected before, and the line is written all the same.
TEST(MdHandlerLogin, DisconnectReasonTexts) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0x1001, "4097 (Network read failed)"},    {0x1002, "4098 (Network write failed)"},
        {0x2001, "8193 (Heartbeat timeout)"},      {0x2002, "8194 (Send heartbeat failed)"},
        {0x2003, "8195 (Received error message)"}, {7, "7 (Unknown)"},
    };
    for (const auto& c : cases) {
        testutil::LogCapture log;
        CTPMdHandler h(baseConfig());
        h.OnFrontDisconnected(c.first);
        EXPECT_TRUE(log.contains("=== MD Front Disconnected, Reason: " + c.second + " ==="))
            << c.second;
    }
}

// No login has succeeded yet, so auto_login is down and the retry rests on login_requested alone.
// Clearing that flag on a refusal would leave the next front connection waiting for a manual
// login.
TEST(MdHandlerLogin, FailureKeepsTheWishToLogIn) {
    testutil::LogCapture log;
    CTPMdHandler h(baseConfig());
    Recorder rec;
    rec.attach(h);
    EXPECT_EQ(h.ReqUserLogin("u1", "wrong"), 0);
    h.OnFrontConnected();
    // The record carries GBK while the log is expected in UTF-8, so the bytes looked for further
    // down differ from the ones passed in here.
    const auto info = rspInfo(3, "\xb2\xbb\xba\xcf\xb7\xa8\xb5\xc4\xb5\xc7\xc2\xbc");  // GBK text
    h.OnRspUserLogin(nullptr, const_cast<CThostFtdcRspInfoField*>(&info), 1, true);
    EXPECT_FALSE(h.isLoggedIn());
    EXPECT_FALSE(h.auto_login.load());
    EXPECT_TRUE(h.login_requested.load());
    EXPECT_EQ(log.count(LogLevel::ERROR, "=== MD Login Failed ==="), 1u);
    EXPECT_EQ(log.count(LogLevel::ERROR, "ErrorID: 3"), 1u);
    EXPECT_EQ(
        log.count(
            LogLevel::ERROR,
            "ErrorMsg: \xe4\xb8\x8d\xe5\x90\x88\xe6\xb3\x95\xe7\x9a\x84\xe7\x99\xbb\xe5\xbd\x95"),
        1u)
        << log.all();
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], std::make_tuple(1, 3, std::string("MD Login")));
    EXPECT_EQ(rec.connections.size(), 1u);  // only the front connection

    // The next front connection logs in again; no API object here, so nothing is sent.
    h.OnFrontDisconnected(0x1001);
    h.OnFrontConnected();
    // One request per front connection: the deferred one first, then the repeat after the drop.
    EXPECT_EQ(log.count(LogLevel::INFO, "MD Request login"), 2u);
    EXPECT_EQ(log.count(LogLevel::INFO, "MD connected; waiting for manual login credentials"), 0u);
}

// Here the earlier success has already cleared login_requested, so the retry depends on a refusal
// leaving auto_login up. The three requests are the deferred one, the automatic one that is
// refused, and the automatic one after the second drop.
TEST(MdHandlerLogin, RefusedAutomaticLoginIsTriedAgainAtTheNextConnection) {
    testutil::LogCapture log;
    CTPMdHandler h(baseConfig());
    EXPECT_EQ(h.ReqUserLogin("u1", "pw"), 0);
    h.OnFrontConnected();
    h.OnRspUserLogin(nullptr, nullptr, 1, true);
    h.OnFrontDisconnected(0x1001);
    h.OnFrontConnected();
    const auto info = rspInfo(3, "no");
    h.OnRspUserLogin(nullptr, const_cast<CThostFtdcRspInfoField*>(&info), 2, true);
    EXPECT_TRUE(h.auto_login.load());
    h.OnFrontDisconnected(0x1001);
    h.OnFrontConnected();
    EXPECT_EQ(log.count(LogLevel::INFO, "MD Request login"), 3u);
}

// After a success auto_login is the remaining trigger for a login, and this call lowers it. It has
// to run before the next OnFrontConnected, where the decision to log in is made.
TEST(MdHandlerLogin, SessionEndStopsAutomaticLogin) {
    testutil::LogCapture log;
    CTPMdHandler h(baseConfig());
    h.OnRspUserLogin(nullptr, nullptr, 1, true);
    h.disableAutoLoginForSessionEnd();
    h.OnFrontDisconnected(0x1001);
    h.OnFrontConnected();
    EXPECT_FALSE(log.contains("MD Request login"));
}

// A refused logout changes no state and reports no status. An accepted one ends the session and,
// unlike a disconnect, also lowers auto_login, so a deliberate logout is not undone at the next
// connection.
TEST(MdHandlerLogin, LogoutAnswer) {
    testutil::LogCapture log;
    CTPMdHandler h(baseConfig());
    Recorder rec;
    rec.attach(h);
    h.OnFrontConnected();
    h.OnRspUserLogin(nullptr, nullptr, 1, true);
    auto bad = rspInfo(9, "no");
    h.OnRspUserLogout(nullptr, &bad, 2, true);
    EXPECT_TRUE(h.isLoggedIn());
    EXPECT_EQ(log.count(LogLevel::ERROR, "MD logout failed"), 1u);
    EXPECT_EQ(log.count(LogLevel::ERROR, "MD ErrorID: 9, ErrorMsg: no"), 1u);

    CThostFtdcUserLogoutField out;
    std::memset(&out, 0, sizeof(out));
    setText(out.UserID, "u1");
    h.OnRspUserLogout(&out, nullptr, 3, true);
    EXPECT_FALSE(h.isLoggedIn());
    EXPECT_FALSE(h.auto_login.load());
    EXPECT_TRUE(h.isConnected());
    EXPECT_TRUE(log.contains("=== MD Logout ==="));
    // The last entry is connected but not logged in, because the front stays up after a logout.
    // The refused logout adds no entry.
    const std::vector<std::pair<bool, bool>> expected = {
        {true, false}, {true, true}, {true, false}};
    EXPECT_EQ(rec.connections, expected);
}

// A missing session and a missing API object give the same -1, and neither leaves a trace in the
// log.
TEST(MdHandlerSubscribe, RefusedWithoutSessionAndSilent) {
    testutil::LogCapture log;
    CTPMdHandler h(baseConfig());
    EXPECT_EQ(h.Subscribe({"rb2605"}), -1);
    EXPECT_EQ(h.Unsubscribe({"rb2605"}), -1);
    h.OnRspUserLogin(nullptr, nullptr, 1, true);  // logged in, but no API object
    EXPECT_EQ(h.Subscribe({"rb2605"}), -1);
    EXPECT_EQ(h.Subscribe({}), -1);
    // The shortened word matches both "Subscribe" and "Subscribing".
    EXPECT_FALSE(log.contains("Subscrib"));
}

// Answers are counted one by one and the result is logged when the last-answer flag arrives.
// Request 5 gets an ErrorID of 0, a null info and an ErrorID of 16, which makes success=2,
// failed=1. A failure raises the result line from INFO to WARN.
TEST(MdHandlerSubscribe, AnswerTallies) {
    testutil::LogCapture log;
    CTPMdHandler h(baseConfig());
    Recorder rec;
    rec.attach(h);
    auto a = instrument("rb2605");
    auto b = instrument("cu2605");
    auto c = instrument("zz9999");
    auto ok = rspInfo(0, "");
    auto bad = rspInfo(16, "unknown instrument");
    h.OnRspSubMarketData(&a, &ok, 5, false);
    h.OnRspSubMarketData(&b, nullptr, 5, false);
    h.OnRspSubMarketData(&c, &bad, 5, true);
    EXPECT_EQ(log.count(LogLevel::WARN, "MD subscribe result: request_id=5, success=2, failed=1"),
              1u);
    EXPECT_EQ(log.count(LogLevel::ERROR, "Failed to subscribe: zz9999"), 1u);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], std::make_tuple(5, 16, std::string("Subscribe")));
    EXPECT_EQ(rec.refusedInstruments[0], "zz9999");

    // The counters start again after each result: request 6 ends at 2 and 0, not at 4 and 1.
    h.OnRspSubMarketData(&a, nullptr, 6, false);
    h.OnRspSubMarketData(&b, nullptr, 6, true);
    EXPECT_EQ(log.count(LogLevel::INFO, "MD subscribe result: request_id=6, success=2, failed=0"),
              1u);

    // Answers that are neither success nor failure count nothing and log no result.
    h.OnRspSubMarketData(nullptr, nullptr, 7, true);
    EXPECT_FALSE(log.contains("request_id=7"));

    // Unsubscription errors are logged and tallied but never reach the error callback.
    h.OnRspUnSubMarketData(&c, &bad, 8, true);
    EXPECT_EQ(log.count(LogLevel::WARN, "MD unsubscribe result: request_id=8, success=0, failed=1"),
              1u);
    EXPECT_EQ(log.count(LogLevel::ERROR, "Failed to unsubscribe: zz9999"), 1u);
    EXPECT_EQ(rec.errors.size(), 1u);

    // A refusal that names no instrument, with no call of this handler waiting: reported once,
    // naming none.
    h.OnRspSubMarketData(nullptr, &bad, 9, true);
    ASSERT_EQ(rec.errors.size(), 2u);
    EXPECT_EQ(rec.refusedInstruments[1], "");
}

// A null info and an ErrorID of 0 both mean that nothing went wrong, so they must not reach the
// error callback.
TEST(MdHandlerErrors, GeneralErrorAnswer) {
    testutil::LogCapture log;
    CTPMdHandler h(baseConfig());
    Recorder rec;
    rec.attach(h);
    auto none = rspInfo(0, "");
    h.OnRspError(&none, 4, true);
    h.OnRspError(nullptr, 4, true);
    EXPECT_TRUE(rec.errors.empty());
    auto bad = rspInfo(90, "busy");
    h.OnRspError(&bad, 7, true);
    EXPECT_EQ(log.count(LogLevel::ERROR, "MD Request ID: 7"), 1u);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], std::make_tuple(7, 90, std::string("MD OnRspError")));
}

// The line appears for SHFE, INE and a blank exchange, but not for DCE. Blanks after the name are
// ignored while one before it is not, so "SHFE " matches and " SHFE" does not. A second-level
// price of 0, NaN or 1e301 counts as no depth, although 1e301 is a finite number.
TEST(MdHandlerDepth, DeeperLevelsLoggedOncePerInstrument) {
    struct Case {
        const char* name;
        const char* exchange;
        double bid2;
        bool logged;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"SHFE", "SHFE", 99.0, true},
        {"SHFE blank after", "SHFE ", 99.0, true},
        {"INE", "INE", 99.0, true},
        {"blank", "", 99.0, true},
        {"only blanks", " \t", 99.0, true},
        {"blank before", " SHFE", 99.0, false},
        {"longer name", "SHFEX", 99.0, false},
        {"DCE", "DCE", 99.0, false},
        {"zero depth", "SHFE", 0.0, false},
        {"not a number", "SHFE", nan, false},
        {"huge", "SHFE", 1e301, false},
    };
    for (const auto& c : cases) {
        testutil::LogCapture log;
        CTPMdHandler h(baseConfig());
        Recorder rec;
        rec.attach(h);
        auto d = depth("rb2605", c.exchange);
        d.BidPrice2 = c.bid2;
        d.BidVolume2 = 4;
        // The same tick goes in twice: the log line must appear once at most, while the callback
        // must get both ticks.
        h.OnRtnDepthMarketData(&d);
        h.OnRtnDepthMarketData(&d);
        EXPECT_EQ(log.count(LogLevel::INFO, "DepthBeyondLevel1"), c.logged ? 1u : 0u) << c.name;
        EXPECT_EQ(rec.ticks.size(), 2u) << c.name;
        if (c.logged) {
            // Just the second bid is set, so the ask price shows the 0 of the cleared record, and
            // 99.0 is printed without decimals.
            EXPECT_TRUE(log.contains(
                " InstrumentID=rb2605 UpdateTime=09:30:01.500 BidPrice2=99 BidVolume2=4 "
                "AskPrice2=0"))
                << log.all();
        }
    }
}

// AskPrice5 alone, with level two still at 0, is enough to cause the line. The disconnect clears
// the memory of logged instruments, so the same tick is logged once before it and once after it.
TEST(MdHandlerDepth, DisconnectForgetsLoggedInstruments) {
    testutil::LogCapture log;
    CTPMdHandler h(baseConfig());
    auto d = depth("rb2605", "SHFE");
    d.AskPrice5 = 120;
    h.OnRtnDepthMarketData(&d);
    h.OnFrontDisconnected(0x1001);
    h.OnRtnDepthMarketData(&d);
    EXPECT_EQ(log.count(LogLevel::INFO, "DepthBeyondLevel1"), 2u);
    h.OnRtnDepthMarketData(nullptr);  // ignored
}

// This tick has no level beyond the first, so the line does not depend on the deeper-level check.
// The time joins UpdateTime and the 500 milliseconds as 09:30:01.500.
TEST(MdHandlerDepth, CombinationTicksLoggedAtInfo) {
    testutil::LogCapture log;
    CTPMdHandler h(baseConfig());
    auto d = depth("SP rb2605&rb2610", "SHFE");
    h.OnRtnDepthMarketData(&d);
    EXPECT_EQ(log.count(LogLevel::INFO,
                        "CombinationMarketData InstrumentID=SP rb2605&rb2610 "
                        "UpdateTime=09:30:01.500 LastPrice=100.5 Volume=0 BidPrice1=100"),
              1u)
        << log.all();
}

// Stop can be called repeatedly and lowers auto_login too, which a disconnect does not. It reports
// no status: the count stays at the two entries from the connection and the login.
TEST(MdHandlerLifecycle, StopOnIdleHandlerOnlyClears) {
    CTPMdHandler h(baseConfig());
    Recorder rec;
    rec.attach(h);
    h.OnFrontConnected();
    h.OnRspUserLogin(nullptr, nullptr, 1, true);
    const auto before = rec.connections.size();
    h.Stop();
    h.Stop();
    EXPECT_FALSE(h.isConnected());
    EXPECT_FALSE(h.isLoggedIn());
    EXPECT_FALSE(h.auto_login.load());
    EXPECT_EQ(rec.connections.size(), before);
}

// The same limit as for a manual login with credentials: an empty password is turned down and the
// caller learns it from the false result.
TEST(MdHandlerLifecycle, PasswordSetterRefusesEmpty) {
    CTPMdHandler h(baseConfig());
    EXPECT_FALSE(h.setPassword(""));
    EXPECT_TRUE(h.setPassword("new-pw"));
}

}  // namespace
