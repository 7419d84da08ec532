#pragma once

// Order activity book: the gateway's own record of the session's orders as the broker reports
// them, and the close availability computed from it.
//
// Owns: one activity per order, keyed by its stable identity (CLIENT, then REF, then SYS form as
// the reports fill in), REF aliases leading to activities keyed otherwise, the identity-conflict
// flag, the sequence and generation counters and the order query in flight.
// Entry points: `applyOrderUpdate` (order returns and query rows), `markTradeAppliedDetailed`
// (trades, once per stable trade id), `restoreSubmittingActivity`, `find`, `findSummary`,
// `snapshot`, `unfinishedOpenActivities`, `takeUnfinishedOpenActivities`,
// `hasUnattributedActiveOpen`, the query bracket (`beginQuery`, `completeQuery`, `cancelQuery`),
// `captureAvailability`, `reset`, `forgetFinishedBefore` (a day change).
// Invariants:
// - one mutex, held for each whole operation; returns copies; never calls out except to the
//   logger and, after the mutex is released, to the process-wide metrics;
// - a finished order never returns to a live status; applied trade ids are applied once;
// - candidates for a report or trade are found through indexes (trimmed system id, client order
//   id, order reference with front and session, each within site, account and trading day; close
//   activities per position key) that follow every re-key, so the answer is the one a scan of
//   every activity in identity order would give, at a cost that does not grow with the book;
//   the ids of unfinished OPEN activities are kept the same way;
// - an identity conflict changes nothing but the flag, which stays set until `reset` and makes
//   every capture on an initialised position FREEZE_UNCERTAIN.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orders/position_key.h"
#include "ports/trading/enums.h"

namespace close_freeze {

enum class ActivityLifecycle : std::int32_t {
    SUBMITTING = 0,
    ACTIVE = 1,
    TERMINAL_AWAITING_POSITION = 2,
    SETTLED = 3,
    RELEASED = 4,
    RECOVERY_REQUIRED = 5,
};

enum class TradeApplyResult : std::int32_t {
    APPLIED = 0,
    DUPLICATE = 1,
    NO_MATCH = 2,
    IDENTITY_CONFLICT = 3,
};

const char* toString(ActivityLifecycle lifecycle);
const char* toString(TradeApplyResult result);
const char* toString(ports::trading::OrderSubmitStatus status);

struct OrderActivityUpdate {
    std::string site_id;
    std::string account_id;
    std::string client_order_id;
    std::string order_ref;
    std::int32_t front_id = 0;
    std::int32_t session_id = 0;
    std::string exchange_id;
    std::string order_sys_id;
    std::string trading_day;
    std::string instrument_id;
    ports::trading::Direction direction = ports::trading::Direction::UNKNOWN;
    ports::trading::Offset offset_flag = ports::trading::Offset::UNKNOWN;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
    std::int32_t volume = 0;
    std::int32_t volume_traded = 0;
    std::int32_t volume_remaining = 0;
    ports::trading::OrderStatus order_status = ports::trading::OrderStatus::UNKNOWN;
    ports::trading::OrderSubmitStatus order_submit_status = ports::trading::OrderSubmitStatus::UNKNOWN;
    bool ctp_order_report_observed = false;
    bool from_query = false;
    std::uint64_t query_request_id = 0;
};

struct OrderActivity {
    std::string activity_id;
    OrderActivityUpdate update;
    std::optional<PositionSide> close_side;
    CloseBucket bucket = CloseBucket::GENERAL;
    std::int32_t applied_trade_volume = 0;
    ActivityLifecycle lifecycle = ActivityLifecycle::ACTIVE;
    std::uint64_t sequence = 0;
    std::set<std::string> applied_trade_ids;
};

// An activity without its applied trade ids, for readers that only report or count: copying
// the ids would make each read grow with the order's fills.
struct OrderActivitySummary {
    std::string activity_id;
    OrderActivityUpdate update;
    ActivityLifecycle lifecycle = ActivityLifecycle::ACTIVE;
    std::int32_t applied_trade_volume = 0;
};

struct TradeAppliedUpdate {
    std::string site_id;
    std::string account_id;
    std::string stable_trade_id;
    std::string client_order_id;
    std::string exchange_id;
    std::string order_sys_id;
    std::string trading_day;
    std::int32_t volume = 0;
    std::string instrument_id;
    ports::trading::Direction direction = ports::trading::Direction::UNKNOWN;
    ports::trading::Offset offset_flag = ports::trading::Offset::UNKNOWN;
    ports::trading::HedgeFlag hedge_flag = ports::trading::HedgeFlag::UNKNOWN;
};

class OrderActivityBook {
public:
    bool applyOrderUpdate(const OrderActivityUpdate& update);
    TradeApplyResult markTradeAppliedDetailed(const TradeAppliedUpdate& trade);
    bool markTradeApplied(const TradeAppliedUpdate& trade);
    bool restoreSubmittingActivity(const OrderActivityUpdate& update);
    std::optional<OrderActivity> find(const OrderActivityUpdate& update) const;
    std::optional<OrderActivitySummary> findSummary(const OrderActivityUpdate& update) const;
    std::vector<OrderActivity> snapshot() const;
    // The OPEN activities of that site and account (and trading day, unless empty) that are
    // neither SETTLED nor RELEASED, in identity order.
    std::vector<OrderActivitySummary> unfinishedOpenActivities(const std::string& siteId,
                                                               const std::string& accountId,
                                                               const std::string& tradingDay) const;
    // The same activities counted; those not yet taken at their current lifecycle are copied
    // into `firstSeen` (in identity order) and count as taken. Costs the number of activities
    // not yet taken, not the number counted.
    std::size_t takeUnfinishedOpenActivities(const std::string& siteId, const std::string& accountId,
                                             const std::string& tradingDay,
                                             std::vector<OrderActivitySummary>& firstSeen);
    bool hasUnattributedActiveOpen(const PositionKey& key, const std::string& tradingDay,
                                   const std::set<std::string>& clientOrderIds) const;
    // Opens the order query of that request id and returns the query id it replaced (0: none).
    std::uint64_t beginQuery(std::uint64_t queryRequestId);
    // Drops the query opened for that id; when it is still the open one, `displacedQueryId`
    // (what its beginQuery returned, or 0) becomes the open query again.
    void cancelQuery(std::uint64_t queryRequestId, std::uint64_t displacedQueryId = 0);
    void completeQuery(std::uint64_t queryRequestId);
    bool isActiveQuery(std::uint64_t queryRequestId) const;
    std::uint64_t generation() const;
    void reset();
    // Forgets the finished orders (SETTLED or RELEASED) of trading days
    // before `tradingDay`, with their aliases and index entries; the rest stays. Returns how
    // many went. Without it a long-running gateway keeps every order it ever saw.
    std::size_t forgetFinishedBefore(const std::string& tradingDay);
    // The client order ids of the activities held of trading days before `tradingDay` (after
    // forgetFinishedBefore: the orders of ended days still working or waiting for a trade).
    std::vector<std::string> clientOrderIdsBefore(const std::string& tradingDay) const;
    // Activities held, and REF aliases held.
    std::size_t size() const;
    std::size_t aliasCount() const;
    PositionAvailability captureAvailability(const PositionSnapshotView& view) const;
    // What the broker-acknowledged, unfinished closes of that key and trading day still have
    // working, by bucket: the lots they hold frozen.
    VolumeByBucket workingCloseVolumes(const PositionKey& key, const std::string& tradingDay) const;

