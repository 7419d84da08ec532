// The snapshot file: exact text, lenient reading, restart rules, files that cannot be read, and
// files that hold another account's orders.

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "conditional_engine_fixture.h"
#include "log_capture.h"

using namespace conditional_test;

namespace {

// The two orders of kGolden. The first has ordinary values and survives a round trip unchanged.
// The second leaves many fields at their struct defaults and holds the awkward values: quotes,
// NaN, a negative count and a fraction with no exact binary form.
std::vector<Order> goldenOrders() {
    Order a;
    a.conditional_order_id = "co-1767225600000-1";
    a.client_conditional_order_id = "mine-1";
    a.account_id = "acct-1";
    a.site_id = "site-1";
    a.instrument_id = "rb2410";
    a.exchange_id = "SHFE";
    a.side = "BUY_STP";
    a.trigger_price = 3500.0;
    a.limit_price = 3500.5;
    a.volume = 2;
    // Set by hand because a new Order has an empty hedge_flag, as the second golden record shows.
    // SPECULATION is the default only when a file lacks the member.
    a.hedge_flag = "SPECULATION";
    a.status = "TRIGGERED";
    a.status_msg = "真实委托已提交";
    a.created_at = "2026-01-01T00:00:00Z";
    a.updated_at = "2026-01-01T00:00:05Z";
    a.triggered_price = 3500.0;
    a.execution_price = 3500.5;
    a.triggered_at = "2026-01-01T00:00:05Z";
    a.client_order_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

    Order b;
    b.conditional_order_id = "co-2";
    b.instrument_id = "IF2409";
    b.side = "SELL_STP";
    // 0.1 has no exact binary form. The file must still say 0.1, not a long run of digits.
    b.trigger_price = 0.1;
    b.limit_price = 4012.4;
    b.volume = 1;
    b.enabled = false;
    b.status = "RECOVERY_REQUIRED";
    b.error_code = "CONDITIONAL_PERSISTENCE_FAILED";
    b.error_msg = "disk \"full\"";
    // JSON has no NaN, so the writer puts null, and null reads back as 0.0.
    b.execution_price = std::numeric_limits<double>::quiet_NaN();
    // A negative count is written as it stands; saving does not clamp or reject it.
    b.volume_traded = -4;
    b.recovery_recheck = true;
    return {a, b};
}

// Compared byte for byte: keys in alphabetical order, two spaces of indent, whole prices with
// ".0", Chinese text unescaped and no newline after the last bracket. A new Order field that is
// saved must be added here in its alphabetical place, in both records.
const char* const kGolden = R"([
  {
    "account_id": "acct-1",
    "client_conditional_order_id": "mine-1",
    "client_order_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "conditional_order_id": "co-1767225600000-1",
    "created_at": "2026-01-01T00:00:00Z",
    "enabled": true,
    "error_code": "",
    "error_msg": "",
    "exchange_id": "SHFE",
    "execution_price": 3500.5,
    "hedge_flag": "SPECULATION",
    "instrument_id": "rb2410",
    "limit_price": 3500.5,
    "offset": "OPEN",
    "order_sys_id": "",
    "price_mode": "",
    "recovery_recheck": false,
    "side": "BUY_STP",
    "site_id": "site-1",
    "status": "TRIGGERED",
    "status_msg": "真实委托已提交",
    "time_in_force": "GFD",
    "trigger_price": 3500.0,
    "triggered_at": "2026-01-01T00:00:05Z",
    "triggered_price": 3500.0,
    "updated_at": "2026-01-01T00:00:05Z",
    "volume": 2,
    "volume_traded": 0
  },
  {
    "account_id": "",
    "client_conditional_order_id": "",
    "client_order_id": "",
    "conditional_order_id": "co-2",
    "created_at": "",
    "enabled": false,
    "error_code": "CONDITIONAL_PERSISTENCE_FAILED",
    "error_msg": "disk \"full\"",
    "exchange_id": "",
    "execution_price": null,
    "hedge_flag": "",
    "instrument_id": "IF2409",
    "limit_price": 4012.4,
    "offset": "OPEN",
    "order_sys_id": "",
    "price_mode": "",
    "recovery_recheck": true,
    "side": "SELL_STP",
    "site_id": "",
    "status": "RECOVERY_REQUIRED",
    "status_msg": "",
    "time_in_force": "GFD",
    "trigger_price": 0.1,
    "triggered_at": "",
    "triggered_price": 0.0,
    "updated_at": "",
    "volume": 1,
    "volume_traded": -4
  }
])";

