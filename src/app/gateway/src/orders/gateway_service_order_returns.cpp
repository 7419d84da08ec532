// Order and exercise-order returns: one broker report (live or a query row) in, the gateway's
// order maps, the broker's verdict on the submission, the close-freeze books and one client
// event out. Both handlers run on the trader callback thread, one report at a time, under the
// session lease the registered callback took; neither makes a broker call.
//
// Locks: the order-map mutex (map writes), the registry mutex (copying the two registry
// pointers) and the account mutex are each taken alone; the position-key guard is held from
// the verdict's shadow record to the end of the book changes, and the books take their own
// mutexes inside it.

#include <algorithm>
#include <memory>

#include "gateway/gateway_service.h"
#include "orders/exec_order_state.h"
#include "gateway/types_orders.h"
#include "bootstrap/broker_query_state.h"
#include "infra/logger.h"
#include "orders/order_entry_state.h"
#include "orders/order_identity_state.h"
#include "ports/trading/text_parsers.h"
#include "common/text_trim.h"

namespace pt = ports::trading;
namespace cf = close_freeze;
using gateway_detail::trimString;

namespace {

// The broker's field widths (without the terminator): longer texts are cut.
// The last word on a declaration of a day that ended whose outcome the gateway did not hear.
constexpr const char* kDeclarationEndedUnheardText =
    "交易日已切换，行权委托不再有效；其执行结果未知，请以持仓和结算单为准";
constexpr std::size_t kOrderRefWidth = 12;
constexpr std::size_t kTradingDayWidth = 8;
constexpr std::size_t kInstrumentIdWidth = 80;
constexpr std::size_t kExchangeIdWidth = 8;
constexpr std::size_t kOrderSysIdWidth = 20;
constexpr std::size_t kInsertTimeWidth = 8;
constexpr std::size_t kInsertDateWidth = 8;

std::string cut(const std::string& text, std::size_t width) {
    return text.size() > width ? text.substr(0, width) : text;
}

enum class Verdict { Neither, Accepted, Rejected };

// The status text loses the broker's queueing split; the terminal flag restores it.
pt::OrderStatus correctedStatus(const pt::OrderUpdate& report) {
    const pt::OrderStatus status = pt::orderStatusFromString(report.status);
    if (!report.is_terminal) return status;
    if (status == pt::OrderStatus::SUBMITTED) return pt::OrderStatus::SUBMITTED_NOT_QUEUEING;
    if (status == pt::OrderStatus::PART_FILLED) return pt::OrderStatus::PART_FILLED_NOT_QUEUEING;
    return status;
}

// What the report says about the insert: refused, taken, or nothing yet.
Verdict verdictOf(pt::OrderSubmitStatus submit, pt::OrderStatus status, bool hasSysId) {
    if (submit == pt::OrderSubmitStatus::INSERT_REJECTED && status == pt::OrderStatus::CANCELED) {
        return Verdict::Rejected;
    }
    if (submit == pt::OrderSubmitStatus::ACCEPTED &&
        static_cast<int>(status) < static_cast<int>(pt::OrderStatus::NOT_TOUCHED)) {
        return Verdict::Accepted;
    }
    if (submit == pt::OrderSubmitStatus::INSERT_SUBMITTED && hasSysId &&
        status == pt::OrderStatus::FILLED) {
        return Verdict::Accepted;
    }
    return Verdict::Neither;
}

// The broker's status character, as the shadow log names it.
char ctpStatusChar(pt::OrderStatus status) {
    static constexpr char kChars[] = "012345bca";
    const auto index = static_cast<std::uint32_t>(static_cast<std::int32_t>(status));
    return index < 9 ? kChars[index] : 'a';
}

}  // namespace

