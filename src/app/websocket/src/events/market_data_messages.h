#pragma once

// The data object of an "md.tick" message. Kept out of the public headers: it needs the JSON
// library.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace gateway::types {

struct MarketDataEvent;

// Sets one depth level: the price and the volume when 0 < price < 1e300, else both null (an
// empty level and the exchanges' huge sentinel price alike).
void putQuotedDepth(nlohmann::json& d, const char* priceKey, double price, const char* volumeKey,
                    std::int32_t volume);

// The 21 members of every tick; with depth_levels above 4 also depth_levels, exchange_id and
// levels 2 to 5.
nlohmann::json marketDataTickData(const MarketDataEvent& tick);

}  // namespace gateway::types
