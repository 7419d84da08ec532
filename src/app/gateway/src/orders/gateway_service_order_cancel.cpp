// cancelOrder: one live order cancelled at the broker, announced first to the intent registry
// as a cancel intent and settled with the broker API's answer.
//
// Cancels are not held back by the submission gate: while market data is down or the account
// is being reconciled, pulling live orders must still work. What a cancel needs is the lease, a
// logged-in trader and no position-key guard on the calling thread.
//
// Routes: by the exchange's system id (with its exchange), or by the order reference with the
// front and session that sent it. An order reference is unique only within its front and
// session and restarts at every login, so the route never falls back to the current session's
// front and session: a reference without its own route is refused before the broker.

#include "common/broker_call.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_entry_state.h"
#include "orders/order_identity_state.h"
#include "ports/trading/trading_api.h"

namespace gt = gateway::types;
namespace pt = ports::trading;

namespace {

constexpr const char* kBusinessLockText = "交易请求正在处理中，请稍后重试";
constexpr const char* kMissingOrderText = "撤单缺少委托信息，请刷新委托后重试";
constexpr const char* kCancelFailedText = "撤单失败，请检查委托状态后重试";
constexpr const char* kNotAtBrokerText = "订单未送达交易服务，无需撤单";

int refuse(std::string* message, const char* text, int code) {
    if (message) *message = text;
    return code;
}

bool routeComplete(int frontId, int sessionId) { return frontId >= 1 && sessionId != 0; }

close_freeze::SubmissionIntent cancelIntent(const gt::CancelOrderRequest& request,
                                            const std::string& key) {
    close_freeze::SubmissionIntent intent;
    intent.intent_id = "cancel:" + key;
    intent.intent_type = close_freeze::IntentType::CANCEL;
    intent.client_order_id = request.client_order_id;
    intent.owner_id = "GatewayService::cancelOrder";
    intent.state = "PREPARED";
    intent.hedge_flag = pt::HedgeFlag::UNKNOWN;
    return intent;
}

}  // namespace

void GatewayService::settleCancelIntent(close_freeze::IntentRegistry& intents,
                                        const std::string& intentId, const char* state,
                                        bool accepted) {
    const auto settled = intents.transition(intentId, state, 0);
    if (settled.ok()) return;
    startupReconciliationFailed.store(true);
    markCloseFreezeMigrationRecovery("CANCEL_INTENT_RECOVERY_REQUIRED");
    suspendConditionalOrderTriggering("撤单 intent 终态持久化失败，等待恢复");
    LOG_ERROR(std::string("Cancel intent terminalization failed after ") +
              (accepted ? "accepted" : "rejected") + " CTP call: " + settled.message);
}

