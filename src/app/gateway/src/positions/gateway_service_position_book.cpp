// The local position book: snapshot refresh (position query), detail refresh (position-detail
// query), their cancels and the reset. Rows arrive on the trader callback thread; refresh
// starts and cancels come from the query closures and the error handler.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <tuple>

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "ports/trading/trading_api.h"
#include "common/text_trim.h"
#include "orders/login_order_hold.h"
#include "positions/position_book_state.h"

namespace pt = ports::trading;
using gateway_detail::PositionBook;
using Lot = GatewayService::PositionDetail::Lot;

namespace gateway_detail {

// The returned text becomes the last part of a position book key, so changing a word here changes
// the keys. Values outside the three named flags share "UNKNOWN" and so meet in one entry per
// exchange and instrument.
const char* hedgeFlagText(pt::HedgeFlag flag) {
    switch (flag) {
        case pt::HedgeFlag::SPECULATION: return "SPECULATION";
        case pt::HedgeFlag::ARBITRAGE: return "ARBITRAGE";
        case pt::HedgeFlag::HEDGE: return "HEDGE";
        default: return "UNKNOWN";
    }
}

// Splits a row's held volume so that today plus yesterday equals max(position, 0), whatever the
// row claims. Position 5 with today 2 gives 2 and 3; position 5 with today 7 gives 5 and 0; a
// negative position gives 0 and 0.
PositionVolumeSplit splitPositionVolumes(std::int32_t position, std::int32_t todayPosition) {
    const std::int32_t held = std::max(position, 0);
    PositionVolumeSplit split;
    split.today = std::min(std::max(todayPosition, 0), held);
    split.yesterday = held - split.today;
    return split;
}

// Rolls the live book over to a new trading day: what was today's becomes yesterday's, volumes and
// lots together. Setting todayOf first makes a second call for the same day a no-op, so lots are
// not carried twice. An empty day changes nothing. The caller holds positionBookMutex.
void carryTodayIntoYesterdayLocked(PositionBookState& b, const std::string& day) {
    if (day.empty() || b.todayOf == day) return;
    b.todayOf = day;
    const auto carry = [](std::int32_t& today, std::deque<GatewayService::PositionDetail::Lot>& todayLots,
                          std::int32_t& yesterday,
                          std::deque<GatewayService::PositionDetail::Lot>& yesterdayLots) {
        yesterday += today;
        today = 0;
        // Today's lots go behind the older ones, so each queue keeps its order across the day
        // change. They are moved from, hence the clear that follows.
        for (auto& lot : todayLots) yesterdayLots.push_back(std::move(lot));
        todayLots.clear();
    };
    for (auto& entry : b.localPositionBook) {
        auto& d = entry.second;
        carry(d.long_today, d.long_today_lots, d.long_yesterday, d.long_yesterday_lots);
        carry(d.short_today, d.short_today_lots, d.short_yesterday, d.short_yesterday_lots);
        // Lots held by exercise declarations move with the lots themselves. The short side has no
        // such fields to carry, as declarations hold long lots here.
        d.long_exercise_held_yesterday += d.long_exercise_held_today;
        d.long_exercise_held_today = 0;
    }
}

// Gives the closes whose frozen lots are still unknown the figures of a fresh position answer. It
// reads localPositionBook, so it must run after the new book has been swapped in and with the book
// lock held.
void fitUnknownCloseFreezesLocked(PositionBookState& b) {
    // The answer's own held figures: what declarations held when it was computed.
    b.heldOverGuessedFreeze.clear();
    for (const auto& entry : b.localPositionBook) {
        if (!b.closeOrderFreezes.anyUnknown(entry.first)) continue;
        const GatewayService::PositionDetail& d = entry.second;
        CloseOrderFreezes::Answer answer;
        // Free lots are the bucket less what declarations hold: 3 today with 1 held leaves 2 free.
        // Both steps are floored at zero, so a held figure above the bucket gives 0 and not a
        // negative count.
        answer.freeToday = std::max(d.long_today - std::max(d.long_exercise_held_today, 0), 0);
        answer.freeYesterday =
            std::max(d.long_yesterday - std::max(d.long_exercise_held_yesterday, 0), 0);
        // Sell closes freeze on the short side of the long row, which is why short_frozen is read
        // from long_row_frozen.
        answer.closeFrozen = d.long_row_frozen.short_frozen;
        const bool decided = b.closeOrderFreezes.resolveUnknown(entry.first, answer);
        LOG_INFO("GatewayService: close freezes of a login's closes from the position answer, key=" +
                 entry.first + ", close_frozen=" + std::to_string(answer.closeFrozen) +
                 ", free_today=" + std::to_string(answer.freeToday) +
                 ", free_yesterday=" + std::to_string(answer.freeYesterday) +
                 ", decided=" + (decided ? "1" : "0"));
    }
}

// Ends a running refresh, snapshot or detail, without touching the live book. It returns the
// generation it ended, or 0 when none was running. Late rows of that answer are then turned away,
// since the apply methods check positionBookRefreshActive.
std::uint64_t abandonRefreshOfEndedDayLocked(PositionBookState& b) {
    if (!b.positionBookRefreshActive) return 0;
    const std::uint64_t abandoned = b.positionBookRefreshGeneration;
    b.stagingPositionBook.clear();
    b.stagingCloseFreezePositionRows.clear();
    b.stagingStartOfDay.clear();
    b.positionBookRefreshActive = false;
    b.detailRefreshRunning = false;
    b.detailRefreshTouchedKeys.clear();
    b.detailRefreshRepeatWanted = false;
    b.exerciseMovedDuringRefresh.clear();
    return abandoned;
}

}  // namespace gateway_detail

