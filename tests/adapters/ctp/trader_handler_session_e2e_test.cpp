// The trader handler against the simulated front: Init and Stop, the login chain with and
// without authentication, settlement, disconnects with automatic re-login, logout, password
// change and the flow folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "log_capture.h"
#include "test_util.h"
#include "trader_handler_peer.h"
#include "trader_handler_sim.h"

using namespace traderfix;
namespace fs = std::filesystem;

namespace {

// Counts the successful logins logged so far. Tests take the number before a disconnect and
// compare it afterwards, which separates a new login from the first one.
std::size_t loginLines(const testutil::LogCapture& logs) {
    return logs.count(LogLevel::INFO, "[main-td] === TD Login Success ===");
}

TEST(TraderSessionE2E, LoginWithoutAuthentication) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.connect(t.config()));
    EXPECT_TRUE(logs.contains("[main-td] Trader API created in TEST mode"));
    EXPECT_TRUE(logs.contains("[main-td] Trader API initialized, waiting for connection..."));
    EXPECT_TRUE(logs.contains("[main-td] Manual login mode: please login via web interface"));
    EXPECT_TRUE(logs.contains("[main-td] === Trader Front Connected ==="));
    EXPECT_TRUE(logs.contains("[main-td] Waiting for manual login..."));

    ASSERT_TRUE(t.login("u1", "pw1"));
    EXPECT_TRUE(logs.contains("[main-td] Request login, ret: 0"));
    // The configuration has no application id and no authentication code, so the chain skips
    // authentication and goes straight to the login request.
    EXPECT_FALSE(logs.contains("Request authenticate"));
    EXPECT_TRUE(logs.contains("[main-td] Manual login requested for user: u1, broker: 9999"));
    // The secret is logged as one star per character plus its length, so "pw1" gives three stars
    // and len=3. An empty value, like the application id on the next line, is printed as nothing.
    EXPECT_TRUE(logs.contains("[main-td]   password = *** (len=3)"));
    EXPECT_TRUE(logs.contains("[main-td]   app_id = "));
    EXPECT_FALSE(logs.contains("pw1"));
    EXPECT_EQ(t.handler->tradingDay(), "20261214");
    EXPECT_EQ(peer(*t.handler).max_order_ref.load(), 41);
    EXPECT_NE(peer(*t.handler).session_id.load(), 0);
    // A successful manual login switches automatic login on; from then on a reconnection logs in
    // again without the user.
    EXPECT_TRUE(peer(*t.handler).auto_login.load());
    t.rec.locked([&] {
        ASSERT_EQ(t.rec.connections.size(), 2u);
        // The three flags of a report are connected, logged in and settlement confirmed. One
        // report comes from the connection and one from the login, and the trader is not ready
        // after either.
        EXPECT_TRUE((t.rec.connections[0] == Connection{true, false, false}));
        EXPECT_TRUE((t.rec.connections[1] == Connection{true, true, false}));
    });
}

// The login's user replaces the configured one: it is the user id and the investor id of the
// login request and of every record the session sends from then on.
TEST(TraderSessionE2E, LoginAsAnotherUserTakesItsIdentityIntoTheOrders) {
    SimTrader t;
    ASSERT_TRUE(t.connect(t.config("u1")));
    ASSERT_TRUE(t.login("u2", "pw2"));  // refused if the request still named u1
    EXPECT_EQ(t.handler->userId(), "u2");
    EXPECT_EQ(t.handler->investorId(), "u2");

    auto order = makeOrder(3400);
    // The handler fills the identity into the caller's own record, which is why the user and
    // investor can be checked there after the call, without waiting for the front.
    ASSERT_EQ(t.handler->ReqOrderInsert(&order, nullptr), 0);
    EXPECT_STREQ(order.UserID, "u2");
    EXPECT_STREQ(order.InvestorID, "u2");
    // The front books it for u2: its returns carry that investor.
    ASSERT_TRUE(t.rec.waitFor([&] {
        for (const auto& row : t.rec.orders) {
            if (std::string(row.record.OrderRef) == order.OrderRef) return true;
        }
        return false;
    }));
    t.rec.locked([&] {
        // More than one return can arrive for the same order, so each row with this reference is
        // checked and rows of other orders are skipped.
        for (const auto& row : t.rec.orders) {
            if (std::string(row.record.OrderRef) != order.OrderRef) continue;
            EXPECT_STREQ(row.record.InvestorID, "u2");
            EXPECT_STREQ(row.record.UserID, "u2");
        }
    });
}

