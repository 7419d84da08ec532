// Margin rates of futures, one per instrument and hedge flag, for the order margin preview:
// lookups queued by the prewarm and by previews, one broker query at a time drained once per
// timer tick (never while the option trade cost worker has work), the answer rows that fill the
// cache, and the session's clearing of both the cache and the option worker's requests.

#include <string>
#include <utility>
#include <vector>

#include "common/broker_call.h"
#include "money/commission_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "money/order_margin_state.h"
#include "positions/position_book_state.h"
#include "ports/trading/text_parsers.h"
#include "ports/trading/trading_api.h"
#include "common/text_trim.h"

namespace pt = ports::trading;
using gateway_detail::isOptionClass;
using gateway_detail::requestIdOrError;
namespace gt = gateway::types;

namespace {

// A null api counts as logged out, so callers make one test before they queue or send.
bool loggedIn(const std::shared_ptr<pt::ITradingApi>& api) { return api && api->isLoggedIn(); }

// The catch-all hedge flag asks for speculation.
pt::HedgeFlag rateHedge(pt::HedgeFlag hedgeFlag) {
    return hedgeFlag == pt::HedgeFlag::UNKNOWN ? pt::HedgeFlag::SPECULATION : hedgeFlag;
}

// Text of the flag after the catch-all is mapped, so UNKNOWN and SPECULATION read the same in keys
// and log lines.
const char* hedgeText(pt::HedgeFlag hedgeFlag) {
    return gateway_detail::hedgeFlagText(rateHedge(hedgeFlag));
}

// Builds the one key form shared by the queue, the pending set and the cache: "IF2501" with
// SPECULATION or UNKNOWN gives "IF2501|SPECULATION". The drain splits it again at the last bar, so
// a change of format must be made in both places.
std::string marginRateKey(const std::string& instrumentId, pt::HedgeFlag hedgeFlag) {
    return instrumentId + "|" + hedgeText(hedgeFlag);
}

}  // namespace

// ---- Queue and prewarm --------------------------------------------------------------------------

int GatewayService::enqueueMarginRateQuery(const std::string& instrumentId,
                                           pt::HedgeFlag hedgeFlag) {
    // Result codes: 0 queued now, 1 already cached, 2 already queued or in flight, 3 no instrument
    // or no logged-in trader. Code 0 means a later tick will take the key, not that a rate is
    // there.
    if (instrumentId.empty() || !loggedIn(tradingApi())) return 3;
    const std::string key = marginRateKey(instrumentId, hedgeFlag);
    {
        auto& m = *orderMargin;
        std::lock_guard<std::mutex> lock(m.orderMarginMutex);
        // The cache check and the pending insert share one lock, so two callers asking for the
        // same key cannot both queue it. The key stays pending until an answer, a failure, a
        // timeout or a reset removes it; until then repeats get 2.
        if (m.marginRateCache.count(key) != 0) return 1;
        if (!m.pendingMarginRateKeys.insert(key).second) return 2;
        m.marginRateQueryQueue.push_back(key);
    }
    LOG_INFO("queryInstrumentMarginRate: queued " + instrumentId +
             ", hedge_flag=" + hedgeText(hedgeFlag));
    return 0;
}

