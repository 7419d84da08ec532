// The option trade cost worker: sold option legs of margin previews are queried one at a time
// through the pacing gate, each waited for at most the worker's timeout, and every request is
// answered exactly once through its promise (a priced leg, or an unavailable one saying why).

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "common/broker_call.h"
#include "money/commission_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "money/order_margin_state.h"
#include "positions/position_book_state.h"
#include "ports/trading/trading_api.h"
#include "common/thread_body.h"

namespace pt = ports::trading;
using gateway_detail::requestIdOrError;
namespace gt = gateway::types;
using gateway_detail::answerOptionTradeCostLocked;
using gateway_detail::logNumber;
using gateway_detail::unavailableLeg;

namespace {

// Tag added to a leg's price source, and also the text searched for so that it is not added twice.
constexpr const char kCtpDefaultUnderlying[] = "server_underlying=ctp_default_zero";

const char* directionText(pt::Direction d) {
    switch (d) {
        case pt::Direction::BUY: return "BUY";
        case pt::Direction::SELL: return "SELL";
        default: return "UNKNOWN";
    }
}


// Keeps an empty text visible in the log line instead of leaving nothing after the equals sign.
std::string orUnspecified(const std::string& text) { return text.empty() ? "unspecified" : text; }

// NaN and infinities become 0, so one unusable field of a row cannot spread through the sums and
// maxima of the margin.
double finiteOrZero(double value) { return std::isfinite(value) ? value : 0.0; }

// The broker prices the option at its own underlying price: the client's is dropped and the
// leg's price source says so.
void forceCtpDefaultUnderlying(gt::OrderMarginPreviewLegQuery& query) {
    if (query.underlying_price != 0) {
        LOG_INFO("[OrderMarginPreview][PriceOverride] instrument=" + query.instrument_id +
                 " reason=force_ctp_default_underlying_price old_underlying_price=" +
                 logNumber(query.underlying_price) + " new_underlying_price=0");
    }
    query.underlying_price = 0;
    std::string& source = query.price_source;
    // A source that already has the tag is left alone. Otherwise "last" becomes
    // "last;server_underlying=ctp_default_zero", and an empty source becomes the tag by itself,
    // without a leading semicolon.
    if (source.find(kCtpDefaultUnderlying) != std::string::npos) return;
    source = source.empty() ? kCtpDefaultUnderlying : source + ";" + kCtpDefaultUnderlying;
}

// Royalty plus fixed margin, at least the minimum margin; the same on exchange terms.
gt::OrderMarginPreviewLeg optionTradeCostLeg(const GatewayService::OptionTradeCostRequest& request,
                                             const pt::OptionTradeCostUpdate& row) {
    // Identity comes from both sides: leg id, price and volume from the request, instrument from
    // the row, and the exchange from the row unless it is empty there.
    const gt::OrderMarginPreviewLegQuery& query = request.query;
    gt::OrderMarginPreviewLeg leg;
    leg.leg_id = query.leg_id;
    leg.instrument_id = row.instrument_id;
    leg.exchange_id = row.exchange_id.empty() ? query.exchange_id : row.exchange_id;
    leg.hedge_flag = request.hedge_flag;
    leg.direction = request.direction;
    leg.offset = request.offset;
    leg.price = query.price;
    leg.volume = query.volume;
    leg.underlying_price = query.underlying_price;
    const double royalty = finiteOrZero(row.royalty);
    // A negative volume counts as 0, which makes the totals 0 and not negative.
    const double units = static_cast<double>(std::max(query.volume, 0));
    // With royalty 500, fixed margin 1200 and minimum 1500 the unit margin is max(1700, 1500) =
    // 1700, and 3400 for volume 2. A minimum of 2000 would win and give 4000.
    leg.per_unit_margin = std::max(royalty + finiteOrZero(row.fixed_margin),
                                   finiteOrZero(row.mini_margin));
    leg.total_margin = leg.per_unit_margin * units;
    leg.exchange_per_unit_margin = std::max(royalty + finiteOrZero(row.exch_fixed_margin),
                                            finiteOrZero(row.exch_mini_margin));
    leg.exchange_total_margin = leg.exchange_per_unit_margin * units;
    leg.option_royalty = royalty;
    // The exchange figures above are filled in either way, with 0 for fields that are not finite;
    // this flag tells whether at least one of the two exchange margins was a real number.
    leg.exchange_margin_available =
        std::isfinite(row.exch_fixed_margin) || std::isfinite(row.exch_mini_margin);
    leg.available = true;
    leg.source = "option_trade_cost";
    // The worker sets the underlying price to 0 before it sends, so legs priced through it carry
    // the note.
    leg.note = query.underlying_price > 0 ? "" : "underlying_price_ctp_default";
    return leg;
}

// Logs the row's amounts after the same clean-up the leg used, so the margins in the line can be
// recomputed from the inputs beside them.
void logOptionTradeCost(const GatewayService::OptionTradeCostRequest& request,
                        const pt::OptionTradeCostUpdate& row, const gt::OrderMarginPreviewLeg& leg) {
    const gt::OrderMarginPreviewLegQuery& q = request.query;
    LOG_INFO("[OrderMarginPreview][OptionTradeCost] instrument=" + leg.instrument_id +
             " exchange=" + leg.exchange_id + " direction=" + directionText(request.direction) +
             " offset=" + gateway_service_detail::offsetText(request.offset) +
             " hedge=" + gateway_detail::hedgeFlagText(request.hedge_flag) +
             " volume=" + std::to_string(q.volume) + " InputPrice=" + logNumber(q.price) +
             " UnderlyingPrice=" + logNumber(q.underlying_price) +
             " price_source=" + orUnspecified(q.price_source) +
             " price_debug=" + orUnspecified(q.price_debug) +
             " Royalty=" + logNumber(finiteOrZero(row.royalty)) +
             " FixedMargin=" + logNumber(finiteOrZero(row.fixed_margin)) +
             " MiniMargin=" + logNumber(finiteOrZero(row.mini_margin)) +
             " per_unit_margin=" + logNumber(leg.per_unit_margin) +
             " total_margin=" + logNumber(leg.total_margin) +
             " ExchFixedMargin=" + logNumber(finiteOrZero(row.exch_fixed_margin)) +
             " ExchMiniMargin=" + logNumber(finiteOrZero(row.exch_mini_margin)) +
             " exchange_per_unit_margin=" + logNumber(leg.exchange_per_unit_margin) +
             " exchange_total_margin=" + logNumber(leg.exchange_total_margin) +
             " request_id=" + std::to_string(row.request_id));
}

}  // namespace

