// The order-replace tracker's three threads at once: requests register tasks (io thread) while
// final order reports and position rows arrive (dispatch thread) and the timeout worker gives
// up on tasks past their deadline. Every task ends exactly once: one record and at most one
// update, and a replacement goes out only for a "SUBMITTED" one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "order_replace_scene.h"
#include "wait_for.h"

namespace {

using namespace replacetest;
using namespace std::chrono_literals;

TEST(OrderReplaceConcurrency, EveryTaskEndsExactlyOnce) {
    constexpr int kOrders = 200;
    ScriptedGateway gateway;
    OrderReplaceTracker tracker(gateway.hooks(), {5ms, 600s, 1ms});
    std::vector<gt::OrderUpdateEvent> orders;
    for (int i = 0; i < kOrders; ++i) {
        orders.push_back(workingClose("c" + std::to_string(i), std::to_string(1000 + i),
                                      std::to_string(5000 + i)));
        tracker.advanceOrderReplaceTasks(orders.back());
    }
    tracker.startOrderReplaceTimeoutWorker();

    std::vector<std::string> acks(kOrders);
    // The final report of an odd order leaves once its request has begun, so the two meet; an
    // even one once its request has returned, so its task waits for a position row.
    std::atomic<int> begun{0};
    std::atomic<int> done{0};
    std::thread io([&] {
        for (int i = 0; i < kOrders; ++i) {
            begun.store(i + 1, std::memory_order_release);
            const std::string n = std::to_string(i);
            acks[i] = tracker.handleOrderReplace(
                envelope(replaceData("i" + n, false, {"c" + n}), "r" + n), "r" + n);
            done.store(i + 1, std::memory_order_release);
        }
    });
    std::thread dispatch([&] {
        for (int i = 0; i < kOrders; ++i) {
            const std::atomic<int>& reached = i % 2 == 0 ? done : begun;
            while (reached.load(std::memory_order_acquire) <= i) std::this_thread::yield();
            tracker.advanceOrderReplaceTasks(ended(orders[i], 3, 1));
            if (i % 4 == 0) tracker.submitPositionReadyOrderReplaceTasks(1);
        }
    });
    io.join();
    dispatch.join();
    tracker.submitPositionReadyOrderReplaceTasks(1);
    ASSERT_TRUE(testutil::waitFor([&] { return tracker.taskCount() == 0; }));
    tracker.stopOrderReplaceTimeoutWorker();

    std::map<std::string, std::vector<json>> updatesById;
    for (const auto& text : gateway.messagesCopy()) {
        const json m = json::parse(text);
        updatesById[m["data"]["replace_intent_id"]].push_back(m);
    }
    int registered = 0;
    int submitted = 0;
    for (int i = 0; i < kOrders; ++i) {
        const std::string id = "i" + std::to_string(i);
        const json ack = json::parse(acks[i]);
        const auto& updates = updatesById[id];
        const auto record = tracker.result(id);
        if (ack["data"]["success"] == true) {
            ++registered;
            ASSERT_EQ(updates.size(), 1u) << id;
            ASSERT_TRUE(record.has_value()) << id;
            EXPECT_EQ(updates[0]["data"]["phase"], orderReplacePhaseText(record->phase)) << id;
            EXPECT_EQ(updates[0]["req_id"], "r" + std::to_string(i));
            if (record->phase == OrderReplacePhase::SUBMITTED) ++submitted;
        } else if (ack["data"]["error"]["code"] == "REPLACE_CANCEL_FAILED") {
            // The target went final before the task held it: ended by the reply, or by the
            // tracker first, never both.
            ++registered;
            ASSERT_TRUE(record.has_value()) << id;
            const bool byReply = record->phase == OrderReplacePhase::ACK_REJECTED;
            EXPECT_EQ(updates.size(), byReply ? 0u : 1u) << id;
        } else {
            EXPECT_EQ(ack["data"]["error"]["code"], "ORDER_NOT_FOUND") << acks[i];
            EXPECT_TRUE(updates.empty()) << id;
            EXPECT_FALSE(record.has_value()) << id;
        }
    }
    EXPECT_EQ(static_cast<int>(gateway.sendCount()), submitted);
    EXPECT_GT(registered, 0);
}

// Tasks lost with the session race registrations: none is reported twice or left behind.
TEST(OrderReplaceConcurrency, SessionLossRacesRegistrations) {
    constexpr int kOrders = 100;
    ScriptedGateway gateway;
    OrderReplaceTracker tracker(gateway.hooks());
    for (int i = 0; i < kOrders; ++i) {
        tracker.advanceOrderReplaceTasks(workingClose("c" + std::to_string(i),
                                                      std::to_string(1000 + i),
                                                      std::to_string(5000 + i)));
    }
    std::thread io([&] {
        for (int i = 0; i < kOrders; ++i) {
            const std::string n = std::to_string(i);
            tracker.handleOrderReplace(envelope(replaceData("i" + n, false, {"c" + n}), "r" + n),
                                       "r" + n);
        }
    });
    std::thread dispatch([&] {
        for (int i = 0; i < 20; ++i) tracker.reportSessionLoss(tracker.takeTasksForSessionLoss());
    });
    io.join();
    dispatch.join();
    tracker.reportSessionLoss(tracker.takeTasksForSessionLoss());
    EXPECT_EQ(tracker.taskCount(), 0u);
    std::map<std::string, int> endings;
    for (const auto& text : gateway.messagesCopy()) {
        ++endings[json::parse(text)["data"]["replace_intent_id"].get<std::string>()];
    }
    for (const auto& [id, count] : endings) EXPECT_EQ(count, 1) << id;
}

TEST(OrderReplaceConcurrency, StopWakesTheWorkerAtOnce) {
    ScriptedGateway gateway;
    OrderReplaceTracker tracker(gateway.hooks(), {15s, 600s, 10min});
    tracker.startOrderReplaceTimeoutWorker();
    ASSERT_TRUE(tracker.timeoutWorkerRunning());
    const auto before = std::chrono::steady_clock::now();
    tracker.stopOrderReplaceTimeoutWorker();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_FALSE(tracker.timeoutWorkerRunning());
    // Started again after a stop.
    tracker.startOrderReplaceTimeoutWorker();
    EXPECT_TRUE(tracker.timeoutWorkerRunning());
}

}  // namespace
