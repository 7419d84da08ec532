// Failed broker requests and rejected orders of the trader session. handleError undoes the
// bookkeeping that waited for the failed request (pending query ids, staged refreshes, helper
// lookups, the position cut-off), fails the reconciliation or bootstrap step that depended on
// it, releases the site session after a refused login, answers a waiting account-detail
// request, releases a rejected close order's reservation, and last publishes the "error"
// event, so a client that sees the error also sees everything in its failed state.
//
// Runs on the trader callback thread under the session lease. Each slot is cleared under its
// own mutex, one at a time; the release of the site session runs later on the control thread.

#include <memory>
#include <string>
#include <utility>

#include "bootstrap/broker_query_state.h"
#include "money/commission_state.h"
#include "gateway/gateway_service.h"
#include "gateway/types_events.h"
#include "infra/logger.h"
#include "orders/exec_order_state.h"
#include "orders/order_entry_state.h"
#include "orders/submission_registry.h"
#include "positions/position_book_state.h"

namespace pt = ports::trading;
namespace gt = gateway::types;

namespace {

char rawDirection(pt::Direction d) {
    switch (d) {
        case pt::Direction::BUY: return '0';
        case pt::Direction::SELL: return '1';
        default: return 0;
    }
}

char rawOffset(pt::Offset o) {
    switch (o) {
        case pt::Offset::OPEN: return '0';
        case pt::Offset::CLOSE: return '1';
        case pt::Offset::CLOSE_TODAY: return '3';
        case pt::Offset::CLOSE_YESTERDAY: return '4';
        default: return 0;
    }
}

char rawHedge(pt::HedgeFlag h) {
    switch (h) {
        case pt::HedgeFlag::SPECULATION: return '1';
        case pt::HedgeFlag::ARBITRAGE: return '2';
        case pt::HedgeFlag::HEDGE: return '3';
        default: return 0;
    }
}

}  // namespace

void GatewayService::handleError(const pt::ErrorUpdate& update) {
    // The adapter passes the handler's id through; a negative one means none.
    const std::uint64_t requestId =
        update.request_id > 0 ? static_cast<std::uint64_t>(update.request_id) : 0;
    const std::string& label = update.context;

    if (label == "Authentication" || label == "Login") {
        {
            std::lock_guard<std::mutex> lock(accountMutex);
            loginUserId.clear();
        }
        LOG_WARN("GatewayService: TD " + label + " failed; scheduling site session release");
        disableProviderAutoLogin();
        // Never released inline here: a refused post leaves it to the stopping service.
        postReleaseCurrentSiteSession();
    } else if (answerAccountDetailError(update, requestId)) {
        return;
    }

    failReconciliationOnQueryError(label, requestId);
    failBootstrapQueryOnError(label, requestId);
    clearPendingQueryOnError(label, requestId);
    clearHelperQueryOnError(label, requestId, update.error_id);

    auto event = makeErrorEvent(update, requestId);
    const std::string clientOrderId =
        event->has_order_detail ? event->order_detail.client_order_id : std::string();
    if (!clientOrderId.empty() && (label == "ErrRtnOrderInsert" || label == "OrderInsert")) {
        settleRefusedInsert(clientOrderId, event->order_detail.order_ref, update.error_id,
                            update.error_msg);
        releaseRejectedInsert(clientOrderId, update.error_id, update.error_msg);
        endAutoChildOnInsertError(clientOrderId);
    }
    if (update.exec_order_detail &&
        (label == "ErrRtnExecOrderInsert" || label == "ExecOrderInsert")) {
        settleRefusedExecInsert(*update.exec_order_detail, update.error_id, update.error_msg);
    }
    if (event->has_order_detail) {
        feedConditionalOrderInsertError(clientOrderId, update.error_id, update.error_msg);
    }
    settleCancelOnError(update);
    pushEvent(Event::Type::Error, std::move(event));
    if (label == "QryInvestorPosition") {
        // The failed query's cut-off ends (when it was armed for that query or for none yet):
        // its parked trades go through the trade handler again, on the book the failed query
        // left unchanged, and reach the client after the error.
        disarmPositionCutoffAndReplay(CutoffRelease::ForQueryOrUnassigned, requestId);
    }
}

