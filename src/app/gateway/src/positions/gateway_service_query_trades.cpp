// Query trades: the answer of a trade query is put in exchange order and replayed on a book of
// the start-of-day position, so every trade gets the close split it had when it happened and
// goes out as a "query_response" trade event. The live book's today-open commission pools are
// rebuilt from the answer, and live trades the answer did not yet hold get their commission
// split corrected ("commission_pool_correction"). Runs on the trader callback thread; locks are
// taken one at a time and no event goes out under any of them.

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "money/commission_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "positions/position_book_state.h"
#include "positions/query_trade_order.h"
#include "positions/trade_returns_state.h"

namespace pt = ports::trading;
using Lot = GatewayService::PositionDetail::Lot;
using gateway_service_detail::usesTodayOpenCommissionPool;

bool gateway_detail::compareTradeByExchangeTime(const pt::TradeUpdate& a,
                                                const pt::TradeUpdate& b) {
    const std::string& dateA = a.trade_date.empty() ? a.trading_day : a.trade_date;
    const std::string& dateB = b.trade_date.empty() ? b.trading_day : b.trade_date;
    if (dateA != dateB) return dateA < dateB;
    // No day session runs past 15:15, so an evening time is the night session's.
    const bool nightA = a.trade_time >= "18:00:00";
    const bool nightB = b.trade_time >= "18:00:00";
    if (nightA != nightB) return nightA;
    if (a.trade_time != b.trade_time) return a.trade_time < b.trade_time;
    if (a.trade_id != b.trade_id) return a.trade_id < b.trade_id;
    return a.order_sys_id < b.order_sys_id;
}

namespace {

bool isClose(pt::Offset offset) {
    return offset == pt::Offset::CLOSE || offset == pt::Offset::CLOSE_TODAY ||
           offset == pt::Offset::CLOSE_YESTERDAY;
}

bool changesBook(const pt::TradeUpdate& trade) {
    return !trade.instrument_id.empty() && trade.volume >= 1;
}

// The lots cut to volume v from the front; a shortfall becomes one more lot without an exact
// open price, carrying the last lot's other fields.
std::deque<Lot> fitLots(const std::deque<Lot>& lots, std::int32_t v) {
    std::deque<Lot> out;
    if (v < 1) return out;
    for (const Lot& lot : lots) {
        if (lot.volume < 1) continue;
        Lot copy = lot;
        copy.volume = std::min(v, lot.volume);
        v -= copy.volume;
        out.push_back(copy);
        if (v < 1) return out;
    }
    Lot filler;
    if (!lots.empty()) filler = lots.back();
    filler.volume = v;
    filler.open_price = 0.0;
    filler.open_price_exact = false;
    out.push_back(filler);
    return out;
}

std::int32_t lotTotal(const std::deque<Lot>& lots) {
    std::int32_t total = 0;
    for (const Lot& lot : lots) total += lot.volume;
    return total;
}

}  // namespace

