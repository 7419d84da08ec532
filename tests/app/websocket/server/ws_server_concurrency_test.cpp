// Races that matter: broadcasts from several threads while the io thread serves the client,
// status events while clients come and go, stop while broadcasts are still being made, and
// ticks made faster than the io thread hands them on.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "gateway/types_status.h"
#include "infra/logger.h"
#include "test_util.h"
#include "websocket/websocket_server.h"
#include "wait_for.h"
#include "ws_test_client.h"

namespace {

using testutil::waitFor;

using namespace std::chrono_literals;

class WsServerConcurrency : public ::testing::Test {
  protected:
    // The server writes its token file into the working directory, so each test moves into a
    // temporary folder of its own.
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    // Runs before the members are destroyed, so the process has left the folder by the time dir_
    // goes.
    void TearDown() override { std::filesystem::current_path(previous_); }
    testutil::TempDir dir_;
    std::filesystem::path previous_;
};

TEST_F(WsServerConcurrency, BroadcastsFromSeveralThreadsArriveWholeAndInOrderPerThread) {
    // Port 0 lets the system pick a free port, which boundPort() then reports, so tests running
    // side by side do not collide.
    WebSocketServer server(0, nullptr, "127.0.0.1", false, 10);
    ASSERT_TRUE(server.start());
    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(server.boundPort(), "/?token=" + server.currentToken()), 101);
    // Broadcasts go to clients the server already counts. Were the threads started earlier, the
    // first messages could be missed and the loop below would wait for a total it cannot reach.
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));

    constexpr int kThreads = 3;
    constexpr int kEach = 150;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&server, t] {
            for (int i = 0; i < kEach; ++i) {
                server.broadcastMessage("{\"data\":{\"t\":" + std::to_string(t) +
                                            ",\"i\":" + std::to_string(i) + "},\"type\":\"x\"}",
                                        WebSocketServer::BroadcastLogMode::Quiet);
            }
        });
    }
    // The io thread serves inbound messages (and replies to them) at the same time.
    constexpr int kNoise = 20;
    for (int i = 0; i < kNoise; ++i) client.sendText("{\"type\":\"noise\"}");

    // The number expected next from each thread. A missing entry starts at 0, so the first message
    // of a thread has to be number 0.
    std::map<int, int> next;
    int received = 0;
    int replies = 0;
    // Both totals have to be reached, 3 * 150 = 450 broadcasts and 20 replies, and they may arrive
    // mixed in any way. Order is checked only within a thread, since none is defined between
    // threads.
    while (received < kThreads * kEach || replies < kNoise) {
        auto msg = client.receive(20s);
        ASSERT_TRUE(msg.has_value()) << "after " << received << " and " << replies << " replies";
        if (msg->find("\"type\":\"error\"") != std::string::npos) {
            EXPECT_NE(msg->find("NOT_LOGGED_IN"), std::string::npos) << *msg;
            ++replies;
            continue;
        }
        const auto tPos = msg->find("\"t\":");
        const auto iPos = msg->find("\"i\":");
        ASSERT_NE(tPos, std::string::npos) << *msg;
        // Skips the four characters of "t": with its quotes and colon; stoi then stops at the
        // comma or brace after the number.
        const int t = std::stoi(msg->substr(tPos + 4));
        const int i = std::stoi(msg->substr(iPos + 4));
        EXPECT_EQ(i, next[t]) << "thread " << t;
        // Set from the number received and not counted up, so one lost message is reported once
        // instead of failing each message after it.
        next[t] = i + 1;
        ++received;
    }
    for (auto& s : senders) s.join();
    server.stop();
}

TEST_F(WsServerConcurrency, StatusEventsWhileClientsComeAndGo) {
    // With a timeout of one second and statuses that flip between logged in and out, the idle
    // logout can be armed and cancelled while clients connect and leave.
    WebSocketServer server(0, nullptr, "127.0.0.1", false, 1);
    ASSERT_TRUE(server.start());
    std::atomic<bool> done{false};
    std::thread events([&] {
        bool in = false;
        while (!done.load()) {
            gateway::types::ConnectionStatus s;
            in = !in;
            s.trader_logged_in = in;
            s.site_connected = in;
            server.onConnectionStatus(s);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int round = 0; round < 15; ++round) {
        testutil::WsTestClient client;
        ASSERT_EQ(client.connect(server.boundPort(), "/?token=" + server.currentToken()), 101);
        client.close();
        // Only one client is admitted at a time, so the next round would be refused if the server
        // still counted this one.
        ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 0; }));
    }
    done.store(true);
    events.join();
    server.stop();
}

