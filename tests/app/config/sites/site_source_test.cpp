/*
 * Checks how the list of sites is built, from the id derived from one ini name up to the choice
 * between whole sources. A load tries an explicit catalog alone if one is named; otherwise it
 * takes the default catalog, then, if legacy use is allowed, the environment catalog and last the
 * folder of ini files. The fixture tests write their inputs into a temporary folder, run a scan or
 * a load, and compare the definitions, the error text or the captured warnings. Some tests reuse
 * one request and result for several loads, so they also show that nothing of an earlier load is
 * left behind.
 */
#include "config/site_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog_test_helpers.h"
#include "log_capture.h"
#include "test_util.h"

namespace {

// Warnings of the site configuration code.
std::size_t siteWarnings(const testutil::LogCapture& log) {
    // Filtering by source keeps unrelated warnings out of the total, so a test can demand an exact
    // number and thereby exclude any extra warning from this code.
    return log.count(testutil::atLevel(LogLevel::WARN) &&
                     (testutil::fromSource("site_") || testutil::fromSource("behavior_config") ||
                      testutil::fromSource("catalog_")));
}

using json = nlohmann::json;
namespace fs = std::filesystem;

// An empty siteName leaves out the whole [Site] section, which is how a test gets a file without a
// site name. The other settings are complete, so such a file is still usable.
std::string legacyFile(const std::string& siteName, const std::string& broker = "9999") {
    std::string s;
    if (!siteName.empty()) s += "[Site]\nname=" + siteName + "\n";
    s += "[CTP]\ntd_front=tcp://10.0.0.1:41205\nmd_front=tcp://10.0.0.1:41213\n";
    s += "broker_id=" + broker + "\napp_id=client_app\nauth_code=CODE\n";
    // The blank after the comma is deliberate input: the scan must return "ag2512" without it.
    s += "md_is_production_mode=true\ninstruments=rb2510, ag2512\n";
    return s;
}

// Sites are written in the order of ids, so a test can pass them unsorted and see whether the
// loader sorts them.
std::string catalogText(const std::vector<std::string>& ids) {
    // Starting from an explicit array keeps "sites" an array even when ids is empty; a default
    // json value would be written as null.
    json sites = json::array();
    for (const auto& id : ids) {
        sites.push_back({{"site_id", id},
                         {"site_name", "Site " + id},
                         {"ctp",
                          {{"broker_id", "9999"},
                           {"td_front", "tcp://a:1"},
                           {"md_front", "tcp://a:2"},
                           {"app_id", "app"},
                           {"auth_code", "code"}}}});
    }
    // Each inner list is a pair that begins with a string, so nlohmann builds an object here and
    // not an array of arrays.
    return json{{"version", 1}, {"sites", sites}}.dump();
}

// Gives each test its own folder and log capture, so files and warnings of one test cannot affect
// the counts of another.
class SiteSourceTest : public ::testing::Test {
  protected:
    // The tests do not depend on the key; keep a stray variable from leaking in.
    catalog_test::ScopedEnv env{"SITES_CATALOG_KEY_HEX", std::nullopt};
    testutil::TempDir dir;
    testutil::LogCapture log;

    // Catalog files are written beside this subfolder, not into it, so a folder scan lists only
    // what addLegacy put there.
    std::string legacyDir() const { return dir.file("legacy"); }
    // Returns the path of the written file, which the tests need to build the exact warning text.
    std::string addLegacy(const std::string& name, const std::string& content) {
        return dir.write("legacy/" + name, content);
    }