// Builds a one-order file around the given members. The text must be empty or start with a comma:
// ,"volume":3 gives [{"conditional_order_id":"co-1","volume":3}].
std::string wrapped(const std::string& members) {
    return R"([{"conditional_order_id":"co-1")" + members + "}]";
}

}  // namespace

// These tests reach the file in two ways. The static save and load functions deal with the text
// alone, while an engine given a path also applies the restart rules, retries a failed load and
// refuses to write over a file it could not read.
class ConditionalSnapshotTest : public EngineFixture {};

TEST_F(ConditionalSnapshotTest, WritesTheExactText) {
    std::string error;
    ASSERT_TRUE(Engine::saveSnapshotFile(path, goldenOrders(), &error)) << error;
    EXPECT_EQ(testutil::readFile(path), kGolden);

    std::vector<Order> back;
    ASSERT_TRUE(Engine::loadSnapshotFile(path, &back, &error)) << error;
    ASSERT_EQ(back.size(), 2u);
    // Only the first order can be compared whole. The second went out with NaN and comes back with
    // 0.0, so it never equals its source.
    EXPECT_EQ(back[0], goldenOrders()[0]);
    EXPECT_EQ(back[1].execution_price, 0.0);  // null reads as the default

    // An empty list is written as two bare characters, without the line breaks and indent of a
    // filled array.
    ASSERT_TRUE(Engine::saveSnapshotFile(path, {}, &error)) << error;
    EXPECT_EQ(testutil::readFile(path), "[]");
}

TEST_F(ConditionalSnapshotTest, AnEngineWithoutOrdersWritesAnEmptyArray) {
    usePath();
    const Order o = create(draft());
    // Removing the last order keeps the file and empties the array, so a restart does not bring
    // the order back.
    ASSERT_TRUE(engine->remove(o.conditional_order_id, nullptr));
    EXPECT_EQ(testutil::readFile(path), "[]");
}

