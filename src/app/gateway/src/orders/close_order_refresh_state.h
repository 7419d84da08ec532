#pragma once

// The close-order position refresh: at most one position query queued or in flight for close
// orders that ended with volume left, a pending mark that folds the ends arriving meanwhile
// into one follow-up, one retry per chain, and a recovery mark when the retry fails too.
//
// Every field but awaitingRequestId is guarded by refreshMutex, which is never held while
// posting the task, sending the query, logging or marking recovery. awaitingRequestId is set
// while the refresh's own position query is being sent, so that the query's request-id
// callback can attach itself.
//
// `revision` only grows for the life of the process (from the largest value it wraps to 1,
// never 0): clients wait for a position row whose revision reaches the one of their order
// update, so it never goes back, not even at a reset.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace gateway_detail {

struct CloseOrderRefreshState {
    std::mutex refreshMutex;
    bool queued = false;    // the task is posted or about to send its query
    bool inFlight = false;  // the query was accepted; its answer settles the refresh
    bool pending = false;   // an end no refresh has covered yet
    std::uint64_t requestId = 0;           // of the in-flight query
    std::uint64_t revision = 0;            // counter of refresh revisions
    std::uint64_t refreshingRevision = 0;  // what the starting refresh will satisfy
    std::uint64_t attachedRevision = 0;    // what rows of the in-flight query report
    int retryQuota = 1;
    // The request id the running task's query attached (0: none): a query whose answer
    // settled it before the send returned is done, not refused.
    std::uint64_t taskRequestId = 0;

    std::atomic<bool> awaitingRequestId{false};

    // The in-flight fields, the quota and the awaiting flag; the revision stays.
    void clearInFlightLocked() {
        queued = false;
        inFlight = false;
        requestId = 0;
        refreshingRevision = 0;
        attachedRevision = 0;
        retryQuota = 1;
        awaitingRequestId.store(false);
    }
};

}  // namespace gateway_detail
