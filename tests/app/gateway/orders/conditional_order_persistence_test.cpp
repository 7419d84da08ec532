// Conditional-order files by trading day in a temporary data root: the path layout, the
// carrying of pending orders to a new day, the login's choice of the one earlier day to carry,
// the cleanup of finished days, and the refusals while a switch could not be saved.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/gateway_service.h"
#include "gateway_test_peer.h"
#include "infra/logger.h"
#include "log_capture.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using Order = ConditionalOrderEngine::Order;

const std::string kSite = "S";
const std::string kAccount = "A";

// Both ids are set to the same string, so a test can look an order up by either one. The order is
// armed by default, so a later enabled=false shows that the code under test stopped it.
Order order(const std::string& id, const std::string& status, bool enabled = true) {
    Order o;
    o.conditional_order_id = id;
    o.client_conditional_order_id = id;
    o.site_id = kSite;
    o.account_id = kAccount;
    o.instrument_id = "rb2610";
    o.exchange_id = "SHFE";
    o.side = "SELL_STP";
    o.trigger_price = 3500;
    o.limit_price = 3490;
    o.volume = 1;
    o.hedge_flag = "SPECULATION";
    o.status = status;
    o.enabled = enabled;
    return o;
}

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. A failed load
// therefore marks the test failed but still returns, which is why callers check the size with
// ASSERT before they index the result.
std::vector<Order> read(const std::string& path) {
    std::vector<Order> orders;
    std::string error;
    EXPECT_TRUE(ConditionalOrderEngine::loadSnapshotFile(path, &orders, &error)) << error;
    return orders;
}

// Creates the site's folder first, since a test may seed a file before anything else has made that
// folder. A failed ASSERT leaves only this helper, not the test that called it.
void write(const std::string& path, const std::vector<Order>& orders) {
    fs::create_directories(fs::path(path).parent_path());
    std::string error;
    ASSERT_TRUE(ConditionalOrderEngine::saveSnapshotFile(path, orders, &error)) << error;
}

// Each test gets its own temporary data root and a service without a login. Files are seeded and
// read back through the engine's own load and save functions, while the peer reaches the steps
// that login, day change and session end would run. Member order matters: peer is built from
// *service and is declared after it, so it is destroyed first, and dir outlives them both.
class ConditionalPersistence : public ::testing::Test {
  protected:
    void SetUp() override {
        // The logger is pointed into the temporary directory before the service is built, so what
        // construction logs lands there too.
        Logger::instance().init(dir.file("logs"), "DEBUG");
        config.data_root = dir.file("data");
        service = std::make_unique<GatewayService>(config);
        peer = std::make_unique<GatewayServiceTestPeer>(*service);
    }
    // Asks the service for the path rather than building it here. The layout itself is pinned by
    // the first test, and the others follow it.
    std::string path(const std::string& day) {
        return service->conditionalOrderSnapshotPath(kSite, kAccount, day);
    }

    testutil::TempDir dir;
    GatewayConfig config;
    std::unique_ptr<GatewayService> service;
    std::unique_ptr<GatewayServiceTestPeer> peer;
    testutil::LogCapture log;
};

// An escaped byte becomes an underscore and its two hex digits: a space gives _20, a slash _2F, a
// dot _2E. The underscore must be escaped as well, to _5F, because it is both the escape mark and
// the separator between account and day. An empty part is written as "unknown", so the file name
// never loses a field.
TEST_F(ConditionalPersistence, PathsEscapeEveryByteOutsideLettersDigitsAndHyphens) {
    const std::string root = dir.file("data") + "/conditional_orders/";
    struct Row {
        const char* site;
        const char* account;
        const char* day;
        const char* file;
    };
    const Row rows[] = {
        {"sim-1", "A9", "20261214", "sim-1/A9_20261214.json"},
        {"my site", "a/b", "20261214", "my_20site/a_2Fb_20261214.json"},
        {"", "", "", "unknown/unknown_unknown.json"},
        {"a_b", "x.y", "20261214", "a_5Fb/x_2Ey_20261214.json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(service->conditionalOrderSnapshotPath(row.site, row.account, row.day),
                  root + row.file);
    }
    // Ids that a lossy rule would fold together keep their own files: another site's or
    // account's orders must never load here.
    const std::pair<const char*, const char*> distinct[] = {
        {"a_b", "a.b"}, {"a b", "a/b"}, {"站点", "账户"}};
    // Each pair is tried as the site and then as the account, since the two land in different
    // parts of the path: the folder and the file name.
    for (const auto& pair : distinct) {
        EXPECT_NE(service->conditionalOrderSnapshotPath(pair.first, kAccount, "20261214"),
                  service->conditionalOrderSnapshotPath(pair.second, kAccount, "20261214"));
        EXPECT_NE(service->conditionalOrderSnapshotPath(kSite, pair.first, "20261214"),
                  service->conditionalOrderSnapshotPath(kSite, pair.second, "20261214"));
    }
}

