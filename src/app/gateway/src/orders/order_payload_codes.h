#pragma once

// The one-character codes an order's fields take in the payload texts whose hashes decide
// replay or "IDEMPOTENCY_CONFLICT" (plain orders and AUTO orders). Stored hashes depend on
// them: an unknown direction, offset or hedge flag stays a zero byte.

#include "ports/trading/enums.h"

namespace gateway_detail::payload_codes {

inline char directionCode(ports::trading::Direction d) {
    if (d == ports::trading::Direction::BUY) return '0';
    if (d == ports::trading::Direction::SELL) return '1';
    return '\0';
}

inline char offsetCode(ports::trading::Offset o) {
    switch (o) {
        case ports::trading::Offset::OPEN: return '0';
        case ports::trading::Offset::CLOSE: return '1';
        case ports::trading::Offset::CLOSE_TODAY: return '3';
        case ports::trading::Offset::CLOSE_YESTERDAY: return '4';
        default: return '\0';
    }
}

inline char hedgeCode(ports::trading::HedgeFlag h) {
    switch (h) {
        case ports::trading::HedgeFlag::SPECULATION: return '1';
        case ports::trading::HedgeFlag::ARBITRAGE: return '2';
        case ports::trading::HedgeFlag::HEDGE: return '3';
        default: return '\0';
    }
}

inline char priceTypeCode(ports::trading::PriceType p) {
    if (p == ports::trading::PriceType::MARKET) return '1';
    if (p == ports::trading::PriceType::BEST) return '3';
    return '2';
}

inline char timeConditionCode(ports::trading::TimeInForce t) {
    if (t == ports::trading::TimeInForce::IOC) return '1';
    if (t == ports::trading::TimeInForce::GTC) return '5';
    return '3';
}

inline char volumeConditionCode(ports::trading::VolumeCondition v) {
    if (v == ports::trading::VolumeCondition::MIN) return '2';
    if (v == ports::trading::VolumeCondition::ALL) return '3';
    return '1';
}

}  // namespace gateway_detail::payload_codes
