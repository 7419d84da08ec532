// Trades of a trading day that ended under the session, delivered after the day change: the
// broker made them on the ended day, and the new day's position answer counts them already.
// They are told to the client with the split of the ended day's lots, and change no lot of
// the new day's book. Runs on the trader callback thread.

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "positions/position_book_state.h"
#include "common/text_trim.h"

namespace pt = ports::trading;

bool GatewayService::isTradeOfEndedDay(const pt::TradeUpdate& trade) const {
    const std::string day = gateway_detail::trimString(trade.trading_day);
    if (day.empty()) return false;
    std::lock_guard<std::mutex> lock(positionBook->positionBookMutex);
    return !positionBook->todayOf.empty() && day < positionBook->todayOf;
}

GatewayService::CloseSplit GatewayService::splitOfEndedDayTradeLocked(const pt::TradeUpdate& trade,
                                                                     const std::string& key) {
    gateway_detail::PositionBookState& b = *positionBook;
    gateway_detail::EndedDayBook& ended = b.endedDay;
    const std::string day = gateway_detail::trimString(trade.trading_day);
    CloseSplit split;
    if (ended.day == day) {
        // Later trades of that day take what earlier ones left.
        split = inferCloseSplitWithBook(trade, ended.book, ended.initialized, "ended_day", true);
    } else if (trade.offset == pt::Offset::OPEN) {
        gateway_detail::PositionBook scratch;
        split = inferCloseSplitWithBook(trade, scratch, true, "ended_day", true);
    } else {
        // Lots two days back are not kept: the split is the broker's to tell.
        split.close_split_available = false;
        split.inferred_offset = "UNKNOWN";
    }
    // A today-open pool counts the new day's opens only.
    split.commission_split_available =
        split.commission_split_available && trade.offset != pt::Offset::OPEN;
    b.appliedTradeKeys.insert(key);
    b.appliedTrades[key] = trade;
    b.appliedCloseSplits[key] = split;
    LOG_INFO("GatewayService: trade of ended trading day " + day + " kept off the book of " +
             b.todayOf + ": instrument=" + trade.instrument_id + ", trade_id=" + trade.trade_id +
             ", inferred_offset=" + split.inferred_offset);
    return split;
}