int GatewayService::cancelOrder(const gt::CancelOrderRequest& request, std::string* message) {
    std::optional<SessionOperationLease> lease;
    if (!takeOperationLease(lease)) return refuse(message, "交易会话正在切换，请稍后重试", -12);
    if (const auto parent = cancelAutoParent(request, message)) return *parent;

    const auto api = tradingApi();
    if (!api || !api->isLoggedIn()) {
        LOG_ERROR("cancelOrder failed: Trader not ready");
        return refuse(message, "交易服务尚未就绪，请稍后重试", -1);
    }
    if (!close_freeze::canEnterExternalCall()) {
        LOG_ERROR("cancelOrder rejected before CTP call: business lock is still held");
        return refuse(message, kBusinessLockText, -5);
    }
    // The broker never had it: nothing to cancel, and no cancel to prepare.
    if (request.order_sys_id.empty() && orderNotAtBroker(request.client_order_id)) {
        LOG_WARN("cancelOrder refused: order not at the broker, client_order_id=" +
                 request.client_order_id);
        return refuse(message, kNotAtBrokerText, -1);
    }

    // A request that names no order is refused before any intent is kept for it.
    pt::CancelOrderRequest cancel;
    if (!cancelRouteFor(request, &cancel)) return refuse(message, kMissingOrderText, -1);

    const std::string& key = !request.client_order_id.empty() ? request.client_order_id
                             : !request.order_sys_id.empty()  ? request.order_sys_id
                                                              : request.order_ref;
    std::shared_ptr<close_freeze::IntentRegistry> intents;
    {
        std::lock_guard<std::mutex> lock(orderEntry->registryMutex);
        intents = orderEntry->intents;
    }
    std::string intentId;
    if (intents) {
        auto intent = cancelIntent(request, key);
        intentId = intent.intent_id;
        if (!intents->prepare(std::move(intent)).ok()) {
            return refuse(message, "撤单准备失败，请检查委托状态后重试", -6);
        }
    }

    if (!close_freeze::canEnterExternalCall()) return refuse(message, kBusinessLockText, -5);

    // Kept from before the call: the drop that loses the request, or the broker's answer, may
    // come before the call returns.
    const std::uint64_t kept = noteCancelSent(cancel, request.client_order_id);
    const pt::RequestResult sent =
        gateway_detail::callBroker("ReqOrderAction", [&] { return api->cancelOrder(cancel); });
    if (!sent.success) orderEntry->unansweredCancels.forget(kept);
    if (sent.success) {
        LOG_INFO("Cancel order sent: client_order_id=" + request.client_order_id);
        if (!intentId.empty()) settleCancelIntent(*intents, intentId, "RETURNED_ACCEPTED", true);
        return 0;
    }
    if (!intentId.empty()) settleCancelIntent(*intents, intentId, "RETURNED_NOT_ACCEPTED", false);
    const int code = sent.error.code != 0 ? sent.error.code : -1;
    LOG_ERROR("ReqOrderAction failed, ret=" + std::to_string(code));
    return refuse(message, kCancelFailedText, code);
}

bool GatewayService::cancelRouteFor(const gt::CancelOrderRequest& request,
                                    pt::CancelOrderRequest* cancel) const {
    cancel->order_id = request.client_order_id;
    cancel->instrument_id = request.instrument_id;
    if (!request.order_sys_id.empty()) {
        // A client names an id that is not UTF-8 as its messages showed it: the broker's own
        // bytes go back.
        cancel->order_sys_id =
            orderIdentities->brokerOrderSysId(request.exchange_id, request.order_sys_id);
        cancel->exchange_id = request.exchange_id;
        LOG_INFO("cancelOrder: using OrderSysID path, OrderSysID=[" + request.order_sys_id +
                 "], ExchangeID=[" + request.exchange_id +
                 "], InstrumentID=" + request.instrument_id);
        return true;
    }
    cancel->order_ref = request.order_ref;
    if (cancel->order_ref.empty() && !request.client_order_id.empty()) {
        cancel->order_ref = clientOrderIdToOrderRef(request.client_order_id);
    }
    if (cancel->order_ref.empty()) {
        LOG_ERROR("cancelOrder refused: no order for client_order_id=" + request.client_order_id);
        return false;
    }
    if (routeComplete(request.front_id, request.session_id)) {
        cancel->front_id = request.front_id;
        cancel->session_id = request.session_id;
        return true;
    }
    OrderRouteInfo stored;
    if (!request.client_order_id.empty() &&
        orderIdentities->routeForClientOrderId(request.client_order_id, &stored) &&
        routeComplete(stored.front_id, stored.session_id)) {
        cancel->front_id = stored.front_id;
        cancel->session_id = stored.session_id;
        LOG_INFO("cancelOrder: using stored route for OrderRef=" + cancel->order_ref +
                 ", FrontID=" + std::to_string(stored.front_id) +
                 ", SessionID=" + std::to_string(stored.session_id));
        return true;
    }
    // The current session's front and session would name whatever order of this login
    // carries the same reference.
    LOG_ERROR("cancelOrder refused: no front and session for OrderRef=" + cancel->order_ref +
              ", client_order_id=" + request.client_order_id);
    return false;
}
