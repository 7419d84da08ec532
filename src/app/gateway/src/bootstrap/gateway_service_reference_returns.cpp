// Reference-data rows of the trader sessions: exchanges, products, broker trading parameters,
// instrument status, the investor and instruments. Each row becomes a client event (not the
// instrument status); the last row of a query closes its bootstrap step. Instrument rows also
// fill the instrument reference tables that commission, margin and market data read, finish
// the commission lookup's instrument step, and are collected into the metadata catalogue when
// they answer a full catalogue query.
//
// Called on the callback threads of the main trader and of the query trader, which may run at
// the same time: every shared table is touched only under its own mutex, one at a time, and
// events are pushed after every lock is released.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap/broker_query_state.h"
#include "money/commission_state.h"
#include "orders/conditional_order_state.h"
#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "gateway/types_reference.h"
#include "infra/logger.h"
#include "metadata/InstrumentMetadataCache.h"
#include "bootstrap/reference_data_state.h"

namespace pt = ports::trading;
namespace gt = gateway::types;

namespace {

std::string flagText(bool value) { return value ? "true" : "false"; }
std::string charText(char c) { return c == 0 ? std::string() : std::string(1, c); }

char cacheProductClass(pt::ProductClass productClass) {
    switch (productClass) {
        case pt::ProductClass::FUTURES: return '1';
        case pt::ProductClass::OPTIONS: return '2';
        case pt::ProductClass::SPOT_OPTION: return '6';
        case pt::ProductClass::COMBINATION: return '3';
        default: return 0;
    }
}

instrument_metadata_cache::Item cacheItemOf(const pt::InstrumentInfo& row) {
    instrument_metadata_cache::Item item;
    item.instrument_id = row.instrument_id;
    item.instrument_name = row.instrument_name;
    item.exchange_id = row.exchange_id;
    item.product_id = row.product_id;
    item.product_class = cacheProductClass(row.product_class);
    item.options_type = row.options_type;
    item.volume_multiple = row.volume_multiple;
    item.price_tick = row.price_tick;
    item.expire_date = row.expire_date;
    item.underlying_instrument_id = row.underlying_instr_id;
    item.strike_price = row.strike_price;
    item.is_trading = row.is_trading;
    item.max_limit_order_volume = row.max_limit_order_volume;
    return item;
}

}  // namespace

// ---- Exchanges, products, broker trading parameters ------------------------------------------

void GatewayService::handleExchangeInfo(const pt::ExchangeUpdate& row) {
    auto event = std::make_shared<gt::ExchangeInfoEvent>();
    populateEventSessionIdentity(event->provider_id, event->provider_session_id, event->account_id);
    event->exchange_id = row.exchange_id;
    event->exchange_name = row.exchange_name;
    event->exchange_property = row.exchange_property;
    event->is_last = row.is_last;
    pushEvent(Event::Type::ExchangeInfo, std::move(event));
    if (row.is_last) onBootstrapQueryLast("query.exchange", row.request_id);
}

void GatewayService::handleProductInfo(const pt::ProductUpdate& row) {
    auto event = std::make_shared<gt::ProductInfoEvent>();
    populateEventSessionIdentity(event->provider_id, event->provider_session_id, event->account_id);
    event->product_id = row.product_id;
    event->product_name = row.product_name;
    event->exchange_id = row.exchange_id;
    event->product_class = row.product_class;
    event->volume_multiple = row.volume_multiple;
    event->price_tick = row.price_tick;
    event->position_type = row.position_type;
    event->is_last = row.is_last;
    pushEvent(Event::Type::ProductInfo, std::move(event));
    if (row.is_last) onBootstrapQueryLast("query.product", row.request_id);
}

