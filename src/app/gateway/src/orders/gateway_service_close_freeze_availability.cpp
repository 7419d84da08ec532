// Close-freeze availability: the broker facts of one position, taken from the close-freeze
// rows of the local position book, handed to the order activity book; the shadow comparison
// of close orders; the observe log after each position refresh; the fact reconstruction check.

#include <algorithm>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "positions/position_book_state.h"
#include "positions/trade_returns_state.h"

namespace {

using close_freeze::AvailabilityReadiness;
using close_freeze::PositionAvailability;
using close_freeze::PositionSnapshotView;
using RowsByDate = std::map<ports::trading::PositionDate, GatewayService::CloseFreezePositionRow>;

const char* boolText(bool value) { return value ? "true" : "false"; }

// The key's rows summed over its position dates into the view's volumes and frozen fields.
void sumRowsInto(const RowsByDate& rows, PositionSnapshotView& view) {
    // The sums are added to whatever the view already holds, so it must come in with zero volumes;
    // both callers pass a fresh one. With one dated row of today_volume 2 and another of
    // history_volume 3, the view ends at today 2, yesterday 3 and, below, position 5.
    for (const auto& dated : rows) {
        const GatewayService::CloseFreezePositionRow& r = dated.second;
        view.today_position += r.today_volume;
        view.yesterday_position += r.history_volume;
        view.long_frozen += r.long_frozen;
        view.short_frozen += r.short_frozen;
        view.strike_frozen += r.strike_frozen;
        view.yd_strike_frozen += r.yd_strike_frozen;
        view.abandon_frozen += r.abandon_frozen;
        view.comb_long_frozen += r.comb_long_frozen;
        view.comb_short_frozen += r.comb_short_frozen;
    }
    // The total is derived from the two sums, so position equals today plus yesterday by
    // construction.
    view.position = view.today_position + view.yesterday_position;
}

// The position as the broker holds it now: the live book is the answer's position moved by
// every trade applied since (a close's reservation settles when its trade is applied, an open
// is the broker's to close at once), and the long lots standing exercise declarations hold,
// moved by the declarations since the answer and by their executions.
void usePositionSinceAnswer(const gateway_detail::PositionBookState& b,
                            const close_freeze::PositionKey& key, PositionSnapshotView& view) {
    // Before the book is initialized the view keeps the sums sumRowsInto left in it, as it also
    // does below when the book has no entry for the instrument.
    if (!b.positionBookInitialized) return;
    // The book key carries no side: one entry holds the long and the short lots, and the side of
    // the availability key picks between them below.
    const auto found = b.localPositionBook.find(
        GatewayService::makePositionBookKey(key.exchange_id, key.instrument_id, key.hedge_flag));
    if (found == b.localPositionBook.end()) return;
    const GatewayService::PositionDetail& entry = found->second;
    const bool isLong = key.position_side == close_freeze::PositionSide::LONG;
    // These assignments replace the row sums instead of adding to them, so this must run after
    // sumRowsInto. Rows summing to 5 with a live entry of long_today 2 and long_yesterday 1 give
    // position 3. A negative count becomes 0, and the long_frozen, short_frozen, abandon and comb
    // fields keep their row values.
    view.today_position = std::max(isLong ? entry.long_today : entry.short_today, 0);
    view.yesterday_position = std::max(isLong ? entry.long_yesterday : entry.short_yesterday, 0);
    view.position = view.today_position + view.yesterday_position;
    // The entry tracks exercise holds for long lots, so a short key keeps the strike volumes
    // summed from its rows.
    if (isLong) {
        view.strike_frozen = std::max(entry.long_exercise_held_today, 0);
        view.yd_strike_frozen = std::max(entry.long_exercise_held_yesterday, 0);
    }
}

// The total position is not tested because it is the sum of the first two volumes. One frozen lot
// is enough to return true even when no position is left.
bool anyAboveZero(const PositionSnapshotView& v) {
    return v.today_position > 0 || v.yesterday_position > 0 || v.long_frozen > 0 ||
           v.short_frozen > 0 || v.strike_frozen > 0 || v.yd_strike_frozen > 0 ||
           v.abandon_frozen > 0 || v.comb_long_frozen > 0 || v.comb_short_frozen > 0;
}

// MATCH when the shadow verdict agrees with the broker's accept or reject; other outcomes
// cannot be compared.
const char* decisionComparison(const GatewayService::ShadowOrderComparison& c) {
    // A result such as PENDING or NOT_SENT is neither accept nor reject and ends as
    // NOT_COMPARABLE. For a REJECTED order, accepted is false, so a shadow verdict of false gives
    // MATCH and true gives MISMATCH.
    const bool accepted = c.ctp_result == "ACCEPTED";
    if (!accepted && c.ctp_result != "REJECTED") return "NOT_COMPARABLE";
    return c.shadow_accepted == accepted ? "MATCH" : "MISMATCH";
}

// The brace opened here stays open: each caller appends its own fields and the closing brace.
std::string shadowHead(const char* event, const GatewayService::ShadowOrderComparison& c) {
    return std::string("{event=") + event + ",client_order_id=" + c.client_order_id +
           ",source=" + c.source + ",owner_id=" + c.owner_id;
}

}  // namespace