std::shared_ptr<gateway::types::OrderUpdateEvent> GatewayService::makeOrderUpdateEvent(
    const pt::OrderUpdate& report, pt::OrderStatus status) const {
    auto event = std::make_shared<gateway::types::OrderUpdateEvent>();
    gateway::types::OrderUpdateEvent& e = *event;
    populateEventSessionIdentity(e.provider_id, e.provider_session_id, e.account_id);
    e.order_ref = cut(report.order_ref, kOrderRefWidth);
    const std::string reportDay = trimString(cut(report.trading_day, kTradingDayWidth));
    e.trading_day = reportDay.empty() ? getTradingDay() : reportDay;
    e.front_id = report.front_id;
    e.session_id = report.session_id;
    e.client_order_id =
        orderRefToClientOrderId(e.order_ref, e.front_id, e.session_id, e.trading_day);
    e.instrument_id = cut(report.instrument_id, kInstrumentIdWidth);
    e.exchange_id = cut(report.exchange_id, kExchangeIdWidth);
    e.direction = report.direction;
    e.offset = report.offset;
    e.price = report.limit_price;
    e.volume_total_original = report.volume_total_original;
    e.volume_traded = report.volume_traded;
    e.volume_remaining = report.volume_total;
    e.order_status = status;
    e.order_terminal = pt::isTerminalOrderStatus(status);
    e.order_submit_status = static_cast<pt::OrderSubmitStatus>(report.submit_status);
    e.hedge_flag = report.hedge_flag;
    e.status_msg = report.status_msg;
    e.order_sys_id = cut(report.order_sys_id, kOrderSysIdWidth);
    e.insert_time = cut(report.insert_time, kInsertTimeWidth);
    // An empty insert date is the report's own trading day, never the service's.
    const std::string insertDate = trimString(cut(report.insert_date, kInsertDateWidth));
    e.insert_date = insertDate.empty() ? reportDay : insertDate;
    e.is_last = report.is_last;
    e.is_query_response = report.from_query;
    e.query_generation = report.request_id;
    e.session_generation = currentSessionGen();
    return event;
}

void GatewayService::recordOrderEvidence(const cf::OrderActivityUpdate& activity, bool rejected) {
    const auto registry = orderEntry->currentSubmissions();
    if (!registry) return;
    const cf::SubmissionIdentity identity{activity.site_id, activity.account_id,
                                          activity.trading_day, activity.client_order_id};
    if (!registry->find(identity)) return;
    // The report is the order's own evidence: it settles a record an uncertain send left open.
    const cf::SubmissionResult result = registry->transition(
        identity,
        rejected ? cf::SubmitEvidence::RETURNED_NOT_ACCEPTED : cf::SubmitEvidence::RETURNED_ACCEPTED,
        activity.order_ref, activity.front_id, activity.session_id,
        cf::EvidenceSource::BROKER_REPORT);
    const bool failed = result.status == cf::SubmissionResultStatus::CONFLICT ||
                        result.status == cf::SubmissionResultStatus::FAILED;
    // A session being replaced answers SESSION_RESET: nothing is lost, the next one starts over.
    if (!failed || result.error_code == "SESSION_RESET") return;
    startupReconciliationFailed.store(true);
    markCloseFreezeMigrationRecovery("ORDER_EVIDENCE_RECOVERY_REQUIRED");
    LOG_ERROR("Failed to persist recovered order evidence: client_order_id=" +
              activity.client_order_id + ", error=" + result.error_code);
    if (!startupReconciliationPending.load()) {
        postControlTask(
            [this] { beginSubmissionRecoveryQueries("RUNTIME_SUBMISSION_UNKNOWN", false); });
    }
}

// An order query lists the order: the broker has it, whatever its state says so far. Only a
// record still open (CALLING or UNKNOWN) learns it; settled ones keep their evidence.
void GatewayService::recordListedOrder(const cf::OrderActivityUpdate& activity) {
    const auto registry = orderEntry->currentSubmissions();
    if (!registry) return;
    const cf::SubmissionIdentity identity{activity.site_id, activity.account_id,
                                          activity.trading_day, activity.client_order_id};
    const auto record = registry->find(identity);
    if (!record || (record->submit_evidence != cf::SubmitEvidence::CALLING &&
                    record->submit_evidence != cf::SubmitEvidence::UNKNOWN)) {
        return;
    }
    registry->transition(identity, cf::SubmitEvidence::RETURNED_ACCEPTED, activity.order_ref,
                         activity.front_id, activity.session_id, cf::EvidenceSource::BROKER_REPORT);
}

