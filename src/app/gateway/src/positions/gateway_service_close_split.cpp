// Close splits: which of a trade's closed volume came from today's and from yesterday's lots,
// what the commission charges at the close-today rate, and the close profit of the lots taken.
// The same step moves the position book: an open adds a today lot, a close consumes lots.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "money/commission_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "positions/position_book_state.h"
#include "positions/trade_returns_state.h"
#include "common/text_trim.h"

namespace pt = ports::trading;
using Lot = GatewayService::PositionDetail::Lot;
using gateway_service_detail::isShfeOrIne;
using gateway_service_detail::offsetText;
using gateway_service_detail::usesTodayOpenCommissionPool;

namespace {

// Every pair starts with a comma, so the result is appended straight after a message that already
// ends in its first value.
std::string keys(std::initializer_list<std::pair<const char*, std::string>> list) {
    std::string out;
    for (const auto& kv : list) out += std::string(", ") + kv.first + "=" + kv.second;
    return out;
}

// Running totals of one split while lots are consumed.
struct Consumption {
    // Volume taken from the buckets, against which the two counts below are compared: a profit is
    // complete only when its count reaches this total.
    std::int32_t total = 0;
    std::int32_t byDateCounted = 0;
    std::int32_t byTradeCounted = 0;
};

// Takes `k` from the oldest lots first and adds up the close profit in two ways. By date, a today
// lot is measured from its open price and a yesterday lot from the last settlement; by trade, both
// are measured from the open price. Selling 1 at 105 from a yesterday lot opened at 98 and settled
// at 102 adds 3 by date and 7 by trade. The sums are price difference times volume, with no
// contract multiplier.
void consumeLots(std::deque<Lot>& lots, std::int32_t k, bool todayBucket,
                 const pt::TradeUpdate& trade, bool withCloseProfit,
                 GatewayService::CloseSplit& split, Consumption& c) {
    const bool sell = trade.direction == pt::Direction::SELL;
    auto profit = [&](double reference, std::int32_t take) {
        return (sell ? trade.price - reference : reference - trade.price) * take;
    };
    // Can stop with `k` left when the lots hold less than the bucket's figure. The caller has
    // already counted all of `k` in the total, so both profits then end as unavailable.
    while (k > 0 && !lots.empty()) {
        Lot& lot = lots.front();
        const std::int32_t take = std::min(k, lot.volume);
        if (lot.volume > 0 && withCloseProfit) {
            const double reference = todayBucket ? lot.open_price : lot.last_settlement_price;
            const bool valid = todayBucket ? lot.open_price_exact : lot.last_settlement_price_valid;
            // A lot without a usable reference is still consumed but not counted, which marks the
            // profit as incomplete.
            if (valid && std::isfinite(reference)) {
                split.close_profit_sum += profit(reference, take);
                c.byDateCounted += take;
            }
            if (lot.open_price_exact && std::isfinite(lot.open_price)) {
                split.close_profit_by_trade_sum += profit(lot.open_price, take);
                c.byTradeCounted += take;
            }
        }
        lot.volume -= take;
        if (lot.volume <= 0) lots.pop_front();
        k -= take;
    }
}

void finishSplit(GatewayService::CloseSplit& split, bool open, const Consumption& c) {
    if (open) {
        split.inferred_offset = "OPEN";
    } else if (split.close_today_volume > 0 && split.close_yesterday_volume > 0) {
        split.inferred_offset = "MIXED";
    } else if (split.close_today_volume > 0) {
        split.inferred_offset = "CLOSETODAY";
    } else if (split.close_yesterday_volume > 0) {
        split.inferred_offset = "CLOSEYESTERDAY";
    } else {
        split.inferred_offset = "UNKNOWN";
    }
    // With nothing consumed the profit fields stay as they were. Otherwise the sum is stored even
    // when incomplete, so a reader must look at the available flag before using it.
    if (c.total > 0) {
        split.close_profit = split.close_profit_sum;
        split.close_profit_available = c.total == c.byDateCounted;
        split.close_profit_by_trade = split.close_profit_by_trade_sum;
        split.close_profit_by_trade_available = c.total == c.byTradeCounted;
    }
}

}  // namespace

