/*
 * Tracks each order submission from just before the broker call to its settled outcome, so that a
 * repeated request is answered from the record instead of being sent twice. beginCalling() claims
 * an identity and logs it as CALLING, and move() or manualRecover() carries it on. They share a
 * pattern: decide under mutex_, mark the identity in pending_, append to the log unlocked, then
 * lock again and store unless the session has moved. In durable mode restore() rebuilds the table
 * from the log. invalidateSession() must come before resetForSession(token).
 */
#include "orders/submission_registry.h"

#include <algorithm>
#include <filesystem>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "infra/stable_hash.h"

namespace close_freeze {

namespace {

// Places the audit file in an audit directory beside the log: data/orders.wal gives
// data/audit/orders.jsonl.
std::string auditPathFor(const std::string& walPath) {
    const std::filesystem::path wal(walPath);
    return (wal.parent_path() / "audit" / (wal.stem().string() + ".jsonl")).string();
}

// The records in identity order, for whatever lists or writes them out.
template <typename Records>
auto sortedRecords(const Records& records) {
    using Stored = std::remove_const_t<std::remove_pointer_t<decltype(records.find(SubmissionIdentity()))>>;
    // These are pointers into the table, not copies. They hold only while the caller keeps mutex_
    // and leaves the table unchanged.
    std::vector<const Stored*> out;
    out.reserve(records.size());
    records.forEach([&out](const Stored& record) { out.push_back(&record); });
    std::sort(out.begin(), out.end(), [](const Stored* a, const Stored* b) { return a->identity < b->identity; });
    return out;
}

// An activity id made of this prefix and the client order id is stored as a flag. assign()
// recognises it and expand() builds it again, so both must use the same prefix.
const std::string kClientActivityPrefix = "client:";

// The lengths are compared first so that both parts must fill the id exactly. For client order
// A17, client:A17 has 7 + 3 = 10 characters and matches, while client:A171 has 11 and does not.
bool isClientActivityId(const std::string& activityId, const std::string& clientOrderId) {
    return activityId.size() == kClientActivityPrefix.size() + clientOrderId.size() &&
           activityId.compare(0, kClientActivityPrefix.size(), kClientActivityPrefix) == 0 &&
           activityId.compare(kClientActivityPrefix.size(), std::string::npos, clientOrderId) == 0;
}

bool identityComplete(const SubmissionIdentity& id) {
    return !id.site_id.empty() && !id.account_id.empty() && !id.trading_day.empty() && !id.client_order_id.empty();
}

}  // namespace

std::size_t SubmissionIdentityHash::operator()(const SubmissionIdentity& id) const {
    const std::hash<std::string> h;
    std::size_t seed = h(id.client_order_id);
    // The shifts make the position of a part count, so exchanging the site and account texts
    // normally changes the hash. std::hash may differ between library implementations, so this
    // value belongs in memory; text that is kept uses stablePayloadHash.
    for (const std::string* part : {&id.site_id, &id.account_id, &id.trading_day}) {
        seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

// ---- Stored records ----

void SubmissionRegistry::StoredRecord::assign(SubmissionRecord r) {
    const std::string& client = identity.client_order_id;
    payload_hash = std::move(r.payload_hash);
    // The comparison needs the incoming id, so it comes before the move below. For client order
    // A17, the id client:A17 leaves only the flag set, while another id is kept as text.
    activity_id_is_client = isClientActivityId(r.activity_id, client);
    if (activity_id_is_client) {
        activity_id.clear();
    } else {
        activity_id = std::move(r.activity_id);
    }
    reservation_id = std::move(r.reservation_id);
    source = std::move(r.source);
    order_ref = std::move(r.order_ref);
    activity_lifecycle = std::move(r.activity_lifecycle);
    reservation_state = std::move(r.reservation_state);
    intent_id_is_client = r.intent_id == client;
    if (intent_id_is_client) {
        intent_id.clear();
    } else {
        intent_id = std::move(r.intent_id);
    }
    intent_state = std::move(r.intent_state);
    front_id = r.front_id;
    session_id = r.session_id;
    submit_evidence = r.submit_evidence;
    terminal = r.terminal;
    record_revision = r.record_revision;
    global_sequence = r.global_sequence;
    const bool noted = !r.recovery_actor.empty() || !r.recovery_role.empty() || !r.recovery_audit_id.empty() ||
                       !r.recovery_reason.empty() || !r.refusal_code.empty() || !r.refusal_message.empty();
    // The six recovery and refusal texts get one allocation, made only when at least one of them
    // is set. The initialiser relies on the order of the fields in Notes, so reordering them there
    // would swap the texts without a compile error.
    if (noted) {
        notes = std::make_unique<Notes>(Notes{std::move(r.recovery_actor), std::move(r.recovery_role),
                                              std::move(r.recovery_audit_id), std::move(r.recovery_reason),
                                              std::move(r.refusal_code), std::move(r.refusal_message)});
    } else {
        notes.reset();
    }
    activity_snapshot = std::move(r.activity_snapshot);
    activity_snapshot_names_client = activity_snapshot && activity_snapshot->client_order_id == client;
    if (activity_snapshot_names_client) {
        activity_snapshot->client_order_id.clear();
        // clear() alone keeps the string's buffer. This asks for the memory back, which is the
        // gain from holding only a flag.
        activity_snapshot->client_order_id.shrink_to_fit();
    }
    reservation_snapshot = std::move(r.reservation_snapshot);
    reservation_snapshot_names_client = reservation_snapshot && reservation_snapshot->client_order_id == client;
    // The owner is compared separately from the client order id, since a reservation may name this
    // client order while belonging to something else.
    reservation_snapshot_owned_by_client = reservation_snapshot && reservation_snapshot->owner_id == client;
    if (reservation_snapshot_names_client) {
        reservation_snapshot->client_order_id.clear();
        reservation_snapshot->client_order_id.shrink_to_fit();
    }
    if (reservation_snapshot_owned_by_client) {
        reservation_snapshot->owner_id.clear();
        reservation_snapshot->owner_id.shrink_to_fit();
    }
    intent_snapshot = std::move(r.intent_snapshot);
}

// Undoes assign() and yields a complete record that no longer depends on the table. Callers use it
// to read a record or to prepare its next revision while the lock is released. A field added to
// the record has to be handled in both methods, or it is lost on the first store.
SubmissionRecord SubmissionRegistry::StoredRecord::expand() const {
    const std::string& client = identity.client_order_id;
    SubmissionRecord r;
    r.identity = identity;
    r.payload_hash = payload_hash;
    r.activity_id = activity_id_is_client ? kClientActivityPrefix + client : activity_id;
    r.reservation_id = reservation_id;
    r.source = source;
    r.order_ref = order_ref;
    r.activity_lifecycle = activity_lifecycle;
    r.reservation_state = reservation_state;
    r.intent_id = intent_id_is_client ? client : intent_id;
    r.intent_state = intent_state;
    r.front_id = front_id;
    r.session_id = session_id;
    r.submit_evidence = submit_evidence;
    r.record_revision = record_revision;
    r.global_sequence = global_sequence;
    r.terminal = terminal;
    if (notes) {
        r.recovery_actor = notes->recovery_actor;
        r.recovery_role = notes->recovery_role;
        r.recovery_audit_id = notes->recovery_audit_id;
        r.recovery_reason = notes->recovery_reason;
        r.refusal_code = notes->refusal_code;
        r.refusal_message = notes->refusal_message;
    }
    r.activity_snapshot = activity_snapshot;
    // assign() sets this flag only when a snapshot is present, so the access through the snapshot
    // is valid whenever the flag is true.
    if (activity_snapshot_names_client) r.activity_snapshot->client_order_id = client;
    r.reservation_snapshot = reservation_snapshot;
    if (reservation_snapshot_names_client) r.reservation_snapshot->client_order_id = client;
    if (reservation_snapshot_owned_by_client) r.reservation_snapshot->owner_id = client;
    r.intent_snapshot = intent_snapshot;
    return r;
}

const std::string& SubmissionRegistry::StoredRecord::recoveryAuditId() const {
    // The method returns a reference, so the empty answer needs a string that outlives the call.
    static const std::string kNone;
    return notes ? notes->recovery_audit_id : kNone;
}

// ---- The record table ----

SubmissionRegistry::StoredRecord* SubmissionRegistry::RecordTable::find(const SubmissionIdentity& identity) {
    const auto it = map_.find(Key{&identity});
    return it == map_.end() ? nullptr : it->second.get();
}

const SubmissionRegistry::StoredRecord* SubmissionRegistry::RecordTable::find(
    const SubmissionIdentity& identity) const {
    const auto it = map_.find(Key{&identity});
    return it == map_.end() ? nullptr : it->second.get();
}

SubmissionRegistry::StoredRecord& SubmissionRegistry::RecordTable::slot(const SubmissionIdentity& identity) {
    auto record = std::make_unique<StoredRecord>();
    record->identity = identity;
    // The key points into the record it belongs to. Moving the unique_ptr into the map leaves the
    // record at the same address, so the key stays valid.
    const Key key{&record->identity};
    // One lookup: an identity already stored keeps its record (and this one is dropped).
    return *map_.emplace(key, std::move(record)).first->second;
}

// Replaces a whole record without touching the open-call counters, so the caller must run
// recountLocked() afterwards, as restore() does.
void SubmissionRegistry::RecordTable::put(SubmissionRecord record) {
    // The old entry has to go completely: its key points at the identity inside the old record, so
    // swapping only the record would leave the key dangling. The erase also needs the identity
    // before it is moved out below.
    map_.erase(Key{&record.identity});
    auto stored = std::make_unique<StoredRecord>();
    // The identity is set before assign(), which compares the other ids with it.
    stored->identity = std::move(record.identity);
    stored->assign(std::move(record));
    const Key key{&stored->identity};
    map_.emplace(key, std::move(stored));
}

// These texts are stored in the log and matched again by evidenceFromText, so changing one makes
// existing records undecodable.
const char* toString(SubmitEvidence evidence) {
    switch (evidence) {
        case SubmitEvidence::NOT_ATTEMPTED: return "NOT_ATTEMPTED";
        case SubmitEvidence::CALLING: return "CALLING";
        case SubmitEvidence::RETURNED_ACCEPTED: return "RETURNED_ACCEPTED";
        case SubmitEvidence::RETURNED_NOT_ACCEPTED: return "RETURNED_NOT_ACCEPTED";
        default: return "UNKNOWN";
    }
}

const char* toString(SubmissionDurability durability) {
    switch (durability) {
        case SubmissionDurability::DURABLE: return "DURABLE";
        case SubmissionDurability::VOLATILE: return "VOLATILE";
        default: return "UNKNOWN";
    }
}

// The audit path is derived from the member wal_path_, since the parameter has already been moved
// from. This needs wal_path_ to be declared before audit_path_.
SubmissionRegistry::SubmissionRegistry(std::string walPath, durable_storage::DurableWriter writer,
                                       SubmissionPersistenceMode mode)
    : wal_path_(std::move(walPath)), audit_path_(auditPathFor(wal_path_)), writer_(std::move(writer)), mode_(mode) {}

SubmissionRegistry::SubmissionRegistry(std::string walPath, SubmissionPersistenceMode mode)
    : SubmissionRegistry(std::move(walPath), durable_storage::DurableWriter(), mode) {}

// Without an explicit mode the registry is IN_MEMORY: appendRecord() writes nothing even though a
// writer was supplied.
SubmissionRegistry::SubmissionRegistry(std::string walPath, durable_storage::DurableWriter writer)
    : SubmissionRegistry(std::move(walPath), std::move(writer), SubmissionPersistenceMode::IN_MEMORY) {}

SubmissionRegistry::SubmissionRegistry(std::string walPath)
    : SubmissionRegistry(std::move(walPath), durable_storage::DurableWriter(), SubmissionPersistenceMode::IN_MEMORY) {}

// Must give the same text for the same payload in each run, because hashes from the log are
// compared with newly computed ones. A 64-bit FNV-1a value meets that, which std::hash does not
// promise.
std::string SubmissionRegistry::stablePayloadHash(const std::string& text) {
    return infra::toHex(infra::fnv1a64(text));
}

// UNKNOWN is terminal because the call itself is over, although its outcome is open. countLocked()
// therefore still counts such a record as open, but not as unfinished when its terminal flag is
// set.
bool SubmissionRegistry::isTerminal(SubmitEvidence e) {
    return e == SubmitEvidence::RETURNED_ACCEPTED || e == SubmitEvidence::RETURNED_NOT_ACCEPTED ||
           e == SubmitEvidence::UNKNOWN;
}

// Used to spot late news: a lower rank than the stored one is a replay. The three terminal values
// share rank 3, so moves between them are left to validTransition().
int SubmissionRegistry::evidenceRank(SubmitEvidence e) {
    if (e == SubmitEvidence::NOT_ATTEMPTED) return 0;
    if (e == SubmitEvidence::CALLING) return 1;
    return 3;
}

// An accepted order may still turn out not accepted, but not the reverse. Leaving UNKNOWN is not
// allowed here; move() grants that to broker reports alone.
bool SubmissionRegistry::validTransition(SubmitEvidence from, SubmitEvidence to) {
    if (from == to) return true;
    if (from == SubmitEvidence::RETURNED_ACCEPTED && to == SubmitEvidence::RETURNED_NOT_ACCEPTED) return true;
    if (from == SubmitEvidence::CALLING && isTerminal(to)) return true;
    return from == SubmitEvidence::NOT_ATTEMPTED && to == SubmitEvidence::CALLING;
}

bool SubmissionRegistry::samePayload(const SubmissionRecord& record, const std::string& payloadHash) {
    return record.payload_hash == payloadHash;
}

// Checks that the ids and snapshots handed in describe one submission before anything is logged.
// Ids and their states must come in pairs: a reservation id without a reservation state is
// refused, and so is the reverse.
bool SubmissionRegistry::validDurableContext(const std::string& activityId, const std::string& reservationId,
                                             const DurableSubmissionContext& c) {
    if (activityId.empty() || c.activity_lifecycle.empty()) return false;
    if (reservationId.empty() != c.reservation_state.empty()) return false;
    if (c.intent_id.empty() != c.intent_state.empty()) return false;
    std::string expected;
    // The first snapshot present supplies the client order id the others must repeat. If an
    // activity snapshot names A17 and a reservation snapshot names A18, the context is refused.
    if (c.activity_snapshot) {
        expected = c.activity_snapshot->client_order_id;
    } else if (c.reservation_snapshot) {
        expected = c.reservation_snapshot->client_order_id;
    } else if (c.intent_snapshot) {
        expected = c.intent_snapshot->client_order_id;
    }
    if (c.activity_snapshot && c.activity_snapshot->client_order_id != expected) return false;
    if (c.reservation_snapshot && c.reservation_snapshot->client_order_id != expected) return false;
    if (c.intent_snapshot && c.intent_snapshot->client_order_id != expected) return false;
    if (c.reservation_snapshot && c.reservation_snapshot->reservation_id != reservationId) return false;
    // An intent snapshot must carry the given intent id. Without one, the intent id must equal the
    // client order id of the other snapshots; with no snapshots at all there is nothing to
    // compare.
    if (c.intent_snapshot) return c.intent_id == c.intent_snapshot->intent_id;
    return expected.empty() || c.intent_id == expected;
}

// Builds the answer shared by the public calls. A null record spares the cost of expanding one.
// With a record the caller must hold mutex_; the argument checks that run before locking pass
// null.
SubmissionResult SubmissionRegistry::resultLocked(SubmissionResultStatus status, std::string errorCode,
                                                  const StoredRecord* record) const {
    SubmissionResult r;
    r.status = status;
    r.error_code = std::move(errorCode);
    if (record != nullptr) r.record = record->expand();
    // Durability is set only for outcomes that rest on a stored record. It reflects the mode, so
    // an in-memory commit is reported as VOLATILE.
    if (status == SubmissionResultStatus::COMMITTED || status == SubmissionResultStatus::REPLAYED) {
        r.durability =
            mode_ == SubmissionPersistenceMode::DURABLE ? SubmissionDurability::DURABLE : SubmissionDurability::VOLATILE;
    }
    return r;
}

// Compares with the generation noted before the lock was given up. Work begun in an earlier
// session must not reach the table of a later one, even if the state were OPEN in both.
bool SubmissionRegistry::sessionMovedLocked(std::uint64_t noted) const {
    return session_state_ != SessionState::OPEN || generation_ != noted;
}

// Gives up mutex_ while waiting, so record pointers obtained before the call are stale afterwards.
// Both callers loop and look everything up again. False means the session moved, and the caller
// must stop.
bool SubmissionRegistry::waitForIdentityLocked(std::unique_lock<std::mutex>& lock, const SubmissionIdentity& identity,
                                               std::uint64_t noted) {
    ++waiting_calls_;
    changed_.wait(lock, [&] { return pending_.count(identity) == 0 || sessionMovedLocked(noted); });
    --waiting_calls_;
    return !sessionMovedLocked(noted);
}

std::size_t SubmissionRegistry::waitingCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_calls_;
}

void SubmissionRegistry::finishPendingLocked(const SubmissionIdentity& identity) {
    pending_.erase(identity);
    // One condition variable serves all identities, so everyone is woken; notify_one could pick a
    // waiter for a different identity. The caller still holds mutex_, so waiters see the table
    // only after the outcome has been stored.
    changed_.notify_all();
}

// Claims an identity and logs it as CALLING, which has to happen before the order goes out.
// COMMITTED means this caller made the record. REPLAYED means an equal request did so earlier, and
// CONFLICT means the identity is in use with another payload.
SubmissionResult SubmissionRegistry::beginCalling(const SubmissionIdentity& identity, std::string payloadHash,
                                                  std::string activityId, std::string reservationId,
                                                  std::string source, std::string orderRef, std::int32_t frontId,
                                                  std::int32_t sessionId, const Prepare& prepare,
                                                  DurableSubmissionContext context, CommitAnswer answer) {
    using S = SubmissionResultStatus;
    if (!identityComplete(identity) || payloadHash.empty() || orderRef.empty()) {
        return resultLocked(S::FAILED, "INVALID_SUBMISSION_IDENTITY", nullptr);
    }
    if (!validDurableContext(activityId, reservationId, context)) {
        return resultLocked(S::FAILED, "INVALID_DURABLE_SUBMISSION_CONTEXT", nullptr);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (session_state_ != SessionState::OPEN) return resultLocked(S::FAILED, "SESSION_RESET", nullptr);
        const std::uint64_t noted = generation_;
        if (recovery_set_.count(identity) != 0) return resultLocked(S::FAILED, "SUBMISSION_RECOVERY_REQUIRED", nullptr);
        // Stored records come before pending work, so a repeat is answered at once even while a
        // later transition of the same record is being written.
        if (const StoredRecord* stored = records_.find(identity)) {
            if (stored->payload_hash != payloadHash) return resultLocked(S::CONFLICT, "IDEMPOTENCY_CONFLICT", nullptr);
            return resultLocked(S::REPLAYED, std::string(), stored);
        }
        auto inFlight = pending_.find(identity);
        if (inFlight == pending_.end()) break;
        if (inFlight->second.payload_hash != payloadHash) return resultLocked(S::CONFLICT, "IDEMPOTENCY_CONFLICT", nullptr);
        // After the wait all checks run again. If the other call succeeded, its record is found
        // and replayed; if it failed, this call takes over the identity.
        if (!waitForIdentityLocked(lock, identity, noted)) return resultLocked(S::FAILED, "SESSION_RESET", nullptr);
    }
    // Claimed before the lock is released, so a second request for this identity waits instead of
    // running its own prepare step. The hash is copied because the original is moved into the
    // record later.
    pending_[identity] = Pending{payloadHash};
    const std::uint64_t noted = generation_;
    lock.unlock();

    if (prepare) {
        try {
            // Runs without mutex_ but with the identity claimed. It must not call beginCalling()
            // for the same identity and payload, which would wait for this very call to finish.
            prepare();
        } catch (...) {
            lock.lock();
            // Nothing has been logged yet, so dropping the claim is enough and a retry starts
            // afresh.
            finishPendingLocked(identity);
            return resultLocked(S::FAILED, "SUBMISSION_PREPARE_FAILED", nullptr);
        }
    }

    SubmissionRecord record;
    record.identity = identity;
    record.payload_hash = std::move(payloadHash);
    record.activity_id = std::move(activityId);
    record.reservation_id = std::move(reservationId);
    record.source = std::move(source);
    record.order_ref = std::move(orderRef);
    record.activity_lifecycle = std::move(context.activity_lifecycle);
    record.reservation_state = std::move(context.reservation_state);
    record.intent_id = std::move(context.intent_id);
    record.intent_state = std::move(context.intent_state);
    record.front_id = frontId;
    record.session_id = sessionId;
    record.submit_evidence = SubmitEvidence::CALLING;
    record.record_revision = 1;
    record.terminal = false;
    record.activity_snapshot = std::move(context.activity_snapshot);
    record.reservation_snapshot = std::move(context.reservation_snapshot);
    record.intent_snapshot = std::move(context.intent_snapshot);
    lock.lock();
    // The number is taken before the write, so a failed write leaves a gap. Sequence numbers rise
    // within a session but need not be consecutive.
    record.global_sequence = next_global_sequence_++;
    lock.unlock();

    // Written with the lock released, so a slow disk does not stall calls for other identities.
    const durable_storage::Result written = appendRecord(record);

    lock.lock();
    finishPendingLocked(identity);
    // The line may already be in the log, but the table now belongs to another session state, so
    // the record is not stored.
    if (sessionMovedLocked(noted)) return resultLocked(S::FAILED, "SESSION_RESET", nullptr);
    // Outcome 1 is treated as not written: no record is kept and the caller may try again. Other
    // failures leave it open whether the line reached the log.
    if (!written.ok() && written.outcome == 1) return resultLocked(S::FAILED, "SUBMISSION_NOT_COMMITTED", nullptr);
    StoredRecord& stored = records_.slot(identity);
    storeLocked(stored, std::move(record));
    if (!written.ok()) {
        // The record is kept although its write is doubtful, and the identity is blocked. Later
        // calls get SUBMISSION_RECOVERY_REQUIRED until manualRecover() commits or a restore or
        // reset clears the block.
        recovery_set_.insert(identity);
        return resultLocked(S::FAILED, "SUBMISSION_DURABILITY_UNKNOWN", &stored);
    }
    // WITH_RECORD decides whether the caller gets the expanded record or is spared that work.
    return resultLocked(S::COMMITTED, std::string(), answer == CommitAnswer::WITH_RECORD ? &stored : nullptr);
}

SubmissionResult SubmissionRegistry::transition(const SubmissionIdentity& identity, SubmitEvidence evidence,
                                                const std::string& orderRef, std::int32_t frontId,
                                                std::int32_t sessionId, EvidenceSource source) {
    return move(identity, evidence, orderRef, frontId, sessionId, source, nullptr, nullptr);
}

// Reports through the same path as transition(), but as broker evidence and with the refusal
// texts, which move() stores only when the evidence changes.
SubmissionResult SubmissionRegistry::settleNotAccepted(const SubmissionIdentity& identity, std::string refusalCode,
                                                       std::string refusalMessage, const std::string& orderRef,
                                                       std::int32_t frontId, std::int32_t sessionId) {
    return move(identity, SubmitEvidence::RETURNED_NOT_ACCEPTED, orderRef, frontId, sessionId,
                EvidenceSource::BROKER_REPORT, &refusalCode, &refusalMessage);
}

SubmissionResult SubmissionRegistry::move(const SubmissionIdentity& identity, SubmitEvidence evidence,
                                          const std::string& orderRef, std::int32_t frontId, std::int32_t sessionId,
                                          EvidenceSource source, const std::string* refusalCode,
                                          const std::string* refusalMessage) {
    using S = SubmissionResultStatus;
    std::unique_lock<std::mutex> lock(mutex_);
    StoredRecord* stored = nullptr;
    for (;;) {
        if (session_state_ != SessionState::OPEN) return resultLocked(S::FAILED, "SESSION_RESET", nullptr);
        const std::uint64_t noted = generation_;
        if (recovery_set_.count(identity) != 0) return resultLocked(S::FAILED, "SUBMISSION_RECOVERY_REQUIRED", nullptr);
        // Looked up on each pass, because the wait below releases the lock and the record may have
        // been replaced or removed meanwhile.
        stored = records_.find(identity);
        if (stored == nullptr) return resultLocked(S::FAILED, "SUBMISSION_NOT_FOUND", nullptr);
        if (pending_.count(identity) == 0) break;
        if (!waitForIdentityLocked(lock, identity, noted)) return resultLocked(S::FAILED, "SESSION_RESET", nullptr);
    }
    const SubmitEvidence from = stored->submit_evidence;
    // Late news of an earlier stage changes nothing: CALLING with rank 1 against a stored
    // RETURNED_ACCEPTED with rank 3 returns the stored record.
    if (evidenceRank(evidence) < evidenceRank(from)) return resultLocked(S::REPLAYED, std::string(), stored);
    // A call result arriving after the broker's own evidence says less than it.
    const bool brokerSettled = from == SubmitEvidence::RETURNED_ACCEPTED || from == SubmitEvidence::RETURNED_NOT_ACCEPTED;
    // This has to precede the transition check. validTransition() allows RETURNED_ACCEPTED to
    // become RETURNED_NOT_ACCEPTED, so a late call result could otherwise overturn the broker's
    // evidence.
    if (source == EvidenceSource::ORDER_ENTRY && brokerSettled && evidence != from) {
        return resultLocked(S::REPLAYED, std::string(), stored);
    }
    if (evidence == from) {
        // Equal evidence is written again only when it brings a new order reference. A different
        // front or session id alone counts as a replay.
        if (orderRef.empty() || orderRef == stored->order_ref) {
            return resultLocked(S::REPLAYED, std::string(), stored);
        }
    } else {
        // Only a broker report may settle an UNKNOWN record, and only to accepted or not accepted.
        // The same evidence from ORDER_ENTRY ends in a state conflict.
        const bool brokerSettlesUnknown =
            source == EvidenceSource::BROKER_REPORT && from == SubmitEvidence::UNKNOWN &&
            (evidence == SubmitEvidence::RETURNED_ACCEPTED || evidence == SubmitEvidence::RETURNED_NOT_ACCEPTED);
        if (!validTransition(from, evidence) && !brokerSettlesUnknown) {
            return resultLocked(S::CONFLICT, "SUBMISSION_STATE_CONFLICT", nullptr);
        }
    }
    SubmissionRecord next = stored->expand();
    next.submit_evidence = evidence;
    next.terminal = isTerminal(evidence);
    // An empty reference or a zero id means the caller has no news of it, so the stored value
    // stays.
    if (!orderRef.empty()) next.order_ref = orderRef;
    if (frontId != 0) next.front_id = frontId;
    if (sessionId != 0) next.session_id = sessionId;
    // The refusal texts belong to the change of evidence. A repeated report that only adds an
    // order reference keeps the first reason.
    if (refusalCode != nullptr && evidence != from) {
        next.refusal_code = *refusalCode;
        next.refusal_message = refusalMessage != nullptr ? *refusalMessage : std::string();
    }
    next.record_revision = stored->record_revision + 1;
    next.global_sequence = next_global_sequence_++;
    // Copied now because the stored pointer may no longer be valid once the lock has been
    // released.
    const std::uint64_t revisionBefore = stored->record_revision;
    pending_[identity] = Pending{stored->payload_hash};
    const std::uint64_t noted = generation_;
    lock.unlock();

    const durable_storage::Result written = appendRecord(next);

    lock.lock();
    finishPendingLocked(identity);
    if (sessionMovedLocked(noted)) return resultLocked(S::FAILED, "SESSION_RESET", nullptr);
    if (!written.ok()) return resultLocked(S::FAILED, "SUBMISSION_DURABLE_WRITE_FAILED", nullptr);
    stored = records_.find(identity);
    if (stored == nullptr) return resultLocked(S::FAILED, "SUBMISSION_REVISION_CONFLICT", nullptr);
    // An unchanged revision shows that the record the new one was built from is still in place.
    // restore() can replace the table during the write without changing generation_, so the
    // session check alone does not prove this.
    if (stored->record_revision == revisionBefore) {
        storeLocked(*stored, std::move(next));
        return resultLocked(S::COMMITTED, std::string(), stored);
    }
    // The stored record moved meanwhile: restate it above both revisions so the log's highest
    // revision of this identity is what is stored.
    SubmissionRecord correction = stored->expand();
    // With 4 stored and 3 just logged, the correction becomes 5, so restore() picks it. It is
    // appended with the lock held, so the stored record cannot move again in between.
    correction.record_revision = std::max(stored->record_revision, next.record_revision) + 1;
    const durable_storage::Result corrected = appendRecord(correction);
    if (!corrected.ok()) {
        recovery_set_.insert(identity);
        return resultLocked(S::FAILED, "SUBMISSION_CORRECTION_WRITE_FAILED", stored);
    }
    storeLocked(*stored, std::move(correction));
    // The correction restates the stored record, so the requested change was not applied and the
    // caller is told of a conflict.
    return resultLocked(S::FAILED, "SUBMISSION_REVISION_CONFLICT", nullptr);
}

std::optional<SubmissionRecord> SubmissionRegistry::find(const SubmissionIdentity& identity) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const StoredRecord* stored = records_.find(identity);
    if (stored == nullptr) return std::nullopt;
    return stored->expand();
}

std::vector<SubmissionRecord> SubmissionRegistry::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SubmissionRecord> out;
    out.reserve(records_.size());
    for (const StoredRecord* record : sortedRecords(records_)) out.push_back(record->expand());
    return out;
}

