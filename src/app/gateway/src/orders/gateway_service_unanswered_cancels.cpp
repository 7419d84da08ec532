// Cancels and withdrawals answered "sent" that never reached the broker. The broker API's call
// only queues the request; when the connection is lost before it leaves, the broker never hears
// of it, and nothing it sends afterwards names the cancel. Each cancel the API took is kept
// until the broker's word on its order; the first full answer of a later login that lists the
// order still working with no cancel on it tells the client, once and under the order's name,
// that the cancel did not reach the broker and the order still works. The gateway does not send
// the cancel again: the client decides.
//
// The cancels are noted on the io thread; the reports that settle or judge them run on the
// trader callback thread. The books' own mutexes are leaves.

#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/exec_order_state.h"
#include "orders/order_entry_state.h"
#include "common/text_trim.h"
#include "bootstrap/trading_day_state.h"

namespace pt = ports::trading;
namespace gt = gateway::types;
using gateway_detail::BrokerOrderNames;
using gateway_detail::trimString;

namespace {

constexpr const char* kCancelNotAtBrokerText = "撤单未送达交易服务，委托仍有效，可重新撤单";
constexpr const char* kWithdrawalNotAtBrokerText =
    "撤销行权委托未送达交易服务，行权委托仍有效，可重新撤销";

bool cancelAnswered(pt::OrderSubmitStatus submit) {
    return submit == pt::OrderSubmitStatus::CANCEL_SUBMITTED ||
           submit == pt::OrderSubmitStatus::CANCEL_REJECTED;
}

// The names one day gives an order (or a declaration), trimmed as the broker pads them.
BrokerOrderNames names(const std::string& tradingDay, const std::string& exchangeId,
                       const std::string& sysId, std::int32_t frontId, std::int32_t sessionId,
                       const std::string& ref) {
    BrokerOrderNames out;
    out.tradingDay = tradingDay;
    out.exchangeId = trimString(exchangeId);
    out.sysId = trimString(sysId);
    out.frontId = frontId;
    out.sessionId = sessionId;
    out.ref = trimString(ref);
    return out;
}

BrokerOrderNames namesOf(const gt::OrderUpdateEvent& e) {
    return names(e.trading_day, e.exchange_id, e.order_sys_id, e.front_id, e.session_id,
                 e.order_ref);
}

BrokerOrderNames namesOf(const pt::ExecOrderUpdate& r, const std::string& tradingDay) {
    return names(tradingDay, r.exchange_id, r.exec_order_sys_id, r.front_id, r.session_id,
                 r.exec_order_ref);
}

}  // namespace

std::uint64_t GatewayService::traderLoginEpoch() const {
    return tradingDaySwitch->loginEpoch.load();
}

std::uint64_t GatewayService::noteCancelSent(const pt::CancelOrderRequest& cancel,
                                             const std::string& clientOrderId) {
    return orderEntry->unansweredCancels.noteSent(
        {names(getTradingDay(), cancel.exchange_id, cancel.order_sys_id, cancel.front_id,
               cancel.session_id, cancel.order_ref),
         clientOrderId, traderLoginEpoch(), 0});
}

std::uint64_t GatewayService::noteWithdrawalSent(const pt::CancelExecOrderRequest& cancel,
                                                 const std::string& clientExecOrderId) {
    return execOrders->unansweredWithdrawals.noteSent(
        {names(getTradingDay(), cancel.exchange_id, cancel.exec_order_sys_id, cancel.front_id,
               cancel.session_id, cancel.exec_order_ref),
         clientExecOrderId, traderLoginEpoch(), 0});
}

bool GatewayService::cancelAwaitsAnswer(const gt::OrderUpdateEvent& e) const {
    return orderEntry->unansweredCancels.awaits(namesOf(e));
}

bool GatewayService::withdrawalAwaitsAnswer(const gt::ExecOrderUpdateEvent& e) const {
    return execOrders->unansweredWithdrawals.awaits(names(getTradingDay(), e.exchange_id,
                                                          e.exec_order_sys_id, e.front_id,
                                                          e.session_id, e.exec_order_ref));
}

