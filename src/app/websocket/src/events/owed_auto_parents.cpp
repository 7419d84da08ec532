#include "events/owed_auto_parents.h"

#include <algorithm>

namespace ws_events {

namespace aoc = auto_open_close;

namespace {

bool hasLeg(const aoc::ParentRecord& parent, const std::string& id) {
    if (id.empty()) return false;
    for (const auto& leg : parent.close_items) {
        if (leg.client_order_id == id) return true;
    }
    return parent.open_item.client_order_id == id;
}

}  // namespace

void OwedAutoParents::keep(const aoc::ParentRecord& parent) {
    std::lock_guard<std::mutex> lock(mutex_);
    words_.erase(std::remove_if(words_.begin(), words_.end(),
                                [&](const Word& w) { return w.parent.parent_id == parent.parent_id; }),
                 words_.end());
    if (words_.size() >= kMaxWords) words_.erase(words_.begin());
    words_.push_back({parent, false});
}

void OwedAutoParents::lapse(const std::string& parentId) {
    std::lock_guard<std::mutex> lock(mutex_);
    words_.erase(std::remove_if(words_.begin(), words_.end(),
                                [&](const Word& w) { return w.parent.parent_id == parentId; }),
                 words_.end());
}

std::optional<aoc::ParentRecord> OwedAutoParents::handBack(const std::string& legClientOrderId,
                                                           const std::string& siteId,
                                                           const std::string& accountId) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& word : words_) {
        if (word.handedBack || !hasLeg(word.parent, legClientOrderId)) continue;
        if (word.parent.site_id != siteId || word.parent.account_id != accountId) continue;
        word.handedBack = true;
        return word.parent;
    }
    return std::nullopt;
}

std::optional<aoc::ParentRecord> OwedAutoParents::find(const std::string& parentId,
                                                       const std::string& siteId,
                                                       const std::string& accountId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& word : words_) {
        if (word.parent.parent_id == parentId && word.parent.site_id == siteId &&
            word.parent.account_id == accountId) {
            return word.parent;
        }
    }
    return std::nullopt;
}

std::size_t OwedAutoParents::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return words_.size();
}

}  // namespace ws_events
