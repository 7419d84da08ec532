// The dispatcher: envelope checks, both gates, the routing rows and the exception answer,
// request text against exact reply text.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "dispatch_golden_cases.h"
#include "gateway/gateway_service.h"
#include "log_capture.h"
#include "websocket/request_dispatcher.h"
#include "websocket/site_requests.h"

using nlohmann::json;
using Route = RequestDispatcher::Route;

namespace {

// Builds one group, "east", with one site, "sim_a", below it. Both go into sites as tree nodes,
// while site_definitions holds the site alone. kSiteList spells out the listing of this config, so
// the two have to change together.
GatewayConfig siteConfig() {
    GatewayConfig config;
    GatewaySite group;
    group.site_id = "east";
    group.site_name = "East";
    group.node_type = "group";
    group.website_url = "https://east.example";
    SiteDefinition site;
    site.site_id = "sim_a";
    site.site_name = "Sim A";
    site.broker_id = "9999";
    site.parent_id = "east";
    site.ctp.td_front = "tcp://127.0.0.1:1";
    site.ctp.md_front = "tcp://127.0.0.1:2";
    // node() is called after the site's fields are filled in, because the listing shows them:
    // broker_id "9999" and parent_id "east" both appear in kSiteList.
    config.sites = {group, site.node()};
    config.site_definitions = {site};
    return config;
}

// The exact site.list reply for siteConfig(). The req_id "L1" is part of the text, so a test
// comparing with it must send that id. The group entry has a null parent_id and both URL fields;
// the site entry has neither URL field.
const std::string kSiteList =
    R"({"data":{"error":null,"sites":[{"broker_id":"","node_type":"group","open_account_url":"","parent_id":null,"site_id":"east","site_name":"East","website_url":"https://east.example"},{"broker_id":"9999","node_type":"site","parent_id":"east","site_id":"sim_a","site_name":"Sim A"}],"success":true},"req_id":"L1","type":"site.list.ack"})";

// Only Route::Site gets a handler here. Any other type that passes the gates therefore ends as
// UNKNOWN_TYPE, which the tests use as the sign that a request got through.
class Dispatch : public ::testing::Test {
  protected:
    // The gateway is built but not started, which is why site.probe is answered as unavailable
    // below. The gates are lambdas over the two flags, so a test can flip a flag between requests
    // without rebuilding the dispatcher.
    Dispatch()
        : gateway(std::make_shared<GatewayService>(siteConfig())),
          sites(gateway, SiteRequests::Hooks{[] { return false; }, nullptr, nullptr}),
          dispatcher(RequestDispatcher::Gates{[this] { return loggedIn.load(); },
                                              [this] { return bootstrapping.load(); }}) {
        dispatcher.setHandler(Route::Site, [this](const std::string& type, const json& request,
                                                  const std::string& reqId) {
            return sites.handleSiteRequest(type, request, reqId);
        });
    }

