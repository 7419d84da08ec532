// The gateway's threshold rules and info-rate counters: the operations the client requests
// call, their binding to the logged-in account, the release's resets, and the rule file's load
// and per-account flushes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analytics/ThresholdRuleDB.h"
#include "gateway/gateway_service.h"
#include "gateway_sim_session.h"
#include "gateway_test_peer.h"
#include "log_capture.h"
#include "site_login_sim.h"
#include "test_util.h"

namespace {

using Indicator = InfoRateEngine::IndicatorType;
using nlohmann::json;

// These texts are compared with the service's error output as a whole, so a change of wording
// there must be made here too.
constexpr const char* kEmptyInstrument = "合约信息不能为空";
constexpr const char* kNotLoggedIn = "请先登录交易账户";
constexpr const char* kNotFound = "未找到对应的阈值规则";

// Every test writes its rule file into its own folder.
class ThresholdRules : public ::testing::Test {
  protected:
    // The variable belongs to the whole process and overrides a value already set. TearDown must
    // remove it, or a later test would inherit this test's path.
    void SetUp() override { ::setenv("TESK_THRESHOLD_RULES", rulesPath.c_str(), 1); }
    void TearDown() override { ::unsetenv("TESK_THRESHOLD_RULES"); }

    // Reads the file anew at each call, from rulesPath and not from the environment variable; a
    // test that moves the file and wants to read it there has to change both. A file that is
    // missing or not JSON, or has no "rules" key, makes the call throw, which fails the test.
    json fileRows() {
        const json doc = json::parse(testutil::readFile(rulesPath));
        return doc.at("rules");
    }

    // Must stay declared before rulesPath, whose initializer calls it; members are initialized in
    // the order of their declaration.
    testutil::TempDir dir;
    std::string rulesPath = dir.file("threshold_rules.json");
};

// A trader logged in to the simulated front with the account and engine a login binds.
class BoundSession {
  public:
    // With bind false the account is set and the engine exists, but no info-rate session is bound:
    // rules can be set, yet there is no checker. The checks are EXPECT and not ASSERT because a
    // fatal assertion returns from its function, which a constructor does not allow.
    explicit BoundSession(bool bind = true) {
        EXPECT_TRUE(sim.loggedIn);
        sim.peer.setAccount("u1", "");
        EXPECT_TRUE(sim.peer.createInfoRateEngine());
        if (bind) sim.peer.bindInfoRateSession("u1", "20261214");
    }
    GatewayService& service() { return sim.service; }
    GatewayServiceTestPeer& peer() { return sim.peer; }