std::vector<SubmissionRecord> SubmissionRegistry::openRecords() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SubmissionRecord> out;
    // With no open calls the table is neither walked nor sorted. The filter below must match the
    // evidence values that countLocked() counts.
    if (open_calls_ == 0) return out;
    for (const StoredRecord* record : sortedRecords(records_)) {
        const SubmitEvidence e = record->submit_evidence;
        if (e == SubmitEvidence::CALLING || e == SubmitEvidence::UNKNOWN) out.push_back(record->expand());
    }
    return out;
}

// Returns the next number to be given out, not the last one used. Within the session, a record
// numbered after this call carries this value or a higher one.
std::uint64_t SubmissionRegistry::sequenceMark() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_global_sequence_;
}

bool SubmissionRegistry::hasUnfinishedCall() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unfinished_calls_ > 0;
}

// Also true while an ordinary call is under way, since a CALLING record counts as open.
bool SubmissionRegistry::recoveryRequired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !recovery_set_.empty() || open_calls_ > 0;
}

// Adding and removing must see the same evidence and terminal flag, or the unsigned counters drift
// and can wrap below 0. A stored record is therefore changed through storeLocked(), or the
// counters are rebuilt with recountLocked().
void SubmissionRegistry::countLocked(const StoredRecord& record, bool add) {
    const SubmitEvidence e = record.submit_evidence;
    if (e != SubmitEvidence::CALLING && e != SubmitEvidence::UNKNOWN) return;
    const auto step = [add](std::size_t& n) { n = add ? n + 1 : n - 1; };
    step(open_calls_);
    if (!record.terminal) step(unfinished_calls_);
}