// Besides describing the trade, this moves `book`, so a trade must pass through once only for a
// given book. The live path makes sure of that with its dedup key and holds the book's mutex; the
// other caller hands in a copy. `known`, when given, is a split already established for this trade
// and takes precedence over the yesterday-first rule outside SHFE and INE.
GatewayService::CloseSplit GatewayService::inferCloseSplitWithBook(
    const pt::TradeUpdate& trade, std::map<std::string, PositionDetail>& book,
    bool bookInitialized, const std::string& context, bool withCloseProfit,
    const CloseSplit* known) const {
    CloseSplit split;
    if (trade.instrument_id.empty() || trade.volume <= 0) {
        split.close_split_available = true;
        return split;
    }
    const bool open = trade.offset == pt::Offset::OPEN;
    // An open needs no earlier position and is booked even before the book is initialized. A close
    // has no lots to draw on yet, so it returns before the book is touched.
    if (!open && !bookInitialized) {
        LOG_WARN("GatewayService: local position book not initialized, close split unavailable, "
                 "instrument=" + trade.instrument_id +
                 keys({{"exchange", trade.exchange_id}, {"trade_id", trade.trade_id},
                       {"context", context}}));
        return split;
    }
    // Creates an empty entry for a key not seen before. A close on it finds both buckets at 0 and
    // ends with its whole volume unassigned.
    PositionDetail& entry =
        book[makePositionBookKey(trade.exchange_id, trade.instrument_id, trade.hedge_flag)];
    Consumption consumed;

    if (open) {
        Lot lot;
        lot.volume = trade.volume;
        lot.open_price = trade.price;
        // A missing or zero price still adds the lot, so the volumes stay right; only profits
        // measured from its open price become unavailable.
        lot.open_price_exact = std::isfinite(trade.price) && trade.price > 0.0;
        const bool pool = usesTodayOpenCommissionPool(trade.exchange_id);
        if (trade.direction == pt::Direction::BUY) {
            entry.long_today += trade.volume;
            entry.long_today_lots.push_back(lot);
            // The pool grows beside the lots because closes draw on the two in different orders:
            // the lots yesterday first, the pool today first.
            if (pool) entry.long_today_open_pool += trade.volume;
        } else if (trade.direction == pt::Direction::SELL) {
            entry.short_today += trade.volume;
            entry.short_today_lots.push_back(lot);
            if (pool) entry.short_today_open_pool += trade.volume;
        }
        split.close_split_available = true;
        finishSplit(split, true, consumed);
        return split;
    }
    if (trade.offset == pt::Offset::UNKNOWN) {
        LOG_WARN("GatewayService: unsupported trade offset for close split, instrument=" +
                 trade.instrument_id + ", offset=" + offsetText(trade.offset));
        finishSplit(split, false, consumed);
        return split;
    }

    // A BUY closes the short side; every other direction the long side.
    const bool closesLong = trade.direction != pt::Direction::BUY;
    // From here on the names stand for the side being closed, so the steps below serve long and
    // short alike.
    std::int32_t& today = closesLong ? entry.long_today : entry.short_today;
    std::int32_t& yesterday = closesLong ? entry.long_yesterday : entry.short_yesterday;
    auto& todayLots = closesLong ? entry.long_today_lots : entry.short_today_lots;
    auto& yesterdayLots = closesLong ? entry.long_yesterday_lots : entry.short_yesterday_lots;
    const std::int32_t tdBefore = today;
    const std::int32_t ydBefore = yesterday;
    // Volume still to be assigned to a bucket; what is left at the end is what the book could not
    // explain.
    std::int32_t need = trade.volume;

    // Lots a standing exercise declaration holds: a close takes them last, an execution first.
    std::int32_t noneHeld = 0;
    // Only long lots can be held by a declaration. For a short close both names refer to the same
    // local zero, so the held arithmetic below changes nothing.
    std::int32_t& heldToday = closesLong ? entry.long_exercise_held_today : noneHeld;
    std::int32_t& heldYesterday = closesLong ? entry.long_exercise_held_yesterday : noneHeld;
    // Takes the least of the bucket, the volume still needed and the limit, never below 0, and
    // moves the bucket, the split, the lots and the need together. A bucket of 3, a need of 5 and
    // a limit of 2 take 2 and leave a need of 3.
    auto take = [&](bool fromToday, std::int32_t limit = INT32_MAX) {
        std::int32_t& bucket = fromToday ? today : yesterday;
        const std::int32_t k = std::max(0, std::min({bucket, need, limit}));
        bucket -= k;
        (fromToday ? split.close_today_volume : split.close_yesterday_volume) += k;
        consumed.total += k;
        consumeLots(fromToday ? todayLots : yesterdayLots, k, fromToday, trade, withCloseProfit,
                    split, consumed);
        need -= k;
    };

    const bool explicitExchange = isShfeOrIne(trade.exchange_id);
    const bool pool = usesTodayOpenCommissionPool(trade.exchange_id);
    if (explicitExchange) {
        if (trade.offset == pt::Offset::CLOSE) {
            LOG_WARN("GatewayService: SHFE/INE trade returned Close without today/yesterday, "
                     "treating as CloseYesterday, instrument=" +
                     trade.instrument_id + ", trade_id=" + trade.trade_id);
        }
        // On SHFE and INE the offset names the bucket and nothing spills into the other: closing 5
        // of today with 3 there leaves 2 unassigned, even if yesterday has lots.
        take(trade.offset == pt::Offset::CLOSE_TODAY);
    } else {
        if (trade.exchange_id.empty()) {
            LOG_WARN("GatewayService: trade exchange_id missing, applying non-SHFE Close yd-first "
                     "rule, instrument=" + trade.instrument_id +
                     keys({{"trade_id", trade.trade_id}, {"context", context}}));
        } else if (trade.offset == pt::Offset::CLOSE_YESTERDAY) {
            LOG_WARN("GatewayService: non-SHFE explicit CloseYesterday ignored for actual close "
                     "split, instrument=" + trade.instrument_id +
                     keys({{"exchange", trade.exchange_id}, {"context", context}}));
        } else if (trade.offset == pt::Offset::CLOSE_TODAY) {
            LOG_WARN("GatewayService: non-SHFE explicit CloseToday ignored for actual close "
                     "split, instrument=" + trade.instrument_id +
                     keys({{"exchange", trade.exchange_id}, {"context", context}}));
        }
        // A known split is used only when it covers the full volume, and each part is still
        // limited by its bucket. Known as 3 yesterday and 2 today against a book of 1 and 4, it
        // takes 1 and 2 here, and the fallback below takes the last 2 from today.
        if (known && known->close_split_available &&
            known->close_today_volume + known->close_yesterday_volume == trade.volume) {
            take(false, known->close_yesterday_volume);
            take(true, known->close_today_volume);
        } else if (isExecutionTrade(trade)) {
            // The held count falls by what really left the bucket, which can be less than the
            // limit passed in.
            const std::int32_t ydBeforeTake = yesterday;
            take(false, heldYesterday);
            heldYesterday -= ydBeforeTake - yesterday;
            const std::int32_t tdBeforeTake = today;
            take(true, heldToday);
            heldToday -= tdBeforeTake - today;
        } else {
            // Free lots go first on both dates, and held lots only through the fallback. With
            // yesterday 5 (2 held) and today 4 (1 held), a close of 7 takes 3 and 3 free lots,
            // then 1 held lot of yesterday.
            take(false, std::max(yesterday - heldYesterday, 0));
            take(true, std::max(today - heldToday, 0));
        }
        // Takes whatever is still needed without regard to held lots, yesterday before today.
        if (need > 0) take(false);
        if (need > 0) take(true);
    }
    // Never more held than is left.
    heldYesterday = std::max(std::min(heldYesterday, yesterday), 0);
    // Apart from an execution's own takes, the steps above do not lower the held counts, so this
    // cap does. In the example of 7 closed, yesterday ends at 1 and its held count drops from 2 to
    // 1.
    heldToday = std::max(std::min(heldToday, today), 0);

    // The commission split is counted apart from the lots: volume opened today is charged first,
    // whichever lots were closed. A pool of 4 and a close of 6 give 4 at the close-today rate and
    // 2 at the other, even if all 6 lots were yesterday's. It uses the full trade volume, so it is
    // available even when the lots do not suffice.
    if (pool) {
        std::int32_t& openPool = closesLong ? entry.long_today_open_pool : entry.short_today_open_pool;
        const std::int32_t t = std::min(std::max(openPool, 0), trade.volume);
        openPool -= t;
        split.commission_close_today_volume = t;
        split.commission_close_yesterday_volume = trade.volume - t;
        split.commission_split_available = true;
    }

    // When lots are missing, the parts that were found stay in the split and stay removed from the
    // book; the flag says that they do not add up to the trade.
    split.close_split_available = need == 0;
    if (need > 0) {
        LOG_WARN("GatewayService: insufficient local position for close split, instrument=" +
                 trade.instrument_id +
                 keys({{"exchange", trade.exchange_id},
                       {"trade_id", trade.trade_id},
                       {"volume", std::to_string(trade.volume)},
                       {"unknown_volume", std::to_string(need)},
                       {"book_initialized", bookInitialized ? "1" : "0"},
                       {"context", context}}));
    }
    const char* rule = explicitExchange ? "explicit"
                       : pool           ? "non_shfe_yd_first+today_open_comm_today_first"
                                        : "non_shfe_yd_first";
    LOG_INFO("GatewayService: close split inferred, instrument=" + trade.instrument_id +
             keys({{"exchange", trade.exchange_id},
                   {"trade_id", trade.trade_id},
                   {"raw_offset", offsetText(trade.offset)},
                   {"volume", std::to_string(trade.volume)},
                   {"td_before", std::to_string(tdBefore)},
                   {"yd_before", std::to_string(ydBefore)},
                   {"close_today", std::to_string(split.close_today_volume)},
                   {"close_yesterday", std::to_string(split.close_yesterday_volume)},
                   {"comm_close_today", std::to_string(split.commission_close_today_volume)},
                   {"comm_close_yesterday",
                    std::to_string(split.commission_close_yesterday_volume)},
                   {"comm_split_available", split.commission_split_available ? "1" : "0"},
                   {"rule", rule},
                   {"context", context}}));
    // Must follow the last take, since the offset text and the profit flags are read from the
    // final totals.
    finishSplit(split, false, consumed);
    return split;
}