// Queues speculation rates for the ids that are classified and are neither options nor
// combinations. Nothing is sent here: the drain takes the queued keys later, one per tick.
void GatewayService::prewarmMarginRatesForSubscribedInstruments(
    const std::vector<std::string>& ids) {
    noteQueryHook("prewarmMarginRates", 0, &ids);
    if (!loggedIn(tradingApi())) {
        LOG_DEBUG("Margin prewarm skipped: trader not logged in");
        return;
    }
    int unclassified = 0;
    int options = 0;
    std::string sample;
    for (const auto& raw : ids) {
        // The trimmed id is used for both the class lookup and the key, so stray blanks cannot
        // create a second cache entry for the same instrument.
        const std::string id = gateway_detail::trimString(raw);
        if (id.empty()) continue;
        // OTHER is the starting value, so an instrument missing from the class map and one stored
        // as OTHER are both skipped as unclassified.
        pt::ProductClass productClass = pt::ProductClass::OTHER;
        {
            // This lock ends with its block, before the enqueue below takes orderMarginMutex; the
            // two mutexes must not be held together.
            std::lock_guard<std::mutex> lock(commission->commissionMutex);
            const auto it = commission->instrumentProductClasses.find(id);
            if (it != commission->instrumentProductClasses.end()) productClass = it->second;
        }
        if (productClass == pt::ProductClass::OTHER) {
            // The old count is tested, so the sample is the first unclassified id; with three such
            // ids the warning after the loop shows count=3 and that first one.
            if (unclassified++ == 0) sample = id;
            LOG_DEBUG("Margin prewarm skipped: product class unknown, instrument=" + id);
        } else if (isOptionClass(productClass)) {
            ++options;
            LOG_DEBUG("Margin prewarm skipped: option instrument, instrument=" + id);
        } else if (productClass == pt::ProductClass::COMBINATION) {
            LOG_DEBUG("Margin prewarm skipped: combination instrument, instrument=" + id);
        } else if (enqueueMarginRateQuery(id, pt::HedgeFlag::SPECULATION) == 0) {
            LOG_INFO("Margin prewarm requested: instrument=" + id);
        }
    }
    if (unclassified > 0) {
        LOG_WARN("Margin prewarm skipped: product class unknown, count=" +
                 std::to_string(unclassified) + ", sample=" + sample);
    }
    if (options > 0) {
        LOG_INFO("Margin prewarm skipped: option instruments, count=" + std::to_string(options));
    }
}

// ---- Lookup step (timer thread) -----------------------------------------------------------------

void GatewayService::drainPendingMarginRateQueries() {
    // Moves the lookup on by at most one query per call. It first settles a lookup in flight, then
    // takes one key under the lock, sends without the lock, and locks again to record the result.
    const auto api = tradingApi();
    if (!loggedIn(api)) return;
    auto& m = *orderMargin;
    std::string key;
    std::string instrumentId;
    pt::HedgeFlag hedgeFlag = pt::HedgeFlag::SPECULATION;
    {
        std::lock_guard<std::mutex> lock(m.orderMarginMutex);
        // A running lookup blocks the next until it is older than the timeout. With the default 15
        // s, an age of exactly 15,000,000,000 ns still waits and one nanosecond more expires it. A
        // send time below 1 counts as not set and does not expire.
        if (m.marginRateQueryInFlight) {
            if (m.inFlightMarginRateSentAt < 1 ||
                m.nowNs() - m.inFlightMarginRateSentAt <= m.marginRateTimeout.count()) {
                return;
            }
            LOG_WARN("GatewayService: margin rate query timed out, key=" + m.inFlightMarginRateKey);
            // Dropping the pending key lets the same rate be asked for again. The code then falls
            // through, so the next key can go out in this same tick.
            m.pendingMarginRateKeys.erase(m.inFlightMarginRateKey);
            m.clearInFlightMarginRateLocked();
        }
        // Option trade cost requests go first and never share the channel with a rate query.
        if (m.marginRateQueryQueue.empty() || m.optionTradeCostInFlight ||
            !m.optionTradeCostQueue.empty()) {
            return;
        }
        key = m.marginRateQueryQueue.front();
        m.marginRateQueryQueue.pop_front();
        const auto bar = key.rfind('|');
        // The key may have been cached since it was queued, by a row that arrived during another
        // lookup. Such a key, or one without text on both sides of the last bar's right end, uses
        // up this tick without a query.
        if (m.marginRateCache.count(key) != 0 || bar == std::string::npos ||
            bar + 1 == key.size()) {
            m.pendingMarginRateKeys.erase(key);
            return;
        }
        // For "IF2501|SPECULATION" the bar is at 6: the first 6 characters are the instrument and
        // the text from 7 on is the hedge flag.
        instrumentId = key.substr(0, bar);
        hedgeFlag = pt::hedgeFlagFromString(key.substr(bar + 1));
        // The lookup is marked in flight before the lock is released, or registerId would find
        // nothing to attach its id to. Until that id arrives the 0 makes handleMarginRate ignore
        // rows, so a late row of an earlier query cannot pass for this one's.
        m.marginRateQueryInFlight = true;
        m.inFlightMarginRateKey = key;
        m.inFlightMarginRateRequestId = 0;
        m.inFlightMarginRateSentAt = m.nowNs();
    }

    // The id is registered before the query leaves: the answer may come before the call
    // returns. Only a lookup still in flight for this key takes it.
    auto registerId = [this, key](std::uint64_t requestId) {
        auto& state = *orderMargin;
        std::lock_guard<std::mutex> lock(state.orderMarginMutex);
        if (state.marginRateQueryInFlight && state.inFlightMarginRateKey == key) {
            state.inFlightMarginRateRequestId = static_cast<std::int32_t>(requestId);
        }
    };
    // Runs without orderMarginMutex: registerId takes that mutex itself, and so do the answer and
    // error handlers, which may run before this call returns.
    const int result = sendThrottledCtpQuery("ReqQryInstrumentMarginRate", [&] {
        return requestIdOrError(gateway_detail::callBroker("ReqQryInstrumentMarginRate", [&] {
            return api->queryMarginRate(instrumentId, hedgeFlag, registerId);
        }));
    });

    std::lock_guard<std::mutex> lock(m.orderMarginMutex);
    // While the lock was free, an answer, an error or a reset may have ended this lookup. Its
    // in-flight fields are then left alone, so a finished lookup is not given an id again.
    const bool stillInFlight = m.marginRateQueryInFlight && m.inFlightMarginRateKey == key;
    if (result < 0) {
        m.pendingMarginRateKeys.erase(key);
        if (stillInFlight) m.clearInFlightMarginRateLocked();
        LOG_WARN("queryInstrumentMarginRate: CTP query failed sync, ret=" + std::to_string(result) +
                 ", instrument=" + instrumentId);
    } else if (stillInFlight) {
        m.inFlightMarginRateRequestId = result;
    }
}