// Of the four orders, three are still open and move: w stays WAITING, while t and r arrive as
// RECOVERY_REQUIRED. The filled one stays behind. All that move are disabled, so nothing fires on
// the new day until somebody starts it by hand.
TEST_F(ConditionalPersistence, MigrationCarriesPendingOrdersStoppedAndKeepsFinishedOnes) {
    write(path("20261211"), {order("w", "WAITING"), order("t", "TRIGGERING"),
                             order("f", "FILLED"), order("r", "RECOVERY_REQUIRED", false)});
    std::string error;
    ASSERT_TRUE(peer->migrateConditional(kSite, kAccount, "20261211", "20261214", &error)) << error;

    const auto moved = read(path("20261214"));
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved[0].conditional_order_id, "w");
    EXPECT_EQ(moved[0].status, "WAITING");
    EXPECT_FALSE(moved[0].enabled);
    EXPECT_EQ(moved[0].status_msg, "交易日已切换，请手动启动");
    // Index 1 is t, whose status changes from TRIGGERING, and index 2 is r, which already had the
    // target status. Both get the same text asking for manual confirmation.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(moved[i].status, "RECOVERY_REQUIRED");
        EXPECT_FALSE(moved[i].enabled);
        EXPECT_EQ(moved[i].status_msg, "交易日已切换，触发中的条件单需要人工确认");
    }
    // The old file is rewritten with what is left instead of being deleted, because the finished
    // order is that day's record.
    const auto kept = read(path("20261211"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].conditional_order_id, "f");
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "Migrated active conditional orders from 20261211 to 20261214: "
                               "count=3"),
              1u);
}

// Both days hold an order with the id "w". The new day's copy wins, recognised here by its status
// text, so running a migration over an already filled day neither duplicates an order nor
// overwrites newer state.
TEST_F(ConditionalPersistence, MigrationKeepsTheNewDaysOwnCopyAndRemovesAnEmptiedOldFile) {
    Order own = order("w", "WAITING");
    own.status_msg = "new day's own";
    write(path("20261214"), {own});
    write(path("20261211"), {order("w", "WAITING")});
    ASSERT_TRUE(peer->migrateConditional(kSite, kAccount, "20261211", "20261214"));
    const auto target = read(path("20261214"));
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target[0].status_msg, "new day's own");
    EXPECT_FALSE(fs::exists(path("20261211")));
    // The count is 1 although the new day gained no order: it covers what was taken out of the old
    // file, not what was added to the new one.
    EXPECT_EQ(log.count(LogLevel::INFO, "count=1"), 1u);
}

TEST_F(ConditionalPersistence, MigrationRefusesBadArgumentsAndWritesNothingWithoutASource) {
    struct Row {
        const char* site;
        const char* account;
        const char* from;
        const char* to;
        bool ok;
        const char* error;
    };
    // A day must be eight digits, so both the dashed form and the seven-digit one are refused. The
    // last two rows are successes with nothing to do: the same day on both sides, and a source day
    // that has no file. Neither sets an error text.
    const Row rows[] = {
        {"", "A", "20261211", "20261214", false, "条件单迁移缺少账户信息"},
        {"S", "", "20261211", "20261214", false, "条件单迁移缺少账户信息"},
        {"S", "A", "2026-12-11", "20261214", false, "条件单迁移交易日无效"},
        {"S", "A", "20261211", "2026121", false, "条件单迁移交易日无效"},
        {"S", "A", "20261214", "20261214", true, ""},
        {"S", "A", "20261211", "20261214", true, ""},  // no file of the 11th
    };
    for (const auto& row : rows) {
        std::string error;
        EXPECT_EQ(peer->migrateConditional(row.site, row.account, row.from, row.to, &error), row.ok);
        EXPECT_EQ(error, row.error);
    }
    // Looks for the folder rather than the file, since even creating an empty site folder would
    // count as a write.
    EXPECT_FALSE(fs::exists(fs::path(path("20261214")).parent_path()));
}

