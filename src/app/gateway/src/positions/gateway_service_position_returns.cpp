// Position, position-detail and account rows: they feed the local position book, run the work
// that waits for a completed position refresh, and become position, detail and account events.
// Trader callback thread; events are queued, never delivered here.

#include <algorithm>
#include <memory>
#include <string>

#include "bootstrap/broker_query_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "positions/position_book_state.h"

namespace pt = ports::trading;
namespace gt = gateway::types;

namespace {

bool hasNegativeQuantity(const pt::PositionUpdate& row) {
    return row.position < 0 || row.today_position < 0 || row.long_frozen < 0 ||
           row.short_frozen < 0 || row.strike_frozen < 0 || row.yd_strike_frozen < 0 ||
           row.abandon_frozen < 0 || row.comb_long_frozen < 0 || row.comb_short_frozen < 0;
}

}  // namespace

void GatewayService::handlePositionRsp(const pt::PositionUpdate& received) {
    pt::PositionUpdate endRow;  // stands in for a refused last row
    const pt::PositionUpdate* row = &received;
    if (hasNegativeQuantity(received)) {
        if (startupReconciliationPending.load(std::memory_order_acquire) &&
            (received.request_id == 0 ||
             received.request_id == startupPositionsQueryId.load(std::memory_order_acquire))) {
            failStartupReconciliation("NEGATIVE_POSITION_QUANTITY", currentSessionGen(),
                                      factTaskEpoch.load(), received.request_id);
        }
        LOG_ERROR("Ignoring position snapshot with negative quantity: instrument=" +
                  received.instrument_id);
        if (!received.is_last) return;
        // Stopping at a bad last row would leave the refresh running, the cut-off armed and
        // the held rows unsent for good: the refresh ends without it, as on an empty answer.
        endRow.is_last = true;
        endRow.request_id = received.request_id;
        row = &endRow;
    }

    auto event = std::make_shared<gt::PositionSnapshot>();
    populateEventSessionIdentity(event->provider_id, event->provider_session_id,
                                 event->account_id);
    event->exchange_id = row->exchange_id;
    event->instrument_id = row->instrument_id;
    event->pos_direction = row->posi_direction;
    event->hedge_flag = row->hedge_flag;
    event->position = row->position;
    // Every direction, NET and UNKNOWN included, by the book's capped rule: today never
    // exceeds the position.
    const auto split = gateway_detail::splitPositionVolumes(row->position, row->today_position);
    event->today_position = split.today;
    event->yd_position = split.yesterday;
    event->long_frozen = std::max(row->long_frozen, 0);
    event->short_frozen = std::max(row->short_frozen, 0);
    event->use_margin = row->use_margin;
    event->position_profit = row->position_profit;
    event->position_cost = row->position_cost;
    event->open_cost = row->open_cost;
    event->open_volume = row->open_volume;
    event->is_last = row->is_last;
    event->query_generation = row->request_id;
    event->session_generation = currentSessionGen();
    event->close_order_refresh_revision = closeOrderPositionRefreshRevision(row->request_id);

    if (!applyPositionSnapshotToBook(*row, row->is_last, row->request_id)) {
        if (row->is_last) {
            markTradingDayQueryComplete(FactQueryKind::Positions);
            settleCloseOrderPositionRefresh(row->request_id, false);
            // A discarded refresh of the query the cut-off waits for: no snapshot will come.
            disarmPositionCutoffAndReplay(CutoffRelease::ForQuery, row->request_id);
            resendRefusedPositionMarketData();
            // A detail refresh of an earlier answer took the book: the stops' question is asked
            // again rather than left waiting for the recovery deadline.
            endConditionalRecoveryPositionQuery(row->request_id);
        }
        pushEvent(Event::Type::Position, std::move(event));
        return;
    }
    collectPositionMarketDataCandidate(*row);
    bufferPositionSnapshotEvent(std::move(event));
    if (row->is_last) runPositionSnapshotFollowUps(row->request_id);
}

// Everything that waits for the new book, in order; the held events go out after the books,
// the cut-off and the migration have seen it.
void GatewayService::runPositionSnapshotFollowUps(std::uint64_t requestId) {
    logObserveAvailabilitySnapshot();
    flushShadowComparisonsAfterPositionRefresh();
    finalizePositionMarketDataRefresh();
    applyPendingQueryTradesAfterPositionRefresh();
    // Trades that may already be in the snapshot keep their split and move no volume; the
    // position details then bring those the snapshot missed into the book.
    const std::size_t replayed = drainPostCutoffTrades() + releaseLoginHeldTrades();
    completeConditionalOrderRecovery(requestId);
    markTradingDayQueryComplete(FactQueryKind::Positions);
    advanceCloseFreezeMigration();
    flushBufferedPositionSnapshots(requestId);
    settleCloseOrderPositionRefresh(requestId, true);
    if (bootstrapBlocksExternalQuery() && replayed == 0) {
        requestPositionCombine(requestId, false);
        return;
    }
    // With replayed trades the details go now, bootstrap or not; their last row asks for the
    // combination positions of this snapshot.
    const int code = queryPositionDetails(requestId);
    if (code != 0) {
        LOG_WARN("Position detail query was not accepted after position snapshot; keeping the "
                 "previous position combine snapshot, generation=" +
                 std::to_string(requestId) + ", code=" + std::to_string(code));
    }
}

