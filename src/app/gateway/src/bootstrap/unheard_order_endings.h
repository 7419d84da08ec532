#pragma once

// Orders of an ended day whose last word claimed no outcome: the gateway ended them with their
// day having heard no return of theirs it could vouch for (none at all, or none before the
// day's end). Their broker returns may still come late; a return that tells the order's real
// end is that order's correction, sent once, and the route from the client's id is kept for it
// and its trades.
//
// Entries go when a later day's orders end (a return two endings back no longer comes).
//
// Locks: mutex_ is a leaf, held for the map work only.

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace gateway_detail {

class UnheardOrderEndings {
  public:
    // The order (by route key) was ended with its day without a known outcome.
    void noteEnded(const std::string& routeKey, const std::string& clientOrderId,
                   const std::string& tradingDay);
    // A late return that ends the order may be sent as its real end: true once per order.
    bool takeRealEnd(const std::string& routeKey);
    // The client ids whose routes the late returns and trades still need.
    std::vector<std::string> clientOrderIds() const;
    // Entries of days before `day` go.
    void forgetBefore(const std::string& day);

  private:
    struct Entry {
        std::string clientOrderId;
        std::string tradingDay;
        bool realEndSent = false;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace gateway_detail
