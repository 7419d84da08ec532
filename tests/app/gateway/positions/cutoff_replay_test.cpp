// Placing a position snapshot among the trades parked while it was on its way: named cases,
// then random days against a broker model.

#include "positions/cutoff_replay.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace pt = ports::trading;
using gateway_detail::PositionTotals;

pt::TradeUpdate trade(pt::Direction direction, pt::Offset offset, int volume) {
    pt::TradeUpdate t;
    t.direction = direction;
    t.offset = offset;
    t.volume = volume;
    return t;
}

const pt::TradeUpdate kBuyOpen1 = trade(pt::Direction::BUY, pt::Offset::OPEN, 1);
const pt::TradeUpdate kBuyClose1 = trade(pt::Direction::BUY, pt::Offset::CLOSE, 1);
const pt::TradeUpdate kSellOpen2 = trade(pt::Direction::SELL, pt::Offset::OPEN, 2);
const pt::TradeUpdate kSellClose1 = trade(pt::Direction::SELL, pt::Offset::CLOSE, 1);
constexpr int kUnknown = -1;

struct Case {
    const char* name;
    std::vector<pt::TradeUpdate> parked;  // all of one key
    PositionTotals base;
    PositionTotals snapshot;
    std::vector<bool> moves;
    std::vector<int> shortAfter;  // -1: no figure
    std::vector<int> longAfter;
    bool uncertain;
};

TEST(CutoffReplay, PlacesTheSnapshotAmongTheParkedTradesOfAKey) {
    const std::vector<Case> cases = {
        // Short 3; a close of 1 then an open of 2 after the broker computed its snapshot.
        {"both after the snapshot", {kBuyClose1, kSellOpen2}, {0, 3}, {0, 3}, {true, true},
         {2, 4}, {0, 0}, false},
        {"both in the snapshot", {kBuyClose1, kSellOpen2}, {0, 3}, {0, 4}, {false, false},
         {2, 4}, {0, 0}, false},
        {"the close in, the open after", {kBuyClose1, kSellOpen2}, {0, 3}, {0, 2},
         {false, true}, {2, 4}, {0, 0}, false},
        // An open and a close of one lot: before both and after both look alike. The book ends
        // right either way, and so does each figure.
        {"an open and a close cancel out", {kBuyOpen1, kSellClose1}, {2, 0}, {2, 0},
         {false, false}, {0, 0}, {3, 2}, false},
        {"nothing fits", {kBuyOpen1}, {2, 0}, {5, 0}, {false}, {kUnknown}, {kUnknown}, true},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> keys(c.parked.size(), "DCE|m2605|SPECULATION");
        const auto plan = gateway_detail::planCutoffReplay(
            c.parked, keys, {{keys[0], c.base}}, {{keys[0], c.snapshot}});
        ASSERT_EQ(plan.trades.size(), c.parked.size()) << c.name;
        for (std::size_t i = 0; i < c.parked.size(); ++i) {
            EXPECT_EQ(plan.trades[i].moves_volume, c.moves[i]) << c.name << " #" << i;
            const bool known = c.shortAfter[i] != kUnknown;
            EXPECT_EQ(plan.trades[i].position_after.short_volume,
                      known ? c.shortAfter[i] : kUnknown) << c.name << " #" << i;
            EXPECT_EQ(plan.trades[i].position_after.long_volume,
                      known ? c.longAfter[i] : kUnknown) << c.name << " #" << i;
        }
        EXPECT_EQ(plan.uncertain_keys.count(keys[0]), c.uncertain ? 1u : 0u) << c.name;
    }
}

TEST(CutoffReplay, AnExerciseLeavesItsKeyWaitingForDetails) {
    pt::TradeUpdate exercise = kSellClose1;
    exercise.trade_type = "OPTIONS_EXECUTION";
    const std::vector<std::string> keys{"DCE|m2605-C-2900|SPECULATION"};
    const auto plan = gateway_detail::planCutoffReplay({exercise}, keys, {{keys[0], {3, 0}}},
                                                       {{keys[0], {3, 0}}});
    EXPECT_FALSE(plan.trades[0].moves_volume);
    EXPECT_EQ(plan.trades[0].position_after, gateway_detail::unknownTotals());
    EXPECT_EQ(plan.uncertain_keys.size(), 1u);
}

// A random day on three keys. The broker fills trades; a position query arms the cut-off;
// the broker computes its snapshot at a random moment among the parked trades (or before the
// first); the answer ends the cut-off. The gateway's book before the query is the broker's.
// Every figure a completed trade carries is the broker's right after it, or -1; after the
// replay (and, for keys waiting for them, the details) the book equals the broker's.
TEST(CutoffReplay, RandomDaysAgreeWithTheBroker) {
    std::mt19937 rng(20260315);
    const std::vector<std::string> names{"k1", "k2", "k3"};
    for (int day = 0; day < 3000; ++day) {
        std::map<std::string, PositionTotals> broker;
        for (const auto& k : names) {
            broker[k] = {static_cast<int>(rng() % 4), static_cast<int>(rng() % 4)};
        }
        const std::map<std::string, PositionTotals> base = broker;
        const int count = static_cast<int>(rng() % 7);
        const int snapshotAt = count == 0 ? 0 : static_cast<int>(rng() % (count + 1));
        std::vector<pt::TradeUpdate> parked;
        std::vector<std::string> keys;
        std::vector<PositionTotals> brokerAfter;
        std::map<std::string, PositionTotals> snapshot = broker;
        for (int i = 0; i < count; ++i) {
            const std::string key = names[rng() % names.size()];
            const bool buy = rng() % 2 == 0;
            PositionTotals& held = broker[key];
            const int closable = buy ? held.short_volume : held.long_volume;
            const bool open = closable == 0 || rng() % 2 == 0;
            const int volume = open ? 1 + static_cast<int>(rng() % 3)
                                    : 1 + static_cast<int>(rng() % closable);
            parked.push_back(trade(buy ? pt::Direction::BUY : pt::Direction::SELL,
                                   open ? pt::Offset::OPEN : pt::Offset::CLOSE, volume));
            ASSERT_TRUE(gateway_detail::moveTotalsByTrade(held, parked.back()));
            keys.push_back(key);
            brokerAfter.push_back(held);
            if (i + 1 == snapshotAt) snapshot = broker;
        }

        const auto plan = gateway_detail::planCutoffReplay(parked, keys, base, snapshot);
        std::map<std::string, PositionTotals> book = snapshot;
        for (std::size_t i = 0; i < parked.size(); ++i) {
            const auto& after = plan.trades[i].position_after;
            if (after != gateway_detail::unknownTotals()) {
                EXPECT_EQ(after, brokerAfter[i]) << "day " << day << " trade " << i;
            }
            if (plan.trades[i].moves_volume) gateway_detail::moveTotalsByTrade(book[keys[i]], parked[i]);
        }
        for (const auto& key : plan.uncertain_keys) book[key] = broker[key];  // the details
        for (const auto& k : names) EXPECT_EQ(book[k], broker[k]) << "day " << day << " " << k;
    }
}

}  // namespace
