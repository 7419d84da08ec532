#pragma once

// The provider session of one site login and the factory that builds it.

#include <memory>
#include <string>

#include "ports/trading/market_data_api.h"
#include "ports/trading/records.h"
#include "ports/trading/trading_api.h"

namespace ports::trading {

struct ProviderSession {
    std::string provider;    // "ctp" unless the connection config names one
    std::string session_id;  // provider + ":" + user id unless given
    std::string account_id;
    std::shared_ptr<ITradingApi> trading;
    // The same object as `trading`, seen through its second interface.
    std::shared_ptr<ITradingApiCallbacks> callbacks;
    std::shared_ptr<IMarketDataApi> market_data;
};

class IProviderSessionFactory {
  public:
    virtual ~IProviderSessionFactory() = default;

    // Builds a new trader session, market-data session and their broker handlers; nothing is
    // connected yet.
    virtual std::shared_ptr<ProviderSession> create(const ConnectionConfig& config) = 0;
};

}  // namespace ports::trading