// Hands out a reference without taking positionBookMutex. The methods here call the activity book
// outside that mutex.
close_freeze::OrderActivityBook& GatewayService::orderActivityBook() {
    return positionBook->orderActivity;
}

// Site and account are those of the current login, so the same instrument gives a different key
// after an account change. Without a login value the field may be empty, and
// captureCloseFreezeAvailability refuses a key with an empty site or account.
close_freeze::PositionKey GatewayService::makeAvailabilityKey(const std::string& exchangeId,
                                                              const std::string& instrumentId,
                                                              ports::trading::HedgeFlag hedgeFlag,
                                                              close_freeze::PositionSide side) const {
    close_freeze::PositionKey key;
    key.site_id = currentSiteId();
    key.account_id = currentLoginAccountId();
    key.exchange_id = exchangeId;
    key.instrument_id = instrumentId;
    key.hedge_flag = hedgeFlag;
    key.position_side = side;
    return key;
}

// True means that facts were written to out, not that they may be used: the caller must still look
// at readiness. False is returned for a null out, an empty text field in the key or an unknown
// trading day, and out is then left untouched.
bool GatewayService::captureCloseFreezeAvailability(const close_freeze::PositionKey& key,
                                                    PositionAvailability* out) {
    if (!out || key.exchange_id.empty() || key.instrument_id.empty() || key.site_id.empty() ||
        key.account_id.empty()) {
        return false;
    }
    // The day is read once, so every attempt below describes the same trading day.
    const std::string tradingDay = getTradingDay();
    if (tradingDay.empty()) return false;

    // The activity generation moves with every order return on any instrument, so a capture
    // racing an unrelated return is taken again rather than refusing the close.
    constexpr int kCaptureAttempts = 4;
    // Attempts follow each other without a wait. Any readiness other than RECONCILE_DEFERRED ends
    // the loop at once; if the fourth attempt is still deferred, the method returns true with that
    // readiness left in out.
    for (int attempt = 1;; ++attempt) {
        captureCloseFreezeAvailabilityOnce(key, tradingDay, out);
        if (out->readiness != AvailabilityReadiness::RECONCILE_DEFERRED ||
            attempt == kCaptureAttempts) {
            return true;
        }
    }
}

