/*
 * Turns event bodies into the text that goes to clients and trading enums into their wire words.
 * The message builders all end in frameMessage, which alone sets the envelope and writes the JSON;
 * the variants differ only in the req_id they pass. Each enumText overload picks its table by the
 * enum's type, and a shared lookup does the range check. Nothing here holds state, so the
 * functions can be called in any order.
 */
#include "events/event_messages.h"

#include <cstdint>
#include <utility>

namespace ws_events {

namespace {

// The enum's numeric value is the index, so each table must list its words in value order,
// starting at 0. N comes from the array itself and needs no upkeep when a word is added.
template <std::size_t N, typename E>
const char* lookup(const char* const (&table)[N], E value) {
    // Going through unsigned folds both range checks into one: -1 becomes 4294967295, which is not
    // below N, and gives "UNKNOWN" just like a value past the end.
    const auto index = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    return index < N ? table[index] : "UNKNOWN";
}

// Values 1 and 2 share "PART_FILLED" and 3 and 4 share "SUBMITTED", so the text cannot be turned
// back into the enum value.
constexpr const char* kOrderStatus[] = {"FILLED",      "PART_FILLED", "PART_FILLED",
                                        "SUBMITTED",   "SUBMITTED",   "CANCELED",
                                        "NOT_TOUCHED", "TOUCHED",     "UNKNOWN"};
constexpr const char* kExecOrderResult[] = {"NO_EXEC",
                                            "CANCELED",
                                            "OK",
                                            "NO_POSITION",
                                            "NO_DEPOSIT",
                                            "NO_PARTICIPANT",
                                            "NO_CLIENT",
                                            "NO_INSTRUMENT",
                                            "NO_RIGHT",
                                            "INVALID_VOLUME",
                                            "NO_ENOUGH_HISTORY_TRADE",
                                            "UNKNOWN"};
constexpr const char* kOrderSubmitStatus[] = {
    "INSERT_SUBMITTED", "CANCEL_SUBMITTED", "MODIFY_SUBMITTED", "ACCEPTED",
    "INSERT_REJECTED",  "CANCEL_REJECTED",  "MODIFY_REJECTED",  "UNKNOWN"};
constexpr const char* kDirection[] = {"BUY", "SELL", "UNKNOWN"};
constexpr const char* kPriceType[] = {"LIMIT", "MARKET", "BEST", "UNKNOWN"};
constexpr const char* kTimeInForce[] = {"GFD", "IOC", "GTC", "UNKNOWN"};
constexpr const char* kVolumeCondition[] = {"ANY", "MIN", "ALL", "UNKNOWN"};
// These spellings differ from the close items of an AUTO order, which say "TODAY" and "YESTERDAY";
// a client has to handle both sets.
constexpr const char* kOffset[] = {"OPEN", "CLOSE", "CLOSETODAY", "CLOSEYESTERDAY", "UNKNOWN"};
constexpr const char* kHedgeFlag[] = {"SPECULATION", "ARBITRAGE", "HEDGE", "UNKNOWN"};
constexpr const char* kExecActionType[] = {"EXEC", "ABANDON", "UNKNOWN"};
constexpr const char* kPositionDirection[] = {"LONG", "SHORT", "NET", "UNKNOWN"};
constexpr const char* kReservePositionFlag[] = {"RESERVE", "UNRESERVE", "UNKNOWN"};
constexpr const char* kExecCloseFlag[] = {"NOT_TO_CLOSE", "AUTO_CLOSE", "UNKNOWN"};

}  // namespace

// The order of the assignments does not matter, since the default JSON object sorts its keys. In
// dump, -1 means no line breaks or indentation and false leaves non-ASCII text unescaped.
std::string frameMessage(const std::string& type, nlohmann::json reqId, nlohmann::json data) {
    nlohmann::json message = nlohmann::json::object();
    message["type"] = type;
    message["req_id"] = std::move(reqId);
    message["data"] = std::move(data);
    // Broker ids are copied byte for byte: a byte that is not UTF-8 is sent as U+FFFD, so the
    // event still goes out with the rest of its text kept.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string eventMessage(const std::string& name, nlohmann::json body) {
    // nullptr becomes a JSON null, so the req_id key is present even in messages that answer no
    // request.
    return frameMessage(name, nullptr, std::move(body));
}

std::string bankTransferMessage(const std::string& type, const std::string& reqId,
                                nlohmann::json data) {
    // The string converts to a JSON string, so an empty id stays "" and does not turn into null.
    return frameMessage(type, reqId, std::move(data));
}

void putIdentity(nlohmann::json& d, const std::string& providerId,
                 const std::string& providerSessionId, const std::string& accountId) {
    d["provider_id"] = providerId;
    d["provider_session_id"] = providerSessionId;
    d["account_id"] = accountId;
}

// Only the character with code 0 gives an empty text; the digit '0' gives "0".
std::string flagText(char flag) { return flag == 0 ? std::string() : std::string(1, flag); }

// The returned pointers refer to string literals and stay valid for the whole run. A new enum
// needs both a table and an overload here.
const char* enumText(ports::trading::OrderStatus v) { return lookup(kOrderStatus, v); }
const char* enumText(ports::trading::ExecOrderResult v) { return lookup(kExecOrderResult, v); }
const char* enumText(ports::trading::OrderSubmitStatus v) { return lookup(kOrderSubmitStatus, v); }
const char* enumText(ports::trading::Direction v) { return lookup(kDirection, v); }
const char* enumText(ports::trading::PriceType v) { return lookup(kPriceType, v); }
const char* enumText(ports::trading::TimeInForce v) { return lookup(kTimeInForce, v); }
const char* enumText(ports::trading::VolumeCondition v) { return lookup(kVolumeCondition, v); }
const char* enumText(ports::trading::Offset v) { return lookup(kOffset, v); }
const char* enumText(ports::trading::HedgeFlag v) { return lookup(kHedgeFlag, v); }
const char* enumText(ports::trading::ExecActionType v) { return lookup(kExecActionType, v); }
const char* enumText(ports::trading::PositionDirection v) { return lookup(kPositionDirection, v); }
const char* enumText(ports::trading::ReservePositionFlag v) {
    return lookup(kReservePositionFlag, v);
}
const char* enumText(ports::trading::ExecCloseFlag v) { return lookup(kExecCloseFlag, v); }

}  // namespace ws_events
