#pragma once

// The broker-neutral market-data session. Ticks, connection changes and errors arrive on the
// broker library's threads.

#include <string>
#include <vector>

#include "ports/trading/callbacks.h"
#include "ports/trading/records.h"

namespace ports::trading {

class IMarketDataApi {
  public:
    virtual ~IMarketDataApi() = default;

    virtual RequestResult connect(const ConnectionConfig& config) = 0;
    // Stops the session and forgets its subscriptions.
    virtual void disconnect() = 0;
    virtual RequestResult login(const LoginRequest& request) = 0;
    // Sends the last login again, with its own stored credentials, when the front is
    // connected and the session is not logged in (after a refused login). Success when sent,
    // already logged in, or a login is already out.
    virtual RequestResult retryLogin() = 0;
    // Turns the automatic re-login off.
    virtual void onSessionEnd() = 0;

    virtual bool isConnected() = 0;
    virtual bool isLoggedIn() = 0;
    // Connected and logged in.
    virtual bool isReady() = 0;

    // The password of the next (automatic) login, after the user changed it; false for an
    // empty one. Never logged.
    virtual bool setPassword(const std::string& password) = 0;

    // A non-empty callable replaces the market-data callback.
    virtual RequestResult subscribe(const std::vector<std::string>& instrument_ids,
                                    MarketDataCallback on_tick) = 0;
    virtual RequestResult unsubscribe(const std::vector<std::string>& instrument_ids) = 0;

    virtual void setMarketDataCallback(MarketDataCallback callback) = 0;
    virtual void setConnectionCallback(ConnectionCallback callback) = 0;
    virtual void setErrorCallback(ProviderErrorCallback callback) = 0;
};

}  // namespace ports::trading
