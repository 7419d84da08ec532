#pragma once

// The CTP makers, installed the way the process installs them: the gateway links no adapter,
// so its tests bring their own.

#include <memory>
#include <string>

#include "adapters/ctp/ctp_provider_session_factory.h"
#include "adapters/ctp/ctp_trading_api_adapter.h"
#include "gateway/gateway_service.h"

namespace gwtest {

inline void installCtpMakers(GatewayService& gateway) {
    gateway.setProviderSessionMaker(
        [](const CTPProviderConfig& ctp, const ports::trading::ConnectionConfig& connection) {
            return adapters::ctp::CTPProviderSessionFactory(ctp).create(connection);
        });
    gateway.setQueryTraderMaker([](const CTPProviderConfig& ctp, const std::string& name) {
        auto adapter = std::make_shared<adapters::ctp::CTPTradingApiAdapter>(ctp, name);
        return GatewayService::TradingAdapter{adapter, adapter};
    });
}

}  // namespace gwtest
