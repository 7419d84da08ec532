// A burst of settlement history queries against a session release, through the real server,
// the real gateway logged in on the simulated front, and a real client: the queries run one at
// a time behind the first, whose answer the front holds; the release ends that wait instead of
// waiting for it, every accepted query gets exactly one answer with its own req_id, the ones
// beyond the queue are refused at once, and the server stops cleanly afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap_sim.h"
#include "wait_for.h"
#include "websocket/settlement_history_jobs.h"
#include "websocket/websocket_server.h"
#include "ws_test_client.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testutil::waitFor;

constexpr int kBurst = 8;

TEST(SettlementHistoryConcurrency, ABurstAgainstAReleaseIsAnsweredOnceEach) {
    gwtest::BootstrapSim site(gwtest::bootstrapSimFixture("current"));
    WebSocketServer server(0, site.service, "127.0.0.1", false, 10);
    ASSERT_TRUE(server.start());
    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(server.boundPort(), "/?token=" + server.currentToken()), 101);
    ASSERT_TRUE(site.loginActive());
    site.sim->holdNextAnswers("ReqQrySettlementInfo");

    // The burst comes from its own thread while this one releases the session.
    std::vector<std::string> accepted;
    std::atomic<int> refused{0};
    std::atomic<bool> burstDone{false};
    std::thread burst([&] {
        for (int i = 0; i < kBurst; ++i) {
            const std::string reqId = "h" + std::to_string(i);
            if (server.startSettlementHistoryQueryAsync(reqId, "day", "20261211")) {
                accepted.push_back(reqId);
            } else {
                ++refused;
            }
        }
        burstDone = true;
    });
    // The first query is with the broker, its answer held.
    ASSERT_TRUE(waitFor([&] { return site.peer->settlementHistoryRequestId() > 0; }));
    burst.join();
    ASSERT_TRUE(burstDone.load());
    // One runs, at most four wait; the rest were refused at once.
    EXPECT_GE(accepted.size(), SettlementHistoryJobs::kMaxQueuedJobs);
    EXPECT_LE(accepted.size(), SettlementHistoryJobs::kMaxQueuedJobs + 1);
    EXPECT_EQ(static_cast<int>(accepted.size()) + refused.load(), kBurst);

    // The release is not held up by the waiting query, and ends it.
    std::string error;
    EXPECT_EQ(site.service->logout(&error), 0) << error;

    std::map<std::string, int> answers;
    const auto answered = [&] {
        std::size_t n = 0;
        for (const auto& id : accepted) n += answers.count(id);
        return n == accepted.size();
    };
    // Well inside one query's 15 s timeout: nothing waited for its deadline.
    const auto deadline = std::chrono::steady_clock::now() + 12s;
    while (!answered() && std::chrono::steady_clock::now() < deadline) {
        const auto text = client.receiveUntil(
            [](const std::string& m) {
                return m.find("\"type\":\"settlement.history.query.ack\"") != std::string::npos;
            },
            1s);
        if (!text) continue;
        const json ack = json::parse(*text);
        ++answers[ack["req_id"].get<std::string>()];
        EXPECT_FALSE(ack["data"]["success"].get<bool>()) << *text;
        EXPECT_EQ(ack["data"]["error"]["code"], "SETTLEMENT_NOT_FOUND") << *text;
    }
    ASSERT_TRUE(answered());
    for (const auto& id : accepted) EXPECT_EQ(answers[id], 1) << id;
    // Nothing more comes: one answer each.
    EXPECT_FALSE(client
                     .receiveUntil(
                         [](const std::string& m) {
                             return m.find("settlement.history.query.ack") != std::string::npos;
                         },
                         300ms)
                     .has_value());
    EXPECT_EQ(site.peer->settlementQueriesInFlight(), 0u);

    client.close();
    server.stop();
    site.sim->dropHeld();
}

// Stopping the server while a history query waits at the broker: the release that precedes
// it in a shutdown ends the wait, and stop joins the worker.
TEST(SettlementHistoryConcurrency, StopAfterTheReleaseJoinsTheWorker) {
    gwtest::BootstrapSim site(gwtest::bootstrapSimFixture("current"));
    auto server = std::make_unique<WebSocketServer>(0, site.service, "127.0.0.1", false, 10);
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(site.loginActive());
    site.sim->holdNextAnswers("ReqQrySettlementInfo");
    ASSERT_TRUE(server->startSettlementHistoryQueryAsync("h1", "month", "202612"));
    ASSERT_TRUE(server->startSettlementHistoryQueryAsync("h2", "month", "202612"));
    ASSERT_TRUE(waitFor([&] { return site.peer->settlementHistoryRequestId() > 0; }));
    std::thread release([&] { site.service->logout(); });
    server->stop();
    release.join();
    server.reset();
    site.sim->dropHeld();
}

}  // namespace
