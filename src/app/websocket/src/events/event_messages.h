#pragma once

// The envelope of pushed event messages and the wire texts of the trading enums.

#include <nlohmann/json.hpp>
#include <string>

#include "analytics/InfoRateEngine.h"
#include "ports/trading/enums.h"

namespace gateway::types {
struct OrderUpdateEvent;
}  // namespace gateway::types

namespace ws_events {

// {"data":<body>,"req_id":null,"type":<name>}: compact, keys ascending, raw UTF-8. Throws
// nlohmann::json::exception when a string is not valid UTF-8.
std::string eventMessage(const std::string& name, nlohmann::json body);
// The one frame of every pushed message: {"data","req_id","type"} with any req_id value.
std::string frameMessage(const std::string& type, nlohmann::json reqId, nlohmann::json data);
// {"data":<data>,"req_id":<reqId>,"type":<type>}: the frame of messages that answer one
// request after the fact (account detail, bank transfers); reqId is a string, "" included.
// Both take the body by value: callers hand over a temporary, so it is moved, not copied.
std::string bankTransferMessage(const std::string& type, const std::string& reqId,
                                nlohmann::json data);

// The provider, session and account an event belongs to.
void putIdentity(nlohmann::json& d, const std::string& providerId,
                 const std::string& providerSessionId, const std::string& accountId);

// The "inforate" object of order and trade messages: the three counts, info_count, otr and
// cancel_order_ratio (both 0 without orders or trades to divide by; otr never negative).
nlohmann::json statToJson(const InfoRateEngine::InstrumentStat& stat);
// The whole "order.update" text: the order's 30 fields and the instrument's "inforate".
std::string orderUpdateMessage(const gateway::types::OrderUpdateEvent& order,
                               const InfoRateEngine::InstrumentStat& stat);

// A broker flag character as a one-character string; "" for the character 0.
std::string flagText(char flag);

const char* enumText(ports::trading::OrderStatus value);
const char* enumText(ports::trading::ExecOrderResult value);
const char* enumText(ports::trading::OrderSubmitStatus value);
const char* enumText(ports::trading::Direction value);
const char* enumText(ports::trading::PriceType value);
const char* enumText(ports::trading::TimeInForce value);
const char* enumText(ports::trading::VolumeCondition value);
const char* enumText(ports::trading::Offset value);
const char* enumText(ports::trading::HedgeFlag value);
const char* enumText(ports::trading::ExecActionType value);
const char* enumText(ports::trading::PositionDirection value);
const char* enumText(ports::trading::ReservePositionFlag value);
const char* enumText(ports::trading::ExecCloseFlag value);

}  // namespace ws_events
