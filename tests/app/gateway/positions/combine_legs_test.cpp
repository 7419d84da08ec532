// Combination-leg aggregation: grouping, every discard, pieces summed with weighted spreads,
// and the two key helpers.

#include "gateway/combine_legs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace pt = ports::trading;
using gateway::CombineLegInput;
using gateway::CombineLegPriceTable;
using gateway::CombineLegQuote;

// Forms the first part of every group key expected below, see groupKey().
const std::string kComb = "SP m2605&m2609";

// Legs sharing a comb_trade_id are grouped into one combination trade. The leg_trade_id adds the
// leg number, so "C1-1" and "C1-2" have separate entries in the price table.
CombineLegInput leg(const std::string& trade, int legId, const std::string& instrument,
                    pt::Direction dir, int multiple, int volume, double margin) {
    CombineLegInput l;
    l.comb_instrument_id = kComb;
    l.exchange_id = "DCE";
    l.leg_instrument_id = instrument;
    l.comb_trade_id = trade;
    l.leg_trade_id = trade + "-" + std::to_string(legId);
    l.hedge_flag = pt::HedgeFlag::SPECULATION;
    l.direction = dir;
    l.leg_id = legId;
    l.leg_multiple = multiple;
    l.volume = volume;
    l.margin = margin;
    return l;
}

// The two legs of one combination trade: buy m2605 (leg 1), sell m2609 (leg 2).
std::vector<CombineLegInput> pair(const std::string& trade, int volume1, int volume2,
                                  int multiple1 = 1, int multiple2 = 1) {
    // The margins differ, 100 and 50, so a sum of 150 cannot be confused with either leg counted
    // twice.
    return {leg(trade, 1, "m2605", pt::Direction::BUY, multiple1, volume1, 100),
            leg(trade, 2, "m2609", pt::Direction::SELL, multiple2, volume2, 50)};
}

// The direction is not part of this key, because the two legs of one trade have opposite
// directions and would otherwise never meet.
std::string groupKey(const std::string& trade) {
    return kComb + "\nDCE\nSPECULATION\n" + trade;
}

// The key is built from the leg's own fields, so a leg changed after quoting would no longer find
// its price. Both prices are flagged as present; a test that wants one missing must clear the flag
// itself.
void quote(CombineLegPriceTable& t, const CombineLegInput& l, double open, double position) {
    CombineLegQuote q;
    q.has_open_price = true;
    q.open_price = open;
    q.has_position_price = true;
    q.position_price = position;
    t[gateway::combineLegPriceKey(l.exchange_id, l.leg_instrument_id, l.leg_trade_id,
                                  l.hedge_flag, l.direction)] = q;
}

TEST(CombineLegs, KeysJoinTheirPartsWithLineFeeds) {
    EXPECT_EQ(gateway::combineLegPriceKey("DCE", "m2605", "T1", pt::HedgeFlag::HEDGE,
                                          pt::Direction::SELL),
              "DCE\nm2605\nT1\nHEDGE\nSELL");
    // Enum values out of range become UNKNOWN, and empty parts keep their line feeds, so keys with
    // different parts missing stay distinct.
    EXPECT_EQ(gateway::combineLegPriceKey("", "x", "", static_cast<pt::HedgeFlag>(9),
                                          static_cast<pt::Direction>(7)),
              "\nx\n\nUNKNOWN\nUNKNOWN");
}

TEST(CombineLegs, BasisFromOpenDateAndTradingDay) {
    struct Case {
        const char* open;
        const char* day;
        int basis;
    };
    // The result is 1 when the position was opened on the trading day, 2 when it was opened
    // earlier, and 0 when the open date lies after the trading day or either date is unusable. The
    // first case shows that a dashed date is normalised before it is compared.
    const Case cases[] = {
        {"2026-12-14", "20261214", 1}, {"20261211", "20261214", 2}, {"20261215", "20261214", 0},
        {"2026121", "20261214", 0},    {"", "20261214", 0},         {"20261214", "", 0},
        {"2026121a", "20261214", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gateway::combineLegBasis(c.open, c.day), c.basis) << c.open << " " << c.day;
    }
}

