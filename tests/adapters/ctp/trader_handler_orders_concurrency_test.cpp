// Concurrent order inserts from several gateway threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "trader_handler_peer.h"
#include "trader_handler_sim.h"
#include "wait_for.h"

using namespace traderfix;

namespace {

TEST(TraderOrdersConcurrency, ConcurrentInsertsGetUniqueIncreasingReferences) {
    SimTrader t;
    ASSERT_TRUE(t.ready());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::mutex mutex;
    std::vector<int> all_refs;
    std::set<int> request_ids;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            std::vector<int> mine;
            std::vector<int> ids;
            for (int k = 0; k < kPerThread; ++k) {
                auto o = makeOrder(3400);
                CTPTraderHandler::OrderSubmissionResult r;
                if (i == 0 && k % 5 == 0) {
                    // Exercise orders share the sequence.
                    auto e = zeroed<CThostFtdcInputExecOrderField>();
                    setText(e.InstrumentID, "IO2612-C-4000");
                    e.Volume = 1;
                    std::string ref;
                    t.handler->ReqExecOrderInsert(
                        &e, [&](const CThostFtdcInputExecOrderField& f) { ref = f.ExecOrderRef; });
                    mine.push_back(std::stoi(ref));
                    continue;
                }
                r = t.handler->ReqOrderInsertWithEvidence(
                    &o, [&](const CThostFtdcInputOrderField& f) {
                        // The hook sees the reference the result reports.
                        EXPECT_STREQ(f.OrderRef, o.OrderRef);
                        return CTPTraderHandler::OrderSubmitHookResult{0, ""};
                    });
                EXPECT_EQ(r.code, 0);
                EXPECT_EQ(r.order_ref, std::string(o.OrderRef));
                mine.push_back(std::stoi(r.order_ref));
                ids.push_back(r.request_id);
            }
            EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
            std::lock_guard<std::mutex> lock(mutex);
            all_refs.insert(all_refs.end(), mine.begin(), mine.end());
            for (int id : ids) EXPECT_TRUE(request_ids.insert(id).second) << id;
        });
    }
    // A reader of the returns' evidence table runs alongside.
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        while (!done.load()) {
            CTPTraderHandler::OrderSubmissionResult r;
            t.handler->waitForOrderEvidence("999999", &r);
        }
    });
    for (auto& th : threads) th.join();
    done = true;
    waiter.join();
    std::set<int> unique(all_refs.begin(), all_refs.end());
    EXPECT_EQ(unique.size(), all_refs.size());
    EXPECT_EQ(*unique.begin(), 42);
    EXPECT_EQ(*unique.rbegin(), 41 + kThreads * kPerThread);
    std::lock_guard<std::mutex> lock(peer(*t.handler).evidence_mutex);
    EXPECT_TRUE(peer(*t.handler).pending_evidence.empty());
}

// The outcome recorded on the broker's thread wakes a waiter at once; it does not sleep out its
// 1.5 s limit. Both threads queue on the evidence lock while the test holds it, the waiter
// first, so in most rounds the waiter is already waiting when the outcome is recorded (in the
// others it finds the outcome at once); over the rounds a missed wake-up shows.
TEST(TraderOrdersConcurrency, RecordedEvidenceWakesTheWaiterAtOnce) {
    CTPTraderHandler h(baseConfig(), "main-td");
    for (int round = 0; round < 8; ++round) {
        const auto evidence = round % 2 == 0 ? CTPTraderHandler::RETURNED_ACCEPTED
                                             : CTPTraderHandler::RETURNED_NOT_ACCEPTED;
        const std::string ref = std::to_string(100 + round);
        SCOPED_TRACE(ref);
        std::atomic<bool> entering{false};
        CTPTraderHandler::OrderSubmissionResult result;
        result.code = 0;
        bool found = false;
        std::chrono::steady_clock::duration waited{};
        std::thread waiter;
        std::thread library;
        {
            std::unique_lock<std::mutex> gate(peer(h).evidence_mutex);
            peer(h).pending_evidence[ref] =
                CTPTraderHandler::PendingOrderEvidence{CTPTraderHandler::CALLING, "", false};
            waiter = std::thread([&] {
                const auto start = std::chrono::steady_clock::now();
                entering = true;
                found = h.waitForOrderEvidence(ref, &result);
                waited = std::chrono::steady_clock::now() - start;
            });
            ASSERT_TRUE(testutil::waitFor([&] { return entering.load(); }));
            library = std::thread([&] { h.recordOrderEvidence(ref, evidence, "CTP_REJECTED"); });
        }
        waiter.join();
        library.join();
        EXPECT_TRUE(found);
        EXPECT_EQ(result.evidence, evidence);
        EXPECT_EQ(result.code, evidence == CTPTraderHandler::RETURNED_ACCEPTED ? 0 : -3);
        // Woken, it returns within milliseconds; a missed wake-up would take the full 1.5 s.
        // The bound lies far from both.
        EXPECT_LT(waited, std::chrono::milliseconds(1000));
    }
}

}  // namespace
