/*
 * Tests SiteCatalog::load end to end: each test writes a catalog into a temporary folder, loads
 * it, and checks the resulting sites, definitions, error text, log lines and overlay files. Three
 * formats are covered: plain version 1 objects, version 2 objects with encrypted fields, and
 * packed arrays whose elements are wholly encrypted. The builders produce a valid catalog, and the
 * error tables then break one thing at a time. The fixture sets the key variable to the test key
 * for the whole test, and blocks that need another key override it. Many tests rest on one rule: a
 * refused load leaves no content in the catalog and the overlay folder unchanged.
 */
#include "config/site_catalog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "catalog_test_helpers.h"
#include "config/catalog_crypto.h"
#include "file_size_limit.h"
#include "log_capture.h"
#include "test_util.h"

namespace {

// What the catalog code logs (the catalog and its decryption).
std::vector<testutil::LogLine> catalogLines(const testutil::LogCapture& log) {
    return log.select(testutil::fromSource("site_catalog") || testutil::fromSource("catalog_"));
}

using catalog_test::base64Encode;
using catalog_test::encryptedField;
using catalog_test::hexToBytes;
using catalog_test::packNode;
using catalog_test::packText;
using catalog_test::ScopedEnv;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Overrides the compiled-in key. The fixture sets it, and a nested ScopedEnv replaces or removes
// it for a block.
const char* kEnv = "SITES_CATALOG_KEY_HEX";

// The smallest login block that loads in version 1 and in packed catalogs. The tests compare
// loaded values with these literals, so a change here must be repeated there.
json plainCtp() {
    return {{"broker_id", "9999"},
            {"td_front", "tcp://10.0.0.1:41205"},
            {"md_front", "tcp://10.0.0.1:41213"},
            {"app_id", "client_orvex_1.0"},
            {"auth_code", "AUTHCODE0001"}};
}

json v1Site(const std::string& id) {
    return {{"site_id", id}, {"site_name", "Site " + id}, {"ctp", plainCtp()}};
}

json v1Catalog(std::vector<json> sites) { return {{"version", 1}, {"sites", sites}}; }

// Swaps four plain values for encrypted objects and leaves broker_id as text, since version 2
// expects that field in the clear.
json encryptedCtp(const std::string& key) {
    json ctp = plainCtp();
    // Each field gets its own seed and so its own nonce, 1 for td_front up to 4 for auth_code. The
    // swapped-nonce case in the error table relies on the nonces being different.
    int seed = 1;
    for (const char* k : {"td_front", "md_front", "app_id", "auth_code"}) {
        ctp[k] = encryptedField(key, ctp[k].get<std::string>(), seed++);
    }
    return ctp;
}

// Keeps the ids in the order given. Every site has the same login values, which lets one set of
// expectations serve for all of them.
json v2Catalog(const std::string& key, std::vector<std::string> ids) {
    json sites = json::array();
    for (const auto& id : ids) {
        sites.push_back({{"site_id", id}, {"site_name", "Site " + id}, {"ctp", encryptedCtp(key)}});
    }
    return {{"version", 2},
            {"crypto", {{"alg", "aes-256-gcm"}, {"kid", "catalog-v1"}}},
            {"sites", sites}};
}

// Has no node_type on purpose: a node without one is loaded as a site.
json packedSite(const std::string& id) {
    return {{"site_id", id}, {"site_name", "Site " + id}, {"ctp", plainCtp()}};
}

// A group only structures the list and needs no ctp block. It cannot be logged in to, so a catalog
// of nothing but groups is refused.
json packedGroup(const std::string& id) {
    return {{"node_type", "group"}, {"site_id", id}, {"site_name", "Group " + id}};
}

// Common ground for the tests: the key override, a private folder and a log capture, all created
// before the test body and released after it.
class SiteCatalogTest : public ::testing::Test {
  protected:
    ScopedEnv env{kEnv, catalog_test::kTestKeyHex};
    const std::string key = hexToBytes(catalog_test::kTestKeyHex);
    testutil::TempDir dir;
    testutil::LogCapture log;

    // Both writers use one file name, so a later catalog in the same test takes the place of the
    // earlier one, as an update on disk would.
    std::string write(const json& j) { return dir.write("sites.catalog.json", j.dump(2)); }
    std::string writeText(const std::string& text) { return dir.write("sites.catalog.json", text); }

    // A packed catalog, one element per node, under the test key.
    std::string writePacked(const std::vector<json>& nodes) {
        json arr = json::array();
        // Counting up gives each node its own nonce under the shared key.
        int seed = 1;
        for (const auto& n : nodes) arr.push_back(packNode(key, n, seed++));
        return write(arr);
    }

    // Loads into a new SiteCatalog and returns the error text. It also checks on every call that a
    // refused load leaves both lists empty, so callers need to compare only the message.
    std::string loadError(const std::string& path) {
        SiteCatalog catalog;
        std::string error;
        EXPECT_FALSE(catalog.load(path, &error));
        EXPECT_TRUE(catalog.sites().empty());
        EXPECT_TRUE(catalog.definitions().empty());
        return error;
    }

    // The loader puts overlay files into a "sites" folder next to the catalog file.
    std::string overlayDir() const { return dir.file("sites"); }

