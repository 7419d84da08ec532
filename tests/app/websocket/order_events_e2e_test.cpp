// Orders end to end: the simulated broker front, the real gateway service and WebSocket server,
// and a real client logged in with "user.login". Orders of another session of the same
// investor, fills and exchange-side cancels reach the client as "order.update".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "site_login_sim.h"
#include "trading_adapter_sim.h"
#include "websocket/websocket_server.h"
#include "ws_test_client.h"

namespace {

namespace pt = ports::trading;
using json = nlohmann::json;

// The gateway's site and StandInTerminal both take this pair, so the two sessions log in to the
// front as the same app.
constexpr const char* kAppId = "orvex_demo_1.0";
constexpr const char* kAuthCode = "0000000000000000";

// A file that cannot be opened raises no error here; the result is then an empty string, and the
// trouble shows only where the text is used.
std::string demoFixture() {
    std::ifstream in(std::string(ORVEX_SOURCE_DIR) + "/platform/ctp/fixtures/demo.json");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// demo01's site with the demo's registered app.
void demoSite(GatewayConfig& config, const testutil::TempDir&) {
    for (auto& site : config.site_definitions) {
        site.ctp.app_id = kAppId;
        site.ctp.auth_code = kAuthCode;
    }
}

// Another terminal of demo01: its own trader session on the same front.
class StandInTerminal {
  public:
    // The callback is set before ready() calls connect(), so the inbox holds the state changes
    // from the first one on.
    explicit StandInTerminal(const ctpsim::SimFront& sim) {
        CTPProviderConfig c;
        c.broker_id = "9999";
        c.user_id = "demo01";
        c.investor_id = "demo01";
        c.app_id = kAppId;
        c.auth_code = kAuthCode;
        c.td_front = sim.traderAddress();
        c.is_production_mode = false;
        adapter = std::make_unique<adapters::ctp::CTPTradingApiAdapter>(c, "stand-in");
        adapter->setConnectionCallback(
            [this](bool c_, bool l, bool r) { connections.push({c_, l, r}); });
    }
    // Members are destroyed in reverse order, which would end `connections` before the adapter
    // whose callback pushes into it. Resetting the adapter first keeps the inbox alive for as long
    // as a callback can come.
    ~StandInTerminal() { adapter.reset(); }

    // Connect, login and settlement confirmation have to go in this order. After each call the
    // matching state is awaited before the next one is made, and the first failure or timeout
    // returns false.
    bool ready() {
        // The member pointer picks the flag to look at. Only the newest state counts, so a flag
        // that was set once and has since dropped does not pass; the empty check guards back().
        const auto last = [this](bool adaptersim::ConnectionState::*flag) {
            return connections.waitFor([flag](const std::vector<adaptersim::ConnectionState>& all) {
                return !all.empty() && all.back().*flag;
            });
        };
        if (!adapter->connect(pt::ConnectionConfig()).success) return false;
        if (!last(&adaptersim::ConnectionState::connected)) return false;
        if (!adapter->login(pt::LoginRequest{"demo01", "demo123"}).success) return false;
        if (!last(&adaptersim::ConnectionState::logged_in)) return false;
        if (!adapter->confirmSettlement().success) return false;
        return last(&adaptersim::ConnectionState::ready);
    }

    // A resting limit order; the reference it went out under.
    std::string placeLimit(pt::Direction direction, double price, int volume) {
        pt::OrderRequest r = adaptersim::limitOrder("stand-in-" + std::to_string(++placed), price, direction, "rb2605");
        r.volume = volume;
        const auto result = adapter->submitOrder(r, nullptr);
        // The success flag is not passed on; the caller checks that the reference is not empty.
        return result.order_ref;
    }

    std::unique_ptr<adapters::ctp::CTPTradingApiAdapter> adapter;
    adaptersim::Inbox<adaptersim::ConnectionState> connections;
    int placed = 0;
};

// Each test gets its own simulated front, gateway service, server and logged-in client. SetUp
// returns only once the trader session is up, so a test can place orders at once.
class OrderEventsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.started);
        // The server writes its token file into the working folder.
        previous = std::filesystem::current_path();
        std::filesystem::current_path(site.dir.path());
        // Port 0 lets the system choose a free port, which is why the client asks boundPort()
        // after start().
        server = std::make_unique<WebSocketServer>(0, site.service, "127.0.0.1", false, 10);
        ASSERT_TRUE(server->start());
        // 101 is the HTTP status for a completed switch to the WebSocket protocol. The token can
        // be read only from the server that is running.
        ASSERT_EQ(client.connect(server->boundPort(), "/?token=" + server->currentToken()), 101);
        ASSERT_TRUE(client.sendText(
            R"({"type":"user.login","req_id":"l1","data":{"site_id":"sim","user_id":"demo01",)"
            R"("password":"demo123"}})"));
        ASSERT_FALSE(
            waitFor("user.login.ack", [](const json& d) { return d["success"] == true; }).is_null());
        // The login answer alone does not show that the trader session is up; this status does.
        ASSERT_FALSE(waitFor("connection.status", [](const json& d) {
                         return d["trader_logged_in"] == true;
                     }).is_null());
    }
    void TearDown() override {
        client.close();
        // TearDown also runs after a failed assertion in SetUp, when the server may not have been
        // created yet.
        if (server) server->stop();
        // The working folder belongs to the whole process, so later tests would otherwise run in
        // this test's folder.
        std::filesystem::current_path(previous);
    }

    // The data of the next message of that type that satisfies `pred`; null on timeout.
    template <typename Pred>
    json waitFor(const std::string& type, Pred pred) {
        // With exceptions turned off, text that is not JSON parses to a discarded value, which
        // is_object() turns away before any field is read. Messages that do not match are passed
        // over.
        const auto msg = client.receiveUntil([&](const std::string& text) {
            const json j = json::parse(text, nullptr, false);
            return j.is_object() && j.value("type", "") == type && pred(j["data"]);
        });
        // A timeout gives a null json, so callers check is_null() before they read fields.
        return msg ? json::parse(*msg)["data"] : json();
    }
    json orderUpdate(const std::string& orderRef, const std::string& status,
                     const std::string& submitStatus) {
        return waitFor("order.update", [&](const json& d) {
            return d["order_ref"] == orderRef && d["order_status"] == status &&
                   d["order_submit_status"] == submitStatus;
        });
    }

    // Declared first and so destroyed last: the server uses site.service and must be gone before
    // it.
    gwtest::SimSiteLogin site{demoSite, demoFixture()};
    std::filesystem::path previous;
    std::unique_ptr<WebSocketServer> server;
    testutil::WsTestClient client;
};

