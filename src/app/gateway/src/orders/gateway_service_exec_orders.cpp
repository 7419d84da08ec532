// Exercise orders: placing one (sendExecOrder) and withdrawing one (cancelExecOrder). They
// take the session lease like orders but none of the order books: no submission record, no
// reservation, no intent. The client names an exercise order by its client exec order id, the
// broker by the session-local exec order reference (from the order references' sequence) and
// later by the exchange's system id; the maps between them are the identity maps'.
//
// Both run on the io thread and hold the lease across the broker call; the order-map mutex
// and the payload mutex are taken only for short reads and writes.

#include "common/broker_call.h"
#include "orders/exec_order_state.h"
#include "orders/order_entry_codes.h"
#include "gateway/gateway_service.h"
#include "infra/client_order_id.h"
#include "infra/logger.h"
#include "orders/order_identity_state.h"
#include "orders/position_key_guard.h"
#include "ports/trading/trading_api.h"

#include <vector>

namespace gt = gateway::types;
namespace pt = ports::trading;

namespace {

constexpr const char* kSwitchingText = "交易会话正在切换，请稍后重试";
constexpr const char* kTraderNotReadyText = "交易服务尚未就绪，请稍后重试";
constexpr const char* kBusinessLockText = "交易请求正在处理中，请稍后重试";
constexpr const char* kMissingExecIdText = "行权委托标识缺失，请刷新页面后重试";
constexpr const char* kInvalidExecIdText = "行权委托标识无效，请刷新页面后重试";
constexpr const char* kBadParamsText = "行权委托参数无效，请重新确认";
constexpr const char* kResetText = "交易会话已重置，请重新登录";
constexpr const char* kUnknownOutcomeText = "订单提交状态未知，请先核对委托状态";
constexpr const char* kSendFailedText = "行权委托提交失败，请检查委托状态后重试";
constexpr const char* kFlowControlText = "交易服务请求过多，行权委托未发出，请稍后重试";
constexpr const char* kConflictText = "行权委托标识已用于其他委托，请刷新页面后重试";
constexpr const char* kMissingRefText = "行权委托标识缺失，请刷新委托后重试";
constexpr const char* kCancelFailedText = "撤销行权委托失败，请检查委托状态后重试";
constexpr const char* kNotAtBrokerText = "行权委托未送达交易服务，可使用新的行权委托标识重新提交";

int refuse(std::string* message, const char* text, int value) {
    if (message) *message = text;
    return value;
}

// The broker's own code of a refused call; -1 when it gave none.
int apiCode(const pt::RequestResult& result) {
    return result.error.code != 0 ? result.error.code : -1;
}

// Every field the broker receives, so a repeat can be told from a different order.
std::string execOrderPayload(const gt::ExecOrderRequest& r) {
    return r.instrument_id + "|" + r.exchange_id + "|" + std::to_string(r.volume) + "|" +
           std::to_string(static_cast<int>(r.offset)) + "|" +
           std::to_string(static_cast<int>(r.hedge_flag)) + "|" +
           std::to_string(static_cast<int>(r.action_type)) + "|" +
           std::to_string(static_cast<int>(r.posi_direction)) + "|" +
           std::to_string(static_cast<int>(r.reserve_position_flag)) + "|" +
           std::to_string(static_cast<int>(r.close_flag));
}

pt::ExecOrderRequest portExecOrder(const gt::ExecOrderRequest& r) {
    pt::ExecOrderRequest port;
    port.instrument_id = r.instrument_id;
    port.exchange_id = r.exchange_id;
    port.volume = r.volume;
    port.offset = r.offset;
    port.hedge_flag = r.hedge_flag;
    port.action_type = r.action_type;
    port.posi_direction = r.posi_direction;
    port.reserve_position_flag = r.reserve_position_flag;
    port.close_flag = r.close_flag;
    return port;
}

// The route of the one exercise order shown under the id as its bare reference: the route the
// request names when it is one of them, else the only one. Two of other sessions shown alike
// are not told apart by the id.
bool shownAsReference(const std::vector<gateway_detail::OrderRoute>& shown,
                      const gt::CancelExecOrderRequest& request, gateway_detail::OrderRoute* out) {
    if (request.front_id >= 1 && request.session_id != 0) {
        for (const auto& route : shown) {
            if (route.front_id == request.front_id && route.session_id == request.session_id) {
                *out = route;
                return true;
            }
        }
        return false;
    }
    if (shown.size() != 1) return false;
    *out = shown.front();
    return true;
}

}  // namespace