TEST(TraderSessionE2E, LoginWithAuthentication) {
    testutil::LogCapture logs;
    std::string fixture = defaultSimFixture();
    // The setting is switched by editing the fixture's text. If the searched text is ever
    // reworded, find returns npos and replace throws std::out_of_range, so the test cannot go on
    // silently without authentication.
    fixture.replace(fixture.find("\"require_authentication\": false"),
                    std::string("\"require_authentication\": false").size(),
                    "\"require_authentication\": true");
    SimTrader t(fixture);
    auto cfg = t.config("auth1");
    // Authentication is requested only when both the application id and the code are set. The
    // masked log line below follows from this value: "client_app_1.0" has 14 characters, hence 14
    // stars and len=14.
    cfg.app_id = "client_app_1.0";
    cfg.auth_code = "AUTHCODE12345678";
    ASSERT_TRUE(t.connect(cfg));
    ASSERT_TRUE(t.login("auth1", "pw3"));
    EXPECT_TRUE(peer(*t.handler).authenticated.load());
    EXPECT_TRUE(logs.contains("[main-td] Request authenticate, ret: 0"));
    EXPECT_TRUE(logs.contains("[main-td] === Authentication Success ==="));
    EXPECT_TRUE(logs.contains("[main-td] Request login, ret: 0"));
    EXPECT_TRUE(logs.contains("[main-td]   app_id = ************** (len=14)"));
    EXPECT_FALSE(logs.contains("AUTHCODE12345678"));
    EXPECT_FALSE(logs.contains("client_app_1.0"));
    t.rec.locked([&] {
        // There are still only two reports, for the connection and the login; a successful
        // authentication in between does not send one.
        EXPECT_EQ(t.rec.connections.size(), 2u);
        EXPECT_TRUE(t.rec.errors.empty());
    });

    // A second manual login on the authenticated connection goes straight to the login.
    const auto auth_lines = logs.count(LogLevel::INFO, "Request authenticate");
    EXPECT_EQ(t.handler->ReqUserLogin("auth1", "pw3"), 0);
    // The third report belongs to the second login. Waiting for it ensures that the chain has run
    // to its end before the authentication lines are counted again.
    ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.connections.size() == 3u; }));
    EXPECT_EQ(logs.count(LogLevel::INFO, "Request authenticate"), auth_lines);
}

// An application id alone is not enough to authenticate. The default fixture does not ask for
// authentication, so the direct login is accepted.
TEST(TraderSessionE2E, AuthenticationAppIdWithoutAuthCodeLogsInDirectly) {
    testutil::LogCapture logs;
    SimTrader t;
    auto cfg = t.config();
    cfg.app_id = "client_app_1.0";  // auth code empty: no authentication
    ASSERT_TRUE(t.connect(cfg));
    ASSERT_TRUE(t.login());
    EXPECT_FALSE(logs.contains("Request authenticate"));
    EXPECT_FALSE(peer(*t.handler).authenticated.load());
}

