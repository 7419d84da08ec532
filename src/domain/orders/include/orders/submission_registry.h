#pragma once

// Submission registry: one idempotent record per order submission of one site, account and
// trading day, written before the order reaches the broker and moved as the outcome becomes known.
//
// Owns: the records by identity, the writes in flight per identity (`pending`), the identities
// whose outcome must be settled first (`recovery_set`), the write sequence, the session state and
// its reset token; in durable mode the submission log at `wal_path`.
// Entry points: `beginCalling` (pre-submit: "CALLING" record, or replay), `transition` (the outcome),
// `settleNotAccepted` (the broker's refusal, or a recovery that found no such order), `find`,
// `snapshot`, `openRecords`, `sequenceMark`, `hasUnfinishedCall`, `recoveryRequired`,
// `recoveryQueriesRequired`; the session reset in two steps (`invalidateSession`, `resetForSession`), `manualRecover` (an operator settles an open outcome,
// once per audit id), `reconcileAfterQueries`, `restore` from the log, `writeSnapshot`,
// `compactWalAfterSnapshot`; `encodeRecord`/`decodeRecord` (one log record); statics for the
// payload hash and the evidence rules.
// Invariants:
// - one mutex and one condition variable; `prepare` and log writes run without the lock (except
//   the rare correction record), and at most one write per identity is in flight: others wait;
// - every write attempt takes a new global sequence, also when it fails;
// - a stored record's revision never decreases, and a late or repeated report never moves a
//   record back;
// - the order entry's own call result never overrides the broker's evidence: once a record holds
//   RETURNED_ACCEPTED or RETURNED_NOT_ACCEPTED, an ORDER_ENTRY transition to another evidence is
//   answered with the stored record (REPLAYED) and changes nothing;
// - once the session is invalidated every write answers "SESSION_RESET", waiters included;
// - answers are copies.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "infra/durable_writer.h"
#include "orders/close_reservation_ledger.h"
#include "orders/intent_registry.h"
#include "orders/order_activity_book.h"
#include "orders/snapshot_box.h"
#include "orders/submission_evidence.h"

namespace close_freeze {

struct SubmissionIdentity {
    std::string site_id;
    std::string account_id;
    std::string trading_day;
    std::string client_order_id;

    bool operator<(const SubmissionIdentity& o) const {
        return std::tie(site_id, account_id, trading_day, client_order_id) <
               std::tie(o.site_id, o.account_id, o.trading_day, o.client_order_id);
    }
    bool operator==(const SubmissionIdentity& o) const {
        return site_id == o.site_id && account_id == o.account_id && trading_day == o.trading_day &&
               client_order_id == o.client_order_id;
    }
};

struct SubmissionIdentityHash {
    std::size_t operator()(const SubmissionIdentity& id) const;
};

struct SubmissionRecord {
    SubmissionIdentity identity;
    std::string payload_hash;
    std::string activity_id;
    std::string reservation_id;
    std::string source;
    std::string order_ref;
    std::string activity_lifecycle;
    std::string reservation_state;
    std::string intent_id;
    std::string intent_state;
    std::int32_t front_id = 0;
    std::int32_t session_id = 0;
    SubmitEvidence submit_evidence = SubmitEvidence::NOT_ATTEMPTED;
    std::uint64_t record_revision = 0;
    std::uint64_t global_sequence = 0;
    bool terminal = false;
    std::string recovery_actor;
    std::string recovery_role;
    std::string recovery_audit_id;
    std::string recovery_reason;
    // Why a RETURNED_NOT_ACCEPTED record was not accepted when more is known than a call result:
    // a code ("CTP_ERROR_<id>" for the broker's refusal) and the broker's text. Empty otherwise.
    std::string refusal_code;
    std::string refusal_message;
    SnapshotBox<OrderActivityUpdate> activity_snapshot;
    SnapshotBox<CloseReservation> reservation_snapshot;
    SnapshotBox<SubmissionIntent> intent_snapshot;
};

struct DurableSubmissionContext {
    std::string activity_lifecycle;
    std::string reservation_state;
    std::string intent_id;
    std::string intent_state;
    std::optional<OrderActivityUpdate> activity_snapshot;
    std::optional<CloseReservation> reservation_snapshot;
    std::optional<SubmissionIntent> intent_snapshot;
};

enum class SubmissionResultStatus : std::int32_t { COMMITTED = 0, REPLAYED = 1, CONFLICT = 2, FAILED = 3 };

struct SubmissionResult {
    SubmissionResultStatus status = SubmissionResultStatus::FAILED;
    std::string error_code;
    SubmissionRecord record;
    SubmissionDurability durability = SubmissionDurability::UNKNOWN;

