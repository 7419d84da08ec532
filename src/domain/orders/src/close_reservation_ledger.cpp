/*
 * Sets aside position volume for close orders, so that closes running side by side do not claim
 * the same volume twice. A request enters through reserve or reserveBatch, is checked against the
 * caller's availability less what is already held, and becomes a reservation that is found again
 * by client order id. Order reports, applied trades and submission failures then move it through
 * its states until its volume is settled or released. The reservation map, the client index and
 * the holding index must agree, so they change under one mutex; methods ending in Locked expect
 * the caller to hold it.
 */
#include "orders/close_reservation_ledger.h"

#include <algorithm>

#include "orders/close_freeze_migration.h"

namespace close_freeze {

using ports::trading::OrderStatus;

namespace {

const char kInvalidReservation[] = "INVALID_RESERVATION";

// States in which a reservation still claims volume. RECOVERY_REQUIRED is among them because the
// fate of its order is open, and giving the volume back early could let a second close take it.
bool holdsVolumeState(ReservationState state) {
    return state == ReservationState::RESERVED || state == ReservationState::SUBMITTING ||
           state == ReservationState::ACTIVE || state == ReservationState::TERMINAL_AWAITING_POSITION ||
           state == ReservationState::RECOVERY_REQUIRED;
}

// Terminal report: what will never trade is released, the rest waits for its trades.
void settleOnTerminalReport(CloseReservation& r, std::int32_t volume, std::int32_t traded) {
    r.active_order_volume = 0;
    // A report of volume 10 with 4 traded releases 6. The maximum with the old value keeps a
    // repeated report from lowering what was already released.
    r.released_volume = std::max({r.released_volume, std::max(volume, 0) - std::max(traded, 0), 0});
    // Requested 10, applied 0 and released 6 leave 4: these traded, but markTradeApplied has not
    // brought them yet. The rest can fall below zero, hence the clamp.
    const std::int32_t rest = r.requested_volume - r.applied_trade_volume - r.released_volume;
    r.remaining_volume = std::max(rest, 0);
    if (rest < 1) {
        r.state = r.applied_trade_volume > 0 ? ReservationState::SETTLED : ReservationState::RELEASED;
    } else {
        r.state = ReservationState::TERMINAL_AWAITING_POSITION;
    }
}

}  // namespace

const char* toString(ReservationState state) {
    switch (state) {
        case ReservationState::RESERVED: return "RESERVED";
        case ReservationState::SUBMITTING: return "SUBMITTING";
        case ReservationState::ACTIVE: return "ACTIVE";
        case ReservationState::TERMINAL_AWAITING_POSITION: return "TERMINAL_AWAITING_POSITION";
        case ReservationState::RELEASED: return "RELEASED";
        case ReservationState::SETTLED: return "SETTLED";
        default: return "RECOVERY_REQUIRED";
    }
}

bool CloseReservationLedger::isTerminalStatus(OrderStatus status) { return ports::trading::isTerminalOrderStatus(status); }

std::int32_t CloseReservationLedger::bucketCapacity(const PositionAvailability& a, CloseBucket bucket) {
    return closableCapacity(a, bucket);
}

// The general bucket stands for the whole position, so it sums all three fields: general 2, today
// 3 and yesterday 4 give 9.
std::int32_t CloseReservationLedger::bucketVolume(const VolumeByBucket& v, CloseBucket bucket) {
    if (bucket == CloseBucket::TODAY) return v.today;
    if (bucket == CloseBucket::YESTERDAY) return v.yesterday;
    return v.general + v.today + v.yesterday;
}

// A negative volume counts as zero, so one bad figure cannot cancel what another reservation
// holds.
void CloseReservationLedger::addBucketVolume(VolumeByBucket& v, CloseBucket bucket, std::int32_t volume) {
    v.add(bucket, std::max(volume, 0));
}

bool CloseReservationLedger::contributesProtection(const CloseReservation& r) {
    return r.remaining_volume > 0 && holdsVolumeState(r.state);
}

// Builds a view in which reserved carries the volume held by reservations and frozen keeps only
// the orders the ledger does not know. Example for today: frozen 7, of which 5 are the live volume
// of a reservation with 5 remaining, becomes reserved 5 and frozen 2, still 7 together.
PositionAvailability CloseReservationLedger::captureShadowLocked(const PositionAvailability& availability) const {
    PositionAvailability view = availability;
    view.basis = kBasisFullLedger;
    view.reserved = VolumeByBucket();
    VolumeByBucket live;
    bool recovery = false;
    auto keyed = holding_index_.find(KeyDay(availability.key, availability.trading_day));
    if (keyed != holding_index_.end()) {
        for (const std::string& id : keyed->second) {
            // at throws for an unknown id, so an id must leave the holding index no later than its
            // reservation leaves the map.
            const CloseReservation& r = reservations_.at(id);
            addBucketVolume(*view.reserved, r.bucket, r.remaining_volume);
            addBucketVolume(live, r.bucket, r.active_order_volume);
            recovery = recovery || r.state == ReservationState::RECOVERY_REQUIRED;
        }
    }
    // A reserved order's live volume is already counted by its reservation.
    view.frozen.general = std::max(view.frozen.general - live.general, 0);
    // The availability and the last order report can differ in age; without the clamp a negative
    // frozen volume would raise what looks free.
    view.frozen.today = std::max(view.frozen.today - live.today, 0);
    view.frozen.yesterday = std::max(view.frozen.yesterday - live.yesterday, 0);
    view.ctp_active_close_volume = view.frozen.general + view.frozen.today + view.frozen.yesterday;
    // One reservation in recovery blocks its whole position for the day, because reserveLocked
    // refuses a new close unless the readiness is READY.
    if (recovery) view.readiness = AvailabilityReadiness::RECOVERY_REQUIRED;
    return view;
}

std::int32_t CloseReservationLedger::availableVolumeLocked(const PositionAvailability& fullLedger,
                                                           CloseBucket bucket) const {
    const auto left = [&fullLedger](CloseBucket b) {
        const std::int32_t held = bucketVolume(fullLedger.frozen, b);
        const std::int32_t reserved = fullLedger.reserved ? bucketVolume(*fullLedger.reserved, b) : 0;
        return std::max(0, bucketCapacity(fullLedger, b) - reserved - held);
    };
    // A today or yesterday close is also a close of the whole position: without this cap a
    // general reservation and a bucket one could together hold more than the position.
    if (bucket == CloseBucket::TODAY || bucket == CloseBucket::YESTERDAY) {
        // Example: capacity 10 in total and 4 for today, with 8 held by a general reservation.
        // Today alone has 4 left but the whole position 2, so the answer is 2.
        return std::min(left(bucket), left(CloseBucket::GENERAL));
    }
    return left(CloseBucket::GENERAL);
}

std::string CloseReservationLedger::nextFreeIdLocked() {
    // Restored reservations keep their numbers while the counter restarts: skip the ones in use.
    for (;;) {
        // Each try uses up a number: with the counter at 1 and number 1 in use, the loop returns
        // number 2 and leaves the counter at 3.
        std::string id = kReservationIdPrefix + std::to_string(next_reservation_number_++);
        if (reservations_.count(id) == 0) return id;
    }
}

void CloseReservationLedger::storeLocked(CloseReservation reservation) {
    // The old entry must go first: emplace would keep it, and the holding index may list it under
    // another position or day. The client index is left to the caller.
    eraseLocked(reservation.reservation_id);
    const std::string id = reservation.reservation_id;
    refreshHoldingLocked(reservations_.emplace(id, std::move(reservation)).first->second);
}

void CloseReservationLedger::eraseLocked(const std::string& reservationId) {
    auto it = reservations_.find(reservationId);
    if (it == reservations_.end()) return;
    // Must precede the erase, since the reservation itself supplies the position key and day that
    // locate its index entry.
    dropHoldingLocked(it->second);
    reservations_.erase(it);
}

// Has to follow a change of state or remaining volume. Otherwise captureShadowLocked would go on
// counting a finished reservation, or miss one that holds volume.
void CloseReservationLedger::refreshHoldingLocked(const CloseReservation& r) {
    if (contributesProtection(r)) {
        holding_index_[KeyDay(r.position_key, r.trading_day)].insert(r.reservation_id);
    } else {
        dropHoldingLocked(r);
    }
}

void CloseReservationLedger::dropHoldingLocked(const CloseReservation& r) {
    auto keyed = holding_index_.find(KeyDay(r.position_key, r.trading_day));
    if (keyed == holding_index_.end()) return;
    keyed->second.erase(r.reservation_id);
    if (keyed->second.empty()) holding_index_.erase(keyed);
}

// The pointer leads into the reservation map: use it only under the mutex and not after the entry
// is erased.
CloseReservation* CloseReservationLedger::byClientLocked(const std::string& clientOrderId) {
    auto it = client_index_.find(clientOrderId);
    return it == client_index_.end() ? nullptr : byIdLocked(it->second);
}

CloseReservation* CloseReservationLedger::byIdLocked(const std::string& reservationId) {
    auto it = reservations_.find(reservationId);
    return it == reservations_.end() ? nullptr : &it->second;
}

// The order of the checks matters. A known client order id is answered before volume, readiness
// and free volume are looked at, so a retry of an accepted request succeeds even if the position
// has since become unready or fully reserved. A refusal changes no reservation, and the created
// list receives new ids only, so that a batch rollback leaves replayed reservations alone.
ReservationResult CloseReservationLedger::reserveLocked(const ReservationRequest& q, std::vector<std::string>* created) {
    ReservationResult result;
    result.shadow = shadow_;
    result.availability = captureShadowLocked(q.availability);
    auto decide = [&]() {
        if (q.client_order_id.empty()) {
            result.reason = kInvalidReservation;
            return;
        }
        if (const CloseReservation* existing = byClientLocked(q.client_order_id)) {
            const bool replay = existing->position_key == q.availability.key &&
                                existing->trading_day == q.trading_day && existing->bucket == q.bucket &&
                                existing->requested_volume == q.volume && existing->owner_type == q.owner.owner_type &&
                                existing->owner_id == q.owner.owner_id;
            if (!replay) {
                result.reason = "IDEMPOTENCY_CONFLICT";
                return;
            }
            result.accepted = true;
            result.reservation_id = existing->reservation_id;
            // For a replay this is what the reservation still holds, not what the position has
            // free.
            result.available = existing->remaining_volume;
            return;
        }
        if (q.volume < 1) {
            result.reason = kInvalidReservation;
            return;
        }
        if (result.availability.readiness != AvailabilityReadiness::READY) {
            result.reason = toString(result.availability.readiness);
            return;
        }
        // Keeps the figure from before the reservation: with 10 free and 3 requested it stays 10,
        // while the availability captured again at the end already includes the 3 as reserved.
        result.available = availableVolumeLocked(result.availability, q.bucket);
        if (result.available < q.volume) {
            result.reason = "INSUFFICIENT_CLOSE_AVAILABLE";
            return;
        }
        CloseReservation r;
        r.reservation_id = nextFreeIdLocked();
        r.owner_type = q.owner.owner_type;
        r.owner_id = q.owner.owner_id;
        r.position_key = q.availability.key;
        r.trading_day = q.trading_day;
        r.bucket = q.bucket;
        r.client_order_id = q.client_order_id;
        r.requested_volume = q.volume;
        r.remaining_volume = q.volume;
        // This state already holds volume, so the claim stands before the order is sent, and
        // releaseSubmissionFailure can still give it back.
        r.state = ReservationState::SUBMITTING;
        result.accepted = true;
        result.reservation_id = r.reservation_id;
        client_index_[q.client_order_id] = r.reservation_id;
        if (created != nullptr) created->push_back(r.reservation_id);
        storeLocked(std::move(r));
        result.availability = captureShadowLocked(q.availability);
    };
    decide();
    CloseFreezeMetrics::instance().recordReservation(result.accepted, result.reason);
    return result;
}

ReservationResult CloseReservationLedger::reserve(const PositionAvailability& availability, CloseBucket bucket,
                                                  std::int32_t volume, const ReservationOwner& owner,
                                                  const std::string& tradingDay, const std::string& clientOrderId) {
    ReservationRequest q;
    q.availability = availability;
    q.bucket = bucket;
    q.volume = volume;
    q.owner = owner;
    q.trading_day = tradingDay;
    q.client_order_id = clientOrderId;
    std::lock_guard<std::mutex> lock(mutex_);
    return reserveLocked(q, nullptr);
}

// All or nothing. The lock is held throughout and each request sees the ones before it: with 5
// free, the second of two requests for 3 finds only 2, so the first is taken out again and both
// are answered as rolled back.
std::vector<ReservationResult> CloseReservationLedger::reserveBatch(const std::vector<ReservationRequest>& requests) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t numberBefore = next_reservation_number_;
    std::vector<std::string> created;
    std::vector<ReservationResult> results;
    results.reserve(requests.size());
    for (const ReservationRequest& q : requests) {
        results.push_back(reserveLocked(q, &created));
        if (results.back().accepted) continue;
        // Reserving only adds: taking this batch's own reservations out restores the ledger.
        for (const std::string& id : created) {
            const CloseReservation* r = byIdLocked(id);
            // The mapping goes while the reservation still exists to name its client order id;
            // left behind, it would point to a missing entry.
            if (r != nullptr) client_index_.erase(r->client_order_id);
            eraseLocked(id);
        }
        // The counter can go back because no other caller could draw a number under this lock.
        next_reservation_number_ = numberBefore;
        ReservationResult rolledBack;
        rolledBack.shadow = shadow_;
        rolledBack.reason = "BATCH_RESERVATION_ROLLED_BACK";
        return std::vector<ReservationResult>(requests.size(), rolledBack);
    }
    return results;
}

