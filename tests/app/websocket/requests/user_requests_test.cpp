// "user.login", "user.logout", "user.change_password", "md.subscribe" and "md.unsubscribe":
// request to reply text, and what each does to the server's login flags.

#include "websocket/user_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// The gateway side of the handlers, answering what the row asks for and noting the calls.
struct FakeGateway {
    // A test sets these results before it sends. Zero makes the hook succeed and leave *error
    // untouched; a non-zero value also copies the matching text into *error, provided the caller
    // passed a pointer.
    int loginResult = 0;
    std::string loginError;
    int logoutResult = 0;
    std::string logoutError;
    // Shared by subscribe and unsubscribe. Neither hook has an error argument, so a refusal
    // carries no text from the gateway and its wording comes from the handlers.
    int subscribeResult = 0;
    int changePasswordResult = 0;
    std::string changePasswordError;

    // The counters add up over a test, while the last* fields are overwritten by each call and
    // show just the latest one.
    int loginCalls = 0;
    bool lastStartMd = false;
    std::string lastSite, lastUser, lastPassword;
    std::vector<std::string> lastSymbols;
    std::string lastMdCall;
    int changePasswordCalls = 0;
    std::string lastChange;  // user, old and new joined by "/"

    // The lambdas capture this, so the fake has to stay at its address for as long as the returned
    // hooks are in use. They read the result fields when called, which lets a test change an
    // answer between two requests.
    UserRequests::Hooks hooks() {
        UserRequests::Hooks h;
        h.login = [this](const std::string& site, const std::string& user,
                         const std::string& password, std::string* error, bool startMd) {
            ++loginCalls;
            lastSite = site;
            lastUser = user;
            lastPassword = password;
            lastStartMd = startMd;
            if (loginResult != 0 && error) *error = loginError;
            return loginResult;
        };
        h.logout = [this](std::string* error) {
            if (logoutResult != 0 && error) *error = logoutError;
            return logoutResult;
        };
        h.subscribe = [this](const std::vector<std::string>& ids) {
            lastMdCall = "subscribe";
            lastSymbols = ids;
            return subscribeResult;
        };
        h.unsubscribe = [this](const std::vector<std::string>& ids) {
            lastMdCall = "unsubscribe";
            lastSymbols = ids;
            return subscribeResult;
        };
        h.changePassword = [this](const std::string& user, const std::string& oldPassword,
                                  const std::string& newPassword, std::string* error) {
            ++changePasswordCalls;
            lastChange = user + "/" + oldPassword + "/" + newPassword;
            if (changePasswordResult != 0 && error) *error = changePasswordError;
            return changePasswordResult;
        };
        return h;
    }
};

// Holds the login flags a server would own and lends them to the handlers, so a test can set a
// state before a request and read what the request left behind.
class UserRequestsTest : public ::testing::Test {
  protected:
    // Calls the handlers directly, with no dispatcher in between, so no login or bootstrap gate
    // takes part. The text must be valid JSON with a "type", or parse() or at() throws; a missing
    // req_id becomes "".
    std::string send(const std::string& request) {
        const json parsed = json::parse(request);
        const std::string type = parsed.at("type").get<std::string>();
        const std::string reqId = parsed.value("req_id", "");
        // rfind with position 0 can match at the very start only, which makes this a prefix test:
        // "md.subscribe" goes to the market data handler, "user.login" to the other one.
        if (type.rfind("md.", 0) == 0) return requests.handleMarketDataRequest(type, parsed, reqId);
        return requests.handleUserRequest(type, parsed, reqId);
    }
    // Returns a copy made under the same mutex the handlers were given for this string.
    std::string identity() {
        std::lock_guard<std::mutex> lock(identityMutex);
        return loginIdentity;
    }

    // Declaration order matters: the flags and the fake are built before requests, which takes
    // them in its initializer, and are destroyed after it.
    std::atomic<bool> traderLoggedIn{false};
    std::atomic<bool> loginInFlight{false};
    std::mutex identityMutex;
    std::string loginIdentity;
    FakeGateway gateway;
    UserRequests requests{{traderLoggedIn, loginInFlight, identityMutex, loginIdentity},
                          gateway.hooks()};
};