namespace {

// Rejects NaN, infinities, zero and negatives, so a price or cost that passes can be used in a
// division or marked valid.
bool positiveFinite(double value) { return std::isfinite(value) && value > 0.0; }

std::int32_t clampZero(std::int32_t value) { return value < 0 ? 0 : value; }

// Adds instead of assigning because several rows can feed one side of a key, such as separate
// today and history rows. Negative fields count as zero so that one odd row cannot lower what
// another row reported.
void addFrozen(GatewayService::PositionFrozenVolumes& into, const pt::PositionUpdate& row) {
    into.long_frozen += clampZero(row.long_frozen);
    into.short_frozen += clampZero(row.short_frozen);
    into.strike_frozen += clampZero(row.strike_frozen);
    into.yd_strike_frozen += clampZero(row.yd_strike_frozen);
    into.abandon_frozen += clampZero(row.abandon_frozen);
    into.comb_long_frozen += clampZero(row.comb_long_frozen);
    into.comb_short_frozen += clampZero(row.comb_short_frozen);
}

// The lots of one bucket after a snapshot swap: the exact lots that survive, in their order,
// then the snapshot's average-price lots, then a filler; they always sum to max(volume, 0).
std::deque<Lot> mergeSnapshotLots(const std::deque<Lot>& snapshotLots,
                                  const std::deque<Lot>& previousLots, std::int32_t volume) {
    // Fills the bucket up to `volume` from the best price source downwards. With volume 5,
    // previous exact lots of 2 and 1 and a snapshot lot of 5, the result is 2, 1 and then 2 of the
    // snapshot lot.
    std::int32_t remaining = std::max(volume, 0);
    std::deque<Lot> merged;
    auto take = [&](const Lot& lot) {
        const std::int32_t part = std::min(remaining, lot.volume);
        merged.push_back(lot);
        merged.back().volume = part;
        remaining -= part;
    };
    // Previous lots without an exact price are passed over: the new snapshot brings a fresher
    // average for them. When the exact lots exceed the volume, the later ones are cut, so 4 and 3
    // against a volume of 5 leave 4 and 1.
    for (const Lot& lot : previousLots) {
        if (remaining <= 0) break;
        if (lot.volume > 0 && lot.open_price_exact) take(lot);
    }
    for (const Lot& lot : snapshotLots) {
        if (remaining <= 0) break;
        if (lot.volume > 0) take(lot);
    }
    // The filler keeps the sum invariant when no source covers the rest. It borrows the other
    // fields of a neighbouring lot, such as the settlement price, but its open price is zeroed and
    // marked inexact so that it is not mistaken for a real one.
    if (remaining > 0) {
        Lot filler = !snapshotLots.empty()   ? snapshotLots.front()
                     : !previousLots.empty() ? previousLots.front()
                                             : Lot{};
        filler.volume = remaining;
        filler.open_price = 0.0;
        filler.open_price_exact = false;
        merged.push_back(std::move(filler));
    }
    return merged;
}

// Closed-today lots lead the queue in (open_date, trade_id) order; equal keys keep their
// arrival order; other lots follow in arrival order.
void insertClosedTodayLot(std::deque<Lot>& lots, Lot lot) {
    // The walk stops at the first lot that was not closed today, or at the first closed one that
    // sorts after the new lot. Negating the less-than test steps past equal keys, and that is what
    // keeps their arrival order.
    auto at = lots.begin();
    while (at != lots.end() && at->closed_today &&
           !(std::tie(lot.open_date, lot.trade_id) < std::tie(at->open_date, at->trade_id))) {
        ++at;
    }
    lots.insert(at, std::move(lot));
}

// A row's part of its key's start of day. On SHFE and INE the today row carries no yesterday
// volume of its own; elsewhere the one row of a side carries it.
void addStartOfDay(gateway_detail::StartOfDayVolumes& into, const pt::PositionUpdate& row) {
    // A row with any date other than HISTORY is skipped on these two exchanges, including one
    // whose date is not known.
    if (gateway_service_detail::isShfeOrIne(row.exchange_id) &&
        row.position_date != pt::PositionDate::HISTORY) {
        return;
    }
    const std::int32_t volume = clampZero(row.yd_position);
    if (row.posi_direction == pt::PositionDirection::LONG) into.long_volume += volume;
    if (row.posi_direction == pt::PositionDirection::SHORT) into.short_volume += volume;
}

// References into one PositionDetail, pairing a volume with its lots so that both are changed
// together. It must not outlive the map entry it points into.
struct BucketRef {
    std::int32_t& volume;
    std::deque<Lot>& lots;
};

// Discards the held-back events without sending them, unlike releaseBufferedPositionSnapshots. It
// takes its own mutex, and its callers have let go of positionBookMutex by then.
void dropHeldBackEvents(gateway_detail::PositionBookState& b) {
    std::lock_guard<std::mutex> lock(b.bufferedPositionSnapshotsMutex);
    b.bufferedPositionSnapshots.clear();
    b.bufferedPositionSnapshotGeneration = 0;
}

// A detail row's direction names the side held: BUY is long. Any other value falls to the short
// side, so callers must rule out unknown directions first.
BucketRef detailBucket(GatewayService::PositionDetail& entry, pt::Direction direction, bool today) {
    if (direction == pt::Direction::BUY) {
        return today ? BucketRef{entry.long_today, entry.long_today_lots}
                     : BucketRef{entry.long_yesterday, entry.long_yesterday_lots};
    }
    return today ? BucketRef{entry.short_today, entry.short_today_lots}
                 : BucketRef{entry.short_yesterday, entry.short_yesterday_lots};
}

// Names one of the four buckets of a key, for example "SHFE|rb2410|SPECULATION|LONG|TODAY".
// Writing and looking up detailReportedBuckets both go through here, so the two texts match.
std::string reportedBucket(const std::string& key, pt::Direction side, bool today) {
    return key + (side == pt::Direction::BUY ? "|LONG|" : "|SHORT|") + (today ? "TODAY" : "YESTERDAY");
}

}  // namespace

// Joins the parts as "SHFE|rb2410|SPECULATION". Long and short share the entry, and the texts are
// used exactly as given, so a padded instrument id would make a different key.
std::string GatewayService::makePositionBookKey(const std::string& exchangeId,
                                                const std::string& instrumentId,
                                                pt::HedgeFlag hedgeFlag) {
    return exchangeId + "|" + instrumentId + "|" + gateway_detail::hedgeFlagText(hedgeFlag);
}

