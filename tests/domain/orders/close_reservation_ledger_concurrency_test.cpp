/*
 * Races threads against one ledger to check that the test of free capacity and the booking of
 * volume act as a single step. One test uses single reservations alone, the other runs a batch
 * against singles. Both repeat with a fresh ledger per round to vary the interleaving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "close_freeze_fixtures.h"
#include "orders/close_freeze_migration.h"
#include "orders/close_reservation_ledger.h"

using namespace close_freeze;

namespace {

PositionAvailability capacity(int general) {
    PositionAvailability a;
    a.key = cftest::longKey();
    a.trading_day = cftest::kDay;
    a.position = general;
    a.readiness = AvailabilityReadiness::READY;
    return a;
}

// Sums what the ledger itself holds, as a check independent of the results the threads received.
int heldVolume(const CloseReservationLedger& ledger) {
    int sum = 0;
    for (const auto& r : ledger.snapshot()) sum += CloseReservationLedger::contributesProtection(r) ? r.remaining_volume : 0;
    return sum;
}

}  // namespace

// Eight requests for 2 ask for 16 against 10, so exactly five must win. Distinct client ids keep a
// call from being answered as a replay.
TEST(CloseReservationLedgerConcurrency, EightThreadsNeverReserveMoreThanTheCapacity) {
    for (int round = 0; round < 20; ++round) {
        CloseReservationLedger ledger(true);
        std::atomic<int> accepted{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // t is captured by value because the loop changes it while the thread may still be
            // starting.
            threads.emplace_back([&, t] {
                const auto r = ledger.reserve(capacity(10), CloseBucket::GENERAL, 2, {"MANUAL", "o"}, cftest::kDay,
                                              "c" + std::to_string(t));
                if (r.accepted) accepted += 2;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(accepted.load(), 10);
        EXPECT_EQ(heldVolume(ledger), 10);
    }
    CloseFreezeMetrics::instance().resetForTest();
}

// Legs and singles ask for 6 each, 12 against 10, so they cannot all fit.
TEST(CloseReservationLedgerConcurrency, BatchRacingSingleReservesIsAllOrNothing) {
    for (int round = 0; round < 20; ++round) {
        CloseReservationLedger ledger(true);
        std::vector<ReservationRequest> legs;
        for (int i = 0; i < 3; ++i) {
            legs.push_back({capacity(10), CloseBucket::GENERAL, 2, {"AUTO", "parent"}, cftest::kDay,
                            "leg-" + std::to_string(i)});
        }
        std::vector<ReservationResult> batch;
        std::atomic<int> singles{0};
        std::thread batcher([&] { batch = ledger.reserveBatch(legs); });
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                if (ledger.reserve(capacity(10), CloseBucket::GENERAL, 2, {"MANUAL", "o"}, cftest::kDay,
                                   "s" + std::to_string(t))
                        .accepted) {
                    singles += 2;
                }
            });
        }
        // The batcher writes batch without a lock, so it must be joined before the result is read.
        batcher.join();
        for (auto& t : threads) t.join();
        ASSERT_EQ(batch.size(), 3u);
        const bool all = batch[0].accepted && batch[1].accepted && batch[2].accepted;
        const bool none = !batch[0].accepted && !batch[1].accepted && !batch[2].accepted;
        EXPECT_TRUE(all || none);
        int legsHeld = 0;
        // A leg still found in the ledger holds 2, so a rolled-back batch must leave 0 and not 2
        // or 4.
        for (int i = 0; i < 3; ++i) legsHeld += ledger.findByClientOrderId("leg-" + std::to_string(i)) ? 2 : 0;
        EXPECT_EQ(legsHeld, all ? 6 : 0);
        EXPECT_EQ(heldVolume(ledger), legsHeld + singles.load());
        EXPECT_LE(heldVolume(ledger), 10);
    }
    CloseFreezeMetrics::instance().resetForTest();
}
