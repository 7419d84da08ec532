#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/gateway_config.h"
#include "ports/trading/market_data_api.h"

class CTPMdHandler;
struct CThostFtdcDepthMarketDataField;
struct CThostFtdcRspInfoField;

namespace adapters::ctp {

// The market-data session of the trading port over one CTP market-data handler.
class CTPMarketDataApiAdapter : public ports::trading::IMarketDataApi {
  public:
    explicit CTPMarketDataApiAdapter(const CTPProviderConfig& config);
    CTPMarketDataApiAdapter(const CTPProviderConfig& config, std::shared_ptr<CTPMdHandler> handler);
    ~CTPMarketDataApiAdapter() override;

    CTPMarketDataApiAdapter(const CTPMarketDataApiAdapter&) = delete;
    CTPMarketDataApiAdapter& operator=(const CTPMarketDataApiAdapter&) = delete;

    ports::trading::RequestResult connect(const ports::trading::ConnectionConfig& config) override;
    void disconnect() override;
    ports::trading::RequestResult login(const ports::trading::LoginRequest& request) override;
    ports::trading::RequestResult retryLogin() override;
    void onSessionEnd() override;
    bool isConnected() override;
    bool isLoggedIn() override;
    bool isReady() override;
    ports::trading::RequestResult subscribe(const std::vector<std::string>& instrument_ids,
                                            ports::trading::MarketDataCallback callback) override;
    ports::trading::RequestResult unsubscribe(
        const std::vector<std::string>& instrument_ids) override;
    void setMarketDataCallback(ports::trading::MarketDataCallback callback) override;
    void setConnectionCallback(ports::trading::ConnectionCallback callback) override;
    void setErrorCallback(ports::trading::ProviderErrorCallback callback) override;

    // Replaces the password the handler logs in again with after a reconnection, once a
    // password change has succeeded. False for an empty password or without a handler.
    bool setPassword(const std::string& password) override;

    std::shared_ptr<CTPMdHandler> handler() const { return handler_; }

    static ports::trading::MarketData toMarketData(const CThostFtdcDepthMarketDataField& data);
    static ports::trading::RequestResult resultFromReturnCode(int code);

  private:
    void installHandlerCallbacks();
    void handleMarketData(const CThostFtdcDepthMarketDataField& data);
    void handleConnection(bool connected, bool logged_in);
    void handleError(int request_id, const CThostFtdcRspInfoField& info, const std::string& label,
                     const std::string& instrument_id);

    CTPProviderConfig config_;
    std::shared_ptr<CTPMdHandler> handler_;
    mutable std::mutex mutex_;
    // Shared so that a tick takes a reference instead of copying the callable.
    std::shared_ptr<const ports::trading::MarketDataCallback> market_data_callback_;
    ports::trading::ConnectionCallback connection_callback_;
    ports::trading::ProviderErrorCallback error_callback_;
};

}  // namespace adapters::ctp
