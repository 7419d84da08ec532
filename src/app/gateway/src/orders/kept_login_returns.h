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
// that no return is kept after the take and none is sent before an older one kept. Lock order:
// the gate, then the hold's mutex or the list's mutex (a leaf), then the event queue.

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
    };

    std::unique_lock<std::mutex> gate() { return std::unique_lock<std::mutex>(gate_); }

    void keep(Kept kept) {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.push_back(std::move(kept));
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
