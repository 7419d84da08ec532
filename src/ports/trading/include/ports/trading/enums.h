#pragma once

// Broker-neutral enumerations of the trading port. Every enumeration is a 32-bit signed
// integer whose last value is its catch-all; the comments give the broker character that
// each value stands for, which the broker adapters map both ways.

#include <cstdint>
#include <type_traits>

namespace ports::trading {

enum class Direction : std::int32_t {
    BUY = 0,      // '0'
    SELL = 1,     // '1'
    UNKNOWN = 2,  // anything else
};

enum class Offset : std::int32_t {
    OPEN = 0,             // '0'
    CLOSE = 1,            // '1'
    CLOSE_TODAY = 2,      // '3'
    CLOSE_YESTERDAY = 3,  // '4'
    UNKNOWN = 4,          // anything else, force close '2' included
};

enum class HedgeFlag : std::int32_t {
    SPECULATION = 0,  // '1'
    ARBITRAGE = 1,    // '2'
    HEDGE = 2,        // '3'
    UNKNOWN = 3,
};

enum class PriceType : std::int32_t {
    LIMIT = 0,   // '2'
    MARKET = 1,  // '1' (any price)
    BEST = 2,    // '3'
    UNKNOWN = 3,
};

enum class TimeInForce : std::int32_t {
    GFD = 0,  // '3'
    IOC = 1,  // '1' (FAK and FOK as well)
    GTC = 2,  // '5'
    UNKNOWN = 3,
};

enum class VolumeCondition : std::int32_t {
    ANY = 0,  // '1'
    MIN = 1,  // '2'
    ALL = 2,  // '3'
    UNKNOWN = 3,
};

// The broker's order states in its own order.
enum class OrderStatus : std::int32_t {
    FILLED = 0,                    // '0' all traded
    PART_FILLED = 1,               // '1' part traded, queueing
    PART_FILLED_NOT_QUEUEING = 2,  // '2'
    SUBMITTED = 3,                 // '3' no trade, queueing
    SUBMITTED_NOT_QUEUEING = 4,    // '4'
    CANCELED = 5,                  // '5'
    NOT_TOUCHED = 6,               // 'b'
    TOUCHED = 7,                   // 'c'
    UNKNOWN = 8,
};

// FILLED, PART_FILLED_NOT_QUEUEING, SUBMITTED_NOT_QUEUEING and CANCELED end an order.
constexpr bool isTerminalOrderStatus(OrderStatus status) {
    return status == OrderStatus::FILLED || status == OrderStatus::PART_FILLED_NOT_QUEUEING ||
           status == OrderStatus::SUBMITTED_NOT_QUEUEING || status == OrderStatus::CANCELED;
}

enum class PositionDate : std::int32_t {
    TODAY = 0,    // '1'
    HISTORY = 1,  // '2'
    UNKNOWN = 2,
};

enum class PositionDirection : std::int32_t {
    LONG = 0,   // '2'
    SHORT = 1,  // '3'
    NET = 2,    // '1'
    UNKNOWN = 3,
};

enum class ProductClass : std::int32_t {
    FUTURES = 0,      // '1'
    OPTIONS = 1,      // '2'
    SPOT_OPTION = 2,  // '6'
    COMBINATION = 3,  // '3' on a tradable instrument row of combination type '0'
    OTHER = 4,        // '4', '5', every other '3' and anything else
};

enum class ExecOrderResult : std::int32_t {
    NO_EXEC = 0,                   // 'n'
    CANCELED = 1,                  // 'c'
    OK = 2,                        // '0'
    NO_POSITION = 3,               // '1'
    NO_DEPOSIT = 4,                // '2'
    NO_PARTICIPANT = 5,            // '3'
    NO_CLIENT = 6,                 // '4'
    NO_INSTRUMENT = 7,             // '6'
    NO_RIGHT = 8,                  // '7'
    INVALID_VOLUME = 9,            // '8'
    NO_ENOUGH_HISTORY_TRADE = 10,  // '9'
    UNKNOWN = 11,                  // anything else, '5' included
};

enum class BankBusinessKind : std::int32_t {
    BANK_TO_FUTURE_RESPONSE = 0,
    FUTURE_TO_BANK_RESPONSE = 1,
    BANK_BALANCE_RESPONSE = 2,
    BANK_TO_FUTURE_RETURN = 3,
    BANK_TO_FUTURE_ERROR = 4,
    FUTURE_TO_BANK_RETURN = 5,
    FUTURE_TO_BANK_ERROR = 6,
    BANK_BALANCE_RETURN = 7,
    BANK_BALANCE_ERROR = 8,
    UNKNOWN = 9,
};

// The broker's submit state of an order or exercise order: its digit '0'..'6' as 0..6.
enum class OrderSubmitStatus : std::int32_t {
    INSERT_SUBMITTED = 0,
    CANCEL_SUBMITTED = 1,
    MODIFY_SUBMITTED = 2,
    ACCEPTED = 3,
    INSERT_REJECTED = 4,
    CANCEL_REJECTED = 5,
    MODIFY_REJECTED = 6,
    UNKNOWN = 7,
};

// Exercise-order codes.
enum class ExecActionType : std::int32_t {
    EXEC = 0,     // '1'
    ABANDON = 1,  // '2'
    UNKNOWN = 2,
};

enum class ReservePositionFlag : std::int32_t {
    RESERVE = 0,    // '0'
    UNRESERVE = 1,  // '1'
    UNKNOWN = 2,
};

enum class ExecCloseFlag : std::int32_t {
    NOT_TO_CLOSE = 0,  // '1'
    AUTO_CLOSE = 1,    // '0'
    UNKNOWN = 2,
};

// The numeric value of a port enumeration (what books, keys and messages store).
template <typename E>
constexpr std::int32_t enumValue(E value) {
    static_assert(std::is_enum<E>::value, "enumValue takes an enumeration");
    return static_cast<std::int32_t>(value);
}

}  // namespace ports::trading