    // Names and contents of everything in the overlay folder.
    std::vector<std::pair<std::string, std::string>> overlayFolderState() const {
        std::vector<std::pair<std::string, std::string>> state;
        // A missing folder gives the same result as an empty one. A test that cares whether the
        // folder was created has to ask for that itself.
        if (!fs::exists(overlayDir())) return state;
        for (const auto& e : fs::directory_iterator(overlayDir())) {
            state.emplace_back(
                e.path().filename().string(),
                e.is_regular_file() ? testutil::readFile(e.path().string()) : "<dir>");
        }
        // directory_iterator promises no order, so two snapshots could not be compared without
        // sorting.
        std::sort(state.begin(), state.end());
        return state;
    }
};

// ---- object catalogs ----

TEST_F(SiteCatalogTest, Version1LoadsSortedWithDefaultsAndOverlayPath) {
    // zeta sets every optional field to something other than its default and alpha sets none, so
    // the checks below cover both the parsing and the defaults.
    json zeta = v1Site("zeta");
    zeta["ctp"]["user_product_info"] = "orvex";
    zeta["ctp"]["subscribe_public_topic"] = true;
    zeta["ctp"]["subscribe_private_topic"] = true;
    zeta["ctp"]["is_production_mode"] = true;
    zeta["ctp"]["md_broker_id"] = "8888";
    zeta["ctp"]["md_is_production_mode"] = false;
    zeta["ctp"]["md_login_with_credentials"] = false;
    // Unknown keys in ctp are ignored rather than refused.
    zeta["ctp"]["unknown_key"] = 12;
    zeta["behavior_overlay"] = "overlays/zeta.ini";
    json alpha = v1Site("alpha");
    // An empty overlay path is allowed and means no overlay; it must not be resolved to the
    // catalog's folder.
    alpha["behavior_overlay"] = "";
    json cat = v1Catalog({zeta, alpha});
    cat["crypto"] = {{"alg", "none"}, {"kid", "no-such-key"}};  // not read in version 1
    // Text after the first JSON value is not examined.
    const std::string path = writeText(cat.dump() + "\n trailing garbage {");

    SiteCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.load(path, &error)) << error;
    ASSERT_EQ(catalog.sites().size(), 2u);
    ASSERT_EQ(catalog.definitions().size(), 2u);
    // The file lists zeta first, so finding alpha here shows that object catalogs are sorted by
    // id.
    EXPECT_EQ(catalog.sites()[0].site_id, "alpha");
    EXPECT_EQ(catalog.sites()[1].site_id, "zeta");
    EXPECT_EQ(catalog.sites()[1].broker_id, "9999");
    EXPECT_EQ(catalog.sites()[1].node_type, "site");

    const SiteDefinition& a = catalog.definitions()[0];
    const SiteDefinition& z = catalog.definitions()[1];
    EXPECT_EQ(a.site_id, "alpha");
    EXPECT_EQ(a.site_name, "Site alpha");
    EXPECT_EQ(a.broker_id, "9999");
    EXPECT_EQ(a.node_type, "site");
    EXPECT_TRUE(a.parent_id.empty() && a.website_url.empty() && a.open_account_url.empty());
    EXPECT_TRUE(a.behavior_overlay.empty());
    EXPECT_TRUE(a.config_file.empty());
    EXPECT_EQ(a.ctp.td_front, "tcp://10.0.0.1:41205");
    EXPECT_EQ(a.ctp.md_front, "tcp://10.0.0.1:41213");
    EXPECT_EQ(a.ctp.app_id, "client_orvex_1.0");
    EXPECT_EQ(a.ctp.auth_code, "AUTHCODE0001");
    EXPECT_FALSE(a.ctp.subscribe_public_topic || a.ctp.subscribe_private_topic ||
                 a.ctp.is_production_mode);
    // An optional keeps "not stated" apart from an explicit false, which zeta sets and which is
    // checked below.
    EXPECT_FALSE(a.ctp.md_is_production_mode.has_value());
    EXPECT_TRUE(a.ctp.md_login_with_credentials);
    EXPECT_TRUE(a.ctp.user_id.empty() && a.ctp.password.empty() && a.ctp.investor_id.empty());

    EXPECT_EQ(z.ctp.user_product_info, "orvex");
    EXPECT_TRUE(z.ctp.subscribe_public_topic && z.ctp.subscribe_private_topic &&
                z.ctp.is_production_mode);
    EXPECT_EQ(z.ctp.md_broker_id, "8888");
    ASSERT_TRUE(z.ctp.md_is_production_mode.has_value());
    EXPECT_FALSE(*z.ctp.md_is_production_mode);
    EXPECT_FALSE(z.ctp.md_login_with_credentials);
    // The relative path from the file is joined to the catalog's folder. The overlay file was
    // never created, so loading does not require it to exist.
    EXPECT_EQ(z.behavior_overlay, (fs::path(dir.path()) / "overlays/zeta.ini").string());

    ASSERT_TRUE(catalog.findSite("zeta").has_value());
    EXPECT_EQ(catalog.findSite("zeta")->ctp.md_broker_id, "8888");
    // Lookup needs the exact id: neither a prefix nor a different case matches.
    EXPECT_FALSE(catalog.findSite("zet").has_value());
    EXPECT_FALSE(catalog.findSite("Zeta").has_value());
    EXPECT_TRUE(catalogLines(log).empty()) << log.all();  // object catalogs log nothing
}

TEST_F(SiteCatalogTest, SiteIdRule) {
    // The accepted ids show the rule: a lower-case letter first, then lower-case letters, digits
    // or underscores, up to 32 characters in all.
    for (const std::string& id :
         std::vector<std::string>{"a", "a_1", std::string(32, 'b'), "z9_"}) {
        EXPECT_TRUE(isCatalogSiteId(id)) << id;
    }
    // The 33-character id is one past the limit. "a\n" fails as well, so a trailing line break is
    // not forgiven.
    for (const std::string& id : std::vector<std::string>{
             "", "Alpha", "1abc", "_a", std::string(33, 'b'), "a-b", "a b", "a\n", "\xc3\xa9t"}) {
        EXPECT_FALSE(isCatalogSiteId(id)) << id;
    }
    SiteCatalog catalog;
    // Loads ids of length 1 and 32, so both ends of the range are tried through the loader and not
    // just through the function.
    ASSERT_TRUE(catalog.load(write(v1Catalog({v1Site("a"), v1Site(std::string(32, 'q'))}))));
    EXPECT_EQ(catalog.definitions().size(), 2u);
}

