/*
 * Keeps the submission intents in memory and, in durable mode, in an append-only log. A change is
 * made on a copy, given the next sequence number, written to the log and only then stored, so a
 * failed write leaves memory as it was. At start, restore rebuilds the intents from the log, and
 * restoreFromSubmission adds or checks those carried by submission records. One mutex guards the
 * intents, their two indexes and the session state; outside an open session, changes are refused.
 */
#include "orders/intent_registry.h"

#include <algorithm>

#include "infra/logger.h"
#include "intent_json.h"

namespace close_freeze {

using nlohmann::json;

namespace {

const char kLockOperation[] = "LOCK";
// A state text that is also stored in the log. lockCoverage ignores intents in this state, and
// restoreFromSubmission treats it as final.
const char kRejected[] = "RETURNED_NOT_ACCEPTED";

IntentResult failure(int code, std::string message, int outcome, IntentResultStatus status) {
    IntentResult r;
    r.code = code;
    r.message = std::move(message);
    r.outcome = outcome;
    r.status = status;
    r.durability = SubmissionDurability::UNKNOWN;
    return r;
}

// Hands on the writer's code, message and outcome unchanged, so the caller sees what the storage
// reported.
IntentResult writerFailure(const durable_storage::Result& written) {
    return failure(written.code, written.message, written.outcome, IntentResultStatus::PERSISTENCE_FAILED);
}

}  // namespace

const char* toString(IntentType type) {
    switch (type) {
        case IntentType::TPSL_TRIGGER: return "TPSL_TRIGGER";
        case IntentType::CANCEL: return "CANCEL";
        default: return "OPEN_SUBMISSION";
    }
}

// Without an explicit mode the registry works in memory, even when a path and a writer are given:
// keepChangeLocked and restore then leave the log alone.
IntentRegistry::IntentRegistry(std::string walPath)
    : IntentRegistry(std::move(walPath), durable_storage::DurableWriter(), SubmissionPersistenceMode::IN_MEMORY) {}

IntentRegistry::IntentRegistry(std::string walPath, durable_storage::DurableWriter writer)
    : IntentRegistry(std::move(walPath), std::move(writer), SubmissionPersistenceMode::IN_MEMORY) {}

IntentRegistry::IntentRegistry(std::string walPath, SubmissionPersistenceMode mode)
    : IntentRegistry(std::move(walPath), durable_storage::DurableWriter(), mode) {}

IntentRegistry::IntentRegistry(std::string walPath, durable_storage::DurableWriter writer,
                               SubmissionPersistenceMode mode)
    : wal_path_(std::move(walPath)), writer_(std::move(writer)), mode_(mode) {}

std::string IntentRegistry::encode(const SubmissionIntent& intent) {
    json record = detail::intentSnapshotJson(intent);
    record["schema_version"] = 1;
    record["record_type"] = "intent";
    record["global_sequence"] = intent.global_sequence;
    return detail::dumpOrEmpty(record);
}

// Parses without exceptions; broken text yields a discarded value instead. The record type must be
// present and equal to "intent", and an empty id is refused because the id is the key of the
// index. A missing sequence number keeps the default.
bool IntentRegistry::decode(const std::string& text, SubmissionIntent* out) {
    if (out == nullptr) return false;
    const json record = json::parse(text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return false;
    auto type = record.find("record_type");
    if (type != record.end() && (!type->is_string() || type->get<std::string>() != "intent")) return false;
    if (type == record.end()) return false;  // missing counts as empty
    if (!detail::readIntentKeys(record, out)) return false;
    auto sequence = record.find("global_sequence");
    if (sequence != record.end()) {
        if (!sequence->is_number_unsigned()) return false;
        out->global_sequence = sequence->get<std::uint64_t>();
    }
    return !out->intent_id.empty();
}

// The answer follows the mode, not an actual write, so it also serves replays that write nothing.
IntentResult IntentRegistry::successLocked() const {
    IntentResult r;
    if (mode_ == SubmissionPersistenceMode::DURABLE) {
        r.outcome = 0;
        r.durability = SubmissionDurability::DURABLE;
    } else {
        r.outcome = 1;
        r.durability = SubmissionDurability::VOLATILE;
    }
    return r;
}

IntentResult IntentRegistry::sessionCheckLocked() const {
    if (session_state_ == SessionState::OPEN) return successLocked();
    return failure(1, "session is resetting", 1, IntentResultStatus::SESSION_RESETTING);
}

// The indexes hold positions in the vector, so they need rebuilding whenever it is replaced or
// cleared. emplace keeps the first entry, which makes the earliest lock intent of a client order
// id the one that is found.
void IntentRegistry::rebuildIndexesLocked() {
    by_id_.clear();
    first_lock_by_client_.clear();
    for (std::size_t i = 0; i < intents_.size(); ++i) {
        by_id_.emplace(intents_[i].intent_id, i);
        if (intents_[i].operation == kLockOperation) first_lock_by_client_.emplace(intents_[i].client_order_id, i);
    }
}

void IntentRegistry::storeLocked(SubmissionIntent intent, bool isNew) {
    if (!isNew) {
        // Id, client order id and operation never change on a kept change: the indexes stay.
        intents_[by_id_.at(intent.intent_id)] = std::move(intent);
        return;
    }
    const std::size_t at = intents_.size();
    // Both indexes are filled before the intent is moved away, as its strings may be empty
    // afterwards.
    by_id_.emplace(intent.intent_id, at);
    if (intent.operation == kLockOperation) first_lock_by_client_.emplace(intent.client_order_id, at);
    intents_.push_back(std::move(intent));
}

// The pointer leads into a vector and is void once a new intent is appended; callers copy the
// intent before they change it.
SubmissionIntent* IntentRegistry::findLocked(const std::string& intentId) {
    auto it = by_id_.find(intentId);
    return it == by_id_.end() ? nullptr : &intents_[it->second];
}

SubmissionIntent* IntentRegistry::lockIntentLocked(const std::string& clientOrderId) {
    auto it = first_lock_by_client_.find(clientOrderId);
    return it == first_lock_by_client_.end() ? nullptr : &intents_[it->second];
}

// On nullptr the refusal holds the result to return: either the session is not open or no lock
// intent has this client order id.
const SubmissionIntent* IntentRegistry::openLockIntentLocked(const std::string& clientOrderId, IntentResult* refusal) {
    *refusal = sessionCheckLocked();
    if (!refusal->ok()) return nullptr;
    const SubmissionIntent* stored = lockIntentLocked(clientOrderId);
    if (stored == nullptr) *refusal = failure(1, "lock intent not found", 1, IntentResultStatus::NOT_FOUND);
    return stored;
}

// The sequence number is spent even if the write fails: after a failure with number 5, the next
// change takes 6. Numbers therefore rise but may have gaps. For a change that is not new, the id
// must already be stored, or the lookup in storeLocked throws.
IntentResult IntentRegistry::keepChangeLocked(SubmissionIntent changed, bool isNew) {
    changed.global_sequence = next_global_sequence_++;
    if (mode_ == SubmissionPersistenceMode::IN_MEMORY) {
        storeLocked(std::move(changed), isNew);
        return successLocked();
    }
    const std::string record = encode(changed);
    // Stops here, because an empty record in the log would make a later restore fail as a whole.
    if (record.empty()) {
        return failure(1, "intent record cannot be encoded", 1, IntentResultStatus::PERSISTENCE_FAILED);
    }
    const durable_storage::Result written = writer_.appendWal(wal_path_, record);
    if (!written.ok()) return writerFailure(written);
    storeLocked(std::move(changed), isNew);
    IntentResult r = successLocked();
    r.outcome = written.outcome;
    return r;
}

// A second call with the same id writes nothing and keeps the stored intent with its progress,
// whatever the new one contains.
IntentResult IntentRegistry::prepare(SubmissionIntent intent) {
    if (intent.intent_id.empty()) return failure(1, "intent id is empty", 1, IntentResultStatus::INVALID_ARGUMENT);
    std::lock_guard<std::mutex> lock(mutex_);
    IntentResult check = sessionCheckLocked();
    if (!check.ok()) return check;
    if (const SubmissionIntent* stored = findLocked(intent.intent_id)) {
        LOG_INFO("IntentRegistry idempotent prepare replay: intent_id=" + stored->intent_id + ", state=" + stored->state);
        return successLocked();
    }
    return keepChangeLocked(std::move(intent), true);
}

// For an id already known from the log, the fields that identify the order must agree, and the
// stored intent with its progress is kept. This relies on restore having run before, since restore
// replaces everything in memory.
IntentResult IntentRegistry::restoreFromSubmission(SubmissionIntent intent) {
    if (intent.intent_id.empty()) return failure(1, "intent id is empty", 1, IntentResultStatus::INVALID_ARGUMENT);
    std::lock_guard<std::mutex> lock(mutex_);
    IntentResult check = sessionCheckLocked();
    if (!check.ok()) return check;
    const SubmissionIntent* stored = findLocked(intent.intent_id);
    if (stored == nullptr) {
        // The submission record that carried it is the durable copy: nothing is written.
        intent.global_sequence = next_global_sequence_++;
        storeLocked(std::move(intent), true);
        return successLocked();
    }
    if (stored->client_order_id != intent.client_order_id || stored->operation != intent.operation ||
        stored->instrument_id != intent.instrument_id || stored->exchange_id != intent.exchange_id ||
        stored->hedge_flag != intent.hedge_flag || stored->protected_position_side != intent.protected_position_side ||
        stored->planned_volume != intent.planned_volume) {
        return failure(7, "submission intent conflicts with intent WAL", 1, IntentResultStatus::PERSISTENCE_FAILED);
    }
    // The log says the order was rejected while the submission record still treats it otherwise.
    // The two cannot both hold, so neither is chosen.
    if (stored->state == kRejected && intent.state != kRejected) {
        return failure(7, "submission intent contradicts rejected intent WAL state", 1,
                       IntentResultStatus::PERSISTENCE_FAILED);
    }
    return successLocked();
}

IntentResult IntentRegistry::transition(const std::string& intentId, const std::string& state,
                                        std::uint64_t reconciliationRevision) {
    std::lock_guard<std::mutex> lock(mutex_);
    IntentResult check = sessionCheckLocked();
    if (!check.ok()) return check;
    const SubmissionIntent* stored = findLocked(intentId);
    if (stored == nullptr) return failure(1, "intent not found", 1, IntentResultStatus::NOT_FOUND);
    SubmissionIntent changed = *stored;
    changed.state = state;
    // Only a rejection ends the order here; other states leave the flag as it was.
    if (state == kRejected) changed.order_terminal = true;
    changed.reconciliation_revision = reconciliationRevision;
    return keepChangeLocked(std::move(changed), false);
}

IntentResult IntentRegistry::updateLockOrderProgress(const std::string& clientOrderId, std::int32_t observedTradeVolume,
                                                     bool orderEnded) {
    std::lock_guard<std::mutex> lock(mutex_);
    IntentResult refusal;
    const SubmissionIntent* stored = openLockIntentLocked(clientOrderId, &refusal);
    if (stored == nullptr) return refusal;
    SubmissionIntent changed = *stored;
    // Late or repeated reports cannot lower the figure: with 5 stored, a report of 3 keeps 5. The
    // ended flag likewise never goes back.
    changed.observed_trade_volume = std::max({changed.observed_trade_volume, observedTradeVolume, 0});
    changed.order_terminal = changed.order_terminal || orderEnded;
    return keepChangeLocked(std::move(changed), false);
}

IntentResult IntentRegistry::markLockTradeApplied(const std::string& clientOrderId, const std::string& tradeId,
                                                  std::int32_t volume) {
    if (volume <= 0 || tradeId.empty()) return failure(1, "invalid lock trade", 1, IntentResultStatus::INVALID_ARGUMENT);
    std::lock_guard<std::mutex> lock(mutex_);
    IntentResult refusal;
    const SubmissionIntent* stored = openLockIntentLocked(clientOrderId, &refusal);
    if (stored == nullptr) return refusal;
    // A repeated trade counts as success, so the caller may safely send it again; nothing is
    // written.
    if (stored->applied_trade_ids.count(tradeId) != 0) return successLocked();
    SubmissionIntent changed = *stored;
    // Id and volume go into the same record, so after a restart a trade is either fully counted or
    // not at all.
    changed.applied_trade_ids.insert(tradeId);
    changed.applied_trade_volume += volume;
    return keepChangeLocked(std::move(changed), false);
}

IntentResult IntentRegistry::rejectLockOrder(const std::string& clientOrderId) {
    std::lock_guard<std::mutex> lock(mutex_);
    IntentResult refusal;
    const SubmissionIntent* stored = openLockIntentLocked(clientOrderId, &refusal);
    if (stored == nullptr) return refusal;
    SubmissionIntent changed = *stored;
    changed.state = kRejected;
    changed.order_terminal = true;
    return keepChangeLocked(std::move(changed), false);
}

// Sums the volume that other lock orders are still expected to add for this instrument, hedge flag
// and side. The caller's own order is left out by its client order id, and settled or rejected
// intents add nothing.
std::int32_t IntentRegistry::lockCoverage(const std::string& instrumentId, const std::string& exchangeId,
                                          ports::trading::HedgeFlag hedgeFlag, const std::string& protectedPositionSide,
                                          const std::string& clientOrderId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::int32_t sum = 0;
    for (const SubmissionIntent& i : intents_) {
        if (i.operation != kLockOperation || i.instrument_id != instrumentId || i.exchange_id != exchangeId ||
            i.hedge_flag != hedgeFlag || i.protected_position_side != protectedPositionSide ||
            i.client_order_id == clientOrderId || i.state == "SETTLED" || i.state == kRejected) {
            continue;
        }
        // While an order runs, its planned volume counts; once ended, only what was seen to trade.
        // Planned 10, observed 4 and applied 1 give 9 while live and 3 after the end.
        const std::int32_t base = i.order_terminal ? i.observed_trade_volume : i.planned_volume;
        sum += std::max(std::max(base, 0) - std::max(i.applied_trade_volume, 0), 0);
    }
    return sum;
}

std::vector<SubmissionIntent> IntentRegistry::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return intents_;
}

// First half of a session reset: from here on changes are refused. Repeated calls before the reset
// return the same token, so several callers can share one reset.
std::uint64_t IntentRegistry::invalidateSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_state_ == SessionState::OPEN) {
        session_state_ = SessionState::INVALIDATED;
        ++generation_;
        reset_token_ = generation_;
    }
    return reset_token_;
}