    // Both flags start false, so a test begins before login and has to set loggedIn itself to get
    // past that gate.
    std::atomic<bool> loggedIn{false};
    std::atomic<bool> bootstrapping{false};
    std::shared_ptr<GatewayService> gateway;
    SiteRequests sites;
    // Declared last and so destroyed first, before the flags and the site handlers that its
    // lambdas reach through this.
    RequestDispatcher dispatcher;
};

TEST_F(Dispatch, EnvelopeAndLoginGateGolden) {
    testutil::LogCapture logs;
    for (const auto& c : dispatch_golden::envelopeCases()) {
        EXPECT_EQ(dispatcher.processRequest(c.request), c.reply) << c.name;
    }
    // The capture has to exist before the requests are sent. A lower limit, not an exact count,
    // keeps this true when more malformed rows join the shared table.
    EXPECT_GE(logs.count(LogLevel::WARN, "JSON parse error: "), 5u);
}

TEST_F(Dispatch, DeeplyNestedRequestsAreRefusedUnparsed) {
    // Builds a request with the given total depth: nested(128) is the envelope object plus 127
    // arrays. levels must be at least 1, since levels - 1 is used as a string length.
    const auto nested = [](int levels) {
        // The envelope object is the first level.
        return R"({"type":"x.y","req_id":"d","data":)" + std::string(levels - 1, '[') +
               std::string(levels - 1, ']') + "}";
    };
    // Tells a parsed request from a refused one: once parsed, "x.y" stops at the login gate and
    // its req_id "d" comes back.
    const std::string notLoggedIn =
        dispatch_golden::err("d", "NOT_LOGGED_IN", "Please login first");
    // A request refused for its depth was never parsed, so its req_id is unknown and the reply
    // carries "".
    const std::string malformed = dispatch_golden::err("", "INVALID_JSON", "Malformed JSON");
    // Pins the limit from both sides: 128 levels are still parsed, and one more is refused with
    // the same answer as broken JSON.
    EXPECT_EQ(dispatcher.processRequest(nested(128)), notLoggedIn);
    EXPECT_EQ(dispatcher.processRequest(nested(129)), malformed);
    // Deep enough to overflow the stack when such a value is copied.
    EXPECT_EQ(dispatcher.processRequest(nested(500000)), malformed);
    // Brackets inside strings, escaped quotes included, are text.
    const std::string inString =
        R"({"type":"x.y","req_id":"d","data":{"s":"\"[[[)" + std::string(300, '[') + R"("}})";
    // The string holds 303 opening brackets, but the real depth is two objects. The escaped quote
    // before them must not be taken for the end of the string, or the brackets would count as
    // levels.
    EXPECT_EQ(dispatcher.processRequest(inString), notLoggedIn);
}

TEST_F(Dispatch, ParseErrorLogLineNeverQuotesThePayload) {
    testutil::LogCapture logs;
    const std::string malformed = dispatch_golden::err("", "INVALID_JSON", "Malformed JSON");
    // Unterminated string, bad escape, stray literal: the parser read the secret last each time.
    for (const char* payload : {R"({"type":"user.login","data":{"password":"hunter2-secret)",
                                R"({"type":"user.login","data":{"password":"hunter2-secret\q"}})",
                                R"({"type":"user.login","data":{"password":hunter2-secret}})"}) {
        EXPECT_EQ(dispatcher.processRequest(payload), malformed) << payload;
    }
    // The library's error id still reaches the log, one line for each of the three payloads, so a
    // parse failure can be told apart without its input.
    EXPECT_EQ(logs.count(LogLevel::WARN, "JSON parse error: [json.exception.parse_error."), 3u);
    // Searches for the front part of the password, so a log line quoting only a piece of it would
    // be caught as well.
    EXPECT_FALSE(logs.contains("hunter2")) << logs.all();
}