TEST_F(ConditionalSnapshotTest, ReadsLeniently) {
    // std::to_string turns this into 10000000000.000000, so volume_traded is tested as a
    // floating-point number out of range, while volume beside it is 2^64 - 1, the largest unsigned
    // 64-bit integer.
    const double kBig = 1e10;
    // text is the whole file, and check looks at the single order read from it. Every case must
    // load: a bad member costs its own value, not the order.
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const Order&)> check;
    };
    const Case cases[] = {
        {"only an id gives the defaults", wrapped(""),
         [](const Order& o) {
             EXPECT_EQ(o.status, "WAITING");
             EXPECT_TRUE(o.enabled);
             EXPECT_EQ(o.offset, "OPEN");
             EXPECT_EQ(o.hedge_flag, "SPECULATION");
             EXPECT_EQ(o.time_in_force, "GFD");
             EXPECT_EQ(o.volume, 0);
             EXPECT_FALSE(o.recovery_recheck);
         }},
        {"limit price falls back to the trigger price", wrapped(R"(,"trigger_price":3500.2)"),
         [](const Order& o) { EXPECT_EQ(o.limit_price, 3500.2); }},
        {"volume as a string", wrapped(R"(,"volume":"3")"),
         [](const Order& o) { EXPECT_EQ(o.volume, 0); }},
        {"volume with a fraction", wrapped(R"(,"volume":3.9,"volume_traded":-3.9)"),
         [](const Order& o) {
             // Fractions are cut toward zero: 3.9 gives 3 and -3.9 gives -3, where rounding down
             // would give -4.
             EXPECT_EQ(o.volume, 3);
             EXPECT_EQ(o.volume_traded, -3);
         }},
        {"volume as booleans", wrapped(R"(,"volume":true,"volume_traded":false)"),
         [](const Order& o) {
             // Volumes accept booleans as 1 and 0. Prices do not: a boolean price reads as 0.0 in
             // a later case.
             EXPECT_EQ(o.volume, 1);
             EXPECT_EQ(o.volume_traded, 0);
         }},
        {"volume at the 32-bit edges", wrapped(R"(,"volume":2147483647,"volume_traded":-2147483648)"),
         [](const Order& o) {
             // Both values are the last that fit in 32 bits, so the range check must include its
             // ends.
             EXPECT_EQ(o.volume, 2147483647);
             EXPECT_EQ(o.volume_traded, std::numeric_limits<std::int32_t>::min());
         }},
        {"volume beyond 32 bits", wrapped(R"(,"volume":2147483648,"volume_traded":-2147483649)"),
         [](const Order& o) {
             // One step past the edge gives 0. A plain cast could wrap 2147483648 to a negative
             // volume, and clamping would invent a huge order.
             EXPECT_EQ(o.volume, 0);
             EXPECT_EQ(o.volume_traded, 0);
         }},
        {"volume far beyond 32 bits",
         wrapped(R"(,"volume":18446744073709551615,"volume_traded":)" + std::to_string(kBig)),
         [](const Order& o) {
             EXPECT_EQ(o.volume, 0);
             EXPECT_EQ(o.volume_traded, 0);
         }},
        {"numbers too large for a double",
         wrapped(R"(,"error_msg":"-1e400 \"1e999\"","volume":1e400,"trigger_price":-1e400)"),
         [](const Order& o) {
             // The same digits inside a string, escaped quotes included, must stay as they are.
             // Whatever makes huge numbers readable has to tell strings from numbers; nlohmann's
             // parser by itself reports a number like 1e400 as out of range.
             EXPECT_EQ(o.error_msg, "-1e400 \"1e999\"");
             EXPECT_EQ(o.volume, 0);
             EXPECT_EQ(o.trigger_price, 0.0);
             // The file has no limit_price, so it falls back to the trigger price, which has
             // itself become 0.0.
             EXPECT_EQ(o.limit_price, 0.0);
         }},
        {"enabled as a number", wrapped(R"(,"enabled":0,"recovery_recheck":1)"),
         [](const Order& o) {
             // Only true and false count for flags. The number 0 does not switch enabled off and 1
             // does not switch recovery_recheck on; both keep their defaults.
             EXPECT_TRUE(o.enabled);
             EXPECT_FALSE(o.recovery_recheck);
         }},
        {"prices as strings and booleans", wrapped(R"(,"trigger_price":"3500","limit_price":true)"),
         [](const Order& o) {
             EXPECT_EQ(o.trigger_price, 0.0);
             EXPECT_EQ(o.limit_price, 0.0);
         }},
        {"integers for prices", wrapped(R"(,"trigger_price":3500,"triggered_price":-2)"),
         [](const Order& o) {
             EXPECT_EQ(o.trigger_price, 3500.0);
             // Loading does not check the sign of a price.
             EXPECT_EQ(o.triggered_price, -2.0);
         }},
        {"strings given as numbers and nulls",
         wrapped(R"(,"status":5,"side":null,"offset":null,"client_order_id":false,"extra":[1])"),
         [](const Order& o) {
             // A text member of the wrong type is treated as missing and takes its default:
             // WAITING for status, OPEN for offset, empty for side. Unknown members such as
             // "extra" are ignored.
             EXPECT_EQ(o.status, "WAITING");
             EXPECT_EQ(o.side, "");
             EXPECT_EQ(o.offset, "OPEN");
             EXPECT_EQ(o.client_order_id, "");
         }},
        {"a triggering order is returned as stored", wrapped(R"(,"status":"TRIGGERING")"),
         [](const Order& o) { EXPECT_EQ(o.status, "TRIGGERING"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("lenient.json", c.text);
        std::vector<Order> out;
        std::string error;
        ASSERT_TRUE(Engine::loadSnapshotFile(dir.file("lenient.json"), &out, &error)) << error;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].conditional_order_id, "co-1");
        c.check(out[0]);
    }
}

