// Order, exercise-order and trade events to client messages: "order.update", "exec_order.update"
// and "trade.update". Order and trade messages carry the instrument's info-rate counters so the
// client can watch the exchange's order-to-trade limits on every change. All run on the
// gateway's event dispatch thread.

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "events/event_messages.h"
#include "gateway/gateway_service.h"
#include "gateway/types_orders.h"
#include "infra/logger.h"
#include "server/log_sources.h"
#include "websocket/websocket_server.h"

namespace gt = gateway::types;
using ws_events::enumText;
using ws_events::putIdentity;

nlohmann::json ws_events::statToJson(const InfoRateEngine::InstrumentStat& stat) {
    const auto orders = static_cast<double>(stat.order_count);
    const auto cancels = static_cast<double>(stat.cancel_count);
    const auto trades = static_cast<double>(stat.trade_count);
    double otr = 0.0;
    if (stat.trade_count > 0) {
        otr = std::max((orders + cancels) / trades - 1.0, 0.0);
    } else if (stat.order_count + stat.cancel_count > 0) {
        otr = 1.0;
    }
    nlohmann::json d = nlohmann::json::object();
    d["order_count"] = stat.order_count;
    d["cancel_count"] = stat.cancel_count;
    d["trade_count"] = stat.trade_count;
    d["info_count"] = stat.order_count + stat.cancel_count;
    d["otr"] = otr;
    d["cancel_order_ratio"] = stat.order_count > 0 ? cancels / orders : 0.0;
    return d;
}

namespace {

nlohmann::json orderData(const gt::OrderUpdateEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, e.provider_id, e.provider_session_id, e.account_id);
    d["client_order_id"] = e.client_order_id;
    d["instrument_id"] = e.instrument_id;
    d["exchange_id"] = e.exchange_id;
    d["direction"] = enumText(e.direction);
    d["offset"] = enumText(e.offset);
    d["price"] = e.price;
    d["volume_total_original"] = e.volume_total_original;
    d["volume_traded"] = e.volume_traded;
    d["volume_remaining"] = e.volume_remaining;
    d["order_status"] = enumText(e.order_status);
    d["order_terminal"] = e.order_terminal;
    d["order_submit_status"] = enumText(e.order_submit_status);
    d["hedge_flag"] = enumText(e.hedge_flag);
    d["status_msg"] = e.status_msg;
    d["order_ref"] = e.order_ref;
    d["order_sys_id"] = e.order_sys_id;
    d["front_id"] = e.front_id;
    d["session_id"] = e.session_id;
    d["insert_time"] = e.insert_time;
    d["insert_date"] = e.insert_date;
    d["trading_day"] = e.trading_day;
    d["order_lifecycle"] = e.order_lifecycle;
    d["query_generation"] = e.query_generation;
    d["session_generation"] = e.session_generation;
    d["close_order_refresh_revision"] = e.close_order_refresh_revision;
    d["is_last"] = e.is_last;
    d["is_query_response"] = e.is_query_response;
    return d;
}

nlohmann::json execOrderData(const gt::ExecOrderUpdateEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, e.provider_id, e.provider_session_id, e.account_id);
    d["client_exec_order_id"] = e.client_exec_order_id;
    d["exec_order_ref"] = e.exec_order_ref;
    d["exec_order_sys_id"] = e.exec_order_sys_id;
    d["front_id"] = e.front_id;
    d["session_id"] = e.session_id;
    d["instrument_id"] = e.instrument_id;
    d["exchange_id"] = e.exchange_id;
    d["volume"] = e.volume;
    d["offset"] = enumText(e.offset);
    d["hedge_flag"] = enumText(e.hedge_flag);
    d["action_type"] = enumText(e.action_type);
    d["posi_direction"] = enumText(e.posi_direction);
    d["reserve_position_flag"] = enumText(e.reserve_position_flag);
    d["close_flag"] = enumText(e.close_flag);
    d["exec_result"] = enumText(e.exec_result);
    d["submit_status"] = enumText(e.submit_status);
    d["status_msg"] = e.status_msg;
    d["insert_date"] = e.insert_date;
    d["insert_time"] = e.insert_time;
    d["cancel_time"] = e.cancel_time;
    d["is_last"] = e.is_last;
    d["is_query_response"] = e.is_query_response;
    d["query_generation"] = e.query_generation;
    d["session_generation"] = e.session_generation;
    return d;
}

nlohmann::json numberOrNull(bool available, double value) {
    return available ? nlohmann::json(value) : nlohmann::json(nullptr);
}

