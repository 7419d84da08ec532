#pragma once

// The settlement statement and confirmation queries in flight, the wait of the blocking history
// query, and the password change waiting for the broker's answer.
//
// Locks: each mutex is a leaf, taken alone for short sections and never held across a broker
// call or a pushed event. historyQueryMutex is the exception: it is held by one history query
// for its whole call (send and wait) so that two never share the one wait slot; it is taken
// before settlementInfoMutex and never while a session lease is held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace gateway_detail {

// One statement query in flight.
struct SettlementQueryState {
    std::string content;   // the chunks so far, in arrival order
    bool publish = false;  // every chunk goes to the client as an event
};

struct SettlementState {
    // ---- The confirmation query in flight (settlementConfirmQueryMutex) ----
    std::mutex settlementConfirmQueryMutex;
    std::uint64_t pendingSettlementConfirmQueryId = 0;  // 0 when none

    // ---- Statement queries and the history wait (settlementInfoMutex) ----
    std::mutex settlementInfoMutex;
    std::unordered_map<int, SettlementQueryState> settlementQueries;
    std::condition_variable settlementHistoryCv;
    int settlementHistoryRequestId = -1;  // -1 when nobody waits
    bool settlementHistoryDone = false;
    bool settlementHistoryAbandoned = false;  // the session was released under the waiter
    std::string settlementHistoryContent;

    // Serialises the blocking history queries (see above).
    std::mutex historyQueryMutex;

    // ---- The password change sent and not yet answered (passwordMutex) ----
    std::mutex passwordMutex;
    bool passwordChangePending = false;
    std::string passwordChangeUser;
    std::string passwordChangeNew;  // kept only until the answer; never logged
    std::chrono::steady_clock::time_point passwordChangeSentAt;
    // The client was told the verdict is unknown (a drop, or no verdict in time); the broker's
    // verdict, should it still come, is sent all the same.
    bool passwordVerdictUnknownSent = false;
};

}  // namespace gateway_detail
