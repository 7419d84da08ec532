/*
 * Keeps an in-memory book of orders in which order reports and applied trades are merged into one
 * activity per order, and a lifecycle is worked out from both. A report enters through
 * applyOrderUpdate, which finds its activity by stable identity, reference alias or identity
 * index, merges the two and may store the result under a better identity. A trade enters through
 * markTradeAppliedDetailed, which adds volume to an activity already in the book. The indexes,
 * aliases and open-order tracking are derived from the activities and have to change in step with
 * them, all under one mutex that callers of the Locked methods already hold. A generation counter
 * rises when the stored activities change.
 */
#include "orders/order_activity_book.h"

#include <algorithm>

#include "infra/logger.h"

namespace close_freeze {

using ports::trading::Direction;
using ports::trading::HedgeFlag;
using ports::trading::Offset;
using ports::trading::OrderStatus;
using ports::trading::OrderSubmitStatus;

namespace {

// First part of every identity index key, so a client order id and an order reference with the
// same text do not land in one entry.
enum IndexKind : int { kBySystemId = 0, kByClientOrderId = 1, kByOrderRef = 2 };

// Lets a padded system id equal the bare one, so "  77 " becomes "77". Text made of blanks alone
// becomes empty and is then treated as an id that is not known.
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// An open order whose reported fills are still waiting for their trades counts as unfinished, even
// though its status is already final.
bool isUnfinishedOpen(const OrderActivity& a) {
    return a.update.offset_flag == Offset::OPEN && a.lifecycle != ActivityLifecycle::SETTLED &&
           a.lifecycle != ActivityLifecycle::RELEASED;
}

// Gives each lifecycle its own bit in OpenEntry::taken, for example value 2 gives 4. The mask
// keeps the shift below 32, where it is defined; two values 32 apart would share a bit.
std::uint32_t lifecycleBit(ActivityLifecycle lifecycle) {
    return 1u << (static_cast<std::uint32_t>(lifecycle) & 31u);
}

OrderActivitySummary summaryOf(const OrderActivity& a) {
    return OrderActivitySummary{a.activity_id, a.update, a.lifecycle, a.applied_trade_volume};
}

// An empty or UNKNOWN field on either side agrees with anything, so this tests for contradiction
// and not for equality. A report without an instrument is therefore compatible with two activities
// whose instruments differ, and the caller has to establish identity by other fields.
bool compatibleTradeFields(const OrderActivityUpdate& a, const OrderActivityUpdate& b) {
    if (!a.exchange_id.empty() && !b.exchange_id.empty() && a.exchange_id != b.exchange_id) return false;
    if (!a.instrument_id.empty() && !b.instrument_id.empty() && a.instrument_id != b.instrument_id) return false;
    if (a.direction != Direction::UNKNOWN && b.direction != Direction::UNKNOWN && a.direction != b.direction) {
        return false;
    }
    if (a.offset_flag != Offset::UNKNOWN && b.offset_flag != Offset::UNKNOWN && a.offset_flag != b.offset_flag) {
        return false;
    }
    if (a.hedge_flag != HedgeFlag::UNKNOWN && b.hedge_flag != HedgeFlag::UNKNOWN && a.hedge_flag != b.hedge_flag) {
        return false;
    }
    return true;
}

// Whether a REF alias may lead from report `b` to the activity whose merged report is `a`.
bool compatibleRefAliasIdentity(const OrderActivityUpdate& a, const OrderActivityUpdate& b) {
    // When both sides carry a system id, the ids decide, and the exchange must be known and equal
    // because a system id is tied to its exchange here. With an id missing on either side, only
    // two different known exchanges break the alias.
    const std::string sysA = trimmed(a.order_sys_id);
    const std::string sysB = trimmed(b.order_sys_id);
    if (!sysA.empty() && !sysB.empty()) {
        return !a.exchange_id.empty() && a.exchange_id == b.exchange_id && sysA == sysB;
    }
    if (!a.exchange_id.empty() && !b.exchange_id.empty()) return a.exchange_id == b.exchange_id;
    return true;
}

// Tries the evidence from strongest to weakest: system id, client order id, then reference with
// front and session. Site, account and trading day must be equal first, and no blank is tolerated
// as a wildcard for them.
bool matchesReport(const OrderActivity& activity, const OrderActivityUpdate& report) {
    const OrderActivityUpdate& known = activity.update;
    if (known.site_id != report.site_id || known.account_id != report.account_id ||
        known.trading_day != report.trading_day) {
        return false;
    }
    const std::string knownSys = trimmed(known.order_sys_id);
    const std::string reportSys = trimmed(report.order_sys_id);
    // Two known system ids settle the question both ways. If they differ, a shared client order id
    // or reference further down cannot bring the match back.
    if (!knownSys.empty() && !reportSys.empty()) {
        return known.exchange_id == report.exchange_id && knownSys == reportSys &&
               compatibleTradeFields(known, report);
    }
    // A shared client order id is overruled when both sides have a full reference identity and the
    // two differ. With references 1 and 2 in the same session the result is false, and the
    // reference comparison below is not reached.
    if (!known.client_order_id.empty() && known.client_order_id == report.client_order_id &&
        compatibleTradeFields(known, report)) {
        const std::string knownRef = OrderActivityBook::refIdentity(known);
        const std::string reportRef = OrderActivityBook::refIdentity(report);
        return knownRef.empty() || reportRef.empty() || knownRef == reportRef;
    }
    return !known.order_ref.empty() && known.order_ref == report.order_ref && known.front_id == report.front_id &&
           known.session_id == report.session_id && compatibleTradeFields(known, report);
}

// Blank scope fields on the activity are refused, so two blanks do not pass as the same account or
// day.
bool sameTradeScope(const OrderActivityUpdate& known, const TradeAppliedUpdate& trade) {
    return !known.site_id.empty() && !known.account_id.empty() && !known.trading_day.empty() &&
           known.site_id == trade.site_id && known.account_id == trade.account_id &&
           known.trading_day == trade.trading_day;
}

bool matchesTrade(const OrderActivity& activity, const TradeAppliedUpdate& trade) {
    const OrderActivityUpdate& known = activity.update;
    if (!sameTradeScope(known, trade)) return false;
    const std::string knownSys = trimmed(known.order_sys_id);
    const std::string tradeSys = trimmed(trade.order_sys_id);
    // As with reports, two known system ids decide alone. A differing pair is final and does not
    // fall through to the client order id.
    if (!knownSys.empty() && !tradeSys.empty()) {
        return known.exchange_id == trade.exchange_id && knownSys == tradeSys;
    }
    // Without a pair of system ids the client order id is weaker evidence, so exchange and
    // instrument must be known and exactly equal rather than merely compatible.
    if (known.client_order_id.empty() || known.exchange_id.empty() || known.instrument_id.empty()) return false;
    if (known.client_order_id != trade.client_order_id || known.exchange_id != trade.exchange_id ||
        known.instrument_id != trade.instrument_id) {
        return false;
    }
    // Exchange and instrument are already compared, so only the three flags are carried over. This
    // reuses the rule that UNKNOWN on either side passes.
    OrderActivityUpdate asReport;
    asReport.direction = trade.direction;
    asReport.offset_flag = trade.offset_flag;
    asReport.hedge_flag = trade.hedge_flag;
    return compatibleTradeFields(known, asReport);
}

// Derived afresh from status, reported fills and applied trades. A final order that reports 5
// traded waits while 3 are applied and is SETTLED at 5; with nothing traded it is RELEASED. An
// order that is not final stays ACTIVE even if its trades arrive before the report that counts
// them. SUBMITTING does not come from here, only from restoreSubmittingActivity.
ActivityLifecycle lifecycleOf(const OrderActivity& activity) {
    if (!OrderActivityBook::isTerminalStatus(activity.update.order_status)) return ActivityLifecycle::ACTIVE;
    if (activity.update.volume_traded <= 0) return ActivityLifecycle::RELEASED;
    if (activity.applied_trade_volume >= activity.update.volume_traded) return ActivityLifecycle::SETTLED;
    return ActivityLifecycle::TERMINAL_AWAITING_POSITION;
}

// Starts from the newer report and fills its gaps from the known one, so a sparse report does not
// erase ids or flags learned earlier. For a new order the known side is a default-built report.
OrderActivityUpdate mergeReport(const OrderActivityUpdate& old, const OrderActivityUpdate& incoming) {
    OrderActivityUpdate merged = incoming;
    auto keepText = [](std::string& field, const std::string& known) {
        if (field.empty()) field = known;
    };
    keepText(merged.client_order_id, old.client_order_id);
    keepText(merged.order_ref, old.order_ref);
    keepText(merged.order_sys_id, old.order_sys_id);
    keepText(merged.exchange_id, old.exchange_id);
    keepText(merged.instrument_id, old.instrument_id);
    keepText(merged.trading_day, old.trading_day);
    if (merged.hedge_flag == HedgeFlag::UNKNOWN) merged.hedge_flag = old.hedge_flag;
    if (merged.direction == Direction::UNKNOWN) merged.direction = old.direction;
    if (merged.offset_flag == Offset::UNKNOWN) merged.offset_flag = old.offset_flag;
    // A volume below 1 is taken as not reported. Known volume 10 with 4 traded, followed by a
    // report of volume 0 with 3 traded, merges to volume 10, traded 4, remaining 6.
    if (merged.volume < 1) merged.volume = old.volume;
    merged.ctp_order_report_observed = incoming.ctp_order_report_observed || old.ctp_order_report_observed;
    // Traded volume can only grow, so a report that arrives late or out of order cannot undo fills
    // already known.
    merged.volume_traded = std::max(incoming.volume_traded, old.volume_traded);
    // Recomputed from the merged figures because the remaining volume in the report may belong to
    // a volume or fill count that the merge has just replaced. It is held at 0 if traded exceeds
    // volume.
    merged.volume_remaining = std::max(0, merged.volume - merged.volume_traded);
    if (OrderActivityBook::isTerminalStatus(old.order_status) &&
        !OrderActivityBook::isTerminalStatus(incoming.order_status)) {
        merged.order_status = old.order_status;  // a finished order never returns to live
    }
    merged.query_request_id = std::max(incoming.query_request_id, old.query_request_id);
    return merged;
}

// One activity can be reached through several index keys. Left in twice, it would make a single
// trade look matched to two activities and raise a false conflict. Sorting also makes findLocked
// return the same match on each run.
void inIdentityOrder(std::vector<std::string>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Whether an activity re-keyed to `id` with the merged report `y` keeps its index entries.
bool sameIndexEntries(const OrderActivity& a, const OrderActivityUpdate& y, const std::string& id,
                      const std::optional<PositionSide>& side) {
    // Has to cover every field that indexAddLocked builds a key from, including those used by
    // closeKeyOf. A key field missing here would leave stale index entries after an update in
    // place. System ids are compared untrimmed, so a change in padding merely costs a reindex that
    // yields the same keys.
    const OrderActivityUpdate& x = a.update;
    return a.activity_id == id && a.close_side == side && x.site_id == y.site_id && x.account_id == y.account_id &&
           x.trading_day == y.trading_day && x.order_sys_id == y.order_sys_id &&
           x.client_order_id == y.client_order_id && x.order_ref == y.order_ref && x.front_id == y.front_id &&
           x.session_id == y.session_id && x.exchange_id == y.exchange_id && x.instrument_id == y.instrument_id &&
           x.hedge_flag == y.hedge_flag;
}

// The brackets make blanks in the system id visible. A candidate count of 0 means nothing matched,
// while 2 or more means the trade was ambiguous.
std::string tradeMatchFailedLine(const TradeAppliedUpdate& trade, std::size_t candidates, std::size_t activities) {
    return "[CloseFreezeTrace] activity trade match failed: client_order_id=" + trade.client_order_id +
           ", order_sys_id=[" + trade.order_sys_id + "]" + ", exchange=" + trade.exchange_id +
           ", instrument=" + trade.instrument_id + ", order_day=" + trade.trading_day +
           ", stable_trade_id=" + trade.stable_trade_id + ", candidate_count=" + std::to_string(candidates) +
           ", activity_count=" + std::to_string(activities);
}

}  // namespace

// Values without a case of their own are printed as RECOVERY_REQUIRED, so a newly added lifecycle
// needs its own case to show up under its name.
const char* toString(ActivityLifecycle lifecycle) {
    switch (lifecycle) {
        case ActivityLifecycle::SUBMITTING: return "SUBMITTING";
        case ActivityLifecycle::ACTIVE: return "ACTIVE";
        case ActivityLifecycle::TERMINAL_AWAITING_POSITION: return "TERMINAL_AWAITING_POSITION";
        case ActivityLifecycle::SETTLED: return "SETTLED";
        case ActivityLifecycle::RELEASED: return "RELEASED";
        default: return "RECOVERY_REQUIRED";
    }
}

// Any value not listed is printed as IDENTITY_CONFLICT.
const char* toString(TradeApplyResult result) {
    switch (result) {
        case TradeApplyResult::APPLIED: return "APPLIED";
        case TradeApplyResult::DUPLICATE: return "DUPLICATE";
        case TradeApplyResult::NO_MATCH: return "NO_MATCH";
        default: return "IDENTITY_CONFLICT";
    }
}

const char* toString(OrderSubmitStatus status) {
    switch (status) {
        case OrderSubmitStatus::INSERT_SUBMITTED: return "INSERT_SUBMITTED";
        case OrderSubmitStatus::CANCEL_SUBMITTED: return "CANCEL_SUBMITTED";
        case OrderSubmitStatus::MODIFY_SUBMITTED: return "MODIFY_SUBMITTED";
        case OrderSubmitStatus::ACCEPTED: return "ACCEPTED";
        case OrderSubmitStatus::INSERT_REJECTED: return "INSERT_REJECTED";
        case OrderSubmitStatus::CANCEL_REJECTED: return "CANCEL_REJECTED";
        case OrderSubmitStatus::MODIFY_REJECTED: return "MODIFY_REJECTED";
        default: return "UNKNOWN";
    }
}

// Uses the best identity the report can support: system id with exchange, then reference with
// front and session, then client order id. The result for one order can change as fields arrive:
// first S|A|CLIENT|D|c1, later S|A|SYS|D|X|77. That is why applyOrderUpdate recomputes it after
// each merge and moves the activity. Without a trading day there is no identity at all.
std::string OrderActivityBook::stableIdentity(const OrderActivityUpdate& u) {
    if (u.trading_day.empty()) return std::string();
    const std::string prefix = u.site_id + "|" + u.account_id + "|";
    const std::string sys = trimmed(u.order_sys_id);
    if (!u.exchange_id.empty() && !sys.empty()) {
        return prefix + "SYS|" + u.trading_day + "|" + u.exchange_id + "|" + sys;
    }
    // Zero for front or session counts as not known. Both are part of the key so that equal
    // references from two sessions stay two orders.
    if (!u.order_ref.empty() && u.front_id != 0 && u.session_id != 0) {
        return prefix + "REF|" + u.trading_day + "|" + std::to_string(u.front_id) + "|" +
               std::to_string(u.session_id) + "|" + u.order_ref;
    }
    if (!u.client_order_id.empty()) return prefix + "CLIENT|" + u.trading_day + "|" + u.client_order_id;
    return std::string();
}

// Gives the reference form even when a system id is known, which is what the alias table is keyed
// by. The text must stay the same as the REF branch of stableIdentity, since applyOrderUpdate
// compares the two to see whether an alias is needed.
std::string OrderActivityBook::refIdentity(const OrderActivityUpdate& u) {
    if (u.site_id.empty() || u.account_id.empty() || u.trading_day.empty() || u.order_ref.empty() ||
        u.front_id == 0 || u.session_id == 0) {
        return std::string();
    }
    return u.site_id + "|" + u.account_id + "|REF|" + u.trading_day + "|" + std::to_string(u.front_id) + "|" +
           std::to_string(u.session_id) + "|" + u.order_ref;
}

bool OrderActivityBook::isTerminalStatus(OrderStatus status) { return ports::trading::isTerminalOrderStatus(status); }

// A buy that closes reduces a short position and a sell reduces a long one. Any offset other than
// OPEN is handled as a close, and an unknown direction gives no side.
std::optional<PositionSide> OrderActivityBook::closePositionSide(Direction direction, Offset offset) {
    if (offset == Offset::OPEN) return std::nullopt;
    if (direction == Direction::BUY) return PositionSide::SHORT;
    if (direction == Direction::SELL) return PositionSide::LONG;
    return std::nullopt;
}

// Opening orders also get GENERAL, so the bucket says something only together with a close_side.
CloseBucket OrderActivityBook::closeBucket(Offset offset) {
    if (offset == Offset::CLOSE_TODAY) return CloseBucket::TODAY;
    if (offset == Offset::CLOSE_YESTERDAY) return CloseBucket::YESTERDAY;
    return CloseBucket::GENERAL;
}

// Relies on close_side having been set from the same report as the other fields. An activity
// without a side has no close key and stays out of close_key_index_.
std::optional<PositionKey> OrderActivityBook::closeKeyOf(const OrderActivity& activity) {
    if (!activity.close_side) return std::nullopt;
    PositionKey key;
    key.site_id = activity.update.site_id;
    key.account_id = activity.update.account_id;
    key.exchange_id = activity.update.exchange_id;
    key.instrument_id = activity.update.instrument_id;
    key.hedge_flag = activity.update.hedge_flag;
    key.position_side = *activity.close_side;
    return key;
}

// Brings the open-order tracking in line with the activity as it is now, so it is called after the
// lifecycle has been set. The activity must already sit in activities_, because its address is
// kept.
void OrderActivityBook::trackOpenLocked(const OrderActivity& a) {
    if (!isUnfinishedOpen(a)) {
        untrackOpenLocked(a.activity_id);
        return;
    }
    const OrderActivityUpdate& u = a.update;
    // An existing entry is reused together with its taken bits, so an update in place does not
    // hand out the same lifecycle twice.
    const auto [it, inserted] = unfinished_open_.try_emplace(a.activity_id);
    OpenEntry& entry = it->second;
    entry.activity = &a;
    if (inserted || std::get<0>(entry.scope) != u.site_id || std::get<1>(entry.scope) != u.account_id ||
        std::get<2>(entry.scope) != u.trading_day) {
        if (!inserted) {
            // The old scope gives up its count before the new one gains it, and a counter that
            // reaches 0 is erased, so the table holds no empty scopes.
            const auto count = unfinished_open_counts_.find(entry.scope);
            if (--count->second == 0) unfinished_open_counts_.erase(count);
        }
        entry.scope = OpenScope{u.site_id, u.account_id, u.trading_day};
        ++unfinished_open_counts_[entry.scope];
    }
    // An order becomes available again once it enters a lifecycle not yet handed out. Taken while
    // ACTIVE, it is listed anew when it reaches TERMINAL_AWAITING_POSITION, but not for a further
    // ACTIVE report.
    if ((entry.taken & lifecycleBit(a.lifecycle)) == 0) {
        unfinished_open_untaken_.insert(a.activity_id);
    } else if (!inserted) {
        unfinished_open_untaken_.erase(a.activity_id);
    }
}

// Does nothing for an id that is not tracked. The counter is adjusted first because its scope is
// read from the entry. The taken bits go with the entry, so an order tracked again under a new id
// is handed out once more.
void OrderActivityBook::untrackOpenLocked(const std::string& activityId) {
    const auto it = unfinished_open_.find(activityId);
    if (it == unfinished_open_.end()) return;
    const auto count = unfinished_open_counts_.find(it->second.scope);
    if (--count->second == 0) unfinished_open_counts_.erase(count);
    unfinished_open_untaken_.erase(activityId);
    unfinished_open_.erase(it);
}

// Adds up to three identity entries and one close entry. Kinds that do not use front and session
// put 0 there, and every lookup has to build its key the same way.
void OrderActivityBook::indexAddLocked(const OrderActivity& a) {
    const OrderActivityUpdate& u = a.update;
    const std::string sys = trimmed(u.order_sys_id);
    if (!sys.empty()) identity_index_[{kBySystemId, sys, 0, 0, u.site_id, u.account_id, u.trading_day}].insert(a.activity_id);
    if (!u.client_order_id.empty()) {
        identity_index_[{kByClientOrderId, u.client_order_id, 0, 0, u.site_id, u.account_id, u.trading_day}].insert(
            a.activity_id);
    }
    if (!u.order_ref.empty()) {
        identity_index_[{kByOrderRef, u.order_ref, u.front_id, u.session_id, u.site_id, u.account_id, u.trading_day}]
            .insert(a.activity_id);
    }
    if (auto key = closeKeyOf(a)) close_key_index_[*key].insert(a.activity_id);
}

// Rebuilds the keys from the activity's current fields, so it must run before those fields are
// changed. Otherwise the old entries would not be found and would keep naming the activity. Sets
// that become empty are dropped.
void OrderActivityBook::indexRemoveLocked(const OrderActivity& a) {
    auto drop = [&](auto& index, const auto& key) {
        auto it = index.find(key);
        if (it == index.end()) return;
        it->second.erase(a.activity_id);
        if (it->second.empty()) index.erase(it);
    };
    const OrderActivityUpdate& u = a.update;
    const std::string sys = trimmed(u.order_sys_id);
    if (!sys.empty()) drop(identity_index_, IdentityIndexKey{kBySystemId, sys, 0, 0, u.site_id, u.account_id, u.trading_day});
    if (!u.client_order_id.empty()) {
        drop(identity_index_,
             IdentityIndexKey{kByClientOrderId, u.client_order_id, 0, 0, u.site_id, u.account_id, u.trading_day});
    }
    if (!u.order_ref.empty()) {
        drop(identity_index_, IdentityIndexKey{kByOrderRef, u.order_ref, u.front_id, u.session_id, u.site_id, u.account_id, u.trading_day});
    }
    if (auto key = closeKeyOf(a)) drop(close_key_index_, *key);
}

// Every activity `matchesReport` can accept shares the report's system id, client order id or
// order reference (with front and session) within its scope.
std::vector<std::string> OrderActivityBook::reportCandidatesLocked(const OrderActivityUpdate& u) const {
    // The result is wider than the true matches: an activity found by client order id may still
    // carry a different system id. Callers therefore confirm each one with matchesReport.
    std::vector<std::string> out;
    auto collect = [&](const IdentityIndexProbe& key) {
        auto it = identity_index_.find(key);
        if (it != identity_index_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    };
    const std::string sys = trimmed(u.order_sys_id);
    if (!sys.empty()) collect({kBySystemId, sys, 0, 0, u.site_id, u.account_id, u.trading_day});
    if (!u.client_order_id.empty()) collect({kByClientOrderId, u.client_order_id, 0, 0, u.site_id, u.account_id, u.trading_day});
    if (!u.order_ref.empty()) {
        collect({kByOrderRef, u.order_ref, u.front_id, u.session_id, u.site_id, u.account_id, u.trading_day});
    }
    inIdentityOrder(out);
    return out;
}

// Trades are looked up by system id and client order id, the two identities that matchesTrade
// accepts. The callers' checks still decide.
std::vector<std::string> OrderActivityBook::tradeCandidatesLocked(const TradeAppliedUpdate& t) const {
    std::vector<std::string> out;
    auto collect = [&](const IdentityIndexProbe& key) {
        auto it = identity_index_.find(key);
        if (it != identity_index_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    };
    const std::string sys = trimmed(t.order_sys_id);
    if (!sys.empty()) collect({kBySystemId, sys, 0, 0, t.site_id, t.account_id, t.trading_day});
    if (!t.client_order_id.empty()) collect({kByClientOrderId, t.client_order_id, 0, 0, t.site_id, t.account_id, t.trading_day});
    inIdentityOrder(out);
    return out;
}

// Returns false, with the stored activities unchanged, when the report has no identity, belongs to
// a query that is not active, or conflicts with what is known. A conflict also sets
// identity_conflict_, which reset() clears.
bool OrderActivityBook::applyOrderUpdate(const OrderActivityUpdate& update) {
    const std::string identity = stableIdentity(update);
    if (identity.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops late answers from a query that has been replaced or ended. Live reports skip this
    // test.
    if (update.from_query && update.query_request_id != active_query_id_) return false;

    std::string candidate;
    auto found = activities_.find(identity);
    if (found != activities_.end()) {
        if (!compatibleTradeFields(found->second.update, update)) {
            identity_conflict_ = true;
            LOG_ERROR("OrderActivityBook identity conflict: stable identity fields differ");
            return false;
        }
        candidate = identity;
    } else {
        // Covers a report that knows just the reference of an order already stored under its
        // system id. A stale alias, or one that leads to a different order, is ignored, and the
        // index search below still gets its chance.
        const std::string ref = refIdentity(update);
        auto alias = ref.empty() ? ref_aliases_.end() : ref_aliases_.find(ref);
        if (alias != ref_aliases_.end()) {
            auto aliased = activities_.find(alias->second);
            if (aliased != activities_.end() && compatibleRefAliasIdentity(aliased->second.update, update)) {
                if (!compatibleTradeFields(aliased->second.update, update)) {
                    identity_conflict_ = true;
                    LOG_ERROR("OrderActivityBook identity conflict: aliased REF/SYS fields differ");
                    return false;
                }
                candidate = aliased->first;
            }
        }
    }

    // An activity found above already counts as one match, so a single further match is a
    // conflict. Example: identity leads to activity A while the client order id matches B; the
    // report is refused rather than assigned to either.
    int matched = candidate.empty() ? 0 : 1;
    for (const std::string& id : reportCandidatesLocked(update)) {
        if (id == candidate) continue;
        if (!matchesReport(activities_.at(id), update)) continue;
        if (candidate.empty()) candidate = id;
        if (++matched >= 2) {
            identity_conflict_ = true;
            LOG_ERROR("OrderActivityBook identity conflict: REF/SYS update matched multiple activities");
            return false;
        }
    }

    // A new order is built in this local object and enters the map at the end, so the steps
    // between can treat new and known orders alike.
    OrderActivity fresh;
    OrderActivity* target = &fresh;
    if (!candidate.empty()) {
        target = &activities_.find(candidate)->second;
    } else {
        fresh.activity_id = identity;
    }
    // Merged into a separate object because the indexes still describe the old fields, and the new
    // id and side are needed to decide whether those entries can stay.
    OrderActivityUpdate merged = mergeReport(target->update, update);
    const std::string newId = stableIdentity(merged);
    const std::optional<PositionSide> newSide = closePositionSide(merged.direction, merged.offset_flag);
    // Most live reports only move status and volumes: the index entries stay where they are.
    const bool reindex = candidate.empty() || !sameIndexEntries(*target, merged, newId, newSide);
    // Must come before target->update is overwritten, since the keys to remove are computed from
    // it.
    if (!candidate.empty() && reindex) indexRemoveLocked(*target);
    // Re-keyed, the activity is counted again under its new id; otherwise it is updated in place.
    if (!candidate.empty() && newId != candidate) untrackOpenLocked(candidate);
    target->update = std::move(merged);
    target->close_side = newSide;
    target->bucket = closeBucket(target->update.offset_flag);
    target->sequence = ++next_sequence_;

    const std::string mergedRef = refIdentity(target->update);
    // An activity stored under its reference needs no alias. One stored under its system id does,
    // so that later reports carrying just the reference still reach it.
    if (!mergedRef.empty() && mergedRef != newId) {
        auto alias = ref_aliases_.find(mergedRef);
        if (alias == ref_aliases_.end()) {
            ref_aliases_.emplace(mergedRef, newId);
        } else if (alias->second != newId) {
            // The candidate itself counts as gone: it is stored again under its new identity.
            auto other = alias->second == candidate ? activities_.end() : activities_.find(alias->second);
            if (other == activities_.end() || compatibleRefAliasIdentity(other->second.update, target->update)) {
                alias->second = newId;
            } else {
                // The reference now belongs to two orders that cannot be the same, such as system
                // ids 7 and 8 on one exchange. The alias is removed rather than left pointing at
                // one of them, and later reports are matched through the index.
                ref_aliases_.erase(alias);
            }
        }
    }
    // Has to follow the merge, as it reads the new status and traded volume against the trades
    // applied so far. This is also where a restored SUBMITTING activity moves on.
    target->lifecycle = lifecycleOf(*target);

    if (!candidate.empty() && newId == candidate) {
        if (reindex) indexAddLocked(*target);
        trackOpenLocked(*target);
        ++generation_;
        return true;
    }
    // Extracting ends the old map element, so target must not be used from here on for a known
    // order. Its applied trades move along to the new id.
    OrderActivity activity = candidate.empty() ? std::move(fresh) : std::move(activities_.extract(candidate).mapped());
    activity.activity_id = newId;
    auto replaced = activities_.find(newId);
    // Whatever is stored under the new id gives way to the merged activity. It leaves the indexes
    // and the tracking before it is erased, because its fields are needed to find the entries and
    // the tracking holds its address.
    if (replaced != activities_.end()) {
        indexRemoveLocked(replaced->second);
        untrackOpenLocked(newId);
        activities_.erase(replaced);
    }
    indexAddLocked(activity);
    const auto stored = activities_.emplace(newId, std::move(activity)).first;
    // Tracking waits until the activity is in the map, since it stores the address; the indexes
    // hold just the id and could be filled before the move.
    trackOpenLocked(stored->second);
    ++generation_;
    return true;
}

// Applies a trade at most once to exactly one activity. A trade that comes before its order is
// known gives NO_MATCH and leaves no trace in the book, so it counts only if it is handed in
// again.
TradeApplyResult OrderActivityBook::markTradeAppliedDetailed(const TradeAppliedUpdate& trade) {
    if (trade.stable_trade_id.empty() || trade.volume < 1) return TradeApplyResult::NO_MATCH;
    if (trade.trading_day.empty()) {
        LOG_WARN("[CloseFreezeTrace] activity trade match failed: missing trading_day, stable_trade_id=" +
                 trade.stable_trade_id);
        return TradeApplyResult::NO_MATCH;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<std::string> possible = tradeCandidatesLocked(trade);
    std::vector<std::string> candidates;
    const std::string tradeSys = trimmed(trade.order_sys_id);
    // The first pass accepts a known exchange and system id alone. Matches by client order id are
    // tried only if it finds none, so they cannot make a clear match ambiguous.
    if (!tradeSys.empty()) {
        for (const std::string& id : possible) {
            const OrderActivityUpdate& known = activities_.at(id).update;
            if (sameTradeScope(known, trade) && !known.exchange_id.empty() && known.exchange_id == trade.exchange_id &&
                trimmed(known.order_sys_id) == tradeSys) {
                candidates.push_back(id);
            }
        }
    }
    if (candidates.empty()) {
        for (const std::string& id : possible) {
            if (matchesTrade(activities_.at(id), trade)) candidates.push_back(id);
        }
    }
    if (candidates.empty()) {
        LOG_WARN(tradeMatchFailedLine(trade, 0, activities_.size()));
        return TradeApplyResult::NO_MATCH;
    }
    // With several matches no volume is added to any of them, because a wrong choice would settle
    // the wrong order.
    if (candidates.size() >= 2) {
        identity_conflict_ = true;
        LOG_ERROR("OrderActivityBook identity conflict: trade matched multiple activities");
        LOG_WARN(tradeMatchFailedLine(trade, candidates.size(), activities_.size()));
        return TradeApplyResult::IDENTITY_CONFLICT;
    }
    OrderActivity& activity = activities_.at(candidates.front());
    // Trades may be delivered again. Without this test a repeated fill of 3 would raise the
    // applied volume to 6 and could settle the order too early.
    if (activity.applied_trade_ids.count(trade.stable_trade_id) != 0) {
        LOG_WARN("[CloseFreezeTrace] duplicate activity trade: activity_id=" + activity.activity_id +
                 ", client_order_id=" + trade.client_order_id + ", order_sys_id=[" + trade.order_sys_id + "]" +
                 ", stable_trade_id=" + trade.stable_trade_id);
        return TradeApplyResult::DUPLICATE;
    }
    activity.applied_trade_ids.insert(trade.stable_trade_id);
    // The lifecycle is worked out after the volume is added: a final order with 5 traded and 3
    // applied becomes SETTLED when a trade of 2 arrives. The tracking call then takes a settled
    // open order off the unfinished list.
    activity.applied_trade_volume += trade.volume;
    activity.sequence = ++next_sequence_;
    activity.lifecycle = lifecycleOf(activity);
    trackOpenLocked(activity);
    ++generation_;
    LOG_INFO("[CloseFreezeTrace] activity trade applied: activity_id=" + activity.activity_id +
             ", client_order_id=" + trade.client_order_id + ", order_sys_id=[" + trade.order_sys_id + "]" +
             ", order_day=" + activity.update.trading_day + ", trade_day=" + trade.trading_day +
             ", applied_trade=" + std::to_string(activity.applied_trade_volume) +
             ", order_traded=" + std::to_string(activity.update.volume_traded) +
             ", lifecycle=" + toString(activity.lifecycle));
    return TradeApplyResult::APPLIED;
}

// False also covers a duplicate. A caller that must tell a repeated trade from an unmatched one
// needs the detailed form.
bool OrderActivityBook::markTradeApplied(const TradeAppliedUpdate& trade) {
    return markTradeAppliedDetailed(trade) == TradeApplyResult::APPLIED;
}

// Puts back an order that was being submitted but has no sign of a report yet. Anything with an
// observed report or a known status is refused, as its lifecycle should come from
// applyOrderUpdate. True means the order is in the book, whether it was added now or was there
// before, and an existing activity is left unchanged.
bool OrderActivityBook::restoreSubmittingActivity(const OrderActivityUpdate& update) {
    if (update.ctp_order_report_observed || update.order_status != OrderStatus::UNKNOWN ||
        update.order_submit_status != OrderSubmitStatus::UNKNOWN) {
        return false;
    }
    const std::string identity = stableIdentity(update);
    if (identity.empty()) return false;
    // An order without any report cannot have fills, so the whole volume must still be remaining.
    if (update.volume <= 0 || update.volume_remaining != update.volume) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (findLocked(update) != nullptr) return true;
    OrderActivity activity;
    activity.activity_id = identity;
    activity.update = update;
    activity.close_side = closePositionSide(update.direction, update.offset_flag);
    activity.bucket = closeBucket(update.offset_flag);
    activity.lifecycle = ActivityLifecycle::SUBMITTING;
    // An activity already stored under this identity (one that does not match) is kept.
    if (activities_.count(identity) != 0) return true;
    activity.sequence = ++next_sequence_;
    indexAddLocked(activity);
    const auto stored = activities_.emplace(identity, std::move(activity)).first;
    trackOpenLocked(stored->second);
    ++generation_;
    return true;
}

// Returns the first match in id order and does not check for a second one, unlike
// applyOrderUpdate. The pointer leads into the map and must not outlive the lock.
const OrderActivity* OrderActivityBook::findLocked(const OrderActivityUpdate& update) const {
    for (const std::string& id : reportCandidatesLocked(update)) {
        const OrderActivity& activity = activities_.at(id);
        if (matchesReport(activity, update)) return &activity;
    }
    return nullptr;
}

// Hands back a copy, so the caller can use it after the lock is released.
std::optional<OrderActivity> OrderActivityBook::find(const OrderActivityUpdate& update) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const OrderActivity* found = findLocked(update);
    if (found == nullptr) return std::nullopt;
    return *found;
}

std::optional<OrderActivitySummary> OrderActivityBook::findSummary(const OrderActivityUpdate& update) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const OrderActivity* found = findLocked(update);
    if (found == nullptr) return std::nullopt;
    return summaryOf(*found);
}

// An empty trading day stands for every day, while site and account must match exactly. Nothing is
// marked as taken.
std::vector<OrderActivitySummary> OrderActivityBook::unfinishedOpenActivities(const std::string& siteId,
                                                                              const std::string& accountId,
                                                                              const std::string& tradingDay) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OrderActivitySummary> out;
    for (const auto& entry : unfinished_open_) {
        const OrderActivity& a = *entry.second.activity;
        const OrderActivityUpdate& u = a.update;
        if (u.site_id != siteId || u.account_id != accountId) continue;
        if (!tradingDay.empty() && u.trading_day != tradingDay) continue;
        out.push_back(summaryOf(a));
    }
    return out;
}

// Returns how many unfinished open orders the scope has, but appends only those not yet handed out
// in their present lifecycle. With two ACTIVE orders the first call returns 2 and appends 2, the
// next returns 2 and appends none; when one then awaits its position, the result is 2 with 1
// appended. The marks are shared, so what one caller takes another does not see.
std::size_t OrderActivityBook::takeUnfinishedOpenActivities(const std::string& siteId,
                                                            const std::string& accountId,
                                                            const std::string& tradingDay,
                                                            std::vector<OrderActivitySummary>& firstSeen) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    if (tradingDay.empty()) {
        // The scope is ordered by site, account and day, and an empty day sorts before any other.
        // The walk thus starts at the first day of this account and stops when site or account
        // changes.
        for (auto it = unfinished_open_counts_.lower_bound(OpenScope{siteId, accountId, std::string()});
             it != unfinished_open_counts_.end() && std::get<0>(it->first) == siteId &&
             std::get<1>(it->first) == accountId;
             ++it) {
            count += it->second;
        }
    } else {
        const auto it = unfinished_open_counts_.find(OpenScope{siteId, accountId, tradingDay});
        if (it != unfinished_open_counts_.end()) count = it->second;
    }
    for (auto it = unfinished_open_untaken_.begin(); it != unfinished_open_untaken_.end();) {
        OpenEntry& entry = unfinished_open_.at(*it);
        const OrderActivity& a = *entry.activity;
        const OrderActivityUpdate& u = a.update;
        if (u.site_id != siteId || u.account_id != accountId ||
            (!tradingDay.empty() && u.trading_day != tradingDay)) {
            // Orders of other scopes stay in the set for a call that asks for them.
            ++it;
            continue;
        }
        firstSeen.push_back(summaryOf(a));
        // The bit and the removal belong together: without the bit, the next report in the same
        // lifecycle would put the order back in the set.
        entry.taken |= lifecycleBit(a.lifecycle);
        it = unfinished_open_untaken_.erase(it);
    }
    return count;
}

std::vector<OrderActivity> OrderActivityBook::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OrderActivity> out;
    out.reserve(activities_.size());
    for (const auto& entry : activities_) out.push_back(entry.second);
    return out;
}

// Tells whether an unfinished open order for this position is missing from the caller's set of
// client order ids. The trading day must be equal here; an empty one is no wildcard as it is in
// the unfinished-open queries.
bool OrderActivityBook::hasUnattributedActiveOpen(const PositionKey& key, const std::string& tradingDay,
                                                  const std::set<std::string>& clientOrderIds) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : activities_) {
        const OrderActivity& a = entry.second;
        const OrderActivityUpdate& u = a.update;
        if (u.offset_flag != Offset::OPEN || u.site_id != key.site_id || u.account_id != key.account_id ||
            u.exchange_id != key.exchange_id || u.instrument_id != key.instrument_id ||
            u.hedge_flag != key.hedge_flag || u.trading_day != tradingDay) {
            continue;
        }
        if (a.lifecycle == ActivityLifecycle::SETTLED || a.lifecycle == ActivityLifecycle::RELEASED) continue;
        // An order without a client order id cannot appear in the set, so it counts as
        // unattributed.
        if (u.client_order_id.empty() || clientOrderIds.count(u.client_order_id) == 0) return true;
    }
    return false;
}

