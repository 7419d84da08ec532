#pragma once

#include <string>
#include <vector>

#include "analytics/InfoRateThresholdChecker.h"

// The threshold rule file: one JSON object whose "rules" array holds the rows of every account
// that used the gateway on this computer; other top-level keys are carried over by every save.
//
// Path: $TESK_THRESHOLD_RULES when set and not empty, else "threshold_rules.json" in the working
// directory; resolved anew at every call.
//
// Invariants:
// - a save replaces only the saved investor's rows (moved to the end), keeping every other row
//   and key as it was; rows the loader skips survive saves of other accounts;
// - a save never replaces a file it cannot read or parse, and never leaves a partial file under
//   the target name: it writes "<path>.tmp", syncs it, renames it over the path and syncs the
//   folder.
//
// No state and no lock: the caller runs saves one at a time.

// The identity a save writes into every row it writes.
struct ThresholdRuleDBMeta {
    std::string user_id;
    std::string broker_id;
    std::string investor_name;
};

// The path both functions use now.
std::string thresholdRulesPath();

// Appends every valid row, of all accounts, to `rules` (disabled rows load with enabled false).
// False, with `error` set when given, when the file is missing, unreadable, unparsable or has
// no "rules" array; `rules` is then untouched.
bool loadThresholdRules(std::vector<ThresholdRule>& rules, std::string* error = nullptr);

// Replaces the rows of `investor_id` with `rules`; rules of another account are skipped (and
// logged). True when the file has been replaced; on false the file is untouched or absent.
bool saveThresholdRules(const std::string& investor_id, const std::vector<ThresholdRule>& rules,
                        const ThresholdRuleDBMeta& meta, std::string* error = nullptr);