// Takes the old content out of the counters before overwriting it, then counts the new content.
// For a slot just created this relies on its default evidence being one that countLocked() skips.
void SubmissionRegistry::storeLocked(StoredRecord& slot, SubmissionRecord next) {
    countLocked(slot, false);
    slot.assign(std::move(next));  // the slot keeps its identity: the table's key is that very object
    countLocked(slot, true);
}

// Rebuilds both counters from the table after a bulk change, where single differences were not
// tracked.
void SubmissionRegistry::recountLocked() {
    open_calls_ = 0;
    unfinished_calls_ = 0;
    records_.forEach([this](const StoredRecord& record) { countLocked(record, true); });
}

bool SubmissionRegistry::recoveryQueriesRequired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    bool required = false;
    records_.forEach([&required](const StoredRecord& r) {
        if (r.submit_evidence == SubmitEvidence::CALLING || r.submit_evidence == SubmitEvidence::UNKNOWN) required = true;
        // Wider than recoveryRequired(): an accepted submission with a snapshot also needs a
        // query, because the order or its reservation may still be live at the broker.
        if (r.submit_evidence == SubmitEvidence::RETURNED_ACCEPTED &&
            (r.activity_snapshot || r.reservation_snapshot || r.intent_snapshot)) {
            required = true;
        }
    });
    return required;
}