void GatewayService::handleBrokerTradingParams(const pt::BrokerTradingParamsUpdate& row) {
    auto event = std::make_shared<gt::BrokerTradingParamsEvent>();
    populateEventSessionIdentity(event->provider_id, event->provider_session_id, event->account_id);
    event->broker_id = row.broker_id;
    event->investor_id = row.investor_id;
    event->margin_price_type = row.margin_price_type;
    event->option_royalty_price_type = row.option_royalty_price_type;
    event->algorithm = row.algorithm;
    event->avail_include_close_profit = row.avail_include_close_profit;
    event->currency_id = row.currency_id;
    event->is_last = row.is_last;
    LOG_INFO("GatewayService: BrokerTradingParams received, broker_id=" + row.broker_id +
             ", investor_id=" + row.investor_id +
             ", MarginPriceType=" + charText(row.margin_price_type) +
             ", OptionRoyaltyPriceType=" + charText(row.option_royalty_price_type) +
             ", Algorithm=" + charText(row.algorithm) +
             ", AvailIncludeCloseProfit=" + charText(row.avail_include_close_profit) +
             ", CurrencyID=" + row.currency_id + ", is_last=" + flagText(row.is_last));
    pushEvent(Event::Type::BrokerTradingParams, std::move(event));
    if (row.is_last) onBootstrapQueryLast("query.broker_trading_params", row.request_id);
}

// ---- Instrument status ---------------------------------------------------------------------------

// Only the conditional-order engine follows trading phases: no event, nothing else changes.
// A phase that opens may fire a stop on this thread, as a tick would.
void GatewayService::handleInstrumentStatus(const pt::InstrumentStatusUpdate& row) {
    if (row.instrument_id.empty()) return;
    const char* phase = row.status == "CONTINUOUS" ? "CONTINUOUS" : "NON_CONTINUOUS";
    LOG_DEBUG("Conditional order trading phase updated: instrument=" + row.instrument_id +
              ", exchange=" + row.exchange_id + ", status=" + row.status + ", phase=" + phase +
              ", enter_time=" + row.enter_time);
    conditionalOrders->engine.onInstrumentStatus(row.instrument_id, phase);
}

// ---- Investor -------------------------------------------------------------------------------------

void GatewayService::handleInvestorInfo(const pt::InvestorUpdate& row) {
    auto event = std::make_shared<gt::InvestorInfoEvent>();
    populateEventSessionIdentity(event->provider_id, event->provider_session_id, event->account_id);
    event->investor_id = row.investor_id;
    event->broker_id = row.broker_id;
    event->investor_name = row.investor_name;
    event->identified_card_no = row.identified_card_no;
    event->telephone = row.telephone;
    event->address = row.address;
    event->mobile = row.mobile;
    event->open_date = row.open_date;
    event->is_last = row.is_last;

    // The threshold rule file's header follows the login account's investor record.
    bool changed = false;
    if (!row.investor_id.empty()) {
        const gateway_detail::ThresholdAccountMetadata metadata{row.investor_id, row.broker_id,
                                                                row.investor_name};
        std::lock_guard<std::mutex> lock(accountMutex);
        if (row.investor_id == accountId) {
            auto& stored = referenceData->thresholdAccountMetadata[row.investor_id];
            changed = !(stored == metadata);
            if (changed) stored = metadata;
        }
    }
    if (changed) markThresholdRulesDirty(row.investor_id);

    pushEvent(Event::Type::InvestorInfo, std::move(event));
    if (row.is_last) onBootstrapQueryLast("query.investor", row.request_id);
}

// ---- Instruments -----------------------------------------------------------------------------------