TEST_F(ConditionalSnapshotTest, WhatLoadsAsNothingAndWhatFails) {
    // A regular file where a folder is expected makes any path below it fail to open with "Not a
    // directory", which must not be mistaken for a missing file.
    dir.write("blocker", "not a folder");
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file written
        std::string file;
        bool ok;
        std::string error_part;
    };
    // A missing file, even in a missing folder, means no orders yet and succeeds. An empty file is
    // a parse error, so a file that lost its content does not pass for an empty list. Array
    // elements without a non-empty text id are skipped and do not fail the load.
    const Case cases[] = {
        {"empty array", "[]", "a.json", true, ""},
        {"elements that are not orders",
         R"([1, "x", null, [], {"conditional_order_id": ""}, {"conditional_order_id": 7}, {}])",
         "b.json", true, ""},
        {"missing file", nullptr, "missing/c.json", true, ""},
        {"empty file", "", "d.json", false, "parse error"},
        {"comment", "[] // x", "e.json", false, "parse error"},
        {"object root", "{}", "f.json", false, "persistence root must be an array"},
        {"path below a regular file", nullptr, "blocker/g.json", false, "Not a directory"},
        {"a folder", nullptr, "", false, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content != nullptr) dir.write(c.file, c.content);
        const std::string file = c.file.empty() ? dir.path() : dir.file(c.file);
        // Starts with one order so that a load which forgets to clear the output is caught, on
        // success and on failure.
        std::vector<Order> out{Order{}};
        std::string error;
        EXPECT_EQ(Engine::loadSnapshotFile(file, &out, &error), c.ok) << error;
        EXPECT_TRUE(out.empty());
        if (!c.ok) {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        }
        // An error from opening must name the file, since that text is what reaches the log and
        // the caller.
        if (!c.ok && c.file.find("blocker") != std::string::npos) {
            EXPECT_NE(error.find(file), std::string::npos) << error;
        }
    }
    std::string error;
    std::vector<Order> out{Order{}};
    EXPECT_FALSE(Engine::loadSnapshotFile("", &out, &error));
    EXPECT_EQ(error, "条件单快照路径为空");
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(Engine::saveSnapshotFile("", {}, &error));
    EXPECT_EQ(error, "条件单快照路径为空");
}

TEST_F(ConditionalSnapshotTest, AFileThatCannotBeReadIsNeverOverwritten) {
    dir.write("blocker", "keep me");
    const std::string file = dir.file("blocker/orders.json");
    testutil::LogCapture log;
    // The call returns no result, so a failed load shows only in the log here and in the errors of
    // later operations.
    engine->setPersistencePath(file);
    EXPECT_TRUE(log.contains("Conditional order persistence load skipped: open conditional order file " +
                             file + " failed: Not a directory"))
        << log.all();
    std::string error;
    EXPECT_FALSE(engine->upsert(draft(), nullptr, &error));
    EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
    // cancelAll reports a count, so with the file unreadable it gives 0.
    EXPECT_EQ(engine->cancelAll(nullptr, &error), 0u);
    EXPECT_TRUE(engine->list().empty());
    EXPECT_EQ(testutil::readFile(dir.file("blocker")), "keep me");

    // Each operation tries again: once the file can be read, its orders are there.
    std::filesystem::remove(dir.file("blocker"));
    std::string ignored;
    // The save creates a folder named blocker where the regular file was, and puts one order in
    // it.
    ASSERT_TRUE(Engine::saveSnapshotFile(file, {goldenOrders()[0]}, &ignored)) << ignored;
    EXPECT_TRUE(engine->upsert(draft(), nullptr, &error)) << error;
    // One order from the file and one from the upsert. The pending load has to come before the
    // save, or the stored order would be lost.
    EXPECT_EQ(engine->list().size(), 2u);
}