cf::PositionKeyGuardRegistry::Guard GatewayService::lockOrderPositionKey(
    const cf::OrderActivityUpdate& activity) {
    auto& guards = orderEntry->positionKeyGuards;
    if (const auto reservation =
            orderEntry->closeReservations.findByClientOrderId(activity.client_order_id)) {
        return guards.lock(reservation->position_key);
    }
    if (activity.offset_flag == pt::Offset::OPEN || activity.exchange_id.empty() ||
        activity.instrument_id.empty()) {
        return {};
    }
    // A sell closes the long side, anything else the short side.
    const cf::PositionSide side = activity.direction == pt::Direction::SELL
                                      ? cf::PositionSide::LONG
                                      : cf::PositionSide::SHORT;
    return guards.lock(
        makeAvailabilityKey(activity.exchange_id, activity.instrument_id, activity.hedge_flag, side));
}

void GatewayService::recordLockOrderProgress(const gateway::types::OrderUpdateEvent& event) {
    std::shared_ptr<cf::IntentRegistry> intents;
    {
        std::lock_guard<std::mutex> lock(orderEntry->registryMutex);
        intents = orderEntry->intents;
    }
    if (!intents) return;
    const cf::IntentResult result = intents->updateLockOrderProgress(
        event.client_order_id, event.volume_traded, event.order_terminal);
    // Most orders are no lock order's; only a real write failure counts.
    if (result.ok() || result.status == cf::IntentResultStatus::NOT_FOUND) return;
    markCloseFreezeMigrationRecovery("LOCK_INTENT_PROGRESS_FAILED");
    LOG_ERROR("Failed to persist lock intent order progress: client_order_id=" +
              event.client_order_id + ", error=" + result.message);
}

void GatewayService::handleOrderRtn(const pt::OrderUpdate& report) {
    applyOrderReport(report, true);
}