// Returns a copy made under accountMutex, so the caller can use it after the lock is gone.
std::string GatewayService::currentLoginAccountId() const {
    std::lock_guard<std::mutex> lock(accountMutex);
    return accountId;
}

// ---- Snapshot refresh ------------------------------------------------------------------------

void GatewayService::beginLocalPositionBookRefresh(std::uint64_t requestId) {
    {
        // Only the staging side is cleared: the live book keeps serving readers until the last row
        // swaps the new one in. Taking over the generation also supersedes any refresh still
        // running, whose later rows no longer match.
        std::lock_guard<std::mutex> lock(positionBook->positionBookMutex);
        positionBook->stagingPositionBook.clear();
        positionBook->stagingCloseFreezePositionRows.clear();
        positionBook->stagingStartOfDay.clear();
        positionBook->positionBookRefreshGeneration = requestId;
        positionBook->positionBookRefreshActive = true;
        // From here on the set collects keys whose declarations move while this answer is on its
        // way; marks left from an earlier refresh would keep old held figures over the new answer.
        positionBook->exerciseMovedDuringRefresh.clear();
        endDetailRefreshTrackingLocked();
    }
    // Called after the book lock is released, since it takes the buffer's mutex and pushes events
    // to the client.
    releaseBufferedPositionSnapshots(requestId);
    LOG_INFO("GatewayService: local position book staging refresh started, generation=" +
             std::to_string(requestId));
}

// Adds one row of a position answer to the staging book. False means the row belongs to no running
// refresh or to another generation, and nothing was changed. A last row without an instrument
// still finishes the refresh, so an empty answer yields an empty, initialized book.
bool GatewayService::applyPositionSnapshotToBook(const pt::PositionUpdate& row, bool isLast,
                                                 std::uint64_t requestId) {
    const bool sided = row.posi_direction == pt::PositionDirection::LONG ||
                       row.posi_direction == pt::PositionDirection::SHORT;
    const bool hasInstrument = !row.instrument_id.empty();
    close_freeze::PositionKey key;
    if (hasInstrument && sided) {
        key = makeAvailabilityKey(row.exchange_id, row.instrument_id, row.hedge_flag,
                                  row.posi_direction == pt::PositionDirection::LONG
                                      ? close_freeze::PositionSide::LONG
                                      : close_freeze::PositionSide::SHORT);
    }

    gateway_detail::PositionBookState& b = *positionBook;
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    // Checked under the same lock as the writes below, so a refresh started or cancelled on
    // another thread cannot slip in between.
    if (!b.positionBookRefreshActive || b.positionBookRefreshGeneration != requestId) return false;

    if (hasInstrument) {
        const std::string bookKey =
            makePositionBookKey(row.exchange_id, row.instrument_id, row.hedge_flag);
        PositionDetail& entry = b.stagingPositionBook[bookKey];
        // The guard also keeps operator[] from creating a start-of-day entry for a row that has no
        // side.
        if (sided) addStartOfDay(b.stagingStartOfDay[bookKey], row);
        // The book entry uses this split for every row, whatever its position_date; the
        // close-freeze rows further down go by the date instead.
        const auto split = gateway_detail::splitPositionVolumes(row.position, row.today_position);
        if (row.posi_direction == pt::PositionDirection::LONG) {
            addFrozen(entry.long_row_frozen, row);
            entry.long_today += split.today;
            entry.long_yesterday += split.yesterday;
            // The row's own figures seed the declaration holds: strike_frozen for today's lots and
            // yd_strike_frozen for yesterday's. From then on moveExerciseHeld shifts them as
            // declarations come and go.
            entry.long_exercise_held_today += clampZero(row.strike_frozen);
            entry.long_exercise_held_yesterday += clampZero(row.yd_strike_frozen);
        } else if (row.posi_direction == pt::PositionDirection::SHORT) {
            addFrozen(entry.short_row_frozen, row);
            entry.short_today += split.today;
            entry.short_yesterday += split.yesterday;
        }
        if (sided) seedPositionLotsFromSnapshot(entry, row, split.today, split.yesterday);

        if (sided) {
            // Kept apart by position_date, unlike the book entry, which merges a side's rows into
            // one.
            CloseFreezePositionRow& facts = b.stagingCloseFreezePositionRows[key][row.position_date];
            addFrozen(facts, row);
            // A dated row counts whole in its own bucket. For position 5 with today_position 2, a
            // TODAY row adds 5 to today, a HISTORY row adds 5 to history, and any other date adds
            // 2 and 3.
            switch (row.position_date) {
                case pt::PositionDate::TODAY: facts.today_volume += clampZero(row.position); break;
                case pt::PositionDate::HISTORY:
                    facts.history_volume += clampZero(row.position);
                    break;
                default:
                    facts.today_volume += split.today;
                    facts.history_volume += split.yesterday;
                    break;
            }
        }
    }

    // Runs under the lock already held, so readers see either the old book or the complete new
    // one.
    if (isLast) finishSnapshotRefreshLocked();
    return true;
}

// Turns a row into at most one lot for today and one for yesterday, both at the row's average
// price, because a position answer does not list single trades. The volumes passed in are the
// split already added to the entry, so lots and volumes grow together.
void GatewayService::seedPositionLotsFromSnapshot(PositionDetail& entry, const pt::PositionUpdate& row,
                                                  std::int32_t today, std::int32_t yesterday) const {
    if (row.instrument_id.empty() || today + yesterday < 1) return;
    const int multiple = cachedVolumeMultiple(row.instrument_id);
    // The average is cost over volume over contract multiple: an open_cost of 105000 on 3 lots
    // with multiple 10 gives 3500. Without a usable multiple or cost the price stays 0.0, and the
    // lot is still added so that the volumes add up.
    const double divisor = row.position > 0 ? row.position : today + yesterday;
    double openPrice = 0.0;
    if (multiple >= 1 && positiveFinite(row.open_cost)) {
        openPrice = row.open_cost / divisor / multiple;
    }
    Lot lot;
    lot.open_price = openPrice;
    // Marking the average as inexact lets mergeSnapshotLots prefer exact lots from the live book,
    // and keeps this average from being carried over as exact at the next snapshot.
    lot.open_price_exact = false;
    if (positiveFinite(row.pre_settlement_price)) {
        lot.last_settlement_price = row.pre_settlement_price;
        lot.last_settlement_price_valid = true;
    }
    const bool isLong = row.posi_direction == pt::PositionDirection::LONG;
    if (!isLong && row.posi_direction != pt::PositionDirection::SHORT) return;
    auto& todayLots = isLong ? entry.long_today_lots : entry.short_today_lots;
    auto& yesterdayLots = isLong ? entry.long_yesterday_lots : entry.short_yesterday_lots;
    if (today > 0) {
        todayLots.push_back(lot);
        todayLots.back().volume = today;
    }
    if (yesterday > 0) {
        yesterdayLots.push_back(lot);
        yesterdayLots.back().volume = yesterday;
    }
}

