/*
 * Runs threads against the position key guard and the order activity book, to show that work on
 * one key is serialised and that the book loses no update under parallel use. Atomic flags and
 * waitFor put the threads into a known order instead of relying on sleeps. The threads are joined
 * before the final totals are read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "close_freeze_fixtures.h"
#include "orders/close_freeze_migration.h"
#include "orders/order_activity_book.h"
#include "orders/position_key_guard.h"
#include "wait_for.h"

using namespace close_freeze;

using testutil::waitFor;

TEST(PositionKeyGuardConcurrency, OneKeySerialisesTheOtherSideDoesNotBlock) {
    PositionKeyGuardRegistry registry;
    const PositionKey longSide = cftest::longKey();
    PositionKey shortSide = longSide;
    // Differs from the long key in the side alone, so the two sides of one position must have
    // separate guards.
    shortSide.position_side = PositionSide::SHORT;

    std::atomic<bool> release{false};
    std::atomic<bool> holderIn{false};
    std::atomic<bool> waiterIn{false};
    int shared = 0;  // written only under the long key's guard
    std::thread holder([&] {
        auto guard = registry.lock(longSide);
        holderIn = true;
        shared = 1;
        waitFor([&] { return release.load(); });
        shared = 2;
    });
    ASSERT_TRUE(waitFor([&] { return holderIn.load(); }));
    std::thread waiter([&] {
        auto guard = registry.lock(longSide);
        waiterIn = true;
        EXPECT_EQ(shared, 2);
        EXPECT_EQ(currentBusinessLockLevel(), 10);
    });
    // Holder and waiter both count as live, so 2 means that the second thread has already asked
    // for the guard. The checks that follow need it to be waiting by then.
    ASSERT_TRUE(waitFor([&] { return registry.liveGuards() == 2; }));
    // The waiter already counts: no reset while it waits, from a thread that holds nothing.
    EXPECT_FALSE(registry.resetAfterQuiescence());
    EXPECT_FALSE(waiterIn.load());
    {
        auto other = registry.lock(shortSide);  // the other side of the position is free
        EXPECT_TRUE(other.ownsLock());
        EXPECT_FALSE(waiterIn.load());
    }
    // The level is kept per thread: it is 0 here once this thread's own guard has gone, although
    // the holder still has the long key.
    EXPECT_EQ(currentBusinessLockLevel(), 0);
    release = true;
    holder.join();
    waiter.join();
    EXPECT_TRUE(waiterIn.load());
    EXPECT_EQ(registry.liveGuards(), 0u);
    EXPECT_TRUE(registry.resetAfterQuiescence());
}

TEST(PositionKeyGuardConcurrency, GuardedIncrementsFromManyThreads) {
    PositionKeyGuardRegistry registry;
    // A plain long, so the total of 4 * 500 = 2000 relies on the guard alone.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto guard = registry.lock(cftest::longKey());
                ++counter;
            }
            // The guard ended with its loop pass, so the thread holds nothing at this point.
            EXPECT_TRUE(canEnterExternalCall());
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 2000);
}

TEST(OrderActivityBookConcurrency, ReportsFromTwoThreadsWhileAThirdCaptures) {
    CloseFreezeMetrics::instance().resetForTest();
    OrderActivityBook book;
    constexpr int kOrders = 200;
    std::atomic<int> applied{0};
    std::atomic<bool> done{false};
    auto feed = [&](const std::string& prefix) {
        for (int i = 0; i < kOrders; ++i) {
            auto report = cftest::closeReport(prefix + std::to_string(i));
            if (book.applyOrderUpdate(report)) ++applied;
            // The same order again, now with a broker id and cancelled. Each order therefore gives
            // two accepted updates.
            report = cftest::withBroker(report, prefix + std::to_string(i), "");
            report.order_status = ports::trading::OrderStatus::CANCELED;
            if (book.applyOrderUpdate(report)) ++applied;
        }
    };
    std::thread capturer([&] {
        while (!done.load()) {
            auto r = book.captureAvailability(cftest::readyView());
            // Only a lower bound is possible, as the count depends on how far the feeders have
            // got.
            EXPECT_GE(r.frozen.general, 0);
        }
    });
    std::thread a(feed, "a");
    std::thread b(feed, "b");
    a.join();
    b.join();
    done = true;
    capturer.join();
    // Two feeders with 200 orders and two updates each give 800. The generation rises by one per
    // accepted update, and the snapshot still holds all 400 orders although each was cancelled.
    EXPECT_EQ(applied.load(), 4 * kOrders);
    EXPECT_EQ(book.generation(), static_cast<std::uint64_t>(applied.load()));
    EXPECT_EQ(book.snapshot().size(), static_cast<std::size_t>(2 * kOrders));
    CloseFreezeMetrics::instance().resetForTest();
}