int GatewayService::sendExecOrder(const gt::ExecOrderRequest& request, std::string* message,
                                  std::string* clientExecOrderId, std::string* errorCode) {
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return refuse(message, kSwitchingText, -12);

    std::string gateText;
    const int gate = submissionGateRejectCode(nullptr, &gateText);
    if (gate != 0) {
        if (message) *message = gateText;
        return gate;
    }

    bool enforcement = false;
    {
        std::lock_guard<std::mutex> lock(siteMutex);
        enforcement = activeConfig.enforcement_enabled;
    }
    std::string cid = request.client_exec_order_id;
    if (cid.empty()) {
        if (enforcement) return refuse(message, kMissingExecIdText, kExecOrderInvalidId);
        cid = generateClientOrderId();
    } else if (!isValidClientOrderId(cid)) {
        LOG_WARN(
            "Legacy/non-UUID client_exec_order_id encountered during migration: "
            "client_exec_order_id=" +
            cid);
        if (enforcement) return refuse(message, kInvalidExecIdText, kExecOrderInvalidId);
    }
    if (clientExecOrderId) *clientExecOrderId = cid;

    const auto api = tradingApi();
    if (!api || !api->isLoggedIn()) return refuse(message, kTraderNotReadyText, -1);
    if (request.instrument_id.empty() || request.volume < 1 ||
        request.action_type == pt::ExecActionType::UNKNOWN) {
        return refuse(message, kBadParamsText, -1);
    }

    // A client exec order id is idempotent for the trading day: sending it again must not
    // exercise twice, and a refusal stays a refusal.
    const std::string payload = execOrderPayload(request);
    const std::string sentRef = clientExecOrderIdToExecOrderRef(cid);
    if (!sentRef.empty()) {
        gateway_detail::ExecOrderRecord sentRecord;
        {
            std::lock_guard<std::mutex> lock(execOrders->payloadMutex);
            const auto it = execOrders->byClientId.find(cid);
            if (it != execOrders->byClientId.end()) sentRecord = it->second;
        }
        if (sentRecord.payload != payload) {
            LOG_WARN("ExecOrder refused: client_exec_order_id=" + cid +
                     " was sent with other content, exec_order_ref=" + sentRef);
            return refuse(message, kConflictText, kExecOrderIdempotencyConflict);
        }
        if (sentRecord.not_at_broker) {
            LOG_WARN("ExecOrder never reached the broker, not sent again: client_exec_order_id=" +
                     cid + ", exec_order_ref=" + sentRef);
            if (errorCode) *errorCode = "SUBMISSION_NOT_AT_BROKER";
            return refuse(message, kNotAtBrokerText, kExecOrderNotAtBroker);
        }
        if (sentRecord.refused) {
            LOG_WARN("ExecOrder was refused by the broker, not sent again: client_exec_order_id=" +
                     cid + ", exec_order_ref=" + sentRef +
                     ", error_id=" + std::to_string(sentRecord.error_id));
            if (errorCode) *errorCode = "CTP_ERROR_" + std::to_string(sentRecord.error_id);
            if (message) *message = sentRecord.error_message;
            return kExecOrderRefusedReplay;
        }
        LOG_WARN("ExecOrder already sent, not sent again: client_exec_order_id=" + cid +
                 ", exec_order_ref=" + sentRef);
        return 0;
    }

    // The session the reference is drawn in; its returns and refusals name it.
    const int frontId = api->frontId();
    const int sessionId = api->sessionId();
    std::string execRef;
    bool stored = false;
    const pt::RequestResult sent = gateway_detail::callBroker("ReqExecOrderInsert", [&] {
        return api->submitExecOrder(portExecOrder(request), [&](const std::string& ref) {
            execRef = ref;
            if (ref.empty()) return;
            {
                std::lock_guard<std::mutex> lock(execOrders->payloadMutex);
                gateway_detail::ExecOrderRecord record;
                record.payload = payload;
                record.request = request;
                record.request.client_exec_order_id = cid;
                record.exec_order_ref = ref;
                record.front_id = frontId;
                record.session_id = sessionId;
                execOrders->byClientId[cid] = std::move(record);
            }
            orderIdentities->recordExecOrder(cid, ref, frontId, sessionId);
            stored = true;
        });
    });
    const auto forget = [&] {
        if (stored) orderIdentities->forgetExecOrder(cid, execRef, frontId, sessionId);
    };

    if (lease && !lease->valid()) {
        if (sent.success) {
            // The broker may hold it: a client that re-sent it would exercise twice.
            LOG_WARN("ExecOrder sent while the session reset; outcome unknown: "
                     "client_exec_order_id=" +
                     cid + ", exec_order_ref=" + execRef);
            return refuse(message, kUnknownOutcomeText, -12);
        }
        forget();
        return refuse(message, kResetText, -12);
    }
    if (sent.success) {
        LOG_INFO("ExecOrder sent: client_exec_order_id=" + cid + ", exec_order_ref=" + execRef +
                 ", instrument=" + request.instrument_id);
        return 0;
    }
    forget();
    const int code = apiCode(sent);
    return refuse(message, gateway_detail::isApiFlowControl(code) ? kFlowControlText : kSendFailedText,
                  code);
}

