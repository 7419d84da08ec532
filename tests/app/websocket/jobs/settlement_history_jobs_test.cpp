// Settlement history jobs: one worker, in order, one answer each, four waiting at most,
// exceptions answered, waiting jobs dropped at stop.

#include "websocket/settlement_history_jobs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "wait_for.h"

using nlohmann::json;
using testutil::waitFor;

namespace {

// The blocking gateway query: each call waits until the test releases it, then answers from
// the value ("throw" throws, "empty" fails, anything else is a statement).
class HeldQuery {
  public:
    // The value is recorded and startedCount() raised before the call blocks, so a count of 1
    // means the worker is inside the query, not that it has finished.
    bool operator()(const std::string& value, std::string* content, std::string* error,
                    int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex);
        started.push_back(value);
        lastTimeoutMs = timeoutMs;
        changed.notify_all();
        // The condition looks at the counter, so a release given before the call still counts and
        // the call then passes without blocking. While it waits the mutex is free, which lets
        // release() and startedCount() run on the test thread.
        changed.wait(lock, [&] { return releases > 0; });
        // One call uses up one release: release(3) lets three calls through, whether they are
        // already blocked or come later.
        --releases;
        // The throw comes after the release is used up, so a throwing call costs one like the
        // others. Unwinding unlocks the mutex, and the next call can enter.
        if (value == "throw") throw std::runtime_error("boom");
        if (value == "empty") {
            *error = "未找到结算信息";
            return false;
        }
        *content = "statement of " + value;
        return true;
    }
    void release(int n = 1) {
        std::lock_guard<std::mutex> lock(mutex);
        releases += n;
        changed.notify_all();
    }
    std::size_t startedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return started.size();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> started;
    int releases = 0;
    int lastTimeoutMs = 0;
};

class HistoryJobsTest : public ::testing::Test {
  protected:
    // The lambdas keep a pointer to the fixture, so the jobs object must not outlive it. The tests
    // hold theirs as a local of the test body, which ends before the fixture's members go.
    SettlementHistoryJobs::Hooks hooks(bool withQuery = true) {
        SettlementHistoryJobs::Hooks h;
        if (withQuery) {
            h.query = [this](const std::string& v, std::string* c, std::string* e, int t) {
                return query(v, c, e, t);
            };
        }
        h.broadcast = [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(sentMutex);
            sent.push_back(text);
        };
        return h;
    }
    // The worker may append while a test compares, so tests read a copy taken under the lock.
    std::vector<std::string> sentCopy() {
        std::lock_guard<std::mutex> lock(sentMutex);
        return sent;
    }

    testutil::LogCapture logs;
    HeldQuery query;
    std::mutex sentMutex;
    std::vector<std::string> sent;
};

TEST_F(HistoryJobsTest, OneAtATimeInOrderEachAnsweredOnceWithItsReqId) {
    SettlementHistoryJobs jobs(hooks());
    EXPECT_FALSE(jobs.submit("early", "day", "20261119"));  // not started
    jobs.start();
    ASSERT_TRUE(jobs.submit("a", "day", "20261118"));
    // "a" must be inside the query before the others are submitted; only then is it certain that
    // "b" and "c" are waiting behind it.
    ASSERT_TRUE(waitFor([&] { return query.startedCount() == 1; }));
    ASSERT_TRUE(jobs.submit("b", "month", "202610"));
    ASSERT_TRUE(jobs.submit("c", "day", "empty"));
    // Serialised: the second does not start while the first waits.
    EXPECT_EQ(query.startedCount(), 1u);
    // One release for the blocked "a" and two left over for "b" and "c", which then run through
    // without a further signal.
    query.release(3);
    ASSERT_TRUE(waitFor([&] { return sentCopy().size() == 3; }));
    // Read without the lock: all three answers are in by now, so no query call is left that could
    // write it.
    EXPECT_EQ(query.lastTimeoutMs, 15000);
    const auto answers = sentCopy();
    EXPECT_EQ(
        answers[0],
        R"({"data":{"content":"statement of 20261118","error":null,"mode":"day","success":true,"value":"20261118"},"req_id":"a","type":"settlement.history.query.ack"})");
    EXPECT_EQ(
        answers[1],
        R"({"data":{"content":"statement of 202610","error":null,"mode":"month","success":true,"value":"202610"},"req_id":"b","type":"settlement.history.query.ack"})");
    EXPECT_EQ(
        answers[2],
        R"({"data":{"error":{"code":"SETTLEMENT_NOT_FOUND","message":"未找到结算信息"},"success":false},"req_id":"c","type":"settlement.history.query.ack"})");
    jobs.stop();
}

