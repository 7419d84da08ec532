#pragma once

// Combination positions from the broker's leg rows: legs grouped by combination trade, each
// well-formed two-leg group turned into one piece, pieces summed per combination instrument,
// direction, hedge flag and exchange. Pure functions: no lock, no log, no state.
//
// Invariants:
// - the first leg of a group is the one with the smaller leg id, whatever the input order;
// - every leg or group that cannot be used becomes one discard text, in the order it arose;
// - a spread is present on a row only when every piece of the row had it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ports/trading/enums.h"

namespace gateway {

struct CombineLegInput {
    std::string comb_instrument_id;
    std::string exchange_id;
    std::string leg_instrument_id;
    std::string comb_trade_id;  // shared by the legs of one combination trade
    std::string leg_trade_id;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
    ports::trading::Direction direction = ports::trading::Direction::UNKNOWN;
    std::int32_t leg_id = 0;
    std::int32_t leg_multiple = 0;  // lots of this leg in one combination
    std::int32_t volume = 0;        // lots of this leg held
    double margin = 0.0;
};

// A price counts only when its flag is set and it is finite and above 0.
struct CombineLegQuote {
    bool has_open_price = false;
    double open_price = 0.0;
    bool has_position_price = false;
    double position_price = 0.0;
};

// By combineLegPriceKey.
using CombineLegPriceTable = std::map<std::string, CombineLegQuote>;

struct CombineAggregateRow {
    std::string comb_instrument_id;
    std::string exchange_id;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
    ports::trading::Direction direction = ports::trading::Direction::UNKNOWN;
    std::int32_t volume = 0;  // combinations
    double margin = 0.0;
    bool has_open_spread = false;
    double open_spread = 0.0;  // volume-weighted first leg minus second leg
    bool has_position_spread = false;
    double position_spread = 0.0;
    std::string leg1_instrument_id;
    std::string leg2_instrument_id;
    bool legs_consistent = false;  // every trade of the row has these two leg instruments
};

struct CombineAggregateResult {
    std::vector<CombineAggregateRow> rows;  // ascending aggregate key
    std::vector<std::string> discards;
};

// exchange, instrument, trade id, hedge text, direction text joined by "\n".
std::string combineLegPriceKey(const std::string& exchangeId, const std::string& instrumentId,
                               const std::string& tradeId, ports::trading::HedgeFlag hedgeFlag,
                               ports::trading::Direction direction);

// Which price of a detail lot counts as its position price: 1 opened on the trading day (open
// price), 2 opened before it (previous settlement), 0 undetermined (a date is not a date).
int combineLegBasis(const std::string& openDate, const std::string& tradingDay);

CombineAggregateResult aggregateCombineLegs(const std::vector<CombineLegInput>& legs,
                                            const CombineLegPriceTable& prices);

}  // namespace gateway