std::map<std::string, GatewayService::PositionDetail> GatewayService::buildQueryPositionBook(
    const std::vector<pt::TradeUpdate>& trades) {
    gateway_detail::PositionBook book;
    gateway_detail::PositionBook detail;
    gateway_detail::StartOfDayBook startOfDay;
    {
        const gateway_detail::PositionBookState& b = *positionBook;
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        book = b.localPositionBook;
        detail = b.detailPositionBook;
        startOfDay = b.startOfDay;
    }

    // closed long, closed short, opened long, opened short
    std::map<std::string, std::array<std::int64_t, 4>> moved;
    for (const auto& trade : trades) {
        if (!changesBook(trade)) continue;
        const std::string key =
            makePositionBookKey(trade.exchange_id, trade.instrument_id, trade.hedge_flag);
        book[key];
        auto& m = moved[key];
        if (isClose(trade.offset)) {
            if (trade.direction == pt::Direction::SELL) m[0] += trade.volume;
            if (trade.direction == pt::Direction::BUY) m[1] += trade.volume;
        } else if (trade.offset == pt::Offset::OPEN) {
            if (trade.direction == pt::Direction::BUY) m[2] += trade.volume;
            if (trade.direction == pt::Direction::SELL) m[3] += trade.volume;
        }
    }

    for (auto& kv : book) {
        PositionDetail& e = kv.second;
        e.long_today_open_pool = 0;
        e.short_today_open_pool = 0;
        const auto d = detail.find(kv.first);
        const auto start = startOfDay.find(kv.first);
        if (d != detail.end()) {
            e.long_yesterday = d->second.long_yesterday;
            e.short_yesterday = d->second.short_yesterday;
            e.long_yesterday_lots = d->second.long_yesterday_lots;
            e.short_yesterday_lots = d->second.short_yesterday_lots;
        } else if (start == startOfDay.end()) {
            // What the day closed, less what it opened, on top of what is held now.
            const auto m = moved.count(kv.first) ? moved[kv.first] : std::array<std::int64_t, 4>{};
            e.long_yesterday = static_cast<std::int32_t>(
                std::max<std::int64_t>(m[0] - m[2] + e.long_today + e.long_yesterday, 0));
            e.short_yesterday = static_cast<std::int32_t>(
                std::max<std::int64_t>(m[1] - m[3] + e.short_today + e.short_yesterday, 0));
        }
        if (start != startOfDay.end()) {
            // The broker's own figure, whatever the book or the details hold now.
            e.long_yesterday = start->second.long_volume;
            e.short_yesterday = start->second.short_volume;
        }
        e.long_yesterday_lots = fitLots(e.long_yesterday_lots, e.long_yesterday);
        e.short_yesterday_lots = fitLots(e.short_yesterday_lots, e.short_yesterday);
        e.long_yesterday = lotTotal(e.long_yesterday_lots);
        e.short_yesterday = lotTotal(e.short_yesterday_lots);
        e.long_today = 0;
        e.short_today = 0;
        e.long_today_lots.clear();
        e.short_today_lots.clear();
    }
    LOG_INFO("GatewayService: built query-only position book, rows=" +
             std::to_string(book.size()) + ", trades=" + std::to_string(trades.size()));
    return book;
}

void GatewayService::processBufferedQueryTrades(std::uint64_t requestId) {
    auto& state = *tradeReturns;
    std::vector<pt::TradeUpdate> trades;
    {
        std::lock_guard<std::mutex> lock(state.bufferedQueryTradesMutex);
        if (state.bufferedQueryTradeGeneration != requestId) return;
        trades.swap(state.bufferedQueryTrades);
    }

    if (trades.empty()) {
        // One event tells the client the answer is complete; nothing pending changes.
        CloseSplit split;
        split.close_split_available = true;
        emitTradeUpdate(pt::TradeUpdate(), split, true, true, "", requestId);
        return;
    }

    std::stable_sort(trades.begin(), trades.end(), gateway_detail::compareTradeByExchangeTime);

    // The answer's closes are not tracked for the snapshot reconciliation: their split comes
    // from the start-of-day replay below, while the live book they would be compared from
    // already holds them (or is not built yet at login). The live path tracks each close
    // before applying it.

    {
        std::lock_guard<std::mutex> lock(state.pendingQueryTradesMutex);
        if (state.pendingQueryTradeGeneration != 0 &&
            state.pendingQueryTradeGeneration != requestId) {
            state.pendingQueryTrades.clear();
        }
        state.pendingQueryTrades.insert(state.pendingQueryTrades.end(), trades.begin(),
                                        trades.end());
        state.pendingQueryTradeGeneration = requestId;
    }
    if (deferLoginTradeAnswer(trades, requestId)) return;
    publishQueryTradeAnswer(trades, requestId);
}