// With files of the 10th and the 11th present, a login for the 14th carries from the 11th alone.
// The 10th keeps its waiting order on disk, and two warnings tell of it. Cleanup then works by
// content: a past file goes only when no pending order is left in it.
TEST_F(ConditionalPersistence, LoginCarriesOnlyThePreviousDayAndCleanupKeepsOlderPendingFiles) {
    write(path("20261210"), {order("old", "WAITING")});
    write(path("20261211"), {order("w", "WAITING"), order("f", "FILLED")});
    const std::string folder = fs::path(path("20261211")).parent_path().string();
    // Not snapshot files of account "A": all stay untouched.
    dir.write(folder.substr(dir.path().size() + 1) + "/A_2026121.json", "[]");
    // The names near the real pattern each differ in one respect: a day of seven digits, a suffix
    // after .json, and a longer account that merely starts with "A". The substr cuts the temporary
    // root off, as dir.write takes a relative path.
    dir.write(folder.substr(dir.path().size() + 1) + "/A_20261209.json.bak", "[]");
    dir.write(folder.substr(dir.path().size() + 1) + "/AB_20261209.json", "[]");
    // Here the name fits the pattern completely but belongs to a directory, so matching by name
    // alone would not be enough.
    fs::create_directories(folder + "/A_20261208.json");

    std::string error;
    ASSERT_TRUE(peer->prepareConditional(kSite, kAccount, "20261214", &error)) << error;
    EXPECT_EQ(peer->conditionalPersistenceDay(), "20261214");
    EXPECT_FALSE(peer->conditionalWritesBlocked());
    const auto loaded = peer->conditionalEngine().list();
    // Only w is loaded: f stayed in the file of the 11th when w was moved out, and "old" was never
    // merged.
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].conditional_order_id, "w");
    EXPECT_FALSE(loaded[0].enabled);
    EXPECT_EQ(log.count(LogLevel::WARN,
                        "Conditional order login will not merge older waiting orders from"),
              1u);
    EXPECT_EQ(log.count(LogLevel::WARN, "Multiple historical conditional-order snapshots"), 1u);

    peer->cleanupConditional(kSite, kAccount, "20261214");
    EXPECT_TRUE(fs::exists(path("20261210")));   // still holds a waiting order
    EXPECT_FALSE(fs::exists(path("20261211")));  // only the finished order was left
    EXPECT_TRUE(fs::exists(path("20261214")));
    for (const char* name : {"/A_2026121.json", "/A_20261209.json.bak", "/AB_20261209.json",
                             "/A_20261208.json"}) {
        EXPECT_TRUE(fs::exists(folder + name)) << name;
    }
    EXPECT_EQ(log.count(LogLevel::WARN, "Conditional order cleanup kept snapshot with pending"),
              1u);

    // A malformed current day cannot be compared with the days in the file names, so cleanup
    // deletes nothing and logs the rejected value.
    peer->cleanupConditional(kSite, kAccount, "2026-12-14");
    EXPECT_EQ(log.count(LogLevel::WARN,
                        "Conditional order cleanup skipped: invalid trading day '2026-12-14'"),
              1u);
    EXPECT_TRUE(fs::exists(path("20261210")));
}

// With no earlier file there is nothing to carry, and no empty file is created. The handler is
// still called once with an empty list, so a listener learns that the account has no orders.
TEST_F(ConditionalPersistence, AFirstLoginWritesNoFileAndPublishesAnEmptyList) {
    std::vector<std::vector<Order>> published;
    service->setConditionalOrderSnapshotHandler(
        [&](const std::vector<Order>& list) { published.push_back(list); });
    ASSERT_TRUE(peer->prepareConditional(kSite, kAccount, "20261214"));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_TRUE(published[0].empty());
    EXPECT_FALSE(fs::exists(path("20261214")));
    std::string error;
    EXPECT_FALSE(peer->prepareConditional("", kAccount, "20261214", &error));
    EXPECT_EQ(error, "条件单服务尚未就绪，请稍后重试");
    EXPECT_FALSE(peer->prepareConditional(kSite, kAccount, "2026121", &error));
    // Still one publication: the two refused calls, one without a site and one with a seven-digit
    // day, published nothing.
    EXPECT_EQ(published.size(), 1u);
}