TEST_F(SiteCatalogTest, Version2DecryptsUnderItsKeyOnly) {
    const std::string path = write(v2Catalog(key, {"zeta", "alpha"}));
    SiteCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.load(path, &error)) << error;
    ASSERT_EQ(catalog.definitions().size(), 2u);
    for (const auto& d : catalog.definitions()) {
        EXPECT_EQ(d.ctp.td_front, "tcp://10.0.0.1:41205");
        EXPECT_EQ(d.ctp.md_front, "tcp://10.0.0.1:41213");
        EXPECT_EQ(d.ctp.app_id, "client_orvex_1.0");
        EXPECT_EQ(d.ctp.auth_code, "AUTHCODE0001");
        EXPECT_EQ(d.broker_id, "9999");
    }
    EXPECT_EQ(catalog.definitions()[0].site_id, "alpha");

    // Names zeta although alpha sorts first: sites are read in file order and sorted later.
    // td_front is the first encrypted field to be read.
    const std::string wrongKey =
        "catalog field authentication failed for field: td_front for site: zeta";
    {
        ScopedEnv other(kEnv, catalog_test::kOtherKeyHex);
        EXPECT_EQ(loadError(path), wrongKey);
    }
    {
        // With the override gone, the kid in the file selects the built-in key, which did not seal
        // these fields.
        ScopedEnv builtIn(kEnv, std::nullopt);
        EXPECT_EQ(loadError(path), wrongKey);
    }
}

TEST_F(SiteCatalogTest, Version2UnderTheBuiltInKey) {
    // The kid is checked only when no override is set, so the variable has to be absent for the
    // two refusals at the end.
    ScopedEnv builtIn(kEnv, std::nullopt);
    const std::string builtInKey = hexToBytes(catalog_test::configuredKeyHex());
    // Stops here if the build cache gave no key; encryptGcm reads 32 bytes through a bare pointer.
    ASSERT_EQ(builtInKey.size(), 32u);
    json cat = v2Catalog(builtInKey, {"alpha"});
    SiteCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.load(write(cat), &error)) << error;
    EXPECT_EQ(catalog.definitions().at(0).ctp.auth_code, "AUTHCODE0001");

    // A kid that merely looks similar is refused by name before any field is decrypted.
    cat["crypto"]["kid"] = "catalog-v2";
    EXPECT_EQ(loadError(write(cat)), "unknown catalog crypto kid: catalog-v2");
    cat["crypto"]["kid"] = "Catalog-v1";
    EXPECT_EQ(loadError(write(cat)), "unknown catalog crypto kid: Catalog-v1");
}

TEST_F(SiteCatalogTest, OneFlippedByteIsRefused) {
    json cat = v2Catalog(key, {"alpha"});
    std::string c;
    // Works on the decoded bytes so that each change hits exactly one byte. AUTHCODE0001 has 12
    // bytes, so with the tag the loop runs 28 times.
    ASSERT_TRUE(catalog_crypto::base64Decode(
        cat["sites"][0]["ctp"]["auth_code"]["c"].get<std::string>(), &c));
    for (std::size_t i = 0; i < c.size(); ++i) {
        json tampered = cat;
        std::string t = c;
        // Flips the lowest bit, which always changes the byte.
        t[i] = static_cast<char>(t[i] ^ 0x01);
        tampered["sites"][0]["ctp"]["auth_code"]["c"] = base64Encode(t);
        EXPECT_EQ(loadError(write(tampered)),
                  "catalog field authentication failed for field: auth_code for site: alpha")
            << "byte " << i;
    }
}

// One way to spoil a valid catalog and the exact message it must cause.
struct ObjectCase {
    std::string name;
    std::function<void(json&)> change;  // applied to a valid one-site catalog
    std::string error;
    // Picks the version 2 catalog as the starting point. The default suits the version 1 rows,
    // which leave this member out.
    bool version2 = false;
};