durable_storage::Result SubmissionRegistry::appendRecord(const SubmissionRecord& record) const {
    // Reports success without writing, so the callers follow the same steps in both modes.
    if (mode_ == SubmissionPersistenceMode::IN_MEMORY) return durable_storage::Result(0, std::string(), 1);
    const std::string text = encodeRecord(record);
    // Nothing is opened for a record that cannot be written: the caller learns it was not kept.
    if (text.empty()) return durable_storage::Result(1, "submission record cannot be encoded", 1);
    return writer_.appendWal(wal_path_, text);
}

// Closes the session but keeps the records until resetForSession() gets the returned token.
// Repeating the call returns the same token: if the generation goes from 4 to 5 on the first call,
// later ones still give 5. Waiting calls are woken and end with SESSION_RESET.
std::uint64_t SubmissionRegistry::invalidateSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_state_ == SessionState::OPEN) {
        session_state_ = SessionState::INVALIDATED;
        ++generation_;
        reset_token_ = generation_;
    }
    changed_.notify_all();
    return reset_token_;
}

SubmissionResult SubmissionRegistry::resetForSession(std::uint64_t token) {
    SubmissionResult result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The token ties the reset to one invalidation. Token 0 is refused, as is a second use,
        // because the state has then left INVALIDATED.
        if (token == 0 || session_state_ != SessionState::INVALIDATED || token != reset_token_) {
            return resultLocked(SubmissionResultStatus::FAILED, "SESSION_RESET_CONFLICT", nullptr);
        }
        // Clears memory only and leaves the log file alone. Writes still under way find the
        // session moved when they return and store nothing.
        records_.clear();
        recountLocked();
        pending_.clear();
        audit_ids_.clear();
        pending_audit_ids_.clear();
        recovery_set_.clear();
        next_global_sequence_ = 1;
        // RESET is not OPEN, so beginCalling(), move(), manualRecover() and restore() still answer
        // SESSION_RESET in this state.
        session_state_ = SessionState::RESET;
        result = resultLocked(SubmissionResultStatus::COMMITTED, std::string(), nullptr);
    }
    changed_.notify_all();
    return result;
}