// The live path: answers a trade already applied from its stored split, passes a trade of an ended
// day elsewhere, and otherwise moves the live book and remembers the result. The lookup and the
// update happen under one lock, so two deliveries of the same trade cannot both move the book.
GatewayService::CloseSplit GatewayService::inferCloseSplitAndApplyPosition(
    const pt::TradeUpdate& trade) {
    if (trade.instrument_id.empty() || trade.volume <= 0) {
        CloseSplit split;
        split.close_split_available = true;
        return split;
    }
    // Read before the book lock: the trading day comes from the trader API.
    const std::string key = makeTradeDedupKey(trade);
    gateway_detail::PositionBookState& b = *positionBook;
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    const auto stored = b.appliedCloseSplits.find(key);
    if (stored != b.appliedCloseSplits.end()) {
        if (b.appliedTradeKeys.count(key) != 0) {
            LOG_DEBUG("GatewayService: duplicate trade split reused, instrument=" +
                      trade.instrument_id + ", trade_id=" + trade.trade_id);
        }
        return stored->second;
    }
    const std::string tradeDay = gateway_detail::trimString(trade.trading_day);
    // Days are compared as text. A trade with no day, or a book with no day yet, is treated as
    // current.
    if (!b.todayOf.empty() && !tradeDay.empty() && tradeDay < b.todayOf) {
        return splitOfEndedDayTradeLocked(trade, key);
    }
    CloseSplit split = inferCloseSplitWithBook(trade, b.localPositionBook,
                                               b.positionBookInitialized, "live", true);
    const std::string bookKey =
        makePositionBookKey(trade.exchange_id, trade.instrument_id, trade.hedge_flag);
    // Only sells are concerned, because the held lots are on the long side. The book keeps the
    // move and the split keeps its volumes; only the claim to know them is withdrawn.
    if (split.close_split_available && trade.offset != pt::Offset::OPEN &&
        trade.direction == pt::Direction::SELL && b.heldOverGuessedFreeze.count(bookKey) != 0) {
        // Which lots the declarations hold rests on a guessed freeze: the split is the
        // broker's to tell, and the next position answer corrects it.
        split.close_split_available = false;
        split.inferred_offset = "UNKNOWN";
        b.unsureCloseSplitKeys.insert(bookKey);
        LOG_WARN("GatewayService: close split unsure until the next position answer, key=" +
                 bookKey + ", trade_id=" + trade.trade_id);
    }
    // A close that came before the book was initialized is not remembered: it moved nothing, so a
    // later delivery must be worked out afresh instead of meeting an empty stored split.
    if (split.close_split_available || trade.offset == pt::Offset::OPEN ||
        b.positionBookInitialized) {
        b.appliedTradeKeys.insert(key);
        b.appliedTrades[key] = trade;
        b.appliedCloseSplits[key] = split;
        // Only splits known in full are kept here, under a key that includes the side.
        if (split.close_split_available) b.keptCloseSplits[keptSplitKey(trade, key)] = split;
    }
    if (trade.offset != pt::Offset::OPEN && trade.direction == pt::Direction::SELL) {
        // As the broker: yesterday's lots a close took leave other closes' freeze on today's.
        const auto entry = b.localPositionBook.find(bookKey);
        // The entry can be absent, since a close before initialization creates none.
        if (entry != b.localPositionBook.end()) {
            // Lots held by a declaration cannot back a close's freeze: 6 yesterday lots with 2
            // held leave 4 for the closes.
            b.closeOrderFreezes.fitYesterday(
                bookKey, entry->second.long_yesterday -
                             std::max(entry->second.long_exercise_held_yesterday, 0));
        }
    }
    noteLiveVolumeChangeLocked(bookKey);
    return split;
}

