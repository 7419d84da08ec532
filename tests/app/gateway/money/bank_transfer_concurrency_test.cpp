// A submit on the io thread races the front's answers and notices on the callback thread, the
// deadline check on the timer thread and session clears: no request is reported twice, no
// event names a request that was not taken, and nothing is left behind.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "bank_transfer_sim.h"
#include "wait_for.h"

namespace {

using namespace banktest;
using namespace std::chrono_literals;

TEST(BankTransferRace, SubmitsRaceNoticesTheDeadlineAndSessionClears) {
    BankSim sim;
    ASSERT_TRUE(sim.loggedIn);
    sim.peer.setBankTransferDeadline(0ns);  // every tick may report "unknown"

    std::atomic<bool> stop{false};
    std::thread timer([&] {
        while (!stop.load()) {
            sim.peer.runTimerTick(1);
            std::this_thread::yield();
        }
    });
    std::thread releaser([&] {
        while (!stop.load()) {
            sim.sim->releaseHeld();
            std::this_thread::sleep_for(2ms);
        }
    });
    std::atomic<int> clears{0};
    std::thread clearer([&] {
        while (!stop.load()) {
            sim.service.clearBankTransferSession();
            clears.fetch_add(1);
            std::this_thread::sleep_for(3ms);
        }
    });

    // The io thread: one request at a time, answered before its call returns, right after it,
    // or held a while.
    std::set<std::string> taken;
    std::map<int, int> codes;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; taken.size() < 40 && std::chrono::steady_clock::now() < deadline; ++i) {
        if (i % 3 == 0) sim.sim->answerBeforeReturn("ReqFromBankToFutureByFuture");
        if (i % 3 == 1) sim.sim->holdNextAnswers("ReqFromBankToFutureByFuture");
        const std::string reqId = "d" + std::to_string(i);
        const int code = sim.deposit(reqId, 1);
        ++codes[code];
        if (code == 0) taken.insert(reqId);
        if (code == GatewayService::kBankNoSignedAccount) {
            ASSERT_EQ(sim.service.querySignedBankAccounts("s" + std::to_string(i)), 0);
        }
        ASSERT_TRUE(code == 0 || code == GatewayService::kBankNoSignedAccount ||
                    code == GatewayService::kBankRequestPending)
            << code;
        std::this_thread::yield();
    }
    stop.store(true);
    timer.join();
    releaser.join();
    clearer.join();
    sim.sim->releaseHeld();
    EXPECT_GE(taken.size(), 5u);
    EXPECT_GT(clears.load(), 0);

    // A last query, whose rows come after every earlier answer; then the session ends.
    ASSERT_EQ(sim.service.querySignedBankAccounts("last"), 0);
    ASSERT_TRUE(testutil::waitFor([&] { return !sim.signedAccounts().empty(); }));
    sim.service.clearBankTransferSession();

    std::map<std::string, int> unknown, final;
    for (const auto& r : sim.results()) {
        EXPECT_EQ(taken.count(r.req_id), 1u) << r.req_id;
        if (r.stage == "unknown") ++unknown[r.req_id];
        if (r.stage == "succeeded" || r.stage == "failed") ++final[r.req_id];
    }
    for (const auto& u : unknown) EXPECT_EQ(u.second, 1) << u.first;
    for (const auto& f : final) EXPECT_EQ(f.second, 1) << f.first;

    auto& b = sim.peer.bankTransfer();
    std::lock_guard<std::mutex> lock(b.bankTransferMutex);
    EXPECT_FALSE(b.bankTransferSending.has_value());
    EXPECT_FALSE(b.bankTransferInFlight.has_value());
    EXPECT_FALSE(b.parkedBankNotice.has_value());
    EXPECT_FALSE(b.parkedBankResponse.has_value());
    EXPECT_TRUE(b.bankQueryRequests.empty());
}

}  // namespace