// The valid login shared by several tests. It leaves out start_md, so the default applies, and its
// replies carry req_id "r1".
const char* const kLogin =
    R"({"type":"user.login","req_id":"r1","data":{"site_id":"sim","user_id":"u1","password":"pw1"}})";

// The reply is compared as whole text, so key order counts as well: nlohmann::json writes object
// keys sorted, hence data, req_id, type.
struct GoldenCase {
    const char* name;
    const char* request;
    const char* reply;
};

// The rows run in order against one fixture, so state carries over. The refused logins l1 to l4
// must leave no login in flight; otherwise the next login row would get ALREADY_LOGGED_IN instead
// of its own field error.
TEST_F(UserRequestsTest, RequestToReplyTable) {
    const GoldenCase cases[] = {
        {"md.subscribe with an empty list",
         R"({"type":"md.subscribe","req_id":"m1","data":{"symbols":[]}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'symbols' must be a non-empty array"},"success":false},"req_id":"m1","type":"md.subscribe.ack"})"},
        {"md.subscribe without symbols", R"({"type":"md.subscribe","req_id":"m2","data":{}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'symbols' must be a non-empty array"},"success":false},"req_id":"m2","type":"md.subscribe.ack"})"},
        {"md.subscribe with a number in the list",
         R"({"type":"md.subscribe","req_id":"m3","data":{"symbols":["rb2605",7]}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'symbols' must be an array of strings"},"success":false},"req_id":"m3","type":"md.subscribe.ack"})"},
        {"md.unsubscribe with a text", R"({"type":"md.unsubscribe","req_id":"m4","data":{"symbols":"rb2605"}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'symbols' must be an array of strings"},"success":false},"req_id":"m4","type":"md.unsubscribe.ack"})"},
        {"md.subscribe done", R"({"type":"md.subscribe","req_id":"m5","data":{"symbols":["rb2605"]}})",
         R"({"data":{"error":null,"success":true},"req_id":"m5","type":"md.subscribe.ack"})"},
        {"md.unsubscribe done",
         R"({"type":"md.unsubscribe","req_id":"m6","data":{"symbols":["rb2605"]}})",
         R"({"data":{"error":null,"success":true},"req_id":"m6","type":"md.unsubscribe.ack"})"},
        {"login without data", R"({"type":"user.login","req_id":"l1"})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'data' field must be a JSON object"},"success":false},"req_id":"l1","type":"user.login.ack"})"},
        {"login with an empty password",
         R"({"type":"user.login","req_id":"l2","data":{"site_id":"sim","user_id":"u1","password":""}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'password' must not be empty"},"success":false},"req_id":"l2","type":"user.login.ack"})"},
        {"login naming a broker id",
         R"({"type":"user.login","req_id":"l3","data":{"site_id":"sim","user_id":"u1","password":"pw1","broker_id":"9999"}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'broker_id' is not allowed in user.login"},"success":false},"req_id":"l3","type":"user.login.ack"})"},
        {"login with a text start_md",
         R"({"type":"user.login","req_id":"l4","data":{"site_id":"sim","user_id":"u1","password":"pw1","start_md":"no"}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'start_md' must be a boolean"},"success":false},"req_id":"l4","type":"user.login.ack"})"},
        {"change password without data", R"({"type":"user.change_password","req_id":"c1"})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'data' field must be a JSON object"},"success":false},"req_id":"c1","type":"user.change_password.ack"})"},
        {"change password without a user",
         R"({"type":"user.change_password","req_id":"c2","data":{"old_password":"a","new_password":"b"}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'user_id' is required"},"success":false},"req_id":"c2","type":"user.change_password.ack"})"},
        {"change password with an empty old password",
         R"({"type":"user.change_password","req_id":"c3","data":{"user_id":"u1","old_password":"","new_password":"b"}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'old_password' must not be empty"},"success":false},"req_id":"c3","type":"user.change_password.ack"})"},
        {"change password with a number as the new password",
         R"({"type":"user.change_password","req_id":"c4","data":{"user_id":"u1","old_password":"a","new_password":7}})",
         R"({"data":{"error":{"code":"INVALID_PARAMS","message":"'new_password' must be a string"},"success":false},"req_id":"c4","type":"user.change_password.ack"})"},
        {"logout", R"({"type":"user.logout","req_id":"o1"})",
         R"({"data":{"error":null,"success":true},"req_id":"o1","type":"user.logout.ack"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(c.request), c.reply);
    }
    // Refused requests reached no gateway call; the passwords of refused logins went nowhere.
    EXPECT_EQ(gateway.loginCalls, 0);
    EXPECT_EQ(gateway.changePasswordCalls, 0);
    // Of the md rows, m5 and m6 are the accepted ones. m6 runs later, so its call is the one still
    // on record.
    EXPECT_EQ(gateway.lastMdCall, "unsubscribe");
    EXPECT_EQ(gateway.lastSymbols, std::vector<std::string>{"rb2605"});
}

