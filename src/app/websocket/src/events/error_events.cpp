// "error": every failed broker request, rejected order, cancel or exercise order, and the
// gateway's own errors. A refused login or authentication first takes back the server's login
// state, so the client must log in again.

#include <nlohmann/json.hpp>
#include <string>

#include "events/event_messages.h"
#include "gateway/types_events.h"
#include "websocket/websocket_server.h"

namespace gt = gateway::types;
using ws_events::enumText;

namespace {

// A broker flag character as a one-character text; "" when absent.
std::string rawFlag(char c) { return c == 0 ? std::string() : std::string(1, c); }

// Carries the order as it was requested. The enum texts and the raw flags stand side by side: a
// value outside its table reads "UNKNOWN", while the raw character can still tell the client what
// was there.
nlohmann::json orderDetailData(const gt::ErrorEvent::OrderDetail& d) {
    nlohmann::json o = nlohmann::json::object();
    o["client_order_id"] = d.client_order_id;
    o["order_ref"] = d.order_ref;
    o["broker_id"] = d.broker_id;
    o["investor_id"] = d.investor_id;
    o["user_id"] = d.user_id;
    // The investor id wins and the user id fills in when it is empty: investor "" with user "u1"
    // gives "u1". With both empty the key is present and holds "".
    o["account_id"] = !d.investor_id.empty() ? d.investor_id : d.user_id;
    o["instrument_id"] = d.instrument_id;
    o["exchange_id"] = d.exchange_id;
    o["direction"] = enumText(d.direction);
    o["offset"] = enumText(d.offset);
    o["hedge_flag"] = enumText(d.hedge_flag);
    o["price"] = d.price;
    o["volume"] = d.volume;
    o["price_type"] = enumText(d.price_type);
    o["time_in_force"] = enumText(d.time_in_force);
    o["volume_condition"] = enumText(d.volume_condition);
    o["raw_direction"] = rawFlag(d.raw_direction);
    o["raw_offset"] = rawFlag(d.raw_offset);
    o["raw_hedge_flag"] = rawFlag(d.raw_hedge_flag);
    return o;
}

// Exercise orders have no raw flags here, so a value outside its table shows only as "UNKNOWN".
nlohmann::json execOrderDetailData(const gt::ErrorEvent::ExecOrderDetail& d) {
    nlohmann::json o = nlohmann::json::object();
    o["client_exec_order_id"] = d.client_exec_order_id;
    o["exec_order_ref"] = d.exec_order_ref;
    o["exec_order_sys_id"] = d.exec_order_sys_id;
    o["instrument_id"] = d.instrument_id;
    o["exchange_id"] = d.exchange_id;
    o["volume"] = d.volume;
    o["offset"] = enumText(d.offset);
    o["hedge_flag"] = enumText(d.hedge_flag);
    o["action_type"] = enumText(d.action_type);
    o["posi_direction"] = enumText(d.posi_direction);
    o["reserve_position_flag"] = enumText(d.reserve_position_flag);
    o["close_flag"] = enumText(d.close_flag);
    o["front_id"] = d.front_id;
    o["session_id"] = d.session_id;
    return o;
}

nlohmann::json orderActionDetailData(const gt::ErrorEvent::OrderActionDetail& d) {
    nlohmann::json o = nlohmann::json::object();
    o["client_order_id"] = d.client_order_id;
    o["order_ref"] = d.order_ref;
    o["order_sys_id"] = d.order_sys_id;
    o["instrument_id"] = d.instrument_id;
    o["exchange_id"] = d.exchange_id;
    // The front and session ids go out with order_ref, so the client gets the three together with
    // the order_sys_id to find the order the action was aimed at.
    o["front_id"] = d.front_id;
    o["session_id"] = d.session_id;
    return o;
}

}  // namespace

std::string WebSocketServer::errorMessage(const gt::ErrorEvent& error) {
    nlohmann::json d = nlohmann::json::object();
    ws_events::putIdentity(d, error.provider_id, error.provider_session_id, error.account_id);
    // The gateway's own code is used when there is one; otherwise it is derived from the number,
    // so error_id 3 without a code gives "CTP_ERROR_3". The code member is therefore never empty.
    d["code"] = error.code.empty() ? "CTP_ERROR_" + std::to_string(error.error_id) : error.code;
    d["error_id"] = error.error_id;
    d["message"] = error.message;
    d["context"] = error.context;
    // From here on the keys are optional: the instrument appears only when named and each detail
    // object only when its flag is set. Clients must test for the key.
    if (!error.instrument_id.empty()) d["instrument_id"] = error.instrument_id;
    if (error.has_order_detail) d["order_detail"] = orderDetailData(error.order_detail);
    if (error.has_exec_order_detail) {
        d["exec_order_detail"] = execOrderDetailData(error.exec_order_detail);
    }
    if (error.has_order_action_detail) {
        d["order_action_detail"] = orderActionDetailData(error.order_action_detail);
    }
    // Id 0 stands for no request and goes out as null; another id goes out as a number, unlike the
    // string ids of the bank messages.
    nlohmann::json reqId = nullptr;
    if (error.req_id != 0) reqId = error.req_id;
    return ws_events::frameMessage("error", std::move(reqId), std::move(d));
}

void WebSocketServer::onError(const gt::ErrorEvent& error) {
    // Exactly these two contexts end the login; "login" or "LoginX" do not.
    if (error.context == "Authentication" || error.context == "Login") {
        // Both flags drop before the identity is cleared, and the lock ends with this block, so it
        // is not held while the replacement tasks advance or the message is sent.
        loginInFlight.store(false, std::memory_order_release);
        traderLoggedIn.store(false, std::memory_order_release);
        std::lock_guard<std::mutex> lock(loginIdentityMutex);
        loginIdentity.clear();
    }
    // A refused cancel ends its replacement first, so the client hears the outcome before
    // the error itself.
    advanceOrderReplaceTasks(error);
    // Runs for a refused login too, so the client hears why its login state was taken back.
    broadcastMessage(errorMessage(error));
}