// The running job does not count towards the limit. r0 is taken off the queue, r1 to r4 fill the
// four places, and r5 is one too many.
TEST_F(HistoryJobsTest, FourWaitBeyondTheRunningOneTheNextIsRefused) {
    SettlementHistoryJobs jobs(hooks());
    jobs.start();
    ASSERT_TRUE(jobs.submit("r0", "day", "20261101"));
    // Without this wait r0 could still be in the queue, and r4 would already be the fifth waiting
    // job.
    ASSERT_TRUE(waitFor([&] { return query.startedCount() == 1; }));
    for (int i = 1; i <= 4; ++i) {
        EXPECT_TRUE(jobs.submit("r" + std::to_string(i), "day", "2026110" + std::to_string(i)));
    }
    EXPECT_FALSE(jobs.submit("r5", "day", "20261105"));
    EXPECT_EQ(jobs.queuedJobCount(), 4u);
    // submit() only returns false for a refused job; the text of the refusal comes from this
    // static function, and the worker broadcasts nothing for r5.
    EXPECT_EQ(
        SettlementHistoryJobs::queueFullAck("r5"),
        R"({"data":{"error":{"code":"QUERY_QUEUE_FULL","message":"Settlement history queue is full or stopping"},"success":false},"req_id":"r5","type":"settlement.history.query.ack"})");
    // Five releases: one for r0, which is blocked, and four for the waiting jobs. Five answers
    // follow, not six, since r5 was not queued.
    query.release(5);
    ASSERT_TRUE(waitFor([&] { return sentCopy().size() == 5; }));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(json::parse(sentCopy()[static_cast<std::size_t>(i)])["req_id"],
                  "r" + std::to_string(i));
    }
    // Room again once the queue has drained.
    EXPECT_TRUE(jobs.submit("r6", "day", "20261106"));
    query.release();
    ASSERT_TRUE(waitFor([&] { return sentCopy().size() == 6; }));
}

TEST_F(HistoryJobsTest, AnExceptionIsAnsweredAndTheWorkerGoesOn) {
    SettlementHistoryJobs jobs(hooks());
    jobs.start();
    // Given ahead of the jobs, so neither query blocks: the first release goes to the call that
    // throws, the second to "y".
    query.release(2);
    ASSERT_TRUE(jobs.submit("x", "day", "throw"));
    ASSERT_TRUE(jobs.submit("y", "day", "20261119"));
    ASSERT_TRUE(waitFor([&] { return sentCopy().size() == 2; }));
    EXPECT_EQ(
        sentCopy()[0],
        R"({"data":{"error":{"code":"PROCESSING_ERROR","message":"Settlement history query failed"},"success":false},"req_id":"x","type":"settlement.history.query.ack"})");
    // The exception's own text goes to the log only; the client gets the fixed message above.
    EXPECT_EQ(logs.count(LogLevel::ERROR, "settlement history query failed: boom"), 1u);
    EXPECT_TRUE(json::parse(sentCopy()[1])["data"]["success"].get<bool>());
}

// With no query hook nothing fills in an error text, so the answer has the same code as a
// statement that was not found, but an empty message.
TEST_F(HistoryJobsTest, WithoutAGatewayEveryJobFailsWithAnEmptyMessage) {
    SettlementHistoryJobs jobs(hooks(/*withQuery=*/false));
    jobs.start();
    ASSERT_TRUE(jobs.submit("n", "month", "202611"));
    ASSERT_TRUE(waitFor([&] { return sentCopy().size() == 1; }));
    EXPECT_EQ(
        sentCopy()[0],
        R"({"data":{"error":{"code":"SETTLEMENT_NOT_FOUND","message":""},"success":false},"req_id":"n","type":"settlement.history.query.ack"})");
}

// Stop lets the running query end, drops the waiting jobs unanswered and joins; a stopped
// worker refuses, a restarted one serves again.
TEST_F(HistoryJobsTest, StopDropsWaitingJobsAndJoinsAfterTheRunningOne) {
    SettlementHistoryJobs jobs(hooks());
    jobs.start();
    ASSERT_TRUE(jobs.submit("run", "day", "20261101"));
    ASSERT_TRUE(waitFor([&] { return query.startedCount() == 1; }));
    ASSERT_TRUE(jobs.submit("wait1", "day", "20261102"));
    ASSERT_TRUE(jobs.submit("wait2", "day", "20261103"));
    // stop() waits for the running query, which is released further down by this same thread.
    // Called directly here it would block for good.
    std::thread stopper([&] { jobs.stop(); });
    // The queue empties while "run" is still held, so the waiting jobs are dropped before the
    // join, not after it.
    ASSERT_TRUE(waitFor([&] { return jobs.queuedJobCount() == 0; }));
    EXPECT_FALSE(jobs.submit("late", "day", "20261104"));
    query.release();
    stopper.join();
    EXPECT_FALSE(jobs.running());
    ASSERT_EQ(sentCopy().size(), 1u);
    EXPECT_EQ(json::parse(sentCopy()[0])["req_id"], "run");
    // Still 1: neither "wait1" nor "wait2" got as far as the query.
    EXPECT_EQ(query.startedCount(), 1u);

    jobs.start();
    // The earlier release was used up by "run", so the job after the restart needs one of its own.
    query.release();
    ASSERT_TRUE(jobs.submit("again", "day", "20261105"));
    ASSERT_TRUE(waitFor([&] { return sentCopy().size() == 2; }));
}

}  // namespace
