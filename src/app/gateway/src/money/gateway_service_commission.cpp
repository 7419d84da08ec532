// Commission rates: a FIFO of instruments drained one step per timer tick (instrument query for
// the volume multiple, then the option or generic rate query, one in flight, 15 s timeout), the
// rate rows that fill the cache, the shared rate of an option product, the trade commission
// formula, and the trades parked until their rate arrives.

#include <cmath>
#include <utility>
#include <vector>

#include "common/broker_call.h"
#include "money/commission_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "ports/trading/trading_api.h"
#include "positions/position_book_state.h"
#include "common/text_trim.h"

namespace pt = ports::trading;
namespace gt = gateway::types;
using gateway_detail::CommissionRate;

namespace {

// The answer decides which rate query an instrument gets, and whether its rate may be shared
// across the product.
bool isOptionClass(pt::ProductClass productClass) {
    return productClass == pt::ProductClass::OPTIONS ||
           productClass == pt::ProductClass::SPOT_OPTION;
}

bool loggedIn(const std::shared_ptr<pt::ITradingApi>& api) { return api && api->isLoggedIn(); }

// A trade waits for its instrument's rate under its de-duplication key.
template <typename Parked>
void parkBackfill(gateway_detail::CommissionState& state, const std::string& key, Parked parked) {
    const std::string instrument = parked.trade.instrument_id;
    // Parked trades have a mutex of their own, separate from commissionMutex. Storing by key means
    // that a trade parked twice is kept once, in its latest form.
    std::lock_guard<std::mutex> lock(state.commissionBackfillMutex);
    state.pendingCommissionBackfills[instrument][key] = std::move(parked);
}

// The closure result of a paced rate or instrument query: the request id, or the error code.
int requestIdOrError(const pt::RequestResult& result) {
    // Callers read a negative value as failure, so a refusal without a code becomes -1 instead of
    // 0. On success the id is narrowed to int.
    if (result.success) return static_cast<int>(result.request_id);
    return result.error.code != 0 ? result.error.code : -1;
}

// The in-flight lookup past its deadline ends: a timed-out option query falls back to the
// generic one, any other lookup is dropped. Returns the instrument when a client waits for its
// answer (with the request's label in `context`), else "".
std::string expireLookupLocked(gateway_detail::CommissionState& c, const char** context) {
    // Taken as a copy because the name is still needed after clearInFlightLocked has ended the
    // lookup.
    const std::string instrument = c.commissionQueryInstrument;
    const int stage = c.commissionQueryStage;
    LOG_WARN("GatewayService: commission helper query timed out, stage=" +
             std::to_string(stage) + ", instrument=" + instrument);
    if (stage == 1) c.commissionInstrumentQueryIds.erase(c.commissionQueryRequestId);
    bool clientAsked = false;
    // The instrument is not dropped from the pending set, so a new request for it does not queue
    // it twice. The marker makes its next step take the generic query, and the client is told
    // nothing yet because that query may still bring a rate.
    if (stage == 2 && c.commissionQueryIsOption && !instrument.empty()) {
        c.genericCommissionFallbacks.insert(instrument);
        c.commissionQueryQueue.push_back(instrument);
        LOG_WARN("GatewayService: option commission query timed out; queued generic "
                 "fallback, instrument=" + instrument);
    } else if (!instrument.empty()) {
        // No further attempt follows, so this is where it is settled whether a client has to be
        // told.
        clientAsked = c.dropRefusedLocked(instrument);
    }
    c.clearInFlightLocked();
    *context = stage == 1 ? "QryInstrument" : "QryInstrumentCommissionRate";
    return clientAsked ? instrument : std::string();
}

// Pops queue entries until one needs a broker query and starts that lookup; its stage (1 the
// instrument query, 2 the rate query), or 0 when the front entry was already served or the
// queue is empty (one entry per step).
int startNextLookupLocked(gateway_detail::CommissionState& c, std::string* id) {
    if (c.commissionQueryQueue.empty()) return 0;
    *id = c.commissionQueryQueue.front();
    c.commissionQueryQueue.pop_front();
    const bool hasMultiple = c.instrumentVolumeMultiples.count(*id) != 0;
    // Both values may have been cached while the entry sat in the queue. It is then just removed,
    // and the next entry waits for the next tick.
    if (c.commissionRates.count(*id) != 0 && hasMultiple) {
        c.dropPendingLocked(*id);
        return 0;
    }
    c.commissionQueryActive = true;
    // The multiple comes first because resolveCommissionRateForTrade finds no commission without
    // it. An instrument with a cached rate but no multiple therefore also starts at stage 1.
    c.commissionQueryStage = hasMultiple ? 2 : 1;
    c.commissionQueryInstrument = *id;
    // 0 marks the request id as not yet known; it is filled in once the broker call reports one.
    c.commissionQueryRequestId = 0;
    c.commissionQueryStartedAt = c.nowNs();
    c.commissionQueryIsOption = false;
    return c.commissionQueryStage;
}

}  // namespace