TEST_F(SiteCatalogTest, ObjectCatalogFirstErrors) {
    // The explicit json& return type is needed: without it the lambda would return a copy, and the
    // changes would never reach the catalog.
    const auto site = [](json& c) -> json& { return c["sites"][0]; };
    const auto ctp = [](json& c) -> json& { return c["sites"][0]["ctp"]; };
    // One character over the limit of 32.
    const std::string longId(33, 'a');
    // Most rows break a single rule. The few that break two, such as "user before password" and
    // "v2 kid before alg", fix the order in which the rules are checked. Versions must be JSON
    // integers, so 2.0 and "1" fail. Login fields such as password are refused for being present
    // at all, even when empty or null.
    const std::vector<ObjectCase> cases = {
        {"no version", [](json& c) { c.erase("version"); },
         "unsupported or missing catalog version"},
        {"float version", [](json& c) { c["version"] = 2.0; },
         "unsupported or missing catalog version"},
        {"version 3", [](json& c) { c["version"] = 3; }, "unsupported or missing catalog version"},
        {"text version", [](json& c) { c["version"] = "1"; },
         "unsupported or missing catalog version"},
        {"no sites", [](json& c) { c.erase("sites"); }, "missing non-empty sites array"},
        {"empty sites", [](json& c) { c["sites"] = json::array(); },
         "missing non-empty sites array"},
        {"sites object", [](json& c) { c["sites"] = json::object(); },
         "missing non-empty sites array"},
        {"site not object", [](json& c) { c["sites"].push_back(5); },
         "site entry must be an object"},
        {"empty id", [&](json& c) { site(c)["site_id"] = ""; },
         "missing non-empty string: site_id"},
        {"id not string", [&](json& c) { site(c)["site_id"] = 7; },
         "missing non-empty string: site_id"},
        {"no name", [&](json& c) { site(c).erase("site_name"); },
         "missing non-empty string: site_name"},
        {"upper id", [&](json& c) { site(c)["site_id"] = "Alpha"; }, "invalid site_id: Alpha"},
        {"digit id", [&](json& c) { site(c)["site_id"] = "1abc"; }, "invalid site_id: 1abc"},
        {"long id", [&](json& c) { site(c)["site_id"] = longId; }, "invalid site_id: " + longId},
        {"duplicate", [](json& c) { c["sites"].push_back(v1Site("alpha")); },
         "duplicate site_id: alpha"},
        {"no ctp", [&](json& c) { site(c).erase("ctp"); }, "missing ctp object for site: alpha"},
        {"ctp array", [&](json& c) { site(c)["ctp"] = json::array(); },
         "missing ctp object for site: alpha"},
        {"password", [&](json& c) { ctp(c)["password"] = ""; },
         "field is not allowed in catalog: password"},
        {"user before password",
         [&](json& c) {
             // Sorted by name, password would come before user_id. The expected message names
             // user_id, so the loader follows its own order and not that of the JSON keys.
             ctp(c)["password"] = "x";
             ctp(c)["user_id"] = "u";
         },
         "field is not allowed in catalog: user_id"},
        {"investor", [&](json& c) { ctp(c)["investor_id"] = nullptr; },
         "field is not allowed in catalog: investor_id"},
        {"flow_path", [&](json& c) { ctp(c)["flow_path"] = "x"; },
         "field is not allowed in catalog: flow_path"},
        {"instruments", [&](json& c) { ctp(c)["instruments"] = json::array(); },
         "field is not allowed in catalog: instruments"},
        {"no broker", [&](json& c) { ctp(c).erase("broker_id"); },
         "missing non-empty string: broker_id for site: alpha"},
        {"v1 encrypted td_front",
         [&](json& c) {
             // Version 1 wants a plain string and does not take an encrypted object, whatever it
             // contains.
             ctp(c)["td_front"] = {{"v", 1}, {"n", "AAAA"}, {"c", "AAAA"}};
         },
         "missing non-empty string: td_front for site: alpha"},
        {"v1 empty md_front", [&](json& c) { ctp(c)["md_front"] = ""; },
         "missing non-empty string: md_front for site: alpha"},
        {"no app_id", [&](json& c) { ctp(c).erase("app_id"); },
         "missing field: app_id for site: alpha"},
        {"product info type", [&](json& c) { ctp(c)["user_product_info"] = 5; },
         "invalid string: user_product_info for site: alpha"},
        {"topic flag type", [&](json& c) { ctp(c)["subscribe_public_topic"] = "true"; },
         "invalid boolean: subscribe_public_topic for site: alpha"},
        {"md mode type", [&](json& c) { ctp(c)["md_is_production_mode"] = 1; },
         "invalid boolean: md_is_production_mode for site: alpha"},
        {"md credentials null", [&](json& c) { ctp(c)["md_login_with_credentials"] = nullptr; },
         "invalid boolean: md_login_with_credentials for site: alpha"},
        {"md broker type", [&](json& c) { ctp(c)["md_broker_id"] = false; },
         "invalid string: md_broker_id for site: alpha"},
        {"overlay null", [&](json& c) { site(c)["behavior_overlay"] = nullptr; },
         "invalid string: behavior_overlay for site: alpha"},
        {"overlay absolute", [&](json& c) { site(c)["behavior_overlay"] = "/etc/overlay.ini"; },
         "behavior_overlay must be relative to the catalog for site: alpha"},
        {"overlay dotdot", [&](json& c) { site(c)["behavior_overlay"] = "a/../../x.ini"; },
         "behavior_overlay cannot contain '..' for site: alpha"},
        // version 2
        {"v2 no crypto", [](json& c) { c.erase("crypto"); },
         "version 2 catalog requires crypto object", true},
        {"v2 crypto text", [](json& c) { c["crypto"] = "aes"; },
         "version 2 catalog requires crypto object", true},
        {"v2 alg case", [](json& c) { c["crypto"]["alg"] = "AES-256-GCM"; },
         "unsupported crypto.alg", true},
        {"v2 kid before alg",
         [](json& c) {
             // The alg value is unsupported and kid is missing. The message names kid, so both
             // strings are fetched before the algorithm is judged.
             c["crypto"]["alg"] = "rot13";
             c["crypto"].erase("kid");
         },
         "missing non-empty string: kid", true},
        {"v2 no alg", [](json& c) { c["crypto"]["alg"] = ""; }, "missing non-empty string: alg",
         true},
        {"v2 plain app_id", [&](json& c) { ctp(c)["app_id"] = "client"; },
         "version 2 field must be encrypted object: app_id for site: alpha", true},
        {"v2 broker encrypted", [&](json& c) { ctp(c)["broker_id"] = ctp(c)["td_front"]; },
         "missing non-empty string: broker_id for site: alpha", true},
        {"v2 no enc.v", [&](json& c) { ctp(c)["td_front"].erase("v"); },
         "unsupported enc.v for: td_front for site: alpha", true},
        {"v2 enc.v 2", [&](json& c) { ctp(c)["md_front"]["v"] = 2; },
         "unsupported enc.v for: md_front for site: alpha", true},
        {"v2 enc.v float", [&](json& c) { ctp(c)["md_front"]["v"] = 1.0; },
         "unsupported enc.v for: md_front for site: alpha", true},
        {"v2 no nonce", [&](json& c) { ctp(c)["app_id"].erase("n"); },
         "missing non-empty string: n for site: alpha", true},
        {"v2 empty c", [&](json& c) { ctp(c)["app_id"]["c"] = ""; },
         "missing non-empty string: c for site: alpha", true},
        {"v2 bad base64", [&](json& c) { ctp(c)["auth_code"]["c"] = "ab-_"; },
         "invalid base64 for site: alpha", true},
        {"v2 short nonce",
         [&](json& c) { ctp(c)["td_front"]["n"] = base64Encode(std::string(11, 'n')); },
         "catalog nonce must be 12 bytes for field: td_front for site: alpha", true},
        {"v2 long nonce",
         [&](json& c) { ctp(c)["td_front"]["n"] = base64Encode(std::string(13, 'n')); },
         "catalog nonce must be 12 bytes for field: td_front for site: alpha", true},
        {"v2 tag only",
         [&](json& c) { ctp(c)["md_front"]["c"] = base64Encode(std::string(16, 't')); },
         "catalog ciphertext too short for field: md_front for site: alpha", true},
        {"v2 swapped nonce", [&](json& c) { ctp(c)["td_front"]["n"] = ctp(c)["md_front"]["n"]; },
         "catalog field authentication failed for field: td_front for site: alpha", true},
    };
    for (const auto& tc : cases) {
        // Builds a new valid catalog for each row, so no change carries over into the next.
        json cat = tc.version2 ? v2Catalog(key, {"alpha"}) : v1Catalog({v1Site("alpha")});
        tc.change(cat);
        EXPECT_EQ(loadError(write(cat)), tc.error) << tc.name;
    }
    // Refusals are reported through the error text alone; the catalog code logs nothing for them.
    EXPECT_TRUE(catalogLines(log).empty()) << log.all();
}

