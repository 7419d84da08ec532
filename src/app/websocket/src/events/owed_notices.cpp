/*
 * Keeps undelivered notices in one mutex-guarded vector, in the order they were kept. Callers
 * build a key with keyOf, and a notice is then found by its scope and key together, at most one
 * for each pair. take and takeAll remove what they return, so a notice is given out once. An empty
 * key means the order cannot be named: keep discards such a notice and take finds nothing for it.
 */
#include "events/owed_notices.h"

#include <algorithm>
#include <utility>

namespace ws_events {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

// The prefixes keep a client id from ever equalling an exchange number. Space padding is cut from
// the latter: exchange "CZCE" with number "  42 " gives "S|CZCE|42". Without a client id and with
// a blank number the key is empty.
std::string OwedNotices::keyOf(const std::string& clientId, const std::string& exchangeId,
                               const std::string& sysId) {
    if (!clientId.empty()) return "C|" + clientId;
    const std::string sys = trimmed(sysId);
    if (sys.empty()) return std::string();
    return "S|" + trimmed(exchangeId) + "|" + sys;
}

std::optional<OwedNotices::Notice> OwedNotices::keep(Notice notice) {
    if (notice.key.empty()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.erase(std::remove_if(notices_.begin(), notices_.end(),
                                  [&](const Notice& n) {
                                      return n.scope == notice.scope && n.key == notice.key;
                                  }),
                   notices_.end());
    std::optional<Notice> dropped;
    if (notices_.size() >= kMaxNotices) {
        dropped = std::move(notices_.front());
        notices_.erase(notices_.begin());
    }
    notices_.push_back(std::move(notice));
    return dropped;
}

void OwedNotices::lapse(const std::string& scope, const std::string& key) {
    // The result is thrown away. take locks the mutex itself, so locking it here as well would
    // deadlock.
    take(scope, key);
}

std::optional<OwedNotices::Notice> OwedNotices::take(const std::string& scope,
                                                     const std::string& key) {
    if (key.empty()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(notices_.begin(), notices_.end(), [&](const Notice& n) {
        return n.scope == scope && n.key == key;
    });
    if (found == notices_.end()) return std::nullopt;
    Notice out = std::move(*found);
    notices_.erase(found);
    return out;
}

std::vector<OwedNotices::Notice> OwedNotices::takeAll(const std::string& scope) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Notice> out;
    // Compacts in place while taking: keep is the next slot for a notice that stays. For scopes A
    // B A B and a call for A, the two B notices move to slots 0 and 1 and the tail from slot 2 is
    // erased, with both orders preserved.
    auto keep = notices_.begin();
    for (auto it = notices_.begin(); it != notices_.end(); ++it) {
        if (it->scope == scope) {
            out.push_back(std::move(*it));
        } else {
            // Skips moving a notice onto itself, which could leave its strings empty.
            if (keep != it) *keep = std::move(*it);
            ++keep;
        }
    }
    notices_.erase(keep, notices_.end());
    return out;
}

std::size_t OwedNotices::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_.size();
}

}  // namespace ws_events
