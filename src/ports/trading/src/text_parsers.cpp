/*
 * Turns texts into port enumerations and cuts blanks off broker character fields. The parsers are
 * stateless chains of exact comparisons that fall through to UNKNOWN, so a caller detects bad
 * input by that value, not by an exception. One parser uses a table whose order carries the
 * meaning. Both field overloads first settle the field's length, then share one trimming helper
 * that works on a pointer and a length.
 */
#include "ports/trading/text_parsers.h"

#include <cstring>

namespace ports::trading {

namespace {

bool isFieldBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Narrows the range from both ends and copies once; inner blanks stay. For " a b\r\n" (length 6)
// first stops at 1 and last at 4, giving "a b".
std::string trimmed(const char* begin, std::size_t length) {
    std::size_t first = 0;
    while (first < length && isFieldBlank(begin[first])) ++first;
    // Bounded by first, so an all-blank range ends with last == first and yields an empty string
    // instead of a negative length.
    std::size_t last = length;
    while (last > first && isFieldBlank(begin[last - 1])) --last;
    return std::string(begin + first, last - first);
}

}  // namespace

Direction directionFromString(const std::string& text) {
    if (text == "BUY") return Direction::BUY;
    if (text == "SELL") return Direction::SELL;
    return Direction::UNKNOWN;
}

Offset offsetFromString(const std::string& text) {
    if (text == "OPEN") return Offset::OPEN;
    if (text == "CLOSE") return Offset::CLOSE;
    // The text has no underscore, unlike the enumerator: "CLOSE_TODAY" gives UNKNOWN.
    if (text == "CLOSETODAY") return Offset::CLOSE_TODAY;
    if (text == "CLOSEYESTERDAY") return Offset::CLOSE_YESTERDAY;
    return Offset::UNKNOWN;
}

HedgeFlag hedgeFlagFromString(const std::string& text) {
    if (text == "SPECULATION") return HedgeFlag::SPECULATION;
    if (text == "ARBITRAGE") return HedgeFlag::ARBITRAGE;
    if (text == "HEDGE") return HedgeFlag::HEDGE;
    return HedgeFlag::UNKNOWN;
}

PriceType priceTypeFromString(const std::string& text) {
    if (text == "LIMIT") return PriceType::LIMIT;
    if (text == "MARKET") return PriceType::MARKET;
    if (text == "BEST") return PriceType::BEST;
    return PriceType::UNKNOWN;
}

TimeInForce timeInForceFromString(const std::string& text) {
    if (text == "GFD") return TimeInForce::GFD;
    // After this the caller can no longer tell FOK from FAK.
    if (text == "IOC" || text == "FAK" || text == "FOK") return TimeInForce::IOC;
    if (text == "GTC") return TimeInForce::GTC;
    return TimeInForce::UNKNOWN;
}

OrderStatus orderStatusFromString(const std::string& text) {
    if (text == "FILLED") return OrderStatus::FILLED;
    if (text == "PART_FILLED") return OrderStatus::PART_FILLED;
    if (text == "SUBMITTED") return OrderStatus::SUBMITTED;
    if (text == "CANCELED") return OrderStatus::CANCELED;
    if (text == "NOT_TOUCHED") return OrderStatus::NOT_TOUCHED;
    if (text == "TOUCHED") return OrderStatus::TOUCHED;
    return OrderStatus::UNKNOWN;
}

ExecOrderResult execOrderResultFromString(const std::string& text) {
    // A text's index is cast to the enumerator's value, "NO_EXEC" being 0 and
    // "NO_ENOUGH_HISTORY_TRADE" 10, so the order here must match ExecOrderResult.
    static const char* const kTexts[] = {
        "NO_EXEC",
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
    };
    for (std::size_t i = 0; i < sizeof(kTexts) / sizeof(kTexts[0]); ++i) {
        if (text == kTexts[i]) return static_cast<ExecOrderResult>(i);
    }
    return ExecOrderResult::UNKNOWN;
}

std::string trimmedCtpField(const char* field) {
    if (field == nullptr) return std::string();
    // strlen needs a terminator; without one it reads past the field.
    return trimmed(field, std::strlen(field));
}

std::string trimmedCtpField(const char* field, std::size_t max_len) {
    if (field == nullptr) return std::string();
    // The search stops at max_len, so a completely filled field takes its whole width as length.
    const void* end = std::memchr(field, '\0', max_len);
    const std::size_t length =
        end == nullptr ? max_len : static_cast<std::size_t>(static_cast<const char*>(end) - field);
    return trimmed(field, length);
}

}  // namespace ports::trading
