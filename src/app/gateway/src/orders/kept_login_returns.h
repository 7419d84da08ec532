#pragma once

// Live returns that came while a login's answer was on its way (LoginOrderHold keeps them from
// the client until then). At the answer's end each one the answer does not already tell goes
// out, in the order it came, so the newest is the client's last word: the returns of an order
// or declaration the answer did not list (made meanwhile, by this or another terminal), and a
// refusal of a cancel or withdrawal this gateway sent, which no row shows.
//
// Returns are kept on the trader callback thread and taken by whichever thread ends the answer
// (its last row, a refusal, a deadline, a failed loading). The gate is held across a live
// return's fate (kept, or sent) and across the hold's end with the sending of what it kept, so
// that no return is kept after the take and none is sent before an older one kept.
//
// A refusal of the gateway's own cancel or withdrawal reaches the client once whatever was kept
// after it: one the answer's row already had followed (the row's newer return) is not sent
// again, and one behind the client's last word goes out with the order (declaration) as that
// word shows it.
//
// Lock order: the gate, then any of these, each released before the next is taken: the hold's
// mutex, the list's mutex, the newest returns' mutex (all leaves), the unanswered cancels' or
// withdrawals' mutex, and, through the trading day's lookup (a withdrawal's), the API pointer's
// mutex and then the trader adapter's own; then the event queue.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orders/login_order_hold.h"

namespace gateway_detail {

template <typename Event>
class KeptLoginReturns {
  public:
    struct Kept {
        std::string key;
        LoginOrderHold::Progress progress;
        // A refusal of a request this gateway sent: news even at the row's status.
        bool ownRefusal = false;
        std::shared_ptr<Event> event;
        // Already sent: the answer's row behind it was followed by it.
        bool sent = false;
    };

    std::unique_lock<std::mutex> gate() { return std::unique_lock<std::mutex>(gate_); }

    void keep(Kept kept) {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.push_back(std::move(kept));
    }
    // The return went out after an answer's row: it is not sent again.
    void markSent(const std::shared_ptr<Event>& event) {
        if (!event) return;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& kept : kept_) {
            if (kept.event == event) kept.sent = true;
        }
    }
    // Everything kept, oldest first; the list starts empty again.
    std::vector<Kept> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Kept> out;
        out.swap(kept_);
        return out;
    }
    // A new login: what the last one kept is in its answer.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.clear();
    }

  private:
    std::mutex gate_;
    std::mutex mutex_;
    std::vector<Kept> kept_;
};

}  // namespace gateway_detail