// 0 means that the multiple is unknown, so it must not be used as a factor.
int GatewayService::cachedVolumeMultiple(const std::string& instrumentId) const {
    std::lock_guard<std::mutex> lock(commission->commissionMutex);
    const auto it = commission->instrumentVolumeMultiples.find(instrumentId);
    return it == commission->instrumentVolumeMultiples.end() ? 0 : it->second;
}

// ---- Enqueue --------------------------------------------------------------------------------

int GatewayService::enqueueCommissionRateQuery(const std::string& instrumentId) {
    // Result codes: 0 queued, 1 rate and multiple already cached, 2 already pending, 3 refused for
    // an empty id or a trader that is not logged in.
    if (instrumentId.empty() || !loggedIn(tradingApi())) return 3;
    auto& c = *commission;
    {
        std::lock_guard<std::mutex> lock(c.commissionMutex);
        // A rate alone does not count as cached: without the multiple the instrument is queued
        // again, so that the lookup can fetch it.
        if (c.commissionRates.count(instrumentId) != 0 &&
            c.instrumentVolumeMultiples.count(instrumentId) != 0) {
            return 1;
        }
        if (c.pendingCommissionInstruments.count(instrumentId) != 0) return 2;
        // The set and the queue change under the same lock as the check above, so two callers
        // cannot queue one instrument twice.
        c.pendingCommissionInstruments.insert(instrumentId);
        c.commissionQueryQueue.push_back(instrumentId);
    }
    LOG_INFO("queryInstrumentCommissionRate: queued " + instrumentId);
    return 0;
}

int GatewayService::queryInstrumentCommissionRate(const std::string& instrumentId) {
    // Cached and pending count as success as well; only a refused enqueue yields -1.
    return enqueueCommissionRateQuery(instrumentId) == 3 ? -1 : 0;
}

// A cached rate used to answer the client's query with nothing: it goes out again.
int GatewayService::queryInstrumentCommissionRateForClient(const std::string& instrumentId) {
    const int outcome = enqueueCommissionRateQuery(instrumentId);
    if (outcome == 3) return -1;
    if (outcome != 1) {
        // Still pending: a refusal of the lookup is the client's answer.
        std::lock_guard<std::mutex> lock(commission->commissionMutex);
        // Checked again because the lookup may have ended since the enqueue released the lock. A
        // mark set after that would stay behind and make a later lookup, started for another
        // reason, report its refusal to the client.
        if (commission->pendingCommissionInstruments.count(instrumentId) != 0) {
            commission->clientRequestedInstruments.insert(instrumentId);
        }
        return 0;
    }
    std::shared_ptr<CommissionRate> rate;
    {
        std::lock_guard<std::mutex> lock(commission->commissionMutex);
        const auto it = commission->commissionRates.find(instrumentId);
        // A copy, so that the identity and is_last can be changed without touching the cache, and
        // the event is pushed with the lock released.
        if (it != commission->commissionRates.end()) rate = std::make_shared<CommissionRate>(it->second);
    }
    if (rate) {
        // The identity is filled in again at the time of the push instead of relying on what was
        // stored with the cached row.
        populateEventSessionIdentity(rate->provider_id, rate->provider_session_id, rate->account_id);
        rate->is_last = true;
        pushEvent(Event::Type::CommissionRateInfo, std::move(rate));
    }
    return 0;
}

bool GatewayService::hasCommissionRate(const std::string& instrumentId) const {
    std::lock_guard<std::mutex> lock(commission->commissionMutex);
    return commission->commissionRates.count(instrumentId) != 0;
}

