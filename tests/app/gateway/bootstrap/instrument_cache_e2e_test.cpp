// The gateway's side of the instrument metadata cache on a session of the simulated front: a
// save written on the control thread and loaded again by the next login, one creation time per
// site session, a save whose folder is a file, the catalog published from what was loaded, and
// cached items applied to the reference tables.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "money/commission_state.h"
#include "env_guard.h"
#include "log_capture.h"
#include "metadata/InstrumentMetadataCache.h"
#include "site_login_sim.h"
#include "wait_for.h"

namespace {

namespace gt = gateway::types;
namespace pt = ports::trading;
namespace imc = instrument_metadata_cache;
using gwtest::SimSiteLogin;

// Writes, reloads, applies and publishes instrument metadata through the gateway's test peer. The
// items built here go to a per-site cache file, either come back through a direct load or the next
// login, or are applied straight to the tables guarded by commissionMutex, from which the catalog
// for the publish handler is made. The product id is simply the first two characters, so "rb2610"
// gives "rb" but "m2609-C-3000" gives "m2". Class '3' gets a volume multiple of 0, the others 10.
imc::Item item(const std::string& id, char productClass, double tick) {
    imc::Item i;
    i.instrument_id = id;
    i.instrument_name = id + " name";
    i.exchange_id = "SHFE";
    i.product_id = id.substr(0, 2);
    i.product_class = productClass;
    i.volume_multiple = productClass == '3' ? 0 : 10;
    i.price_tick = tick;
    i.expire_date = "20261015";
    i.is_trading = true;
    i.max_limit_order_volume = 500;
    return i;
}

// Runs a save and waits for its completion.
bool saveAndWait(GatewayServiceTestPeer& peer, std::vector<imc::Item> items) {
    // The callback shares ownership of the promise, so a completion that arrives after the wait
    // below has given up still finds it alive. The completion must come only once, as a second
    // set_value would throw.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    peer.saveInstrumentMetadataCacheForCurrentSite(std::move(items),
                                                   [done](bool saved) { done->set_value(saved); });
    // False means either a save reported as failed or no report within ten seconds. The tests that
    // expect false therefore also count the warning line that tells which case occurred.
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    return result.get();
}

// Points the cache at an empty temporary folder before a test body creates its gateway, so no test
// sees another's file. cacheEnv is declared after cacheDir and is thus destroyed first, while the
// folder object still exists.
class InstrumentCache : public ::testing::Test {
  protected:
    void SetUp() override { cacheEnv.set(cacheDir.path()); }

    testutil::TempDir cacheDir;
    testutil::EnvGuard cacheEnv{"TESK_INSTRUMENT_METADATA_CACHE_DIR"};
};

TEST_F(InstrumentCache, ASaveIsLoadedByTheNextLoginWithItsCreationTime) {
    testutil::LogCapture log;
    SimSiteLogin site;
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "Instrument metadata cache load skipped: site=sim, broker=9999, "
                               "reason=cache file not found"),
              1u);

    ASSERT_TRUE(saveAndWait(*site.peer, {item("rb2610", '1', 1.0), item("ag2612", '1', 1.0)}));
    // Read straight from disk, independent of what the gateway holds in memory.
    imc::File first;
    ASSERT_TRUE(imc::load("sim", "9999", &first));
    EXPECT_EQ(first.instruments.size(), 2u);
    EXPECT_EQ(first.trading_day, "20261214");
    EXPECT_EQ(first.site_id, "sim");
    // A second save of the session keeps the first one's creation time.
    ASSERT_TRUE(saveAndWait(*site.peer, {item("rb2610", '1', 1.0), item("ag2612", '1', 1.0),
                                         item("cu2611", '1', 10.0)}));
    imc::File second;
    ASSERT_TRUE(imc::load("sim", "9999", &second));
    EXPECT_EQ(second.instruments.size(), 3u);
    EXPECT_EQ(second.created_at, first.created_at);

    ASSERT_EQ(site.service->logout(), 0);
    // The logout must leave nothing in memory; otherwise the checks after the next login could
    // pass on leftovers instead of on the file.
    EXPECT_EQ(site.peer->instrumentCacheCreatedAt(), 0);
    EXPECT_TRUE(site.peer->instrumentMetadata().empty());

    ASSERT_TRUE(site.loginActive());
    EXPECT_EQ(log.countMessage(LogLevel::INFO,
                               "Instrument metadata cache loaded: instruments=3, "
                               "trading_day=20261214"),
              1u);
    // Three items, not five: the second save replaced the first one's two instead of adding to
    // them.
    const auto known = site.peer->instrumentMetadata();
    ASSERT_EQ(known.size(), 3u);
    EXPECT_EQ(known.at("cu2611").price_tick, 10.0);
    // The new session takes over the creation time stored in the file, although the logout had set
    // it to 0.
    EXPECT_EQ(site.peer->instrumentCacheCreatedAt(), first.created_at);
    EXPECT_EQ(site.service->cachedVolumeMultiple("ag2612"), 10);
}

TEST_F(InstrumentCache, ASaveIntoAFileInsteadOfAFolderFails) {
    testutil::LogCapture log;
    const std::string blocker = cacheDir.write("blocker", "not a folder");
    // Must precede the login. The cache folder is now the path of a regular file, so nothing can
    // be created beneath it and the save has to fail.
    cacheEnv.set(blocker);
    SimSiteLogin site;
    ASSERT_TRUE(site.started);
    ASSERT_TRUE(site.loginActive());
    EXPECT_FALSE(saveAndWait(*site.peer, {item("rb2610", '1', 1.0)}));
    EXPECT_EQ(log.count(LogLevel::WARN, "Instrument metadata cache save failed: path="), 1u);
    // Nothing to write with: no items.
    EXPECT_FALSE(saveAndWait(*site.peer, {}));
    EXPECT_EQ(log.countMessage(LogLevel::WARN,
                               "Instrument metadata cache save skipped: missing identity or empty "
                               "result"),
              1u);
}

