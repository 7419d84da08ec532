// The combination-position query and the leg prices it is published with.
//
// One combine query is followed at a time: a request raises `sequence`, so the request-id
// report or the rows of a replaced query match nothing. Rows are buffered until the last one,
// then aggregated with the leg price table that the detail refresh of the same position query
// generation committed, and one "position.combine" event per aggregated row is pushed.
//
// Locks: positionCombineMutex only for the query's state changes, never across the broker
// call, the aggregation, a log of results or a push; positionBookMutex (the leg price tables)
// is never taken while positionCombineMutex is held.

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/broker_call.h"
#include "gateway/combine_legs.h"
#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "infra/logger.h"
#include "ports/trading/trading_api.h"
#include "positions/position_book_state.h"

namespace pt = ports::trading;
namespace gt = gateway::types;

namespace {

// Copies one broker leg row into the aggregation's input; the leg volume comes from total_amt.
// Exchange, instrument, trade id, hedge flag and direction are the fields
// stageCombineLegPriceLocked keys a price by, so they must be passed on unchanged.
gateway::CombineLegInput legInput(const pt::PositionCombineLegUpdate& row) {
    gateway::CombineLegInput leg;
    leg.comb_instrument_id = row.comb_instrument_id;
    leg.exchange_id = row.exchange_id;
    leg.leg_instrument_id = row.instrument_id;
    leg.comb_trade_id = row.com_trade_id;
    leg.leg_trade_id = row.trade_id;
    leg.hedge_flag = row.hedge_flag;
    leg.direction = row.direction;
    leg.leg_id = row.leg_id;
    leg.leg_multiple = row.leg_multiple;
    leg.volume = row.total_amt;
    leg.margin = row.margin;
    return leg;
}

// False for NaN, infinity, zero and negative values; isfinite is needed because infinity alone
// would pass the comparison.
bool positiveFinite(double value) { return std::isfinite(value) && value > 0.0; }

}  // namespace

// ---- Request --------------------------------------------------------------------------------

int GatewayService::requestPositionCombine(std::uint64_t generation, bool force,
                                           RequestIdCallback onRequestId, StillWanted shouldSend,
                                           std::uint64_t* requestIdOut) {
    // Cleared first, so a caller reads 0 on each path that returns before the broker call.
    if (requestIdOut) *requestIdOut = 0;
    // Generation 0 stands for no position query here and in the price table check, so there is
    // nothing to ask for.
    if (generation == 0) return 0;
    if (!force && bootstrapBlocksExternalQuery()) {
        // The bootstrap's own combine step asks later, with requested_generation.
        std::lock_guard<std::mutex> lock(positionCombineMutex);
        // Raising requested_generation also retires a query still running for an older generation:
        // handlePositionCombineRsp drops it at its next row.
        positionCombineQuery.requested_generation = generation;
        positionCombineQuery.deferred_generation = generation;
        // Asked again after the deferral is stored. Had the bootstrap ended and flushed between
        // the first check and the store, the deferral would otherwise wait with nobody left to
        // send it.
        if (bootstrapBlocksExternalQuery() ||
            positionCombineQuery.deferred_generation != generation) {
            return 0;
        }
        // The bootstrap is over, so the deferral is taken back and this call sends the query
        // itself; left in place, a later flush would send it twice.
        positionCombineQuery.deferred_generation = 0;
    }
    std::uint64_t sequence = 0;
    {
        // The previous query is discarded before the session and login checks, so its buffered
        // rows are gone even when this call then returns without sending.
        std::lock_guard<std::mutex> lock(positionCombineMutex);
        auto& q = positionCombineQuery;
        q.deferred_generation = 0;
        q.requested_generation = generation;
        q.active = false;
        q.legs.clear();
        q.request_id = 0;
        // The local copy lets the request-id report below recognise its own request. If a second
        // call raises the counter from 4 to 5, the report of the first still carries 4 and is
        // ignored.
        sequence = ++q.sequence;
    }

    const std::uint64_t session = currentSessionGen();
    if (session == 0) return kQueryNoLease;
    // The lease is a local held until the function returns, so it covers the broker call as well.
    const auto lease = acquireSessionOperationLease(session);
    if (!lease) return kQueryNoLease;
    const auto api = tradingApi();
    if (!api || !api->isLoggedIn()) {
        LOG_WARN("Position combine query skipped: trader not ready");
        return kQueryTraderNotReady;
    }

    // The step captures this function's locals by reference, so it has to run before the function
    // returns.
    const int result = sendThrottledCtpQuery("ReqQryInvestorPositionCombineDetail", [&]() -> int {
        // Checked inside the send step, not before it, because the session or the caller's
        // interest may have ended by the time the step runs.
        if ((shouldSend && !shouldSend()) || !isCurrentSession(session)) return kQuerySkipped;
        const pt::RequestResult sent = gateway_detail::callBroker(
            "ReqQryInvestorPositionCombineDetail", [&] {
                // The id has to be stored before the rows come in: a row that finds no active
                // query with its own request id is dropped.
                return api->queryPositionCombines([&](std::uint64_t requestId) {
                    {
                        std::lock_guard<std::mutex> lock(positionCombineMutex);
                        auto& q = positionCombineQuery;
                        if (q.sequence != sequence || q.requested_generation != generation ||
                            !isCurrentSession(session)) {
                            return;
                        }
                        // A reported id of 0 leaves the query inactive, so no row can match it.
                        q.active = requestId != 0;
                        q.position_query_generation = generation;
                        q.request_id = requestId;
                        q.session_generation = session;
                        q.legs.clear();
                    }
                    // Called after the lock is released, because the mutex is not recursive and a
                    // callback that reached abandonPositionCombine would deadlock. A replaced
                    // request returned above and is not reported.
                    if (onRequestId) onRequestId(requestId);
                });
            });
        if (requestIdOut) *requestIdOut = sent.request_id;
        if (sent.success) {
            LOG_INFO("Position combine query submitted, position_query_generation=" +
                     std::to_string(generation) +
                     ", combine_query_generation=" + std::to_string(sent.request_id));
            return 0;
        }
        {
            std::lock_guard<std::mutex> lock(positionCombineMutex);
            auto& q = positionCombineQuery;
            // A rejection closes the query only if it carries no id or the stored one; a different
            // id means another request now owns the state.
            if (q.active && (sent.request_id == 0 || sent.request_id == q.request_id)) {
                q.active = false;
                q.legs.clear();
            }
        }
        LOG_WARN("Position combine query rejected, code=" + std::to_string(sent.error.code));
        // A rejection without a code becomes -1, since 0 would read as success to the caller.
        return sent.error.code != 0 ? sent.error.code : -1;
    });
    if (result != 0) {
        LOG_WARN("Position combine query was not queued, code=" + std::to_string(result));
    }
    return result;
}