// An optimistic read over two sources that share no lock. It notes the activity generation and the
// snapshot epoch, builds the view, asks the activity book, then compares both counters again. If
// either has moved, the result is marked deferred and captureCloseFreezeAvailability decides
// whether to try again.
void GatewayService::captureCloseFreezeAvailabilityOnce(const close_freeze::PositionKey& key,
                                                        const std::string& tradingDay,
                                                        PositionAvailability* out) {
    close_freeze::OrderActivityBook& activities = orderActivityBook();
    PositionSnapshotView view;
    view.key = key;
    view.trading_day = tradingDay;
    view.login_generation = currentSessionGen();
    // Read before the position rows, so an order return that arrives at any moment between here
    // and the final check shows up as a changed generation.
    view.order_generation = activities.generation();
    std::uint64_t epoch = 0;
    {
        const gateway_detail::PositionBookState& b = *positionBook;
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        const auto rows = b.closeFreezePositionRows.find(key);
        // A key without rows is not an error: the frozen volumes stay as the fresh view has them,
        // and the live book may still supply a position.
        if (rows != b.closeFreezePositionRows.end()) sumRowsInto(rows->second, view);
        usePositionSinceAnswer(b, key, view);
        // Orders of closes replayed across the snapshot have filled since it counted them,
        // and closes it counted working have since filled or ended.
        const auto replayed = b.replayedCloseVolumes.find(key);
        // Both counts are lots whose freeze is still in the rows although the close behind it is
        // over. With 2 replayed and 1 released, gone is 3, and a frozen volume of 5 drops to 2.
        const std::int32_t gone = (replayed == b.replayedCloseVolumes.end() ? 0 : replayed->second) +
                                  b.snapshotCloseFreezes.released(key);
        if (gone > 0) {
            // A long position is closed by selling, so its closes are frozen on the short side,
            // and those of a short position on the long side. Swapping the two would reduce the
            // wrong counter.
            std::int32_t& closeFrozen = key.position_side == close_freeze::PositionSide::LONG
                                            ? view.short_frozen
                                            : view.long_frozen;
            // Floored at zero, because gone can exceed what the rows still show as frozen: 2
            // frozen with 3 gone gives 0, not -1.
            closeFrozen = std::max(closeFrozen - gone, 0);
        }
        const auto revision = b.positionKeyRevisions.find(key);
        // A key with no recorded revision reports 0.
        view.position_revision = revision == b.positionKeyRevisions.end() ? 0 : revision->second;
        view.snapshot_revision = view.position_revision;
        // Copied under the same lock as the rows, so the epoch belongs to exactly the state summed
        // above.
        epoch = b.positionSnapshotEpoch;
        view.position_initialized = b.positionBookInitialized;
    }
    view.book_revision = epoch;

    *out = activities.captureAvailability(view);

    // The position mutex was free while the activity book worked, so a new snapshot may have
    // replaced the rows meanwhile. The epoch is read again under the lock to find out.
    std::uint64_t epochAfter = 0;
    {
        std::lock_guard<std::mutex> lock(positionBook->positionBookMutex);
        epochAfter = positionBook->positionSnapshotEpoch;
    }
    // Either change means the view and the activities may describe different moments. The
    // readiness is overwritten whatever captureAvailability decided, while the other fields of out
    // stay filled.
    if (epochAfter != epoch || activities.generation() != view.order_generation) {
        out->readiness = AvailabilityReadiness::RECONCILE_DEFERRED;
    }
}

// ---- Shadow comparison ------------------------------------------------------------------------

void GatewayService::fileShadowOrderComparison(ShadowOrderComparison comparison) {
    // The later steps find a comparison by its client order id, so one without an id could never
    // be completed.
    if (comparison.client_order_id.empty()) return;
    // The key needs its own string, because the comparison holding the id is moved into the table
    // in the same call. Filing the same id again replaces the earlier comparison.
    std::string id = comparison.client_order_id;
    std::lock_guard<std::mutex> lock(positionBook->shadowComparisonsMutex);
    positionBook->shadowComparisons.insert_or_assign(std::move(id), std::move(comparison));
}

// Completes the submission half of a filed comparison; an id that was never filed is ignored. The
// refresh flush passes over a comparison until this has run.
void GatewayService::recordShadowSubmissionResult(const std::string& clientOrderId, bool apiCalled,
                                                  int apiReturn) {
    ShadowOrderComparison copy;
    {
        std::lock_guard<std::mutex> lock(positionBook->shadowComparisonsMutex);
        const auto found = positionBook->shadowComparisons.find(clientOrderId);
        if (found == positionBook->shadowComparisons.end()) return;
        ShadowOrderComparison& c = found->second;
        c.submission_recorded = true;
        c.legacy_api_called = apiCalled;
        c.legacy_api_return = apiReturn;
        // A call that was not made or returned nonzero gets NOT_SENT, which lets the flush report
        // it without waiting for a broker result. After a successful call ctp_result is left
        // alone, so a result that arrived first is not lost.
        if (apiReturn != 0 || !apiCalled) c.ctp_result = "NOT_SENT";
        // The log line is built from a copy, so the mutex is not held while logging.
        copy = c;
    }
    LOG_INFO(shadowHead("close_freeze_shadow_submit", copy) +
             ",shadow_accepted=" + boolText(copy.shadow_accepted) +
             ",shadow_error=" + copy.shadow_error +
             ",legacy_api_called=" + boolText(copy.legacy_api_called) +
             ",legacy_api_return=" + std::to_string(copy.legacy_api_return) + "}");
}