TEST_F(Dispatch, GateFreeTypesBeforeLogin) {
    EXPECT_EQ(dispatcher.processRequest(R"({"type":"site.list","req_id":"L1"})"), kSiteList);
    // Without req_id the reply carries "".
    const json noId = json::parse(dispatcher.processRequest(R"({"type":"site.list"})"));
    EXPECT_EQ(noId["req_id"], "");
    EXPECT_EQ(noId["type"], "site.list.ack");
    // Not running: the probe is refused, but the login gate let it through.
    EXPECT_EQ(
        dispatcher.processRequest(R"({"type":"site.probe","req_id":"p"})"),
        R"({"data":{"error":{"code":"PROCESSING_ERROR","message":"Site probe is unavailable"},"sites":[],"success":false},"req_id":"p","type":"site.probe.ack"})");
    // The user types pass the gate; unserved here, so they end as unknown types.
    for (const char* type : {"user.login", "user.logout"}) {
        // UNKNOWN_TYPE rather than NOT_LOGGED_IN is the proof here, since loggedIn is still false.
        EXPECT_EQ(
            dispatcher.processRequest(std::string(R"({"type":")") + type + R"(","req_id":"u"})"),
            dispatch_golden::err("u", "UNKNOWN_TYPE",
                                 std::string("Unknown message type: ") + type));
    }
}

// Describes the answer while bootstrapping is true. With the flag down, each type in the table
// ends as unknown.
struct GateCase {
    std::string type;
    bool refusedDuringBootstrap;
};

TEST_F(Dispatch, BootstrapGate) {
    // Without this the types below would be answered NOT_LOGGED_IN, and the bootstrap gate could
    // not be seen.
    loggedIn = true;
    // The gate goes by the type's name and does not ask whether anything serves it:
    // "bank_transfer.unknown" is refused too. Prefixes alone do not decide: "query.orders" is
    // refused while "query.inforate" passes, and "settlement.query_info" is refused while
    // "settlement.confirm" passes.
    const GateCase cases[] = {
        {"query.orders", true},
        {"query.no_such_query", true},
        {"settlement.query_info", true},
        {"settlement.history.query", true},
        {"account.detail.query", true},
        {"bank_transfer.deposit", true},
        {"bank_transfer.contract_banks.query", true},
        {"bank_transfer.unknown", true},
        {"query_trader.prepare", true},
        {"query.order_margin_preview", true},
        {"settlement.confirm", false},
        {"bootstrap.settlement.decline", false},
        {"order.new", false},
        {"query.inforate", false},
        {"order.inforate.check", false},
        {"inforate.threshold.query", false},
        {"md.subscribe", false},
        {"something.else", false},
    };
    for (const auto& c : cases) {
        const std::string request = R"({"type":")" + c.type + R"(","req_id":"b1","data":{}})";
        const std::string unknown =
            dispatch_golden::err("b1", "UNKNOWN_TYPE", "Unknown message type: " + c.type);
        // Each type is sent twice. The first pass, with the gate down, shows that the type ends as
        // unknown, so a different answer in the second pass is due to the flag alone.
        bootstrapping = false;
        EXPECT_EQ(dispatcher.processRequest(request), unknown) << c.type;
        bootstrapping = true;
        // A refusal answers under the request's own name with ".ack" added, for example
        // "query.orders.ack".
        const std::string expected =
            c.refusedDuringBootstrap
                ? R"({"data":{"error":{"code":"BOOTSTRAP_IN_PROGRESS","message":"session bootstrap is running"},"success":false},"req_id":"b1","type":")" +
                      c.type + R"(.ack"})"
                : unknown;
        EXPECT_EQ(dispatcher.processRequest(request), expected) << c.type;
    }
    // Site requests are never gated.
    EXPECT_EQ(dispatcher.processRequest(R"({"type":"site.list","req_id":"L1"})"), kSiteList);
}

TEST_F(Dispatch, NoGatewayMeansNoBootstrapGate) {
    // The null second gate must be treated as no bootstrap running and not be called.
    // "query.orders" suits the check because the table above shows it refused during a bootstrap.
    RequestDispatcher plain(RequestDispatcher::Gates{[] { return true; }, nullptr});
    EXPECT_EQ(plain.processRequest(R"({"type":"query.orders","req_id":"q"})"),
              dispatch_golden::err("q", "UNKNOWN_TYPE", "Unknown message type: query.orders"));
}

TEST_F(Dispatch, UnknownTypesAfterLogin) {
    loggedIn = true;
    EXPECT_EQ(dispatcher.processRequest(R"({"type":"site.remove","req_id":"s"})"),
              dispatch_golden::err("s", "UNKNOWN_TYPE", "Unknown message type: site.remove"));
    // A bare "site." still routes to Route::Site, as the route table below shows, so this answer
    // comes back through the site handler and has the same form as the dispatcher's own.
    EXPECT_EQ(dispatcher.processRequest(R"({"type":"site.","req_id":"s"})"),
              dispatch_golden::err("s", "UNKNOWN_TYPE", "Unknown message type: site."));
    EXPECT_EQ(dispatcher.processRequest(R"({"type":"ping","req_id":"z"})"),
              dispatch_golden::err("z", "UNKNOWN_TYPE", "Unknown message type: ping"));
    // The type is a single three-byte UTF-8 character, and it must come back in the message byte
    // for byte.
    EXPECT_EQ(dispatcher.processRequest("{\"type\":\"\xe6\x9f\xa5\",\"req_id\":\"z\"}"),
              dispatch_golden::err("z", "UNKNOWN_TYPE", "Unknown message type: \xe6\x9f\xa5"));
}

