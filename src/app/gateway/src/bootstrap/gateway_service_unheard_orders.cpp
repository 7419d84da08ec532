// Orders the client was told were accepted before any return of theirs was heard: they count
// as working from the moment they leave, so that whatever ends their day (a live switch, a
// later day's login) gives them a last word. Having heard nothing of them, that word claims no
// outcome; a return that comes later and tells the real end is sent once as its correction.

#include "bootstrap/trading_day_state.h"
#include "gateway/gateway_service.h"
#include "infra/logger.h"
#include "orders/order_identity_state.h"
#include "orders/order_submission_state.h"

namespace pt = ports::trading;

namespace {

std::string routeKeyOf(const GatewayService::PreSubmitHookFrame& frame) {
    return gateway_detail::makeOrderIdentityKey(frame.order_ref, frame.front_id, frame.session_id,
                                                frame.identity.trading_day);
}

}  // namespace

// On the sending thread, before the order leaves: no return of it can come earlier.
void GatewayService::noteUnansweredOrder(const PreSubmitHookFrame& frame) {
    if (!frame.request || frame.request->instrument_id.empty()) return;
    const gateway::types::NewOrderRequest& request = *frame.request;
    gateway_detail::WorkingOrder order;
    pt::OrderUpdate& r = order.report;
    r.order_id = frame.identity.client_order_id;
    r.instrument_id = request.instrument_id;
    r.exchange_id = frame.exchange_id;
    r.order_ref = frame.order_ref;
    r.direction = request.direction;
    r.offset = request.offset;
    r.hedge_flag = request.hedge_flag;
    r.limit_price = request.price;
    r.volume_total_original = request.volume;
    r.volume_total = request.volume;
    r.status = "UNKNOWN";
    r.submit_status = static_cast<std::int32_t>(pt::OrderSubmitStatus::INSERT_SUBMITTED);
    r.trading_day = frame.identity.trading_day;
    r.front_id = frame.front_id;
    r.session_id = frame.session_id;
    order.tradingDay = frame.identity.trading_day;
    order.site = frame.identity.site_id;
    order.account = frame.identity.account_id;
    order.clientOrderId = frame.identity.client_order_id;
    order.unheard = true;
    auto& sw = *tradingDaySwitch;
    std::lock_guard<std::mutex> lock(sw.workingOrdersMutex);
    sw.workingOrders.emplace(routeKeyOf(frame), std::move(order));
}

// The client was not told the order was accepted: what ends it is the send's own outcome.
void GatewayService::forgetUnansweredOrder(const PreSubmitHookFrame& frame) {
    if (frame.order_ref.empty()) return;
    auto& sw = *tradingDaySwitch;
    std::lock_guard<std::mutex> lock(sw.workingOrdersMutex);
    const auto it = sw.workingOrders.find(routeKeyOf(frame));
    if (it != sw.workingOrders.end() && it->second.unheard) sw.workingOrders.erase(it);
}

// The broker's refusal came as an error answer, not as a return: the order never worked.
void GatewayService::forgetRefusedUnansweredOrder(const std::string& clientOrderId) {
    if (clientOrderId.empty()) return;
    auto& sw = *tradingDaySwitch;
    std::lock_guard<std::mutex> lock(sw.workingOrdersMutex);
    for (auto it = sw.workingOrders.begin(); it != sw.workingOrders.end();) {
        const bool refused = it->second.unheard && it->second.clientOrderId == clientOrderId;
        it = refused ? sw.workingOrders.erase(it) : std::next(it);
    }
}

bool GatewayService::isLateRealEnd(const gateway::types::OrderUpdateEvent& event) {
    if (!event.order_terminal || event.order_status == pt::OrderStatus::UNKNOWN) return false;
    const std::string key = gateway_detail::makeOrderIdentityKey(
        event.order_ref, event.front_id, event.session_id, event.trading_day);
    if (!tradingDaySwitch->unheardEndings.takeRealEnd(key)) return false;
    LOG_INFO("Real end of an order ended with its day unheard: client_order_id=" +
             event.client_order_id + ", order_ref=" + event.order_ref + ", trading_day=" +
             event.trading_day + ", volume_traded=" + std::to_string(event.volume_traded));
    return true;
}
