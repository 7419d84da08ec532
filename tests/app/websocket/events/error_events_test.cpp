// "error" events pushed on a real gateway's bus reach a real WebSocket client as these exact
// texts; a refused login or authentication takes back the server's login state.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "../gateway/gateway_test_peer.h"
#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "ports/trading/provider_session.h"
#include "test_util.h"
#include "wait_for.h"
#include "websocket/websocket_server.h"
#include "ws_test_client.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;
using Type = GatewayService::Event::Type;
using testutil::waitFor;

// Fills the members behind the seven fields of a plain error message. The detail flags keep their
// defaults, so a test that wants a detail block has to switch it on.
gt::ErrorEvent identified(std::uint64_t reqId, int errorId, const std::string& context) {
    gt::ErrorEvent e;
    e.req_id = reqId;
    e.provider_id = "ctp";
    e.provider_session_id = "s1";
    e.account_id = "u1";
    e.error_id = errorId;
    e.message = "合约不存在";
    e.context = context;
    return e;
}

// The site is entered twice, as a node and as a definition, and the login request further down
// names it by its id "sim". Logs go below the temporary directory.
GatewayConfig oneSite(const testutil::TempDir& dir) {
    GatewayConfig config;
    config.log_folder = dir.file("logs");
    SiteDefinition site;
    site.site_id = "sim";
    site.site_name = "Simulated";
    site.node_type = "site";
    config.sites.push_back(site.node());
    config.site_definitions.push_back(site);
    return config;
}

// Runs a real gateway and server with one connected client. A login started by a test hangs at the
// latch, so the server stays in the in-flight state for as long as the test needs it.
class ErrorEvents : public ::testing::Test {
  protected:
    // The gateway starts before the server that uses it, and the client connects last. The working
    // directory belongs to the whole process, so the old one is remembered and put back in
    // TearDown.
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        gateway_ = std::make_shared<GatewayService>(oneSite(dir_));
        // A login's provider session set-up waits for the test, then fails.
        gateway_->setProviderSessionMaker(
            [this](const CTPProviderConfig&, const pt::ConnectionConfig&) {
                // Blocks the login until TearDown opens the latch; the null session returned
                // afterwards makes the set-up fail. Without the wait, the login could fail by
                // itself and clear the state that a test is watching.
                setUp_.wait();
                return std::shared_ptr<pt::ProviderSession>();
            });
        ASSERT_TRUE(gateway_->start());
        // Port 0 lets the system choose a free port, which boundPort then reports.
        server_ = std::make_unique<WebSocketServer>(0, gateway_, "127.0.0.1", false, 10);
        ASSERT_TRUE(server_->start());
        // 101 is the HTTP status for a completed switch to WebSocket. The client can see it before
        // the server has counted the connection, hence the wait below; an event pushed too early
        // might miss this client.
        ASSERT_EQ(client_.connect(server_->boundPort(), "/?token=" + server_->currentToken()), 101);
        ASSERT_TRUE(waitFor([&] { return server_->connectionCount() == 1; }));
    }
    // The latch opens first so that a login still waiting in the session maker can finish;
    // otherwise stopping the gateway could wait on it for good. Then everything closes in reverse
    // order of its start.
    void TearDown() override {
        setUp_.open();
        client_.close();
        server_->stop();
        gateway_->stop();
        std::filesystem::current_path(previous_);
    }

    // Each push copies the event, so a test can change its own object and push it again without
    // altering one that is still on its way.
    void push(const gt::ErrorEvent& e) {
        gateway_->pushEvent(Type::Error, std::make_shared<gt::ErrorEvent>(e));
    }
    // The next "error" message.
    std::string nextError() {
        // Skips messages of other types, such as the statuses sent at start. If none arrives in
        // time, the placeholder makes a text comparison fail with a readable value.
        return client_
            .receiveUntil([](const std::string& m) {
                return m.find("\"type\":\"error\"") != std::string::npos;
            })
            .value_or("<nothing>");
    }

    // Members are destroyed in reverse order, so the directory, declared first, outlives the
    // gateway and server that write into it, and the latch outlives the gateway whose session
    // maker waits on it.
    testutil::TempDir dir_;
    std::filesystem::path previous_;
    gwtest::Latch setUp_;
    std::shared_ptr<GatewayService> gateway_;
    std::unique_ptr<WebSocketServer> server_;
    testutil::WsTestClient client_;
};