// One query is active at a time, and reports from the one displaced are dropped from now on. The
// returned id lets the caller put that query back through cancelQuery if the new one does not go
// ahead.
std::uint64_t OrderActivityBook::beginQuery(std::uint64_t queryRequestId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t displaced = active_query_id_;
    active_query_id_ = queryRequestId;
    return displaced;
}

// Acts only while the given query is still the active one. If 6 displaced 5, cancelling 6 brings 5
// back; if 7 has started since, 7 stays.
void OrderActivityBook::cancelQuery(std::uint64_t queryRequestId, std::uint64_t displacedQueryId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_query_id_ == queryRequestId) active_query_id_ = displacedQueryId;
}

void OrderActivityBook::completeQuery(std::uint64_t queryRequestId) { cancelQuery(queryRequestId); }

bool OrderActivityBook::isActiveQuery(std::uint64_t queryRequestId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An id of 0 stands for no query, so it is not reported as active even when no query is
    // running.
    return queryRequestId != 0 && queryRequestId == active_query_id_;
}

std::uint64_t OrderActivityBook::generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

// Removes settled and released orders from days before the given one and returns how many. Days
// are compared as text, so they need a fixed-width form with the year first. The given day itself
// is kept.
std::size_t OrderActivityBook::forgetFinishedBefore(const std::string& tradingDay) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> gone;
    for (auto it = activities_.begin(); it != activities_.end();) {
        const OrderActivity& a = it->second;
        // A final order whose fills are all applied (or that had none); one still waiting for
        // a fill's trade stays, so that trade still finds it.
        const bool finished = a.lifecycle == ActivityLifecycle::SETTLED ||
                              a.lifecycle == ActivityLifecycle::RELEASED;
        if (!finished || a.update.trading_day >= tradingDay) {
            ++it;
            continue;
        }
        // Both calls need the activity's fields, and a refers to the map element, so they and the
        // copy of its id come before the erase.
        indexRemoveLocked(a);
        untrackOpenLocked(a.activity_id);
        gone.insert(a.activity_id);
        it = activities_.erase(it);
    }
    // With nothing removed, the generation stays the same and no change is signalled.
    if (gone.empty()) return 0;
    // Aliases do not disappear with their activity. Without this pass the table would keep growing
    // with entries that lead nowhere.
    for (auto alias = ref_aliases_.begin(); alias != ref_aliases_.end();) {
        alias = gone.count(alias->second) != 0 ? ref_aliases_.erase(alias) : std::next(alias);
    }
    ++generation_;
    return gone.size();
}

// Lists ids whatever the lifecycle, so orders still unfinished are included. An id shared by two
// activities appears twice.
std::vector<std::string> OrderActivityBook::clientOrderIdsBefore(
    const std::string& tradingDay) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& entry : activities_) {
        const OrderActivityUpdate& u = entry.second.update;
        if (u.trading_day < tradingDay && !u.client_order_id.empty()) ids.push_back(u.client_order_id);
    }
    return ids;
}

std::size_t OrderActivityBook::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return activities_.size();
}

std::size_t OrderActivityBook::aliasCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ref_aliases_.size();
}

// The derived tables are cleared along with the activities, since the open entries hold addresses
// into them. The generation goes up instead of restarting, so a reader comparing it with an
// earlier value notices the reset. The active query ends as well, and its later answers are
// dropped.
void OrderActivityBook::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    activities_.clear();
    ref_aliases_.clear();
    identity_index_.clear();
    close_key_index_.clear();
    unfinished_open_.clear();
    unfinished_open_counts_.clear();
    unfinished_open_untaken_.clear();
    identity_conflict_ = false;
    active_query_id_ = 0;
    ++generation_;
}

}  // namespace close_freeze
