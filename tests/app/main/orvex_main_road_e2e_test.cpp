// The main road through the real binary, the simulated broker front with the demo fixture and a
// real WebSocket client: login; the unconfirmed statement arrives as "settlement.info" chunks,
// the client confirms it and the bootstrap completes with the trader ready; a crossing limit
// order fills, a resting one is cancelled; positions, account and trades are queried; a past
// statement is fetched; logout.

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ctp_sim/sim_front.h"
#include "orvex_process.h"
#include "test_util.h"
#include "wait_for.h"
#include "ws_test_client.h"
#include "ws_transcript.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using orvextest::OrvexProcess;
using testutil::Transcript;

// The front is loaded from this same fixture in SetUp and demoStatement() reads it too, so the
// served statement and the expected one come from one source.
std::string demoFixturePath() {
    return std::string(ORVEX_SOURCE_DIR) + "/platform/ctp/fixtures/demo.json";
}

// The statement the demo fixture holds for demo01.
std::string demoStatement() {
    // A file that cannot be opened reads as empty input, on which json::parse throws, so the test
    // fails here and not later in a comparison.
    std::ifstream in(demoFixturePath());
    const json fixture = json::parse(in);
    for (const auto& user : fixture["users"]) {
        if (user["user_id"] == "demo01") {
            // Only the first statement of the user is taken. The test expects this one text twice:
            // joined from the login chunks, and again in the history reply.
            return user["settlement"]["statements"][0]["text"].get<std::string>();
        }
    }
    return "";
}


// Gives each test its own temporary directory, simulated front, gateway process and client, so no
// state is carried from one test to another.
class OrvexMainRoad : public ::testing::Test {
  protected:
    // The order matters: the front must be running before its addresses can go into the site
    // catalog, and the catalog must be on disk before the process starts. A failed ASSERT leaves
    // SetUp at once; gtest then skips the test body but still runs TearDown, with the later
    // members unset.
    void SetUp() override {
        ctpsim::SimFrontOptions options;
        options.fixturePath = demoFixturePath();
        options.ticksPerSecond = 0;  // prices move only when the test says so
        sim_ = std::make_unique<ctpsim::SimFront>(options);
        std::string error;
        ASSERT_TRUE(sim_->start(&error)) << error;
        // Written at run time because the two front addresses are known only after start(). The
        // site_id must stay the one the login request names, "sim_main".
        dir_.write("install/sites.catalog.json",
                   std::string(R"({"version":1,"sites":[{"site_id":"sim_main","site_name":"Sim",)") +
                       R"("ctp":{"broker_id":"9999","td_front":")" + sim_->traderAddress() +
                       R"(","md_front":")" + sim_->mdAddress() +
                       R"(","app_id":"orvex_demo_1.0","auth_code":"0000000000000000"}}]})");
        process_ = orvextest::startServing(
            {"--install-root", "install", "--data-root", "data"}, dir_.path(),
            dir_.file("data"), &port_,
            {{"TESK_INSTRUMENT_METADATA_CACHE_DIR", dir_.file("data/instrument-cache")}});
        // The token is read from the data directory only after this wait has succeeded; on failure
        // the error output of the process is shown.
        ASSERT_TRUE(orvextest::waitServing(dir_.file("data"))) << process_->err();
        // 101 is the HTTP status for Switching Protocols, so anything else means the WebSocket
        // upgrade was refused.
        ASSERT_EQ(client_.connect(port_, "/?token=" + orvextest::readToken(dir_.file("data"))),
                  101);
    }

    // Stops things in the reverse order of their start: client, process, front. The null checks
    // cover a SetUp that ended early.
    void TearDown() override {
        client_.close();
        if (process_) {
            process_->signal(SIGTERM);
            // A clean exit on SIGTERM is part of every test. EXPECT, unlike ASSERT, lets the front
            // still be stopped and the transcript printed when the exit code is wrong.
            EXPECT_EQ(process_->wait(), 0);
        }
        if (sim_) sim_->stop();
        // Comes last so that a bad exit code also prints the transcript. Each message is cut to
        // 400 characters.
        if (HasFailure()) {
            for (const auto& t : log_.texts()) std::cerr << "  < " << t.substr(0, 400) << "\n";
        }
    }

    // A fatal failure here returns only from this helper, not from the test; the caller goes on
    // until its own check of the reply.
    void send(const std::string& text) { ASSERT_TRUE(client_.sendText(text)); }

    // Members are destroyed in reverse order, so the directory outlives the process and front that
    // use it. The transcript is built from client_ and has to be declared after it.
    testutil::TempDir dir_;
    std::unique_ptr<ctpsim::SimFront> sim_;
    std::uint16_t port_ = 0;
    std::unique_ptr<OrvexProcess> process_;
    testutil::WsTestClient client_;
    Transcript log_{client_};
};

// True only for a JSON boolean true; a number 1 or a string does not count. It judges the
// acknowledgement alone, and the outcome of a request is checked in later events.
bool isOk(const json& ack) { return ack["data"]["success"] == true; }