TEST_F(SiteCatalogTest, FileLevelErrors) {
    EXPECT_EQ(loadError(dir.file("missing.json")), "cannot open catalog");
    // A bare number is valid JSON but has no version, so it gives the version error and not the
    // parser's.
    EXPECT_EQ(loadError(writeText("42")), "unsupported or missing catalog version");
    EXPECT_EQ(loadError(writeText("\"sites\"")), "unsupported or missing catalog version");
    const std::string bad = loadError(writeText("{\"version\": 1, // comment\n}"));
    // Comments are not accepted in the JSON. rfind with position 0 tests whether the text starts
    // with the prefix; the rest is parser detail and is left unchecked.
    EXPECT_EQ(bad.rfind("invalid JSON: ", 0), 0u) << bad;
    EXPECT_EQ(loadError(writeText("")).rfind("invalid JSON: ", 0), 0u);
}

TEST_F(SiteCatalogTest, FailedLoadClearsEarlierContent) {
    // The same object is loaded twice, which loadError cannot show because it uses a new one each
    // time. The second load must drop alpha instead of keeping the older content.
    SiteCatalog catalog;
    ASSERT_TRUE(catalog.load(write(v1Catalog({v1Site("alpha")}))));
    ASSERT_EQ(catalog.sites().size(), 1u);
    std::string error;
    EXPECT_FALSE(catalog.load(dir.file("missing.json"), &error));
    EXPECT_TRUE(catalog.sites().empty());
    EXPECT_TRUE(catalog.definitions().empty());
    EXPECT_FALSE(catalog.findSite("alpha").has_value());
    EXPECT_FALSE(catalog.load(dir.file("missing.json")));  // error text optional
}

// ---- packed catalogs ----