// Records the broker's half of the comparison. It may run before or after
// recordShadowSubmissionResult, as the two write different fields except for NOT_SENT. A repeated
// call overwrites the earlier result.
void GatewayService::recordShadowCtpResult(const std::string& clientOrderId,
                                           const std::string& ctpResult, int ctpErrorId) {
    if (clientOrderId.empty()) return;
    ShadowOrderComparison copy;
    {
        std::lock_guard<std::mutex> lock(positionBook->shadowComparisonsMutex);
        const auto found = positionBook->shadowComparisons.find(clientOrderId);
        if (found == positionBook->shadowComparisons.end()) return;
        found->second.ctp_result = ctpResult;
        found->second.ctp_error_id = ctpErrorId;
        copy = found->second;
    }
    LOG_INFO(shadowHead("close_freeze_shadow_actual", copy) +
             ",shadow_accepted=" + boolText(copy.shadow_accepted) +
             ",shadow_error=" + copy.shadow_error + ",ctp_result=" + copy.ctp_result +
             ",ctp_error_id=" + std::to_string(copy.ctp_error_id) +
             ",decision_comparison=" + decisionComparison(copy) + "}");
}

// Works in three steps: copy the finished comparisons under their mutex, capture and log each with
// no lock held, then erase it. Unfinished ones stay in the table for a later refresh.
void GatewayService::flushShadowComparisonsAfterPositionRefresh() {
    std::vector<ShadowOrderComparison> ready;
    {
        std::lock_guard<std::mutex> lock(positionBook->shadowComparisonsMutex);
        for (const auto& entry : positionBook->shadowComparisons) {
            const ShadowOrderComparison& c = entry.second;
            // Both halves are needed: a broker result without a recorded submission waits, and so
            // does a submission whose result is still PENDING.
            if (c.submission_recorded && c.ctp_result != "PENDING") ready.push_back(c);
        }
    }
    // Logged in id order, whatever order the table keeps.
    std::sort(ready.begin(), ready.end(),
              [](const ShadowOrderComparison& a, const ShadowOrderComparison& b) {
                  return a.client_order_id < b.client_order_id;
              });
    for (const ShadowOrderComparison& c : ready) {
        PositionAvailability after;
        // Without a capture from before the order there is nothing to compare with, so no capture
        // is made now and the after fields are logged as missing too.
        const bool afterOk = c.availability_captured &&
                             captureCloseFreezeAvailability(c.position_key, &after);
        const PositionAvailability& before = c.availability_before;
        const bool beforeOk = c.availability_captured;
        // A missing volume is logged as -1, which cannot be mistaken for a real zero. Revisions
        // are unsigned, so a missing one is logged as 0.
        auto volume = [](bool ok, std::int32_t v) { return std::to_string(ok ? v : -1); };
        auto revision = [](bool ok, std::uint64_t v) { return std::to_string(ok ? v : 0); };
        const std::int32_t beforeFrozen = beforeOk ? before.ctp_close_frozen : -1;
        const std::int32_t afterFrozen = afterOk ? after.ctp_close_frozen : -1;
        // From 5 frozen before to 2 after the delta is -3. It is also 0 when either side is
        // missing, so read it together with the two volumes logged before it.
        const std::int32_t delta =
            beforeFrozen >= 0 && afterFrozen >= 0 ? afterFrozen - beforeFrozen : 0;
        LOG_INFO(shadowHead("close_freeze_shadow_comparison", c) +
                 ",renderer_precheck=" + c.renderer_precheck +
                 ",shadow_accepted=" + boolText(c.shadow_accepted) +
                 ",shadow_error=" + c.shadow_error +
                 ",legacy_api_called=" + boolText(c.legacy_api_called) +
                 ",legacy_api_return=" + std::to_string(c.legacy_api_return) +
                 ",ctp_result=" + c.ctp_result + ",ctp_error_id=" + std::to_string(c.ctp_error_id) +
                 ",decision_comparison=" + decisionComparison(c) +
                 ",before_close_frozen=" + std::to_string(beforeFrozen) +
                 ",after_close_frozen=" + std::to_string(afterFrozen) +
                 ",close_frozen_delta=" + std::to_string(delta) +
                 ",before_unclassified_extra_frozen=" +
                 volume(beforeOk, before.ctp_unclassified_extra_frozen) +
                 ",after_unclassified_extra_frozen=" +
                 volume(afterOk, after.ctp_unclassified_extra_frozen) +
                 ",before_ctp_active_close=" + volume(beforeOk, before.ctp_active_close_volume) +
                 ",after_ctp_active_close=" + volume(afterOk, after.ctp_active_close_volume) +
                 ",before_unexplained_frozen=" + volume(beforeOk, before.unexplained_frozen_volume) +
                 ",after_unexplained_frozen=" + volume(afterOk, after.unexplained_frozen_volume) +
                 ",before_position_revision=" + revision(beforeOk, before.position_revision) +
                 ",after_position_revision=" + revision(afterOk, after.position_revision) + "}");
        // Taken again just for the erase, so that the next refresh does not report this comparison
        // a second time.
        std::lock_guard<std::mutex> lock(positionBook->shadowComparisonsMutex);
        positionBook->shadowComparisons.erase(c.client_order_id);
    }
}

