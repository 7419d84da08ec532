#pragma once

// The market-data subscriptions the gateway makes on its own (instruments held or traded), and
// the exchange of an instrument as the tick handler looks it up.
//
// marketDataSubscriptionMutex and marketDataExchangeCacheMutex are leaves: no adapter call,
// readiness check or subscribe runs under them, and commissionMutex is taken only after the
// cache mutex has been released.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace gateway_detail {

struct MarketDataReturnsState {
    // ---- marketDataSubscriptionMutex ----
    std::mutex marketDataSubscriptionMutex;
    // The position query in progress: instrument to summed open volume, long and short added.
    std::map<std::string, std::int64_t> positionMarketDataCandidates;
    std::set<std::string> subscribedMarketDataInstruments;
    // Deferred (market data or trader not logged in), failed or refused by the broker; retried
    // by the flush.
    std::set<std::string> pendingMarketDataInstruments;
    // Broker refusals of subscriptions, numbered: a subscribe call taken for an instrument
    // refused while the call was on its way does not count it subscribed.
    std::uint64_t refusalSequence = 0;
    std::map<std::string, std::uint64_t> refusedAt;

    // ---- marketDataExchangeCacheMutex: only non-empty exchange ids ----
    std::mutex marketDataExchangeCacheMutex;
    std::unordered_map<std::string, std::string> marketDataExchangeCache;
};

}  // namespace gateway_detail
