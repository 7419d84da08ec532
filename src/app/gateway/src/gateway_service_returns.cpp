// Targets of the broker's records, called by the registered callbacks under a session lease on
// the vendor API thread. Each stays empty until the part of the gateway that applies its
// records lands.

#include "gateway/gateway_service.h"

namespace pt = ports::trading;

void GatewayService::handleTradeRtn(const pt::TradeUpdate&) {}
void GatewayService::handlePositionRsp(const pt::PositionUpdate&) {}
void GatewayService::handleAccountRsp(const pt::AccountUpdate&) {}
void GatewayService::handleAccountDetail(const pt::AccountDetailUpdate&) {}
void GatewayService::handlePositionDetailRsp(const pt::PositionDetailUpdate&) {}
void GatewayService::handleMarginRate(const pt::MarginRateUpdate&) {}
void GatewayService::handleOptionTradeCost(const pt::OptionTradeCostUpdate&) {}
// Ticks reach the client, and conditional orders trigger, once market-data returns land.
void GatewayService::handleMarketDataFromPorts(const pt::MarketData&) {}
