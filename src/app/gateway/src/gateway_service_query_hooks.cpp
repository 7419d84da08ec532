// Bookkeeping that the query operations and the subscriptions call at fixed moments but that
// other parts of the service own: trade-query buffering, the position book's staging for the
// fact reconstruction, the position market-data refresh, the close-order position refresh and
// the rate prewarm. Each is a no-op until its owner lands; each tells the test probe that it
// was called.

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

// A trade query starts: the buffered query trades of an older one are dropped and its rows
// are held until the last one arrives.
void GatewayService::beginBufferedQueryTrades(std::uint64_t requestId) {
    noteQueryHook("beginBufferedQueryTrades", requestId);
}

void GatewayService::cancelBufferedQueryTrades(std::uint64_t requestId) {
    noteQueryHook("cancelBufferedQueryTrades", requestId);
}

// Under the staging mutex: -11 when a staging refresh is active and the caller is not the
// fact dispatcher; else a staging refresh starts (*started) with the applied trade keys of
// the live book and of the query trades waiting for the position cut-off.
int GatewayService::beginPositionStagingForQuery(bool callerIsFactDispatcher, bool* started) {
    noteQueryHook(
        callerIsFactDispatcher ? "beginPositionStaging(dispatcher)" : "beginPositionStaging", 0);
    *started = false;
    return 0;
}

// Under the staging mutex: an active staging refresh takes the position query's id.
void GatewayService::notePositionStagingRequestId(std::uint64_t requestId) {
    noteQueryHook("notePositionStagingRequestId", requestId);
}

void GatewayService::endPositionStagingForQuery() { noteQueryHook("endPositionStaging", 0); }

void GatewayService::beginPositionMarketDataRefresh() {
    noteQueryHook("beginPositionMarketDataRefresh", 0);
}

void GatewayService::cancelPositionMarketDataRefresh() {
    noteQueryHook("cancelPositionMarketDataRefresh", 0);
}

// A close-order position refresh waiting to ride on the next position query goes in flight
// for this one.
void GatewayService::attachCloseOrderPositionRefresh(std::uint64_t requestId) {
    noteQueryHook("attachCloseOrderPositionRefresh", requestId);
}

// Margin-rate lookups for the plain futures among the ids, when logged in.
void GatewayService::prewarmMarginRatesForSubscribedInstruments(
    const std::vector<std::string>& ids) {
    noteQueryHook("prewarmMarginRates", 0, &ids);
}
