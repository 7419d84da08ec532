/*
 * Pins how INI files become a GatewayConfig along two paths. The behaviour loader takes general
 * settings and keeps connection data out: it skips a [CTP] section and refuses connection keys
 * elsewhere, while loadConfig reads [CTP] as well. Overlays go through a merge that either applies
 * a whole file or leaves the config as it was. Tests write small files to a temporary folder, load
 * them into a config and check both the fields and the captured log, whose wording is part of the
 * contract. The last test fixes the summary line, which must show credentials only as presence and
 * length.
 */
#include "config/behavior_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "infra/logger.h"
#include "log_capture.h"
#include "test_util.h"

namespace {

class BehaviorConfigTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so files and captured lines do not
    // carry over from one test to the next. Within one test they add up, which the exact counts
    // below depend on.
    testutil::TempDir dir;
    testutil::LogCapture log;
};

// The loader only returns false; reporting a missing file is left to the caller, as the overlay
// merge does with its own warning.
TEST_F(BehaviorConfigTest, MissingFileFailsSilently) {
    GatewayConfig c;
    EXPECT_FALSE(loadGatewayBehaviorConfig(dir.file("none.ini"), c));
    EXPECT_TRUE(log.linesFrom("behavior_config").empty()) << log.all();
}

// Skipping is not failing: the load succeeds and the later [Logging] section still applies. The
// two keys under [CTP] give one warning together, not one each.
TEST_F(BehaviorConfigTest, CtpSectionSkippedWithOneWarning) {
    const auto p = dir.write("b.ini", "[CTP]\nbroker_id=1234\ntd_front=tcp://1.2.3.4:1\n[Logging]\nlog_level=DEBUG\n");
    GatewayConfig c;
    ASSERT_TRUE(loadGatewayBehaviorConfig(p, c));
    EXPECT_EQ(c.ctp.broker_id, "");
    EXPECT_EQ(c.log_level, "DEBUG");
    EXPECT_EQ(log.count(LogLevel::WARN, "Ignoring [CTP] section in behavior config: " + p), 1u);
}

// The key name alone causes the refusal, in each of four places: before any section, in a known
// section, in an unknown one and in lower-case [ctp], which does not count as [CTP]. Twelve keys
// in four places make 48 loads.
TEST_F(BehaviorConfigTest, RefusedConnectionKeysTable) {
    const std::vector<std::string> keys = {
        "broker_id", "td_front", "md_front", "app_id", "auth_code", "user_product_info",
        "subscribe_public_topic", "subscribe_private_topic", "is_production_mode",
        "md_broker_id", "md_is_production_mode", "md_login_with_credentials"};
    for (const auto& key : keys) {
        for (const std::string prefix : {"", "[Runtime]\n", "[ctp]\n", "[Unknown]\n"}) {
            const auto p = dir.write("r.ini", prefix + key + " = x\n");
            GatewayConfig c;
            EXPECT_FALSE(loadGatewayBehaviorConfig(p, c)) << prefix << key;
            // At least one rather than exactly one: the four places reuse the same path and key,
            // so the same message piles up in the log during the inner loop.
            EXPECT_GE(log.count(LogLevel::ERROR, "CTP key '" + key +
                                                      "' is not allowed in behavior config: " + p),
                      1u);
        }
    }
    // Not connection keys: accepted outside [CTP].
    for (const std::string key : {"user_id", "password", "investor_id", "flow_path", "instruments"}) {
        const auto p = dir.write("ok.ini", "[Runtime]\n" + key + "=v\n");
        GatewayConfig c;
        EXPECT_TRUE(loadGatewayBehaviorConfig(p, c)) << key;
    }
}

