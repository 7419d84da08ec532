#pragma once

// Reference data rows (exchanges, products, instruments) and the outcome of publishing the
// instrument catalog. A vector of InstrumentInfoEvent in any order is an instrument catalog.

#include <cstdint>
#include <string>

#include "ports/trading/enums.h"

namespace gateway::types {

struct ExchangeInfoEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string exchange_id;
    std::string exchange_name;
    char exchange_property = 0;
    bool is_last = false;
};

struct ProductInfoEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string product_id;
    std::string product_name;
    std::string exchange_id;
    ports::trading::ProductClass product_class = ports::trading::ProductClass::OTHER;
    std::int32_t volume_multiple = 0;
    double price_tick = 0.0;
    char position_type = 0;
    bool is_last = false;
};

struct InstrumentInfoEvent {
    std::string provider_id;
    std::string provider_session_id;
    std::string account_id;
    std::string instrument_id;
    std::string instrument_name;
    std::string exchange_id;
    std::string product_id;
    ports::trading::ProductClass product_class = ports::trading::ProductClass::OTHER;
    char options_type = 0;  // '1' call, '2' put, 0 not an option
    std::int32_t volume_multiple = 0;
    double price_tick = 0.0;
    std::string expire_date;
    std::string underlying_instrument_id;
    double strike_price = 0.0;
    bool is_trading = false;
    bool is_last = false;
    std::int32_t max_limit_order_volume = 0;
    std::string source;       // "query" or "cache"
    std::string query_phase;  // "bootstrap" or "background" for query rows
    std::uint64_t session_generation = 0;
};

// Outcome of one catalog publication, carried back to the gateway in a future.
enum class CatalogPublishStatus : int {
    Delivered = 0,
    NoClient = 1,
    IoStopped = 2,
    SendFailed = 3,
};

}  // namespace gateway::types
