#pragma once

// The JSON of the info-rate statistics and threshold rules that the info-rate and threshold
// replies carry. Pure functions: they never fail on content.

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "analytics/InfoRateEngine.h"
#include "analytics/InfoRateThresholdChecker.h"

namespace ws_request {

// order_count, cancel_count, trade_count, info_count (integers), otr and cancel_order_ratio
// (floating point), each only when `fields` is empty or names it; other names add nothing.
nlohmann::json serializeStatFields(const InfoRateEngine::InstrumentStat& stat,
                                   const std::set<std::string>& fields);
// {instrument_id, indicator, op, threshold, enabled}; the account is not written.
nlohmann::json serializeThresholdRule(const ThresholdRule& rule);
// {indicator, op, threshold, current_value, predicted_value, triggered}; the instrument is not
// written.
nlohmann::json serializeThresholdCheckItem(const ThresholdCheckItem& item);

}  // namespace ws_request
