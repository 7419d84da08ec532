// The long lots each working sell close froze, as the broker froze them when it took the close:
// a plain close yesterday's free lots first, its fills giving yesterday's part back first, and
// a close that took yesterday's lots moving other closes' yesterday freeze to today's.

#include "positions/close_order_freezes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A position answer gives closes first seen in a login's answers their freeze: the freeze it
// shows beyond the known closes' fits the free lots of each date one way, or is shared out
// yesterday's first, earliest close first, and marked guessed; an answer of another moment
// leaves them unknown.
TEST(CloseOrderFreezes, APositionAnswerGivesUnknownClosesTheirFreeze) {
    struct Case {
        const char* name;
        std::vector<int> unknownVolumes;
        int knownYesterday;  // one known close of this much yesterday's freeze, when > 0
        CloseOrderFreezes::Answer answer;
        bool decided;
        int today, yesterday, unknown;
        bool guessed;
    };
    const Case cases[] = {
        {"no free yesterday lot: today's", {1}, 0, {2, 0, 1}, true, 1, 0, 0, false},
        {"no free today lot: yesterday's", {2}, 0, {0, 3, 2}, true, 0, 2, 0, false},
        {"room on both dates: guessed", {1}, 0, {2, 2, 1}, false, 0, 1, 0, true},
        {"two closes, all of one date", {1, 1}, 0, {0, 2, 2}, true, 0, 2, 0, false},
        {"two closes across dates", {2, 1}, 0, {2, 2, 3}, false, 1, 2, 0, true},
        // Which of the two froze which date the total cannot say.
        {"two closes, one lot of each date", {1, 1}, 0, {1, 1, 2}, false, 1, 1, 0, true},
        {"a known close takes its share first", {1}, 2, {2, 2, 3}, true, 1, 0, 0, false},
        {"another moment's answer", {1}, 0, {2, 2, 2}, false, 0, 0, 1, false},
        {"more frozen than free lots", {3}, 0, {1, 1, 3}, false, 0, 0, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloseOrderFreezes freezes;
        if (c.knownYesterday > 0) {
            freezes.noteWorking("k", kKey, Rule::YESTERDAY, c.knownYesterday, 0, 0, false);
        }
        int n = 0;
        for (int v : c.unknownVolumes) {
            freezes.noteWorking("u" + std::to_string(n++), kKey, Rule::YESTERDAY_FIRST, v, 0, 0,
                                false);
        }
        freezes.noteWorking("other", "DCE|m2605|SPECULATION", Rule::YESTERDAY_FIRST, 1, 0, 0,
                            false);
        EXPECT_EQ(freezes.resolveUnknown(kKey, c.answer), c.decided);
        const auto lots = freezes.frozen(kKey);
        EXPECT_EQ(lots.today, c.today);
        EXPECT_EQ(lots.yesterday - c.knownYesterday, c.yesterday);
        EXPECT_EQ(lots.unknown, c.unknown);
        EXPECT_EQ(freezes.anyGuessed(kKey), c.guessed);
        EXPECT_EQ(freezes.frozen("DCE|m2605|SPECULATION").unknown, 1);
    }
}

// The earliest of two guessed closes takes yesterday's lots; its fill gives them back first.
TEST(CloseOrderFreezes, GuessedClosesShareYesterdaysLotsEarliestFirst) {
    CloseOrderFreezes freezes;
    freezes.noteWorking("first", kKey, Rule::YESTERDAY_FIRST, 2, 0, 0, false);
    freezes.noteWorking("second", kKey, Rule::YESTERDAY_FIRST, 1, 0, 0, false);
    EXPECT_FALSE(freezes.resolveUnknown(kKey, {2, 2, 3}));
    freezes.noteEnded("first");
    const auto lots = freezes.frozen(kKey);
    EXPECT_EQ(lots.today, 1);
    EXPECT_EQ(lots.yesterday, 0);
    EXPECT_TRUE(freezes.anyGuessed(kKey));
    freezes.noteEnded("second");
    EXPECT_FALSE(freezes.anyGuessed(kKey));
}

}  // namespace