TEST(TraderSessionE2E, RefusedAuthenticationAndLogin) {
    testutil::LogCapture logs;
    std::string fixture = defaultSimFixture();
    fixture.replace(fixture.find("\"require_authentication\": false"),
                    std::string("\"require_authentication\": false").size(),
                    "\"require_authentication\": true");
    SimTrader t(fixture);
    auto cfg = t.config("auth1");
    cfg.app_id = "client_app_1.0";
    cfg.auth_code = "WRONG";
    ASSERT_TRUE(t.connect(cfg));
    // The result is 0 although the code is wrong: it says only that the first request of the chain
    // was sent. The refusal comes later through the error callback.
    EXPECT_EQ(t.handler->ReqUserLogin("auth1", "pw3"), 0);
    ASSERT_TRUE(t.rec.waitFor([&] { return !t.rec.errors.empty(); }));
    t.rec.locked([&] {
        EXPECT_EQ(t.rec.errors[0].label, "Authentication");
        EXPECT_NE(t.rec.errors[0].error_id, 0);
        // The single report is the one from connecting; a refused authentication changes none of
        // the three flags.
        EXPECT_EQ(t.rec.connections.size(), 1u);
    });
    EXPECT_FALSE(peer(*t.handler).logged_in.load());
    EXPECT_EQ(logs.count(LogLevel::ERROR, "[main-td] === Authentication Failed ==="), 1u);
    // The login request is sent from the successful authentication answer, so after a refusal it
    // must never go out.
    EXPECT_FALSE(logs.contains("Request login"));
}

TEST(TraderSessionE2E, RefusedLoginLeavesSessionConnected) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.connect(t.config()));
    EXPECT_EQ(t.handler->ReqUserLogin("u1", "wrong"), 0);
    ASSERT_TRUE(t.rec.waitFor([&] { return !t.rec.errors.empty(); }));
    t.rec.locked([&] {
        EXPECT_EQ(t.rec.errors[0].label, "Login");
        EXPECT_EQ(t.rec.errors[0].error_id, 3);
        EXPECT_FALSE(t.rec.errors[0].has_record);
        EXPECT_EQ(t.rec.connections.size(), 1u);
    });
    EXPECT_TRUE(peer(*t.handler).connected.load());
    EXPECT_FALSE(peer(*t.handler).logged_in.load());
    // A refused password must not switch automatic login on, or each reconnection would send the
    // same wrong password again.
    EXPECT_FALSE(peer(*t.handler).auto_login.load());
    EXPECT_EQ(logs.count(LogLevel::ERROR, "[main-td] === Login Failed ==="), 1u);
    EXPECT_FALSE(logs.contains("wrong"));
    // The correct password still works on the same connection.
    ASSERT_TRUE(t.login("u1", "pw1"));
}

TEST(TraderSessionE2E, LoginThatIsNeverSentIsNotReportedAsSent) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.connect(t.config()));
    // The simulator makes the next login call of the library return -2, and the handler hands that
    // number on unchanged. The -1 further down is the handler's own refusal of empty credentials,
    // given before any request is made.
    t.sim->failNextCall("ReqUserLogin", -2);
    EXPECT_EQ(t.handler->ReqUserLogin("u1", "pw1"), -2);
    EXPECT_TRUE(logs.contains("[main-td] Request login, ret: -2"));
    EXPECT_FALSE(peer(*t.handler).logged_in.load());
    EXPECT_EQ(t.handler->ReqUserLogin("", "pw1"), -1);
    EXPECT_EQ(logs.count(LogLevel::ERROR, "[main-td] Cannot login: user_id or password is empty"),
              1u);
}

TEST(TraderSessionE2E, SettlementConfirmedByQueryRow) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.connect(t.config("u2")));
    ASSERT_TRUE(t.login("u2", "pw2"));
    int seen_id = 0;
    // The callback receives the request id that the query was given. The test keeps it and later
    // finds the same id on the row, which is how a caller matches rows to its query.
    EXPECT_EQ(t.handler->ReqQrySettlementInfoConfirm([&](int id) { seen_id = id; }), 0);
    // The ready report goes out before the row.
    ASSERT_TRUE(t.rec.waitFor([&] {
        return t.rec.lastConnectionIs({true, true, true}) && !t.rec.settlement_confirms.empty();
    }));
    t.rec.locked([&] {
        ASSERT_EQ(t.rec.settlement_confirms.size(), 1u);
        // The row names the current trading day, so the settlement counts as confirmed and the
        // trader becomes ready without sending a confirmation.
        EXPECT_STREQ(t.rec.settlement_confirms[0].record.ConfirmDate, "20261214");
        EXPECT_TRUE(t.rec.settlement_confirms[0].from_query);
        EXPECT_EQ(t.rec.settlement_confirms[0].request_id, seen_id);
    });
    EXPECT_TRUE(logs.contains("Settlement already confirmed for trading day; trader is now READY"));
}