// Does both steps in one call. The lock is released before the second step because that overload
// takes mutex_ itself. If another thread resets in between, the token is refused and nothing more
// is cleared.
void SubmissionRegistry::resetForSession() {
    std::uint64_t token = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_state_ == SessionState::OPEN) {
            session_state_ = SessionState::INVALIDATED;
            ++generation_;
            reset_token_ = generation_;
        }
        token = reset_token_;
    }
    resetForSession(token);
}

// Lets a named person settle a submission whose outcome is open. recovery_set_ is not consulted,
// because this call is the way out of it. Unlike move() it does not wait for pending work but
// answers SUBMISSION_BUSY.
SubmissionResult SubmissionRegistry::manualRecover(const SubmissionIdentity& identity, SubmitEvidence evidence,
                                                   std::string actor, std::string role, std::string auditId,
                                                   std::string reason) {
    using S = SubmissionResultStatus;
    if (!isTerminal(evidence) || actor.empty() || role.empty() || auditId.empty() || reason.empty()) {
        return resultLocked(S::FAILED, "INVALID_MANUAL_RECOVERY", nullptr);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (session_state_ != SessionState::OPEN) return resultLocked(S::FAILED, "SESSION_RESET", nullptr);
    const StoredRecord* stored = records_.find(identity);
    if (stored == nullptr) return resultLocked(S::FAILED, "SUBMISSION_NOT_FOUND", nullptr);
    auto sameUse = [&](const AuditUse& use) { return use.identity == identity && use.evidence == evidence; };
    auto used = audit_ids_.find(auditId);
    // The audit id makes the call repeatable. It is checked before the evidence, since after a
    // success the record is often no longer open and a repeat would otherwise be refused as not
    // recoverable.
    if (used != audit_ids_.end()) {
        if (sameUse(used->second)) return resultLocked(S::REPLAYED, std::string(), stored);
        return resultLocked(S::FAILED, "AUDIT_ID_REUSED", nullptr);
    }
    // Covers ids whose write is still under way, so two recoveries cannot use one audit id at the
    // same time for different submissions.
    auto writing = pending_audit_ids_.find(auditId);
    if (writing != pending_audit_ids_.end()) {
        return resultLocked(S::FAILED, sameUse(writing->second) ? "SUBMISSION_BUSY" : "AUDIT_ID_REUSED", nullptr);
    }
    const SubmitEvidence from = stored->submit_evidence;
    if (from != SubmitEvidence::CALLING && from != SubmitEvidence::UNKNOWN) {
        return resultLocked(S::FAILED, "SUBMISSION_NOT_RECOVERABLE", nullptr);
    }
    if (pending_.count(identity) != 0) return resultLocked(S::FAILED, "SUBMISSION_BUSY", nullptr);

    SubmissionRecord next = stored->expand();
    next.submit_evidence = evidence;
    next.terminal = true;
    next.recovery_actor = std::move(actor);
    next.recovery_role = std::move(role);
    next.recovery_audit_id = auditId;
    next.recovery_reason = std::move(reason);
    next.record_revision = stored->record_revision + 1;
    next.global_sequence = next_global_sequence_++;
    pending_[identity] = Pending{stored->payload_hash};
    pending_audit_ids_[auditId] = AuditUse{identity, evidence};
    const std::uint64_t noted = generation_;
    lock.unlock();

    const durable_storage::Result written = appendRecord(next);

    lock.lock();
    // Released whatever the outcome, so a recovery that failed can be tried again with the same
    // audit id.
    pending_audit_ids_.erase(auditId);
    finishPendingLocked(identity);
    if (sessionMovedLocked(noted)) return resultLocked(S::FAILED, "SESSION_RESET", nullptr);
    if (!written.ok() && written.outcome == 1) return resultLocked(S::FAILED, "MANUAL_RECOVERY_NOT_COMMITTED", nullptr);
    if (!written.ok()) {
        // The log may or may not hold the recovery, so the stored record stays as it was and the
        // identity is blocked until this is settled.
        recovery_set_.insert(identity);
        return resultLocked(S::FAILED, "MANUAL_RECOVERY_DURABILITY_UNKNOWN", nullptr);
    }
    // slot() returns the existing record or creates one if the table was replaced while the lock
    // was released.
    StoredRecord& kept = records_.slot(identity);
    storeLocked(kept, std::move(next));
    audit_ids_[auditId] = AuditUse{identity, evidence};
    // Lifts the block, so beginCalling() and move() treat the identity normally again.
    recovery_set_.erase(identity);
    return resultLocked(S::COMMITTED, std::string(), &kept);
}

std::uint64_t SubmissionRegistry::reconcileAfterQueries() {
    std::uint64_t calling = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.forEach([&calling](const StoredRecord& r) {
            if (r.submit_evidence == SubmitEvidence::CALLING) ++calling;
        });
    }
    // Changes no record. With two records still CALLING, the audit line reports 2 unresolved; the
    // file is written after the lock has been released.
    if (calling > 0 && mode_ == SubmissionPersistenceMode::DURABLE) {
        writer_.appendJsonLine(audit_path_, "{\"event\":\"submission_recovery_pending\",\"unresolved\":" +
                                                std::to_string(calling) + "}");
    }
    return 0;
}

