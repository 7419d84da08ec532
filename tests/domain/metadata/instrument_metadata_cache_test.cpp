/*
 * Tests the on-disk instrument metadata cache from name to file: how a site and broker become a
 * path, which rows may be stored, how old a file may be, and what load and save accept. The
 * fixture moves the cache root into a temporary folder through the environment, which must be set
 * before a path is computed. Load tests place raw text at the computed path and read it back,
 * while save tests write rows and then check the bytes, the folder and a reload. Save stamps the
 * time itself, so those tests bracket the call with two clock readings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "env_guard.h"
#include "file_size_limit.h"
#include "log_capture.h"
#include "metadata/InstrumentMetadataCache.h"
#include "test_util.h"

namespace {

namespace cache = instrument_metadata_cache;
namespace fs = std::filesystem;
using nlohmann::json;

// Value used as the cache root when it is set and not empty. Otherwise the root comes from HOME,
// or from the working directory if HOME is missing or empty too.
constexpr const char* kDirEnv = "TESK_INSTRUMENT_METADATA_CACHE_DIR";

// Milliseconds since the epoch on the wall clock, the same unit as created_at and updated_at.
// Taken before and after a save, two readings give the range in which the stamp must lie.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Names of the entries of a folder, sorted.
std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator yields entries in no specified order, so callers can compare with a
    // fixed list only after this sort.
    std::sort(names.begin(), names.end());
    return names;
}

// Builds a row that passes itemIsCacheable as it stands. Tests copy it and spoil one field, so a
// refusal can be put down to that field alone.
cache::Item future(const std::string& id) {
    cache::Item item;
    item.instrument_id = id;
    item.instrument_name = "沪深300指数期货";
    item.exchange_id = "CFFEX";
    item.product_id = "IF";
    // The class is a character, not a number: '1' in memory is the string "1" in the file, and a
    // class of 0 means none.
    item.product_class = '1';
    item.volume_multiple = 300;
    item.price_tick = 0.2;
    item.expire_date = "20260116";
    // An optional flag. A row without it can still be stored, but cacheIsUsable refuses a file
    // that holds such a row, so the default row has to set it.
    item.is_trading = true;
    item.max_limit_order_volume = 20;
    return item;
}

using testutil::EnvGuard;

// GoogleTest builds a new fixture object for each test, so no test sees another's files. Members
// are destroyed in reverse order, which means both guards go before the folder that their
// variables point into.
class InstrumentMetadataCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_env_.set(dir_.path().c_str());
        // HOME also points below the temporary folder, so a path that falls back to it stays out
        // of the real home directory.
        home_env_.set(dir_.file("home").c_str());
    }
    // Puts raw text where load will look for it, without going through save. That is how tests get
    // files save would refuse to produce. Site and broker here choose only the path; the ids
    // inside the text are separate and may disagree.
    std::string writeCache(const std::string& site, const std::string& broker,
                           const std::string& text) {
        const std::string path = cache::cachePath(site, broker);
        // An output stream does not create missing folders, so without this step the write would
        // fail on the first use of a root.
        fs::create_directories(fs::path(path).parent_path());
        // The stream is a temporary and closes at the end of the statement, so the text is
        // complete on disk before load opens it. An existing file is truncated, which lets a table
        // reuse one path.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    testutil::TempDir dir_;
    EnvGuard dir_env_{kDirEnv};
    EnvGuard home_env_{"HOME"};
};

// The replacement works byte by byte. Each of the two Chinese characters takes three bytes in
// UTF-8 and the space takes one, so "模拟 1" gets seven underscores before the 1. Dots survive but
// slashes do not, which keeps "../etc/passwd" a single path component.
TEST(SafePathComponentTest, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Sim Site", "Sim_Site"},
        {"9999", "9999"},
        {"模拟 1", "_______1"},
        {"a-b.c_D", "a-b.c_D"},
        {"../etc/passwd", ".._etc_passwd"},
        {"a\\b:c", "a_b_c"},
        {"", "unknown"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(cache::safePathComponent(tc.first), tc.second) << tc.first;
    }
}

// The file name is broker, underscore, site. A root given by the variable gets only "v1" appended,
// while the HOME and working directory fallbacks add their own subfolders first. In the row with
// site "模拟 1", eight underscores follow 9999: one separator and seven replaced bytes.
TEST_F(InstrumentMetadataCacheTest, CachePathTable) {
    struct Case {
        const char* name;
        const char* dir;   // nullptr: unset
        const char* home;  // nullptr: unset
        std::string site, broker, expected;
    };
    // Without the variable and without HOME, the path starts at the working directory, which is
    // known only when the test runs.
    const std::string cwd = fs::current_path().string();
    const std::vector<Case> cases = {
        {"home", nullptr, "/Users/a", "Sim Site", "9999",
         "/Users/a/Library/Application "
         "Support/brisel-quarn/instrument-cache/v1/9999_Sim_Site.json"},
        {"empty variable is unset", "", "/Users/a", "S", "B",
         "/Users/a/Library/Application Support/brisel-quarn/instrument-cache/v1/B_S.json"},
        {"variable is the root itself", "/var/cache/x", "/Users/a", "模拟 1", "9999",
         "/var/cache/x/v1/9999________1.json"},
        {"empty ids", "/c", nullptr, "", "", "/c/v1/unknown_unknown.json"},
        {"no home", nullptr, nullptr, "S", "B", cwd + "/brisel-quarn/instrument-cache/v1/B_S.json"},
        {"empty home", nullptr, "", "S", "B", cwd + "/brisel-quarn/instrument-cache/v1/B_S.json"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each row sets or unsets both variables itself, so its result does not depend on the row
        // before it or on SetUp.
        EnvGuard dir(kDirEnv);
        EnvGuard home("HOME");
        // A null pointer means the variable does not exist and "" means it exists but is empty.
        // The table has rows for both because both must lead to the same fallback.
        tc.dir ? dir.set(tc.dir) : dir.unset();
        tc.home ? home.set(tc.home) : home.unset();
        EXPECT_EQ(cache::cachePath(tc.site, tc.broker), tc.expected);
    }
}

TEST_F(InstrumentMetadataCacheTest, AbsolutePathIsNormalised) {
    // The "." drops out and "sub/.." cancels itself, leaving rel/cache. The relative root is then
    // anchored at the working directory.
    dir_env_.set("rel/./sub/../cache");
    EXPECT_EQ(cache::cacheAbsolutePath("S", "B"),
              (fs::current_path() / "rel/cache/v1/B_S.json").string());
}

TEST_F(InstrumentMetadataCacheTest, ItemIsCacheableTable) {
    struct Case {
        const char* name;
        // Applied to a fresh copy of the valid row, so changes never add up from case to case.
        std::function<void(cache::Item&)> change;
        bool cacheable;
    };
    // Infinity and NaN need cases of their own. Infinity is greater than 0, so a plain sign check
    // would let it through, and NaN makes every ordered comparison false, so a test written as
    // "tick <= 0" would miss it.
    const std::vector<Case> cases = {
        {"complete", [](cache::Item&) {}, true},
        {"no instrument id", [](cache::Item& i) { i.instrument_id.clear(); }, false},
        {"no exchange", [](cache::Item& i) { i.exchange_id.clear(); }, false},
        {"no product", [](cache::Item& i) { i.product_id.clear(); }, false},
        {"no product class", [](cache::Item& i) { i.product_class = 0; }, false},
        {"tick 0", [](cache::Item& i) { i.price_tick = 0; }, false},
        {"negative tick", [](cache::Item& i) { i.price_tick = -0.2; }, false},
        {"infinite tick",
         [](cache::Item& i) { i.price_tick = std::numeric_limits<double>::infinity(); }, false},
        {"NaN tick",
         [](cache::Item& i) { i.price_tick = std::numeric_limits<double>::quiet_NaN(); }, false},
        {"multiple 0", [](cache::Item& i) { i.volume_multiple = 0; }, false},
        {"combination multiple 0",
         [](cache::Item& i) {
             // Class '3' may have a multiple of 0, which is refused for class '1'. The next case
             // shows that the exception stops there: -1 is refused for class '3' as well.
             i.product_class = '3';
             i.volume_multiple = 0;
         },
         true},
        {"combination negative multiple",
         [](cache::Item& i) {
             i.product_class = '3';
             i.volume_multiple = -1;
         },
         false},
        {"no trading status", [](cache::Item& i) { i.is_trading.reset(); }, true},
    };
    for (const Case& tc : cases) {
        cache::Item item = future("IF2601");
        tc.change(item);
        EXPECT_EQ(cache::itemIsCacheable(item), tc.cacheable) << tc.name;
    }
}

// A file is usable for 15 days inclusive: 15 * 86400000 = 1296000000 ms, so that age passes and
// one millisecond more fails. A stamp one day ahead of now is accepted. An empty list, a stamp of
// 0 or a single row without trading status is refused however recent the file is.
TEST(CacheIsUsableTest, Table) {
    // The function takes the current time as an argument, so the limit can be tested to the
    // millisecond without waiting or reading a clock.
    const std::int64_t now = 1767225600000;  // any fixed instant
    struct Case {
        const char* name;
        std::int64_t updated_at;
        bool with_items;
        bool all_have_status;
        bool usable;
    };
    const std::vector<Case> cases = {
        {"fresh", now - 1000, true, true, true},
        {"exactly 15 days", now - 1296000000, true, true, true},
        {"15 days and 1 ms", now - 1296000001, true, true, false},
        {"in the future", now + 86400000, true, true, true},
        {"never written", 0, true, true, false},
        {"written at 1 ms", 1, true, true, false},  // long ago
        {"no items", now, false, true, false},
        {"an item without trading status", now, true, false, false},
    };
    for (const Case& tc : cases) {
        cache::File file;
        file.updated_at = tc.updated_at;
        if (tc.with_items) {
            file.instruments = {future("IF2601"), future("IF2602")};
            // Only the second row loses its status, so a check that looked at the first row alone
            // would fail this case.
            if (!tc.all_have_status) file.instruments[1].is_trading.reset();
        }
        EXPECT_EQ(cache::cacheIsUsable(file, now), tc.usable) << tc.name;
    }
    // In the table a stamp of 1 is refused only because of its age. Here now is 1296000001, the
    // age is exactly 15 days, and the same stamp passes. Only 0 stands for never written, not
    // small values in general.
    cache::File once;
    once.updated_at = 1;
    once.instruments = {future("IF2601")};
    EXPECT_TRUE(cache::cacheIsUsable(once, 1 + 1296000000)) << "updated_at 1 is a real write";
}

// A valid file for site S and broker B with one row; `row` and `root` patch it.
std::string fileText(const json& row_patch, const json& root_patch = json::object()) {
    // The values here match what load asks for with site S and broker B, so an unpatched text
    // loads and each case fails for its patch alone.
    json row = {{"instrument_id", "IF2601"}, {"exchange_id", "CFFEX"}, {"product_id", "IF"},
                {"product_class", "1"},      {"volume_multiple", 300}, {"price_tick", 0.2},
                {"is_trading", true}};
    // A merge patch removes a key whose patch value is null. That is how the "missing" cases are
    // made: {"volume_multiple", nullptr} leaves a row with no such key, not one holding null.
    row.merge_patch(row_patch);
    json root = {{"version", 1},        {"created_at", 5},  {"updated_at", 6},
                 {"site_id", "S"},      {"broker_id", "B"}, {"trading_day", "20260105"},
                 {"instruments", {row}}};
    // Applied after the row is in place. A merge patch replaces arrays whole instead of merging
    // their elements, so a root patch with "instruments" discards the row built above.
    root.merge_patch(root_patch);
    return root.dump();
}

// Each refusal must give its exact reason and leave the output as it was. A bad row makes the
// whole load fail, unlike save, which drops such rows and goes on.
TEST_F(InstrumentMetadataCacheTest, LoadRefusals) {
    const std::string trailing = fileText(json::object()) + " x";
    std::string trailing_message;
    // Load passes on the JSON library's own message for a syntax error. Getting the expected text
    // from the same parser keeps the test independent of that library's wording.
    try {
        const json ignored = json::parse(trailing);
        ADD_FAILURE() << ignored.dump();
    } catch (const json::exception& e) {
        trailing_message = e.what();
    }
    ASSERT_FALSE(trailing_message.empty());

    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // Types count as well as values: version 1.0 and multiple 10.0 are refused although they equal
    // whole numbers. The ids inside the file are compared too, so a file at the right path with
    // site "S2" is still a mismatch.
    const std::vector<Case> cases = {
        {"root array", "[]", "cache root is not an object"},
        {"version float", fileText(json::object(), {{"version", 1.0}}),
         "unsupported cache version"},
        {"version 2", fileText(json::object(), {{"version", 2}}), "unsupported cache version"},
        {"version missing", fileText(json::object(), {{"version", nullptr}}),
         "unsupported cache version"},
        {"site differs despite the name", fileText(json::object(), {{"site_id", "S2"}}),
         "cache identity mismatch"},
        {"broker not a string", fileText(json::object(), {{"broker_id", 7}}),
         "cache identity mismatch"},
        {"broker missing", fileText(json::object(), {{"broker_id", nullptr}}),
         "cache identity mismatch"},
        {"instruments not an array", fileText(json::object(), {{"instruments", json::object()}}),
         "cache instruments is not an array"},
        {"no instruments", fileText(json::object(), {{"instruments", json::array()}}),
         "cache contains no valid instruments"},
        {"multiple 10.0", fileText({{"volume_multiple", 10.0}}),
         "cache contains an invalid instrument"},
        {"multiple missing", fileText({{"volume_multiple", nullptr}}),
         "cache contains an invalid instrument"},
        {"tick 0", fileText({{"price_tick", 0}}), "cache contains an invalid instrument"},
        {"tick a string", fileText({{"price_tick", "0.2"}}),
         "cache contains an invalid instrument"},
        {"class 1 multiple 0", fileText({{"volume_multiple", 0}}),
         "cache contains an invalid instrument"},
        {"no product class", fileText({{"product_class", ""}}),
         "cache contains an invalid instrument"},
        {"exchange missing", fileText({{"exchange_id", nullptr}}),
         "cache contains an invalid instrument"},
        {"row not an object", fileText(json::object(), {{"instruments", {1}}}),
         "cache contains an invalid instrument"},
        {"trailing text", trailing, trailing_message},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        writeCache("S", "B", tc.text);
        cache::File out;
        // A marker value. If it survives and the list is still empty, load did not fill the output
        // in part before it failed.
        out.trading_day = "untouched";
        std::string error;
        EXPECT_FALSE(cache::load("S", "B", &out, &error));
        EXPECT_EQ(error, tc.error);
        EXPECT_EQ(out.trading_day, "untouched");
        EXPECT_TRUE(out.instruments.empty());
    }

    std::string error;
    // No file exists for this broker, yet the error is about the null output, so that check comes
    // before the search for the file.
    EXPECT_FALSE(cache::load("S", "missing", nullptr, &error));
    EXPECT_EQ(error, "output is null");
    cache::File out;
    EXPECT_FALSE(cache::load("S", "missing", &out, &error));
    EXPECT_EQ(error, "cache file not found");
}

TEST_F(InstrumentMetadataCacheTest, LoadReadsFieldsAndIgnoresOptionalKeysOfAnotherType) {
    // The first row gives its optional keys the wrong type and must still load, with defaults in
    // their place. Its integer class 51 is the character '3', which is what allows its multiple of
    // 0. The second row has well-typed values, apart from a class string that is one character too
    // long.
    const json rows = json::array({
        {{"instrument_id", "SP1"},
         {"exchange_id", "DCE"},
         {"product_id", "SP"},
         {"product_class", 51},
         {"volume_multiple", 0},
         {"price_tick", 1},
         {"options_type", nullptr},
         {"instrument_name", 5},
         {"strike_price", "x"},
         {"is_trading", "yes"},
         {"max_limit_order_volume", 1.5},
         {"expire_date", 20260101}},
        {{"instrument_id", "IO2601-C-4000"},
         {"exchange_id", "CFFEX"},
         {"product_id", "IO"},
         {"product_class", "2x"},
         {"options_type", "1"},
         {"volume_multiple", 100u},
         {"price_tick", 0.2},
         {"strike_price", 4000},
         {"underlying_instrument_id", "IF2601"},
         {"is_trading", false},
         {"max_limit_order_volume", 50},
         {"instrument_name", "期权"}},
    });
    // The same leniency holds at the root: created_at 1.5 is not an integer and loads as 0, and a
    // numeric trading_day loads as an empty string.
    writeCache("S", "B",
               json{{"version", 1},
                    {"site_id", "S"},
                    {"broker_id", "B"},
                    {"created_at", 1.5},
                    {"updated_at", 99},
                    {"trading_day", 20260105},
                    {"instruments", rows}}
                   .dump());
    cache::File file;
    std::string error;
    ASSERT_TRUE(cache::load("S", "B", &file, &error)) << error;
    EXPECT_EQ(file.version, 1);
    EXPECT_EQ(file.created_at, 0);
    EXPECT_EQ(file.updated_at, 99);
    EXPECT_EQ(file.trading_day, "");
    ASSERT_EQ(file.instruments.size(), 2u);

    const cache::Item& spread = file.instruments[0];
    EXPECT_EQ(spread.product_class, '3') << "an integer class is its low byte";
    EXPECT_EQ(spread.options_type, 0);
    EXPECT_EQ(spread.volume_multiple, 0);
    EXPECT_EQ(spread.price_tick, 1.0);
    EXPECT_EQ(spread.instrument_name, "");
    EXPECT_EQ(spread.strike_price, 0.0);
    // "yes" leaves the status unknown instead of turning it into false. The difference matters
    // later, because cacheIsUsable refuses unknown and accepts false.
    EXPECT_FALSE(spread.is_trading.has_value());
    EXPECT_EQ(spread.max_limit_order_volume, 0);
    EXPECT_EQ(spread.expire_date, "");

    const cache::Item& option = file.instruments[1];
    // Only the first character of a class string is used, so "2x" gives '2'.
    EXPECT_EQ(option.product_class, '2');
    EXPECT_EQ(option.options_type, '1');
    EXPECT_EQ(option.volume_multiple, 100);
    EXPECT_EQ(option.strike_price, 4000.0);
    EXPECT_EQ(option.underlying_instrument_id, "IF2601");
    EXPECT_EQ(option.is_trading, std::optional<bool>(false));
    EXPECT_EQ(option.max_limit_order_volume, 50);
    EXPECT_EQ(option.instrument_name, "期权");
}

TEST_F(InstrumentMetadataCacheTest, SaveWritesTheGoldenTextWithAFinalNewline) {
    cache::Item option = future("IO2601-C-4000");
    option.instrument_name = "沪深300股指期权";
    option.product_id = "IO";
    option.product_class = '2';
    option.options_type = '1';
    option.volume_multiple = 100;
    option.underlying_instrument_id = "IF2601";
    option.strike_price = 4000;
    option.is_trading = false;
    // The two readings around the save bound updated_at, which save takes from the clock and the
    // caller cannot pass in.
    const std::int64_t before = nowMs();
    std::string error;
    ASSERT_TRUE(cache::save("Sim Site", "9999", 1700000000000, "20260105", {option}, &error))
        << error;
    const std::int64_t after = nowMs();

    const std::string path = cache::cachePath("Sim Site", "9999");
    EXPECT_EQ(path, dir_.path() + "/v1/9999_Sim_Site.json");
    // The folder must hold the cache file and nothing else, so a temporary file left behind by a
    // successful save would show up here.
    EXPECT_EQ(filesIn(fs::path(path).parent_path()), std::vector<std::string>{"9999_Sim_Site.json"});
    std::string text = testutil::readFile(path);
    std::smatch m;
    // The update time is the one value that cannot be known beforehand. It is checked against the
    // two readings and then replaced by T, so that the rest can be compared byte for byte.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\"updated_at\": (\\d+)")));
    const std::int64_t updated_at = std::stoll(m[1]);
    EXPECT_GE(updated_at, before);
    EXPECT_LE(updated_at, after);
    text = std::regex_replace(text, std::regex("\"updated_at\": \\d+"), "\"updated_at\": T");
    // Keys come out in alphabetical order, the default for objects in this JSON library. The
    // strike price is a double, so 4000 is written as 4000.0, and Chinese text stays as UTF-8
    // instead of being escaped.
    EXPECT_EQ(text, R"({
  "broker_id": "9999",
  "created_at": 1700000000000,
  "instruments": [
    {
      "exchange_id": "CFFEX",
      "expire_date": "20260116",
      "instrument_id": "IO2601-C-4000",
      "instrument_name": "沪深300股指期权",
      "is_trading": false,
      "max_limit_order_volume": 20,
      "options_type": "1",
      "price_tick": 0.2,
      "product_class": "2",
      "product_id": "IO",
      "strike_price": 4000.0,
      "underlying_instrument_id": "IF2601",
      "volume_multiple": 100
    }
  ],
  "site_id": "Sim Site",
  "trading_day": "20260105",
  "updated_at": T,
  "version": 1
}
)");

    // The reload shows that a positive creation time is kept as given while the update time is
    // new. The row's status is false, and the file is still usable because false is a known
    // status.
    cache::File loaded;
    ASSERT_TRUE(cache::load("Sim Site", "9999", &loaded, &error)) << error;
    EXPECT_EQ(loaded.created_at, 1700000000000);
    EXPECT_EQ(loaded.updated_at, updated_at);
    EXPECT_EQ(loaded.trading_day, "20260105");
    EXPECT_TRUE(cache::cacheIsUsable(loaded, after));
}

// A creation time of 0 or below means that the caller has none, and save puts in the current time.
TEST_F(InstrumentMetadataCacheTest, SaveWithoutCreationTimeWritesNow) {
    for (std::int64_t created_at : {std::int64_t{0}, std::int64_t{-5}}) {
        const std::int64_t before = nowMs();
        ASSERT_TRUE(cache::save("S", "B", created_at, "", {future("IF2601")}));
        const std::int64_t after = nowMs();
        cache::File file;
        ASSERT_TRUE(cache::load("S", "B", &file));
        EXPECT_GE(file.created_at, before);
        EXPECT_LE(file.created_at, after);
        // Both stamps must come from a single clock reading. Two separate readings could differ by
        // a millisecond and make this fail now and then.
        EXPECT_EQ(file.created_at, file.updated_at);
    }
}

TEST_F(InstrumentMetadataCacheTest, SaveDropsUncacheableRowsWithADebugLine) {
    // Static, so the folder lasts until the program ends. The logger is a shared instance that
    // outlives this test and has been given this path.
    static testutil::TempDir logs;
    Logger::instance().init(logs.path(), "DEBUG");
    testutil::LogCapture capture;
    cache::Item zero_tick = future("IF2602");
    zero_tick.price_tick = 0;
    cache::Item no_class = future("IF2603");
    no_class.product_class = 0;
    // The bad rows stand before and after the good one, so the filter has to go through the whole
    // list: two of three are dropped and one is kept.
    ASSERT_TRUE(cache::save("S", "B", 1, "", {zero_tick, future("IF2601"), no_class}));
    EXPECT_EQ(capture.countMessage(
                  LogLevel::DEBUG,
                  "Instrument metadata cache save skipped uncacheable rows: skipped=2, kept=1"),
              1u)
        << capture.all();
    cache::File file;
    ASSERT_TRUE(cache::load("S", "B", &file));
    ASSERT_EQ(file.instruments.size(), 1u);
    EXPECT_EQ(file.instruments[0].instrument_id, "IF2601");

    ASSERT_TRUE(cache::save("S", "B", 1, "", {future("IF2601")}));
    // The capture spans both saves, so a total still at 1 means that the second save added no such
    // line.
    EXPECT_EQ(capture.count(LogLevel::DEBUG, "skipped uncacheable rows"), 1u)
        << "no line when none dropped";
}

TEST_F(InstrumentMetadataCacheTest, UnknownTradingStatusStaysUnknown) {
    cache::Item unknown = future("IF2601");
    unknown.is_trading.reset();
    ASSERT_TRUE(cache::save("S", "B", 1, "", {unknown, future("IF2602")}));
    const json saved = json::parse(testutil::readFile(cache::cachePath("S", "B")));
    // An unknown status is written by leaving the key out, not as false or null, so load can tell
    // it from a real false.
    EXPECT_FALSE(saved["instruments"][0].contains("is_trading"));
    EXPECT_EQ(saved["instruments"][1]["is_trading"], true);

    cache::File file;
    ASSERT_TRUE(cache::load("S", "B", &file));
    EXPECT_FALSE(file.instruments[0].is_trading.has_value());
    // The file's own stamp is passed as the current time, which makes its age 0. Only the missing
    // status is left as a reason to refuse.
    EXPECT_FALSE(cache::cacheIsUsable(file, file.updated_at));
}

TEST_F(InstrumentMetadataCacheTest, SaveRefusals) {
    cache::Item bad = future("IF2601");
    bad.price_tick = 0;
    struct Case {
        const char* name;
        std::string site, broker;
        std::vector<cache::Item> items;
        std::string error;
    };
    // A list with nothing but uncacheable rows gives the same error as an empty one, because the
    // emptiness check applies to what the filter leaves.
    const std::vector<Case> cases = {
        {"no site", "", "B", {future("IF2601")}, "site_id or broker_id is empty"},
        {"no broker", "S", "", {future("IF2601")}, "site_id or broker_id is empty"},
        {"no items", "S", "B", {}, "instruments is empty"},
        {"nothing cacheable", "S", "B", {bad}, "instruments is empty"},
    };
    for (const Case& tc : cases) {
        std::string error;
        EXPECT_FALSE(cache::save(tc.site, tc.broker, 1, "", tc.items, &error)) << tc.name;
        EXPECT_EQ(error, tc.error) << tc.name;
    }
    // Must come before the first successful save below, since it shows that the refused calls
    // created no file.
    EXPECT_FALSE(fs::exists(cache::cachePath("S", "B")));

    // The disk fills up during the write: the old file stays and no temporary is left.
    ASSERT_TRUE(cache::save("S", "B", 1, "", {future("IF2601")}));
    const std::string before = testutil::readFile(cache::cachePath("S", "B"));
    std::string error;
    {
        // The limit is half the size of the existing file. The new text is about as long, as the
        // rows differ in one character of the id, so the write is bound to stop partway.
        testutil::FileSizeLimit diskFull(before.size() / 2);
        EXPECT_FALSE(cache::save("S", "B", 1, "", {future("IF2602")}, &error));
    }
    // A search limited to position 0 is a prefix test. The rest of the message is left open
    // because it depends on the system.
    EXPECT_EQ(error.rfind("failed to write cache file: ", 0), 0u) << error;
    EXPECT_EQ(testutil::readFile(cache::cachePath("S", "B")), before);
    EXPECT_EQ(filesIn(fs::path(cache::cachePath("S", "B")).parent_path()),
              std::vector<std::string>{fs::path(cache::cachePath("S", "B")).filename().string()});

    // A root that is a file cannot hold the folder.
    const std::string blocker = dir_.write("blocker", "x");
    dir_env_.set(blocker.c_str());
    EXPECT_FALSE(cache::save("S", "B", 1, "", {future("IF2601")}, &error));
    // Repeats the failing call to learn the system's wording for this error, so the expected
    // message is not tied to one platform. The overload with an error code reports the failure
    // without throwing.
    std::error_code expected;
    fs::create_directories(fs::path(blocker) / "v1", expected);
    EXPECT_EQ(error, "failed to create cache directory: " + expected.message());
}

}  // namespace