void GatewayService::prewarmCommissionRatesForSubscribedInstruments(
    const std::vector<std::string>& ids) {
    noteQueryHook("prewarmCommissionRates", 0, &ids);
    if (!loggedIn(tradingApi())) {
        LOG_DEBUG("Commission prewarm skipped: trader not logged in");
        return;
    }
    for (const auto& raw : ids) {
        const std::string id = gateway_detail::trimString(raw);
        if (id.empty()) continue;
        bool known = false;
        pt::ProductClass productClass = pt::ProductClass::OTHER;
        {
            // Held only to read the class: enqueueCommissionRateQuery locks the same mutex and has
            // to be called with it free.
            std::lock_guard<std::mutex> lock(commission->commissionMutex);
            const auto it = commission->instrumentProductClasses.find(id);
            if (it != commission->instrumentProductClasses.end()) {
                known = true;
                productClass = it->second;
            }
        }
        const std::string tail = "instrument=" + id + ", reason=md_subscribe";
        // The class comes from the cache alone. An instrument whose class has not arrived yet is
        // skipped here and not remembered for a later prewarm.
        if (!known || productClass == pt::ProductClass::OTHER) {
            LOG_DEBUG("Commission prewarm skipped: product class unknown, " + tail);
        } else if (isOptionClass(productClass)) {
            LOG_DEBUG("Commission prewarm skipped: option instrument, " + tail);
        } else if (productClass == pt::ProductClass::COMBINATION) {
            LOG_DEBUG("Commission prewarm skipped: combination instrument, " + tail);
        } else {
            switch (enqueueCommissionRateQuery(id)) {
                case 0: LOG_INFO("Commission prewarm requested: " + tail); break;
                case 1: LOG_DEBUG("Commission prewarm skipped: already cached, " + tail); break;
                case 2: LOG_DEBUG("Commission prewarm skipped: already pending, " + tail); break;
                default:
                    LOG_WARN("Commission prewarm skipped: query enqueue failed, ret=-1, instrument=" +
                             id);
                    break;
            }
        }
    }
}

// ---- Option keys and the shared product rate ------------------------------------------------

bool GatewayService::isCachedOptionInstrumentLocked(const std::string& instrumentId) const {
    // The caller must hold commissionMutex. An instrument with no cached class counts as not an
    // option, so the lookup step sends the generic rate query for it.
    const auto it = commission->instrumentProductClasses.find(instrumentId);
    return it != commission->instrumentProductClasses.end() && isOptionClass(it->second);
}

std::string GatewayService::optionCommissionKeyForInstrumentLocked(
    const std::string& instrumentId) const {
    const auto& c = *commission;
    // An empty key means that the rate cannot be shared: the instrument is not a known option, or
    // its exchange or product is missing. Callers test for it before they look up a shared rate.
    if (!isCachedOptionInstrumentLocked(instrumentId)) return std::string();
    const auto exchange = c.instrumentExchangeIds.find(instrumentId);
    const auto product = c.instrumentProductIds.find(instrumentId);
    if (exchange == c.instrumentExchangeIds.end() || product == c.instrumentProductIds.end() ||
        exchange->second.empty() || product->second.empty()) {
        return std::string();
    }
    // The exchange is part of the key so that the same product id on two exchanges stays apart:
    // exchange "EX1" with product "P1" gives "EX1|P1".
    return exchange->second + "|" + product->second;
}

bool GatewayService::cacheOptionCommissionRateByProductLocked(const CommissionRate& rate) {
    auto& c = *commission;
    const std::string key = optionCommissionKeyForInstrumentLocked(rate.instrument_id);
    if (key.empty()) return false;
    const auto representative = c.optionCommissionRepresentatives.find(key);
    if (representative != c.optionCommissionRepresentatives.end()) {
        // Only the representative may set or renew the product's shared rate. A row for another
        // option of the same product keeps its own entry in commissionRates and leaves the shared
        // one alone.
        if (representative->second != rate.instrument_id) return false;
    } else {
        c.optionCommissionRepresentatives[key] = rate.instrument_id;
    }
    c.optionCommissionRatesByProduct[key] = rate;
    LOG_INFO("Option commission shared rate cached: key=" + key +
             ", representative=" + rate.instrument_id);
    return true;
}

// ---- Lookup step (timer thread) ---------------------------------------------------------------