    // Keeps the order of the definitions, so comparing the result checks the sorting as well as
    // the set of ids.
    static std::vector<std::string> ids(const std::vector<SiteDefinition>& defs) {
        std::vector<std::string> out;
        for (const auto& d : defs) out.push_back(d.site_id);
        return out;
    }
};

// ---- site id of a legacy file ----

TEST(LegacySiteId, FromFileName) {
    // An empty expected id means the name is refused. In the first row the prefix and the last
    // extension go, letters become lower case, and "-" and "." turn into "_", giving
    // "foo_bar_rev2". Replacement works per byte, so the two-byte character after "x" yields two
    // underscores. A leading digit or underscore is refused, as is an empty rest, and 32
    // characters is the longest id accepted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"config_Foo-Bar.rev2.ini", "foo_bar_rev2"},
        {"config_simnow.ini", "simnow"},
        {"config_a b.ini", "a_b"},
        {"config_\xc3\xa9t\xc3\xa9.ini", ""},  // non-ASCII first byte becomes "_"
        {"config_x\xc3\xa9.ini", "x__"},
        {"config_1abc.ini", ""},
        {"config_.ini", ""},
        {"config_" + std::string(32, 'a') + ".ini", std::string(32, 'a')},
        {"config_" + std::string(33, 'a') + ".ini", ""},
        {"other.ini", "other"},  // the prefix is optional for the rule itself
        {"config_UPPER", "upper"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(makeSiteIdFromConfigFile(c.first), c.second) << c.first;
    }
}

// ---- legacy folder scan ----

TEST_F(SiteSourceTest, ScanReadsSitesSortedWithTheirSettings) {
    // Written in reverse order of the expected result, and the second file has no site name, so
    // one scan covers both the sorting and the fallback name.
    addLegacy("config_zeta.ini", legacyFile("Zeta Futures"));
    addLegacy("config_Alpha.ini", legacyFile(""));
    const auto defs = scanGatewaySiteDefinitions(legacyDir());
    ASSERT_EQ(ids(defs), (std::vector<std::string>{"alpha", "zeta"}));
    const SiteDefinition& a = defs[0];
    EXPECT_EQ(a.site_name, "alpha");  // no name in the file: the id
    EXPECT_EQ(a.broker_id, "9999");
    EXPECT_EQ(a.node_type, "site");
    EXPECT_TRUE(a.parent_id.empty() && a.website_url.empty() && a.open_account_url.empty());
    EXPECT_TRUE(a.behavior_overlay.empty());
    // The id is lower case, but the recorded path keeps the spelling of the file on disk.
    EXPECT_EQ(a.config_file, (fs::path(legacyDir()) / "config_Alpha.ini").string());
    EXPECT_EQ(a.ctp.td_front, "tcp://10.0.0.1:41205");
    EXPECT_EQ(a.ctp.md_front, "tcp://10.0.0.1:41213");
    EXPECT_EQ(a.ctp.app_id, "client_app");
    EXPECT_EQ(a.ctp.auth_code, "CODE");
    // The setting is optional; value_or(false) makes a missing value fail here just like a false
    // one.
    EXPECT_TRUE(a.ctp.md_is_production_mode.value_or(false));
    EXPECT_EQ(a.ctp.instruments, (std::vector<std::string>{"rb2510", "ag2512"}));
    EXPECT_EQ(defs[1].site_name, "Zeta Futures");

    // The shorter site list must agree with the definitions in order, names and broker.
    const auto sites = scanGatewaySites(legacyDir());
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].site_id, "alpha");
    EXPECT_EQ(sites[1].site_name, "Zeta Futures");
    EXPECT_EQ(sites[1].broker_id, "9999");
    // Covers both scans above, since the capture runs for the whole test.
    EXPECT_EQ(siteWarnings(log), 0u) << log.all();
}

