// Steps of the login, the trader connection handling and the release that belong to later
// parts of the gateway. Each is called at the point where its work belongs and stays a no-op
// until its owner fills it in place.

#include "gateway/gateway_service.h"
#include "gateway/types_orders.h"

// ---- Session bootstrap ----


// ---- Conditional orders ----
// Logs "GatewayService: conditional order login migration failed: " on failure.
void GatewayService::prepareConditionalOrdersForLogin(const std::string&, const std::string&) {}
// The phase filter and the market-data staleness of the session's configuration.
void GatewayService::applyConditionalOrderSettings(const GatewayConfig&) {}
void GatewayService::beginConditionalOrderRecoveryIfReady() {}
void GatewayService::suspendConditionalOrderTriggering(const std::string&) {}
// A conditional order's real order moved.
void GatewayService::feedConditionalOrderUpdate(const std::string&, ports::trading::OrderStatus,
                                                std::int32_t, const std::string&,
                                                const std::string&) {}
void GatewayService::resetConditionalOrdersForSession() {}
// The trading-day switch's steps: nothing to pause, carry, switch or publish without an engine.
bool GatewayService::pauseConditionalOrdersForTradingDay(const std::string&, std::string*) {
    return true;
}
bool GatewayService::migrateConditionalOrdersToTradingDay(const std::string&, const std::string&,
                                                          const std::string&, const std::string&,
                                                          std::string*) {
    return true;
}
void GatewayService::switchConditionalOrderFileToTradingDay(const std::string&, const std::string&,
                                                            const std::string&) {}
void GatewayService::publishConditionalOrderSnapshot() {}
bool GatewayService::prepareConditionalOrderPersistenceForTradingDay(const std::string&,
                                                                     const std::string&,
                                                                     const std::string&,
                                                                     std::string*) {
    return true;
}
void GatewayService::cleanupStaleConditionalOrderPersistence(const std::string&,
                                                             const std::string&,
                                                             const std::string&) {}

// ---- Close-split reconciliation ----
void GatewayService::clearPendingCloseWork() {}