// Registers a trade under the same key as the live path but leaves position volumes and lots
// alone, so a later delivery finds the stored split and does not move the book. If the trade is
// already registered, the stored split wins over the one passed in.
GatewayService::CloseSplit GatewayService::recordTradeSplitWithoutVolumes(
    const pt::TradeUpdate& trade, const CloseSplit& split) {
    const std::string key = makeTradeDedupKey(trade);
    gateway_detail::PositionBookState& b = *positionBook;
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    const auto stored = b.appliedCloseSplits.find(key);
    if (stored != b.appliedCloseSplits.end()) return stored->second;
    b.appliedTradeKeys.insert(key);
    b.appliedTrades[key] = trade;
    b.appliedCloseSplits[key] = split;
    // The today-open pools are the gateway's own count, which no snapshot carries: they follow
    // the trade as if it had been applied.
    if (usesTodayOpenCommissionPool(trade.exchange_id)) {
        PositionDetail& entry = b.localPositionBook[makePositionBookKey(
            trade.exchange_id, trade.instrument_id, trade.hedge_flag)];
        const bool buy = trade.direction == pt::Direction::BUY;
        if (trade.offset == pt::Offset::OPEN) {
            if (buy) entry.long_today_open_pool += trade.volume;
            if (trade.direction == pt::Direction::SELL) entry.short_today_open_pool += trade.volume;
        } else if (split.commission_split_available) {
            // A buy closes the short side, so it draws on the short pool. The pool stops at 0 when
            // it holds less than the split charges.
            std::int32_t& pool = buy ? entry.short_today_open_pool : entry.long_today_open_pool;
            pool = std::max(pool - split.commission_close_today_volume, 0);
        }
    }
    LOG_INFO("GatewayService: replayed trade split recorded without volume change, instrument=" +
             trade.instrument_id +
             keys({{"trade_id", trade.trade_id},
                   {"inferred_offset", split.inferred_offset},
                   {"close_today", std::to_string(split.close_today_volume)},
                   {"close_yesterday", std::to_string(split.close_yesterday_volume)}}));
    return split;
}