TEST(DispatchRoutes, EveryRowMatchesItsTypes) {
    // Route::Count stands for no route. The near misses fix how names match: "query.anything"
    // falls to Query while "query.inforate" has its own row, "md.snapshot" shows that md. is not
    // an open prefix, and "xsite.list" shows that a match must begin at the first character.
    // "bank_transfer.bank_balance.query" goes with the submissions, unlike the other bank_transfer
    // queries listed.
    const std::pair<const char*, Route> rows[] = {
        {"site.list", Route::Site},
        {"site.", Route::Site},
        {"order.new", Route::OrderNew},
        {"order.cancel", Route::OrderCancel},
        {"order.replace", Route::OrderReplace},
        {"recovery.resolve", Route::RecoveryResolve},
        {"reconciliation.retry", Route::ReconciliationRetry},
        {"close_freeze.migration.status", Route::CloseFreezeMigrationStatus},
        {"conditional_order.create", Route::ConditionalOrderCreate},
        {"conditional_order.modify", Route::ConditionalOrderModify},
        {"conditional_order.cancel", Route::ConditionalOrderCancel},
        {"conditional_order.set_enabled", Route::ConditionalOrderSetEnabled},
        {"conditional_order.delete", Route::ConditionalOrderDelete},
        {"conditional_order.delete_all", Route::ConditionalOrderDeleteAll},
        {"conditional_order.cancel_all", Route::ConditionalOrderCancelAll},
        {"conditional_order.query", Route::ConditionalOrderQuery},
        {"exec_order.insert", Route::ExecOrderInsert},
        {"exec_order.action", Route::ExecOrderAction},
        {"md.subscribe", Route::MarketData},
        {"md.unsubscribe", Route::MarketData},
        {"user.login", Route::User},
        {"user.logout", Route::User},
        {"user.change_password", Route::User},
        {"query.inforate", Route::InfoRate},
        {"order.inforate.check", Route::InfoRate},
        {"query.order_margin_preview", Route::OrderMarginPreview},
        {"query_trader.prepare", Route::QueryTraderPrepare},
        {"inforate.threshold.set", Route::Threshold},
        {"inforate.threshold.remove", Route::Threshold},
        {"inforate.threshold.query", Route::Threshold},
        {"query.orders", Route::Query},
        {"query.anything", Route::Query},
        {"settlement.confirm", Route::Query},
        {"account.detail.query", Route::Query},
        {"bank_transfer.contract_banks.query", Route::Query},
        {"bank_transfer.signed_accounts.query", Route::Query},
        {"bank_transfer.serials.query", Route::Query},
        {"bootstrap.settlement.decline", Route::Query},
        {"bank_transfer.deposit", Route::BankTransferSubmit},
        {"bank_transfer.withdraw", Route::BankTransferSubmit},
        {"bank_transfer.bank_balance.query", Route::BankTransferSubmit},
        {"bank_transfer.other", Route::Count},
        {"order", Route::Count},
        {"md.snapshot", Route::Count},
        {"xsite.list", Route::Count},
    };
    for (const auto& [type, route] : rows) {
        // routeFor is called on the class, so matching needs no gates or handlers. The casts make
        // a failure print plain numbers.
        EXPECT_EQ(static_cast<int>(RequestDispatcher::routeFor(type)), static_cast<int>(route))
            << type;
    }
}

