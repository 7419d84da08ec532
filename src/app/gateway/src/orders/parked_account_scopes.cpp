/*
 * Moves whole parked days in and out of a map by account and swaps the live account's name, each
 * under the one mutex.
 */
#include "orders/parked_account_scopes.h"

#include <utility>

namespace gateway_detail {

std::string ParkedAccountScopes::enter(const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(live_, account);
}

void ParkedAccountScopes::park(const std::string& account, std::unique_ptr<ParkedDayScope> parked) {
    std::lock_guard<std::mutex> lock(mutex_);
    parked_[account] = std::move(parked);
}

std::unique_ptr<ParkedDayScope> ParkedAccountScopes::take(const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = parked_.find(account);
    if (it == parked_.end()) return nullptr;
    // Moved out before the erase destroys the map's pointer, so a second take finds nothing.
    auto parked = std::move(it->second);
    parked_.erase(it);
    return parked;
}

}  // namespace gateway_detail
