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

// The same pair goes into the gateway's site configuration and into StandInTerminal, so both
// sessions present the same app to the front.
constexpr const char* kAppId = "orvex_demo_1.0";
constexpr const char* kAuthCode = "0000000000000000";

// The path is built from the ORVEX_SOURCE_DIR macro, so the test does not depend on the working
// folder, which SetUp changes. A file that cannot be opened gives an empty string here, not an
// error.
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
    // Only configures the adapter; ready() does the connecting. The callback is registered here so
    // that no connection state is missed once connect() runs.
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
    // Members are destroyed in reverse order, so connections would go before adapter, while the
    // adapter's callback still pushes into it. Resetting the adapter first keeps the inbox alive
    // for as long as the callback can run.
    ~StandInTerminal() { adapter.reset(); }

    // Connects, logs in and confirms the settlement, in that order. After each call it waits for
    // the matching flag in a reported state, because the call's own success does not show that the
    // state has been reached. The first step that fails or times out ends it with false.
    bool ready() {
        // Looks at the newest state only, so a flag that was set and has since been cleared does
        // not count.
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
        // The result's success is not looked at here; the caller checks that the reference is not
        // empty.
        return result.order_ref;
    }

    std::unique_ptr<adapters::ctp::CTPTradingApiAdapter> adapter;
    adaptersim::Inbox<adaptersim::ConnectionState> connections;
    int placed = 0;
};

class OrderEventsE2E : public ::testing::Test {
  protected:
    // Brings up the chain in the order it depends on: site, working folder, server, client, login.
    // A failed ASSERT in SetUp keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(site.started);
        // The server writes its token file into the working folder.
        previous = std::filesystem::current_path();
        std::filesystem::current_path(site.dir.path());
        // Port 0 lets the system choose a free port, so the client has to ask boundPort() for the
        // real one after start().
        server = std::make_unique<WebSocketServer>(0, site.service, "127.0.0.1", false, 10);
        ASSERT_TRUE(server->start());
        // 101 is the HTTP status for a completed switch to the WebSocket protocol.
        ASSERT_EQ(client.connect(server->boundPort(), "/?token=" + server->currentToken()), 101);
        ASSERT_TRUE(client.sendText(
            R"({"type":"user.login","req_id":"l1","data":{"site_id":"sim","user_id":"demo01",)"
            R"("password":"demo123"}})"));
        ASSERT_FALSE(
            waitFor("user.login.ack", [](const json& d) { return d["success"] == true; }).is_null());
        // The login ack alone is not enough: the tests need the trader session, so SetUp also
        // waits until the status reports it as logged in.
        ASSERT_FALSE(waitFor("connection.status", [](const json& d) {
                         return d["trader_logged_in"] == true;
                     }).is_null());
    }
    // GoogleTest runs this after a fatal failure in SetUp too, so the server may not exist yet.
    // The working folder belongs to the whole process and has to be put back for the tests that
    // follow.
    void TearDown() override {
        client.close();
        if (server) server->stop();
        std::filesystem::current_path(previous);
    }

    // The data of the next message of that type that satisfies `pred`; null on timeout.
    template <typename Pred>
    json waitFor(const std::string& type, Pred pred) {
        const auto msg = client.receiveUntil([&](const std::string& text) {
            // Parsing without exceptions turns bad text into a discarded value. That is not an
            // object, so the check below stops before it reads any member.
            const json j = json::parse(text, nullptr, false);
            return j.is_object() && j.value("type", "") == type && pred(j["data"]);
        });
        // A timeout gives a default json, which is null; callers test is_null() before they read
        // members.
        return msg ? json::parse(*msg)["data"] : json();
    }
    // An order is reported several times, so a report is picked by its reference together with
    // both statuses. "SUBMITTED" alone would not separate an accepted order from one whose cancel
    // was refused.
    json orderUpdate(const std::string& orderRef, const std::string& status,
                     const std::string& submitStatus) {
        return waitFor("order.update", [&](const json& d) {
            return d["order_ref"] == orderRef && d["order_status"] == status &&
                   d["order_submit_status"] == submitStatus;
        });
    }

    // Declared first and so destroyed last: the server, which is built on this site's service, and
    // the client are gone before the site goes.
    gwtest::SimSiteLogin site{demoSite, demoFixture()};
    std::filesystem::path previous;
    std::unique_ptr<WebSocketServer> server;
    testutil::WsTestClient client;
};

