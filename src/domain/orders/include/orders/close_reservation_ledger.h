#pragma once

// Close reservation ledger: close volume reserved for a client order before it is sent, so two
// close orders can never both count on the same closable position.
//
// Owns: every reservation of the session (until `reset`), the client order id index (at most
// one reservation per client order id), the reservation numbering, and an index of the
// reservations that hold volume per position key and trading day.
// Entry points: `reserve` and `reserveBatch` (all or nothing), `onOrderUpdate` and
// `markTradeApplied` (broker returns), `releaseSubmissionFailure`, `markSubmissionUnknown`, the two
// restores, `captureShadow` (the full-ledger view of an availability), `findByClientOrderId`,
// `snapshot`, `reset`.
// Invariants:
// - one mutex, held for each whole operation (a batch is atomic against other reservations);
//   the process-wide metrics are counted under it; returns copies; never takes a key guard;
// - after every change made here, remaining = max(0, requested - applied - released);
// - a reservation holds volume exactly when remaining > 0 and it is RESERVED, SUBMITTING,
//   ACTIVE, TERMINAL_AWAITING_POSITION or RECOVERY_REQUIRED;
// - a new reservation never takes an id already present (restored reservations keep theirs);
// - a refusal changes nothing; the full-ledger view of a key costs the same whatever the
//   ledger holds on other keys.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orders/position_key.h"
#include "ports/trading/enums.h"

namespace close_freeze {

enum class ReservationState : std::int32_t {
    RESERVED = 0,
    SUBMITTING = 1,
    ACTIVE = 2,
    TERMINAL_AWAITING_POSITION = 3,
    RELEASED = 4,
    SETTLED = 5,
    RECOVERY_REQUIRED = 6,
};

const char* toString(ReservationState state);

struct ReservationOwner {
    std::string owner_type;
    std::string owner_id;
};

struct CloseReservation {
    std::string reservation_id;
    std::string owner_type;
    std::string owner_id;
    PositionKey position_key;
    std::string trading_day;
    CloseBucket bucket = CloseBucket::GENERAL;
    std::int32_t requested_volume = 0;
    std::int32_t remaining_volume = 0;
    std::int32_t observed_trade_volume = 0;
    std::int32_t applied_trade_volume = 0;
    std::int32_t released_volume = 0;
    std::int32_t active_order_volume = 0;
    std::string client_order_id;
    std::string linked_activity_id;
    ReservationState state = ReservationState::RESERVED;
    std::set<std::string> applied_trade_ids;
};

struct ReservationRequest {
    PositionAvailability availability;
    CloseBucket bucket = CloseBucket::GENERAL;
    std::int32_t volume = 0;
    ReservationOwner owner;
    std::string trading_day;
    std::string client_order_id;
};

struct ReservationResult {
    bool accepted = false;
    bool shadow = false;
    std::string reason;
    std::string reservation_id;
    std::int32_t available = 0;
    PositionAvailability availability;
};

inline constexpr const char* kReservationIdPrefix = "shadow-reservation-";

class CloseReservationLedger {
public:
    explicit CloseReservationLedger(bool shadow) : shadow_(shadow) {}
    CloseReservationLedger(const CloseReservationLedger&) = delete;
    CloseReservationLedger& operator=(const CloseReservationLedger&) = delete;

    ReservationResult reserve(const PositionAvailability& availability, CloseBucket bucket, std::int32_t volume,
                              const ReservationOwner& owner, const std::string& tradingDay,
                              const std::string& clientOrderId);
    std::vector<ReservationResult> reserveBatch(const std::vector<ReservationRequest>& requests);
    void onOrderUpdate(const std::string& clientOrderId, ports::trading::OrderStatus status, std::int32_t volume,
                       std::int32_t traded, std::int32_t remaining, const std::string& activityId);
    bool markTradeApplied(const std::string& clientOrderId, const std::string& tradeId, std::int32_t volume);
    void releaseSubmissionFailure(const std::string& reservationId, const std::string& reason = std::string());
    void markSubmissionUnknown(const std::string& reservationId, const std::string& reason = std::string());
    bool restoreRecoveryReservation(const CloseReservation& reservation);
    bool restoreSubmittingReservation(const CloseReservation& reservation);
    std::optional<CloseReservation> findByClientOrderId(const std::string& clientOrderId) const;
    PositionAvailability captureShadow(const PositionAvailability& availability) const;
    std::vector<CloseReservation> snapshot() const;
    void reset();

    static bool isTerminalStatus(ports::trading::OrderStatus status);
    static std::int32_t bucketCapacity(const PositionAvailability& availability, CloseBucket bucket);
    static std::int32_t bucketVolume(const VolumeByBucket& volumes, CloseBucket bucket);
    static void addBucketVolume(VolumeByBucket& volumes, CloseBucket bucket, std::int32_t volume);
    static bool contributesProtection(const CloseReservation& reservation);

private:
    using KeyDay = std::pair<PositionKey, std::string>;

    ReservationResult reserveLocked(const ReservationRequest& request, std::vector<std::string>* created);
    PositionAvailability captureShadowLocked(const PositionAvailability& availability) const;
    std::int32_t availableVolumeLocked(const PositionAvailability& fullLedger, CloseBucket bucket) const;
    std::string nextFreeIdLocked();
    void applyOrderUpdateLocked(CloseReservation& reservation, ports::trading::OrderStatus status,
                                std::int32_t volume, std::int32_t traded, std::int32_t remaining,
                                const std::string& activityId);
    void storeLocked(CloseReservation reservation);
    void refreshHoldingLocked(const CloseReservation& reservation);
    void dropHoldingLocked(const CloseReservation& reservation);
    void eraseLocked(const std::string& reservationId);
    CloseReservation* byClientLocked(const std::string& clientOrderId);
    CloseReservation* byIdLocked(const std::string& reservationId);
    bool restoreLocked(const CloseReservation& reservation, ReservationState state);

    const bool shadow_;
    mutable std::mutex mutex_;  // guards everything below; the metrics mutex is taken inside it
    // Hashed: ids share a long prefix, and only snapshot() lists them (sorted by id there).
    std::unordered_map<std::string, CloseReservation> reservations_;
    std::unordered_map<std::string, std::string> client_index_;  // looked up, never walked
    // Reservations that hold volume, per key and trading day (the full-ledger view walks these).
    std::map<KeyDay, std::set<std::string>> holding_index_;
    std::uint64_t next_reservation_number_ = 1;
};

}  // namespace close_freeze