TEST_F(WsServerConcurrency, StopWhileOtherThreadsBroadcast) {
    // Held by pointer so that the test decides when the server is destroyed: after the senders,
    // which use it by reference, have been joined.
    auto server = std::make_unique<WebSocketServer>(0, nullptr, "127.0.0.1", false, 10);
    ASSERT_TRUE(server->start());
    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(server->boundPort(), "/?token=" + server->currentToken()), 101);
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 1; }));
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
        senders.emplace_back([&] {
            while (!done.load()) {
                server->broadcastMessage("{\"type\":\"y\"}",
                                         WebSocketServer::BroadcastLogMode::Quiet);
            }
        });
    }
    // One message received proves that broadcasting is under way when stop is called.
    ASSERT_TRUE(client.receive().has_value());
    // The flag that ends the senders is set only afterwards, so their calls overlap the stop and
    // go on after it has returned.
    server->stop();
    EXPECT_FALSE(server->isRunning());
    done.store(true);
    for (auto& s : senders) s.join();
    server.reset();
}

// Holds the io thread inside its log line of a request carrying `marker`, until released.
class IoThreadHold {
  public:
    // The sink runs on the thread that logs, so blocking in it blocks that thread. Lines without
    // the marker return before the mutex is touched and hold up nobody.
    explicit IoThreadHold(std::string marker) : marker_(std::move(marker)) {
        Logger::instance().setSinkForTesting([this](LogLevel, const std::string& line) {
            if (line.find(marker_) == std::string::npos) return;
            std::unique_lock<std::mutex> lock(mutex_);
            held_ = true;
            changed_.notify_all();
            // The predicate lets a line through at once if release() came first. The limit of 60
            // seconds keeps a broken test from hanging for good.
            changed_.wait_for(lock, 60s, [&] { return released_; });
        });
    }
    ~IoThreadHold() {
        // Wakes the held thread even when a test returns early on a failed assertion. In the test
        // below the hold is declared after the server, so this happens before the server is
        // destroyed.
        release();
        Logger::instance().setSinkForTesting(nullptr);
    }
    bool awaitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::string marker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

TEST_F(WsServerConcurrency, TicksMadeWhileTheIoThreadIsBusyReachItAsTheNewestOfEachInstrument) {
    WebSocketServer server(0, nullptr, "127.0.0.1", false, 10);
    ASSERT_TRUE(server.start());
    testutil::WsTestClient client;
    ASSERT_EQ(client.connect(server.boundPort(), "/?token=" + server.currentToken()), 101);
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));
    IoThreadHold hold("hold-the-io-thread");
    // The req_id doubles as the marker, because an inbound message is logged with its text.
    ASSERT_TRUE(client.sendText(R"({"type":"noise","req_id":"hold-the-io-thread"})"));
    ASSERT_TRUE(hold.awaitHeld());

    // Ticks from two threads, two instruments each, while the io thread cannot take them.
    constexpr int kEach = 5000;
    std::vector<std::thread> feeds;
    for (int t = 0; t < 2; ++t) {
        feeds.emplace_back([&server, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread 0 makes i0 and i1, thread 1 makes i2 and i3. No instrument is shared, so
                // each has one well-defined newest tick.
                const std::string key = "SHFE.i" + std::to_string(t * 2 + i % 2);
                server.broadcastTick(key, R"({"data":{"key":")" + key + R"(","n":)" +
                                              std::to_string(i) + R"(},"type":"md.tick"})");
            }
        });
    }
    for (auto& f : feeds) f.join();
    // Sent after both feeds have been joined, so it marks the end of the ticks for the reading
    // loop.
    server.broadcastMessage(R"({"data":{},"type":"after.ticks"})",
                            WebSocketServer::BroadcastLogMode::Quiet);
    hold.release();

    std::map<std::string, std::vector<int>> ticks;
    for (;;) {
        auto msg = client.receive(20s);
        ASSERT_TRUE(msg.has_value());
        if (msg->find("after.ticks") != std::string::npos) break;
        // Passes over the error reply to the noise request.
        if (msg->find("md.tick") == std::string::npos) continue;
        const auto k = msg->find("\"key\":\"") + 7;
        const auto n = msg->find("\"n\":") + 4;
        ticks[msg->substr(k, msg->find('"', k) - k)].push_back(std::stoi(msg->substr(n)));
    }
    // One tick per instrument, the newest, where thousands were made.
    ASSERT_EQ(ticks.size(), 4u);
    for (const auto& [key, seen] : ticks) {
        EXPECT_EQ(seen.size(), 1u) << key;
        // The counter ends at 4999. Even numbers go to i0 and i2, whose last is 4998; odd ones go
        // to i1 and i3, whose last is 4999.
        const int newest = key == "SHFE.i0" || key == "SHFE.i2" ? kEach - 2 : kEach - 1;
        EXPECT_EQ(seen.back(), newest) << key;
    }
    // Ticks made once the io thread is free again flow one by one.
    for (int i = 0; i < 3; ++i) {
        // Each tick is read before the next is made, so none can be replaced by a newer one: 5000,
        // 5001 and 5002 must all arrive.
        server.broadcastTick("SHFE.i0", R"({"data":{"key":"SHFE.i0","n":)" +
                                            std::to_string(kEach + i) + R"(},"type":"md.tick"})");
        auto msg = client.receive(20s);
        ASSERT_TRUE(msg.has_value());
        EXPECT_NE(msg->find("\"n\":" + std::to_string(kEach + i)), std::string::npos) << *msg;
    }
    server.stop();
}

}  // namespace
