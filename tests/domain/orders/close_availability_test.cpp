/*
 * Checks how the order activity book judges whether the frozen volume in a position snapshot is
 * explained by the closes it knows about. A test feeds order updates and trades into a book,
 * adjusts a ready-made view, captures the availability and compares readiness, volumes, counters
 * and the alert line. The broker's close freeze is set against working closes plus traded volume
 * not yet applied, and what remains, together with any combination freeze, is unexplained. The
 * counters live in one shared metrics instance, so they must be reset around each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "close_freeze_fixtures.h"
#include "log_capture.h"
#include "orders/close_freeze_migration.h"
#include "orders/order_activity_book.h"

using namespace close_freeze;
using namespace cftest;

namespace {

class CloseAvailability : public ::testing::Test {
protected:
    // Reset before and after, because the metrics instance is shared by the whole program: counts
    // from earlier tests must not leak in, nor these leak out.
    void SetUp() override { CloseFreezeMetrics::instance().resetForTest(); }
    void TearDown() override { CloseFreezeMetrics::instance().resetForTest(); }
};

// A working close-today order with nothing filled, since volume and remaining volume are equal.
// Client "c1" gets "7" and any other client gets "8", so two other clients in one book would share
// that value.
OrderActivityUpdate liveCloseToday(const std::string& client, int remaining) {
    OrderActivityUpdate u = withBroker(closeReport(client), client == "c1" ? "7" : "8", "");
    u.offset_flag = Offset::CLOSE_TODAY;
    u.volume = remaining;
    u.volume_remaining = remaining;
    return u;
}

}  // namespace

// Worked example, "close and combination": the broker shows 3 frozen and a working close explains
// 2, which leaves 1. The combination freeze of 1 is added in full, so 2 are unexplained. A long
// key reads short_frozen, because closing a long position is a sell, and a short key reads
// long_frozen.
TEST_F(CloseAvailability, ReadinessCases) {
    struct Row {
        const char* name;
        std::function<void(OrderActivityBook&)> book;
        std::function<void(PositionSnapshotView&)> view;
        AvailabilityReadiness readiness;
        // The expected label of the alert counter. Null is checked as well: no alert may have been
        // counted for that row.
        const char* source;  // null: none
        // Bucket order is general, today, yesterday, so the two lots of a close-today order appear
        // as {0, 2, 0}.
        VolumeByBucket frozen;
        int pending;
        int unexplained;
    };
    auto oneLiveClose = [](OrderActivityBook& b) { ASSERT_TRUE(b.applyOrderUpdate(liveCloseToday("c1", 2))); };
    // Several rows fix which state wins when two apply. On an initialised position, unexplained
    // volume outranks a generation mismatch. A mismatch outranks a missing initialisation. An
    // uninitialised position without a mismatch stays NOT_INITIALIZED even with 9 - 2 = 7 lots
    // unexplained, and raises no alert.
    const std::vector<Row> rows = {
        {"explained close freeze", oneLiveClose, [](PositionSnapshotView& v) { v.short_frozen = 2; },
         AvailabilityReadiness::READY, nullptr, {0, 2, 0}, 0, 0},
        {"close freeze one above", oneLiveClose, [](PositionSnapshotView& v) { v.short_frozen = 3; },
         AvailabilityReadiness::FREEZE_UNCERTAIN, "CTP_CLOSE", {0, 2, 0}, 0, 1},
        {"close and combination", oneLiveClose,
         [](PositionSnapshotView& v) { v.short_frozen = 3; v.comb_short_frozen = 1; },
         AvailabilityReadiness::FREEZE_UNCERTAIN, "CTP_CLOSE_AND_UNCLASSIFIED_EXTRA", {0, 2, 0}, 0, 2},
        {"combination only", [](OrderActivityBook&) {}, [](PositionSnapshotView& v) { v.comb_long_frozen = 1; },
         AvailabilityReadiness::FREEZE_UNCERTAIN, "UNCLASSIFIED_EXTRA", {0, 0, 0}, 0, 1},
        {"long frozen does not count for a long key", [](OrderActivityBook&) {},
         [](PositionSnapshotView& v) { v.long_frozen = 4; }, AvailabilityReadiness::READY, nullptr, {0, 0, 0}, 0, 0},
        {"short key reads long frozen", [](OrderActivityBook&) {},
         [](PositionSnapshotView& v) { v.key.position_side = PositionSide::SHORT; v.long_frozen = 4; },
         AvailabilityReadiness::FREEZE_UNCERTAIN, "CTP_CLOSE", {0, 0, 0}, 0, 4},
        {"negative figures count as 0", [](OrderActivityBook&) {},
         [](PositionSnapshotView& v) { v.short_frozen = -3; v.comb_long_frozen = -1; }, AvailabilityReadiness::READY,
         nullptr, {0, 0, 0}, 0, 0},
        {"not initialised", oneLiveClose,
         [](PositionSnapshotView& v) { v.position_initialized = false; v.short_frozen = 9; },
         AvailabilityReadiness::NOT_INITIALIZED, nullptr, {0, 2, 0}, 0, 7},
        {"generation mismatch", [](OrderActivityBook&) {}, [](PositionSnapshotView& v) { v.order_generation = 5; },
         AvailabilityReadiness::RECONCILE_DEFERRED, "GENERATION_MISMATCH", {0, 0, 0}, 0, 0},
        {"generation mismatch on an uninitialised position", [](OrderActivityBook&) {},
         [](PositionSnapshotView& v) { v.order_generation = 5; v.position_initialized = false; },
         AvailabilityReadiness::RECONCILE_DEFERRED, "GENERATION_MISMATCH", {0, 0, 0}, 0, 0},
        {"generation mismatch with something unexplained", [](OrderActivityBook&) {},
         [](PositionSnapshotView& v) { v.order_generation = 5; v.short_frozen = 1; },
         AvailabilityReadiness::FREEZE_UNCERTAIN, "CTP_CLOSE", {0, 0, 0}, 0, 1},
        {"terminal order awaiting its trade",
         [](OrderActivityBook& b) {
             // The order is finished with 2 lots traded, but only one trade of 1 lot has been
             // applied. The other lot is pending and accounts for the 1 still frozen, so the
             // result is READY although no close is working.
             OrderActivityUpdate u = withBroker(closeReport("c1"), "7", "123");
             u.order_status = OrderStatus::CANCELED;
             u.volume_traded = 2;
             ASSERT_TRUE(b.applyOrderUpdate(u));
             ASSERT_EQ(b.markTradeAppliedDetailed(tradeOf(u, "t1", 1)), TradeApplyResult::APPLIED);
         },
         [](PositionSnapshotView& v) { v.short_frozen = 1; }, AvailabilityReadiness::READY, nullptr, {0, 0, 0}, 1, 0},
        {"not yet reported, other side, other hedge, other day are not counted",
         [](OrderActivityBook& b) {
             // Four orders, each differing from a countable close in one respect: no broker report
             // yet, the buy side, another hedge flag, another trading day. If any of them were
             // counted, the frozen volume would not be 0.
             OrderActivityUpdate restored = withBroker(closeReport("r1"), "1", "");
             restored.ctp_order_report_observed = false;
             restored.order_status = OrderStatus::UNKNOWN;
             restored.order_submit_status = ports::trading::OrderSubmitStatus::UNKNOWN;
             ASSERT_TRUE(b.restoreSubmittingActivity(restored));
             OrderActivityUpdate buy = withBroker(closeReport("b1"), "2", "");
             buy.direction = Direction::BUY;
             ASSERT_TRUE(b.applyOrderUpdate(buy));
             OrderActivityUpdate hedge = withBroker(closeReport("h1"), "3", "");
             hedge.hedge_flag = HedgeFlag::HEDGE;
             ASSERT_TRUE(b.applyOrderUpdate(hedge));
             OrderActivityUpdate otherDay = withBroker(closeReport("d1"), "4", "");
             otherDay.trading_day = "20261213";
             ASSERT_TRUE(b.applyOrderUpdate(otherDay));
         },
         [](PositionSnapshotView&) {}, AvailabilityReadiness::READY, nullptr, {0, 0, 0}, 0, 0},
    };
    for (const auto& row : rows) {
        // Each row expects exactly one capture in the counters, so they start from zero for every
        // row and not just for every test.
        CloseFreezeMetrics::instance().resetForTest();
        OrderActivityBook book;
        row.book(book);
        PositionSnapshotView view = readyView();
        row.view(view);
        const PositionAvailability r = book.captureAvailability(view);
        EXPECT_EQ(r.readiness, row.readiness) << row.name;
        EXPECT_EQ(r.frozen, row.frozen) << row.name;
        // The active close volume has to equal the sum of the three buckets.
        EXPECT_EQ(r.ctp_active_close_volume, row.frozen.general + row.frozen.today + row.frozen.yesterday) << row.name;
        EXPECT_EQ(r.pending_position_apply_volume, row.pending) << row.name;
        EXPECT_EQ(r.unexplained_frozen_volume, row.unexplained) << row.name;
        EXPECT_EQ(r.basis, "OBSERVE_ACTIVITY_ONLY") << row.name;
        EXPECT_FALSE(r.reserved.has_value()) << row.name;
        // The result carries the book's generation, not the one in the view. The mismatch rows,
        // which set the view to 5, would show a mix-up.
        EXPECT_EQ(r.order_generation, book.generation()) << row.name;
        const auto counts = CloseFreezeMetrics::instance().snapshot();
        EXPECT_EQ(counts.availability_by_readiness,
                  (std::map<std::string, std::uint64_t>{{toString(row.readiness), 1}}))
            << row.name;
        if (row.source == nullptr) {
            EXPECT_TRUE(counts.availability_alert_by_source.empty()) << row.name;
        } else {
            EXPECT_EQ(counts.availability_alert_by_source, (std::map<std::string, std::uint64_t>{{row.source, 1}}))
                << row.name;
        }
    }
}

TEST_F(CloseAvailability, CopiesTheViewAndClampsFrozenFigures) {
    OrderActivityBook book;
    PositionSnapshotView v = readyView();
    // A negative position is copied unchanged, while the negative strike freeze set further down
    // is raised to 0. Clamping applies to frozen figures only.
    v.position = -2;
    v.today_position = 3;
    v.yesterday_position = 4;
    v.position_revision = 11;
    v.snapshot_revision = 12;
    v.login_generation = 13;
    v.book_revision = 14;
    v.strike_frozen = -1;
    v.yd_strike_frozen = 6;
    v.abandon_frozen = 7;
    const PositionAvailability r = book.captureAvailability(v);
    EXPECT_EQ(r.key, v.key);
    EXPECT_EQ(r.trading_day, kDay);
    EXPECT_EQ(r.position, -2);
    EXPECT_EQ(r.today_position, 3);
    EXPECT_EQ(r.yesterday_position, 4);
    EXPECT_EQ(r.position_revision, 11u);
    EXPECT_EQ(r.snapshot_revision, 12u);
    EXPECT_EQ(r.login_generation, 13u);
    EXPECT_EQ(r.book_revision, 14u);
    EXPECT_EQ(r.strike_frozen, 0);
    EXPECT_EQ(r.yd_strike_frozen, 6);
    EXPECT_EQ(r.abandon_frozen, 7);
    // The exercise and abandon freezes of 6 and 7 are reported but do not count as unexplained, so
    // the position stays READY.
    EXPECT_EQ(r.readiness, AvailabilityReadiness::READY);
}

TEST_F(CloseAvailability, AlertLineIsWrittenWholeOnlyForUncertainOrDeferred) {
    testutil::LogCapture log;
    OrderActivityBook book;
    ASSERT_TRUE(book.applyOrderUpdate(liveCloseToday("c1", 2)));
    PositionSnapshotView v = readyView();
    v.short_frozen = 2;
    // Here 2 frozen lots match 2 working lots, so a capture that explains everything must write no
    // alert.
    book.captureAvailability(v);
    EXPECT_EQ(log.count(LogLevel::WARN, "close_freeze_availability_alert"), 0u);

    // One lot more than the working close explains. The exercise and abandon figures are set too,
    // to show that they appear in the line but leave the unexplained volume at 3 - 2 = 1.
    v.short_frozen = 3;
    v.strike_frozen = 4;
    v.yd_strike_frozen = 5;
    v.abandon_frozen = 6;
    book.captureAvailability(v);
    const std::string expected =
        "{event=close_freeze_availability_alert,readiness=FREEZE_UNCERTAIN,difference_source=CTP_CLOSE,site_id=S,"
        "account_id=A,exchange_id=SHFE,instrument_id=rb2605,ctp_close_frozen=3,ctp_unclassified_extra_frozen=0,"
        "ctp_active_close_volume=2,pending_position_apply_volume=0,unexplained_close_frozen=1,"
        "unexplained_frozen_volume=1,strike_frozen=4,yd_strike_frozen=5,abandon_frozen=6,comb_long_frozen=0,"
        "comb_short_frozen=0}";
    const auto lines = log.lines();
    ASSERT_EQ(log.count(LogLevel::WARN, "close_freeze_availability_alert"), 1u);
    // Without this flag the loop would also pass if no line contained the event.
    bool found = false;
    for (const auto& l : lines) {
        const auto at = l.second.find("{event=");
        if (at != std::string::npos) {
            // Compared from the opening brace to the end of the line, which skips the logger's own
            // prefix but allows nothing after the closing brace.
            EXPECT_EQ(l.second.substr(at), expected);
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

// The working closes of a key by bucket: what the broker holds frozen for them, the same figures
// a capture counts, and nothing of another day, a finished order or one the broker has not
// acknowledged.
TEST_F(CloseAvailability, WorkingCloseVolumesByBucket) {
    OrderActivityBook book;
    ASSERT_TRUE(book.applyOrderUpdate(liveCloseToday("c1", 2)));
    // Keeps the offset that the fixture sets, which is counted in the general bucket.
    OrderActivityUpdate general = withBroker(closeReport("c2"), "8", "");
    general.volume = general.volume_remaining = 3;
    ASSERT_TRUE(book.applyOrderUpdate(general));
    OrderActivityUpdate yesterday = withBroker(closeReport("c3"), "9", "");
    yesterday.offset_flag = Offset::CLOSE_YESTERDAY;
    yesterday.volume = yesterday.volume_remaining = 4;
    ASSERT_TRUE(book.applyOrderUpdate(yesterday));
    // The cancelled order and the unacknowledged one below both keep the general offset. A wrong
    // count of either would push the general figure above 3.
    OrderActivityUpdate finished = withBroker(closeReport("c4"), "10", "");
    finished.order_status = OrderStatus::CANCELED;
    ASSERT_TRUE(book.applyOrderUpdate(finished));
    OrderActivityUpdate unacknowledged = withBroker(closeReport("c5"), "11", "");
    unacknowledged.ctp_order_report_observed = false;
    // The return value is not checked. What matters here is that the order adds no volume, whether
    // or not the book takes the update.
    book.applyOrderUpdate(unacknowledged);

    const VolumeByBucket working = book.workingCloseVolumes(longKey(), kDay);
    EXPECT_EQ(working.general, 3);
    EXPECT_EQ(working.today, 2);
    EXPECT_EQ(working.yesterday, 4);
    // The same book is asked for another day and then for another instrument. Both sums must be 0,
    // so the day and the key each take part in the selection.
    const VolumeByBucket otherDay = book.workingCloseVolumes(longKey(), "20261215");
    EXPECT_EQ(otherDay.general + otherDay.today + otherDay.yesterday, 0);
    const VolumeByBucket otherKey = book.workingCloseVolumes(longKey("cu2605"), kDay);
    EXPECT_EQ(otherKey.general + otherKey.today + otherKey.yesterday, 0);
}