// Ends the active query and drops its buffered rows; 0 matches whichever query is active. Rows
// that still arrive fail the active check and are not published.
void GatewayService::abandonPositionCombine(std::uint64_t requestId) {
    std::lock_guard<std::mutex> lock(positionCombineMutex);
    auto& q = positionCombineQuery;
    if (!q.active || (requestId != 0 && requestId != q.request_id)) return;
    q.active = false;
    q.legs.clear();
}

void GatewayService::flushDeferredPositionCombine() {
    if (bootstrapBlocksExternalQuery()) return;
    std::uint64_t deferred = 0;
    {
        std::lock_guard<std::mutex> lock(positionCombineMutex);
        // Swapping with 0 takes the deferral out under the lock, so two concurrent flushes cannot
        // both send it.
        std::swap(deferred, positionCombineQuery.deferred_generation);
    }
    // Runs unlocked because the request takes the same mutex. Without force, a bootstrap that has
    // started again simply defers the generation once more.
    if (deferred != 0) requestPositionCombine(deferred, false);
}

// A new login forgets a request deferred by an earlier session's bootstrap.
void GatewayService::clearDeferredPositionCombine() {
    std::lock_guard<std::mutex> lock(positionCombineMutex);
    // requested_generation stays, so combineQueryGenerationForBootstrap can still return it.
    positionCombineQuery.deferred_generation = 0;
}

// The bootstrap's combine step asks with the generation of the latest request, which its
// detail step also stages leg prices for; 0 when no combine query was ever requested.
std::uint64_t GatewayService::combineQueryGenerationForBootstrap() const {
    std::lock_guard<std::mutex> lock(positionCombineMutex);
    return positionCombineQuery.requested_generation;
}

// ---- Rows ---------------------------------------------------------------------------------------

