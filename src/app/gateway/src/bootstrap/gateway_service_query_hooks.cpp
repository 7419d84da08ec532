// The test probe that the query operations' bookkeeping hooks tell when they are called
// (trade-query buffering, the position staging and its market-data refresh, the close-order
// position refresh, the rate prewarms).

#include "bootstrap/broker_query_state.h"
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
