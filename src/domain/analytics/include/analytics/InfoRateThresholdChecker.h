#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/InfoRateEngine.h"

// Threshold rules on the info-rate indicators and the check of a prospective order against them.
//
// - InfoRateThresholdManager holds at most one rule per (account, instrument, indicator).
// - InfoRateThresholdChecker evaluates the enabled rules of one instrument against the engine's
//   counts, as they are and as they would be after further orders; it only reports.
//
// Locks: the manager and the checker each own one mutex. check() takes the checker's, the
// manager's and the engine's one after another, never two at once, and evaluates on copies.

enum class ThresholdOp : int {
    GE = 0,  // ">="
    GT = 1,  // ">"
    LE = 2,  // "<="
    LT = 3,  // "<"
};

// "?" for a value out of range.
std::string thresholdOpToString(ThresholdOp op);
// Exactly ">=", ">", "<=", "<"; `out` is untouched on false.
bool parseThresholdOp(const std::string& text, ThresholdOp& out);

struct ThresholdRule {
    std::string account_id;
    std::string instrument_id;
    InfoRateEngine::IndicatorType indicator = InfoRateEngine::IndicatorType::ORDER_COUNT;
    ThresholdOp op = ThresholdOp::GE;
    double value = 0.0;
    bool enabled = true;
};

struct ThresholdCheckItem {
    std::string instrument_id;
    InfoRateEngine::IndicatorType indicator = InfoRateEngine::IndicatorType::ORDER_COUNT;
    ThresholdOp op = ThresholdOp::GE;
    double threshold = 0.0;
    double current_value = 0.0;
    double predicted_value = 0.0;
    bool triggered = false;
};

struct ThresholdCheckResult {
    bool any_triggered = false;
    std::vector<ThresholdCheckItem> items;  // in evaluation order
};

// True when `value op threshold`; false when either side is NaN or op is out of range.
bool thresholdTriggered(ThresholdOp op, double value, double threshold);

class InfoRateThresholdManager {
  public:
    struct Key {
        std::string account_id;
        std::string instrument_id;
        InfoRateEngine::IndicatorType indicator = InfoRateEngine::IndicatorType::ORDER_COUNT;

        bool operator<(const Key& other) const;
    };

    // Inserts or overwrites the rule of its key; nothing is validated.
    void setRule(const ThresholdRule& rule);
    bool removeRule(const std::string& account_id, const std::string& instrument_id,
                    InfoRateEngine::IndicatorType indicator);
    bool getRule(const std::string& account_id, const std::string& instrument_id,
                 InfoRateEngine::IndicatorType indicator, ThresholdRule& out) const;
    // Copies in key order (by indicator).
    std::vector<ThresholdRule> listRulesForInstrument(const std::string& account_id,
                                                      const std::string& instrument_id) const;
    // Copies in key order (by instrument, then indicator).
    std::vector<ThresholdRule> listRulesForAccount(const std::string& account_id) const;
    std::vector<ThresholdRule> listAllRules() const;
    void clear();

  private:
    // Guards rules_.
    mutable std::mutex mutex_;
    std::map<Key, ThresholdRule> rules_;
};

class InfoRateThresholdChecker {
  public:
    // Neither the engine nor the manager is owned; both must outlive the checker.
    InfoRateThresholdChecker(const InfoRateEngine& engine, const InfoRateThresholdManager& manager,
                             std::string account_id);

    void setAccountId(const std::string& account_id);

    // The enabled rules of (account, instrument), each compared on the value predicted after
    // `additional_orders` further inserts (the current value when that is 0 or less). Empty
    // and untriggered for an empty account or instrument, or an instrument without rules.
    ThresholdCheckResult check(const std::string& instrument_id,
                               std::int32_t additional_orders) const;

  private:
    const InfoRateEngine& engine_;
    const InfoRateThresholdManager& manager_;
    // Guards account_id_ only.
    mutable std::mutex mutex_;
    std::string account_id_;
};