TEST(TraderSessionE2E, SettlementConfirmedByConfirmation) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.connect(t.config()));
    ASSERT_TRUE(t.login());
    EXPECT_EQ(t.handler->ReqQrySettlementInfoConfirm(nullptr), 0);
    ASSERT_TRUE(t.rec.waitFor([&] { return !t.rec.settlement_confirms.empty(); }));
    // An empty answer still produces a callback, with an all-zero record marked as last. It must
    // not be mistaken for a confirmation, so the flag stays false.
    EXPECT_FALSE(peer(*t.handler).settlement_confirmed.load());
    t.rec.locked([&] {
        EXPECT_TRUE(isAllZero(t.rec.settlement_confirms[0].record));
        EXPECT_TRUE(t.rec.settlement_confirms[0].is_last);
    });

    // The statement arrives in chunks; then the confirmation makes the trader ready.
    int out_id = 0;
    EXPECT_EQ(t.handler->ReqQrySettlementInfo("", &out_id, nullptr), 0);
    EXPECT_GT(out_id, 0);
    // Pieces of the statement are collected until one is marked last; the first piece alone does
    // not show that the query is done.
    ASSERT_TRUE(t.rec.waitFor(
        [&] { return !t.rec.settlement_infos.empty() && t.rec.settlement_infos.back().is_last; }));
    EXPECT_TRUE(logs.contains("[main-td] ReqQrySettlementInfo, trading_day=, request_id=" +
                              std::to_string(out_id) + ", ret: 0"));

    int confirm_id = 0;
    EXPECT_EQ(t.handler->ReqSettlementInfoConfirm(&confirm_id), 0);
    ASSERT_TRUE(t.rec.waitFor([&] {
        return t.rec.lastConnectionIs({true, true, true}) && t.rec.settlement_confirms.size() >= 2u;
    }));
    t.rec.locked([&] {
        // The first entry is the empty query row from above and the second is the answer to the
        // confirmation. The from_query flag and the request id keep the two apart, although both
        // arrive through the same callback.
        ASSERT_EQ(t.rec.settlement_confirms.size(), 2u);
        EXPECT_FALSE(t.rec.settlement_confirms[1].from_query);
        EXPECT_EQ(t.rec.settlement_confirms[1].request_id, confirm_id);
    });
    EXPECT_TRUE(logs.contains("[main-td] === Settlement Confirmed ==="));
    EXPECT_TRUE(logs.contains("[main-td] === Trader is now READY for trading ==="));
}

TEST(TraderSessionE2E, DisconnectReasonsAndAutomaticRelogin) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    // The log shows the reason in decimal followed by its text: 0x1001 becomes "Reason: 4097
    // (Network read failed)" and 0x2001 becomes 8193.
    struct Case {
        int reason;
        const char* text;
    } cases[] = {{0x1001, "Network read failed"},
                 {0x1002, "Network write failed"},
                 {0x2001, "Heartbeat timeout"},
                 {0x2002, "Send heartbeat failed"},
                 {0x2003, "Received error message"}};
    for (const auto& c : cases) {
        // Both counts are taken before the drop. The report at index "calls" is then the first new
        // one and has to be the disconnect, whatever the re-login adds after it.
        const std::size_t logins = loginLines(logs);
        const std::size_t calls = t.rec.locked([&] { return t.rec.connections.size(); });
        t.sim->dropAllConnections(c.reason);
        ASSERT_TRUE(t.rec.waitFor([&] {
            return t.rec.connections.size() > calls && !t.rec.connections[calls].connected;
        }));
        t.rec.locked([&] {
            // Settlement survives the disconnect.
            EXPECT_TRUE((t.rec.connections[calls] == Connection{false, false, true}));
        });
        EXPECT_TRUE(logs.contains("[main-td] === Trader Front Disconnected, Reason: " +
                                  std::to_string(c.reason) + " (" + c.text + ") ==="));
        // The library reconnects and the handler logs in again by itself: ready at once.
        ASSERT_TRUE(t.rec.waitFor([&] {
            return t.rec.lastConnectionIs({true, true, true});
        })) << c.reason;
        // Exactly one login per reconnection: a second one would mean that the handler had sent
        // its request twice.
        EXPECT_EQ(loginLines(logs), logins + 1);
    }
    EXPECT_TRUE(logs.contains(
        "[main-td] Trader front reconnected; auto login will be requested for user: u1"));
}

