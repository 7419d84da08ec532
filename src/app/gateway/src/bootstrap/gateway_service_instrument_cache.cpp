// The gateway's side of the on-disk instrument metadata cache: a usable file loaded at login
// becomes the instrument reference data at once; the rows of every full instrument query are
// written back on the control thread; the loaded catalog can be published to the client
// before any broker query.

#include <chrono>
#include <cmath>
#include <exception>
#include <set>

#include "money/commission_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "metadata/InstrumentMetadataCache.h"
#include "ports/trading/trading_api.h"
#include "bootstrap/subscription_state.h"

namespace gt = gateway::types;
namespace pt = ports::trading;
namespace imc = instrument_metadata_cache;

namespace {

// Shared by applying and publishing, so both give an item the same class. A code without a case,
// such as '4', becomes OTHER instead of being rejected.
pt::ProductClass productClassOfCode(char code) {
    switch (code) {
        case '1':
            return pt::ProductClass::FUTURES;
        case '2':
            return pt::ProductClass::OPTIONS;
        case '3':
            return pt::ProductClass::COMBINATION;
        case '6':
            return pt::ProductClass::SPOT_OPTION;
        default:
            return pt::ProductClass::OTHER;
    }
}

// Uses the wall clock because the result is compared with and stored as a file's creation time,
// which must keep its meaning across process restarts; a steady clock would not.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Merges the items into the per-instrument maps under one lock, so a reader holding
// commissionMutex never sees an instrument half updated. Entries for instruments missing from
// items are kept, not removed. The price tick refresh runs after the lock is released.
void GatewayService::applyInstrumentMetadataCache(const std::vector<imc::Item>& items) {
    auto& c = *commission;
    {
        std::lock_guard<std::mutex> lock(c.commissionMutex);
        for (const auto& item : items) {
            if (item.instrument_id.empty()) continue;
            const std::string& id = item.instrument_id;
            c.instrumentVolumeMultiples[id] = item.volume_multiple;
            c.instrumentProductClasses[id] = productClassOfCode(item.product_class);
            c.instrumentProductIds[id] = item.product_id;
            c.instrumentExchangeIds[id] = item.exchange_id;
            c.instrumentMetadata[id] = item;
            // A commission rate that arrived before the metadata gets its multiplier corrected
            // here. No rate is created for an instrument that has none.
            const auto rate = c.commissionRates.find(id);
            if (rate != c.commissionRates.end()) {
                rate->second.volume_multiple = item.volume_multiple;
            }
        }
    }
    // The conditional-order engine takes the price ticks of every known instrument, not only
    // of the applied items.
    refreshConditionalOrderPriceTicks();
}

// Applies the cached file of this site and broker if it loads and is still usable. Otherwise it
// only logs the reason and leaves the instrument data in memory as it was.
void GatewayService::loadInstrumentMetadataCacheForSite(const SiteDefinition& site) {
    const std::string& siteId = site.site_id;
    const std::string& brokerId = site.broker_id;
    if (siteId.empty() || brokerId.empty()) {
        LOG_WARN("Instrument metadata cache load skipped: site or broker identity is empty");
        return;
    }
    LOG_INFO("Instrument metadata cache load started: site=" + siteId + ", broker=" + brokerId +
             ", path=" + imc::cacheAbsolutePath(siteId, brokerId));
    imc::File file;
    std::string error;
    const bool loaded = imc::load(siteId, brokerId, &file, &error);
    if (loaded && imc::cacheIsUsable(file, nowMs())) {
        {
            std::lock_guard<std::mutex> lock(siteMutex);
            // Kept so that a later save writes the original creation time back and rewriting the
            // file does not make it look newer. A value below 1, such as -5, is stored as 0, which
            // makes the save take the current time.
            instrumentCacheCreatedAt = file.created_at > 0 ? file.created_at : 0;
        }
        applyInstrumentMetadataCache(file.instruments);
        LOG_INFO("Instrument metadata cache loaded: instruments=" +
                 std::to_string(file.instruments.size()) + ", trading_day=" +
                 (file.trading_day.empty() ? std::string("<unknown>") : file.trading_day));
        // Comes after the items are applied, since the retry is for subscriptions made before the
        // metadata was there.
        retryMarginPrewarmForKnownSubscriptions();
        return;
    }
    // An error text is missing when the file was read but then judged unusable, hence the
    // fallback.
    const std::string reason = !error.empty() ? error : "cache is not usable";
    const std::string line = "Instrument metadata cache load skipped: site=" + siteId +
                             ", broker=" + brokerId + ", reason=" + reason;
    // Matches the loader's error text exactly; if that wording changes, an ordinary missing file
    // is logged as a warning.
    if (reason == "cache file not found") {
        LOG_INFO(line);
    } else {
        LOG_WARN(line);
    }
}

// Fixes the identity, creation time and trading day on the calling thread, then leaves the file
// write to the control thread. A non-empty done gets false when the save is skipped or cannot be
// posted, and otherwise the result of the write. It may therefore run on either thread.
void GatewayService::saveInstrumentMetadataCacheForCurrentSite(std::vector<imc::Item> items,
                                                               std::function<void(bool)> done) {
    std::string site;
    std::string broker;
    std::int64_t created = 0;
    {
        std::lock_guard<std::mutex> lock(siteMutex);
        site = siteId;
        broker = activeConfig.ctp.broker_id;
        // Stamped once and then reused, so repeated saves keep the same creation time.
        if (instrumentCacheCreatedAt < 1) instrumentCacheCreatedAt = nowMs();
        created = instrumentCacheCreatedAt;
    }
    if (site.empty() || broker.empty() || items.empty()) {
        LOG_WARN("Instrument metadata cache save skipped: missing identity or empty result");
        if (done) done(false);
        return;
    }
    const auto td = tradingApi();
    const std::string tradingDay = td ? td->tradingDay() : std::string();
    const std::string path = imc::cacheAbsolutePath(site, broker);
    const std::size_t count = items.size();
    LOG_INFO("Instrument metadata cache save scheduled: instruments=" + std::to_string(count) +
             ", site=" + site + ", broker=" + broker + ", path=" + path);
    // Shared so that a refused post still has done to call.
    auto finish = std::make_shared<std::function<void(bool)>>(std::move(done));
    // The task holds its own copies of site, broker and path, so a site switch before it runs
    // cannot redirect the write. The items are moved into it and must not be used here afterwards;
    // done is reached through finish.
    const bool posted = postControlTask(
        [site, broker, created, tradingDay, path, finish, items = std::move(items)] {
            LOG_INFO("Instrument metadata cache save started: path=" + path +
                     ", instruments=" + std::to_string(items.size()));
            std::string error;
            const bool saved = imc::save(site, broker, created, tradingDay, items, &error);
            if (saved) {
                LOG_INFO("Instrument metadata cache saved: path=" + path +
                         ", instruments=" + std::to_string(items.size()));
            } else {
                LOG_WARN("Instrument metadata cache save failed: path=" + path +
                         ", reason=" + error);
            }
            if (*finish) (*finish)(saved);
        });
    // From here the task owns the call to done; calling it here as well would report twice.
    if (posted) return;
    LOG_WARN("Instrument metadata cache save skipped: control thread unavailable, path=" + path);
    if (*finish) (*finish)(false);
}

// Copies the catalog into events under commissionMutex, then adds the session identity and
// publishes with the lock released. An empty catalog gives SendFailed; a missing handler or an
// exception gives IoStopped.
gt::CatalogPublishStatus GatewayService::publishLoadedInstrumentCatalog(std::uint64_t generation) {
    std::vector<gt::InstrumentInfoEvent> catalog;
    {
        auto& c = *commission;
        std::lock_guard<std::mutex> lock(c.commissionMutex);
        catalog.reserve(c.instrumentMetadata.size());
        for (const auto& entry : c.instrumentMetadata) {
            const imc::Item& item = entry.second;
            if (item.instrument_id.empty()) continue;
            gt::InstrumentInfoEvent event;
            event.instrument_id = item.instrument_id;
            event.instrument_name = item.instrument_name;
            event.exchange_id = item.exchange_id;
            event.product_id = item.product_id;
            event.product_class = productClassOfCode(item.product_class);
            event.options_type = item.options_type;
            event.volume_multiple = item.volume_multiple;
            event.price_tick = item.price_tick;
            event.expire_date = item.expire_date;
            event.underlying_instrument_id = item.underlying_instrument_id;
            event.strike_price = item.strike_price;
            // An item that does not say whether it is trading is published as not trading.
            event.is_trading = item.is_trading.value_or(false);
            event.max_limit_order_volume = item.max_limit_order_volume;
            event.source = "cache";
            event.session_generation = generation;
            catalog.push_back(std::move(event));
        }
    }
    std::string provider;
    std::string session;
    std::string account;
    // Read once for the whole catalog, so all its events carry the same identity.
    populateEventSessionIdentity(provider, session, account);
    for (auto& event : catalog) {
        event.provider_id = provider;
        event.provider_session_id = session;
        event.account_id = account;
    }
    if (catalog.empty()) return gt::CatalogPublishStatus::SendFailed;
    const auto publish = copyPublishInstrumentCatalogHandler();
    if (!publish) return gt::CatalogPublishStatus::IoStopped;
    try {
        // The try covers both the handler call and fetching its result, so a failure in either
        // becomes a status and does not reach the caller.
        return publish(std::move(catalog)).get();
    } catch (...) {
        LOG_WARN("Instrument catalog publish failed");
        return gt::CatalogPublishStatus::IoStopped;
    }
}

void GatewayService::retryMarginPrewarmForKnownSubscriptions() {
    std::vector<std::string> ids;
    {
        auto& s = *subscriptions;
        std::lock_guard<std::mutex> lock(s.subscriptionMutex);
        // The ids are copied so that the prewarm below runs without holding subscriptionMutex.
        ids.assign(s.subscribedInstruments.begin(), s.subscribedInstruments.end());
    }
    if (ids.empty()) return;
    LOG_INFO("Margin prewarm retried after instrument metadata ready: instruments=" +
             std::to_string(ids.size()));
    prewarmMarginRatesForSubscribedInstruments(ids);
}