void GatewayService::publishQueryTradeAnswer(const std::vector<pt::TradeUpdate>& trades,
                                             std::uint64_t requestId) {
    std::set<std::string> answeredPoolKeys;
    for (const auto& trade : trades) {
        if (usesTodayOpenCommissionPool(trade.exchange_id)) {
            answeredPoolKeys.insert(makeTradeDedupKey(trade));
        }
    }

    gateway_detail::PositionBook queryBook = buildQueryPositionBook(trades);
    // A split the live book settled stands: the replay cannot see the lots that exercise
    // declarations held at the time.
    const auto kept = keptCloseSplitsOf(trades);
    std::vector<CloseSplit> splits;
    splits.reserve(trades.size());
    for (std::size_t i = 0; i < trades.size(); ++i) {
        const auto known = kept.find(i);
        const CloseSplit split =
            inferCloseSplitWithBook(trades[i], queryBook, true, "query.trades", true,
                                    known == kept.end() ? nullptr : &known->second);
        splits.push_back(split);
        // The AUTO parents kept across a reset learn their children's fills from the answer,
        // and those still running the ones made while the front was away (a trade the live
        // path applied is known by the same id).
        auto event =
            makeTradeUpdateEvent(trades[i], split, i + 1 == trades.size(), true, "", requestId);
        const std::string day =
            trades[i].trading_day.empty() ? getTradingDay() : trades[i].trading_day;
        routeAutoTradeUpdate(*event, day + "|" + trades[i].exchange_id + "|" + trades[i].trade_id);
        publishTradeUpdateEvent(std::move(event));
    }
    noteLoginTradeAnswer(trades, splits, queryBook);

    struct Correction {
        std::string key;
        pt::TradeUpdate trade;
        CloseSplit split;
    };
    std::vector<Correction> corrections;
    {
        gateway_detail::PositionBookState& b = *positionBook;
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        // Live trades on pool exchanges that the answer did not hold yet, in exchange order.
        std::vector<std::pair<std::string, const pt::TradeUpdate*>> later;
        for (const auto& kv : b.appliedTrades) {
            if (usesTodayOpenCommissionPool(kv.second.exchange_id) &&
                answeredPoolKeys.count(kv.first) == 0) {
                later.emplace_back(kv.first, &kv.second);
            }
        }
        std::stable_sort(later.begin(), later.end(), [](const auto& a, const auto& b) {
            return gateway_detail::compareTradeByExchangeTime(*a.second, *b.second);
        });

        for (const auto& kv : queryBook) {
            if (!usesTodayOpenCommissionPool(kv.first.substr(0, kv.first.find('|')))) continue;
            PositionDetail& live = b.localPositionBook[kv.first];
            live.long_today_open_pool = kv.second.long_today_open_pool;
            live.short_today_open_pool = kv.second.short_today_open_pool;
        }
        for (const auto& entry : later) {
            const pt::TradeUpdate& t = *entry.second;
            const std::string key = makePositionBookKey(t.exchange_id, t.instrument_id, t.hedge_flag);
            if (queryBook.count(key) != 0) continue;
            PositionDetail& live = b.localPositionBook[key];
            live.long_today_open_pool = 0;
            live.short_today_open_pool = 0;
        }

        for (const auto& entry : later) {
            const pt::TradeUpdate& t = *entry.second;
            if (!changesBook(t)) continue;
            PositionDetail& live =
                b.localPositionBook[makePositionBookKey(t.exchange_id, t.instrument_id,
                                                        t.hedge_flag)];
            if (isClose(t.offset)) {
                std::int32_t& pool = t.direction == pt::Direction::BUY
                                         ? live.short_today_open_pool
                                         : live.long_today_open_pool;
                const std::int32_t today = std::min(std::max(pool, 0), t.volume);
                pool -= today;
                const auto stored = b.appliedCloseSplits.find(entry.first);
                if (stored == b.appliedCloseSplits.end()) continue;
                CloseSplit& split = stored->second;
                if (split.commission_split_available &&
                    split.commission_close_today_volume == today &&
                    split.commission_close_yesterday_volume == t.volume - today) {
                    continue;
                }
                split.commission_split_available = true;
                split.commission_close_today_volume = today;
                split.commission_close_yesterday_volume = t.volume - today;
                corrections.push_back({entry.first, t, split});
            } else if (t.offset == pt::Offset::OPEN) {
                if (t.direction == pt::Direction::BUY) live.long_today_open_pool += t.volume;
                if (t.direction == pt::Direction::SELL) live.short_today_open_pool += t.volume;
            }
        }
    }
    if (corrections.empty()) return;

    {
        auto& c = *commission;
        std::lock_guard<std::mutex> lock(c.commissionBackfillMutex);
        for (const auto& fix : corrections) {
            const auto parked = c.pendingCommissionBackfills.find(fix.trade.instrument_id);
            if (parked == c.pendingCommissionBackfills.end()) continue;
            const auto waiting = parked->second.find(fix.key);
            if (waiting != parked->second.end()) waiting->second.split = fix.split;
        }
    }
    for (const auto& fix : corrections) {
        emitTradeUpdate(fix.trade, fix.split, false, true, "commission_pool_correction", 0);
    }
}
