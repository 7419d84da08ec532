#pragma once

// Parsers of client texts into port enumerations, and the trimming of broker character fields.
// Every parser compares the whole text exactly and case-sensitively, without trimming; any
// other text gives the catch-all value.

#include <cstddef>
#include <string>

#include "ports/trading/enums.h"

namespace ports::trading {

// "BUY", "SELL".
Direction directionFromString(const std::string& text);
// "OPEN", "CLOSE", "CLOSETODAY", "CLOSEYESTERDAY".
Offset offsetFromString(const std::string& text);
// "SPECULATION", "ARBITRAGE", "HEDGE".
HedgeFlag hedgeFlagFromString(const std::string& text);
// "LIMIT", "MARKET", "BEST".
PriceType priceTypeFromString(const std::string& text);
// "GFD"; "IOC", "FAK" and "FOK" (all IOC); "GTC".
TimeInForce timeInForceFromString(const std::string& text);
// The status texts of OrderUpdate. The not-queueing states never come from text.
OrderStatus orderStatusFromString(const std::string& text);
// "NO_EXEC", "CANCELED", "OK", "NO_POSITION", "NO_DEPOSIT", "NO_PARTICIPANT", "NO_CLIENT",
// "NO_INSTRUMENT", "NO_RIGHT", "INVALID_VOLUME", "NO_ENOUGH_HISTORY_TRADE".
ExecOrderResult execOrderResultFromString(const std::string& text);

// The text of a NUL-terminated broker character field without leading and trailing spaces,
// tabs, carriage returns and line feeds; a null pointer or an all-blank field gives "".
std::string trimmedCtpField(const char* field);
// The same, reading at most max_len bytes (for fields that may lack their terminator).
std::string trimmedCtpField(const char* field, std::size_t max_len);

}  // namespace ports::trading