// A working sell close first reported freezes long lots as the broker froze them when it took
// the close: a close-today today's, a close-yesterday (or any close on SHFE and INE)
// yesterday's, a plain close yesterday's lots no other close nor a declaration holds first.
// Its fills give yesterday's part back first; its end gives back the rest.
// Every close, either side, is also followed against the last position answer's freeze.
void GatewayService::noteCloseOrderFreeze(const gateway::types::OrderUpdateEvent& e) {
    // Opens freeze nothing held, and without a direction the side to be closed cannot be told.
    const bool sided = e.direction == pt::Direction::SELL || e.direction == pt::Direction::BUY;
    if (e.offset == pt::Offset::OPEN || !sided || e.instrument_id.empty()) return;
    // The same order must give the same key in each of its reports, since the key is what ties
    // later reports to the first. An empty key cannot be followed.
    const std::string orderKey = gateway_detail::LoginOrderHold::keyOf(
        e.front_id, e.session_id, gateway_detail::trimString(e.order_ref),
        gateway_detail::trimString(e.exchange_id), gateway_detail::trimString(e.order_sys_id));
    if (orderKey.empty()) return;
    // A report without a hedge flag is booked as SPECULATION, as in moveExerciseHeld, so that it
    // meets the entry of ordinary positions.
    const pt::HedgeFlag hedge =
        e.hedge_flag == pt::HedgeFlag::UNKNOWN ? pt::HedgeFlag::SPECULATION : e.hedge_flag;
    const std::string exchangeId = gateway_detail::trimString(e.exchange_id);
    const std::string instrumentId = gateway_detail::trimString(e.instrument_id);
    const std::string bookKey = makePositionBookKey(exchangeId, instrumentId, hedge);
    // A sell closes the long side, a buy the short one.
    const close_freeze::PositionKey availabilityKey = makeAvailabilityKey(
        exchangeId, instrumentId, hedge,
        e.direction == pt::Direction::SELL ? close_freeze::PositionSide::LONG
                                           : close_freeze::PositionSide::SHORT);
    // Any one of the three signs ends the order. A rejected insert counts even if its remaining
    // volume is still above zero.
    const bool ended = e.order_terminal || e.volume_remaining < 1 ||
                       e.order_submit_status == pt::OrderSubmitStatus::INSERT_REJECTED;
    gateway_detail::PositionBookState& b = *positionBook;
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    // Must come before the SELL check, because this record follows buy closes too;
    // closeOrderFreezes below covers long lots only.
    b.snapshotCloseFreezes.noteClose(orderKey, availabilityKey, e.volume_remaining, !ended);
    if (e.direction != pt::Direction::SELL) return;
    auto& freezes = b.closeOrderFreezes;
    if (ended) {
        freezes.noteEnded(orderKey);
        return;
    }
    // A known order only has its remaining volume updated. The rule and the free lots were fixed
    // at its first report and must not be worked out again from a book that has moved since.
    if (freezes.knows(orderKey)) {
        freezes.noteRemaining(orderKey, e.volume_remaining);
        return;
    }
    using Rule = gateway_detail::CloseOrderFreezes::Rule;
    // On SHFE and INE a plain close falls under YESTERDAY; on other exchanges it takes yesterday's
    // lots first. An explicit close-today is tested first and so holds on every exchange.
    const Rule rule = e.offset == pt::Offset::CLOSE_TODAY ? Rule::TODAY
                      : e.offset == pt::Offset::CLOSE_YESTERDAY ||
                              gateway_service_detail::isShfeOrIne(exchangeId)
                          ? Rule::YESTERDAY
                          : Rule::YESTERDAY_FIRST;
    // Known only when the book is the broker's of this moment: a live report on a built book.
    const auto found = b.localPositionBook.find(bookKey);
    // Query responses are excluded because they may describe a close taken long before, when the
    // book was different. In that case freeYesterday is passed as 0 together with known as false.
    const bool known =
        !e.is_query_response && b.positionBookInitialized && found != b.localPositionBook.end();
    std::int32_t freeYesterday = 0;
    if (known) {
        const auto others = freezes.frozen(bookKey);
        // What this close could still take from yesterday: 6 lots, less 1 held by a declaration, 2
        // frozen by other closes and 1 of unknown freeze, leaves 2. Unknown freezes are charged to
        // yesterday in full.
        freeYesterday = found->second.long_yesterday -
                        std::max(found->second.long_exercise_held_yesterday, 0) -
                        others.yesterday - others.unknown;
    }
    freezes.noteWorking(orderKey, bookKey, rule, e.volume_total_original, e.volume_traded,
                        freeYesterday, known);
}

