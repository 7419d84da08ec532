// The query worker: its queue of 64, refusals, the answers it broadcasts and their order,
// with the tasks run on a real gateway control thread.

#include "websocket/query_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "gateway/gateway_service.h"
#include "log_capture.h"
#include "wait_for.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Exercises QueryWorker one behaviour at a time, with small handlers in place of real queries. An
// accepted task waits in the queue until the worker thread posts it to the gateway, and the
// outcome reaches the broadcast hook: the handler's reply, or an error when the handler is missing
// or throws, or when the post is refused or the task dropped. Broadcasts records these texts for
// the tests to await, and Gate holds a handler call so that the queue can be filled or stopped in
// a known state.
class Broadcasts {
  public:
    void push(const std::string& text) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(text);
        }
        cv.notify_all();
    }
    bool waitCount(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return messages.size() >= n; });
    }
    // Returns a copy taken under the lock, so a test can index the replies while more are still
    // being pushed.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

  private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> messages;
};

// Holds the handler inside its first call until opened.
class Gate {
  public:
    // The entry is counted before the wait, so waitEntered can confirm that a call is in progress.
    // Once open is set it stays set, and later calls pass straight through.
    void enterAndWait() {
        std::unique_lock<std::mutex> lock(mutex);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return entered >= n; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }

  private:
    std::mutex mutex;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;
};

json request(const std::string& type, const std::string& reqId) {
    return json{{"type", type}, {"req_id", reqId}, {"data", {{"instrument_id", "rb2501"}}}};
}

// nlohmann::json sorts object keys, so dump yields data, req_id, type whatever the order written
// here, and replies can be compared as whole strings.
std::string ack(const std::string& type, const std::string& reqId) {
    return json{{"type", type + ".ack"}, {"req_id", reqId}, {"data", {{"success", true}}}}.dump();
}

class QueryWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(gateway->start()); }
    // The worker goes first because its hook posts to the gateway. Some tests have already stopped
    // one of the two, so both stops must bear being repeated.
    void TearDown() override {
        worker.stopQueryWorker();
        gateway->stop();
    }

    QueryWorker::Hooks hooks(bool withGateway = true) {
        QueryWorker::Hooks h;
        h.isRunning = [this] { return running.load(); };
        if (withGateway) {
            h.postQueryTask = [this](std::function<void()> task) {
                return gateway->postQueryTask(std::move(task));
            };
        }
        h.broadcast = [this](const std::string& text) { out.push(text); };
        return h;
    }

    std::atomic<bool> running{true};
    Broadcasts out;
    std::shared_ptr<GatewayService> gateway = std::make_shared<GatewayService>(GatewayConfig{});
    // Declared last because its hooks reach running, out and gateway through this; members are
    // destroyed in reverse order, so the worker goes before what it uses.
    QueryWorker worker{hooks()};
};

TEST_F(QueryWorkerTest, WithoutAHandlerEveryQueryIsAnUnknownType) {
    worker.startQueryWorker();
    ASSERT_TRUE(worker.enqueueQueryTask("query.orders", request("query.orders", "q1"), "q1"));
    ASSERT_TRUE(out.waitCount(1));
    // With no handler the reply type is plain error, not query.orders.ack as in the other
    // failures.
    EXPECT_EQ(
        out.all()[0],
        R"({"data":{"error":{"code":"UNKNOWN_TYPE","message":"Unknown message type: query.orders"},"success":false},"req_id":"q1","type":"error"})");
}

TEST_F(QueryWorkerTest, RunsOnTheControlThreadAndAnswersInQueueOrder) {
    testutil::LogCapture logs;
    std::vector<std::string> seen;
    // This flag and seen are written by the handler without a lock. The test reads them only after
    // waitCount has seen four replies, each pushed after its handler call returned.
    bool allOnControl = true;
    worker.setQueryHandler(
        [&](const std::string& type, const json& req, const std::string& reqId, bool fromWorker) {
            allOnControl = allOnControl && gateway->isOnControlThread() && fromWorker;
            seen.push_back(req.at("data").at("instrument_id").get<std::string>() + ":" + reqId);
            return ack(type, reqId);
        });
    worker.startQueryWorker();
    const char* types[] = {"query.orders", "query.trades", "query.account", "query.positions"};
    for (int i = 0; i < 4; ++i) {
        const std::string id = "r" + std::to_string(i);
        ASSERT_TRUE(worker.enqueueQueryTask(types[i], request(types[i], id), id));
    }
    ASSERT_TRUE(out.waitCount(4));
    const auto replies = out.all();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(replies[i], ack(types[i], "r" + std::to_string(i)));
    EXPECT_TRUE(allOnControl);
    EXPECT_EQ(seen, (std::vector<std::string>{"rb2501:r0", "rb2501:r1", "rb2501:r2", "rb2501:r3"}));
    EXPECT_EQ(logs.count(LogLevel::INFO,
                         "WebSocket query worker dispatch type=query.orders "
                         "req_id=r0 queued_ms="),
              1u);
    // The log is checked without waiting, so the worker must write this line before it broadcasts
    // the reply.
    EXPECT_EQ(logs.count(LogLevel::INFO,
                         "WebSocket query worker finished type=query.positions "
                         "req_id=r3 execution_ms="),
              1u);
    EXPECT_EQ(logs.count(LogLevel::INFO, " ack_generated=true"), 4u);
}

