/*
 * Pins two pure computations of the auto open/close executor to fixed expected values: the id
 * derived for a child order, and the split of a requested volume into close legs plus an open
 * remainder. Ids are compared with literal strings. For the split, each table row pairs a
 * ResolveInput with the exact ordered legs, open volume and error that resolve must return.
 * Position snapshots come from one helper and are then adjusted per case with frozen or reserved
 * volumes or a different readiness.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auto_open_close/auto_open_close_executor.h"
#include "infra/client_order_id.h"

using namespace auto_open_close;
using close_freeze::AvailabilityReadiness;
using close_freeze::CloseBucket;
using close_freeze::PositionAvailability;
using close_freeze::VolumeByBucket;

namespace {

TEST(AutoChildId, GoldenIdsAreValidClientOrderIds) {
    struct Row {
        const char* name;
        unsigned long index;
        const char* id;
    };
    // These literals fix the derivation itself, so a change to how childId mixes its inputs fails
    // here even if the new ids are still unique and valid. The first two rows differ only in
    // index, and the third changes the name.
    const Row rows[] = {
        {"close", 0, "e12451ca-a975-4211-b737-7a1f66812181"},
        {"close", 1, "e12450ca-a975-405e-bbad-fe60f2d168fa"},
        {"open", 0, "abf5d695-e600-4d5b-8767-7516ad308a4b"},
    };
    for (const Row& row : rows) {
        const std::string id = AutoOpenCloseExecutor::childId("abc", row.name, row.index);
        EXPECT_EQ(id, row.id) << row.name << row.index;
        EXPECT_TRUE(isValidClientOrderId(id)) << id;
    }
    // The parent id must feed the result too: the same name and index under another parent give a
    // different id.
    EXPECT_NE(AutoOpenCloseExecutor::childId("abd", "close", 0), AutoOpenCloseExecutor::childId("abc", "close", 0));
}

// Builds a READY snapshot with frozen and reserved left at their defaults. It does not check that
// today plus yesterday equals position, so callers must pass consistent numbers.
PositionAvailability availability(int position, int today, int yesterday) {
    PositionAvailability a;
    a.key.site_id = "S";
    a.key.account_id = "A";
    a.key.exchange_id = "SHFE";
    a.key.instrument_id = "rb2605";
    a.trading_day = "20261214";
    a.position = position;
    a.today_position = today;
    a.yesterday_position = yesterday;
    a.readiness = AvailabilityReadiness::READY;
    return a;
}

struct Leg {
    ResolvedOffset offset;
    CloseBucket bucket;
    int volume;
};

TEST(AutoResolve, PlansCloseLegsAndOpenRemainder) {
    struct Row {
        const char* name;
        ResolveInput input;
        bool ok;
        std::string error;
        std::vector<Leg> legs;
        // In each successful row the leg volumes plus this value add up to the requested volume.
        // Rejected rows expect no legs and 0 here.
        int open;
    };
    auto input = [](int volume, bool split, int closeOrder, PositionAvailability a) {
        ResolveInput in;
        in.volume = volume;
        in.split_today_yesterday = split;
        // 0 takes today's bucket first and 1 yesterday's. It matters only when split is true, and
        // it also fixes the order of the legs.
        in.close_order = closeOrder;
        in.availability = a;
        return in;
    };
    PositionAvailability frozenAll = availability(10, 4, 6);
    // The initialiser order is general, today, yesterday. Without a split all of them count: 10 -
    // (1+2+3) - (1+0+1) leaves 2 to close, so a request for 10 opens 8.
    frozenAll.frozen = VolumeByBucket{1, 2, 3};
    frozenAll.reserved = VolumeByBucket{1, 0, 1};
    // Today leaves 4 - 1 - 1 = 2 and yesterday 6 - 2 - 0 = 4, so a request for 10 opens 4.
    PositionAvailability splitFrozen = availability(10, 4, 6);
    splitFrozen.frozen = VolumeByBucket{9, 1, 2};  // the general bucket does not touch split buckets
    splitFrozen.reserved = VolumeByBucket{0, 1, 0};
    // Today's 3 - 5 would be -2; without the floor at 0, the open remainder would exceed the
    // requested 4.
    PositionAvailability overFrozen = availability(3, 3, 0);
    overFrozen.frozen = VolumeByBucket{0, 5, 0};
    PositionAvailability plainHeld = availability(8, 3, 5);
    plainHeld.reserved = VolumeByBucket{6, 0, 0};  // a plain close of 6 reserved
    // Also used with volume -1, where INVALID_VOLUME must win, which proves that the volume is
    // checked before readiness.
    PositionAvailability uncertain = availability(5, 5, 0);
    uncertain.readiness = AvailabilityReadiness::FREEZE_UNCERTAIN;
    PositionAvailability notReady = availability(5, 5, 0);
    notReady.readiness = AvailabilityReadiness::NOT_INITIALIZED;

    const std::vector<Row> rows = {
        {"split today first", input(10, true, 0, availability(8, 3, 5)), true, "",
         {{ResolvedOffset::CLOSE_TODAY, CloseBucket::TODAY, 3}, {ResolvedOffset::CLOSE_YESTERDAY, CloseBucket::YESTERDAY, 5}},
         2},
        {"split yesterday first", input(10, true, 1, availability(8, 3, 5)), true, "",
         {{ResolvedOffset::CLOSE_YESTERDAY, CloseBucket::YESTERDAY, 5}, {ResolvedOffset::CLOSE_TODAY, CloseBucket::TODAY, 3}},
         2},
        {"split first bucket covers all", input(2, true, 1, availability(8, 3, 5)), true, "",
         {{ResolvedOffset::CLOSE_YESTERDAY, CloseBucket::YESTERDAY, 2}}, 0},
        {"split empty first bucket skipped", input(4, true, 0, availability(5, 0, 5)), true, "",
         {{ResolvedOffset::CLOSE_YESTERDAY, CloseBucket::YESTERDAY, 4}}, 0},
        {"split subtracts its own bucket only", input(10, true, 0, splitFrozen), true, "",
         {{ResolvedOffset::CLOSE_TODAY, CloseBucket::TODAY, 2}, {ResolvedOffset::CLOSE_YESTERDAY, CloseBucket::YESTERDAY, 4}},
         4},
        // A plain close reserved 6 of the 8: either day's close has only 2 left between them.
        {"split: a plain close's reservation holds both days", input(5, true, 1, plainHeld), true, "",
         {{ResolvedOffset::CLOSE_YESTERDAY, CloseBucket::YESTERDAY, 2}}, 3},
        {"no split: every bucket's frozen and reserved", input(10, false, 1, frozenAll), true, "",
         {{ResolvedOffset::CLOSE, CloseBucket::GENERAL, 2}}, 8},
        {"no split: reserved absent counts nothing", input(10, false, 0, [] {
             // Only frozen is set, so 10 - 6 = 4 can be closed and the other 6 are opened.
             PositionAvailability a = availability(10, 4, 6);
             a.frozen = VolumeByBucket{1, 2, 3};
             return a;
         }()),
         true, "", {{ResolvedOffset::CLOSE, CloseBucket::GENERAL, 4}}, 6},
        {"no split: capped by the volume", input(3, false, 0, availability(10, 0, 10)), true, "",
         {{ResolvedOffset::CLOSE, CloseBucket::GENERAL, 3}}, 0},
        {"nothing closable: all open", input(4, false, 0, availability(0, 0, 0)), true, "", {}, 4},
        {"frozen above the position floors at 0", input(4, true, 0, overFrozen), true, "", {}, 4},
        {"volume 0", input(0, false, 0, availability(5, 5, 0)), false, "INVALID_VOLUME", {}, 0},
        {"negative volume before readiness", input(-1, false, 0, uncertain), false, "INVALID_VOLUME", {}, 0},
        {"freeze uncertain", input(3, false, 0, uncertain), false, "CLOSE_AVAILABILITY_UNAVAILABLE", {}, 0},
        {"not initialised", input(3, true, 0, notReady), false, "CLOSE_AVAILABILITY_UNAVAILABLE", {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ResolveResult r = resolve(row.input);
        EXPECT_EQ(r.ok, row.ok);
        EXPECT_EQ(r.error, row.error);
        EXPECT_EQ(r.open_volume, row.open);
        // A fatal assertion, because the loop below indexes r.items by the expected count. A
        // mismatch ends the whole test, leaving later rows unchecked.
        ASSERT_EQ(r.items.size(), row.legs.size());
        for (std::size_t i = 0; i < row.legs.size(); ++i) {
            // Legs are compared by position, so the right volumes in the wrong order still fail.
            EXPECT_EQ(r.items[i].offset, row.legs[i].offset) << i;
            EXPECT_EQ(r.items[i].bucket, row.legs[i].bucket) << i;
            EXPECT_EQ(r.items[i].volume, row.legs[i].volume) << i;
        }
    }
}

}  // namespace
