// The query-trader preparation jobs: one at a time, every request answered exactly once by
// broadcast, and the in-flight flag cleared whatever the preparation did.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "wait_for.h"
#include "websocket/query_trader_prepare_jobs.h"

namespace {

// Drives QueryTraderPrepareJobs through its two hooks: a prepare function chosen by the test and a
// broadcast that appends to a Broadcasts list. One test parks the first preparation on a shared
// future so that a second request meets it in flight; the other runs a table of failing
// preparations twice each. Replies may arrive from another thread, so the tests poll mutex-guarded
// copies of the list.
struct Broadcasts {
    std::mutex m;
    std::vector<std::string> texts;
    // The lambda keeps a pointer to this object, so it must outlive the jobs that hold the hook;
    // both tests declare it first, which destroys it last.
    std::function<void(const std::string&)> hook() {
        return [this](const std::string& t) {
            std::lock_guard<std::mutex> lock(m);
            texts.push_back(t);
        };
    }
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> lock(m);
        return texts;
    }
};

TEST(QueryTraderPrepareJobs, ASecondRequestWhileOneRunsIsRefusedAndTheFirstAnswersOnce) {
    Broadcasts sent;
    std::promise<void> go;
    // std::function needs a copyable callable, and a shared_future can be copied into the lambda
    // where a plain std::future could not.
    std::shared_future<void> gate = go.get_future().share();
    QueryTraderPrepareJobs::Hooks hooks;
    hooks.prepare = [gate](std::string*) {
        gate.wait();
        return true;
    };
    hooks.broadcast = sent.hook();
    QueryTraderPrepareJobs jobs(std::move(hooks));
    jobs.start("a");
    jobs.start("b");
    EXPECT_TRUE(jobs.inFlight());
    // The gate is still shut, so the only text possible is the refusal of b, and it must already
    // be there when start returns.
    ASSERT_EQ(sent.copy().size(), 1u);
    EXPECT_EQ(sent.copy()[0], QueryTraderPrepareJobs::inFlightAck("b"));
    EXPECT_EQ(sent.copy()[0],
              R"({"data":{"error":{"code":"QUERY_TRADER_PREPARE_IN_FLIGHT","message":"Query TD prepare is already in progress"},"success":false},"req_id":"b","type":"query_trader.prepare.ack"})");
    go.set_value();
    ASSERT_TRUE(testutil::waitFor([&] { return sent.copy().size() == 2; }));
    EXPECT_EQ(sent.copy()[1],
              R"({"data":{"error":null,"success":true},"req_id":"a","type":"query_trader.prepare.ack"})");
    jobs.join();
    EXPECT_FALSE(jobs.inFlight());
    EXPECT_EQ(sent.copy().size(), 2u);
}

TEST(QueryTraderPrepareJobs, EveryOutcomeIsAnsweredAndFreesTheNextRequest) {
    struct Case {
        const char* name;
        std::function<bool(std::string*)> prepare;
        std::string ack;
    };
    // Only the message varies: a missing prepare hook leaves it empty, a false return passes on
    // the text written through the pointer, and either kind of throw gives the fixed text.
    const std::string failed =
        R"({"data":{"error":{"code":"QUERY_TRADER_PREPARE_FAILED","message":")";
    const std::string tail = R"("},"success":false},"req_id":"r","type":"query_trader.prepare.ack"})";
    const Case cases[] = {
        {"no gateway", nullptr, failed + tail},
        {"refused with a text",
         [](std::string* e) {
             *e = "获取合约信息超时，请稍后重试";
             return false;
         },
         failed + "获取合约信息超时，请稍后重试" + tail},
        {"throws", [](std::string*) -> bool { throw std::runtime_error("broken"); },
         failed + QueryTraderPrepareJobs::kUnexpectedFailureText + tail},
        {"throws a non-exception", [](std::string*) -> bool { throw 7; },
         failed + QueryTraderPrepareJobs::kUnexpectedFailureText + tail},
    };
    for (const auto& c : cases) {
        Broadcasts sent;
        QueryTraderPrepareJobs::Hooks hooks;
        hooks.prepare = c.prepare;
        hooks.broadcast = sent.hook();
        QueryTraderPrepareJobs jobs(std::move(hooks));
        jobs.start("r");
        ASSERT_TRUE(testutil::waitFor([&] { return sent.copy().size() == 1; })) << c.name;
        EXPECT_EQ(sent.copy()[0], c.ack) << c.name;
        // The flag is down before the answer: the next request runs.
        EXPECT_FALSE(jobs.inFlight()) << c.name;
        jobs.start("r");
        ASSERT_TRUE(testutil::waitFor([&] { return sent.copy().size() == 2; })) << c.name;
        EXPECT_EQ(sent.copy()[1], c.ack) << c.name;
    }
}

}  // namespace