    gwtest::SimQuerySession sim;
};

// The first set lacks both an instrument and a login and gets the instrument's text, which fixes
// the order of the two checks. The list has no error to give and is just empty.
TEST_F(ThresholdRules, RefusalsBeforeLoginNameTheEmptyInstrumentFirst) {
    GatewayService service(GatewayConfig{});
    std::string error;
    EXPECT_EQ(service.setThresholdRule("", Indicator::OTR, ThresholdOp::GE, 1.0, true, &error), -1);
    EXPECT_EQ(error, kEmptyInstrument);
    EXPECT_EQ(
        service.setThresholdRule("rb2610", Indicator::OTR, ThresholdOp::GE, 1.0, true, &error), -1);
    EXPECT_EQ(error, kNotLoggedIn);
    EXPECT_EQ(service.removeThresholdRule("", Indicator::OTR, &error), -1);
    EXPECT_EQ(error, kEmptyInstrument);
    EXPECT_EQ(service.removeThresholdRule("rb2610", Indicator::OTR, &error), -1);
    EXPECT_EQ(error, kNotLoggedIn);
    EXPECT_TRUE(service.listThresholdRules("").empty());

    // A check never blocks for lack of a session, but its own input errors are refused.
    ThresholdCheckResult result;
    // Filled with stale content first, so the empty result below proves that the call resets its
    // output instead of leaving it alone.
    result.any_triggered = true;
    result.items.resize(2);
    EXPECT_EQ(service.checkOrderThreshold("rb2610", 1, &result, &error), 0);
    EXPECT_FALSE(result.any_triggered);
    EXPECT_TRUE(result.items.empty());
    EXPECT_EQ(service.checkOrderThreshold("", 1, &result, &error), -1);
    EXPECT_EQ(error, kEmptyInstrument);
    EXPECT_EQ(service.checkOrderThreshold("rb2610", 1, nullptr, &error), -1);
    EXPECT_EQ(error, "out_result is null");

    // Without an engine the statistics are empty.
    EXPECT_EQ(service.getInstrumentStat("rb2610").order_count, 0u);
    EXPECT_TRUE(service.getAllStats().empty());
}

// Four sets on three pairs of instrument and indicator: rb2610 with OTR comes twice, so three
// rules remain in memory and in the file. The calls take no account; the rules land under "u1",
// the account of the session.
TEST_F(ThresholdRules, SetReplaceListAndRemoveForTheCurrentAccount) {
    BoundSession s;
    auto& gw = s.service();
    std::string error;
    ASSERT_EQ(gw.setThresholdRule("rb2610", Indicator::OTR, ThresholdOp::GE, 5.0, true, &error), 0);
    ASSERT_EQ(gw.setThresholdRule("rb2610", Indicator::ORDER_COUNT, ThresholdOp::GT, 100.0, false,
                                  &error),
              0);
    ASSERT_EQ(gw.setThresholdRule("hc2610", Indicator::TRADE_COUNT, ThresholdOp::LT, 3.0, true,
                                  &error),
              0);
    // A second set of the same instrument and indicator replaces the first.
    ASSERT_EQ(gw.setThresholdRule("rb2610", Indicator::OTR, ThresholdOp::LE, 7.5, false, &error), 0);
    // Each change is in the file when it is answered; nothing is left for the flush.
    EXPECT_TRUE(s.peer().dirtyThresholdAccounts().empty());
    EXPECT_EQ(fileRows().size(), 3u);

    const auto rb = gw.listThresholdRules("rb2610");
    ASSERT_EQ(rb.size(), 2u);
    // ORDER_COUNT comes first although OTR was set before it, so the list is not in the order of
    // the calls. The index checks here rely on that order.
    EXPECT_EQ(rb[0].indicator, Indicator::ORDER_COUNT);
    EXPECT_EQ(rb[1].indicator, Indicator::OTR);
    EXPECT_EQ(rb[1].op, ThresholdOp::LE);
    EXPECT_DOUBLE_EQ(rb[1].value, 7.5);
    EXPECT_FALSE(rb[1].enabled);
    EXPECT_EQ(rb[1].account_id, "u1");
    EXPECT_EQ(gw.listThresholdRules("").size(), 3u);
    EXPECT_TRUE(gw.listThresholdRules("ag2612").empty());

    // Another account's rules are neither listed nor removable.
    ThresholdRule other;
    // Put straight into the manager, because the service's own call has no parameter for an
    // account and would file the rule under "u1".
    other.account_id = "u2";
    other.instrument_id = "rb2610";
    other.indicator = Indicator::CANCEL_COUNT;
    s.peer().thresholdManager().setRule(other);
    EXPECT_EQ(gw.listThresholdRules("rb2610").size(), 2u);

    s.peer().flushThresholdRules();
    EXPECT_TRUE(s.peer().dirtyThresholdAccounts().empty());
    // The manager does hold a CANCEL_COUNT rule for rb2610, but under "u2". The lookup includes
    // the account, so for "u1" it is a missing rule.
    EXPECT_EQ(gw.removeThresholdRule("rb2610", Indicator::CANCEL_COUNT, &error), -1);
    EXPECT_EQ(error, kNotFound);
    EXPECT_TRUE(s.peer().dirtyThresholdAccounts().empty()) << "a missing rule marks nothing";

    EXPECT_EQ(gw.removeThresholdRule("hc2610", Indicator::TRADE_COUNT, &error), 0);
    EXPECT_TRUE(s.peer().dirtyThresholdAccounts().empty());
    // Three rows of "u1" less the removed one. The rule of "u2" is in memory but not among the
    // rows, since a change writes only the rules of its own account.
    EXPECT_EQ(fileRows().size(), 2u);
    EXPECT_EQ(gw.listThresholdRules("").size(), 2u);
}

// A set or remove counts only once it is in the file. When the write fails, memory goes back to
// what it was before the call, so the client's answer, the list and the file agree.
TEST_F(ThresholdRules, AChangeWhoseWriteFailsIsUndoneAndRefused) {
    BoundSession s;
    auto& gw = s.service();
    std::string error;
    ASSERT_EQ(gw.setThresholdRule("rb2610", Indicator::OTR, ThresholdOp::GE, 5.0, true, &error), 0);
    // Taken before the variable is pointed elsewhere. rulesPath itself stays as it is in this
    // test, so the last check reads this same file again.
    const std::string written = testutil::readFile(rulesPath);

    // A path below a regular file cannot be written, even by root.
    dir.write("blocker", "x");
    ::setenv("TESK_THRESHOLD_RULES", dir.file("blocker/threshold_rules.json").c_str(), 1);
    struct Case {
        const char* name;
        std::function<int()> change;
    };
    // The three ways a change can touch the rules: overwrite one, add one, take one away. Each
    // needs a different undo: put the old values back, drop the new rule, restore the removed one.
    const Case cases[] = {
        {"a replacing set",
         [&] { return gw.setThresholdRule("rb2610", Indicator::OTR, ThresholdOp::LT, 9.0, false, &error); }},
        {"a new set",
         [&] { return gw.setThresholdRule("hc2610", Indicator::OTR, ThresholdOp::GE, 1.0, true, &error); }},
        {"a remove", [&] { return gw.removeThresholdRule("rb2610", Indicator::OTR, &error); }},
    };
    // The cases share one session and all expect the same single rule, so a change that was not
    // undone also shows up in the case after it.
    for (const auto& c : cases) {
        // Cleared so that the text checked below comes from this case and not from the one before.
        error.clear();
        EXPECT_EQ(c.change(), -1) << c.name;
        EXPECT_EQ(error, "阈值规则保存失败，请稍后重试") << c.name;
        const auto rules = gw.listThresholdRules("");
        ASSERT_EQ(rules.size(), 1u) << c.name;
        EXPECT_EQ(rules[0].instrument_id, "rb2610") << c.name;
        EXPECT_EQ(rules[0].op, ThresholdOp::GE) << c.name;
        EXPECT_DOUBLE_EQ(rules[0].value, 5.0) << c.name;
        EXPECT_TRUE(rules[0].enabled) << c.name;
        // The undone change must not leave the account marked either: the client was told it
        // failed, so no later flush may have anything to write for it.
        EXPECT_TRUE(s.peer().dirtyThresholdAccounts().empty()) << c.name;
    }
    EXPECT_EQ(testutil::readFile(rulesPath), written);
}

// The counts add up to two orders (sys1 and sys2), one cancel and one trade. A check for one more
// order then compares the projected count, not the present one, with the rule's value.
TEST_F(ThresholdRules, CheckProjectsTheCountsOfTheBoundAccount) {
    BoundSession s;
    auto& gw = s.service();
    std::string error;
    ASSERT_EQ(gw.setThresholdRule("rb2610", Indicator::ORDER_COUNT, ThresholdOp::GE, 3.0, true,
                                  &error),
              0);
    s.peer().countOrderForInfoRate("rb2610", "sys1", false);
    s.peer().countOrderForInfoRate("rb2610", "sys1", false);  // the same order again counts once
    s.peer().countOrderForInfoRate("rb2610", "sys2", true);   // a canceled order: insert and cancel
    s.peer().countOrderForInfoRate("rb2610", "", false);      // not at the exchange: not counted
    s.peer().countTradeForInfoRate("rb2610", "t1");
    const auto stat = gw.getInstrumentStat("rb2610");
    EXPECT_EQ(stat.order_count, 2u);
    EXPECT_EQ(stat.cancel_count, 1u);
    EXPECT_EQ(stat.trade_count, 1u);

    ThresholdCheckResult result;
    ASSERT_EQ(gw.checkOrderThreshold("rb2610", 1, &result, &error), 0);
    ASSERT_EQ(result.items.size(), 1u);
    // The rule is >= 3 and the present count is 2, which alone would not meet it. With the one
    // order asked about the projection is 2 + 1 = 3, and the rule triggers.
    EXPECT_TRUE(result.any_triggered);
    EXPECT_DOUBLE_EQ(result.items[0].current_value, 2.0);
    EXPECT_DOUBLE_EQ(result.items[0].predicted_value, 3.0);

    const auto all = gw.getAllStats();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.begin()->first.account_id, "u1");
    // An instrument without counts reads as zeros rather than as an error, so the stat can be
    // asked for right after the reset.
    gw.resetStats();
    EXPECT_EQ(gw.getInstrumentStat("rb2610").order_count, 0u);
}