// The held events of that refresh, each with the availability captured on the new book.
void GatewayService::flushBufferedPositionSnapshots(std::uint64_t requestId) {
    for (auto& event : takeBufferedPositionSnapshots(requestId)) {
        const auto side = event->pos_direction == pt::PositionDirection::LONG
                              ? close_freeze::PositionSide::LONG
                              : close_freeze::PositionSide::SHORT;
        close_freeze::PositionAvailability availability;
        if (captureCloseFreezeAvailability(
                makeAvailabilityKey(event->exchange_id, event->instrument_id, event->hedge_flag,
                                    side),
                &availability)) {
            event->position_revision = availability.position_revision;
            event->login_generation = availability.login_generation;
        }
        pushEvent(Event::Type::Position, std::move(event));
    }
}

void GatewayService::handlePositionDetailRsp(const pt::PositionDetailUpdate& row) {
    if (!applyPositionDetailToBook(row, row.is_last, row.request_id)) return;
    if (row.is_last) {
        advanceCloseFreezeMigration();
        std::uint64_t positionGeneration = 0;
        bool askAgain = false;
        {
            std::lock_guard<std::mutex> lock(positionBook->positionBookMutex);
            positionGeneration = positionBook->detailRefreshPositionGeneration;
            askAgain = positionBook->detailRefreshRepeatWanted;
            positionBook->detailRefreshRepeatWanted = false;
        }
        if (positionGeneration != 0) requestPositionCombine(positionGeneration, false);
        // The keys live trades moved during the answer get their lots from a fresh one.
        if (askAgain && queryPositionDetails(0) != 0) {
            LOG_WARN("Position detail query was not accepted after live trades during the "
                     "previous answer; keeping their live lots");
        }
    }
    auto event = std::make_shared<gt::PositionDetailStatusEvent>();
    populateEventSessionIdentity(event->provider_id, event->provider_session_id,
                                 event->account_id);
    event->is_last = row.is_last;
    pushEvent(Event::Type::PositionDetail, std::move(event));
    if (row.is_last) onBootstrapQueryLast("query.positions_detail", row.request_id);
}

// ---- Account ----------------------------------------------------------------------------------

void GatewayService::handleAccountRsp(const pt::AccountUpdate& row) {
    {
        // A row of an account-detail query: handleAccountDetail answers its requester.
        auto& state = *queryState;
        std::lock_guard<std::mutex> lock(state.accountDetailMutex);
        if (state.accountDetailRequesters.count(row.request_id) != 0) return;
    }
    auto event = std::make_shared<gt::AccountSnapshot>();
    populateEventSessionIdentity(event->provider_id, event->provider_session_id,
                                 event->account_id);
    if (!row.account_id.empty()) event->account_id = row.account_id;
    event->pre_balance = row.pre_balance;
    event->balance = row.balance;
    event->available = row.available;
    event->curr_margin = row.curr_margin;
    event->position_profit = row.position_profit;
    event->close_profit = row.close_profit;
    event->commission = row.commission;
    event->frozen_cash = row.frozen_cash;
    event->frozen_margin = row.frozen_margin;
    event->frozen_commission = row.frozen_commission;
    event->cash_in = row.cash_in;
    event->withdraw_quota = row.withdraw_quota;
    event->reserve_balance = row.reserve_balance;
    event->exchange_margin = row.exchange_margin;
    event->is_last = row.is_last;
    pushEvent(Event::Type::Account, std::move(event));
    if (row.is_last) onBootstrapQueryLast("query.account", row.request_id);
}

void GatewayService::handleAccountDetail(const pt::AccountDetailUpdate& row) {
    std::string requester;
    {
        auto& state = *queryState;
        std::lock_guard<std::mutex> lock(state.accountDetailMutex);
        const auto it = state.accountDetailRequesters.find(row.request_id);
        if (it == state.accountDetailRequesters.end()) return;
        requester = it->second;
        if (row.is_last) state.accountDetailRequesters.erase(it);
    }
    publishAccountDetail(requester, row);
}

void GatewayService::publishAccountDetail(const std::string& requester,
                                          const pt::AccountDetailUpdate& row) {
    auto event = std::make_shared<gt::AccountDetailEvent>();
    gt::AccountDetailEvent& e = *event;
    e.req_id = requester;
    e.currency_id = row.currency_id;
    e.pre_balance = row.pre_balance;
    e.pre_credit = row.pre_credit;
    e.pre_mortgage = row.pre_mortgage;
    e.mortgage = row.mortgage;
    e.withdraw = row.withdraw;
    e.deposit = row.deposit;
    e.close_profit = row.close_profit;
    e.position_profit = row.position_profit;
    e.cash_in = row.cash_in;
    e.commission = row.commission;
    e.pre_fund_mortgage_in = row.pre_fund_mortgage_in;
    e.pre_fund_mortgage_out = row.pre_fund_mortgage_out;
    e.fund_mortgage_in = row.fund_mortgage_in;
    e.fund_mortgage_out = row.fund_mortgage_out;
    e.balance = row.balance;
    e.curr_margin = row.curr_margin;
    e.frozen_margin = row.frozen_margin;
    e.frozen_commission = row.frozen_commission;
    e.delivery_margin = row.delivery_margin;
    e.frozen_cash = row.frozen_cash;
    e.credit = row.credit;
    e.fund_mortgage_available = row.fund_mortgage_available;
    e.available = row.available;
    e.reserve = row.reserve;
    e.withdraw_quota = row.withdraw_quota;
    e.mortgageable_fund = row.mortgageable_fund;
    e.is_last = row.is_last;
    e.error_id = row.error_id;
    e.error_msg = row.error_msg;
    pushEvent(Event::Type::AccountDetail, std::move(event));
}

void GatewayService::clearAccountDetailQueries() {
    auto& state = *queryState;
    std::lock_guard<std::mutex> lock(state.accountDetailMutex);
    state.accountDetailRequesters.clear();
}
