// The long lots each working sell close froze, as the broker froze them when it took the close:
// a plain close yesterday's free lots first, its fills giving yesterday's part back first, and
// a close that took yesterday's lots moving other closes' yesterday freeze to today's.

#include "positions/close_order_freezes.h"

#include <gtest/gtest.h>

namespace {

using gateway_detail::CloseOrderFreezes;
using Rule = CloseOrderFreezes::Rule;
constexpr const char* kKey = "DCE|m2605-C-3000|SPECULATION";

TEST(CloseOrderFreezes, EachRuleFreezesItsLots) {
    struct Case {
        Rule rule;
        int volume;
        int freeYesterday;
        int today;
        int yesterday;
    };
    const Case cases[] = {
        {Rule::YESTERDAY_FIRST, 3, 2, 1, 2},
        {Rule::YESTERDAY_FIRST, 1, 0, 1, 0},   // yesterday's all held: a today lot
        {Rule::YESTERDAY_FIRST, 2, -1, 2, 0},  // over-held yesterday counts as none free
        {Rule::TODAY, 2, 5, 2, 0},
        {Rule::YESTERDAY, 2, 0, 0, 2},
    };
    for (const Case& c : cases) {
        CloseOrderFreezes freezes;
        freezes.noteWorking("o1", kKey, c.rule, c.volume, 0, c.freeYesterday, true);
        const auto lots = freezes.frozen(kKey);
        EXPECT_EQ(lots.today, c.today) << c.volume << " " << c.freeYesterday;
        EXPECT_EQ(lots.yesterday, c.yesterday) << c.volume << " " << c.freeYesterday;
        EXPECT_EQ(lots.unknown, 0);
    }
}

TEST(CloseOrderFreezes, AFillGivesBackYesterdaysPartFirstAndTheEndTheRest) {
    CloseOrderFreezes freezes;
    // 3 froze yesterday 2 and today 1; it had traded 1 when first seen.
    freezes.noteWorking("o1", kKey, Rule::YESTERDAY_FIRST, 4, 1, 2, true);
    EXPECT_EQ(freezes.frozen(kKey).yesterday, 1);
    EXPECT_EQ(freezes.frozen(kKey).today, 2);
    freezes.noteRemaining("o1", 2);
    EXPECT_EQ(freezes.frozen(kKey).yesterday, 0);
    EXPECT_EQ(freezes.frozen(kKey).today, 2);
    freezes.noteRemaining("o1", 2);  // a report given again
    EXPECT_EQ(freezes.frozen(kKey).today, 2);
    // A second sighting keeps the first freeze.
    freezes.noteWorking("o1", kKey, Rule::YESTERDAY, 2, 0, 9, true);
    EXPECT_EQ(freezes.frozen(kKey).yesterday, 0);
    freezes.noteEnded("o1");
    EXPECT_EQ(freezes.frozen(kKey).today, 0);
    EXPECT_FALSE(freezes.knows("o1"));
}

TEST(CloseOrderFreezes, YesterdaysLotsTakenMoveTheEarliestClosesFreezeToToday) {
    CloseOrderFreezes freezes;
    freezes.noteWorking("o1", kKey, Rule::YESTERDAY_FIRST, 2, 0, 3, true);  // yesterday 2
    freezes.noteWorking("o2", kKey, Rule::YESTERDAY_FIRST, 2, 0, 1, true);  // 1 and 1
    freezes.noteWorking("other", "DCE|m2605|SPECULATION", Rule::YESTERDAY, 1, 0, 1, true);
    freezes.fitYesterday(kKey, 3);  // nothing to move
    EXPECT_EQ(freezes.frozen(kKey).yesterday, 3);
    freezes.fitYesterday(kKey, 1);  // a close took 2 of yesterday's lots
    const auto lots = freezes.frozen(kKey);
    EXPECT_EQ(lots.yesterday, 1);
    EXPECT_EQ(lots.today, 3);
    freezes.noteRemaining("o1", 1);  // o1 moved both to today: a fill gives back today's
    EXPECT_EQ(freezes.frozen(kKey).yesterday, 1);
    EXPECT_EQ(freezes.frozen(kKey).today, 2);
    EXPECT_EQ(freezes.frozen("DCE|m2605|SPECULATION").yesterday, 1);
}

TEST(CloseOrderFreezes, AnUnknownFreezeCountsItsVolumeApart) {
    CloseOrderFreezes freezes;
    freezes.noteWorking("o1", kKey, Rule::YESTERDAY_FIRST, 3, 1, 0, false);
    auto lots = freezes.frozen(kKey);
    EXPECT_EQ(lots.unknown, 2);
    EXPECT_EQ(lots.today + lots.yesterday, 0);
    freezes.noteWorking("o2", kKey, Rule::YESTERDAY_FIRST, 2, 0, 2, true);
    freezes.fitYesterday(kKey, 3);  // the unknown 2 count as yesterday's: 1 left for o2
    lots = freezes.frozen(kKey);
    EXPECT_EQ(lots.yesterday, 1);
    EXPECT_EQ(lots.today, 1);
    freezes.noteRemaining("o1", 0);
    EXPECT_EQ(freezes.frozen(kKey).unknown, 0);
}

}  // namespace