// Works out what a trade's split would be without moving the live book. Only the one entry is
// copied under the lock; the inference, which consumes lots and writes logs, runs on the copy
// after the lock is released.
GatewayService::CloseSplit GatewayService::inferCloseSplitOnBookCopy(
    const pt::TradeUpdate& trade, const std::string& context) const {
    gateway_detail::PositionBook copy;
    bool initialized = false;
    {
        const gateway_detail::PositionBookState& b = *positionBook;
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        initialized = b.positionBookInitialized;
        const std::string key =
            makePositionBookKey(trade.exchange_id, trade.instrument_id, trade.hedge_flag);
        const auto entry = b.localPositionBook.find(key);
        // Without an entry the copy stays empty, and a close then reports its volume as
        // unassigned.
        if (entry != b.localPositionBook.end()) copy.insert(*entry);
    }
    CloseSplit split = inferCloseSplitWithBook(trade, copy, initialized, context, true);
    gateway_detail::completeExplicitCloseClass(trade, split);
    return split;
}

// On SHFE and INE the offset alone tells the date, so the volumes can be given even when the book
// lacks the lots. A plain close counts as yesterday's, as in the split from the book. Other
// exchanges, and splits already available, are left as they are.
void gateway_detail::completeExplicitCloseClass(const pt::TradeUpdate& trade,
                                                GatewayService::CloseSplit& split) {
    const bool close = trade.offset == pt::Offset::CLOSE ||
                       trade.offset == pt::Offset::CLOSE_TODAY ||
                       trade.offset == pt::Offset::CLOSE_YESTERDAY;
    if (!close || split.close_split_available || trade.volume < 1 ||
        !isShfeOrIne(trade.exchange_id)) {
        return;
    }
    const bool today = trade.offset == pt::Offset::CLOSE_TODAY;
    split.close_today_volume = today ? trade.volume : 0;
    split.close_yesterday_volume = today ? 0 : trade.volume;
    split.close_split_available = true;
    split.inferred_offset = today ? "CLOSETODAY" : "CLOSEYESTERDAY";
    // Any profit gathered from the few lots that were found covers only part of the volume, so it
    // is cleared together with its flags.
    split.close_profit = 0.0;
    split.close_profit_available = false;
    split.close_profit_by_trade = 0.0;
    split.close_profit_by_trade_available = false;
}