nlohmann::json tradeData(const gt::TradeUpdateEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, e.provider_id, e.provider_session_id, e.account_id);
    d["client_order_id"] = e.client_order_id;
    d["instrument_id"] = e.instrument_id;
    d["exchange_id"] = e.exchange_id;
    d["order_sys_id"] = e.order_sys_id;
    d["trade_id"] = e.trade_id;
    d["trade_type"] = e.trade_type;
    d["direction"] = enumText(e.direction);
    d["offset"] = enumText(e.offset);
    // Older clients read the broker's offset under this name; the close split may differ.
    d["raw_offset"] = enumText(e.offset);
    d["inferred_offset"] = e.inferred_offset;
    d["close_today_volume"] = e.close_today_volume;
    d["close_yesterday_volume"] = e.close_yesterday_volume;
    d["close_split_available"] = e.close_split_available;
    d["hedge_flag"] = enumText(e.hedge_flag);
    d["price"] = e.price;
    d["volume"] = e.volume;
    d["commission"] = numberOrNull(e.commission_available, e.commission);
    d["commission_available"] = e.commission_available;
    d["close_profit"] = numberOrNull(e.close_profit_available, e.close_profit);
    d["close_profit_available"] = e.close_profit_available;
    d["close_profit_by_trade"] =
        numberOrNull(e.close_profit_by_trade_available, e.close_profit_by_trade);
    d["close_profit_by_trade_available"] = e.close_profit_by_trade_available;
    d["trade_time"] = e.trade_time;
    d["trade_date"] = e.trade_date;
    d["is_last"] = e.is_last;
    d["is_query_response"] = e.is_query_response;
    d["query_generation"] = e.query_generation;
    d["session_generation"] = e.session_generation;
    d["event_source"] = e.event_source;
    d["long_position"] = e.long_position;
    d["short_position"] = e.short_position;
    return d;
}

std::string inforateLogTail(const std::string& instrumentId,
                            const InfoRateEngine::InstrumentStat& stat) {
    return instrumentId + ", inforate={order:" + std::to_string(stat.order_count) +
           ", cancel:" + std::to_string(stat.cancel_count) +
           ", trade:" + std::to_string(stat.trade_count) + "}";
}

InfoRateEngine::InstrumentStat instrumentStat(const std::shared_ptr<GatewayService>& gateway,
                                              const std::string& instrumentId) {
    return gateway ? gateway->getInstrumentStat(instrumentId) : InfoRateEngine::InstrumentStat{};
}

}  // namespace

std::string ws_events::orderUpdateMessage(const gt::OrderUpdateEvent& order,
                                          const InfoRateEngine::InstrumentStat& stat) {
    nlohmann::json data = orderData(order);
    data["inforate"] = statToJson(stat);
    return eventMessage("order.update", std::move(data));
}

void WebSocketServer::onOrderUpdate(const gt::OrderUpdateEvent& order) {
    const auto stat = instrumentStat(gateway, order.instrument_id);
    LOG_DEBUG_AS(kServerLogSource,
                 "WebSocketServer: onOrderUpdate for " + inforateLogTail(order.instrument_id, stat));
    try {
        broadcastMessage(ws_events::orderUpdateMessage(order, stat));
        publishAutoParentOfChild(order.client_order_id);
    } catch (const std::exception& e) {
        // A replacement waiting for this order must still hear of it.
        LOG_ERROR_AS(kServerLogSource,
                     std::string("WebSocketServer: order.update not sent: ") + e.what());
    }
    // After both messages: the tracker sees the update once the client has it.
    advanceOrderReplaceTasks(order);
}

void WebSocketServer::onExecOrderUpdate(const gt::ExecOrderUpdateEvent& execOrder) {
    broadcastMessage(ws_events::eventMessage("exec_order.update", execOrderData(execOrder)));
}

void WebSocketServer::onTradeUpdate(const gt::TradeUpdateEvent& trade) {
    const auto stat = instrumentStat(gateway, trade.instrument_id);
    LOG_DEBUG_AS(kServerLogSource,
                 "WebSocketServer: onTradeUpdate for " + inforateLogTail(trade.instrument_id, stat));
    nlohmann::json data = tradeData(trade);
    data["inforate"] = ws_events::statToJson(stat);
    broadcastMessage(ws_events::eventMessage("trade.update", std::move(data)));
    publishAutoParentOfChild(trade.client_order_id);
}