void GatewayService::handlePositionCombineRsp(const pt::PositionCombineLegUpdate& row) {
    const std::uint64_t current = currentSessionGen();
    std::vector<pt::PositionCombineLegUpdate> rows;
    std::uint64_t requestId = 0;
    std::uint64_t session = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(positionCombineMutex);
        auto& q = positionCombineQuery;
        if (!q.active || row.request_id == 0 || row.request_id != q.request_id) return;
        // The rows belong to an ended session or to a generation no longer wanted. With 7 running
        // and 8 requested, the next row of 7 closes the query and nothing is published.
        if (q.session_generation != current ||
            q.position_query_generation != q.requested_generation) {
            q.active = false;
            q.legs.clear();
            return;
        }
        // The broker's "nothing" is one empty row.
        if (!row.comb_instrument_id.empty()) q.legs.push_back(row);
        if (!row.is_last) return;
        // Rows and ids leave the shared state in the same locked step that ends the query, so a
        // repeated last row finds it inactive and a new request cannot alter what is published.
        rows.swap(q.legs);
        requestId = q.request_id;
        session = q.session_generation;
        generation = q.position_query_generation;
        q.active = false;
    }
    publishPositionCombine(rows, requestId, session, generation);
    // Reported after publishing, so the events are pushed before the bootstrap learns that the
    // query ended.
    onBootstrapQueryLast("query.position_combine", requestId);
}

void GatewayService::publishPositionCombine(const std::vector<pt::PositionCombineLegUpdate>& rows,
                                            std::uint64_t requestId, std::uint64_t session,
                                            std::uint64_t generation) {
    std::vector<gateway::CombineLegInput> legs;
    legs.reserve(rows.size());
    for (const auto& row : rows) legs.push_back(legInput(row));

    gateway::CombineLegPriceTable prices;
    {
        const auto& b = *positionBook;
        std::lock_guard<std::mutex> lock(b.positionBookMutex);
        // Prices count only if committed for this very generation and session. With rows of
        // generation 8 and a table of 7, the table stays empty and the rows are aggregated without
        // prices, not with those of another refresh.
        if (generation != 0 && generation == b.combineLegPriceGeneration &&
            b.combineLegPriceSession == session && session == currentSessionGen()) {
            // Copied, so aggregation runs without the book lock and a later commit cannot change
            // the prices halfway.
            prices = b.combineLegPrices;
        }
    }
    const gateway::CombineAggregateResult result = gateway::aggregateCombineLegs(legs, prices);
    for (const auto& discard : result.discards) {
        LOG_WARN("Position combine group discarded: " + discard);
    }

    auto makeSnapshot = [&]() {
        auto snapshot = std::make_shared<gt::PositionCombineSnapshot>();
        populateEventSessionIdentity(snapshot->provider_id, snapshot->provider_session_id,
                                     snapshot->account_id);
        snapshot->query_generation = generation;
        snapshot->combine_query_generation = requestId;
        snapshot->session_generation = session;
        return snapshot;
    };
    std::vector<std::shared_ptr<gt::PositionCombineSnapshot>> snapshots;
    // Also reached when every group was discarded: one event without an instrument, marked last,
    // still tells consumers that the query has ended.
    if (result.rows.empty()) {
        auto empty = makeSnapshot();
        empty->is_last = true;
        snapshots.push_back(std::move(empty));
    }
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
        const gateway::CombineAggregateRow& row = result.rows[i];
        auto snapshot = makeSnapshot();
        snapshot->comb_instrument_id = row.comb_instrument_id;
        snapshot->exchange_id = row.exchange_id;
        snapshot->direction = row.direction;
        snapshot->hedge_flag = row.hedge_flag;
        snapshot->position = row.volume;
        snapshot->use_margin = row.margin;
        if (row.has_open_spread) snapshot->open_price = row.open_spread;
        if (row.has_position_spread) snapshot->position_price = row.position_spread;
        // The multiple is set only when both legs share a known one: 10 and 10 give 10, while 10
        // and 5, or an unknown leg, leave the field at its default.
        if (row.legs_consistent) {
            const int multiple = cachedVolumeMultiple(row.leg1_instrument_id);
            if (multiple >= 1 && multiple == cachedVolumeMultiple(row.leg2_instrument_id)) {
                snapshot->leg_volume_multiple = multiple;
            }
        }
        snapshot->is_last = i + 1 == result.rows.size();
        snapshots.push_back(std::move(snapshot));
    }
    LOG_INFO("Position combine published, rows=" + std::to_string(result.rows.size()) +
             ", discards=" + std::to_string(result.discards.size()));
    for (auto& snapshot : snapshots) pushEvent(Event::Type::PositionCombine, std::move(snapshot));
}

// ---- Leg price staging (the caller holds positionBookMutex) --------------------------------------

