/*
 * Tests loading and saving threshold rules in a JSON file, including what must happen when that
 * file is damaged, foreign or cannot be opened. The fixture points the path variable at a
 * temporary folder; a test puts raw text there, calls load or save, and compares the returned
 * flag, the error text, the log and the file itself. A save reads the existing file first, drops
 * the investor's old rows, keeps everything else and appends the new rows. It goes through a
 * ".tmp" file beside the target. If the existing content cannot be read, the save is refused and
 * the file stays as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "analytics/ThresholdRuleDB.h"
#include "log_capture.h"
#include "test_util.h"
#include "threshold_rule_builder.h"

namespace {

using nlohmann::json;
using Type = InfoRateEngine::IndicatorType;
namespace fs = std::filesystem;

// Environment variable from which thresholdRulesPath() takes the file path. It belongs to the
// whole process, so tests that change it depend on TearDown to remove it.
constexpr const char* kEnv = "TESK_THRESHOLD_RULES";

using testutil::thresholdRule;

// Gives a rule as one line such as "A/IF1/otr < 2 off", so that whole lists can be compared and a
// mismatch is readable. Only disabled rules get the suffix.
std::string describe(const ThresholdRule& r) {
    std::ostringstream out;
    out << r.account_id << "/" << r.instrument_id << "/"
        << InfoRateEngine::indicatorTypeToString(r.indicator) << " " << thresholdOpToString(r.op)
        << " " << r.value << (r.enabled ? "" : " off");
    return out.str();
}

std::vector<std::string> describeAll(const std::vector<ThresholdRule>& rules) {
    std::vector<std::string> out;
    for (const ThresholdRule& r : rules) out.push_back(describe(r));
    return out;
}

// What the installed JSON library says for a text it cannot read as one value.
std::string parserMessage(const std::string& text) {
    // Extraction from a stream stops after one value, as the loader does with a file that has
    // trailing text. Taking the message from the library keeps the tests independent of its exact
    // wording.
    try {
        std::istringstream in(text);
        json value;
        in >> value;
    } catch (const json::exception& e) {
        return e.what();
    }
    // Reached only when the text parsed after all. ADD_FAILURE records the failure without
    // returning, which a function with a return value needs.
    ADD_FAILURE() << "expected a parse error for: " << text;
    return {};
}

// What the library says when "rules" is set on a root that is not an object.
std::string nonObjectMessage(json root) {
    // The library throws when a string key is used on an array or a string. A null root would turn
    // into an object instead, so null has its own test further down.
    try {
        root["rules"] = json::array();
    } catch (const json::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected a type error for: " << root.dump();
    return {};
}

// Every test runs against a rule file in its own folder, never the working directory's.
class ThresholdRuleDBTest : public ::testing::Test {
  protected:
    // Only names the file. Until a test calls write(), the rule file does not exist, and a save
    // has to create it.
    void SetUp() override {
        path_ = dir_.file("rules.json");
        ::setenv(kEnv, path_.c_str(), 1);
    }
    // Without this, later tests in the same process would still be pointed at this test's folder.
    void TearDown() override { ::unsetenv(kEnv); }

    std::string write(const std::string& text) { return dir_.write("rules.json", text); }
    std::string fileText() const { return testutil::readFile(path_); }
    json fileJson() const { return json::parse(fileText()); }

    testutil::TempDir dir_;
    std::string path_;
    // Created anew for each test, so the exact counts start from zero; inside a loop over cases,
    // however, they add up.
    testutil::LogCapture log_;
};

TEST_F(ThresholdRuleDBTest, PathFromTheVariableElseTheWorkingDirectory) {
    EXPECT_EQ(thresholdRulesPath(), path_);
    // An unset variable and an empty one must both lead to the default file name in the working
    // directory.
    for (bool set_empty : {false, true}) {
        SCOPED_TRACE(set_empty ? "variable set but empty" : "variable unset");
        testutil::TempDir cwd;
        // The default path is relative, so the test moves into an empty folder and back at the end
        // of each round. The checks in between are not fatal, so a failed one still reaches the
        // line that moves back.
        const fs::path previous = fs::current_path();
        fs::current_path(cwd.path());
        if (set_empty) {
            ::setenv(kEnv, "", 1);
        } else {
            ::unsetenv(kEnv);
        }
        EXPECT_EQ(thresholdRulesPath(), "threshold_rules.json");

        std::vector<ThresholdRule> rules;
        std::string error;
        EXPECT_FALSE(loadThresholdRules(rules, &error));
        EXPECT_EQ(error, "file not found: threshold_rules.json");
        // The log spans both rounds, so the second one sees two warnings. The save that follows
        // adds none of these lines.
        EXPECT_EQ(
            log_.countMessage(LogLevel::WARN,
                              "ThresholdRuleDB: threshold_rules.json not found, starting with "
                              "empty rule set"),
            set_empty ? 2u : 1u);

        // A missing file is an error for a load but not for a save, which starts from nothing and
        // creates it.
        EXPECT_TRUE(saveThresholdRules("A",
                                       {thresholdRule("A", "IF1", Type::OTR, ThresholdOp::GT, 3)},
                                       {"u1", "9999", "Zhang"}, &error))
            << error;
        const json saved = json::parse(testutil::readFile(cwd.file("threshold_rules.json")));
        EXPECT_EQ(saved["rules"].size(), 1u);
        EXPECT_FALSE(fs::exists(cwd.file("threshold_rules.json.tmp")));
        fs::current_path(previous);
    }
}

// Covers what a save keeps: foreign rows in their order, rows it cannot interpret, unknown keys
// inside rows and other keys of the root.
TEST_F(ThresholdRuleDBTest, SaveKeepsOtherAccountsInOrderAndMovesTheInvestorsRowsToTheEnd) {
    // Account A has two rows here, one on each side of B's row, and both must go. "AA" must stay
    // because the account is compared whole, and 42, the row without an account and the one with a
    // numeric account must stay because they cannot be shown to belong to A.
    write(R"({"version": "kept", "rules": [
  {"value": 3, "op": ">", "indicator": "otr", "instrument_id": "IF1", "account_id": "A"},
  {"op": ">=", "account_id": "B", "value": 2.5, "instrument_id": "IF2", "indicator": "order_count", "note": "x"},
  {"account_id": "A", "instrument_id": "IF9", "indicator": "otr", "op": "<", "value": 1},
  42,
  {"instrument_id": "IF3"},
  {"account_id": 7, "z": 1},
  {"account_id": "AA", "instrument_id": "IF4", "indicator": "bogus", "op": ">", "value": 1}
]})");
    std::string error;
    ASSERT_TRUE(
        saveThresholdRules("A",
                           {thresholdRule("A", "IF5", Type::CANCEL_COUNT, ThresholdOp::GE, 20),
                            thresholdRule("A", "IF6", Type::OTR, ThresholdOp::LT, 0.5, false)},
                           {"", "9999", "Zhang San"}, &error))
        << error;
    // The whole text is compared, which fixes the two-space indent, the sorted keys and the
    // missing newline at the end. Rows from the rule list have their value written as a floating
    // number (20.0), while the kept AA row still has its integer 1. The new rows also carry the
    // header's broker and name.
    EXPECT_EQ(fileText(), R"({
  "rules": [
    {
      "account_id": "B",
      "indicator": "order_count",
      "instrument_id": "IF2",
      "note": "x",
      "op": ">=",
      "value": 2.5
    },
    42,
    {
      "instrument_id": "IF3"
    },
    {
      "account_id": 7,
      "z": 1
    },
    {
      "account_id": "AA",
      "indicator": "bogus",
      "instrument_id": "IF4",
      "op": ">",
      "value": 1
    },
    {
      "account_id": "A",
      "broker_id": "9999",
      "enabled": true,
      "indicator": "cancel_count",
      "instrument_id": "IF5",
      "investor_name": "Zhang San",
      "op": ">=",
      "user_id": "A",
      "value": 20.0
    },
    {
      "account_id": "A",
      "broker_id": "9999",
      "enabled": false,
      "indicator": "otr",
      "instrument_id": "IF6",
      "investor_name": "Zhang San",
      "op": "<",
      "user_id": "A",
      "value": 0.5
    }
  ],
  "version": "kept"
})");
    // The temporary file must not be left behind after a successful save.
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
    // Rows that are kept without being understood are reported, with the row as compact JSON.
    EXPECT_EQ(log_.countMessage(LogLevel::WARN,
                                "ThresholdRuleDB: malformed row while saving, keeping row: 42"),
              1u);
    EXPECT_EQ(log_.countMessage(LogLevel::WARN,
                                "ThresholdRuleDB: non-string account_id while saving, keeping row: "
                                "{\"account_id\":7,\"z\":1}"),
              1u);
    EXPECT_EQ(log_.countMessage(LogLevel::INFO,
                                "ThresholdRuleDB: saving 2 rule(s) for investor 'A' to " + path_),
              1u);
    EXPECT_EQ(log_.countMessage(LogLevel::INFO,
                                "ThresholdRuleDB: saved 2 rule(s) for investor 'A' to " + path_),
              1u);
}

TEST_F(ThresholdRuleDBTest, UserIdFromTheHeaderElseTheInvestor) {
    std::string error;
    ASSERT_TRUE(saveThresholdRules("A", {thresholdRule("A", "IF1", Type::OTR, ThresholdOp::GT, 1)},
                                   {"login-7", "9999", "N"}, &error));
    EXPECT_EQ(fileJson()["rules"][0]["user_id"], "login-7");
    // Saves the same investor again, which replaces the earlier row; index 0 is therefore the new
    // row and not a leftover.
    ASSERT_TRUE(saveThresholdRules("A", {thresholdRule("A", "IF1", Type::OTR, ThresholdOp::GT, 1)},
                                   {"", "9999", "N"}, &error));
    EXPECT_EQ(fileJson()["rules"][0]["user_id"], "A");
}

TEST_F(ThresholdRuleDBTest, SkippedRowsAreLoggedAndKeptBySavesOfOtherAccounts) {
    // Each row breaks one thing: not an object, no value, value as text, numeric instrument,
    // enabled not boolean, indicator in the wrong case, unknown operator.
    const std::vector<std::string> bad_rows = {
        R"("text")",
        R"({"account_id":"B","instrument_id":"IF1","indicator":"otr","op":">"})",
        R"({"account_id":"B","instrument_id":"IF1","indicator":"otr","op":">","value":"3"})",
        R"({"account_id":"B","instrument_id":5,"indicator":"otr","op":">","value":3})",
        R"({"account_id":"B","enabled":"yes","instrument_id":"IF1","indicator":"otr","op":">","value":3})",
        R"({"account_id":"B","instrument_id":"IF1","indicator":"OTR","op":">","value":3})",
        R"({"account_id":"B","instrument_id":"IF1","indicator":"otr","op":"=>","value":3})",
    };
    // Rows are logged as compact JSON with sorted keys.
    auto compact = [](const std::string& row) { return json::parse(row).dump(); };
    // Structural faults are logged with the whole row, but an unknown indicator or operator only
    // with the offending text.
    const std::vector<std::pair<LogLevel, std::string>> lines = {
        {LogLevel::WARN, "ThresholdRuleDB: malformed row, skipping: \"text\""},
        {LogLevel::WARN, "ThresholdRuleDB: malformed row, skipping: " + compact(bad_rows[1])},
        {LogLevel::WARN, "ThresholdRuleDB: malformed row, skipping: " + compact(bad_rows[2])},
        {LogLevel::WARN, "ThresholdRuleDB: malformed row, skipping: " + compact(bad_rows[3])},
        {LogLevel::WARN,
         "ThresholdRuleDB: 'enabled' is not boolean, skipping: " + compact(bad_rows[4])},
        {LogLevel::WARN, "ThresholdRuleDB: unknown indicator 'OTR', skipping"},
        {LogLevel::WARN, "ThresholdRuleDB: unknown op '=>', skipping"},
    };
    // The valid row comes last, so it is loaded only if none of the seven bad rows ends the
    // reading.
    std::string text = R"({"rules":[)";
    for (const std::string& row : bad_rows) text += row + ",";
    text += R"({"account_id":"B","instrument_id":"IF1","indicator":"otr","op":">","value":3}]})";
    write(text);

    std::vector<ThresholdRule> rules;
    std::string error;
    // Skipped rows do not make a load fail; they show up only in the log and in the skipped count.
    ASSERT_TRUE(loadThresholdRules(rules, &error)) << error;
    EXPECT_EQ(describeAll(rules), (std::vector<std::string>{"B/IF1/otr > 3"}));
    for (const auto& line : lines) {
        EXPECT_EQ(log_.countMessage(line.first, line.second), 1u) << line.second << "\n"
                                                                  << log_.all();
    }
    EXPECT_EQ(log_.countMessage(LogLevel::INFO, "ThresholdRuleDB: load done, loaded=1, skipped=7"),
              1u);
    EXPECT_EQ(log_.countMessage(LogLevel::INFO, "ThresholdRuleDB: loading rules from " + path_),
              1u);

    ASSERT_TRUE(saveThresholdRules("C", {thresholdRule("C", "IF1", Type::OTR, ThresholdOp::GT, 1)},
                                   {}, &error));
    const json saved = fileJson()["rules"];
    // Seven bad rows, B's valid row at index 7 and C's new row at index 8 make nine. The bad rows
    // belong to others or to nobody, so a save for C has to keep them.
    ASSERT_EQ(saved.size(), bad_rows.size() + 2);
    for (std::size_t i = 0; i < bad_rows.size(); ++i) {
        EXPECT_EQ(saved[i], json::parse(bad_rows[i])) << i;
    }
    EXPECT_EQ(saved[bad_rows.size() + 1]["account_id"], "C");
}

TEST_F(ThresholdRuleDBTest, UnreadableOrForeignFilesRefuseEverySaveAndStayByteForByte) {
    struct Case {
        const char* name;
        std::string text;
        std::string load_error;
        std::string library_message;  // what a save reports after "JSON parse error: "
    };
    const std::string torn = R"({"rules": [{"account_id": "B",)";
    // Load and save differ for a root that parses but is not an object: the load reports the
    // missing array, the save reports the library's type error. For text that does not parse, both
    // carry the same parser message.
    const std::vector<Case> cases = {
        {"array root", R"([{"account_id":"B"}])", "missing \"rules\" array",
         nonObjectMessage(json::array({{{"account_id", "B"}}}))},
        {"string root", R"("rules")", "missing \"rules\" array", nonObjectMessage(json("rules"))},
        {"unparsable", torn, parserMessage(torn), parserMessage(torn)},
        {"empty file", "", parserMessage(""), parserMessage("")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& tc = cases[i];
        SCOPED_TRACE(tc.name);
        write(tc.text);
        std::vector<ThresholdRule> rules = {
            thresholdRule("Z", "IF0", Type::OTR, ThresholdOp::GT, 1)};
        std::string error;
        EXPECT_FALSE(loadThresholdRules(rules, &error));
        EXPECT_EQ(error, tc.load_error);
        EXPECT_EQ(rules.size(), 1u) << "a failed load leaves the list as it was";
        // Rebuilds the log line from the error, since the line for a missing array names the path
        // in a different place than the one for a parse error.
        const std::string load_line =
            tc.load_error == "missing \"rules\" array"
                ? "ThresholdRuleDB: " + path_ + " missing \"rules\" array"
                : "ThresholdRuleDB: JSON parse error in " + path_ + ": " + tc.load_error;
        // At least one and not exactly one, because the array and the string root produce the same
        // line and the log covers all cases.
        EXPECT_GE(log_.countMessage(LogLevel::ERROR, load_line), 1u) << log_.all();

        // B is named in some of these texts and A in none; the save must be refused for both.
        for (const std::string investor : {"A", "B"}) {
            error.clear();
            EXPECT_FALSE(saveThresholdRules(
                investor, {thresholdRule(investor, "IF1", Type::OTR, ThresholdOp::GT, 1)}, {},
                &error));
            EXPECT_EQ(error, "JSON parse error: " + tc.library_message);
            EXPECT_EQ(fileText(), tc.text);
            EXPECT_FALSE(fs::exists(path_ + ".tmp"));
        }
        // Two refused saves per case, over all cases so far.
        EXPECT_EQ(
            log_.count(LogLevel::ERROR, "ThresholdRuleDB: cannot parse existing " + path_ + ": "),
            2 * (i + 1));
        // The library's message differs from case to case, so the count of this full line stays at
        // two while the fragment count above grows to 2, 4, 6 and 8.
        EXPECT_EQ(log_.countMessage(LogLevel::ERROR, "ThresholdRuleDB: cannot parse existing " +
                                                         path_ + ": " + tc.library_message +
                                                         " -- aborting save to avoid data loss"),
                  2u);
    }
}

// These roots are the counterpart to the refused ones: a null root or an object without a usable
// array counts as having no rules. In the second case the 5 under "rules" is replaced, while "v"
// survives.
TEST_F(ThresholdRuleDBTest, NullRootOrMissingRulesArrayStartEmptyAndKeepOtherKeys) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", R"({"rules":[{"account_id":"A"}]})"},
        {R"({"rules": 5, "v": 2})", R"({"rules":[{"account_id":"A"}],"v":2})"},
        {R"({"v": 2})", R"({"rules":[{"account_id":"A"}],"v":2})"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.first);
        write(tc.first);
        std::string error;
        ASSERT_TRUE(saveThresholdRules(
            "A", {thresholdRule("A", "IF1", Type::OTR, ThresholdOp::GT, 1)}, {}, &error))
            << error;
        json got = fileJson();
        // Reduces every saved row to its account, so the expected text need not repeat the other
        // fields.
        for (json& row : got["rules"]) row = {{"account_id", row["account_id"]}};
        EXPECT_EQ(got, json::parse(tc.second));
    }
}

TEST_F(ThresholdRuleDBTest, AFileThatCannotBeOpenedRefusesTheSave) {
    const std::string others =
        R"({"rules":[{"account_id":"B","instrument_id":"IF1","indicator":"otr","op":">","value":3}]})";
    // The setup functions run later, inside the loop, and err is the system error whose text the
    // message must contain. A case with applies set to false is left out.
    struct Case {
        const char* name;
        std::function<void()> setup;
        int err;
        bool applies;
    };
    const std::vector<Case> cases = {
        // Root reads a mode-000 file anyway; a looping link fails for everyone.
        {"mode 000", [&] { ::chmod(write(others).c_str(), 0); }, EACCES, ::geteuid() != 0},
        {"looping link", [&] { fs::create_symlink(path_, path_); }, ELOOP, true},
        {"a folder", [&] { fs::create_directory(path_); }, EISDIR, true},
    };
    for (const Case& tc : cases) {
        if (!tc.applies) continue;
        SCOPED_TRACE(tc.name);
        // Clears what the previous case left at the path, be it a file, a link or a folder. A link
        // is removed itself and not followed.
        fs::remove_all(path_);
        tc.setup();
        const std::string expected =
            "cannot open " + path_ + ": " + std::generic_category().message(tc.err);

        std::vector<ThresholdRule> rules;
        std::string error;
        EXPECT_FALSE(loadThresholdRules(rules, &error));
        EXPECT_EQ(error, expected);
        // The system error text differs between the cases, so this exact line occurs once for each
        // of them even though the log is shared. The save below logs the same text with an ending
        // of its own and is counted separately.
        EXPECT_EQ(log_.countMessage(LogLevel::ERROR, "ThresholdRuleDB: " + expected), 1u)
            << log_.all();

        error.clear();
        EXPECT_FALSE(saveThresholdRules(
            "A", {thresholdRule("A", "IF1", Type::OTR, ThresholdOp::GT, 1)}, {}, &error));
        EXPECT_EQ(error, expected);
        EXPECT_EQ(log_.countMessage(LogLevel::ERROR, "ThresholdRuleDB: " + expected +
                                                         " -- aborting save to avoid data loss"),
                  1u);
        EXPECT_FALSE(fs::exists(path_ + ".tmp"));
        // Looks at the link itself, because following a looping link would fail. The entry must
        // still be of the kind that setup made; the unreadable file first gets its permissions
        // back so that its text can be compared.
        const fs::file_status status = fs::symlink_status(path_);
        if (std::string(tc.name) == "looping link") {
            EXPECT_TRUE(fs::is_symlink(status));
        } else if (std::string(tc.name) == "a folder") {
            EXPECT_TRUE(fs::is_directory(status));
        } else {
            ::chmod(path_.c_str(), 0644);
            EXPECT_EQ(fileText(), others);
        }
    }
}

TEST_F(ThresholdRuleDBTest, IntegerValueLoadsAsDoubleAndIsWrittenBackAsFloatingNumber) {
    write(
        R"({"rules":[{"account_id":"A","instrument_id":"IF1","indicator":"order_count","op":">=","value":5}]})");
    std::vector<ThresholdRule> rules;
    ASSERT_TRUE(loadThresholdRules(rules));
    ASSERT_EQ(rules.size(), 1u);
    // The integer 5 in the file is accepted and held as a double.
    EXPECT_EQ(rules[0].value, 5.0);
    ASSERT_TRUE(saveThresholdRules("A", rules, {}));
    // "value" is the last key in sorted order, so no comma follows it, and the newline in the
    // search text makes sure that the number ends after 5.0.
    EXPECT_NE(fileText().find("\"value\": 5.0\n"), std::string::npos) << fileText();
}

// The third row has no "enabled" key and must load as enabled. The flag then has to survive a save
// and a second load.
TEST_F(ThresholdRuleDBTest, DisabledRuleSurvivesLoadAndSave) {
    write(
        R"({"rules":[{"account_id":"A","enabled":false,"instrument_id":"IF1","indicator":"otr","op":"<","value":2},
{"account_id":"A","enabled":true,"instrument_id":"IF2","indicator":"otr","op":"<","value":2},
{"account_id":"A","instrument_id":"IF3","indicator":"otr","op":"<","value":2}]})");
    std::vector<ThresholdRule> rules;
    ASSERT_TRUE(loadThresholdRules(rules));
    EXPECT_EQ(describeAll(rules),
              (std::vector<std::string>{"A/IF1/otr < 2 off", "A/IF2/otr < 2", "A/IF3/otr < 2"}));
    EXPECT_EQ(log_.countMessage(LogLevel::INFO, "ThresholdRuleDB: load done, loaded=3, skipped=0"),
              1u);

    ASSERT_TRUE(saveThresholdRules("A", rules, {}));
    std::vector<ThresholdRule> again;
    ASSERT_TRUE(loadThresholdRules(again));
    EXPECT_EQ(describeAll(again), describeAll(rules));
}

// Loading does not merge: the two rows for A/IF1/otr both arrive, in file order, although a
// manager would keep only the last one. Text after the root value is ignored.
TEST_F(ThresholdRuleDBTest, LoadAppendsEveryRowOfEveryAccount) {
    write(
        R"({"rules":[{"account_id":"A","instrument_id":"IF1","indicator":"otr","op":"<","value":2},
{"account_id":"B","instrument_id":"IF1","indicator":"otr","op":"<","value":2.5},
{"account_id":"A","instrument_id":"IF1","indicator":"otr","op":">","value":4}]} trailing text is not read)");
    // An entry that is already in the list must stay in front of the loaded ones, so a caller who
    // wants only the file's rules has to pass an empty list.
    std::vector<ThresholdRule> rules = {
        thresholdRule("Z", "IF0", Type::TRADE_COUNT, ThresholdOp::LE, 9)};
    std::string error;
    ASSERT_TRUE(loadThresholdRules(rules, &error)) << error;
    EXPECT_EQ(describeAll(rules),
              (std::vector<std::string>{"Z/IF0/trade_count <= 9", "A/IF1/otr < 2",
                                        "B/IF1/otr < 2.5", "A/IF1/otr > 4"}));
}

TEST_F(ThresholdRuleDBTest, MismatchedAccountIsSkippedButCounted) {
    std::string error;
    ASSERT_TRUE(saveThresholdRules("A",
                                   {thresholdRule("A", "IF1", Type::OTR, ThresholdOp::GT, 1),
                                    thresholdRule("B", "IF1", Type::OTR, ThresholdOp::GT, 1)},
                                   {}, &error));
    // Only the rule whose account equals the investor is written. The other is logged and left
    // out, and the save still succeeds.
    const json rows = fileJson()["rules"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["account_id"], "A");
    EXPECT_EQ(log_.countMessage(
                  LogLevel::ERROR,
                  "ThresholdRuleDB: rule account_id mismatch: got 'B', expected 'A', skipping"),
              1u);
    // The number in this line is the length of the list passed in, not the number of rows written:
    // two were given and one is in the file.
    EXPECT_EQ(log_.countMessage(LogLevel::INFO,
                                "ThresholdRuleDB: saved 2 rule(s) for investor 'A' to " + path_),
              1u);
}

// An empty list is a valid request to delete all rows of the investor. "AB" stays because accounts
// are compared whole.
TEST_F(ThresholdRuleDBTest, EmptyRulesRemoveTheInvestorsRows) {
    write(
        R"({"rules":[{"account_id":"A","x":1},{"account_id":"B","x":2},{"account_id":"AB","x":3}]})");
    ASSERT_TRUE(saveThresholdRules("A", {}, {}));
    EXPECT_EQ(fileJson(),
              json::parse(R"({"rules":[{"account_id":"B","x":2},{"account_id":"AB","x":3}]})"));
}

// An empty investor is turned away before anything is written, so even the minimal text "{}" is
// unchanged.
TEST_F(ThresholdRuleDBTest, EmptyInvestorIsRefused) {
    write("{}");
    std::string error;
    EXPECT_FALSE(saveThresholdRules("", {thresholdRule("", "IF1", Type::OTR, ThresholdOp::GT, 1)},
                                    {}, &error));
    EXPECT_EQ(error, "investor_id is empty");
    EXPECT_EQ(fileText(), "{}");
    EXPECT_EQ(log_.countMessage(
                  LogLevel::WARN,
                  "ThresholdRuleDB: saveThresholdRules called with empty investor_id, skipping"),
              1u);
}

TEST_F(ThresholdRuleDBTest, TemporaryFileThatCannotBeOpenedLeavesTheFile) {
    const std::string text = R"({"rules":[{"account_id":"B"}]})";
    write(text);
    // A folder at the temporary path makes opening it for writing fail for every user, including
    // root, which a permission change would not do.
    fs::create_directory(path_ + ".tmp");
    // The error pointer is optional. The second round passes null and must fail in the same way
    // without writing through it.
    for (bool with_error : {true, false}) {
        std::string error;
        EXPECT_FALSE(saveThresholdRules("A", {}, {}, with_error ? &error : nullptr));
        EXPECT_EQ(fileText(), text);
    }
    const std::string reason = "cannot open " + path_ + ".tmp for writing";
    EXPECT_EQ(log_.countMessage(LogLevel::ERROR,
                                "ThresholdRuleDB: failed to write " + path_ + ": " + reason),
              1u);
    // countMessage() compares whole messages, so this does not count the longer line above. Each
    // round logs its own form: with the reason when the caller gave an error string, without it
    // otherwise.
    EXPECT_EQ(log_.countMessage(LogLevel::ERROR, "ThresholdRuleDB: failed to write " + path_), 1u);
}

// The absent rule file alone would not stop a save. The failure comes when the temporary file is
// opened in a folder that does not exist, and the save must not create that folder.
TEST_F(ThresholdRuleDBTest, MissingFolderFailsAtTheTemporaryFile) {
    const std::string path = dir_.path() + "/missing/rules.json";
    ::setenv(kEnv, path.c_str(), 1);
    std::string error;
    EXPECT_FALSE(saveThresholdRules("A", {}, {}, &error));
    EXPECT_EQ(error, "cannot open " + path + ".tmp for writing");
    EXPECT_FALSE(fs::exists(dir_.path() + "/missing"));
}

}  // namespace