TEST_F(InstrumentCache, AppliedItemsFillTheReferenceTablesByTheClassTable) {
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer(service);
    {
        // This rate exists before the items are applied, with a multiple of 1 that differs from
        // the item's 10, so the last check can see the change. The inner scope frees the mutex,
        // which the same thread locks again further down and could not if it still held it.
        auto& c = peer.commission();
        std::lock_guard<std::mutex> lock(c.commissionMutex);
        c.commissionRates["rb2610"].volume_multiple = 1;
    }
    // Two edge cases: a tick that is not a number, which has to be checked with isnan because it
    // never equals itself, and an item without an id, which must not enter the table.
    auto nanTick = item("sc2612", '5', std::numeric_limits<double>::quiet_NaN());
    auto unnamed = item("", '1', 1.0);
    peer.applyInstrumentMetadataCache({item("rb2610", '1', 1.0), item("m2609-C-3000", '2', 0.5),
                                       item("SP rb2610&rb2701", '3', 1.0),
                                       item("ho2612-P-2", '6', 0.2), nanTick, unnamed});
    auto& c = peer.commission();
    std::lock_guard<std::mutex> lock(c.commissionMutex);
    EXPECT_EQ(c.instrumentProductClasses.at("rb2610"), pt::ProductClass::FUTURES);
    EXPECT_EQ(c.instrumentProductClasses.at("m2609-C-3000"), pt::ProductClass::OPTIONS);
    EXPECT_EQ(c.instrumentProductClasses.at("SP rb2610&rb2701"), pt::ProductClass::COMBINATION);
    EXPECT_EQ(c.instrumentProductClasses.at("ho2612-P-2"), pt::ProductClass::SPOT_OPTION);
    // Class '5' has no product class of its own here and ends as OTHER, yet its metadata is still
    // stored.
    EXPECT_EQ(c.instrumentProductClasses.at("sc2612"), pt::ProductClass::OTHER);
    EXPECT_TRUE(std::isnan(c.instrumentMetadata.at("sc2612").price_tick));
    EXPECT_EQ(c.instrumentMetadata.count(""), 0u);
    EXPECT_EQ(c.instrumentExchangeIds.at("rb2610"), "SHFE");
    EXPECT_EQ(c.instrumentProductIds.at("rb2610"), "rb");
    // An existing rate takes the item's volume multiple.
    EXPECT_EQ(c.commissionRates.at("rb2610").volume_multiple, 10);
}

TEST_F(InstrumentCache, TheLoadedCatalogIsPublishedThroughTheHandler) {
    GatewayService service{GatewayConfig{}};
    GatewayServiceTestPeer peer(service);
    // The order matters: with no items applied the result is SendFailed, and with items but no
    // handler it is IoStopped. Only the third call, with both in place, delivers.
    EXPECT_EQ(peer.publishLoadedInstrumentCatalog(3), gt::CatalogPublishStatus::SendFailed);
    peer.applyInstrumentMetadataCache({item("rb2610", '1', 1.0), item("ag2612", '2', 1.0)});
    EXPECT_EQ(peer.publishLoadedInstrumentCatalog(3), gt::CatalogPublishStatus::IoStopped);

    std::vector<gt::InstrumentInfoEvent> got;
    service.setPublishInstrumentCatalogHandler([&](std::vector<gt::InstrumentInfoEvent> list) {
        got = std::move(list);
        std::promise<gt::CatalogPublishStatus> p;
        // The value is set before the future is handed out, so waiting on it returns at once; the
        // shared state outlives the local promise.
        p.set_value(gt::CatalogPublishStatus::Delivered);
        return p.get_future();
    });
    EXPECT_EQ(peer.publishLoadedInstrumentCatalog(3), gt::CatalogPublishStatus::Delivered);
    ASSERT_EQ(got.size(), 2u);
    // The items were applied with rb2610 first, so this order comes from the sort.
    EXPECT_EQ(got[0].instrument_id, "ag2612");  // sorted by id
    EXPECT_EQ(got[0].product_class, pt::ProductClass::OPTIONS);
    EXPECT_EQ(got[1].instrument_id, "rb2610");
    EXPECT_EQ(got[1].source, "cache");
    // The 3 passed to the publish call comes back as the session generation of the row.
    EXPECT_EQ(got[1].session_generation, 3u);
    EXPECT_TRUE(got[1].is_trading);
    // Even the final row of a published catalog is not marked as last.
    EXPECT_FALSE(got[1].is_last);
    EXPECT_EQ(got[1].max_limit_order_volume, 500);

    // Replaces the first handler. An exception thrown by a handler must not escape the publish
    // call; it is reported with the same status as having no handler.
    service.setPublishInstrumentCatalogHandler(
        [](std::vector<gt::InstrumentInfoEvent>) -> std::future<gt::CatalogPublishStatus> {
            throw std::runtime_error("io gone");
        });
    EXPECT_EQ(peer.publishLoadedInstrumentCatalog(3), gt::CatalogPublishStatus::IoStopped);
}

}  // namespace
