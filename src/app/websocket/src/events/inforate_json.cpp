/*
 * Turns statistics and threshold records into JSON objects, working out the two ratios on the way.
 * Each function builds a fresh object from its arguments alone, so the calls share no state and
 * need no order. Indicators and operators go out as text.
 */
#include "events/inforate_json.h"

namespace ws_request {

using json = nlohmann::json;

json serializeStatFields(const InfoRateEngine::InstrumentStat& stat,
                         const std::set<std::string>& fields) {
    const auto wanted = [&fields](const char* name) {
        return fields.empty() || fields.count(name) != 0;
    };
    const std::uint64_t infoCount = stat.order_count + stat.cancel_count;
    const auto orders = static_cast<double>(stat.order_count);
    const auto cancels = static_cast<double>(stat.cancel_count);
    const auto trades = static_cast<double>(stat.trade_count);
    json out = json::object();
    if (wanted("order_count")) out["order_count"] = stat.order_count;
    if (wanted("cancel_count")) out["cancel_count"] = stat.cancel_count;
    if (wanted("trade_count")) out["trade_count"] = stat.trade_count;
    if (wanted("info_count")) out["info_count"] = infoCount;
    if (wanted("otr")) {
        double otr = 0.0;
        if (stat.trade_count > 0) {
            // With 8 orders, 4 cancels and 3 trades this is 12 / 3 - 1 = 3.0; with 2 orders and 4
            // trades it would be -0.5, so the next line makes it 0.
            otr = (orders + cancels) / trades - 1.0;
            if (!(otr > 0.0)) otr = 0.0;  // never negative
        } else if (infoCount > 0) {
            // No trades means no divisor: any order or cancel gives a flat 1.0, and an idle
            // instrument keeps 0.0.
            otr = 1.0;
        }
        out["otr"] = otr;
    }
    if (wanted("cancel_order_ratio")) {
        // Cancels without a counted order give 0.0 instead of a division by zero.
        out["cancel_order_ratio"] = stat.order_count > 0 ? cancels / orders : 0.0;
    }
    return out;
}

json serializeThresholdRule(const ThresholdRule& rule) {
    json out = json::object();
    out["instrument_id"] = rule.instrument_id;
    out["indicator"] = InfoRateEngine::indicatorTypeToString(rule.indicator);
    out["op"] = thresholdOpToString(rule.op);
    out["threshold"] = rule.value;
    out["enabled"] = rule.enabled;
    return out;
}

json serializeThresholdCheckItem(const ThresholdCheckItem& item) {
    json out = json::object();
    out["indicator"] = InfoRateEngine::indicatorTypeToString(item.indicator);
    out["op"] = thresholdOpToString(item.op);
    out["threshold"] = item.threshold;
    out["current_value"] = item.current_value;
    out["predicted_value"] = item.predicted_value;
    out["triggered"] = item.triggered;
    return out;
}

}  // namespace ws_request
