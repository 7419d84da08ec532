/*
 * Pins the value types behind position keys and the lock registry that hands out one guard per
 * key. The guard tests watch two views of the same state: a lock level that belongs to the calling
 * thread and decides whether external calls are allowed, and the registry's own count of live
 * guards. Guards are declared after their registry, so they are destroyed before it.
 */
#include "orders/position_key_guard.h"

#include <gtest/gtest.h>

#include <thread>

#include "close_freeze_fixtures.h"

using namespace close_freeze;

// Casts outside the enumerators check the catch-all text of each enum. A side has no neutral text,
// so 5 reads as SHORT.
TEST(PositionKeyVocabulary, TextsAndBuckets) {
    EXPECT_STREQ(toString(static_cast<CloseBucket>(7)), "GENERAL");
    EXPECT_STREQ(toString(CloseBucket::YESTERDAY), "YESTERDAY");
    EXPECT_STREQ(toString(static_cast<PositionSide>(5)), "SHORT");
    EXPECT_STREQ(toString(PositionSide::LONG), "LONG");
    EXPECT_STREQ(toString(static_cast<AvailabilityReadiness>(9)), "RECOVERY_REQUIRED");
    EXPECT_STREQ(toString(AvailabilityReadiness::RECONCILE_DEFERRED), "RECONCILE_DEFERRED");

    struct Row {
        CloseBucket bucket;
        int volume;
        VolumeByBucket expected;
    };
    // Volumes of zero or less add nothing, so TODAY with -3 stays {0, 0, 0}. An unlisted bucket
    // such as 3 counts in the first slot, giving {4, 0, 0}.
    const Row rows[] = {
        {CloseBucket::TODAY, -3, {0, 0, 0}},
        {CloseBucket::TODAY, 0, {0, 0, 0}},
        {CloseBucket::TODAY, 2, {0, 2, 0}},
        {CloseBucket::YESTERDAY, 1, {0, 0, 1}},
        {static_cast<CloseBucket>(3), 4, {4, 0, 0}},
    };
    for (const auto& row : rows) {
        VolumeByBucket v;
        v.add(row.bucket, row.volume);
        EXPECT_EQ(v, row.expected) << static_cast<int>(row.bucket) << " " << row.volume;
    }
}

TEST(PositionKeyVocabulary, KeyOrderAndEquality) {
    PositionKey a = cftest::longKey();
    PositionKey b = a;
    EXPECT_EQ(a, b);
    b.position_side = PositionSide::SHORT;
    EXPECT_NE(a, b);
    EXPECT_TRUE(a < b);
    PositionKey c = a;
    c.hedge_flag = ports::trading::HedgeFlag::ARBITRAGE;
    EXPECT_TRUE(a < c);
    PositionKey d = a;
    d.site_id = "R";
    EXPECT_TRUE(d < a);
    EXPECT_EQ(PositionKey().hedge_flag, ports::trading::HedgeFlag::UNKNOWN);
}

TEST(PositionKeyGuard, LevelFollowsTheGuardOnThisThreadOnly) {
    PositionKeyGuardRegistry registry;
    EXPECT_EQ(currentBusinessLockLevel(), 0);
    EXPECT_TRUE(canEnterExternalCall());
    {
        auto guard = registry.lock(cftest::longKey());
        EXPECT_EQ(currentBusinessLockLevel(), 10);
        EXPECT_FALSE(canEnterExternalCall());
        // Both start at values the checks below reject, so the test fails if the thread never
        // writes them.
        int otherLevel = -1;
        bool otherCanCall = false;
        std::thread other([&] {
            otherLevel = currentBusinessLockLevel();
            otherCanCall = canEnterExternalCall();
        });
        // Joining before the reads makes the other thread's writes visible and avoids a data race.
        other.join();
        EXPECT_EQ(otherLevel, 0);
        EXPECT_TRUE(otherCanCall);
        EXPECT_EQ(registry.liveGuards(), 1u);
    }
    EXPECT_EQ(currentBusinessLockLevel(), 0);
    EXPECT_TRUE(canEnterExternalCall());
    EXPECT_EQ(registry.liveGuards(), 0u);
}

TEST(PositionKeyGuard, ReleasedOutOfOrderTheThreadStillHoldsAKey) {
    PositionKeyGuardRegistry registry;
    PositionKey other = cftest::longKey();
    other.position_side = PositionSide::SHORT;
    // Heap-held guards let the first lock go first; plain locals would be released in reverse
    // order. The level must stay 10 until the second key goes too.
    auto a = std::make_unique<PositionKeyGuardRegistry::Guard>(registry.lock(cftest::longKey()));
    auto b = std::make_unique<PositionKeyGuardRegistry::Guard>(registry.lock(other));
    a.reset();
    EXPECT_EQ(currentBusinessLockLevel(), 10);
    EXPECT_FALSE(canEnterExternalCall());
    b.reset();
    EXPECT_EQ(currentBusinessLockLevel(), 0);
    EXPECT_TRUE(canEnterExternalCall());
}

TEST(PositionKeyGuard, MovedGuardReleasesOnce) {
    PositionKeyGuardRegistry registry;
    // Declared outside the block so that it outlives source, whose destruction must then release
    // nothing.
    PositionKeyGuardRegistry::Guard target;
    {
        auto source = registry.lock(cftest::longKey());
        target = std::move(source);
        EXPECT_FALSE(source.ownsLock());
        EXPECT_TRUE(target.ownsLock());
    }
    EXPECT_EQ(currentBusinessLockLevel(), 10);
    EXPECT_EQ(registry.liveGuards(), 1u);
    PositionKeyGuardRegistry::Guard constructed(std::move(target));
    EXPECT_EQ(registry.liveGuards(), 1u);
    // Assigning over a live guard releases what it held first.
    constructed = PositionKeyGuardRegistry::Guard();
    EXPECT_EQ(registry.liveGuards(), 0u);
    EXPECT_EQ(currentBusinessLockLevel(), 0);
    // The key is free again.
    auto again = registry.lock(cftest::longKey());
    EXPECT_TRUE(again.ownsLock());
}

TEST(PositionKeyGuard, ResetAfterQuiescence) {
    PositionKeyGuardRegistry registry;
    {
        auto guard = registry.lock(cftest::longKey());
        EXPECT_FALSE(registry.resetAfterQuiescence());  // this thread's level is 10
        bool fromOther = true;
        // The other thread's own level is 0, so here the refusal has to come from the live guard.
        std::thread other([&] { fromOther = registry.resetAfterQuiescence(); });
        other.join();
        EXPECT_FALSE(fromOther);  // a guard is alive
    }
    EXPECT_TRUE(registry.resetAfterQuiescence());
    auto fresh = registry.lock(cftest::longKey());
    EXPECT_TRUE(fresh.ownsLock());
}
