/*
 * Keeps threshold rules in a map ordered by account, instrument and indicator, and tests an
 * instrument's figures against them as they would stand after more orders. A check copies the
 * account id under the checker's lock, gets copies of the pair's rules from the manager, reads the
 * instrument's statistics once from the engine and compares indicator values computed from them.
 * The manager's own lock guards the map during each of its calls, so a rule changed while a check
 * runs may count only from the next one. The result reports what triggered; acting on it is left
 * to the caller.
 */
#include "analytics/InfoRateThresholdChecker.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <tuple>
#include <utility>

#include "infra/logger.h"

namespace {

using IndicatorType = InfoRateEngine::IndicatorType;

// Meant for log lines: the parts are joined without escaping, so two different keys could give the
// same text.
std::string ruleKeyText(const std::string& account_id, const std::string& instrument_id,
                        IndicatorType indicator) {
    return account_id + "/" + instrument_id + "/" +
           InfoRateEngine::indicatorTypeToString(indicator);
}

// The smallest key of (account, instrument): rules of the pair, and of the account from its
// empty instrument on, follow it contiguously, whatever indicator values were stored.
InfoRateThresholdManager::Key firstKey(const std::string& account_id,
                                       const std::string& instrument_id) {
    // The lowest int cannot sort after any indicator, because operator< compares indicators as
    // ints. The key serves as a search bound and is not stored.
    return {account_id, instrument_id, static_cast<IndicatorType>(std::numeric_limits<int>::min())};
}

}  // namespace

// These texts are also the file format: ThresholdRuleDB writes them as "op" and reads them back
// through parseThresholdOp. Changing one makes rows saved with the old text fail to load.
std::string thresholdOpToString(ThresholdOp op) {
    switch (op) {
        case ThresholdOp::GE:
            return ">=";
        case ThresholdOp::GT:
            return ">";
        case ThresholdOp::LE:
            return "<=";
        case ThresholdOp::LT:
            return "<";
    }
    // Reached by a value outside the four operators. parseThresholdOp does not accept this text,
    // so a row saved with it is skipped on load.
    return "?";
}

// Inverts thresholdOpToString by trying each operator, so the two cannot disagree, but a new
// operator must be added to this list too. The match is exact (" >=" fails), and `out` is left
// alone on failure.
bool parseThresholdOp(const std::string& text, ThresholdOp& out) {
    for (ThresholdOp op : {ThresholdOp::GE, ThresholdOp::GT, ThresholdOp::LE, ThresholdOp::LT}) {
        if (thresholdOpToString(op) == text) {
            out = op;
            return true;
        }
    }
    return false;
}

// Compares exactly, with no tolerance: value 5 against threshold 5 triggers GE and LE but not GT
// or LT.
bool thresholdTriggered(ThresholdOp op, double value, double threshold) {
    // The built-in comparisons are already false for NaN; the check keeps that explicit.
    if (std::isnan(value) || std::isnan(threshold)) return false;
    switch (op) {
        case ThresholdOp::GE:
            return value >= threshold;
        case ThresholdOp::GT:
            return value > threshold;
        case ThresholdOp::LE:
            return value <= threshold;
        case ThresholdOp::LT:
            return value < threshold;
    }
    return false;
}

// Orders by account, then instrument, then indicator; the list methods rely on this to find their
// rules side by side. std::cref makes the tuples hold references, so no string is copied per
// comparison.
bool InfoRateThresholdManager::Key::operator<(const Key& other) const {
    return std::make_tuple(std::cref(account_id), std::cref(instrument_id),
                           static_cast<int>(indicator)) <
           std::make_tuple(std::cref(other.account_id), std::cref(other.instrument_id),
                           static_cast<int>(other.indicator));
}

// Adds the rule or replaces the whole rule with the same key. The key is built from the rule's own
// fields, so key and stored rule agree.
void InfoRateThresholdManager::setRule(const ThresholdRule& rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_[Key{rule.account_id, rule.instrument_id, rule.indicator}] = rule;
    // The level is tested first so that the text is not built when it would be dropped. The lock
    // is still held here, so logging must not call back into this manager.
    if (Logger::instance().enabled(LogLevel::INFO)) {
        std::ostringstream text;
        text << "InfoRateThresholdManager: set rule "
             << ruleKeyText(rule.account_id, rule.instrument_id, rule.indicator) << " "
             << thresholdOpToString(rule.op) << " " << rule.value
             << ", enabled=" << (rule.enabled ? "true" : "false");
        LOG_INFO(text.str());
    }
}

