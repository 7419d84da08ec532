#pragma once

// The info-rate counters, the threshold rules with their checker, and what the rule file's
// saves need: the account each rule file header belongs to and the accounts whose rules
// changed since the last save.
//
// Locks:
// - infoRateMutex guards only the engine and checker pointers; it is a leaf, and nobody calls
//   into the engine or the checker while holding it (copy the pointers, call outside).
// - The metadata maps and persistenceAccount are guarded by the service's accountMutex.
// - flushMutex is held for one whole flush, then dirtyMutex briefly, then (inside a write)
//   accountMutex briefly; the file is written with only flushMutex held.
// - The manager has its own mutex.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "analytics/InfoRateEngine.h"
#include "analytics/InfoRateThresholdChecker.h"

namespace gateway_detail {

struct ThresholdState {
    std::mutex infoRateMutex;
    // Created by start(); absent before it.
    std::shared_ptr<InfoRateEngine> engine;
    // Built over `engine` at the first login; dropped when the engine is replaced.
    std::shared_ptr<InfoRateThresholdChecker> checker;

    // Rules of every account in the file; only the current account's change.
    InfoRateThresholdManager manager;

    // ---- under the service's accountMutex ----
    // The account of the last successful login; cleared with the other account texts.
    std::string persistenceAccount;
    // The rule file header per account, as the login binds it; the investor rows add the
    // investor name (reference_data_state.h).
    std::map<std::string, std::string> userIds;
    std::map<std::string, std::string> brokerIds;

    // ---- under dirtyMutex ----
    std::mutex dirtyMutex;
    std::set<std::string> dirtyAccounts;
    std::map<std::string, int> flushFailures;  // consecutive failed writes per account

    std::mutex flushMutex;
};

}  // namespace gateway_detail