int GatewayService::cancelExecOrder(const gt::CancelExecOrderRequest& request,
                                    std::string* message) {
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return refuse(message, kSwitchingText, -12);
    // Like an order cancel, a withdrawal is not held back by the submission gate: it only
    // takes risk off.
    const auto api = tradingApi();
    if (!api || !api->isLoggedIn()) return refuse(message, kTraderNotReadyText, -1);
    if (!close_freeze::canEnterExternalCall()) return refuse(message, kBusinessLockText, -5);

    pt::CancelExecOrderRequest cancel;
    cancel.instrument_id = request.instrument_id;
    cancel.exchange_id = request.exchange_id;
    cancel.exec_order_sys_id = request.exec_order_sys_id;
    cancel.action_flag = request.action_flag;
    cancel.exec_order_ref = request.exec_order_ref;
    gt::CancelExecOrderRequest routed = request;
    if (cancel.exec_order_ref.empty() && !request.client_exec_order_id.empty()) {
        cancel.exec_order_ref = clientExecOrderIdToExecOrderRef(request.client_exec_order_id);
        // One this process did not send (another terminal's, or from before a restart) was
        // shown under its reference: the id is that reference, with the route it was shown with.
        gateway_detail::OrderRoute shown;
        if (cancel.exec_order_ref.empty() &&
            shownAsReference(orderIdentities->execOrderRoutesShownAs(request.client_exec_order_id),
                             request, &shown)) {
            cancel.exec_order_ref = request.client_exec_order_id;
            routed.front_id = shown.front_id;
            routed.session_id = shown.session_id;
        }
    }

    if (!request.exec_order_sys_id.empty()) {
        cancel.front_id = request.front_id;
        cancel.session_id = request.session_id;
    } else if (!resolveExecOrderRoute(routed, cancel.exec_order_ref, *api, &cancel.front_id,
                                      &cancel.session_id)) {
        LOG_ERROR("cancelExecOrder refused: no route for exec_order_ref=" + cancel.exec_order_ref +
                  ", client_exec_order_id=" + request.client_exec_order_id);
        return refuse(message, kMissingRefText, -1);
    }

    if (!close_freeze::canEnterExternalCall()) return refuse(message, kBusinessLockText, -5);
    // Kept from before the call: the drop that loses the request, or the broker's answer, may
    // come before the call returns.
    const std::uint64_t kept = noteWithdrawalSent(cancel, request.client_exec_order_id);
    const pt::RequestResult sent = gateway_detail::callBroker(
        "ReqExecOrderAction", [&] { return api->cancelExecOrder(cancel); });
    if (!sent.success) {
        execOrders->unansweredWithdrawals.forget(kept);
        return refuse(message, kCancelFailedText, apiCode(sent));
    }
    LOG_INFO("Cancel ExecOrder sent: client_exec_order_id=" + request.client_exec_order_id +
             ", exec_order_ref=" + cancel.exec_order_ref +
             ", exec_order_sys_id=" + request.exec_order_sys_id +
             ", instrument=" + request.instrument_id);
    return 0;
}

// References restart at each login, so a bare reference names this session's exercise order
// of that number (the route its returns reported); a client exec order id carries the front
// and session it was sent with, also from an earlier session of the day.
bool GatewayService::resolveExecOrderRoute(const gt::CancelExecOrderRequest& request,
                                           const std::string& execRef, pt::ITradingApi& api,
                                           std::int32_t* frontId, std::int32_t* sessionId) {
    if (execRef.empty()) return false;
    if (request.front_id >= 1 && request.session_id != 0) {
        *frontId = request.front_id;
        *sessionId = request.session_id;
        return true;
    }
    OrderRouteInfo stored;
    std::string sentRef;
    if (!request.client_exec_order_id.empty() &&
        orderIdentities->execOrderForClientId(request.client_exec_order_id, &sentRef, &stored) &&
        sentRef == execRef) {
        *frontId = stored.front_id >= 1 ? stored.front_id : api.frontId();
        *sessionId = stored.session_id != 0 ? stored.session_id : api.sessionId();
        return true;
    }
    if (orderIdentities->routeForExecOrderRef(execRef, &stored) && stored.front_id >= 1 &&
        stored.session_id != 0) {
        *frontId = stored.front_id;
        *sessionId = stored.session_id;
        return true;
    }
    return false;
}

