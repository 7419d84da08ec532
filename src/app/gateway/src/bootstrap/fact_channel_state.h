#pragma once

// The submission recovery barrier as the query operations read it: while the startup fact
// reconstruction owns the fact channel, only its own dispatching thread may send the order,
// trade and position queries (and, while the barrier is closed, exchange and product queries).
//
// The barrier itself (startupReconciliationPending), recovery required
// (startupReconciliationFailed), the query ids, the fact sequence state and the fact epoch live
// on the service; these are the parts only the barrier and the query operations touch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace gateway_detail {

struct FactChannelState {
    // Bits of GatewayService::FactQueryKind whose last row has been delivered.
    std::atomic<int> completionMask{0};

    // factMutex: the dispatch flag and the dispatcher thread are set, cleared and compared
    // together under it (the flag alone is also read without it).
    mutable std::mutex factMutex;
    std::atomic<bool> factDispatchInProgress{false};
    std::thread::id factDispatcherThread;

    // The order or trade query of the fact sequence the timer last found waiting, and since
    // when (timer thread only): its answer is overdue kBootstrapStepDeadline on.
    std::uint64_t watchedFactQueryId = 0;
    std::chrono::steady_clock::time_point watchedFactQuerySince;
};

}  // namespace gateway_detail
