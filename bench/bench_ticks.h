#pragma once

// A five-level tick of an instrument the gateway knows on SHFE, without an exchange: the
// benchmarks that push ticks use the same one.

#include "ports/trading/records.h"

namespace bench_ticks {

inline ports::trading::MarketData fiveLevelTick() {
    ports::trading::MarketData t;
    t.instrument_id = "rb2610";
    t.trading_day = "20261214";
    t.update_time = "10:15:01";
    t.update_millisec = 500;
    t.last_price = 3500;
    t.volume = 123456;
    t.turnover = 4.2e9;
    t.open_interest = 1e6;
    t.bid_price1 = 3499;
    t.bid_volume1 = 10;
    t.ask_price1 = 3501;
    t.ask_volume1 = 12;
    t.depth_levels = 5;
    t.bid_price2 = 3498;
    t.bid_volume2 = 3;
    t.ask_price2 = 3502;
    t.ask_volume2 = 4;
    t.upper_limit = 3800;
    t.lower_limit = 3200;
    return t;
}

}  // namespace bench_ticks