// A live declaration was accepted (volume > 0) or withdrawn (< 0). As the broker does, it
// holds yesterday's lots first, but only those no working close has frozen (the freezes the
// broker set when it took each close, kept since); a withdrawal gives back the lots its
// acceptance held, or yesterday's first where those are not known.
int GatewayService::moveExerciseHeld(const std::string& exchangeId,
                                     const std::string& instrumentId, pt::HedgeFlag hedgeFlag,
                                     int volume, int releaseYesterday) {
    // The result is the number of yesterday's lots an acceptance took, which can be handed back as
    // releaseYesterday on withdrawal. A withdrawal returns 0, as does a call with nothing to do,
    // and -1 means the book could not be moved.
    if (volume == 0 || instrumentId.empty()) return 0;
    const pt::HedgeFlag hedge =
        hedgeFlag == pt::HedgeFlag::UNKNOWN ? pt::HedgeFlag::SPECULATION : hedgeFlag;
    const std::string key = makePositionBookKey(exchangeId, instrumentId, hedge);
    gateway_detail::PositionBookState& b = *positionBook;
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    // Before the session's first position answer (a login's replay of the day) nothing is
    // moved: the answer counts the declaration, and which lots it held is not known.
    const auto found = b.localPositionBook.find(key);
    if (!b.positionBookInitialized || found == b.localPositionBook.end()) return -1;
    PositionDetail& entry = found->second;
    // The answer on its way may not know of this move, so finishSnapshotRefreshLocked keeps the
    // live held figures for marked keys.
    if (b.positionBookRefreshActive) b.exerciseMovedDuringRefresh.insert(key);
    std::int32_t& yd = entry.long_exercise_held_yesterday;
    std::int32_t& td = entry.long_exercise_held_today;
    std::int32_t heldYesterday = 0;
    if (volume > 0) {
        // Held lots that follow a guessed freeze are the broker's to tell.
        if (b.closeOrderFreezes.anyGuessed(key)) b.heldOverGuessedFreeze.insert(key);
        // Closes whose freeze is not known count as yesterday's first.
        const auto closing = b.closeOrderFreezes.frozen(key);
        // With 5 lots of yesterday, 1 already held and 2 frozen by closes, 4 are free and 2 of
        // those are taken by closes. A declaration of 4 then holds 2 of yesterday's, and the other
        // 2 fall on today's.
        const std::int32_t freeYesterday = std::max(entry.long_yesterday - yd, 0);
        const std::int32_t closeFrozenYesterday =
            std::min(freeYesterday, closing.yesterday + closing.unknown);
        const std::int32_t fromYesterday =
            std::min(volume, freeYesterday - closeFrozenYesterday);
        yd += fromYesterday;
        // Capped at today's volume, so the held figure cannot exceed the lots that exist.
        td = std::min(td + (volume - fromYesterday), std::max(entry.long_today, 0));
        heldYesterday = fromYesterday;
    } else {
        const std::int32_t released = -volume;
        // Withdrawing 3 with releaseYesterday 2 gives back 2 of yesterday's and 1 of today's. A
        // negative releaseYesterday means the split is not known, and then all 3 come off
        // yesterday's as far as that many are held.
        const std::int32_t toYesterday =
            std::min(releaseYesterday >= 0 ? std::min(releaseYesterday, released) : released,
                     std::max(yd, 0));
        yd -= toYesterday;
        td = std::max(td - (released - toYesterday), 0);
    }
    LOG_INFO("GatewayService: exercise-held lots moved, key=" + key +
             ", volume=" + std::to_string(volume) + ", held_yesterday=" + std::to_string(yd) +
             ", held_today=" + std::to_string(td));
    return heldYesterday;
}

// The last row of a snapshot refresh: surviving exact lots carried over, the staging book and
// rows swapped in, epoch and revisions raised. Runs under positionBookMutex.
void GatewayService::finishSnapshotRefreshLocked() {
    gateway_detail::PositionBookState& b = *positionBook;
    // Walks the staged keys: one missing from the live book keeps its seeded lots, while a live
    // key missing from the answer disappears with the swap, since the broker no longer reports it.
    for (auto& staged : b.stagingPositionBook) {
        const auto live = b.localPositionBook.find(staged.first);
        if (live == b.localPositionBook.end()) continue;
        PositionDetail& s = staged.second;
        const PositionDetail& l = live->second;
        s.long_today_lots = mergeSnapshotLots(s.long_today_lots, l.long_today_lots, s.long_today);
        s.long_yesterday_lots =
            mergeSnapshotLots(s.long_yesterday_lots, l.long_yesterday_lots, s.long_yesterday);
        s.short_today_lots = mergeSnapshotLots(s.short_today_lots, l.short_today_lots, s.short_today);
        s.short_yesterday_lots =
            mergeSnapshotLots(s.short_yesterday_lots, l.short_yesterday_lots, s.short_yesterday);
        // The open pools are not part of a position row, so they would be lost with the old book
        // unless copied here.
        s.long_today_open_pool = l.long_today_open_pool;
        s.short_today_open_pool = l.short_today_open_pool;
        if (b.exerciseMovedDuringRefresh.count(staged.first) != 0) {
            s.long_exercise_held_today = l.long_exercise_held_today;
            s.long_exercise_held_yesterday = l.long_exercise_held_yesterday;
        }
    }
    b.exerciseMovedDuringRefresh.clear();
    // Done before the swap, while localPositionBook still holds the previous book beside the
    // staged one.
    reconcileCloseSplitsFromSnapshotBook(b.stagingPositionBook);
    b.localPositionBook.swap(b.stagingPositionBook);
    // The broker's figures of this moment; trades parked meanwhile mark their keys again.
    b.uncertainPositionKeys.clear();
    b.replayedCloseVolumes.clear();
    b.stagingPositionBook.clear();
    b.startOfDay.swap(b.stagingStartOfDay);
    b.stagingStartOfDay.clear();

    // Collects the keys of the old rows as well as the new, so a position that has vanished also
    // gets a new revision and its disappearance can be noticed.
    std::vector<close_freeze::PositionKey> touched;
    for (const auto& row : b.closeFreezePositionRows) touched.push_back(row.first);
    for (const auto& row : b.stagingCloseFreezePositionRows) touched.push_back(row.first);
    b.closeFreezePositionRows.swap(b.stagingCloseFreezePositionRows);
    b.stagingCloseFreezePositionRows.clear();

    b.positionBookRefreshActive = false;
    b.snapshotCloseFreezes.answerTaken();
    // Needs the swapped-in book, whose free and frozen figures it reads.
    gateway_detail::fitUnknownCloseFreezesLocked(b);
    ++b.positionSnapshotEpoch;
    // A key present in both old and new rows appears twice; sorting and dropping duplicates makes
    // its revision rise by one and not two.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const auto& key : touched) ++b.positionKeyRevisions[key];
    // Set even when the answer had no positions: an empty book from the broker is a known book.
    b.positionBookInitialized = true;
    LOG_INFO("GatewayService: local position book initialized, rows=" +
             std::to_string(b.localPositionBook.size()));
}

