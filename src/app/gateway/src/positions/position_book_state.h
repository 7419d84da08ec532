#pragma once

// The local position book: the service's own picture of the account's open positions, lot by
// lot, beside the broker's frozen volumes per close-freeze key and position date, and the
// shadow comparisons of close orders waiting for the next position refresh.
//
// Invariants:
// - every refresh is built in the staging copies and swapped in at the last row of its query,
//   so readers never see half a refresh; a bucket's volume equals the sum of its lots after
//   every refresh;
// - positionBookMutex guards the books, rows, flags and counters; bufferedPositionSnapshotsMutex
//   the held-back position events; shadowComparisonsMutex the comparisons. The last two are
//   never held with positionBookMutex, and nothing is logged or pushed under the shadow lock.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "money/commission_state.h"
#include "gateway/combine_legs.h"
#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "orders/order_activity_book.h"
#include "orders/position_key.h"
#include "positions/close_order_freezes.h"
#include "positions/snapshot_close_freezes.h"
#include "ports/trading/enums.h"

// The broker row's frozen volumes, each clamped at 0.
struct GatewayService::PositionFrozenVolumes {
    std::int32_t long_frozen = 0;
    std::int32_t short_frozen = 0;
    std::int32_t strike_frozen = 0;
    std::int32_t yd_strike_frozen = 0;
    std::int32_t abandon_frozen = 0;
    std::int32_t comb_long_frozen = 0;
    std::int32_t comb_short_frozen = 0;
};

// One book key (exchange|instrument|HEDGE), both directions, in four buckets of lots.
struct GatewayService::PositionDetail {
    struct Lot {
        std::int32_t volume = 0;
        double open_price = 0.0;
        bool open_price_exact = false;  // a real price from a detail row or a trade
        double last_settlement_price = 0.0;
        bool last_settlement_price_valid = false;
        bool closed_today = false;  // part of an older lot the broker reports closed today
        std::string open_date;
        std::string trade_id;
    };

    std::int32_t long_today = 0;
    std::int32_t long_yesterday = 0;
    std::int32_t short_today = 0;
    std::int32_t short_yesterday = 0;
    PositionFrozenVolumes long_row_frozen;
    PositionFrozenVolumes short_row_frozen;
    std::int32_t long_today_open_pool = 0;
    std::int32_t short_today_open_pool = 0;
    // Long lots standing exercise declarations hold, which a close cannot take: the position
    // answer's figures, moved by declarations accepted or withdrawn since and taken by the
    // executions' closes.
    std::int32_t long_exercise_held_today = 0;
    std::int32_t long_exercise_held_yesterday = 0;
    std::deque<Lot> long_today_lots;
    std::deque<Lot> long_yesterday_lots;
    std::deque<Lot> short_today_lots;
    std::deque<Lot> short_yesterday_lots;
};

// The broker's facts of one close-freeze key and position date, summed over its rows: the
// seven frozen volumes, then the volumes.
struct GatewayService::CloseFreezePositionRow : GatewayService::PositionFrozenVolumes {
    std::int32_t today_volume = 0;
    std::int32_t history_volume = 0;
};

// A close order examined by the shadow close-freeze check, with what then happened to it.
struct GatewayService::ShadowOrderComparison {
    std::string client_order_id;
    std::string source;
    std::string owner_id;
    std::string renderer_precheck;
    close_freeze::PositionKey position_key;
    close_freeze::PositionAvailability availability_before;
    bool availability_captured = false;
    bool shadow_accepted = false;
    std::string shadow_error;
    bool submission_recorded = false;
    bool legacy_api_called = false;
    std::int32_t legacy_api_return = 0;
    std::string ctp_result = "PENDING";
    std::int32_t ctp_error_id = 0;
};