// `fromBroker` false: the gateway ends the order itself (its trading day ended); it settles as
// the broker's cancel would, but is no cancel to count. `fillsUnknown`: the ending cannot rule
// out fills after the order's last report; the client gets it as UNKNOWN, still ended.
void GatewayService::applyOrderReport(const pt::OrderUpdate& report, bool fromBroker,
                                      const std::string& clientOrderId, bool fillsUnknown) {
    const pt::OrderStatus status = correctedStatus(report);
    // A row of a query that is no longer the one in flight changes nothing.
    if (report.from_query && !orderActivityBook().isActiveQuery(report.request_id)) return;

    const auto event = makeOrderUpdateEvent(report, status);
    gateway::types::OrderUpdateEvent& e = *event;
    if (!fromBroker && !clientOrderId.empty()) e.client_order_id = clientOrderId;
    if (!e.client_order_id.empty()) {
        orderIdentities->recordOrderRoute(e.client_order_id, e.front_id, e.session_id,
                                          e.trading_day);
    }
    orderIdentities->recordOrderSysId(e.exchange_id, e.order_sys_id, e.client_order_id,
                                      e.trading_day);

    cf::OrderActivityUpdate activity;
    activity.site_id = currentSiteId();
    activity.account_id = currentLoginAccountId();
    activity.client_order_id = e.client_order_id;
    activity.order_ref = e.order_ref;
    activity.front_id = e.front_id;
    activity.session_id = e.session_id;
    activity.exchange_id = trimString(e.exchange_id);
    activity.instrument_id = trimString(e.instrument_id);
    activity.order_sys_id = e.order_sys_id;
    activity.trading_day = e.trading_day;
    activity.direction = e.direction;
    activity.offset_flag = e.offset;
    activity.hedge_flag = e.hedge_flag;
    activity.volume = e.volume_total_original;
    activity.volume_traded = e.volume_traded;
    activity.volume_remaining = e.volume_remaining;
    activity.order_status = status;
    activity.order_submit_status = e.order_submit_status;
    activity.ctp_order_report_observed = true;
    activity.from_query = report.from_query;
    activity.query_request_id = report.request_id;

    const Verdict verdict =
        verdictOf(e.order_submit_status, status, !trimString(e.order_sys_id).empty());
    if (verdict != Verdict::Neither) {
        const bool rejected = verdict == Verdict::Rejected;
        if (!e.client_order_id.empty()) recordOrderEvidence(activity, rejected);
        recordShadowCtpResult(e.client_order_id, rejected ? "REJECTED" : "ACCEPTED", 0);
    } else if (report.from_query && !e.client_order_id.empty() &&
               e.order_submit_status != pt::OrderSubmitStatus::INSERT_REJECTED) {
        recordListedOrder(activity);
    }

    const bool lastQueryRow = report.from_query && report.is_last;
    cf::PositionKeyGuardRegistry::Guard guard = lockOrderPositionKey(activity);
    if (!e.instrument_id.empty()) {
        if (!orderActivityBook().applyOrderUpdate(activity) && report.from_query) {
            if (startupReconciliationPending.load() && report.request_id != 0 &&
                report.request_id == startupOrdersQueryId.load()) {
                failStartupReconciliation("UNEXPLAINED_QUERY_ORDER_IDENTITY", currentSessionGen(),
                                          factTaskEpoch.load(), report.request_id);
            } else {
                LOG_WARN("Ignoring query order without a unique stable activity: client_order_id=" +
                         e.client_order_id + ", exchange=" + e.exchange_id + ", order_sys_id=[" +
                         e.order_sys_id + "], order_ref=[" + e.order_ref + "]");
            }
            if (lastQueryRow) {
                guard = cf::PositionKeyGuardRegistry::Guard();  // the day's end takes its own
                orderActivityBook().completeQuery(report.request_id);
                onTradingDayOrderAnswer(report.request_id);
            }
            publishOrderReport(event, report, fromBroker);
            judgeUnansweredCancel(e, report);
            return;
        }
        applyOrderToCloseFreezeBooks(e, activity, status);
    }
    guard = cf::PositionKeyGuardRegistry::Guard();
    if (!e.instrument_id.empty()) noteCloseOrderFreeze(e);
    // Before the answer's end below, which reads what its rows listed.
    noteWorkingOrder(e, report);

    if (!report.from_query) {
        if (verdict != Verdict::Neither || e.order_terminal) advanceCloseFreezeMigration();
    } else if (lastQueryRow) {
        orderActivityBook().completeQuery(report.request_id);
        onTradingDayOrderAnswer(report.request_id);
    }
    // An order this process did not send (one sent before a restart) has no client id here;
    // a stop may still know it by its exchange number.
    // An ending whose fills are not known claims no outcome, to the conditional orders either.
    if (!fillsUnknown && (!e.client_order_id.empty() || !trimString(e.order_sys_id).empty())) {
        // A refusal the gateway reports itself is of an order that never left.
        using Kind = ConditionalOrderEngine::ReturnKind;
        const Kind kind = verdict != Verdict::Rejected ? Kind::Report
                          : fromBroker                 ? Kind::RefusedAtInsert
                                                       : Kind::NotSent;
        feedConditionalOrderUpdate(e.client_order_id, status, e.volume_traded, e.order_sys_id,
                                   e.status_msg, e.exchange_id, kind);
    }
    if (fromBroker) {
        countOrderForInfoRate(e.instrument_id, e.order_sys_id, status == pt::OrderStatus::CANCELED);
    }
    if (fillsUnknown) {
        // The books settled it as ended; the client is not told how.
        e.order_status = pt::OrderStatus::UNKNOWN;
        e.order_terminal = true;
    }
    if (fromBroker && !report.from_query && endedWithItsDay(e) && !isLateRealEnd(e)) {
        // The client has its final word: a return that comes after it is stale.
        LOG_INFO("Return of an order ended with its day kept from the client: client_order_id=" +
                 e.client_order_id + ", order_ref=" + e.order_ref + ", trading_day=" +
                 e.trading_day);
        return;
    }
    publishOrderReport(event, report, fromBroker);
    judgeUnansweredCancel(e, report);
    if (!report.from_query) endLateOrderOfEndedDay(e);
}