void CloseReservationLedger::onOrderUpdate(const std::string& clientOrderId, OrderStatus status, std::int32_t volume,
                                           std::int32_t traded, std::int32_t remaining, const std::string& activityId) {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseReservation* r = byClientLocked(clientOrderId);
    if (r == nullptr) return;
    applyOrderUpdateLocked(*r, status, volume, traded, remaining, activityId);
    refreshHoldingLocked(*r);
}

// Reported trades raise only the observed volume. For a live order with 10 requested and 4 traded,
// 10 stay held until markTradeApplied brings those 4. The caller must refresh the holding index
// afterwards.
void CloseReservationLedger::applyOrderUpdateLocked(CloseReservation& reservation, OrderStatus status,
                                                    std::int32_t volume, std::int32_t traded, std::int32_t remaining,
                                                    const std::string& activityId) {
    CloseReservation* r = &reservation;
    if (!activityId.empty()) r->linked_activity_id = activityId;
    r->observed_trade_volume = std::max({r->observed_trade_volume, traded, 0});
    const bool terminal = isTerminalStatus(status);
    if (terminal) {
        // Also for an uncertain submission: the broker's final report is the evidence it lacked.
        settleOnTerminalReport(*r, volume, traded);
        return;
    }
    if (r->state == ReservationState::RECOVERY_REQUIRED) {
        // A live report does not end recovery: the position stays blocked until a terminal report
        // or applied trades resolve it.
        r->active_order_volume = std::max(remaining, 0);
        return;
    }
    if (r->state == ReservationState::TERMINAL_AWAITING_POSITION || r->state == ReservationState::RELEASED ||
        r->state == ReservationState::SETTLED) {
        return;  // a late live report does not reopen a finished reservation
    }
    r->active_order_volume = std::max(remaining, 0);
    r->state = ReservationState::ACTIVE;
}

