// Close-split reconciliation: outside SHFE and INE a close's today/yesterday split is inferred
// from the book, yesterday first. Each such live close is kept, with the book entry it closed
// against, until the next position snapshot; when the snapshot disagrees with the book on its
// key, the kept closes are split again from what the snapshot shows was closed and go out as
// "close_split_correction" trade events.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "money/commission_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "positions/position_book_state.h"
#include "positions/trade_returns_state.h"

namespace pt = ports::trading;
using gateway_service_detail::isShfeOrIne;
using gateway_service_detail::offsetText;
using gateway_service_detail::usesTodayOpenCommissionPool;

namespace {

std::string kv(const char* key, const std::string& value) {
    return std::string(", ") + key + "=" + value;
}
std::string kv(const char* key, std::int64_t value) { return kv(key, std::to_string(value)); }

const char* splitOffset(std::int32_t today, std::int32_t yesterday) {
    if (today > 0 && yesterday > 0) return "MIXED";
    if (today > 0) return "CLOSETODAY";
    if (yesterday > 0) return "CLOSEYESTERDAY";
    return "UNKNOWN";
}

}  // namespace

bool GatewayService::shouldTrackCloseSplitForPositionReconcile(const pt::TradeUpdate& trade) {
    const bool close = trade.offset == pt::Offset::CLOSE ||
                       trade.offset == pt::Offset::CLOSE_TODAY ||
                       trade.offset == pt::Offset::CLOSE_YESTERDAY;
    return close && !trade.instrument_id.empty() && trade.volume >= 1 &&
           !isShfeOrIne(trade.exchange_id);
}

void GatewayService::trackCloseSplitForPositionReconcile(const pt::TradeUpdate& trade) {
    const std::string key =
        makePositionBookKey(trade.exchange_id, trade.instrument_id, trade.hedge_flag);
    PendingCloseTrade pending;
    pending.trade = trade;
    pending.dedup_key = makeTradeDedupKey(trade);
    {
        const gateway_detail::PositionBookState& b = *positionBook;
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        // Before the first snapshot the book holds nothing this close could be measured from;
        // its split stands and the snapshot sets the volumes.
        if (!b.positionBookInitialized) return;
        pending.snapshot_epoch = b.positionSnapshotEpoch;
        const auto entry = b.localPositionBook.find(key);
        if (entry != b.localPositionBook.end()) pending.book_before = entry->second;
    }
    {
        auto& state = *tradeReturns;
        std::lock_guard<std::mutex> lock(state.pendingCloseTradesMutex);
        auto& kept = state.pendingCloseTrades[key];
        for (const auto& k : kept) {
            if (k.dedup_key == pending.dedup_key) {
                LOG_DEBUG("GatewayService: duplicate pending close split ignored, instrument=" +
                          trade.instrument_id + kv("trade_id", trade.trade_id));
                return;
            }
        }
        kept.push_back(std::move(pending));
    }
    LOG_INFO("GatewayService: tracking non-SHFE close split for position snapshot reconcile, "
             "instrument=" + trade.instrument_id + kv("exchange", trade.exchange_id) +
             kv("trade_id", trade.trade_id) + kv("raw_offset", offsetText(trade.offset)));
}

// A released session or an ended trading day: its closes no longer wait for a snapshot.
void GatewayService::clearPendingCloseTrades() {
    auto& state = *tradeReturns;
    std::lock_guard<std::mutex> lock(state.pendingCloseTradesMutex);
    state.pendingCloseTrades.clear();
}

std::size_t gateway_detail::forgetPendingCloseTradesBefore(TradeReturnsState& state,
                                                          const std::string& day) {
    std::lock_guard<std::mutex> lock(state.pendingCloseTradesMutex);
    std::size_t gone = 0;
    for (auto key = state.pendingCloseTrades.begin(); key != state.pendingCloseTrades.end();) {
        auto& kept = key->second;
        const auto before = kept.size();
        // The de-duplication key starts with the trade's day.
        kept.erase(std::remove_if(kept.begin(), kept.end(),
                                  [&](const GatewayService::PendingCloseTrade& p) {
                                      return p.dedup_key.substr(0, p.dedup_key.find('|')) < day;
                                  }),
                   kept.end());
        gone += before - kept.size();
        key = kept.empty() ? state.pendingCloseTrades.erase(key) : std::next(key);
    }
    return gone;
}