// ---- Held-back position events ----------------------------------------------------------------

void GatewayService::bufferPositionSnapshotEvent(
    std::shared_ptr<gateway::types::PositionSnapshot> event) {
    if (!event) return;
    gateway_detail::PositionBookState& b = *positionBook;
    std::lock_guard<std::mutex> lock(b.bufferedPositionSnapshotsMutex);
    // The buffer holds events of one query at a time. The first event of another generation
    // discards what is left of the earlier one, so two answers are not mixed.
    if (b.bufferedPositionSnapshotGeneration != event->query_generation) {
        b.bufferedPositionSnapshots.clear();
        b.bufferedPositionSnapshotGeneration = event->query_generation;
    }
    b.bufferedPositionSnapshots.push_back(std::move(event));
}

gateway_detail::PositionSnapshotEvents GatewayService::takeBufferedPositionSnapshots(
    std::uint64_t requestId) {
    gateway_detail::PositionBookState& b = *positionBook;
    gateway_detail::PositionSnapshotEvents taken;
    std::lock_guard<std::mutex> lock(b.bufferedPositionSnapshotsMutex);
    // Swapping hands over the events and empties the buffer in one step. For any other request the
    // result is empty and the buffered events stay where they are.
    if (b.bufferedPositionSnapshotGeneration == requestId) taken.swap(b.bufferedPositionSnapshots);
    return taken;
}

// A new refresh start used to drop the rows an overlapping snapshot refresh held back, so the
// client took the rest of that answer (ending with is_last) for the whole list. They go out
// now, in arrival order, as not applied: position_revision and login_generation stay 0.
void GatewayService::releaseBufferedPositionSnapshots(std::uint64_t newGeneration) {
    // Events are moved out under the mutex and pushed after it is released, so pushEvent does not
    // run with the buffer locked.
    gateway_detail::PositionSnapshotEvents taken;
    {
        gateway_detail::PositionBookState& b = *positionBook;
        std::lock_guard<std::mutex> lock(b.bufferedPositionSnapshotsMutex);
        taken.swap(b.bufferedPositionSnapshots);
        b.bufferedPositionSnapshotGeneration = newGeneration;
    }
    for (auto& event : taken) {
        event->position_revision = 0;
        event->login_generation = 0;
        pushEvent(Event::Type::Position, std::move(event));
    }
}

// ---- Detail refresh ---------------------------------------------------------------------------

void GatewayService::resetPositionBookForDetailRefresh(std::uint64_t requestId,
                                                       std::uint64_t positionGeneration) {
    {
        // A detail refresh uses the same staging book, active flag and generation as a snapshot
        // refresh, so starting one supersedes the other. The live book is kept and later fills the
        // buckets that the details do not report.
        std::lock_guard<std::mutex> lock(positionBook->positionBookMutex);
        positionBook->stagingPositionBook.clear();
        positionBook->detailPositionBook.clear();
        positionBook->positionBookRefreshGeneration = requestId;
        positionBook->positionBookRefreshActive = true;
        positionBook->detailRefreshPositionGeneration = positionGeneration;
        // From now on noteLiveVolumeChangeLocked records the keys that live trades move, for
        // keepTouchedLiveEntriesLocked to use at the end.
        positionBook->detailRefreshRunning = true;
        positionBook->detailRefreshTouchedKeys.clear();
        positionBook->detailReportedBuckets.clear();
        if (positionGeneration != 0) beginCombineLegPriceStagingLocked(requestId, positionGeneration);
    }
    // Generation 0 leaves the buffer belonging to no query.
    releaseBufferedPositionSnapshots(0);
    LOG_INFO("GatewayService: local position book detail refresh started, generation=" +
             std::to_string(requestId));
}

// Adds one lot of a position-detail answer to the staging book, and lots opened before today to
// the start-of-day book as well. False means the row is not of the running refresh. Unusable rows
// are skipped but still count as handled, so the last one ends the refresh whatever it holds.
bool GatewayService::applyPositionDetailToBook(const pt::PositionDetailUpdate& row, bool isLast,
                                               std::uint64_t requestId) {
    // Read before the book lock: the trader API is reached under its own mutex only.
    const std::string tradingDay = row.trading_day.empty() ? getTradingDay() : row.trading_day;

    gateway_detail::PositionBookState& b = *positionBook;
    std::lock_guard<std::mutex> lock(b.positionBookMutex);
    if (!b.positionBookRefreshActive || b.positionBookRefreshGeneration != requestId) return false;
    stageCombineLegPriceLocked(row, requestId);

    // Dates are compared as text, which follows the calendar only for a fixed-width form such as
    // YYYYMMDD. A lot dated after the trading day is skipped, as is one with neither remaining nor
    // closed volume.
    const bool usable = !row.instrument_id.empty() && (row.volume > 0 || row.close_volume > 0) &&
                        !row.open_date.empty() && !tradingDay.empty() &&
                        row.open_date <= tradingDay;
    const bool sided = row.direction == pt::Direction::BUY || row.direction == pt::Direction::SELL;
    if (usable && sided) {
        const bool today = row.open_date == tradingDay;
        Lot lot;
        lot.open_price = row.open_price;
        // These are real trade prices, so the lots count as exact and survive later snapshots
        // through mergeSnapshotLots.
        lot.open_price_exact = positiveFinite(row.open_price);
        lot.last_settlement_price = row.last_settlement_price;
        lot.last_settlement_price_valid = positiveFinite(row.last_settlement_price);
        lot.open_date = row.open_date;
        lot.trade_id = row.trade_id;
        const std::string key = makePositionBookKey(row.exchange_id, row.instrument_id, row.hedge_flag);
        // A row of lots closed to nothing stages its key too: the answer was not empty.
        PositionDetail& staged = b.stagingPositionBook[key];
        // Noted even when nothing remains of the lot. It tells finishDetailRefreshLocked that a
        // zero bucket was closed out, so the live volume must not be put back.
        b.detailReportedBuckets.insert(reportedBucket(key, row.direction, today));

        if (row.volume >= 1) {
            BucketRef bucket = detailBucket(staged, row.direction, today);
            bucket.volume += row.volume;
            bucket.lots.push_back(lot);
            bucket.lots.back().volume = row.volume;
        }
        // detailPositionBook rebuilds yesterday's lots as they stood at the start of the day, so
        // what was closed since is added back. A row with 2 remaining and 3 closed gives 2 in the
        // staging book and 5 here, the 3 closed ones in front. Today's lots did not exist then and
        // are left out.
        if (!today) {
            BucketRef start = detailBucket(b.detailPositionBook[key], row.direction, false);
            if (row.close_volume >= 1) {
                Lot closed = lot;
                closed.volume = row.close_volume;
                closed.closed_today = true;
                start.volume += closed.volume;
                insertClosedTodayLot(start.lots, std::move(closed));
            }
            if (row.volume >= 1) {
                start.volume += row.volume;
                start.lots.push_back(lot);
                start.lots.back().volume = row.volume;
            }
        }
    }

    if (isLast) {
        commitCombineLegPriceTable(requestId);
        finishDetailRefreshLocked();
    }
    return true;
}

