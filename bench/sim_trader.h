/*
 * Supplies what a benchmark needs to talk to a simulated broker front: the options to build it
 * with, an adapter logged in to it, and a ready-made order report. The front must be running
 * before loggedInAdapter is called, since that connects to the front's trader address and polls
 * with waitFor until each stage is reached. The fixture, the login and the report share one user,
 * broker, instrument and trading day, so a change to one has to be carried through the others.
 */
#pragma once

// A trading adapter logged in to the simulated broker front over loopback: user "u1" with one
// instrument, rb2610 at 3500, no random ticks.

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "ctp_sim/sim_front.h"

namespace bench_sim {

inline const char* kFixture = R"({
  "trading_day": "20261214", "broker_id": "9999", "max_order_ref": "0",
  "require_authentication": false, "market": {"ticks_per_second": 0},
  "exchanges": [{"exchange_id": "SHFE", "name": "SHFE"}],
  "products": [{"product_id": "rb", "name": "rb", "exchange_id": "SHFE",
                "volume_multiple": 10, "price_tick": 1}],
  "instruments": [{"instrument_id": "rb2610", "exchange_id": "SHFE", "name": "rb2610",
                   "product_id": "rb", "volume_multiple": 10, "price_tick": 1,
                   "last_price": 3500}],
  "users": [{"user_id": "u1", "password": "pw1"}]
})";

inline ctpsim::SimFrontOptions frontOptions() {
    ctpsim::SimFrontOptions options;
    options.fixtureJson = kFixture;
    options.ticksPerSecond = 0;
    return options;
}

// Polls every 5 ms for at least 10 s (2000 x 5 ms) before giving up. The predicate runs once more
// after the loop, so it must stay true once met and bear repeated calls.
inline bool waitFor(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A resting buy of one rb2610 at 3300 as the broker reports it, accepted by the exchange.
inline CThostFtdcOrderField liveOrderReport(const std::string& ref, int front, int session) {
    CThostFtdcOrderField r;
    // Zeroing first leaves unset fields empty, and copying at most size - 1 bytes keeps the last
    // byte as terminator.
    std::memset(&r, 0, sizeof(r));
    std::strncpy(r.OrderRef, ref.c_str(), sizeof(r.OrderRef) - 1);
    std::strncpy(r.InstrumentID, "rb2610", sizeof(r.InstrumentID) - 1);
    std::strncpy(r.ExchangeID, "SHFE", sizeof(r.ExchangeID) - 1);
    std::strncpy(r.OrderSysID, "      100001", sizeof(r.OrderSysID) - 1);
    std::strncpy(r.StatusMsg, "queueing", sizeof(r.StatusMsg) - 1);
    std::strncpy(r.TradingDay, "20261214", sizeof(r.TradingDay) - 1);
    std::strncpy(r.InsertDate, "20261214", sizeof(r.InsertDate) - 1);
    std::strncpy(r.InsertTime, "09:01:02", sizeof(r.InsertTime) - 1);
    // Together with the reference, these must be the adapter's own ids for the report to match an
    // order it has mapped.
    r.FrontID = front;
    r.SessionID = session;
    r.OrderStatus = '3';
    r.OrderSubmitStatus = '3';
    r.Direction = '0';
    r.CombOffsetFlag[0] = '0';
    r.CombHedgeFlag[0] = '1';
    r.LimitPrice = 3300;
    // Nothing is filled yet: the whole original volume of 1 is still open.
    r.VolumeTotalOriginal = 1;
    r.VolumeTotal = 1;
    return r;
}

// Connected and logged in as "u1"; null when the front does not answer.
inline std::shared_ptr<adapters::ctp::CTPTradingApiAdapter> loggedInAdapter(
    const ctpsim::SimFront& sim) {
    CTPProviderConfig config;
    config.broker_id = "9999";
    config.user_id = "u1";
    config.investor_id = "u1";
    config.td_front = sim.traderAddress();
    auto adapter = std::make_shared<adapters::ctp::CTPTradingApiAdapter>(config);
    adapter->connect(ports::trading::ConnectionConfig());
    // The short-circuit keeps the order: login is tried only once connected, and the logged-in
    // state is awaited only after login reports success.
    if (!waitFor([&] { return adapter->isConnected(); }) ||
        !adapter->login(ports::trading::LoginRequest{"u1", "pw1"}).success ||
        !waitFor([&] { return adapter->isLoggedIn(); })) {
        return nullptr;
    }
    return adapter;
}

}  // namespace bench_sim