TEST_F(BehaviorConfigTest, ValueKindsAndComments) {
    // One file mixes line endings, remarks after values and a line without an equals sign; none of
    // these may make the load fail.
    const auto p = dir.write("v.ini",
                             "# heading remark\n"
                             "[Runtime]\r\n"
                             "flow_path = ./myflow/   # remark\r\n"
                             "no equals sign here\n"
                             "[ Logging ]\n"
                             "log_folder=ignored\n"
                             "[Logging]\n"
                             "log_level=debug\n"
                             "[Site]\n"
                             "display_name = A = B\n"
                             "[CloseFreeze]\n"
                             "shadow_enabled=TRUE\n"
                             "enforcement_enabled=on\n"
                             "fresh_install_mode=yes\n"
                             "[ConditionalOrder]\n"
                             "trading_phase_filter_enabled=0\n"
                             "market_data_stale_after_seconds=+7\n"
                             "[Recovery]\n"
                             "recovery_deadline_ms=12x\n"
                             "durable_submission_recovery_enabled=off\n");
    GatewayConfig c;
    ASSERT_TRUE(loadGatewayBehaviorConfig(p, c));
    EXPECT_EQ(c.flow_path, "./myflow/");
    // Still the default: section names are compared with their inner blanks, so "[ Logging ]" is
    // not "[Logging]" and its log_folder is ignored.
    EXPECT_EQ(c.log_folder, "logs");
    EXPECT_EQ(c.log_level, "debug");
    // The line is split at its first equals sign, so the value keeps the second one.
    EXPECT_EQ(c.site_name, "A = B");
    // The default is true, so this shows that TRUE in capitals was read as false and not merely
    // skipped. This key takes unknown words as false without failing the load.
    EXPECT_FALSE(c.shadow_enabled);
    EXPECT_TRUE(c.enforcement_enabled);
    EXPECT_TRUE(c.fresh_install_mode);
    EXPECT_FALSE(c.trading_phase_filter_enabled);
    EXPECT_EQ(c.market_data_stale_after_seconds, 7);
    // The number must use up the whole value: "12x" is not cut to 12 but dropped, leaving the
    // default of 30000.
    EXPECT_EQ(c.recovery_deadline_ms, 30000);
    EXPECT_FALSE(c.durable_submission_recovery_enabled);
}

// Values that are not positive ints leave the default 5 and the load still succeeds. The limit is
// that of a 32-bit int: 2147483647 is taken, while 2147483648, one more, falls back to 5.
TEST_F(BehaviorConfigTest, PositiveIntTable) {
    struct Case {
        const char* value;
        int expected;
    } cases[] = {{"0", 5},  {"-3", 5}, {"4a", 5}, {"2147483648", 5}, {"", 5},
                 {"+9", 9}, {"12", 12}, {"2147483647", 2147483647}};
    for (const auto& c : cases) {
        const auto p = dir.write("i.ini", std::string("[ConditionalOrder]\nmarket_data_stale_after_seconds=") +
                                              c.value + "\n");
        GatewayConfig cfg;
        ASSERT_TRUE(loadGatewayBehaviorConfig(p, cfg));
        EXPECT_EQ(cfg.market_data_stale_after_seconds, c.expected) << c.value;
    }
}

// Unlike shadow_enabled, this switch stops the load on a word it does not know, capitals included:
// TRUE is an error here, not false. For refused words the result column is not read.
TEST_F(BehaviorConfigTest, StrictBoolTable) {
    struct Case {
        const char* value;
        bool ok;
        bool result;
    } cases[] = {{"1", true, true},   {"on", true, true},    {"yes", true, true},
                 {"true", true, true}, {"0", true, false},   {"false", true, false},
                 {"no", true, false},  {"off", true, false}, {"TRUE", false, false},
                 {"maybe", false, false}};
    for (const auto& c : cases) {
        const auto p = dir.write(
            "s.ini", std::string("[Recovery]\ndurable_submission_recovery_enabled=") + c.value + "\n");
        GatewayConfig cfg;
        EXPECT_EQ(loadGatewayBehaviorConfig(p, cfg), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(cfg.durable_submission_recovery_enabled, c.result) << c.value;
        } else {
            // Exactly one, as the value is part of the message and each refused value occurs once
            // in the table.
            EXPECT_EQ(log.count(LogLevel::ERROR, std::string("Invalid durable_submission_recovery_enabled value '") +
                                                     c.value + "' in " + p),
                      1u);
        }
    }
}

// Within one file, repeated keys add up and blank entries drop out, so "rb2601, ,cu2602" and then
// "ag2612" give three names. The first list of a later file replaces what earlier files left, and
// a file without the key leaves the list alone.
TEST_F(BehaviorConfigTest, InstrumentListsReplaceThenAppend) {
    const auto p1 = dir.write("i1.ini", "[Instruments]\ninstruments = rb2601, ,cu2602\ninstruments=ag2612\n");
    const auto p2 = dir.write("i2.ini", "[Instruments]\ninstruments=IF2601\n");
    const auto p3 = dir.write("i3.ini", "[Logging]\nlog_level=WARN\n");
    GatewayConfig c;
    ASSERT_TRUE(loadGatewayBehaviorConfig(p1, c));
    EXPECT_EQ(c.instruments, (std::vector<std::string>{"rb2601", "cu2602", "ag2612"}));
    ASSERT_TRUE(loadGatewayBehaviorConfig(p2, c));
    EXPECT_EQ(c.instruments, (std::vector<std::string>{"IF2601"}));
    ASSERT_TRUE(loadGatewayBehaviorConfig(p3, c));
    EXPECT_EQ(c.instruments, (std::vector<std::string>{"IF2601"}));
    EXPECT_TRUE(c.ctp.instruments.empty());
}