// The broker's today_position can exceed its position; today is capped by the position, as in
// the book's own snapshot rows, so the two never disagree on one row.
GatewayService::PositionDetail GatewayService::derivePositionSplitFromSnapshot(
    const pt::PositionUpdate& row) {
    // Only the volumes of the row's side are filled in: no lots, prices or pools. A direction
    // other than long or short gives an entry without volumes.
    PositionDetail entry;
    const auto split = gateway_detail::splitPositionVolumes(row.position, row.today_position);
    if (row.posi_direction == pt::PositionDirection::LONG) {
        entry.long_today = split.today;
        entry.long_yesterday = split.yesterday;
    } else if (row.posi_direction == pt::PositionDirection::SHORT) {
        entry.short_today = split.today;
        entry.short_yesterday = split.yesterday;
    }
    return entry;
}

// Both sides of one exchange trade share its id: the side tells them apart.
std::string GatewayService::keptSplitKey(const pt::TradeUpdate& trade,
                                         const std::string& dedupKey) {
    return dedupKey + "|" + std::to_string(static_cast<int>(trade.direction));
}

// A trade that carries no trading day gets the current one from getTradingDay, so callers build
// this key before they take the book's mutex. The side is not part of it; keptSplitKey adds that
// where it is needed.
std::string GatewayService::makeTradeDedupKey(const pt::TradeUpdate& trade) const {
    const std::string day = trade.trading_day.empty() ? getTradingDay() : trade.trading_day;
    return day + "|" + trade.exchange_id + "|" + trade.instrument_id + "|" + trade.trade_id;
}

// Returns the splits by index into `trades`. Opens, and closes with no kept split, are simply
// absent, so a caller must not read a missing index as a split of zero.
std::map<std::size_t, GatewayService::CloseSplit> GatewayService::keptCloseSplitsOf(
    const std::vector<pt::TradeUpdate>& trades) const {
    // All keys are built before the lock is taken, since each may have to ask for the trading day.
    std::vector<std::string> keys;
    keys.reserve(trades.size());
    for (const auto& trade : trades) keys.push_back(keptSplitKey(trade, makeTradeDedupKey(trade)));
    std::map<std::size_t, CloseSplit> out;
    const gateway_detail::PositionBookState& b = *positionBook;
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    for (std::size_t i = 0; i < trades.size(); ++i) {
        if (trades[i].offset == pt::Offset::OPEN) continue;
        const auto kept = b.keptCloseSplits.find(keys[i]);
        if (kept != b.keptCloseSplits.end()) out.emplace(i, kept->second);
    }
    return out;
}

// Drops only the kept splits. The applied trades and their stored splits remain, so a repeated
// trade is still recognized after this.
void GatewayService::clearKeptCloseSplits() {
    gateway_detail::PositionBookState& b = *positionBook;
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    b.keptCloseSplits.clear();
}