TEST(CombineLegs, OneTwoLegTradeGivesOneRowWhateverTheLegOrder) {
    auto legs = pair("C1", 3, 3);
    const auto r = gateway::aggregateCombineLegs(legs, {});
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_TRUE(r.discards.empty());
    const auto& row = r.rows[0];
    EXPECT_EQ(row.comb_instrument_id, kComb);
    EXPECT_EQ(row.exchange_id, "DCE");
    EXPECT_EQ(row.volume, 3);
    EXPECT_DOUBLE_EQ(row.margin, 150);
    EXPECT_EQ(row.direction, pt::Direction::BUY);
    EXPECT_EQ(row.hedge_flag, pt::HedgeFlag::SPECULATION);
    EXPECT_EQ(row.leg1_instrument_id, "m2605");
    EXPECT_EQ(row.leg2_instrument_id, "m2609");
    EXPECT_TRUE(row.legs_consistent);
    EXPECT_FALSE(row.has_open_spread);
    EXPECT_FALSE(row.has_position_spread);

    // Leg 1 is found by its leg_id, not by its place in the input. Taking the first element would
    // turn the direction to SELL and swap the instruments.
    std::swap(legs[0], legs[1]);
    const auto reversed = gateway::aggregateCombineLegs(legs, {});
    ASSERT_EQ(reversed.rows.size(), 1u);
    EXPECT_EQ(reversed.rows[0].direction, pt::Direction::BUY);
    EXPECT_EQ(reversed.rows[0].leg1_instrument_id, "m2605");
    EXPECT_EQ(reversed.rows[0].volume, 3);
}

TEST(CombineLegs, LegMultipleDividesTheVolume) {
    // Six lots at two per combination make three combinations.
    const auto r = gateway::aggregateCombineLegs(pair("C1", 6, 6, 2, 2), {});
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].volume, 3);
}

TEST(CombineLegs, EveryMalformedGroupIsDiscardedWithItsReason) {
    struct Case {
        const char* name;
        std::vector<CombineLegInput> legs;
        std::string suffix;
    };
    auto noDirection = pair("C1", 3, 3);
    // The combination takes its direction from leg 1, so the known direction of leg 2 cannot stand
    // in for it.
    noDirection[0].direction = pt::Direction::UNKNOWN;  // the second leg stays SELL
    auto sameLegId = pair("C1", 3, 3);
    sameLegId[1].leg_id = 1;
    auto three = pair("C1", 3, 3);
    three.push_back(leg("C1", 3, "m2701", pt::Direction::BUY, 1, 3, 1));
    // Each entry departs from a valid pair in one respect, so the reason can be tied to that
    // check. For "volume not a multiple" the legs agree with each other, but 3 does not divide by
    // 2.
    const std::vector<Case> cases = {
        {"volumes differ", pair("C1", 3, 4), " volume mismatch"},
        {"volume not a multiple", pair("C1", 3, 3, 2, 2), " volume mismatch"},
        {"volume zero", pair("C1", 0, 0), " volume mismatch"},
        {"multiples differ", pair("C1", 3, 3, 1, 2), " leg multiple mismatch"},
        {"multiple zero", pair("C1", 3, 3, 0, 0), " leg multiple mismatch"},
        {"no direction", noDirection, " has no combo direction"},
        {"one leg", {pair("C1", 3, 3)[0]}, " is not exactly two legs"},
        {"three legs", three, " is not exactly two legs"},
        {"equal leg ids", sameLegId, " is not exactly two legs"},
    };
    for (const auto& c : cases) {
        const auto r = gateway::aggregateCombineLegs(c.legs, {});
        EXPECT_TRUE(r.rows.empty()) << c.name;
        ASSERT_EQ(r.discards.size(), 1u) << c.name;
        // The whole text is compared, so the group key, its line feeds and the space before the
        // reason all count.
        EXPECT_EQ(r.discards[0], "group " + groupKey("C1") + c.suffix) << c.name;
    }
}

TEST(CombineLegs, ALegWithoutIdsIsDiscardedAndItsPartnerStandsAlone) {
    auto legs = pair("C1", 3, 3);
    // The leg is rejected before grouping. Its partner then forms a group of one, which fails the
    // two-leg check and adds the second discard.
    legs[1].comb_trade_id.clear();
    const auto r = gateway::aggregateCombineLegs(legs, {});
    EXPECT_TRUE(r.rows.empty());
    ASSERT_EQ(r.discards.size(), 2u);
    EXPECT_EQ(r.discards[0], "empty comb, trade id, or leg instrument");
    EXPECT_EQ(r.discards[1], "group " + groupKey("C1") + " is not exactly two legs");

    auto noInstrument = pair("C2", 1, 1);
    noInstrument[0].leg_instrument_id.clear();
    noInstrument[1].comb_instrument_id.clear();
    // Each leg lacks a different field and is rejected by itself, so no group is left to add a
    // third entry.
    EXPECT_EQ(gateway::aggregateCombineLegs(noInstrument, {}).discards.size(), 2u);
}