// A file of another account that a lossy path rule would have handed to this one never loads.
TEST_F(ConditionalPersistence, AnotherAccountsOrdersInTheFileDoNotLoad) {
    // The file sits at account A's path but its order names account B, so the load has to compare
    // the ids inside each order and not rely on the path.
    Order foreign = order("x", "WAITING");
    foreign.account_id = "B";
    write(path("20261214"), {foreign});
    ASSERT_TRUE(peer->prepareConditional(kSite, kAccount, "20261214"));
    EXPECT_TRUE(peer->conditionalEngine().list().empty());
}

// The engine's folder turned into a plain file: no save can land until it is a folder again.
class BrokenFolder {
  public:
    explicit BrokenFolder(std::string folder) : folder_(std::move(folder)) {
        fs::rename(folder_, folder_ + ".moved");
        std::ofstream(folder_) << "not a folder";
    }
    void repair() {
        // The plain file must go first, because a directory cannot be renamed onto an existing
        // regular file.
        fs::remove(folder_);
        fs::rename(folder_ + ".moved", folder_);
    }

  private:
    std::string folder_;
};

TEST_F(ConditionalPersistence, AFailedPauseRefusesEveryChangeUntilALaterPrepareSucceeds) {
    write(path("20261214"), {order("w", "WAITING", false)});
    ASSERT_TRUE(peer->prepareConditional(kSite, kAccount, "20261214"));
    ConditionalOrderEngine::Order armed;
    auto& engine = peer->conditionalEngine();
    engine.updateInstrumentMetadata("rb2610", {1.0});
    // Armed through the engine after the prepare, so there is a running order whose stop must be
    // saved when the day changes.
    ASSERT_TRUE(engine.setEnabled("w", true, &armed, nullptr));

    BrokenFolder broken(fs::path(path("20261214")).parent_path().string());
    std::string error;
    // Moving to the 15th first has to stop the orders of the 14th and save that. The save fails,
    // so the switch is refused, changes stay blocked and triggering is off.
    EXPECT_FALSE(peer->prepareConditional(kSite, kAccount, "20261215", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(peer->conditionalWritesBlocked());
    EXPECT_FALSE(engine.isTriggeringEnabled());

    ConditionalOrderEngine::Draft draft;
    // Starts at a non-zero value so that the 0 expected below proves the refused call reset it.
    std::uint64_t count = 7;
    // The code -7 is the block's own answer, shared by the create, cancel, delete and cancel-all
    // calls here. The draft can therefore stay empty.
    EXPECT_EQ(service->createConditionalOrder(draft, nullptr, &error), -7);
    // No day switch runs: the refusal names the file's trouble.
    EXPECT_EQ(error.rfind("条件单文件无法保存：", 0), 0u) << error;
    // Stopped in memory all the same: nothing fires while the file cannot say so.
    EXPECT_FALSE(service->queryConditionalOrders().at(0).enabled);
    EXPECT_EQ(service->cancelConditionalOrder("w", nullptr, &error), -7);
    EXPECT_EQ(service->deleteConditionalOrder("w", &error), -7);
    EXPECT_EQ(service->cancelAllConditionalOrders(&count, nullptr, &error), -7);
    EXPECT_EQ(count, 0u);
    // The list still answers with the orders of the file the engine holds.
    ASSERT_EQ(service->queryConditionalOrders().size(), 1u);

    broken.repair();
    // The same prepare is simply repeated. Its success lifts the block and moves the order to the
    // file of the 15th, stopped.
    ASSERT_TRUE(peer->prepareConditional(kSite, kAccount, "20261215", &error)) << error;
    EXPECT_FALSE(peer->conditionalWritesBlocked());
    const auto carried = read(path("20261215"));
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_FALSE(carried[0].enabled);
}

// The session ends all the same: the file keeps the order armed, and the next read of it stops
// it again, so nothing blocks the stops of the next login.
TEST_F(ConditionalPersistence, ASessionEndThatCannotSaveStillEndsWithTheOrdersStopped) {
    write(path("20261214"), {order("w", "WAITING", false)});
    ASSERT_TRUE(peer->prepareConditional(kSite, kAccount, "20261214"));
    auto& engine = peer->conditionalEngine();
    engine.updateInstrumentMetadata("rb2610", {1.0});
    ASSERT_TRUE(engine.setEnabled("w", true, nullptr, nullptr));

    BrokenFolder broken(fs::path(path("20261214")).parent_path().string());
    // The reset's result is not checked here; the failed save shows in the ERROR line. The engine
    // is emptied and the day cleared even so, and no block is left behind.
    peer->resetConditionalOrdersForSession();
    EXPECT_EQ(log.count(LogLevel::ERROR,
                        "Failed to persist disabled conditional orders before session release"),
              1u);
    EXPECT_TRUE(engine.list().empty());
    EXPECT_FALSE(peer->conditionalWritesBlocked());
    EXPECT_EQ(peer->conditionalPersistenceDay(), "");

    broken.repair();
    EXPECT_TRUE(read(path("20261214")).at(0).enabled);  // what the failed save left
    ASSERT_TRUE(peer->prepareConditional(kSite, kAccount, "20261214"));
    const auto back = engine.list();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_FALSE(back[0].enabled);
    // Stopping the order in memory is not enough: the prepare also writes the stop back, so the
    // file no longer shows the order as armed.
    const auto saved = read(path("20261214"));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_FALSE(saved[0].enabled);
}

// A save that fails is never reported as done: the orders stay waiting and the client hears why.
TEST_F(ConditionalPersistence, CancelAllThatCannotSaveAnswersWithTheWritersText) {
    peer->setSite(kSite, "Site", GatewayService::SiteSessionState::Active);
    peer->setAccount(kAccount, "");
    write(path("20261214"), {order("w", "WAITING", false)});
    ASSERT_TRUE(peer->prepareConditional(kSite, kAccount, "20261214"));
    BrokenFolder broken(fs::path(path("20261214")).parent_path().string());
    std::uint64_t count = 5;
    std::vector<Order> changed;
    std::string error;
    // The answer is -1 and not the block's -7: the prepare succeeded, so the call is let through
    // and its own save fails. The count goes from 5 to 0 and no changed orders are returned.
    EXPECT_EQ(service->cancelAllConditionalOrders(&count, &changed, &error), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(changed.empty());
    // This is the system's text for a path that runs through a plain file, passed on by the
    // writer.
    EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
    ASSERT_EQ(service->queryConditionalOrders().size(), 1u);
    EXPECT_EQ(service->queryConditionalOrders()[0].status, "WAITING");
    broken.repair();
    EXPECT_EQ(service->cancelAllConditionalOrders(&count, &changed, &error), 0);
    EXPECT_EQ(count, 1u);
}

TEST_F(ConditionalPersistence, ATradingDayChangeCarriesTheOrdersAndPublishesTheNewDay) {
    ASSERT_TRUE(peer->prepareConditional(kSite, kAccount, "20261214"));
    // Written after the prepare, behind the engine's back. The order found at the end can
    // therefore only have come from the old day's file, not from the engine's memory.
    write(path("20261214"), {order("w", "WAITING", false)});
    std::size_t publishes = 0;
    service->setConditionalOrderSnapshotHandler([&](const std::vector<Order>&) { ++publishes; });
    // The switch has two steps. The pause blocks changes, and the carry moves the orders, loads
    // the new day and lifts the block. The handler was set after the first prepare, so the single
    // publication counted belongs to this switch.
    ASSERT_TRUE(peer->pauseConditionalForTradingDay("20261214"));
    EXPECT_TRUE(peer->conditionalWritesBlocked());
    ASSERT_TRUE(peer->carryConditionalIntoTradingDay(kSite, kAccount, "20261215"));
    EXPECT_FALSE(peer->conditionalWritesBlocked());
    EXPECT_EQ(peer->conditionalPersistenceDay(), "20261215");
    EXPECT_EQ(publishes, 1u);
    EXPECT_EQ(peer->conditionalEngine().list().size(), 1u);
    EXPECT_FALSE(fs::exists(path("20261214")));
}

}  // namespace