// A row of the login's order answer is noted; a live return the login's replay brought, which
// tells the client nothing the answer did not, stays with the books. A row behind a return of
// its order is followed by that return, so the client's last word is the newest.
void GatewayService::publishOrderReport(
    const std::shared_ptr<gateway::types::OrderUpdateEvent>& event, const pt::OrderUpdate& report,
    bool fromBroker) {
    const gateway::types::OrderUpdateEvent& e = *event;
    auto& hold = orderEntry->loginOrderHold;
    const std::string key = gateway_detail::LoginOrderHold::keyOf(
        e.front_id, e.session_id, trimString(e.order_ref), trimString(e.exchange_id),
        trimString(e.order_sys_id));
    const auto progress =
        gateway_detail::LoginOrderHold::progressOf(e.order_status, e.order_terminal, e.volume_traded,
                                                   e.order_submit_status);
    auto& latest = orderEntry->latestOrderReports;
    if (report.from_query) {
        hold.noteAnswerRow(key, progress, report.is_last);
        pushEvent(Event::Type::OrderUpdate, event);
        if (const auto newer = latest.newerThan(key, progress)) {
            LOG_INFO("Order answer row behind a live return, the return follows: order_ref=" +
                     e.order_ref + ", client_order_id=" + e.client_order_id);
            pushEvent(Event::Type::OrderUpdate, newer);
            hold.notePublished(key, gateway_detail::LoginOrderHold::progressOf(
                                       newer->order_status, newer->order_terminal,
                                       newer->volume_traded, newer->order_submit_status));
            orderEntry->keptLoginReturns.markSent(newer);
        }
        if (report.is_last) releaseKeptOrderReturns();
        return;
    }
    if (fromBroker && !latest.noteLive(key, progress, event)) {
        LOG_INFO("Order return behind the client's last word kept from the client: "
                 "client_order_id=" + e.client_order_id + ", order_ref=" + e.order_ref);
        return;
    }
    std::unique_lock<std::mutex> gate;
    if (fromBroker) {
        using Fate = gateway_detail::LoginOrderHold::Fate;
        gate = orderEntry->keptLoginReturns.gate();
        const Fate fate = hold.fateOf(key, progress);
        if (fate == Fate::Keep) {
            // Read before the report settles the cancel it answers.
            const bool ownRefusal = progress.refused && cancelAwaitsAnswer(e);
            orderEntry->keptLoginReturns.keep({key, progress, ownRefusal, event});
            return;
        }
        if (fate == Fate::Drop) {
            LOG_DEBUG("Replayed order return kept from the client: client_order_id=" +
                      e.client_order_id + ", order_ref=" + e.order_ref);
            return;
        }
        hold.notePublished(key, progress);
    } else if (orderNotAtBroker(e.client_order_id)) {
        event->gateway_notice = true;
    }
    pushEvent(Event::Type::OrderUpdate, event);
}

// Ends the hold (its answer is in, failed, or will not come) and sends what it kept, oldest
// first, so that each order's newest return is the client's last word on it.
void GatewayService::releaseKeptOrderReturns() {
    auto& hold = orderEntry->loginOrderHold;
    std::vector<std::string> refusedLegs;
    {
        auto gate = orderEntry->keptLoginReturns.gate();
        hold.answerFailed();  // no-op once the answer's last row was noted
        for (auto& kept : orderEntry->keptLoginReturns.take()) {
            if (kept.sent) continue;
            if (!hold.releases(kept.key, kept.progress, kept.ownRefusal)) {
                // A refusal of our own cancel behind the client's last word (a fill came after
                // it): it goes once, with the order as that word shows it.
                const auto newest = kept.ownRefusal
                                        ? orderEntry->latestOrderReports.newerThan(kept.key,
                                                                                   kept.progress)
                                        : nullptr;
                if (!newest) continue;
                auto word = std::make_shared<gateway::types::OrderUpdateEvent>(*kept.event);
                word->order_status = newest->order_status;
                word->order_terminal = newest->order_terminal;
                word->volume_total_original = newest->volume_total_original;
                word->volume_traded = newest->volume_traded;
                word->volume_remaining = newest->volume_remaining;
                word->order_lifecycle = newest->order_lifecycle;
                if (!newest->order_sys_id.empty()) word->order_sys_id = newest->order_sys_id;
                kept.progress = gateway_detail::LoginOrderHold::progressOf(
                    word->order_status, word->order_terminal, word->volume_traded,
                    word->order_submit_status);
                kept.event = std::move(word);
            }
            LOG_INFO("Order return kept during the login's answer follows it: client_order_id=" +
                     kept.event->client_order_id + ", order_ref=" + kept.event->order_ref);
            hold.notePublished(kept.key, kept.progress);
            if (kept.ownRefusal) refusedLegs.push_back(kept.event->client_order_id);
            pushEvent(Event::Type::OrderUpdate, std::move(kept.event));
        }
    }
    // Outside the gate: the parent's word takes the AUTO book's locks.
    for (const auto& clientOrderId : refusedLegs) publishPreservedParentOfLeg(clientOrderId);
}

