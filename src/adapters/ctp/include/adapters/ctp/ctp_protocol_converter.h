#pragma once

// Text conversion and code tables between the CTP broker protocol and the trading port.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ports/trading/enums.h"

namespace adapters::ctp {

// Stateless GBK-to-UTF-8 converter for broker texts. Characters that cannot be converted are
// dropped; an incomplete character at the end is cut off; a failing converter gives "".
// Safe on any thread: each thread keeps its own converter.
class CTPProtocolConverter {
  public:
    CTPProtocolConverter() = delete;

    static std::string gbkToUtf8(const std::string& gbk);
    // Reads at most max_len bytes, stopping at the first zero byte; null gives "".
    static std::string gbkToUtf8(const char* gbk, std::size_t max_len);
};

// Broker code characters and port values, both ways.
namespace ctp_codes {

// Broker character -> port value (return side). Every other byte, zero included, gives the
// catch-all value.
ports::trading::Direction directionFromCtp(char code);
ports::trading::Offset offsetFromCtp(char code);  // force close '2' gives UNKNOWN
ports::trading::HedgeFlag hedgeFlagFromCtp(char code);
// Exercise-order records: '2' ARBITRAGE, '3' HEDGE, every other byte SPECULATION.
ports::trading::HedgeFlag execHedgeFlagFromCtp(char code);
ports::trading::PriceType priceTypeFromCtp(char code);
ports::trading::TimeInForce timeConditionFromCtp(char code);
ports::trading::VolumeCondition volumeConditionFromCtp(char code);
ports::trading::PositionDate positionDateFromCtp(char code);
ports::trading::PositionDirection positionDirectionFromCtp(char code);
// The class table alone: '3' gives OTHER (instrument rows decide COMBINATION themselves).
ports::trading::ProductClass productClassFromCtp(char code);
ports::trading::OrderStatus orderStatusFromCtp(char code);
// "FILLED", "PART_FILLED", "SUBMITTED", "CANCELED", "NOT_TOUCHED", "TOUCHED" or "UNKNOWN".
const char* orderStatusText(char code);
// '0', '2', '4' and '5' end an order.
bool isTerminalOrderStatus(char code);
// '0'..'6' give 0..6, anything else 7.
std::int32_t submitStatusFromCtp(char code);
const char* tradeTypeText(char code);
// '2' "CONTINUOUS", anything else "NON_CONTINUOUS".
const char* instrumentStatusText(char code);
ports::trading::ExecActionType execActionTypeFromCtp(char code);
ports::trading::ReservePositionFlag reservePositionFlagFromCtp(char code);
ports::trading::ExecCloseFlag execCloseFlagFromCtp(char code);
// "NO_EXEC" .. "NO_ENOUGH_HISTORY_TRADE" or "UNKNOWN".
const char* execResultText(char code);
ports::trading::ExecOrderResult execResultFromCtp(char code);

// Port value -> broker character (request side). The catch-all value, or any value out of
// range, gives `otherwise` (no character by default).
char directionToCtp(ports::trading::Direction value, char otherwise = 0);
char offsetToCtp(ports::trading::Offset value, char otherwise = 0);
char hedgeFlagToCtp(ports::trading::HedgeFlag value, char otherwise = 0);
char priceTypeToCtp(ports::trading::PriceType value, char otherwise = 0);
char timeConditionToCtp(ports::trading::TimeInForce value, char otherwise = 0);
char volumeConditionToCtp(ports::trading::VolumeCondition value, char otherwise = 0);
char positionDirectionToCtp(ports::trading::PositionDirection value, char otherwise = 0);
char execActionTypeToCtp(ports::trading::ExecActionType value, char otherwise = 0);
char reservePositionFlagToCtp(ports::trading::ReservePositionFlag value, char otherwise = 0);
char execCloseFlagToCtp(ports::trading::ExecCloseFlag value, char otherwise = 0);

}  // namespace ctp_codes
}  // namespace adapters::ctp
