// The order margin preview: the margin a set of order legs would need, leg by leg and in total,
// from what the service knows (instrument metadata, cached margin rates) and, for sold options
// only, from the broker through the option trade cost worker. It never fails: a leg that cannot
// be priced says why.

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "money/commission_state.h"
#include "gateway/gateway_service.h"
#include "money/order_margin_state.h"

namespace pt = ports::trading;
namespace gt = gateway::types;
using gateway_detail::isOptionClass;
using gateway_detail::unavailableLeg;

namespace {

// Goes into the note of legs that are available, so a note on a leg does not by itself mean the
// leg failed.
constexpr const char kNoNewMargin[] = "无需新增保证金";

// The defaults are also the fallback: parseLeg assigns a field when a text matches and otherwise
// leaves it as it is here.
struct ParsedLeg {
    pt::Direction direction = pt::Direction::UNKNOWN;
    pt::Offset offset = pt::Offset::UNKNOWN;
    pt::HedgeFlag hedge = pt::HedgeFlag::SPECULATION;
};

// Exact, case-sensitive texts; a hedge the preview does not know prices as speculation.
ParsedLeg parseLeg(const gt::OrderMarginPreviewLegQuery& q) {
    ParsedLeg p;
    if (q.direction == "BUY" || q.direction == "LONG") p.direction = pt::Direction::BUY;
    if (q.direction == "SELL" || q.direction == "SHORT") p.direction = pt::Direction::SELL;
    if (q.offset_flag == "OPEN") p.offset = pt::Offset::OPEN;
    if (q.offset_flag == "CLOSE") p.offset = pt::Offset::CLOSE;
    if (q.offset_flag == "CLOSETODAY") p.offset = pt::Offset::CLOSE_TODAY;
    if (q.offset_flag == "CLOSEYESTERDAY") p.offset = pt::Offset::CLOSE_YESTERDAY;
    if (q.hedge_flag == "ARBITRAGE") p.hedge = pt::HedgeFlag::ARBITRAGE;
    if (q.hedge_flag == "HEDGE") p.hedge = pt::HedgeFlag::HEDGE;
    return p;
}

// A leg that needs no new margin.
gt::OrderMarginPreviewLeg shortcutLeg(const gt::OrderMarginPreviewLegQuery& query,
                                      pt::Direction direction, pt::Offset offset,
                                      pt::HedgeFlag hedge) {
    // The unavailable leg is just the starting shape. Setting available makes summarise count the
    // leg as priced, so an order made up of such legs is fully available.
    gt::OrderMarginPreviewLeg leg = unavailableLeg(query, direction, offset, hedge, kNoNewMargin);
    leg.available = true;
    leg.source = "shortcut";
    return leg;
}

// Turnover times the ratio by money plus the ratio by volume, long ratios for a buy.
gt::OrderMarginPreviewLeg futuresLeg(const gt::OrderMarginPreviewLegQuery& query,
                                     const ParsedLeg& parsed, const pt::MarginRateUpdate& rate,
                                     std::int32_t volumeMultiple) {
    // Starts out unavailable with an empty note, so the failure branch below has only to fill in
    // the reason. The offset is fixed to OPEN because priceLeg sends other offsets to shortcutLeg.
    gt::OrderMarginPreviewLeg leg =
        unavailableLeg(query, parsed.direction, pt::Offset::OPEN, parsed.hedge, "");
    const bool buy = parsed.direction == pt::Direction::BUY;
    const double byMoney = buy ? rate.long_margin_ratio_by_money : rate.short_margin_ratio_by_money;
    const double byVolume =
        buy ? rate.long_margin_ratio_by_volume : rate.short_margin_ratio_by_volume;
    // For example, price 4000, multiple 10, ratio by money 0.1 and by volume 2 give 40000 * 0.1 +
    // 2 = 4002 per unit, and 12006 for a volume of 3.
    const double perUnit =
        std::fma(query.price * static_cast<double>(volumeMultiple), byMoney, byVolume);
    leg.source = "future_margin_rate";
    // A ratio that is NaN or infinite ends here, so it cannot spread into the order total:
    // summarise skips legs that are not available.
    if (std::isfinite(perUnit)) {
        leg.per_unit_margin = perUnit;
        leg.available = true;
    } else {
        leg.note = "margin calculation invalid";
    }
    leg.total_margin = leg.per_unit_margin * query.volume;
    return leg;
}

// Adds onto the totals already in the answer, so it must run once, after the option legs are
// settled. With three legs of which two are priced, available is false, partial is true, the note
// is "partial" and the total covers those two legs.
void summarise(gt::OrderMarginPreviewEvent& answer) {
    std::size_t priced = 0;
    std::size_t exchangePriced = 0;
    for (const auto& leg : answer.legs) {
        if (!leg.available) continue;
        ++priced;
        answer.total_margin += leg.total_margin;
        if (leg.exchange_margin_available) {
            ++exchangePriced;
            answer.exchange_total_margin += leg.exchange_total_margin;
        }
    }
    // Would be true for an empty order (0 == 0), but queryOrderMarginPreview returns before that
    // can happen.
    answer.available = priced == answer.legs.size();
    answer.partial = priced > 0 && priced < answer.legs.size();
    // Compared with the priced legs, not with all legs: the exchange total is offered when it
    // covers the same legs as total_margin, even in a partial answer.
    answer.exchange_margin_available = exchangePriced > 0 && exchangePriced == priced;
    if (!answer.available) answer.note = answer.partial ? "partial" : "unavailable";
}

// Ties a queued request to its place in the answer. The promise is shared with the request, and
// its address is the key by which the request is found again for withdrawal. Holding it here also
// keeps that address from being reused while the preview waits.
struct PendingOptionLeg {
    std::size_t index = 0;
    std::shared_ptr<std::promise<gt::OrderMarginPreviewLeg>> promise;
    std::future<gt::OrderMarginPreviewLeg> future;
};

using OwnedPromises = std::vector<const std::promise<gt::OrderMarginPreviewLeg>*>;

// One deadline for all option legs. Legs still queued past it would hold the worker and the
// margin queue for an answer nobody reads: they are taken back and answered "timeout".
void awaitOptionLegs(gt::OrderMarginPreviewEvent& answer, std::vector<PendingOptionLeg>& options,
                     std::chrono::steady_clock::time_point deadline,
                     const std::function<void(const OwnedPromises&)>& withdraw) {
    bool late = false;
    for (auto& pending : options) {
        // The wait stands left of the || so that it runs for every leg even after one was late.
        // All waits share one deadline, so they do not add up, and past it each returns at once.
        late = pending.future.wait_until(deadline) != std::future_status::ready || late;
    }
    if (late) {
        OwnedPromises owned;
        for (const auto& pending : options) owned.push_back(pending.promise.get());
        // Must come before the collecting loop, which then finds the withdrawn legs already
        // answered. Legs answered earlier are listed too, but match nothing in the queue.
        withdraw(owned);
    }
    for (auto& pending : options) {
        gt::OrderMarginPreviewLeg& leg = answer.legs[pending.index];
        // Checked without waiting because get() would block on a leg still in flight. An answer
        // that arrived just after the deadline is still used.
        if (pending.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            leg = pending.future.get();
        } else {
            leg.note = "timeout";  // in flight: the worker answers nobody later
        }
    }
}

}  // namespace