TEST_F(SiteCatalogTest, PackedRoundTripKeepsArrayOrderAndWritesOverlays) {
    // The array mixes a group, two sites with overlays and a node of another type. It is not in id
    // order, so the unsorted node list can be told from the sorted definitions.
    json group = packedGroup("brokers");
    group["parent_id"] = "root";
    group["website_url"] = "https://example.test";
    group["open_account_url"] = "https://example.test/open";
    group["ctp"] = "not read for groups";
    json zeta = packedSite("zeta");
    zeta["parent_id"] = "brokers";
    // Has no final line break, while alpha's text below has one. Both files must end in exactly
    // one.
    zeta["overlay_ini"] = "[Logging]\nlog_level=DEBUG";
    zeta["website_url"] = "ignored for sites";
    zeta["ctp"]["md_is_production_mode"] = true;
    json alpha = packedSite("alpha");
    // A null parent is accepted and treated like a missing one.
    alpha["parent_id"] = nullptr;
    alpha["overlay_ini"] = "[Logging]\nlog_level=WARN\n";
    json odd = packedSite("odd");
    // A node type other than "group" is kept as it stands, and the node still counts as a login
    // site.
    odd["node_type"] = "exchange";
    const std::string path = writePacked({group, zeta, alpha, odd});

    SiteCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.load(path, &error)) << error;
    ASSERT_EQ(catalog.sites().size(), 4u);
    // sites() keeps the array order for packed catalogs, where object catalogs are sorted.
    EXPECT_EQ(catalog.sites()[0].site_id, "brokers");
    EXPECT_EQ(catalog.sites()[0].node_type, "group");
    // The group was written with "root" as its parent, and that comes out as an empty parent.
    EXPECT_EQ(catalog.sites()[0].parent_id, "");
    EXPECT_EQ(catalog.sites()[0].website_url, "https://example.test");
    EXPECT_EQ(catalog.sites()[0].open_account_url, "https://example.test/open");
    EXPECT_EQ(catalog.sites()[0].broker_id, "");
    EXPECT_EQ(catalog.sites()[1].site_id, "zeta");
    EXPECT_EQ(catalog.sites()[1].parent_id, "brokers");
    EXPECT_EQ(catalog.sites()[1].broker_id, "9999");
    // The web addresses are taken over for groups only, although zeta's node carries one.
    EXPECT_EQ(catalog.sites()[1].website_url, "");
    EXPECT_EQ(catalog.sites()[2].site_id, "alpha");
    EXPECT_EQ(catalog.sites()[3].node_type, "exchange");

    // Three and not four: the group gets no definition. The definitions are sorted by id, so zeta
    // moves from second to last.
    ASSERT_EQ(catalog.definitions().size(), 3u);
    const auto& defs = catalog.definitions();
    EXPECT_EQ(defs[0].site_id, "alpha");
    EXPECT_EQ(defs[1].site_id, "odd");
    EXPECT_EQ(defs[2].site_id, "zeta");
    EXPECT_EQ(defs[2].ctp.td_front, "tcp://10.0.0.1:41205");
    EXPECT_EQ(defs[2].ctp.auth_code, "AUTHCODE0001");
    EXPECT_EQ(defs[2].broker_id, "9999");
    EXPECT_TRUE(defs[2].ctp.md_is_production_mode.value_or(false));
    EXPECT_EQ(defs[2].parent_id, "brokers");

    const std::string zetaOverlay = (fs::path(dir.path()) / "sites" / "zeta.overlay.ini").string();
    const std::string alphaOverlay =
        (fs::path(dir.path()) / "sites" / "alpha.overlay.ini").string();
    // The path comes from the site id, not from a value in the node.
    EXPECT_EQ(defs[2].behavior_overlay, zetaOverlay);
    EXPECT_EQ(defs[0].behavior_overlay, alphaOverlay);
    EXPECT_TRUE(defs[1].behavior_overlay.empty());
    EXPECT_EQ(testutil::readFile(zetaOverlay), "[Logging]\nlog_level=DEBUG\n");
    EXPECT_EQ(testutil::readFile(alphaOverlay), "[Logging]\nlog_level=WARN\n");
    // odd has no overlay text, so it gets neither a path nor a file.
    EXPECT_EQ(overlayFolderState().size(), 2u);  // no temporaries left
    // The count covers all nodes, groups included, and the line appears once per successful load.
    EXPECT_EQ(log.count(LogLevel::INFO, "sites-catalog loaded path=" + path + " nodes=4"), 1u);
}

TEST_F(SiteCatalogTest, PackedOverlaysAreRewrittenAndRemoved) {
    // Stands for the state after an earlier start. The text file belongs to no site and has to
    // survive.
    dir.write("sites/alpha.overlay.ini", "stale alpha\n");
    dir.write("sites/zeta.overlay.ini", "stale zeta\n");
    dir.write("sites/beta.overlay.ini", "stale beta\n");
    dir.write("sites/other.txt", "kept\n");
    json alpha = packedSite("alpha");  // no overlay_ini: removed
    json zeta = packedSite("zeta");
    zeta["overlay_ini"] = "[Recovery]\nrecovery_deadline_ms=5000";
    json beta = packedSite("beta");
    beta["overlay_ini"] = nullptr;  // null: removed
    json gamma = packedSite("gamma");
    gamma["overlay_ini"] = "";  // empty: nothing to remove, nothing written

    SiteCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.load(writePacked({alpha, zeta, beta, gamma}), &error)) << error;
    // beta's and alpha's old files are gone and gamma never had one. Only zeta has overlay text,
    // and its old content is replaced in full.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"other.txt", "kept\n"}, {"zeta.overlay.ini", "[Recovery]\nrecovery_deadline_ms=5000\n"}};
    EXPECT_EQ(overlayFolderState(), expected);
    for (const auto& d : catalog.definitions()) {
        // A definition has an overlay path exactly when its text was written, so only zeta's may
        // be filled.
        EXPECT_EQ(d.behavior_overlay.empty(), d.site_id != "zeta") << d.site_id;
    }

    // A second start-up with new text rewrites the file.
    zeta["overlay_ini"] = "[Logging]\nlog_level=ERROR\n";
    ASSERT_TRUE(catalog.load(writePacked({alpha, zeta}), &error)) << error;
    EXPECT_EQ(testutil::readFile(dir.file("sites/zeta.overlay.ini")),
              "[Logging]\nlog_level=ERROR\n");
}