durable_storage::Result SubmissionRegistry::restore() {
    if (mode_ == SubmissionPersistenceMode::IN_MEMORY) return durable_storage::Result(0, std::string(), 1);
    std::vector<std::string> payloads;
    bool truncated = false;
    durable_storage::Result read = writer_.readWal(wal_path_, &payloads, &truncated);
    if (!read.ok()) return read;
    durable_storage::Result ensured = writer_.ensureWal(wal_path_);
    if (!ensured.ok()) return ensured;
    // Records are gathered and checked here first, so an undecodable or conflicting line ends the
    // restore before the registry's own table is touched.
    std::map<SubmissionIdentity, SubmissionRecord> loaded;
    for (const std::string& payload : payloads) {
        SubmissionRecord record;
        durable_storage::Result decoded = decodeRecord(payload, &record);
        if (!decoded.ok()) return decoded;
        auto known = loaded.find(record.identity);
        if (known == loaded.end()) {
            loaded.emplace(record.identity, std::move(record));
            continue;
        }
        // An identity stands for one payload for good. Two hashes under it mean the log
        // contradicts itself, so no winner is chosen.
        if (known->second.payload_hash != record.payload_hash) {
            return durable_storage::Result(7, "submission identity has conflicting payload hashes", 1);
        }
        // The highest revision wins wherever it stands in the log: after 1, 3, 2 the record with 3
        // remains. Equal revisions are accepted only if both encode to the same text, as when one
        // line was written twice.
        if (known->second.record_revision == record.record_revision) {
            if (encodeRecord(known->second) != encodeRecord(record)) {
                return durable_storage::Result(7, "submission WAL has conflicting records at the same revision", 1);
            }
        } else if (record.record_revision > known->second.record_revision) {
            known->second = std::move(record);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_state_ != SessionState::OPEN) return durable_storage::Result(1, "SESSION_RESET", 1);
    records_.clear();
    records_.reserve(loaded.size());
    for (auto& entry : loaded) records_.put(std::move(entry.second));
    recountLocked();
    audit_ids_.clear();
    pending_audit_ids_.clear();
    next_global_sequence_ = 1;
    for (const StoredRecord* kept : sortedRecords(records_)) {
        const StoredRecord& r = *kept;
        // Numbering continues above the highest restored sequence: if that is 41, the next record
        // gets 42.
        next_global_sequence_ = std::max(next_global_sequence_, r.global_sequence + 1);
        if (r.recoveryAuditId().empty()) continue;
        // Rebuilds the used audit ids, so a recovery repeated after a restart is still answered as
        // a replay and an id cannot serve a second submission.
        auto used = audit_ids_.emplace(r.recoveryAuditId(), AuditUse{r.identity, r.submit_evidence});
        if (!used.second &&
            !(used.first->second.identity == r.identity && used.first->second.evidence == r.submit_evidence)) {
            return durable_storage::Result(7, "recovery audit_id is reused for conflicting submissions", 1);
        }
    }
    pending_.clear();
    // The table now matches what was read from the log, so doubts about earlier writes no longer
    // apply. Records that are still CALLING or UNKNOWN stay visible through the open-call counter.
    recovery_set_.clear();
    return durable_storage::Result(0, truncated ? "partial WAL tail truncated during restore" : "", 0);
}

durable_storage::Result SubmissionRegistry::writeSnapshot(const std::string& snapshotPath,
                                                          const std::string& manifestPath) {
    if (mode_ == SubmissionPersistenceMode::IN_MEMORY) return durable_storage::Result(0, std::string(), 1);
    nlohmann::json snapshot = nlohmann::json::object();
    std::uint64_t sequence = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The last number given out is one below the next: 42 gives 41. The test for 0 keeps the
        // unsigned subtraction from wrapping.
        sequence = next_global_sequence_ > 0 ? next_global_sequence_ - 1 : 0;
        nlohmann::json records = nlohmann::json::array();
        for (const StoredRecord* record : sortedRecords(records_)) {
            // Reuses the log encoding and parses it back, so a record in the snapshot has the same
            // fields as in the log and is embedded as an object, not as a string.
            const std::string text = encodeRecord(record->expand());
            if (text.empty()) return durable_storage::Result(1, "submission record cannot be encoded", 1);
            records.push_back(nlohmann::json::parse(text));
        }
        snapshot["global_sequence"] = sequence;
        snapshot["record_type"] = "submission_snapshot";
        snapshot["records"] = std::move(records);
        snapshot["schema_version"] = 1;
    }
    durable_storage::Result written = writer_.replaceSnapshot(snapshotPath, snapshot.dump());
    if (!written.ok()) return written;
    // The manifest comes last, so it is not pointed at a snapshot whose write has failed.
    return writer_.writeManifest(manifestPath, snapshotPath, sequence);
}

durable_storage::Result SubmissionRegistry::compactWalAfterSnapshot(const std::string& snapshotName,
                                                                    const std::string& manifestPath) {
    if (mode_ == SubmissionPersistenceMode::IN_MEMORY) return durable_storage::Result(0, std::string(), 1);
    // Checked before the log is compacted, so a call that could not record its result leaves the
    // log as it is.
    if (manifestPath.empty()) return durable_storage::Result(1, "manifest path is empty", 1);
    durable_storage::Result compacted = writer_.compactWal(wal_path_, snapshotName);
    if (!compacted.ok()) return compacted;
    std::uint64_t sequence = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sequence = next_global_sequence_ > 0 ? next_global_sequence_ - 1 : 0;
    }
    // Written only after compaction succeeded. The sequence is read under the lock, but the file
    // is written without it.
    return writer_.writeManifest(manifestPath, snapshotName, sequence);
}

}  // namespace close_freeze