    bool succeeded() const {
        return status == SubmissionResultStatus::COMMITTED || status == SubmissionResultStatus::REPLAYED;
    }
};

// Who brings the evidence to `transition`. The order-entry road only knows what its own call
// returned; a broker order report (live or from an order query) is evidence of the order itself
// and may settle an "UNKNOWN" record.
enum class EvidenceSource : std::int32_t { ORDER_ENTRY = 0, BROKER_REPORT = 1 };

class SubmissionRegistry {
public:
    enum class SessionState : std::int32_t { OPEN = 0, INVALIDATED = 1, RESET = 2 };
    struct Pending {
        std::string payload_hash;
    };
    struct AuditUse {
        SubmissionIdentity identity;
        SubmitEvidence evidence = SubmitEvidence::NOT_ATTEMPTED;
    };
    using Prepare = std::function<void()>;
    // What a COMMITTED answer of beginCalling carries: a copy of the stored record, or only its
    // status and durability (for a caller that reads the record only from a replay).
    enum class CommitAnswer : std::int32_t { WITH_RECORD = 0, STATUS_ONLY = 1 };

    SubmissionRegistry(std::string walPath, durable_storage::DurableWriter writer, SubmissionPersistenceMode mode);
    SubmissionRegistry(std::string walPath, SubmissionPersistenceMode mode);
    SubmissionRegistry(std::string walPath, durable_storage::DurableWriter writer);
    explicit SubmissionRegistry(std::string walPath);
    SubmissionRegistry(const SubmissionRegistry&) = delete;
    SubmissionRegistry& operator=(const SubmissionRegistry&) = delete;

    SubmissionResult beginCalling(const SubmissionIdentity& identity, std::string payloadHash, std::string activityId,
                                  std::string reservationId, std::string source, std::string orderRef,
                                  std::int32_t frontId, std::int32_t sessionId, const Prepare& prepare = Prepare(),
                                  DurableSubmissionContext context = DurableSubmissionContext(),
                                  CommitAnswer answer = CommitAnswer::WITH_RECORD);
    SubmissionResult transition(const SubmissionIdentity& identity, SubmitEvidence evidence,
                                const std::string& orderRef = std::string(), std::int32_t frontId = 0,
                                std::int32_t sessionId = 0, EvidenceSource source = EvidenceSource::ORDER_ENTRY);
    // The broker's evidence that the order is not taken (its insert error, or an order query that
    // does not list it): RETURNED_NOT_ACCEPTED as a BROKER_REPORT, with the reason kept on the
    // record. A record that already holds RETURNED_NOT_ACCEPTED keeps its first reason.
    SubmissionResult settleNotAccepted(const SubmissionIdentity& identity, std::string refusalCode,
                                       std::string refusalMessage,
                                       const std::string& orderRef = std::string(),
                                       std::int32_t frontId = 0, std::int32_t sessionId = 0);
    std::optional<SubmissionRecord> find(const SubmissionIdentity& identity) const;
    std::vector<SubmissionRecord> snapshot() const;
    // The records still in CALLING or UNKNOWN (copies).
    std::vector<SubmissionRecord> openRecords() const;
    // The global sequence the next write takes: a record whose global_sequence is below a mark
    // taken earlier was last written before the mark was taken.
    std::uint64_t sequenceMark() const;
    // Whether a record that is not terminal still waits in CALLING or UNKNOWN (read in place:
    // the migration check asks after every order return).
    bool hasUnfinishedCall() const;
    bool recoveryRequired() const;
    bool recoveryQueriesRequired() const;

    std::uint64_t invalidateSession();
    SubmissionResult resetForSession(std::uint64_t token);
    void resetForSession();
    SubmissionResult manualRecover(const SubmissionIdentity& identity, SubmitEvidence evidence, std::string actor,
                                   std::string role, std::string auditId, std::string reason);
    std::uint64_t reconcileAfterQueries();
    durable_storage::Result restore();
    durable_storage::Result writeSnapshot(const std::string& snapshotPath, const std::string& manifestPath);
    durable_storage::Result compactWalAfterSnapshot(const std::string& snapshotName, const std::string& manifestPath);

    // In durable mode the record's text appended to the log; in memory nothing is touched.
    durable_storage::Result appendRecord(const SubmissionRecord& record) const;

    // One log record: compact JSON, keys in ascending byte order; empty when a text of the record
    // is not valid UTF-8 (it cannot be written).
    static std::string encodeRecord(const SubmissionRecord& record);
    static durable_storage::Result decodeRecord(const std::string& text, SubmissionRecord* out);

    const std::string& walPath() const { return wal_path_; }
    const std::string& auditPath() const { return audit_path_; }
    SubmissionPersistenceMode mode() const { return mode_; }
    // Calls waiting for another write of their identity right now (diagnostics and tests).
    std::size_t waitingCalls() const;

    static std::string stablePayloadHash(const std::string& text);
    static bool isTerminal(SubmitEvidence evidence);
    static int evidenceRank(SubmitEvidence evidence);
    static bool validTransition(SubmitEvidence from, SubmitEvidence to);
    static bool samePayload(const SubmissionRecord& record, const std::string& payloadHash);
    static bool validDurableContext(const std::string& activityId, const std::string& reservationId,
                                    const DurableSubmissionContext& context);

private:
    struct StoredRecord;