// A failed account query that one client waits for answers that client alone.
bool GatewayService::answerAccountDetailError(const pt::ErrorUpdate& update,
                                              std::uint64_t requestId) {
    if (update.context != "QryTradingAccount") return false;
    std::string requester;
    {
        std::lock_guard<std::mutex> lock(queryState->accountDetailMutex);
        const auto it = queryState->accountDetailRequesters.find(requestId);
        if (it == queryState->accountDetailRequesters.end()) return false;
        requester = std::move(it->second);
        queryState->accountDetailRequesters.erase(it);
    }
    pt::AccountDetailUpdate answer;
    answer.is_last = true;
    answer.error_id = update.error_id;
    answer.error_msg = update.error_msg;
    answer.request_id = requestId;
    publishAccountDetail(requester, answer);
    return true;
}

void GatewayService::failReconciliationOnQueryError(const std::string& label,
                                                    std::uint64_t requestId) {
    if (requestId == 0 || !startupReconciliationPending.load(std::memory_order_acquire)) return;
    const char* code = nullptr;
    std::uint64_t factId = 0;
    if (label == "QryOrder") {
        code = "QRY_ORDER_FAILED";
        factId = startupOrdersQueryId.load();
    } else if (label == "QryTrade") {
        code = "QRY_TRADE_FAILED";
        factId = startupTradesQueryId.load();
    } else if (label == "QryInvestorPosition") {
        code = "QRY_POSITION_FAILED";
        factId = startupPositionsQueryId.load();
    }
    if (code == nullptr || factId != requestId) return;
    failStartupReconciliation(code, currentSessionGen(), factTaskEpoch.load(), requestId);
}

// Its late answer finds nothing waiting for it (no refresh, no fact query, no cut-off) and is
// not applied over the trades the cut-off replayed meanwhile.
void GatewayService::endUnansweredQuery(const std::string& label, std::uint64_t requestId) {
    failReconciliationOnQueryError(label, requestId);
    failBootstrapQueryOnError(label, requestId);
    clearPendingQueryOnError(label, requestId);
    if (label == "QryInvestorPosition") {
        disarmPositionCutoffAndReplay(CutoffRelease::ForQueryOrUnassigned, requestId);
    }
}

void GatewayService::clearPendingQueryOnError(const std::string& label, std::uint64_t requestId) {
    if (label == "QryOrder") {
        orderActivityBook().cancelQuery(requestId);
        releaseKeptOrderReturns();
    } else if (label == "QryTrade") {
        cancelBufferedQueryTrades(requestId);
    } else if (label == "QryExecOrder") {
        std::lock_guard<std::mutex> lock(queryState->execOrderQueryMutex);
        if (queryState->pendingExecOrderQueryId == requestId) queryState->pendingExecOrderQueryId = 0;
        releaseKeptExecOrderReturns();
    } else if (label == "QryInvestorPosition") {
        if (cancelLocalPositionBookRefresh(requestId)) cancelPositionMarketDataRefresh();
        settleCloseOrderPositionRefresh(requestId, false);
        releaseLoginHeldTradesWithoutSnapshot();
        endConditionalRecoveryPositionQuery(requestId);
    } else if (label == "QryInvestorPositionDetail") {
        if (cancelLocalPositionBookRefresh(requestId)) cancelPositionMarketDataRefresh();
    } else if (label == "QrySettlementInfoConfirm") {
        clearPendingSettlementConfirmQuery(requestId);
    } else if (label == "QryInvestorPositionCombineDetail") {
        abandonPositionCombine(requestId);
        continueBootstrapAfterPositionCombine(requestId);
    }
}

