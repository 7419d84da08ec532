/*
 * Tests threshold rules at three levels: the operators and their texts, the manager that stores
 * rules by account, instrument and indicator, and the checker that applies them to the engine's
 * counts. A checker test feeds order, cancel and trade events into an engine, stores rules in a
 * manager, then calls check() with a number of further orders. Each returned item holds the value
 * now and the value predicted after those orders, and the trigger is judged on the predicted one.
 * Manager tests work without an engine and also read the log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analytics/InfoRateThresholdChecker.h"
#include "log_capture.h"
#include "threshold_rule_builder.h"

namespace {

using Type = InfoRateEngine::IndicatorType;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testutil::thresholdRule;

// Feeds o inserts, c cancels and t trades of distinct ids for `instrument` under `account`.
void count(InfoRateEngine& engine, const std::string& instrument, int o, int c, int t) {
    // The index restarts at 0 on each call, so a second call for the same instrument would repeat
    // ids. The o, c and t prefixes keep the three kinds apart: a cancel of "c0" does not refer to
    // the inserted order "o0".
    for (int i = 0; i < o; ++i) engine.onOrderInsert(instrument, "o" + std::to_string(i));
    for (int i = 0; i < c; ++i) engine.onOrderCancel(instrument, "c" + std::to_string(i));
    for (int i = 0; i < t; ++i) engine.onTrade(instrument, "t" + std::to_string(i));
}

// Members are built in declaration order, so the engine and manager exist before the checker that
// is given them, and they outlive it. Rules and counts added after construction are still seen by
// check().
struct Fixture {
    InfoRateEngine engine;
    InfoRateThresholdManager manager;
    InfoRateThresholdChecker checker{engine, manager, "A"};
    // Events are fed with only an instrument and an id, so the engine needs its account before the
    // first one. It must be the checker's account "A" for the counts to be found.
    Fixture() { engine.setAccountId("A"); }
};

TEST(ThresholdOpTest, TextsAndExactParse) {
    const std::vector<std::pair<ThresholdOp, std::string>> texts = {{ThresholdOp::GE, ">="},
                                                                    {ThresholdOp::GT, ">"},
                                                                    {ThresholdOp::LE, "<="},
                                                                    {ThresholdOp::LT, "<"}};
    for (const auto& entry : texts) {
        EXPECT_EQ(thresholdOpToString(entry.first), entry.second);
        // Starts from an operator other than the expected one, so the comparison below passes only
        // if the parser really wrote its result.
        ThresholdOp parsed = entry.first == ThresholdOp::LT ? ThresholdOp::GE : ThresholdOp::LT;
        EXPECT_TRUE(parseThresholdOp(entry.second, parsed));
        EXPECT_EQ(parsed, entry.first);
    }
    // 4 stands for a value outside the four operators; the text falls back to "?" instead of
    // failing.
    EXPECT_EQ(thresholdOpToString(static_cast<ThresholdOp>(4)), "?");
    // Only the exact text is accepted: no surrounding spaces, no swapped characters, no names. A
    // refused text must leave the output at the GT it started with.
    for (const std::string bad : {"=>", "==", " >=", ">= ", "=", "", "=<", "<<", "ge"}) {
        ThresholdOp out = ThresholdOp::GT;
        EXPECT_FALSE(parseThresholdOp(bad, out)) << "'" << bad << "'";
        EXPECT_EQ(out, ThresholdOp::GT) << "'" << bad << "'";
    }
}

TEST(ThresholdOpTest, ComparisonsAndNaN) {
    struct Case {
        ThresholdOp op;
        double value, threshold;
        bool triggered;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Equal operands separate GE and LE from GT and LT. Any comparison with NaN is false, so NaN
    // on either side never triggers. With an operator outside the enum, 5 against 0 would trigger
    // as GE or GT, so false shows that it is not treated as one of them.
    const std::vector<Case> cases = {
        {ThresholdOp::GE, 5, 5, true},
        {ThresholdOp::GE, 4.9, 5, false},
        {ThresholdOp::GT, 5, 5, false},
        {ThresholdOp::GT, 5.1, 5, true},
        {ThresholdOp::LE, 5, 5, true},
        {ThresholdOp::LE, 5.1, 5, false},
        {ThresholdOp::LT, 5, 5, false},
        {ThresholdOp::LT, 4.9, 5, true},
        {ThresholdOp::GE, kNaN, 5, false},
        {ThresholdOp::LE, kNaN, 5, false},
        {ThresholdOp::GE, 5, kNaN, false},
        {ThresholdOp::LT, 5, kNaN, false},
        {ThresholdOp::LE, kNaN, kNaN, false},
        {ThresholdOp::GE, 1e300, inf, false},
        {static_cast<ThresholdOp>(4), 5, 0, false},
        {static_cast<ThresholdOp>(-1), 5, 0, false},
    };
    for (const Case& tc : cases) {
        EXPECT_EQ(thresholdTriggered(tc.op, tc.value, tc.threshold), tc.triggered)
            << static_cast<int>(tc.op) << " " << tc.value << " " << tc.threshold;
    }
}

// One row of the table below: o, c and t are the events to feed, additional is the number of
// further orders passed to check(), and the last three fields are the expected item.
struct CheckCase {
    const char* name;
    int o, c, t;
    Type indicator;
    ThresholdOp op;
    double threshold;
    int additional;
    double current, predicted;
    bool triggered;
};

TEST(ThresholdCheckerTest, CurrentAndPredictedValuesPerIndicator) {
    // Order count is o, info count is o + c. OTR is (o + c) / t - 1, not below 0: with 2, 2 and 1
    // it is 4 / 1 - 1 = 3, and two more orders make it 5. Without trades OTR is 1 once anything is
    // counted and 0 before that. The cancel ratio is c / o, or 0 without orders: 1 / 1 becomes 1 /
    // 2 = 0.5 after one more order. Negative additional orders count as 0.
    const std::vector<CheckCase> cases = {
        {"orders reach the limit with one more", 9, 0, 0, Type::ORDER_COUNT, ThresholdOp::GE, 10, 1,
         9, 10, true},
        {"orders below the limit", 8, 0, 0, Type::ORDER_COUNT, ThresholdOp::GE, 10, 1, 8, 9, false},
        {"no additional orders compares current", 5, 0, 0, Type::ORDER_COUNT, ThresholdOp::GE, 5, 0,
         5, 5, true},
        {"negative additional orders compares current", 5, 0, 0, Type::ORDER_COUNT, ThresholdOp::GE,
         5, -3, 5, 5, true},
        {"negative additional never lowers", 5, 0, 0, Type::ORDER_COUNT, ThresholdOp::GE, 6, -1, 5,
         5, false},
        {"cancels unchanged by further orders", 0, 2, 0, Type::CANCEL_COUNT, ThresholdOp::GE, 2, 5,
         2, 2, true},
        {"trades unchanged by further orders", 0, 0, 0, Type::TRADE_COUNT, ThresholdOp::LT, 1, 3, 0,
         0, true},
        {"info count adds the orders", 3, 1, 0, Type::INFO_COUNT, ThresholdOp::GT, 4, 1, 4, 5,
         true},
        {"info count not above", 3, 1, 0, Type::INFO_COUNT, ThresholdOp::GT, 4, 0, 4, 4, false},
        {"otr example", 2, 2, 1, Type::OTR, ThresholdOp::GT, 3, 2, 3, 5, true},
        {"otr without trades predicts 1", 0, 0, 0, Type::OTR, ThresholdOp::GE, 1, 1, 0, 1, true},
        {"otr without trades, many counts", 6, 4, 0, Type::OTR, ThresholdOp::GT, 1, 2, 1, 1, false},
        {"otr clamped at 0", 1, 0, 2, Type::OTR, ThresholdOp::LE, 0, 0, 0, 0, true},
        {"otr clamped when predicted below trades", 0, 0, 3, Type::OTR, ThresholdOp::LT, 0, 1, 0, 0,
         false},
        {"ratio with no orders counted predicts c / 1", 0, 2, 0, Type::CANCEL_ORDER_RATIO,
         ThresholdOp::GE, 2, 1, 0, 2, true},
        {"ratio falls with further orders", 1, 1, 0, Type::CANCEL_ORDER_RATIO, ThresholdOp::LE, 0.5,
         1, 1, 0.5, true},
        {"ratio current with no additional", 4, 1, 0, Type::CANCEL_ORDER_RATIO, ThresholdOp::GT,
         0.2, 0, 0.25, 0.25, true},
        {"NaN threshold never triggers", 9, 0, 0, Type::ORDER_COUNT, ThresholdOp::GE, kNaN, 1, 9,
         10, false},
        {"NaN threshold never triggers below", 9, 0, 0, Type::ORDER_COUNT, ThresholdOp::LT, kNaN, 1,
         9, 10, false},
        {"indicator out of range gives 0", 9, 0, 0, static_cast<Type>(9), ThresholdOp::LE, 0, 1, 0,
         0, true},
    };
    for (const CheckCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new fixture for each row keeps counts and rules from carrying over to the next one.
        Fixture f;
        count(f.engine, "IF1", tc.o, tc.c, tc.t);
        f.manager.setRule(thresholdRule("A", "IF1", tc.indicator, tc.op, tc.threshold));
        const ThresholdCheckResult result = f.checker.check("IF1", tc.additional);
        // Fatal on purpose, because items[0] is read next. A failure here ends the whole test, not
        // just this row.
        ASSERT_EQ(result.items.size(), 1u);
        const ThresholdCheckItem& item = result.items[0];
        EXPECT_EQ(item.instrument_id, "IF1");
        EXPECT_EQ(item.indicator, tc.indicator);
        EXPECT_EQ(item.op, tc.op);
        // NaN is not equal to itself, so an equality check would fail even when the threshold was
        // carried over correctly.
        if (std::isnan(tc.threshold)) {
            EXPECT_TRUE(std::isnan(item.threshold));
        } else {
            EXPECT_EQ(item.threshold, tc.threshold);
        }
        // The computed values may differ by rounding, so these two allow a few units in the last
        // place. The threshold above is only passed through and is compared exactly.
        EXPECT_DOUBLE_EQ(item.current_value, tc.current);
        EXPECT_DOUBLE_EQ(item.predicted_value, tc.predicted);
        EXPECT_EQ(item.triggered, tc.triggered);
        // With a single item, the overall flag has to equal that item's flag.
        EXPECT_EQ(result.any_triggered, tc.triggered);
    }
}

// The rules are stored ratio first, yet the order count item comes first, so the position follows
// the indicator and not the order of the setRule calls.
TEST(ThresholdCheckerTest, ItemsInIndicatorOrderAndDisabledRulesGiveNoItem) {
    Fixture f;
    count(f.engine, "IF1", 4, 1, 0);
    f.manager.setRule(thresholdRule("A", "IF1", Type::CANCEL_ORDER_RATIO, ThresholdOp::GE, 0.9));
    // One cancel would meet this rule, so it would appear and trigger if the enabled flag were
    // ignored.
    f.manager.setRule(thresholdRule("A", "IF1", Type::CANCEL_COUNT, ThresholdOp::GE, 1, false));
    f.manager.setRule(thresholdRule("A", "IF1", Type::ORDER_COUNT, ThresholdOp::GE, 5));
    // This rule and the next hold for any count. They belong to another instrument and another
    // account, so either one would show up as a third item if the lookup were too wide.
    f.manager.setRule(thresholdRule("A", "IF2", Type::ORDER_COUNT, ThresholdOp::GE, 0));
    f.manager.setRule(thresholdRule("B", "IF1", Type::INFO_COUNT, ThresholdOp::GE, 0));

    // One more order gives 4 + 1 = 5, which meets the limit of 5, while the ratio becomes 1 / 5 =
    // 0.2 and stays under 0.9. One triggered item is enough to set any_triggered.
    const ThresholdCheckResult result = f.checker.check("IF1", 1);
    ASSERT_EQ(result.items.size(), 2u);
    EXPECT_EQ(result.items[0].indicator, Type::ORDER_COUNT);
    EXPECT_TRUE(result.items[0].triggered);
    EXPECT_EQ(result.items[1].indicator, Type::CANCEL_ORDER_RATIO);
    EXPECT_FALSE(result.items[1].triggered);
    EXPECT_TRUE(result.any_triggered);

    // Without further orders the values are 4 and 1 / 4 = 0.25. Neither rule triggers, but enabled
    // rules still give their items.
    const ThresholdCheckResult none = f.checker.check("IF1", 0);
    EXPECT_EQ(none.items.size(), 2u);
    EXPECT_FALSE(none.any_triggered);
}

TEST(ThresholdCheckerTest, EmptyResults) {
    struct Case {
        const char* name;
        std::string checker_account;
        std::string instrument;
    };
    const std::vector<Case> cases = {
        {"empty instrument even with rules for it", "A", ""},
        {"empty account even with rules for it", "", "IF1"},
        {"instrument without rules", "A", "IF9"},
        {"account without rules", "B", "IF1"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        count(f.engine, "IF1", 10, 0, 0);
        count(f.engine, "", 10, 0, 0);
        // A threshold of 0 with GE is met by any count, so a rule wrongly picked up in one of
        // these cases would be visible both as an item and as a trigger.
        f.manager.setRule(thresholdRule("A", "", Type::ORDER_COUNT, ThresholdOp::GE, 0));
        f.manager.setRule(thresholdRule("", "IF1", Type::ORDER_COUNT, ThresholdOp::GE, 0));
        f.manager.setRule(thresholdRule("A", "IF1", Type::ORDER_COUNT, ThresholdOp::GE, 0));
        // Replaces the account given at construction; the next check uses the new one.
        f.checker.setAccountId(tc.checker_account);
        const ThresholdCheckResult result = f.checker.check(tc.instrument, 1);
        EXPECT_FALSE(result.any_triggered);
        EXPECT_TRUE(result.items.empty());
    }
}

TEST(ThresholdManagerTest, OneRulePerKeyWithTheLastValues) {
    InfoRateThresholdManager manager;
    manager.setRule(thresholdRule("A", "IF1", Type::OTR, ThresholdOp::GT, 3));
    // Same account, instrument and indicator as the line above, so this replaces operator, value
    // and enabled flag together. The cancel rule differs in its indicator and is a second entry,
    // which gives the two rules counted below.
    manager.setRule(thresholdRule("A", "IF1", Type::OTR, ThresholdOp::LE, 7, false));
    manager.setRule(thresholdRule("A", "IF1", Type::CANCEL_COUNT, ThresholdOp::GE, 20));

    ThresholdRule got;
    ASSERT_TRUE(manager.getRule("A", "IF1", Type::OTR, got));
    EXPECT_EQ(got.op, ThresholdOp::LE);
    EXPECT_EQ(got.value, 7);
    EXPECT_FALSE(got.enabled);
    EXPECT_EQ(manager.listAllRules().size(), 2u);

    // Filled with recognizable values to show that a failed lookup does not write to the output.
    ThresholdRule untouched = thresholdRule("X", "Y", Type::TRADE_COUNT, ThresholdOp::LT, 1);
    EXPECT_FALSE(manager.getRule("A", "IF1", Type::INFO_COUNT, untouched));
    EXPECT_EQ(untouched.account_id, "X");
}

TEST(ThresholdManagerTest, ListsInKeyOrder) {
    InfoRateThresholdManager manager;
    manager.setRule(thresholdRule("B", "IF1", Type::ORDER_COUNT, ThresholdOp::GE, 1));
    manager.setRule(thresholdRule("A", "IF2", Type::CANCEL_ORDER_RATIO, ThresholdOp::GE, 1));
    manager.setRule(thresholdRule("A", "IF1", Type::CANCEL_ORDER_RATIO, ThresholdOp::GE, 1));
    manager.setRule(thresholdRule("A", "IF1", Type::TRADE_COUNT, ThresholdOp::GE, 1));
    manager.setRule(thresholdRule("A", "IF1", Type::ORDER_COUNT, ThresholdOp::GE, 1));
    // "AB" starts with "A" and "IF10" starts with "IF1", so the lists below also prove that keys
    // are matched whole and not by prefix.
    manager.setRule(thresholdRule("AB", "IF0", Type::ORDER_COUNT, ThresholdOp::GE, 1));
    manager.setRule(thresholdRule("A", "IF10", Type::ORDER_COUNT, ThresholdOp::GE, 1));

    auto keys = [](const std::vector<ThresholdRule>& rules) {
        std::vector<std::string> out;
        for (const ThresholdRule& r : rules) {
            out.push_back(r.account_id + "/" + r.instrument_id + "/" +
                          InfoRateEngine::indicatorTypeToString(r.indicator));
        }
        return out;
    };
    EXPECT_EQ(keys(manager.listRulesForInstrument("A", "IF1")),
              (std::vector<std::string>{"A/IF1/order_count", "A/IF1/trade_count",
                                        "A/IF1/cancel_order_ratio"}));
    // Instruments sort as text, which puts IF10 before IF2. Within one instrument the indicator
    // decides, whatever the order of insertion.
    EXPECT_EQ(keys(manager.listRulesForAccount("A")),
              (std::vector<std::string>{"A/IF1/order_count", "A/IF1/trade_count",
                                        "A/IF1/cancel_order_ratio", "A/IF10/order_count",
                                        "A/IF2/cancel_order_ratio"}));
    EXPECT_EQ(keys(manager.listAllRules()).front(), "A/IF1/order_count");
    EXPECT_EQ(keys(manager.listAllRules()).back(), "B/IF1/order_count");
    // An empty account is not a wildcard for all accounts.
    EXPECT_TRUE(manager.listRulesForAccount("").empty());
}

TEST(ThresholdManagerTest, RemoveAndClearWithTheirLogLines) {
    testutil::LogCapture capture;
    InfoRateThresholdManager manager;
    // The log shows the value with six significant digits, so 3.14159265 appears as 3.14159 and
    // the 20 below has no decimals.
    manager.setRule(thresholdRule("A", "IF1", Type::OTR, ThresholdOp::GT, 3.14159265));
    EXPECT_EQ(
        capture.countMessage(
            LogLevel::INFO, "InfoRateThresholdManager: set rule A/IF1/otr > 3.14159, enabled=true"),
        1u)
        << capture.all();
    manager.setRule(thresholdRule("A", "IF1", Type::ORDER_COUNT, ThresholdOp::LT, 20, false));
    EXPECT_EQ(capture.countMessage(
                  LogLevel::INFO,
                  "InfoRateThresholdManager: set rule A/IF1/order_count < 20, enabled=false"),
              1u);

    EXPECT_TRUE(manager.removeRule("A", "IF1", Type::OTR));
    EXPECT_EQ(
        capture.countMessage(LogLevel::INFO, "InfoRateThresholdManager: removed rule A/IF1/otr"),
        1u);
    EXPECT_FALSE(manager.removeRule("A", "IF1", Type::OTR));
    // count() looks for a fragment, whereas countMessage() compares the whole message. The total
    // stays at one because the second removal found nothing and logged nothing.
    EXPECT_EQ(capture.count(LogLevel::INFO, "removed rule"), 1u) << "no line for an absent rule";

    // The disabled order count rule is still stored here, so clear() has something to remove.
    manager.clear();
    EXPECT_TRUE(manager.listAllRules().empty());
    EXPECT_EQ(capture.countMessage(LogLevel::INFO, "InfoRateThresholdManager: cleared all rules"),
              1u);
}

}  // namespace