// Follows one order of two lots through the stages submitted, accepted, one lot filled and the
// rest cancelled. The order was not sent through the gateway, so its reference also serves as
// client_order_id.
TEST_F(OrderEventsE2E, AnotherTerminalsOrderIsFollowedUnderItsReferenceToItsExchangeCancel) {
    StandInTerminal other(*site.sim);
    ASSERT_TRUE(other.ready());
    const std::string ref = other.placeLimit(pt::Direction::BUY, 3400, 2);
    ASSERT_FALSE(ref.empty());

    // The front's first report: the insert is submitted, the exchange has not answered yet.
    const json submitted = orderUpdate(ref, "UNKNOWN", "INSERT_SUBMITTED");
    ASSERT_FALSE(submitted.is_null());
    EXPECT_EQ(submitted["client_order_id"], ref);
    EXPECT_EQ(submitted["account_id"], "demo01");
    EXPECT_EQ(submitted["instrument_id"], "rb2605");
    const json accepted = orderUpdate(ref, "SUBMITTED", "ACCEPTED");
    ASSERT_FALSE(accepted.is_null());
    EXPECT_FALSE(accepted["order_terminal"].get<bool>());
    // The simulator's fill and cancel calls find the order by this exchange number, not by its
    // reference.
    const std::string sysId = accepted["order_sys_id"];
    ASSERT_FALSE(sysId.empty());
    EXPECT_EQ(accepted["inforate"]["order_count"], 0);

    // One of the two lots: 1 traded, 1 remaining, and the order goes on working.
    ASSERT_TRUE(site.sim->fillResting(sysId, 1));
    const json partial = orderUpdate(ref, "PART_FILLED", "ACCEPTED");
    ASSERT_FALSE(partial.is_null());
    EXPECT_EQ(partial["volume_traded"], 1);
    EXPECT_EQ(partial["volume_remaining"], 1);
    EXPECT_FALSE(partial["order_terminal"].get<bool>());

    ASSERT_TRUE(site.sim->cancelAtExchange(sysId));
    // The wait is on the terminal flag because the status cannot tell the end apart: it reads
    // PART_FILLED both before and after the cancel.
    const json ended = waitFor("order.update", [&](const json& d) {
        return d["order_ref"] == ref && d["order_terminal"] == true;
    });
    ASSERT_FALSE(ended.is_null());
    EXPECT_EQ(ended["order_status"], "PART_FILLED");
    // The cancel ends the remaining lot and leaves the filled one as it was.
    EXPECT_EQ(ended["volume_traded"], 1);
    EXPECT_EQ(ended["client_order_id"], ref);
}

}  // namespace
