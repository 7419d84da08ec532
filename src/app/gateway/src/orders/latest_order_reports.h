#pragma once

// The newest live return of each order (or exercise declaration) of the session. A query
// answer is the broker's picture when it computed it: a fill that happened meanwhile reaches
// the client first, and the answer's older row would be the last word the client has on the
// order. Such a row is followed by the newest return again.
//
// One mutex, a leaf; taken on the trader callback thread.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/types_orders.h"
#include "orders/login_order_hold.h"

namespace gateway_detail {

template <typename Event>
class LatestReports {
  public:
    using Progress = LoginOrderHold::Progress;
    using EventPtr = std::shared_ptr<Event>;

    // A live return, published or kept back by the login's replay rule. False when it is
    // behind one already noted: the broker's answer to a request can reach us after a later
    // return of the same order (an execution, a fill, a cancel from elsewhere), and the
    // client's last word must not go back to it.
    bool noteLive(const std::string& key, Progress progress, const EventPtr& event) {
        if (key.empty() || !event) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        auto& latest = latest_[key];
        if (latest.event && progress.before(latest.progress)) return false;
        latest = Latest{progress, event};
        return true;
    }

    // The newest return of the order when the answer's row is behind it, else null.
    EventPtr newerThan(const std::string& key, Progress row) const {
        if (key.empty()) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = latest_.find(key);
        if (found == latest_.end() || !row.before(found->second.progress)) return nullptr;
        return found->second.event;
    }

    // A new trading day: the finished orders of the days before it leave, as no answer of the
    // new day lists them; a working one stays for its last word. Returns how many left.
    std::size_t forgetFinishedBefore(const std::string& day) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t gone = 0;
        for (auto it = latest_.begin(); it != latest_.end();) {
            const auto& e = it->second.event;
            if (e && e->order_terminal && !e->trading_day.empty() && e->trading_day < day) {
                it = latest_.erase(it);
                ++gone;
            } else {
                ++it;
            }
        }
        return gone;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return latest_.size();
    }

    // A new login: its answer is newer than anything the last session saw.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        latest_.clear();
    }

  private:
    struct Latest {
        Progress progress;
        EventPtr event;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Latest> latest_;
};

using LatestOrderReports = LatestReports<gateway::types::OrderUpdateEvent>;
using LatestExecOrderReports = LatestReports<gateway::types::ExecOrderUpdateEvent>;

}  // namespace gateway_detail
