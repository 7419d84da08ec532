#pragma once

// Margin rates and option trade costs for the order margin preview: the margin rate cache with
// its lookup queue (one query in flight, drained once per timer tick), and the option trade cost
// worker (one broker query at a time, each answered through a promise).
//
// Locks: orderMarginMutex guards everything here but the worker's thread object, which only
// start and stop touch (serialised by the service's lifecycle). It is never held together with
// commissionMutex and never across a paced broker query; promises are answered while it is
// held, so an answer and a reset or stop never both reach one promise unseen.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "gateway/gateway_service.h"
#include "gateway/types_requests.h"
#include "ports/trading/enums.h"
#include "ports/trading/records.h"

// One sold option leg waiting for, or being served by, the option trade cost worker. Copies
// share the promise.
struct GatewayService::OptionTradeCostRequest {
    gateway::types::OrderMarginPreviewLegQuery query;
    ports::trading::Direction direction = ports::trading::Direction::UNKNOWN;
    ports::trading::Offset offset = ports::trading::Offset::UNKNOWN;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
    std::shared_ptr<std::promise<gateway::types::OrderMarginPreviewLeg>> promise;
};

namespace gateway_detail {

struct OrderMarginState {
    // Waits that tests shorten: a margin-rate query in flight longer than this is dropped at
    // the next tick; the worker waits this long for an option answer; a preview waits for its
    // option legs the base plus the per-leg part for each.
    std::chrono::nanoseconds marginRateTimeout{std::chrono::seconds(15)};
    std::chrono::milliseconds optionTradeCostTimeout{std::chrono::seconds(15)};
    std::chrono::milliseconds previewBaseWait{std::chrono::milliseconds(4000)};
    std::chrono::milliseconds previewWaitPerOptionLeg{std::chrono::milliseconds(1500)};

    // Steady-clock nanoseconds of the margin-rate timeout; tests replace it before any lookup.
    std::function<std::int64_t()> nowNs = [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
    };

    mutable std::mutex orderMarginMutex;

    // ---- Margin rates: key = instrument "|" SPECULATION/ARBITRAGE/HEDGE/UNKNOWN ----
    std::unordered_map<std::string, ports::trading::MarginRateUpdate> marginRateCache;
    std::set<std::string> pendingMarginRateKeys;  // queued or in flight
    std::deque<std::string> marginRateQueryQueue;
    bool marginRateQueryInFlight = false;
    std::string inFlightMarginRateKey;
    std::int32_t inFlightMarginRateRequestId = 0;  // 0 until the send reported it
    std::int64_t inFlightMarginRateSentAt = 0;     // nowNs() when taken from the queue

    void clearInFlightMarginRateLocked() {
        marginRateQueryInFlight = false;
        inFlightMarginRateKey.clear();
        inFlightMarginRateRequestId = 0;
        inFlightMarginRateSentAt = 0;
    }

    // ---- Option trade cost worker ----
    std::thread optionTradeCostThread;
    std::condition_variable optionTradeCostCv;  // new request, answer, reset or stop
    std::deque<GatewayService::OptionTradeCostRequest> optionTradeCostQueue;
    bool optionTradeCostStopRequested = false;
    bool optionTradeCostInFlight = false;
    GatewayService::OptionTradeCostRequest inFlightOptionTradeCost;
    std::int32_t inFlightOptionTradeCostRequestId = 0;  // 0 until the send reported it
    std::chrono::steady_clock::time_point inFlightOptionTradeCostSentAt{};

    void finishInFlightOptionTradeCostLocked() {
        optionTradeCostInFlight = false;
        inFlightOptionTradeCost = GatewayService::OptionTradeCostRequest();
        inFlightOptionTradeCostRequestId = 0;
        inFlightOptionTradeCostSentAt = std::chrono::steady_clock::time_point{};
    }

};

// A leg that could not be priced, with the query's identity, price, volume and underlying.
inline gateway::types::OrderMarginPreviewLeg unavailableLeg(
    const gateway::types::OrderMarginPreviewLegQuery& query, ports::trading::Direction direction,
    ports::trading::Offset offset, ports::trading::HedgeFlag hedgeFlag, const std::string& reason) {
    gateway::types::OrderMarginPreviewLeg leg;
    leg.leg_id = query.leg_id;
    leg.instrument_id = query.instrument_id;
    leg.exchange_id = query.exchange_id;
    leg.hedge_flag = hedgeFlag;
    leg.direction = direction;
    leg.offset = offset;
    leg.price = query.price;
    leg.volume = query.volume;
    leg.underlying_price = query.underlying_price;
    leg.source = "unavailable";
    leg.note = reason;
    return leg;
}

inline gateway::types::OrderMarginPreviewLeg unavailableLeg(
    const GatewayService::OptionTradeCostRequest& request, const std::string& reason) {
    return unavailableLeg(request.query, request.direction, request.offset, request.hedge_flag,
                          reason);
}

inline bool isOptionClass(ports::trading::ProductClass productClass) {
    return productClass == ports::trading::ProductClass::OPTIONS ||
           productClass == ports::trading::ProductClass::SPOT_OPTION;
}

// What a paced rate query's closure returns: the request id, or the error code.
inline int requestIdOrError(const ports::trading::RequestResult& result) {
    if (result.success) return static_cast<int>(result.request_id);
    return result.error.code != 0 ? result.error.code : -1;
}

// A number in a log line: as short as it can be written, up to 15 significant digits.
inline std::string logNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.15g", value);
    return text;
}

// Answers a request's promise once; a later answer is ignored. Caller holds orderMarginMutex.
inline void answerOptionTradeCostLocked(const GatewayService::OptionTradeCostRequest& request,
                                        const gateway::types::OrderMarginPreviewLeg& leg) {
    if (!request.promise) return;
    try {
        request.promise->set_value(leg);
    } catch (const std::future_error&) {
        // Already answered: the first answer stands.
    }
}

}  // namespace gateway_detail