// The rule >= 0 would be met by any count, so an untriggered answer shows that nothing was
// compared. The call still returns 0: a missing checker must not block an order.
TEST_F(ThresholdRules, ACheckWithoutACheckerIsEmptyAndUntriggered) {
    BoundSession s(/*bind=*/false);
    auto& gw = s.service();
    std::string error;
    ASSERT_EQ(gw.setThresholdRule("rb2610", Indicator::ORDER_COUNT, ThresholdOp::GE, 0.0, true,
                                  &error),
              0);
    EXPECT_FALSE(s.peer().hasThresholdChecker());
    ThresholdCheckResult result;
    ASSERT_EQ(gw.checkOrderThreshold("rb2610", 1, &result, &error), 0);
    EXPECT_FALSE(result.any_triggered);
    EXPECT_TRUE(result.items.empty());
}

// The metadata has to be in place before the set, because the set already writes the file and its
// rows carry the broker and the name.
TEST_F(ThresholdRules, FlushWritesEachDirtyAccountWithItsHeader) {
    testutil::LogCapture log;
    BoundSession s;
    auto& gw = s.service();
    s.peer().setThresholdMetadata("u1", "u1", "9999", "张三");
    ASSERT_EQ(gw.setThresholdRule("rb2610", Indicator::OTR, ThresholdOp::GT, 2.5, true, nullptr),
              0);
    s.peer().flushThresholdRules();
    // This one line comes from the set, which saves the account before it returns; the flush after
    // it finds nothing marked and adds none. countMessage takes the whole message, while count
    // used further down also matches a part of it.
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "GatewayService::dbSaveThresholdRulesForAccount: persisted 1 "
                               "rule(s) for account 'u1' to file"),
              1u)
        << log.all();
    const json rows = fileRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("account_id"), "u1");
    EXPECT_EQ(rows[0].at("instrument_id"), "rb2610");
    // Indicator and operator are stored as text, OTR as "otr" and GT as ">". The loader reads the
    // same spellings, so changing them would affect files already written.
    EXPECT_EQ(rows[0].at("indicator"), "otr");
    EXPECT_EQ(rows[0].at("op"), ">");
    EXPECT_EQ(rows[0].at("broker_id"), "9999");
    EXPECT_EQ(rows[0].at("investor_name"), "张三");

    // Nothing dirty: the next flush writes nothing.
    s.peer().flushThresholdRules();
    EXPECT_EQ(log.count(LogLevel::INFO, "persisted"), 1u);

    // Removing the last rule writes the account again, without its rows.
    ASSERT_EQ(gw.removeThresholdRule("rb2610", Indicator::OTR, nullptr), 0);
    s.peer().flushThresholdRules();
    // The "rules" array itself is still there, only empty; without the key fileRows would throw.
    EXPECT_TRUE(fileRows().empty());
}

