#pragma once

// One broker trade of the trading day 20261214, speculation, as the trade tests need it.

#include <string>

#include "ports/trading/records.h"

namespace commtest {

inline ports::trading::TradeUpdate makeTrade(const std::string& instrument,
                                             const std::string& exchange,
                                             const std::string& tradeId,
                                             ports::trading::Direction direction,
                                             ports::trading::Offset offset, int volume,
                                             double price) {
    ports::trading::TradeUpdate t;
    t.instrument_id = instrument;
    t.exchange_id = exchange;
    t.trade_id = tradeId;
    t.direction = direction;
    t.offset = offset;
    t.hedge_flag = ports::trading::HedgeFlag::SPECULATION;
    t.volume = volume;
    t.price = price;
    t.trading_day = "20261214";
    return t;
}

}  // namespace commtest
