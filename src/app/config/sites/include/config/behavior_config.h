#pragma once

#include <string>

#include "config/gateway_config.h"

// Behaviour mode: connection keys are refused outside [CTP]; [CTP] is skipped with a warning.
bool loadGatewayBehaviorConfig(const std::string& path, GatewayConfig& config);

// Site mode (legacy site files): [CTP] fills config.ctp.
bool loadConfig(const std::string& path, GatewayConfig& config);

// Takes the overlay whole or not at all.
void mergeGatewayBehaviorOverlay(const std::string& overlayPath, GatewayConfig& config);

// One INFO summary line of the effective session settings; no secrets.
void logGatewayConfig(const std::string& source, const GatewayConfig& config);

// The summary text itself (what logGatewayConfig writes).
std::string gatewayConfigSummary(const std::string& source, const GatewayConfig& config);