// Logs the row sums as they stand, without the live book, the replayed closes or the repeated
// attempts that captureCloseFreezeAvailability applies. Its figures can therefore differ from
// those of a capture made at the same time.
void GatewayService::logObserveAvailabilitySnapshot() {
    const std::string tradingDay = getTradingDay();
    if (tradingDay.empty()) {
        LOG_WARN("[CloseFreezeObserve] skipped: trading day is unavailable, login_generation=" +
                 std::to_string(currentSessionGen()));
        return;
    }
    // Rows, revisions, epoch and the initialized flag are copied under one lock so that they match
    // each other; the captures and log lines then run without it.
    gateway_detail::CloseFreezeRows rows;
    std::map<close_freeze::PositionKey, std::uint64_t> revisions;
    std::uint64_t epoch = 0;
    bool initialized = false;
    {
        const gateway_detail::PositionBookState& b = *positionBook;
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        rows = b.closeFreezePositionRows;
        revisions = b.positionKeyRevisions;
        epoch = b.positionSnapshotEpoch;
        initialized = b.positionBookInitialized;
    }
    const std::uint64_t generation = currentSessionGen();
    close_freeze::OrderActivityBook& activities = orderActivityBook();
    for (const auto& keyed : rows) {
        PositionSnapshotView view;
        view.key = keyed.first;
        view.trading_day = tradingDay;
        sumRowsInto(keyed.second, view);
        // Keys whose rows are all at zero would only fill the log.
        if (!anyAboveZero(view)) continue;
        const auto revision = revisions.find(keyed.first);
        view.position_revision = revision == revisions.end() ? 0 : revision->second;
        view.login_generation = generation;
        view.book_revision = epoch;
        view.position_initialized = initialized;
        const PositionAvailability a = activities.captureAvailability(view);
        const close_freeze::PositionKey& k = keyed.first;
        LOG_INFO("[CloseFreezeObserve] site=" + k.site_id + " account=" + k.account_id + " key=" +
                 k.exchange_id + "|" + k.instrument_id +
                 "|hedge=" + gateway_detail::hedgeFlagText(k.hedge_flag) +
                 "|side=" + close_freeze::toString(k.position_side) + " mode=" + a.basis +
                 " login_generation=" + std::to_string(a.login_generation) +
                 " revision=" + std::to_string(a.position_revision) +
                 " order_generation=" + std::to_string(a.order_generation) +
                 " position=" + std::to_string(a.position) +
                 " active_close=" + std::to_string(a.ctp_active_close_volume) +
                 " pending_position_apply=" + std::to_string(a.pending_position_apply_volume) +
                 " close_frozen=" + std::to_string(a.ctp_close_frozen) +
                 " unexplained_frozen=" + std::to_string(a.unexplained_frozen_volume) +
                 " readiness=" + close_freeze::toString(a.readiness));
    }
}

// ---- Fact reconstruction check ------------------------------------------------------------------

namespace {

// Always returns false, so a check can store its code and leave in one statement. The reason
// pointer may be null.
bool failWith(std::string* reason, const char* code) {
    if (reason) *reason = code;
    return false;
}

// Reaching the limit is allowed, passing it is not: 3 lots frozen on a position of 3 pass, 4 do
// not. The today and yesterday parts are checked separately, since a fitting total can still hide
// too many lots frozen on one of them.
bool exceedsCapacity(const PositionAvailability& a) {
    return a.frozen.general > a.position || a.frozen.today > a.today_position ||
           a.frozen.yesterday > a.yesterday_position || a.ctp_active_close_volume > a.position;
}

void logFreezeUncertain(const PositionAvailability& a) {
    auto n = [](std::int32_t v) { return std::to_string(v); };
    LOG_WARN("[CloseFreezeFact] FREEZE_UNCERTAIN blocks bootstrap: instrument=" +
             a.key.instrument_id + " exchange=" + a.key.exchange_id +
             " side=" + close_freeze::toString(a.key.position_side) + " position=" + n(a.position) +
             " close_frozen=" + n(a.ctp_close_frozen) + " strike_frozen=" + n(a.strike_frozen) +
             " yd_strike_frozen=" + n(a.yd_strike_frozen) +
             " abandon_frozen=" + n(a.abandon_frozen) +
             " comb_long_frozen=" + n(a.comb_long_frozen) +
             " comb_short_frozen=" + n(a.comb_short_frozen) +
             " active_close=" + n(a.ctp_active_close_volume) +
             " pending_position_apply=" + n(a.pending_position_apply_volume));
}

// An activity without a close side does not count as a close, and SETTLED or RELEASED ones no
// longer need a position behind them.
bool isLiveCloseActivity(const close_freeze::OrderActivity& a) {
    return a.close_side.has_value() && a.lifecycle != close_freeze::ActivityLifecycle::SETTLED &&
           a.lifecycle != close_freeze::ActivityLifecycle::RELEASED;
}

}  // namespace

