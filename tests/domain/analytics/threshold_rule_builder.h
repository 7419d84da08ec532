/*
 * Builds a complete threshold rule in one call for the tests that include it; a rule is enabled
 * unless the last argument says otherwise.
 */
#pragma once

#include <string>

#include "analytics/InfoRateThresholdChecker.h"

namespace testutil {

inline ThresholdRule thresholdRule(const std::string& account, const std::string& instrument,
                                   InfoRateEngine::IndicatorType indicator, ThresholdOp op,
                                   double value, bool enabled = true) {
    ThresholdRule r;
    r.account_id = account;
    r.instrument_id = instrument;
    r.indicator = indicator;
    r.op = op;
    r.value = value;
    r.enabled = enabled;
    return r;
}

}  // namespace testutil