// A sent change has no reply now: the broker's answer is the "user.change_password.ack" event.
TEST_F(UserRequestsTest, ChangePasswordSentHasNoReplyRefusedCarriesTheGatewayText) {
    const char* const request =
        R"({"type":"user.change_password","req_id":"c9","data":{"user_id":"u1","old_password":"old1","new_password":"new1"}})";
    EXPECT_EQ(send(request), "");
    // The joined record also proves the argument order: user, then old password, then new
    // password.
    EXPECT_EQ(gateway.lastChange, "u1/old1/new1");

    gateway.changePasswordResult = -12;
    gateway.changePasswordError = "交易会话正在切换，请稍后重试";
    // The gateway's text becomes the message unchanged, under the handler's own code. The number
    // -12 does not show up in the reply.
    EXPECT_EQ(
        send(request),
        R"({"data":{"error":{"code":"CHANGE_PASSWORD_FAILED","message":"交易会话正在切换，请稍后重试"},"success":false},"req_id":"c9","type":"user.change_password.ack"})");
    // Both requests reached the gateway: the first was taken, the second refused there. The
    // table's bad change requests stop earlier, at the field checks, and count zero.
    EXPECT_EQ(gateway.changePasswordCalls, 2);
}

TEST_F(UserRequestsTest, MarketDataRefusalsCarryTheirCodes) {
    // One result fails both requests, so the two replies differ by what the handler picks from the
    // request type: its code and its message.
    gateway.subscribeResult = -1;
    EXPECT_EQ(
        send(R"({"type":"md.subscribe","req_id":"m1","data":{"symbols":["rb2605"]}})"),
        R"({"data":{"error":{"code":"SUBSCRIBE_FAILED","message":"Failed to subscribe market data"},"success":false},"req_id":"m1","type":"md.subscribe.ack"})");
    EXPECT_EQ(
        send(R"({"type":"md.unsubscribe","req_id":"m2","data":{"symbols":["rb2605"]}})"),
        R"({"data":{"error":{"code":"UNSUBSCRIBE_FAILED","message":"Failed to unsubscribe market data"},"success":false},"req_id":"m2","type":"md.unsubscribe.ack"})");
}

TEST_F(UserRequestsTest, AcceptedLoginHoldsTheFlagsUntilLogout) {
    EXPECT_EQ(send(kLogin),
              R"({"data":{"error":null,"success":true},"req_id":"r1","type":"user.login.ack"})");
    EXPECT_EQ(gateway.lastSite, "sim");
    EXPECT_EQ(gateway.lastUser, "u1");
    EXPECT_EQ(gateway.lastPassword, "pw1");
    // kLogin has no start_md, and the gateway is still told true.
    EXPECT_TRUE(gateway.lastStartMd);
    // An accepted login leaves the flag up, because the reply does not mean that the login has
    // finished.
    EXPECT_TRUE(loginInFlight.load());
    EXPECT_EQ(identity(), "u1");

    // A second one is refused before its fields are looked at.
    EXPECT_EQ(
        send(R"({"type":"user.login","req_id":"r2","data":{"broker_id":"x"}})"),
        R"({"data":{"error":{"code":"ALREADY_LOGGED_IN","message":"Already logged in or login in progress"},"success":false},"req_id":"r2","type":"user.login.ack"})");
    // Plays a login that completes: no longer in flight, now logged in. Either flag alone is
    // enough to refuse, since the refusal above came with only loginInFlight set and the next one
    // comes with only traderLoggedIn set.
    loginInFlight = false;
    traderLoggedIn = true;
    EXPECT_EQ(
        send(kLogin),
        R"({"data":{"error":{"code":"ALREADY_LOGGED_IN","message":"Already logged in or login in progress"},"success":false},"req_id":"r1","type":"user.login.ack"})");
    // Still 1: both refusals were decided from the flags, before the login hook could be called.
    EXPECT_EQ(gateway.loginCalls, 1);

    // A refused logout leaves everything as it was.
    gateway.logoutResult = -12;
    gateway.logoutError = "交易会话正在切换，请稍后重试";
    EXPECT_EQ(
        send(R"({"type":"user.logout","req_id":"o1"})"),
        R"({"data":{"error":{"code":"LOGOUT_FAILED","message":"交易会话正在切换，请稍后重试"},"success":false},"req_id":"o1","type":"user.logout.ack"})");
    EXPECT_TRUE(traderLoggedIn.load());
    EXPECT_EQ(identity(), "u1");

    // The same request now succeeds and clears the state. loginInFlight has been false since the
    // completed login was played above, so the visible changes are traderLoggedIn and the
    // identity.
    gateway.logoutResult = 0;
    EXPECT_EQ(send(R"({"type":"user.logout","req_id":"o2"})"),
              R"({"data":{"error":null,"success":true},"req_id":"o2","type":"user.logout.ack"})");
    EXPECT_FALSE(traderLoggedIn.load());
    EXPECT_FALSE(loginInFlight.load());
    EXPECT_EQ(identity(), "");
}