TEST_F(ThresholdRules, AFailingFlushKeepsTheAccountDirtyAndEscalatesEveryTenth) {
    // A path below a regular file cannot be written, even by root.
    dir.write("blocker", "x");
    // Here both the member and the variable move, unlike in the test of the undone change, as the
    // file is read back from the new place at the end.
    rulesPath = dir.file("blocker/threshold_rules.json");
    ::setenv("TESK_THRESHOLD_RULES", rulesPath.c_str(), 1);
    testutil::LogCapture log;
    BoundSession s;
    ThresholdRule rule;
    rule.account_id = "u1";
    rule.instrument_id = "rb2610";
    rule.indicator = Indicator::OTR;
    // The rule goes into the manager directly and the account is marked by hand. A set through the
    // service would be undone when its write fails, and there would be nothing left for the flush
    // to retry.
    s.peer().thresholdManager().setRule(rule);
    s.service().markThresholdRulesDirty("u1");
    // Twenty failures in a row give twenty warnings of each kind, but only two errors, at the 10th
    // and the 20th. A failure must not clear the mark, or the first flush would be the only
    // attempt.
    for (int i = 0; i < 20; ++i) s.peer().flushThresholdRules();

    EXPECT_EQ(s.peer().dirtyThresholdAccounts(), std::set<std::string>{"u1"});
    EXPECT_EQ(s.peer().thresholdFlushFailures("u1"), 20);
    EXPECT_EQ(log.count(LogLevel::WARN, "GatewayService: threshold rules flush failed for "
                                        "account 'u1', consecutive_failures="),
              20u);
    EXPECT_EQ(log.count(LogLevel::WARN,
                        "GatewayService::dbSaveThresholdRulesForAccount: failed to save account "
                        "'u1' to file: "),
              20u);
    // Counts both escalations by their common beginning; the two whole messages below then pin one
    // to 10 and the other to 20.
    EXPECT_EQ(log.count(LogLevel::ERROR, "GatewayService: threshold rules flush has failed"), 2u);
    EXPECT_EQ(log.countMessage(LogLevel::ERROR,
                               "GatewayService: threshold rules flush has failed 10 consecutive "
                               "times for account 'u1'; keeping it dirty for retry"),
              1u);
    EXPECT_EQ(log.countMessage(LogLevel::ERROR,
                               "GatewayService: threshold rules flush has failed 20 consecutive "
                               "times for account 'u1'; keeping it dirty for retry"),
              1u);

    // Once the file can be written again the account is saved and its count forgotten.
    rulesPath = dir.file("threshold_rules.json");
    ::setenv("TESK_THRESHOLD_RULES", rulesPath.c_str(), 1);
    // One success is enough: the account is no longer marked and its failures read 0, so a later
    // failure starts counting from one again.
    s.peer().flushThresholdRules();
    EXPECT_TRUE(s.peer().dirtyThresholdAccounts().empty());
    EXPECT_EQ(s.peer().thresholdFlushFailures("u1"), 0);
    EXPECT_EQ(fileRows().size(), 1u);
}

