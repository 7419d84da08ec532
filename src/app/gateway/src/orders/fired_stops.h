#pragma once

// The stops that fired and whose real order may still work, as the client last saw each. A
// stop lives in its trading day's file; when the day ends while the gateway is away, the new
// day's login ends the real order with its outcome unknown, and by then the engine holds the
// new day's file. The stop's last word comes from here.
//
// One mutex, a leaf: taken in the engine's order handler (the engine's mutex released) and on
// the trader callback thread.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "conditional_orders/ConditionalOrderEngine.h"

namespace gateway_detail {

class FiredStops {
  public:
    using Order = ConditionalOrderEngine::Order;

    // Every change the client is told of: a stop whose real order may work is kept, any other
    // state forgets it.
    void note(const Order& order);
    // The kept stop of that site and account whose real order has that client order id (or,
    // when none has, that exchange number: numbers repeat across accounts and days, so only
    // this account's stops are matched); taken out.
    std::optional<Order> take(const std::string& siteId, const std::string& accountId,
                              const std::string& clientOrderId, const std::string& exchangeId,
                              const std::string& orderSysId);
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Order> stops_;  // by conditional order id
};

}  // namespace gateway_detail
