#pragma once

// The order trades of one trade-query answer are replayed in: exchange time, night first.

#include "ports/trading/records.h"

namespace gateway_detail {

// True when a sorts before b: by date (trade_date, else trading_day), then night session
// (a time from "18:00:00" on sorts before the earlier times of the same date, since an
// exchange that dates night trades with the next trading day puts them on the day they
// open), then time, trade id and order system id, each compared as bytes. Trades equal in
// all of these are not ordered; sort stably to keep their arrival order.
bool compareTradeByExchangeTime(const ports::trading::TradeUpdate& a,
                                const ports::trading::TradeUpdate& b);

}  // namespace gateway_detail
