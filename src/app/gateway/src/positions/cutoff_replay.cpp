// Placing a position snapshot among the trades parked while it was on its way.

#include "positions/cutoff_replay.h"

namespace pt = ports::trading;

namespace gateway_detail {

bool moveTotalsByTrade(PositionTotals& totals, const pt::TradeUpdate& trade) {
    const bool buy = trade.direction == pt::Direction::BUY;
    if ((!buy && trade.direction != pt::Direction::SELL) ||
        trade.trade_type == "OPTIONS_EXECUTION") {
        return false;
    }
    if (trade.offset == pt::Offset::OPEN) {
        (buy ? totals.long_volume : totals.short_volume) += trade.volume;
    } else {
        (buy ? totals.short_volume : totals.long_volume) -= trade.volume;
    }
    return true;
}

namespace {

PositionTotals totalsOf(const std::map<std::string, PositionTotals>& book, const std::string& key) {
    const auto it = book.find(key);
    return it == book.end() ? PositionTotals{} : it->second;
}

// One key's trades (indices into the parked list, in order) placed around its snapshot.
void planKey(const std::vector<pt::TradeUpdate>& parked, const std::vector<std::size_t>& indices,
             PositionTotals base, PositionTotals snapshot, CutoffReplayPlan& plan, bool& known) {
    std::vector<PositionTotals> after{base};  // after[j]: base moved by the first j trades
    known = true;
    for (std::size_t i : indices) {
        PositionTotals next = after.back();
        if (!moveTotalsByTrade(next, parked[i])) known = false;
        after.push_back(next);
    }
    bool fits = false;
    std::size_t last = 0;
    for (std::size_t k = 0; known && k < after.size(); ++k) {
        if (after[k] != snapshot) continue;
        fits = true;
        last = k;
    }
    if (!fits) {
        known = false;
        return;  // every outcome stays as made: no volume, no figure
    }
    // A fit vouches for the base: the figure after each trade does not depend on where the
    // snapshot stands. Between two fits the trades cancel out, so taking the last one ends the
    // book right whichever is true.
    for (std::size_t j = 0; j < indices.size(); ++j) {
        ParkedTradeOutcome& outcome = plan.trades[indices[j]];
        outcome.moves_volume = j >= last;
        outcome.position_after = after[j + 1];
    }
}

}  // namespace

CutoffReplayPlan planCutoffReplay(const std::vector<pt::TradeUpdate>& parked,
                                  const std::vector<std::string>& bookKeys,
                                  const std::map<std::string, PositionTotals>& base,
                                  const std::map<std::string, PositionTotals>& snapshot) {
    CutoffReplayPlan plan;
    plan.trades.resize(parked.size());
    for (auto& outcome : plan.trades) outcome.position_after = unknownTotals();
    std::map<std::string, std::vector<std::size_t>> byKey;
    for (std::size_t i = 0; i < parked.size() && i < bookKeys.size(); ++i) {
        byKey[bookKeys[i]].push_back(i);
    }
    for (const auto& kv : byKey) {
        bool known = true;
        planKey(parked, kv.second, totalsOf(base, kv.first), totalsOf(snapshot, kv.first), plan,
                known);
        if (!known) plan.uncertain_keys.insert(kv.first);
    }
    return plan;
}

}  // namespace gateway_detail
