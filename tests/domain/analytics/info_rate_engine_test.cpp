/*
 * Plays short scripts of events into InfoRateEngine and checks the counts, indicator values, log
 * lines and indicator names that come out. Most tests list Step values, which apply feeds to an
 * engine in order, since the same event can count or be dropped depending on the account, day and
 * ids seen before it. Counts are read back through allCounts as one map over all accounts, or
 * through the engine's queries, which look at the current account. The log tests hold a LogCapture
 * open around the engine and search what it collected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "analytics/InfoRateEngine.h"
#include "log_capture.h"
#include "test_util.h"

namespace {

using Type = InfoRateEngine::IndicatorType;

// Several expected lines are logged at DEBUG, so tests that look for them call this before they
// run the engine. The folder is static: it is made on the first call, shared by later calls, and
// outlives the tests that log into it.
void enableDebugLog() {
    static testutil::TempDir logs;
    Logger::instance().init(logs.path(), "DEBUG");
}

// One step fed to the engine.
struct Step {
    // ACCOUNT and DAY read only the first string and RESET reads neither, so tables fill the
    // unused places with empty strings. For INSERT, CANCEL and TRADE an empty string is real input
    // that reaches the engine.
    enum Kind { ACCOUNT, DAY, INSERT, CANCEL, TRADE, RESET } kind;
    std::string a;  // account, day or instrument
    std::string b;  // the event's id
};

// Steps run strictly in list order on the caller's engine, and nothing is reset first. A script
// may therefore begin without an account on purpose, to show what happens to events that arrive
// too early.
void apply(InfoRateEngine& engine, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        switch (s.kind) {
            case Step::ACCOUNT:
                engine.setAccountId(s.a);
                break;
            case Step::DAY:
                engine.setTradingDay(s.a);
                break;
            case Step::INSERT:
                engine.onOrderInsert(s.a, s.b);
                break;
            case Step::CANCEL:
                engine.onOrderCancel(s.a, s.b);
                break;
            case Step::TRADE:
                engine.onTrade(s.a, s.b);
                break;
            case Step::RESET:
                engine.reset();
                break;
        }
    }
}

// Holds order, cancel and trade counts in that order, so {1, 0, 2} means one insert, no cancel and
// two trades. The equality operator is what lets whole maps of these be compared in one
// expectation.
struct Counts {
    std::uint64_t o, c, t;
    bool operator==(const Counts& x) const { return o == x.o && c == x.c && t == x.t; }
};

// Flattens the engine's entries into text keys such as "A/IF1", account first. Entries of accounts
// that are no longer current are included, which the account switching cases rely on.
std::map<std::string, Counts> allCounts(const InfoRateEngine& engine) {
    std::map<std::string, Counts> out;
    for (const auto& entry : engine.getAllStats()) {
        out[entry.first.toString()] = {entry.second.order_count, entry.second.cancel_count,
                                       entry.second.trade_count};
    }
    return out;
}

// The expected map is the full state after the last step. A key the engine should not have created
// fails the case just as a wrong number does.
struct CountCase {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, Counts> expected;
};

// Each id counts once per account, instrument and kind of event. In the A to B to A case, A is
// offered o1, o1 and o3 and ends at 2, while B is offered o1 and o2 and also ends at 2: B's o1 is
// new to B, and A's ids survive the switch away and back.
TEST(InfoRateEngineTest, CountsEachIdOncePerKeyAndEventKind) {
    // Clearing must drop the seen ids along with the counts. In the new day and reset cases o1 is
    // inserted again afterwards and must give 1; if its id were still remembered, it would be
    // skipped as a duplicate.
    const std::vector<CountCase> cases = {
        {"same id twice counts once",
         {{Step::ACCOUNT, "A", ""}, {Step::INSERT, "IF1", "o1"}, {Step::INSERT, "IF1", "o1"}},
         {{"A/IF1", {1, 0, 0}}}},
        {"same id under another instrument counts again",
         {{Step::ACCOUNT, "A", ""}, {Step::INSERT, "IF1", "o1"}, {Step::INSERT, "IF2", "o1"}},
         {{"A/IF1", {1, 0, 0}}, {"A/IF2", {1, 0, 0}}}},
        {"insert and cancel sets are apart",
         {{Step::ACCOUNT, "A", ""},
          {Step::CANCEL, "IF1", "o1"},
          {Step::INSERT, "IF1", "o1"},
          {Step::CANCEL, "IF1", "o1"},
          {Step::INSERT, "IF1", "o1"}},
         {{"A/IF1", {1, 1, 0}}}},
        {"trades de-duplicated by trade id",
         {{Step::ACCOUNT, "A", ""},
          {Step::TRADE, "IF1", "t1"},
          {Step::TRADE, "IF1", "t1"},
          {Step::TRADE, "IF1", "t2"},
          {Step::INSERT, "IF1", "t1"}},
         {{"A/IF1", {1, 0, 2}}}},
        {"events before the account are lost",
         {{Step::INSERT, "IF1", "o1"},
          {Step::CANCEL, "IF1", "o1"},
          {Step::TRADE, "IF1", "t1"},
          {Step::ACCOUNT, "A", ""}},
         {}},
        {"a lost event counts when offered again after the account is set",
         {{Step::INSERT, "IF1", "o1"}, {Step::ACCOUNT, "A", ""}, {Step::INSERT, "IF1", "o1"}},
         {{"A/IF1", {1, 0, 0}}}},
        {"empty ids are dropped, an empty instrument is a key",
         {{Step::ACCOUNT, "A", ""},
          {Step::INSERT, "IF1", ""},
          {Step::CANCEL, "IF1", ""},
          {Step::TRADE, "IF1", ""},
          {Step::INSERT, "", "o1"}},
         {{"A/", {1, 0, 0}}}},
        {"account A to B to A keeps both",
         {{Step::ACCOUNT, "A", ""},
          {Step::INSERT, "IF1", "o1"},
          {Step::ACCOUNT, "B", ""},
          {Step::INSERT, "IF1", "o1"},
          {Step::INSERT, "IF1", "o2"},
          {Step::ACCOUNT, "A", ""},
          {Step::INSERT, "IF1", "o1"},
          {Step::INSERT, "IF1", "o3"}},
         {{"A/IF1", {2, 0, 0}}, {"B/IF1", {2, 0, 0}}}},
        {"first and same trading day clear nothing",
         {{Step::ACCOUNT, "A", ""},
          {Step::INSERT, "IF1", "o1"},
          {Step::DAY, "20260105", ""},
          {Step::INSERT, "IF1", "o2"},
          {Step::DAY, "20260105", ""},
          {Step::INSERT, "IF1", "o1"}},
         {{"A/IF1", {2, 0, 0}}}},
        {"a new trading day clears counts and ids of every account",
         {{Step::ACCOUNT, "B", ""},
          {Step::INSERT, "IF1", "o9"},
          {Step::ACCOUNT, "A", ""},
          {Step::DAY, "20260105", ""},
          {Step::INSERT, "IF1", "o1"},
          {Step::CANCEL, "IF1", "o1"},
          {Step::TRADE, "IF1", "t1"},
          {Step::DAY, "20260106", ""},
          {Step::INSERT, "IF1", "o1"}},
         {{"A/IF1", {1, 0, 0}}}},
        {"reset clears counts and ids",
         {{Step::ACCOUNT, "A", ""},
          {Step::INSERT, "IF1", "o1"},
          {Step::RESET, "", ""},
          {Step::INSERT, "IF1", "o1"},
          {Step::CANCEL, "IF1", "o1"}},
         {{"A/IF1", {1, 1, 0}}}},
    };
    for (const CountCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new engine for each case keeps ids such as o1, which many cases reuse, from being
        // taken for duplicates of an earlier case.
        InfoRateEngine engine;
        apply(engine, tc.steps);
        EXPECT_EQ(allCounts(engine), tc.expected);
    }
}

// Two inserts are stored under A, then B becomes current. The same instrument must read as zero
// for B and as 2 again once A is back, so switching accounts hides the data without deleting it.
TEST(InfoRateEngineTest, QueriesReadTheCurrentAccountOnly) {
    InfoRateEngine engine;
    apply(engine, {{Step::ACCOUNT, "A", ""},
                   {Step::INSERT, "IF1", "o1"},
                   {Step::INSERT, "IF1", "o2"},
                   {Step::ACCOUNT, "B", ""}});
    EXPECT_EQ(engine.getInstrumentStat("IF1").order_count, 0u);
    EXPECT_EQ(engine.getIndicatorValue("IF1", Type::ORDER_COUNT), 0.0);
    // Only A/IF1 may exist here. The two reads above asked for B/IF1, and a lookup that inserted a
    // missing key would raise the size to 2.
    EXPECT_TRUE(engine.getAllStats().size() == 1u) << "a query must not create an entry";

    engine.setAccountId("A");
    EXPECT_EQ(engine.getInstrumentStat("IF1").order_count, 2u);
    EXPECT_EQ(engine.getIndicatorValue("IF1", Type::ORDER_COUNT), 2.0);
    // 6 is none of the indicator types. The answer must be 0 even though this instrument has
    // counts to report.
    EXPECT_EQ(engine.getIndicatorValue("IF1", static_cast<Type>(6)), 0.0);
}

// Without an account an insert is dropped, so a count of 1 after each clearing proves that the
// account was kept.
TEST(InfoRateEngineTest, ResetAndDaySwitchKeepAccountAndDay) {
    InfoRateEngine engine;
    apply(engine, {{Step::ACCOUNT, "A", ""}, {Step::DAY, "20260105", ""}, {Step::RESET, "", ""}});
    EXPECT_EQ(engine.getTradingDay(), "20260105");
    engine.onOrderInsert("IF1", "o1");
    EXPECT_EQ(engine.getInstrumentStat("IF1").order_count, 1u) << "account survives reset";
    engine.setTradingDay("20260106");
    EXPECT_EQ(engine.getTradingDay(), "20260106");
    // The same id is offered again on purpose. A result of 1 needs both the account kept and the
    // old day's ids forgotten; failing either would leave 0.
    engine.onOrderInsert("IF1", "o1");
    EXPECT_EQ(engine.getInstrumentStat("IF1").order_count, 1u) << "account survives day switch";
}

// Keys are fed in exactly the reverse of the expected order, so insertion order cannot pass by
// luck. Account A sorts before AB, and within A the empty instrument comes first, then "B" before
// "b" because upper case letters have smaller byte values.
TEST(InfoRateEngineTest, StatKeysSortByAccountThenInstrumentBytewise) {
    InfoRateEngine engine;
    apply(engine, {{Step::ACCOUNT, "AB", ""},
                   {Step::INSERT, "a", "1"},
                   {Step::ACCOUNT, "A", ""},
                   {Step::INSERT, "b", "1"},
                   {Step::INSERT, "B", "1"},
                   {Step::INSERT, "", "1"}});
    std::vector<std::string> keys;
    for (const auto& entry : engine.getAllStats()) keys.push_back(entry.first.toString());
    EXPECT_EQ(keys, (std::vector<std::string>{"A/", "A/B", "A/b", "AB/a"}));
}

// One row gives the raw counts and the six indicator values they must produce, listed in the order
// in which the test checks them.
struct IndicatorCase {
    Counts counts;
    double order, cancel, trade, info, otr, ratio;
};

// Info is inserts plus cancels, otr is info divided by trades minus 1 with a floor of 0, and ratio
// is cancels divided by inserts. For {7, 2, 3} that gives 7 + 2 = 9, 9 / 3 - 1 = 2 and 2 / 7. Rows
// with a zero divisor fix the special results: with no trades otr is 1 if there was an insert or
// cancel and 0 if there was neither.
TEST(InfoRateEngineTest, IndicatorFormulas) {
    const std::vector<IndicatorCase> cases = {
        {{3, 1, 2}, 3, 1, 2, 4, 1, 1.0 / 3.0},
        {{1, 0, 2}, 1, 0, 2, 1, 0, 0},  // otr clamped at 0, not -0.5
        {{0, 0, 0}, 0, 0, 0, 0, 0, 0},
        {{2, 0, 0}, 2, 0, 0, 2, 1, 0},  // no trades: 1 as soon as an insert exists
        {{0, 3, 0}, 0, 3, 0, 3, 1, 0},  // cancels without inserts: ratio 0
        {{0, 0, 5}, 0, 0, 5, 0, 0, 0},
        {{7, 2, 3}, 7, 2, 3, 9, 2, 2.0 / 7.0},
    };
    for (const IndicatorCase& tc : cases) {
        SCOPED_TRACE(::testing::Message()
                     << tc.counts.o << "/" << tc.counts.c << "/" << tc.counts.t);
        // The formulas are static and need only a stat, so they are tested on literal counts
        // without an engine or events.
        const InfoRateEngine::InstrumentStat stat{tc.counts.o, tc.counts.c, tc.counts.t};
        EXPECT_DOUBLE_EQ(InfoRateEngine::indicatorValue(stat, Type::ORDER_COUNT), tc.order);
        EXPECT_DOUBLE_EQ(InfoRateEngine::indicatorValue(stat, Type::CANCEL_COUNT), tc.cancel);
        EXPECT_DOUBLE_EQ(InfoRateEngine::indicatorValue(stat, Type::TRADE_COUNT), tc.trade);
        EXPECT_DOUBLE_EQ(InfoRateEngine::indicatorValue(stat, Type::INFO_COUNT), tc.info);
        EXPECT_DOUBLE_EQ(InfoRateEngine::indicatorValue(stat, Type::OTR), tc.otr);
        EXPECT_DOUBLE_EQ(InfoRateEngine::indicatorValue(stat, Type::CANCEL_ORDER_RATIO), tc.ratio);
        EXPECT_EQ(InfoRateEngine::indicatorValue(stat, static_cast<Type>(-1)), 0.0);
        // Negative zero compares equal to zero, so the check on otr above would accept it. The
        // sign bit is tested separately to make sure the clamped value is a plain 0.
        EXPECT_FALSE(std::signbit(InfoRateEngine::indicatorValue(stat, Type::OTR)));
    }
}

// Joins counting and formulas: 3 inserts and 1 cancel make 4 messages, 4 / 2 trades - 1 is 1, and
// 1 cancel over 3 inserts is a third.
TEST(InfoRateEngineTest, IndicatorOfCountedEvents) {
    InfoRateEngine engine;
    apply(engine, {{Step::ACCOUNT, "A", ""},
                   {Step::INSERT, "IF1", "o1"},
                   {Step::INSERT, "IF1", "o2"},
                   {Step::INSERT, "IF1", "o3"},
                   {Step::CANCEL, "IF1", "o1"},
                   {Step::TRADE, "IF1", "t1"},
                   {Step::TRADE, "IF1", "t2"}});
    EXPECT_DOUBLE_EQ(engine.getIndicatorValue("IF1", Type::INFO_COUNT), 4.0);
    EXPECT_DOUBLE_EQ(engine.getIndicatorValue("IF1", Type::OTR), 1.0);
    EXPECT_DOUBLE_EQ(engine.getIndicatorValue("IF1", Type::CANCEL_ORDER_RATIO), 1.0 / 3.0);
}

// The message is the full text to look for after the steps have run, so rewording a log line in
// the engine means changing its row here too.
struct LogCase {
    const char* name;
    std::vector<Step> steps;
    LogLevel level;
    std::string message;
};

TEST(InfoRateEngineTest, LogLines) {
    enableDebugLog();
    const std::vector<Step> account = {{Step::ACCOUNT, "A", ""}};
    // Puts the account step in front of the given steps. Rows that expect a missing account
    // warning spell out their steps without it, because the account check would otherwise pass.
    auto with = [&account](std::vector<Step> more) {
        std::vector<Step> steps = account;
        steps.insert(steps.end(), more.begin(), more.end());
        return steps;
    };
    const std::vector<LogCase> cases = {
        {"account", account, LogLevel::INFO, "InfoRateEngine: account_id set to A"},
        {"insert without account",
         {{Step::INSERT, "IF1", "o1"}},
         LogLevel::WARN,
         "InfoRateEngine: account_id not set, cannot track order insert"},
        {"cancel without account",
         {{Step::CANCEL, "IF1", "o1"}},
         LogLevel::WARN,
         "InfoRateEngine: account_id not set, cannot track order cancel"},
        {"trade without account",
         {{Step::TRADE, "IF1", "t1"}},
         LogLevel::WARN,
         "InfoRateEngine: account_id not set, cannot track trade"},
        {"insert without id", with({{Step::INSERT, "IF1", ""}}), LogLevel::WARN,
         "InfoRateEngine: order_sys_id is empty, cannot track order insert"},
        {"cancel without id", with({{Step::CANCEL, "IF1", ""}}), LogLevel::WARN,
         "InfoRateEngine: order_sys_id is empty, cannot track order cancel"},
        {"trade without id", with({{Step::TRADE, "IF1", ""}}), LogLevel::WARN,
         "InfoRateEngine: trade_id is empty, cannot track trade"},
        {"new key", with({{Step::INSERT, "IF1", "o1"}}), LogLevel::DEBUG,
         "InfoRateEngine: Created new stat record for A/IF1"},
        {"insert tracked", with({{Step::INSERT, "IF1", "o1"}, {Step::INSERT, "IF1", "o2"}}),
         LogLevel::DEBUG,
         "InfoRateEngine: Order insert tracked for A/IF1, order_sys_id=o2, order_count=2"},
        {"cancel tracked", with({{Step::CANCEL, "IF1", "o1"}}), LogLevel::DEBUG,
         "InfoRateEngine: Order cancel tracked for A/IF1, order_sys_id=o1, cancel_count=1"},
        {"trade tracked", with({{Step::TRADE, "IF1", "t7"}}), LogLevel::DEBUG,
         "InfoRateEngine: Trade tracked for A/IF1, trade_id=t7, trade_count=1"},
        {"insert duplicate", with({{Step::INSERT, "IF1", "o1"}, {Step::INSERT, "IF1", "o1"}}),
         LogLevel::DEBUG, "InfoRateEngine: Order o1 already counted for A/IF1, skipping duplicate"},
        {"cancel duplicate", with({{Step::CANCEL, "IF1", "o1"}, {Step::CANCEL, "IF1", "o1"}}),
         LogLevel::DEBUG, "InfoRateEngine: Cancel o1 already counted for A/IF1, skipping"},
        {"trade duplicate", with({{Step::TRADE, "IF1", "t1"}, {Step::TRADE, "IF1", "t1"}}),
         LogLevel::DEBUG, "InfoRateEngine: Trade t1 already counted for A/IF1, skipping"},
        {"first day",
         {{Step::DAY, "20260105", ""}},
         LogLevel::INFO,
         "InfoRateEngine: trading_day set to 20260105"},
        {"day change",
         {{Step::DAY, "20260105", ""}, {Step::DAY, "20260106", ""}},
         LogLevel::INFO,
         "InfoRateEngine: Trading day changed from 20260105 to 20260106, resetting statistics"},
        {"reset",
         {{Step::RESET, "", ""}},
         LogLevel::INFO,
         "InfoRateEngine: Resetting all statistics and deduplication sets"},
    };
    for (const LogCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The capture is opened for each case and before the engine, so lines of earlier cases are
        // not counted and those from the engine's first step onward are seen.
        testutil::LogCapture capture;
        InfoRateEngine engine;
        apply(engine, tc.steps);
        // The count must be exactly 1, so a line logged twice fails as well as a missing one. In
        // the duplicate rows only the second of the two equal events may report a skip. On failure
        // the captured text is printed.
        EXPECT_EQ(capture.countMessage(tc.level, tc.message), 1u) << capture.all();
    }
}

// Setting the day it already has still writes the plain line, hence 2 for two calls, but it must
// not take the day change path, whose message ends in "resetting statistics".
TEST(InfoRateEngineTest, SameDayIsLoggedEveryTimeAndClearsNothing) {
    enableDebugLog();
    testutil::LogCapture capture;
    InfoRateEngine engine;
    apply(engine, {{Step::DAY, "20260105", ""}, {Step::DAY, "20260105", ""}});
    EXPECT_EQ(capture.countMessage(LogLevel::INFO, "InfoRateEngine: trading_day set to 20260105"),
              2u);
    EXPECT_FALSE(capture.contains("resetting statistics"));
}

TEST(InfoRateEngineTest, DestructorLogLine) {
    testutil::LogCapture capture;
    { InfoRateEngine engine; }
    // The engine lived in its own inner block, so its destructor has already run while the capture
    // was still open. Without that block the line would be written only after this check.
    EXPECT_EQ(
        capture.countMessage(LogLevel::INFO,
                             "InfoRateEngine: Destructor called (in-memory mode, no file saving)"),
        1u);
}

TEST(InfoRateEngineTest, IndicatorTextsRoundTripAndParseIsExact) {
    const std::vector<std::pair<Type, std::string>> texts = {
        {Type::ORDER_COUNT, "order_count"},
        {Type::CANCEL_COUNT, "cancel_count"},
        {Type::TRADE_COUNT, "trade_count"},
        {Type::INFO_COUNT, "info_count"},
        {Type::OTR, "otr"},
        {Type::CANCEL_ORDER_RATIO, "cancel_order_ratio"},
    };
    for (const auto& entry : texts) {
        EXPECT_EQ(InfoRateEngine::indicatorTypeToString(entry.first), entry.second);
        // Starts from a value other than the expected one. A parser that returned true without
        // writing its output would otherwise pass for the type that happened to match.
        Type parsed = Type::ORDER_COUNT == entry.first ? Type::OTR : Type::ORDER_COUNT;
        EXPECT_TRUE(InfoRateEngine::parseIndicatorType(entry.second, parsed)) << entry.second;
        EXPECT_EQ(parsed, entry.first);
    }
    // 6 lies outside the six named types, and such a value must still give a text.
    EXPECT_EQ(InfoRateEngine::indicatorTypeToString(static_cast<Type>(6)), "unknown");

    // Parsing accepts no change of case, no surrounding space and no shortened name. "unknown" is
    // refused too, so the text given for an invalid type does not turn back into a type.
    for (const std::string bad : {"OTR", "Order_count", " otr", "otr ", "", "unknown", "ratio"}) {
        // The output starts at a known value so that the last check can show a failed parse left
        // it alone; callers may then keep a default across a failure.
        Type out = Type::INFO_COUNT;
        EXPECT_FALSE(InfoRateEngine::parseIndicatorType(bad, out)) << "'" << bad << "'";
        EXPECT_EQ(out, Type::INFO_COUNT) << "output must stay untouched for '" << bad << "'";
    }
}

}  // namespace
