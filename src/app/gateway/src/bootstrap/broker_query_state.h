#pragma once

// State of the broker queries: the pacing gate and the request ids that the query operations
// record for the return handlers.
//
// Lock order: the session lease (taken and given back briefly) before `throttleMutex`; the
// bookkeeping mutexes below are taken inside `throttleMutex` (from the query closures), never
// the other way round, and never nested with each other.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "metadata/InstrumentMetadataCache.h"

namespace gateway_detail {

// The steady clock and the sleep of the pacing gate; tests replace both.
struct QueryClock {
    std::function<std::int64_t()> nowNs = [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
    };
    std::function<void(std::chrono::nanoseconds)> sleepFor = [](std::chrono::nanoseconds wait) {
        std::this_thread::sleep_for(wait);
    };
};

// One call of a bookkeeping hook whose owner has not landed yet (see the query operations).
struct QueryHookCall {
    std::string hook;
    std::uint64_t id = 0;
    std::vector<std::string> instruments;
};

struct BrokerQueryState {
    // ---- Pacing gate: throttleMutex is held for one whole paced query (wait, call, log) ----
    std::mutex throttleMutex;
    std::int64_t lastQueryStartNs = 0;  // steady ns; 0 before the first query; never reset
    QueryClock clock;                   // replaced only before any query runs

    // ---- Pending exercise-order query (execOrderQueryMutex) ----
    std::mutex execOrderQueryMutex;
    std::uint64_t pendingExecOrderQueryId = 0;
    // The pending one asks for every declaration of the day (no filter); 0 when not.
    std::uint64_t fullExecOrderQueryId = 0;

    // ---- Account-detail requesters by request id (accountDetailMutex) ----
    std::mutex accountDetailMutex;
    std::unordered_map<std::uint64_t, std::string> accountDetailRequesters;

    // ---- Instrument collection of a full main-trader instrument query, filled by its rows
    // (instrumentCollectionMutex) ----
    std::mutex instrumentCollectionMutex;
    std::vector<instrument_metadata_cache::Item> catalogItems;
    std::int32_t catalogRequestId = 0;  // 0 when none
    // The collection answers a client's query.instrument: its rows go to the client whatever
    // the refresh state. One flag for the main trader's query, one for the query trader's.
    bool catalogForClient = false;
    bool refreshForClient = false;

    // Test seam: told about every hook call, on the calling thread; set before any query.
    std::function<void(const QueryHookCall&)> hookProbe;
};

}  // namespace gateway_detail