// A helper query's failure ends only its own lookup: the error's request id must be the
// lookup's (a rate query whose id is not known yet, 0, failed before it was recorded).
void GatewayService::clearHelperQueryOnError(const std::string& label, std::uint64_t requestId,
                                             int errorId) {
    if (label == "QryInstrument") {
        std::lock_guard<std::mutex> lock(queryState->instrumentCollectionMutex);
        if (requestId != 0 &&
            static_cast<std::uint64_t>(queryState->catalogRequestId) == requestId) {
            queryState->catalogRequestId = 0;
            queryState->catalogForClient = false;
            queryState->catalogItems.clear();
        }
    }
    const bool instrumentStep = label == "QryInstrument";
    const bool rateStep =
        label == "QryInstrumentCommissionRate" || label == "QryOptionInstrCommRate";
    if (instrumentStep || rateStep) {
        auto& c = *commission;
        std::string instrument;
        bool clientAsked = false;
        {
            std::lock_guard<std::mutex> lock(c.commissionMutex);
            const auto stored = static_cast<std::uint64_t>(c.commissionQueryRequestId);
            const bool own =
                c.commissionQueryActive &&
                (instrumentStep ? c.commissionQueryStage == 1 && stored == requestId
                                : c.commissionQueryStage == 2 &&
                                      (stored == requestId || stored == 0));
            if (!own) return;
            instrument = c.commissionQueryInstrument;
            clientAsked = c.dropRefusedLocked(instrument);
            if (c.commissionQueryStage == 1) {
                c.commissionInstrumentQueryIds.erase(c.commissionQueryRequestId);
            }
            c.clearInFlightLocked();
        }
        LOG_WARN("GatewayService: commission helper query failed and was cleared, context=" +
                 label + ", instrument=" + instrument);
        if (clientAsked) publishCommissionLookupRefused(instrument, label, errorId, requestId);
        return;
    }
    if (label.find("QryInstrumentMarginRate") != std::string::npos) {
        clearMarginRateQueryOnError(requestId);
    } else if (label == "QryOptionInstrTradeCost") {
        LOG_WARN("GatewayService: option trade cost query failed; waiting for empty data "
                 "callback cleanup");
    }
}

