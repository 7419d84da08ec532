/*
 * Parks parent records in a mutex-guarded vector, oldest first, until a client can be told of
 * them. keep appends a record after removing the same parent's earlier one, handBack gives a
 * record out by a leg's client order id and marks it, and find reads by parent id without marking.
 * A marked record stays until lapse or a newer keep removes it, or until keep needs the room.
 * Records are returned as copies made under the lock, so callers hold nothing that points into the
 * vector.
 */
#include "events/owed_auto_parents.h"

#include <algorithm>

namespace ws_events {

namespace aoc = auto_open_close;

namespace {

// An empty id matches nothing; otherwise it would match a parent with a leg whose own
// client_order_id is empty.
bool hasLeg(const aoc::ParentRecord& parent, const std::string& id) {
    if (id.empty()) return false;
    for (const auto& leg : parent.close_items) {
        if (leg.client_order_id == id) return true;
    }
    return parent.open_item.client_order_id == id;
}

bool sameParent(const aoc::ParentRecord& a, const aoc::ParentRecord& b) {
    return a.parent_id == b.parent_id && a.account_id == b.account_id && a.site_id == b.site_id;
}

}  // namespace

std::optional<aoc::ParentRecord> OwedAutoParents::keep(const aoc::ParentRecord& parent) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removing first keeps a replacement from counting against the bound: with 1024 words held,
    // this parent's among them, 1023 remain and no other parent is evicted.
    words_.erase(std::remove_if(words_.begin(), words_.end(),
                                [&](const Word& w) { return sameParent(w.parent, parent); }),
                 words_.end());
    std::optional<aoc::ParentRecord> dropped;
    if (words_.size() >= kMaxWords) {
        // A word already handed back goes without being reported, so dropped stays empty; only an
        // unheard one is copied out, before the erase destroys it.
        auto gone = std::find_if(words_.begin(), words_.end(), [](const Word& w) { return w.handedBack; });
        if (gone == words_.end()) {
            gone = words_.begin();
            dropped = gone->parent;
        }
        words_.erase(gone);
    }
    words_.push_back({parent, false});
    return dropped;
}

void OwedAutoParents::lapse(const aoc::ParentRecord& parent) {
    std::lock_guard<std::mutex> lock(mutex_);
    words_.erase(std::remove_if(words_.begin(), words_.end(),
                                [&](const Word& w) { return sameParent(w.parent, parent); }),
                 words_.end());
}

std::optional<aoc::ParentRecord> OwedAutoParents::handBack(const std::string& legClientOrderId,
                                                           const std::string& siteId,
                                                           const std::string& accountId) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& word : words_) {
        // A mismatch moves on instead of ending the search, since a later word may hold the same
        // leg id under another account.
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