TEST_F(BehaviorConfigTest, SiteModeFillsCtp) {
    const auto p = dir.write("config_a.ini",
                             "[CTP]\n"
                             "td_front=tcp://127.0.0.1:1\nmd_front=tcp://127.0.0.1:2\n"
                             "broker_id=9999\nuser_id=u\npassword=p\ninvestor_id=i\n"
                             "app_id=a\nauth_code=c\nuser_product_info=upi\nflow_path=./f/\n"
                             "is_production_mode=true\nmd_broker_id=8888\n"
                             "md_is_production_mode=no\nmd_login_with_credentials=off\n"
                             "subscribe_public_topic=1\nsubscribe_private_topic=yes\n"
                             "instruments=rb2601\n"
                             "[Instruments]\ninstruments=cu2602\n");
    GatewayConfig c;
    // Put there to prove that loading replaces the old list instead of adding to it.
    c.ctp.instruments = {"stale"};
    ASSERT_TRUE(loadConfig(p, c));
    EXPECT_EQ(c.ctp.td_front, "tcp://127.0.0.1:1");
    EXPECT_EQ(c.ctp.md_front, "tcp://127.0.0.1:2");
    EXPECT_EQ(c.ctp.broker_id, "9999");
    EXPECT_EQ(c.ctp.password, "p");
    EXPECT_EQ(c.ctp.auth_code, "c");
    EXPECT_EQ(c.ctp.flow_path, "./f/");
    // The flow_path under [CTP] also sets the general one.
    EXPECT_EQ(c.flow_path, "./f/");
    EXPECT_TRUE(c.ctp.is_production_mode);
    EXPECT_EQ(c.ctp.md_broker_id, "8888");
    // Fatal on purpose, because the next line dereferences the optional. The value "no" has to
    // arrive as a set false, not as unset.
    ASSERT_TRUE(c.ctp.md_is_production_mode.has_value());
    EXPECT_FALSE(*c.ctp.md_is_production_mode);
    EXPECT_FALSE(c.ctp.md_login_with_credentials);
    EXPECT_TRUE(c.ctp.subscribe_public_topic && c.ctp.subscribe_private_topic);
    // The connection's list gathers both sections in file order, while the general list takes only
    // the one from [Instruments].
    EXPECT_EQ(c.ctp.instruments, (std::vector<std::string>{"rb2601", "cu2602"}));
    EXPECT_EQ(c.instruments, (std::vector<std::string>{"cu2602"}));

    // Both switches are strict: an unknown word fails the whole load and names the key, the value
    // and the file.
    for (const std::string key : {"md_is_production_mode", "md_login_with_credentials"}) {
        const auto bad = dir.write("bad.ini", "[CTP]\n" + key + "=perhaps\n");
        GatewayConfig b;
        EXPECT_FALSE(loadConfig(bad, b));
        EXPECT_EQ(log.count(LogLevel::ERROR, "Invalid " + key + " value 'perhaps' in " + bad), 1u);
    }
}

// A file with nothing but remarks is a success, unlike a missing one, and must not reset fields
// set before.
TEST_F(BehaviorConfigTest, EmptyFileChangesNothing) {
    const auto p = dir.write("e.ini", "# only a remark\n\n");
    GatewayConfig c;
    c.site_name = "keep";
    ASSERT_TRUE(loadGatewayBehaviorConfig(p, c));
    EXPECT_EQ(c.site_name, "keep");
}