// Runs its checks in order and stops at the first failure, so reason names one cause even if
// several apply: the book is initialized, each position's facts are ready and within capacity,
// each live close has a position key, and no older close trade is pending. On success reason is
// not written.
bool GatewayService::validateFactReconstruction(std::string* reason) {
    std::vector<close_freeze::PositionKey> keys;
    std::uint64_t snapshotEpoch = 0;
    {
        // The keys are copied out because the capture below locks positionBookMutex itself;
        // holding it across that call would deadlock.
        const gateway_detail::PositionBookState& b = *positionBook;
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        if (!b.positionBookInitialized) return failWith(reason, "POSITION_NOT_INITIALIZED");
        for (const auto& row : b.closeFreezePositionRows) keys.push_back(row.first);
        snapshotEpoch = b.positionSnapshotEpoch;
    }

    for (const auto& key : keys) {
        PositionAvailability a;
        // Fails here when the trading day is unknown or a key field is empty.
        if (!captureCloseFreezeAvailability(key, &a)) {
            return failWith(reason, "FACT_INVARIANT_FAILED");
        }
        if (a.readiness == AvailabilityReadiness::READY) {
            if (exceedsCapacity(a)) return failWith(reason, "FACT_INVARIANT_FAILED");
            continue;
        }
        if (a.readiness == AvailabilityReadiness::FREEZE_UNCERTAIN) {
            logFreezeUncertain(a);
            return failWith(reason, "FREEZE_UNCERTAIN");
        }
        // Reached by every other readiness, including a capture still deferred after its last
        // attempt.
        return failWith(reason, "FACT_INVARIANT_FAILED");
    }

    // Only the logged-in account's closes of this day: the book also keeps another account's
    // working orders for its next login, and an earlier day's that the broker no longer lists.
    const std::string site = currentSiteId();
    const std::string account = currentLoginAccountId();
    const std::string day = getTradingDay();
    for (const auto& activity : orderActivityBook().snapshot()) {
        if (!isLiveCloseActivity(activity)) continue;
        const close_freeze::OrderActivityUpdate& u = activity.update;
        if (u.site_id != site || u.account_id != account || u.trading_day != day) continue;
        // Dereferenced without a test: the filter above has let through just activities that have
        // a close side.
        const auto key = close_freeze::OrderActivityBook::closeKeyOf(activity);
        // Compared with the keys collected at the start. A key counts as present even if its rows
        // hold zero volume, so the failure means there is no row at all for the close.
        if (std::find(keys.begin(), keys.end(), *key) == keys.end()) {
            return failWith(reason, "ZERO_POSITION_ACTIVITY");
        }
    }

    // A close the login's snapshot should have reconciled and did not. One tracked on that
    // snapshot (a fill after it, replayed from the cut-off or live) waits for the next one, as
    // every live close does: a fill during the loading fails nothing.
    {
        auto& trades = *tradeReturns;
        std::lock_guard<std::mutex> lock(trades.pendingCloseTradesMutex);
        for (const auto& entry : trades.pendingCloseTrades) {
            for (const auto& p : entry.second) {
                // With snapshotEpoch 7, a trade tracked at epoch 6 fails the check, while one
                // tracked at 7 is left to wait. The epoch is the one copied with the keys, not a
                // fresh reading.
                if (p.snapshot_epoch < snapshotEpoch) {
                    return failWith(reason, "PENDING_TRADES_UNRECONCILED");
                }
            }
        }
    }
    return true;
}