TEST_F(ConditionalSnapshotTest, UnparsableFileFailsEveryOperationUntilItIsFixed) {
    dir.write("orders.json", "");
    engine->setPersistencePath(dir.file("orders.json"));
    std::string error;
    EXPECT_FALSE(engine->upsert(draft(), nullptr, &error));
    EXPECT_FALSE(error.empty());
    std::size_t removed = 1;
    EXPECT_FALSE(engine->removeAll(&removed, &error));
    EXPECT_FALSE(engine->pauseForLifecycleBoundary("", &error));
    // Still empty, not "[]": none of the failed operations wrote to the file.
    EXPECT_EQ(testutil::readFile(dir.file("orders.json")), "");
    // Repairing the file is enough. The next operation loads it without another setPersistencePath
    // call.
    dir.write("orders.json", "[]");
    EXPECT_TRUE(engine->upsert(draft(), nullptr, &error)) << error;
}

TEST_F(ConditionalSnapshotTest, OrdersOfAnotherOwnerDoNotLoad) {
    std::vector<Order> orders = goldenOrders();
    // Keeps only the order with a site and an account; the other golden order has both empty.
    orders.resize(1);  // site-1 / acct-1
    std::string error;
    ASSERT_TRUE(Engine::saveSnapshotFile(path, orders, &error)) << error;
    const std::string before = testutil::readFile(path);

    struct Case {
        Engine::SnapshotOwner owner;
        bool loads;
    };
    // An empty owner field matches any value, so {"site-1", ""} checks the site alone. One field
    // that differs is enough to refuse the whole file.
    const Case cases[] = {
        {{"site-1", "acct-1"}, true}, {{"", ""}, true},          {{"site-1", ""}, true},
        {{"site-1", "acct-2"}, false}, {{"site-2", "acct-1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner.site_id + "/" + c.owner.account_id);
        std::vector<Order> out;
        EXPECT_EQ(Engine::loadSnapshotFile(path, &out, &error, c.owner), c.loads);
        EXPECT_EQ(out.size(), c.loads ? 1u : 0u);

        // A new engine for each owner, so orders loaded in one round cannot hide a refusal in the
        // next.
        makeEngine();
        ASSERT_TRUE(Engine::saveSnapshotFile(path, orders, &error)) << error;
        engine->setPersistencePath(path, c.owner);
        EXPECT_EQ(engine->list().size(), c.loads ? 1u : 0u);
        if (!c.loads) {
            EXPECT_FALSE(engine->upsert(draft(), nullptr, &error));
            EXPECT_EQ(error, "persistence file holds orders of another site or account");
            // The refused upsert must leave the other owner's file unchanged to the byte.
            EXPECT_EQ(testutil::readFile(path), before);
        }
    }
}

TEST_F(ConditionalSnapshotTest, RestartRulesRewriteTheFileOnce) {
    // One order for each restart rule, none with updated_at. After loading, an empty stamp
    // therefore marks an order that the rules left alone.
    const std::string file_text = R"([
      {"conditional_order_id":"t","status":"TRIGGERING","enabled":true,"recovery_recheck":false},
      {"conditional_order_id":"w","status":"WAITING","enabled":true},
      {"conditional_order_id":"s","status":"WAITING","enabled":false,"status_msg":"条件单已停止"},
      {"conditional_order_id":"f","status":"FILLED","enabled":true},
      {"conditional_order_id":"r","status":"RECOVERY_REQUIRED","enabled":true}
    ])";
    dir.write("conditional_orders/site-1/acct-1_20260101.json", file_text);
    // Moves the clock on by a minute, so the stamps set by the restart differ from the fixture's
    // start time.
    wall_seconds += 60;
    const std::string now = Engine::formatIso8601(
        std::chrono::system_clock::time_point(std::chrono::seconds(wall_seconds.load())));
    usePath();
    const auto orders = engine->list();
    ASSERT_EQ(orders.size(), 5u);
    // loadSnapshotFile returns TRIGGERING as stored; the change is made by the engine. It does not
    // go back to WAITING, where the order could trigger a second time, but asks for a manual
    // check.
    EXPECT_EQ(orders[0].status, "RECOVERY_REQUIRED");
    EXPECT_EQ(orders[0].status_msg, "网关恢复时发现触发中的条件单，需要人工确认");
    EXPECT_TRUE(orders[0].enabled);
    EXPECT_FALSE(orders[0].recovery_recheck);
    EXPECT_EQ(orders[0].updated_at, now);
    EXPECT_EQ(orders[1].status, "WAITING");
    // A waiting order comes back switched off, so the first tick after a restart cannot trigger it
    // until someone starts it by hand.
    EXPECT_FALSE(orders[1].enabled);
    EXPECT_EQ(orders[1].status_msg, "条件单已停止，请手动启动");
    EXPECT_EQ(orders[1].updated_at, now);
    // Already stopped, finished or already in recovery: these three need no change and keep their
    // empty stamp.
    for (int i = 2; i < 5; ++i) EXPECT_EQ(orders[i].updated_at, "");
    EXPECT_EQ(orders[2].status_msg, "条件单已停止");
    EXPECT_EQ(fileOrders(), orders);
    EXPECT_TRUE(recordedEvents().empty());

    // Nothing to change: the file is not rewritten.
    const std::string quiet = R"([{"conditional_order_id":"f","status":"FILLED"}])";
    dir.write("quiet.json", quiet);
    const int saves = saves_started.load();
    engine->setPersistencePath(dir.file("quiet.json"));
    EXPECT_EQ(engine->list().size(), 1u);
    EXPECT_EQ(saves_started.load(), saves);
    // The text is on one line, while the writer indents its output, so even a rewrite with the
    // same values would show here.
    EXPECT_EQ(testutil::readFile(dir.file("quiet.json")), quiet);
}