// Clears memory only and does not touch the log. The token must come from the current
// invalidation, so a late caller with an older token cannot wipe the intents, and a second reset
// with the same token fails.
IntentResult IntentRegistry::resetForSession(std::uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (token == 0 || session_state_ != SessionState::INVALIDATED || token != reset_token_) {
        return failure(1, "session reset token conflict", 1, IntentResultStatus::TOKEN_CONFLICT);
    }
    intents_.clear();
    rebuildIndexesLocked();
    next_global_sequence_ = 1;
    session_state_ = SessionState::RESET;
    return successLocked();
}

// Each of the two calls takes the mutex itself, so this must not be called with it held.
void IntentRegistry::resetForSession() { resetForSession(invalidateSession()); }

// Reads and decodes without the lock, into local data. One bad record refuses the whole log, and
// memory stays as it was. In memory mode there is nothing to read, so only the session is checked.
IntentResult IntentRegistry::restore() {
    if (mode_ == SubmissionPersistenceMode::IN_MEMORY) {
        std::lock_guard<std::mutex> lock(mutex_);
        return sessionCheckLocked();
    }
    std::vector<std::string> records;
    const durable_storage::Result read = writer_.readWal(wal_path_, &records);
    if (!read.ok()) return writerFailure(read);
    std::vector<SubmissionIntent> rebuilt;
    std::map<std::string, std::size_t> where;
    for (const std::string& text : records) {
        SubmissionIntent intent;
        if (!decode(text, &intent)) {
            return failure(7, "invalid intent WAL record", 1, IntentResultStatus::PERSISTENCE_FAILED);
        }
        auto seen = where.find(intent.intent_id);
        if (seen != where.end()) {
            // Keeping the place matches storeLocked, so the first lock intent of a client order id
            // is the same after a restart.
            rebuilt[seen->second] = std::move(intent);  // the last record wins, in the first one's place
        } else {
            where.emplace(intent.intent_id, rebuilt.size());
            rebuilt.push_back(std::move(intent));
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked after the reading, because the session may have been invalidated in the meantime.
    IntentResult check = sessionCheckLocked();
    if (!check.ok()) return check;
    std::uint64_t highest = 0;
    // Numbering goes on after the highest one kept: intents with 3 and 7 make the next change 8,
    // and an empty log starts at 1.
    for (const SubmissionIntent& i : rebuilt) highest = std::max(highest, i.global_sequence);
    intents_ = std::move(rebuilt);
    rebuildIndexesLocked();
    next_global_sequence_ = highest + 1;
    const durable_storage::Result ensured = writer_.ensureWal(wal_path_);
    if (!ensured.ok()) return writerFailure(ensured);
    IntentResult r = successLocked();
    r.outcome = 0;
    return r;
}

}  // namespace close_freeze