void GatewayService::handleInstrumentInfo(const pt::InstrumentInfo& row, std::int32_t requestId,
                                          bool fromQueryTrader) {
    const bool mainTrader = !fromQueryTrader;
    auto event = std::make_shared<gt::InstrumentInfoEvent>();
    populateEventSessionIdentity(event->provider_id, event->provider_session_id, event->account_id);
    event->instrument_id = row.instrument_id;
    event->instrument_name = row.instrument_name;
    event->exchange_id = row.exchange_id;
    event->product_id = row.product_id;
    event->product_class = row.product_class;
    event->options_type = row.options_type;
    event->volume_multiple = row.volume_multiple;
    event->price_tick = row.price_tick;
    event->expire_date = row.expire_date;
    event->underlying_instrument_id = row.underlying_instr_id;
    event->strike_price = row.strike_price;
    event->is_trading = row.is_trading;
    event->is_last = row.is_last;
    event->max_limit_order_volume = row.max_limit_order_volume;
    const instrument_metadata_cache::Item item = cacheItemOf(row);

    const bool helperRow = recordInstrumentReference(item, requestId, mainTrader);
    feedConditionalOrderPriceTick(row.instrument_id, row.price_tick);
    if (row.is_last) refreshConditionalOrderPriceTicks();

    // Whether this main-trader last row is the answer the bootstrap's instrument step waits for.
    bool completesStep = false;
    std::uint64_t stepGeneration = 0;
    std::uint64_t stepEpoch = 0;
    if (mainTrader && row.is_last && requestId >= 1) {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        if (bootstrapRunning.load(std::memory_order_acquire) &&
            bootstrapStep == "query.instrument" &&
            bootstrapPreparedRequestId == static_cast<std::uint64_t>(requestId) &&
            isCurrentSession(bootstrapSessionGeneration)) {
            completesStep = true;
            stepGeneration = bootstrapSessionGeneration;
            stepEpoch = bootstrapEpoch;
        }
    }

    // A query-trader row is judged by the refresh state before its own collection: the last row
    // completes the refresh, and publishing it then would send the client a one-row catalog.
    const std::string refreshBefore = fromQueryTrader ? instrumentRefreshStatusNow() : "";
    bool clientRow = false;
    const bool collected =
        collectCatalogueRow(item, row.is_last, requestId, fromQueryTrader, completesStep,
                            stepGeneration, stepEpoch, &clientRow);
    const bool lookupRow = mainTrader && finishCommissionInstrumentStep(row.is_last, requestId);

    std::string phase;
    if (helperRow || lookupRow) {
        LOG_DEBUG("GatewayService: suppressed internal instrument.list broadcast for request_id=" +
                  std::to_string(requestId) + ", instrument=" + row.instrument_id);
    } else if (!collected) {
        phase = "bootstrap";
    } else if (clientRow) {
        // A client's own query.instrument: the list is its answer, whatever the refresh state.
        phase = "background";
    } else if (fromQueryTrader) {
        // A refresh the client did not ask for: nothing while it runs; the rewritten cache
        // serves the next login's catalog.
        if (refreshBefore == "COMPLETE") phase = "background";
    } else {
        std::lock_guard<std::mutex> lock(bootstrapMutex);
        if (bootstrapRunning.load(std::memory_order_acquire) &&
            bootstrapStep == "query.instrument") {
            phase = "bootstrap";
        } else if (instrumentRefreshStatus == "COMPLETE") {
            phase = "background";
        }
    }
    if (!phase.empty()) {
        event->source = "query";
        event->query_phase = phase;
        event->session_generation = currentSessionGen();
        pushEvent(Event::Type::InstrumentInfo, std::move(event));
    }

    if (!row.instrument_id.empty()) flushPendingCommissionBackfills(row.instrument_id);
    if (!completesStep && requestId >= 1 && row.is_last && mainTrader) {
        onBootstrapQueryLast("query.instrument", static_cast<std::uint64_t>(requestId));
    }
}

// The five reference tables, the cached rate's multiple; true for a main-trader row that
// answers one of the commission lookup's instrument queries.
bool GatewayService::recordInstrumentReference(const instrument_metadata_cache::Item& item,
                                               std::int32_t requestId, bool mainTrader) {
    if (item.instrument_id.empty()) return false;
    auto& c = *commission;
    const std::string& id = item.instrument_id;
    std::lock_guard<std::mutex> lock(c.commissionMutex);
    c.instrumentVolumeMultiples[id] = item.volume_multiple;
    c.instrumentProductClasses[id] = productClassOfCacheCode(item.product_class);
    c.instrumentProductIds[id] = item.product_id;
    c.instrumentExchangeIds[id] = item.exchange_id;
    c.instrumentMetadata[id] = item;
    const auto rate = c.commissionRates.find(id);
    if (rate != c.commissionRates.end()) rate->second.volume_multiple = item.volume_multiple;
    return mainTrader && c.commissionInstrumentQueryIds.count(requestId) != 0;
}

pt::ProductClass GatewayService::productClassOfCacheCode(char code) {
    switch (code) {
        case '1': return pt::ProductClass::FUTURES;
        case '2': return pt::ProductClass::OPTIONS;
        case '6': return pt::ProductClass::SPOT_OPTION;
        case '3': return pt::ProductClass::COMBINATION;
        default: return pt::ProductClass::OTHER;
    }
}