void GatewayService::drainPendingCommissionRateQueries() {
    // While the trader is logged out nothing moves: the queue keeps its entries and the deadline
    // of a lookup in flight is not checked.
    if (!loggedIn(tradingApi())) return;
    auto& c = *commission;
    std::string id;
    int stage = 0;
    std::string expired;  // a lookup a client waits for that timed out
    const char* expiredContext = "";
    {
        std::lock_guard<std::mutex> lock(c.commissionMutex);
        if (c.commissionQueryActive) {
            // One lookup at a time: until the current one is answered or times out, the queue
            // stands still. After a timeout the same step goes on to start the next entry.
            if (!c.lookupTimedOutLocked()) return;
            expired = expireLookupLocked(c, &expiredContext);
        }
        stage = startNextLookupLocked(c, &id);
    }
    // Sent with the lock released, and before the stage test below, so that a waiting client gets
    // its answer even when there is nothing further to start.
    if (!expired.empty()) {
        publishCommissionLookupRefused(expired, expiredContext,
                                       gateway_detail::CommissionState::kLookupTimedOut, 0);
    }
    if (stage == 0) return;

    // A failed send ends the lookup; a failed option query falls back to the generic one.
    auto sendFailed = [&](int result, bool optionQuery) {
        // Takes commissionMutex itself, so it must be called without it. The client is told after
        // the lock has been released.
        bool clientAsked = false;
        {
            std::lock_guard<std::mutex> lock(c.commissionMutex);
            if (stage == 1) c.commissionInstrumentQueryIds.erase(c.commissionQueryRequestId);
            c.clearInFlightLocked();
            if (optionQuery) {
                // The option stays pending and goes to the back of the queue. Its next step finds
                // the marker and sends the generic query, so the client is not told of a failure
                // yet.
                c.genericCommissionFallbacks.insert(id);
                c.commissionQueryQueue.push_back(id);
                LOG_WARN("queryInstrumentCommissionRate: option query failed sync; queued "
                         "generic fallback, ret=" + std::to_string(result) + ", instrument=" + id);
                return;
            }
            clientAsked = c.dropRefusedLocked(id);
            LOG_WARN("queryInstrumentCommissionRate: CTP query failed sync, ret=" +
                     std::to_string(result) + ", instrument=" + id);
        }
        if (clientAsked) {
            publishCommissionLookupRefused(
                id, stage == 1 ? "QryInstrument" : "QryInstrumentCommissionRate", result, 0);
        }
    };
    // The answer can come before the send returns and end the lookup; only a lookup still in
    // flight for this instrument and stage takes the request id.
    auto stillInFlight = [&] {
        // The caller must hold commissionMutex. If the row came during the send, the lookup has
        // already been cleared; storing its id afterwards would attach a finished request to an
        // idle or newer lookup.
        return c.commissionQueryActive && c.commissionQueryStage == stage &&
               c.commissionQueryInstrument == id;
    };

    if (stage == 1) {
        LOG_INFO("queryInstrumentCommissionRate: querying instrument info for VolumeMultiple: " + id);
        const int result = sendThrottledCtpQuery("ReqQryInstrument(commission)", [&] {
            // Fetched again inside the closure because the trader may have gone since the login
            // check at the top; a null one ends as a failed send.
            const auto api = tradingApi();
            if (!api) return kQueryTraderNotReady;
            return requestIdOrError(gateway_detail::callBroker("ReqQryInstrument", [&] {
                return api->queryInstrument(id, nullptr, [&](std::uint64_t requestId) {
                    std::lock_guard<std::mutex> lock(c.commissionMutex);
                    const int rid = static_cast<int>(requestId);
                    // Recorded from the callback, so the id is known even if the answer arrives
                    // before the call returns. It is added whether or not the lookup is still in
                    // flight; only commissionQueryRequestId depends on that.
                    c.commissionInstrumentQueryIds.insert(rid);
                    if (stillInFlight()) c.commissionQueryRequestId = rid;
                });
            }));
        });
        if (result < 0) {
            sendFailed(result, false);
            return;
        }
        LOG_DEBUG("GatewayService: internal instrument query request_id=" + std::to_string(result) +
                  ", instrument=" + id);
        // The lookup stays in flight after this return, and the queue waits until it is cleared or
        // its deadline passes.
        return;
    }

    bool fallback = false;
    bool option = false;
    bool servedByShared = false;
    std::string key;
    {
        std::lock_guard<std::mutex> lock(c.commissionMutex);
        // The erase reads the marker and uses it up in one go, so the fallback holds for this
        // attempt only. A later lookup of the same option starts with the option query again.
        fallback = c.genericCommissionFallbacks.erase(id) != 0;
        option = isCachedOptionInstrumentLocked(id);
        if (option) {
            key = optionCommissionKeyForInstrumentLocked(id);
            const auto shared = key.empty() ? c.optionCommissionRatesByProduct.end()
                                            : c.optionCommissionRatesByProduct.find(key);
            // The first option of a product is queried at the broker; the others with the same key
            // are served from that rate here, without a request.
            if (shared != c.optionCommissionRatesByProduct.end()) {
                CommissionRate rate = shared->second;
                // Only the ratios are shared. Id, exchange and multiple are replaced by those of
                // this option, since a copy with another option's multiple would misstate the
                // turnover.
                rate.instrument_id = id;
                const auto exchange = c.instrumentExchangeIds.find(id);
                if (exchange != c.instrumentExchangeIds.end()) rate.exchange_id = exchange->second;
                rate.volume_multiple = c.instrumentVolumeMultiples[id];
                rate.is_last = true;
                c.commissionRates[id] = rate;
                c.dropPendingLocked(id);
                c.clearInFlightLocked();
                LOG_DEBUG("Option commission shared rate reused: key=" + key + ", instrument=" + id);
                servedByShared = true;
            }
        }
    }
    if (servedByShared) {
        // Has to wait until the lock is released, because resolveCommissionRateForTrade, called
        // inside, takes commissionMutex.
        flushPendingCommissionBackfills(id);
        return;
    }

    if (option && !fallback) {
        {
            std::lock_guard<std::mutex> lock(c.commissionMutex);
            // Named before the send, so that the row is accepted as the product's shared rate
            // however early it comes. An earlier representative is replaced: no shared rate exists
            // for the key at this point.
            if (!key.empty()) c.optionCommissionRepresentatives[key] = id;
            // Set before the send: an empty answer may arrive before it returns.
            c.commissionQueryIsOption = true;
        }
        LOG_INFO("queryInstrumentCommissionRate: querying option commission rate: " + id);
        const int result = sendThrottledCtpQuery("ReqQryOptionInstrCommRate", [&] {
            const auto api = tradingApi();
            if (!api) return kQueryTraderNotReady;
            return requestIdOrError(gateway_detail::callBroker(
                "ReqQryOptionInstrCommRate", [&] { return api->queryOptionCommissionRate(id); }));
        });
        if (result < 0) {
            sendFailed(result, true);
            return;
        }
        // The lock is taken only after the send, because the row handler needs it for an answer
        // that arrives in the meantime.
        std::lock_guard<std::mutex> lock(c.commissionMutex);
        if (stillInFlight()) c.commissionQueryRequestId = result;
        return;
    }

    // Reached by instruments not known as options, and by options whose option query failed, timed
    // out or came back empty.
    LOG_INFO("queryInstrumentCommissionRate: querying commission rate: " + id);
    const int result = sendThrottledCtpQuery("ReqQryInstrumentCommissionRate", [&] {
        const auto api = tradingApi();
        if (!api) return kQueryTraderNotReady;
        return requestIdOrError(gateway_detail::callBroker(
            "ReqQryInstrumentCommissionRate", [&] { return api->queryCommissionRate(id); }));
    });
    if (result < 0) {
        // False because nothing is left to fall back to: the instrument is dropped and a waiting
        // client gets the error.
        sendFailed(result, false);
        return;
    }
    std::lock_guard<std::mutex> lock(c.commissionMutex);
    if (stillInFlight()) {
        c.commissionQueryRequestId = result;
        c.commissionQueryIsOption = false;
    }
}

