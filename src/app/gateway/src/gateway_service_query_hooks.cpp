// Bookkeeping that the query operations and the subscriptions call at fixed moments but that
// other parts of the service own: the close-order position refresh and the rate prewarm. Each
// is a no-op until its owner lands; each tells the test probe that it was called (so do the
// hooks already filled: trade-query buffering, the position staging and its market-data
// refresh).

#include "broker_query_state.h"
#include "gateway/gateway_service.h"

void GatewayService::noteQueryHook(const char* hook, std::uint64_t id,
                                   const std::vector<std::string>* instruments) {
    const auto& probe = queryState->hookProbe;
    if (!probe) return;
    gateway_detail::QueryHookCall call;
    call.hook = hook;
    call.id = id;
    if (instruments) call.instruments = *instruments;
    probe(call);
}

// Margin-rate lookups for the plain futures among the ids, when logged in.
void GatewayService::prewarmMarginRatesForSubscribedInstruments(
    const std::vector<std::string>& ids) {
    noteQueryHook("prewarmMarginRates", 0, &ids);
}
