#pragma once

// Where the broker's position snapshot stands among the trades parked while it was on its way.
//
// The broker computes a snapshot at one moment: it holds the trades of a key made before that
// moment and none made after it. Parked trades of a key arrive in the broker's order, so the
// snapshot holds a prefix of them. The book entry of the key when its first trade parked
// (`base`), moved by the first k of them, equals the snapshot for the true k. Each k that fits
// is possible; between two fitting k the trades cancel out, so the book ends right whichever is
// taken, and the position right after each trade is the base moved up to it. When no k fits
// (or a trade's move is not known) the base is not the broker's: nothing about the key is
// known until its position details answer.
//
// Pure: no lock, no service; the cut-off's drain feeds it and applies the plan.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ports/trading/records.h"

namespace gateway_detail {

// Total volume of a book key by side; -1 on both for "not known".
struct PositionTotals {
    std::int32_t long_volume = 0;
    std::int32_t short_volume = 0;
    bool operator==(const PositionTotals& o) const {
        return long_volume == o.long_volume && short_volume == o.short_volume;
    }
    bool operator!=(const PositionTotals& o) const { return !(*this == o); }
};

inline PositionTotals unknownTotals() { return PositionTotals{-1, -1}; }

// Moves `totals` by one trade: an open adds to its side, a close takes from the other one.
// False (totals unchanged) for a trade whose move is not known (no side, an exercise).
bool moveTotalsByTrade(PositionTotals& totals, const ports::trading::TradeUpdate& trade);

struct ParkedTradeOutcome {
    bool moves_volume = false;       // after the snapshot: applied to the book
    PositionTotals position_after;   // the broker's position right after it, or unknownTotals
};

struct CutoffReplayPlan {
    std::vector<ParkedTradeOutcome> trades;  // one per parked trade, in parked order
    std::set<std::string> uncertain_keys;    // book keys whose figure waits for their details
};

// `bookKeys[i]` is the book key of `parked[i]`; `base` and `snapshot` by book key (a key absent
// from `snapshot` holds nothing; one absent from `base` held nothing).
CutoffReplayPlan planCutoffReplay(const std::vector<ports::trading::TradeUpdate>& parked,
                                  const std::vector<std::string>& bookKeys,
                                  const std::map<std::string, PositionTotals>& base,
                                  const std::map<std::string, PositionTotals>& snapshot);

}  // namespace gateway_detail