// The client asked for this instrument's rate and the broker refused the lookup: it gets an
// "error" with the refusal's code and the instrument instead of a rate.
void GatewayService::publishCommissionLookupRefused(const std::string& instrumentId,
                                                    const std::string& context, int code,
                                                    std::uint64_t requestId) {
    auto event = std::make_shared<gt::ErrorEvent>();
    // The lookup step passes 0, as its lookups are not tied to a client request number; the
    // instrument_id set below is what links the error to the question.
    event->req_id = requestId;
    populateEventSessionIdentity(event->provider_id, event->provider_session_id,
                                 event->account_id);
    event->error_id = code;
    event->code = std::to_string(code);
    event->message = "Failed to query commission rate";
    event->context = context;
    event->instrument_id = instrumentId;
    pushEvent(Event::Type::Error, std::move(event));
}

// ---- Rate rows (trader callback thread) -------------------------------------------------------

void GatewayService::handleCommissionRate(const pt::CommissionRateUpdate& row) {
    handleCommissionRateRow(row, false);
}

void GatewayService::handleOptionCommissionRate(const pt::CommissionRateUpdate& row) {
    handleCommissionRateRow(row, true);
}

// Shared body of both row handlers. The option flag decides whether strike ratios are copied and
// whether an empty answer may lead to the generic query.
void GatewayService::handleCommissionRateRow(const pt::CommissionRateUpdate& row, bool option) {
    auto& c = *commission;
    const char* handler = option ? "handleOptionCommissionRate" : "handleCommissionRate";
    if (row.instrument_id.empty()) {
        // A row without an instrument says something only as the end of an answer; earlier ones
        // are skipped.
        if (!row.is_last) return;
        std::lock_guard<std::mutex> lock(c.commissionMutex);
        // An empty row names no instrument, so it can be credited only to the one lookup in
        // flight, and only if that is at the rate stage. Otherwise it is logged and ignored.
        if (!(c.commissionQueryActive && c.commissionQueryStage == 2)) {
            LOG_WARN(std::string(handler) + ": empty response with no matching pending query");
            return;
        }
        const std::string instrument = c.commissionQueryInstrument;
        LOG_WARN(std::string(handler) + ": empty response for " + instrument);
        // Both conditions are needed: the row came through the option handler, and the lookup in
        // flight really is an option query. Only then is a generic query still left to try; in the
        // other cases the instrument is dropped.
        if (option && c.commissionQueryIsOption) {
            c.genericCommissionFallbacks.insert(instrument);
            c.commissionQueryQueue.push_back(instrument);
            LOG_WARN("handleOptionCommissionRate: queued generic fallback for " + instrument);
        } else {
            c.dropPendingLocked(instrument);
        }
        c.clearInFlightLocked();
        return;
    }

    CommissionRate rate;
    populateEventSessionIdentity(rate.provider_id, rate.provider_session_id, rate.account_id);
    rate.instrument_id = row.instrument_id;
    rate.exchange_id = row.exchange_id;
    rate.open_ratio_by_money = row.open_ratio_by_money;
    rate.open_ratio_by_volume = row.open_ratio_by_volume;
    rate.close_ratio_by_money = row.close_ratio_by_money;
    rate.close_ratio_by_volume = row.close_ratio_by_volume;
    rate.close_today_ratio_by_money = row.close_today_ratio_by_money;
    rate.close_today_ratio_by_volume = row.close_today_ratio_by_volume;
    // For a generic row the strike ratios keep the defaults of CommissionRate.
    if (option) {
        rate.strike_ratio_by_money = row.strike_ratio_by_money;
        rate.strike_ratio_by_volume = row.strike_ratio_by_volume;
    }
    rate.is_last = row.is_last;

    std::vector<CommissionRate> cached;
    {
        std::lock_guard<std::mutex> lock(c.commissionMutex);
        auto multipleOf = [&](const std::string& id) {
            const auto it = c.instrumentVolumeMultiples.find(id);
            return it == c.instrumentVolumeMultiples.end() ? 0 : it->second;
        };
        // 0 if the multiple has not arrived yet. Trade commissions are not affected by that,
        // because resolveCommissionRateForTrade reads the multiple from its own table and not from
        // this field.
        rate.volume_multiple = multipleOf(rate.instrument_id);
        // Stored for every named row, whether or not a lookup is waiting for it.
        c.commissionRates[rate.instrument_id] = rate;
        cacheOptionCommissionRateByProductLocked(rate);
        c.dropPendingLocked(rate.instrument_id);
        cached.push_back(rate);
        if (c.commissionQueryActive && c.commissionQueryStage == 2) {
            const std::string inFlight = c.commissionQueryInstrument;
            const auto product = c.instrumentProductIds.find(inFlight);
            // The row settles the lookup directly, or by product. With "ab2501" of product "ab" in
            // flight, a row for "ab" is cached under "ab" and copied to "ab2501" with that
            // instrument's own exchange and multiple. A row for anything else leaves the lookup
            // running.
            if (inFlight == rate.instrument_id) {
                c.clearInFlightLocked();
            } else if (product != c.instrumentProductIds.end() && !product->second.empty() &&
                       product->second == rate.instrument_id) {
                // Brokers often key a rate by the product: it serves the instrument asked for.
                CommissionRate copy = rate;
                copy.instrument_id = inFlight;
                const auto exchange = c.instrumentExchangeIds.find(inFlight);
                if (exchange != c.instrumentExchangeIds.end()) copy.exchange_id = exchange->second;
                copy.volume_multiple = multipleOf(inFlight);
                c.commissionRates[inFlight] = copy;
                // Called again for the copy because the product key is looked up by instrument id,
                // and the copy carries the id of the instrument that was asked for.
                cacheOptionCommissionRateByProductLocked(copy);
                c.dropPendingLocked(inFlight);
                c.clearInFlightLocked();
                cached.push_back(std::move(copy));
            }
        }
    }
    // At most two entries, the row and its copy. Pushing and flushing happen here, after the lock,
    // because the flush locks commissionMutex again.
    for (auto& entry : cached) {
        LOG_INFO(std::string(option ? "OptionCommissionRate cached: " : "CommissionRate cached: ") +
                 entry.instrument_id);
        // Saved first, because the next statement moves entry away and the flush still needs the
        // id.
        const std::string id = entry.instrument_id;
        // The rate goes out before the trades that waited for it, so a client sees the rate first
        // and the completed commissions after it.
        pushEvent(Event::Type::CommissionRateInfo, std::make_shared<CommissionRate>(std::move(entry)));
        flushPendingCommissionBackfills(id);
    }
}

