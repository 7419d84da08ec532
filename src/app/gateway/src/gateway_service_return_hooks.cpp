// Steps of the trade and position returns that belong to parts of the gateway still to come.
// Each is called where its work belongs and stays a no-op until its owner fills it in place.

#include "gateway/gateway_service.h"
#include "trade_returns_state.h"

// ---- Query trades ----
// Until the query trades rebuild the book, the last row of a trade query only ends its buffer:
// nothing is published, so a fact reconstruction waits at its trade step.
void GatewayService::processBufferedQueryTrades(std::uint64_t requestId) {
    auto& state = *tradeReturns;
    std::lock_guard<std::mutex> lock(state.bufferedQueryTradesMutex);
    if (state.bufferedQueryTradeGeneration != requestId) return;
    state.bufferedQueryTrades.clear();
    state.bufferedQueryTradeGeneration = 0;
}

// ---- Close-split reconciliation against snapshots ----
bool GatewayService::shouldTrackCloseSplitForPositionReconcile(const ports::trading::TradeUpdate&) {
    return false;
}
void GatewayService::trackCloseSplitForPositionReconcile(const ports::trading::TradeUpdate&) {}

// ---- AUTO orders ----
void GatewayService::routeAutoTradeUpdate(const gateway::types::TradeUpdateEvent&) {}

// ---- Conditional orders ----
void GatewayService::completeConditionalOrderRecovery() {}

// ---- Close-order position refresh ----
std::uint64_t GatewayService::closeOrderPositionRefreshRevision(std::uint64_t) const { return 0; }