TEST_F(QueryWorkerTest, EmptyReplySendsNothing) {
    testutil::LogCapture logs;
    worker.setQueryHandler(
        [](const std::string&, const json&, const std::string&, bool) { return std::string(); });
    worker.startQueryWorker();
    ASSERT_TRUE(worker.enqueueQueryTask("query.exchange", json::object(), ""));
    // No broadcast is expected, so there is nothing for waitCount to wait on; the log line shows
    // instead that the task has been through the handler.
    ASSERT_TRUE(testutil::waitFor([&] { return logs.contains("ack_generated=false"); }));
    EXPECT_TRUE(out.all().empty());
}

TEST_F(QueryWorkerTest, HandlerExceptionsBecomeProcessingErrors) {
    testutil::LogCapture logs;
    worker.setQueryHandler(
        [](const std::string& type, const json&, const std::string& reqId, bool) -> std::string {
            // The exception's own text goes to the log alone; the client gets the same fixed
            // message for a and b. Task c shows that the worker carries on after both throws.
            if (reqId == "a") throw std::runtime_error("broker said no");
            if (reqId == "b") throw 7;
            return ack(type, reqId);
        });
    worker.startQueryWorker();
    ASSERT_TRUE(worker.enqueueQueryTask("query.account", json::object(), "a"));
    ASSERT_TRUE(worker.enqueueQueryTask("query.investor", json::object(), "b"));
    ASSERT_TRUE(worker.enqueueQueryTask("query.product", json::object(), "c"));
    ASSERT_TRUE(out.waitCount(3));
    const auto replies = out.all();
    EXPECT_EQ(
        replies[0],
        "{\"data\":{\"error\":{\"code\":\"PROCESSING_ERROR\",\"message\":\"查询失败，请稍后重试\"},"
        "\"success\":false},\"req_id\":\"a\",\"type\":\"query.account.ack\"}");
    EXPECT_EQ(
        replies[1],
        "{\"data\":{\"error\":{\"code\":\"PROCESSING_ERROR\",\"message\":\"查询失败，请稍后重试\"},"
        "\"success\":false},\"req_id\":\"b\",\"type\":\"query.investor.ack\"}");
    EXPECT_EQ(replies[2], ack("query.product", "c"));
    EXPECT_EQ(
        logs.count(LogLevel::ERROR,
                   "WebSocket query worker failed type=query.account req_id=a: broker said no"),
        1u);
    EXPECT_EQ(logs.count(LogLevel::ERROR,
                         "WebSocket query worker failed with unknown exception "
                         "type=query.investor req_id=b"),
              1u);
}

TEST_F(QueryWorkerTest, NoGatewayOrStoppedControlThreadIsGatewayUnavailable) {
    const std::string unavailable =
        R"({"data":{"error":{"code":"GATEWAY_UNAVAILABLE","message":"Gateway control thread is stopping"},"success":false},"req_id":"g","type":"query.orders.ack"})";
    QueryWorker noGateway(hooks(false));
    noGateway.startQueryWorker();
    ASSERT_TRUE(noGateway.enqueueQueryTask("query.orders", json::object(), "g"));
    ASSERT_TRUE(out.waitCount(1));
    EXPECT_EQ(out.all()[0], unavailable);
    noGateway.stopQueryWorker();

    // Here the hook exists but the gateway behind it has stopped, and the reply must be the same
    // as with no hook. The enqueue still succeeds, since the gateway's state matters only when the
    // task is posted.
    gateway->stop();
    worker.startQueryWorker();
    ASSERT_TRUE(worker.enqueueQueryTask("query.orders", json::object(), "g"));
    ASSERT_TRUE(out.waitCount(2));
    EXPECT_EQ(out.all()[1], unavailable);
}

