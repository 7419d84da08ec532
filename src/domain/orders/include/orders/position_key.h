#pragma once

// Close-freeze vocabulary: what every close-freeze book says about one position.
//
// Owns: the position key (site, account, exchange, instrument, hedge flag, side), the close
// buckets and the per-bucket volume record, the position facts handed in by the position book
// (`PositionSnapshotView`) and the close availability computed from them (`PositionAvailability`).
// Entry points: plain values plus `toString` for the enums.
// Invariants: keys order lexicographically over their six fields (strings byte-wise, enums by
// value); `VolumeByBucket::add` never subtracts; every enum text is a static string and values
// out of range map to the documented catch-all text.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "ports/trading/enums.h"

namespace close_freeze {

enum class PositionSide : std::int32_t { LONG = 0, SHORT = 1 };

enum class CloseBucket : std::int32_t { GENERAL = 0, TODAY = 1, YESTERDAY = 2 };

enum class AvailabilityReadiness : std::int32_t {
    READY = 0,
    NOT_INITIALIZED = 1,
    FREEZE_UNCERTAIN = 2,
    RECONCILE_DEFERRED = 3,
    RECOVERY_REQUIRED = 4,
};

const char* toString(PositionSide side);
const char* toString(CloseBucket bucket);
const char* toString(AvailabilityReadiness readiness);

struct PositionKey {
    std::string site_id;
    std::string account_id;
    std::string exchange_id;
    std::string instrument_id;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
    PositionSide position_side = PositionSide::LONG;

    bool operator<(const PositionKey& other) const {
        return std::tie(site_id, account_id, exchange_id, instrument_id, hedge_flag, position_side) <
               std::tie(other.site_id, other.account_id, other.exchange_id, other.instrument_id,
                        other.hedge_flag, other.position_side);
    }
    bool operator==(const PositionKey& other) const {
        return site_id == other.site_id && account_id == other.account_id &&
               exchange_id == other.exchange_id && instrument_id == other.instrument_id &&
               hedge_flag == other.hedge_flag && position_side == other.position_side;
    }
    bool operator!=(const PositionKey& other) const { return !(*this == other); }
};

struct VolumeByBucket {
    std::int32_t general = 0;
    std::int32_t today = 0;
    std::int32_t yesterday = 0;

    // Adds a positive volume to the bucket (unknown buckets count as GENERAL); 0 or less is ignored.
    void add(CloseBucket bucket, std::int32_t volume) {
        if (volume <= 0) return;
        switch (bucket) {
            case CloseBucket::TODAY: today += volume; break;
            case CloseBucket::YESTERDAY: yesterday += volume; break;
            default: general += volume; break;
        }
    }
    bool operator==(const VolumeByBucket& o) const {
        return general == o.general && today == o.today && yesterday == o.yesterday;
    }
    bool operator!=(const VolumeByBucket& o) const { return !(*this == o); }
};

// The position facts of one key, summed over its position rows by the position book.
struct PositionSnapshotView {
    PositionKey key;
    std::string trading_day;
    std::uint64_t position_revision = 0;
    std::uint64_t snapshot_revision = 0;
    std::uint64_t login_generation = 0;
    std::uint64_t book_revision = 0;
    std::uint64_t order_generation = 0;  // 0 switches the generation check off
    bool position_initialized = false;
    std::int32_t position = 0;
    std::int32_t today_position = 0;
    std::int32_t yesterday_position = 0;
    std::int32_t long_frozen = 0;
    std::int32_t short_frozen = 0;
    std::int32_t strike_frozen = 0;
    std::int32_t yd_strike_frozen = 0;
    std::int32_t abandon_frozen = 0;
    std::int32_t comb_long_frozen = 0;
    std::int32_t comb_short_frozen = 0;
};

inline constexpr const char* kBasisObserveActivityOnly = "OBSERVE_ACTIVITY_ONLY";
inline constexpr const char* kBasisFullLedger = "FULL_LEDGER";

// Close availability of one key; computed by the activity book, refined by the reservation ledger.
struct PositionAvailability {
    PositionKey key;
    std::string trading_day;
    std::string basis = kBasisObserveActivityOnly;
    std::uint64_t position_revision = 0;
    std::uint64_t snapshot_revision = 0;
    std::uint64_t login_generation = 0;
    std::uint64_t book_revision = 0;
    std::uint64_t order_generation = 0;
    std::int32_t position = 0;
    std::int32_t today_position = 0;
    std::int32_t yesterday_position = 0;
    VolumeByBucket frozen;
    std::optional<VolumeByBucket> reserved;
    std::int32_t ctp_active_close_volume = 0;
    std::int32_t pending_position_apply_volume = 0;
    std::int32_t long_frozen = 0;
    std::int32_t short_frozen = 0;
    std::int32_t strike_frozen = 0;
    std::int32_t yd_strike_frozen = 0;
    std::int32_t abandon_frozen = 0;
    std::int32_t comb_long_frozen = 0;
    std::int32_t comb_short_frozen = 0;
    std::int32_t ctp_close_frozen = 0;
    std::int32_t ctp_unclassified_extra_frozen = 0;
    std::int32_t unexplained_frozen_volume = 0;
    AvailabilityReadiness readiness = AvailabilityReadiness::NOT_INITIALIZED;
};

// What the broker lets close in a bucket: the position less the lots standing exercise
// declarations hold (today's and yesterday's parts apart; the whole for GENERAL).
inline std::int32_t closableCapacity(const PositionAvailability& a, CloseBucket bucket) {
    std::int64_t capacity = std::int64_t{a.position} - a.strike_frozen - a.yd_strike_frozen;
    if (bucket == CloseBucket::TODAY) capacity = std::int64_t{a.today_position} - a.strike_frozen;
    if (bucket == CloseBucket::YESTERDAY) {
        capacity = std::int64_t{a.yesterday_position} - a.yd_strike_frozen;
    }
    return capacity < 0 ? 0 : static_cast<std::int32_t>(capacity);
}

}  // namespace close_freeze