// ---- Start and stop -----------------------------------------------------------------------------

void GatewayService::startOptionTradeCostWorker() {
    auto& m = *orderMargin;
    std::lock_guard<std::mutex> lock(m.orderMarginMutex);
    // A second start while the thread object is still held does nothing, so there is at most one
    // worker.
    if (m.optionTradeCostThread.joinable()) return;
    // An earlier stop leaves this flag up; without lowering it the new thread would leave its loop
    // at once.
    m.optionTradeCostStopRequested = false;
    m.optionTradeCostThread = std::thread([this] {
        gateway_detail::runThreadBody("GatewayService option trade cost worker",
                                      [this] { optionTradeCostWorkerThread(); });
    });
}

// Answers what is queued and in flight, then ends the thread. Previews waiting on those promises
// get their "stopped" legs before the join, which may have to wait for a send that is still
// running.
void GatewayService::stopOptionTradeCostWorker() {
    auto& m = *orderMargin;
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m.orderMarginMutex);
        m.optionTradeCostStopRequested = true;
        for (const auto& request : m.optionTradeCostQueue) {
            answerOptionTradeCostLocked(request, unavailableLeg(request, "stopped"));
        }
        m.optionTradeCostQueue.clear();
        if (m.optionTradeCostInFlight) {
            answerOptionTradeCostLocked(m.inFlightOptionTradeCost,
                                        unavailableLeg(m.inFlightOptionTradeCost, "stopped"));
            m.finishInFlightOptionTradeCostLocked();
        }
        // The thread object is moved out so that the join happens without the mutex: the worker
        // needs it to wake and leave, and joining under it would deadlock. The emptied member also
        // lets a later start create a new thread.
        worker = std::move(m.optionTradeCostThread);
    }
    m.optionTradeCostCv.notify_all();
    // Not joinable when no worker was started or an earlier stop already took it; stopping again
    // is then harmless.
    if (worker.joinable()) worker.join();
}

// ---- Worker -------------------------------------------------------------------------------------

int GatewayService::sendOptionTradeCostQuery(const OptionTradeCostRequest& request) {
    const auto api = tradingApi();
    // Any negative result makes the worker answer the leg as a failed query instead of waiting for
    // a row.
    if (!api || !api->isLoggedIn()) return -1;
    // The id is registered before the query leaves, while this request is still the one in
    // flight: the answer may come before the call returns.
    auto registerId = [this, promise = request.promise](std::uint64_t requestId) {
        auto& m = *orderMargin;
        std::lock_guard<std::mutex> lock(m.orderMarginMutex);
        // Requests are told apart by their promise pointer, which copies share. Two legs for the
        // same instrument still differ, so an id reported late cannot land on the next request.
        if (m.optionTradeCostInFlight && m.inFlightOptionTradeCost.promise == promise) {
            m.inFlightOptionTradeCostRequestId = static_cast<std::int32_t>(requestId);
        }
    };
    const gt::OrderMarginPreviewLegQuery& q = request.query;
    return sendThrottledCtpQuery("ReqQryOptionInstrTradeCost", [&] {
        return requestIdOrError(gateway_detail::callBroker("ReqQryOptionInstrTradeCost", [&] {
            return api->queryOptionTradeCost(q.instrument_id, request.hedge_flag, q.price,
                                             q.underlying_price, registerId);
        }));
    });
}