TEST_F(Dispatch, InstalledHandlerGetsTheRequestAndItsReplyGoesBack) {
    loggedIn = true;
    std::string seenType, seenReqId, seenInstrument;
    // The handler writes into this test's locals by reference, so it may run only while they
    // exist; it is removed again before the test ends.
    dispatcher.setHandler(Route::OrderNew, [&](const std::string& type, const json& request,
                                               const std::string& reqId) {
        seenType = type;
        seenReqId = reqId;
        seenInstrument = request.at("data").at("instrument_id").get<std::string>();
        return std::string("reply-text");
    });
    dispatcher.setHandler(
        Route::QueryTraderPrepare,
        [](const std::string&, const json&, const std::string&) { return std::string(); });
    EXPECT_TRUE(dispatcher.hasHandler(Route::OrderNew));
    EXPECT_EQ(dispatcher.processRequest(
                  R"({"type":"order.new","req_id":"o7","data":{"instrument_id":"rb2501"}})"),
              "reply-text");
    EXPECT_EQ(seenType, "order.new");
    EXPECT_EQ(seenReqId, "o7");
    EXPECT_EQ(seenInstrument, "rb2501");
    // A worker answers later: no direct reply.
    EXPECT_EQ(dispatcher.processRequest(R"({"type":"query_trader.prepare","req_id":"p"})"), "");

    // Setting nullptr uninstalls the handler. The type keeps its route, but with nothing installed
    // there it is answered as unknown, just like a type with no route.
    dispatcher.setHandler(Route::OrderNew, nullptr);
    EXPECT_FALSE(dispatcher.hasHandler(Route::OrderNew));
    EXPECT_EQ(dispatcher.processRequest(R"({"type":"order.new","req_id":"o8"})"),
              dispatch_golden::err("o8", "UNKNOWN_TYPE", "Unknown message type: order.new"));
}

TEST_F(Dispatch, AnythingThrownIsAProcessingError) {
    loggedIn = true;
    testutil::LogCapture logs;
    // One expected reply serves all three failures: the client gets a fixed text, while the
    // exception's own words go to the log.
    const std::string expected =
        dispatch_golden::err("x1", "PROCESSING_ERROR", "Internal processing error");

    dispatcher.setHandler(Route::OrderCancel,
                          [](const std::string&, const json&, const std::string&) -> std::string {
                              throw std::runtime_error("cancel broke");
                          });
    EXPECT_EQ(dispatcher.processRequest(R"({"type":"order.cancel","req_id":"x1"})"), expected);
    EXPECT_EQ(logs.count(LogLevel::ERROR, "Exception processing request: cancel broke"), 1u);

    dispatcher.setHandler(Route::OrderReplace,
                          [](const std::string&, const json&, const std::string&) -> std::string {
                              // An int is not caught by a handler for std::exception, so this
                              // needs a catch for everything; the log then has no message to show
                              // and says "unknown exception".
                              throw 42;  // not a std::exception
                          });
    EXPECT_EQ(dispatcher.processRequest(R"({"type":"order.replace","req_id":"x1"})"), expected);
    EXPECT_EQ(logs.count(LogLevel::ERROR, "Exception processing request: unknown exception"), 1u);

    // A reply that is not UTF-8 cannot be written.
    dispatcher.setHandler(Route::RecoveryResolve,
                          [](const std::string&, const json&, const std::string& reqId) {
                              // The byte 0xff never occurs in valid UTF-8, and dump() throws on it
                              // by default. The handler therefore fails while building its reply
                              // and ends up on the same path as the two throws above.
                              return json{{"req_id", reqId}, {"m", "\xff"}}.dump();
                          });
    EXPECT_EQ(dispatcher.processRequest(R"({"type":"recovery.resolve","req_id":"x1"})"), expected);

    // The dispatcher still serves afterwards.
    EXPECT_EQ(dispatcher.processRequest(R"({"type":"site.list","req_id":"L1"})"), kSiteList);
}

}  // namespace