TEST_F(SiteSourceTest, ScanSkipsUnusableFilesWithTheirWarnings) {
    // One usable file among the bad ones shows that a skipped file does not end the scan.
    addLegacy("config_good.ini", legacyFile("Good"));
    // Ignored silently: wrong prefix or extension case, other extension, the template.
    addLegacy("Config_x.ini", legacyFile("x"));
    addLegacy("config_x.INI", legacyFile("x"));
    addLegacy("config_x.txt", legacyFile("x"));
    addLegacy("config_templete.ini", legacyFile("template"));
    // A folder whose name fits the pattern must be passed over without being read as a config.
    fs::create_directories(dir.file("legacy/config_folder.ini"));
    // Skipped with a warning each.
    const std::string unreadable =
        addLegacy("config_broken.ini", "[CTP]\nmd_login_with_credentials=maybe\n");
    // This file can be read but lacks both fronts, while the one before fails earlier because
    // "maybe" is no boolean. The two cases have different warnings.
    const std::string incomplete = addLegacy("config_nofront.ini", "[CTP]\nbroker_id=1\n");
    // The content is complete here and in the next file; only the name is at fault, by a leading
    // digit and then by 33 characters, one over the limit.
    const std::string badId = addLegacy("config_1abc.ini", legacyFile("bad"));
    const std::string longId =
        addLegacy("config_" + std::string(33, 'l') + ".ini", legacyFile("l"));

    EXPECT_EQ(ids(scanGatewaySiteDefinitions(legacyDir())), std::vector<std::string>{"good"});
    EXPECT_EQ(log.count(LogLevel::WARN, "Skipping site config that cannot be read: " + unreadable),
              1u);
    EXPECT_EQ(log.count(LogLevel::WARN, "Skipping invalid site config: " + incomplete +
                                            " (requires broker_id, td_front and md_front)"),
              1u);
    EXPECT_EQ(
        log.count(LogLevel::WARN, "Skipping invalid legacy site_id from config file: " + badId),
        1u);
    EXPECT_EQ(
        log.count(LogLevel::WARN, "Skipping invalid legacy site_id from config file: " + longId),
        1u);
    // The exact total also covers ignored entries that are not looked up by name below, such as
    // the folder.
    EXPECT_EQ(siteWarnings(log), 4u) << log.all();
    EXPECT_FALSE(log.contains("config_x"));
    EXPECT_FALSE(log.contains("templete"));
}

// Both names reduce to the id "a_b", since "-" is replaced by "_". Only one definition may remain,
// and the warning must name the file that lost.
TEST_F(SiteSourceTest, CollidingIdsKeepTheFirstListedFile) {
    addLegacy("config_a-b.ini", legacyFile("Dash"));
    addLegacy("config_a_b.ini", legacyFile("Underscore"));
    // Which one the folder lists first is up to the file system; find out the same way.
    std::string first;
    // The standard leaves the listing order open, so the test takes the first entry instead of
    // assuming one. Both files must be written before this, and the folder must stay unchanged
    // until the scan.
    for (const auto& e : fs::directory_iterator(legacyDir())) {
        first = e.path().filename().string();
        break;
    }
    const std::string second = first == "config_a-b.ini" ? "config_a_b.ini" : "config_a-b.ini";
    const auto defs = scanGatewaySiteDefinitions(legacyDir());
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].site_id, "a_b");
    EXPECT_EQ(defs[0].site_name, first == "config_a-b.ini" ? "Dash" : "Underscore");
    EXPECT_EQ(log.count(LogLevel::WARN, "Skipping duplicate site_id 'a_b' from config file: " +
                                            (fs::path(legacyDir()) / second).string()),
              1u);
}

// A path that does not exist and a path to a regular file give the same warning and an empty list,
// not an exception.
TEST_F(SiteSourceTest, MissingFolderIsWarnedAbout) {
    EXPECT_TRUE(scanGatewaySiteDefinitions(dir.file("nowhere")).empty());
    const std::string file = dir.write("plain.txt", "x");
    EXPECT_TRUE(scanGatewaySiteDefinitions(file).empty());
    EXPECT_EQ(log.count(LogLevel::WARN,
                        "Site directory not found or not a directory: " + dir.file("nowhere")),
              1u);
    EXPECT_EQ(log.count(LogLevel::WARN, "Site directory not found or not a directory: " + file),
              1u);
}

// ---- source selection ----