// One session whose steps build on each other: the fill of o1 is what the position and trade
// queries look for later. Before a request, mark is set to the transcript's size, so a search from
// it cannot match an older message.
TEST_F(OrvexMainRoad, LoginSettleTradeQueryAndLogout) {
    // ---- Login; the statement of the day is not confirmed yet.
    send(R"({"type":"user.login","req_id":"l1","data":{"site_id":"sim_main","user_id":"demo01","password":"demo123"}})");
    const auto login = log_.reply("l1");
    ASSERT_TRUE(login && isOk(*login)) << (login ? login->dump() : "no reply");

    std::string statement;
    // Joins the chunks in order of arrival. The search starts at 0 because chunks may have come
    // before the login reply was read; after a chunk found at index 4 it goes on from 5. If no
    // chunk with is_last comes, the next search finds nothing and the ASSERT reports the bytes
    // gathered.
    for (std::size_t from = 0;;) {
        const auto chunk = log_.ofType("settlement.info", from);
        ASSERT_TRUE(chunk.has_value()) << "statement incomplete: " << statement.size() << " bytes";
        statement += (*chunk)["data"]["content"].get<std::string>();
        from = log_.lastIndex() + 1;
        if ((*chunk)["data"]["is_last"] == true) break;
    }
    EXPECT_EQ(statement, demoStatement());
    const auto awaiting = log_.find([](const json& m) {
        return m["type"] == "bootstrap.progress" &&
               m["data"]["bootstrap_phase"] == "settlement_awaiting_user";
    });
    ASSERT_TRUE(awaiting.has_value());

    // Orders are refused until the statement is confirmed.
    send(R"({"type":"settlement.confirm","req_id":"s1"})");
    const auto confirmAck = log_.reply("s1");
    ASSERT_TRUE(confirmAck.has_value());
    // The JSON library writes object keys in sorted order, so comparing the whole text is stable
    // and also fails on an extra field.
    EXPECT_EQ(confirmAck->dump(),
              R"({"data":{"error":null,"success":true},"req_id":"s1","type":"settlement.confirm.ack"})");
    // The event shares its type with the request, not with the ".ack" reply; is_query_response
    // false leaves out an event that only answers a query.
    const auto confirmed = log_.find([](const json& m) {
        return m["type"] == "settlement.confirm" && m["data"]["is_query_response"] == false;
    });
    ASSERT_TRUE(confirmed.has_value());
    EXPECT_EQ((*confirmed)["data"]["is_confirmed"], true);
    const auto complete = log_.ofType("bootstrap.complete");
    ASSERT_TRUE(complete.has_value());
    EXPECT_EQ((*complete)["data"]["bootstrap_status"], "COMPLETE");
    const auto ready = log_.find([](const json& m) {
        return m["type"] == "connection.status" && m["data"]["trader_ready"] == true;
    });
    ASSERT_TRUE(ready.has_value());
    const std::string tradingDay = (*ready)["data"]["trading_day"].get<std::string>();

    // ---- A crossing limit order fills.
    std::size_t mark = log_.size();
    // Prices stand still, so the limit decides: a buy at 3600 fills at once, while the buy at 3300
    // further down rests.
    send(R"({"type":"order.new","req_id":"o1","data":{"client_order_id":"5f0c2b8e-1d4a-4c3e-9b7a-0a1b2c3d4e5f","instrument_id":"rb2605","direction":"BUY","offset":"OPEN","price":3600,"volume":1,"price_type":"LIMIT","time_in_force":"GFD"}})");
    const auto newAck = log_.reply("o1", mark);
    ASSERT_TRUE(newAck.has_value());
    EXPECT_TRUE(isOk(*newAck)) << newAck->dump();
    const auto filled = log_.find(
        [](const json& m) {
            return m["type"] == "order.update" &&
                   m["data"]["client_order_id"] == "5f0c2b8e-1d4a-4c3e-9b7a-0a1b2c3d4e5f" &&
                   m["data"]["order_status"] == "FILLED";
        },
        mark);
    ASSERT_TRUE(filled.has_value());
    // Searched from the same mark as the fill, not from after it, so trade and order update may
    // come in either order.
    const auto trade = log_.find(
        [](const json& m) {
            return m["type"] == "trade.update" && m["data"]["instrument_id"] == "rb2605";
        },
        mark);
    ASSERT_TRUE(trade.has_value());
    EXPECT_EQ((*trade)["data"]["direction"], "BUY");
    EXPECT_EQ((*trade)["data"]["volume"], 1);

    // ---- A resting order is cancelled.
    mark = log_.size();
    send(R"({"type":"order.new","req_id":"o2","data":{"client_order_id":"7a1e3c5d-2b4f-4a6c-8d0e-1f2a3b4c5d6e","instrument_id":"rb2605","direction":"BUY","offset":"OPEN","price":3300,"volume":1,"price_type":"LIMIT","time_in_force":"GFD"}})");
    const auto restingAck = log_.reply("o2", mark);
    ASSERT_TRUE(restingAck && isOk(*restingAck)) << (restingAck ? restingAck->dump() : "");
    // Waits for an update that already carries order_sys_id, because the cancel below names the
    // order by that number and not by its client id.
    const auto resting = log_.find(
        [](const json& m) {
            return m["type"] == "order.update" &&
                   m["data"]["client_order_id"] == "7a1e3c5d-2b4f-4a6c-8d0e-1f2a3b4c5d6e" &&
                   m["data"]["order_status"] == "SUBMITTED" &&
                   !m["data"]["order_sys_id"].get<std::string>().empty();
        },
        mark);
    ASSERT_TRUE(resting.has_value());
    mark = log_.size();
    send(R"({"type":"order.cancel","req_id":"c1","data":{"order_sys_id":")" +
         (*resting)["data"]["order_sys_id"].get<std::string>() +
         R"(","exchange_id":"SHFE","instrument_id":"rb2605"}})");
    const auto cancelAck = log_.reply("c1", mark);
    ASSERT_TRUE(cancelAck && isOk(*cancelAck)) << (cancelAck ? cancelAck->dump() : "");
    // The acknowledgement only says the request was accepted; this update, found under the
    // client's own id, shows that the order ended.
    ASSERT_TRUE(log_.find(
                        [](const json& m) {
                            return m["type"] == "order.update" &&
                                   m["data"]["client_order_id"] ==
                                       "7a1e3c5d-2b4f-4a6c-8d0e-1f2a3b4c5d6e" &&
                                   m["data"]["order_status"] == "CANCELED";
                        },
                        mark)
                    .has_value());

    // ---- Positions, account and trades: each acknowledged, the data in its events.
    mark = log_.size();
    send(R"({"type":"query.positions","req_id":"q1"})");
    const auto positionsAck = log_.reply("q1", mark);
    ASSERT_TRUE(positionsAck && isOk(*positionsAck)) << (positionsAck ? positionsAck->dump() : "");
    const auto longRb = log_.find(
        [](const json& m) {
            return m["type"] == "position.update" && m["data"]["instrument_id"] == "rb2605" &&
                   m["data"]["pos_direction"] == "LONG";
        },
        mark);
    ASSERT_TRUE(longRb.has_value());
    // One lot from o1; the cancelled o2 must add nothing.
    EXPECT_EQ((*longRb)["data"]["today_position"], 1);  // the fill of this session
    ASSERT_TRUE(log_.find(
                        [](const json& m) {
                            return m["type"] == "position.update" && m["data"]["is_last"] == true;
                        },
                        mark)
                    .has_value());

    mark = log_.size();
    send(R"({"type":"query.account","req_id":"q2"})");
    const auto accountAck = log_.reply("q2", mark);
    ASSERT_TRUE(accountAck && isOk(*accountAck));
    const auto account = log_.ofType("account.update", mark);
    ASSERT_TRUE(account.has_value());
    EXPECT_GT((*account)["data"]["balance"].get<double>(), 0.0);

    mark = log_.size();
    send(R"({"type":"query.trades","req_id":"q3"})");
    const auto tradesAck = log_.reply("q3", mark);
    ASSERT_TRUE(tradesAck && isOk(*tradesAck));
    // The fill already put a trade.update for rb2605 in the transcript, so without the new mark
    // this would pass on that old message.
    ASSERT_TRUE(log_.find(
                        [](const json& m) {
                            return m["type"] == "trade.update" &&
                                   m["data"]["instrument_id"] == "rb2605";
                        },
                        mark)
                    .has_value());

    // ---- The previous trading day's statement, whole.
    mark = log_.size();
    const std::string day = testutil::adjacentWeekday(tradingDay, -1);  // the demo statement's day
    send(R"({"type":"settlement.history.query","req_id":"h1","data":{"mode":"day","value":")" +
         day + R"("}})");
    const auto history = log_.reply("h1", mark);
    ASSERT_TRUE(history.has_value());
    EXPECT_TRUE(isOk(*history)) << history->dump();
    // The history reply carries the statement in a single content field, unlike the chunks at
    // login.
    EXPECT_EQ((*history)["data"]["content"], demoStatement());
    EXPECT_EQ((*history)["data"]["value"], day);

    // ---- Logout.
    mark = log_.size();
    send(R"({"type":"user.logout","req_id":"o9"})");
    const auto logout = log_.reply("o9", mark);
    ASSERT_TRUE(logout.has_value());
    EXPECT_EQ(logout->dump(),
              R"({"data":{"error":null,"success":true},"req_id":"o9","type":"user.logout.ack"})");
    // Counted at the front and read without waiting, so the logout must have reached the front by
    // the time the client has its acknowledgement.
    EXPECT_EQ(sim_->logoutCount(), 1);

    // The statement and the password stayed out of the log.
    const std::string logText = orvextest::logText(dir_.file("data/logs"));
    EXPECT_EQ(logText.find("demo123"), std::string::npos);
    EXPECT_EQ(logText.find("Settlement Statement(MTM)"), std::string::npos);
}

}  // namespace
