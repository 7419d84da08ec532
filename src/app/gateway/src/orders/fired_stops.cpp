/*
 * Keeps, by conditional order id, the stops whose real order may still work. note adds, refreshes
 * or drops an entry according to the order's state; take finds the stop behind a real order and
 * hands it over, removing it, so a second take finds nothing until note stores it again.
 */
#include "orders/fired_stops.h"

#include "common/text_trim.h"

namespace gateway_detail {

namespace {

// A real order out and not known to be over: fired, or partly filled.
bool realOrderMayWork(const FiredStops::Order& o) {
    return !o.client_order_id.empty() && (o.status == "TRIGGERED" || o.status == "PART_FILLED");
}

}  // namespace

void FiredStops::note(const Order& order) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (realOrderMayWork(order)) {
        // Replaced whole, so an exchange number that arrives with a later state becomes usable for
        // matching in take.
        stops_[order.conditional_order_id] = order;
    } else {
        stops_.erase(order.conditional_order_id);
    }
}

std::optional<FiredStops::Order> FiredStops::take(const std::string& siteId,
                                                  const std::string& accountId,
                                                  const std::string& clientOrderId,
                                                  const std::string& exchangeId,
                                                  const std::string& orderSysId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto ours = [&](const Order& o) { return o.site_id == siteId && o.account_id == accountId; };
    auto found = stops_.end();
    for (auto it = stops_.begin(); it != stops_.end(); ++it) {
        if (!ours(it->second)) continue;
        if (!clientOrderId.empty() && it->second.client_order_id == clientOrderId) {
            found = it;
            break;
        }
    }
    const std::string sysId = trimString(orderSysId);
    // Fallback by exchange number, skipped when the client id matched or the number is blank; a
    // blank one would match stops that have no number yet.
    for (auto it = stops_.begin(); found == stops_.end() && !sysId.empty() && it != stops_.end();
         ++it) {
        if (ours(it->second) && trimString(it->second.order_sys_id) == sysId &&
            trimString(it->second.exchange_id) == trimString(exchangeId)) {
            found = it;
        }
    }
    if (found == stops_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the element.
    Order out = std::move(found->second);
    stops_.erase(found);
    return out;
}

std::size_t FiredStops::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_.size();
}

}  // namespace gateway_detail