TEST(TraderSessionE2E, ReloginAfterPasswordChangeUsesNewPassword) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    // As with the login, 0 means only that the request was sent; whether the password changed is
    // told by the first value of the recorded update.
    EXPECT_EQ(t.handler->ReqUserPasswordUpdate("u1", "pw1", "newpw9"), 0);
    ASSERT_TRUE(t.rec.waitFor([&] { return !t.rec.password_updates.empty(); }));
    t.rec.locked([&] { EXPECT_TRUE(t.rec.password_updates[0].first); });
    EXPECT_EQ(t.sim->password("u1"), "newpw9");
    EXPECT_TRUE(logs.contains("[main-td] Requesting password update for user: u1"));
    EXPECT_TRUE(logs.contains("[main-td] === Password Update Success ==="));

    // A refused change keeps the stored password.
    EXPECT_EQ(t.handler->ReqUserPasswordUpdate("u1", "not-the-old-one", "other"), 0);
    // Waiting for the second answer matters: a drop before it would leave open which password the
    // handler had stored when it logs in again.
    ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.password_updates.size() == 2u; }));

    const std::size_t logins = loginLines(logs);
    // The re-login shows which password is stored. The front now accepts "newpw9", so a handler
    // still holding "pw1", or one that had taken "other" from the refused change, would be
    // rejected.
    t.sim->dropAllConnections(0x1001);
    ASSERT_TRUE(t.rec.waitFor([&] {
        return loginLines(logs) > logins && t.rec.lastConnectionIs({true, true, true});
    }));
    // Reaching the ready state is not proof enough, since a failed attempt could have come before
    // it. No login error may have been recorded at all.
    t.rec.locked([&] {
        for (const auto& e : t.rec.errors) EXPECT_NE(e.label, "Login");
    });
    for (const char* secret : {"pw1", "newpw9", "not-the-old-one"}) {
        EXPECT_FALSE(logs.contains(secret)) << secret;
    }
}

TEST(TraderSessionE2E, LogoutStopsAutomaticLogin) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    EXPECT_EQ(t.handler->ReqUserLogout(), 0);
    // The flag is cleared by the call itself and not by the answer, so a connection lost in
    // between cannot bring the session back.
    EXPECT_FALSE(peer(*t.handler).auto_login.load());
    // A logout clears all three flags, settlement included, while a plain disconnect keeps the
    // settlement flag.
    ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.lastConnectionIs({false, false, false}); }));
    EXPECT_TRUE(logs.contains("[main-td] Requesting logout for user: u1"));
    EXPECT_TRUE(logs.contains("[main-td] ReqUserLogout sent successfully, request_id="));
    EXPECT_TRUE(logs.contains("[main-td] === Logout Success ==="));
    // Not connected in the handler's eyes: a manual login is refused.
    EXPECT_EQ(t.handler->ReqUserLogin("u1", "pw1"), -1);

    // A reconnection waits for a manual login.
    const std::size_t waits = logs.count(LogLevel::INFO, "Waiting for manual login...");
    // The drop makes the library connect anew. The front is then reported as connected, but one
    // more "waiting" line must appear in place of a login.
    t.sim->dropAllConnections(0x1001);
    ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.lastConnectionIs({true, false, false}); }));
    EXPECT_EQ(logs.count(LogLevel::INFO, "Waiting for manual login..."), waits + 1);
    EXPECT_FALSE(peer(*t.handler).logged_in.load());
}

// Only the automatic login is switched off here; the session itself goes on until the front drops
// it. After the reconnection the settlement flag is still set, unlike after a logout, so the
// expected state is connected, not logged in, confirmed.
TEST(TraderSessionE2E, SessionEndDisablesAutomaticLogin) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    t.handler->disableAutoLoginForSessionEnd();
    t.sim->dropAllConnections(0x2001);
    ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.lastConnectionIs({true, false, true}); }));
    EXPECT_FALSE(peer(*t.handler).logged_in.load());
}