// ---- Answer rows (trader callback thread) -------------------------------------------------------

void GatewayService::handleMarginRate(const pt::MarginRateUpdate& row) {
    // Works on a copy whose hedge flag is mapped as in the enqueue: a row that comes back as
    // UNKNOWN is stored under SPECULATION, where the preview looks for it.
    auto& m = *orderMargin;
    pt::MarginRateUpdate rate = row;
    rate.hedge_flag = rateHedge(row.hedge_flag);
    {
        std::lock_guard<std::mutex> lock(m.orderMarginMutex);
        // After a timeout or a reset nothing is in flight, so a late row is dropped here and
        // cannot refill a cleared cache.
        if (!m.marginRateQueryInFlight) return;
        if (m.inFlightMarginRateRequestId == 0) {
            LOG_WARN("GatewayService: ignored margin rate callback before request id registered, "
                     "request_id=" + std::to_string(row.request_id));
            return;
        }
        if (row.request_id != m.inFlightMarginRateRequestId) {
            LOG_WARN("GatewayService: ignored stale margin rate callback, request_id=" +
                     std::to_string(row.request_id) +
                     ", expected=" + std::to_string(m.inFlightMarginRateRequestId));
            return;
        }
        // A row without an instrument carries no rate. It ends the lookup when it is the last row;
        // nothing is cached, and the key may be queued again.
        if (row.instrument_id.empty()) {
            if (!row.is_last) return;
            LOG_WARN("handleMarginRate: empty response for " + m.inFlightMarginRateKey);
            m.pendingMarginRateKeys.erase(m.inFlightMarginRateKey);
            m.clearInFlightMarginRateLocked();
            return;
        }
        const std::string key = marginRateKey(rate.instrument_id, rate.hedge_flag);
        m.marginRateCache[key] = rate;
        m.pendingMarginRateKeys.erase(key);
        // A row for another key is cached but leaves the lookup waiting for its own.
        if (m.inFlightMarginRateKey == key) m.clearInFlightMarginRateLocked();
    }
    LOG_INFO("MarginRate cached: " + rate.instrument_id + ", hedge_flag=" + hedgeText(rate.hedge_flag));
}