std::shared_ptr<gt::ErrorEvent> GatewayService::makeErrorEvent(const pt::ErrorUpdate& update,
                                                               std::uint64_t requestId) const {
    auto event = std::make_shared<gt::ErrorEvent>();
    event->req_id = requestId;
    populateEventSessionIdentity(event->provider_id, event->provider_session_id,
                                 event->account_id);
    event->error_id = update.error_id;
    event->message = update.error_msg;
    event->context = update.context;

    if (update.order_detail) {
        const pt::OrderErrorDetails& in = *update.order_detail;
        gt::ErrorEvent::OrderDetail& out = event->order_detail;
        event->has_order_detail = true;
        if (!in.order_ref.empty()) {
            out.client_order_id =
                orderRefToClientOrderId(in.order_ref, getFrontID(), getSessionID(), getTradingDay());
        }
        out.order_ref = in.order_ref;
        out.broker_id = in.broker_id;
        out.investor_id = in.investor_id;
        out.user_id = in.user_id;
        out.instrument_id = in.instrument_id;
        out.exchange_id = in.exchange_id;
        out.direction = in.direction;
        out.offset = in.offset;
        out.hedge_flag = in.hedge_flag;
        out.price = in.limit_price;
        out.volume = in.volume;
        out.price_type = in.price_type;
        out.time_in_force = in.time_condition;
        out.volume_condition = in.volume_condition;
        out.raw_direction = rawDirection(in.direction);
        out.raw_offset = rawOffset(in.offset);
        out.raw_hedge_flag = rawHedge(in.hedge_flag);
    }

    if (update.order_action_detail) {
        const pt::OrderActionErrorDetails& in = *update.order_action_detail;
        gt::ErrorEvent::OrderActionDetail& out = event->order_action_detail;
        event->has_order_action_detail = true;
        out.client_order_id = orderSysIdToClientOrderId(in.exchange_id, in.order_sys_id);
        if (out.client_order_id.empty() && !in.order_ref.empty()) {
            out.client_order_id =
                orderRefToClientOrderId(in.order_ref, in.front_id, in.session_id, getTradingDay());
        }
        out.order_ref = in.order_ref;
        out.order_sys_id = in.order_sys_id;
        out.instrument_id = in.instrument_id;
        out.exchange_id = in.exchange_id;
        out.front_id = in.front_id;
        out.session_id = in.session_id;
    }

    if (update.exec_order_detail) {
        const pt::ExecOrderErrorDetails& in = *update.exec_order_detail;
        gt::ErrorEvent::ExecOrderDetail& out = event->exec_order_detail;
        event->has_exec_order_detail = true;
        // Only a reference the gateway sent under its own id names a client exec order; a
        // refused insert carries no front and session: it is this session's.
        if (!in.exec_order_ref.empty()) {
            const std::string mapped = execOrderRefToClientExecOrderId(
                in.exec_order_ref, in.hasFrontAndSession() ? in.front_id : getFrontID(),
                in.hasFrontAndSession() ? in.session_id : getSessionID());
            if (mapped != in.exec_order_ref) out.client_exec_order_id = mapped;
        }
        out.exec_order_ref = in.exec_order_ref;
        out.exec_order_sys_id = in.exec_order_sys_id;
        out.instrument_id = in.instrument_id;
        out.exchange_id = in.exchange_id;
        out.volume = in.volume;
        out.offset = in.offset;
        out.hedge_flag = in.hedge_flag;
        out.action_type = in.action_type;
        out.posi_direction = in.posi_direction;
        out.reserve_position_flag = in.reserve_position_flag;
        out.close_flag = in.close_flag;
        if (in.hasFrontAndSession()) {
            out.front_id = in.front_id;
            out.session_id = in.session_id;
        }
    }
    return event;
}

void GatewayService::settleRefusedInsert(const std::string& clientOrderId,
                                         const std::string& orderRef, int errorId,
                                         const std::string& message) {
    if (clientOrderId == orderRef) return;  // a reference the gateway did not send
    forgetRefusedUnansweredOrder(clientOrderId);
    const auto registry = orderEntry->currentSubmissions();
    if (!registry) return;
    const close_freeze::SubmissionIdentity identity{currentSiteId(), currentLoginAccountId(),
                                                    getTradingDay(), clientOrderId};
    if (!registry->find(identity)) return;
    const auto settled = registry->settleNotAccepted(
        identity, "CTP_ERROR_" + std::to_string(errorId), message, orderRef);
    if (settled.succeeded() || settled.error_code == "SESSION_RESET") return;
    LOG_WARN("Broker refusal did not settle the submission: client_order_id=" + clientOrderId +
             ", order_ref=" + orderRef + ", error=" + settled.error_code);
}

// The broker refused the order: the shadow comparison learns it, and the order's close
// reservation goes back under its key's guard.
void GatewayService::releaseRejectedInsert(const std::string& clientOrderId, int errorId,
                                           const std::string& message) {
    recordShadowCtpResult(clientOrderId, "REJECTED", errorId);
    auto& ledger = orderEntry->closeReservations;
    const auto reservation = ledger.findByClientOrderId(clientOrderId);
    if (!reservation) return;
    auto guard = orderEntry->positionKeyGuards.lock(reservation->position_key);
    ledger.releaseSubmissionFailure(reservation->reservation_id, message);
    const auto after = ledger.findByClientOrderId(clientOrderId);
    LOG_INFO("[CloseFreezeShadow] lifecycle=INSERT_REJECTED client_order_id=" + clientOrderId +
             " reservation_id=" + reservation->reservation_id +
             " state=" + (after ? close_freeze::toString(after->state) : "MISSING") +
             " error_id=" + std::to_string(errorId));
}