// A trading day the front moves under the live session is the handler's day from the notice on,
// without a new login; after Stop the newest day the session read stays for the record (a day
// never moves backwards within one login, also once the front is away).
TEST(TraderSessionE2E, TradingDayFollowsTheFrontUnderALiveSession) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    EXPECT_EQ(t.handler->tradingDay(), "20261214");
    std::string error;
    ASSERT_TRUE(t.sim->advanceTradingDayLive("20261215", &error)) << error;
    // The notice reaches the handler on another thread, so the new day is polled for and not
    // expected right after the call.
    ASSERT_TRUE(pollFor([&] { return t.handler->tradingDay() == "20261215"; }));
    // Still logged in: the day moved within the running session and not through a disconnect and a
    // fresh login.
    EXPECT_TRUE(t.handler->isLoggedIn());
    t.handler->Stop();
    EXPECT_EQ(t.handler->tradingDay(), "20261215");
}

TEST(TraderSessionE2E, StopAfterInitReleasesTheApi) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.ready());
    t.handler->Stop();
    EXPECT_EQ(peer(*t.handler).trader_api.load(), nullptr);
    EXPECT_FALSE(peer(*t.handler).connected.load());
    EXPECT_FALSE(peer(*t.handler).logged_in.load());
    EXPECT_FALSE(peer(*t.handler).settlement_confirmed.load());
    EXPECT_FALSE(peer(*t.handler).auto_login.load());
    // The line shows the state found on entry, before anything is cleared. "authenticated=false"
    // is right for this session, because the default configuration logs in without authentication.
    EXPECT_TRUE(
        logs.contains("[main-td] Stop called: api=present, connected=true, "
                      "authenticated=false, logged_in=true, settlement_confirmed=true"));
    EXPECT_TRUE(logs.contains("[main-td] Stop completed: api=null, connected=false"));
    // Trading day and session ids stay for the record.
    EXPECT_EQ(t.handler->tradingDay(), "20261214");
    // No callback after Stop; requests refuse.
    const std::size_t calls = t.rec.locked([&] { return t.rec.connections.size(); });
    EXPECT_EQ(t.handler->ReqQryOrder(nullptr), -1);
    EXPECT_EQ(t.handler->ReqSettlementInfoConfirm(nullptr), -1);
    // A second Stop finds no API object and must do nothing visible. The number of reports is
    // compared with the one taken after the first Stop, so a late callback would show as well.
    t.handler->Stop();
    EXPECT_EQ(t.rec.locked([&] { return t.rec.connections.size(); }), calls);
    // The front notices the closed connection in its own time, so its count is polled until it
    // reaches zero.
    ASSERT_TRUE(pollFor([&] { return t.sim->traderConnectionCount() == 0u; }));
}

TEST(TraderSessionE2E, DataCollectProbeReportsMissingLibrary) {
    testutil::LogCapture logs;
    SimTrader t;
    ASSERT_TRUE(t.connect(t.config()));
    // The missing library is worth one warning and no more: the connection above succeeded without
    // it.
    EXPECT_TRUE(logs.count(LogLevel::WARN,
                           "[main-td] MacDataCollect probe: framework not found under ") == 1u);
    EXPECT_TRUE(logs.contains("MacDataCollect.framework"));
}

// Runs each test with a fresh temporary directory as the working directory, so relative flow paths
// end up there. The working directory belongs to the whole process; TearDown puts the old one back
// before the members are destroyed, so the temporary directory is no longer in use when its object
// goes away.
class FlowFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(old_cwd_); }
    testutil::TempDir dir_;
    fs::path old_cwd_;
};