void GatewayService::settleRefusedExecInsert(const pt::ExecOrderErrorDetails& details,
                                             int errorId, const std::string& message) {
    // The refused exercise order itself: this session's reference, no front and session.
    if (details.hasFrontAndSession() || details.exec_order_ref.empty()) return;
    const std::string cid =
        execOrderRefToClientExecOrderId(details.exec_order_ref, getFrontID(), getSessionID());
    if (cid == details.exec_order_ref) return;  // not one the gateway sent
    std::lock_guard<std::mutex> lock(execOrders->payloadMutex);
    const auto it = execOrders->byClientId.find(cid);
    if (it == execOrders->byClientId.end() || it->second.refused) return;
    it->second.refused = true;
    it->second.error_id = errorId;
    it->second.error_message = message;
}

void GatewayService::clearExecOrderRecords() {
    clearExecOrderRecordsFor(std::string());
}

void GatewayService::clearExecOrderRecordsFor(const std::string& scope) {
    {
        std::lock_guard<std::mutex> lock(execOrders->payloadMutex);
        if (!scope.empty() && execOrders->scope == scope) return;
        execOrders->byClientId.clear();
        execOrders->scope = scope;
    }
    execOrders->declarations.clear();
    execOrders->unansweredWithdrawals.clear();
}

// A return or answer row of a declaration this gateway sent: it reached the broker.
void GatewayService::noteExecOrderReported(const std::string& clientExecOrderId) {
    std::lock_guard<std::mutex> lock(execOrders->payloadMutex);
    const auto it = execOrders->byClientId.find(clientExecOrderId);
    if (it != execOrders->byClientId.end() && !it->second.not_at_broker) {
        it->second.reported = true;
    }
}

// A complete exercise-order answer came after the session that sent a declaration ended: a
// declaration of an earlier session that the broker never reported and the answer does not
// list never reached it. It ends once, as a refused insert would.
void GatewayService::settleExecOrdersNotAtBroker() {
    const auto api = tradingApi();
    if (!api) return;
    const int frontId = api->frontId();
    const int sessionId = api->sessionId();
    std::vector<gateway_detail::ExecOrderRecord> lost;
    {
        std::lock_guard<std::mutex> lock(execOrders->payloadMutex);
        for (auto& entry : execOrders->byClientId) {
            auto& record = entry.second;
            if (record.reported || record.refused || record.not_at_broker) continue;
            if (record.front_id == frontId && record.session_id == sessionId) continue;
            record.not_at_broker = true;
            lost.push_back(record);
        }
    }
    for (const auto& record : lost) {
        LOG_INFO("ExecOrder settled as not at the broker: client_exec_order_id=" +
                 record.request.client_exec_order_id + ", exec_order_ref=" +
                 record.exec_order_ref + ", front_id=" + std::to_string(record.front_id) +
                 ", session_id=" + std::to_string(record.session_id));
        pt::ExecOrderUpdate report;
        report.exec_order_ref = record.exec_order_ref;
        report.front_id = record.front_id;
        report.session_id = record.session_id;
        report.instrument_id = record.request.instrument_id;
        report.exchange_id = record.request.exchange_id;
        report.volume = record.request.volume;
        report.offset = record.request.offset;
        report.hedge_flag = record.request.hedge_flag;
        report.action_type = record.request.action_type;
        report.posi_direction = record.request.posi_direction;
        report.reserve_position_flag = record.request.reserve_position_flag;
        report.close_flag = record.request.close_flag;
        report.exec_result = pt::ExecOrderResult::CANCELED;
        report.submit_status = static_cast<std::int32_t>(pt::OrderSubmitStatus::INSERT_REJECTED);
        report.status_msg = kNotAtBrokerText;
        handleExecOrder(report);
    }
}

bool GatewayService::isExecutionTrade(const pt::TradeUpdate& trade) {
    return trade.trade_type == "OPTIONS_EXECUTION";
}

std::optional<std::string> GatewayService::executionDeclarationId(
    const pt::TradeUpdate& trade) const {
    if (!isExecutionTrade(trade)) return std::nullopt;
    const auto declaration = execOrders->declarations.find(trade.exchange_id, trade.order_sys_id);
    if (!declaration) return std::nullopt;
    return declaration->client_id;
}

// A complete exercise-order answer (the login's, a reconnect's): an execution trade of the
// trade answer that no declaration explains fails the reconciliation like any unexplained
// trade, and a declaration it shows never reached the broker ends.
void GatewayService::checkExecOrdersAfterFullAnswer() {
    settleExecOrdersNotAtBroker();
    const auto unexplained = execOrders->declarations.takeUnexplained();
    if (unexplained.empty()) return;
    for (const auto& what : unexplained) {
        LOG_WARN("[CloseFreezeTrace] execution trade without a declaration: " + what);
    }
    failStartupReconciliation("UNEXPLAINED_QUERY_TRADE_IDENTITY", currentSessionGen(),
                              factTaskEpoch.load(), 0);
}
