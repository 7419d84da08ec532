#pragma once

// A trading adapter logged in to the simulated broker front over loopback: user "u1" with one
// instrument, rb2610 at 3500, no random ticks.

#include <chrono>
#include <functional>
#include <memory>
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

inline bool waitFor(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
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
    if (!waitFor([&] { return adapter->isConnected(); }) ||
        !adapter->login(ports::trading::LoginRequest{"u1", "pw1"}).success ||
        !waitFor([&] { return adapter->isLoggedIn(); })) {
        return nullptr;
    }
    return adapter;
}

}  // namespace bench_sim