TEST_F(QueryWorkerTest, TaskDroppedUnrunIsAProcessingError) {
    auto h = hooks();
    // The return value promises a run that never happens. The worker must notice that the task was
    // destroyed, or it would wait for a result that cannot come.
    h.postQueryTask = [](std::function<void()> task) {
        task = nullptr;  // accepted, then destroyed without running
        return true;
    };
    QueryWorker dropping(h);
    dropping.startQueryWorker();
    ASSERT_TRUE(dropping.enqueueQueryTask("query.trades", json::object(), "d"));
    ASSERT_TRUE(out.waitCount(1));
    EXPECT_NE(out.all()[0].find(R"("code":"PROCESSING_ERROR")"), std::string::npos);
    EXPECT_NE(out.all()[0].find(R"("type":"query.trades.ack")"), std::string::npos);
    dropping.stopQueryWorker();
}

TEST_F(QueryWorkerTest, SixtyFifthWaitingTaskIsRefused) {
    Gate gate;
    std::atomic<int> calls{0};
    worker.setQueryHandler(
        [&](const std::string& type, const json&, const std::string& reqId, bool) {
            // fetch_add returns the old value, so only the first call waits at the gate. While it
            // is held, the worker takes nothing more from the queue.
            if (calls.fetch_add(1) == 0) gate.enterAndWait();
            return ack(type, reqId);
        });
    worker.startQueryWorker();
    ASSERT_TRUE(worker.enqueueQueryTask("query.orders", json::object(), "busy"));
    ASSERT_TRUE(gate.waitEntered(1));  // the worker holds the first task
    // The task in hand no longer counts as queued, so 64 more fit behind it: 65 accepted in all
    // before the first refusal.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(worker.enqueueQueryTask("query.orders", json::object(), std::to_string(i)))
            << i;
    }
    EXPECT_EQ(worker.queuedTaskCount(), 64u);
    EXPECT_FALSE(worker.enqueueQueryTask("query.orders", json::object(), "65th"));
    gate.release();
    // Once the worker takes the next task there is room again.
    ASSERT_TRUE(testutil::waitFor([&] { return worker.queuedTaskCount() < 64; }));
    EXPECT_TRUE(worker.enqueueQueryTask("query.orders", json::object(), "again"));
    // One held, 64 queued and one added after the release make 66; the refused task adds no reply.
    ASSERT_TRUE(out.waitCount(66));
    const auto replies = out.all();
    EXPECT_EQ(replies.front(), ack("query.orders", "busy"));
    EXPECT_EQ(replies.back(), ack("query.orders", "again"));
}

TEST_F(QueryWorkerTest, RefusedWhileNotRunningOrStopping) {
    // isRunning is consulted at enqueue time: the same started worker refuses x and, once the flag
    // is set, accepts y.
    running = false;
    worker.startQueryWorker();
    EXPECT_FALSE(worker.enqueueQueryTask("query.orders", json::object(), "x"));
    running = true;
    EXPECT_TRUE(worker.enqueueQueryTask("query.orders", json::object(), "y"));
    // No handler is set, so the reply is an unknown-type error, which serves as well for counting.
    ASSERT_TRUE(out.waitCount(1));
    worker.stopQueryWorker();
    EXPECT_FALSE(worker.threadJoinable());
    EXPECT_FALSE(worker.enqueueQueryTask("query.orders", json::object(), "z"));
    // A restart accepts again.
    worker.startQueryWorker();
    EXPECT_TRUE(worker.enqueueQueryTask("query.orders", json::object(), "w"));
    ASSERT_TRUE(out.waitCount(2));
}

TEST_F(QueryWorkerTest, StopDiscardsQueuedTasksAndFinishesTheOneInHand) {
    Gate gate;
    std::atomic<int> calls{0};
    worker.setQueryHandler(
        [&](const std::string& type, const json&, const std::string& reqId, bool) {
            if (calls.fetch_add(1) == 0) gate.enterAndWait();
            return ack(type, reqId);
        });
    worker.startQueryWorker();
    ASSERT_TRUE(worker.enqueueQueryTask("query.orders", json::object(), "inhand"));
    ASSERT_TRUE(gate.waitEntered(1));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(
            worker.enqueueQueryTask("query.orders", json::object(), "q" + std::to_string(i)));
    }
    // stopQueryWorker joins the worker, which is held by the gate. Called on this thread it would
    // block for good, since the release comes further down.
    std::thread stopper([&] { worker.stopQueryWorker(); });
    // The count falls to zero while the first call is still held, so the stop itself emptied the
    // queue. Opening the gate sooner could let the worker take q0 before the stop.
    ASSERT_TRUE(testutil::waitFor([&] { return worker.queuedTaskCount() == 0; }));
    gate.release();
    stopper.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(out.all(), (std::vector<std::string>{ack("query.orders", "inhand")}));
}

}  // namespace