bool CloseReservationLedger::markTradeApplied(const std::string& clientOrderId, const std::string& tradeId,
                                              std::int32_t volume) {
    if (volume < 1 || tradeId.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    CloseReservation* r = byClientLocked(clientOrderId);
    // A trade id is counted once, so a trade delivered twice lowers the held volume once; the
    // second call returns false, as it does for an unknown order.
    if (r == nullptr || !r->applied_trade_ids.insert(tradeId).second) return false;
    r->applied_trade_volume += volume;
    r->observed_trade_volume = std::max(r->observed_trade_volume, r->applied_trade_volume);
    // With 10 requested and 6 released, a trade of 4 leaves 0 and settles the reservation; a trade
    // of 2 leaves 2 still held.
    const std::int32_t rest = r->requested_volume - r->released_volume - r->applied_trade_volume;
    r->remaining_volume = std::max(rest, 0);
    if (rest < 1) {
        r->state = ReservationState::SETTLED;
    } else if (r->released_volume >= 1 && r->active_order_volume == 0) {
        // Released volume with nothing live shows that the order has ended and only its trades are
        // still due.
        r->state = ReservationState::TERMINAL_AWAITING_POSITION;
    }
    refreshHoldingLocked(*r);
    return true;
}

// Gives volume back only from the states before a live order report. If the order was already
// seen, the failure contradicts that report, so the reservation goes to recovery and keeps its
// volume. A finished reservation is left as it is.
void CloseReservationLedger::releaseSubmissionFailure(const std::string& reservationId, const std::string&) {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseReservation* r = byIdLocked(reservationId);
    if (r == nullptr || r->state == ReservationState::RELEASED || r->state == ReservationState::SETTLED) return;
    if (r->state == ReservationState::RESERVED || r->state == ReservationState::SUBMITTING) {
        // Has to read the remaining volume before the next line clears it.
        r->released_volume = std::max(r->released_volume, r->remaining_volume);
        r->remaining_volume = 0;
        r->active_order_volume = 0;
        r->state = ReservationState::RELEASED;
    } else {
        r->state = ReservationState::RECOVERY_REQUIRED;
    }
    refreshHoldingLocked(*r);
}

// An unknown outcome frees nothing: the volume stays held, and the position takes no new
// reservations meanwhile.
void CloseReservationLedger::markSubmissionUnknown(const std::string& reservationId, const std::string&) {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseReservation* r = byIdLocked(reservationId);
    if (r == nullptr || r->state == ReservationState::RELEASED || r->state == ReservationState::SETTLED) return;
    r->state = ReservationState::RECOVERY_REQUIRED;
    refreshHoldingLocked(*r);
}

// Puts a reservation back in the state the caller chooses, whatever state it carries. Returns
// false for missing ids, an incomplete position key, or no requested or remaining volume.
bool CloseReservationLedger::restoreLocked(const CloseReservation& reservation, ReservationState state) {
    const PositionKey& k = reservation.position_key;
    if (reservation.reservation_id.empty() || reservation.client_order_id.empty() ||
        reservation.requested_volume <= 0 || reservation.remaining_volume <= 0 || k.site_id.empty() ||
        k.account_id.empty() || k.exchange_id.empty() || k.instrument_id.empty()) {
        return false;
    }
    auto mapped = client_index_.find(reservation.client_order_id);
    // Restoring twice does no harm: the entry in memory keeps its progress, and only a different
    // reservation id for the same client order id is refused.
    if (mapped != client_index_.end()) return mapped->second == reservation.reservation_id;
    // A reservation stored under the same id loses its client mapping along with its entry.
    if (const CloseReservation* old = byIdLocked(reservation.reservation_id)) {
        auto oldClient = client_index_.find(old->client_order_id);
        if (oldClient != client_index_.end() && oldClient->second == reservation.reservation_id) {
            client_index_.erase(oldClient);
        }
    }
    CloseReservation copy = reservation;
    copy.state = state;
    client_index_[copy.client_order_id] = copy.reservation_id;
    storeLocked(std::move(copy));
    return true;
}

bool CloseReservationLedger::restoreRecoveryReservation(const CloseReservation& reservation) {
    std::lock_guard<std::mutex> lock(mutex_);
    return restoreLocked(reservation, ReservationState::RECOVERY_REQUIRED);
}

// Unlike recovery, this state leaves the position open to further closes and lets
// releaseSubmissionFailure free the volume.
bool CloseReservationLedger::restoreSubmittingReservation(const CloseReservation& reservation) {
    std::lock_guard<std::mutex> lock(mutex_);
    return restoreLocked(reservation, ReservationState::SUBMITTING);
}

std::optional<CloseReservation> CloseReservationLedger::findByClientOrderId(const std::string& clientOrderId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = client_index_.find(clientOrderId);
    if (it == client_index_.end()) return std::nullopt;
    auto r = reservations_.find(it->second);
    if (r == reservations_.end()) return std::nullopt;
    return r->second;
}

PositionAvailability CloseReservationLedger::captureShadow(const PositionAvailability& availability) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return captureShadowLocked(availability);
}

std::vector<CloseReservation> CloseReservationLedger::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Sorting pointers means each reservation is copied once; they stay valid because the lock is
    // held to the end.
    std::vector<const CloseReservation*> sorted;
    sorted.reserve(reservations_.size());
    for (const auto& entry : reservations_) sorted.push_back(&entry.second);
    std::sort(sorted.begin(), sorted.end(), [](const CloseReservation* a, const CloseReservation* b) {
        // Text order, not numeric: number 10 comes before number 2.
        return a->reservation_id < b->reservation_id;
    });
    std::vector<CloseReservation> out;
    out.reserve(sorted.size());
    for (const CloseReservation* r : sorted) out.push_back(*r);
    return out;
}

// The maps are emptied together, as an index entry without its reservation would make
// captureShadowLocked throw. Numbering restarts at 1, so an id kept from before may later name
// another reservation.
void CloseReservationLedger::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    reservations_.clear();
    client_index_.clear();
    holding_index_.clear();
    next_reservation_number_ = 1;
}

}  // namespace close_freeze