// The code is the prefix plus the error number as it stands, sign included: 16 gives CTP_ERROR_16,
// -1002 gives CTP_ERROR_-1002 and 0 still gives CTP_ERROR_0. A request id of 0 is written as null.
TEST_F(ErrorEvents, AQueryFailureHasSevenMembersAndANullReqIdForZero) {
    push(identified(0, 16, "QryInstrument"));
    EXPECT_EQ(nextError(),
              R"({"data":{"account_id":"u1","code":"CTP_ERROR_16","context":"QryInstrument",)"
              R"("error_id":16,"message":"合约不存在","provider_id":"ctp",)"
              R"("provider_session_id":"s1"},"req_id":null,"type":"error"})");
    push(identified(42, -1002, "Login"));
    const auto j = nlohmann::json::parse(nextError());
    EXPECT_EQ(j["req_id"], 42);
    // The comparison with 42 would also accept 42.0; this one insists on a plain non-negative
    // integer.
    EXPECT_TRUE(j["req_id"].is_number_unsigned());
    EXPECT_EQ(j["data"]["code"], "CTP_ERROR_-1002");
    EXPECT_EQ(j["data"].size(), 7u);
    push(identified(0, 0, ""));
    EXPECT_EQ(nlohmann::json::parse(nextError())["data"]["code"], "CTP_ERROR_0");
}

// Sends the same rejected order twice, first complete and then with an investor id and an unknown
// direction, to show which members of the detail depend on them.
TEST_F(ErrorEvents, ARejectedInsertCarriesItsOrderDetail) {
    auto e = identified(7, 31, "ErrRtnOrderInsert");
    e.has_order_detail = true;
    // A reference into the event, so the changes made after the first push are part of the second.
    auto& d = e.order_detail;
    d.client_order_id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    d.order_ref = "101";
    d.broker_id = "9999";
    d.user_id = "u1";
    d.instrument_id = "rb2610";
    d.exchange_id = "SHFE";
    d.direction = pt::Direction::SELL;
    // Written as CLOSETODAY, without the underscore of the enum name.
    d.offset = pt::Offset::CLOSE_TODAY;
    d.hedge_flag = pt::HedgeFlag::SPECULATION;
    d.price = 3500.5;
    d.volume = 2;
    d.price_type = pt::PriceType::LIMIT;
    d.time_in_force = pt::TimeInForce::GFD;
    d.volume_condition = pt::VolumeCondition::ANY;
    // The raw flags are single characters: '1' is written as "1", while a zero character becomes
    // an empty string.
    d.raw_direction = '1';
    d.raw_offset = '3';
    d.raw_hedge_flag = 0;
    push(e);
    EXPECT_EQ(nextError(),
              R"({"data":{"account_id":"u1","code":"CTP_ERROR_31","context":"ErrRtnOrderInsert",)"
              R"("error_id":31,"message":"合约不存在","order_detail":{"account_id":"u1",)"
              R"("broker_id":"9999","client_order_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
              R"("direction":"SELL","exchange_id":"SHFE","hedge_flag":"SPECULATION",)"
              R"("instrument_id":"rb2610","investor_id":"","offset":"CLOSETODAY",)"
              R"("order_ref":"101","price":3500.5,"price_type":"LIMIT","raw_direction":"1",)"
              R"("raw_hedge_flag":"","raw_offset":"3","time_in_force":"GFD","user_id":"u1",)"
              R"("volume":2,"volume_condition":"ANY"},"provider_id":"ctp",)"
              R"("provider_session_id":"s1"},"req_id":7,"type":"error"})");

    // With no investor id the detail's account_id read u1; once set, the investor id takes its
    // place.
    d.investor_id = "inv9";
    // A value outside the enum is written as UNKNOWN. The member stays, so the count below is
    // still 19, as in the first message.
    d.direction = static_cast<pt::Direction>(5);
    push(e);
    const auto j = nlohmann::json::parse(nextError());
    EXPECT_EQ(j["data"]["order_detail"]["account_id"], "inv9");
    EXPECT_EQ(j["data"]["order_detail"]["direction"], "UNKNOWN");
    EXPECT_EQ(j["data"]["order_detail"].size(), 19u);
}