// An account's metadata stays while the account is current, was the last to log in or still has
// rules. "old" meets none of these and goes at once; "ruled" is held by its one rule.
TEST_F(ThresholdRules, MetadataIsForgottenOnlyForAccountsNeitherCurrentNorLast) {
    BoundSession s;  // current "u1", last login "u1"
    auto& peer = s.peer();
    // Only "old" and "ruled" are given metadata by hand; that of "u1" comes with the setup in
    // BoundSession.
    peer.setThresholdMetadata("old", "old", "8888", "旧");
    peer.setThresholdMetadata("ruled", "ruled", "8888", "");
    ThresholdRule rule;
    rule.account_id = "ruled";
    rule.instrument_id = "rb2610";
    peer.thresholdManager().setRule(rule);

    for (const char* account : {"u1", "old", "ruled"}) peer.cleanupThresholdMetadataIfUnused(account);
    EXPECT_TRUE(peer.thresholdMetadata("u1").has_value()) << "current account";
    EXPECT_FALSE(peer.thresholdMetadata("old").has_value());
    EXPECT_TRUE(peer.thresholdMetadata("ruled").has_value()) << "still has rules";

    // The last login's account stays while another one is current.
    peer.setAccount("u2", "");
    peer.cleanupThresholdMetadataIfUnused("u1");
    EXPECT_TRUE(peer.thresholdMetadata("u1").has_value());
    // Neither: forgotten, through a flush of its (now empty) rules.
    peer.setAccount("", "");
    peer.clearRuntimeTradingState();
    // The cleanup is not called directly this time. Marking "u1" makes the flush visit it, and the
    // flush drops the metadata once the account has no rules and is neither current nor last.
    s.service().markThresholdRulesDirty("u1");
    peer.flushThresholdRules();
    EXPECT_FALSE(peer.thresholdMetadata("u1").has_value());
}