TEST_F(SiteSourceTest, ExplicitCatalogWinsAndNeverFallsBack) {
    // Both catalogs are valid and hold different ids, so a wrong choice would show up as "def".
    const std::string explicitPath = dir.write("explicit.json", catalogText({"ex"}));
    const std::string defaultPath = dir.write("sites.catalog.json", catalogText({"def"}));
    GatewaySiteSourceRequest req;
    req.explicit_catalog = explicitPath;
    req.default_catalog = defaultPath;
    GatewaySiteSourceResult result;
    // Leftovers are planted on purpose: a successful load must clear the error and replace the
    // three empty sites, not append to them.
    result.error = "stale";
    result.sites.resize(3);
    ASSERT_TRUE(loadGatewaySiteSource(req, result));
    EXPECT_EQ(result.source, explicitPath);
    EXPECT_TRUE(result.error.empty());
    ASSERT_EQ(result.sites.size(), 1u);
    EXPECT_EQ(result.sites[0].site_id, "ex");
    ASSERT_EQ(result.definitions.size(), 1u);
    EXPECT_EQ(result.definitions[0].ctp.td_front, "tcp://a:1");

    // The default catalog is still valid, and a usable legacy folder is added and allowed below.
    // The load must fail all the same, because a named catalog that is broken may not be silently
    // replaced by another source.
    const std::string broken = dir.write("broken.json", "{\"version\": 7}");
    req.explicit_catalog = broken;
    req.allow_legacy = true;
    addLegacy("config_x.ini", legacyFile("x"));
    req.legacy_site_dir = legacyDir();
    EXPECT_FALSE(loadGatewaySiteSource(req, result));
    EXPECT_EQ(result.error, "Failed to load explicit site catalog: " + broken +
                                " (unsupported or missing catalog version)");
    // The result still held the earlier successful load, so these checks show that a failure
    // empties it.
    EXPECT_TRUE(result.sites.empty());
    EXPECT_TRUE(result.definitions.empty());
    EXPECT_TRUE(result.source.empty());
}

TEST_F(SiteSourceTest, DefaultCatalog) {
    // Ids are given as "zz", "aa" and expected back sorted.
    const std::string defaultPath = dir.write("sites.catalog.json", catalogText({"zz", "aa"}));
    GatewaySiteSourceRequest req;
    req.default_catalog = defaultPath;
    GatewaySiteSourceResult result;
    ASSERT_TRUE(loadGatewaySiteSource(req, result)) << result.error;
    EXPECT_EQ(result.source, defaultPath);
    EXPECT_EQ(ids(result.definitions), (std::vector<std::string>{"aa", "zz"}));
    EXPECT_EQ(result.sites.size(), 2u);
}

TEST_F(SiteSourceTest, NoCatalogWithoutLegacyAborts) {
    GatewaySiteSourceRequest req;
    req.default_catalog = dir.file("sites.catalog.json");
    req.legacy_site_dir = legacyDir();
    addLegacy("config_x.ini", legacyFile("x"));  // not used without the flag
    GatewaySiteSourceResult result;
    EXPECT_FALSE(loadGatewaySiteSource(req, result));
    // The text starts with the outcome and adds one "; source=path (reason)" part for each catalog
    // that was tried or refused.
    EXPECT_EQ(result.error, "No valid site catalog; production startup aborted; default=" +
                                req.default_catalog + " (cannot open catalog)");

    // Only possible when called directly: an environment catalog with the flag off.
    req.env_catalog = dir.write("env.json", catalogText({"env"}));
    // The environment catalog is valid, yet with the flag off it is only reported as disabled. The
    // error is written anew, so the default part appears once.
    EXPECT_FALSE(loadGatewaySiteSource(req, result));
    EXPECT_EQ(result.error,
              "No valid site catalog; production startup aborted; default=" + req.default_catalog +
                  " (cannot open catalog); env=" + req.env_catalog + " (legacy disabled)");

    // An empty path means the source was not given: it is left out of the message instead of being
    // reported as unreadable.
    req.default_catalog.clear();
    req.env_catalog.clear();
    EXPECT_FALSE(loadGatewaySiteSource(req, result));
    EXPECT_EQ(result.error, "No valid site catalog; production startup aborted");
}

// The default catalog does not exist, so the load moves on to the environment one. Its path as the
// source shows that it is taken ahead of the legacy folder.
TEST_F(SiteSourceTest, EnvironmentCatalogNeedsTheLegacyFlag) {
    GatewaySiteSourceRequest req;
    req.default_catalog = dir.file("sites.catalog.json");
    req.env_catalog = dir.write("env.json", catalogText({"env"}));
    req.allow_legacy = true;
    req.legacy_site_dir = legacyDir();
    GatewaySiteSourceResult result;
    ASSERT_TRUE(loadGatewaySiteSource(req, result)) << result.error;
    EXPECT_EQ(result.source, req.env_catalog);
    EXPECT_EQ(ids(result.definitions), std::vector<std::string>{"env"});
}