void GatewayService::releaseKeptExecOrderReturns() {
    auto& hold = execOrders->loginHold;
    auto gate = execOrders->keptLoginReturns.gate();
    hold.answerFailed();  // no-op once the answer's last row was noted
    auto all = execOrders->keptLoginReturns.take();
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto& kept = all[i];
        if (kept.sent) continue;
        // The replay brings a declaration's returns in order: one that a later kept return of it
        // is not behind would show the declaration back at an earlier state (a withdrawn one
        // pending again when the login's answer failed and listed nothing).
        const bool overtaken =
            !kept.key.empty() && !kept.ownRefusal &&
            std::any_of(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end(), [&](const auto& later) {
                return later.key == kept.key && !later.progress.before(kept.progress);
            });
        if (overtaken) continue;
        if (!hold.releases(kept.key, kept.progress, kept.ownRefusal)) {
            // A refusal of our own withdrawal behind the client's last word (the declaration
            // ended after it): it goes once, with the declaration as that word shows it.
            const auto newest =
                kept.ownRefusal ? execOrders->latestReports.newerThan(kept.key, kept.progress)
                                : nullptr;
            if (!newest) continue;
            auto word = std::make_shared<gateway::types::ExecOrderUpdateEvent>(*kept.event);
            word->exec_result = newest->exec_result;
            if (!newest->exec_order_sys_id.empty()) {
                word->exec_order_sys_id = newest->exec_order_sys_id;
            }
            kept.progress = gateway_detail::LoginOrderHold::execProgressOf(word->exec_result,
                                                                           word->submit_status);
            kept.event = std::move(word);
        }
        LOG_INFO("ExecOrder return kept during the login's answer follows it: "
                 "client_exec_order_id=" + kept.event->client_exec_order_id +
                 ", exec_order_ref=" + kept.event->exec_order_ref);
        hold.notePublished(kept.key, kept.progress);
        pushEvent(Event::Type::ExecOrderUpdate, std::move(kept.event));
    }
}

// The orders' rule for declarations: the login's replay of the day's exercise returns stays
// with the books until the login's complete exercise-order answer, whose rows tell the client;
// afterwards only a return newer than the client's last word on its declaration goes out.
void GatewayService::publishExecOrderReport(
    const std::shared_ptr<gateway::types::ExecOrderUpdateEvent>& event,
    const pt::ExecOrderUpdate& report, bool loginAnswer) {
    using Hold = gateway_detail::LoginOrderHold;
    const gateway::types::ExecOrderUpdateEvent& e = *event;
    auto& hold = execOrders->loginHold;
    auto& latest = execOrders->latestReports;
    const std::string key =
        Hold::keyOf(e.front_id, e.session_id, trimString(e.exec_order_ref),
                    trimString(e.exchange_id), trimString(e.exec_order_sys_id));
    const auto progress = Hold::execProgressOf(e.exec_result, e.submit_status);
    if (report.from_query) {
        if (loginAnswer) hold.noteAnswerRow(key, progress, report.is_last);
        pushEvent(Event::Type::ExecOrderUpdate, event);
        if (const auto newer = latest.newerThan(key, progress)) {
            LOG_INFO("ExecOrder answer row behind a live return, the return follows: "
                     "exec_order_ref=" + e.exec_order_ref +
                     ", client_exec_order_id=" + e.client_exec_order_id);
            pushEvent(Event::Type::ExecOrderUpdate, newer);
            hold.notePublished(key, Hold::execProgressOf(newer->exec_result, newer->submit_status));
            execOrders->keptLoginReturns.markSent(newer);
        }
        if (loginAnswer && report.is_last) releaseKeptExecOrderReturns();
        return;
    }
    if (!latest.noteLive(key, progress, event)) {
        LOG_INFO("ExecOrder return behind the client's last word kept from the client: "
                 "client_exec_order_id=" + e.client_exec_order_id +
                 ", exec_order_ref=" + e.exec_order_ref);
        return;
    }
    auto gate = execOrders->keptLoginReturns.gate();
    const Hold::Fate fate = hold.fateOf(key, progress);
    if (fate == Hold::Fate::Keep) {
        const bool ownRefusal = progress.refused && withdrawalAwaitsAnswer(e);
        execOrders->keptLoginReturns.keep({key, progress, ownRefusal, event});
        return;
    }
    if (fate == Hold::Fate::Drop) {
        LOG_DEBUG("Replayed exec order return kept from the client: client_exec_order_id=" +
                  e.client_exec_order_id + ", exec_order_ref=" + e.exec_order_ref);
        return;
    }
    hold.notePublished(key, progress);
    pushEvent(Event::Type::ExecOrderUpdate, event);
}