// ---- Trade commission -------------------------------------------------------------------------

bool GatewayService::resolveCommissionRateForTrade(const std::string& instrumentId,
                                                   CommissionRate* rate,
                                                   int* volumeMultiple) const {
    const auto& c = *commission;
    std::lock_guard<std::mutex> lock(c.commissionMutex);
    const auto multiple = c.instrumentVolumeMultiples.find(instrumentId);
    // Without a multiple the answer is no, even if a rate is cached, since the share by money
    // cannot be worked out.
    if (multiple == c.instrumentVolumeMultiples.end()) return false;
    const auto own = c.commissionRates.find(instrumentId);
    if (own != c.commissionRates.end()) {
        // Both outputs may be null; flushPendingCommissionBackfills passes two nulls just to ask
        // whether a commission can be computed.
        if (rate) *rate = own->second;
        if (volumeMultiple) *volumeMultiple = multiple->second;
        return true;
    }
    // The product's shared rate is a second choice, used only when the instrument has no rate of
    // its own. For anything but a known option the key is empty and the lookup fails here.
    const std::string key = optionCommissionKeyForInstrumentLocked(instrumentId);
    const auto shared =
        key.empty() ? c.optionCommissionRatesByProduct.end() : c.optionCommissionRatesByProduct.find(key);
    if (shared == c.optionCommissionRatesByProduct.end()) return false;
    if (rate) {
        *rate = shared->second;
        rate->instrument_id = instrumentId;
        const auto exchange = c.instrumentExchangeIds.find(instrumentId);
        if (exchange != c.instrumentExchangeIds.end()) rate->exchange_id = exchange->second;
        rate->volume_multiple = multiple->second;
    }
    if (volumeMultiple) *volumeMultiple = multiple->second;
    return true;
}