// The investor's name is not known when the first rule is saved, so the row is written with an
// empty name. The investor row arriving later has to bring the file up to date without a rule
// change.
TEST_F(ThresholdRules, TheInvestorRowOfTheLoginAccountNamesTheFileHeader) {
    BoundSession s;
    auto& gw = s.service();
    ASSERT_EQ(gw.setThresholdRule("rb2610", Indicator::OTR, ThresholdOp::GE, 1.0, true, nullptr), 0);
    s.peer().flushThresholdRules();
    EXPECT_EQ(fileRows()[0].at("investor_name"), "");

    ports::trading::InvestorUpdate row;
    row.investor_id = "u1";
    row.broker_id = "9999";
    row.investor_name = "张三";
    row.is_last = true;
    s.peer().handleInvestorInfo(row);
    // The investor row only marks the account; the file keeps the old name until the flush on the
    // next line.
    EXPECT_EQ(s.peer().dirtyThresholdAccounts(), std::set<std::string>{"u1"});
    s.peer().flushThresholdRules();
    EXPECT_EQ(fileRows()[0].at("investor_name"), "张三");
    EXPECT_EQ(fileRows()[0].at("broker_id"), "9999");
    // The order is investor, broker, name. The broker is empty here although the file's row says
    // "9999", so what the file gets as broker is not taken from this entry alone.
    EXPECT_EQ(*s.peer().thresholdMetadata("u1"), (std::vector<std::string>{"u1", "", "张三"}));
}

// The third row names an indicator that does not exist; it is skipped without spoiling the load,
// which leaves two of three. The second has no "enabled" key and is still accepted.
TEST_F(ThresholdRules, LoadRestoresEveryAccountAndMarksNothingDirty) {
    dir.write("threshold_rules.json", R"({"rules":[
        {"account_id":"u1","instrument_id":"rb2610","indicator":"otr","op":">","value":3,"enabled":false},
        {"account_id":"u2","instrument_id":"hc2610","indicator":"order_count","op":">=","value":9},
        {"account_id":"u1","instrument_id":"rb2610","indicator":"bogus","op":">","value":3}]})");
    testutil::LogCapture log;
    BoundSession s;
    s.peer().loadThresholdRules();
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "GatewayService::dbLoadThresholdRules: restored 2 rule(s) from file"),
              1u)
        << log.all();
    const auto mine = s.service().listThresholdRules("");
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].op, ThresholdOp::GT);
    EXPECT_FALSE(mine[0].enabled);
    // The service lists only the current account, so the rule of "u2" has to be looked up in the
    // manager.
    EXPECT_EQ(s.peer().thresholdManager().listRulesForAccount("u2").size(), 1u);
    // What was just read is already in the file; marking it would make the next flush write it
    // back for nothing.
    EXPECT_TRUE(s.peer().dirtyThresholdAccounts().empty());
}

// None of these files stops the start: the load gives one warning with its reason and leaves the
// manager without rules.
TEST_F(ThresholdRules, AMissingOrBadFileStartsEmptyWithTheWarnLine) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        const char* reason;
    };
    const Case cases[] = {
        {"missing", nullptr, "file not found: "},
        {"not JSON", "{rules: nope", ""},
        {"no rules array", R"({"rows":[]})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so a file left by the case before would otherwise be loaded
        // in its place. When there is none, the call fails without harm and its result is ignored.
        std::remove(rulesPath.c_str());
        if (c.content) dir.write("threshold_rules.json", c.content);
        // A new capture and a new session for each case, so that the single warning counted below
        // belongs to this case.
        testutil::LogCapture log;
        BoundSession s;
        s.peer().loadThresholdRules();
        EXPECT_EQ(log.count(LogLevel::WARN,
                            std::string("GatewayService::dbLoadThresholdRules: failed to load "
                                        "from file: ") +
                                c.reason),
                  1u)
            << log.all();
        EXPECT_EQ(log.count(LogLevel::WARN, "(starting with empty rule set)"), 1u);
        EXPECT_TRUE(s.peer().thresholdManager().listAllRules().empty());
    }
}

// The release has to do two things: empty the counters, and unbind the account so that late order
// reports do not start new ones under it.
TEST_F(ThresholdRules, TheReleaseUnbindsTheAccountAndClearsTheCounters) {
    BoundSession s;
    auto& gw = s.service();
    s.peer().countOrderForInfoRate("rb2610", "sys1", false);
    ASSERT_EQ(gw.getAllStats().size(), 1u);
    EXPECT_EQ(s.peer().thresholdPersistenceAccount(), "u1");

    s.peer().clearRuntimeTradingState();
    EXPECT_TRUE(gw.getAllStats().empty());
    EXPECT_EQ(s.peer().thresholdPersistenceAccount(), "");
    // No account bound: nothing is counted until the next login binds one.
    s.peer().countOrderForInfoRate("rb2610", "sys2", false);
    EXPECT_TRUE(gw.getAllStats().empty());
    std::string error;
    EXPECT_EQ(gw.setThresholdRule("rb2610", Indicator::OTR, ThresholdOp::GE, 1.0, true, &error), -1);
    EXPECT_EQ(error, kNotLoggedIn);
}