// A row of the query trader's catalogue, or of the main trader's full instrument query, joins
// the catalogue; its last row hands the catalogue to the cache save. False for any other row.
// `forClient` tells whether the catalogue answers a client's query.
bool GatewayService::collectCatalogueRow(const instrument_metadata_cache::Item& item, bool isLast,
                                         std::int32_t requestId, bool fromQueryTrader,
                                         bool completesStep, std::uint64_t stepGeneration,
                                         std::uint64_t stepEpoch, bool* forClient) {
    std::vector<instrument_metadata_cache::Item> items;
    bool collected = false;
    {
        auto& q = *queryState;
        std::lock_guard<std::mutex> lock(q.instrumentCollectionMutex);
        collected = fromQueryTrader || (requestId != 0 && requestId == q.catalogRequestId);
        if (collected) {
            *forClient = fromQueryTrader ? q.refreshForClient : q.catalogForClient;
            if (instrument_metadata_cache::itemIsCacheable(item)) q.catalogItems.push_back(item);
            if (!isLast) return true;
            if (fromQueryTrader) {
                q.refreshForClient = false;
            } else {
                q.catalogRequestId = 0;
                q.catalogForClient = false;
            }
            items.swap(q.catalogItems);
        }
    }
    if (!collected) {
        // Only a collected catalogue completes the step: the cache must be written first.
        if (isLast && completesStep) {
            failBootstrap("INSTRUMENT_CACHE_SAVE_FAILED", stepGeneration, stepEpoch);
        }
        return false;
    }

    if (!items.empty()) {
        retryMarginPrewarmForKnownSubscriptions();
        std::function<void(bool)> completion;
        if (completesStep) {
            completion = [this, requestId, stepGeneration, stepEpoch](bool saved) {
                if (saved) {
                    onBootstrapQueryLast("query.instrument", static_cast<std::uint64_t>(requestId));
                } else {
                    failBootstrap("INSTRUMENT_CACHE_SAVE_FAILED", stepGeneration, stepEpoch);
                }
            };
        }
        saveInstrumentMetadataCacheForCurrentSite(std::move(items), std::move(completion));
    } else if (completesStep) {
        failBootstrap("INSTRUMENT_CACHE_SAVE_FAILED", stepGeneration, stepEpoch);
    } else {
        LOG_WARN("Full instrument query completed without metadata records; cache was not "
                 "replaced");
    }
    if (fromQueryTrader) finishInstrumentRefresh(true, std::string());
    return true;
}

bool GatewayService::takeRefreshForClient() {
    std::lock_guard<std::mutex> lock(queryState->instrumentCollectionMutex);
    const bool forClient = queryState->refreshForClient;
    queryState->refreshForClient = false;
    return forClient;
}

// The last row of the commission lookup's instrument query ends its first stage: the rate
// query follows when the row gave the volume multiple. True when the row was that answer.
bool GatewayService::finishCommissionInstrumentStep(bool isLast, std::int32_t requestId) {
    if (!isLast) return false;
    auto& c = *commission;
    std::string abandoned;
    {
        std::lock_guard<std::mutex> lock(c.commissionMutex);
        if (!c.commissionQueryActive || c.commissionQueryStage != 1 ||
            c.commissionQueryRequestId != requestId) {
            return false;
        }
        const std::string instrument = c.commissionQueryInstrument;
        c.commissionInstrumentQueryIds.erase(requestId);
        c.clearInFlightLocked();
        if (c.instrumentVolumeMultiples.count(instrument) != 0) {
            c.commissionQueryQueue.push_back(instrument);
        } else {
            c.dropPendingLocked(instrument);
            abandoned = instrument;
        }
    }
    if (!abandoned.empty()) {
        LOG_WARN("GatewayService: instrument query for commission returned no VolumeMultiple, "
                 "instrument=" + abandoned);
    }
    return true;
}

// ---- Session end ---------------------------------------------------------------------------------

// The catalogue being collected and the investor metadata go with the session.
void GatewayService::clearInstrumentCollection() {
    {
        std::lock_guard<std::mutex> lock(queryState->instrumentCollectionMutex);
        queryState->catalogItems.clear();
        queryState->catalogRequestId = 0;
        queryState->catalogForClient = false;
        queryState->refreshForClient = false;
    }
    std::lock_guard<std::mutex> lock(accountMutex);
    referenceData->thresholdAccountMetadata.clear();
}