double GatewayService::calculateTradeCommissionWithRate(const gt::TradeUpdateEvent& event,
                                                        const CommissionRate& rate,
                                                        int volumeMultiple) const {
    const double price = event.price;
    const double multiple = static_cast<double>(volumeMultiple);
    // Turnover times the money ratio, plus a fixed fee per lot. Price 100, 2 lots, multiple 10,
    // ratios 0.0001 and 1 give 2000 * 0.0001 + 1 * 2 = 2.2. fma rounds the product and sum only
    // once.
    auto part = [&](double count, double byMoney, double byVolume) {
        return std::fma(price * count * multiple, byMoney, byVolume * count);
    };
    // An execution is charged on its full volume at the strike ratios; offset and close split play
    // no part.
    if (event.trade_type == "OPTIONS_EXECUTION") {
        return part(event.volume, rate.strike_ratio_by_money, rate.strike_ratio_by_volume);
    }
    double commissionValue = 0.0;
    if (event.offset == pt::Offset::OPEN) {
        commissionValue += part(event.volume, rate.open_ratio_by_money, rate.open_ratio_by_volume);
    }
    std::int32_t today = event.close_today_volume;
    std::int32_t yesterday = event.close_yesterday_volume;
    // Order of precedence: the split made for commission, then the event's close split, and only
    // without either the offset of the trade.
    if (event.comm_split_available) {
        today = event.comm_close_today;
        yesterday = event.comm_close_yesterday;
    } else if (!event.close_split_available) {
        // With no split the whole volume falls on one side: 3 lots with CLOSE or CLOSE_YESTERDAY
        // give yesterday = 3 and today = 0, while CLOSE_TODAY gives the reverse. Other offsets
        // keep the figures of the event.
        if (event.offset == pt::Offset::CLOSE || event.offset == pt::Offset::CLOSE_YESTERDAY) {
            today = 0;
            yesterday = event.volume;
        } else if (event.offset == pt::Offset::CLOSE_TODAY) {
            today = event.volume;
            yesterday = 0;
        }
    }
    // Both parts may apply to one trade: a close of 3 lots split into 2 and 1 pays the close
    // ratios on 2 and the close-today ratios on 1.
    if (yesterday >= 1) {
        commissionValue += part(yesterday, rate.close_ratio_by_money, rate.close_ratio_by_volume);
    }
    if (today >= 1) {
        commissionValue +=
            part(today, rate.close_today_ratio_by_money, rate.close_today_ratio_by_volume);
    }
    return commissionValue;
}