// The order comes from StandInTerminal's own session, so the gateway under test never submitted it
// and learns of it from the front's reports alone. The test follows one order of volume 2 through
// submission, acceptance, a fill of 1 and the cancel of the rest.
TEST_F(OrderEventsE2E, AnotherTerminalsOrderIsFollowedUnderItsReferenceToItsExchangeCancel) {
    StandInTerminal other(*site.sim);
    ASSERT_TRUE(other.ready());
    const std::string ref = other.placeLimit(pt::Direction::BUY, 3400, 2);
    ASSERT_FALSE(ref.empty());

    // The front's first report: the insert is submitted, the exchange has not answered yet.
    const json submitted = orderUpdate(ref, "UNKNOWN", "INSERT_SUBMITTED");
    ASSERT_FALSE(submitted.is_null());
    // The gateway has no client order id of its own for a foreign order, so the order reference
    // takes that place, here and in the last report.
    EXPECT_EQ(submitted["client_order_id"], ref);
    EXPECT_EQ(submitted["account_id"], "demo01");
    EXPECT_EQ(submitted["instrument_id"], "rb2605");
    const json accepted = orderUpdate(ref, "SUBMITTED", "ACCEPTED");
    ASSERT_FALSE(accepted.is_null());
    EXPECT_FALSE(accepted["order_terminal"].get<bool>());
    // The simulated front finds the order by this id, for the fill and for the cancel below.
    const std::string sysId = accepted["order_sys_id"];
    ASSERT_FALSE(sysId.empty());
    // Counted once it reached the exchange, and only once however often it is reported.
    EXPECT_EQ(accepted["inforate"]["order_count"], 1);

    // Fills 1 of 2, so traded and remaining are both 1 and the order is still working.
    ASSERT_TRUE(site.sim->fillResting(sysId, 1));
    const json partial = orderUpdate(ref, "PART_FILLED", "ACCEPTED");
    ASSERT_FALSE(partial.is_null());
    EXPECT_EQ(partial["volume_traded"], 1);
    EXPECT_EQ(partial["volume_remaining"], 1);
    EXPECT_EQ(partial["inforate"]["order_count"], 1);
    EXPECT_FALSE(partial["order_terminal"].get<bool>());

    ASSERT_TRUE(site.sim->cancelAtExchange(sysId));
    // The status cannot tell the cancel from the fill, as it reads PART_FILLED both times. Only
    // order_terminal changes, from false to true, so the wait is on that.
    const json ended = waitFor("order.update", [&](const json& d) {
        return d["order_ref"] == ref && d["order_terminal"] == true;
    });
    ASSERT_FALSE(ended.is_null());
    EXPECT_EQ(ended["order_status"], "PART_FILLED");
    EXPECT_EQ(ended["volume_traded"], 1);
    EXPECT_EQ(ended["client_order_id"], ref);
}