void GatewayService::beginCombineLegPriceStagingLocked(std::uint64_t detailRequestId,
                                                       std::uint64_t positionGeneration) {
    // Starting again throws away a staging still in progress; the committed table stays readable
    // meanwhile. The session is noted now so that the commit can tell whether it changed.
    auto& b = *positionBook;
    b.stagedCombineLegPrices.clear();
    b.stagedCombineLegPriceGeneration = positionGeneration;
    b.stagedCombineLegPriceRequestId = detailRequestId;
    b.stagedCombineLegPriceSession = currentSessionGen();
    b.combineLegPriceStagingActive = true;
}

// A detail lot's prices under its leg key: the open price, and as position price the open
// price of a lot opened on the day or the previous settlement of an older one.
void GatewayService::stageCombineLegPriceLocked(const pt::PositionDetailUpdate& row,
                                                std::uint64_t requestId) {
    auto& b = *positionBook;
    if (!b.combineLegPriceStagingActive || b.stagedCombineLegPriceRequestId != requestId) return;
    if (row.volume < 1 || row.instrument_id.empty() || row.trade_id.empty() ||
        (row.direction != pt::Direction::BUY && row.direction != pt::Direction::SELL)) {
        return;
    }
    const bool openValid = positiveFinite(row.open_price);
    const int basis = gateway::combineLegBasis(row.open_date, row.trading_day);
    bool basisValid = false;
    double basisPrice = 0.0;
    bool staged = openValid;
    // With basis 1 the open price serves as both prices, so an invalid one leaves nothing to
    // stage. With basis 2 either price is enough: open 0 and settlement 3510 stage a quote with
    // only a position price. Any other basis stages the open price alone.
    if (basis == 1) {
        basisValid = openValid;
        basisPrice = openValid ? row.open_price : 0.0;
    } else if (basis == 2) {
        basisValid = positiveFinite(row.last_settlement_price);
        basisPrice = basisValid ? row.last_settlement_price : 0.0;
        staged = openValid || basisValid;
    }
    if (!staged) return;
    gateway::CombineLegQuote quote;
    quote.has_open_price = openValid;
    quote.open_price = openValid ? row.open_price : 0.0;
    quote.has_position_price = basisValid;
    quote.position_price = basisPrice;
    // A later row with the same key replaces the earlier quote.
    b.stagedCombineLegPrices[gateway::combineLegPriceKey(row.exchange_id, row.instrument_id,
                                                         row.trade_id, row.hedge_flag,
                                                         row.direction)] = quote;
}

void GatewayService::commitCombineLegPriceTable(std::uint64_t requestId) {
    auto& b = *positionBook;
    if (!b.combineLegPriceStagingActive || b.stagedCombineLegPriceRequestId != requestId) return;
    // If the session changed since staging began, or the generation is 0, the staged prices are
    // dropped and the previously committed table stays in force.
    if (b.stagedCombineLegPriceGeneration != 0 &&
        b.stagedCombineLegPriceSession == currentSessionGen()) {
        b.combineLegPriceGeneration = b.stagedCombineLegPriceGeneration;
        b.combineLegPriceRequestId = b.stagedCombineLegPriceRequestId;
        b.combineLegPriceSession = b.stagedCombineLegPriceSession;
        // The swap leaves the old table in the staging map, which is cleared below.
        b.combineLegPrices.swap(b.stagedCombineLegPrices);
    }
    b.stagedCombineLegPriceGeneration = 0;
    b.stagedCombineLegPriceRequestId = 0;
    b.stagedCombineLegPriceSession = 0;
    b.stagedCombineLegPrices.clear();
    b.combineLegPriceStagingActive = false;
}

// Ends a staging without committing it; the committed table is untouched, and a request id other
// than the staged one changes nothing.
void GatewayService::dropCombineLegPriceStaging(std::uint64_t requestId) {
    auto& b = *positionBook;
    if (!b.combineLegPriceStagingActive || b.stagedCombineLegPriceRequestId != requestId) return;
    b.stagedCombineLegPriceGeneration = 0;
    b.stagedCombineLegPriceRequestId = 0;
    b.stagedCombineLegPriceSession = 0;
    b.stagedCombineLegPrices.clear();
    b.combineLegPriceStagingActive = false;
}

void GatewayService::clearCombineLegPriceTablesLocked() {
    auto& b = *positionBook;
    // Passing the staged id itself makes the id check succeed, so whatever staging is active is
    // dropped.
    dropCombineLegPriceStaging(b.stagedCombineLegPriceRequestId);
    // Generation 0 keeps publishPositionCombine from matching the emptied table.
    b.combineLegPriceGeneration = 0;
    b.combineLegPriceRequestId = 0;
    b.combineLegPriceSession = 0;
    b.combineLegPrices.clear();
}