// A failed query ends the lookup it belongs to; a late failure of an earlier, timed-out query
// leaves the current one alone.
void GatewayService::clearMarginRateQueryOnError(std::uint64_t requestId) {
    auto& m = *orderMargin;
    std::lock_guard<std::mutex> lock(m.orderMarginMutex);
    if (!m.marginRateQueryInFlight) return;
    const auto registered = static_cast<std::uint64_t>(m.inFlightMarginRateRequestId);
    // Ids must differ and both be known for the failure to be ignored: with 41 registered, a
    // failure of 40 returns here, while 41 or 0 ends the lookup. With nothing registered yet, any
    // failure ends it.
    if (registered != 0 && requestId != 0 && registered != requestId) return;
    LOG_WARN("GatewayService: margin rate query failed and was cleared, key=" +
             m.inFlightMarginRateKey);
    m.pendingMarginRateKeys.erase(m.inFlightMarginRateKey);
    m.clearInFlightMarginRateLocked();
}

// ---- Preview's read -----------------------------------------------------------------------------

bool GatewayService::resolveMarginRateForOrder(const std::string& instrumentId,
                                               pt::HedgeFlag hedgeFlag,
                                               pt::MarginRateUpdate* rate,
                                               std::int32_t* volumeMultiple) const {
    {
        auto& m = *orderMargin;
        std::lock_guard<std::mutex> lock(m.orderMarginMutex);
        // The lookup maps UNKNOWN to speculation as the enqueue does. A miss returns false and
        // queues nothing; that is left to the caller.
        const auto it = m.marginRateCache.find(marginRateKey(instrumentId, hedgeFlag));
        if (it == m.marginRateCache.end()) return false;
        if (rate) *rate = it->second;
    }
    std::lock_guard<std::mutex> lock(commission->commissionMutex);
    const auto it = commission->instrumentVolumeMultiples.find(instrumentId);
    // A multiple below 1 counts as missing. By then the rate may already be written, so callers
    // must use the outputs only when the result is true; either pointer may be null.
    if (it == commission->instrumentVolumeMultiples.end() || it->second < 1) return false;
    if (volumeMultiple) *volumeMultiple = it->second;
    return true;
}

// ---- Session release ----------------------------------------------------------------------------

// The rates belong to the released account; its waiting option legs are answered "session
// reset" so no preview waits for a session that is gone.
void GatewayService::resetMarginState() {
    auto& m = *orderMargin;
    {
        std::lock_guard<std::mutex> lock(m.orderMarginMutex);
        m.marginRateCache.clear();
        m.pendingMarginRateKeys.clear();
        m.marginRateQueryQueue.clear();
        // A drain whose send is still running finds its lookup gone when it locks again, and
        // leaves the fields as they are.
        m.clearInFlightMarginRateLocked();
        auto sessionReset = [](const OptionTradeCostRequest& request) {
            gt::OrderMarginPreviewLeg leg;
            leg.leg_id = request.query.leg_id;
            leg.instrument_id = request.query.instrument_id;
            leg.exchange_id = request.query.exchange_id;
            leg.source = "unavailable";
            leg.note = "session reset";
            gateway_detail::answerOptionTradeCostLocked(request, leg);
        };
        for (const auto& request : m.optionTradeCostQueue) sessionReset(request);
        m.optionTradeCostQueue.clear();
        // The in-flight request is answered only while the flag is up; otherwise that slot holds
        // an empty request. Finishing it below is what tells the worker its request has ended.
        if (m.optionTradeCostInFlight) sessionReset(m.inFlightOptionTradeCost);
        m.finishInFlightOptionTradeCostLocked();
    }
    // Wakes the worker if it is waiting for the request just ended, so it need not sit out its
    // timeout.
    m.optionTradeCostCv.notify_all();
}