// Prices legs in query order, leaving sold options as placeholders while the worker asks the
// broker, then blocks the caller until those are answered or the deadline passes, and totals last.
// Leg i of the answer belongs to leg i of the query.
gt::OrderMarginPreviewEvent GatewayService::queryOrderMarginPreview(
    const std::vector<gt::OrderMarginPreviewLegQuery>& legs) {
    gt::OrderMarginPreviewEvent answer;
    if (legs.empty()) {
        answer.note = "empty legs";
        return answer;
    }
    answer.legs.resize(legs.size());
    std::vector<PendingOptionLeg> options;

    auto priceLeg = [&](std::size_t i) -> gt::OrderMarginPreviewLeg {
        const gt::OrderMarginPreviewLegQuery& q = legs[i];
        const ParsedLeg p = parseLeg(q);
        if (p.offset != pt::Offset::OPEN) return shortcutLeg(q, p.direction, p.offset, p.hedge);
        const auto unavailable = [&](const char* why) {
            return unavailableLeg(q, p.direction, pt::Offset::OPEN, p.hedge, why);
        };
        pt::ProductClass productClass = pt::ProductClass::OTHER;
        std::int32_t multiple = 0;
        {
            // Both values are copied out under one lock, which is released before orderMarginMutex
            // is taken further down, so this function does not nest the two.
            std::lock_guard<std::mutex> lock(commission->commissionMutex);
            const auto cls = commission->instrumentProductClasses.find(q.instrument_id);
            if (cls != commission->instrumentProductClasses.end()) productClass = cls->second;
            const auto mult = commission->instrumentVolumeMultiples.find(q.instrument_id);
            if (mult != commission->instrumentVolumeMultiples.end()) multiple = mult->second;
        }
        if (productClass == pt::ProductClass::COMBINATION) {
            return unavailable("combination margin not calculated");
        }
        if (productClass == pt::ProductClass::OTHER) return unavailable("instrument metadata missing");
        const bool option = isOptionClass(productClass);
        // Comes before the price check, so a bought option needs no price.
        if (option && p.direction == pt::Direction::BUY) {
            return shortcutLeg(q, pt::Direction::BUY, pt::Offset::OPEN, p.hedge);
        }
        if (!std::isfinite(q.price) || q.price <= 0) return unavailable("price missing");
        if (option) {
            PendingOptionLeg pending;
            pending.index = i;
            pending.promise = std::make_shared<std::promise<gt::OrderMarginPreviewLeg>>();
            pending.future = pending.promise->get_future();
            // Copies the promise pointer, so it has to be built before pending is moved away.
            OptionTradeCostRequest request{q, p.direction, pt::Offset::OPEN, p.hedge,
                                           pending.promise};
            options.push_back(std::move(pending));
            {
                std::lock_guard<std::mutex> lock(orderMargin->orderMarginMutex);
                orderMargin->optionTradeCostQueue.push_back(std::move(request));
            }
            orderMargin->optionTradeCostCv.notify_all();
            // A placeholder: awaitOptionLegs replaces the whole leg, or changes its note to
            // "timeout".
            return unavailable("pending");
        }
        // Also catches an instrument with no entry, since multiple starts at 0. A zero would wipe
        // out the by-money part and make the leg look too cheap.
        if (multiple <= 0) return unavailable("volume multiple missing");
        pt::MarginRateUpdate rate;
        if (!resolveMarginRateForOrder(q.instrument_id, p.hedge, &rate, nullptr)) {
            // Queued once however many previews ask; a later preview finds it.
            enqueueMarginRateQuery(q.instrument_id, p.hedge);
            return unavailable("margin rate cache missing");
        }
        return futuresLeg(q, p, rate, multiple);
    };
    // Every option request is queued before any waiting starts, so the waits overlap.
    for (std::size_t i = 0; i < legs.size(); ++i) answer.legs[i] = priceLeg(i);

    if (!options.empty()) {
        // Grows with the option legs only: with a base of 2 s and 1 s per option leg, three
        // options among five legs would give 5 s, counted from after the last leg was queued.
        const auto deadline = std::chrono::steady_clock::now() + orderMargin->previewBaseWait +
                              orderMargin->previewWaitPerOptionLeg * options.size();
        awaitOptionLegs(answer, options, deadline, [this](const auto& owned) {
            withdrawQueuedOptionTradeCostRequests(owned);
        });
    }
    summarise(answer);
    return answer;
}

// Takes orderMarginMutex itself, so the caller must not hold it. Only requests still in the queue
// can be withdrawn, and those of other previews stay in their order.
void GatewayService::withdrawQueuedOptionTradeCostRequests(
    const std::vector<const std::promise<gt::OrderMarginPreviewLeg>*>& owned) {
    auto& m = *orderMargin;
    std::lock_guard<std::mutex> lock(m.orderMarginMutex);
    for (auto it = m.optionTradeCostQueue.begin(); it != m.optionTradeCostQueue.end();) {
        bool mine = false;
        for (const auto* promise : owned) mine = mine || it->promise.get() == promise;
        if (!mine) {
            ++it;
            continue;
        }
        // Answer first, then erase: the request is read through the iterator that erase
        // invalidates.
        gateway_detail::answerOptionTradeCostLocked(*it, unavailableLeg(*it, "timeout"));
        it = m.optionTradeCostQueue.erase(it);
    }
}