// The last detail row: buckets the details did not fill keep the live snapshot lots; an empty
// answer keeps the live book. Epoch, revisions and close-freeze rows stay. Under the book lock.
void GatewayService::finishDetailRefreshLocked() {
    gateway_detail::PositionBookState& b = *positionBook;
    // One staged key is enough to count as an answer, including a key whose lots are all closed.
    if (!b.stagingPositionBook.empty()) {
        for (const auto& live : b.localPositionBook) {
            // operator[] creates an empty entry for a live key the details did not mention; `keep`
            // then fills it from the live book, so no live key is lost here.
            PositionDetail& s = b.stagingPositionBook[live.first];
            const PositionDetail& l = live.second;
            // A bucket whose lots the details closed to nothing is empty, not unreported.
            auto keep = [&](std::int32_t& volume, std::deque<Lot>& lots, std::int32_t liveVolume,
                            const std::deque<Lot>& liveLots, pt::Direction side, bool today) {
                if (volume == 0 && liveVolume >= 1 &&
                    b.detailReportedBuckets.count(reportedBucket(live.first, side, today)) == 0) {
                    volume = liveVolume;
                    lots = liveLots;
                }
            };
            keep(s.long_today, s.long_today_lots, l.long_today, l.long_today_lots,
                 pt::Direction::BUY, true);
            keep(s.long_yesterday, s.long_yesterday_lots, l.long_yesterday, l.long_yesterday_lots,
                 pt::Direction::BUY, false);
            keep(s.short_today, s.short_today_lots, l.short_today, l.short_today_lots,
                 pt::Direction::SELL, true);
            keep(s.short_yesterday, s.short_yesterday_lots, l.short_yesterday,
                 l.short_yesterday_lots, pt::Direction::SELL, false);
            s.long_today_open_pool = l.long_today_open_pool;
            s.short_today_open_pool = l.short_today_open_pool;
            // Detail rows carry lots only: the position answer's frozen figures and the lots
            // standing exercise declarations hold stay as the live book has them.
            s.long_row_frozen = l.long_row_frozen;
            s.short_row_frozen = l.short_row_frozen;
            s.long_exercise_held_today = l.long_exercise_held_today;
            s.long_exercise_held_yesterday = l.long_exercise_held_yesterday;
        }
        // Must come after the merging above, because it replaces whole entries, and before the
        // swap, while the live entries are still in localPositionBook.
        keepTouchedLiveEntriesLocked();
        b.localPositionBook.swap(b.stagingPositionBook);
        LOG_INFO("GatewayService: local position book replaced by position detail, rows=" +
                 std::to_string(b.localPositionBook.size()));
    } else {
        LOG_WARN(
            "GatewayService: position detail refresh returned no yesterday lots; keeping snapshot "
            "book, rows=" +
            std::to_string(b.localPositionBook.size()));
    }
    b.stagingPositionBook.clear();
    b.detailReportedBuckets.clear();
    b.positionBookRefreshActive = false;
    b.positionBookInitialized = true;
    // Read before endDetailRefreshTrackingLocked clears the touched keys. Entries kept from the
    // live book did not take this answer's lots, so a repeat is asked for.
    b.detailRefreshRepeatWanted = !b.detailRefreshTouchedKeys.empty();
    endDetailRefreshTrackingLocked();
}

// A live trade moved these keys while the answer was on its way; the broker may have computed
// it before that trade, and the live book already holds it. Under the book lock.
void GatewayService::keepTouchedLiveEntriesLocked() {
    gateway_detail::PositionBookState& b = *positionBook;
    // A key that no trade touched now holds the broker's detail figures and is no longer
    // uncertain. Touched keys keep their mark because their live entry stays. The iterator is
    // taken from erase, since the erased one is no longer valid.
    for (auto it = b.uncertainPositionKeys.begin(); it != b.uncertainPositionKeys.end();) {
        it = b.detailRefreshTouchedKeys.count(*it) != 0 ? std::next(it)
                                                         : b.uncertainPositionKeys.erase(it);
    }
    for (const auto& key : b.detailRefreshTouchedKeys) {
        const auto live = b.localPositionBook.find(key);
        // Replaces the staged entry as a whole, volumes, lots, pools and held figures alike, so
        // parts from before and after the trade are not mixed. A touched key absent from the live
        // book keeps what the details staged.
        if (live != b.localPositionBook.end()) b.stagingPositionBook[key] = live->second;
    }
    if (b.detailRefreshTouchedKeys.empty()) return;
    LOG_INFO("GatewayService: position detail kept live entries moved during its answer, keys=" +
             std::to_string(b.detailRefreshTouchedKeys.size()));
}