bool InfoRateThresholdManager::removeRule(const std::string& account_id,
                                          const std::string& instrument_id,
                                          IndicatorType indicator) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A key without a rule returns false and logs nothing.
    if (rules_.erase(Key{account_id, instrument_id, indicator}) == 0) return false;
    LOG_INFO("InfoRateThresholdManager: removed rule " +
             ruleKeyText(account_id, instrument_id, indicator));
    return true;
}

bool InfoRateThresholdManager::getRule(const std::string& account_id,
                                       const std::string& instrument_id, IndicatorType indicator,
                                       ThresholdRule& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = rules_.find(Key{account_id, instrument_id, indicator});
    if (it == rules_.end()) return false;
    // A copy, so the caller keeps no reference into the map after the lock is released. `out` is
    // unchanged when there is no rule.
    out = it->second;
    return true;
}

std::vector<ThresholdRule> InfoRateThresholdManager::listRulesForInstrument(
    const std::string& account_id, const std::string& instrument_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ThresholdRule> out;
    // Jumps to the pair's first rule and stops at the first foreign key. With keys (A,x), (A,y),
    // (B,x), asking for A and y starts at the second and ends at the third.
    for (auto it = rules_.lower_bound(firstKey(account_id, instrument_id));
         it != rules_.end() && it->first.account_id == account_id &&
         it->first.instrument_id == instrument_id;
         ++it) {
        out.push_back(it->second);
    }
    return out;
}

std::vector<ThresholdRule> InfoRateThresholdManager::listRulesForAccount(
    const std::string& account_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ThresholdRule> out;
    // The empty string is the smallest instrument id, so the walk starts at the account's first
    // rule, including one stored with an empty instrument.
    for (auto it = rules_.lower_bound(firstKey(account_id, std::string()));
         it != rules_.end() && it->first.account_id == account_id; ++it) {
        out.push_back(it->second);
    }
    return out;
}

std::vector<ThresholdRule> InfoRateThresholdManager::listAllRules() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ThresholdRule> out;
    out.reserve(rules_.size());
    for (const auto& entry : rules_) out.push_back(entry.second);
    return out;
}

// Empties memory only; the rule file is not touched.
void InfoRateThresholdManager::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
    LOG_INFO("InfoRateThresholdManager: cleared all rules");
}

InfoRateThresholdChecker::InfoRateThresholdChecker(const InfoRateEngine& engine,
                                                   const InfoRateThresholdManager& manager,
                                                   std::string account_id)
    : engine_(engine), manager_(manager), account_id_(std::move(account_id)) {}

void InfoRateThresholdChecker::setAccountId(const std::string& account_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    account_id_ = account_id;
}

ThresholdCheckResult InfoRateThresholdChecker::check(const std::string& instrument_id,
                                                     std::int32_t additional_orders) const {
    std::string account_id;
    {
        // The lock covers just this copy, so the manager and engine are called without it, and
        // setAccountId during a check affects the next check.
        std::lock_guard<std::mutex> lock(mutex_);
        account_id = account_id_;
    }
    ThresholdCheckResult result;
    // Instruments match exactly and an empty one returns here, so a rule stored with an empty
    // instrument is not a wildcard and is not applied by any check.
    if (account_id.empty() || instrument_id.empty()) return result;
    const std::vector<ThresholdRule> rules =
        manager_.listRulesForInstrument(account_id, instrument_id);
    if (rules.empty()) return result;

    // Both sets of values come from this one reading, so current and predicted differ only by the
    // added orders.
    const InfoRateEngine::InstrumentStat current = engine_.getInstrumentStat(instrument_id);
    InfoRateEngine::InstrumentStat predicted = current;
    // Only the order count moves: 10 orders plus 3 gives 13. Zero or negative input leaves
    // predicted equal to current; without the guard, -1 cast to unsigned would wrap a count of 0
    // to the largest value.
    if (additional_orders > 0)
        predicted.order_count += static_cast<std::uint64_t>(additional_orders);

    for (const ThresholdRule& rule : rules) {
        // A disabled rule yields no item, so the result can hold fewer items than there are rules.
        if (!rule.enabled) continue;
        ThresholdCheckItem item;
        item.instrument_id = instrument_id;
        item.indicator = rule.indicator;
        item.op = rule.op;
        item.threshold = rule.value;
        item.current_value = InfoRateEngine::indicatorValue(current, rule.indicator);
        item.predicted_value = InfoRateEngine::indicatorValue(predicted, rule.indicator);
        // Decided on the predicted value: a ">= 100" rule triggers when the indicator would go
        // from 99 to 100, although the current value is still below. Items that did not trigger
        // are returned as well.
        item.triggered = thresholdTriggered(rule.op, item.predicted_value, rule.value);
        if (item.triggered) result.any_triggered = true;
        result.items.push_back(std::move(item));
    }
    return result;
}
