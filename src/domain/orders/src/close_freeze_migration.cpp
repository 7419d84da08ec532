/*
 * Keeps one migration state per account and decides whether close-freeze enforcement may apply to
 * it. An account moves from LEGACY through SWITCHING to READY, and the last step needs every
 * readiness check to hold. It can be put into RECOVERY_REQUIRED from any state and returns to
 * READY through a separate call that judges the stored checks. The gate's methods share one map of
 * entries under one mutex, and refusals are reported as text codes. The process-wide counters for
 * availability captures and reservation outcomes are also here, under a mutex of their own.
 */
#include "orders/close_freeze_migration.h"

namespace close_freeze {

namespace {

const char kAccountNotReady[] = "ACCOUNT_NOT_READY";

// Callers may pass null when they need only the returned outcome.
void setError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

}  // namespace

const char* toString(CloseFreezeMigrationState state) {
    switch (state) {
        case CloseFreezeMigrationState::LEGACY: return "LEGACY";
        case CloseFreezeMigrationState::SWITCHING: return "SWITCHING";
        case CloseFreezeMigrationState::READY: return "READY";
        default: return "RECOVERY_REQUIRED";
    }
}

bool CloseFreezeMigrationChecks::allSatisfied() const { return firstMissing().empty(); }

std::string CloseFreezeMigrationChecks::firstMissing() const {
    // The order sets which failure is reported when several hold: with acknowledgements pending
    // and a submission unknown, the answer is "PENDING_NEW_ACK". A new check needs a row here, or
    // `allSatisfied` will not see it.
    const std::pair<bool, const char*> ordered[] = {
        {legacy_lock_entry_disabled, "LEGACY_LOCK_ENTRY_ACTIVE"},
        {legacy_confirmations_expired, "LEGACY_CONFIRMATION_ACTIVE"},
        {pending_new_acks_clear, "PENDING_NEW_ACK"},
        {reconciliation_ready, "RECONCILIATION_NOT_READY"},
        {no_nonterminal_open_orders, "NONTERMINAL_OPEN_ORDER"},
        {no_unknown_submissions, "UNKNOWN_SUBMISSION"},
        {no_unknown_legacy_locks, "UNKNOWN_LEGACY_LOCK"},
        {client_version_ok, "CLIENT_VERSION_UNSUPPORTED"},
    };
    for (const auto& check : ordered) {
        if (!check.first) return check.second;
    }
    return std::string();
}

// The entry of a SWITCHING account with the checks taken and its first missing one noted; null
// with the error set when the account is empty or not switching.
CloseFreezeMigrationGate::Entry* CloseFreezeMigrationGate::takeChecksLocked(
    const std::string& accountId, const CloseFreezeMigrationChecks& checks, std::string* error) {
    if (accountId.empty()) {
        setError(error, kAccountNotReady);
        return nullptr;
    }
    // The caller must hold `mutex_`, and the returned pointer is valid only while it does. Using
    // `find` keeps a refused call from creating an entry.
    auto it = migration_entries_.find(accountId);
    if (it == migration_entries_.end() || it->second.state != CloseFreezeMigrationState::SWITCHING) {
        setError(error, "MIGRATION_NOT_SWITCHING");
        return nullptr;
    }
    // Checks are stored even when some fail, so `status` can show what still blocks the account.
    // An empty reason means that none is missing.
    it->second.checks = checks;
    it->second.reason = checks.firstMissing();
    return &it->second;
}

// Starts the switch for an account, creating its entry on first use. Only a LEGACY entry changes;
// the other states answer without touching what is stored.
bool CloseFreezeMigrationGate::begin(const std::string& accountId, std::string* error) {
    if (accountId.empty()) {
        setError(error, kAccountNotReady);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = migration_entries_[accountId];
    switch (entry.state) {
        case CloseFreezeMigrationState::SWITCHING:
            setError(error, "MIGRATION_ALREADY_IN_PROGRESS");
            return false;
        // Beginning again on a finished account succeeds and leaves it READY, so enforcement is
        // not interrupted.
        case CloseFreezeMigrationState::READY: return true;
        case CloseFreezeMigrationState::RECOVERY_REQUIRED:
            setError(error, "RECOVERY_REQUIRED");
            return false;
        default:
            // The entry is replaced whole, so checks and a reason left from before cannot count
            // towards this switch.
            entry = Entry();
            entry.state = CloseFreezeMigrationState::SWITCHING;
            return true;
    }
}

// Records progress only: the account stays SWITCHING even when all checks hold, and `complete`
// makes the move.
bool CloseFreezeMigrationGate::updateChecks(const std::string& accountId, const CloseFreezeMigrationChecks& checks,
                                            std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    return takeChecksLocked(accountId, checks, error) != nullptr;
}

// Judges the checks passed in this call, not those of an earlier `updateChecks`. On a failed check
// the account stays SWITCHING; the error holds the general barrier code, while the specific
// missing check is kept as the entry's reason.
bool CloseFreezeMigrationGate::complete(const std::string& accountId, const CloseFreezeMigrationChecks& checks,
                                        std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* entry = takeChecksLocked(accountId, checks, error);
    if (entry == nullptr) return false;
    if (!entry->reason.empty()) {
        setError(error, "MIGRATION_BARRIER_NOT_READY");
        return false;
    }
    entry->state = CloseFreezeMigrationState::READY;
    return true;
}

// Works from any state and creates an entry for an unknown account. The stored checks are left
// alone because `completeRecovery` decides by them.
bool CloseFreezeMigrationGate::markRecoveryRequired(const std::string& accountId, const std::string& reason) {
    if (accountId.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = migration_entries_[accountId];
    entry.state = CloseFreezeMigrationState::RECOVERY_REQUIRED;
    entry.reason = reason.empty() ? std::string("RECOVERY_REQUIRED") : reason;
    return true;
}

bool CloseFreezeMigrationGate::completeRecovery(const std::string& accountId, std::string* error) {
    if (accountId.empty()) {
        setError(error, kAccountNotReady);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = migration_entries_.find(accountId);
    if (it == migration_entries_.end() || it->second.state != CloseFreezeMigrationState::RECOVERY_REQUIRED) {
        setError(error, "RECOVERY_NOT_REQUIRED");
        return false;
    }
    // The checks are those last stored for the account. One that was READY before recovery was
    // required still holds a full set, so it passes here.
    const std::string missing = it->second.checks.firstMissing();
    if (!missing.empty()) {
        setError(error, missing);
        return false;
    }
    it->second.state = CloseFreezeMigrationState::READY;
    // The reason still holds why recovery was required, and `status` would go on reporting it for
    // a READY account.
    it->second.reason.clear();
    return true;
}

// Only READY permits enforcement. An unknown account and one still SWITCHING get the same
// migration code, while recovery has its own. The lookup creates no entry.
bool CloseFreezeMigrationGate::canEnforce(const std::string& accountId, std::string* error) const {
    if (accountId.empty()) {
        setError(error, kAccountNotReady);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = migration_entries_.find(accountId);
    if (it != migration_entries_.end() && it->second.state == CloseFreezeMigrationState::READY) return true;
    if (it != migration_entries_.end() && it->second.state == CloseFreezeMigrationState::RECOVERY_REQUIRED) {
        setError(error, "RECOVERY_REQUIRED");
    } else {
        setError(error, "CLOSE_FREEZE_MIGRATION_REQUIRED");
    }
    return false;
}

CloseFreezeMigrationStatus CloseFreezeMigrationGate::status(const std::string& accountId) const {
    CloseFreezeMigrationStatus out;
    out.account_id = accountId;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = migration_entries_.find(accountId);
    if (it == migration_entries_.end()) {
        // An unknown account gets the default state and checks with this reason, the same code
        // `canEnforce` gives.
        out.reason = "CLOSE_FREEZE_MIGRATION_REQUIRED";
        return out;
    }
    out.state = it->second.state;
    out.checks = it->second.checks;
    out.reason = it->second.reason;
    return out;
}

// Drops the state, checks and reason together, including a required recovery, so the account must
// go through `begin` again. False means that there was no entry.
bool CloseFreezeMigrationGate::forgetAccount(const std::string& accountId) {
    std::lock_guard<std::mutex> lock(mutex_);
    return migration_entries_.erase(accountId) > 0;
}

void CloseFreezeMigrationGate::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    migration_entries_.clear();
}

CloseFreezeMetrics& CloseFreezeMetrics::instance() {
    // Never destroyed: broker threads may still count captures while the process exits.
    static CloseFreezeMetrics* metrics = new CloseFreezeMetrics();
    return *metrics;
}

// Each capture counts once by readiness, and a second time by source only when there is a
// difference to report.
void CloseFreezeMetrics::recordAvailability(const char* readiness, const char* differenceSource) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.availability_by_readiness[readiness != nullptr ? readiness : "UNKNOWN"] += 1;
    if (differenceSource != nullptr) counts_.availability_alert_by_source[differenceSource] += 1;
}

void CloseFreezeMetrics::recordReservation(bool accepted, const std::string& reason) {
    // Refusals are counted per reason, as "rejected:" plus the code, or "rejected:UNKNOWN" when
    // the reason is empty. An accepted reservation ignores the reason. The key is built before
    // locking to keep the locked part short.
    std::string key = accepted ? std::string("accepted") : "rejected:" + (reason.empty() ? std::string("UNKNOWN") : reason);
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.reservation_by_outcome[key] += 1;
}

// Returns a copy taken under the lock, so its counters belong to one moment and later counts do
// not change it.
CloseFreezeMetrics::Snapshot CloseFreezeMetrics::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

void CloseFreezeMetrics::resetForTest() {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_ = Snapshot();
}

}  // namespace close_freeze
