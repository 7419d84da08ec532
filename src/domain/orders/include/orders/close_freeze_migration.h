#pragma once

// Close-freeze migration gate and the process-wide close-freeze counters.
//
// Owns: per account, the migration state (LEGACY, SWITCHING, READY, RECOVERY_REQUIRED), the
// eight checks last seen and a reason; process-wide, the counts of availability captures and
// reservation outcomes.
// Entry points: `CloseFreezeMigrationGate::begin`, `updateChecks`, `complete`,
// `markRecoveryRequired`, `completeRecovery`, `canEnforce`, `status`, `reset`;
// `CloseFreezeMetrics::instance`, `recordAvailability`, `recordReservation`, `snapshot`.
// Invariants: an empty account id is refused before anything is locked; `status` never creates
// an entry; counters only grow (tests empty them with `resetForTest`); the metrics object is
// created on first use and never destroyed, so a capture on a broker thread during process exit
// still has somewhere to count.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace close_freeze {

enum class CloseFreezeMigrationState : std::int32_t {
    LEGACY = 0,
    SWITCHING = 1,
    READY = 2,
    RECOVERY_REQUIRED = 3,
};

const char* toString(CloseFreezeMigrationState state);

struct CloseFreezeMigrationChecks {
    bool legacy_lock_entry_disabled = false;
    bool legacy_confirmations_expired = false;
    bool pending_new_acks_clear = false;
    bool reconciliation_ready = false;
    bool no_nonterminal_open_orders = false;
    bool no_unknown_submissions = false;
    bool no_unknown_legacy_locks = false;
    bool client_version_ok = false;

    bool allSatisfied() const;
    // Code of the first check that does not hold, in declared order; empty when all hold.
    std::string firstMissing() const;
};

struct CloseFreezeMigrationStatus {
    std::string account_id;
    CloseFreezeMigrationState state = CloseFreezeMigrationState::LEGACY;
    CloseFreezeMigrationChecks checks;
    std::string reason;
};

class CloseFreezeMigrationGate {
public:
    bool begin(const std::string& accountId, std::string* error = nullptr);
    bool updateChecks(const std::string& accountId, const CloseFreezeMigrationChecks& checks,
                      std::string* error = nullptr);
    bool complete(const std::string& accountId, const CloseFreezeMigrationChecks& checks,
                  std::string* error = nullptr);
    bool markRecoveryRequired(const std::string& accountId, const std::string& reason);
    bool completeRecovery(const std::string& accountId, std::string* error = nullptr);
    bool canEnforce(const std::string& accountId, std::string* error = nullptr) const;
    CloseFreezeMigrationStatus status(const std::string& accountId) const;
    // Drops the account's entry, so it reads LEGACY and its barrier can begin again; false
    // when there was none.
    bool forgetAccount(const std::string& accountId);
    void reset();

private:
    struct Entry {
        CloseFreezeMigrationState state = CloseFreezeMigrationState::LEGACY;
        CloseFreezeMigrationChecks checks;
        std::string reason;
    };
    Entry* takeChecksLocked(const std::string& accountId, const CloseFreezeMigrationChecks& checks,
                            std::string* error);

    mutable std::mutex mutex_;  // guards migration_entries_
    std::map<std::string, Entry> migration_entries_;
};

class CloseFreezeMetrics {
public:
    struct Snapshot {
        std::map<std::string, std::uint64_t> availability_by_readiness;
        std::map<std::string, std::uint64_t> availability_alert_by_source;
        std::map<std::string, std::uint64_t> reservation_by_outcome;
    };

    static CloseFreezeMetrics& instance();

    CloseFreezeMetrics(const CloseFreezeMetrics&) = delete;
    CloseFreezeMetrics& operator=(const CloseFreezeMetrics&) = delete;

    // A null readiness counts as "UNKNOWN"; a null source counts nothing under the sources.
    void recordAvailability(const char* readiness, const char* differenceSource);
    void recordReservation(bool accepted, const std::string& reason);
    Snapshot snapshot() const;
    void resetForTest();

private:
    CloseFreezeMetrics() = default;

    mutable std::mutex mutex_;  // guards the three maps; never calls out
    Snapshot counts_;
};

}  // namespace close_freeze