TEST_F(BehaviorConfigTest, OverlayMergeIsAllOrNothing) {
    GatewayConfig c;
    c.log_level = "WARN";
    // The valid log_level stands ahead of the refused broker_id, so a merge that applied lines as
    // it read them would leave DEBUG behind.
    const auto bad = dir.write("bad.overlay.ini", "[Logging]\nlog_level=DEBUG\n[Runtime]\nbroker_id=1\n");
    mergeGatewayBehaviorOverlay(bad, c);
    EXPECT_EQ(c.log_level, "WARN");
    EXPECT_EQ(log.count(LogLevel::ERROR, "Rejected site overlay, continuing with defaults: " + bad), 1u);

    // Here broker_id sits under [CTP], where it is skipped rather than refused, so the rest of the
    // overlay is applied.
    const auto good = dir.write("good.overlay.ini",
                                "[Logging]\nlog_level=DEBUG\n[CTP]\nbroker_id=1\n");
    mergeGatewayBehaviorOverlay(good, c);
    EXPECT_EQ(c.log_level, "DEBUG");
    EXPECT_EQ(c.ctp.broker_id, "");

    mergeGatewayBehaviorOverlay(dir.file("missing.ini"), c);
    EXPECT_EQ(log.count(LogLevel::WARN, "Site overlay not found, using defaults: " + dir.file("missing.ini")), 1u);
    const std::string folder = dir.file("folder.ini");
    std::filesystem::create_directories(folder);
    mergeGatewayBehaviorOverlay(folder, c);  // a folder is not a regular file
    EXPECT_EQ(log.count(LogLevel::WARN, "Site overlay not found, using defaults: " + folder), 1u);

    // The cases above have already logged, so the count is compared with the one before the call.
    // An empty path means that no overlay was asked for and is passed over without a warning.
    const std::size_t before = log.linesFrom("behavior_config").size();
    mergeGatewayBehaviorOverlay("", c);
    EXPECT_EQ(log.linesFrom("behavior_config").size(), before) << log.all();
}

TEST_F(BehaviorConfigTest, SummaryLineExactText) {
    GatewayConfig c;
    c.site_name = "Demo";
    c.ctp.broker_id = "9999";
    c.ctp.td_front = "tcp://127.0.0.1:1";
    c.ctp.md_front = "tcp://127.0.0.1:2";
    c.ctp.app_id = "app";
    c.ctp.auth_code = "SECRETCODE";
    c.ctp.password = "hunter2";
    c.ctp.user_id = "user-77";
    c.ctp.instruments = {"a", "b"};
    // Set explicitly, so the summary prints false; left unset it would print inherit, as the end
    // of this test shows.
    c.ctp.md_is_production_mode = false;
    logGatewayConfig("site:demo", c);
    // Lengths come from the values above: "hunter2" has 7 characters and "SECRETCODE" has 10. The
    // empty md_broker_id prints as "-", and the two instruments print as a count.
    const std::string expected =
        "Loaded runtime site config: source=site:demo, site_name=Demo, ctp.broker_id_present=true, "
        "ctp.md_broker_id=-, ctp.md_is_production_mode=false, ctp.md_login_with_credentials=true, "
        "ctp.connection_config_complete=true, ctp.instruments=2, "
        "conditional.trading_phase_filter_enabled=true, conditional.market_data_stale_after_seconds=5, "
        "close_freeze.shadow_enabled=true, close_freeze.enforcement_enabled=false, "
        "close_freeze.fresh_install_mode=false, recovery.deadline_ms=30000, "
        "recovery.durable_submission_recovery_enabled=false, logging.log_level=INFO, "
        "logging.log_folder=logs, credentials.password_present=true, credentials.password_length=7, "
        "credentials.auth_code_present=true, credentials.auth_code_length=10";
    const auto lines = log.linesFrom("behavior_config");
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_EQ(lines[0].first, LogLevel::INFO);
    const std::string& line = lines[0].second;
    // Guards the subtraction below, which is unsigned and would wrap around on a line that is too
    // short.
    ASSERT_GE(line.size(), expected.size());
    // Only the end of the line is compared, so text the logger puts ahead of the message does not
    // matter.
    EXPECT_EQ(line.substr(line.size() - expected.size()), expected);
    // Searches the whole line, including whatever precedes the summary, for the password, the
    // authentication code and the user id.
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
    EXPECT_EQ(line.find("SECRETCODE"), std::string::npos);
    EXPECT_EQ(line.find("user-77"), std::string::npos);

    GatewayConfig d;
    d.ctp.md_broker_id = "7777";
    EXPECT_NE(gatewayConfigSummary("x", d).find("ctp.md_broker_id=7777, ctp.md_is_production_mode=inherit"),
              std::string::npos);
}

}  // namespace