// After the report's own message: a cancel of an order that ended, or that the broker answered,
// is settled; a row of a later login's answer that shows the order working without it tells
// the client the cancel was lost.
void GatewayService::judgeUnansweredCancel(const gt::OrderUpdateEvent& e,
                                           const pt::OrderUpdate& report) {
    auto& cancels = orderEntry->unansweredCancels;
    if (cancels.size() == 0) return;
    // The end of an answer: cancels of another day's orders have nothing left to wait for.
    if (report.from_query && report.is_last) {
        const std::string day = getTradingDay();
        if (!day.empty()) cancels.forgetOtherDays(day);
    }
    if (e.instrument_id.empty()) return;
    const BrokerOrderNames names = namesOf(e);
    if (e.order_terminal || cancelAnswered(e.order_submit_status) ||
        e.order_submit_status == pt::OrderSubmitStatus::INSERT_REJECTED) {
        cancels.settle(names);
        return;
    }
    if (!report.from_query) return;
    const auto lost = cancels.takeLost(names, traderLoginEpoch());
    if (!lost) return;

    // The newest the client has of the order: the row, or the return that followed it.
    const std::string key = gateway_detail::LoginOrderHold::keyOf(
        e.front_id, e.session_id, names.ref, names.exchangeId, names.sysId);
    const auto newer = orderEntry->latestOrderReports.newerThan(
        key, gateway_detail::LoginOrderHold::progressOf(e.order_status, e.order_terminal,
                                                        e.volume_traded, e.order_submit_status));
    auto notice = std::make_shared<gt::OrderUpdateEvent>(newer ? *newer : e);
    notice->order_submit_status = pt::OrderSubmitStatus::CANCEL_REJECTED;
    notice->status_msg = kCancelNotAtBrokerText;
    notice->gateway_notice = true;
    notice->is_query_response = false;
    notice->is_last = false;
    notice->query_generation = 0;
    notice->close_order_refresh_revision = 0;
    notice->session_generation = currentSessionGen();
    LOG_WARN("Cancel never reached the broker, the order still works: client_order_id=" +
             notice->client_order_id + ", order_ref=" + names.ref + ", order_sys_id=[" +
             names.sysId + "], cancel named=" + lost->clientId);
    // An AUTO parent's cancel no longer stands on the leg; its update follows the notice.
    noteAutoLegCancelMissed(notice->client_order_id);
    pushEvent(Event::Type::OrderUpdate, notice);
}

void GatewayService::judgeUnansweredWithdrawal(const gt::ExecOrderUpdateEvent& e,
                                               const pt::ExecOrderUpdate& report) {
    auto& withdrawals = execOrders->unansweredWithdrawals;
    if (report.instrument_id.empty() || withdrawals.size() == 0) return;
    const std::string day = getTradingDay();
    withdrawals.forgetOtherDays(day);
    const BrokerOrderNames names = namesOf(report, day);
    const auto submit = static_cast<pt::OrderSubmitStatus>(report.submit_status);
    if (report.exec_result != pt::ExecOrderResult::NO_EXEC || cancelAnswered(submit) ||
        submit == pt::OrderSubmitStatus::INSERT_REJECTED) {
        withdrawals.settle(names);
        return;
    }
    if (!report.from_query) return;
    const auto lost = withdrawals.takeLost(names, traderLoginEpoch());
    if (!lost) return;

    auto notice = std::make_shared<gt::ExecOrderUpdateEvent>(e);
    notice->submit_status = pt::OrderSubmitStatus::CANCEL_REJECTED;
    notice->status_msg = kWithdrawalNotAtBrokerText;
    notice->gateway_notice = true;
    notice->is_query_response = false;
    notice->is_last = false;
    notice->query_generation = 0;
    notice->session_generation = currentSessionGen();
    LOG_WARN("Exercise withdrawal never reached the broker, the declaration still stands: "
             "client_exec_order_id=" +
             notice->client_exec_order_id + ", exec_order_ref=" + names.ref +
             ", exec_order_sys_id=[" + names.sysId + "]");
    pushEvent(Event::Type::ExecOrderUpdate, notice);
}

// The broker answered the cancel with a refusal (its response or the exchange's error return):
// it reached the broker, and the client has the error.
void GatewayService::settleCancelOnError(const pt::ErrorUpdate& update) {
    const std::string& label = update.context;
    if (update.order_action_detail && (label == "OrderAction" || label == "ErrRtnOrderAction")) {
        const auto& in = *update.order_action_detail;
        BrokerOrderNames names;
        names.tradingDay = getTradingDay();
        names.exchangeId = trimString(in.exchange_id);
        names.sysId = trimString(in.order_sys_id);
        names.frontId = in.front_id;
        names.sessionId = in.session_id;
        names.ref = trimString(in.order_ref);
        orderEntry->unansweredCancels.settle(names);
    }
    if (update.exec_order_detail &&
        (label == "ExecOrderAction" || label == "ErrRtnExecOrderAction")) {
        const auto& in = *update.exec_order_detail;
        BrokerOrderNames names;
        names.tradingDay = getTradingDay();
        names.exchangeId = trimString(in.exchange_id);
        names.sysId = trimString(in.exec_order_sys_id);
        names.frontId = in.front_id;
        names.sessionId = in.session_id;
        names.ref = trimString(in.exec_order_ref);
        execOrders->unansweredWithdrawals.settle(names);
    }
}