TEST_F(FlowFolder, ProductionModeNamesFolderAfterUserAndSuffix) {
    SimTrader t;
    // The folder name is "td_", the user id and the suffix. An empty flow path puts it into the
    // working directory, and a base path works the same with or without a trailing slash.
    struct Case {
        std::string flow_path;
        std::string expected;
    } cases[] = {{"", "td_u1_query"},
                 {dir_.path() + "/data/flow", dir_.path() + "/data/flow/td_u1_query"},
                 {dir_.path() + "/data/flow2/", dir_.path() + "/data/flow2/td_u1_query"}};
    for (const auto& c : cases) {
        testutil::LogCapture logs;
        auto cfg = t.config();
        cfg.is_production_mode = true;
        cfg.flow_path = c.flow_path;
        cfg.flow_suffix = "_query";
        // The simulator object supplies the front and the configuration; the handler under test is
        // a separate one, so each row can run its own Init and Stop.
        CTPTraderHandler h(cfg, "query-td");
        ASSERT_TRUE(h.Init()) << c.flow_path;
        // The base directories did not exist before, so Init has to create the missing parents as
        // well as the last folder.
        EXPECT_TRUE(fs::is_directory(c.expected)) << c.expected;
        EXPECT_TRUE(logs.contains("[query-td] Trader API created in PRODUCTION mode"));
        h.Stop();
    }
}

// Outside production mode the flow path is set but not used to create a folder, so the temporary
// directory stays empty even after a full Init and Stop.
TEST_F(FlowFolder, TestModeCreatesNothing) {
    SimTrader t;
    auto cfg = t.config();
    cfg.flow_path = dir_.path() + "/flow";
    CTPTraderHandler h(cfg, "main-td");
    ASSERT_TRUE(h.Init());
    h.Stop();
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(FlowFolder, UnsafeUserIdRefusedAndNothingCreated) {
    SimTrader t;
    // The id becomes part of a folder name, so each value breaks one rule: climbing out of the
    // base, a separator, a blank, bytes outside ASCII, and a length of 16 where 15 is the limit.
    for (const std::string user : {"../evil", "a/b", "u 1", "x\xe4\xb8\xad", "abcdefghijklmnop"}) {
        testutil::LogCapture logs;
        auto cfg = t.config(user);
        cfg.is_production_mode = true;
        cfg.flow_path = "flow";
        CTPTraderHandler h(cfg, "main-td");
        EXPECT_FALSE(h.Init()) << user;
        // The check comes before the API object is created, so a refused Init leaves nothing
        // behind that would need a Stop.
        EXPECT_EQ(peer(h).trader_api.load(), nullptr);
        EXPECT_EQ(logs.count(LogLevel::ERROR,
                             "[main-td] Refusing unsafe user id for trader flow directory"),
                  1u);
    }
    // Not even the base folder "flow" may exist, which shows that the id is checked before any
    // directory is made.
    EXPECT_TRUE(fs::is_empty(dir_.path()));

    // Letters, digits, '_' and '-' up to 15 characters are fine; an empty id keeps "td_".
    for (const std::string user : {"Abc_09-x", "abcdefghijklmno", ""}) {
        // The flow path is left unset this time, so the folders appear directly in the working
        // directory, for example "td_Abc_09-x".
        auto cfg = t.config(user);
        cfg.is_production_mode = true;
        CTPTraderHandler h(cfg, "main-td");
        EXPECT_TRUE(h.Init()) << user;
        EXPECT_TRUE(fs::is_directory("td_" + user)) << user;
        h.Stop();
    }
}

TEST_F(FlowFolder, FolderThatCannotBeCreatedFailsInit) {
    testutil::LogCapture logs;
    SimTrader t;
    // A regular file takes the place of the base directory, so no folder can be made below it.
    // This fails in the same way for any user, whatever permissions the test runs with.
    dir_.write("blocker", "a file");
    auto cfg = t.config();
    cfg.is_production_mode = true;
    cfg.flow_path = "blocker";
    CTPTraderHandler h(cfg, "main-td");
    EXPECT_FALSE(h.Init());
    EXPECT_EQ(peer(h).trader_api.load(), nullptr);
    // The expected text ends after the colon, because the system's own error message follows there
    // and differs between platforms.
    EXPECT_EQ(logs.count(LogLevel::ERROR,
                         "[main-td] Failed to create trader flow directory blocker/td_u1/: "),
              1u);
}

}  // namespace