TEST_F(ConditionalSnapshotTest, FailedRewriteAfterRestartKeepsTheLoadAndTheOldFile) {
    const std::string file_text = R"([{"conditional_order_id":"t","status":"TRIGGERING"}])";
    dir.write("conditional_orders/site-1/acct-1_20260101.json", file_text);
    testutil::LogCapture log;
    // Must be set before usePath(), because the restart rules save during the load.
    fail_saves = true;
    usePath();
    // The failed save does not undo the rule in memory. The engine goes on with the corrected
    // state while the file still says TRIGGERING.
    EXPECT_EQ(engine->list().at(0).status, "RECOVERY_REQUIRED");
    EXPECT_EQ(log.count(LogLevel::ERROR, "Conditional order recovery persistence failed: "
                                         "snapshot open failure injected"),
              1u);
    EXPECT_EQ(testutil::readFile(path), file_text);
    // The next good save writes the rewritten order.
    fail_saves = false;
    // A save writes all orders, so creating an unrelated one also brings the recovered order's new
    // status to disk.
    create(draft());
    EXPECT_EQ(fileOrders().at(0).status, "RECOVERY_REQUIRED");
}

TEST_F(ConditionalSnapshotTest, SwitchingFiles) {
    usePath();
    const Order o = create(draft());
    // Changes the file behind the engine's back, so the checks below can tell memory from disk.
    dir.write("conditional_orders/site-1/acct-1_20260101.json", "[]");
    engine->setPersistencePath(path);  // same file, already loaded: memory stays
    ASSERT_EQ(engine->list().size(), 1u);
    EXPECT_EQ(engine->list()[0], o);

    const std::string other = dir.file("conditional_orders/site-1/acct-1_20260102.json");
    engine->setPersistencePath(other);
    EXPECT_TRUE(engine->list().empty());
    engine->setPersistencePath(path);  // a new switch reads the file again
    // The "[]" written above is read now. This also shows that switching away did not write the
    // old order back to the file.
    EXPECT_TRUE(engine->list().empty());
    // The first save creates missing folders.
    const std::string deep = dir.file("x/y/z.json");
    engine->setPersistencePath(deep);
    create(draft());
    std::vector<Order> out;
    std::string error;
    ASSERT_TRUE(Engine::loadSnapshotFile(deep, &out, &error)) << error;
    EXPECT_EQ(out.size(), 1u);
}

