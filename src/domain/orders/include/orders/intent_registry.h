#pragma once

// Intent registry: for one site, account and trading day, the intents behind order-entry actions
// whose progress must be known after the broker call (lock orders, cancels).
//
// Owns: the intents in insertion order (ids unique), the sequence counter that orders every kept
// change, the session state (OPEN, INVALIDATED, RESET) and its reset token; in durable mode the
// intent log at `wal_path`.
// Entry points: `prepare`, `restoreFromSubmission`, `transition`, `updateLockOrderProgress`,
// `markLockTradeApplied`, `rejectLockOrder`, `lockCoverage`, `snapshot`, `invalidateSession`,
// `resetForSession`, `restore`; `encode`/`decode` of one log record.
// Invariants:
// - one mutex taken by every operation (except encode, decode and the log read of `restore`);
// - in durable mode a change is appended to the log under the mutex and kept only when the
//   append succeeded, so records are in sequence order and nothing unwritten is visible;
// - a sequence number once taken is never given back, also when the write fails;
// - only an OPEN session accepts changes; a registry never reopens;
// - lookups by id and by lock client order id answer the first intent in insertion order without
//   scanning the day's intents.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "infra/durable_writer.h"
#include "orders/submission_evidence.h"
#include "ports/trading/enums.h"

namespace close_freeze {

enum class IntentType : std::int32_t { OPEN_SUBMISSION = 0, TPSL_TRIGGER = 1, CANCEL = 2 };

const char* toString(IntentType type);

struct SubmissionIntent {
    std::string intent_id;
    IntentType intent_type = IntentType::OPEN_SUBMISSION;
    std::string client_order_id;
    std::string owner_id;
    std::string state = "PREPARED";
    std::uint64_t global_sequence = 0;
    std::uint64_t reconciliation_revision = 0;
    std::string operation;
    std::string protected_position_side;
    std::string lock_plan_id;
    std::uint64_t long_position_revision = 0;
    std::uint64_t short_position_revision = 0;
    std::uint64_t login_generation = 0;
    std::string instrument_id;
    std::string exchange_id;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
    std::int32_t planned_volume = 0;
    std::int32_t observed_trade_volume = 0;
    std::int32_t applied_trade_volume = 0;
    bool order_terminal = false;
    std::set<std::string> applied_trade_ids;
};

enum class IntentResultStatus : std::int32_t {
    OK = 0,
    INVALID_ARGUMENT = 1,
    NOT_FOUND = 2,
    SESSION_RESETTING = 3,
    TOKEN_CONFLICT = 4,
    PERSISTENCE_FAILED = 5,
};

struct IntentResult {
    int code = 0;
    std::string message;
    int outcome = 1;
    IntentResultStatus status = IntentResultStatus::OK;
    SubmissionDurability durability = SubmissionDurability::UNKNOWN;

    bool ok() const { return code == 0; }
};

class IntentRegistry {
public:
    enum class SessionState : std::int32_t { OPEN = 0, INVALIDATED = 1, RESET = 2 };

    explicit IntentRegistry(std::string walPath);
    IntentRegistry(std::string walPath, durable_storage::DurableWriter writer);
    IntentRegistry(std::string walPath, SubmissionPersistenceMode mode);
    IntentRegistry(std::string walPath, durable_storage::DurableWriter writer, SubmissionPersistenceMode mode);
    IntentRegistry(const IntentRegistry&) = delete;
    IntentRegistry& operator=(const IntentRegistry&) = delete;

    IntentResult prepare(SubmissionIntent intent);
    IntentResult restoreFromSubmission(SubmissionIntent intent);
    IntentResult transition(const std::string& intentId, const std::string& state,
                            std::uint64_t reconciliationRevision);
    IntentResult updateLockOrderProgress(const std::string& clientOrderId, std::int32_t observedTradeVolume,
                                         bool orderEnded);
    IntentResult markLockTradeApplied(const std::string& clientOrderId, const std::string& tradeId,
                                      std::int32_t volume);
    IntentResult rejectLockOrder(const std::string& clientOrderId);
    std::int32_t lockCoverage(const std::string& instrumentId, const std::string& exchangeId,
                              ports::trading::HedgeFlag hedgeFlag, const std::string& protectedPositionSide,
                              const std::string& clientOrderId) const;
    std::vector<SubmissionIntent> snapshot() const;
    std::uint64_t invalidateSession();
    IntentResult resetForSession(std::uint64_t token);
    void resetForSession();
    IntentResult restore();

    const std::string& walPath() const { return wal_path_; }
    SubmissionPersistenceMode mode() const { return mode_; }

    // One log record: compact JSON, keys in ascending byte order. Empty when the intent holds a
    // text that is not valid UTF-8 (it cannot be written).
    static std::string encode(const SubmissionIntent& intent);
    static bool decode(const std::string& text, SubmissionIntent* out);

private:
    IntentResult successLocked() const;
    IntentResult sessionCheckLocked() const;
    IntentResult keepChangeLocked(SubmissionIntent changed, bool isNew);
    void storeLocked(SubmissionIntent intent, bool isNew);
    void rebuildIndexesLocked();
    SubmissionIntent* findLocked(const std::string& intentId);
    SubmissionIntent* lockIntentLocked(const std::string& clientOrderId);
    // The session check and the lock intent lookup of a change; null with the refusal set.
    const SubmissionIntent* openLockIntentLocked(const std::string& clientOrderId, IntentResult* refusal);

    const std::string wal_path_;
    const durable_storage::DurableWriter writer_;
    const SubmissionPersistenceMode mode_;

    mutable std::mutex mutex_;  // guards everything below; the log append runs under it
    std::vector<SubmissionIntent> intents_;                // insertion order
    std::map<std::string, std::size_t> by_id_;            // intent id -> position
    std::map<std::string, std::size_t> first_lock_by_client_;  // first LOCK intent per client order id
    std::uint64_t next_global_sequence_ = 1;
    std::uint64_t generation_ = 1;
    std::uint64_t reset_token_ = 0;
    SessionState session_state_ = SessionState::OPEN;
};

}  // namespace close_freeze