// The books of an applied report, under the report's position-key guard.
void GatewayService::applyOrderToCloseFreezeBooks(gateway::types::OrderUpdateEvent& e,
                                                  const cf::OrderActivityUpdate& activity,
                                                  pt::OrderStatus status) {
    const auto found = orderActivityBook().findSummary(activity);
    if (found) e.order_lifecycle = cf::toString(found->lifecycle);
    auto& ledger = orderEntry->closeReservations;
    ledger.onOrderUpdate(e.client_order_id, status, e.volume_total_original, e.volume_traded,
                         e.volume_remaining, found ? found->activity_id : std::string());
    routeAutoOrderUpdate(e);
    if (!e.client_order_id.empty()) recordLockOrderProgress(e);
    if (const auto reservation = ledger.findByClientOrderId(e.client_order_id)) {
        LOG_INFO("[CloseFreezeShadow] lifecycle=ORDER_UPDATE client_order_id=" +
                 e.client_order_id + " reservation_id=" + reservation->reservation_id +
                 " state=" + cf::toString(reservation->state) +
                 " remaining=" + std::to_string(reservation->remaining_volume) +
                 " traded=" + std::to_string(e.volume_traded) + " ctp_status=" +
                 std::string(1, ctpStatusChar(status)));
    }
    // A close order that ended with volume left has released frozen position: refresh it.
    if (!activity.from_query && e.order_terminal && e.offset != pt::Offset::OPEN &&
        status != pt::OrderStatus::FILLED && e.volume_remaining >= 1) {
        e.close_order_refresh_revision = scheduleCloseOrderPositionRefresh(false, true);
    }
}