TEST_F(SiteCatalogTest, PackedFirstErrors) {
    // A function builds each catalog because some rows start from raw text or another key, which a
    // change to a ready-made catalog could not express.
    struct Case {
        std::string name;
        std::function<json()> catalog;
        std::string error;
        // Set where parser detail follows the message, so only its beginning is compared.
        bool prefix = false;
    };
    // Packs like writePacked but returns the array, so a row can still alter it before it is
    // written.
    const auto packed = [this](std::vector<json> nodes) {
        json arr = json::array();
        int seed = 1;
        for (const auto& n : nodes) arr.push_back(packNode(key, n, seed++));
        return arr;
    };
    // Returns an otherwise valid site with one ctp value replaced.
    const auto withCtp = [](const std::string& k, const json& v) {
        json s = packedSite("alpha");
        s["ctp"][k] = v;
        return s;
    };
    // The rows follow the loading steps: the array, the element, decryption, JSON, the common
    // fields, ctp, the overlay, and last the checks over all nodes. Unlike in object catalogs,
    // field errors here do not name the site; only a missing ctp block does.
    const std::vector<Case> cases = {
        {"empty array", [] { return json::array(); }, "missing non-empty sites array"},
        {"number element", [] { return json::array({5}); },
         "packed catalog entry must be a non-empty string"},
        {"empty element", [] { return json::array({""}); },
         "packed catalog entry must be a non-empty string"},
        {"bad base64", [] { return json::array({"abc*def"}); }, "invalid base64"},
        {"28 bytes", [] { return json::array({base64Encode(std::string(28, 'z'))}); },
         "packed catalog ciphertext too short"},
        {"other key",
         [] {
             // The content is a valid site, so the key is the only thing wrong.
             return json::array(
                 {packText(hexToBytes(catalog_test::kOtherKeyHex), packedSite("a").dump())});
         },
         "catalog field authentication failed"},
        {"trailing text",
         [this] { return json::array({packText(key, packedSite("a").dump() + " {}")}); },
         "invalid packed site JSON: ", true},
        {"array node", [this] { return json::array({packText(key, "[1,2]")}); },
         "packed site JSON must be an object"},
        {"node_type type",
         [&] {
             json s = packedSite("alpha");
             s["node_type"] = 1;
             return packed({s});
         },
         "invalid string: node_type"},
        {"no site_name",
         [&] {
             json s = packedSite("alpha");
             s.erase("site_name");
             return packed({s});
         },
         "missing non-empty string: site_name"},
        {"upper id", [&] { return packed({packedSite("Alpha")}); }, "invalid site_id: Alpha"},
        {"parent type",
         [&] {
             json g = packedGroup("grp");
             // The valid site beside the group rules out the "no login sites" error, leaving the
             // parent's type as the only fault.
             g["parent_id"] = 3;
             return packed({g, packedSite("alpha")});
         },
         "invalid string: parent_id"},
        {"website type",
         [&] {
             json g = packedGroup("grp");
             g["website_url"] = true;
             return packed({g, packedSite("alpha")});
         },
         "invalid string: website_url"},
        {"no ctp",
         [&] {
             json s = packedSite("alpha");
             s.erase("ctp");
             return packed({s});
         },
         "missing ctp object for site: alpha"},
        {"no app_id",
         [&] {
             json s = packedSite("alpha");
             s["ctp"].erase("app_id");
             return packed({s});
         },
         "missing non-empty string: app_id"},
        {"empty td_front", [&] { return packed({withCtp("td_front", "")}); },
         "missing non-empty string: td_front"},
        {"encrypted-looking md_front",
         [&] { return packed({withCtp("md_front", json::object())}); },
         "missing non-empty string: md_front"},
        {"bool type", [&] { return packed({withCtp("is_production_mode", "yes")}); },
         "invalid boolean: is_production_mode"},
        {"overlay type",
         [&] {
             json s = packedSite("alpha");
             s["overlay_ini"] = 12;
             return packed({s});
         },
         "invalid string: overlay_ini"},
        {"only groups",
         [&] {
             // Both groups are valid on their own; the refusal concerns the catalog as a whole.
             return packed({packedGroup("g1"), packedGroup("g2")});
         },
         "packed catalog has no login sites"},
        {"group and site share id",
         [&] {
             // Groups and sites share one set of ids, so a group may not reuse a site's id.
             return packed({packedGroup("alpha"), packedSite("alpha")});
         },
         "duplicate site_id: alpha"},
        {"second element bad",
         [&] {
             // A good first element does not save the load, and loadError checks that alpha is not
             // left behind.
             json arr = packed({packedSite("alpha")});
             arr.push_back(nullptr);
             return arr;
         },
         "packed catalog entry must be a non-empty string"},
    };
    for (const auto& tc : cases) {
        const std::string error = loadError(write(tc.catalog()));
        if (tc.prefix) {
            EXPECT_EQ(error.rfind(tc.error, 0), 0u) << tc.name << ": " << error;
        } else {
            EXPECT_EQ(error, tc.error) << tc.name;
        }
    }
    // None of the refused catalogs may create the overlay folder, not even those that fail late.
    EXPECT_FALSE(fs::exists(overlayDir()));
    // The success line must not appear for a load that was refused.
    EXPECT_EQ(log.count(LogLevel::INFO, "sites-catalog loaded"), 0u);
}

TEST_F(SiteCatalogTest, ParserMessagesDoNotEchoDecryptedText) {
    // A control character inside a string makes the parser quote the token it was reading.
    const std::string plain = "{\"site_id\":\"a\",\"auth_code\":\"S3CRET-CODE\x01\"}";
    // The text decrypts properly and fails only in the JSON parser, so the message is made while
    // the decrypted text is at hand.
    const std::string error = loadError(write(json::array({packText(key, plain)})));
    EXPECT_EQ(error.rfind("invalid packed site JSON: ", 0), 0u) << error;
    // The prefix alone would not show a leak, so the whole message is searched for the value.
    EXPECT_EQ(error.find("S3CRET"), std::string::npos) << error;

    // The same rule for a catalog file that is itself broken JSON, since it may hold plain login
    // values.
    const std::string fileError =
        loadError(writeText("{\"version\":1,\"auth_code\":\"PLAIN-SECRET\x01\"}"));
    EXPECT_EQ(fileError.rfind("invalid JSON: ", 0), 0u) << fileError;
    EXPECT_EQ(fileError.find("PLAIN-SECRET"), std::string::npos) << fileError;
}

