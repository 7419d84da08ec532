/*
 * Keeps one entry per route key in a mutex-guarded map until forgetBefore drops it; takeRealEnd
 * only marks the entry, so its client id stays listed.
 */
#include "bootstrap/unheard_order_endings.h"

namespace gateway_detail {

void UnheardOrderEndings::noteEnded(const std::string& routeKey, const std::string& clientOrderId,
                                    const std::string& tradingDay) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated key replaces the whole entry, so takeRealEnd can succeed for it again.
    entries_[routeKey] = Entry{clientOrderId, tradingDay, false};
}

bool UnheardOrderEndings::takeRealEnd(const std::string& routeKey) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(routeKey);
    if (it == entries_.end() || it->second.realEndSent) return false;
    // Marked under the same lock as the test, so two concurrent callers cannot both get true.
    it->second.realEndSent = true;
    return true;
}

std::vector<std::string> UnheardOrderEndings::clientOrderIds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    ids.reserve(entries_.size());
    for (const auto& entry : entries_) {
        if (!entry.second.clientOrderId.empty()) ids.push_back(entry.second.clientOrderId);
    }
    return ids;
}

void UnheardOrderEndings::forgetBefore(const std::string& day) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Compared as text, so days need one fixed-width, year-first form: for "20240105",
        // "20240104" goes and "20240105" stays.
        it = it->second.tradingDay < day ? entries_.erase(it) : std::next(it);
    }
}

}  // namespace gateway_detail