void GatewayService::handleExecOrder(const pt::ExecOrderUpdate& report) {
    bool completeAnswer = false;
    if (report.from_query) {
        std::lock_guard<std::mutex> lock(queryState->execOrderQueryMutex);
        if (report.request_id == 0 || report.request_id != queryState->pendingExecOrderQueryId) {
            return;
        }
        completeAnswer = queryState->fullExecOrderQueryId == report.request_id;
    }
    auto event = std::make_shared<gateway::types::ExecOrderUpdateEvent>();
    gateway::types::ExecOrderUpdateEvent& e = *event;
    populateEventSessionIdentity(e.provider_id, e.provider_session_id, e.account_id);
    e.client_exec_order_id =
        execOrderRefToClientExecOrderId(report.exec_order_ref, report.front_id, report.session_id);
    e.exec_order_ref = report.exec_order_ref;
    e.exec_order_sys_id = report.exec_order_sys_id;
    e.front_id = report.front_id;
    e.session_id = report.session_id;
    e.instrument_id = report.instrument_id;
    e.exchange_id = report.exchange_id;
    e.volume = report.volume;
    e.offset = report.offset;
    e.hedge_flag = report.hedge_flag;
    e.action_type = report.action_type;
    e.posi_direction = report.posi_direction;
    e.reserve_position_flag = report.reserve_position_flag;
    e.close_flag = report.close_flag;
    e.exec_result = report.exec_result;
    e.submit_status = static_cast<pt::OrderSubmitStatus>(report.submit_status);
    e.status_msg = report.status_msg;
    e.insert_date = report.insert_date;
    e.insert_time = report.insert_time;
    e.cancel_time = report.cancel_time;
    e.is_last = report.is_last;
    e.is_query_response = report.from_query;
    e.query_generation = report.request_id;
    e.session_generation = currentSessionGen();
    if (!report.exec_order_ref.empty()) {
        orderIdentities->recordExecOrderRoute(report.exec_order_ref, report.front_id,
                                              report.session_id);
    }
    if (report.from_query || !report.exec_order_sys_id.empty() ||
        report.submit_status != static_cast<std::int32_t>(pt::OrderSubmitStatus::UNKNOWN)) {
        noteExecOrderReported(e.client_exec_order_id);
    }
    if (report.action_type == pt::ExecActionType::EXEC) {
        const bool standing =
            report.exec_result == pt::ExecOrderResult::NO_EXEC &&
            report.submit_status !=
                static_cast<std::int32_t>(pt::OrderSubmitStatus::INSERT_REJECTED);
        const auto held = execOrders->declarations.noteExercise(
            report.exchange_id, report.exec_order_sys_id, report.volume, standing,
            report.exec_result == pt::ExecOrderResult::OK, !report.from_query);
        const int heldYesterday = moveExerciseHeld(report.exchange_id, report.instrument_id,
                                                   report.hedge_flag, held.volume, held.yesterday);
        if (held.volume > 0 && heldYesterday >= 0) {
            execOrders->declarations.noteHeldYesterday(report.exchange_id,
                                                       report.exec_order_sys_id, heldYesterday);
        }
    }
    if (!report.exec_order_sys_id.empty()) {
        execOrders->declarations.note(report.exchange_id, report.exec_order_sys_id,
                                      {e.client_exec_order_id, report.instrument_id});
    }
    publishExecOrderReport(event, report, completeAnswer);
    judgeUnansweredWithdrawal(e, report);
    if (!e.instrument_id.empty()) {
        const bool standing =
            e.exec_result == pt::ExecOrderResult::NO_EXEC &&
            e.submit_status != pt::OrderSubmitStatus::INSERT_REJECTED;
        execOrders->standing.note(currentSiteId() + "|" + e.account_id, getTradingDay(), e,
                                  standing);
    }

    if (!report.from_query || !report.is_last) return;
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(queryState->execOrderQueryMutex);
        if (queryState->pendingExecOrderQueryId == report.request_id) {
            queryState->pendingExecOrderQueryId = 0;
        }
        full = queryState->fullExecOrderQueryId == report.request_id;
        if (full) queryState->fullExecOrderQueryId = 0;
    }
    if (full) {
        checkExecOrdersAfterFullAnswer();
        endDeclarationsOfEndedDay(e.account_id);
    }
    onBootstrapQueryLast("query.exec_orders", report.request_id);
}

// The broker forgot an earlier day's declarations with their day, and a new day's answers tell
// nothing of what became of them: one the client was last shown standing gets one last word
// that claims no outcome.
void GatewayService::endDeclarationsOfEndedDay(const std::string& account) {
    const std::string day = getTradingDay();
    auto ended = execOrders->standing.takeEndedBefore(currentSiteId() + "|" + account, day);
    for (auto& report : ended) {
        auto word = std::make_shared<gateway::types::ExecOrderUpdateEvent>(std::move(report));
        populateEventSessionIdentity(word->provider_id, word->provider_session_id,
                                     word->account_id);
        word->exec_result = pt::ExecOrderResult::UNKNOWN;
        word->status_msg = kDeclarationEndedUnheardText;
        word->is_query_response = false;
        word->is_last = false;
        word->query_generation = 0;
        word->session_generation = currentSessionGen();
        LOG_INFO("GatewayService: exercise declaration ended with its day, its outcome unknown: "
                 "client_exec_order_id=" + word->client_exec_order_id + ", exec_order_sys_id=[" +
                 word->exec_order_sys_id + "]");
        pushEvent(Event::Type::ExecOrderUpdate, std::move(word));
    }
}
