#pragma once

// One broker trade of the trading day 20261214, speculation, as the trade tests need it, and
// the order activity of site "sim", account "u1" such a trade is attributed to.

#include <string>

#include "orders/order_activity_book.h"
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

// A working order of 5 rb2610 bought to open on SHFE: known by its system id when sysId is not
// empty, else by its reference under front 1 and that session.
inline close_freeze::OrderActivityUpdate openActivity(const std::string& sysId,
                                                      const std::string& ref, int session = 1) {
    close_freeze::OrderActivityUpdate a;
    a.site_id = "sim";
    a.account_id = "u1";
    a.trading_day = "20261214";
    a.client_order_id = a.order_ref = ref;
    a.front_id = 1;
    a.session_id = session;
    a.exchange_id = "SHFE";
    a.order_sys_id = sysId;
    a.instrument_id = "rb2610";
    a.direction = ports::trading::Direction::BUY;
    a.offset_flag = ports::trading::Offset::OPEN;
    a.hedge_flag = ports::trading::HedgeFlag::SPECULATION;
    a.volume = 5;
    a.order_status = ports::trading::OrderStatus::SUBMITTED;
    return a;
}

}  // namespace commtest
