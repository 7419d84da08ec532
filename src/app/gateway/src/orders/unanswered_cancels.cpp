/*
 * Keeps the sent cancels in one vector in sending order and matches them to the broker's rows
 * through sameOrder, by whichever names both sides carry. A cancel goes in through noteSent before
 * the broker call. It leaves when the call fails, when the broker speaks of its order, when a
 * later login shows it lost, or with its day. Each method takes the mutex for its whole run and
 * calls nothing outside while holding it.
 */
#include "orders/unanswered_cancels.h"

#include <algorithm>

namespace gateway_detail {

bool BrokerOrderNames::sameOrder(const BrokerOrderNames& other) const {
    if (tradingDay != other.tradingDay) return false;
    // An exchange missing on either side matches any, so number 77 alone equals number 77 of a
    // named exchange. Differing numbers do not rule a match out: the reference below can still
    // decide.
    if (!sysId.empty() && sysId == other.sysId &&
        (exchangeId.empty() || other.exchangeId.empty() || exchangeId == other.exchangeId)) {
        return true;
    }
    // A reference counts only together with its front and session, and a front of 0 is taken as
    // not known.
    return !ref.empty() && ref == other.ref && frontId != 0 && frontId == other.frontId &&
           sessionId == other.sessionId;
}

std::uint64_t UnansweredCancels::noteSent(Cancel cancel) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tickets start at 1, so the 0 of a Cancel never noted matches nothing kept; a ticket the
    // caller filled in is overwritten.
    cancel.ticket = ++lastTicket_;
    cancels_.push_back(std::move(cancel));
    return lastTicket_;
}

void UnansweredCancels::forget(std::uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    cancels_.erase(std::remove_if(cancels_.begin(), cancels_.end(),
                                  [&](const Cancel& c) { return c.ticket == ticket; }),
                   cancels_.end());
}

bool UnansweredCancels::awaits(const BrokerOrderNames& order) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(cancels_.begin(), cancels_.end(),
                       [&](const Cancel& c) { return c.order.sameOrder(order); });
}

void UnansweredCancels::settle(const BrokerOrderNames& order) {
    std::lock_guard<std::mutex> lock(mutex_);
    cancels_.erase(std::remove_if(cancels_.begin(), cancels_.end(),
                                  [&](const Cancel& c) { return c.order.sameOrder(order); }),
                   cancels_.end());
}

std::optional<UnansweredCancels::Cancel> UnansweredCancels::takeLost(const BrokerOrderNames& order,
                                                                     std::uint64_t epoch) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Cancel> lost;
    for (auto it = cancels_.begin(); it != cancels_.end();) {
        // Strictly earlier: a cancel sent in epoch 3 is untouched by an answer of epoch 3 and
        // taken by one of epoch 4.
        if (it->sentIn < epoch && it->order.sameOrder(order)) {
            // One word for the order, whatever number of cancels of it were lost.
            if (!lost || lost->clientId.empty()) lost = *it;
            it = cancels_.erase(it);
        } else {
            ++it;
        }
    }
    return lost;
}

void UnansweredCancels::forgetOtherDays(const std::string& tradingDay) {
    std::lock_guard<std::mutex> lock(mutex_);
    cancels_.erase(std::remove_if(cancels_.begin(), cancels_.end(),
                                  [&](const Cancel& c) { return c.order.tradingDay != tradingDay; }),
                   cancels_.end());
}

void UnansweredCancels::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancels_.clear();
}

void UnansweredCancels::swapContents(UnansweredCancels& other) {
    if (&other == this) return;
    // Locks both without deadlock even when two threads swap the same pair in opposite order. The
    // self check above is needed because one mutex cannot be locked twice.
    std::scoped_lock lock(mutex_, other.mutex_);
    cancels_.swap(other.cancels_);
    // Tickets stay unique within each: a forget never hits a cancel it did not note.
    const std::uint64_t last = std::max(lastTicket_, other.lastTicket_);
    lastTicket_ = other.lastTicket_ = last;
}

std::size_t UnansweredCancels::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_.size();
}

}  // namespace gateway_detail