TEST_F(SiteSourceTest, LegacyFolderAfterFailedCatalogs) {
    addLegacy("config_zeta.ini", legacyFile("Zeta"));
    // A broker of its own lets the test see that each site keeps the settings of its own file.
    addLegacy("config_alpha.ini", legacyFile("Alpha", "1234"));
    GatewaySiteSourceRequest req;
    req.default_catalog = dir.file("sites.catalog.json");  // missing
    req.env_catalog = dir.write("env.json", "not json");   // broken
    req.allow_legacy = true;
    req.legacy_site_dir = legacyDir();
    GatewaySiteSourceResult result;
    ASSERT_TRUE(loadGatewaySiteSource(req, result)) << result.error;
    // The "legacy:" prefix marks a folder as the source, where a catalog is given by its bare
    // path.
    EXPECT_EQ(result.source, "legacy:" + legacyDir());
    EXPECT_EQ(ids(result.definitions), (std::vector<std::string>{"alpha", "zeta"}));
    ASSERT_EQ(result.sites.size(), 2u);
    EXPECT_EQ(result.sites[0].site_id, "alpha");
    EXPECT_EQ(result.sites[0].broker_id, "1234");
    EXPECT_EQ(result.sites[1].site_name, "Zeta");
    // The reasons noted for the two failed catalogs must not remain once the folder has supplied
    // sites.
    EXPECT_TRUE(result.error.empty());
}

TEST_F(SiteSourceTest, EmptyLegacyFolderNamesEverySource) {
    // The folder exists, but its only file is the template, which the scan ignores, so it yields
    // no site.
    addLegacy("config_templete.ini", legacyFile("template"));
    GatewaySiteSourceRequest req;
    req.default_catalog = dir.file("sites.catalog.json");
    req.env_catalog = dir.write("env.json", "{\"version\":1,\"sites\":[]}");
    req.allow_legacy = true;
    req.legacy_site_dir = legacyDir();
    GatewaySiteSourceResult result;
    EXPECT_FALSE(loadGatewaySiteSource(req, result));
    // The folder, as the last source tried, leads the message, followed by default and env. Their
    // reasons differ because one file is missing and the other parses but has an empty sites
    // array.
    EXPECT_EQ(result.error, "No valid legacy site config found in: " + legacyDir() +
                                "; default=" + req.default_catalog +
                                " (cannot open catalog); env=" + req.env_catalog +
                                " (missing non-empty sites array)");
    EXPECT_TRUE(result.sites.empty() && result.definitions.empty() && result.source.empty());
}

// The same file is loaded twice, first without the key and then with it, so only the environment
// variable differs between failure and success.
TEST_F(SiteSourceTest, PackedCatalogThroughTheSource) {
    // An encrypted catalog loads only with the key it was made under.
    const std::string key = catalog_test::hexToBytes(catalog_test::kTestKeyHex);
    json node = {{"site_id", "packed"},
                 {"site_name", "Packed"},
                 {"ctp",
                  {{"broker_id", "9999"},
                   {"td_front", "tcp://a:1"},
                   {"md_front", "tcp://a:2"},
                   {"app_id", "app"},
                   {"auth_code", "code"}}}};
    // The packed form is a bare array of packed nodes, without the version and sites wrapper that
    // catalogText writes.
    const std::string path =
        dir.write("sites.catalog.json", json::array({catalog_test::packNode(key, node)}).dump());
    GatewaySiteSourceRequest req;
    req.explicit_catalog = path;
    GatewaySiteSourceResult result;
    EXPECT_FALSE(loadGatewaySiteSource(req, result));
    EXPECT_EQ(result.error, "Failed to load explicit site catalog: " + path +
                                " (catalog field authentication failed)");
    // Set only after the failed load, which shows that the key is read at each load and not
    // remembered. As a local it is destroyed before the fixture's own env, so the two changes to
    // the variable are undone in reverse order.
    catalog_test::ScopedEnv withKey("SITES_CATALOG_KEY_HEX", catalog_test::kTestKeyHex);
    ASSERT_TRUE(loadGatewaySiteSource(req, result)) << result.error;
    EXPECT_EQ(ids(result.definitions), std::vector<std::string>{"packed"});
}

}  // namespace
