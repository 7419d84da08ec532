// Trade events: one "trade.update" per broker trade, with its close split, its commission and
// close profit in money, the position totals after it, and where it came from.

#include <memory>

#include "money/commission_state.h"
#include "gateway/ctp_date.h"
#include "gateway/gateway_service.h"
#include "gateway/types_orders.h"
#include "infra/logger.h"
#include "positions/position_book_state.h"

namespace pt = ports::trading;
namespace gt = gateway::types;

// Dashes are dropped wherever they stand, and what remains must be exactly eight ASCII digits:
// "1234-56-78" gives "12345678", while "1234-5-6" leaves six digits and gives an empty string.
// Only the form is checked, not the calendar, and callers must read an empty result as no usable
// date.
std::string gateway::normalizeCtpDate(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c != '-') digits.push_back(c);
    }
    if (digits.size() != 8) return std::string();
    for (char c : digits) {
        if (c < '0' || c > '9') return std::string();
    }
    return digits;
}

// Builds the event without sending it, so a caller can still route it to the AUTO book or
// overwrite its position totals before publishTradeUpdateEvent. It is not free of side effects: a
// missing commission rate is queried here and the trade may be parked for a backfill. Pass
// callerHoldsPositionBook as true whenever this thread already owns positionBookMutex, because
// even try_lock on a std::mutex the thread holds is undefined behaviour.
std::shared_ptr<gt::TradeUpdateEvent> GatewayService::makeTradeUpdateEvent(
    const pt::TradeUpdate& trade, const CloseSplit& split, bool isLast, bool isQueryResponse,
    const std::string& eventSource, std::uint64_t queryGeneration, bool callerHoldsPositionBook) {
    auto event = std::make_shared<gt::TradeUpdateEvent>();
    gt::TradeUpdateEvent& e = *event;
    populateEventSessionIdentity(e.provider_id, e.provider_session_id, e.account_id);
    if (isExecutionTrade(trade)) {
        // Its exchange id is the declaration's: an order's of the same number is another one.
        e.client_order_id = executionDeclarationId(trade).value_or("");
    } else {
        e.client_order_id = orderSysIdToClientOrderId(trade.exchange_id, trade.order_sys_id);
        // The same fallback as in applyLiveTrade, so the event and the order activity book name
        // the same order.
        if (e.client_order_id.empty()) e.client_order_id = trade.order_ref;
    }
    e.instrument_id = trade.instrument_id;
    e.exchange_id = trade.exchange_id;
    e.order_sys_id = trade.order_sys_id;
    e.trade_id = trade.trade_id;
    e.direction = trade.direction;
    e.offset = trade.offset;
    e.trade_type = trade.trade_type;
    e.hedge_flag = trade.hedge_flag;
    e.price = trade.price;
    e.volume = trade.volume;

    // The position split and the commission split travel separately: a pool correction rewrites
    // the commission volumes and leaves the position volumes as they were.
    e.close_today_volume = split.close_today_volume;
    e.close_yesterday_volume = split.close_yesterday_volume;
    e.close_split_available = split.close_split_available;
    e.comm_close_today = split.commission_close_today_volume;
    e.comm_close_yesterday = split.commission_close_yesterday_volume;
    e.comm_split_available = split.commission_split_available;
    e.inferred_offset = split.inferred_offset;

    // Never wait for the book: the snapshot reconciliation builds events while it holds it.
    if (!callerHoldsPositionBook) {
        gateway_detail::PositionBookState& b = *positionBook;
        // If another thread has the book, the event goes out without totals from here;
        // applyLiveTrade may still set them from positionAfter.
        std::unique_lock<std::mutex> lock(b.positionBookMutex, std::try_to_lock);
        if (lock.owns_lock()) {
            const std::string key =
                makePositionBookKey(trade.exchange_id, trade.instrument_id, trade.hedge_flag);
            const auto entry = b.localPositionBook.find(key);
            // A key that may miss trades made after the broker's snapshot has no figure.
            if (entry != b.localPositionBook.end() && b.uncertainPositionKeys.count(key) == 0) {
                // For a query row too, these are the live book's totals at this moment, not those
                // of the replay after that row.
                e.long_position = entry->second.long_today + entry->second.long_yesterday;
                e.short_position = entry->second.short_today + entry->second.short_yesterday;
            }
        }
    }

    if (!e.instrument_id.empty()) {
        const int multiple = cachedVolumeMultiple(e.instrument_id);
        // The split's profit sums lack the contract multiplier: a sum of 3 with a multiple of 10
        // becomes 30. Without a multiple of at least 1 both profits stay unmarked.
        if (multiple >= 1) {
            if (split.close_profit_available) {
                e.close_profit = split.close_profit_sum * multiple;
                e.close_profit_available = true;
            }
            if (split.close_profit_by_trade_available) {
                e.close_profit_by_trade = split.close_profit_by_trade_sum * multiple;
                e.close_profit_by_trade_available = true;
            }
        }
    }

    // Commission needs to know which class of volume the trade falls in; either split, or an
    // offset and trade type that settle it alone, is enough.
    const bool classKnown =
        e.close_split_available || e.comm_split_available ||
        gateway_service_detail::hasExplicitCommissionClass(trade.offset, trade.trade_type);
    gt::InstrumentCommissionRateEvent rate;
    int multiple = 0;
    if (classKnown && resolveCommissionRateForTrade(e.instrument_id, &rate, &multiple)) {
        e.commission = calculateTradeCommissionWithRate(e, rate, multiple);
        e.commission_available = true;
    } else if (!trade.instrument_id.empty()) {
        // Only a trade with a known class is parked, since the backfill works from the split
        // stored here. publishQueryTradeAnswer may replace that split while it waits.
        if (classKnown) trackPendingCommissionBackfill(trade, split);
        queryInstrumentCommissionRate(trade.instrument_id);
    }

    e.trade_time = trade.trade_time;
    e.trade_date = trade.trade_date.empty() ? trade.trading_day : trade.trade_date;
    e.is_last = isLast;
    e.is_query_response = isQueryResponse;
    e.query_generation = queryGeneration;
    e.session_generation = currentSessionGen();
    // An explicit source wins over the flag: a pool correction is sent with isQueryResponse true
    // and would otherwise be labelled "query_response".
    e.event_source = !eventSource.empty() ? eventSource
                     : isQueryResponse    ? "query_response"
                                          : "realtime";
    return event;
}

void GatewayService::emitTradeUpdate(const pt::TradeUpdate& trade, const CloseSplit& split,
                                     bool isLast, bool isQueryResponse,
                                     const std::string& eventSource, std::uint64_t queryGeneration,
                                     bool callerHoldsPositionBook) {
    publishTradeUpdateEvent(makeTradeUpdateEvent(trade, split, isLast, isQueryResponse,
                                                 eventSource, queryGeneration,
                                                 callerHoldsPositionBook));
}

void GatewayService::publishTradeUpdateEvent(std::shared_ptr<gt::TradeUpdateEvent> event) {
    ensureTradeMarketDataSubscription(event->instrument_id);
    // Counted once per trade id by the engine, so a trade published twice counts once.
    if (!event->instrument_id.empty()) countTradeForInfoRate(event->instrument_id, event->trade_id);
    // The move comes last because the steps above still read the event.
    pushEvent(Event::Type::TradeUpdate, std::move(event));
}