    SubmissionResult move(const SubmissionIdentity& identity, SubmitEvidence evidence,
                          const std::string& orderRef, std::int32_t frontId, std::int32_t sessionId,
                          EvidenceSource source, const std::string* refusalCode,
                          const std::string* refusalMessage);
    SubmissionResult resultLocked(SubmissionResultStatus status, std::string errorCode,
                                  const StoredRecord* record) const;
    bool sessionMovedLocked(std::uint64_t noted) const;
    // Waits until no write of the identity is in flight; false when the session moved meanwhile.
    bool waitForIdentityLocked(std::unique_lock<std::mutex>& lock, const SubmissionIdentity& identity,
                               std::uint64_t noted);
    void finishPendingLocked(const SubmissionIdentity& identity);
    // Every write of a stored record goes through these, so the call counts below stay exact.
    void storeLocked(StoredRecord& slot, SubmissionRecord next);
    void recountLocked();
    void countLocked(const StoredRecord& record, bool add);

    const std::string wal_path_;
    const std::string audit_path_;
    const durable_storage::DurableWriter writer_;
    const SubmissionPersistenceMode mode_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;  // a write finished, a prepare failed, or the session ended
    // A stored record, compact: the day's records stay in memory, so the texts a record repeats
    // from its own client order id are left out (and put back whenever it is read), and the
    // rarely set recovery and refusal texts live apart. Read out, it is the record as written.
    struct StoredRecord {
        struct Notes {
            std::string recovery_actor;
            std::string recovery_role;
            std::string recovery_audit_id;
            std::string recovery_reason;
            std::string refusal_code;
            std::string refusal_message;
        };

        SubmissionIdentity identity;  // the table's key: never changed once stored
        std::string payload_hash;
        std::string activity_id;  // empty when "client:" + the client order id
        std::string reservation_id;
        std::string source;
        std::string order_ref;
        std::string activity_lifecycle;
        std::string reservation_state;
        std::string intent_id;  // empty when the client order id
        std::string intent_state;
        std::int32_t front_id = 0;
        std::int32_t session_id = 0;
        SubmitEvidence submit_evidence = SubmitEvidence::NOT_ATTEMPTED;
        bool terminal = false;
        bool activity_id_is_client = false;
        bool intent_id_is_client = false;
        bool activity_snapshot_names_client = false;  // its client_order_id left out
        bool reservation_snapshot_names_client = false;  // its client_order_id left out
        bool reservation_snapshot_owned_by_client = false;  // its owner_id left out
        std::uint64_t record_revision = 0;
        std::uint64_t global_sequence = 0;
        std::unique_ptr<Notes> notes;  // only when one of them is set
        SnapshotBox<OrderActivityUpdate> activity_snapshot;
        SnapshotBox<CloseReservation> reservation_snapshot;
        SnapshotBox<SubmissionIntent> intent_snapshot;

        // Takes everything of the record but its identity.
        void assign(SubmissionRecord record);
        SubmissionRecord expand() const;
        const std::string& recoveryAuditId() const;
    };

    // The records by identity, each identity held once: the key is the stored record's own.
    // Hashed: every send looks an identity up several times and the day's records only grow.
    // Whatever is listed or written out is sorted by identity first.
    class RecordTable {
      public:
        StoredRecord* find(const SubmissionIdentity& identity);
        const StoredRecord* find(const SubmissionIdentity& identity) const;
        // The stored record of that identity; an empty one with the identity when absent.
        StoredRecord& slot(const SubmissionIdentity& identity);
        // Stores the record under its own identity, replacing one stored before.
        void put(SubmissionRecord record);
        void clear() { map_.clear(); }
        void reserve(std::size_t count) { map_.reserve(count); }
        std::size_t size() const { return map_.size(); }
        template <typename Visit>
        void forEach(Visit visit) const {
            for (const auto& entry : map_) visit(*entry.second);
        }

      private:
        struct Key {
            const SubmissionIdentity* identity;
        };
        struct KeyHash {
            std::size_t operator()(Key key) const { return SubmissionIdentityHash()(*key.identity); }
        };
        struct KeyEqual {
            bool operator()(Key a, Key b) const { return *a.identity == *b.identity; }
        };
        std::unordered_map<Key, std::unique_ptr<StoredRecord>, KeyHash, KeyEqual> map_;
    };
    RecordTable records_;
    std::unordered_map<SubmissionIdentity, Pending, SubmissionIdentityHash> pending_;
    std::map<std::string, AuditUse> audit_ids_;
    std::map<std::string, AuditUse> pending_audit_ids_;
    std::unordered_set<SubmissionIdentity, SubmissionIdentityHash> recovery_set_;
    std::uint64_t next_global_sequence_ = 1;
    std::uint64_t generation_ = 1;
    std::uint64_t reset_token_ = 0;
    SessionState session_state_ = SessionState::OPEN;
    std::size_t waiting_calls_ = 0;
    // Stored records in CALLING or UNKNOWN, and those of them not terminal: the questions asked
    // after every order return must not walk the day's records.
    std::size_t open_calls_ = 0;
    std::size_t unfinished_calls_ = 0;
};

}  // namespace close_freeze