// The caller holds positionBookMutex and has not yet swapped the snapshot in.
void GatewayService::reconcileCloseSplitsFromSnapshotBook(
    std::map<std::string, PositionDetail>& snapshot) {
    gateway_detail::PositionBookState& b = *positionBook;
    auto& state = *tradeReturns;
    std::set<std::string> keys;
    for (const auto& entry : snapshot) keys.insert(entry.first);
    {
        std::lock_guard<std::mutex> lock(state.pendingCloseTradesMutex);
        for (const auto& entry : state.pendingCloseTrades) keys.insert(entry.first);
    }

    std::vector<std::pair<pt::TradeUpdate, CloseSplit>> corrections;
    const PositionDetail none;
    for (const std::string& key : keys) {
        if (isShfeOrIne(key.substr(0, key.find('|')))) continue;
        const auto l = b.localPositionBook.find(key);
        const auto s = snapshot.find(key);
        const PositionDetail& local = l == b.localPositionBook.end() ? none : l->second;
        const PositionDetail& snap = s == snapshot.end() ? none : s->second;
        // A close whose split went out unsure is told again from the snapshot.
        const bool differs = b.unsureCloseSplitKeys.count(key) != 0 ||
                             local.long_today != snap.long_today ||
                             local.long_yesterday != snap.long_yesterday ||
                             local.short_today != snap.short_today ||
                             local.short_yesterday != snap.short_yesterday;
        std::vector<PendingCloseTrade> pending;
        {
            std::lock_guard<std::mutex> lock(state.pendingCloseTradesMutex);
            const auto kept = state.pendingCloseTrades.find(key);
            if (kept != state.pendingCloseTrades.end()) {
                if (differs) pending = std::move(kept->second);
                state.pendingCloseTrades.erase(kept);
            }
        }
        if (!differs) continue;

        LOG_WARN(std::string("[CloseSplitReconcile] GatewayService: local position book differs "
                             "from query snapshot; refreshing") +
                 (pending.empty() ? "" : " and correcting pending close splits") +
                 kv("key", key) + kv("local_long_td", local.long_today) +
                 kv("local_long_yd", local.long_yesterday) +
                 kv("local_short_td", local.short_today) +
                 kv("local_short_yd", local.short_yesterday) +
                 kv("snapshot_long_td", snap.long_today) +
                 kv("snapshot_long_yd", snap.long_yesterday) +
                 kv("snapshot_short_td", snap.short_today) +
                 kv("snapshot_short_yd", snap.short_yesterday) +
                 kv("pending_trades", static_cast<std::int64_t>(pending.size())));
        if (pending.empty()) continue;

        // What each bucket lost between the first kept close and the snapshot.
        const PositionDetail& before = pending.front().book_before;
        std::int32_t longToday = std::max(before.long_today - snap.long_today, 0);
        std::int32_t longYesterday = std::max(before.long_yesterday - snap.long_yesterday, 0);
        std::int32_t shortToday = std::max(before.short_today - snap.short_today, 0);
        std::int32_t shortYesterday = std::max(before.short_yesterday - snap.short_yesterday, 0);

        for (const PendingCloseTrade& p : pending) {
            const pt::TradeUpdate& t = p.trade;
            CloseSplit split;
            std::int32_t need = t.volume;
            if (t.direction == pt::Direction::SELL || t.direction == pt::Direction::BUY) {
                const bool sell = t.direction == pt::Direction::SELL;
                std::int32_t& yd = sell ? longYesterday : shortYesterday;
                std::int32_t& td = sell ? longToday : shortToday;
                const std::int32_t y = std::min(need, yd);
                const std::int32_t d = std::min(need - y, td);
                yd -= y;
                td -= d;
                split.close_yesterday_volume = y;
                split.close_today_volume = d;
                need -= y + d;
            }
            if (usesTodayOpenCommissionPool(t.exchange_id)) {
                // A trade answer may have rebuilt the pool since the close was tracked and
                // corrected its stored split ("commission_pool_correction"); the snapshot tells
                // nothing about pools, so that split stands. Otherwise the pool it closed against.
                const auto stored = b.appliedCloseSplits.find(p.dedup_key);
                if (stored != b.appliedCloseSplits.end() &&
                    stored->second.commission_split_available) {
                    split.commission_close_today_volume =
                        stored->second.commission_close_today_volume;
                    split.commission_close_yesterday_volume =
                        stored->second.commission_close_yesterday_volume;
                } else {
                    const std::int32_t pool = t.direction == pt::Direction::BUY
                                                  ? p.book_before.short_today_open_pool
                                                  : p.book_before.long_today_open_pool;
                    const std::int32_t today = std::min(std::max(pool, 0), t.volume);
                    split.commission_close_today_volume = today;
                    split.commission_close_yesterday_volume = t.volume - today;
                }
                split.commission_split_available = true;
            }
            split.close_split_available = need == 0;
            split.inferred_offset =
                splitOffset(split.close_today_volume, split.close_yesterday_volume);
            // A snapshot taken before the close (its answer still on the way when the close
            // was applied) shows nothing closed: it cannot unmake a split the book knew.
            const auto known = b.appliedCloseSplits.find(p.dedup_key);
            if (need > 0 && known != b.appliedCloseSplits.end() &&
                known->second.close_split_available) {
                LOG_WARN("[CloseSplitReconcile] GatewayService: snapshot does not explain close; "
                         "keeping its known split, key=" +
                         key + kv("trade_id", t.trade_id) + kv("unknown_volume", need) +
                         kv("inferred_offset", known->second.inferred_offset));
                continue;
            }
            if (need > 0) {
                LOG_WARN("[CloseSplitReconcile] GatewayService: corrected close split still "
                         "unavailable after snapshot reconcile, key=" +
                         key + kv("trade_id", t.trade_id) + kv("unknown_volume", need));
            }
            b.appliedTradeKeys.insert(p.dedup_key);
            b.appliedTrades[p.dedup_key] = t;
            b.appliedCloseSplits[p.dedup_key] = split;
            if (split.close_split_available) b.keptCloseSplits[keptSplitKey(t, p.dedup_key)] = split;
            LOG_INFO("GatewayService: corrected close split from position snapshot, key=" + key +
                     kv("trade_id", t.trade_id) + kv("inferred_offset", split.inferred_offset) +
                     kv("close_today", split.close_today_volume) +
                     kv("close_yesterday", split.close_yesterday_volume) +
                     kv("comm_close_today", split.commission_close_today_volume) +
                     kv("comm_close_yesterday", split.commission_close_yesterday_volume) +
                     kv("comm_split_available", split.commission_split_available ? "1" : "0"));
            corrections.emplace_back(t, split);
        }
    }

    b.unsureCloseSplitKeys.clear();
    // Still under the book lock: the events carry no position totals and only queue. Their
    // instruments are position keys, subscribed by the position refresh, so no subscription
    // is asked for here.
    for (const auto& fix : corrections) {
        pushEvent(Event::Type::TradeUpdate,
                  makeTradeUpdateEvent(fix.first, fix.second, false, true,
                                       "close_split_correction", 0, true));
    }
}
