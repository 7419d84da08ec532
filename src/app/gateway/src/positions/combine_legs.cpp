// Combination-leg aggregation: grouping, validation, pieces and their sums.

#include "gateway/combine_legs.h"

#include <cmath>
#include <utility>

#include "gateway/ctp_date.h"

namespace pt = ports::trading;

namespace gateway {
namespace {

// The text becomes part of the grouping and price keys, so changing a word here breaks lookups in
// a table keyed with the old one. Flags outside the three named ones share a single key.
const char* hedgeText(pt::HedgeFlag flag) {
    switch (flag) {
        case pt::HedgeFlag::SPECULATION: return "SPECULATION";
        case pt::HedgeFlag::ARBITRAGE: return "ARBITRAGE";
        case pt::HedgeFlag::HEDGE: return "HEDGE";
        default: return "UNKNOWN";
    }
}

const char* directionText(pt::Direction direction) {
    switch (direction) {
        case pt::Direction::BUY: return "BUY";
        case pt::Direction::SELL: return "SELL";
        default: return "UNKNOWN";
    }
}

// The newline between parts keeps different splits apart: "ab" with "c" and "a" with "bc" would
// otherwise give the same key. The order of the parts matters, so both sides of a lookup must
// build the key alike.
std::string joinKey(std::initializer_list<const std::string*> parts) {
    std::string key;
    bool first = true;
    for (const std::string* part : parts) {
        if (!first) key.push_back('\n');
        key += *part;
        first = false;
    }
    return key;
}

// A price that is flagged as present still does not count when it is zero, negative, infinite or
// NaN.
bool counts(bool flag, double price) { return flag && std::isfinite(price) && price > 0.0; }

// One validated combination trade, with its own spreads and its number of combinations.
struct Piece {
    CombineAggregateRow row;
    bool has_open_spread = false;
    double open_spread = 0.0;
    bool has_position_spread = false;
    double position_spread = 0.0;
    // How many combinations the trade holds, which is its share in the averaged spreads.
    std::int32_t weight = 0;
};

// The discard suffix of a group that is not a well-formed two-leg combination; "" when it is.
const char* groupFault(const CombineLegInput& first, const CombineLegInput& second) {
    // The first leg's direction stands for the whole combination and later becomes the row's
    // direction.
    if (first.direction != pt::Direction::BUY && first.direction != pt::Direction::SELL) {
        return " has no combo direction";
    }
    // The multiple is checked before it is used as a divisor, so the remainders below never divide
    // by zero. With a multiple of 2, volumes 6 and 6 are 3 combinations; 6 and 4 or 5 and 5 are
    // refused.
    const std::int32_t m = first.leg_multiple;
    if (m < 1 || m != second.leg_multiple) return " leg multiple mismatch";
    if (first.volume < 1 || first.volume % m != 0 || second.volume < 1 ||
        second.volume % m != 0 || first.volume / m != second.volume / m) {
        return " volume mismatch";
    }
    return "";
}

// Both legs must be in the price table, otherwise neither spread is set. The spread is the first
// leg's price less the second's and may be negative: 3480 against 3510 gives -30. Open and
// position spreads are judged apart, so one can be present without the other.
void priceSpreads(Piece& piece, const CombineLegInput& first, const CombineLegInput& second,
                  const CombineLegPriceTable& prices) {
    const auto quoteOf = [&](const CombineLegInput& leg) {
        return prices.find(combineLegPriceKey(leg.exchange_id, leg.leg_instrument_id,
                                              leg.leg_trade_id, leg.hedge_flag, leg.direction));
    };
    const auto q1 = quoteOf(first);
    const auto q2 = quoteOf(second);
    if (q1 == prices.end() || q2 == prices.end()) return;
    const CombineLegQuote& a = q1->second;
    const CombineLegQuote& b = q2->second;
    if (counts(a.has_open_price, a.open_price) && counts(b.has_open_price, b.open_price)) {
        piece.has_open_spread = true;
        piece.open_spread = a.open_price - b.open_price;
    }
    if (counts(a.has_position_price, a.position_price) &&
        counts(b.has_position_price, b.position_price)) {
        piece.has_position_spread = true;
        piece.position_spread = a.position_price - b.position_price;
    }
}

// Needs at least one piece, since the row starts as a copy of the first. Spreads are averaged by
// number of combinations: 10 on 2 combinations and 16 on 1 give 36 / 3 = 12. One piece without a
// spread leaves the whole row without it, because an average over part of the volume would
// mislead. groupFault lets through only weights of 1 or more, so the division is never by zero.
CombineAggregateRow sumPieces(const std::vector<Piece>& pieces) {
    CombineAggregateRow row = pieces.front().row;
    row.volume = 0;
    row.margin = 0.0;
    bool allOpen = true;
    bool allPosition = true;
    double openSum = 0.0;
    double positionSum = 0.0;
    for (const Piece& piece : pieces) {
        row.volume += piece.weight;
        row.margin += piece.row.margin;
        // The row keeps the first piece's leg names; a piece with other legs is still summed and
        // only clears the flag.
        if (piece.row.leg1_instrument_id != row.leg1_instrument_id ||
            piece.row.leg2_instrument_id != row.leg2_instrument_id) {
            row.legs_consistent = false;
        }
        if (piece.has_open_spread) {
            openSum = std::fma(piece.open_spread, piece.weight, openSum);
        } else {
            allOpen = false;
        }
        if (piece.has_position_spread) {
            positionSum = std::fma(piece.position_spread, piece.weight, positionSum);
        } else {
            allPosition = false;
        }
    }
    row.has_open_spread = allOpen;
    row.open_spread = allOpen ? openSum / row.volume : 0.0;
    row.has_position_spread = allPosition;
    row.position_spread = allPosition ? positionSum / row.volume : 0.0;
    return row;
}

}  // namespace

std::string combineLegPriceKey(const std::string& exchangeId, const std::string& instrumentId,
                               const std::string& tradeId, pt::HedgeFlag hedgeFlag,
                               pt::Direction direction) {
    const std::string hedge = hedgeText(hedgeFlag);
    const std::string side = directionText(direction);
    return joinKey({&exchangeId, &instrumentId, &tradeId, &hedge, &side});
}

// Gives 1 for a position opened on the trading day, 2 for one opened earlier, and 0 when a date is
// missing or the open date lies after the trading day. The dates are compared as text, which holds
// for a form that sorts by date, such as 20240109 before 20240110.
int combineLegBasis(const std::string& openDate, const std::string& tradingDay) {
    const std::string open = normalizeCtpDate(openDate);
    const std::string day = normalizeCtpDate(tradingDay);
    if (open.empty() || day.empty()) return 0;
    if (open == day) return 1;
    return open < day ? 2 : 0;
}

CombineAggregateResult aggregateCombineLegs(const std::vector<CombineLegInput>& legs,
                                            const CombineLegPriceTable& prices) {
    CombineAggregateResult result;
    // Holds pointers into `legs`, which stays unchanged for the whole call. The ordered map makes
    // the result independent of the order in which different groups arrive.
    std::map<std::string, std::vector<const CombineLegInput*>> groups;
    for (const CombineLegInput& leg : legs) {
        if (leg.comb_instrument_id.empty() || leg.comb_trade_id.empty() ||
            leg.leg_instrument_id.empty()) {
            result.discards.emplace_back("empty comb, trade id, or leg instrument");
            continue;
        }
        const std::string hedge = hedgeText(leg.hedge_flag);
        groups[joinKey({&leg.comb_instrument_id, &leg.exchange_id, &hedge, &leg.comb_trade_id})]
            .push_back(&leg);
    }

    std::map<std::string, std::vector<Piece>> aggregates;
    for (const auto& group : groups) {
        const auto& members = group.second;
        // Two rows with the same leg id are one leg reported twice, not a pair.
        if (members.size() != 2 || members[0]->leg_id == members[1]->leg_id) {
            result.discards.push_back("group " + group.first + " is not exactly two legs");
            continue;
        }
        // The lower leg id is always the first leg, so the sign of the spread does not hang on the
        // order of the input.
        const bool inOrder = members[0]->leg_id < members[1]->leg_id;
        const CombineLegInput& first = inOrder ? *members[0] : *members[1];
        const CombineLegInput& second = inOrder ? *members[1] : *members[0];
        const std::string fault = groupFault(first, second);
        if (!fault.empty()) {
            result.discards.push_back("group " + group.first + fault);
            continue;
        }
        Piece piece;
        piece.row.comb_instrument_id = first.comb_instrument_id;
        piece.row.exchange_id = first.exchange_id;
        piece.row.hedge_flag = first.hedge_flag;
        piece.row.direction = first.direction;
        piece.weight = first.volume / first.leg_multiple;
        piece.row.volume = piece.weight;
        piece.row.margin = first.margin + second.margin;
        piece.row.leg1_instrument_id = first.leg_instrument_id;
        piece.row.leg2_instrument_id = second.leg_instrument_id;
        piece.row.legs_consistent = true;
        priceSpreads(piece, first, second, prices);
        const std::string hedge = hedgeText(first.hedge_flag);
        const std::string side = directionText(first.direction);
        // The trade id leaves the key and the direction joins it, so trades of the same
        // combination, side, hedge flag and exchange end in one row.
        aggregates[joinKey({&first.comb_instrument_id, &side, &hedge, &first.exchange_id})]
            .push_back(std::move(piece));
    }

    for (const auto& aggregate : aggregates) result.rows.push_back(sumPieces(aggregate.second));
    return result;
}

}  // namespace gateway
