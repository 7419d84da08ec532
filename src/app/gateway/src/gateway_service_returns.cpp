// Targets of the broker's records, called by the registered callbacks under a session lease on
// the vendor API thread. Each stays empty until the part of the gateway that applies its
// records lands.

#include "gateway/gateway_service.h"

namespace pt = ports::trading;

void GatewayService::handleMarginRate(const pt::MarginRateUpdate&) {}
void GatewayService::handleOptionTradeCost(const pt::OptionTradeCostUpdate&) {}