double GatewayService::calculateTradeCommission(const gt::TradeUpdateEvent& event) const {
    CommissionRate rate;
    int multiple = 0;
    // 0.0 is also the result when no rate is known. A caller that must tell this from a zero
    // commission has to ask resolveCommissionRateForTrade.
    if (!resolveCommissionRateForTrade(event.instrument_id, &rate, &multiple)) return 0.0;
    return calculateTradeCommissionWithRate(event, rate, multiple);
}

// ---- Backfill ---------------------------------------------------------------------------------

void GatewayService::trackPendingCommissionBackfill(const pt::TradeUpdate& trade,
                                                    const CloseSplit& split) {
    if (trade.instrument_id.empty() || trade.volume <= 0) return;
    // A trade is parked only if it is clear which ratios apply, from one of the splits or from an
    // explicit commission class. Otherwise the arrival of a rate would not settle its commission.
    if (!split.close_split_available && !split.commission_split_available &&
        !gateway_service_detail::hasExplicitCommissionClass(trade.offset, trade.trade_type)) {
        return;
    }
    PendingCommissionBackfillTrade parked{trade, split, std::string()};
    // The client order id is looked up now and stored with the trade, so the later event does not
    // depend on that mapping still being there. Executions are parked without one.
    if (!isExecutionTrade(trade)) {
        parked.client_order_id = orderSysIdToClientOrderId(trade.exchange_id, trade.order_sys_id);
    }
    parkBackfill(*commission, makeTradeDedupKey(trade), std::move(parked));
}

void GatewayService::flushPendingCommissionBackfills(const std::string& instrumentId) {
    if (instrumentId.empty()) return;
    // A readiness test before the parked trades are taken out. It locks and releases
    // commissionMutex on its own, so that lock is not held together with commissionBackfillMutex
    // here.
    if (!resolveCommissionRateForTrade(instrumentId, nullptr, nullptr)) return;
    std::vector<PendingCommissionBackfillTrade> parked;
    {
        std::lock_guard<std::mutex> lock(commission->commissionBackfillMutex);
        const auto it = commission->pendingCommissionBackfills.find(instrumentId);
        if (it == commission->pendingCommissionBackfills.end()) return;
        // Taken out as a whole under the lock, so that events are built and pushed without it, and
        // two flushes running together cannot both publish the same trade.
        for (auto& entry : it->second) parked.push_back(std::move(entry.second));
        commission->pendingCommissionBackfills.erase(it);
    }
    for (const auto& entry : parked) {
        auto event =
            makeTradeUpdateEvent(entry.trade, entry.split, false, true, "commission_backfill", 0);
        // Overrides the id in the rebuilt event only when one was stored at parking time.
        if (!entry.client_order_id.empty()) event->client_order_id = entry.client_order_id;
        // The rate may have gone again since the readiness test, for instance through a session
        // clear, so each event is checked before it is sent.
        if (event->commission_available) {
            pushEvent(Event::Type::TradeUpdate, std::move(event));
        } else {
            // Parked again as it was, with the id it was told under.
            parkBackfill(*commission, makeTradeDedupKey(entry.trade), entry);
        }
    }
}

// ---- Session end ------------------------------------------------------------------------------

// The rates, reference tables, lookups and parked trades go with the session.
void GatewayService::clearInstrumentReferenceData() {
    auto& c = *commission;
    {
        // Everything behind commissionMutex goes in one hold of the lock, so a lookup step sees
        // either the old session's tables and queue or none of them, and no mixture.
        std::lock_guard<std::mutex> lock(c.commissionMutex);
        c.commissionRates.clear();
        c.pendingCommissionInstruments.clear();
        c.clientRequestedInstruments.clear();
        c.instrumentVolumeMultiples.clear();
        c.instrumentProductClasses.clear();
        c.instrumentProductIds.clear();
        c.instrumentExchangeIds.clear();
        c.instrumentMetadata.clear();
        c.optionCommissionRatesByProduct.clear();
        c.optionCommissionRepresentatives.clear();
        c.commissionQueryQueue.clear();
        c.genericCommissionFallbacks.clear();
        c.commissionInstrumentQueryIds.clear();
        // Without this, the next lookup step would find the old lookup still active and wait for
        // its deadline before starting anything new.
        c.clearInFlightLocked();
    }
    // Taken after the first lock has been released, so the two mutexes are not nested and no lock
    // order has to be kept.
    std::lock_guard<std::mutex> lock(c.commissionBackfillMutex);
    c.pendingCommissionBackfills.clear();
}
