// Market-data subscriptions: the instrument list goes to the market-data session unchanged;
// the gateway keeps the trimmed ids it asked for. Not paced, and no trading session involved.

#include "common/broker_call.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "ports/trading/market_data_api.h"
#include "bootstrap/subscription_state.h"
#include "common/text_trim.h"

namespace pt = ports::trading;

namespace {

// The session's error code for a refused request; one without a code still reads as refused.
int subscriptionResult(const pt::RequestResult& result) {
    if (result.success) return 0;
    return result.error.code != 0 ? result.error.code : GatewayService::kQueryTraderNotReady;
}

bool marketDataReady(const std::shared_ptr<pt::IMarketDataApi>& md, const char* operation) {
    if (md && md->isLoggedIn()) return true;
    LOG_ERROR(std::string(operation) + " failed: MD not ready");
    return false;
}

}  // namespace

int GatewayService::subscribeMarketData(const std::vector<std::string>& instrumentIds) {
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return kQueryNoLease;
    const auto md = marketDataApi();
    if (!marketDataReady(md, "subscribeMarketData")) return kQueryTraderNotReady;
    // Ticks arrive through the session's market-data callback, not a per-call one.
    const int result = subscriptionResult(gateway_detail::callBroker(
        "SubscribeMarketData", [&] { return md->subscribe(instrumentIds, nullptr); }));
    if (result != 0) return result;
    {
        std::lock_guard<std::mutex> lock(subscriptions->subscriptionMutex);
        for (const auto& id : instrumentIds) {
            auto trimmed = gateway_detail::trimString(id);
            if (!trimmed.empty()) subscriptions->subscribedInstruments.insert(std::move(trimmed));
        }
    }
    prewarmCommissionRatesForSubscribedInstruments(instrumentIds);
    prewarmMarginRatesForSubscribedInstruments(instrumentIds);
    return 0;
}

int GatewayService::unsubscribeMarketData(const std::vector<std::string>& instrumentIds) {
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return kQueryNoLease;
    const auto md = marketDataApi();
    if (!marketDataReady(md, "unsubscribeMarketData")) return kQueryTraderNotReady;
    // What the gateway keeps for itself (held, traded, watched by a stop) stays at the broker:
    // the client's unsubscription ends only its own interest, and the stops keep their ticks.
    const std::vector<std::string> atBroker = withoutOwnMarketData(instrumentIds);
    if (!atBroker.empty()) {
        const int result = subscriptionResult(gateway_detail::callBroker(
            "UnSubscribeMarketData", [&] { return md->unsubscribe(atBroker); }));
        if (result != 0) return result;
    }
    std::lock_guard<std::mutex> lock(subscriptions->subscriptionMutex);
    for (const auto& id : instrumentIds) {
        const auto trimmed = gateway_detail::trimString(id);
        if (!trimmed.empty()) subscriptions->subscribedInstruments.erase(trimmed);
    }
    return 0;
}

// The release's reset: a new session starts with nothing subscribed.
void GatewayService::clearSubscriptionsForSession() {
    std::lock_guard<std::mutex> lock(subscriptions->subscriptionMutex);
    subscriptions->subscribedInstruments.clear();
}