TEST_F(SiteCatalogTest, RefusedPackedCatalogLeavesOverlayFolderAsItWas) {
    // The nodes below would replace the first file, remove the second and add a third, so any step
    // carried out too early changes the snapshot.
    dir.write("sites/alpha.overlay.ini", "old alpha\n");
    dir.write("sites/zeta.overlay.ini", "old zeta\n");
    const auto before = overlayFolderState();
    json alpha = packedSite("alpha");
    alpha["overlay_ini"] = "new alpha";
    json zeta = packedSite("zeta");  // would remove zeta's overlay
    json fresh = packedSite("fresh");
    fresh["overlay_ini"] = "new fresh";

    // Placed last, so three valid nodes come before the error. None of their overlay changes may
    // have been carried out by then.
    json badId = packedSite("Bad");
    EXPECT_EQ(loadError(writePacked({alpha, zeta, fresh, badId})), "invalid site_id: Bad");
    EXPECT_EQ(overlayFolderState(), before);

    // A duplicate id in a later node is found before anything is written.
    EXPECT_EQ(loadError(writePacked({alpha, zeta, fresh, packedSite("alpha")})),
              "duplicate site_id: alpha");
    EXPECT_EQ(overlayFolderState(), before);

    // The same nodes without the bad one load and apply their overlays.
    SiteCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.load(writePacked({alpha, zeta, fresh}), &error)) << error;
    // The control run: alpha replaced, zeta removed, fresh added. It shows that the unchanged
    // folder above was due to the refusal and not to overlays that do nothing.
    const std::vector<std::pair<std::string, std::string>> after = {
        {"alpha.overlay.ini", "new alpha\n"}, {"fresh.overlay.ini", "new fresh\n"}};
    EXPECT_EQ(overlayFolderState(), after);
}

TEST_F(SiteCatalogTest, OverlayWriteFailuresChangeNothing) {
    // The overlay folder's place is taken by a file.
    dir.write("sites", "not a folder");
    json alpha = packedSite("alpha");
    alpha["overlay_ini"] = "x=1";
    // A file named "sites" stands where the folder should be, so the load fails before any overlay
    // can be placed.
    EXPECT_EQ(loadError(writePacked({alpha})), "cannot create overlay directory");
    fs::remove(dir.file("sites"));

    // zeta's target is a folder: zeta cannot be written, so alpha is not replaced either and
    // beta's stale file is not removed.
    dir.write("sites/alpha.overlay.ini", "old alpha\n");
    dir.write("sites/beta.overlay.ini", "old beta\n");
    // The inner folder keeps zeta's target from being empty, so a plain remove cannot clear it
    // away and neither can a file be renamed over it.
    fs::create_directories(dir.file("sites/zeta.overlay.ini/inner"));
    // Records zeta's target as "<dir>" and does not look inside it.
    const auto before = overlayFolderState();
    json zeta = packedSite("zeta");
    zeta["overlay_ini"] = "y=2";
    const std::string zetaPath = (fs::path(dir.path()) / "sites" / "zeta.overlay.ini").string();
    // alpha and beta come before zeta and could be applied without trouble. The unchanged folder
    // shows that no file is replaced or removed until every new overlay can be put in place.
    EXPECT_EQ(loadError(writePacked({alpha, packedSite("beta"), zeta})),
              "cannot write overlay: " + zetaPath);
    EXPECT_EQ(overlayFolderState(), before);

    // A later node's validation error is reported before an earlier node's write error.
    EXPECT_EQ(loadError(writePacked({zeta, alpha, packedSite("9bad")})), "invalid site_id: 9bad");
    EXPECT_EQ(overlayFolderState(), before);
}

TEST_F(SiteCatalogTest, OverlayWriteCutShortByAFullDiskChangesNothing) {
    dir.write("sites/alpha.overlay.ini", "old alpha\n");
    const auto before = overlayFolderState();
    json alpha = packedSite("alpha");
    // 26 bytes of text and 65536 filler bytes, far beyond the limit of 4096 set below.
    alpha["overlay_ini"] = "[Logging]\nlog_level=DEBUG\n" + std::string(64 * 1024, '#');
    // Written before the limit applies, because the encrypted catalog is itself larger than 4096
    // bytes.
    const std::string catalogPath = writePacked({alpha});
    const std::string alphaPath = (fs::path(dir.path()) / "sites" / "alpha.overlay.ini").string();
    {
        // Applies only inside this block, so the later check runs without it.
        testutil::FileSizeLimit limit(4096);  // the write stops part-way, then fails
        EXPECT_EQ(loadError(catalogPath), "cannot write overlay: " + alphaPath);
    }
    // Neither a cut-off alpha file nor a partial temporary may remain; either would show up in the
    // snapshot.
    EXPECT_EQ(overlayFolderState(), before);
}

// A start-up killed between writing an overlay's temporary file and renaming it leaves the
// temporary behind; the next start-up removes it.
TEST_F(SiteCatalogTest, StaleOverlayTemporariesGoAtTheNextLoad) {
    // The child exists only to supply the id of a process that has ended, which then goes into the
    // names of the leftover files.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    // _exit skips the destructors and exit handlers, so the child neither tears down the fixture
    // nor flushes output buffers copied from the parent.
    if (gone == 0) ::_exit(0);
    // Waiting also reaps the child. Until then its id would still belong to a zombie process and
    // look alive.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string leftover = "sites/alpha.overlay.ini.tmp-" + std::to_string(gone) + "-1-0";
    dir.write(leftover, "half an overlay");
    // beta has no overlay text, so this covers the clean-up for a site that writes nothing, while
    // alpha's leftover covers one that does.
    dir.write("sites/beta.overlay.ini.tmp-" + std::to_string(gone) + "-1-0", "stale");
    json alpha = packedSite("alpha");
    alpha["overlay_ini"] = "x=1";
    json beta = packedSite("beta");  // no overlay: its file and temporaries go

    SiteCatalog catalog;
    std::string error;
    ASSERT_TRUE(catalog.load(writePacked({alpha, beta}), &error)) << error;
    // alpha's new file is all that remains, so both leftovers went during a single load.
    const std::vector<std::pair<std::string, std::string>> after = {{"alpha.overlay.ini", "x=1\n"}};
    EXPECT_EQ(overlayFolderState(), after);
}

}  // namespace