namespace gateway_detail {

using PositionBook = std::map<std::string, GatewayService::PositionDetail>;
using CloseFreezeRows =
    std::map<close_freeze::PositionKey,
             std::map<ports::trading::PositionDate, GatewayService::CloseFreezePositionRow>>;
using PositionSnapshotEvents = std::vector<std::shared_ptr<gateway::types::PositionSnapshot>>;

// A position row's today and yesterday volumes. The broker's today_position can exceed its
// position (a row of 7 with 9 today); today is capped by the position so that no bucket holds
// more than the broker does.
struct PositionVolumeSplit {
    std::int32_t today = 0;
    std::int32_t yesterday = 0;
};
PositionVolumeSplit splitPositionVolumes(std::int32_t position, std::int32_t todayPosition);

struct PositionBookState;
// The broker's day moved to `day`: what the live book holds as today's was opened on an earlier
// day and is yesterday's now, as the broker settles it. A detail answer of the new day lists
// those lots as yesterday's, and the today buckets it leaves empty keep the live ones; left in
// place they would be counted twice. Once per day (the minute check repeats the notice).
// Under positionBookMutex.
void carryTodayIntoYesterdayLocked(PositionBookState& b, const std::string& day);
// A position answer was swapped in: the closes whose freeze was not known get it from the
// answer's close freeze and free lots. Under positionBookMutex.
void fitUnknownCloseFreezesLocked(PositionBookState& b);
// At the day change: a position or detail answer still on its way was computed on the ended
// day, and its today's lots are yesterday's now; it stops being staged, so its rows change
// nothing (the switch asks again). The abandoned request id, or 0. Under positionBookMutex.
std::uint64_t abandonRefreshOfEndedDayLocked(PositionBookState& b);

// The broker's own volume held from before the day on each side of a book key: the position
// rows' yd_position (on SHFE and INE the history rows' only), which does not fall as those
// lots are closed. The day's trades are replayed from it.
struct StartOfDayVolumes {
    std::int32_t long_volume = 0;
    std::int32_t short_volume = 0;
};
using StartOfDayBook = std::map<std::string, StartOfDayVolumes>;

// The live book's lots as they stood when the broker's day moved on: a trade of the ended day
// still on its way (a return the flow delivers after the change) takes its close split from
// them. The new day's book does not take it: the new day's position answer, computed after the
// broker made the trade, already counts it. Replaced at the next day change.
struct EndedDayBook {
    std::string day;  // the ended trading day; "" before the first day change
    PositionBook book;
    bool initialized = false;
};

// "SPECULATION", "ARBITRAGE", "HEDGE", "UNKNOWN" for anything else.
const char* hedgeFlagText(ports::trading::HedgeFlag flag);

struct PositionBookState {
    // positionBookMutex: before commissionMutex when nested; never with the two mutexes below.
    mutable std::mutex positionBookMutex;
    PositionBook localPositionBook;
    PositionBook stagingPositionBook;
    PositionBook detailPositionBook;  // lots opened before the day at their start-of-day volume
    // Keys the last snapshot reported, with their start of day; swapped in with the snapshot.
    StartOfDayBook startOfDay;
    StartOfDayBook stagingStartOfDay;
    // The trading day whose opens the live book's today buckets hold, once a day change named it.
    std::string todayOf;
    // The book of the day before todayOf, as it stood at the change.
    EndedDayBook endedDay;
    CloseFreezeRows closeFreezePositionRows;
    CloseFreezeRows stagingCloseFreezePositionRows;
    bool positionBookRefreshActive = false;
    bool positionBookInitialized = false;
    std::uint64_t positionBookRefreshGeneration = 0;  // request id the running refresh accepts
    std::uint64_t positionSnapshotEpoch = 0;          // completed snapshot swaps
    std::map<close_freeze::PositionKey, std::uint64_t> positionKeyRevisions;
    std::uint64_t detailRefreshPositionGeneration = 0;
    // A detail refresh is in flight: its answer may have been computed before a live trade
    // the book already holds, so the keys live trades move meanwhile keep their live entries at
    // the swap and their details are asked for again.
    bool detailRefreshRunning = false;
    std::set<std::string> detailRefreshTouchedKeys;
    bool detailRefreshRepeatWanted = false;  // set by such a swap, taken by the detail handler
    // Buckets (key, side, age) the running detail refresh reported, lots closed to nothing
    // included: such a bucket is the details' even when it comes out empty.
    std::set<std::string> detailReportedBuckets;
    // Keys a live declaration moved while a snapshot refresh was on its way: the broker may
    // have computed the answer before it, so they keep their live exercise-held figures.
    std::set<std::string> exerciseMovedDuringRefresh;
    // The long lots each working sell close froze at the broker, by position book key.
    CloseOrderFreezes closeOrderFreezes;
    // Keys where a declaration was accepted while a close's freeze was guessed: the lots it
    // holds, and so the splits of closes after it, wait for the next position answer.
    std::set<std::string> heldOverGuessedFreeze;
    // Keys with a close whose live split went out unsure: the next position answer corrects it
    // even where it agrees with the book.
    std::set<std::string> unsureCloseSplitKeys;
    // The close freeze the last position answer counted, and what of it has gone since.
    SnapshotCloseFreezes snapshotCloseFreezes;
    // Keys whose volumes may miss trades the broker made after its snapshot: their trade events
    // carry no position until their details answer.
    std::set<std::string> uncertainPositionKeys;
    // Closes replayed across a snapshot (parked or held at a login): the snapshot's close
    // freeze may still count their orders, which have since filled. Their volume explains that
    // much frozen volume until the next snapshot (the details carry no frozen volumes).
    std::map<close_freeze::PositionKey, std::int32_t> replayedCloseVolumes;
    // Live trades applied to localPositionBook, by trade de-duplication key, with their splits.
    std::set<std::string> appliedTradeKeys;
    std::map<std::string, ports::trading::TradeUpdate> appliedTrades;
    std::map<std::string, GatewayService::CloseSplit> appliedCloseSplits;
    // The close splits the live book settled (at the trade, or as the position answer
    // corrected them), by trade de-duplication key and side: they outlive a logout, so a
    // trade answer's start-of-day replay, which cannot see what exercise declarations held,
    // keeps them. Emptied with the day's registries.
    std::map<std::string, GatewayService::CloseSplit> keptCloseSplits;
    // Combination-leg prices (gateway_service_combination_legs.cpp): a detail refresh with a
    // position query generation stages them from its rows; its last row commits them.
    std::uint64_t combineLegPriceGeneration = 0;
    std::uint64_t combineLegPriceRequestId = 0;
    std::uint64_t combineLegPriceSession = 0;
    gateway::CombineLegPriceTable combineLegPrices;
    std::uint64_t stagedCombineLegPriceGeneration = 0;
    std::uint64_t stagedCombineLegPriceRequestId = 0;
    std::uint64_t stagedCombineLegPriceSession = 0;
    gateway::CombineLegPriceTable stagedCombineLegPrices;
    bool combineLegPriceStagingActive = false;

    // bufferedPositionSnapshotsMutex: position events of a running snapshot refresh, held back
    // until its last row.
    mutable std::mutex bufferedPositionSnapshotsMutex;
    PositionSnapshotEvents bufferedPositionSnapshots;
    std::uint64_t bufferedPositionSnapshotGeneration = 0;

    // shadowComparisonsMutex: only lookups, updates, copies and removals run under it.
    mutable std::mutex shadowComparisonsMutex;
    // By client order id, hashed: every shadow close files one and its results look it up;
    // the flush after a position refresh sorts what it logs by id.
    std::unordered_map<std::string, GatewayService::ShadowOrderComparison> shadowComparisons;

    // The session's order activities; order returns feed it once they are handled.
    close_freeze::OrderActivityBook orderActivity;
};

}  // namespace gateway_detail