// The gate's refusal, then, with demo01's settlement confirmed and the gate opened: a crossing
// order fills under its client order id, a resting one is cancelled by its exchange ids, and a
// cancel the exchange refuses leaves the order working.
TEST_F(OrderEventsE2E, OrderNewAndOrderCancelThroughTheGate) {
    // Sends one request and waits for an ack of its type. The req_id is not compared, so requests
    // of one type have to be sent one after the other. The data text is inserted as raw JSON and
    // must be valid by itself.
    const auto send = [&](const std::string& type, const std::string& reqId,
                          const std::string& data) {
        EXPECT_TRUE(client.sendText(R"({"type":")" + type + R"(","req_id":")" + reqId +
                                    R"(","data":)" + data + "}"));
        return waitFor(type + ".ack", [](const json&) { return true; });
    };
    // Only the client order id and the price vary. std::to_string writes 3600 as 3600.000000,
    // which is still a valid JSON number.
    const auto order = [](const std::string& clientOrderId, double price) {
        return R"({"client_order_id":")" + clientOrderId +
               R"(","instrument_id":"rb2605","direction":"BUY","offset":"OPEN",)"
               R"("price_type":"LIMIT","price":)" +
               std::to_string(price) + R"(,"volume":1})";
    };

    std::string gateCode;
    // Stores the reason the gate is closed, so that the refusal below can be compared with the
    // gate's own code and not with a fixed text.
    ASSERT_FALSE(site.service->isSubmissionGateOpen(&gateCode));
    const json refused = send("order.new", "o1", order("0b9f4d2c-1111-4a5e-8c3d-5e6f7a8b9c01", 3600));
    ASSERT_FALSE(refused.is_null());
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["error"]["code"], gateCode);
    EXPECT_EQ(refused["error_source"], "gateway");
    EXPECT_EQ(refused["accepted"], false);
    // Together with accepted being false, this tells the client that the order was refused before
    // any attempt to send it.
    EXPECT_EQ(refused["submit_evidence"], "NOT_ATTEMPTED");
    // Only the presence of these members is checked, since a client may rely on them in a refusal
    // as well.
    for (const char* key : {"trading_day", "replayed", "recovery_state", "submission_persistence",
                            "activity_lifecycle"}) {
        EXPECT_TRUE(refused.contains(key)) << key;
    }

    // Gate check 3 reads the trader session's readiness; the bootstrap's part is the peer's.
    const auto trader = site.service->tradingApi();
    ASSERT_TRUE(trader);
    ASSERT_TRUE(trader->confirmSettlement().success);
    // Readiness arrives asynchronously, so the trading and the market data side are both polled
    // before the peer's part is marked complete.
    ASSERT_TRUE(testutil::waitFor([&] { return trader->isReady(); }));
    ASSERT_TRUE(testutil::waitFor([&] { return site.service->isMdReady(); }));
    site.peer->markFactsAndBootstrapComplete();
    // The confirmation's ready report reaches the gateway on the trader's callback thread.
    ASSERT_TRUE(testutil::waitFor([&] { return site.service->isSubmissionGateOpen(&gateCode); }))
        << gateCode;

    // A buy at 3600 crosses the simulated market and fills, while the buys at 3400 further down
    // rest in the book. Each order has its own id so that the waits cannot match a report of
    // another one.
    const std::string crossing = "0b9f4d2c-2222-4a5e-8c3d-5e6f7a8b9c02";
    const json sent = send("order.new", "o2", order(crossing, 3600));
    ASSERT_FALSE(sent.is_null());
    EXPECT_EQ(sent["success"], true) << sent.dump();
    EXPECT_EQ(sent["accepted"], true);
    EXPECT_EQ(sent["client_order_id"], crossing);
    const json filled = waitFor("order.update", [&](const json& d) {
        return d["client_order_id"] == crossing && d["order_status"] == "FILLED";
    });
    ASSERT_FALSE(filled.is_null());
    EXPECT_TRUE(filled["order_terminal"].get<bool>());

    const std::string resting = "0b9f4d2c-3333-4a5e-8c3d-5e6f7a8b9c03";
    ASSERT_EQ(send("order.new", "o3", order(resting, 3400))["success"], true);
    // Waits for acceptance because the cancel needs the order_sys_id and exchange_id carried by
    // this report.
    const json working = waitFor("order.update", [&](const json& d) {
        return d["client_order_id"] == resting && d["order_submit_status"] == "ACCEPTED";
    });
    ASSERT_FALSE(working.is_null());
    const std::string sysId = working["order_sys_id"];
    const std::string exchange = working["exchange_id"];
    // No client_order_id is given here: the exchange's two ids are enough to name the order. The
    // second cancel, further down, sends all three.
    const json cancelAck = send("order.cancel", "c1",
                                R"({"order_sys_id":")" + sysId + R"(","exchange_id":")" +
                                    exchange + R"("})");
    EXPECT_EQ(cancelAck["success"], true) << cancelAck.dump();
    EXPECT_EQ(cancelAck["error_source"], "gateway");
    // The ack only answers the request; that the order is really cancelled shows in this later
    // update.
    EXPECT_FALSE(waitFor("order.update", [&](const json& d) {
                     return d["client_order_id"] == resting && d["order_status"] == "CANCELED";
                 }).is_null());

    const std::string kept = "0b9f4d2c-4444-4a5e-8c3d-5e6f7a8b9c04";
    ASSERT_EQ(send("order.new", "o4", order(kept, 3400))["success"], true);
    const json keptWorking = waitFor("order.update", [&](const json& d) {
        return d["client_order_id"] == kept && d["order_submit_status"] == "ACCEPTED";
    });
    ASSERT_FALSE(keptWorking.is_null());
    // Has to be armed before the request is sent, because it applies to the next cancel that
    // reaches the front.
    site.sim->rejectNextCancel();
    const std::string keptSysId = keptWorking["order_sys_id"];
    // The ack still reports success, as the gateway did pass the cancel on. The refusal comes
    // afterwards in an order update.
    EXPECT_EQ(send("order.cancel", "c2",
                   R"({"client_order_id":")" + kept + R"(","order_sys_id":")" + keptSysId +
                       R"(","exchange_id":"SHFE"})")["success"],
              true);
    const json refusedCancel = waitFor("order.update", [&](const json& d) {
        return d["client_order_id"] == kept && d["order_submit_status"] == "CANCEL_REJECTED";
    });
    ASSERT_FALSE(refusedCancel.is_null());
    // A refused cancel changes the submit status only. The order status stays SUBMITTED and the
    // order is not terminal, so a client must not drop it.
    EXPECT_EQ(refusedCancel["order_status"], "SUBMITTED");
    EXPECT_FALSE(refusedCancel["order_terminal"].get<bool>());
}

}  // namespace
