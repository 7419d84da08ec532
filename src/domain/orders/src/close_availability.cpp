// Close availability of one position key from the position facts and the activity book.

#include <algorithm>

#include "infra/logger.h"
#include "orders/close_freeze_migration.h"
#include "orders/order_activity_book.h"

namespace close_freeze {

namespace {

std::int32_t nonNegative(std::int32_t v) { return v < 0 ? 0 : v; }

// Reads the readiness already stored in the result, so it must run after that is decided. Null
// means nothing to explain (READY or NOT_INITIALIZED) and keeps the caller from logging or
// counting an alert. For an uncertain freeze the close side is tested first: 5 frozen against 3
// working and 0 pending leaves 2, which gives "CTP_CLOSE", or the combined name when combination
// freezes are present too.
const char* differenceSource(const PositionAvailability& r) {
    if (r.readiness == AvailabilityReadiness::RECONCILE_DEFERRED) return "GENERATION_MISMATCH";
    if (r.readiness != AvailabilityReadiness::FREEZE_UNCERTAIN) return nullptr;
    const std::int32_t closeExcess = r.ctp_close_frozen - r.ctp_active_close_volume - r.pending_position_apply_volume;
    if (closeExcess > 0) {
        return r.ctp_unclassified_extra_frozen > 0 ? "CTP_CLOSE_AND_UNCLASSIFIED_EXTRA" : "CTP_CLOSE";
    }
    return "UNCLASSIFIED_EXTRA";
}

// The close excess is worked out again here without the combination freezes, so the line shows it
// apart from `unexplained_frozen_volume`, which includes them. It is floored at zero for the log.
std::string alertLine(const PositionAvailability& r, const char* source) {
    const std::int32_t closeExcess = r.ctp_close_frozen - r.ctp_active_close_volume - r.pending_position_apply_volume;
    auto n = [](std::int32_t v) { return std::to_string(v); };
    return std::string("{event=close_freeze_availability_alert,readiness=") + toString(r.readiness) +
           ",difference_source=" + source + ",site_id=" + r.key.site_id + ",account_id=" + r.key.account_id +
           ",exchange_id=" + r.key.exchange_id + ",instrument_id=" + r.key.instrument_id +
           ",ctp_close_frozen=" + n(r.ctp_close_frozen) +
           ",ctp_unclassified_extra_frozen=" + n(r.ctp_unclassified_extra_frozen) +
           ",ctp_active_close_volume=" + n(r.ctp_active_close_volume) +
           ",pending_position_apply_volume=" + n(r.pending_position_apply_volume) +
           ",unexplained_close_frozen=" + n(std::max(closeExcess, 0)) +
           ",unexplained_frozen_volume=" + n(r.unexplained_frozen_volume) + ",strike_frozen=" + n(r.strike_frozen) +
           ",yd_strike_frozen=" + n(r.yd_strike_frozen) + ",abandon_frozen=" + n(r.abandon_frozen) +
           ",comb_long_frozen=" + n(r.comb_long_frozen) + ",comb_short_frozen=" + n(r.comb_short_frozen) + "}";
}

}  // namespace

// Compares what the position facts say is frozen with what the book's own orders can account for.
// The remainder, together with an identity conflict or a generation mismatch, decides the
// readiness.
PositionAvailability OrderActivityBook::captureAvailability(const PositionSnapshotView& view) const {
    PositionAvailability r;
    r.key = view.key;
    r.trading_day = view.trading_day;
    r.position_revision = view.position_revision;
    r.snapshot_revision = view.snapshot_revision;
    r.login_generation = view.login_generation;
    r.book_revision = view.book_revision;
    r.position = view.position;
    r.today_position = view.today_position;
    r.yesterday_position = view.yesterday_position;
    // Negative amounts become zero, so a negative field cannot cancel a real freeze in the sums
    // below.
    r.long_frozen = nonNegative(view.long_frozen);
    r.short_frozen = nonNegative(view.short_frozen);
    r.strike_frozen = nonNegative(view.strike_frozen);
    r.yd_strike_frozen = nonNegative(view.yd_strike_frozen);
    r.abandon_frozen = nonNegative(view.abandon_frozen);
    r.comb_long_frozen = nonNegative(view.comb_long_frozen);
    r.comb_short_frozen = nonNegative(view.comb_short_frozen);

    bool conflict = false;
    bool deferred = false;
    {
        // The conflict flag, the generation and the activities are read under one lock so that
        // they describe the same state of the book. The arithmetic, metrics and logging work on
        // local values after it is released.
        std::lock_guard<std::mutex> lock(mutex_);
        conflict = identity_conflict_;
        r.order_generation = generation_;
        // A view with order generation 0 carries nothing to compare and is never deferred.
        deferred = view.order_generation != 0 && view.order_generation != generation_;
        auto keyed = close_key_index_.find(view.key);
        if (keyed != close_key_index_.end()) {
            for (const std::string& id : keyed->second) {
                // `at` throws for an id the map lacks, so the key index and `activities_` must
                // change together under the mutex.
                const OrderActivity& a = activities_.at(id);
                if (a.update.trading_day != view.trading_day || !a.update.ctp_order_report_observed) continue;
                if (a.lifecycle == ActivityLifecycle::TERMINAL_AWAITING_POSITION) {
                    // Volume already traded but not yet applied to the position still explains a
                    // freeze: 5 traded with 3 applied adds 2.
                    r.pending_position_apply_volume += std::max(0, a.update.volume_traded - a.applied_trade_volume);
                }
                if (!isTerminalStatus(a.update.order_status) && a.update.volume_remaining >= 1) {
                    r.frozen.add(a.bucket, a.update.volume_remaining);
                }
            }
        }
    }
    r.ctp_active_close_volume = r.frozen.general + r.frozen.today + r.frozen.yesterday;
    // A long position is closed by selling, so its freeze is on the short side, and the reverse
    // for a short position.
    r.ctp_close_frozen = view.key.position_side == PositionSide::LONG ? r.short_frozen : r.long_frozen;
    r.ctp_unclassified_extra_frozen = r.comb_long_frozen + r.comb_short_frozen;
    // With 5 close frozen, 1 combination frozen, 3 working and 2 pending, the excess is 1 and the
    // freeze is uncertain. A negative excess counts as explained.
    const std::int32_t excess = r.ctp_close_frozen + r.ctp_unclassified_extra_frozen - r.ctp_active_close_volume -
                                r.pending_position_apply_volume;
    r.unexplained_frozen_volume = std::max(excess, 0);

    const bool uncertain = conflict || excess > 0;
    // Uncertainty outranks a deferral, and a deferral outranks a missing position. An
    // uninitialized position of a matching generation stays NOT_INITIALIZED whatever the excess.
    if (deferred) {
        r.readiness = uncertain ? AvailabilityReadiness::FREEZE_UNCERTAIN : AvailabilityReadiness::RECONCILE_DEFERRED;
    } else if (view.position_initialized) {
        r.readiness = uncertain ? AvailabilityReadiness::FREEZE_UNCERTAIN : AvailabilityReadiness::READY;
    } else {
        r.readiness = AvailabilityReadiness::NOT_INITIALIZED;
    }

    const char* source = differenceSource(r);
    CloseFreezeMetrics::instance().recordAvailability(toString(r.readiness), source);
    if (source != nullptr) LOG_WARN(alertLine(r, source));
    return r;
}

// Applies the same order filter as `captureAvailability`, so both count the same working volume,
// but leaves out trades awaiting the position. A key without close orders gives an empty result.
VolumeByBucket OrderActivityBook::workingCloseVolumes(const PositionKey& key,
                                                     const std::string& tradingDay) const {
    VolumeByBucket out;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto keyed = close_key_index_.find(key);
    if (keyed == close_key_index_.end()) return out;
    for (const std::string& id : keyed->second) {
        const OrderActivity& a = activities_.at(id);
        if (a.update.trading_day != tradingDay || !a.update.ctp_order_report_observed) continue;
        if (!isTerminalStatus(a.update.order_status) && a.update.volume_remaining >= 1) {
            out.add(a.bucket, a.update.volume_remaining);
        }
    }
    return out;
}

}  // namespace close_freeze