// Each detail sits under a key of its own and appears only when its flag is set; neither message
// here contains the other's block.
TEST_F(ErrorEvents, ExecOrderAndOrderActionDetailsStandOnTheirOwn) {
    auto e = identified(0, 26, "ErrRtnOrderAction");
    e.has_order_action_detail = true;
    // The seven values are given by position. The two leading spaces of the system id must survive
    // unchanged, and the session id may be negative.
    e.order_action_detail = {"cid-1", "102", "  00001234", "rb2610", "SHFE", 1, -5};
    push(e);
    EXPECT_EQ(nextError(),
              R"({"data":{"account_id":"u1","code":"CTP_ERROR_26","context":"ErrRtnOrderAction",)"
              R"("error_id":26,"message":"合约不存在","order_action_detail":{)"
              R"("client_order_id":"cid-1","exchange_id":"SHFE","front_id":1,)"
              R"("instrument_id":"rb2610","order_ref":"102","order_sys_id":"  00001234",)"
              R"("session_id":-5},"provider_id":"ctp","provider_session_id":"s1"},)"
              R"("req_id":null,"type":"error"})");

    // The two ids that are not set here still appear, as empty strings.
    auto x = identified(3, 40, "ExecOrderAction");
    x.has_exec_order_detail = true;
    auto& d = x.exec_order_detail;
    d.exec_order_ref = "7";
    d.instrument_id = "m2605-C-3000";
    d.exchange_id = "DCE";
    d.volume = 1;
    d.offset = pt::Offset::CLOSE;
    d.hedge_flag = pt::HedgeFlag::HEDGE;
    d.action_type = pt::ExecActionType::ABANDON;
    d.posi_direction = pt::PositionDirection::NET;
    d.reserve_position_flag = pt::ReservePositionFlag::RESERVE;
    d.close_flag = pt::ExecCloseFlag::AUTO_CLOSE;
    d.front_id = 2;
    d.session_id = 9;
    push(x);
    EXPECT_EQ(nextError(),
              R"({"data":{"account_id":"u1","code":"CTP_ERROR_40","context":"ExecOrderAction",)"
              R"("error_id":40,"exec_order_detail":{"action_type":"ABANDON",)"
              R"("client_exec_order_id":"","close_flag":"AUTO_CLOSE","exchange_id":"DCE",)"
              R"("exec_order_ref":"7","exec_order_sys_id":"","front_id":2,"hedge_flag":"HEDGE",)"
              R"("instrument_id":"m2605-C-3000","offset":"CLOSE","posi_direction":"NET",)"
              R"("reserve_position_flag":"RESERVE","session_id":9,"volume":1},)"
              R"("message":"合约不存在","provider_id":"ctp","provider_session_id":"s1"},)"
              R"("req_id":3,"type":"error"})");
}

// Starts a login that cannot finish, pushes errors whose context almost matches and then one that
// does, and checks the server's login state after each.
TEST_F(ErrorEvents, OnlyTheExactLoginContextsEndTheServersLogin) {
    // Events go out in order: once this one arrived, the start's statuses (which clear the
    // login flags) are all delivered.
    push(identified(0, 0, "sentinel"));
    ASSERT_NE(nextError().find("sentinel"), std::string::npos);
    // The latch holds this login in its session set-up, so it is still in flight at every check
    // below.
    client_.sendText(
        R"({"type":"user.login","req_id":"l1","data":{"site_id":"sim","user_id":"u1","password":"pw1"}})");
    // The identity is stored just after the in-flight mark.
    ASSERT_TRUE(waitFor([&] {
        return server_->isLoginInFlight() && server_->currentLoginIdentity() == "u1";
    })) << server_->currentLoginIdentity();

    // The three near misses differ in case, by a suffix and by a trailing space, so a comparison
    // that ignores case, matches a prefix or trims would be caught. Receiving each message first
    // makes sure that its event has gone through before the state is read.
    for (const char* context : {"login", "LoginX", "Authentication "}) {
        push(identified(0, 3, context));
        ASSERT_NE(nextError().find(context), std::string::npos);
        EXPECT_TRUE(server_->isLoginInFlight()) << context;
        EXPECT_EQ(server_->currentLoginIdentity(), "u1") << context;
    }
    push(identified(0, 3, "Login"));
    // The search includes the key and the closing quote, because the bare word Login would also
    // match LoginX.
    ASSERT_NE(nextError().find("\"context\":\"Login\""), std::string::npos);
    // These are read without waiting, so the server has to clear its state before it sends the
    // message. The session set-up is still held at the latch, so it is the pushed error that ended
    // the login and not a failed set-up.
    EXPECT_FALSE(server_->isLoginInFlight());
    EXPECT_FALSE(server_->isTraderLoggedIn());
    EXPECT_EQ(server_->currentLoginIdentity(), "");
}

}  // namespace