// The file is UTF-8 text: a byte that is not UTF-8 is written as U+FFFD, and an exchange id
// holding one reads back byte for byte.
TEST_F(ConditionalSnapshotTest, TextThatIsNotUtf8IsWrittenReplacedAndExchangeIdsReadBackWhole) {
    const std::string replaced = "\xef\xbf\xbd";  // U+FFFD
    std::vector<Order> orders = goldenOrders();
    // Neither byte can occur in UTF-8, and each is replaced on its own, so two bytes become two
    // U+FFFD.
    orders[0].status_msg = "\xff\xfe";
    // The literal is split because a hex escape takes every hex digit that follows; "\x801234567"
    // would be read as one oversized character.
    orders[0].order_sys_id = std::string("    \x80") + "1234567";
    std::string error;
    ASSERT_TRUE(Engine::saveSnapshotFile(path, orders, &error)) << error;
    const std::string text = testutil::readFile(path);
    const auto parsed = nlohmann::json::parse(text);  // strict: valid UTF-8
    EXPECT_EQ(parsed[0]["status_msg"], replaced + replaced);
    EXPECT_EQ(parsed[0]["order_sys_id"], "    " + replaced + "1234567");
    // The extra member is left out for an id that is plain UTF-8, which also keeps such records in
    // the form of kGolden.
    EXPECT_FALSE(parsed[1].contains("order_sys_id_hex"));
    std::vector<Order> read;
    ASSERT_TRUE(Engine::loadSnapshotFile(path, &read, &error)) << error;
    ASSERT_EQ(read.size(), orders.size());
    // The replaced text alone could not restore the 0x80 byte. status_msg has no such way back, so
    // its loss is permanent.
    EXPECT_EQ(read[0].order_sys_id, orders[0].order_sys_id);
    EXPECT_EQ(read[0].status_msg, replaced + replaced);
    EXPECT_EQ(read[1].order_sys_id, orders[1].order_sys_id);

    // Through the engine: a broker text that is not UTF-8 no longer stops the saves.
    makeEngine();
    usePath();
    const Order o = armed("BUY_STP", 100);
    // A price of 100 reaches the BUY_STP trigger, and the order now has the client_order_id that
    // the insert error below refers to.
    engine->onMarketData(tick(100, 0));
    testutil::LogCapture log;
    // 0xC4 opens a two-byte UTF-8 sequence, but 0xE3 cannot continue it, so the text is invalid.
    // In its default mode nlohmann's dump throws on such text, which would make the save fail.
    engine->onOrderInsertError(find(o.conditional_order_id).client_order_id, "1", "\xc4\xe3");
    EXPECT_EQ(find(o.conditional_order_id).status, "REJECTED");
    ASSERT_TRUE(Engine::loadSnapshotFile(path, &read, &error)) << error;
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].status, "REJECTED");
    EXPECT_EQ(log.count(LogLevel::ERROR, "Conditional order persistence failed: "), 0u);
}

TEST_F(ConditionalSnapshotTest, FailedStagesOfAStaticSaveLeaveOldOrNew) {
    std::string error;
    ASSERT_TRUE(Engine::saveSnapshotFile(path, goldenOrders(), &error)) << error;
    for (int stage = 0; stage <= 4; ++stage) {
        SCOPED_TRACE(stage);
        // The hook is asked at each stage, and returning false makes the save fail there. Only the
        // stage under test is refused.
        EXPECT_FALSE(Engine::saveSnapshotFile(
            path, {}, &error,
            [stage](durable_storage::Stage s) { return static_cast<int>(s) != stage; }));
        EXPECT_NE(error.find("failure injected"), std::string::npos) << error;
        const std::string text = testutil::readFile(path);
        // Stages 0 to 3 come before the rename and leave the old text. Stage 4 comes after it, so
        // the save reports failure although the new text is in place.
        EXPECT_EQ(text, stage < 4 ? std::string(kGolden) : std::string("[]"));
        // Puts the golden text back for the next round and shows that whatever a failed save
        // leaves behind does not block the next one.
        ASSERT_TRUE(Engine::saveSnapshotFile(path, goldenOrders(), &error)) << error;
    }
}
