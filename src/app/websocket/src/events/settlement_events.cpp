// Settlement, password, broker-parameter and commission events to client messages. All run on
// the gateway's event dispatch thread and broadcast in the logged mode, whose redaction keeps
// the statement text ("content") out of the log.

#include <nlohmann/json.hpp>

#include "events/event_messages.h"
#include "gateway/types_events.h"
#include "websocket/websocket_server.h"

namespace gt = gateway::types;
using ws_events::flagText;
using ws_events::putIdentity;

namespace {

// Every key is written for every event, so a query's answer and any other confirmation have the
// same shape; a client tells them apart by the value of is_query_response, not by a missing key.
nlohmann::json settlementConfirmData(const gt::SettlementConfirmEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, e.provider_id, e.provider_session_id, e.account_id);
    d["confirm_date"] = e.confirm_date;
    d["confirm_time"] = e.confirm_time;
    d["is_confirmed"] = e.is_confirmed;
    d["is_last"] = e.is_last;
    d["is_query_response"] = e.is_query_response;
    d["query_generation"] = e.query_generation;
    return d;
}

nlohmann::json settlementInfoData(const gt::SettlementInfoEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, e.provider_id, e.provider_session_id, e.account_id);
    // The log redaction described at the top of the file goes by this key, so renaming it here
    // means changing the redaction too.
    d["content"] = e.content;
    // Nothing is joined here: a statement that arrives in several events leaves as that many
    // messages, and the receiver has to collect content until is_last is true.
    d["is_last"] = e.is_last;
    return d;
}

nlohmann::json brokerTradingParamsData(const gt::BrokerTradingParamsEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, e.provider_id, e.provider_session_id, e.account_id);
    d["broker_id"] = e.broker_id;
    d["investor_id"] = e.investor_id;
    // The four flags pass through flagText, so their JSON form is decided there and not by the C++
    // type of the field; the ids and the currency are copied as they are.
    d["margin_price_type"] = flagText(e.margin_price_type);
    d["option_royalty_price_type"] = flagText(e.option_royalty_price_type);
    d["algorithm"] = flagText(e.algorithm);
    d["avail_include_close_profit"] = flagText(e.avail_include_close_profit);
    d["currency_id"] = e.currency_id;
    d["is_last"] = e.is_last;
    return d;
}

// Rates are forwarded unrounded, with the by-money and by-volume parts kept apart; no fee is
// worked out here.
nlohmann::json commissionRateData(const gt::InstrumentCommissionRateEvent& e) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, e.provider_id, e.provider_session_id, e.account_id);
    d["instrument_id"] = e.instrument_id;
    d["exchange_id"] = e.exchange_id;
    d["open_ratio_by_money"] = e.open_ratio_by_money;
    d["open_ratio_by_volume"] = e.open_ratio_by_volume;
    d["close_ratio_by_money"] = e.close_ratio_by_money;
    d["close_ratio_by_volume"] = e.close_ratio_by_volume;
    d["close_today_ratio_by_money"] = e.close_today_ratio_by_money;
    d["close_today_ratio_by_volume"] = e.close_today_ratio_by_volume;
    d["strike_ratio_by_money"] = e.strike_ratio_by_money;
    d["strike_ratio_by_volume"] = e.strike_ratio_by_volume;
    d["volume_multiple"] = e.volume_multiple;
    d["is_last"] = e.is_last;
    return d;
}

}  // namespace

void WebSocketServer::onSettlementConfirm(const gt::SettlementConfirmEvent& confirm) {
    broadcastMessage(ws_events::eventMessage("settlement.confirm", settlementConfirmData(confirm)));
}

void WebSocketServer::onSettlementInfo(const gt::SettlementInfoEvent& info) {
    broadcastMessage(ws_events::eventMessage("settlement.info", settlementInfoData(info)));
}

// Builds the text without sending it; onPasswordUpdate does the sending.
std::string WebSocketServer::passwordUpdateMessage(const gt::PasswordUpdateEvent& update) {
    nlohmann::json d = nlohmann::json::object();
    putIdentity(d, update.provider_id, update.provider_session_id, update.account_id);
    d["success"] = update.success;
    // On success the two error keys are absent rather than empty or zero, so a reader must test
    // success before looking for them.
    if (!update.success) {
        d["error_id"] = update.error_id;
        d["error_msg"] = update.error_msg;
    }
    // The answer to "user.change_password": a reply frame, not an event, with req_id "" since
    // the gateway keeps no request id for it.
    return ws_events::bankTransferMessage("user.change_password.ack", "", std::move(d));
}

// With no request id to lead back to the asking client, the reply goes out by broadcast like the
// events in this file.
void WebSocketServer::onPasswordUpdate(const gt::PasswordUpdateEvent& update) {
    broadcastMessage(passwordUpdateMessage(update));
}

void WebSocketServer::onBrokerTradingParams(const gt::BrokerTradingParamsEvent& params) {
    broadcastMessage(
        ws_events::eventMessage("broker_trading_params.info", brokerTradingParamsData(params)));
}

// Each rate event is sent as it arrives, with no batching, so is_last is the receiver's only sign
// that the rows are complete.
void WebSocketServer::onCommissionRateInfo(const gt::InstrumentCommissionRateEvent& rate) {
    broadcastMessage(
        ws_events::eventMessage("instrument_commission_rate.info", commissionRateData(rate)));
}