TEST(CombineLegs, TradesOfOneRowSumWithVolumeWeightedSpreads) {
    auto a = pair("C1", 2, 2);
    auto b = pair("C2", 1, 1);
    CombineLegPriceTable prices;
    // The trade id is not part of the row, so C1 and C2 merge into one. Their spreads are leg 1
    // minus leg 2, weighted by 2 and 1 lots. A plain mean would give 13 and 3.5 instead of 12 and
    // 4.
    quote(prices, a[0], 3010, 3000);
    quote(prices, a[1], 3000, 2995);  // open spread 10, position spread 5
    quote(prices, b[0], 3020, 3000);
    quote(prices, b[1], 3004, 2998);  // open spread 16, position spread 2
    std::vector<CombineLegInput> legs{a[0], a[1], b[0], b[1]};
    const auto r = gateway::aggregateCombineLegs(legs, prices);
    ASSERT_EQ(r.rows.size(), 1u);
    const auto& row = r.rows[0];
    EXPECT_EQ(row.volume, 3);
    EXPECT_DOUBLE_EQ(row.margin, 300);
    ASSERT_TRUE(row.has_open_spread);
    EXPECT_DOUBLE_EQ(row.open_spread, 12);  // (10 * 2 + 16 * 1) / 3
    ASSERT_TRUE(row.has_position_spread);
    EXPECT_DOUBLE_EQ(row.position_spread, 4);  // (5 * 2 + 2 * 1) / 3
    EXPECT_TRUE(row.legs_consistent);

    // Only one trade quoted: the row has neither spread, volume and margin stay.
    CombineLegPriceTable half;
    // C2 has no quotes. An average over C1 alone would describe 2 of the 3 lots, so the row
    // reports no spread at all.
    quote(half, a[0], 3010, 3000);
    quote(half, a[1], 3000, 2995);
    const auto partial = gateway::aggregateCombineLegs(legs, half);
    ASSERT_EQ(partial.rows.size(), 1u);
    EXPECT_FALSE(partial.rows[0].has_open_spread);
    EXPECT_DOUBLE_EQ(partial.rows[0].open_spread, 0);
    EXPECT_FALSE(partial.rows[0].has_position_spread);
    EXPECT_EQ(partial.rows[0].volume, 3);
}

TEST(CombineLegs, APriceOfZeroOrNaNLeavesThatSpreadOut) {
    const auto legs = pair("C1", 1, 1);
    // The two spreads are judged separately: an unusable open price on one leg removes the open
    // spread, while 3000 - 2990 still gives the position spread of 10.
    for (double bad : {0.0, std::numeric_limits<double>::quiet_NaN(), -1.0}) {
        CombineLegPriceTable prices;
        quote(prices, legs[0], bad, 3000);
        quote(prices, legs[1], 3000, 2990);
        const auto r = gateway::aggregateCombineLegs(legs, prices);
        ASSERT_EQ(r.rows.size(), 1u);
        EXPECT_FALSE(r.rows[0].has_open_spread) << bad;
        ASSERT_TRUE(r.rows[0].has_position_spread) << bad;
        EXPECT_DOUBLE_EQ(r.rows[0].position_spread, 10);
    }
    CombineLegPriceTable unflagged;
    quote(unflagged, legs[0], 3010, 3000);
    quote(unflagged, legs[1], 3000, 2990);
    // Whichever leg comes first in the table will do, since a spread needs the price of both. The
    // flag counts even though a usable number is still stored beside it.
    unflagged.begin()->second.has_open_price = false;
    EXPECT_FALSE(gateway::aggregateCombineLegs(legs, unflagged).rows[0].has_open_spread);
}

TEST(CombineLegs, RowsFollowTheirAggregateKeysAndLegChangesAreFlagged) {
    auto buy = pair("C1", 1, 1);
    auto sell = pair("C2", 2, 2);
    sell[0].direction = pt::Direction::SELL;
    sell[1].direction = pt::Direction::BUY;
    auto other = pair("C3", 1, 1);
    other[1].leg_instrument_id = "m2701";  // same row as C1, other second leg
    // The SELL trade is passed first but comes out second, so rows are ordered by key and not by
    // arrival.
    const auto r = gateway::aggregateCombineLegs(
        {sell[0], sell[1], buy[0], buy[1], other[0], other[1]}, {});
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0].direction, pt::Direction::BUY);  // "...\nBUY\n..." before "...\nSELL\n..."
    EXPECT_EQ(r.rows[0].volume, 2);
    // C1 and C3 agree in combination and direction, so they share a row of volume 1 + 1. Their
    // second legs differ, which is flagged and not discarded.
    EXPECT_FALSE(r.rows[0].legs_consistent);
    EXPECT_EQ(r.rows[1].direction, pt::Direction::SELL);
    EXPECT_EQ(r.rows[1].volume, 2);
    EXPECT_TRUE(r.rows[1].legs_consistent);
}

TEST(CombineLegs, NoLegsNoRows) {
    const auto r = gateway::aggregateCombineLegs({}, {});
    EXPECT_TRUE(r.rows.empty());
    EXPECT_TRUE(r.discards.empty());
}

}  // namespace
