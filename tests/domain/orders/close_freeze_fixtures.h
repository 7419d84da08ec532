/*
 * Builds matching inputs for the book tests: a long position key, a close order report, a trade
 * against that order and a position snapshot. They agree on site S, account A, exchange SHFE and
 * kDay, so records from different builders describe one position. A report usually starts in
 * closeReport, may gain broker ids in withBroker, and is then passed to tradeOf.
 */
#pragma once

// Small builders shared by the close-freeze book tests.

#include <string>

#include "orders/order_activity_book.h"
#include "orders/position_key.h"

namespace cftest {

using ports::trading::Direction;
using ports::trading::HedgeFlag;
using ports::trading::Offset;
using ports::trading::OrderStatus;

inline const std::string kDay = "20261214";

inline close_freeze::PositionKey longKey(const std::string& instrument = "rb2605") {
    close_freeze::PositionKey key;
    key.site_id = "S";
    key.account_id = "A";
    key.exchange_id = "SHFE";
    key.instrument_id = instrument;
    key.hedge_flag = HedgeFlag::SPECULATION;
    key.position_side = close_freeze::PositionSide::LONG;
    return key;
}

// A live SELL close of 5 on the long key, known only by its client order id.
inline close_freeze::OrderActivityUpdate closeReport(const std::string& clientOrderId,
                                                    const std::string& instrument = "rb2605") {
    close_freeze::OrderActivityUpdate u;
    u.site_id = "S";
    u.account_id = "A";
    u.client_order_id = clientOrderId;
    u.exchange_id = "SHFE";
    u.trading_day = kDay;
    u.instrument_id = instrument;
    // Selling to close reduces a long position, so this report belongs to the key longKey builds
    // for the same instrument.
    u.direction = Direction::SELL;
    u.offset_flag = Offset::CLOSE;
    u.hedge_flag = HedgeFlag::SPECULATION;
    u.volume = 5;
    u.volume_remaining = 5;
    u.order_status = OrderStatus::SUBMITTED;
    u.order_submit_status = ports::trading::OrderSubmitStatus::ACCEPTED;
    u.ctp_order_report_observed = true;
    return u;
}

// Takes the report by value, so the caller's original keeps its state without broker ids and both
// stages can be fed to a test.
inline close_freeze::OrderActivityUpdate withBroker(close_freeze::OrderActivityUpdate u, const std::string& ref,
                                                   const std::string& sys) {
    u.order_ref = ref;
    u.front_id = 1;
    u.session_id = 99;
    u.order_sys_id = sys;
    return u;
}

// Identity fields are copied from the order so the trade matches it; pass a withBroker result when
// the trade must carry an order_sys_id.
inline close_freeze::TradeAppliedUpdate tradeOf(const close_freeze::OrderActivityUpdate& order, const std::string& tradeId,
                                               int volume) {
    close_freeze::TradeAppliedUpdate t;
    t.site_id = order.site_id;
    t.account_id = order.account_id;
    t.stable_trade_id = tradeId;
    t.client_order_id = order.client_order_id;
    t.exchange_id = order.exchange_id;
    t.order_sys_id = order.order_sys_id;
    t.trading_day = order.trading_day;
    t.volume = volume;
    t.instrument_id = order.instrument_id;
    t.direction = order.direction;
    t.offset_flag = order.offset_flag;
    t.hedge_flag = order.hedge_flag;
    return t;
}

inline close_freeze::PositionSnapshotView readyView(int position = 5) {
    close_freeze::PositionSnapshotView v;
    v.key = longKey();
    v.trading_day = kDay;
    v.position_initialized = true;
    v.position = position;
    // The whole position counts as today's: readyView(5) gives position 5 and today_position 5.
    v.today_position = position;
    return v;
}

}  // namespace cftest