// Nothing is set by hand here, neither account, engine nor metadata: all that BoundSession
// prepares for the other tests must come from the login itself.
TEST_F(ThresholdRules, TheRealLoginBindsTheAccountAndTheSiteBroker) {
    testutil::LogCapture log;
    gwtest::SimSiteLogin site;
    ASSERT_TRUE(site.loginActive());
    auto& gw = *site.service;
    EXPECT_EQ(site.peer->thresholdPersistenceAccount(), "u1");
    const auto header = site.peer->thresholdMetadata("u1");
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ((*header)[0], "u1");
    EXPECT_EQ((*header)[1], "9999");
    EXPECT_TRUE(site.peer->hasThresholdChecker());
    EXPECT_EQ(log.count(LogLevel::INFO, "InfoRateEngine: Using in-memory statistics (no file "
                                        "loading)"),
              1u);
    ASSERT_EQ(gw.setThresholdRule("rb2610", Indicator::OTR, ThresholdOp::GE, 1.0, true, nullptr),
              0);

    // The logout flushes the rule before it releases the session.
    ASSERT_EQ(gw.logout(nullptr), 0);
    ASSERT_EQ(fileRows().size(), 1u);
    EXPECT_EQ(fileRows()[0].at("broker_id"), "9999");
    EXPECT_EQ(site.peer->thresholdPersistenceAccount(), "");
    // The rule is still in the file, as just read. The list is empty because it is that of the
    // current account, and after the logout there is none.
    EXPECT_TRUE(gw.listThresholdRules("").empty());
}

// The market data can report its login while the trader's login report still waits for the
// control thread, with the trader API already logged in. Its status must not tell the client
// the trader is logged in before the login has bound the account the requests use.
TEST_F(ThresholdRules, NoStatusSaysLoggedInBeforeTheLoginBindsTheAccount) {
    gwtest::SimQuerySession sim;  // both APIs logged in; no report handled yet
    ASSERT_TRUE(sim.loggedIn);
    ASSERT_TRUE(sim.peer.createInfoRateEngine());
    sim.peer.setAccount("", "u1");  // the login request's user, not yet the account
    // Taking the events removes them from the queue, so each call sees only the statuses sent
    // since the one before. If none was sent the check fails, and a default status is returned, as
    // back() on an empty vector is undefined.
    const auto lastStatus = [&] {
        const auto statuses =
            sim.peer.takeQueuedEvents<gateway::types::ConnectionStatus>(
                GatewayService::Event::Type::ConnectionStatus);
        EXPECT_FALSE(statuses.empty());
        return statuses.empty() ? gateway::types::ConnectionStatus() : *statuses.back();
    };

    sim.peer.mdConnectionReport(true, true);
    EXPECT_FALSE(lastStatus().trader_logged_in);
    std::string error;
    // Refused although the trader API is logged in: what decides is the bound account, the same
    // thing the status has to go by.
    EXPECT_EQ(sim.service.setThresholdRule("rb2610", Indicator::OTR, ThresholdOp::GE, 1.0, true,
                                           &error),
              -1);
    EXPECT_EQ(error, kNotLoggedIn);

    // Handling the trader's own report is what binds the account. The same set that was just
    // refused is accepted after it, and the market-data report repeated below now says logged in.
    sim.peer.handleTraderConnectionUpdate(true, true, false);
    EXPECT_TRUE(lastStatus().trader_logged_in);
    EXPECT_EQ(sim.service.setThresholdRule("rb2610", Indicator::OTR, ThresholdOp::GE, 1.0, true,
                                           &error),
              0);
    ASSERT_EQ(sim.service.listThresholdRules("").size(), 1u);
    sim.peer.mdConnectionReport(true, true);
    EXPECT_TRUE(lastStatus().trader_logged_in);

    // The release unbinds the account: no status says logged in any more.
    sim.peer.clearRuntimeTradingState();
    sim.peer.mdConnectionReport(true, true);
    EXPECT_FALSE(lastStatus().trader_logged_in);
}

}  // namespace