// Expects positionBookMutex to be held. Whoever needs the touched keys must read them before this
// call.
void GatewayService::endDetailRefreshTrackingLocked() {
    positionBook->detailRefreshRunning = false;
    positionBook->detailRefreshTouchedKeys.clear();
}

// A live trade moved the volumes of this key; noted while a detail answer is on its way.
void GatewayService::noteLiveVolumeChangeLocked(const std::string& bookKey) {
    // Outside a detail refresh nothing is recorded, so the set does not grow during normal
    // trading.
    if (positionBook->detailRefreshRunning) positionBook->detailRefreshTouchedKeys.insert(bookKey);
}

// Copies the volumes under the lock, so the caller gets one consistent moment of the book and can
// work on it without blocking trades.
std::vector<GatewayService::PositionBookVolumes> GatewayService::positionBookVolumes() const {
    std::vector<PositionBookVolumes> out;
    std::lock_guard<std::mutex> lock(positionBook->positionBookMutex);
    for (const auto& entry : positionBook->localPositionBook) {
        const PositionDetail& d = entry.second;
        out.push_back({entry.first, d.long_today, d.long_yesterday, d.short_today,
                       d.short_yesterday});
    }
    return out;
}

// ---- Cancels and reset ------------------------------------------------------------------------

bool GatewayService::cancelLocalPositionBookRefresh(std::uint64_t requestId) {
    gateway_detail::PositionBookState& b = *positionBook;
    {
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        // A late cancel for a superseded request must not stop the refresh that replaced it; false
        // tells the caller that nothing was cancelled.
        if (!b.positionBookRefreshActive || b.positionBookRefreshGeneration != requestId) {
            return false;
        }
        b.stagingPositionBook.clear();
        b.stagingCloseFreezePositionRows.clear();
        b.positionBookRefreshActive = false;
        endDetailRefreshTrackingLocked();
        dropCombineLegPriceStaging(requestId);
    }
    {
        // The events of the cancelled query are dropped, while those of another generation stay.
        // This mutex is taken after the book lock is released.
        std::lock_guard<std::mutex> lock(b.bufferedPositionSnapshotsMutex);
        if (b.bufferedPositionSnapshotGeneration == requestId) b.bufferedPositionSnapshots.clear();
    }
    LOG_WARN("GatewayService: local position book staging refresh cancelled, generation=" +
             std::to_string(requestId));
    // Reports the failed refresh once both locks are free.
    settleCloseOrderPositionRefresh(requestId, false);
    return true;
}

// Cancels whatever refresh is running, whatever its generation, and drops all held-back events.
// The live book and its initialized flag stay, so readers go on with the last complete book.
void GatewayService::cancelLocalPositionBookRefresh() {
    gateway_detail::PositionBookState& b = *positionBook;
    {
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        b.stagingPositionBook.clear();
        b.stagingCloseFreezePositionRows.clear();
        b.positionBookRefreshActive = false;
        endDetailRefreshTrackingLocked();
        dropCombineLegPriceStaging(b.stagedCombineLegPriceRequestId);
    }
    dropHeldBackEvents(b);
    LOG_WARN("GatewayService: local position book staging refresh cancelled");
    resetCloseOrderPositionRefresh(false);
}

void GatewayService::resetLocalPositionBook() {
    gateway_detail::PositionBookState& b = *positionBook;
    {
        // Clears the live and staged books and the close-freeze rows but leaves the epoch, the key
        // revisions and the applied trades, which resetPositionBookForSession clears.
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        b.localPositionBook.clear();
        b.stagingPositionBook.clear();
        b.closeFreezePositionRows.clear();
        b.stagingCloseFreezePositionRows.clear();
        b.detailPositionBook.clear();
    }
    dropHeldBackEvents(b);
    {
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        b.positionBookRefreshActive = false;
        // Until the next refresh completes, moveExerciseHeld answers -1 and a new close is noted
        // with known as false, so nothing is worked out from the emptied book.
        b.positionBookInitialized = false;
    }
    LOG_INFO("GatewayService: local position book reset before position query");
}

// The session's books go with the session: books, rows, held-back events, flags, epoch,
// revisions and shadow comparisons.
void GatewayService::resetPositionBookForSession() {
    gateway_detail::PositionBookState& b = *positionBook;
    {
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        b.localPositionBook.clear();
        b.stagingPositionBook.clear();
        b.detailPositionBook.clear();
        b.closeFreezePositionRows.clear();
        b.stagingCloseFreezePositionRows.clear();
        b.positionBookRefreshActive = false;
        b.positionBookInitialized = false;
        // With the active flag down and the generation at 0, rows still arriving from the old
        // session's queries are refused.
        b.positionBookRefreshGeneration = 0;
        b.positionSnapshotEpoch = 0;
        b.positionKeyRevisions.clear();
        b.detailRefreshPositionGeneration = 0;
        b.detailRefreshRepeatWanted = false;
        b.uncertainPositionKeys.clear();
        b.replayedCloseVolumes.clear();
        endDetailRefreshTrackingLocked();
        b.startOfDay.clear();
        b.stagingStartOfDay.clear();
        // The applied keys, trades and splits go together, as they describe the same trades. Keys
        // left behind would stand for trades the new session's book has not seen.
        b.appliedTradeKeys.clear();
        b.appliedTrades.clear();
        b.appliedCloseSplits.clear();
        b.closeOrderFreezes.clear();
        b.snapshotCloseFreezes.clear();
        b.heldOverGuessedFreeze.clear();
        b.unsureCloseSplitKeys.clear();
        clearCombineLegPriceTablesLocked();
    }
    {
        // Shadow comparisons have their own mutex, taken here after the book lock is released, so
        // the two are not held together.
        std::lock_guard<std::mutex> lock(b.shadowComparisonsMutex);
        b.shadowComparisons.clear();
    }
}