TEST_F(UserRequestsTest, RefusedLoginClearsTheFlagItSet) {
    gateway.loginResult = -1;
    gateway.loginError = "交易站点无效";
    {
        // Plants an identity from before the login. The empty result below then shows that a
        // refusal clears the identity outright and does not put the earlier one back.
        std::lock_guard<std::mutex> lock(identityMutex);
        loginIdentity = "earlier";
    }
    EXPECT_EQ(
        send(kLogin),
        R"({"data":{"error":{"code":"LOGIN_FAILED","message":"交易站点无效"},"success":false},"req_id":"r1","type":"user.login.ack"})");
    EXPECT_FALSE(loginInFlight.load());
    EXPECT_EQ(identity(), "");
}

TEST_F(UserRequestsTest, StartMdIsTrueUnlessFalse) {
    struct Case {
        const char* startMd;  // member text, nullptr for none
        bool expected;
    };
    // A JSON null counts the same as a missing member, and the literal false is what turns market
    // data off. A value of another type, such as the text "no" in the table above, is refused
    // instead.
    const Case cases[] = {{nullptr, true}, {"null", true}, {"true", true}, {"false", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startMd ? c.startMd : "absent");
        // Each accepted login leaves this flag set, so without the reset the second row would be
        // refused as ALREADY_LOGGED_IN.
        loginInFlight = false;
        std::string request =
            R"({"type":"user.login","req_id":"s","data":{"site_id":"sim","user_id":"u1","password":"pw1")";
        // The text so far stops after the password, with both objects open. The "false" row ends
        // as "password":"pw1","start_md":false}} and the nullptr row as "password":"pw1"}}.
        if (c.startMd) request += std::string(R"(,"start_md":)") + c.startMd;
        request += "}}";
        EXPECT_NE(send(request).find("\"success\":true"), std::string::npos);
        EXPECT_EQ(gateway.lastStartMd, c.expected);
    }
}

TEST(UserRequestsWithoutMarketData, MdRequestsAreUnknownWithoutTheGatewayOperations) {
    std::atomic<bool> a{false}, b{false};
    std::mutex m;
    std::string id;
    // Hooks{} sets no operation at all, which is what makes servesMarketData() false below.
    UserRequests requests({a, b, m, id}, UserRequests::Hooks{});
    EXPECT_FALSE(requests.servesMarketData());
    // The symbols are well formed, so the refusal cannot come from the field checks.
    const json request = json::parse(R"({"type":"md.subscribe","data":{"symbols":["x"]}})");
    // The reply type is "error", not "md.subscribe.ack" as in the refusals above. The "q" comes
    // from the third argument, since the request itself has no req_id.
    EXPECT_EQ(
        requests.handleMarketDataRequest("md.subscribe", request, "q"),
        R"({"data":{"error":{"code":"UNKNOWN_TYPE","message":"Unknown message type: md.subscribe"},"success":false},"req_id":"q","type":"error"})");
}

}  // namespace