// Serves one request per round. The mutex is held throughout except during the send and inside the
// two waits, so each step after a relock must check again what may have changed.
void GatewayService::optionTradeCostWorkerThread() {
    LOG_INFO("GatewayService option trade cost worker started");
    auto& m = *orderMargin;
    std::unique_lock<std::mutex> lock(m.orderMarginMutex);
    for (;;) {
        m.optionTradeCostCv.wait(lock, [&] {
            return m.optionTradeCostStopRequested || !m.optionTradeCostQueue.empty();
        });
        // Stop is tested before the queue is touched: it wins even when requests arrived together
        // with it.
        if (m.optionTradeCostStopRequested) break;
        OptionTradeCostRequest request = std::move(m.optionTradeCostQueue.front());
        m.optionTradeCostQueue.pop_front();
        // Must come before the copy into the in-flight slot: the answer handler builds the leg and
        // its log line from that copy, and they should show the price that was sent.
        forceCtpDefaultUnderlying(request.query);
        // The request is published with id 0 before the unlock, so registerId can recognise it,
        // and a reset or stop during the send can find and answer it.
        m.inFlightOptionTradeCost = request;
        m.optionTradeCostInFlight = true;
        m.inFlightOptionTradeCostSentAt = std::chrono::steady_clock::now();
        m.inFlightOptionTradeCostRequestId = 0;
        // False once an answer, a reset or a stop has emptied the slot. The worker tests it after
        // each relock before it touches the in-flight fields.
        const auto ownInFlight = [&] {
            return m.optionTradeCostInFlight && m.inFlightOptionTradeCost.promise == request.promise;
        };

        // The send may wait at the pacing gate, and registerId locks this mutex itself, so holding
        // it here would deadlock.
        lock.unlock();
        const int sent = sendOptionTradeCostQuery(request);
        lock.lock();

        if (sent < 0) {
            // A reset or stop may have answered during the send; the slot is then no longer this
            // request's to finish.
            if (ownInFlight()) {
                answerOptionTradeCostLocked(
                    request, unavailableLeg(request, "option trade cost query failed"));
                m.finishInFlightOptionTradeCostLocked();
            }
            continue;
        }
        if (ownInFlight()) m.inFlightOptionTradeCostRequestId = sent;
        // The deadline starts after the send returns, so time spent at the pacing gate is not
        // counted: 3 s there plus the default 15 s makes up to 18 s for one request.
        const auto deadline = std::chrono::steady_clock::now() + m.optionTradeCostTimeout;
        // The condition variable is also signalled for new requests, so the predicate filters
        // wake-ups that do not concern this one. The result is false only when the deadline passes
        // with the request still unanswered.
        const bool ended = m.optionTradeCostCv.wait_until(lock, deadline, [&] {
            return m.optionTradeCostStopRequested || !ownInFlight();
        });
        if (m.optionTradeCostStopRequested) break;  // stop answered it
        if (ended) continue;
        LOG_WARN("GatewayService: option trade cost query timed out, instrument=" +
                 request.query.instrument_id);
        // The lock is held and the request is still in flight here, so no row can come in between.
        // Emptying the slot afterwards makes a late row for it be ignored.
        answerOptionTradeCostLocked(request, unavailableLeg(request, "timeout"));
        m.finishInFlightOptionTradeCostLocked();
    }
    lock.unlock();
    LOG_INFO("GatewayService option trade cost worker stopped");
}

// ---- Answer rows (trader callback thread) -------------------------------------------------------

void GatewayService::handleOptionTradeCost(const pt::OptionTradeCostUpdate& row) {
    // Takes a row only if a request is in flight, its id is registered and the ids match. Rows of
    // a timed-out or reset request fail one of these tests, so they cannot price a later leg.
    auto& m = *orderMargin;
    {
        std::lock_guard<std::mutex> lock(m.orderMarginMutex);
        if (!m.optionTradeCostInFlight) return;
        if (m.inFlightOptionTradeCostRequestId == 0) {
            LOG_WARN("GatewayService: ignored option trade cost callback before request id "
                     "registered, request_id=" + std::to_string(row.request_id));
            return;
        }
        if (row.request_id != m.inFlightOptionTradeCostRequestId) {
            LOG_WARN("GatewayService: ignored stale option trade cost callback, request_id=" +
                     std::to_string(row.request_id) +
                     ", expected=" + std::to_string(m.inFlightOptionTradeCostRequestId));
            return;
        }
        const OptionTradeCostRequest request = m.inFlightOptionTradeCost;
        if (row.instrument_id.empty()) {
            // An empty row that is not the last says nothing yet, so the request stays in flight.
            // An empty last row means no cost came, and the leg is answered as unavailable.
            if (!row.is_last) return;
            answerOptionTradeCostLocked(request,
                                        unavailableLeg(request, "option trade cost unavailable"));
        } else {
            // The first row with an instrument settles the request without waiting for the last
            // one; further rows of the same query then no longer match.
            const gt::OrderMarginPreviewLeg leg = optionTradeCostLeg(request, row);
            logOptionTradeCost(request, row, leg);
            answerOptionTradeCostLocked(request, leg);
        }
        // Emptying the slot is the signal the worker's wait tests for. Without it the worker would
        // run into its timeout although the promise is already answered.
        m.finishInFlightOptionTradeCostLocked();
    }
    m.optionTradeCostCv.notify_all();
}