    static std::string stableIdentity(const OrderActivityUpdate& update);
    static std::string refIdentity(const OrderActivityUpdate& update);
    static bool isTerminalStatus(ports::trading::OrderStatus status);
    static std::optional<PositionSide> closePositionSide(ports::trading::Direction direction,
                                                         ports::trading::Offset offset);
    static CloseBucket closeBucket(ports::trading::Offset offset);
    // The position key a close activity holds frozen; none for an open.
    static std::optional<PositionKey> closeKeyOf(const OrderActivity& activity);

private:
    // Index of the identities `matches` compares: (kind, text, front, session, site, account, day);
    // the most selective parts come first so most comparisons end at the first text.
    using IdentityIndexKey =
        std::tuple<int, std::string, std::int32_t, std::int32_t, std::string, std::string, std::string>;
    // Lookups compare views, so finding candidates copies no text.
    using IdentityIndexProbe = std::tuple<int, std::string_view, std::int32_t, std::int32_t, std::string_view,
                                          std::string_view, std::string_view>;

    // Site, account and trading day an unfinished OPEN activity is counted under.
    using OpenScope = std::tuple<std::string, std::string, std::string>;
    struct OpenEntry {
        const OrderActivity* activity = nullptr;  // its node in `activities_`
        OpenScope scope;
        std::uint32_t taken = 0;  // a bit per lifecycle taken by `takeUnfinishedOpenActivities`
    };
    // Puts the activity in `unfinished_open_` or takes it out, by its current state.
    void trackOpenLocked(const OrderActivity& activity);
    void untrackOpenLocked(const std::string& activityId);
    void indexAddLocked(const OrderActivity& activity);
    void indexRemoveLocked(const OrderActivity& activity);
    std::vector<std::string> reportCandidatesLocked(const OrderActivityUpdate& update) const;
    // The activity a report belongs to, or null.
    const OrderActivity* findLocked(const OrderActivityUpdate& update) const;
    std::vector<std::string> tradeCandidatesLocked(const TradeAppliedUpdate& trade) const;

    mutable std::mutex mutex_;  // guards everything below; the logger's mutex is taken inside it
    std::map<std::string, OrderActivity> activities_;
    std::map<std::string, std::string> ref_aliases_;
    bool identity_conflict_ = false;
    std::uint64_t next_sequence_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t active_query_id_ = 0;
    std::map<IdentityIndexKey, std::set<std::string>, std::less<>> identity_index_;
    std::map<PositionKey, std::set<std::string>> close_key_index_;
    // OPEN activities neither SETTLED nor RELEASED: the migration check reads them after every
    // order return and fill, while finished orders pile up over the day. Their number per scope,
    // and the ids whose current lifecycle has not been taken yet.
    std::map<std::string, OpenEntry> unfinished_open_;
    std::map<OpenScope, std::size_t> unfinished_open_counts_;
    std::set<std::string> unfinished_open_untaken_;
};

}  // namespace close_freeze
