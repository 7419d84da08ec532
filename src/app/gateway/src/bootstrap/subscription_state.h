#pragma once

// The instruments the market-data session has been asked to stream.

#include <mutex>
#include <set>
#include <string>

namespace gateway_detail {

struct SubscriptionState {
    // subscriptionMutex: held only while the set changes or is copied; no adapter call under it.
    std::mutex subscriptionMutex;
    std::set<std::string> subscribedInstruments;  // trimmed, never empty
};

}  // namespace gateway_detail
